// The Linux runtime routines: output, exit, the primitives and memory through
// system calls, and threads made with clone, each with its own RuntimeBlock
// at the bottom of its stack mapping and gs pointing at it.
#include "codegen/backend.h"
#include "x64/x64_runtime_parts.h"

static void emit_syscall_ret(X64Gen* gen, uint32_t number) {
    buf_emit_bytes(&gen->code, 1, 0xB8);                          // mov eax, number
    buf_append_u32(&gen->code, number);
    buf_emit_bytes(&gen->code, 3, 0x0F, 0x05, 0xC3);              // syscall; ret
}

void x64_linux_write_exit(X64Gen* gen) {
    gen->rt[RT_WRITE] = gen->code.length;
    emit_syscall_ret(gen, 1);                                     // write(edi, rsi, rdx)
    gen->rt[RT_EXIT] = gen->code.length;
    if (gen->exit_import >= 0) {
        // The C library's exit, so that its streams are flushed.
        buf_emit_bytes(&gen->code, 4, 0x48, 0x83, 0xE4, 0xF0);    // and rsp, -16
        x64_emit_call_import(gen, gen->exit_import);
    } else if (gen->has_static_libs) {
        // The builder points this at the linked exit or at an exit_group stub.
        gen->exit_jump_pos = x64_emit_jmp_placeholder(gen);
    } else {
        buf_emit_bytes(&gen->code, 5, 0xB8, 0xE7, 0, 0, 0);       // mov eax, 231 (exit_group)
        buf_emit_bytes(&gen->code, 2, 0x0F, 0x05);                // syscall
    }
}

void x64_linux_primitives(X64Gen* gen) {
    gen->rt[RT_OS_WRITE] = gen->code.length;
    emit_syscall_ret(gen, 1);
    gen->rt[RT_OS_READ] = gen->code.length;
    buf_emit_bytes(&gen->code, 5, 0x31, 0xC0, 0x0F, 0x05, 0xC3);  // xor eax, eax (read); syscall; ret
    gen->rt[RT_OS_OPEN] = gen->code.length;
    emit_syscall_ret(gen, 2);
    gen->rt[RT_OS_CLOSE] = gen->code.length;
    emit_syscall_ret(gen, 3);
    gen->rt[RT_OS_STD] = gen->code.length;
    buf_emit_bytes(&gen->code, 4, 0x48, 0x89, 0xF8, 0xC3);        // mov rax, rdi; ret
}

// RT_OS_MEM_GET: a private anonymous mapping of the size plus a 16-byte header
// whose first word is that total. A size so large that adding the header
// wraps past 2^64 is refused like one the kernel refuses.
void x64_linux_memory(X64Gen* gen, const RuntimeTexts* texts) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_OS_MEM_GET] = c->length;
    buf_emit_bytes(c, 5, 0x53, 0x48, 0x8D, 0x58, 0x10);           // push rbx; lea rbx, [rax+16]
    buf_emit_bytes(c, 3, 0x48, 0x39, 0xC3);                       // cmp rbx, rax
    uint64_t wrapped = x64_emit_jcc_placeholder(gen, X64_CC_B);
    rt_linux_mmap(gen, X64_RBX, 0, 0x22);
    buf_emit_bytes(c, 6, 0x48, 0x3D, 0x00, 0xF0, 0xFF, 0xFF);     // cmp rax, -4096
    uint64_t refused = rt_jump8(gen, X64_CC_A);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0x18);                       // mov [rax], rbx
    buf_emit_bytes(c, 4, 0x48, 0x83, 0xC0, 0x10);                 // add rax, 16
    buf_emit_bytes(c, 2, 0x5B, 0xC3);                             // pop rbx; ret
    x64_patch_rel32(gen, wrapped);
    rt_patch8(gen, refused);
    rt_report(gen, texts->out_of_memory, 93, gen->rt[RT_FAIL]);

    gen->rt[RT_OS_MEM_PUT] = c->length;
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    uint64_t none = rt_jump8(gen, X64_CC_E);
    buf_emit_bytes(c, 4, 0x48, 0x8D, 0x78, 0xF0);                 // lea rdi, [rax-16]
    buf_emit_bytes(c, 3, 0x48, 0x8B, 0x37);                       // mov rsi, [rdi]
    buf_emit_bytes(c, 7, 0xB8, 11, 0, 0, 0, 0x0F, 0x05);          // mov eax, 11 (munmap); syscall
    rt_patch8(gen, none);
    buf_emit_bytes(c, 1, 0xC3);
}

// ---- threads ---------------------------------------------------------------------

