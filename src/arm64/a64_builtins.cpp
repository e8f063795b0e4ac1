// The built-in functions the ARM64 tree tier expands at the call: the
// operating-system primitives, target facts, the runtime's data addresses,
// printing, the wrapping and bit operations, system calls, memory access,
// raw instruction bytes, strings, atomics, threads and memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm64/a64_tree.h"
#include "codegen/backend.h"

namespace {

void emit(A64Gen* gen, uint32_t word) { a64_emit(gen, word); }

bool is(const char* name, const char* what) { return strcmp(name, what) == 0; }

// Every argument computed and pushed, then popped into x(n-1) .. x0.
void args_to_registers(A64Gen* gen, const ExprNode* call) {
    uint32_t n = call->arg_count;
    for (uint32_t k = 0; k < n && !gen->failed; k++) {
        a64_gen_expr(gen, call->args[k]);
        a64_vpush(gen, false);
    }
    if (gen->failed) return;
    for (uint32_t k = n; k-- > 0;) a64_vpop(gen, (int32_t)k, -1);
}

// First argument into x0, second into x2.
void two_args(A64Gen* gen, const ExprNode* call, int32_t second_reg) {
    a64_gen_expr(gen, call->args[0]);
    a64_vpush(gen, false);
    a64_gen_expr(gen, call->args[1]);
    a64_emit_mov(gen, second_reg, A64_X0);
    a64_vpop(gen, A64_X0, -1);
}

int32_t log2_size(int32_t bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : bytes == 4 ? 2 : 3; }

void one_arg_call(A64Gen* gen, const ExprNode* call, uint64_t routine) {
    if (call->arg_count) a64_gen_expr(gen, call->args[0]);
    if (!gen->failed) a64_emit_call_runtime(gen, routine);
}

}  // namespace

