// The ARM64 runtime written as machine code at the start of the code section:
// writing and exiting, the integer writers, the run-time error exits, memory
// from the operating system and the heap entry points, the primitives the
// runtime source calls, the crash handler and the per-thread block. The
// runtime's texts go to the data section first.
#include <cstring>

#include "arm64/a64_runtime_parts.h"
#include "codegen/runtime_common.h"

// ---- small helpers ---------------------------------------------------------------

void a64rt_svc(A64Gen* gen) { a64_emit(gen, 0xD4000001u); }

void a64rt_ret(A64Gen* gen) { a64_emit(gen, 0xD65F03C0u); }

void a64rt_syscall(A64Gen* gen, uint32_t number) {
    a64_emit(gen, 0xD2800008u | number << 5);   // MOVZ X8, #number
    a64rt_svc(gen);
}

uint64_t a64rt_cbz(A64Gen* gen, int32_t rt) {
    uint64_t at = gen->code.length;
    a64_emit(gen, 0xB4000000u | (uint32_t)rt);
    return at;
}

uint64_t a64rt_cbnz_forward(A64Gen* gen, int32_t rt) {
    uint64_t at = gen->code.length;
    a64_emit(gen, 0xB5000000u | (uint32_t)rt);
    return at;
}

uint64_t a64rt_bcond(A64Gen* gen, int32_t condition) {
    uint64_t at = gen->code.length;
    a64_emit(gen, 0x54000000u | (uint32_t)condition);
    return at;
}

uint64_t a64rt_b(A64Gen* gen) {
    uint64_t at = gen->code.length;
    a64_emit(gen, 0x14000000u);
    return at;
}

void a64rt_here19(A64Gen* gen, uint64_t position) { a64_patch_b19(gen, position, gen->code.length); }

void a64rt_here26(A64Gen* gen, uint64_t position) { a64_patch_b26(gen, position, gen->code.length); }

void a64rt_mmap_x1(A64Gen* gen, uint32_t flags) {
    a64_emit(gen, 0xD2800000u);   // MOVZ X0, #0
    a64_emit(gen, 0xD2800062u);   // MOVZ X2, #3
    a64_emit_mov_imm(gen, A64_X3, flags);
    a64_emit(gen, 0x92800004u);   // MOVN X4, #0
    a64_emit(gen, 0xD2800005u);   // MOVZ X5, #0
    a64rt_syscall(gen, 222);
}

uint64_t a64rt_branch_if_mmap_failed(A64Gen* gen, int32_t scratch) {
    a64_emit(gen, 0x92800000u | 0xFFFu << 5 | (uint32_t)scratch);       // MOVN Xs, #0xFFF
    a64_emit(gen, 0xEB00001Fu | (uint32_t)scratch << 16);               // CMP X0, Xs
    return a64rt_bcond(gen, A64_HS);
}

void a64rt_code_address(A64Gen* gen, int32_t reg, uint64_t target) {
    a64_add_data_fixup(gen, A64_FIX_CODE, target);
    a64_emit(gen, 0x90000000u | (uint32_t)reg);
    a64_emit(gen, 0x91000000u | (uint32_t)reg << 5 | (uint32_t)reg);
}

void a64rt_write_text(A64Gen* gen, int32_t fd, uint64_t text, uint64_t length) {
    a64_emit_data_address(gen, A64_X1, text);
    a64_emit_mov_imm(gen, A64_X2, length);
    a64_emit_mov_imm(gen, A64_X0, (uint64_t)fd);
    a64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
}

void a64rt_call_own(A64Gen* gen, int32_t index, const int32_t* args, int32_t count) {
    int64_t area = (8 * (int64_t)count + 15) & ~(int64_t)15;
    a64_emit_add_imm(gen, A64_SP, A64_SP, -area);
    for (int32_t k = 0; k < count; k++)
        a64_emit_load_store(gen, false, 3, false, args[k], A64_SP, 8 * (int64_t)(count - 1 - k));
    a64_emit_call_function(gen, index);
    a64_emit_add_imm(gen, A64_SP, A64_SP, area);
}

