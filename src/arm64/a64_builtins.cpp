// The built-in functions the ARM64 tree tier expands at the call: the
// operating-system primitives, target facts, the runtime's data addresses,
// printing, the wrapping and bit operations, system calls, memory access,
// raw instruction bytes, strings, atomics, threads and memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm64/a64_tree.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/embed_file.h"

namespace {

// Expands a built-in call in place or turns it into a call of a runtime routine. Arguments are
// computed into X0 one at a time and wait on the stack, because computing the next one reuses the
// registers; they are then popped into the registers the instruction or routine needs. Results are
// left in X0, with a string's length in X1. The dispatcher answers true when it has dealt with the
// call, including when it reported an error, and false when the call is not one it expands.
void emit(A64Gen* gen, uint32_t word) { a64_emit(gen, word); }

// Every argument computed and pushed, then popped into x(n-1) .. x0.
void args_to_registers(A64Gen* gen, const ExprNode* call) {
    uint32_t n = call->arg_count;
    for (uint32_t k = 0; k < n && !gen->failed; k++) {
        a64_gen_expr(gen, call->args[k]);
        a64_vpush(gen, false);
    }
    if (gen->failed) return;
    // The last argument is on top of the stack, so popping runs from the highest register down.
    // With no arguments the loop does nothing.
    for (uint32_t k = n; k-- > 0;) a64_vpop(gen, (int32_t)k, -1);
}

// First argument into x0, second into x2.
void two_args(A64Gen* gen, const ExprNode* call, int32_t second_reg) {
    a64_gen_expr(gen, call->args[0]);
    a64_vpush(gen, false);
    a64_gen_expr(gen, call->args[1]);
    // The second value must leave X0 before the pop brings the first back into it. The caller
    // chooses second_reg: X1 or X2.
    a64_emit_mov(gen, second_reg, A64_X0);
    a64_vpop(gen, A64_X0, -1);
}

// The result doubles as the size field in bits 30 and 31 of the load and store words: 4 bytes
// gives 2. Sizes other than 1, 2 and 4 count as 8.
int32_t log2_size(int32_t bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3; }

// The size in bytes of a peek or poke.
int32_t access_bytes(BuiltinId id) {
    switch (id) {
    case BUILTIN_PEEK8: case BUILTIN_POKE8: return 1;
    case BUILTIN_PEEK16: case BUILTIN_POKE16: return 2;
    case BUILTIN_PEEK32: case BUILTIN_POKE32: return 4;
    default: return 8;
    }
}

// wrap_add .. shift_right, by position from wrap_add; shift_right's word
// depends on the signedness.
constexpr uint32_t binary_words[] = {0x8B020000u, 0xCB020000u, 0x9B027C00u, 0x8A020000u,
                                     0xAA020000u, 0xCA020000u, 0x9AC22000u, 0};
// The table is indexed by id - BUILTIN_WRAP_ADD, so its words must stay in the order of the enum.
static_assert(BUILTIN_SHIFT_RIGHT - BUILTIN_WRAP_ADD == 7, "wrap_add .. shift_right follow each other");

void embed(A64Gen* gen, const ExprNode* call) {
    const char* file = embed_path(call);
    uint64_t offset = 0, total = 0;
    if (!embed_file_data(&gen->data, file, &offset, &total)) {
        a64_error(gen, call->line, call->column, "can't read '%s' to embed it", file);
        return;
    }
    // Address in X0 and length in X1 is the same pair that a string value uses.
    a64_emit_data_address(gen, A64_X0, offset);
    a64_emit_mov_imm(gen, A64_X1, total);
}

// Takes the address, the expected value and the new value, and leaves 1 in X0 if the swap happened
// or 0 if the values differed. The registers are X2 for the address, X12 for expected, X11 for
// new, X9 for the value read and X10 for the store's status.
void compare_swap(A64Gen* gen, const ExprNode* call, uint32_t s, IntInfo pi) {
    a64_gen_expr(gen, call->args[0]);
    a64_vpush(gen, false);
    a64_gen_expr(gen, call->args[1]);
    a64_vpush(gen, false);
    a64_gen_expr(gen, call->args[2]);
    a64_emit_mov(gen, A64_X11, A64_X0);
    a64_vpop(gen, 12, -1);
    a64_vpop(gen, A64_X2, -1);
    uint64_t loop = gen->code.length;
    emit(gen, 0x085FFC49u | s << 30);
    // The exclusive load fills the upper bits with zeros, while a signed value is held
    // sign-extended. A signed byte of -1 would be read as 255 and never equal the expected -1
    // without this.
    if (pi.is_int && pi.bits < 64) a64_emit_extend(gen, A64_X9, A64_X9, pi.bits, pi.is_signed);
    emit(gen, 0xEB0C013Fu);   // CMP X9, X12
    uint64_t fail = gen->code.length;
    emit(gen, 0x54000001u);   // B.NE fail
    emit(gen, 0x080AFC4Bu | s << 30);
    // A nonzero status means the exclusive store did not take place, even though the values
    // matched. Reading and comparing again keeps that from being reported as a mismatch.
    a64_emit_cbnz(gen, A64_X10, loop);
    a64_emit_mov_imm(gen, A64_X0, 1);
    uint64_t done = gen->code.length;
    emit(gen, 0x14000000u);
    a64_patch_b19(gen, fail, gen->code.length);
    // The mismatch path skips the store, so the reservation made by the exclusive load is dropped
    // here.
    emit(gen, 0xD503305Fu);   // CLREX
    a64_emit_mov_imm(gen, A64_X0, 0);
    a64_patch_b26(gen, done, gen->code.length);
}

void one_arg_call(A64Gen* gen, const ExprNode* call, uint64_t routine) {
    if (call->arg_count) a64_gen_expr(gen, call->args[0]);
    if (!gen->failed) a64_emit_call_runtime(gen, routine);
}

}  // namespace

