// The Windows runtime routines: every call into KERNEL32.dll goes through its
// import slot with the stack aligned to 16 and 32 bytes of shadow space; a
// thread's RuntimeBlock is found through a TLS slot.
#include "codegen/backend.h"
#include "x64/x64_runtime_parts.h"

static void emit_u32_insn(X64Gen* gen, int opcode, uint32_t value) {
    buf_emit_bytes(&gen->code, 1, opcode);
    buf_append_u32(&gen->code, value);
}

// qword [rsp + disp] = simm32.
static void emit_stack_arg(X64Gen* gen, int32_t disp, int32_t value) {
    rt_store_imm(gen, X64_RSP, disp, value);
}

void x64_windows_write_exit(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    // RT_WRITE(edi = 1 or 2, rsi, rdx): WriteFile on the standard handle.
    gen->rt[RT_WRITE] = c->length;
    buf_emit_bytes(c, 4, 0x55, 0x48, 0x89, 0xE5);                 // push rbp; mov rbp, rsp
    buf_emit_bytes(c, 2, 0x56, 0x52);                             // push rsi; push rdx
    buf_emit_bytes(c, 8, 0x48, 0x83, 0xE4, 0xF0, 0x48, 0x83, 0xEC, 0x30);   // and rsp, -16; sub rsp, 48
    emit_u32_insn(gen, 0xB9, (uint32_t)-11);                      // mov ecx, -11 (output)
    buf_emit_bytes(c, 3, 0x83, 0xFF, 0x01);                       // cmp edi, 1
    uint64_t output = rt_jump8(gen, X64_CC_E);
    emit_u32_insn(gen, 0xB9, (uint32_t)-12);                      // mov ecx, -12 (errors)
    rt_patch8(gen, output);
    x64_emit_call_import(gen, X64_IMPORT_GET_STD_HANDLE);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xC1);                       // mov rcx, rax
    rt_load(gen, X64_RDX, X64_RBP, -8);
    rt_load(gen, X64_R8, X64_RBP, -16);
    buf_emit_bytes(c, 5, 0x4C, 0x8D, 0x4C, 0x24, 0x28);           // lea r9, [rsp+40] (written)
    emit_stack_arg(gen, 32, 0);
    x64_emit_call_import(gen, X64_IMPORT_WRITE_FILE);
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 1, 0xC3);

    gen->rt[RT_EXIT] = c->length;
    buf_emit_bytes(c, 8, 0x48, 0x83, 0xE4, 0xF0, 0x48, 0x83, 0xEC, 0x20);   // and rsp, -16; sub rsp, 32
    buf_emit_bytes(c, 2, 0x89, 0xF9);                             // mov ecx, edi
    x64_emit_call_import(gen, gen->exit_import >= 0 ? gen->exit_import : X64_IMPORT_EXIT_PROCESS);
}

// WriteFile or ReadFile(rdi, rsi, rdx, &count, 0) -> rax = the 32-bit count.
static void emit_transfer(X64Gen* gen, int32_t import) {
    ByteBuf* c = &gen->code;
    rt_win_frame(gen, 0x30);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xF9);                       // mov rcx, rdi
    buf_emit_bytes(c, 3, 0x49, 0x89, 0xD0);                       // mov r8, rdx
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xF2);                       // mov rdx, rsi
    buf_emit_bytes(c, 5, 0x4C, 0x8D, 0x4C, 0x24, 0x28);           // lea r9, [rsp+40]
    emit_stack_arg(gen, 40, 0);                                   // the count, 0 if nothing moves
    emit_stack_arg(gen, 32, 0);
    x64_emit_call_import(gen, import);
    buf_emit_bytes(c, 4, 0x8B, 0x44, 0x24, 0x28);                 // mov eax, [rsp+40]
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 1, 0xC3);
}

