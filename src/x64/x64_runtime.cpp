// The runtime every x86-64 program carries as machine code at the start of its
// code: printing, exit, the run-time error entries and their texts, memory,
// the primitives behind the runtime source, the crash handler and threads.
// The routines every target shares are here; the per-target ones are in
// x64_runtime_linux.cpp, x64_runtime_windows.cpp and
// x64_runtime_freestanding.cpp.
#include <cstdio>
#include <cstring>

#include "codegen/backend.h"
#include "codegen/runtime_common.h"
#include "x64/x64_runtime_parts.h"


uint64_t x64_block_size(uint64_t largest_result) {
    return (uint64_t)X64_BLOCK_STRUCT_RESULT + (largest_result + 15) / 16 * 16;
}

// ---- printing -------------------------------------------------------------------

// RT_PRINT_UINT, RT_PRINT_INT and RT_PUT_INT: the digits are written backwards
// from the end of a 48-byte buffer in the frame. r8 keeps the value's sign,
// r9d the stream of RT_PUT_INT.
static void emit_integer_printer(X64Gen* gen, bool is_signed, bool newline) {
    ByteBuf* c = &gen->code;
    buf_emit_bytes(c, 4, 0x55, 0x48, 0x89, 0xE5);                 // push rbp; mov rbp, rsp
    buf_emit_bytes(c, 4, 0x48, 0x83, 0xEC, 0x30);                 // sub rsp, 48
    if (newline) {
        buf_emit_bytes(c, 4, 0x48, 0x8D, 0x75, 0xFF);             // lea rsi, [rbp-1]
        buf_emit_bytes(c, 3, 0xC6, 0x06, 0x0A);                   // mov byte [rsi], 10
    } else {
        buf_emit_bytes(c, 4, 0x48, 0x8D, 0x75, 0x00);             // lea rsi, [rbp]
        buf_emit_bytes(c, 3, 0x41, 0x89, 0xF9);                   // mov r9d, edi
    }
    buf_emit_bytes(c, 5, 0xB9, 10, 0, 0, 0);                      // mov ecx, 10
    buf_emit_bytes(c, 3, 0x49, 0x89, 0xC0);                       // mov r8, rax
    if (is_signed) {
        buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                   // test rax, rax
        uint64_t positive = rt_jump8(gen, X64_CC_NS);
        buf_emit_bytes(c, 3, 0x48, 0xF7, 0xD8);                   // neg rax
        rt_patch8(gen, positive);
    }
    uint64_t loop = c->length;
    buf_emit_bytes(c, 2, 0x31, 0xD2);                             // xor edx, edx
    buf_emit_bytes(c, 3, 0x48, 0xF7, 0xF1);                       // div rcx
    buf_emit_bytes(c, 3, 0x80, 0xC2, 0x30);                       // add dl, '0'
    buf_emit_bytes(c, 3, 0x48, 0xFF, 0xCE);                       // dec rsi
    buf_emit_bytes(c, 2, 0x88, 0x16);                             // mov [rsi], dl
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    rt_jump8_back(gen, X64_CC_NE, loop);
    if (is_signed) {
        buf_emit_bytes(c, 3, 0x4D, 0x85, 0xC0);                   // test r8, r8
        uint64_t positive = rt_jump8(gen, X64_CC_NS);
        buf_emit_bytes(c, 3, 0x48, 0xFF, 0xCE);                   // dec rsi
        buf_emit_bytes(c, 3, 0xC6, 0x06, 0x2D);                   // mov byte [rsi], '-'
        rt_patch8(gen, positive);
    }
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xEA);                       // mov rdx, rbp
    buf_emit_bytes(c, 3, 0x48, 0x29, 0xF2);                       // sub rdx, rsi
    if (newline)
        buf_emit_bytes(c, 5, 0xBF, 1, 0, 0, 0);                   // mov edi, 1
    else
        buf_emit_bytes(c, 3, 0x44, 0x89, 0xCF);                   // mov edi, r9d
    x64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    buf_emit_bytes(c, 5, 0x48, 0x89, 0xEC, 0x5D, 0xC3);           // mov rsp, rbp; pop rbp; ret
}

