// The runtime every x86-32 program carries as machine code at the start of its
// code: output of numbers, strings and booleans, the exit, the run-time error
// exits, memory, 64-bit multiplication and division, the primitives behind
// the runtime source, and the handler of invalid memory accesses. The routines
// are emitted in a fixed order, so that each calls only routines before it
// (own functions are reached through call fixups). The routines that differ
// by target are in x86_runtime_os.cpp, the arithmetic in
// x86_runtime_arith.cpp.
#include <cstring>

#include "codegen/backend.h"
#include "codegen/runtime_common.h"
#include "x86/x86_runtime_parts.h"

static const char text_newline[] = "\n";
static const char text_true[] = "true\n";
static const char text_false[] = "false\n";
static const char text_close_paren[] = ")";

// ---- shared helpers ---------------------------------------------------------------

int64_t x86_rt_place_text(X86Gen* gen, const char* text, uint32_t length) {
    return (int64_t)data_place8(&gen->data, text, length);
}

int32_t x86_rt_function(X86Gen* gen, const char* name) {
    return own_function_reached(&gen->func_index, gen->func_names, gen->func_count, gen->func_reached, name);
}

void x86_rt_bytes(X86Gen* gen, std::initializer_list<int> bytes) {
    for (int b : bytes) {
        uint8_t byte = (uint8_t)b;
        buf_append(&gen->code, &byte, 1);
    }
}

void x86_rt_mov_address(X86Gen* gen, int32_t reg, int64_t data_offset) {
    x86_rt_bytes(gen, {0xB8 + reg});
    x86_add_data_fixup(gen, data_offset);
}

void x86_rt_store_data(X86Gen* gen, int64_t data_offset, int32_t reg) {
    x86_rt_bytes(gen, {0x89, 0x05 + reg * 8});
    x86_add_data_fixup(gen, data_offset);
}

void x86_rt_load_data(X86Gen* gen, int32_t reg, int64_t data_offset) {
    x86_rt_bytes(gen, {0x8B, 0x05 + reg * 8});
    x86_add_data_fixup(gen, data_offset);
}

void x86_rt_push_imm(X86Gen* gen, int32_t value) {
    if (value >= -128 && value <= 127) {
        x86_rt_bytes(gen, {0x6A, value});
    } else {
        x86_rt_bytes(gen, {0x68});
        buf_append_u32(&gen->code, (uint32_t)value);
    }
}

void x86_rt_call_import(X86Gen* gen, int32_t import_index) {
    x86_rt_bytes(gen, {0xFF, 0x15});
    x86_add_import_fixup(gen, import_index);
}

uint64_t x86_rt_jmp_forward(X86Gen* gen) {
    x86_rt_bytes(gen, {0xE9});
    uint64_t position = gen->code.length;
    buf_append_u32(&gen->code, 0);
    return position;
}

void x86_rt_jcc_to(X86Gen* gen, int32_t cc, uint64_t target) {
    x86_rt_bytes(gen, {0x0F, 0x80 + cc});
    buf_append_u32(&gen->code, (uint32_t)(target - (gen->code.length + 4)));
}

void x86_rt_write_text(X86Gen* gen, int64_t text, uint32_t length, int32_t stream) {
    x86_rt_mov_address(gen, X86_ESI, text);
    x86_emit_mov_imm32(gen, X86_EDX, length);
    x86_emit_mov_imm32(gen, X86_EDI, (uint32_t)stream);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
}

void x86_rt_report(X86Gen* gen, int64_t text, uint32_t length, uint64_t routine) {
    x86_rt_mov_address(gen, X86_ESI, text);
    x86_emit_mov_imm32(gen, X86_EDX, length);
    x86_emit_call_runtime(gen, routine);
}

// ---- printing ---------------------------------------------------------------------