bool a64_gen_builtin_call(A64Gen* gen, const ExprNode* call, const char* name, bool os_only) {
    static const char* const os_names[] = {"__os_write", "__os_read", "__os_open", "__os_close", "", "", "__os_std"};
    for (int k = 0; k < 7; k++) {
        if (!os_names[k][0] || !is(name, os_names[k])) continue;
        args_to_registers(gen, call);
        if (!gen->failed) a64_emit_call_runtime(gen, gen->os_routine[k]);
        return true;
    }
    if (os_only) return false;
    const TypeRef* t0 = call->arg_count ? call->args[0]->type : nullptr;
    IntInfo info = a64_int_info(gen, t0);
    if (is(name, "__os_args")) {
        a64_emit_data_address(gen, A64_X16, gen->rt_table + 64);
        emit(gen, 0xF8400200u);   // LDUR X0, [X16]
        return true;
    }
    if (is(name, "__os_kind") || is(name, "target_freestanding") || is(name, "target_windows")) {
        a64_emit_mov_imm(gen, A64_X0, 0);
        return true;
    }
    if (is(name, "target_linux") || is(name, "target_64bit") || is(name, "target_arm64")) {
        a64_emit_mov_imm(gen, A64_X0, 1);
        return true;
    }
    if (is(name, "target_android")) {
        a64_emit_mov_imm(gen, A64_X0, gen->android ? 1 : 0);
        return true;
    }
    if (is(name, "boot_magic") || is(name, "boot_info") || strncmp(name, "port_in", 7) == 0 ||
        strncmp(name, "port_out", 8) == 0) {
        a64_error(gen, call->line, call->column,
                  "'%s' is for x86 freestanding programs -- ARM has no I/O ports or Multiboot loader", name);
        gen->target_error = 1;
        return true;
    }
    if (is(name, "__rt_chain_data")) {
        emit(gen, 0x91004380u);   // ADD X0, X28, #16
        return true;
    }
    if (is(name, "__rt_data_start")) {
        a64_emit_data_address(gen, A64_X0, 0);
        return true;
    }
    if (is(name, "__rt_data_end")) {
        a64_emit_data_address(gen, A64_X0, A64_DATA_END);
        return true;
    }
    if (is(name, "__rt_program_entry")) {
        a64_add_data_fixup(gen, A64_FIX_PROGRAM, 0);
        emit(gen, 0x90000000u);
        emit(gen, 0x91000000u);
        return true;
    }
    if (is(name, "embed")) {
        const ExprNode* path = call->arg_count ? call->args[0] : nullptr;
        const char* file = path && path->kind == EXPR_STRING ? (const char*)path->string_bytes : "";
        FILE* in = fopen(file, "rb");
        if (!in) {
            a64_error(gen, call->line, call->column, "can't read '%s' to embed it", file);
            return true;
        }
        data_pad8(&gen->data);
        uint64_t offset = gen->data.length;
        char chunk[4096];
        size_t got;
        uint64_t total = 0;
        while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
            buf_append(&gen->data, chunk, got);
            total += got;
        }
        fclose(in);
        buf_append(&gen->data, "", 1);
        a64_emit_data_address(gen, A64_X0, offset);
        a64_emit_mov_imm(gen, A64_X1, total);
        return true;
    }
    if (is(name, "print_i32") || is(name, "print_i64")) {
        one_arg_call(gen, call, gen->rt_print_int);
        return true;
    }
    if (is(name, "print_bool")) {
        one_arg_call(gen, call, gen->rt_print_bool);
        return true;
    }
    if (is(name, "print_str")) {
        one_arg_call(gen, call, gen->rt_print_str);
        return true;
    }
    static const struct {
        const char* name;
        uint32_t word;
    } binary[] = {{"wrap_add", 0x8B020000u}, {"wrap_sub", 0xCB020000u}, {"wrap_mul", 0x9B027C00u},
                  {"bit_and", 0x8A020000u},  {"bit_or", 0xAA020000u},  {"bit_xor", 0xCA020000u},
                  {"shift_left", 0x9AC22000u}, {"shift_right", 0}};
    for (const auto& op : binary) {
        if (!is(name, op.name)) continue;
        two_args(gen, call, A64_X2);
        if (gen->failed) return true;
        bool shift = is(name, "shift_left") || is(name, "shift_right");
        if (shift) {
            a64_emit_cmp_imm(gen, A64_X2, info.bits ? info.bits : 64);
            a64_emit_runtime_error(gen, A64_LO, call->line, call->column,
                                   "shift amount out of range (it must be from 0 to the type's bit width minus 1)");
        }
        uint32_t word = op.word ? op.word : info.is_signed ? 0x9AC22800u : 0x9AC22400u;
        emit(gen, word);
        a64_emit_normalize_x0(gen, info.is_int, info.is_signed, info.bits);
        return true;
    }
    if (is(name, "bit_not")) {
        a64_gen_expr(gen, call->args[0]);
        emit(gen, 0xAA2003E0u);
        a64_emit_normalize_x0(gen, info.is_int, info.is_signed, info.bits);
        return true;
    }
    if (is(name, "sqrt_f64")) {
        a64_gen_expr(gen, call->args[0]);
        emit(gen, 0x9E670000u);
        emit(gen, 0x1E61C000u);
        emit(gen, 0x9E660000u);
        return true;
    }
    if (strncmp(name, "syscall", 7) == 0 && name[7] >= '0' && name[7] <= '6' && name[8] == 0) {
        uint32_t n = call->arg_count;
        for (uint32_t k = 0; k < n && !gen->failed; k++) {
            a64_gen_expr(gen, call->args[k]);
            a64_vpush(gen, false);
        }
        if (gen->failed) return true;
        for (uint32_t k = n; k-- > 1;) a64_vpop(gen, (int32_t)k - 1, -1);
        if (n) a64_vpop(gen, A64_X8, -1);
        emit(gen, 0xD4000001u);   // SVC #0
        return true;
    }
    static const struct {
        const char* name;
        int32_t bytes;
    } peeks[] = {{"peek8", 1}, {"peek16", 2}, {"peek32", 4}, {"peek64", 8}},
      pokes[] = {{"poke8", 1}, {"poke16", 2}, {"poke32", 4}, {"poke64", 8}};
    for (const auto& p : peeks) {
        if (!is(name, p.name)) continue;
        a64_gen_expr(gen, call->args[0]);
        a64_emit_load_store(gen, true, log2_size(p.bytes), false, A64_X0, A64_X0, 0);
        return true;
    }
    for (const auto& p : pokes) {
        if (!is(name, p.name)) continue;
        a64_gen_expr(gen, call->args[0]);
        a64_vpush(gen, false);
        a64_gen_expr(gen, call->args[1]);
        a64_vpop(gen, A64_X2, -1);
        a64_emit_load_store(gen, false, log2_size(p.bytes), false, A64_X0, A64_X2, 0);
        return true;
    }
    if (is(name, "asm_bytes")) {
        for (uint32_t k = 0; k < call->arg_count; k++) {
            uint8_t byte = (uint8_t)call->args[k]->int_value;
            buf_append(&gen->code, &byte, 1);
        }
        return true;
    }
    if (is(name, "asm")) {
        a64_error(gen, call->line, call->column,
                  "asm(\"...\") needs an assembler, which corvc doesn't carry -- use asm_bytes(...) for exact "
                  "instruction bytes (4 per ARM64 instruction)");
        return true;
    }
    if (is(name, "str_ptr")) {
        a64_gen_expr(gen, call->args[0]);
        return true;
    }
    if (is(name, "str_from_bytes")) {
        two_args(gen, call, A64_X1);
        return true;
    }
    if (is(name, "str_len")) {
        a64_gen_expr(gen, call->args[0]);
        a64_emit_mov(gen, A64_X0, A64_X1);
        return true;
    }
    if (is(name, "atomic_fence")) {
        emit(gen, 0xD5033BBFu);
        return true;
    }
    if (is(name, "cpu_relax")) {
        emit(gen, 0xD503203Fu);
        return true;
    }
    if (strncmp(name, "atomic_", 7) == 0) {
        const TypeRef* pointee = t0 && t0->kind == TYPE_POINTER ? t0->elem : nullptr;
        IntInfo pi = a64_int_info(gen, pointee);
        uint32_t s = (uint32_t)log2_size(a64_layout_size(gen, pointee));
        if (is(name, "atomic_load")) {
            a64_gen_expr(gen, call->args[0]);
            emit(gen, 0x08DFFC00u | s << 30);
            a64_emit_normalize_x0(gen, pi.is_int, pi.is_signed, pi.bits);
            return true;
        }
        if (is(name, "atomic_compare_swap")) {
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
            if (pi.is_int && pi.bits < 64) a64_emit_extend(gen, A64_X9, A64_X9, pi.bits, pi.is_signed);
            emit(gen, 0xEB0C013Fu);   // CMP X9, X12
            uint64_t fail = gen->code.length;
            emit(gen, 0x54000001u);   // B.NE fail
            emit(gen, 0x080AFC4Bu | s << 30);
            a64_emit_cbnz(gen, A64_X10, loop);
            a64_emit_mov_imm(gen, A64_X0, 1);
            uint64_t done = gen->code.length;
            emit(gen, 0x14000000u);
            a64_patch_b19(gen, fail, gen->code.length);
            emit(gen, 0xD503305Fu);   // CLREX
            a64_emit_mov_imm(gen, A64_X0, 0);
            a64_patch_b26(gen, done, gen->code.length);
            return true;
        }
        bool add = is(name, "atomic_add");
        if (add || is(name, "atomic_store") || is(name, "atomic_swap")) {
            a64_gen_expr(gen, call->args[0]);
            a64_vpush(gen, false);
            a64_gen_expr(gen, call->args[1]);
            a64_vpop(gen, A64_X2, -1);
            uint64_t loop = gen->code.length;
            emit(gen, 0x085FFC49u | s << 30);
            emit(gen, add ? 0x8B00012Bu : 0xAA0003EBu);
            emit(gen, 0x080AFC4Bu | s << 30);
            a64_emit_cbnz(gen, A64_X10, loop);
            a64_emit_mov(gen, A64_X0, A64_X9);
            a64_emit_normalize_x0(gen, pi.is_int, pi.is_signed, pi.bits);
            return true;
        }
        return false;
    }
    if (is(name, "thread_start")) {
        two_args(gen, call, A64_X1);
        if (!gen->failed) a64_emit_call_runtime(gen, gen->rt_thread_start);
        return true;
    }
    if (is(name, "thread_wait")) {
        one_arg_call(gen, call, gen->rt_thread_wait);
        return true;
    }
    static const char* const memory_names[] = {"__os_mem_get", "__os_mem_put", "__os_exit", "alloc", "dealloc"};
    const uint64_t memory_routines[] = {gen->rt_os_alloc, gen->rt_os_free, gen->rt_exit, gen->rt_alloc, gen->rt_free};
    for (int k = 0; k < 5; k++) {
        if (!is(name, memory_names[k])) continue;
        one_arg_call(gen, call, memory_routines[k]);
        return true;
    }
    if (is(name, "realloc_mem")) {
        two_args(gen, call, A64_X2);
        if (!gen->failed) a64_emit_call_runtime(gen, gen->rt_realloc);
        return true;
    }
    return false;
}