void a64rt_call_libc(A64Gen* gen, const char* symbol) {
    a64_emit_call_import(gen, a64_import(gen, gen->libc_name, symbol));
}

int32_t a64rt_runtime_function(A64Gen* gen, const char* name) { return a64_reached_function(gen, name); }

// ---- the start-up pieces the runtime provides --------------------------------------

void a64_emit_runtime_table(A64Gen* gen) {
    for (int32_t k = 1; k <= RT_PRIMITIVE_TABLE_SIZE; k++) {
        a64_add_data_fixup(gen, A64_FIX_CODE, gen->rt[rt_primitive_table[k - 1]]);
        a64_emit(gen, 0x90000009u);   // ADRP X9
        a64_emit(gen, 0x91000129u);   // ADD X9, X9
        a64_emit_data_address(gen, A64_X16, gen->rt_table + 8 * (uint64_t)k);
        a64_emit(gen, 0xF8000209u);   // STR X9, [X16]
    }
    if (gen->release) {
        a64_emit(gen, 0xD2800029u);   // MOVZ X9, #1
        a64_emit(gen, 0xF8020389u);   // STUR X9, [X28, #32]
    }
}

void a64_emit_tls_set(A64Gen* gen) {
    a64_emit_data_address(gen, A64_X0, gen->tls_key);
    a64_emit(gen, 0xB9400000u);   // LDR W0, [X0]
    a64_emit(gen, 0xAA1C03E1u);   // MOV X1, X28
    a64rt_call_libc(gen, "pthread_setspecific");
}

void a64_emit_tls_key_create(A64Gen* gen) {
    a64_emit_data_address(gen, A64_X0, gen->tls_key);
    a64_emit(gen, 0xD2800001u);   // MOVZ X1, #0
    a64rt_call_libc(gen, "pthread_key_create");
}

// ---- texts -----------------------------------------------------------------------------

static uint64_t place_text(A64Gen* gen, const char* text, uint64_t length) {
    return data_place8(&gen->data, text, length);
}

static A64RuntimeTexts place_texts(A64Gen* gen) {
    A64RuntimeTexts t = {};
    t.newline = place_text(gen, "\n", 1);
    t.true_text = place_text(gen, "true\n", 5);
    t.false_text = place_text(gen, "false\n", 6);
    t.index_error = place_text(gen, runtime_text_index_error, RUNTIME_TEXT_LENGTH(runtime_text_index_error));
    t.out_of_bounds = place_text(gen, runtime_text_out_of_bounds, RUNTIME_TEXT_LENGTH(runtime_text_out_of_bounds));
    t.close_paren = place_text(gen, ")", 1);
    t.out_of_memory = place_text(gen, runtime_text_out_of_memory, RUNTIME_TEXT_LENGTH(runtime_text_out_of_memory));
    t.invalid_access =
        place_text(gen, runtime_text_invalid_access, RUNTIME_TEXT_LENGTH(runtime_text_invalid_access));
    if (gen->android) {
        static const char signal_text[] = "runtime error: the program crashed -- signal ";
        static const char signals_text[] =
            " (11: memory it doesn't own, e.g. a null pointer; 4: an instruction this device's CPU can't run; 7: "
            "a misaligned access; 6: aborted; 31: a system call Android forbids)";
        static_assert(sizeof signal_text - 1 == A64_CRASH_SIGNAL_LENGTH);
        static_assert(sizeof signals_text - 1 == A64_CRASH_SIGNALS_LENGTH);
        t.crash_signal = place_text(gen, signal_text, A64_CRASH_SIGNAL_LENGTH);
        t.crash_signals = place_text(gen, signals_text, A64_CRASH_SIGNALS_LENGTH);
    }
    t.thread_failed = place_text(gen, runtime_text_thread_failed, RUNTIME_TEXT_LENGTH(runtime_text_thread_failed));
    return t;
}

// ---- writing, exiting, printing ---------------------------------------------------

