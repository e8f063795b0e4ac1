// The runtime's primitives in optimised x86-64 code: the operating-system
// routines called with their arguments in rdi, rsi and rdx (the memory ones
// with theirs in rax), and the prim instructions, which work in the scratch
// registers rax, rcx and rdx with the same instructions the tree tier uses:
// plain loads and stores for peek and poke, xchg, lock xadd and lock cmpxchg
// for the atomics, the thread's block for the chain data.
#include "codegen/backend.h"
#include "x64/x64_ir_emit.h"

namespace {

// 66 for a 2-byte operand, 48 for an 8-byte one.
void width_prefix(X64Gen* gen, int32_t size) {
    if (size == 2) buf_emit_bytes(&gen->code, 1, 0x66);
    if (size == 8) buf_emit_bytes(&gen->code, 1, 0x48);
}

int32_t operand(const IrInst* inst, int32_t k) { return k < inst->argc ? (int32_t)inst->args[k] : -1; }

// The old value in rax extended from the cell's size to 64 bits.
void extend_old_value(X64Gen* gen, const IrInst* inst) {
    if (inst->size < 8) x64_emit_extend(gen, (inst->flags & IRF_SIGNED) != 0, 8 * inst->size);
}

}  // namespace

void x64_emit_ir_os_call(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    uint64_t routine = inst->imm >= RT_OS_WRITE && inst->imm <= RT_OS_MEM_PUT ? gen->rt[inst->imm] : 0;
    if (!routine) {
        x64_error(gen, 0, 0, "internal error: runtime routine %d is unknown to the optimised x86-64 code",
                  (int)inst->imm);
        return;
    }
    if (inst->imm == RT_OS_MEM_GET || inst->imm == RT_OS_MEM_PUT) {
        if (inst->argc >= 1) x64_load_value(gen, e->alloc, X64_RAX, operand(inst, 0));
    } else {
        // The arguments may sit in rdi and rsi themselves: the registers move
        // as if at once, then the ones in slots are loaded.
        static const int32_t places[3] = {X64_RDI, X64_RSI, X64_RDX};
        int32_t count = inst->argc < 3 ? inst->argc : 3;
        int32_t dst[3] = {0, 0, 0}, src[3] = {0, 0, 0}, moves = 0;
        for (int32_t k = 0; k < count; k++) {
            int32_t reg = x64_value_reg(e->alloc, operand(inst, k));
            if (reg < 0) continue;
            dst[moves] = places[k];
            src[moves] = reg;
            moves++;
        }
        x64_parallel_move(e, dst, src, moves);
        for (int32_t k = 0; k < count; k++)
            if (x64_value_reg(e->alloc, operand(inst, k)) < 0) x64_load_value(gen, e->alloc, places[k], operand(inst, k));
    }
    x64_emit_call_runtime(gen, routine);
    if (inst->dst >= 0) x64_store_value(gen, e->alloc, inst->dst, X64_RAX);
}

void x64_emit_ir_prim(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    int32_t size = inst->size;
    switch (inst->imm) {
    case PRIM_PEEK:
        x64_load_value(gen, alloc, X64_RCX, operand(inst, 0));
        x64_emit_load_unsigned(gen, 8 * size);
        break;
    case PRIM_POKE:
        x64_load_value(gen, alloc, X64_RCX, operand(inst, 0));
        x64_load_value(gen, alloc, X64_RAX, operand(inst, 1));
        x64_emit_store(gen, 8 * size);
        break;
    case PRIM_ATOMIC_LOAD:
        x64_load_value(gen, alloc, X64_RCX, operand(inst, 0));
        if (inst->flags & IRF_SIGNED)
            x64_emit_load_signed(gen, 8 * size);
        else
            x64_emit_load_unsigned(gen, 8 * size);
        break;
    case PRIM_ATOMIC_SWAP:
        x64_load_value(gen, alloc, X64_RCX, operand(inst, 0));
        x64_load_value(gen, alloc, X64_RAX, operand(inst, 1));
        width_prefix(gen, size);
        buf_emit_bytes(&gen->code, 2, size == 1 ? 0x86 : 0x87, 0x01);              // xchg [rcx], al/ax/eax/rax
        extend_old_value(gen, inst);
        break;
    case PRIM_ATOMIC_ADD:
        x64_load_value(gen, alloc, X64_RCX, operand(inst, 0));
        x64_load_value(gen, alloc, X64_RAX, operand(inst, 1));
        buf_emit_bytes(&gen->code, 1, 0xF0);                                        // lock
        width_prefix(gen, size);
        buf_emit_bytes(&gen->code, 3, 0x0F, size == 1 ? 0xC0 : 0xC1, 0x01);        // xadd [rcx], al/ax/eax/rax
        extend_old_value(gen, inst);
        break;
    case PRIM_ATOMIC_CAS:
        x64_load_value(gen, alloc, X64_RCX, operand(inst, 0));
        x64_load_value(gen, alloc, X64_RAX, operand(inst, 1));
        x64_load_value(gen, alloc, X64_RDX, operand(inst, 2));
        buf_emit_bytes(&gen->code, 1, 0xF0);                                        // lock
        width_prefix(gen, size);
        buf_emit_bytes(&gen->code, 3, 0x0F, size == 1 ? 0xB0 : 0xB1, 0x11);        // cmpxchg [rcx], dl/dx/edx/rdx
        buf_emit_bytes(&gen->code, 6, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0);         // sete al; movzx eax, al
        break;
    case PRIM_FENCE: buf_emit_bytes(&gen->code, 3, 0x0F, 0xAE, 0xF0); break;        // mfence
    case PRIM_RELAX: buf_emit_bytes(&gen->code, 2, 0xF3, 0x90); break;              // pause
    case PRIM_CHAIN_DATA: {
        // Straight into the result's register when it has one the load of
        // the runtime block can name (rax to rdi).
        int32_t reg = inst->dst >= 0 ? x64_value_reg(alloc, inst->dst) : -1;
        if (reg < 0 || reg >= 8) reg = X64_RAX;
        x64_emit_load_runtime_block(gen, reg);
        x64_emit_rm(gen, 0, true, false, 0x83, 1, 0, x64_reg_operand(reg), 1);     // add reg, 16
        buf_emit_bytes(&gen->code, 1, 0x10);
        if (reg != X64_RAX) return;
        break;
    }
    case PRIM_DATA_START:
    case PRIM_DATA_END: {
        int32_t reg = inst->dst >= 0 && x64_value_reg(alloc, inst->dst) >= 0 ? x64_value_reg(alloc, inst->dst) : X64_RAX;
        buf_emit_bytes(&gen->code, 3, 0x48 | (reg >= 8 ? 0x04 : 0), 0x8D, 0x05 | (reg & 7) << 3);   // lea reg, [rip+disp32]
        x64_emit_data_address(gen, inst->imm == PRIM_DATA_START ? 0 : X64_DATA_END);
        if (reg != X64_RAX) return;
        break;
    }
    case PRIM_OS_ARGS:
        buf_emit_bytes(&gen->code, 3, 0x48, 0x8B, 0x05);                            // mov rax, [rip+disp32]
        x64_emit_data_address(gen, X64_DATA_ARGS);
        break;
    default:
        x64_error(gen, 0, 0, "internal error: primitive %d is unknown to the optimised x86-64 code", (int)inst->imm);
        return;
    }
    if (inst->dst >= 0) x64_store_value(gen, alloc, inst->dst, X64_RAX);
}
