// What the files of the x86-64 runtime share among themselves (the record of
// the runtime's texts is codegen/runtime_common.h's): the per-target routine
// emitters, and a few instruction helpers for the forms the routines use
// again and again.
#pragma once
#include <cstdint>

#include "x64/x64.h"

// The own function of that name when the program will have its code: found
// among fn_names and, once reachability has run, reached. -1 otherwise.
int32_t x64_runtime_function(X64Gen* gen, const char* name);

// The target's own routines, in the order x64_emit_runtime needs them.
void x64_linux_write_exit(X64Gen* gen);
void x64_linux_primitives(X64Gen* gen);
void x64_linux_memory(X64Gen* gen, const RuntimeTexts* texts);
void x64_windows_write_exit(X64Gen* gen);
void x64_windows_primitives(X64Gen* gen);
void x64_windows_memory(X64Gen* gen, const RuntimeTexts* texts);
void x64_windows_fault(X64Gen* gen, const RuntimeTexts* texts);
void x64_freestanding_write_exit(X64Gen* gen);
void x64_freestanding_primitives(X64Gen* gen);
void x64_freestanding_memory(X64Gen* gen, const RuntimeTexts* texts);
// The thread routines, with the data offset of the thread-start failure text.
void x64_linux_threads(X64Gen* gen, int64_t thread_failed);
void x64_windows_threads(X64Gen* gen, int64_t thread_failed);
// Pads the data to a multiple of 8 and appends the bytes; their offset.
int64_t rt_place_text(X64Gen* gen, const char* text, uint32_t length);

// ---- instruction helpers ----------------------------------------------------

// reg = [rip + data] / [rip + data] = reg / reg = the data address.
void rt_load_data(X64Gen* gen, int32_t reg, int64_t data_offset);
void rt_store_data(X64Gen* gen, int64_t data_offset, int32_t reg);
void rt_lea_data(X64Gen* gen, int32_t reg, int64_t data_offset);
// reg = the address of a code offset already emitted (lea reg, [rip+rel32]).
void rt_lea_code(X64Gen* gen, int32_t reg, uint64_t code_offset);
// reg = [base + disp] / [base + disp] = reg / qword [base + disp] = simm32.
void rt_load(X64Gen* gen, int32_t reg, int32_t base, int32_t disp);
void rt_store(X64Gen* gen, int32_t base, int32_t disp, int32_t reg);
void rt_store_imm(X64Gen* gen, int32_t base, int32_t disp, int32_t value);
// reg = gs:[disp] / gs:[disp] = reg (absolute 32-bit displacement).
void rt_load_gs(X64Gen* gen, int32_t reg, int32_t disp);
// Short jumps: the position of the rel8 of a jcc (or jmp, cc -1) to patch
// with rt_patch8 once the target is reached; a short jump back to a known
// position.
uint64_t rt_jump8(X64Gen* gen, int32_t cc);
void rt_patch8(X64Gen* gen, uint64_t position);
void rt_jump8_back(X64Gen* gen, int32_t cc, uint64_t target);
// The message at a data offset (rsi, edx) and a call of the routine at offset.
void rt_report(X64Gen* gen, int64_t text, uint32_t length, uint64_t routine);
// A Windows call frame: push rbp; mov rbp, rsp; and rsp, -16; sub rsp, n
// (n a multiple of 16 of at least 32), and its end: mov rsp, rbp; pop rbp.
void rt_win_frame(X64Gen* gen, int32_t size);
void rt_win_frame_end(X64Gen* gen);
// mmap(0, size, read and write, flags, -1, 0), the size from register
// size_reg (rsi = size_reg) or, with size_reg -1, the constant; the result in
// rax (an error is above -4096 unsigned).
void rt_linux_mmap(X64Gen* gen, int32_t size_reg, uint32_t size, uint32_t flags);
