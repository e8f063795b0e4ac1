// Memory instructions of the x86-64 IR emitter: loads and stores of every
// size, block copies and zeroing.
#include "codegen/backend.h"
#include "x64/x64_ir_emit.h"

void x64_emit_ir_load(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    bool is_float = (inst->flags & IRF_FLOAT) || (inst->dst >= 0 && e->func->values[inst->dst].cls == IR_FLOAT);
    int32_t reg = x64_value_reg(e->alloc, inst->dst);
    if (is_float) {
        int32_t x = reg >= 0 ? reg : 0;
        X64Operand source = x64_addr_operand(e, inst->addr);
        x64_emit_rm(gen, inst->size == 4 ? 0xF3 : 0xF2, false, false, 0x0F10, 2, x, source, 0);   // movss / movsd
        x64_store_float(gen, e->alloc, inst->dst, x);
        return;
    }
    int32_t r = reg >= 0 ? reg : X64_RAX;
    X64Operand source = x64_addr_operand(e, inst->addr);
    bool is_signed = inst->flags & IRF_SIGNED;
    switch (inst->size) {
    case 1: x64_emit_rm(gen, 0, is_signed, false, is_signed ? 0x0FBE : 0x0FB6, 2, r, source, 0); break;
    case 2: x64_emit_rm(gen, 0, is_signed, false, is_signed ? 0x0FBF : 0x0FB7, 2, r, source, 0); break;
    case 4: x64_emit_rm(gen, 0, is_signed, false, is_signed ? 0x63 : 0x8B, 1, r, source, 0); break;
    default: x64_emit_rm(gen, 0, true, false, 0x8B, 1, r, source, 0); break;
    }
    x64_store_value(gen, e->alloc, inst->dst, r);
}

void x64_emit_ir_store(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    int32_t size = inst->size;
    if (inst->flags & IRF_IMM) {
        X64Operand target = x64_addr_operand(e, inst->addr);
        int32_t imm_size = size == 1 ? 1 : size == 2 ? 2 : 4;
        x64_emit_rm(gen, size == 2 ? 0x66 : 0, size == 8, false, size == 1 ? 0xC6 : 0xC7, 1, 0, target, imm_size);
        if (imm_size == 1)
            buf_emit_bytes(&gen->code, 1, (int)inst->imm);
        else if (imm_size == 2)
            buf_emit_bytes(&gen->code, 2, (int)inst->imm, (int)(inst->imm >> 8));
        else
            buf_append_u32(&gen->code, (uint32_t)inst->imm);
        return;
    }
    if (inst->flags & IRF_FLOAT) {
        int32_t x = x64_value_reg(alloc, inst->a);
        if (x < 0) {
            x = 0;
            x64_load_float(gen, alloc, 0, inst->a);
        }
        X64Operand target = x64_addr_operand(e, inst->addr);
        x64_emit_rm(gen, size == 4 ? 0xF3 : 0xF2, false, false, 0x0F11, 2, x, target, 0);   // movss / movsd
        return;
    }
    int32_t r = x64_value_reg(alloc, inst->a);
    if (r < 0) {
        r = X64_RAX;
        x64_load_value(gen, alloc, X64_RAX, inst->a);
    }
    X64Operand target = x64_addr_operand(e, inst->addr);
    switch (size) {
    case 1: x64_emit_rm(gen, 0, false, r >= 4 && r <= 7, 0x88, 1, r, target, 0); break;
    case 2: x64_emit_rm(gen, 0x66, false, false, 0x89, 1, r, target, 0); break;
    case 4: x64_emit_rm(gen, 0, false, false, 0x89, 1, r, target, 0); break;
    default: x64_emit_rm(gen, 0, true, false, 0x89, 1, r, target, 0); break;
    }
}

