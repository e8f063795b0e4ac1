// The start-up code of x86-64 programs, the first code that runs: it makes the
// main RuntimeBlock reachable (gs, a TLS slot, or the static block), fills the
// runtime header, sets the stack limit and installs the crash handler. The
// top-level code follows it.
#include <initializer_list>

#include "codegen/backend.h"
#include "x64/x64_runtime_parts.h"

// Zeroed room in the data section (8-aligned); its offset.
static int64_t place_zeros(X64Gen* gen, uint32_t count) {
    static const char zeros[32] = {0};
    return rt_place_text(gen, zeros, count);
}

// The seven primitive addresses of the runtime header, so that code can
// find them from the data section.
static void emit_primitive_table(X64Gen* gen) {
    for (int k = 0; k < RT_PRIMITIVE_TABLE_SIZE; k++) {
        rt_lea_code(gen, X64_RAX, gen->rt[rt_primitive_table[k]]);
        rt_store_data(gen, X64_DATA_PRIMITIVES + 8 * k, X64_RAX);
    }
}

static void emit_release_flag(X64Gen* gen) {
    if (!gen->release) return;
    x64_emit_load_runtime_block(gen, X64_RCX);
    rt_store_imm(gen, X64_RCX, X64_BLOCK_RELEASE, 1);
}

// With rax = the stack size S the thread may use from its entry stack
// pointer: the lowest stack address is rsp - S, and the limit lies a margin
// M above it, M = min(512 KiB, S / 2). With a stack of 1 MiB or more that is
// the full 512 KiB; a smaller stack still leaves half of itself to the
// program, so the limit always stays below rsp.
static void emit_stack_bounds(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xC2);                       // mov rdx, rax
    buf_emit_bytes(c, 3, 0x48, 0xD1, 0xEA);                       // shr rdx, 1
    buf_emit_bytes(c, 5, 0xB9, 0x00, 0x00, 0x08, 0x00);           // mov ecx, 0x80000
    buf_emit_bytes(c, 3, 0x48, 0x39, 0xCA);                       // cmp rdx, rcx
    buf_emit_bytes(c, 4, 0x48, 0x0F, 0x47, 0xD1);                 // cmova rdx, rcx
    buf_emit_bytes(c, 3, 0x48, 0x89, 0xE1);                       // mov rcx, rsp
    buf_emit_bytes(c, 3, 0x48, 0x29, 0xC1);                       // sub rcx, rax
    x64_emit_load_runtime_block(gen, X64_RAX);
    rt_store(gen, X64_RAX, X64_BLOCK_STACK_LOW, X64_RCX);
    buf_emit_bytes(c, 3, 0x48, 0x01, 0xD1);                       // add rcx, rdx
    rt_store(gen, X64_RAX, X64_BLOCK_STACK_LIMIT, X64_RCX);
    rt_store_imm(gen, X64_RAX, X64_BLOCK_STACK_HIGH, -1);
}

