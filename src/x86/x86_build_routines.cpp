// A routine the x86-32 tree tier calls beyond the runtime's own: the index
// error of an unsigned index, which prints the index as an unsigned number
// (the largest u64 index is 18446744073709551615, not -1). It is entered
// like RT_INDEX_ERROR, by a call with, from the return address up: the
// location text's length and address, the length, the index's low and high
// words; and like it prints no call chain.
#include "codegen/runtime_common.h"
#include "x86/x86_build_parts.h"

// mov esi, text; mov edx, length; mov edi, 2; call RT_WRITE.
static void write_text(X86Gen* gen, uint64_t text, uint32_t length) {
    buf_emit_bytes(&gen->code, 1, 0xBE);
    x86_add_data_fixup(gen, (int64_t)text);
    x86_emit_mov_imm32(gen, X86_EDX, length);
    x86_emit_mov_imm32(gen, X86_EDI, 2);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
}

void x86_emit_unsigned_index_error(X86Gen* gen) {
    uint64_t print_unsigned = gen->code.length;
    x86_emit_int_to_text(gen, false, false);
    uint32_t index_length = RUNTIME_TEXT_LENGTH(runtime_text_index_error);
    uint32_t bounds_length = RUNTIME_TEXT_LENGTH(runtime_text_out_of_bounds);
    uint64_t index_text = x86_data_bytes(gen, runtime_text_index_error, index_length);
    uint64_t bounds_text = x86_data_bytes(gen, runtime_text_out_of_bounds, bounds_length);
    uint64_t close_text = x86_data_bytes(gen, ")", 1);
    ByteBuf* c = &gen->code;
    gen->rt[RT_INDEX_ERROR_UNSIGNED] = c->length;
    buf_emit_bytes(c, 2, 0x89, 0xE5);                               // mov ebp, esp
    write_text(gen, index_text, index_length);
    buf_emit_bytes(c, 6, 0x8B, 0x45, 0x10, 0x8B, 0x55, 0x14);       // mov eax, [ebp+16]; mov edx, [ebp+20]
    x86_emit_call_runtime(gen, print_unsigned);
    write_text(gen, bounds_text, bounds_length);
    buf_emit_bytes(c, 5, 0x8B, 0x45, 0x0C, 0x31, 0xD2);             // mov eax, [ebp+12]; xor edx, edx
    x86_emit_call_runtime(gen, print_unsigned);
    write_text(gen, close_text, 1);
    buf_emit_bytes(c, 6, 0x8B, 0x75, 0x08, 0x8B, 0x55, 0x04);       // mov esi, [ebp+8]; mov edx, [ebp+4]
    x86_emit_mov_imm32(gen, X86_EDI, 2);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    x86_emit_mov_imm32(gen, X86_EDI, 1);
    x86_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}
