// The ARM64 runtime's threads: with the C library (pthreads, each thread's
// block kept under one pthread key) or without it (raw clone threads whose
// stack and block share one mapping, waited for on the kernel's tid word).
#include "arm64/a64_runtime_parts.h"
#include "codegen/runtime_common.h"

// pthread_getspecific(key): this thread's block, or 0.
void a64rt_emit_tls_get(A64Gen* gen) {
    gen->rt[RT_TLS_GET] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_data_address(gen, A64_X0, gen->tls_key);
    a64_emit(gen, 0xB9400000u);   // LDR W0, [X0]
    a64rt_call_libc(gen, "pthread_getspecific");
    a64_emit_return(gen);
}

static void emit_thread_failure(A64Gen* gen, const A64RuntimeTexts* t) {
    a64_emit_data_address(gen, A64_X1, t->thread_failed);
    a64_emit_mov_imm(gen, A64_X2, RUNTIME_TEXT_LENGTH(runtime_text_thread_failed));
    a64_emit_call_runtime(gen, gen->rt[RT_FAIL]);
}

// The thread's function with its argument, by the platform convention (the
// function value is a callback entry), its result kept in the block.
static void emit_call_thread_function(A64Gen* gen) {
    a64_emit_load_store(gen, true, 3, false, A64_X0, A64_X28, A64_BLOCK_THREAD_ARG);
    a64_emit_load_store(gen, true, 3, false, A64_X9, A64_X28, A64_BLOCK_THREAD_FN);
    a64_emit_callback_guard(gen);
    a64_emit(gen, 0xD63F0120u);   // BLR X9
    a64_emit_load_store(gen, false, 3, false, A64_X0, A64_X28, A64_BLOCK_THREAD_RESULT);
}

// exit_group(70): a thread that gets no block cannot run generated code.
static void emit_exit_70(A64Gen* gen) {
    a64_emit(gen, 0xD28008C0u);   // MOVZ X0, #70
    a64rt_syscall(gen, 94);
}

static void emit_munmap_x19(A64Gen* gen, uint64_t size) {
    a64_emit_mov(gen, A64_X0, A64_X19);
    a64_emit_mov_imm(gen, A64_X1, size);
    a64rt_syscall(gen, 215);
}

// ---- with the C library ------------------------------------------------------------

