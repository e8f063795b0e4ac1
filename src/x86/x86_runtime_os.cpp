// The x86-32 runtime routines that differ by target: writing, the exit, the
// operating system's memory, the primitives behind the runtime source, and
// the handler of invalid memory accesses. Linux is reached through int 0x80,
// Windows through the KERNEL32.dll imports 0 to 9, and a freestanding program
// through its own system_write, system_exit, system_alloc and system_free
// (each only when the program defines it).
#include "codegen/backend.h"
#include "codegen/runtime_common.h"
#include "x86/x86_runtime_parts.h"

// Linux system calls of i386.
enum : uint32_t {
    SYS_EXIT_GROUP = 252, SYS_WRITE = 4, SYS_READ = 3, SYS_OPEN = 5, SYS_CLOSE = 6, SYS_MMAP2 = 192,
    SYS_MUNMAP = 91,
};

// ---- RT_WRITE: edi stream (1 standard output, 2 standard error), esi bytes, edx count --

void x86_rt_emit_write(X86Gen* gen) {
    gen->rt[RT_WRITE] = gen->code.length;
    if (gen->freestanding) {
        int32_t system_write = x86_rt_function(gen, "system_write");
        if (system_write >= 0) {
            // system_write(stream, bytes, count): three 8-byte argument slots.
            x86_rt_bytes(gen, {0x53, 0x56, 0x57, 0x55});         // push ebx; push esi; push edi; push ebp
            x86_rt_bytes(gen, {0x6A, 0x00, 0x57, 0x6A, 0x00, 0x56, 0x6A, 0x00, 0x52});
            x86_emit_call_function(gen, system_write);
            x86_emit_add_esp(gen, 24);
            x86_rt_bytes(gen, {0x5D, 0x5F, 0x5E, 0x5B});         // pop ebp; pop edi; pop esi; pop ebx
        }
        x86_rt_bytes(gen, {0xC3});
        return;
    }
    if (gen->windows) {
        // WriteFile(GetStdHandle(-11 or -12), esi, edx, &written, 0).
        x86_rt_bytes(gen, {0x55, 0x89, 0xE5});                   // push ebp; mov ebp, esp
        x86_emit_sub_esp(gen, 4);
        x86_rt_bytes(gen, {0x56, 0x52});                         // push esi; push edx
        x86_emit_alu_imm(gen, 7, X86_EDI, 1);                    // cmp edi, 1
        x86_emit_mov_imm32(gen, X86_EAX, (uint32_t)-11);
        uint64_t output = x86_emit_jcc(gen, X86_CC_E);
        x86_emit_mov_imm32(gen, X86_EAX, (uint32_t)-12);
        x86_patch_rel32_here(gen, output);
        x86_rt_bytes(gen, {0x50});                               // push eax
        x86_rt_call_import(gen, X86_IMPORT_GET_STD_HANDLE);
        x86_rt_bytes(gen, {0x6A, 0x00, 0x8D, 0x4D, 0xFC, 0x51}); // push 0; lea ecx, [ebp-4]; push ecx
        x86_rt_bytes(gen, {0xFF, 0x75, 0xF4, 0xFF, 0x75, 0xF8, 0x50});   // push [ebp-12]; push [ebp-8]; push eax
        x86_rt_call_import(gen, X86_IMPORT_WRITE_FILE);
        x86_rt_bytes(gen, {0x5A, 0x5E, 0x89, 0xEC, 0x5D, 0xC3}); // pop edx; pop esi; mov esp, ebp; pop ebp; ret
        return;
    }
    x86_rt_bytes(gen, {0x53, 0x89, 0xFB, 0x89, 0xF1});           // push ebx; mov ebx, edi; mov ecx, esi
    x86_emit_mov_imm32(gen, X86_EAX, SYS_WRITE);
    x86_rt_bytes(gen, {0xCD, 0x80, 0x5B, 0xC3});                 // int 0x80; pop ebx; ret
}

// ---- RT_EXIT: edi status ------------------------------------------------------------