// A thread's mapping: its block at the bottom, its stack above. A block too
// big to leave the thread a stack of its own gets that much more room.
static uint64_t thread_mapping_size(uint64_t block_size) {
    const uint64_t stack = 0x800000;
    return block_size <= 0x100000 ? stack : stack + (block_size + 4095) / 4096 * 4096;
}

// arch_prctl(ARCH_SET_GS, block): gs now points at the block.
static void emit_arch_set_gs(X64Gen* gen, int32_t block_reg) {
    x64_emit_rm(gen, 0, true, false, 0x89, 1, block_reg, x64_reg_operand(X64_RSI), 0);   // mov rsi, block
    buf_emit_bytes(&gen->code, 5, 0xB8, 0x9E, 0, 0, 0);           // mov eax, 158
    buf_emit_bytes(&gen->code, 5, 0xBF, 0x01, 0x10, 0, 0);        // mov edi, 0x1001
    buf_emit_bytes(&gen->code, 2, 0x0F, 0x05);
}

// RT_THREAD_START(rdi = function, rsi = argument) -> rax = the thread's block.
static void emit_thread_start(X64Gen* gen, int64_t failed_text) {
    ByteBuf* c = &gen->code;
    uint64_t mapping = thread_mapping_size(gen->block_size);
    gen->rt[RT_THREAD_START] = c->length;
    buf_emit_bytes(c, 5, 0x53, 0x41, 0x54, 0x41, 0x55);           // push rbx; push r12; push r13
    buf_emit_bytes(c, 6, 0x49, 0x89, 0xFC, 0x49, 0x89, 0xF5);     // mov r12, rdi; mov r13, rsi
    rt_linux_mmap(gen, -1, (uint32_t)mapping, 0x4022);            // private, anonymous, no reserve
    buf_emit_bytes(c, 6, 0x48, 0x3D, 0x00, 0xF0, 0xFF, 0xFF);     // cmp rax, -4096
    uint64_t no_memory = x64_emit_jcc_placeholder(gen, X64_CC_A);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xC3);                       // mov rbx, rax
    rt_store(gen, X64_RBX, X64_BLOCK_SELF, X64_RBX);
    x64_emit_mov_imm(gen, X64_RAX, (int64_t)(gen->block_size + 0x80000));
    buf_emit_bytes(c, 3, 0x48, 0x01, 0xD8);                       // add rax, rbx
    rt_store(gen, X64_RBX, X64_BLOCK_STACK_LIMIT, X64_RAX);       // 512 KiB above the block
    rt_store(gen, X64_RBX, X64_BLOCK_STACK_LOW, X64_RBX);
    x64_emit_mov_imm(gen, X64_RAX, (int64_t)mapping);
    buf_emit_bytes(c, 3, 0x48, 0x01, 0xD8);                       // add rax, rbx
    rt_store(gen, X64_RBX, X64_BLOCK_STACK_HIGH, X64_RAX);
    rt_store(gen, X64_RBX, X64_BLOCK_THREAD_FN, X64_R12);
    rt_store(gen, X64_RBX, X64_BLOCK_THREAD_ARG, X64_R13);
    rt_load_gs(gen, X64_RAX, X64_BLOCK_SELF);
    rt_load(gen, X64_RAX, X64_RAX, X64_BLOCK_RELEASE);
    rt_store(gen, X64_RBX, X64_BLOCK_RELEASE, X64_RAX);
    rt_store_imm(gen, X64_RBX, X64_BLOCK_TOP_LINE, -1);
    rt_store_imm(gen, X64_RBX, X64_BLOCK_THREADS, 1);             // both threads now share the heap
    rt_load_gs(gen, X64_RAX, X64_BLOCK_SELF);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_THREADS, 1);
    // clone(flags, stack top, parent id, child id, no TLS): shared memory,
    // files, file system and signal handlers, a thread of this process with
    // System V semaphores shared; the id word is set, and cleared at the end.
    buf_emit_bytes(c, 5, 0xB8, 56, 0, 0, 0);                      // mov eax, 56
    buf_emit_bytes(c, 5, 0xBF, 0x00, 0x0F, 0x35, 0x00);           // mov edi, 0x350F00
    rt_load(gen, X64_RSI, X64_RBX, X64_BLOCK_STACK_HIGH);
    x64_emit_rm(gen, 0, true, false, 0x8D, 1, X64_RDX, x64_mem_operand(X64_RBX, -1, 1, X64_BLOCK_THREAD_ID), 0);
    x64_emit_rm(gen, 0, true, false, 0x8D, 1, X64_R10, x64_mem_operand(X64_RBX, -1, 1, X64_BLOCK_THREAD_ID), 0);
    buf_emit_bytes(c, 3, 0x45, 0x31, 0xC0);                       // xor r8d, r8d
    buf_emit_bytes(c, 2, 0x0F, 0x05);
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    uint64_t child = rt_jump8(gen, X64_CC_E);
    uint64_t clone_failed = x64_emit_jcc_placeholder(gen, X64_CC_S);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xD8);                       // mov rax, rbx
    buf_emit_bytes(c, 6, 0x41, 0x5D, 0x41, 0x5C, 0x5B, 0xC3);     // pop r13; pop r12; pop rbx; ret
    // The new thread, on its own stack.
    rt_patch8(gen, child);
    emit_arch_set_gs(gen, X64_RBX);
    rt_load(gen, X64_RDI, X64_RBX, X64_BLOCK_THREAD_ARG);
    x64_emit_rm(gen, 0, false, false, 0xFF, 1, 2, x64_mem_operand(X64_RBX, -1, 1, X64_BLOCK_THREAD_FN), 0);  // call
    rt_store(gen, X64_RBX, X64_BLOCK_THREAD_RESULT, X64_RAX);
    buf_emit_bytes(c, 2, 0x31, 0xFF);                             // xor edi, edi
    buf_emit_bytes(c, 7, 0xB8, 60, 0, 0, 0, 0x0F, 0x05);          // exit(0), this thread alone
    x64_patch_rel32(gen, no_memory);
    x64_patch_rel32(gen, clone_failed);
    rt_report(gen, failed_text, 98, gen->rt[RT_FAIL]);
}