static void emit_linux_startup(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    int64_t block = (int64_t)gen->block_offset;
    rt_lea_data(gen, X64_RAX, block);
    rt_store_data(gen, block + X64_BLOCK_SELF, X64_RAX);
    buf_emit_bytes(c, 3, 0x49, 0x89, 0xE4);                       // mov r12, rsp
    buf_emit_bytes(c, 5, 0xB8, 0x9E, 0, 0, 0);                    // mov eax, 158 (arch_prctl)
    buf_emit_bytes(c, 5, 0xBF, 0x01, 0x10, 0, 0);                 // mov edi, 0x1001 (ARCH_SET_GS)
    rt_lea_data(gen, X64_RSI, block);
    buf_emit_bytes(c, 2, 0x0F, 0x05);
    rt_store_data(gen, X64_DATA_ARGS, X64_R12);                   // argc, argv, environment
    emit_release_flag(gen);
    emit_primitive_table(gen);

    // The soft stack limit; 8 MiB when it is 1 GiB or more, or unlimited.
    int64_t limit = place_zeros(gen, 16);
    buf_emit_bytes(c, 5, 0xBF, 3, 0, 0, 0);                       // mov edi, 3 (RLIMIT_STACK)
    rt_lea_data(gen, X64_RSI, limit);
    buf_emit_bytes(c, 7, 0xB8, 97, 0, 0, 0, 0x0F, 0x05);          // getrlimit
    rt_load_data(gen, X64_RAX, limit);
    x64_emit_mov_rcx_imm64(gen, 0x40000000);
    buf_emit_bytes(c, 3, 0x48, 0x39, 0xC8);                       // cmp rax, rcx
    buf_emit_bytes(c, 2, 0x72, 0x05);                             // jb +5
    buf_emit_bytes(c, 5, 0xB8, 0x00, 0x00, 0x80, 0x00);           // mov eax, 0x800000
    emit_stack_bounds(gen);

    // SIGSEGV and SIGBUS go to RT_CRASH_HANDLER: handler, SA_RESTORER, restorer, mask.
    int64_t action = place_zeros(gen, 32);
    rt_lea_code(gen, X64_RAX, gen->rt[RT_CRASH_HANDLER]);
    rt_store_data(gen, action, X64_RAX);
    rt_store_data(gen, action + 16, X64_RAX);
    buf_emit_bytes(c, 5, 0xB8, 0x00, 0x00, 0x00, 0x04);           // mov eax, 0x4000000
    rt_store_data(gen, action + 8, X64_RAX);
    for (int signal : {11, 7}) {
        buf_emit_bytes(c, 5, 0xB8, 13, 0, 0, 0);                  // mov eax, 13 (rt_sigaction)
        buf_emit_bytes(c, 5, 0xBF, signal, 0, 0, 0);              // mov edi, signal
        rt_lea_data(gen, X64_RSI, action);
        buf_emit_bytes(c, 2, 0x31, 0xD2);                         // xor edx, edx (no old action)
        buf_emit_bytes(c, 6, 0x41, 0xBA, 8, 0, 0, 0);             // mov r10d, 8 (mask size)
        buf_emit_bytes(c, 2, 0x0F, 0x05);
    }
}

// A call of a KERNEL32 function with no stack arguments, in a frame of its own.
static void emit_windows_call(X64Gen* gen, int32_t import) {
    rt_win_frame(gen, 0x20);
    x64_emit_call_import(gen, import);
    rt_win_frame_end(gen);
}

static void emit_windows_startup(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    int64_t block = (int64_t)gen->block_offset;
    rt_lea_data(gen, X64_RAX, block);
    rt_store_data(gen, block + X64_BLOCK_SELF, X64_RAX);
    // A TLS slot of the thread environment block holds each thread's block;
    // an index of 64 or more has no slot there, and the program ends with 3.
    emit_windows_call(gen, X64_IMPORT_TLS_ALLOC);
    buf_emit_bytes(c, 3, 0x83, 0xF8, 0x40);                       // cmp eax, 64
    buf_emit_bytes(c, 2, 0x72, 0x0A);                             // jb +10
    buf_emit_bytes(c, 5, 0xBF, 3, 0, 0, 0);                       // mov edi, 3
    x64_emit_call_runtime(gen, gen->rt[RT_EXIT]);
    buf_emit_bytes(c, 2, 0x89, 0xC0);                             // mov eax, eax: the index is 32 bits
    buf_emit_bytes(c, 8, 0x48, 0x8D, 0x04, 0xC5, 0x80, 0x14, 0x00, 0x00);   // lea rax, [rax*8+0x1480]
    rt_store_data(gen, (int64_t)gen->tls_slot_offset, X64_RAX);
    rt_lea_data(gen, X64_RCX, block);
    buf_emit_bytes(c, 4, 0x65, 0x48, 0x89, 0x08);                 // mov gs:[rax], rcx
    emit_windows_call(gen, X64_IMPORT_GET_COMMAND_LINE);
    rt_store_data(gen, X64_DATA_ARGS, X64_RAX);
    buf_emit_bytes(c, 5, 0xB8, 1, 0, 0, 0);                       // mov eax, 1 (Windows)
    rt_store_data(gen, X64_DATA_TARGET_KIND, X64_RAX);
    emit_release_flag(gen);
    emit_primitive_table(gen);
    buf_emit_bytes(c, 5, 0xB8, 0x00, 0x00, 0x80, 0x00);           // mov eax, 0x800000: an 8 MiB stack
    emit_stack_bounds(gen);
    // AddVectoredExceptionHandler(1, RT_CRASH_HANDLER): first in the chain.
    rt_win_frame(gen, 0x20);
    buf_emit_bytes(c, 5, 0xB9, 1, 0, 0, 0);                       // mov ecx, 1
    rt_lea_code(gen, X64_RDX, gen->rt[RT_CRASH_HANDLER]);
    x64_emit_call_import(gen, X64_IMPORT_ADD_VECTORED_HANDLER);
    rt_win_frame_end(gen);
}

