// Entry wrappers: how outside code (the C library, a thread start, a Windows
// callback) calls a program's function. The wrapper takes the platform's
// convention (System V on Linux and freestanding targets, Microsoft x64 on
// Windows), pushes the arguments in the language's own convention, makes sure
// the thread has a RuntimeBlock, calls the function and hands its result back
// where the platform expects it.
#include <cstring>

#include "check/layout.h"
#include "codegen/backend.h"
#include "x64/x64_runtime_parts.h"

namespace {

enum ParamClass : int32_t { PARAM_INT, PARAM_FLOAT, PARAM_BY_ADDRESS };

// How one parameter arrives and what the callee expects of it.
struct WrapperParam {
    ParamClass kind;
    int32_t bits;         // integers and floats: the width
    bool is_signed;
    int32_t slots;        // 8-byte words on the callee's side
    int32_t size;         // by address: the bytes to copy
};

struct IntName {
    const char* name;
    int32_t bits;
    bool is_signed;
};

const IntName int_names[] = {
    {"i8", 8, true},   {"i16", 16, true},  {"i32", 32, true},  {"i64", 64, true},  {"u8", 8, false},
    {"u16", 16, false}, {"u32", 32, false}, {"u64", 64, false}, {"usize", 64, false}, {"isize", 64, true},
    {"bool", 8, false},
};

WrapperParam classify(X64Gen* gen, const TypeRef* type) {
    WrapperParam p = {PARAM_INT, 64, false, 1, 0};
    if (!type) return p;
    LayoutTarget layout = {gen->decls, 64, (uint8_t)(gen->target == 1)};
    bool aggregate = type->kind == TYPE_ARRAY || (type->kind == TYPE_NAMED && layout_find_struct(&layout, type));
    if (is_str_or_slice(type) || aggregate) {
        // A value of two words or more arrives as its address.
        int32_t size = is_str_or_slice(type) ? 16 : layout_size_of(&layout, type);
        p.kind = PARAM_BY_ADDRESS;
        p.size = size;
        p.slots = size > 0 ? (int32_t)(((int64_t)size + 7) / 8) : 1;
        return p;
    }
    if (type->kind != TYPE_NAMED || !type->name) return p;
    if (strcmp(type->name, "f64") == 0 || strcmp(type->name, "f32") == 0) {
        p.kind = PARAM_FLOAT;
        p.bits = type->name[1] == '6' ? 64 : 32;
        return p;
    }
    for (const IntName& n : int_names)
        if (strcmp(type->name, n.name) == 0) {
            p.bits = n.bits;
            p.is_signed = n.is_signed;
            return p;
        }
    if (layout_is_enum(&layout, type)) {
        p.bits = 32;
        p.is_signed = true;
    }
    return p;
}

bool is_float_named(const TypeRef* type, const char* name) {
    return type && type->kind == TYPE_NAMED && type->name && strcmp(type->name, name) == 0;
}

// Where an argument is when the wrapper reads it: a register, an xmm
// register, or a word of the frame.
struct ArgSource {
    bool in_memory;
    int32_t reg;      // general or xmm register number
    int32_t disp;     // rbp-relative
};

const int32_t sysv_int_regs[6] = {X64_RDI, X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};
const int32_t win_int_regs[4] = {X64_RCX, X64_RDX, X64_R8, X64_R9};

// The frame word where the prologue saved an argument register.
int32_t saved_slot(int32_t reg) {
    switch (reg) {
        case X64_RSI: return -16;
        case X64_RDI: return -24;
        case X64_RDX: return -32;
        case X64_RCX: return -40;
        case X64_R8: return -48;
        default: return -56;   // r9
    }
}

// rax = the integer argument, widened by its signedness.
void load_int(X64Gen* gen, const WrapperParam& p, X64Operand from) {
    switch (p.bits) {
        case 8:
            if (p.is_signed)
                x64_emit_rm(gen, 0, true, false, 0x0FBE, 2, X64_RAX, from, 0);    // movsx rax, r8/m8
            else
                x64_emit_rm(gen, 0, false, true, 0x0FB6, 2, X64_RAX, from, 0);    // movzx eax, r8/m8
            break;
        case 16:
            if (p.is_signed)
                x64_emit_rm(gen, 0, true, false, 0x0FBF, 2, X64_RAX, from, 0);    // movsx rax, r16/m16
            else
                x64_emit_rm(gen, 0, false, false, 0x0FB7, 2, X64_RAX, from, 0);   // movzx eax, r16/m16
            break;
        case 32:
            if (p.is_signed)
                x64_emit_rm(gen, 0, true, false, 0x63, 1, X64_RAX, from, 0);      // movsxd rax, r32/m32
            else
                x64_emit_rm(gen, 0, false, false, 0x8B, 1, X64_RAX, from, 0);     // mov eax, r32/m32
            break;
        default: x64_emit_rm(gen, 0, true, false, 0x8B, 1, X64_RAX, from, 0); break;   // mov rax, r/m64
    }
}

}  // namespace

