// The ARM64 program's entries: the Linux start-up code that the kernel enters
// (the main block, the runtime pointer table, the stack limit, the thread key
// and the crash handler) and the two Android entry points. Each falls into the
// top-level code that the program builder emits right after it.
#include "arm64/a64_runtime_parts.h"
#include "codegen/gen_tables.h"

// Pads the data to a multiple of 8 and reserves size zero bytes; their offset.
static uint64_t data_zeros8(A64Gen* gen, uint64_t size) {
    data_pad8(&gen->data);
    uint64_t offset = gen->data.length;
    data_append_zeros(&gen->data, size);
    return offset;
}

// The budget below the start-up SP: the soft limit of the stack (one of 1 GiB
// or more, and unlimited, count as 8 MiB) less a reserve for the runtime's
// own frames and the signal handler: 512 KiB, or half the stack when that is
// smaller, so that a small limit still leaves the program half of it.
static void emit_stack_limit(A64Gen* gen) {
    uint64_t rlimit = data_zeros8(gen, 16);
    a64_emit(gen, 0xD2800060u);   // MOVZ X0, #3: RLIMIT_STACK
    a64_emit_data_address(gen, A64_X1, rlimit);
    a64rt_syscall(gen, 163);      // getrlimit
    a64_emit_data_address(gen, A64_X0, rlimit);
    a64_emit(gen, 0xF8400000u);   // LDUR X0, [X0]
    a64_emit(gen, 0xD2A80009u);   // MOVZ X9, #0x4000, LSL #16
    a64_emit(gen, 0xD2A0100Au);   // MOVZ X10, #0x80, LSL #16
    a64_emit(gen, 0xEB09001Fu);   // CMP X0, X9
    a64_emit(gen, 0x9A8A3000u);   // CSEL X0, X0, X10, LO
    a64_emit(gen, 0xD341FC0Au);   // LSR X10, X0, #1
    a64_emit(gen, 0xD2A00109u);   // MOVZ X9, #0x8, LSL #16
    a64_emit(gen, 0xEB09015Fu);   // CMP X10, X9
    a64_emit(gen, 0x9A89314Au);   // CSEL X10, X10, X9, LO
    a64_emit(gen, 0xCB0A0000u);   // SUB X0, X0, X10
    a64_emit(gen, 0x910003E9u);   // MOV X9, SP
    a64_emit(gen, 0xCB000129u);   // SUB X9, X9, X0
    a64_emit(gen, 0xF8008389u);   // STUR X9, [X28, #8]
}

// SIGSEGV and SIGBUS go to RT_CRASH_HANDLER through a kernel sigaction record
// {handler, flags, restorer, mask}.
static void emit_crash_signals(A64Gen* gen) {
    uint64_t record = data_zeros8(gen, 32);
    a64rt_code_address(gen, A64_X9, gen->rt[RT_CRASH_HANDLER]);
    a64_emit_data_address(gen, A64_X16, record);
    a64_emit(gen, 0xF8000209u);   // STR X9, [X16]
    static const uint32_t signals[2] = {11, 7};
    for (uint32_t s : signals) {
        a64_emit_mov_imm(gen, A64_X0, s);
        a64_emit_data_address(gen, A64_X1, record);
        a64_emit(gen, 0xD2800002u);   // MOVZ X2, #0
        a64_emit(gen, 0xD2800103u);   // MOVZ X3, #8
        a64rt_syscall(gen, 134);      // rt_sigaction
    }
}

uint64_t a64_emit_startup_linux(A64Gen* gen) {
    uint64_t entry = gen->code.length;
    a64_emit(gen, 0x910003F3u);   // MOV X19, SP
    a64_emit_data_address(gen, A64_X28, gen->block);
    a64_emit(gen, 0xF800039Cu);   // STR X28, [X28]
    a64_emit_runtime_table(gen);
    a64_emit_data_address(gen, A64_X16, gen->rt_table + 64);
    a64_emit(gen, 0xF8000213u);   // STR X19, [X16]: where __os_args finds argc and argv
    emit_stack_limit(gen);
    if (gen->uses_libc) {
        // Code from outside may call in on threads of its own.
        if (gen->block + A64_BLOCK_THREADS + 8 <= gen->data.length) gen->data.data[gen->block + A64_BLOCK_THREADS] = 1;
        a64_emit_tls_key_create(gen);
        a64_emit_tls_set(gen);
    }
    emit_crash_signals(gen);
    return entry;
}

