// Operands of the x86-64 IR emitter: where a value or an address is, the
// moves of values between their homes and the scratch registers, the
// parallel move of the fast-entry arguments, block copies, data constants and
// the epilogue.
#include <cstring>

#include "codegen/backend.h"
#include "codegen/parallel_moves.h"
#include "x64/x64_ir_emit.h"

// Turns IR values and addresses into x86-64 operands and emits the code that moves data between
// them. A value's home is the register or rbp-relative spill slot its live range records, and the
// load and store helpers choose their instruction from that, emitting nothing when the value is
// already in place. Addresses borrow rcx for a base and rdx for an index that have no register, so
// those two must stay untouched until the operand is used. Block copies, the epilogue and aligned
// data constants append to the same generator buffers.
bool x64_value_has_home(const RegAssignment* alloc, int32_t value) {
    if (value < 0 || !alloc->ranges) return false;
    const LiveRange* r = &alloc->ranges[value];
    // Slot 0 means no slot: [rbp+0] is where a framed function keeps the caller's rbp.
    return r->reg >= 0 || r->spill_slot != 0;
}

bool x64_value_in_reg(const RegAssignment* alloc, int32_t value) {
    return value >= 0 && alloc->ranges && alloc->ranges[value].reg >= 0;
}

int32_t x64_value_reg(const RegAssignment* alloc, int32_t value) {
    return x64_value_in_reg(alloc, value) ? alloc->ranges[value].reg : -1;
}

X64Operand x64_value_operand(const RegAssignment* alloc, int32_t value) {
    if (x64_value_in_reg(alloc, value)) return x64_reg_operand(alloc->ranges[value].reg);
    // A value without a home falls through to slot 0, so the load and store helpers test
    // x64_value_has_home before they ask for an operand.
    int32_t slot = value >= 0 && alloc->ranges ? alloc->ranges[value].spill_slot : 0;
    return x64_mem_operand(X64_RBP, -1, 1, slot);
}

// May emit loads as well as build the operand, so it has to run before the instruction that uses
// the result. A frame slot at -16 with three pushed registers becomes [rbp-40], while a parameter
// at +16 keeps its displacement.
X64Operand x64_addr_operand(X64IrEmitter* e, IrAddr addr) {
    if (addr.kind == IR_ADDR_DATA) return x64_rip_operand(addr.data_off, (int32_t)addr.disp);
    // The frame's own slots lie below the pushed registers; the parameters
    // above the return address do not move.
    int64_t disp = addr.kind == IR_ADDR_FRAME && addr.disp < 0 ? addr.disp - 8 * e->pushed : addr.disp;
    X64Operand o = x64_mem_operand(X64_RBP, -1, addr.scale, (int32_t)disp);
    if (addr.kind == IR_ADDR_VALUE) {
        o.base = x64_value_reg(e->alloc, addr.base);
        if (o.base < 0) {
            x64_load_value(e->gen, e->alloc, X64_RCX, addr.base);
            o.base = X64_RCX;
        }
    }
    if (addr.index >= 0) {
        o.index = x64_value_reg(e->alloc, addr.index);
        if (o.index < 0) {
            x64_load_value(e->gen, e->alloc, X64_RDX, addr.index);
            o.index = X64_RDX;
        }
    }
    // SIB can encode only these four scales; any other value becomes 1.
    if (o.scale != 1 && o.scale != 2 && o.scale != 4 && o.scale != 8) o.scale = 1;
    return o;
}

// Predicts, without emitting code, which scratch registers x64_addr_operand will overwrite for
// this address; the two conditions must stay in step with the loads there.
void x64_address_scratch(const RegAssignment* alloc, IrAddr addr, bool* rcx, bool* rdx) {
    *rcx = addr.kind == IR_ADDR_VALUE && x64_value_reg(alloc, addr.base) < 0;
    *rdx = addr.index >= 0 && x64_value_reg(alloc, addr.index) < 0;
}

// A folded value is read straight from its load's address, which can overwrite rcx and rdx.
X64Operand x64_read_operand(X64IrEmitter* e, int32_t value) {
    if (value >= 0 && value == e->folded) return x64_addr_operand(e, e->folded_load->addr);
    return x64_value_operand(e->alloc, value);
}

// A folded value reports -1 even if it was assigned a register, since its load is done by the
// instruction that reads it.
int32_t x64_read_reg(X64IrEmitter* e, int32_t value) {
    return value >= 0 && value == e->folded ? -1 : x64_value_reg(e->alloc, value);
}

void x64_load_value(X64Gen* gen, const RegAssignment* alloc, int32_t reg, int32_t value) {
    if (!x64_value_has_home(alloc, value)) {
        // Zero is made with xor, which changes the flags, unlike the mov used for values with a
        // home.
        x64_emit_mov_imm(gen, reg, 0);
        return;
    }
    if (x64_value_reg(alloc, value) == reg) return;
    x64_emit_rm(gen, 0, true, false, 0x8B, 1, reg, x64_value_operand(alloc, value), 0);
}

void x64_store_value(X64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t reg) {
    if (!x64_value_has_home(alloc, value)) return;
    int32_t home = x64_value_reg(alloc, value);
    if (home == reg) return;
    if (home >= 0)
        x64_emit_mov_rr(gen, home, reg);
    else
        x64_emit_rm(gen, 0, true, false, 0x89, 1, reg, x64_value_operand(alloc, value), 0);
}

