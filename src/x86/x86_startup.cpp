// The start-up code of x86-32 programs, the program's first instruction: it
// records what the loader or the operating system hands over (a freestanding
// loader's eax and ebx, the Linux argument and environment words, the Windows
// command line), sets up the x87 control word, the stack limit that checked
// prologues compare against, the release flag and the OS kind, and installs
// the handler of invalid memory accesses.
#include "codegen/backend.h"
#include "x86/x86_runtime_parts.h"

// Linux system calls and limits of i386.
enum : uint32_t {
    SYS_UGETRLIMIT = 191, SYS_RT_SIGACTION = 174, RLIMIT_STACK = 3, SIGSEGV = 11, SIGBUS = 7,
};

// The stack size counted when the soft limit is 1 GiB or more (or infinite),
// and on Windows (the image's stack reserve).
constexpr uint32_t DEFAULT_STACK = 0x800000;
// The most that is kept below the stack limit for the error report and the
// system; a small stack keeps half of itself.
constexpr uint32_t STACK_RESERVE = 0x80000;

static uint64_t data_word(X86Gen* gen, uint64_t size, uint64_t value) {
    static const uint8_t zeros[8] = {0};
    buf_append(&gen->data, zeros, (8 - gen->data.length % 8) % 8);
    uint64_t offset = gen->data.length;
    for (uint64_t i = 0; i < size; i++) {
        uint8_t byte = i < 8 ? (uint8_t)(value >> (8 * i)) : 0;
        buf_append(&gen->data, &byte, 1);
    }
    return offset;
}

static void set_release_flag(X86Gen* gen) {
    if (!gen->release) return;
    x86_emit_mov_imm32(gen, X86_EAX, 1);
    x86_rt_store_data(gen, (int64_t)gen->block + 16, X86_EAX);
}

// With eax = the stack size: the limit lies that far below esp, less a
// reserve of half the size, at most 512 KiB.
static void set_stack_limit(X86Gen* gen) {
    x86_rt_bytes(gen, {0x89, 0xC1, 0xD1, 0xE9});                 // mov ecx, eax; shr ecx, 1
    x86_emit_alu_imm(gen, 7, X86_ECX, STACK_RESERVE);            // cmp ecx, 0x80000
    uint64_t small = x86_emit_jcc(gen, X86_CC_BE);
    x86_emit_mov_imm32(gen, X86_ECX, STACK_RESERVE);
    x86_patch_rel32_here(gen, small);
    x86_rt_bytes(gen, {0x29, 0xC8});                             // sub eax, ecx
    x86_rt_bytes(gen, {0x89, 0xE1, 0x29, 0xC1});                 // mov ecx, esp; sub ecx, eax
    x86_rt_store_data(gen, (int64_t)gen->stack_limit, X86_ECX);
}

static void emit_freestanding(X86Gen* gen, uint64_t control_word) {
    uint64_t stack = gen->stack_size;
    x86_rt_bytes(gen, {0xFC});                                   // cld
    x86_rt_store_data(gen, (int64_t)gen->boot_values, X86_EAX);
    x86_rt_store_data(gen, (int64_t)gen->boot_values + 8, X86_EBX);
    x86_rt_bytes(gen, {0xBC});                                   // mov esp, the stack's top
    x86_add_data_fixup(gen, X86_STACK_AREA_BASE + (int64_t)stack);
    // In ring 0, the FPU and SSE are switched on: CR0.EM off, CR0.MP on,
    // CR4.OSFXSR and CR4.OSXMMEXCPT on.
    x86_rt_bytes(gen, {0x8C, 0xC8, 0xA8, 0x03, 0x75, 0x17});     // mov eax, cs; test al, 3; jnz over
    x86_rt_bytes(gen, {0x0F, 0x20, 0xC0, 0x83, 0xE0, 0xFB, 0x83, 0xC8, 0x02, 0x0F, 0x22, 0xC0});
    x86_rt_bytes(gen, {0x0F, 0x20, 0xE0, 0x0D, 0x00, 0x06, 0x00, 0x00, 0x0F, 0x22, 0xE0});
    x86_rt_bytes(gen, {0xDB, 0xE3, 0xD9, 0x2D});                 // fninit; fldcw [control word]
    x86_add_data_fixup(gen, (int64_t)control_word);
    // The limit: the stack area's bottom plus a quarter of the stack, at most 16 KiB.
    x86_rt_bytes(gen, {0xB9});
    x86_add_data_fixup(gen, X86_STACK_AREA_BASE + (int64_t)(stack < 0x10000 ? stack / 4 : 0x4000));
    x86_rt_store_data(gen, (int64_t)gen->stack_limit, X86_ECX);
    set_release_flag(gen);
    x86_emit_mov_imm32(gen, X86_EAX, 2);
    x86_rt_store_data(gen, (int64_t)gen->os_data + X86_OS_KIND, X86_EAX);
}

static void emit_windows(X86Gen* gen, uint64_t control_word) {
    x86_rt_bytes(gen, {0xD9, 0x2D});                             // fldcw [control word]
    x86_add_data_fixup(gen, (int64_t)control_word);
    x86_rt_call_import(gen, X86_IMPORT_GET_COMMAND_LINE);
    x86_rt_store_data(gen, (int64_t)gen->os_data + X86_OS_ARGS, X86_EAX);
    x86_emit_mov_imm32(gen, X86_EAX, 1);
    x86_rt_store_data(gen, (int64_t)gen->os_data + X86_OS_KIND, X86_EAX);
    set_release_flag(gen);
    x86_emit_mov_imm32(gen, X86_EAX, DEFAULT_STACK);
    set_stack_limit(gen);
    // AddVectoredExceptionHandler(1, RT_CRASH_HANDLER): first in the list.
    x86_rt_bytes(gen, {0x68});
    x86_add_code_fixup(gen, gen->rt[RT_CRASH_HANDLER]);
    x86_rt_bytes(gen, {0x68, 0x01, 0x00, 0x00, 0x00});
    x86_rt_call_import(gen, X86_IMPORT_ADD_VECTORED_HANDLER);
}

