// The built-in calls that the x86-32 tree tier compiles in place: target
// queries answered at compile time, the values the start-up code stored, port
// and memory access, embedded files, printing, wrapping arithmetic, system
// calls, literal machine code, string accessors, atomics, and the runtime
// routines for memory and exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "x86/x86_operators.h"

namespace {

const ExprNode* arg(const ExprNode* call, uint64_t i) { return i < call->arg_count ? call->args[i] : nullptr; }

void one_argument_routine(X86Gen* gen, const ExprNode* call, uint64_t routine) {
    x86_gen_expr(gen, arg(call, 0));
    if (!gen->failed) x86_emit_call_runtime(gen, routine);
}

const TypeRef* pointee(const ExprNode* pointer) {
    return pointer && pointer->type && pointer->type->kind == TYPE_POINTER ? pointer->type->elem : nullptr;
}

// mov eax, [a data offset]
void load_data_word(X86Gen* gen, uint64_t data_offset) { x86_emit_mov_r_data(gen, 0x8B, 0x05, data_offset); }

// mov eax, a data address
void data_address(X86Gen* gen, int64_t data_offset) {
    buf_emit_bytes(&gen->code, 1, 0xB8);
    x86_add_data_fixup(gen, data_offset);
}

// ---- files --------------------------------------------------------------------------------

void embed_file(X86Gen* gen, const ExprNode* call) {
    const ExprNode* path = arg(call, 0);
    const char* name = path && path->kind == EXPR_STRING ? (const char*)path->string_bytes : "";
    FILE* in = fopen(name, "rb");
    if (!in) {
        x86_error(gen, call->line, call->column, "can't read '%s' to embed it", name);
        return;
    }
    x86_data_align8(gen);
    uint64_t offset = gen->data.length;
    uint64_t count = 0;
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        buf_append(&gen->data, chunk, got);
        count += got;
    }
    fclose(in);
    static const uint8_t nul = 0;
    buf_append(&gen->data, &nul, 1);
    data_address(gen, (int64_t)offset);
    x86_emit_mov_imm32(gen, X86_EDX, (uint32_t)count);
}

// ---- wrapping arithmetic ------------------------------------------------------------------

const char* const wrapping[] = {"wrap_add", "wrap_sub", "wrap_mul", "bit_and",
                                "bit_or",   "bit_xor",  "shift_left", "shift_right"};
const uint8_t low_opcodes[] = {0x01, 0x29, 0x00, 0x21, 0x09, 0x31};
const uint8_t high_opcodes[] = {0x11, 0x19, 0x00, 0x21, 0x09, 0x31};

int32_t wrapping_index(const char* name) {
    for (int32_t i = 0; i < 8; i++)
        if (strcmp(name, wrapping[i]) == 0) return i;
    return -1;
}

void wrapping_intrinsic(X86Gen* gen, const ExprNode* call, int32_t which) {
    ByteBuf* c = &gen->code;
    const ExprNode* first = arg(call, 0);
    const ExprNode* second = arg(call, 1);
    IntInfo info = x86_int_info(gen, first ? first->type : nullptr);
    x86_gen_expr(gen, first);
    x86_emit_push_pair(gen);
    x86_gen_expr(gen, second);
    if (gen->failed) return;
    bool shift = which >= 6;
    if (info.bits == 64) {
        if (second && x86_value_class(gen, second->type) != X86_CLASS_PAIR)
            x86_emit_extend_edx(gen, x86_int_info(gen, second->type));
        buf_emit_bytes(c, 6, 0x89, 0xC3, 0x89, 0xD1, 0x58, 0x5A);   // mov ebx, eax; mov ecx, edx; pop eax; pop edx
        if (which == 2) {
            x86_emit_call_runtime(gen, gen->rt_mul_u64);
        } else if (!shift) {
            buf_emit_bytes(c, 4, low_opcodes[which], 0xD8, high_opcodes[which], 0xCA);
        } else {
            buf_emit_bytes(c, 2, 0x85, 0xC9);                         // test ecx, ecx
            x86_emit_check(gen, X86_CC_E, call->line, call->column, "%s", check_shift_message);
            buf_emit_bytes(c, 6, 0x81, 0xFB, 0x40, 0x00, 0x00, 0x00); // cmp ebx, 64
            x86_emit_check(gen, X86_CC_B, call->line, call->column, "%s", check_shift_message);
            buf_emit_bytes(c, 2, 0x89, 0xD9);                         // mov ecx, ebx
            x86_emit_shift64(gen, which == 6 ? OP_SHL : OP_SHR, info.is_signed);
        }
        return;
    }
    buf_emit_bytes(c, 6, 0x89, 0xC3, 0x89, 0xD1, 0x58, 0x5A);       // mov ebx, eax; mov ecx, edx; pop eax; pop edx
    if (which == 2) {
        buf_emit_bytes(c, 3, 0x0F, 0xAF, 0xC3);                       // imul eax, ebx
    } else if (!shift) {
        buf_emit_bytes(c, 2, low_opcodes[which], 0xD8);
    } else {
        x86_emit_alu_imm(gen, 7, X86_EBX, (uint32_t)info.bits);      // cmp ebx, width
        x86_emit_check(gen, X86_CC_B, call->line, call->column, "%s", check_shift_message);
        buf_emit_bytes(c, 2, 0x89, 0xD9);                             // mov ecx, ebx
        if (which == 6)
            buf_emit_bytes(c, 2, 0xD3, 0xE0);                         // shl eax, cl
        else
            buf_emit_bytes(c, 2, 0xD3, info.is_signed ? 0xF8 : 0xE8); // sar/shr eax, cl
    }
    x86_emit_normalize_eax(gen, info);
}