void a64_emit_startup_android(A64Gen* gen) {
    uint64_t arguments = data_zeros8(gen, 40);
    gen->data.data[arguments] = 1;   // argc
    uint64_t app = data_place8(&gen->data, "app", 4);

    gen->on_create = gen->code.length;
    a64_emit_frame(gen);
    a64_emit(gen, 0xD10183FFu);   // SUB SP, SP, #96
    a64_emit_save_callee_saved(gen);
    a64_emit_mov(gen, A64_X19, A64_X0);
    a64_emit_mov(gen, A64_X20, A64_X1);
    a64_emit_mov(gen, A64_X21, A64_X2);
    a64_emit_data_address(gen, A64_X28, gen->block);
    a64_emit_data_address(gen, A64_X16, gen->started);
    a64_emit(gen, 0xF8400209u);   // LDUR X9, [X16]
    uint64_t started = a64rt_cbnz_forward(gen, A64_X9);
    a64_emit(gen, 0xF800039Cu);   // STR X28, [X28]
    a64_emit_runtime_table(gen);
    a64_emit_data_address(gen, A64_X9, app);
    a64_emit_data_address(gen, A64_X16, arguments + 8);
    a64_emit(gen, 0xF8000209u);   // STR X9, [X16]: argv[0]
    a64_emit_data_address(gen, A64_X9, arguments);
    a64_emit_data_address(gen, A64_X16, gen->rt_table + 64);
    a64_emit(gen, 0xF8000209u);   // STR X9, [X16]
    a64_emit_tls_key_create(gen);
    // A bionic sigaction record: flags (SA_ONSTACK | SA_SIGINFO), the handler at 8.
    uint64_t record = data_zeros8(gen, 32);
    gen->data.data[record] = 0x04;
    gen->data.data[record + 3] = 0x08;
    a64rt_code_address(gen, A64_X9, gen->rt[RT_CRASH_HANDLER]);
    a64_emit_data_address(gen, A64_X16, record + 8);
    a64_emit(gen, 0xF8000209u);   // STR X9, [X16]
    static const uint32_t signals[5] = {11, 7, 4, 6, 31};
    for (uint32_t s : signals) {
        a64_emit_mov_imm(gen, A64_X0, s);
        a64_emit_data_address(gen, A64_X1, record);
        a64_emit(gen, 0xD2800002u);   // MOVZ X2, #0
        a64rt_call_libc(gen, "sigaction");
    }
    a64_emit(gen, 0xD2800029u);   // MOVZ X9, #1
    a64_emit_data_address(gen, A64_X16, gen->started);
    a64_emit(gen, 0xF8000209u);   // STR X9, [X16]
    a64rt_here19(gen, started);
    a64_emit_tls_set(gen);
    int32_t create = a64rt_runtime_function(gen, "__rt.android_create");
    if (create >= 0) {
        const int32_t args[3] = {A64_X19, A64_X20, A64_X21};
        a64rt_call_own(gen, create, args, 3);
    }
    a64_emit_restore_callee_saved(gen);
    a64_emit(gen, 0x910183FFu);   // ADD SP, SP, #96
    a64_emit_return(gen);

    // The program thread's start routine (x0 its stack size).
    gen->program_entry = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_mov(gen, A64_X19, A64_X0);
    a64_emit(gen, 0xD2800001u);   // MOVZ X1, #0: line 0
    a64_emit_call_runtime(gen, gen->rt[RT_THREAD_BLOCK]);
    a64_emit(gen, 0xB5000060u);   // CBNZ X0, +12
    a64_emit(gen, 0xD28008C0u);   // MOVZ X0, #70
    a64rt_syscall(gen, 94);
    a64_emit_mov(gen, A64_X28, A64_X0);
    a64_emit(gen, 0x910003E9u);   // MOV X9, SP
    a64_emit(gen, 0xCB130129u);   // SUB X9, X9, X19
    a64_emit_add_imm(gen, A64_X9, A64_X9, 0x90000);
    a64_emit(gen, 0xF8008389u);   // STUR X9, [X28, #8]
    a64_emit_tls_set(gen);
    int32_t main_start = a64rt_runtime_function(gen, "__rt.android_main_start");
    if (main_start >= 0) a64_emit_call_function(gen, main_start);
}