// For a float the home register is an xmm number, so only the caller's choice of helper tells it
// from a general register.
void x64_load_float(X64Gen* gen, const RegAssignment* alloc, int32_t xmm, int32_t value) {
    if (!x64_value_has_home(alloc, value)) {
        x64_emit_rm(gen, 0, false, false, 0x0F57, 2, xmm, x64_reg_operand(xmm), 0);   // xorps
        return;
    }
    int32_t home = x64_value_reg(alloc, value);
    if (home == xmm) return;
    if (home >= 0)
        x64_emit_rm(gen, 0, false, false, 0x0F28, 2, xmm, x64_reg_operand(home), 0);   // movaps
    else
        x64_emit_rm(gen, 0xF2, false, false, 0x0F10, 2, xmm, x64_value_operand(alloc, value), 0);   // movsd
}

// The register form names the home as destination in the reg field, while the store form 0F11 has
// the source there.
void x64_store_float(X64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t xmm) {
    if (!x64_value_has_home(alloc, value)) return;
    int32_t home = x64_value_reg(alloc, value);
    if (home == xmm) return;
    if (home >= 0)
        x64_emit_rm(gen, 0, false, false, 0x0F28, 2, home, x64_reg_operand(xmm), 0);   // movaps
    else
        x64_emit_rm(gen, 0xF2, false, false, 0x0F11, 2, xmm, x64_value_operand(alloc, value), 0);   // movsd
}

void x64_parallel_move(X64IrEmitter* e, const int32_t* destinations, const int32_t* sources, int32_t count) {
    // Room for twice the moves, because breaking a cycle adds some: swapping rdi and rsi takes
    // three movs through rax, which must therefore hold nothing needed.
    int32_t dst[2 * PARALLEL_MOVES_MAX], src[2 * PARALLEL_MOVES_MAX];
    int32_t moves = parallel_moves_order(destinations, sources, count, X64_RAX, dst, src);
    for (int32_t i = 0; i < moves; i++) x64_emit_mov_rr(e->gen, dst[i], src[i]);
}

void x64_emit_copy_block(X64IrEmitter* e, int32_t base, int64_t count) {
    X64Gen* gen = e->gen;
    if (x64_block_vector(gen, count)) {
        x64_emit_block_copy(gen, base, X64_RCX, X64_RAX, count);
        return;
    }
    // rep movsb needs fixed registers, so rsi and rdi are saved around it. The source leaves rcx
    // before the count overwrites it.
    if (count > 256) {
        x64_emit_push(gen, X64_RSI);
        x64_emit_push(gen, X64_RDI);
        x64_emit_mov_rr(gen, X64_RSI, X64_RCX);
        if (base != X64_RDI) x64_emit_mov_rr(gen, X64_RDI, base);
        buf_emit_bytes(&gen->code, 1, 0xB9);                                  // mov ecx, count
        buf_append_u32(&gen->code, (uint32_t)count);
        buf_emit_bytes(&gen->code, 2, 0xF3, 0xA4);                            // rep movsb
        // Pops mirror the pushes, which also undoes the advance rep movsb made to rdi.
        x64_emit_pop(gen, X64_RDI);
        x64_emit_pop(gen, X64_RSI);
        return;
    }
    x64_emit_copy_rest(gen, base, X64_RCX, X64_RAX, 0, count);
}

void x64_emit_rsp_adjust(X64Gen* gen, bool add, int32_t bytes) {
    uint8_t modrm = add ? 0xC4 : 0xEC;   // /0 add, /5 sub, on rsp
    // The short form sign-extends its byte, so 127 is the largest it can add: 40 encodes as 48 83
    // C4 28, but 128 needs the 32-bit form. Zero emits nothing.
    if (bytes >= 1 && bytes <= 127) {
        buf_emit_bytes(&gen->code, 4, 0x48, 0x83, modrm, bytes);
    } else if (bytes > 127) {
        buf_emit_bytes(&gen->code, 3, 0x48, 0x81, modrm);
        buf_append_u32(&gen->code, (uint32_t)bytes);
    }
}

void x64_emit_ir_epilogue(X64IrEmitter* e) {
    X64Gen* gen = e->gen;
    if (e->frameless) {
        // Popping from 15 down to 0 requires a prologue that pushed in ascending order.
        for (int32_t reg = 15; reg >= 0; reg--)
            if (e->alloc->callee_saved_used[reg]) x64_emit_pop(gen, reg);
        buf_emit_bytes(&gen->code, 1, 0xC3);                                    // ret
        return;
    }
    // With nothing pushed below rbp, leave restores both rsp and rbp without needing the frame
    // size.
    if (e->pushed == 0) {
        buf_emit_bytes(&gen->code, 2, 0xC9, 0xC3);                              // leave; ret
        return;
    }
    // The stack is level again at a return: rsp goes up by the frame (an
    // add, which costs less before the pops than setting rsp from rbp).
    x64_emit_rsp_adjust(gen, true, e->frame_bytes);
    for (int32_t reg = 15; reg >= 0; reg--)
        if (e->alloc->callee_saved_used[reg]) x64_emit_pop(gen, reg);
    buf_emit_bytes(&gen->code, 2, 0x5D, 0xC3);                                  // pop rbp; ret
}

int64_t x64_ir_data_constant(X64Gen* gen, const void* bytes, uint64_t count, uint64_t align) {
    static const uint8_t zeros[16] = {0};
    // The outer remainder turns a full align into 0 when the data is already aligned. At length 13
    // with align 8 the pad is 3, so the constant starts at 16. Align must be nonzero and at most
    // 16 for the zeros to cover the pad.
    uint64_t pad = (align - gen->data.length % align) % align;
    if (pad) buf_append(&gen->data, zeros, pad);
    int64_t at = (int64_t)gen->data.length;
    buf_append(&gen->data, bytes, count);
    return at;
}