// ---- system calls -------------------------------------------------------------------------

void system_call(X86Gen* gen, const ExprNode* call, int32_t n) {
    static const int32_t registers[7] = {X86_EAX, X86_EBX, X86_ECX, X86_EDX, X86_ESI, X86_EDI, X86_EBP};
    ByteBuf* c = &gen->code;
    for (int32_t k = 0; k < n && !gen->failed; k++) {
        x86_gen_expr(gen, arg(call, (uint64_t)k));
        x86_emit_push_pair(gen);
    }
    if (gen->failed) return;
    buf_emit_bytes(c, 1, 0x55);                                       // push ebp
    for (int32_t k = n - 1; k >= 0; k--)
        x86_emit_load32(gen, registers[k], X86_ESP, 4 + 8 * (n - 1 - k));
    buf_emit_bytes(c, 3, 0xCD, 0x80, 0x5D);                           // int 80h; pop ebp
    if (n > 0) x86_emit_add_esp(gen, (uint32_t)(8 * n));
    buf_emit_bytes(c, 1, 0x99);                                       // cdq
}

// ---- memory ---------------------------------------------------------------------------------

// peek8 .. peek64 (loads) and poke8 .. poke64 (stores); false for other names.
bool memory_access(X86Gen* gen, const ExprNode* call, const char* name) {
    bool load = strncmp(name, "peek", 4) == 0;
    if (!load && strncmp(name, "poke", 4) != 0) return false;
    int32_t width;
    if (strcmp(name + 4, "8") == 0) width = 8;
    else if (strcmp(name + 4, "16") == 0) width = 16;
    else if (strcmp(name + 4, "32") == 0) width = 32;
    else if (strcmp(name + 4, "64") == 0) width = 64;
    else return false;
    ByteBuf* c = &gen->code;
    if (load) {
        x86_gen_expr(gen, arg(call, 0));
        if (gen->failed) return true;
        buf_emit_bytes(c, 2, 0x89, 0xC1);                             // mov ecx, eax
        if (width == 64)
            buf_emit_bytes(c, 5, 0x8B, 0x01, 0x8B, 0x51, 0x04);       // mov eax, [ecx]; mov edx, [ecx + 4]
        else
            x86_emit_load_ext(gen, X86_EAX, width, false, X86_ECX, 0);
        return true;
    }
    x86_gen_expr(gen, arg(call, 0));
    buf_emit_bytes(c, 1, 0x50);                                       // push eax
    x86_gen_expr(gen, arg(call, 1));
    buf_emit_bytes(c, 1, 0x59);                                       // pop ecx
    if (gen->failed) return true;
    if (width == 64)
        buf_emit_bytes(c, 5, 0x89, 0x01, 0x89, 0x51, 0x04);           // mov [ecx], eax; mov [ecx + 4], edx
    else
        x86_emit_store_width(gen, width, X86_ECX, 0);
    return true;
}

// ---- atomics ----------------------------------------------------------------------------------