// With os_only set, only the five operating-system primitives are expanded and any other name
// gives false.
bool a64_gen_builtin_call(A64Gen* gen, const ExprNode* call, const char* name, bool os_only) {
    // This compares pointers, not text: the call's built-in id counts only if name is the callee's
    // own name. Another name gives BUILTIN_NONE and ends in false.
    BuiltinId id = name == call->callee->name ? call->builtin : BUILTIN_NONE;
    // Zero stands for no primitive, so the RT_OS_ indices used here must not be zero.
    int32_t primitive = id == BUILTIN_OS_WRITE ? RT_OS_WRITE : id == BUILTIN_OS_READ ? RT_OS_READ
                        : id == BUILTIN_OS_OPEN ? RT_OS_OPEN : id == BUILTIN_OS_CLOSE ? RT_OS_CLOSE
                        : id == BUILTIN_OS_STD ? RT_OS_STD : 0;
    if (primitive) {
        args_to_registers(gen, call);
        if (!gen->failed) a64_emit_call_runtime(gen, gen->rt[primitive]);
        return true;
    }
    if (os_only) return false;
    const TypeRef* t0 = call->arg_count ? call->args[0]->type : nullptr;
    // Width and signedness come from the first argument's type; the arithmetic, bit and shift
    // cases rely on it.
    IntInfo info = a64_int_info(gen, t0);
    switch (id) {
    case BUILTIN_OS_ARGS:
        a64_emit_data_address(gen, A64_X16, gen->rt_table + 64);
        emit(gen, 0xF8400200u);   // LDUR X0, [X16]
        return true;
    case BUILTIN_OS_KIND: case BUILTIN_TARGET_FREESTANDING: case BUILTIN_TARGET_WINDOWS: case BUILTIN_TARGET_LINUX:
    case BUILTIN_TARGET_64BIT: case BUILTIN_TARGET_ARM64: case BUILTIN_TARGET_ANDROID:
        // Answered at compile time with the same facts that find_reachable uses, so both steps
        // agree on the target. Android counts as Linux with the android flag set.
        a64_emit_mov_imm(gen, A64_X0,
                         (uint64_t)target_builtin_value(id, TargetFacts{TARGET_KIND_LINUX, true, true, gen->android != 0}));
        return true;
    case BUILTIN_BOOT_MAGIC: case BUILTIN_BOOT_INFO: case BUILTIN_PORT_IN8: case BUILTIN_PORT_IN16:
    case BUILTIN_PORT_IN32: case BUILTIN_PORT_OUT8: case BUILTIN_PORT_OUT16: case BUILTIN_PORT_OUT32:
        a64_error(gen, call->line, call->column,
                  "'%s' is for x86 freestanding programs -- ARM has no I/O ports or Multiboot loader", name);
        gen->target_error = 1;
        return true;
    case BUILTIN_RT_CHAIN_DATA:
        // Taken relative to X28 rather than as a fixed data address, so the answer follows the
        // block of the running thread.
        emit(gen, 0x91004380u);   // ADD X0, X28, #16
        return true;
    case BUILTIN_RT_DATA_START:
        a64_emit_data_address(gen, A64_X0, 0);
        return true;
    case BUILTIN_RT_DATA_END:
        // The data can still grow while code is generated, for instance through embed, so a marker
        // is used instead of the current length.
        a64_emit_data_address(gen, A64_X0, A64_DATA_END);
        return true;
    case BUILTIN_RT_PROGRAM_ENTRY:
        // The fixup is recorded before the ADRP and ADD it applies to; both are emitted with zero
        // offsets to be filled in later.
        a64_add_data_fixup(gen, A64_FIX_PROGRAM, 0);
        emit(gen, 0x90000000u);
        emit(gen, 0x91000000u);
        return true;
    case BUILTIN_EMBED:
        embed(gen, call);
        return true;
    case BUILTIN_PRINT_I32: case BUILTIN_PRINT_I64:
        one_arg_call(gen, call, gen->rt[RT_PRINT_INT]);
        return true;
    case BUILTIN_PRINT_BOOL:
        one_arg_call(gen, call, gen->rt[RT_PRINT_BOOL]);
        return true;
    case BUILTIN_PRINT_STR:
        one_arg_call(gen, call, gen->rt[RT_PRINT_STR]);
        return true;
    case BUILTIN_WRAP_ADD: case BUILTIN_WRAP_SUB: case BUILTIN_WRAP_MUL: case BUILTIN_BIT_AND: case BUILTIN_BIT_OR:
    case BUILTIN_BIT_XOR: case BUILTIN_SHIFT_LEFT: case BUILTIN_SHIFT_RIGHT: {
        two_args(gen, call, A64_X2);
        if (gen->failed) return true;
        if (id == BUILTIN_SHIFT_LEFT || id == BUILTIN_SHIFT_RIGHT) {
            // The hardware takes the amount modulo 64, so it has to be checked first. The
            // comparison is unsigned: for a 32-bit type 31 passes, 32 stops, and -1 stops too
            // because it reads as a huge number.
            a64_emit_cmp_imm(gen, A64_X2, info.bits ? info.bits : 64);
            a64_emit_runtime_error(gen, A64_LO, call->line, call->column,
                                   "shift amount out of range (it must be from 0 to the type's bit width minus 1)");
        }
        uint32_t word = binary_words[id - BUILTIN_WRAP_ADD];
        // A signed value shifts in copies of its sign bit, so -8 by 1 gives -4; an unsigned one
        // shifts in zeros.
        if (!word) word = info.is_signed ? 0x9AC22800u : 0x9AC22400u;
        emit(gen, word);
        // The operation works on 64 bits, so the result is cut back to the type: 200 + 100 as an
        // unsigned byte gives 300 and becomes 44.
        a64_emit_normalize_x0(gen, info.is_int, info.is_signed, info.bits);
        return true;
    }
    case BUILTIN_BIT_NOT:
        a64_gen_expr(gen, call->args[0]);
        emit(gen, 0xAA2003E0u);
        a64_emit_normalize_x0(gen, info.is_int, info.is_signed, info.bits);
        return true;
    case BUILTIN_SQRT_F64:
        a64_gen_expr(gen, call->args[0]);
        // Floats travel as bit patterns in X0, so the value moves to D0 for the square root and
        // back. An input below zero gives NaN, not a runtime error.
        emit(gen, 0x9E670000u);
        emit(gen, 0x1E61C000u);
        emit(gen, 0x9E660000u);
        return true;
    case BUILTIN_SYSCALL0: case BUILTIN_SYSCALL1: case BUILTIN_SYSCALL2: case BUILTIN_SYSCALL3:
    case BUILTIN_SYSCALL4: case BUILTIN_SYSCALL5: case BUILTIN_SYSCALL6: {
        uint32_t n = call->arg_count;
        for (uint32_t k = 0; k < n && !gen->failed; k++) {
            a64_gen_expr(gen, call->args[k]);
            a64_vpush(gen, false);
        }
        if (gen->failed) return true;
        // The first argument is the system call's number and belongs in X8, so the others move
        // down by one: argument 3 goes to X2 and argument 1 to X0. The number was pushed first and
        // is popped last.
        for (uint32_t k = n; k-- > 1;) a64_vpop(gen, (int32_t)k - 1, -1);
        if (n) a64_vpop(gen, A64_X8, -1);
        emit(gen, 0xD4000001u);   // SVC #0
        return true;
    }
    case BUILTIN_PEEK8: case BUILTIN_PEEK16: case BUILTIN_PEEK32: case BUILTIN_PEEK64:
        a64_gen_expr(gen, call->args[0]);
        a64_emit_load_store(gen, true, log2_size(access_bytes(id)), false, A64_X0, A64_X0, 0);
        return true;
    case BUILTIN_POKE8: case BUILTIN_POKE16: case BUILTIN_POKE32: case BUILTIN_POKE64:
        a64_gen_expr(gen, call->args[0]);
        a64_vpush(gen, false);
        a64_gen_expr(gen, call->args[1]);
        a64_vpop(gen, A64_X2, -1);
        a64_emit_load_store(gen, false, log2_size(access_bytes(id)), false, A64_X0, A64_X2, 0);
        return true;
    case BUILTIN_ASM_BYTES:
        for (uint32_t k = 0; k < call->arg_count; k++) {
            // The arguments are read as constants during compilation, not evaluated, and only
            // their low 8 bits are kept. Later instructions start where these bytes end, so the
            // count should be a multiple of 4.
            uint8_t byte = (uint8_t)call->args[k]->int_value;
            buf_append(&gen->code, &byte, 1);
        }
        return true;
    case BUILTIN_ASM:
        a64_error(gen, call->line, call->column,
                  "asm(\"...\") needs an assembler, which corvc doesn't carry -- use asm_bytes(...) for exact "
                  "instruction bytes (4 per ARM64 instruction)");
        return true;
    case BUILTIN_STR_PTR:
        // A string's pointer is already in X0, so nothing more is needed.
        a64_gen_expr(gen, call->args[0]);
        return true;
    case BUILTIN_STR_FROM_BYTES:
        two_args(gen, call, A64_X1);
        return true;
    case BUILTIN_STR_LEN:
        a64_gen_expr(gen, call->args[0]);
        a64_emit_mov(gen, A64_X0, A64_X1);
        return true;
    case BUILTIN_ATOMIC_FENCE:
        // A data memory barrier for the inner shareable domain (DMB ISH).
        emit(gen, 0xD5033BBFu);
        return true;
    case BUILTIN_CPU_RELAX:
        emit(gen, 0xD503203Fu);
        return true;
    case BUILTIN_ATOMIC_LOAD: case BUILTIN_ATOMIC_COMPARE_SWAP: case BUILTIN_ATOMIC_ADD: case BUILTIN_ATOMIC_STORE:
    case BUILTIN_ATOMIC_SWAP: {
        const TypeRef* pointee = t0 && t0->kind == TYPE_POINTER ? t0->elem : nullptr;
        IntInfo pi = a64_int_info(gen, pointee);
        uint32_t s = (uint32_t)log2_size(a64_layout_size(gen, pointee));
        if (id == BUILTIN_ATOMIC_LOAD) {
            a64_gen_expr(gen, call->args[0]);
            emit(gen, 0x08DFFC00u | s << 30);
            // The load-acquire zero-extends narrow values, so signed ones get their sign bits back
            // here.
            a64_emit_normalize_x0(gen, pi.is_int, pi.is_signed, pi.bits);
            return true;
        }
        if (id == BUILTIN_ATOMIC_COMPARE_SWAP) {
            compare_swap(gen, call, s, pi);
            return true;
        }
        bool add = id == BUILTIN_ATOMIC_ADD;
        a64_gen_expr(gen, call->args[0]);
        a64_vpush(gen, false);
        a64_gen_expr(gen, call->args[1]);
        a64_vpop(gen, A64_X2, -1);
        // Add, store and swap share this loop: read the old value into X9, put the sum or the new
        // value in X11, and try again until the exclusive store succeeds. X0 ends up with the old
        // value, for a store as well.
        uint64_t loop = gen->code.length;
        emit(gen, 0x085FFC49u | s << 30);
        emit(gen, add ? 0x8B00012Bu : 0xAA0003EBu);
        emit(gen, 0x080AFC4Bu | s << 30);
        a64_emit_cbnz(gen, A64_X10, loop);
        a64_emit_mov(gen, A64_X0, A64_X9);
        a64_emit_normalize_x0(gen, pi.is_int, pi.is_signed, pi.bits);
        return true;
    }
    case BUILTIN_THREAD_START:
        two_args(gen, call, A64_X1);
        if (!gen->failed) a64_emit_call_runtime(gen, gen->rt[RT_THREAD_START]);
        return true;
    case BUILTIN_THREAD_WAIT:
        one_arg_call(gen, call, gen->rt[RT_THREAD_WAIT]);
        return true;
    case BUILTIN_OS_MEM_GET:
        one_arg_call(gen, call, gen->rt[RT_OS_MEM_GET]);
        return true;
    case BUILTIN_OS_MEM_PUT:
        one_arg_call(gen, call, gen->rt[RT_OS_MEM_PUT]);
        return true;
    case BUILTIN_OS_EXIT:
        one_arg_call(gen, call, gen->rt[RT_EXIT]);
        return true;
    case BUILTIN_ALLOC:
        one_arg_call(gen, call, gen->rt[RT_ALLOC]);
        return true;
    case BUILTIN_DEALLOC:
        one_arg_call(gen, call, gen->rt[RT_DEALLOC]);
        return true;
    case BUILTIN_REALLOC_MEM:
        // The second argument goes in X2 here but in X1 for RT_THREAD_START; each register has to
        // match what the routine expects.
        two_args(gen, call, A64_X2);
        if (!gen->failed) a64_emit_call_runtime(gen, gen->rt[RT_REALLOC]);
        return true;
    default:
        return false;
    }
}