void x64_emit_ir_copy(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    // A copy between two blocks whose addresses are already in registers
    // reads them where they are, unless it takes rep movsb alone. The
    // byte-copy fallback of a vector copy moves the source to rsi before the
    // destination to rdi, so the destination must not be in rsi.
    int64_t count = inst->imm;
    bool vector = x64_block_vector(gen, count);
    bool folded = e->copy_source && e->copy_source->dst == inst->a;
    if (!folded && (vector || count <= X64_BLOCK_STRAIGHT_MAX) && inst->addr.kind == IR_ADDR_VALUE &&
        inst->addr.index < 0 && inst->addr.disp == 0) {
        int32_t dst = x64_value_reg(e->alloc, inst->addr.base);
        int32_t src = x64_value_reg(e->alloc, inst->a);
        if (dst >= 0 && src >= 0 && dst != X64_RSI && dst != X64_RAX && src != X64_RAX) {
            if (vector)
                x64_emit_block_copy(gen, dst, src, X64_RAX, count);
            else
                x64_emit_copy_rest(gen, dst, src, X64_RAX, 0, count);
            return;
        }
    }
    // A short copy moves its pieces between the two addresses as they are:
    // the source's lea when the emitter folded it into the copy, else the
    // source value's register (or r11 loaded from its slot). The pieces are
    // 16 bytes through xmm0 where the image may use SSE (as a long copy's
    // are), then 8, 4, 2 and 1 through rax.
    if (!vector && count < X64_BLOCK_VECTOR_MIN) {
        // The destination's address takes rcx for a base in a slot and rdx
        // for an index in one: a source there moves to r11 first (a folded
        // lea never has its registers there).
        bool to_rcx = false, to_rdx = false;
        x64_address_scratch(e->alloc, inst->addr, &to_rcx, &to_rdx);
        X64Operand from = x64_mem_operand(x64_value_reg(e->alloc, inst->a), -1, 1, 0);
        if (folded) {
            from = x64_addr_operand(e, e->copy_source->addr);
        } else if (from.base < 0 || (to_rcx && from.base == X64_RCX) || (to_rdx && from.base == X64_RDX)) {
            x64_load_value(gen, e->alloc, X64_R11, inst->a);
            from.base = X64_R11;
        }
        X64Operand to = x64_addr_operand(e, inst->addr);
        // A value handed over in rax (never with a folded source, which
        // is folded only when none is) takes the way below.
        if (folded || (to.base != X64_RAX && to.index != X64_RAX && from.base != X64_RAX)) {
            x64_emit_copy_pieces(gen, to, from, X64_RAX, 0, count, x64_block_vector(gen, X64_BLOCK_VECTOR_MIN));
            return;
        }
    }
    // The destination's address first: it may need rcx for a base in a slot.
    x64_emit_rm(gen, 0, true, false, 0x8D, 1, X64_R11, x64_addr_operand(e, inst->addr), 0);   // lea r11, [addr]
    x64_load_value(gen, e->alloc, X64_RCX, inst->a);
    x64_emit_copy_block(e, X64_R11, inst->imm);
}

void x64_emit_ir_zero(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    x64_emit_rm(gen, 0, true, false, 0x8D, 1, X64_R11, x64_addr_operand(e, inst->addr), 0);   // lea r11, [addr]
    int64_t count = inst->imm;
    if (x64_block_vector(gen, count)) {
        x64_emit_block_zero(gen, X64_R11, X64_RAX, count);
        return;
    }
    if (count > 256) {
        x64_emit_push(gen, X64_RDI);
        x64_emit_mov_rr(gen, X64_RDI, X64_R11);
        buf_emit_bytes(&gen->code, 2, 0x31, 0xC0);                         // xor eax, eax
        buf_emit_bytes(&gen->code, 1, 0xB9);                               // mov ecx, count
        buf_append_u32(&gen->code, (uint32_t)count);
        buf_emit_bytes(&gen->code, 2, 0xF3, 0xAA);                         // rep stosb
        x64_emit_pop(gen, X64_RDI);
        return;
    }
    x64_emit_zero_rest(gen, X64_R11, 0, count);
}