void x64_emit_entry_wrapper(X64Gen* gen, int32_t index, const Decl* function) {
    ByteBuf* c = &gen->code;
    if (gen->func_callback_entry) gen->func_callback_entry[index] = c->length;
    bool windows = gen->target == 1;
    uint64_t count = function->param_count;
    bool any_by_address = false;
    for (uint64_t i = 0; i < count; i++)
        if (classify(gen, function->params[i].type).kind == PARAM_BY_ADDRESS) any_by_address = true;

    // 1. The frame, with a slot for every incoming register when copies
    // (rep movsb) will clobber rsi, rdi and rcx.
    buf_emit_bytes(c, 7, 0x55, 0x48, 0x89, 0xE5, 0x53, 0x56, 0x57);   // push rbp; mov rbp, rsp; push rbx, rsi, rdi
    int32_t saved_end = -24;
    if (any_by_address) {
        buf_emit_bytes(c, 6, 0x52, 0x51, 0x41, 0x50, 0x41, 0x51);     // push rdx; push rcx; push r8; push r9
        saved_end = -56;
    }
    // Windows: xmm6 to xmm15 belong to the caller.
    int32_t xmm_area = saved_end - 160;
    if (windows) {
        buf_emit_bytes(c, 7, 0x48, 0x81, 0xEC, 0xA0, 0x00, 0x00, 0x00);   // sub rsp, 160
        for (int32_t k = 0; k < 10; k++)
            x64_emit_rm(gen, 0xF3, false, false, 0x0F7F, 2, 6 + k, x64_mem_operand(X64_RBP, -1, 1, xmm_area + 16 * k), 0);
    }

    // 2. The arguments, in order, in the language's own convention.
    int32_t int_next = 0, float_next = 0, stack_next = 0;
    int64_t pushed = 0;
    for (uint64_t i = 0; i < count; i++) {
        WrapperParam p = classify(gen, function->params[i].type);
        ArgSource from = {true, 0, 0};
        if (windows) {
            if (i < 4)
                from = ArgSource{false, p.kind == PARAM_FLOAT ? (int32_t)i : win_int_regs[i], 0};
            else
                from.disp = 48 + 8 * (int32_t)(i - 4);   // past the return address, rbp and the shadow space
        } else if (p.kind == PARAM_FLOAT && float_next < 8) {
            from = ArgSource{false, float_next++, 0};
        } else if (p.kind != PARAM_FLOAT && int_next < 6) {
            from = ArgSource{false, sysv_int_regs[int_next++], 0};
        } else {
            from.disp = 16 + 8 * stack_next++;
        }
        // Argument registers are read from their saved slots once a copy can
        // have clobbered them.
        if (!from.in_memory && p.kind != PARAM_FLOAT && any_by_address) from = ArgSource{true, 0, saved_slot(from.reg)};
        X64Operand operand = from.in_memory ? x64_mem_operand(X64_RBP, -1, 1, from.disp) : x64_reg_operand(from.reg);

        switch (p.kind) {
            case PARAM_FLOAT:
                if (from.in_memory)
                    x64_emit_rm(gen, 0, p.bits == 64, false, 0x8B, 1, X64_RAX, operand, 0);   // mov rax/eax, [rbp+d]
                else if (from.reg < 8)
                    x64_emit_xmm_to_rax(gen, p.bits, from.reg);
                buf_emit_bytes(c, 1, 0x50);                                           // push rax
                break;
            case PARAM_INT:
                load_int(gen, p, operand);
                buf_emit_bytes(c, 1, 0x50);
                break;
            case PARAM_BY_ADDRESS:
                x64_emit_rm(gen, 0, true, false, 0x8B, 1, X64_RSI, operand, 0);           // mov rsi, the address
                buf_emit_bytes(c, 3, 0x48, 0x81, 0xEC);                                   // sub rsp, slots * 8
                buf_append_u32(c, (uint32_t)(8 * (int64_t)p.slots));
                buf_emit_bytes(c, 3, 0x48, 0x89, 0xE7);                                   // mov rdi, rsp
                buf_emit_bytes(c, 1, 0xB9);                                               // mov ecx, size
                buf_append_u32(c, (uint32_t)(p.size > 0 ? p.size : 0));
                buf_emit_bytes(c, 2, 0xF3, 0xA4);                                         // rep movsb
                break;
        }
        pushed += 8 * (int64_t)p.slots;
    }

    // 3. A thread that came in from outside gets a block of its own.
    if (gen->target == 0) {
        // A stack pointer outside the stack bounds of the block gs points at
        // belongs to a thread that inherited another thread's gs.
        buf_emit_bytes(c, 9, 0x65, 0x48, 0x3B, 0x24, 0x25, 0x48, 0x10, 0x00, 0x00);   // cmp rsp, gs:[4168]
        uint64_t outside = rt_jump8(gen, X64_CC_B);
        buf_emit_bytes(c, 9, 0x65, 0x48, 0x3B, 0x24, 0x25, 0x50, 0x10, 0x00, 0x00);   // cmp rsp, gs:[4176]
        uint64_t inside = rt_jump8(gen, X64_CC_B);
        rt_patch8(gen, outside);
        x64_emit_call_runtime(gen, gen->rt[RT_THREAD_ADOPT]);
        rt_patch8(gen, inside);
    } else if (windows) {
        rt_load_data(gen, X64_RAX, (int64_t)gen->tls_slot_offset);
        buf_emit_bytes(c, 4, 0x65, 0x48, 0x8B, 0x00);                // mov rax, gs:[rax]
        buf_emit_bytes(c, 3, 0x48, 0x85, 0xC0);                      // test rax, rax
        uint64_t has_block = rt_jump8(gen, X64_CC_NE);
        x64_emit_call_runtime(gen, gen->rt[RT_THREAD_ADOPT]);
        rt_patch8(gen, has_block);
    }

    // 4. The call, and the result where the platform expects it.
    x64_emit_call_function(gen, index);
    if (pushed) {
        buf_emit_bytes(c, 3, 0x48, 0x81, 0xC4);                      // add rsp, pushed
        buf_append_u32(c, (uint32_t)pushed);
    }
    if (is_float_named(function->result, "f64"))
        x64_emit_rax_to_xmm(gen, 64, 0);
    else if (is_float_named(function->result, "f32"))
        x64_emit_rax_to_xmm(gen, 32, 0);
    if (windows)
        for (int32_t k = 0; k < 10; k++)
            x64_emit_rm(gen, 0xF3, false, false, 0x0F6F, 2, 6 + k, x64_mem_operand(X64_RBP, -1, 1, xmm_area + 16 * k), 0);
    buf_emit_bytes(c, 4, 0x48, 0x8D, 0x65, 0xE8);                    // lea rsp, [rbp-24]
    buf_emit_bytes(c, 5, 0x5F, 0x5E, 0x5B, 0x5D, 0xC3);              // pop rdi; pop rsi; pop rbx; pop rbp; ret
}