// esp points at argc, the argument pointers, a null word, the environment
// pointers and a null word.
static void emit_linux(X86Gen* gen, uint64_t control_word) {
    uint64_t rlimit = data_word(gen, 8, 0);
    uint64_t sigaction = data_word(gen, 20, 0);
    x86_rt_bytes(gen, {0xD9, 0x2D});                             // fldcw [control word]
    x86_add_data_fixup(gen, (int64_t)control_word);
    // edx = the word index of the environment's terminating null.
    x86_rt_bytes(gen, {0x89, 0xE6, 0x8B, 0x0E, 0x8D, 0x51, 0x02}); // mov esi, esp; mov ecx, [esi]; lea edx, [ecx+2]
    uint64_t scan = gen->code.length;
    x86_rt_bytes(gen, {0x83, 0x3C, 0x96, 0x00});                 // cmp dword [esi+edx*4], 0
    uint64_t found = x86_emit_jcc(gen, X86_CC_E);
    x86_rt_bytes(gen, {0x42});                                   // inc edx
    x86_emit_jmp_to(gen, scan);
    x86_patch_rel32_here(gen, found);
    // A table of ebx + 1 entries of 8 bytes, entry k holding the k-th word.
    x86_rt_bytes(gen, {0x89, 0xD3, 0x8D, 0x04, 0xDD, 0x08, 0x00, 0x00, 0x00}); // mov ebx, edx; lea eax, [ebx*8+8]
    x86_rt_bytes(gen, {0x31, 0xD2});                             // xor edx, edx
    x86_emit_call_runtime(gen, gen->rt[RT_ALLOC]);
    x86_rt_bytes(gen, {0x89, 0xC7, 0x31, 0xD2});                 // mov edi, eax; xor edx, edx
    uint64_t copy = gen->code.length;
    x86_rt_bytes(gen, {0x39, 0xDA});                             // cmp edx, ebx
    uint64_t copied = x86_emit_jcc(gen, X86_CC_A);
    x86_rt_bytes(gen, {0x8B, 0x04, 0x96, 0x89, 0x04, 0xD7, 0x42}); // mov eax, [esi+edx*4]; mov [edi+edx*8], eax; inc edx
    x86_emit_jmp_to(gen, copy);
    x86_patch_rel32_here(gen, copied);
    x86_rt_store_data(gen, (int64_t)gen->os_data + X86_OS_ARGS, X86_EDI);
    set_release_flag(gen);
    // The stack size: the soft limit of RLIMIT_STACK.
    x86_rt_bytes(gen, {0x53});                                   // push ebx
    x86_emit_mov_imm32(gen, X86_EAX, SYS_UGETRLIMIT);
    x86_emit_mov_imm32(gen, X86_EBX, RLIMIT_STACK);
    x86_rt_mov_address(gen, X86_ECX, (int64_t)rlimit);
    x86_rt_bytes(gen, {0xCD, 0x80, 0x5B});                       // int 0x80; pop ebx
    x86_rt_load_data(gen, X86_EAX, (int64_t)rlimit);
    x86_emit_alu_imm(gen, 7, X86_EAX, 0x40000000);               // cmp eax, 1 GiB
    uint64_t keep = x86_emit_jcc(gen, X86_CC_B);
    x86_emit_mov_imm32(gen, X86_EAX, DEFAULT_STACK);
    x86_patch_rel32_here(gen, keep);
    set_stack_limit(gen);
    // SIGSEGV and SIGBUS go to RT_CRASH_HANDLER.
    x86_rt_bytes(gen, {0xB8});
    x86_add_code_fixup(gen, gen->rt[RT_CRASH_HANDLER]);
    x86_rt_store_data(gen, (int64_t)sigaction, X86_EAX);
    x86_rt_bytes(gen, {0x53, 0x56});                             // push ebx; push esi
    for (uint32_t signal : {SIGSEGV, SIGBUS}) {
        x86_emit_mov_imm32(gen, X86_EAX, SYS_RT_SIGACTION);
        x86_emit_mov_imm32(gen, X86_EBX, signal);
        x86_rt_mov_address(gen, X86_ECX, (int64_t)sigaction);
        x86_rt_bytes(gen, {0x31, 0xD2});                         // xor edx, edx
        x86_emit_mov_imm32(gen, X86_ESI, 8);
        x86_rt_bytes(gen, {0xCD, 0x80});
    }
    x86_rt_bytes(gen, {0x5E, 0x5B});                             // pop esi; pop ebx
}

uint64_t x86_emit_startup(X86Gen* gen) {
    uint64_t entry = gen->code.length;
    // The x87 control word for 64-bit precision, rounding to nearest.
    uint64_t control_word = data_word(gen, 8, 0x037F);
    if (gen->freestanding)
        emit_freestanding(gen, control_word);
    else if (gen->windows)
        emit_windows(gen, control_word);
    else
        emit_linux(gen, control_word);
    return entry;
}