void x64_windows_primitives(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_OS_WRITE] = c->length;
    emit_transfer(gen, X64_IMPORT_WRITE_FILE);
    gen->rt[RT_OS_READ] = c->length;
    emit_transfer(gen, X64_IMPORT_READ_FILE);

    // CreateFileA(rdi, access rsi, share 3, no security, disposition rdx,
    // attributes 0x80, no template) -> the handle, -1 on failure.
    gen->rt[RT_OS_OPEN] = c->length;
    rt_win_frame(gen, 0x40);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xF9);                       // mov rcx, rdi
    rt_store(gen, X64_RSP, 32, X64_RDX);                          // the disposition
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xF2);                       // mov rdx, rsi
    buf_emit_bytes(c, 6, 0x41, 0xB8, 3, 0, 0, 0);                 // mov r8d, 3
    buf_emit_bytes(c, 3, 0x45, 0x31, 0xC9);                       // xor r9d, r9d
    emit_stack_arg(gen, 40, 0x80);
    emit_stack_arg(gen, 48, 0);
    x64_emit_call_import(gen, X64_IMPORT_CREATE_FILE);
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 1, 0xC3);

    gen->rt[RT_OS_CLOSE] = c->length;
    rt_win_frame(gen, 0x20);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xF9);                       // mov rcx, rdi
    x64_emit_call_import(gen, X64_IMPORT_CLOSE_HANDLE);
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 1, 0xC3);

    gen->rt[RT_OS_STD] = c->length;
    rt_win_frame(gen, 0x20);
    emit_u32_insn(gen, 0xB9, (uint32_t)-10);                      // mov ecx, -10
    buf_emit_bytes(c, 2, 0x29, 0xF9);                             // sub ecx, edi
    x64_emit_call_import(gen, X64_IMPORT_GET_STD_HANDLE);
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 1, 0xC3);
}

// VirtualAlloc(0, size, commit and reserve, read and write), the size in
// register size_reg or, with -1, the constant.
static void emit_virtual_alloc(X64Gen* gen, int32_t size_reg, uint32_t size) {
    buf_emit_bytes(&gen->code, 2, 0x31, 0xC9);                    // xor ecx, ecx
    if (size_reg >= 0)
        x64_emit_rm(gen, 0, true, false, 0x89, 1, size_reg, x64_reg_operand(X64_RDX), 0);   // mov rdx, reg
    else
        emit_u32_insn(gen, 0xBA, size);                           // mov edx, size
    buf_emit_bytes(&gen->code, 6, 0x41, 0xB8, 0x00, 0x30, 0, 0);  // mov r8d, 0x3000
    buf_emit_bytes(&gen->code, 6, 0x41, 0xB9, 4, 0, 0, 0);        // mov r9d, 4
    x64_emit_call_import(gen, X64_IMPORT_VIRTUAL_ALLOC);
}

// VirtualFree(rcx, 0, release).
static void emit_virtual_free(X64Gen* gen) {
    buf_emit_bytes(&gen->code, 2, 0x31, 0xD2);                    // xor edx, edx
    buf_emit_bytes(&gen->code, 6, 0x41, 0xB8, 0x00, 0x80, 0, 0);  // mov r8d, 0x8000
    x64_emit_call_import(gen, X64_IMPORT_VIRTUAL_FREE);
}

void x64_windows_memory(X64Gen* gen, const RuntimeTexts* texts) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_OS_MEM_GET] = c->length;
    buf_emit_bytes(c, 5, 0x53, 0x48, 0x8D, 0x58, 0x10);           // push rbx; lea rbx, [rax+16]
    buf_emit_bytes(c, 3, 0x48, 0x39, 0xC3);                       // cmp rbx, rax: the header wrapped
    uint64_t wrapped = x64_emit_jcc_placeholder(gen, X64_CC_B);
    rt_win_frame(gen, 0x20);
    emit_virtual_alloc(gen, X64_RBX, 0);
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    uint64_t refused = rt_jump8(gen, X64_CC_E);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0x18);                       // mov [rax], rbx
    buf_emit_bytes(c, 4, 0x48, 0x83, 0xC0, 0x10);                 // add rax, 16
    buf_emit_bytes(c, 2, 0x5B, 0xC3);                             // pop rbx; ret
    x64_patch_rel32(gen, wrapped);
    rt_patch8(gen, refused);
    rt_report(gen, texts->out_of_memory, 93, gen->rt[RT_FAIL]);

    gen->rt[RT_OS_MEM_PUT] = c->length;
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    uint64_t none = rt_jump8(gen, X64_CC_E);
    rt_win_frame(gen, 0x20);
    buf_emit_bytes(c, 4, 0x48, 0x8D, 0x48, 0xF0);                 // lea rcx, [rax-16]
    emit_virtual_free(gen);
    rt_win_frame_end(gen);
    rt_patch8(gen, none);
    buf_emit_bytes(c, 1, 0xC3);
}

