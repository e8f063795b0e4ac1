// Calls from optimised x86-64 code: own functions (through their fast entry
// with the arguments in registers, or with the arguments pushed), the runtime
// routines, and extern functions and function values in the System V and
// Windows x64 C calling conventions.
#include <cstdlib>

#include "base/memory.h"
#include "codegen/backend.h"
#include "front/ast.h"
#include "link/static_lib.h"
#include "opt/lower.h"
#include "x64/x64_ir_emit.h"

namespace {

// Position j holds argument j of a fast entry, floats included, whose bits travel in the same
// integer registers. Its length is the reason for the limit of 6 in fast_call_possible.
const int32_t fast_regs[6] = {X64_RDI, X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};

bool is_float_value(X64IrEmitter* e, int32_t value) {
    return value >= 0 && value < e->func->value_count && e->func->values[value].cls == IR_FLOAT;
}

int32_t float_width(X64IrEmitter* e, int32_t value) {
    return value >= 0 && value < e->func->value_count && e->func->values[value].fwidth == 32 ? 32 : 64;
}

// push of a value as one 8-byte word (a float as its bit pattern).
void push_value(X64IrEmitter* e, int32_t value) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    // A value with neither register nor slot still gets its word, since the offsets of the other
    // arguments depend on the count.
    if (!x64_value_has_home(alloc, value)) {
        buf_emit_bytes(&gen->code, 2, 0x6A, 0x00);                                   // push 0
        return;
    }
    int32_t reg = x64_value_reg(alloc, value);
    if (is_float_value(e, value)) {
        // A 32-bit float goes through eax, which zeroes the upper half of the pushed word. A
        // 64-bit float in a slot falls through to the direct push below. May overwrite rax.
        bool f32 = float_width(e, value) == 32;
        if (reg >= 0)
            x64_emit_rm(gen, 0x66, !f32, false, 0x0F7E, 2, reg, x64_reg_operand(X64_RAX), 0);   // movq rax, xmm / movd eax, xmm
        else if (f32)
            x64_emit_rm(gen, 0, false, false, 0x8B, 1, X64_RAX, x64_value_operand(alloc, value), 0);   // mov eax, [slot]
        if (reg >= 0 || f32) {
            x64_emit_push(gen, X64_RAX);
            return;
        }
    } else if (reg >= 0) {
        x64_emit_push(gen, reg);
        return;
    }
    x64_emit_rm(gen, 0, false, false, 0xFF, 1, 6, x64_value_operand(alloc, value), 0);   // push qword [slot]
}

// The call's result: rax (or its bits as a float) to dst, rdx to dst2.
void take_result(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    if (inst->dst >= 0) {
        if (is_float_value(e, inst->dst)) {
            int32_t x = x64_value_reg(e->alloc, inst->dst);
            // A result without a register passes through xmm0 on its way to its slot.
            if (x < 0) x = 0;
            x64_emit_rm(gen, 0x66, true, false, 0x0F6E, 2, x, x64_reg_operand(X64_RAX), 0);   // movq xmm, rax
            x64_store_float(gen, e->alloc, inst->dst, x);
        } else {
            x64_store_value(gen, e->alloc, inst->dst, X64_RAX);
        }
    }
    if ((inst->flags & IRF_PAIR) && inst->dst2 >= 0) x64_store_value(gen, e->alloc, inst->dst2, X64_RDX);
}

void add_rsp(X64Gen* gen, int64_t bytes) {
    if (bytes == 0) return;
    buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xC4);                                  // add rsp, imm32
    buf_append_u32(&gen->code, (uint32_t)bytes);
}

bool fast_call_possible(X64IrEmitter* e, const IrInst* inst) {
    if (inst->argc > 6) return false;
    // An argument with a size is copied as a block onto the stack, so it can't travel in one
    // register.
    for (int32_t j = 0; j < inst->argc; j++)
        if (inst->arg_sizes && inst->arg_sizes[j]) return false;
    return callee_has_fast_entry(e->func->facts, inst->callee);
}

