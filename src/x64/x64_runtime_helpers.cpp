// Instruction helpers of the runtime routines and the start-up code: data and
// code addresses, loads and stores through a base register or gs, short jumps,
// error reports, Windows call frames and anonymous mappings.
#include "codegen/backend.h"
#include "x64/x64_runtime_parts.h"

int64_t rt_place_text(X64Gen* gen, const char* text, uint32_t length) {
    return (int64_t)data_place8(&gen->data, text, length);
}

int32_t x64_runtime_function(X64Gen* gen, const char* name) {
    return own_function_reached(&gen->func_index, gen->func_names, gen->func_count,
                                gen->func_reached, name);
}

void rt_load_data(X64Gen* gen, int32_t reg, int64_t data_offset) {
    x64_emit_rm(gen, 0, true, false, 0x8B, 1, reg, x64_rip_operand(data_offset, 0), 0);
}

void rt_store_data(X64Gen* gen, int64_t data_offset, int32_t reg) {
    x64_emit_rm(gen, 0, true, false, 0x89, 1, reg, x64_rip_operand(data_offset, 0), 0);
}

void rt_lea_data(X64Gen* gen, int32_t reg, int64_t data_offset) {
    x64_emit_rm(gen, 0, true, false, 0x8D, 1, reg, x64_rip_operand(data_offset, 0), 0);
}

void rt_lea_code(X64Gen* gen, int32_t reg, uint64_t code_offset) {
    if (code_offset == 0) {
        x64_error(gen, 0, 0, "internal error: a runtime routine was called before it was emitted");
        return;
    }
    buf_emit_bytes(&gen->code, 3, reg >= 8 ? 0x4C : 0x48, 0x8D, ((reg & 7) << 3) | 5);
    uint64_t field = gen->code.length;
    buf_append_u32(&gen->code, (uint32_t)(code_offset - (field + 4)));
}

void rt_load(X64Gen* gen, int32_t reg, int32_t base, int32_t disp) {
    x64_emit_rm(gen, 0, true, false, 0x8B, 1, reg, x64_mem_operand(base, -1, 1, disp), 0);
}

void rt_store(X64Gen* gen, int32_t base, int32_t disp, int32_t reg) {
    x64_emit_rm(gen, 0, true, false, 0x89, 1, reg, x64_mem_operand(base, -1, 1, disp), 0);
}

void rt_store_imm(X64Gen* gen, int32_t base, int32_t disp, int32_t value) {
    x64_emit_rm(gen, 0, true, false, 0xC7, 1, 0, x64_mem_operand(base, -1, 1, disp), 4);
    buf_append_u32(&gen->code, (uint32_t)value);
}

void rt_load_gs(X64Gen* gen, int32_t reg, int32_t disp) {
    // 65 REX.W 8B, ModRM with r/m 100 and a SIB of no base and no index.
    buf_emit_bytes(&gen->code, 5, 0x65, reg >= 8 ? 0x4C : 0x48, 0x8B, ((reg & 7) << 3) | 4, 0x25);
    buf_append_u32(&gen->code, (uint32_t)disp);
}

uint64_t rt_jump8(X64Gen* gen, int32_t cc) {
    buf_emit_bytes(&gen->code, 2, cc < 0 ? 0xEB : 0x70 + cc, 0);
    return gen->code.length - 1;
}

void rt_patch8(X64Gen* gen, uint64_t position) {
    uint64_t distance = gen->code.length - position - 1;
    if (distance > 127) {
        x64_error(gen, 0, 0, "internal error: a short jump of the runtime is %llu bytes long",
                  (unsigned long long)distance);
        return;
    }
    gen->code.data[position] = (uint8_t)distance;
}

void rt_jump8_back(X64Gen* gen, int32_t cc, uint64_t target) {
    int64_t distance = (int64_t)target - (int64_t)(gen->code.length + 2);
    if (distance < -128) {
        x64_error(gen, 0, 0, "internal error: a short jump of the runtime is %lld bytes long",
                  (long long)-distance);
        return;
    }
    buf_emit_bytes(&gen->code, 2, cc < 0 ? 0xEB : 0x70 + cc, (int)distance);
}

void rt_report(X64Gen* gen, int64_t text, uint32_t length, uint64_t routine) {
    rt_lea_data(gen, X64_RSI, text);
    buf_emit_bytes(&gen->code, 1, 0xBA);  // mov edx, length
    buf_append_u32(&gen->code, length);
    x64_emit_call_runtime(gen, routine);
}

void rt_win_frame(X64Gen* gen, int32_t size) {
    buf_emit_bytes(&gen->code, 4, 0x55, 0x48, 0x89, 0xE5);        // push rbp; mov rbp, rsp
    buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xE4, 0xF0);        // and rsp, -16
    buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xEC, size);        // sub rsp, size
}

void rt_win_frame_end(X64Gen* gen) {
    buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xEC, 0x5D);        // mov rsp, rbp; pop rbp
}

void rt_linux_mmap(X64Gen* gen, int32_t size_reg, uint32_t size, uint32_t flags) {
    buf_emit_bytes(&gen->code, 5, 0xB8, 9, 0, 0, 0);               // mov eax, 9 (mmap)
    buf_emit_bytes(&gen->code, 2, 0x31, 0xFF);                     // xor edi, edi
    if (size_reg >= 0) {
        x64_emit_rm(gen, 0, true, false, 0x89, 1, size_reg, x64_reg_operand(X64_RSI), 0);   // mov rsi, reg
    } else {
        buf_emit_bytes(&gen->code, 1, 0xBE);                       // mov esi, size
        buf_append_u32(&gen->code, size);
    }
    buf_emit_bytes(&gen->code, 5, 0xBA, 3, 0, 0, 0);               // mov edx, 3 (read and write)
    buf_emit_bytes(&gen->code, 2, 0x41, 0xBA);                     // mov r10d, flags
    buf_append_u32(&gen->code, flags);
    buf_emit_bytes(&gen->code, 7, 0x49, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF);   // mov r8, -1
    buf_emit_bytes(&gen->code, 3, 0x45, 0x31, 0xC9);               // xor r9d, r9d
    buf_emit_bytes(&gen->code, 2, 0x0F, 0x05);                     // syscall
}