void atomic_eight_bytes(X86Gen* gen, const ExprNode* call, const char* op) {
    ByteBuf* c = &gen->code;
    uint64_t n = call->arg_count;
    x86_gen_expr(gen, arg(call, 0));
    buf_emit_bytes(c, 1, 0x50);                                       // push eax
    for (uint64_t k = 1; k < n && !gen->failed; k++) {
        x86_gen_expr(gen, arg(call, k));
        x86_emit_push_pair(gen);
    }
    if (gen->failed) return;
    buf_emit_bytes(c, 5, 0x53, 0x8B, 0x74, 0x24, (int)(8 * n - 4));   // push ebx; mov esi, [esp + d]: the pointer
    if (strcmp(op, "atomic_load") == 0) {
        buf_emit_bytes(c, 8, 0x31, 0xC0, 0x31, 0xD2, 0x31, 0xDB, 0x31, 0xC9);   // xor eax, edx, ebx, ecx
        buf_emit_bytes(c, 4, 0xF0, 0x0F, 0xC7, 0x0E);                 // lock cmpxchg8b [esi]
    } else if (strcmp(op, "atomic_compare_swap") == 0) {
        buf_emit_bytes(c, 8, 0x8B, 0x44, 0x24, 0x0C, 0x8B, 0x54, 0x24, 0x10);   // edx:eax = expected
        buf_emit_bytes(c, 8, 0x8B, 0x5C, 0x24, 0x04, 0x8B, 0x4C, 0x24, 0x08);   // ecx:ebx = new
        buf_emit_bytes(c, 4, 0xF0, 0x0F, 0xC7, 0x0E);                 // lock cmpxchg8b [esi]
        x86_emit_setcc(gen, X86_CC_E);
    } else {
        buf_emit_bytes(c, 5, 0x8B, 0x06, 0x8B, 0x56, 0x04);           // edx:eax = [esi]
        uint64_t loop = c->length;
        if (strcmp(op, "atomic_add") == 0) {
            buf_emit_bytes(c, 4, 0x89, 0xC3, 0x89, 0xD1);             // mov ebx, eax; mov ecx, edx
            buf_emit_bytes(c, 8, 0x03, 0x5C, 0x24, 0x04, 0x13, 0x4C, 0x24, 0x08);   // add ebx, [esp+4]; adc ecx, [esp+8]
        } else {
            buf_emit_bytes(c, 8, 0x8B, 0x5C, 0x24, 0x04, 0x8B, 0x4C, 0x24, 0x08);   // ecx:ebx = the value
        }
        buf_emit_bytes(c, 4, 0xF0, 0x0F, 0xC7, 0x0E);                 // lock cmpxchg8b [esi]
        buf_emit_bytes(c, 2, 0x0F, 0x85);                             // jne loop
        buf_append_u32(c, (uint32_t)(loop - (c->length + 4)));
    }
    buf_emit_bytes(c, 1, 0x5B);                                       // pop ebx
    x86_emit_add_esp(gen, (uint32_t)(8 * n - 4));
}

void atomic_small(X86Gen* gen, const ExprNode* call, const char* op, int32_t size) {
    ByteBuf* c = &gen->code;
    const TypeRef* target = pointee(arg(call, 0));
    IntInfo info = x86_int_info(gen, target);
    bool is_signed = info.is_int && info.is_signed;
    IntInfo normal = IntInfo{1, (uint8_t)is_signed, 8 * size};
    if (strcmp(op, "atomic_load") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 2, 0x89, 0xC1);                             // mov ecx, eax
        x86_emit_load_ext(gen, X86_EAX, 8 * size, is_signed, X86_ECX, 0);
        return;
    }
    if (strcmp(op, "atomic_compare_swap") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 1, 0x50);
        x86_gen_expr(gen, arg(call, 1));
        buf_emit_bytes(c, 1, 0x50);
        x86_gen_expr(gen, arg(call, 2));
        buf_emit_bytes(c, 4, 0x89, 0xC2, 0x58, 0x59);                 // mov edx, eax; pop eax; pop ecx
        buf_emit_bytes(c, 1, 0xF0);
        if (size == 2) buf_emit_bytes(c, 1, 0x66);
        buf_emit_bytes(c, 3, 0x0F, size == 1 ? 0xB0 : 0xB1, 0x11);    // lock cmpxchg [ecx], dl/dx/edx
        x86_emit_setcc(gen, X86_CC_E);
        return;
    }
    x86_gen_expr(gen, arg(call, 0));
    buf_emit_bytes(c, 1, 0x50);
    x86_gen_expr(gen, arg(call, 1));
    buf_emit_bytes(c, 1, 0x59);                                       // pop ecx
    if (strcmp(op, "atomic_add") == 0) {
        buf_emit_bytes(c, 1, 0xF0);
        if (size == 2) buf_emit_bytes(c, 1, 0x66);
        buf_emit_bytes(c, 3, 0x0F, size == 1 ? 0xC0 : 0xC1, 0x01);    // lock xadd [ecx], al/ax/eax
    } else {
        if (size == 2) buf_emit_bytes(c, 1, 0x66);
        buf_emit_bytes(c, 2, size == 1 ? 0x86 : 0x87, 0x01);          // xchg [ecx], al/ax/eax
    }
    x86_emit_normalize_eax(gen, normal);
}