static void emit_write(A64Gen* gen) {
    gen->rt[RT_WRITE] = gen->code.length;
    int32_t android_write = gen->android ? a64rt_runtime_function(gen, "__rt.android_write") : -1;
    if (android_write < 0) {
        a64rt_syscall(gen, 64);
        a64rt_ret(gen);
        return;
    }
    a64_emit_frame(gen);
    const int32_t args[3] = {A64_X0, A64_X1, A64_X2};
    a64rt_call_own(gen, android_write, args, 3);
    a64_emit_return(gen);
}

// The status stays in x19 across the Android exit hook, which is an own
// function free to use x0: the system gets the program's status.
static void emit_exit(A64Gen* gen) {
    gen->rt[RT_EXIT] = gen->code.length;
    int32_t android_exit = gen->android ? a64rt_runtime_function(gen, "__rt.android_exit") : -1;
    if (android_exit >= 0) {
        a64_emit_mov(gen, A64_X19, A64_X0);
        const int32_t args[1] = {A64_X0};
        a64rt_call_own(gen, android_exit, args, 1);
        a64_emit_mov(gen, A64_X0, A64_X19);
    } else if (gen->exit_import >= 0) {
        a64_emit_call_import(gen, gen->exit_import);
    }
    a64rt_syscall(gen, 94);   // exit_group
}

void a64_emit_int_to_text(A64Gen* gen, bool is_signed, bool with_newline) {
    a64_emit_frame(gen);
    a64_emit(gen, 0xD100C3FFu);   // SUB SP, SP, #48
    a64_emit_mov(gen, A64_X10, A64_X9);
    a64_emit_mov(gen, 6, A64_X0);
    a64_emit(gen, 0x910003E1u);   // MOV X1, SP
    a64_emit(gen, 0x9100C021u);   // ADD X1, X1, #48: the buffer's end, filled backwards
    if (with_newline) {
        a64_emit(gen, 0xD1000421u);   // SUB X1, X1, #1
        a64_emit(gen, 0xD2800145u);   // MOVZ X5, #10
        a64_emit(gen, 0x38000025u);   // STURB W5, [X1]
    }
    if (is_signed) {
        a64_emit_cmp_imm(gen, A64_X0, 0);
        a64_emit(gen, 0x5400004Au);   // B.GE +8
        a64_emit(gen, 0xCB0003E0u);   // NEG X0, X0
    }
    a64_emit(gen, 0xD2800143u);       // MOVZ X3, #10
    uint64_t loop = gen->code.length;
    a64_emit(gen, 0x9AC30804u);       // UDIV X4, X0, X3
    a64_emit(gen, 0x9B038085u);       // MSUB X5, X4, X3, X0
    a64_emit(gen, 0x9100C0A5u);       // ADD X5, X5, #48
    a64_emit(gen, 0xD1000421u);       // SUB X1, X1, #1
    a64_emit(gen, 0x38000025u);       // STURB W5, [X1]
    a64_emit_mov(gen, A64_X0, A64_X4);
    a64_emit_cbnz(gen, A64_X0, loop);
    if (is_signed) {
        a64_emit_cmp_imm(gen, 6, 0);
        a64_emit(gen, 0x5400006Au);   // B.GE +12
        a64_emit(gen, 0xD1000421u);   // SUB X1, X1, #1
        a64_emit(gen, 0xD28005A5u);   // MOVZ X5, #45 ('-')
        a64_emit(gen, 0x38000025u);   // STURB W5, [X1]
    }
    a64_emit_mov(gen, A64_X2, A64_X29);
    a64_emit(gen, 0xCB010042u);       // SUB X2, X2, X1
    if (with_newline)
        a64_emit(gen, 0xD2800020u);   // MOVZ X0, #1
    else
        a64_emit_mov(gen, A64_X0, A64_X10);
    a64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    a64_emit_return(gen);
}

static void emit_print_str(A64Gen* gen, const A64RuntimeTexts* t) {
    gen->rt[RT_PRINT_STR] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_mov(gen, A64_X2, A64_X1);
    a64_emit_mov(gen, A64_X1, A64_X0);
    a64_emit(gen, 0xD2800020u);   // MOVZ X0, #1
    a64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    a64rt_write_text(gen, 1, t->newline, 1);
    a64_emit_return(gen);
}

