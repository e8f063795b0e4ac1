// C-callable entries of x86-32 own functions: a function used as a value is
// called by foreign code (or through a function value) in the C convention,
// with 4-byte stack arguments and results in eax, edx:eax or st(0); its entry
// moves the arguments into the own convention's 8-byte slots, calls it, and
// hands the result back the C way. A stdcall function's entry pops its
// arguments on Windows.
#include "x86/x86_build_parts.h"

void x86_emit_callback_entry(X86Gen* gen, int32_t index) {
    const Decl* function = gen->func_decls[index];
    ByteBuf* c = &gen->code;
    buf_emit_bytes(c, 6, 0x55, 0x89, 0xE5, 0x53, 0x56, 0x57);        // push ebp; mov ebp, esp; push ebx, esi, edi
    int32_t incoming = 8;
    uint64_t words = 0;
    for (uint64_t k = 0; k < function->param_count; k++) {
        const TypeRef* type = function->params[k].type;
        x86_emit_load32(gen, X86_EAX, X86_EBP, incoming);             // mov eax, [ebp + c]
        if (x86_is_aggregate(gen, type)) {
            // The argument is the aggregate's address.
            int32_t size = x86_layout_size(gen, type);
            uint64_t slots = size ? ((uint64_t)size + 7) / 8 : 1;
            x86_emit_sub_esp(gen, (uint32_t)(slots * 8));
            buf_emit_bytes(c, 4, 0x89, 0xC6, 0x89, 0xE7);             // mov esi, eax; mov edi, esp
            x86_emit_load_imm(gen, X86_ECX, (uint32_t)size);
            buf_emit_bytes(c, 2, 0xF3, 0xA4);                         // rep movsb
            words += slots;
            incoming += 4;
            continue;
        }
        if (is_str_or_slice(type)) {
            // The argument is the address of the (pointer, length) pair.
            buf_emit_bytes(c, 5, 0x8B, 0x50, 0x04, 0x8B, 0x00);       // mov edx, [eax + 4]; mov eax, [eax]
            incoming += 4;
        } else if (x86_value_class(gen, type) == X86_CLASS_PAIR) {
            x86_emit_load32(gen, X86_EDX, X86_EBP, incoming + 4);     // mov edx, [ebp + c + 4]
            incoming += 8;
        } else if (x86_type_is(type, "bool")) {
            buf_emit_bytes(c, 3, 0x0F, 0xB6, 0xC0);                   // movzx eax, al
            incoming += 4;
        } else {
            x86_emit_normalize_eax(gen, x86_int_info(gen, type));
            incoming += 4;
        }
        x86_emit_push_pair(gen);
        words += 1;
    }
    x86_emit_call_function(gen, index);
    if (words) x86_emit_add_esp(gen, (uint32_t)(words * 8));
    if (x86_type_is(function->result, "f64")) {
        buf_emit_bytes(c, 5, 0x52, 0x50, 0xDD, 0x04, 0x24);           // push edx; push eax; fld qword [esp]
        x86_emit_add_esp(gen, 8);
    } else if (x86_type_is(function->result, "f32")) {
        buf_emit_bytes(c, 4, 0x50, 0xD9, 0x04, 0x24);                 // push eax; fld dword [esp]
        x86_emit_add_esp(gen, 4);
    }
    buf_emit_bytes(c, 4, 0x5F, 0x5E, 0x5B, 0x5D);                     // pop edi, esi, ebx, ebp
    if (gen->windows && function->call_conv == CALL_CONV_STDCALL && incoming > 8) {
        buf_emit_bytes(c, 1, 0xC2);                                   // ret n
        buf_emit_bytes(c, 2, (incoming - 8) & 0xFF, (incoming - 8) >> 8);
    } else {
        buf_emit_bytes(c, 1, 0xC3);                                   // ret
    }
}