// RT_CRASH_HANDLER, a vectored exception handler (rcx = the exception pointers): an
// access violation is the invalid-memory-access error; anything else goes on
// to the next handler.
void x64_windows_fault(X64Gen* gen, const RuntimeTexts* texts) {
    ByteBuf* c = &gen->code;
    buf_emit_bytes(c, 3, 0x48, 0x8B, 0x01);                       // mov rax, [rcx] (the record)
    buf_emit_bytes(c, 6, 0x81, 0x38, 0x05, 0x00, 0x00, 0xC0);     // cmp dword [rax], 0xC0000005
    uint64_t violation = rt_jump8(gen, X64_CC_E);
    buf_emit_bytes(c, 3, 0x31, 0xC0, 0xC3);                       // xor eax, eax; ret
    rt_patch8(gen, violation);
    rt_report(gen, texts->invalid_access, 124, gen->rt[RT_FAIL_CRASH]);
}

// ---- threads -------------------------------------------------------------------------

// rax = the current thread's block, through the TLS slot.
static void emit_current_block_rax(X64Gen* gen) {
    rt_load_data(gen, X64_RAX, (int64_t)gen->tls_slot_offset);
    buf_emit_bytes(&gen->code, 4, 0x65, 0x48, 0x8B, 0x00);        // mov rax, gs:[rax]
}

// RT_THREAD_ENTRY(rcx = the new block), the procedure CreateThread starts.
static void emit_thread_entry(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_THREAD_ENTRY] = c->length;
    buf_emit_bytes(c, 4, 0x53, 0x48, 0x89, 0xCB);                 // push rbx; mov rbx, rcx
    rt_store(gen, X64_RBX, X64_BLOCK_SELF, X64_RBX);
    rt_load_data(gen, X64_RAX, (int64_t)gen->tls_slot_offset);
    buf_emit_bytes(c, 4, 0x65, 0x48, 0x89, 0x18);                 // mov gs:[rax], rbx
    rt_load_gs(gen, X64_RAX, 0x1478);                             // the stack's lowest address
    buf_emit_bytes(c, 6, 0x48, 0x05, 0x00, 0x00, 0x08, 0x00);     // add rax, 0x80000
    rt_store(gen, X64_RBX, X64_BLOCK_STACK_LIMIT, X64_RAX);
    buf_emit_bytes(c, 4, 0x48, 0x83, 0xEC, 0x20);                 // sub rsp, 32
    rt_load(gen, X64_RCX, X64_RBX, X64_BLOCK_THREAD_ARG);
    x64_emit_rm(gen, 0, false, false, 0xFF, 1, 2, x64_mem_operand(X64_RBX, -1, 1, X64_BLOCK_THREAD_FN), 0);  // call
    rt_store(gen, X64_RBX, X64_BLOCK_THREAD_RESULT, X64_RAX);
    buf_emit_bytes(c, 4, 0x48, 0x83, 0xC4, 0x20);                 // add rsp, 32
    buf_emit_bytes(c, 4, 0x31, 0xC0, 0x5B, 0xC3);                 // xor eax, eax; pop rbx; ret
}

// RT_THREAD_START(rdi = function, rsi = argument) -> rax = the thread's block.
static void emit_thread_start(X64Gen* gen, int64_t failed_text) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_THREAD_START] = c->length;
    buf_emit_bytes(c, 5, 0x53, 0x41, 0x54, 0x41, 0x55);           // push rbx; push r12; push r13
    buf_emit_bytes(c, 6, 0x49, 0x89, 0xFC, 0x49, 0x89, 0xF5);     // mov r12, rdi; mov r13, rsi
    rt_win_frame(gen, 0x30);
    emit_virtual_alloc(gen, -1, (uint32_t)gen->block_size);
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    uint64_t no_block = x64_emit_jcc_placeholder(gen, X64_CC_E);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xC3);                       // mov rbx, rax
    rt_store(gen, X64_RBX, X64_BLOCK_SELF, X64_RBX);
    rt_store(gen, X64_RBX, X64_BLOCK_THREAD_FN, X64_R12);
    rt_store(gen, X64_RBX, X64_BLOCK_THREAD_ARG, X64_R13);
    emit_current_block_rax(gen);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_THREADS, 1);             // both threads now share the heap
    rt_store_imm(gen, X64_RBX, X64_BLOCK_THREADS, 1);
    rt_load(gen, X64_RAX, X64_RAX, X64_BLOCK_RELEASE);
    rt_store(gen, X64_RBX, X64_BLOCK_RELEASE, X64_RAX);
    rt_store_imm(gen, X64_RBX, X64_BLOCK_TOP_LINE, -1);
    // CreateThread(no security, 8 MiB, RT_THREAD_ENTRY, the block, the size
    // is a reservation, no id).
    buf_emit_bytes(c, 2, 0x31, 0xC9);                             // xor ecx, ecx
    emit_u32_insn(gen, 0xBA, 0x800000);                           // mov edx, 8 MiB
    rt_lea_code(gen, X64_R8, gen->rt[RT_THREAD_ENTRY]);
    buf_emit_bytes(c, 3, 0x49, 0x89, 0xD9);                       // mov r9, rbx
    emit_stack_arg(gen, 32, 0x10000);
    emit_stack_arg(gen, 40, 0);
    x64_emit_call_import(gen, X64_IMPORT_CREATE_THREAD);
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    uint64_t no_thread = x64_emit_jcc_placeholder(gen, X64_CC_E);
    rt_store(gen, X64_RBX, X64_BLOCK_THREAD_ID, X64_RAX);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xD8);                       // mov rax, rbx
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 6, 0x41, 0x5D, 0x41, 0x5C, 0x5B, 0xC3);     // pop r13; pop r12; pop rbx; ret
    x64_patch_rel32(gen, no_block);
    x64_patch_rel32(gen, no_thread);
    rt_report(gen, failed_text, 98, gen->rt[RT_FAIL]);
}

