// The freestanding runtime routines: no operating system, only the hooks the
// program defines itself (system_write, system_alloc, system_free,
// system_exit), called in the language's own convention. A missing hook makes
// its routine do without it.
#include "codegen/backend.h"
#include "x64/x64_runtime_parts.h"

void x64_freestanding_write_exit(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_WRITE] = c->length;
    int32_t write = x64_runtime_function(gen, "system_write");
    if (write >= 0) {
        buf_emit_bytes(c, 4, 0x53, 0x57, 0x56, 0x52);             // push rbx; push rdi; push rsi; push rdx
        x64_emit_call_function(gen, write);
        buf_emit_bytes(c, 4, 0x48, 0x83, 0xC4, 0x18);             // add rsp, 24
        buf_emit_bytes(c, 1, 0x5B);                               // pop rbx
    }
    buf_emit_bytes(c, 1, 0xC3);                                   // without the hook output is dropped

    gen->rt[RT_EXIT] = c->length;
    int32_t exit = x64_runtime_function(gen, "system_exit");
    if (exit >= 0) {
        buf_emit_bytes(c, 1, 0x57);                               // push rdi
        x64_emit_call_function(gen, exit);
        buf_emit_bytes(c, 4, 0x48, 0x83, 0xC4, 0x08);             // add rsp, 8
    }
    emit_halt_forever(c);
}

void x64_freestanding_primitives(X64Gen* gen) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_OS_WRITE] = c->length;
    buf_emit_bytes(c, 1, 0x52);                                   // push rdx
    x64_emit_call_runtime(gen, gen->rt[RT_WRITE]);
    buf_emit_bytes(c, 2, 0x58, 0xC3);                             // pop rax; ret: the count
    gen->rt[RT_OS_READ] = c->length;
    buf_emit_bytes(c, 3, 0x31, 0xC0, 0xC3);                       // xor eax, eax; ret
    gen->rt[RT_OS_OPEN] = c->length;
    buf_emit_bytes(c, 8, 0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3);   // mov rax, -1; ret
    gen->rt[RT_OS_CLOSE] = c->length;
    buf_emit_bytes(c, 3, 0x31, 0xC0, 0xC3);
    gen->rt[RT_OS_STD] = c->length;
    buf_emit_bytes(c, 4, 0x48, 0x89, 0xF8, 0xC3);                 // mov rax, rdi; ret
}

// RT_OS_MEM_GET asks system_alloc for the size plus the 16-byte header and zeroes
// the usable part; a size whose header would wrap past 2^64 fails like a 0
// from the hook. RT_OS_MEM_PUT hands the block with its header to system_free.
void x64_freestanding_memory(X64Gen* gen, const RuntimeTexts* texts) {
    ByteBuf* c = &gen->code;
    gen->rt[RT_OS_MEM_GET] = c->length;
    int32_t alloc = x64_runtime_function(gen, "system_alloc");
    if (alloc >= 0) {
        buf_emit_bytes(c, 5, 0x53, 0x48, 0x8D, 0x58, 0x10);       // push rbx; lea rbx, [rax+16]
        buf_emit_bytes(c, 3, 0x48, 0x39, 0xC3);                   // cmp rbx, rax
        uint64_t wrapped = rt_jump8(gen, X64_CC_B);
        buf_emit_bytes(c, 1, 0x53);                               // push rbx
        x64_emit_call_function(gen, alloc);
        buf_emit_bytes(c, 4, 0x48, 0x83, 0xC4, 0x08);             // add rsp, 8
        buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                   // test rax, rax
        uint64_t refused = rt_jump8(gen, X64_CC_E);
        buf_emit_bytes(c, 3, 0x48, 0x89, 0x18);                   // mov [rax], rbx
        buf_emit_bytes(c, 1, 0x50);                               // push rax
        buf_emit_bytes(c, 4, 0x48, 0x8D, 0x78, 0x10);             // lea rdi, [rax+16]
        buf_emit_bytes(c, 4, 0x48, 0x8D, 0x4B, 0xF0);             // lea rcx, [rbx-16]
        buf_emit_bytes(c, 4, 0x31, 0xC0, 0xF3, 0xAA);             // xor eax, eax; rep stosb
        buf_emit_bytes(c, 1, 0x58);                               // pop rax
        buf_emit_bytes(c, 4, 0x48, 0x83, 0xC0, 0x10);             // add rax, 16
        buf_emit_bytes(c, 2, 0x5B, 0xC3);                         // pop rbx; ret
        rt_patch8(gen, wrapped);
        rt_patch8(gen, refused);
    }
    rt_report(gen, texts->freestanding_memory, texts->freestanding_memory_length, gen->rt[RT_FAIL]);

    gen->rt[RT_OS_MEM_PUT] = c->length;
    int32_t free_hook = x64_runtime_function(gen, "system_free");
    if (free_hook >= 0) {
        buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                   // test rax, rax
        uint64_t none = rt_jump8(gen, X64_CC_E);
        buf_emit_bytes(c, 1, 0x53);                               // push rbx
        buf_emit_bytes(c, 4, 0x48, 0x8D, 0x40, 0xF0);             // lea rax, [rax-16]
        buf_emit_bytes(c, 1, 0x50);                               // push rax
        x64_emit_call_function(gen, free_hook);
        buf_emit_bytes(c, 4, 0x48, 0x83, 0xC4, 0x08);             // add rsp, 8
        buf_emit_bytes(c, 1, 0x5B);                               // pop rbx
        rt_patch8(gen, none);
    }
    buf_emit_bytes(c, 1, 0xC3);
}
