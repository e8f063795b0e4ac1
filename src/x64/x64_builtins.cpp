// The built-in calls that the tree tier compiles to machine code at the call
// site: target tests, the runtime's data and chain, printing, wrapping and bit
// arithmetic, system calls, memory and port access, raw instruction bytes,
// embedded files, string accessors, atomics, threads and memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/embed_file.h"
#include "codegen/expr_facts.h"
#include "x64/x64.h"
#include "front/ast.h"

namespace {

void emit_u32(X64Gen* gen, uint32_t value) { buf_append_u32(&gen->code, value); }

// mov eax, imm32.
void mov_eax(X64Gen* gen, uint32_t value) {
    buf_emit_bytes(&gen->code, 1, 0xB8);
    emit_u32(gen, value);
}

void push_rax(X64Gen* gen) { buf_emit_bytes(&gen->code, 1, 0x50); }
void pop_rax(X64Gen* gen) { buf_emit_bytes(&gen->code, 1, 0x58); }
void pop_rcx(X64Gen* gen) { buf_emit_bytes(&gen->code, 1, 0x59); }

const ExprNode* arg(const ExprNode* call, uint64_t i) { return i < call->arg_count ? call->args[i] : nullptr; }

// Computes the first argument and calls a runtime routine.
void one_argument_routine(X64Gen* gen, const ExprNode* call, uint64_t routine) {
    x64_gen_expr(gen, arg(call, 0));
    x64_emit_call_runtime(gen, routine);
}

// a0 into rax, a1 pushed and popped into rcx: the forms of poke and the atomics.
void pointer_to_rcx_value_to_rax(X64Gen* gen, const ExprNode* call) {
    x64_gen_expr(gen, arg(call, 0));
    push_rax(gen);
    x64_gen_expr(gen, arg(call, 1));
    pop_rcx(gen);
}

// The width in bits of a peek, poke or port access.
int32_t access_width(BuiltinId id) {
    switch (id) {
    case BUILTIN_PEEK8: case BUILTIN_POKE8: case BUILTIN_PORT_IN8: case BUILTIN_PORT_OUT8: return 8;
    case BUILTIN_PEEK16: case BUILTIN_POKE16: case BUILTIN_PORT_IN16: case BUILTIN_PORT_OUT16: return 16;
    case BUILTIN_PEEK32: case BUILTIN_POKE32: case BUILTIN_PORT_IN32: case BUILTIN_PORT_OUT32: return 32;
    default: return 64;
    }
}

// The pointed-at type of a pointer expression, and its size in bytes.
const TypeRef* pointee(const ExprNode* pointer) {
    return pointer && pointer->type && pointer->type->kind == TYPE_POINTER ? pointer->type->elem : nullptr;
}

int32_t pointee_size(X64Gen* gen, const ExprNode* pointer) {
    return x64_layout_size(gen, pointee(pointer));
}

// 66 for a 2-byte operand, 48 for an 8-byte one.
void width_prefix(X64Gen* gen, int32_t size) {
    if (size == 2) buf_emit_bytes(&gen->code, 1, 0x66);
    if (size == 8) buf_emit_bytes(&gen->code, 1, 0x48);
}

// The old value of an atomic, extended by the pointee's integer type.
void extend_by_pointee(X64Gen* gen, const ExprNode* pointer) {
    IntInfo info = x64_int_info(gen, pointee(pointer));
    if (info.is_int) x64_emit_extend(gen, info.is_signed, info.bits);
}

// rax op= rcx for the wrapping and bit built-ins, then the result wrapped to
// the first argument's type.
void gen_wrapping(X64Gen* gen, const ExprNode* call, BuiltinId id) {
    static const struct {
        uint8_t bytes[3];
        uint8_t length;
    } forms[] = {
        {{0x48, 0x01, 0xC8}, 3}, {{0x48, 0x29, 0xC8}, 3}, {{0x48, 0x0F, 0xAF}, 3},
        {{0x48, 0x21, 0xC8}, 3}, {{0x48, 0x09, 0xC8}, 3}, {{0x48, 0x31, 0xC8}, 3},
        {{0}, 0},                {{0}, 0},
    };
    static_assert(BUILTIN_SHIFT_RIGHT - BUILTIN_WRAP_ADD == 7, "wrap_add .. shift_right follow each other");
    int found = id - BUILTIN_WRAP_ADD;
    const ExprNode* left = arg(call, 0);
    IntInfo info = x64_int_info(gen, left ? left->type : nullptr);
    int32_t bits = info.is_int ? info.bits : 64;
    x64_gen_operands(gen, left, arg(call, 1));
    if (forms[found].length) {
        buf_append(&gen->code, forms[found].bytes, forms[found].length);
        if (id == BUILTIN_WRAP_MUL) buf_emit_bytes(&gen->code, 1, 0xC1);   // imul rax, rcx
    } else {
        if (!gen->unchecked) {
            buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xF9, bits);   // cmp rcx, width
            x64_emit_check_text(gen, X64_CC_B, call->line, call->column, check_shift_message);
        }
        if (id == BUILTIN_SHIFT_LEFT)
            buf_emit_bytes(&gen->code, 3, 0x48, 0xD3, 0xE0);   // shl rax, cl
        else if (info.is_signed)
            buf_emit_bytes(&gen->code, 3, 0x48, 0xD3, 0xF8);   // sar rax, cl
        else
            buf_emit_bytes(&gen->code, 3, 0x48, 0xD3, 0xE8);   // shr rax, cl
    }
    if (info.is_int) x64_emit_extend(gen, info.is_signed, info.bits);
}