void x86_rt_emit_exit(X86Gen* gen) {
    gen->rt[RT_EXIT] = gen->code.length;
    if (gen->freestanding) {
        int32_t system_exit = x86_rt_function(gen, "system_exit");
        if (system_exit >= 0) {
            x86_rt_bytes(gen, {0x6A, 0x00, 0x57});               // push 0; push edi
            x86_emit_call_function(gen, system_exit);
            x86_emit_add_esp(gen, 8);
        }
        emit_halt_forever(&gen->code);
        return;
    }
    if (gen->exit_import >= 0 || gen->windows) {
        // The C library's exit flushes its buffers; else ExitProcess.
        x86_rt_bytes(gen, {0x57});                               // push edi
        x86_rt_call_import(gen, gen->exit_import >= 0 ? gen->exit_import : X86_IMPORT_EXIT_PROCESS);
        return;
    }
    x86_rt_bytes(gen, {0x89, 0xFB});                             // mov ebx, edi
    x86_emit_mov_imm32(gen, X86_EAX, SYS_EXIT_GROUP);
    x86_rt_bytes(gen, {0xCD, 0x80});
}

// ---- RT_ALLOC: edx:eax size -> eax block; RT_DEALLOC: eax block -----------------------

// Every block is preceded by 16 bytes whose first word holds the size of the
// whole mapping, header included.
void x86_rt_emit_alloc(X86Gen* gen, const RuntimeTexts* texts) {
    U64Vec failures{};
    gen->rt[RT_ALLOC] = gen->code.length;
    x86_rt_bytes(gen, {0x85, 0xD2});                             // test edx, edx
    u64vec_push(&failures, x86_emit_jcc(gen, X86_CC_NE));
    x86_emit_alu_imm(gen, 7, X86_EAX, 0xFFFFFFE0);               // cmp eax, 0xFFFFFFE0
    u64vec_push(&failures, x86_emit_jcc(gen, X86_CC_A));
    x86_rt_bytes(gen, {0x53, 0x56, 0x57, 0x55});                 // push ebx; push esi; push edi; push ebp
    x86_rt_bytes(gen, {0x8D, 0x48, 0x10, 0x51});                 // lea ecx, [eax+16]; push ecx
    if (gen->freestanding) {
        int32_t system_alloc = x86_rt_function(gen, "system_alloc");
        if (system_alloc >= 0) {
            x86_rt_bytes(gen, {0x6A, 0x00, 0x51});               // push 0; push ecx
            x86_emit_call_function(gen, system_alloc);
            x86_emit_add_esp(gen, 8);
            x86_rt_bytes(gen, {0x8B, 0x0C, 0x24, 0x85, 0xC0});   // mov ecx, [esp]; test eax, eax
            uint64_t got = x86_emit_jcc(gen, X86_CC_NE);
            x86_rt_bytes(gen, {0x59});                           // pop ecx
            u64vec_push(&failures, x86_rt_jmp_forward(gen));
            x86_patch_rel32_here(gen, got);
            // Clears the usable bytes (mmap and VirtualAlloc memory already is).
            x86_rt_bytes(gen, {0x50, 0x8D, 0x78, 0x10, 0x8D, 0x49, 0xF0});   // push eax; lea edi, [eax+16]; lea ecx, [ecx-16]
            x86_rt_bytes(gen, {0x31, 0xC0, 0xF3, 0xAA, 0x58, 0x59});         // xor eax, eax; rep stosb; pop eax; pop ecx
        } else {
            x86_rt_report(gen, texts->freestanding_memory, texts->freestanding_memory_length, gen->rt[RT_FAIL]);
        }
    } else if (gen->windows) {
        // VirtualAlloc(0, ecx, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE).
        x86_rt_bytes(gen, {0x6A, 0x04});
        x86_rt_push_imm(gen, 0x3000);
        x86_rt_bytes(gen, {0x51, 0x6A, 0x00});                   // push ecx; push 0
        x86_rt_call_import(gen, X86_IMPORT_VIRTUAL_ALLOC);
        x86_rt_bytes(gen, {0x59, 0x85, 0xC0});                   // pop ecx; test eax, eax
        u64vec_push(&failures, x86_emit_jcc(gen, X86_CC_E));
    } else {
        // mmap2(0, ecx, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0).
        x86_rt_bytes(gen, {0x31, 0xDB});                         // xor ebx, ebx
        x86_emit_mov_imm32(gen, X86_EDX, 3);
        x86_emit_mov_imm32(gen, X86_ESI, 0x22);
        x86_emit_mov_imm32(gen, X86_EDI, 0xFFFFFFFF);
        x86_rt_bytes(gen, {0x31, 0xED});                         // xor ebp, ebp
        x86_emit_mov_imm32(gen, X86_EAX, SYS_MMAP2);
        x86_rt_bytes(gen, {0xCD, 0x80, 0x59});                   // int 0x80; pop ecx
        x86_emit_alu_imm(gen, 7, X86_EAX, 0xFFFFF000);           // cmp eax, -4096
        u64vec_push(&failures, x86_emit_jcc(gen, X86_CC_A));
    }
    x86_rt_bytes(gen, {0x89, 0x08});                             // mov [eax], ecx
    x86_emit_alu_imm(gen, 0, X86_EAX, 16);                       // add eax, 16
    x86_rt_bytes(gen, {0x5D, 0x5F, 0x5E, 0x5B, 0xC3});           // pop ebp; pop edi; pop esi; pop ebx; ret
    x86_patch_list_here(gen, &failures);
    x86_rt_report(gen, texts->out_of_memory, RUNTIME_TEXT_LENGTH(runtime_text_out_of_memory), gen->rt[RT_FAIL]);
}