static void emit_mov_edi(X64Gen* gen, uint32_t value) {
    buf_emit_bytes(&gen->code, 1, 0xBF);
    buf_append_u32(&gen->code, value);
}

static void emit_mov_edx(X64Gen* gen, uint32_t value) {
    buf_emit_bytes(&gen->code, 1, 0xBA);
    buf_append_u32(&gen->code, value);
}

// Writes the text at a data offset to a stream.
static void emit_write_text(X64Gen* gen, int64_t text, uint32_t length, uint32_t stream) {
    rt_lea_data(gen, X64_RSI, text);
    emit_mov_edx(gen, length);
    emit_mov_edi(gen, stream);
    x64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
}

static void emit_print_str(X64Gen* gen, const RuntimeTexts* texts) {
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xC6);              // mov rsi, rax
    emit_mov_edi(gen, 1);
    x64_emit_call_runtime(gen, gen->rt[RT_WRITE]);                    // rdx holds the length
    emit_write_text(gen, texts->newline, 1, 1);
    buf_emit_bytes(&gen->code, 1, 0xC3);
}

static void emit_print_bool(X64Gen* gen, const RuntimeTexts* texts) {
    buf_emit_bytes(&gen->code, 3, 0x48, 0x85, 0xC0);              // test rax, rax
    uint64_t is_false = rt_jump8(gen, X64_CC_E);
    rt_lea_data(gen, X64_RSI, texts->true_text);
    emit_mov_edx(gen, 5);
    uint64_t out = rt_jump8(gen, -1);
    rt_patch8(gen, is_false);
    rt_lea_data(gen, X64_RSI, texts->false_text);
    emit_mov_edx(gen, 6);
    rt_patch8(gen, out);
    emit_mov_edi(gen, 1);
    x64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    buf_emit_bytes(&gen->code, 1, 0xC3);
}

// ---- run-time errors ---------------------------------------------------------------

// A freestanding program's hooks are own functions with the stack check: with
// the limit cleared, reporting an error cannot trip it again.
static void emit_clear_freestanding_limit(X64Gen* gen) {
    if (gen->target != 2) return;
    rt_lea_data(gen, X64_RCX, (int64_t)gen->block_offset);
    rt_store_imm(gen, X64_RCX, X64_BLOCK_STACK_LIMIT, 0);
}

// RT_FAIL_CRASH (mode 1), RT_FAIL_STACK (mode 2) and RT_FAIL (mode 0) share one
// body: the message to standard error, the call chain when the program has
// __rt.chain (its argument is the mode), then exit status 1.
static void emit_error_entries(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_FAIL_CRASH] = c->length;
    buf_emit_bytes(c, 6, 0x41, 0xBF, 1, 0, 0, 0);                 // mov r15d, 1
    uint64_t crash_jump = rt_jump8(gen, -1);
    gen->rt[RT_FAIL_STACK] = c->length;
    buf_emit_bytes(c, 6, 0x41, 0xBF, 2, 0, 0, 0);                 // mov r15d, 2
    uint64_t overflow_jump = rt_jump8(gen, -1);
    gen->rt[RT_FAIL] = c->length;
    buf_emit_bytes(c, 3, 0x45, 0x31, 0xFF);                       // xor r15d, r15d
    rt_patch8(gen, crash_jump);
    rt_patch8(gen, overflow_jump);
    emit_clear_freestanding_limit(gen);
    buf_emit_bytes(c, 2, 0x41, 0x57);                             // push r15
    emit_mov_edi(gen, 2);
    x64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    int32_t chain = x64_runtime_function(gen, "__rt.chain");
    if (chain >= 0) x64_emit_call_function(gen, chain);
    buf_emit_bytes(c, 4, 0x48, 0x83, 0xC4, 0x08);                 // add rsp, 8
    emit_mov_edi(gen, 1);
    x64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// RT_INDEX_ERROR: "runtime error: index I out of bounds (length L)" and the