// The digits are written backwards below ebp (from ebp-1 down, after the
// newline when there is one); the value's high word is kept at [ebp-32] for
// the sign.
void x86_emit_int_to_text(X86Gen* gen, bool is_signed, bool to_stdout) {
    x86_rt_bytes(gen, {0x55, 0x89, 0xE5});                       // push ebp; mov ebp, esp
    x86_emit_sub_esp(gen, 48);
    x86_rt_bytes(gen, {0x53, 0x56, 0x57});                       // push ebx; push esi; push edi
    if (to_stdout)
        x86_rt_bytes(gen, {0x8D, 0x75, 0xFF, 0xC6, 0x06, 0x0A}); // lea esi, [ebp-1]; mov byte [esi], 10
    else
        x86_rt_bytes(gen, {0x89, 0xEE});                         // mov esi, ebp
    x86_rt_bytes(gen, {0x89, 0xD7, 0x89, 0xC3, 0x89, 0x55, 0xE0}); // mov edi, edx; mov ebx, eax; mov [ebp-32], edx
    if (is_signed) {
        x86_rt_bytes(gen, {0x85, 0xD2});                         // test edx, edx
        uint64_t positive = x86_emit_jcc(gen, X86_CC_NS);
        x86_rt_bytes(gen, {0xF7, 0xDB, 0x83, 0xD7, 0x00, 0xF7, 0xDF});   // neg ebx; adc edi, 0; neg edi
        x86_patch_rel32_here(gen, positive);
    }
    uint64_t digit = gen->code.length;
    x86_emit_mov_imm32(gen, X86_ECX, 10);
    x86_rt_bytes(gen, {0x31, 0xD2, 0x89, 0xF8, 0xF7, 0xF1});     // xor edx, edx; mov eax, edi; div ecx
    x86_rt_bytes(gen, {0x89, 0xC7, 0x89, 0xD8, 0xF7, 0xF1});     // mov edi, eax; mov eax, ebx; div ecx
    x86_rt_bytes(gen, {0x89, 0xC3, 0x80, 0xC2, 0x30});           // mov ebx, eax; add dl, '0'
    x86_rt_bytes(gen, {0x4E, 0x88, 0x16});                       // dec esi; mov [esi], dl
    x86_rt_bytes(gen, {0x89, 0xF8, 0x09, 0xD8});                 // mov eax, edi; or eax, ebx
    x86_rt_jcc_to(gen, X86_CC_NE, digit);
    if (is_signed) {
        x86_rt_bytes(gen, {0x83, 0x7D, 0xE0, 0x00});             // cmp dword [ebp-32], 0
        uint64_t non_negative = x86_emit_jcc(gen, X86_CC_GE);
        x86_rt_bytes(gen, {0x4E, 0xC6, 0x06, 0x2D});             // dec esi; mov byte [esi], '-'
        x86_patch_rel32_here(gen, non_negative);
    }
    x86_rt_bytes(gen, {0x89, 0xEA, 0x29, 0xF2});                 // mov edx, ebp; sub edx, esi
    x86_emit_mov_imm32(gen, X86_EDI, to_stdout ? 1 : 2);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    x86_rt_bytes(gen, {0x5F, 0x5E, 0x5B, 0x89, 0xEC, 0x5D, 0xC3}); // pop edi; pop esi; pop ebx; mov esp, ebp; pop ebp; ret
}

static void emit_print_str(X86Gen* gen, const RuntimeTexts* texts) {
    gen->rt[RT_PRINT_STR] = gen->code.length;
    x86_rt_bytes(gen, {0x89, 0xC6});                             // mov esi, eax
    x86_emit_mov_imm32(gen, X86_EDI, 1);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    x86_rt_write_text(gen, texts->newline, 1, 1);
    x86_rt_bytes(gen, {0xC3});
}

static void emit_print_bool(X86Gen* gen, const RuntimeTexts* texts) {
    gen->rt[RT_PRINT_BOOL] = gen->code.length;
    x86_rt_bytes(gen, {0x85, 0xC0});                             // test eax, eax
    x86_rt_mov_address(gen, X86_ESI, texts->true_text);
    x86_emit_mov_imm32(gen, X86_EDX, 5);
    uint64_t is_true = x86_emit_jcc(gen, X86_CC_NE);
    x86_rt_mov_address(gen, X86_ESI, texts->false_text);
    x86_emit_mov_imm32(gen, X86_EDX, 6);
    x86_patch_rel32_here(gen, is_true);
    x86_emit_mov_imm32(gen, X86_EDI, 1);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    x86_rt_bytes(gen, {0xC3});
}

// ---- run-time error exits ------------------------------------------------------------