void fast_call(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    int32_t dst[6], src[6], count = 0;
    for (int32_t j = 0; j < inst->argc; j++) {
        int32_t value = (int32_t)inst->args[j];
        int32_t reg = x64_value_reg(alloc, value);
        if (!is_float_value(e, value) && reg >= 0) {
            dst[count] = fast_regs[j];
            src[count] = reg;
            count++;
        }
    }
    // A source may be another argument's target: with the first argument in rsi and the second in
    // rdi, moving one by one would lose a value, so the moves are resolved together.
    x64_parallel_move(e, dst, src, count);
    // Floats and slot values come second, because filling their target registers earlier could
    // overwrite a source the parallel move still needed. Their own sources, xmm registers and
    // memory, are not touched by those moves.
    for (int32_t j = 0; j < inst->argc; j++) {
        int32_t value = (int32_t)inst->args[j];
        int32_t reg = x64_value_reg(alloc, value);
        if (is_float_value(e, value) && reg >= 0) {
            bool f32 = float_width(e, value) == 32;
            x64_emit_rm(gen, 0x66, !f32, false, 0x0F7E, 2, reg, x64_reg_operand(fast_regs[j]), 0);   // movq r64, xmm
        } else if (reg < 0) {
            x64_load_value(gen, alloc, fast_regs[j], value);
        }
    }
    x64_emit_call_function(gen, inst->callee | X64_FAST_ENTRY_BIT);
}

// Pushes the arguments left to right, the order x64_gen_function assumes for its parameter
// offsets, and removes them after the call.
void stack_call(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    int64_t words = 0;
    for (int32_t j = 0; j < inst->argc; j++) {
        int32_t value = (int32_t)inst->args[j];
        uint32_t size = inst->arg_sizes ? inst->arg_sizes[j] : 0;
        if (size) {
            // Rounds the block up to whole words: size 20 gives 27 / 8 * 8 = 24 bytes, counted as
            // 3 words in the clean-up.
            int64_t room = ((int64_t)size + 7) / 8 * 8;
            x64_load_value(gen, e->alloc, X64_RCX, value);
            buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xEC);                          // sub rsp, imm32
            buf_append_u32(&gen->code, (uint32_t)room);
            buf_emit_bytes(&gen->code, 3, 0x49, 0x89, 0xE3);                          // mov r11, rsp
            x64_emit_copy_block(e, X64_R11, size);
            words += room / 8;
        } else {
            push_value(e, value);
            words++;
        }
    }
    x64_emit_call_function(gen, inst->callee);
    add_rsp(gen, 8 * words);
}

// The runtime source's heap function behind alloc, dealloc or realloc_mem,
// when the runtime forwards those to its heap; -1 otherwise.
int32_t heap_function(X64IrEmitter* e, int64_t routine) {
    const X64Gen* gen = e->gen;
    if (!gen->heap_forwarded) return -1;
    switch (routine) {
    case RT_ALLOC: return gen->heap_functions[0];
    case RT_DEALLOC: return gen->heap_functions[1];
    case RT_REALLOC: return gen->heap_functions[2];
    default: return -1;
    }
}

}  // namespace

// Both ways leave the result in the same registers, so take_result serves either.
void x64_emit_ir_call(X64IrEmitter* e, const IrInst* inst) {
    if (fast_call_possible(e, inst))
        fast_call(e, inst);
    else
        stack_call(e, inst);
    take_result(e, inst);
}