// caller's location text, status 1, no call chain. The index is printed by
// put_index: RT_PUT_INT, or RT_PUT_UINT for an unsigned index.
static void emit_index_error(X64Gen* gen, const RuntimeTexts* texts, uint64_t put_index) {
    ByteBuf* c = &gen->code;
    buf_emit_bytes(c, 4, 0x56, 0x52, 0x51, 0x50);                 // push rsi; push rdx; push rcx; push rax
    emit_clear_freestanding_limit(gen);
    emit_write_text(gen, texts->index_error, RUNTIME_TEXT_LENGTH(runtime_text_index_error), 2);
    buf_emit_bytes(c, 4, 0x48, 0x8B, 0x04, 0x24);                 // mov rax, [rsp]
    emit_mov_edi(gen, 2);
    x64_emit_call_runtime(gen, put_index);
    emit_write_text(gen, texts->out_of_bounds, RUNTIME_TEXT_LENGTH(runtime_text_out_of_bounds), 2);
    buf_emit_bytes(c, 5, 0x48, 0x8B, 0x44, 0x24, 0x08);           // mov rax, [rsp+8]
    emit_mov_edi(gen, 2);
    x64_emit_call_runtime(gen, gen->rt[RT_PUT_INT]);
    emit_write_text(gen, texts->close_paren, 1, 2);
    buf_emit_bytes(c, 5, 0x48, 0x8B, 0x74, 0x24, 0x18);           // mov rsi, [rsp+24]
    buf_emit_bytes(c, 5, 0x48, 0x8B, 0x54, 0x24, 0x10);           // mov rdx, [rsp+16]
    emit_mov_edi(gen, 2);
    x64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    emit_mov_edi(gen, 1);
    x64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// ---- the built-in allocator ------------------------------------------------------------

// alloc, dealloc and realloc_mem forward to the runtime source's heap in the
// language's own convention.
static void emit_heap_forwarding(X64Gen* gen, int32_t heap_alloc, int32_t heap_free, int32_t heap_realloc) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_ALLOC] = c->length;
    buf_emit_bytes(c, 1, 0x50);                                   // push rax
    x64_emit_call_function(gen, heap_alloc);
    buf_emit_bytes(c, 5, 0x48, 0x83, 0xC4, 0x08, 0xC3);           // add rsp, 8; ret
    gen->rt[RT_DEALLOC] = c->length;
    buf_emit_bytes(c, 1, 0x50);
    x64_emit_call_function(gen, heap_free);
    buf_emit_bytes(c, 5, 0x48, 0x83, 0xC4, 0x08, 0xC3);
    gen->rt[RT_REALLOC] = c->length;
    buf_emit_bytes(c, 2, 0x50, 0x51);                             // push rax; push rcx
    x64_emit_call_function(gen, heap_realloc);
    buf_emit_bytes(c, 5, 0x48, 0x83, 0xC4, 0x10, 0xC3);           // add rsp, 16; ret
}