void x86_rt_emit_free(X86Gen* gen) {
    gen->rt[RT_DEALLOC] = gen->code.length;
    x86_rt_bytes(gen, {0x85, 0xC0});                             // test eax, eax
    uint64_t null = x86_emit_jcc(gen, X86_CC_E);
    if (gen->freestanding) {
        int32_t system_free = x86_rt_function(gen, "system_free");
        if (system_free >= 0) {
            x86_rt_bytes(gen, {0x53, 0x56, 0x57, 0x55});         // push ebx; push esi; push edi; push ebp
            x86_rt_bytes(gen, {0x8D, 0x40, 0xF0, 0x6A, 0x00, 0x50});   // lea eax, [eax-16]; push 0; push eax
            x86_emit_call_function(gen, system_free);
            x86_emit_add_esp(gen, 8);
            x86_rt_bytes(gen, {0x5D, 0x5F, 0x5E, 0x5B});         // pop ebp; pop edi; pop esi; pop ebx
        }
    } else if (gen->windows) {
        // VirtualFree(block - 16, 0, MEM_RELEASE).
        x86_rt_push_imm(gen, 0x8000);
        x86_rt_bytes(gen, {0x6A, 0x00, 0x8D, 0x48, 0xF0, 0x51}); // push 0; lea ecx, [eax-16]; push ecx
        x86_rt_call_import(gen, X86_IMPORT_VIRTUAL_FREE);
    } else {
        x86_rt_bytes(gen, {0x53, 0x8D, 0x58, 0xF0, 0x8B, 0x0B}); // push ebx; lea ebx, [eax-16]; mov ecx, [ebx]
        x86_emit_mov_imm32(gen, X86_EAX, SYS_MUNMAP);
        x86_rt_bytes(gen, {0xCD, 0x80, 0x5B});                   // int 0x80; pop ebx
    }
    x86_patch_rel32_here(gen, null);
    x86_rt_bytes(gen, {0xC3});
}

// ---- the primitives: __os_write, __os_read, __os_open, __os_close, __os_std ------------
//
// Own calling convention: 8-byte argument slots, the first argument farthest
// from the return address ([esp+4] is the last one); the result in edx:eax.