// RT_THREAD_WAIT(rdi = block) -> rax = the thread's result; the handle is
// closed and the block given back.
static void emit_thread_wait(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_THREAD_WAIT] = c->length;
    buf_emit_bytes(c, 3, 0x53, 0x41, 0x54);                       // push rbx; push r12
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xFB);                       // mov rbx, rdi
    rt_win_frame(gen, 0x20);
    rt_load(gen, X64_RCX, X64_RBX, X64_BLOCK_THREAD_ID);
    emit_u32_insn(gen, 0xBA, 0xFFFFFFFF);                         // mov edx, INFINITE
    x64_emit_call_import(gen, X64_IMPORT_WAIT_FOR_OBJECT);
    rt_load(gen, X64_RCX, X64_RBX, X64_BLOCK_THREAD_ID);
    x64_emit_call_import(gen, X64_IMPORT_CLOSE_HANDLE);
    rt_load(gen, X64_R12, X64_RBX, X64_BLOCK_THREAD_RESULT);
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xD9);                       // mov rcx, rbx
    emit_virtual_free(gen);
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 3, 0x4C, 0x89, 0xE0);                       // mov rax, r12
    buf_emit_bytes(c, 4, 0x41, 0x5C, 0x5B, 0xC3);                 // pop r12; pop rbx; ret
}

// RT_THREAD_ADOPT: a block for a thread that came in from outside, its limit
// 64 KiB above the lowest address of its stack.
static void emit_enter_thread(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_THREAD_ADOPT] = c->length;
    rt_win_frame(gen, 0x20);
    emit_virtual_alloc(gen, -1, (uint32_t)gen->block_size);
    buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                       // test rax, rax
    uint64_t refused = rt_jump8(gen, X64_CC_E);
    rt_store(gen, X64_RAX, X64_BLOCK_SELF, X64_RAX);
    rt_load_gs(gen, X64_RCX, 0x1478);
    buf_emit_bytes(c, 7, 0x48, 0x81, 0xC1, 0x00, 0x00, 0x01, 0x00);   // add rcx, 0x10000
    rt_store(gen, X64_RAX, X64_BLOCK_STACK_LIMIT, X64_RCX);
    rt_load_data(gen, X64_RCX, (int64_t)gen->block_offset + X64_BLOCK_RELEASE);
    rt_store(gen, X64_RAX, X64_BLOCK_RELEASE, X64_RCX);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_TOP_LINE, -2);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_THREADS, 1);
    rt_load_data(gen, X64_RCX, (int64_t)gen->tls_slot_offset);
    buf_emit_bytes(c, 4, 0x65, 0x48, 0x89, 0x01);                 // mov gs:[rcx], rax
    rt_patch8(gen, refused);
    rt_win_frame_end(gen);
    buf_emit_bytes(c, 1, 0xC3);
}

void x64_windows_threads(X64Gen* gen, int64_t thread_failed) {
    emit_thread_entry(gen);
    emit_thread_start(gen, thread_failed);
    emit_thread_wait(gen);
    emit_enter_thread(gen);
}