// realloc_mem without the heap: a new block, the smaller of the two sizes
// copied, the old block given back.
static void emit_copying_realloc(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_REALLOC] = c->length;
    buf_emit_bytes(c, 5, 0x53, 0x41, 0x54, 0x41, 0x55);           // push rbx; push r12; push r13
    buf_emit_bytes(c, 3, 0x49, 0x89, 0xC4);                       // mov r12, rax
    buf_emit_bytes(c, 3, 0x49, 0x89, 0xCD);                       // mov r13, rcx
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xC8);                       // mov rax, rcx
    x64_emit_call_runtime(gen, gen->rt[RT_ALLOC]);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xC3);                       // mov rbx, rax
    buf_emit_bytes(c, 3, 0x4D, 0x85, 0xE4);                       // test r12, r12
    uint64_t no_old = rt_jump8(gen, X64_CC_E);
    buf_emit_bytes(c, 5, 0x49, 0x8B, 0x4C, 0x24, 0xF0);           // mov rcx, [r12-16]
    buf_emit_bytes(c, 4, 0x48, 0x83, 0xE9, 0x10);                 // sub rcx, 16
    buf_emit_bytes(c, 3, 0x4C, 0x39, 0xE9);                       // cmp rcx, r13
    uint64_t smaller = rt_jump8(gen, X64_CC_BE);
    buf_emit_bytes(c, 3, 0x4C, 0x89, 0xE9);                       // mov rcx, r13
    rt_patch8(gen, smaller);
    buf_emit_bytes(c, 3, 0x4C, 0x89, 0xE6);                       // mov rsi, r12
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xDF);                       // mov rdi, rbx
    buf_emit_bytes(c, 2, 0xF3, 0xA4);                             // rep movsb
    buf_emit_bytes(c, 3, 0x4C, 0x89, 0xE0);                       // mov rax, r12
    x64_emit_call_runtime(gen, gen->rt[RT_DEALLOC]);
    rt_patch8(gen, no_old);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xD8);                       // mov rax, rbx
    buf_emit_bytes(c, 6, 0x41, 0x5D, 0x41, 0x5C, 0x5B, 0xC3);     // pop r13; pop r12; pop rbx; ret
}

static void emit_allocator(X64Gen* gen) {
    int32_t heap_alloc = -1, heap_free = -1, heap_realloc = -1;
    // A freestanding program's memory comes from its own system_alloc.
    if (gen->target != 2) {
        heap_alloc = x64_runtime_function(gen, "__rt.heap_alloc");
        heap_free = x64_runtime_function(gen, "__rt.heap_free");
        heap_realloc = x64_runtime_function(gen, "__rt.heap_realloc");
    }
    if (heap_alloc >= 0 && heap_free >= 0 && heap_realloc >= 0) {
        emit_heap_forwarding(gen, heap_alloc, heap_free, heap_realloc);
        gen->heap_forwarded = 1;
        gen->heap_functions[0] = heap_alloc;
        gen->heap_functions[1] = heap_free;
        gen->heap_functions[2] = heap_realloc;
        return;
    }
    gen->rt[RT_ALLOC] = gen->rt[RT_OS_MEM_GET];
    gen->rt[RT_DEALLOC] = gen->rt[RT_OS_MEM_PUT];
    emit_copying_realloc(gen);
}

// ---- the whole runtime -------------------------------------------------------------------