// RT_THREAD_WAIT(rdi = block) -> rax = the thread's result; its mapping is
// given back.
static void emit_thread_wait(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_THREAD_WAIT] = c->length;
    buf_emit_bytes(c, 4, 0x53, 0x48, 0x89, 0xFB);                 // push rbx; mov rbx, rdi
    uint64_t loop = c->length;
    x64_emit_rm(gen, 0, false, false, 0x8B, 1, X64_RDX, x64_mem_operand(X64_RBX, -1, 1, X64_BLOCK_THREAD_ID), 0);
    buf_emit_bytes(c, 2, 0x85, 0xD2);                             // test edx, edx
    uint64_t ended = rt_jump8(gen, X64_CC_E);
    x64_emit_rm(gen, 0, true, false, 0x8D, 1, X64_RDI, x64_mem_operand(X64_RBX, -1, 1, X64_BLOCK_THREAD_ID), 0);
    buf_emit_bytes(c, 2, 0x31, 0xF6);                             // xor esi, esi (FUTEX_WAIT)
    buf_emit_bytes(c, 3, 0x45, 0x31, 0xD2);                       // xor r10d, r10d (no timeout)
    buf_emit_bytes(c, 7, 0xB8, 202, 0, 0, 0, 0x0F, 0x05);         // futex
    rt_jump8_back(gen, -1, loop);
    rt_patch8(gen, ended);
    x64_emit_rm(gen, 0, false, false, 0xFF, 1, 6, x64_mem_operand(X64_RBX, -1, 1, X64_BLOCK_THREAD_RESULT), 0);  // push
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xDF);                       // mov rdi, rbx
    buf_emit_bytes(c, 1, 0xBE);                                   // mov esi, mapping size
    buf_append_u32(c, (uint32_t)thread_mapping_size(gen->block_size));
    buf_emit_bytes(c, 7, 0xB8, 11, 0, 0, 0, 0x0F, 0x05);          // munmap
    buf_emit_bytes(c, 3, 0x58, 0x5B, 0xC3);                       // pop rax; pop rbx; ret
}

// RT_THREAD_ADOPT: a block for a thread that came in from outside, with no
// stack limit and unknown stack bounds.
static void emit_enter_thread(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_THREAD_ADOPT] = c->length;
    rt_linux_mmap(gen, -1, (uint32_t)gen->block_size, 0x22);
    buf_emit_bytes(c, 6, 0x48, 0x3D, 0x00, 0xF0, 0xFF, 0xFF);     // cmp rax, -4096
    uint64_t refused = rt_jump8(gen, X64_CC_A);
    rt_store(gen, X64_RAX, X64_BLOCK_SELF, X64_RAX);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_STACK_HIGH, -1);
    rt_load_data(gen, X64_RCX, (int64_t)gen->block_offset + X64_BLOCK_RELEASE);
    rt_store(gen, X64_RAX, X64_BLOCK_RELEASE, X64_RCX);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_TOP_LINE, -2);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_THREADS, 1);
    emit_arch_set_gs(gen, X64_RAX);
    rt_patch8(gen, refused);
    buf_emit_bytes(c, 1, 0xC3);
}

void x64_linux_threads(X64Gen* gen, int64_t thread_failed) {
    emit_thread_start(gen, thread_failed);
    emit_thread_wait(gen);
    emit_enter_thread(gen);
}