// A Linux system call with up to three arguments from the slots.
static void linux_primitive(X86Gen* gen, uint32_t number, int arguments, bool large_file) {
    x86_rt_bytes(gen, {0x53});                                   // push ebx
    if (arguments == 3) {
        x86_rt_bytes(gen, {0x8B, 0x5C, 0x24, 0x18});             // mov ebx, [esp+24]
        x86_rt_bytes(gen, {0x8B, 0x4C, 0x24, 0x10});             // mov ecx, [esp+16]
        x86_rt_bytes(gen, {0x8B, 0x54, 0x24, 0x08});             // mov edx, [esp+8]
    } else {
        x86_rt_bytes(gen, {0x8B, 0x5C, 0x24, 0x08});             // mov ebx, [esp+8]
    }
    if (large_file) x86_emit_alu_imm(gen, 1, X86_ECX, 0x8000);   // or ecx, O_LARGEFILE
    x86_emit_mov_imm32(gen, X86_EAX, number);
    x86_rt_bytes(gen, {0xCD, 0x80, 0x5B, 0x99, 0xC3});           // int 0x80; pop ebx; cdq; ret
}

// WriteFile or ReadFile of (handle, pointer, count); the bytes moved.
static void windows_transfer(X86Gen* gen, int32_t import_index) {
    x86_rt_bytes(gen, {0x55, 0x89, 0xE5});                       // push ebp; mov ebp, esp
    x86_emit_sub_esp(gen, 4);
    x86_rt_bytes(gen, {0xC7, 0x45, 0xFC, 0x00, 0x00, 0x00, 0x00}); // mov dword [ebp-4], 0
    x86_rt_bytes(gen, {0x6A, 0x00, 0x8D, 0x45, 0xFC, 0x50});     // push 0; lea eax, [ebp-4]; push eax
    x86_rt_bytes(gen, {0xFF, 0x75, 0x08, 0xFF, 0x75, 0x10, 0xFF, 0x75, 0x18});   // push count, pointer, handle
    x86_rt_call_import(gen, import_index);
    x86_rt_bytes(gen, {0x8B, 0x45, 0xFC, 0x31, 0xD2});           // mov eax, [ebp-4]; xor edx, edx
    x86_rt_bytes(gen, {0x89, 0xEC, 0x5D, 0xC3});                 // mov esp, ebp; pop ebp; ret
}