static void emit_pthread_threads(A64Gen* gen, const A64RuntimeTexts* t) {
    gen->rt[RT_THREAD_ENTRY] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit(gen, 0xD10143FFu);   // SUB SP, SP, #80
    a64_emit_save_callee_saved(gen);
    a64_emit_mov(gen, A64_X28, A64_X0);
    a64_emit(gen, 0x910003E9u);   // MOV X9, SP
    a64_emit_add_imm(gen, A64_X9, A64_X9, -0x770000);
    a64_emit_load_store(gen, false, 3, false, A64_X9, A64_X28, A64_BLOCK_STACK_LIMIT);
    a64_emit_tls_set(gen);
    emit_call_thread_function(gen);
    a64_emit_restore_callee_saved(gen);
    a64_emit(gen, 0x910143FFu);   // ADD SP, SP, #80
    a64_emit(gen, 0xD2800000u);   // MOVZ X0, #0
    a64_emit_return(gen);

    gen->rt[RT_THREAD_START] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_save_x19_x22(gen);
    a64_emit(gen, 0xD10203FFu);   // SUB SP, SP, #128: the pthread attributes
    a64_emit_mov(gen, A64_X19, A64_X0);
    a64_emit_mov(gen, A64_X20, A64_X1);
    a64_emit(gen, 0x92800001u);   // MOVN X1, #0: line -1
    a64_emit_call_runtime(gen, gen->rt[RT_THREAD_BLOCK]);
    uint64_t no_block = a64rt_cbz(gen, A64_X0);
    a64_emit_mov(gen, A64_X21, A64_X0);
    a64_emit_load_store(gen, false, 3, false, A64_X19, A64_X21, A64_BLOCK_THREAD_FN);
    a64_emit_load_store(gen, false, 3, false, A64_X20, A64_X21, A64_BLOCK_THREAD_ARG);
    a64_emit(gen, 0x910003E0u);   // MOV X0, SP
    a64rt_call_libc(gen, "pthread_attr_init");
    a64_emit(gen, 0x910003E0u);   // MOV X0, SP
    a64_emit_mov_imm(gen, A64_X1, 0x800000);
    a64rt_call_libc(gen, "pthread_attr_setstacksize");
    a64_emit_add_imm(gen, A64_X0, A64_X21, A64_BLOCK_THREAD_ID);
    a64_emit(gen, 0x910003E1u);   // MOV X1, SP
    a64rt_code_address(gen, A64_X2, gen->rt[RT_THREAD_ENTRY]);
    a64_emit_mov(gen, A64_X3, A64_X21);
    a64rt_call_libc(gen, "pthread_create");
    uint64_t refused = a64rt_cbnz_forward(gen, A64_X0);
    a64_emit_mov(gen, A64_X0, A64_X21);
    a64_emit_restore_x19_x22(gen);
    a64_emit_return(gen);
    a64rt_here19(gen, no_block);
    a64rt_here19(gen, refused);
    emit_thread_failure(gen, t);

    gen->rt[RT_THREAD_WAIT] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_save_x19_x22(gen);
    a64_emit_mov(gen, A64_X19, A64_X0);
    a64_emit_load_store(gen, true, 3, false, A64_X0, A64_X19, A64_BLOCK_THREAD_ID);
    a64_emit(gen, 0xD2800001u);   // MOVZ X1, #0
    a64rt_call_libc(gen, "pthread_join");
    a64_emit_load_store(gen, true, 3, false, A64_X20, A64_X19, A64_BLOCK_THREAD_RESULT);
    emit_munmap_x19(gen, gen->block_size);
    a64_emit_mov(gen, A64_X0, A64_X20);
    a64_emit_restore_x19_x22(gen);
    a64_emit_return(gen);

    gen->rt[RT_THREAD_ADOPT] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_call_runtime(gen, gen->rt[RT_TLS_GET]);
    uint64_t known = a64rt_cbnz_forward(gen, A64_X0);
    a64_emit(gen, 0x92800021u);   // MOVN X1, #1: line -2
    a64_emit_call_runtime(gen, gen->rt[RT_THREAD_BLOCK]);
    uint64_t none = a64rt_cbz(gen, A64_X0);
    a64_emit(gen, 0xA9BF7FE0u);   // STP X0, XZR, [SP, #-16]!
    a64_emit_mov(gen, A64_X1, A64_X0);
    a64_emit_data_address(gen, A64_X0, gen->tls_key);
    a64_emit(gen, 0xB9400000u);   // LDR W0, [X0]
    a64rt_call_libc(gen, "pthread_setspecific");
    a64_emit(gen, 0xA8C127E0u);   // LDP X0, X9, [SP], #16
    a64rt_here19(gen, known);
    a64_emit_return(gen);
    a64rt_here19(gen, none);
    emit_exit_70(gen);
}

// ---- without it: raw clone threads --------------------------------------------------