bool atomic(X86Gen* gen, const ExprNode* call, const char* name) {
    if (strncmp(name, "atomic_", 7) != 0) return false;
    if (strcmp(name, "atomic_fence") == 0) {
        buf_emit_bytes(&gen->code, 3, 0x0F, 0xAE, 0xF0);              // mfence
        return true;
    }
    int32_t size = x86_layout_size(gen, pointee(arg(call, 0)));
    if (size == 8)
        atomic_eight_bytes(gen, call, name);
    else
        atomic_small(gen, call, name, size);
    return true;
}

// ---- ports --------------------------------------------------------------------------------

bool port_access(X86Gen* gen, const ExprNode* call, const char* name) {
    bool in = strncmp(name, "port_in", 7) == 0;
    if (!in && strncmp(name, "port_out", 8) != 0) return false;
    int32_t width = atoi(name + (in ? 7 : 8));
    ByteBuf* c = &gen->code;
    if (in) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 2, 0x89, 0xC2);                             // mov edx, eax
        if (width == 8)
            buf_emit_bytes(c, 4, 0xEC, 0x0F, 0xB6, 0xC0);             // in al, dx; movzx eax, al
        else if (width == 16)
            buf_emit_bytes(c, 5, 0x66, 0xED, 0x0F, 0xB7, 0xC0);       // in ax, dx; movzx eax, ax
        else
            buf_emit_bytes(c, 1, 0xED);                               // in eax, dx
        return true;
    }
    x86_gen_expr(gen, arg(call, 1));
    buf_emit_bytes(c, 1, 0x50);                                       // push eax
    x86_gen_expr(gen, arg(call, 0));
    buf_emit_bytes(c, 3, 0x89, 0xC2, 0x58);                           // mov edx, eax; pop eax
    if (width == 8)
        buf_emit_bytes(c, 1, 0xEE);                                   // out dx, al
    else if (width == 16)
        buf_emit_bytes(c, 2, 0x66, 0xEF);                             // out dx, ax
    else
        buf_emit_bytes(c, 1, 0xEF);                                   // out dx, eax
    return true;
}

}  // namespace