void x64_emit_runtime(X64Gen* gen) {
    RuntimeTexts texts;
    texts.newline = rt_place_text(gen, "\n", 1);
    texts.true_text = rt_place_text(gen, "true\n", 5);
    texts.false_text = rt_place_text(gen, "false\n", 6);
    texts.index_error = rt_place_text(gen, runtime_text_index_error, RUNTIME_TEXT_LENGTH(runtime_text_index_error));
    texts.out_of_bounds = rt_place_text(gen, runtime_text_out_of_bounds, RUNTIME_TEXT_LENGTH(runtime_text_out_of_bounds));
    texts.close_paren = rt_place_text(gen, ")", 1);
    texts.out_of_memory = rt_place_text(gen, runtime_text_out_of_memory, RUNTIME_TEXT_LENGTH(runtime_text_out_of_memory));
    texts.freestanding_memory = -1;
    texts.freestanding_memory_length = 0;
    if (gen->target == 2) {
        if (x64_runtime_function(gen, "system_alloc") >= 0) {
            texts.freestanding_memory_length = RUNTIME_TEXT_LENGTH(runtime_text_system_alloc_zero);
            texts.freestanding_memory = rt_place_text(gen, runtime_text_system_alloc_zero, texts.freestanding_memory_length);
        } else {
            texts.freestanding_memory_length = RUNTIME_TEXT_LENGTH(runtime_text_no_system_alloc);
            texts.freestanding_memory = rt_place_text(gen, runtime_text_no_system_alloc, texts.freestanding_memory_length);
        }
    }
    texts.invalid_access = rt_place_text(gen, runtime_text_invalid_access, RUNTIME_TEXT_LENGTH(runtime_text_invalid_access));

    buf_emit_bytes(&gen->code, 1, 0xCC);   // offset 0 is never a routine
    switch (gen->target) {
        case 0: x64_linux_write_exit(gen); break;
        case 1: x64_windows_write_exit(gen); break;
        default: x64_freestanding_write_exit(gen); break;
    }
    gen->rt[RT_PRINT_UINT] = gen->code.length;
    emit_integer_printer(gen, false, true);
    gen->rt[RT_PRINT_INT] = gen->code.length;
    emit_integer_printer(gen, true, true);
    gen->rt[RT_PRINT_STR] = gen->code.length;
    emit_print_str(gen, &texts);
    gen->rt[RT_PRINT_BOOL] = gen->code.length;
    emit_print_bool(gen, &texts);
    switch (gen->target) {
        case 0: x64_linux_primitives(gen); break;
        case 1: x64_windows_primitives(gen); break;
        default: x64_freestanding_primitives(gen); break;
    }
    emit_error_entries(gen);
    gen->rt[RT_PUT_INT] = gen->code.length;
    emit_integer_printer(gen, true, false);
    gen->rt[RT_INDEX_ERROR] = gen->code.length;
    emit_index_error(gen, &texts, gen->rt[RT_PUT_INT]);
    switch (gen->target) {
        case 0: x64_linux_memory(gen, &texts); break;
        case 1: x64_windows_memory(gen, &texts); break;
        default: x64_freestanding_memory(gen, &texts); break;
    }
    emit_allocator(gen);
    gen->rt[RT_CRASH_HANDLER] = gen->code.length;
    if (gen->target == 1)
        x64_windows_fault(gen, &texts);
    else
        rt_report(gen, texts.invalid_access, RUNTIME_TEXT_LENGTH(runtime_text_invalid_access), gen->rt[RT_FAIL_CRASH]);
    x64_emit_thread_routines(gen);
    gen->rt[RT_PUT_UINT] = gen->code.length;
    emit_integer_printer(gen, false, false);
    gen->rt[RT_INDEX_ERROR_UNSIGNED] = gen->code.length;
    emit_index_error(gen, &texts, gen->rt[RT_PUT_UINT]);
}

void x64_emit_thread_routines(X64Gen* gen) {
    if (gen->target == 2) return;
    int64_t failed = rt_place_text(gen, runtime_text_thread_failed, RUNTIME_TEXT_LENGTH(runtime_text_thread_failed));
    if (gen->target == 1)
        x64_windows_threads(gen, failed);
    else
        x64_linux_threads(gen, failed);
}

void x64_emit_os_mem_routines(X64Gen* gen) {
    gen->rt[RT_TABLE_MEM_GET] = gen->code.length;
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xF8);              // mov rax, rdi
    x64_emit_call_runtime(gen, gen->rt[RT_ALLOC]);
    buf_emit_bytes(&gen->code, 1, 0xC3);
    gen->rt[RT_TABLE_MEM_PUT] = gen->code.length;
    buf_emit_bytes(&gen->code, 3, 0x48, 0x89, 0xF8);
    x64_emit_call_runtime(gen, gen->rt[RT_DEALLOC]);
    buf_emit_bytes(&gen->code, 1, 0xC3);
}

void x64_emit_load_runtime_block(X64Gen* gen, int32_t reg) {
    reg &= 7;
    switch (gen->target) {
        case 0: rt_load_gs(gen, reg, X64_BLOCK_SELF); break;
        case 1:
            rt_load_data(gen, reg, (int64_t)gen->tls_slot_offset);
            buf_emit_bytes(&gen->code, 4, 0x65, 0x48, 0x8B, (reg << 3) | reg);   // mov reg, gs:[reg]
            break;
        default: rt_lea_data(gen, reg, (int64_t)gen->block_offset); break;
    }
}