static void emit_raw_threads(A64Gen* gen, const A64RuntimeTexts* t) {
    gen->rt[RT_THREAD_START] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_save_x19_x22(gen);
    a64_emit_mov(gen, A64_X19, A64_X0);
    a64_emit_mov(gen, A64_X20, A64_X1);
    a64_emit_mov_imm(gen, A64_X1, A64_RAW_THREAD_SIZE);
    a64rt_mmap_x1(gen, 0x4022);   // private, anonymous, no reserve
    uint64_t unmapped = a64rt_branch_if_mmap_failed(gen, A64_X9);
    a64_emit_mov(gen, A64_X21, A64_X0);
    a64_emit_load_store(gen, false, 3, false, A64_X21, A64_X21, A64_BLOCK_SELF);
    a64_emit_add_imm(gen, A64_X9, A64_X21, (int64_t)(gen->block_size + 0x80000));
    a64_emit_load_store(gen, false, 3, false, A64_X9, A64_X21, A64_BLOCK_STACK_LIMIT);
    a64_emit_load_store(gen, false, 3, false, A64_X19, A64_X21, A64_BLOCK_THREAD_FN);
    a64_emit_load_store(gen, false, 3, false, A64_X20, A64_X21, A64_BLOCK_THREAD_ARG);
    a64_emit_load_store(gen, true, 3, false, A64_X9, A64_X28, A64_BLOCK_RELEASE);
    a64_emit_load_store(gen, false, 3, false, A64_X9, A64_X21, A64_BLOCK_RELEASE);
    a64_emit(gen, 0x92800009u);   // MOVN X9, #0: line -1
    a64_emit_load_store(gen, false, 3, false, A64_X9, A64_X21, A64_BLOCK_LINE);
    a64_emit(gen, 0xD2800029u);   // MOVZ X9, #1: both threads now share the heap
    a64_emit_load_store(gen, false, 3, false, A64_X9, A64_X21, A64_BLOCK_THREADS);
    a64_emit_load_store(gen, false, 3, false, A64_X9, A64_X28, A64_BLOCK_THREADS);
    // clone(VM | FS | FILES | SIGHAND | THREAD | SYSVSEM | PARENT_SETTID |
    // CHILD_CLEARTID, stack top, &tid, 0, &tid)
    a64_emit_mov_imm(gen, A64_X0, 0x350F00);
    a64_emit_add_imm(gen, A64_X1, A64_X21, (int64_t)A64_RAW_THREAD_SIZE);
    a64_emit_add_imm(gen, A64_X2, A64_X21, A64_BLOCK_THREAD_ID);
    a64_emit(gen, 0xD2800003u);   // MOVZ X3, #0
    a64_emit_mov(gen, A64_X4, A64_X2);
    a64_emit_mov(gen, A64_X22, A64_X28);
    a64_emit_mov(gen, A64_X28, A64_X21);   // the child starts with its own block
    a64rt_syscall(gen, 220);
    uint64_t child = a64rt_cbz(gen, A64_X0);
    a64_emit_mov(gen, A64_X28, A64_X22);
    a64_emit_cmp_imm(gen, A64_X0, 0);
    uint64_t refused = a64rt_bcond(gen, A64_LT);
    a64_emit_mov(gen, A64_X0, A64_X21);
    a64_emit_restore_x19_x22(gen);
    a64_emit_return(gen);
    a64rt_here19(gen, child);
    emit_call_thread_function(gen);
    a64_emit(gen, 0xD2800000u);   // MOVZ X0, #0
    a64rt_syscall(gen, 93);       // exit: this thread only
    a64rt_here19(gen, unmapped);
    a64rt_here19(gen, refused);
    emit_thread_failure(gen, t);

    gen->rt[RT_THREAD_WAIT] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit_save_x19_x22(gen);
    a64_emit_mov(gen, A64_X19, A64_X0);
    uint64_t loop = gen->code.length;
    a64_emit_load_store(gen, true, 2, false, A64_X2, A64_X19, A64_BLOCK_THREAD_ID);
    uint64_t done = a64rt_cbz(gen, A64_X2);
    a64_emit_add_imm(gen, A64_X0, A64_X19, A64_BLOCK_THREAD_ID);
    a64_emit(gen, 0xD2800001u);   // MOVZ X1, #0: FUTEX_WAIT
    a64_emit(gen, 0xD2800003u);   // MOVZ X3, #0
    a64rt_syscall(gen, 98);
    uint64_t again = a64rt_b(gen);
    a64_patch_b26(gen, again, loop);
    a64rt_here19(gen, done);
    a64_emit_load_store(gen, true, 3, false, A64_X20, A64_X19, A64_BLOCK_THREAD_RESULT);
    emit_munmap_x19(gen, A64_RAW_THREAD_SIZE);
    a64_emit_mov(gen, A64_X0, A64_X20);
    a64_emit_restore_x19_x22(gen);
    a64_emit_return(gen);

    // Every call from outside gets a fresh block (0 when none can be mapped).
    gen->rt[RT_THREAD_ADOPT] = gen->code.length;
    a64_emit_frame(gen);
    a64_emit(gen, 0x92800021u);   // MOVN X1, #1: line -2
    a64_emit_call_runtime(gen, gen->rt[RT_THREAD_BLOCK]);
    a64_emit_return(gen);
}

void a64rt_emit_threads(A64Gen* gen, const A64RuntimeTexts* texts) {
    if (gen->uses_libc)
        emit_pthread_threads(gen, texts);
    else
        emit_raw_threads(gen, texts);
}
