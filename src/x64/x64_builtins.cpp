// The built-in calls that the tree tier compiles to machine code at the call
// site: target tests, the runtime's data and chain, printing, wrapping and bit
// arithmetic, system calls, memory and port access, raw instruction bytes,
// embedded files, string accessors, atomics, threads and memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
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

// The width in bits written after a prefix ("peek32" after "peek"); 64 when
// there is none.
int32_t width_after(const char* name, size_t prefix) {
    int32_t bits = atoi(name + prefix);
    return bits ? bits : 64;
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
bool gen_wrapping(X64Gen* gen, const ExprNode* call, const char* name) {
    static const struct {
        const char* name;
        uint8_t bytes[3];
        uint8_t length;
    } forms[] = {
        {"wrap_add", {0x48, 0x01, 0xC8}, 3}, {"wrap_sub", {0x48, 0x29, 0xC8}, 3},
        {"wrap_mul", {0x48, 0x0F, 0xAF}, 3}, {"bit_and", {0x48, 0x21, 0xC8}, 3},
        {"bit_or", {0x48, 0x09, 0xC8}, 3},   {"bit_xor", {0x48, 0x31, 0xC8}, 3},
        {"shift_left", {0}, 0},              {"shift_right", {0}, 0},
    };
    int found = -1;
    for (int i = 0; i < (int)(sizeof forms / sizeof forms[0]); i++)
        if (strcmp(name, forms[i].name) == 0) found = i;
    if (found < 0) return false;
    const ExprNode* left = arg(call, 0);
    IntInfo info = x64_int_info(gen, left ? left->type : nullptr);
    int32_t bits = info.is_int ? info.bits : 64;
    x64_gen_operands(gen, left, arg(call, 1));
    if (forms[found].length) {
        buf_append(&gen->code, forms[found].bytes, forms[found].length);
        if (found == 2) buf_emit_bytes(&gen->code, 1, 0xC1);   // imul rax, rcx
    } else {
        if (!gen->unchecked) {
            buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xF9, bits);   // cmp rcx, width
            x64_emit_check_text(gen, X64_CC_B, call->line, call->column, check_shift_message);
        }
        if (strcmp(name, "shift_left") == 0)
            buf_emit_bytes(&gen->code, 3, 0x48, 0xD3, 0xE0);   // shl rax, cl
        else if (info.is_signed)
            buf_emit_bytes(&gen->code, 3, 0x48, 0xD3, 0xF8);   // sar rax, cl
        else
            buf_emit_bytes(&gen->code, 3, 0x48, 0xD3, 0xE8);   // shr rax, cl
    }
    if (info.is_int) x64_emit_extend(gen, info.is_signed, info.bits);
    return true;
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
    const ExprNode* path_literal = arg(call, 0);
    const char* path = path_literal && path_literal->string_bytes ? (const char*)path_literal->string_bytes : "";
    FILE* file = fopen(path, "rb");
    if (!file) {
        x64_error(gen, call->line, call->column, "can't read '%s' to embed it", path);
        return;
    }
    uint8_t* bytes = nullptr;
    uint64_t count = 0;
    if (fseek(file, 0, SEEK_END) == 0) {
        long size = ftell(file);
        if (size > 0 && fseek(file, 0, SEEK_SET) == 0) {
            bytes = (uint8_t*)xmalloc((size_t)size);
            count = fread(bytes, 1, (size_t)size, file);
        }
    }
    fclose(file);
    static const uint8_t zeros[8] = {0};
    buf_append(&gen->data, zeros, (8 - gen->data.length % 8) % 8);
    int64_t offset = (int64_t)gen->data.length;
    if (count) buf_append(&gen->data, bytes, count);
    buf_append(&gen->data, zeros, 1);
    free(bytes);
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);   // lea rax, [rip+disp32]
    x64_emit_data_address(gen, offset);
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