static void emit_print_bool(A64Gen* gen, const A64RuntimeTexts* t) {
    gen->rt[RT_PRINT_BOOL] = gen->code.length;
    a64_emit_frame(gen);
    uint64_t is_false = a64rt_cbz(gen, A64_X0);
    a64_emit_data_address(gen, A64_X1, t->true_text);
    a64_emit_mov_imm(gen, A64_X2, 5);
    uint64_t to_write = a64rt_b(gen);
    a64rt_here19(gen, is_false);
    a64_emit_data_address(gen, A64_X1, t->false_text);
    a64_emit_mov_imm(gen, A64_X2, 6);
    a64rt_here26(gen, to_write);
    a64_emit(gen, 0xD2800020u);   // MOVZ X0, #1
    a64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    a64_emit_return(gen);
}

// ---- run-time errors ---------------------------------------------------------------

// RT_FAIL_CRASH (mode 1), RT_FAIL_STACK (mode 2) and RT_FAIL (mode 0) share one
// tail: the message to standard error, the call chain when the program has
// __rt.chain (its argument is the mode), status 1. The stack limit is cleared
// first so that the report itself cannot fail a stack check.
static void emit_fail(A64Gen* gen) {
    gen->rt[RT_FAIL_CRASH] = gen->code.length;
    a64_emit(gen, 0xD2800034u);   // MOVZ X20, #1
    uint64_t crash = a64rt_b(gen);
    gen->rt[RT_FAIL_STACK] = gen->code.length;
    a64_emit(gen, 0xD2800054u);   // MOVZ X20, #2
    uint64_t stack = a64rt_b(gen);
    gen->rt[RT_FAIL] = gen->code.length;
    a64_emit(gen, 0xD2800014u);   // MOVZ X20, #0
    a64rt_here26(gen, crash);
    a64rt_here26(gen, stack);
    a64_emit(gen, 0xF800839Fu);   // STUR XZR, [X28, #8]
    a64_emit(gen, 0xD2800040u);   // MOVZ X0, #2
    a64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    int32_t chain = a64rt_runtime_function(gen, "__rt.chain");
    if (chain >= 0) {
        const int32_t args[1] = {A64_X20};
        a64rt_call_own(gen, chain, args, 1);
    }
    a64_emit(gen, 0xD2800020u);   // MOVZ X0, #1
    a64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// The index error: its message and the caller's location text, no call chain.
// An unsigned index is printed unsigned, so a huge one does not show as negative.
static void emit_fail_index(A64Gen* gen, const A64RuntimeTexts* t, bool unsigned_index) {
    if (unsigned_index)
        gen->rt[RT_INDEX_ERROR_UNSIGNED] = gen->code.length;
    else
        gen->rt[RT_INDEX_ERROR] = gen->code.length;
    a64_emit_mov(gen, A64_X19, A64_X0);
    a64_emit_mov(gen, A64_X20, A64_X2);
    a64_emit_mov(gen, A64_X21, A64_X3);
    a64_emit_mov(gen, A64_X22, A64_X4);
    a64rt_write_text(gen, 2, t->index_error, RUNTIME_TEXT_LENGTH(runtime_text_index_error));
    a64_emit_mov(gen, A64_X0, A64_X19);
    a64_emit(gen, 0xD2800049u);   // MOVZ X9, #2
    a64_emit_call_runtime(gen, unsigned_index ? gen->rt[RT_PUT_UINT] : gen->rt[RT_PUT_INT]);
    a64rt_write_text(gen, 2, t->out_of_bounds, RUNTIME_TEXT_LENGTH(runtime_text_out_of_bounds));
    a64_emit_mov(gen, A64_X0, A64_X20);
    a64_emit(gen, 0xD2800049u);   // MOVZ X9, #2
    a64_emit_call_runtime(gen, gen->rt[RT_PUT_INT]);
    a64rt_write_text(gen, 2, t->close_paren, 1);
    a64_emit_mov(gen, A64_X1, A64_X21);
    a64_emit_mov(gen, A64_X2, A64_X22);
    a64_emit(gen, 0xD2800040u);   // MOVZ X0, #2
    a64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    a64_emit(gen, 0xD2800020u);   // MOVZ X0, #1
    a64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
}

// ---- memory ---------------------------------------------------------------------------

// A block from mmap: the mapping's size in the 16 bytes before the address.
static void emit_os_alloc(A64Gen* gen, const A64RuntimeTexts* t) {
    gen->rt[RT_OS_MEM_GET] = gen->code.length;
    a64_emit(gen, 0x91004001u);   // ADD X1, X0, #16
    a64rt_mmap_x1(gen, 34);
    uint64_t failed = a64rt_branch_if_mmap_failed(gen, A64_X9);
    a64_emit(gen, 0xF8000001u);   // STUR X1, [X0]
    a64_emit(gen, 0x91004000u);   // ADD X0, X0, #16
    a64rt_ret(gen);
    a64rt_here19(gen, failed);
    a64_emit_data_address(gen, A64_X1, t->out_of_memory);
    a64_emit_mov_imm(gen, A64_X2, RUNTIME_TEXT_LENGTH(runtime_text_out_of_memory));
    a64_emit_call_runtime(gen, gen->rt[RT_FAIL]);
}

static void emit_os_free(A64Gen* gen) {
    gen->rt[RT_OS_MEM_PUT] = gen->code.length;
    uint64_t none = a64rt_cbz(gen, A64_X0);
    a64_emit(gen, 0xD1004000u);   // SUB X0, X0, #16
    a64_emit(gen, 0xF8400001u);   // LDUR X1, [X0]
    a64rt_syscall(gen, 215);      // munmap
    a64rt_here19(gen, none);
    a64rt_ret(gen);
}

// alloc, free and realloc through the runtime source's heap, by the own
// convention.
static void emit_heap_forwarding(A64Gen* gen, int32_t heap_alloc, int32_t heap_free, int32_t heap_realloc) {
    const int32_t one[1] = {A64_X0};
    const int32_t two[2] = {A64_X0, A64_X2};
    gen->rt[RT_ALLOC] = gen->code.length;
    a64_emit_frame(gen);
    a64rt_call_own(gen, heap_alloc, one, 1);
    a64_emit_return(gen);
    gen->rt[RT_DEALLOC] = gen->code.length;
    a64_emit_frame(gen);
    a64rt_call_own(gen, heap_free, one, 1);
    a64_emit_return(gen);
    gen->rt[RT_REALLOC] = gen->code.length;
    a64_emit_frame(gen);
    a64rt_call_own(gen, heap_realloc, two, 2);
    a64_emit_return(gen);
}

// realloc without the heap (x0 block or 0, x2 new size): a new block, the
// smaller of the two usable sizes copied, the old block given back. A copy of
// no bytes (a new size of 0, or an old block of size 0) skips the loop, which
// copies at least one byte once entered.
static void emit_copying_realloc(A64Gen* gen) {
    gen->rt[RT_REALLOC] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_save_x19_x22(gen);
    a64_emit_mov(gen, A64_X19, A64_X0);
    a64_emit_mov(gen, A64_X20, A64_X2);
    a64_emit_mov(gen, A64_X0, A64_X2);
    a64_emit_call_runtime(gen, gen->rt[RT_OS_MEM_GET]);
    a64_emit_mov(gen, A64_X21, A64_X0);
    uint64_t no_old = a64rt_cbz(gen, A64_X19);
    a64_emit(gen, 0xF85F0262u);   // LDUR X2, [X19, #-16]
    a64_emit(gen, 0xD1004042u);   // SUB X2, X2, #16
    a64_emit(gen, 0xEB14005Fu);   // CMP X2, X20
    a64_emit(gen, 0x9A949042u);   // CSEL X2, X2, X20, LS
    uint64_t nothing = a64rt_cbz(gen, A64_X2);
    a64_emit_mov(gen, A64_X4, A64_X19);
    a64_emit_mov(gen, A64_X5, A64_X21);
    uint64_t loop = gen->code.length;
    a64_emit(gen, 0x38401483u);   // LDRB W3, [X4], #1
    a64_emit(gen, 0x380014A3u);   // STRB W3, [X5], #1
    a64_emit(gen, 0xF1000442u);   // SUBS X2, X2, #1
    uint64_t back = a64rt_bcond(gen, A64_NE);
    a64_patch_b19(gen, back, loop);
    a64rt_here19(gen, nothing);
    a64_emit_mov(gen, A64_X0, A64_X19);
    a64_emit_call_runtime(gen, gen->rt[RT_OS_MEM_PUT]);
    a64rt_here19(gen, no_old);
    a64_emit_mov(gen, A64_X0, A64_X21);
    a64_emit_restore_x19_x22(gen);
    a64_emit_return(gen);
}

static void emit_allocator(A64Gen* gen) {
    int32_t heap_alloc = a64rt_runtime_function(gen, "__rt.heap_alloc");
    int32_t heap_free = a64rt_runtime_function(gen, "__rt.heap_free");
    int32_t heap_realloc = a64rt_runtime_function(gen, "__rt.heap_realloc");
    if (heap_alloc >= 0 && heap_free >= 0 && heap_realloc >= 0) {
        emit_heap_forwarding(gen, heap_alloc, heap_free, heap_realloc);
        return;
    }
    gen->rt[RT_ALLOC] = gen->rt[RT_OS_MEM_GET];
    gen->rt[RT_DEALLOC] = gen->rt[RT_OS_MEM_PUT];
    emit_copying_realloc(gen);
}

// ---- the primitives of the runtime source ----------------------------------------

static void emit_os_write(A64Gen* gen) {
    gen->rt[RT_OS_WRITE] = gen->code.length;
    bool to_log = gen->android && a64rt_runtime_function(gen, "__rt.android_write") >= 0;
    uint64_t out = 0, err = 0;
    if (to_log) {
        a64_emit_cmp_imm(gen, A64_X0, 1);
        out = a64rt_bcond(gen, A64_EQ);
        a64_emit_cmp_imm(gen, A64_X0, 2);
        err = a64rt_bcond(gen, A64_EQ);
    }
    a64rt_syscall(gen, 64);
    a64rt_ret(gen);
    if (!to_log) return;
    a64rt_here19(gen, out);
    a64rt_here19(gen, err);
    a64_emit_frame(gen);
    a64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    a64_emit_return(gen);
}

static void emit_primitives(A64Gen* gen) {
    emit_os_write(gen);
    gen->rt[RT_OS_READ] = gen->code.length;   // __os_read
    a64rt_syscall(gen, 63);
    a64rt_ret(gen);
    gen->rt[RT_OS_OPEN] = gen->code.length;   // __os_open: openat(AT_FDCWD, path, flags, mode)
    a64_emit_mov(gen, A64_X3, A64_X2);
    a64_emit_mov(gen, A64_X2, A64_X1);
    a64_emit_mov(gen, A64_X1, A64_X0);
    a64_emit(gen, 0x92800C60u);              // MOVN X0, #99
    a64rt_syscall(gen, 56);
    a64rt_ret(gen);
    gen->rt[RT_OS_CLOSE] = gen->code.length;   // __os_close
    a64rt_syscall(gen, 57);
    a64rt_ret(gen);
    gen->rt[RT_TABLE_MEM_GET] = gen->code.length;   // memory get
    a64_emit_frame(gen);
    a64_emit_call_runtime(gen, gen->rt[RT_ALLOC]);
    a64_emit_return(gen);
    gen->rt[RT_TABLE_MEM_PUT] = gen->code.length;   // memory put
    a64_emit_frame(gen);
    a64_emit_call_runtime(gen, gen->rt[RT_DEALLOC]);
    a64_emit_return(gen);
    gen->rt[RT_OS_STD] = gen->code.length;   // __os_std: the standard handle n is fd n
    a64rt_ret(gen);
}

// ---- the crash handler and the per-thread block -------------------------------

static void emit_crash_handler(A64Gen* gen, const A64RuntimeTexts* t) {
    gen->rt[RT_CRASH_HANDLER] = gen->code.length;
    a64_emit_mov(gen, A64_X19, A64_X0);
    if (gen->uses_libc) {
        a64_emit_call_runtime(gen, gen->rt[RT_TLS_GET]);
        uint64_t fallback = a64rt_cbz(gen, A64_X0);
        a64_emit_mov(gen, A64_X28, A64_X0);
        uint64_t over = a64rt_b(gen);
        a64rt_here19(gen, fallback);
        a64_emit_data_address(gen, A64_X28, gen->block);
        a64rt_here26(gen, over);
    }
    uint64_t length = RUNTIME_TEXT_LENGTH(runtime_text_invalid_access);
    if (gen->android) {
        a64rt_write_text(gen, 2, t->crash_signal, A64_CRASH_SIGNAL_LENGTH);
        a64_emit_mov(gen, A64_X0, A64_X19);
        a64_emit(gen, 0xD2800049u);   // MOVZ X9, #2
        a64_emit_call_runtime(gen, gen->rt[RT_PUT_INT]);
        a64_emit_data_address(gen, A64_X1, t->crash_signals);
        length = A64_CRASH_SIGNALS_LENGTH;
    } else {
        a64_emit_data_address(gen, A64_X1, t->invalid_access);
    }
    a64_emit_mov_imm(gen, A64_X2, length);
    a64_emit_call_runtime(gen, gen->rt[RT_FAIL_CRASH]);
}

// x1 the top-level line word of the new block; x0 the block, or 0 when it
// cannot be mapped. Its stack limit stays 0.
static void emit_thread_block(A64Gen* gen) {
    gen->rt[RT_THREAD_BLOCK] = gen->code.length;
    a64_emit_mov(gen, A64_X9, A64_X1);
    a64_emit_mov_imm(gen, A64_X1, gen->block_size);
    a64rt_mmap_x1(gen, 34);
    a64_emit(gen, 0x92800000u | 0xFFFu << 5 | A64_X10);   // MOVN X10, #0xFFF
    a64_emit(gen, 0xEB0A001Fu);                           // CMP X0, X10
    uint64_t mapped = a64rt_bcond(gen, A64_LO);
    a64_emit(gen, 0xD2800000u);                           // MOVZ X0, #0
    a64rt_ret(gen);
    a64rt_here19(gen, mapped);
    a64_emit(gen, 0xF8000000u);                           // STUR X0, [X0]
    a64_emit_data_address(gen, A64_X10, gen->block);
    a64_emit_load_store(gen, true, 3, false, A64_X10, A64_X10, A64_BLOCK_RELEASE);
    a64_emit_load_store(gen, false, 3, false, A64_X10, A64_X0, A64_BLOCK_RELEASE);
    a64_emit_load_store(gen, false, 3, false, A64_X9, A64_X0, A64_BLOCK_LINE);
    a64_emit(gen, 0xD280002Au);                           // MOVZ X10, #1
    a64_emit_load_store(gen, false, 3, false, A64_X10, A64_X0, A64_BLOCK_THREADS);
    a64rt_ret(gen);
}

// ---- the whole runtime ----------------------------------------------------------

void a64_emit_runtime(A64Gen* gen) {
    A64RuntimeTexts texts = place_texts(gen);
    a64_emit(gen, 0xD4200000u);   // BRK #0: no routine at offset 0
    emit_write(gen);
    emit_exit(gen);
    gen->rt[RT_PRINT_UINT] = gen->code.length;
    a64_emit_int_to_text(gen, false, true);
    gen->rt[RT_PRINT_INT] = gen->code.length;
    a64_emit_int_to_text(gen, true, true);
    gen->rt[RT_PUT_INT] = gen->code.length;
    a64_emit_int_to_text(gen, true, false);
    emit_print_str(gen, &texts);
    emit_print_bool(gen, &texts);
    emit_fail(gen);
    emit_fail_index(gen, &texts, false);
    emit_os_alloc(gen, &texts);
    emit_os_free(gen);
    emit_allocator(gen);
    emit_primitives(gen);
    if (gen->uses_libc) a64rt_emit_tls_get(gen);
    emit_crash_handler(gen, &texts);
    emit_thread_block(gen);
    a64rt_emit_threads(gen, &texts);
    // The index error of an unsigned index and its number writer.
    gen->rt[RT_PUT_UINT] = gen->code.length;
    a64_emit_int_to_text(gen, false, false);
    emit_fail_index(gen, &texts, true);
}