void x64_emit_ir_call_runtime(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    if (inst->imm >= RT_OS_WRITE) {
        x64_emit_ir_os_call(e, inst);
        return;
    }
    // The heap's own fast entries take the arguments in registers: no
    // forwarding stub between, nor its push and stack entry.
    IrInst heap_call = *inst;
    // Works on a copy, so the instruction itself stays a runtime call if the fast way turns out
    // not to apply.
    heap_call.op = IR_CALL;
    heap_call.callee = heap_function(e, inst->imm);
    if (heap_call.callee >= 0 && fast_call_possible(e, &heap_call)) {
        fast_call(e, &heap_call);
        take_result(e, &heap_call);
        return;
    }
    // The range test protects the index into rt; a number outside it gives 0 and ends in the
    // internal error below.
    uint64_t routine = inst->imm >= RT_PRINT_INT && inst->imm <= RT_REALLOC ? gen->rt[inst->imm] : 0;
    // The runtime routines take their first argument in rax and the second in rdx, except realloc,
    // which takes the second in rcx.
    int32_t second = inst->imm == RT_REALLOC ? X64_RCX : X64_RDX;
    if (inst->argc >= 1) x64_load_value(gen, e->alloc, X64_RAX, (int32_t)inst->args[0]);
    if (inst->argc >= 2) x64_load_value(gen, e->alloc, second, (int32_t)inst->args[1]);
    if (inst->imm == RT_EXIT) buf_emit_bytes(&gen->code, 2, 0x89, 0xC7);              // mov edi, eax
    if (!routine) {
        x64_error(gen, 0, 0, "internal error: runtime routine %d is unknown to the optimised x86-64 code",
                  (int)inst->imm);
        return;
    }
    x64_emit_call_runtime(gen, routine);
    if (inst->dst >= 0) x64_store_value(gen, e->alloc, inst->dst, X64_RAX);
}