void x86_rt_emit_primitives(X86Gen* gen) {
    if (gen->freestanding) {
        gen->rt[RT_OS_WRITE] = gen->code.length;                 // the count, after writing
        x86_rt_bytes(gen, {0x53, 0x56, 0x57});                   // push ebx; push esi; push edi
        x86_rt_bytes(gen, {0x8B, 0x7C, 0x24, 0x20, 0x8B, 0x74, 0x24, 0x18});   // mov edi, [esp+32]; mov esi, [esp+24]
        x86_rt_bytes(gen, {0x8B, 0x54, 0x24, 0x10, 0x52});       // mov edx, [esp+16]; push edx
        x86_emit_call_runtime(gen, gen->rt[RT_WRITE]);
        x86_rt_bytes(gen, {0x58, 0x99, 0x5F, 0x5E, 0x5B, 0xC3}); // pop eax; cdq; pop edi; pop esi; pop ebx; ret
        gen->rt[RT_OS_READ] = gen->code.length;                  // nothing to read
        x86_rt_bytes(gen, {0x31, 0xC0, 0x99, 0xC3});
        gen->rt[RT_OS_OPEN] = gen->code.length;                  // no file opens
        x86_emit_mov_imm32(gen, X86_EAX, 0xFFFFFFFF);
        x86_rt_bytes(gen, {0x99, 0xC3});
        gen->rt[RT_OS_CLOSE] = gen->code.length;
        x86_rt_bytes(gen, {0x31, 0xC0, 0x99, 0xC3});
        gen->rt[RT_OS_STD] = gen->code.length;                   // the handle is the number
        x86_rt_bytes(gen, {0x8B, 0x44, 0x24, 0x04, 0x99, 0xC3});
        return;
    }
    if (gen->windows) {
        gen->rt[RT_OS_WRITE] = gen->code.length;
        windows_transfer(gen, X86_IMPORT_WRITE_FILE);
        gen->rt[RT_OS_READ] = gen->code.length;
        windows_transfer(gen, X86_IMPORT_READ_FILE);
        // CreateFileA(path, mode a (access), 3 (share read and write), 0, mode b
        // (disposition), FILE_ATTRIBUTE_NORMAL, 0).
        gen->rt[RT_OS_OPEN] = gen->code.length;
        x86_rt_bytes(gen, {0x55, 0x89, 0xE5, 0x6A, 0x00});       // push ebp; mov ebp, esp; push 0
        x86_rt_push_imm(gen, 0x80);
        x86_rt_bytes(gen, {0xFF, 0x75, 0x08, 0x6A, 0x00, 0x6A, 0x03});   // push [ebp+8]; push 0; push 3
        x86_rt_bytes(gen, {0xFF, 0x75, 0x10, 0xFF, 0x75, 0x18}); // push [ebp+16]; push [ebp+24]
        x86_rt_call_import(gen, X86_IMPORT_CREATE_FILE);
        x86_rt_bytes(gen, {0x99, 0x89, 0xEC, 0x5D, 0xC3});       // cdq; mov esp, ebp; pop ebp; ret
        gen->rt[RT_OS_CLOSE] = gen->code.length;
        x86_rt_bytes(gen, {0xFF, 0x74, 0x24, 0x04});             // push dword [esp+4]
        x86_rt_call_import(gen, X86_IMPORT_CLOSE_HANDLE);
        x86_rt_bytes(gen, {0x99, 0xC3});
        // 0, 1, 2 give GetStdHandle(-10, -11, -12).
        gen->rt[RT_OS_STD] = gen->code.length;
        x86_emit_mov_imm32(gen, X86_EAX, (uint32_t)-10);
        x86_rt_bytes(gen, {0x2B, 0x44, 0x24, 0x04, 0x50});       // sub eax, [esp+4]; push eax
        x86_rt_call_import(gen, X86_IMPORT_GET_STD_HANDLE);
        x86_rt_bytes(gen, {0x99, 0xC3});
        return;
    }
    gen->rt[RT_OS_WRITE] = gen->code.length;
    linux_primitive(gen, SYS_WRITE, 3, false);
    gen->rt[RT_OS_READ] = gen->code.length;
    linux_primitive(gen, SYS_READ, 3, false);
    gen->rt[RT_OS_OPEN] = gen->code.length;
    linux_primitive(gen, SYS_OPEN, 3, true);
    gen->rt[RT_OS_CLOSE] = gen->code.length;
    linux_primitive(gen, SYS_CLOSE, 1, false);
    gen->rt[RT_OS_STD] = gen->code.length;
    x86_rt_bytes(gen, {0x8B, 0x44, 0x24, 0x04, 0x99, 0xC3});     // mov eax, [esp+4]; cdq; ret
}

// ---- RT_CRASH_HANDLER -------------------------------------------------------------------

void x86_rt_emit_crash_handler(X86Gen* gen, const RuntimeTexts* texts) {
    gen->rt[RT_CRASH_HANDLER] = gen->code.length;
    uint32_t length = RUNTIME_TEXT_LENGTH(runtime_text_invalid_access);
    if (!gen->windows) {
        // The SIGSEGV and SIGBUS handler of Linux programs; a freestanding
        // program gets the same routine.
        x86_rt_report(gen, texts->invalid_access, length, gen->rt[RT_FAIL_CRASH]);
        return;
    }
    // A vectored exception handler (stdcall, one argument: the exception
    // pointers); other exceptions go on to the next handler.
    x86_rt_bytes(gen, {0x8B, 0x44, 0x24, 0x04, 0x8B, 0x00});     // mov eax, [esp+4]; mov eax, [eax]
    x86_rt_bytes(gen, {0x81, 0x38});                             // cmp dword [eax], 0xC0000005
    buf_append_u32(&gen->code, 0xC0000005);
    uint64_t other = x86_emit_jcc(gen, X86_CC_NE);
    x86_rt_report(gen, texts->invalid_access, length, gen->rt[RT_FAIL_CRASH]);
    x86_patch_rel32_here(gen, other);
    x86_rt_bytes(gen, {0x31, 0xC0, 0xC2, 0x04, 0x00});           // xor eax, eax; ret 4
}
