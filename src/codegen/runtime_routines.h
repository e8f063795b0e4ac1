// The routines of the runtime every program carries as machine code: one
// number per routine, whatever the target. The build record keeps their code
// offsets in rt[], indexed by these numbers (0 until the routine is emitted;
// code offset 0 is never a routine), and the optimising tier's callrt names
// the first fourteen in its imm. A target emits the routines it needs, in its
// own order; the numbers say nothing about that order.
#pragma once
#include <cstdint>

enum RuntimeRoutine : int32_t {
    // The routines callrt names (the IR's numbering: keep it).
    RT_PRINT_INT = 1,       // an integer and a newline on standard output
    RT_PRINT_BOOL = 2,      // "true" or "false" and a newline
    RT_PRINT_STR = 3,       // a string and a newline
    RT_ALLOC = 4,           // a block of memory: the runtime source's heap, or RT_OS_MEM_GET
    RT_DEALLOC = 5,         // gives a block of RT_ALLOC back
    RT_EXIT = 6,
    RT_REALLOC = 7,
    // The operating-system primitives; the first three take up to three
    // arguments, the others one.
    RT_OS_WRITE = 8,
    RT_OS_READ = 9,
    RT_OS_OPEN = 10,
    RT_OS_CLOSE = 11,
    RT_OS_STD = 12,
    RT_OS_MEM_GET = 13,     // memory from the system, in the own convention
    RT_OS_MEM_PUT = 14,
    // The routines only the generators call.
    RT_PRINT_UINT = 15,     // an unsigned integer and a newline
    RT_WRITE = 16,          // bytes to a stream
    RT_PUT_INT = 17,        // an integer to a stream, no newline (x86-32: standard error)
    RT_PUT_UINT = 18,       // the same, unsigned
    RT_FAIL = 19,           // the message given on standard error, the call chain, status 1
    RT_FAIL_CRASH = 20,     // the same for an invalid memory access
    RT_FAIL_STACK = 21,     // the same for a stack overflow
    RT_INDEX_ERROR = 22,    // "index I out of bounds (length L)" and the place, status 1
    RT_INDEX_ERROR_UNSIGNED = 23,   // the same with the index printed unsigned
    RT_CRASH_HANDLER = 24,  // the signal or exception handler of invalid memory accesses
    // __os_mem_get and __os_mem_put as the runtime header's primitive table
    // holds them: the table's calling convention, forwarding to RT_ALLOC and
    // RT_DEALLOC.
    RT_TABLE_MEM_GET = 25,
    RT_TABLE_MEM_PUT = 26,
    RT_THREAD_START = 27,
    RT_THREAD_WAIT = 28,
    RT_THREAD_ENTRY = 29,   // where a new thread starts
    RT_THREAD_ADOPT = 30,   // a block for a thread that came in from outside
    RT_THREAD_BLOCK = 31,   // a new thread's block (ARM64)
    RT_TLS_GET = 32,        // the thread's block through the C library (ARM64 with libc)
    // 64-bit multiplication and division on x86-32.
    RT_MUL_U64 = 33,
    RT_MUL_I64 = 34,
    RT_DIVMOD_U64 = 35,
    RT_DIVMOD_I64 = 36,
    RT_COUNT = 37,
};

// The runtime header's table of primitive addresses, in its order.
constexpr int32_t RT_PRIMITIVE_TABLE_SIZE = 7;
constexpr RuntimeRoutine rt_primitive_table[RT_PRIMITIVE_TABLE_SIZE] = {
    RT_OS_WRITE, RT_OS_READ, RT_OS_OPEN, RT_OS_CLOSE, RT_TABLE_MEM_GET, RT_TABLE_MEM_PUT, RT_OS_STD,
};