// Names that stand for a constant of the target.
bool gen_target_constant(X64Gen* gen, const char* name) {
    if (strcmp(name, "__os_kind") == 0) {
        mov_eax(gen, gen->target);
    } else if (strcmp(name, "target_freestanding") == 0) {
        mov_eax(gen, gen->target == 2);
    } else if (strcmp(name, "target_windows") == 0) {
        mov_eax(gen, gen->target == 1);
    } else if (strcmp(name, "target_linux") == 0) {
        mov_eax(gen, gen->target == 0);
    } else if (strcmp(name, "target_64bit") == 0) {
        mov_eax(gen, 1);
    } else if (strcmp(name, "target_arm64") == 0 || strcmp(name, "target_android") == 0) {
        mov_eax(gen, 0);
    } else {
        return false;
    }
    return true;
}

// Every name the chain in x64_gen_builtin_call compiles, the syscalls aside,
// in strcmp order: a name outside it is turned away after a binary search
// rather than the whole chain of comparisons.
constexpr const char* builtin_names[] = {
    "__os_args", "__os_exit", "__os_kind", "__os_mem_get", "__os_mem_put", "__rt_chain_data", "__rt_data_end",
    "__rt_data_start", "alloc", "asm", "asm_bytes", "atomic_add", "atomic_compare_swap", "atomic_fence",
    "atomic_load", "atomic_store", "atomic_swap", "bit_and", "bit_not", "bit_or", "bit_xor", "boot_info",
    "boot_magic", "cpu_relax", "dealloc", "embed", "peek16", "peek32", "peek64", "peek8", "poke16", "poke32",
    "poke64", "poke8", "port_in16", "port_in32", "port_in8", "port_out16", "port_out32", "port_out8",
    "print_bool", "print_i32", "print_i64", "print_str", "realloc_mem", "shift_left", "shift_right",
    "sqrt_f64", "str_from_bytes", "str_len", "str_ptr", "target_64bit", "target_android", "target_arm64",
    "target_freestanding", "target_linux", "target_windows", "thread_start", "thread_wait", "wrap_add",
    "wrap_mul", "wrap_sub",
};