// The message (esi, edx) on standard error, the call chain in mode ebx (0, 1
// crash, 2 stack overflow) when the program has __rt.chain, and status 1.
static void emit_fail(X86Gen* gen) {
    gen->rt[RT_FAIL_CRASH] = gen->code.length;
    x86_emit_mov_imm32(gen, X86_EBX, 1);
    uint64_t crash = x86_rt_jmp_forward(gen);
    gen->rt[RT_FAIL_STACK] = gen->code.length;
    x86_emit_mov_imm32(gen, X86_EBX, 2);
    uint64_t stack = x86_rt_jmp_forward(gen);
    gen->rt[RT_FAIL] = gen->code.length;
    x86_rt_bytes(gen, {0x31, 0xDB});                             // xor ebx, ebx
    x86_patch_rel32_here(gen, crash);
    x86_patch_rel32_here(gen, stack);
    if (gen->freestanding) {
        // The stack check is off while the chain prints.
        x86_rt_bytes(gen, {0x31, 0xC0});                         // xor eax, eax
        x86_rt_store_data(gen, (int64_t)gen->stack_limit, X86_EAX);
    }
    x86_emit_mov_imm32(gen, X86_EDI, 2);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    int32_t chain = x86_rt_function(gen, "__rt.chain");
    if (chain >= 0) {
        x86_rt_bytes(gen, {0x6A, 0x00, 0x53});                   // push 0; push ebx
        x86_emit_call_function(gen, chain);
        x86_emit_add_esp(gen, 8);
    }
    x86_emit_mov_imm32(gen, X86_EDI, 1);
    x86_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// Entered by a call with, from the return address up: the location text's
// length and address, the length, the index's low and high words. Prints no
// call chain.
static void emit_index_error(X86Gen* gen, const RuntimeTexts* texts) {
    gen->rt[RT_INDEX_ERROR] = gen->code.length;
    x86_rt_bytes(gen, {0x89, 0xE5});                             // mov ebp, esp
    x86_rt_write_text(gen, texts->index_error, RUNTIME_TEXT_LENGTH(runtime_text_index_error), 2);
    x86_rt_bytes(gen, {0x8B, 0x45, 0x10, 0x8B, 0x55, 0x14});     // mov eax, [ebp+16]; mov edx, [ebp+20]
    x86_emit_call_runtime(gen, gen->rt[RT_PUT_INT]);
    x86_rt_write_text(gen, texts->out_of_bounds, RUNTIME_TEXT_LENGTH(runtime_text_out_of_bounds), 2);
    x86_rt_bytes(gen, {0x8B, 0x45, 0x0C, 0x31, 0xD2});           // mov eax, [ebp+12]; xor edx, edx
    x86_emit_call_runtime(gen, gen->rt[RT_PUT_INT]);
    x86_rt_write_text(gen, texts->close_paren, 1, 2);
    x86_rt_bytes(gen, {0x8B, 0x75, 0x08, 0x8B, 0x55, 0x04});     // mov esi, [ebp+8]; mov edx, [ebp+4]
    x86_emit_mov_imm32(gen, X86_EDI, 2);
    x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    x86_emit_mov_imm32(gen, X86_EDI, 1);
    x86_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// ---- memory -----------------------------------------------------------------------------

// ebx = the old block (0 allowed), edx:eax = the new size; eax = the new block
// holding min(old usable size, low word of the new size) bytes of the old one.
static void emit_realloc(X86Gen* gen) {
    gen->rt[RT_REALLOC] = gen->code.length;
    x86_rt_bytes(gen, {0x56, 0x57, 0x55, 0x89, 0xDD, 0x89, 0xC6}); // push esi; push edi; push ebp; mov ebp, ebx; mov esi, eax
    x86_emit_call_runtime(gen, gen->rt[RT_ALLOC]);
    x86_rt_bytes(gen, {0x89, 0xC7, 0x85, 0xED});                 // mov edi, eax; test ebp, ebp
    uint64_t no_old = x86_emit_jcc(gen, X86_CC_E);
    x86_rt_bytes(gen, {0x8B, 0x4D, 0xF0});                       // mov ecx, [ebp-16]
    x86_emit_alu_imm(gen, 5, X86_ECX, 16);                       // sub ecx, 16
    x86_rt_bytes(gen, {0x39, 0xF1});                             // cmp ecx, esi
    uint64_t smaller = x86_emit_jcc(gen, X86_CC_BE);
    x86_rt_bytes(gen, {0x89, 0xF1});                             // mov ecx, esi
    x86_patch_rel32_here(gen, smaller);
    x86_rt_bytes(gen, {0x57, 0x89, 0xEE, 0xF3, 0xA4, 0x5F});     // push edi; mov esi, ebp; rep movsb; pop edi
    x86_rt_bytes(gen, {0x89, 0xE8});                             // mov eax, ebp
    x86_emit_call_runtime(gen, gen->rt[RT_DEALLOC]);
    x86_patch_rel32_here(gen, no_old);
    x86_rt_bytes(gen, {0x89, 0xF8, 0x5D, 0x5F, 0x5E, 0xC3});     // mov eax, edi; pop ebp; pop edi; pop esi; ret
}

// RT_ALLOC, RT_DEALLOC and RT_REALLOC through the runtime source's heap, in the
// own calling convention; the operating-system routines stay for
// RT_OS_MEM_GET and RT_OS_MEM_PUT.
static void emit_heap_forwarders(X86Gen* gen, int32_t alloc, int32_t release, int32_t resize) {
    gen->rt[RT_ALLOC] = gen->code.length;
    x86_rt_bytes(gen, {0x53, 0x56, 0x57, 0x52, 0x50});           // push ebx; push esi; push edi; push edx; push eax
    x86_emit_call_function(gen, alloc);
    x86_emit_add_esp(gen, 8);
    x86_rt_bytes(gen, {0x5F, 0x5E, 0x5B, 0xC3});                 // pop edi; pop esi; pop ebx; ret
    gen->rt[RT_DEALLOC] = gen->code.length;
    x86_rt_bytes(gen, {0x53, 0x56, 0x57, 0x6A, 0x00, 0x50});     // push ebx; push esi; push edi; push 0; push eax
    x86_emit_call_function(gen, release);
    x86_emit_add_esp(gen, 8);
    x86_rt_bytes(gen, {0x5F, 0x5E, 0x5B, 0xC3});
    gen->rt[RT_REALLOC] = gen->code.length;
    // The old block, then the new size.
    x86_rt_bytes(gen, {0x53, 0x56, 0x57, 0x6A, 0x00, 0x53, 0x52, 0x50});
    x86_emit_call_function(gen, resize);
    x86_emit_add_esp(gen, 16);
    x86_rt_bytes(gen, {0x5F, 0x5E, 0x5B, 0xC3});
}

// ---- all of it ----------------------------------------------------------------------------

void x86_emit_runtime(X86Gen* gen) {
    RuntimeTexts texts = {};
    texts.freestanding_memory = -1;
    x86_rt_bytes(gen, {0xCC});
    x86_rt_emit_write(gen);
    x86_rt_emit_exit(gen);
    gen->rt[RT_PRINT_UINT] = gen->code.length;
    x86_emit_int_to_text(gen, false, true);
    gen->rt[RT_PRINT_INT] = gen->code.length;
    x86_emit_int_to_text(gen, true, true);
    gen->rt[RT_PUT_INT] = gen->code.length;
    x86_emit_int_to_text(gen, true, false);

    texts.newline = x86_rt_place_text(gen, text_newline, 1);
    emit_print_str(gen, &texts);
    texts.true_text = x86_rt_place_text(gen, text_true, 5);
    texts.false_text = x86_rt_place_text(gen, text_false, 6);
    emit_print_bool(gen, &texts);
    emit_fail(gen);

    texts.index_error =
        x86_rt_place_text(gen, runtime_text_index_error, RUNTIME_TEXT_LENGTH(runtime_text_index_error));
    texts.out_of_bounds =
        x86_rt_place_text(gen, runtime_text_out_of_bounds, RUNTIME_TEXT_LENGTH(runtime_text_out_of_bounds));
    texts.close_paren = x86_rt_place_text(gen, text_close_paren, 1);
    emit_index_error(gen, &texts);

    texts.out_of_memory =
        x86_rt_place_text(gen, runtime_text_out_of_memory, RUNTIME_TEXT_LENGTH(runtime_text_out_of_memory));
    if (gen->freestanding && x86_rt_function(gen, "system_alloc") < 0) {
        texts.freestanding_memory_length = RUNTIME_TEXT_LENGTH(runtime_text_no_system_alloc);
        texts.freestanding_memory =
            x86_rt_place_text(gen, runtime_text_no_system_alloc, texts.freestanding_memory_length);
    }
    x86_rt_emit_alloc(gen, &texts);
    x86_rt_emit_free(gen);
    emit_realloc(gen);
    gen->rt[RT_OS_MEM_GET] = gen->rt[RT_ALLOC];
    gen->rt[RT_OS_MEM_PUT] = gen->rt[RT_DEALLOC];
    int32_t heap_alloc = x86_rt_function(gen, "__rt.heap_alloc");
    int32_t heap_free = x86_rt_function(gen, "__rt.heap_free");
    int32_t heap_realloc = x86_rt_function(gen, "__rt.heap_realloc");
    if (!gen->freestanding && heap_alloc >= 0 && heap_free >= 0 && heap_realloc >= 0)
        emit_heap_forwarders(gen, heap_alloc, heap_free, heap_realloc);

    x86_rt_emit_arithmetic(gen);
    x86_rt_emit_primitives(gen);
    texts.invalid_access =
        x86_rt_place_text(gen, runtime_text_invalid_access, RUNTIME_TEXT_LENGTH(runtime_text_invalid_access));
    x86_rt_emit_crash_handler(gen, &texts);
}
