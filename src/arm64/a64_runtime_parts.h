// What the pieces of the ARM64 runtime builder share: the data offsets of the
// runtime's texts, the small instruction helpers the routines are written
// with, and the threads' emitters (a64_runtime_threads.cpp).
#pragma once
#include <cstdint>

#include "arm64/a64.h"

// Data offsets of the runtime's texts; the Android-only ones are 0 elsewhere.
struct A64RuntimeTexts {
    uint64_t newline;
    uint64_t true_text;
    uint64_t false_text;
    uint64_t index_error;
    uint64_t out_of_bounds;
    uint64_t close_paren;
    uint64_t out_of_memory;
    uint64_t invalid_access;
    uint64_t crash_signal;      // Android: "... -- signal "
    uint64_t crash_signals;     // Android: " (11: memory ..."
    uint64_t thread_failed;
};

// Lengths of the Android crash texts.
constexpr uint64_t A64_CRASH_SIGNAL_LENGTH = 45;
constexpr uint64_t A64_CRASH_SIGNALS_LENGTH = 167;

// RuntimeBlock fields.
constexpr int64_t A64_BLOCK_SELF = 0;
constexpr int64_t A64_BLOCK_STACK_LIMIT = 8;
constexpr int64_t A64_BLOCK_LINE = 24;
constexpr int64_t A64_BLOCK_RELEASE = 32;
// 1 once other threads may run beside this one: the heap then takes its lock.
// Set in every block a thread routine makes, in the caller's block by the
// raw thread start, and in the main block from the start when the C library
// (and so code from outside that may call in on threads of its own) is used.
constexpr int64_t A64_BLOCK_THREADS = 4160;
constexpr int64_t A64_BLOCK_THREAD_ID = 4184;
constexpr int64_t A64_BLOCK_THREAD_FN = 4192;
constexpr int64_t A64_BLOCK_THREAD_ARG = 4200;
constexpr int64_t A64_BLOCK_THREAD_RESULT = 4208;
// The block without its struct-result area.
constexpr uint64_t A64_BLOCK_FIXED_SIZE = 4224;
// The mapping of a thread started without the C library: its block at the
// base, its stack above, growing down from the top.
constexpr uint64_t A64_RAW_THREAD_SIZE = 0x800000;

// SVC #0.
void a64rt_svc(A64Gen* gen);
// RET.
void a64rt_ret(A64Gen* gen);
// MOVZ X8, #number; SVC #0.
void a64rt_syscall(A64Gen* gen, uint32_t number);
// CBZ/CBNZ Xt or B.cond with offset 0, patched later with a64_patch_b19; B
// with a64_patch_b26. Each answers its position.
uint64_t a64rt_cbz(A64Gen* gen, int32_t rt);
uint64_t a64rt_cbnz_forward(A64Gen* gen, int32_t rt);
uint64_t a64rt_bcond(A64Gen* gen, int32_t condition);
uint64_t a64rt_b(A64Gen* gen);
// The patches to the current position.
void a64rt_here19(A64Gen* gen, uint64_t position);
void a64rt_here26(A64Gen* gen, uint64_t position);
// mmap(0, x1, PROT_READ | PROT_WRITE, flags, -1, 0) with the size already in
// x1; the result in x0.
void a64rt_mmap_x1(A64Gen* gen, uint32_t flags);
// B.HS to a failure when x0 holds an error (-4096 or above, unsigned); the
// branch's position. Overwrites the scratch register.
uint64_t a64rt_branch_if_mmap_failed(A64Gen* gen, int32_t scratch);
// Xr = the address of code offset target (a form-1 fixup).
void a64rt_code_address(A64Gen* gen, int32_t reg, uint64_t target);
// x1 = the text, x2 = its length, x0 = fd; BL RT_WRITE.
void a64rt_write_text(A64Gen* gen, int32_t fd, uint64_t text, uint64_t length);
// A call of own function index by the own convention: the argument registers
// stored below SP (the first highest, the last at SP), BL, the area dropped.
void a64rt_call_own(A64Gen* gen, int32_t index, const int32_t* args, int32_t count);
// BL to a C library function through its import from libc_name.
void a64rt_call_libc(A64Gen* gen, const char* symbol);

// An own function of the runtime source that the program has, or -1.
int32_t a64rt_runtime_function(A64Gen* gen, const char* name);

// The threads (a64_runtime_threads.cpp): the TLS getter (with uses_libc),
// then RT_THREAD_ENTRY, RT_THREAD_START, RT_THREAD_WAIT and RT_THREAD_ADOPT
// of the flavour the program needs.
void a64rt_emit_tls_get(A64Gen* gen);
void a64rt_emit_threads(A64Gen* gen, const A64RuntimeTexts* texts);
