// What the files of the x86-32 runtime share among themselves (the record of
// the runtime's texts is codegen/runtime_common.h's): the per-target routine
// emitters, and the instruction forms the routines use again and again.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "codegen/runtime_common.h"
#include "x86/x86.h"

// Pads the data to a multiple of 8 with zero bytes and appends the text (no
// NUL); its data offset.
int64_t x86_rt_place_text(X86Gen* gen, const char* text, uint32_t length);
// The own function of that name when the program compiles it (found among
// func_names and, once reachability has run, reached); -1 otherwise.
int32_t x86_rt_function(X86Gen* gen, const char* name);

// The routines that differ by target (x86_runtime_os.cpp), each setting its
// slot: RT_WRITE, RT_EXIT, RT_ALLOC (with the texts of its failures), RT_DEALLOC,
// the primitives (RT_OS_WRITE to RT_OS_STD), and RT_CRASH_HANDLER.
void x86_rt_emit_write(X86Gen* gen);
void x86_rt_emit_exit(X86Gen* gen);
void x86_rt_emit_alloc(X86Gen* gen, const RuntimeTexts* texts);
void x86_rt_emit_free(X86Gen* gen);
void x86_rt_emit_primitives(X86Gen* gen);
void x86_rt_emit_crash_handler(X86Gen* gen, const RuntimeTexts* texts);
// 64-bit multiplication and division (x86_runtime_arith.cpp).
void x86_rt_emit_arithmetic(X86Gen* gen);

// ---- instruction forms ----------------------------------------------------------

// Literal bytes.
void x86_rt_bytes(X86Gen* gen, std::initializer_list<int> bytes);
// reg = the absolute address of a data offset (B8+reg with a data fixup).
void x86_rt_mov_address(X86Gen* gen, int32_t reg, int64_t data_offset);
// mov [data], reg (89 /r with an absolute address) and mov reg, [data] (8B /r).
void x86_rt_store_data(X86Gen* gen, int64_t data_offset, int32_t reg);
void x86_rt_load_data(X86Gen* gen, int32_t reg, int64_t data_offset);
// push imm: 6A imm8 for -128..127, else 68 imm32.
void x86_rt_push_imm(X86Gen* gen, int32_t value);
// call [import slot] (FF 15 with an import fixup).
void x86_rt_call_import(X86Gen* gen, int32_t import_index);
// jmp rel32 with a zero field; the field's position.
uint64_t x86_rt_jmp_forward(X86Gen* gen);
// jcc rel32 back to a known position.
void x86_rt_jcc_to(X86Gen* gen, int32_t cc, uint64_t target);
// esi = the text at a data offset, edx = its length, edi = stream; call RT_WRITE.
void x86_rt_write_text(X86Gen* gen, int64_t text, uint32_t length, int32_t stream);
// esi = the text, edx = its length; call the routine (an error exit).
void x86_rt_report(X86Gen* gen, int64_t text, uint32_t length, uint64_t routine);