constexpr int text_order(const char* a, const char* b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

constexpr bool names_in_order() {
    for (size_t i = 1; i < sizeof builtin_names / sizeof builtin_names[0]; i++)
        if (text_order(builtin_names[i - 1], builtin_names[i]) >= 0) return false;
    return true;
}
static_assert(names_in_order(), "builtin_names must stay sorted");

bool may_be_builtin(const char* name) {
    if (strncmp(name, "syscall", 7) == 0) return true;
    size_t low = 0, high = sizeof builtin_names / sizeof builtin_names[0];
    while (low < high) {
        size_t middle = (low + high) / 2;
        int order = strcmp(builtin_names[middle], name);
        if (order == 0) return true;
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return false;
}

}  // namespace

bool x64_gen_builtin_call(X64Gen* gen, const ExprNode* call, const char* name) {
    if (!may_be_builtin(name)) return false;
    if (gen_target_constant(gen, name)) return true;

    if (strcmp(name, "__os_args") == 0) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x05);   // mov rax, [rip+disp32]
        x64_emit_data_address(gen, X64_DATA_ARGS);
    } else if (strcmp(name, "boot_magic") == 0) {
        buf_emit_bytes(&gen->code, 2, 0x8B, 0x05);         // mov eax, [rip+disp32]
        x64_emit_data_address(gen, (int64_t)gen->boot_offset);
    } else if (strcmp(name, "boot_info") == 0) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x05);   // mov rax, [rip+disp32]
        x64_emit_data_address(gen, (int64_t)gen->boot_offset + 8);
    } else if (strcmp(name, "port_in8") == 0 || strcmp(name, "port_in16") == 0 || strcmp(name, "port_in32") == 0) {
        int32_t bits = width_after(name, 7);
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC2);                                      // mov edx, eax
        if (bits == 8) buf_emit_bytes(&gen->code, 4, 0xEC, 0x0F, 0xB6, 0xC0);          // in al, dx; movzx eax, al
        else if (bits == 16) buf_emit_bytes(&gen->code, 5, 0x66, 0xED, 0x0F, 0xB7, 0xC0);   // in ax, dx; movzx
        else buf_emit_bytes(&gen->code, 1, 0xED);                                       // in eax, dx
    } else if (strcmp(name, "port_out8") == 0 || strcmp(name, "port_out16") == 0 ||
               strcmp(name, "port_out32") == 0) {
        int32_t bits = width_after(name, 8);
        x64_gen_expr(gen, arg(call, 1));
        push_rax(gen);
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC2);                                      // mov edx, eax
        pop_rax(gen);
        if (bits == 8) buf_emit_bytes(&gen->code, 1, 0xEE);                             // out dx, al
        else if (bits == 16) buf_emit_bytes(&gen->code, 2, 0x66, 0xEF);                 // out dx, ax
        else buf_emit_bytes(&gen->code, 1, 0xEF);                                       // out dx, eax
    } else if (strcmp(name, "embed") == 0) {
        gen_embed(gen, call);
    } else if (strcmp(name, "__rt_chain_data") == 0) {
        x64_emit_load_runtime_block(gen, X64_RAX);
        buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xC0, 0x10);   // add rax, 16
    } else if (strcmp(name, "__rt_data_start") == 0) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);         // lea rax, [rip+disp32]
        x64_emit_data_address(gen, 0);
    } else if (strcmp(name, "__rt_data_end") == 0) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x05);         // lea rax, [rip+disp32]
        x64_emit_data_address(gen, X64_DATA_END);
    } else if (strcmp(name, "print_i32") == 0 || strcmp(name, "print_i64") == 0) {
        one_argument_routine(gen, call, gen->rt_print_int);
    } else if (strcmp(name, "print_bool") == 0) {
        one_argument_routine(gen, call, gen->rt_print_bool);
    } else if (gen_wrapping(gen, call, name)) {
    } else if (strcmp(name, "bit_not") == 0) {
        const ExprNode* value = arg(call, 0);
        x64_gen_expr(gen, value);
        buf_emit_bytes(&gen->code, 3, 0x48, 0xF7, 0xD0);   // not rax
        IntInfo info = x64_int_info(gen, value ? value->type : nullptr);
        if (info.is_int) x64_emit_extend(gen, info.is_signed, info.bits);
    } else if (strcmp(name, "sqrt_f64") == 0) {
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x6E, 0xC0);   // movq xmm0, rax
        buf_emit_bytes(&gen->code, 4, 0xF2, 0x0F, 0x51, 0xC0);         // sqrtsd xmm0, xmm0
        buf_emit_bytes(&gen->code, 5, 0x66, 0x48, 0x0F, 0x7E, 0xC0);   // movq rax, xmm0
    } else if (strncmp(name, "syscall", 7) == 0 && name[7] >= '0' && name[7] <= '6' && !name[8]) {
        gen_syscall(gen, call, name);
    } else if (strcmp(name, "peek8") == 0 || strcmp(name, "peek16") == 0 || strcmp(name, "peek32") == 0 ||
               strcmp(name, "peek64") == 0) {
        x64_gen_expr(gen, arg(call, 0));
        x64_emit_mov_rcx_rax(gen);
        x64_emit_load_unsigned(gen, width_after(name, 4));
    } else if (strcmp(name, "poke8") == 0 || strcmp(name, "poke16") == 0 || strcmp(name, "poke32") == 0 ||
               strcmp(name, "poke64") == 0) {
        pointer_to_rcx_value_to_rax(gen, call);
        x64_emit_store(gen, width_after(name, 4));
    } else if (strcmp(name, "asm_bytes") == 0) {
        for (uint64_t i = 0; i < call->arg_count; i++) buf_emit_bytes(&gen->code, 1, (int)call->args[i]->int_value);
    } else if (strcmp(name, "asm") == 0) {
        x64_error(gen, call->line, call->column, "%s",
                  "asm(\"...\") needs an assembler, which the native backend doesn't carry -- use asm_bytes(...) for "
                  "exact instruction bytes");
    } else if (strcmp(name, "print_str") == 0) {
        one_argument_routine(gen, call, gen->rt_print_str);
    } else if (strcmp(name, "str_ptr") == 0) {
        x64_gen_expr(gen, arg(call, 0));
    } else if (strcmp(name, "str_from_bytes") == 0) {
        x64_gen_expr(gen, arg(call, 0));
        push_rax(gen);
        x64_gen_expr(gen, arg(call, 1));
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC2);   // mov rdx, rax
        pop_rax(gen);
    } else if (strcmp(name, "str_len") == 0) {
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xD0);   // mov rax, rdx
    } else if (strcmp(name, "atomic_fence") == 0) {
        buf_emit_bytes(&gen->code, 3, 0x0F, 0xAE, 0xF0);   // mfence
    } else if (strcmp(name, "cpu_relax") == 0) {
        buf_emit_bytes(&gen->code, 2, 0xF3, 0x90);         // pause
    } else if (strcmp(name, "atomic_load") == 0) {
        const ExprNode* pointer = arg(call, 0);
        int32_t bits = 8 * pointee_size(gen, pointer);
        x64_gen_expr(gen, pointer);
        x64_emit_mov_rcx_rax(gen);
        IntInfo info = x64_int_info(gen, pointee(pointer));
        if (info.is_int && info.is_signed)
            x64_emit_load_signed(gen, bits);
        else
            x64_emit_load_unsigned(gen, bits);
    } else if (strcmp(name, "atomic_compare_swap") == 0) {
        gen_compare_swap(gen, call);
    } else if (strcmp(name, "atomic_add") == 0) {
        int32_t size = pointee_size(gen, arg(call, 0));
        pointer_to_rcx_value_to_rax(gen, call);
        buf_emit_bytes(&gen->code, 1, 0xF0);   // lock
        width_prefix(gen, size);
        buf_emit_bytes(&gen->code, 3, 0x0F, size == 1 ? 0xC0 : 0xC1, 0x01);   // xadd [rcx], al/ax/eax/rax
        extend_by_pointee(gen, arg(call, 0));
    } else if (strcmp(name, "atomic_store") == 0 || strcmp(name, "atomic_swap") == 0) {
        int32_t size = pointee_size(gen, arg(call, 0));
        pointer_to_rcx_value_to_rax(gen, call);
        width_prefix(gen, size);
        buf_emit_bytes(&gen->code, 2, size == 1 ? 0x86 : 0x87, 0x01);   // xchg [rcx], al/ax/eax/rax
        extend_by_pointee(gen, arg(call, 0));
    } else if (strcmp(name, "thread_start") == 0 || strcmp(name, "thread_wait") == 0) {
        if (gen->target == 2) {
            x64_error(gen, call->line, call->column, "%s", "threads need an operating system -- 64-bit Linux or Windows");
            gen->target_error = 1;
        } else if (strcmp(name, "thread_start") == 0) {
            x64_gen_expr(gen, arg(call, 0));
            push_rax(gen);
            x64_gen_expr(gen, arg(call, 1));
            buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xC6, 0x5F);   // mov rsi, rax; pop rdi
            x64_emit_call_runtime(gen, gen->rt_thread_start);
        } else {
            x64_gen_expr(gen, arg(call, 0));
            buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC7);         // mov rdi, rax
            x64_emit_call_runtime(gen, gen->rt_thread_wait);
        }
    } else if (strcmp(name, "__os_mem_get") == 0) {
        one_argument_routine(gen, call, gen->rt_mem_get);
    } else if (strcmp(name, "__os_mem_put") == 0) {
        one_argument_routine(gen, call, gen->rt_mem_put);
    } else if (strcmp(name, "__os_exit") == 0) {
        x64_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(&gen->code, 2, 0x89, 0xC7);   // mov edi, eax
        x64_emit_call_runtime(gen, gen->rt_exit);
    } else if (strcmp(name, "alloc") == 0) {
        one_argument_routine(gen, call, gen->rt_alloc);
    } else if (strcmp(name, "dealloc") == 0) {
        one_argument_routine(gen, call, gen->rt_dealloc);
    } else if (strcmp(name, "realloc_mem") == 0) {
        x64_gen_expr(gen, arg(call, 0));
        push_rax(gen);
        x64_gen_expr(gen, arg(call, 1));
        x64_emit_mov_rcx_rax(gen);
        pop_rax(gen);
        x64_emit_call_runtime(gen, gen->rt_realloc);
    } else {
        return false;
    }
    return true;
}
