// The built-in functions by number: one table of their names, signatures and
// facts. The checker registers them from it and marks every call of one with
// its id (ExprNode::builtin), found once by name through a hash; the back ends
// and the lowering switch on that id.
#pragma once
#include <cstdint>

// In the order the checker registers them; the port accesses, checked by hand
// and never registered, come last.
enum BuiltinId : uint8_t {
    BUILTIN_NONE = 0,
    // Printing.
    BUILTIN_PRINT_I32,
    BUILTIN_PRINT_I64,
    BUILTIN_PRINT_F64,
    BUILTIN_PRINT_BOOL,
    BUILTIN_PRINT_STR,
    // Files and standard streams.
    BUILTIN_FILE_OPEN,
    BUILTIN_FILE_CLOSE,
    BUILTIN_FILE_READ_BYTE,
    BUILTIN_FILE_WRITE_BYTE,
    BUILTIN_FILE_WRITE_STR,
    BUILTIN_STDIN_READ_BYTE,
    // Memory and strings.
    BUILTIN_ALLOC,
    BUILTIN_DEALLOC,
    BUILTIN_REALLOC_MEM,
    BUILTIN_STR_FROM_BYTES,
    BUILTIN_STR_LEN,
    // The operating-system layer under the runtime.
    BUILTIN_OS_WRITE,
    BUILTIN_OS_READ,
    BUILTIN_OS_OPEN,
    BUILTIN_OS_CLOSE,
    BUILTIN_OS_STD,
    BUILTIN_OS_ARGS,
    BUILTIN_OS_KIND,
    // Target tests.
    BUILTIN_TARGET_WINDOWS,
    BUILTIN_TARGET_LINUX,
    BUILTIN_TARGET_64BIT,
    BUILTIN_TARGET_FREESTANDING,
    BUILTIN_TARGET_ARM64,
    BUILTIN_TARGET_ANDROID,
    // Program and loader facts.
    BUILTIN_RT_PROGRAM_ENTRY,
    BUILTIN_BOOT_MAGIC,
    BUILTIN_BOOT_INFO,
    BUILTIN_RT_CHAIN_DATA,
    BUILTIN_RT_DATA_START,
    BUILTIN_RT_DATA_END,
    // Strings, arguments and standard handles.
    BUILTIN_STR_PTR,
    BUILTIN_STR_CONCAT,
    BUILTIN_STR_FREE,
    BUILTIN_ARG_COUNT,
    BUILTIN_ARG_AT,
    BUILTIN_STDOUT_HANDLE,
    BUILTIN_STDERR_HANDLE,
    BUILTIN_STDIN_EOF,
    // Integer operations.
    BUILTIN_WRAP_ADD,
    BUILTIN_WRAP_SUB,
    BUILTIN_WRAP_MUL,
    BUILTIN_BIT_AND,
    BUILTIN_BIT_OR,
    BUILTIN_BIT_XOR,
    BUILTIN_SHIFT_LEFT,
    BUILTIN_SHIFT_RIGHT,
    BUILTIN_BIT_NOT,
    // System calls: the number, then N raw arguments.
    BUILTIN_SYSCALL0,
    BUILTIN_SYSCALL1,
    BUILTIN_SYSCALL2,
    BUILTIN_SYSCALL3,
    BUILTIN_SYSCALL4,
    BUILTIN_SYSCALL5,
    BUILTIN_SYSCALL6,
    // Memory access by width.
    BUILTIN_PEEK8,
    BUILTIN_POKE8,
    BUILTIN_PEEK16,
    BUILTIN_POKE16,
    BUILTIN_PEEK32,
    BUILTIN_POKE32,
    BUILTIN_PEEK64,
    BUILTIN_POKE64,
    // Machine code and files.
    BUILTIN_ASM,
    BUILTIN_ASM_BYTES,
    BUILTIN_EMBED,
    // Atomics.
    BUILTIN_ATOMIC_LOAD,
    BUILTIN_ATOMIC_STORE,
    BUILTIN_ATOMIC_SWAP,
    BUILTIN_ATOMIC_ADD,
    BUILTIN_ATOMIC_COMPARE_SWAP,
    BUILTIN_ATOMIC_FENCE,
    BUILTIN_CPU_RELAX,
    // Memory and exit primitives of the runtime.
    BUILTIN_OS_MEM_GET,
    BUILTIN_OS_MEM_PUT,
    BUILTIN_OS_EXIT,
    // Threads.
    BUILTIN_THREAD_START,
    BUILTIN_THREAD_WAIT,
    // Android.
    BUILTIN_ANDROID_ACTIVITY,
    BUILTIN_ANDROID_WINDOW,
    BUILTIN_ANDROID_INPUT_QUEUE,
    BUILTIN_ANDROID_STATUS,
    BUILTIN_ANDROID_WINDOW_USE,
    BUILTIN_ANDROID_QUEUE_USE,
    BUILTIN_ANDROID_BEFORE_ERROR_SCREEN,
    BUILTIN_HALT,
    BUILTIN_STR_FROM_F64,
    // Floating-point mathematics.
    BUILTIN_SQRT_F64,
    BUILTIN_FLOOR_F64,
    BUILTIN_CEIL_F64,
    BUILTIN_ROUND_F64,
    BUILTIN_FMOD_F64,
    BUILTIN_SIN_F64,
    BUILTIN_COS_F64,
    BUILTIN_TAN_F64,
    BUILTIN_ASIN_F64,
    BUILTIN_ACOS_F64,
    BUILTIN_ATAN_F64,
    BUILTIN_ATAN2_F64,
    BUILTIN_EXP_F64,
    BUILTIN_LOG_F64,
    BUILTIN_LOG10_F64,
    BUILTIN_POW_F64,
    // x86 I/O ports: checked by hand, never registered.
    BUILTIN_PORT_IN8,
    BUILTIN_PORT_IN16,
    BUILTIN_PORT_IN32,
    BUILTIN_PORT_OUT8,
    BUILTIN_PORT_OUT16,
    BUILTIN_PORT_OUT32,
    BUILTIN_COUNT,
};

// What the checker asks of a built-in beyond its signature.
enum BuiltinFlag : uint8_t {
    BUILTIN_UNREGISTERED = 1,   // no signature: known to the hand checks only
    BUILTIN_NEEDS_OS = 2,       // files, arguments, standard input: refused freestanding
    BUILTIN_WRITES = 4,         // writes through system_write when freestanding
    BUILTIN_ALLOCATES = 8,      // takes memory from system_alloc when freestanding
};

enum { BUILTIN_MAX_PARAMS = 7 };

// A signature in short source spellings: a primitive name, "*T", or a
// function type "fn(T, ...)" / "fn(T, ...): R". A null result means none.
struct BuiltinInfo {
    const char* name;
    const char* result;
    uint8_t param_count;
    uint8_t flags;
    const char* params[BUILTIN_MAX_PARAMS];
};

extern const BuiltinInfo builtin_table[BUILTIN_COUNT];

// The built-in that name spells, or BUILTIN_NONE (also for null): one hash and
// a comparison or two.
BuiltinId builtin_find(const char* name);

inline const char* builtin_name(BuiltinId id) { return builtin_table[id].name; }

// The number of raw arguments of syscall0 .. syscall6, else -1.
inline int32_t builtin_syscall_arity(BuiltinId id) {
    return id >= BUILTIN_SYSCALL0 && id <= BUILTIN_SYSCALL6 ? (int32_t)(id - BUILTIN_SYSCALL0) : -1;
}