bool x86_gen_builtin_call(X86Gen* gen, const ExprNode* call, const char* name) {
    ByteBuf* c = &gen->code;
    if (strcmp(name, "__os_args") == 0) {
        load_data_word(gen, gen->os_data + X86_OS_ARGS);
    } else if (strcmp(name, "__os_kind") == 0) {
        x86_emit_load_imm(gen, X86_EAX, gen->freestanding ? 2 : gen->windows ? 1 : 0);
        buf_emit_bytes(c, 2, 0x31, 0xD2);                             // xor edx, edx
    } else if (strcmp(name, "target_freestanding") == 0) {
        x86_emit_load_imm(gen, X86_EAX, gen->freestanding);
    } else if (strcmp(name, "boot_magic") == 0) {
        load_data_word(gen, gen->boot_values);
    } else if (strcmp(name, "boot_info") == 0) {
        load_data_word(gen, gen->boot_values + 8);
    } else if (port_access(gen, call, name)) {
    } else if (strcmp(name, "__rt_chain_data") == 0) {
        data_address(gen, (int64_t)gen->block);
    } else if (strcmp(name, "__rt_data_start") == 0) {
        data_address(gen, 0);
    } else if (strcmp(name, "__rt_data_end") == 0) {
        data_address(gen, X86_DATA_END);
    } else if (strcmp(name, "target_windows") == 0) {
        x86_emit_load_imm(gen, X86_EAX, gen->windows && !gen->freestanding);
    } else if (strcmp(name, "target_linux") == 0) {
        x86_emit_load_imm(gen, X86_EAX, !gen->windows && !gen->freestanding);
    } else if (strcmp(name, "target_64bit") == 0 || strcmp(name, "target_arm64") == 0 ||
               strcmp(name, "target_android") == 0) {
        buf_emit_bytes(c, 2, 0x31, 0xC0);                             // xor eax, eax
    } else if (strcmp(name, "embed") == 0) {
        embed_file(gen, call);
    } else if (strcmp(name, "print_i32") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 1, 0x99);                                   // cdq
        if (!gen->failed) x86_emit_call_runtime(gen, gen->rt_print_int_nl);
    } else if (strcmp(name, "print_i64") == 0) {
        one_argument_routine(gen, call, gen->rt_print_int_nl);
    } else if (strcmp(name, "print_bool") == 0) {
        one_argument_routine(gen, call, gen->rt_print_bool_nl);
    } else if (strcmp(name, "print_str") == 0) {
        one_argument_routine(gen, call, gen->rt_print_str_nl);
    } else if (int32_t which = wrapping_index(name); which >= 0) {
        wrapping_intrinsic(gen, call, which);
    } else if (strcmp(name, "bit_not") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        IntInfo info = x86_int_info(gen, arg(call, 0) ? arg(call, 0)->type : nullptr);
        buf_emit_bytes(c, 2, 0xF7, 0xD0);                             // not eax
        if (info.bits == 64)
            buf_emit_bytes(c, 2, 0xF7, 0xD2);                         // not edx
        else
            x86_emit_normalize_eax(gen, info);
    } else if (strcmp(name, "sqrt_f64") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        x86_emit_pair_to_xmm0(gen);
        buf_emit_bytes(c, 4, 0xF2, 0x0F, 0x51, 0xC0);                 // sqrtsd xmm0, xmm0
        x86_emit_xmm0_to_pair(gen);
    } else if (strncmp(name, "syscall", 7) == 0 && name[7] >= '0' && name[7] <= '6' && name[8] == 0) {
        if (gen->windows) {
            x86_error(gen, call->line, call->column,
                      "Windows has no stable syscall numbers to call directly -- syscall0..syscall6 only exist for "
                      "Linux targets");
            gen->target_error = 1;
        } else {
            system_call(gen, call, name[7] - '0' + 1);
        }
    } else if (memory_access(gen, call, name)) {
    } else if (strcmp(name, "asm_bytes") == 0) {
        for (uint64_t i = 0; i < call->arg_count; i++) {
            const ExprNode* byte = call->args[i];
            buf_emit_bytes(c, 1, byte && byte->kind == EXPR_INT ? (int)(byte->int_value & 0xFF) : 0);
        }
    } else if (strcmp(name, "asm") == 0) {
        x86_error(gen, call->line, call->column,
                  "asm(\"...\") needs an assembler, which corvc doesn't carry -- use asm_bytes(...) for exact "
                  "instruction bytes");
    } else if (strcmp(name, "str_ptr") == 0) {
        x86_gen_expr(gen, arg(call, 0));
    } else if (strcmp(name, "str_from_bytes") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 1, 0x50);                                   // push eax
        x86_gen_expr(gen, arg(call, 1));
        buf_emit_bytes(c, 3, 0x89, 0xC2, 0x58);                       // mov edx, eax; pop eax
    } else if (strcmp(name, "str_len") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 4, 0x89, 0xD0, 0x31, 0xD2);                 // mov eax, edx; xor edx, edx
    } else if (atomic(gen, call, name)) {
    } else if (strcmp(name, "cpu_relax") == 0) {
        buf_emit_bytes(c, 2, 0xF3, 0x90);                             // pause
    } else if (strcmp(name, "__os_mem_get") == 0) {
        one_argument_routine(gen, call, gen->rt_os_alloc);
    } else if (strcmp(name, "__os_mem_put") == 0) {
        one_argument_routine(gen, call, gen->rt_os_free);
    } else if (strcmp(name, "__os_exit") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 2, 0x89, 0xC7);                             // mov edi, eax
        if (!gen->failed) x86_emit_call_runtime(gen, gen->rt_exit);
    } else if (strcmp(name, "alloc") == 0) {
        one_argument_routine(gen, call, gen->rt_alloc);
    } else if (strcmp(name, "dealloc") == 0) {
        one_argument_routine(gen, call, gen->rt_free);
    } else if (strcmp(name, "realloc_mem") == 0) {
        x86_gen_expr(gen, arg(call, 0));
        buf_emit_bytes(c, 1, 0x50);                                   // push eax
        x86_gen_expr(gen, arg(call, 1));
        buf_emit_bytes(c, 1, 0x5B);                                   // pop ebx
        if (!gen->failed) x86_emit_call_runtime(gen, gen->rt_realloc);
    } else {
        return false;
    }
    return true;
}