// syscall0 .. syscall6: the number in rax, the arguments in rdi, rsi, rdx,
// r10, r8, r9.
void gen_syscall(X64Gen* gen, const ExprNode* call, const char* name) {
    if (gen->target != 0) {
        x64_error(gen, call->line, call->column,
                  "'%s' is a Linux system call -- Windows has no stable syscall numbers to call this way", name);
        return;
    }
    static const uint8_t pops[6][2] = {{0x5F, 0}, {0x5E, 0}, {0x5A, 0}, {0x41, 0x5A}, {0x41, 0x58}, {0x41, 0x59}};
    uint64_t count = call->arg_count < 7 ? call->arg_count : 7;
    for (uint64_t i = 0; i < count && !gen->failed; i++) {
        x64_gen_expr(gen, call->args[i]);
        push_rax(gen);
    }
    if (gen->failed) return;
    for (uint64_t k = count; k-- > 1;) {
        const uint8_t* pop = pops[k - 1];
        if (pop[1])
            buf_emit_bytes(&gen->code, 2, pop[0], pop[1]);
        else
            buf_emit_bytes(&gen->code, 1, pop[0]);
    }
    if (count) pop_rax(gen);
    buf_emit_bytes(&gen->code, 2, 0x0F, 0x05);   // syscall
}

// embed("path"): the file's bytes in the data section, as a str.
void gen_embed(X64Gen* gen, const ExprNode* call) {
    const char* path = embed_path(call);
    uint64_t offset = 0, count = 0;
    if (!embed_file_data(&gen->data, path, &offset, &count)) {
        x64_error(gen, call->line, call->column, "can't read '%s' to embed it", path);
        return;
    }
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);   // lea rax, [rip+disp32]
    x64_emit_data_address(gen, (int64_t)offset);
    buf_emit_bytes(&gen->code, 1, 0xBA);               // mov edx, count
    emit_u32(gen, (uint32_t)count);
}

// atomic_compare_swap(p, expected, new): true when *p was expected and is
// now new.
void gen_compare_swap(X64Gen* gen, const ExprNode* call) {
    int32_t size = pointee_size(gen, arg(call, 0));
    x64_gen_expr(gen, arg(call, 0));
    push_rax(gen);
    x64_gen_expr(gen, arg(call, 1));
    push_rax(gen);
    x64_gen_expr(gen, arg(call, 2));
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC2);   // mov rdx, rax
    pop_rax(gen);
    pop_rcx(gen);
    buf_emit_bytes(&gen->code, 1, 0xF0);               // lock
    width_prefix(gen, size);
    buf_emit_bytes(&gen->code, 3, 0x0F, size == 1 ? 0xB0 : 0xB1, 0x11);   // cmpxchg [rcx], dl/dx/edx/rdx
    buf_emit_bytes(&gen->code, 6, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0);    // sete al; movzx eax, al
}

}  // namespace