static void emit_freestanding_startup(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    int64_t boot = (int64_t)gen->boot_offset;
    rt_store_data(gen, boot + 8, X64_RDI);                        // what the loader handed over
    rt_store_data(gen, boot, X64_RSI);
    buf_emit_bytes(c, 1, 0xFC);                                   // cld
    // The stack lies just past the image.
    rt_lea_data(gen, X64_RSP, (int64_t)(X64_IMAGE_END_BASE + gen->stack_size));
    // In ring 0: clear CR0.EM, set CR0.MP, and set CR4.OSFXSR and
    // CR4.OSXMMEXCPT, which enables SSE.
    buf_emit_bytes(c, 6, 0x8C, 0xC8, 0xA8, 0x03, 0x75, 0x18);     // mov eax, cs; test al, 3; jne +24
    buf_emit_bytes(c, 3, 0x0F, 0x20, 0xC0);                       // mov rax, cr0
    buf_emit_bytes(c, 4, 0x66, 0x25, 0xFB, 0xFF);                 // and ax, 0xFFFB
    buf_emit_bytes(c, 4, 0x66, 0x83, 0xC8, 0x02);                 // or ax, 2
    buf_emit_bytes(c, 3, 0x0F, 0x22, 0xC0);                       // mov cr0, rax
    buf_emit_bytes(c, 3, 0x0F, 0x20, 0xE0);                       // mov rax, cr4
    buf_emit_bytes(c, 4, 0x66, 0x0D, 0x00, 0x06);                 // or ax, 0x600
    buf_emit_bytes(c, 3, 0x0F, 0x22, 0xE0);                       // mov cr4, rax
    buf_emit_bytes(c, 2, 0xDB, 0xE3);                             // fninit
    uint64_t margin = gen->stack_size < 0x10000 ? gen->stack_size / 4 : 0x4000;
    rt_lea_data(gen, X64_RAX, (int64_t)(X64_IMAGE_END_BASE + margin));
    rt_lea_data(gen, X64_RCX, (int64_t)gen->block_offset);
    rt_store(gen, X64_RCX, X64_BLOCK_STACK_LIMIT, X64_RAX);
    emit_release_flag(gen);
    buf_emit_bytes(c, 5, 0xB8, 2, 0, 0, 0);                       // mov eax, 2 (freestanding)
    rt_store_data(gen, X64_DATA_TARGET_KIND, X64_RAX);
    emit_primitive_table(gen);
}

// A program that calls code from outside shares its heap with whatever
// threads that code runs from the start; the main block is data. Only the
// imports the program's code really calls count: the runtime's own KERNEL32
// imports and the C library's exit run no code of that kind.
void x64_mark_outside_threads(X64Gen* gen) {
    if (gen->target == 2) return;
    int64_t imports = (int64_t)gen->imports.count;
    if (gen->target == 1) imports -= X64_KERNEL32_IMPORT_COUNT;
    if (gen->exit_import >= 0) imports -= 1;
    bool outside = gen->has_static_libs || imports > 0;
    uint64_t at = gen->block_offset + X64_BLOCK_THREADS;
    if (outside && at + 8 <= gen->data.length) gen->data.data[at] = 1;
}

uint64_t x64_emit_startup(X64Gen* gen) {
    uint64_t entry = gen->code.length;
    switch (gen->target) {
        case 0: emit_linux_startup(gen); break;
        case 1: emit_windows_startup(gen); break;
        default: emit_freestanding_startup(gen); break;
    }
    return entry;
}