// Pushes every argument first and then loads registers from that memory, so no load can destroy
// another argument. rbx marks the bottom of the pushed words: argument j is at rbx + 8 * (n - j)
// and a called function value at rbx + 8 * (n + 1). With n = 3 the arguments are at +24, +16 and
// +8, and the function value at +32.
void x64_emit_c_call(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    bool windows = gen->target == 1;
    bool through_value = inst->a >= 0;
    int64_t import = -1, symbol = -1;
    if (through_value) {
        push_value(e, inst->a);
    } else if (inst->c_callee) {
        Decl* callee = inst->c_callee;
        // Archives and object files are linked in through a static symbol; any other library
        // becomes an import, under the declared symbol or else the function's own name.
        if (is_archive_or_object_name(callee->library))
            symbol = link_static_lib_symbol(gen, &gen->slink, callee, callee->line, callee->column, windows);
        else
            import = x64_import(gen, callee->library, callee->symbol ? callee->symbol : callee->name);
    }
    int32_t n = inst->argc;
    for (int32_t j = 0; j < n; j++) push_value(e, (int32_t)inst->args[j]);
    // Both C conventions make the callee preserve rbx, so it still holds the old stack pointer
    // after the call, whatever the alignment step took off rsp.
    buf_emit_bytes(&gen->code, 1, 0x53);                                                // push rbx
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xE3);                                    // mov rbx, rsp
    buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xE4, 0xF0);                              // and rsp, -16

    // Where each argument goes: a register (integer 0..5 of its list, or an
    // xmm register as 16 + n), or the stack (-1).
    static const int32_t sysv_int[6] = {X64_RDI, X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};
    static const int32_t win_int[4] = {X64_RCX, X64_RDX, X64_R8, X64_R9};
    // One element more than needed, so a call without arguments doesn't ask for zero bytes.
    int32_t* places = (int32_t*)xmalloc(sizeof(int32_t) * (size_t)(n + 1));
    int32_t ints = 0, floats = 0, stack_count = 0;
    for (int32_t j = 0; j < n; j++) {
        bool is_float = is_float_value(e, (int32_t)inst->args[j]);
        int32_t place = -1;
        // Windows assigns registers by position, System V counts integers and floats apart. For
        // (int, double, int) that gives rcx, xmm1, r8 on Windows and rdi, xmm0, rsi on System V.
        if (windows) {
            if (j < 4) place = is_float ? 16 + j : win_int[j];
        } else if (is_float) {
            if (floats < 8) place = 16 + floats++;
        } else if (ints < 6) {
            place = sysv_int[ints++];
        }
        places[j] = place;
        if (place < 0) stack_count++;
    }
    // rsp must be a multiple of 16 at the call. An odd number of stack words would break that: 3
    // words take 24 bytes, and these 8 make it 32. The padding has to go in before the pushes so
    // that it lies above the arguments.
    if (stack_count % 2) buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xEC, 0x08);        // sub rsp, 8
    // Goes from last to first, so the first stack argument ends up at the lowest address, as both
    // conventions require.
    for (int32_t j = n - 1; j >= 0; j--) {
        if (places[j] >= 0) continue;
        buf_emit_bytes(&gen->code, 2, 0xFF, 0xB3);                                      // push qword [rbx + disp32]
        buf_append_u32(&gen->code, (uint32_t)(8 * (n - j)));
    }
    // The Windows convention's shadow space, which the callee may write to. It must come last,
    // directly below the stack arguments, and its 32 bytes keep the alignment.
    if (windows) buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xEC, 0x20);                // sub rsp, 32
    int32_t vectors = 0;
    for (int32_t j = 0; j < n; j++) {
        int32_t place = places[j];
        if (place < 0) continue;
        uint32_t disp = (uint32_t)(8 * (n - j));
        if (place >= 16) {
            // x is at most 7, so it fits the three register bits and no REX prefix is needed.
            int32_t x = place - 16;
            if (float_width(e, (int32_t)inst->args[j]) == 32)
                buf_emit_bytes(&gen->code, 4, 0x66, 0x0F, 0x6E, 0x83 + 8 * x);          // movd xmm, [rbx + disp32]
            else
                buf_emit_bytes(&gen->code, 4, 0xF3, 0x0F, 0x7E, 0x83 + 8 * x);          // movq xmm, [rbx + disp32]
            vectors++;
        } else {
            // r8 and r9 need the 0x4C prefix for their high bit. For rdi, number 7, the last byte
            // is 0x83 + 56 = 0xBB.
            buf_emit_bytes(&gen->code, 3, place >= 8 ? 0x4C : 0x48, 0x8B, 0x83 + 8 * (place & 7));   // mov reg, [rbx + disp32]
        }
        buf_append_u32(&gen->code, disp);
    }
    if (!windows) {
        // System V wants the number of vector registers in al for variadic callees; it is set for
        // every call. This follows the loads, none of which targets rax.
        buf_emit_bytes(&gen->code, 1, 0xB8);                                            // mov eax, vector registers used
        buf_append_u32(&gen->code, (uint32_t)vectors);
    }
    if (through_value) {
        // Calls through the pushed word, so the pointer needs no register while the arguments
        // occupy theirs.
        buf_emit_bytes(&gen->code, 2, 0xFF, 0x93);                                      // call [rbx + disp32]
        buf_append_u32(&gen->code, (uint32_t)(8 * (n + 1)));
    } else if (symbol >= 0) {
        buf_emit_bytes(&gen->code, 1, 0xE8);
        fixup_field(&gen->code, &gen->static_fixups, symbol);
    } else if (import >= 0) {
        x64_emit_call_import(gen, import);
    }
    free(places);
    // Drops shadow space, stack arguments and padding in one step, since rbx still holds the
    // earlier rsp. The pushed argument words and the function value remain for add_rsp.
    buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xDC, 0x5B);                              // mov rsp, rbx; pop rbx
    add_rsp(gen, 8 * ((int64_t)n + (through_value ? 1 : 0)));

    if (inst->dst >= 0) {
        if (is_float_value(e, inst->dst)) {
            x64_store_float(gen, e->alloc, inst->dst, 0);
        } else {
            const TypeRef* result = inst->c_result;
            // C callees leave the bits above a narrow result undefined, so they are set here. A
            // returned al of 0xFF becomes 255 for a u8-like type and -1 in eax for a signed one.
            if (result && type_is_named(result, "bool")) {
                buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0xC0);                        // movzx eax, al
            } else if (result) {
                IntInfo info = x64_int_info(gen, result);
                if (info.is_int && info.bits == 8)
                    buf_emit_bytes(&gen->code, 3, 0x0F, info.is_signed ? 0xBE : 0xB6, 0xC0);   // movsx/movzx eax, al
                else if (info.is_int && info.bits == 16)
                    buf_emit_bytes(&gen->code, 3, 0x0F, info.is_signed ? 0xBF : 0xB7, 0xC0);   // movsx/movzx eax, ax
            }
            x64_store_value(gen, e->alloc, inst->dst, X64_RAX);
        }
    }
    if ((inst->flags & IRF_PAIR) && inst->dst2 >= 0) x64_store_value(gen, e->alloc, inst->dst2, X64_RDX);
}