bool x64_gen_builtin_call(X64Gen* gen, const ExprNode* call, const char* name) {
    BuiltinId id = call->builtin;
    switch (id) {
    case BUILTIN_OS_KIND: case BUILTIN_TARGET_FREESTANDING: case BUILTIN_TARGET_WINDOWS: case BUILTIN_TARGET_LINUX:
    case BUILTIN_TARGET_64BIT: case BUILTIN_TARGET_ARM64: case BUILTIN_TARGET_ANDROID:
        mov_eax(gen, (uint32_t)target_builtin_value(id, TargetFacts{(int32_t)gen->target, true, false, false}));
        break;
    case BUILTIN_OS_ARGS:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x05);   // mov rax, [rip+disp32]
        x64_emit_data_address(gen, X64_DATA_ARGS);
        break;
    case BUILTIN_BOOT_MAGIC:
        buf_emit_bytes(&gen->code, 2, 0x8B, 0x05);         // mov eax, [rip+disp32]
        x64_emit_data_address(gen, (int64_t)gen->boot_offset);
        break;
    case BUILTIN_BOOT_INFO:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x05);   // mov rax, [rip+disp32]
        x64_emit_data_address(gen, (int64_t)gen->boot_offset + 8);
        break;
    case BUILTIN_PORT_IN8: case BUILTIN_PORT_IN16: case BUILTIN_PORT_IN32: {
        int32_t bits = access_width(id);
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC2);                                      // mov edx, eax
        if (bits == 8) buf_emit_bytes(&gen->code, 4, 0xEC, 0x0F, 0xB6, 0xC0);          // in al, dx; movzx eax, al
        else if (bits == 16) buf_emit_bytes(&gen->code, 5, 0x66, 0xED, 0x0F, 0xB7, 0xC0);   // in ax, dx; movzx
        else buf_emit_bytes(&gen->code, 1, 0xED);                                       // in eax, dx
        break;
    }
    case BUILTIN_PORT_OUT8: case BUILTIN_PORT_OUT16: case BUILTIN_PORT_OUT32: {
        int32_t bits = access_width(id);
        x64_gen_expr(gen, arg(call, 1));
        push_rax(gen);
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC2);                                      // mov edx, eax
        pop_rax(gen);
        if (bits == 8) buf_emit_bytes(&gen->code, 1, 0xEE);                             // out dx, al
        else if (bits == 16) buf_emit_bytes(&gen->code, 2, 0x66, 0xEF);                 // out dx, ax
        else buf_emit_bytes(&gen->code, 1, 0xEF);                                       // out dx, eax
        break;
    }
    case BUILTIN_EMBED:
        gen_embed(gen, call);
        break;
    case BUILTIN_RT_CHAIN_DATA:
        x64_emit_load_runtime_block(gen, X64_RAX);
        buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xC0, 0x10);   // add rax, 16
        break;
    case BUILTIN_RT_DATA_START:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);         // lea rax, [rip+disp32]
        x64_emit_data_address(gen, 0);
        break;
    case BUILTIN_RT_DATA_END:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);         // lea rax, [rip+disp32]
        x64_emit_data_address(gen, X64_DATA_END);
        break;
    case BUILTIN_PRINT_I32: case BUILTIN_PRINT_I64:
        one_argument_routine(gen, call, gen->rt[RT_PRINT_INT]);
        break;
    case BUILTIN_PRINT_BOOL:
        one_argument_routine(gen, call, gen->rt[RT_PRINT_BOOL]);
        break;
    case BUILTIN_WRAP_ADD: case BUILTIN_WRAP_SUB: case BUILTIN_WRAP_MUL: case BUILTIN_BIT_AND: case BUILTIN_BIT_OR:
    case BUILTIN_BIT_XOR: case BUILTIN_SHIFT_LEFT: case BUILTIN_SHIFT_RIGHT:
        gen_wrapping(gen, call, id);
        break;
    case BUILTIN_BIT_NOT: {
        const ExprNode* value = arg(call, 0);
        x64_gen_expr(gen, value);
        buf_emit_bytes(&gen->code, 3, 0x48, 0xF7, 0xD0);   // not rax
        IntInfo info = x64_int_info(gen, value ? value->type : nullptr);
        if (info.is_int) x64_emit_extend(gen, info.is_signed, info.bits);
        break;
    }
    case BUILTIN_SQRT_F64:
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x6E, 0xC0);   // movq xmm0, rax
        buf_emit_bytes(&gen->code, 4, 0xF2, 0x0F, 0x51, 0xC0);         // sqrtsd xmm0, xmm0
        buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x7E, 0xC0);   // movq rax, xmm0
        break;
    case BUILTIN_SYSCALL0: case BUILTIN_SYSCALL1: case BUILTIN_SYSCALL2: case BUILTIN_SYSCALL3:
    case BUILTIN_SYSCALL4: case BUILTIN_SYSCALL5: case BUILTIN_SYSCALL6:
        gen_syscall(gen, call, name);
        break;
    case BUILTIN_PEEK8: case BUILTIN_PEEK16: case BUILTIN_PEEK32: case BUILTIN_PEEK64:
        x64_gen_expr(gen, arg(call, 0));
        x64_emit_mov_rcx_rax(gen);
        x64_emit_load_unsigned(gen, access_width(id));
        break;
    case BUILTIN_POKE8: case BUILTIN_POKE16: case BUILTIN_POKE32: case BUILTIN_POKE64:
        pointer_to_rcx_value_to_rax(gen, call);
        x64_emit_store(gen, access_width(id));
        break;
    case BUILTIN_ASM_BYTES:
        for (uint64_t i = 0; i < call->arg_count; i++) buf_emit_bytes(&gen->code, 1, (int)call->args[i]->int_value);
        break;
    case BUILTIN_ASM:
        x64_error(gen, call->line, call->column, "%s",
                  "asm(\"...\") needs an assembler, which the native backend doesn't carry -- use asm_bytes(...) for "
                  "exact instruction bytes");
        break;
    case BUILTIN_PRINT_STR:
        one_argument_routine(gen, call, gen->rt[RT_PRINT_STR]);
        break;
    case BUILTIN_STR_PTR:
        x64_gen_expr(gen, arg(call, 0));
        break;
    case BUILTIN_STR_FROM_BYTES:
        x64_gen_expr(gen, arg(call, 0));
        push_rax(gen);
        x64_gen_expr(gen, arg(call, 1));
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC2);   // mov rdx, rax
        pop_rax(gen);
        break;
    case BUILTIN_STR_LEN:
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xD0);   // mov rax, rdx
        break;
    case BUILTIN_ATOMIC_FENCE:
        buf_emit_bytes(&gen->code, 3, 0x0F, 0xAE, 0xF0);   // mfence
        break;
    case BUILTIN_CPU_RELAX:
        buf_emit_bytes(&gen->code, 2, 0xF3, 0x90);         // pause
        break;
    case BUILTIN_ATOMIC_LOAD: {
        const ExprNode* pointer = arg(call, 0);
        int32_t bits = 8 * pointee_size(gen, pointer);
        x64_gen_expr(gen, pointer);
        x64_emit_mov_rcx_rax(gen);
        IntInfo info = x64_int_info(gen, pointee(pointer));
        if (info.is_int && info.is_signed)
            x64_emit_load_signed(gen, bits);
        else
            x64_emit_load_unsigned(gen, bits);
        break;
    }
    case BUILTIN_ATOMIC_COMPARE_SWAP:
        gen_compare_swap(gen, call);
        break;
    case BUILTIN_ATOMIC_ADD: {
        int32_t size = pointee_size(gen, arg(call, 0));
        pointer_to_rcx_value_to_rax(gen, call);
        buf_emit_bytes(&gen->code, 1, 0xF0);   // lock
        width_prefix(gen, size);
        buf_emit_bytes(&gen->code, 3, 0x0F, size == 1 ? 0xC0 : 0xC1, 0x01);   // xadd [rcx], al/ax/eax/rax
        extend_by_pointee(gen, arg(call, 0));
        break;
    }
    case BUILTIN_ATOMIC_STORE: case BUILTIN_ATOMIC_SWAP: {
        int32_t size = pointee_size(gen, arg(call, 0));
        pointer_to_rcx_value_to_rax(gen, call);
        width_prefix(gen, size);
        buf_emit_bytes(&gen->code, 2, size == 1 ? 0x86 : 0x87, 0x01);   // xchg [rcx], al/ax/eax/rax
        extend_by_pointee(gen, arg(call, 0));
        break;
    }
    case BUILTIN_THREAD_START: case BUILTIN_THREAD_WAIT:
        if (gen->target == 2) {
            x64_error(gen, call->line, call->column, "%s", "threads need an operating system -- 64-bit Linux or Windows");
            gen->target_error = 1;
        } else if (id == BUILTIN_THREAD_START) {
            x64_gen_expr(gen, arg(call, 0));
            push_rax(gen);
            x64_gen_expr(gen, arg(call, 1));
            buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xC6, 0x5F);   // mov rsi, rax; pop rdi
            x64_emit_call_runtime(gen, gen->rt[RT_THREAD_START]);
        } else {
            x64_gen_expr(gen, arg(call, 0));
            buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC7);         // mov rdi, rax
            x64_emit_call_runtime(gen, gen->rt[RT_THREAD_WAIT]);
        }
        break;
    case BUILTIN_OS_MEM_GET:
        one_argument_routine(gen, call, gen->rt[RT_OS_MEM_GET]);
        break;
    case BUILTIN_OS_MEM_PUT:
        one_argument_routine(gen, call, gen->rt[RT_OS_MEM_PUT]);
        break;
    case BUILTIN_OS_EXIT:
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC7);   // mov edi, eax
        x64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
        break;
    case BUILTIN_ALLOC:
        one_argument_routine(gen, call, gen->rt[RT_ALLOC]);
        break;
    case BUILTIN_DEALLOC:
        one_argument_routine(gen, call, gen->rt[RT_DEALLOC]);
        break;
    case BUILTIN_REALLOC_MEM:
        x64_gen_expr(gen, arg(call, 0));
        push_rax(gen);
        x64_gen_expr(gen, arg(call, 1));
        x64_emit_mov_rcx_rax(gen);
        pop_rax(gen);
        x64_emit_call_runtime(gen, gen->rt[RT_REALLOC]);
        break;
    default:
        return false;
    }
    return true;
}
