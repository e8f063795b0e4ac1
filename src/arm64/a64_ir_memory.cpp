// Memory instructions of the ARM64 IR emitter: the addresses of IrAddr
// records, loads and stores of every size (immediate or register offset),
// addresses taken, and block copies and zeroing.
#include "arm64/a64_ir.h"

namespace {

uint32_t r5(int32_t reg) { return (uint32_t)reg & 31; }

// log2 of the bytes an IR access moves (1, 2, 3 and 4 bytes give 0, 1, 3 and
// 2; every other size is a 64-bit access).
int32_t access_size(int32_t bytes) {
    switch (bytes) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return 3;
    }
}

// The smallest i with 2^i >= scale.
int32_t scale_shift(int32_t scale) {
    int32_t i = 0;
    while (i < 6 && ((int64_t)1 << i) < scale) i++;
    return i;
}

// The base register of an address that is not in data: x29, the base
// value's register, or x16 loaded from its slot.
int32_t base_register(A64IrEmitter* e, const IrAddr& addr) {
    if (addr.kind == IR_ADDR_FRAME) return A64_X29;
    return a64_ir_operand(e, addr.base, A64_X16);
}

// LDUR/STUR (or LDURH, LDURB) of x14 at [base + offset] for the copy.
void copy_step(A64Gen* gen, int32_t size, int64_t offset) {
    a64_emit_load_store(gen, true, size, false, 14, 15, offset);
    a64_emit_load_store(gen, false, size, false, 14, A64_X16, offset);
}

// The end of a loop counted down in x17: SUBS, then B.EQ over a B back.
void count_down(A64Gen* gen, uint64_t loop) {
    a64_emit(gen, 0xF1000631u);   // SUBS X17, X17, #1
    a64_emit(gen, 0x54000040u);   // B.EQ +8
    uint64_t back = gen->code.length;
    a64_emit(gen, 0x14000000u);
    a64_patch_b26(gen, back, loop);
}

void emit_load(A64IrEmitter* e, const IrInst* inst) {
    int32_t size = access_size(inst->size);
    bool is_float = a64_ir_value_is_float(e->func, inst->dst);
    A64IrAddress address = a64_ir_address(e, inst->addr, size);
    if (is_float) {
        int32_t d = a64_ir_float_dest(e, inst->dst);
        a64_emit_mem_access(e->gen, true, size, false, true, d, address);
        a64_ir_finish_float_dest(e, inst->dst, d);
        return;
    }
    int32_t d = a64_ir_dest(e, inst->dst);
    a64_emit_mem_access(e->gen, true, size, (inst->flags & IRF_SIGNED) != 0, false, d, address);
    a64_ir_finish_dest(e, inst->dst, d);
}

void emit_store(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    int32_t size = access_size(inst->size);
    bool is_float = !(inst->flags & IRF_IMM) && (inst->flags & IRF_FLOAT);
    int32_t rt;
    if (inst->flags & IRF_IMM) {
        rt = A64_XZR;
        if (inst->imm != 0) {
            rt = 14;
            a64_emit_mov_imm(gen, rt, (uint64_t)inst->imm);
        }
    } else if (is_float) {
        rt = a64_ir_float_operand(e, inst->a, 0);
    } else {
        rt = a64_ir_operand(e, inst->a, 14);
    }
    A64IrAddress address = a64_ir_address(e, inst->addr, size);
    a64_emit_mem_access(gen, false, size, false, is_float, rt, address);
}

void emit_zero(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    a64_ir_lea(e, A64_X16, inst->addr);
    int64_t n = inst->imm;
    if (n <= 0) return;
    if (n >= 64) {
        a64_emit_block_loop(gen, -1, A64_X16, A64_X17, 0, (uint64_t)(n / 32));
        a64_emit_block_tail(gen, -1, A64_X16, A64_XZR, 0, n % 32);
        return;
    }
    int64_t at = 0;
    for (; n - at >= 8; at += 8) a64_emit_load_store(gen, false, 3, false, A64_XZR, A64_X16, at);
    for (; n - at >= 4; at += 4) a64_emit_load_store(gen, false, 2, false, A64_XZR, A64_X16, at);
    for (; n - at >= 1; at += 1) a64_emit_load_store(gen, false, 0, false, A64_XZR, A64_X16, at);
}

// n bytes (below 64) from [src + from] to [dst + to]: 16 at a time through
// x14 and x17 with LDP and STP where both offsets allow, then 8, 4, 2 and 1
// through x14.
void copy_short(A64Gen* gen, int32_t dst, int64_t to, int32_t src, int64_t from, int64_t n) {
    auto pairable = [](int64_t offset) { return offset % 8 == 0 && offset >= -512 && offset <= 504; };
    int64_t at = 0;
    for (; n - at >= 16 && pairable(from + at) && pairable(to + at); at += 16) {
        a64_emit(gen, a64_pair_word(true, 14, A64_X17, src, (int32_t)(from + at)));
        a64_emit(gen, a64_pair_word(false, 14, A64_X17, dst, (int32_t)(to + at)));
    }
    for (int32_t size = 3; size >= 0; size--)
        for (; n - at >= (1 << size); at += 1 << size) {
            a64_emit_load_store(gen, true, size, false, 14, src, from + at);
            a64_emit_load_store(gen, false, size, false, 14, dst, to + at);
        }
}

// A short copy to the address `to` from [src + from]: through the
// destination's base and displacement as they are when it has no index (a
// base in a slot is loaded into x16), else through its address in x16.
void copy_short_to(A64IrEmitter* e, const IrAddr& to, int32_t src, int64_t from, int64_t n) {
    if (to.kind != IR_ADDR_DATA && to.index < 0) {
        copy_short(e->gen, base_register(e, to), to.disp, src, from, n);
        return;
    }
    a64_ir_lea(e, A64_X16, to);
    copy_short(e->gen, A64_X16, 0, src, from, n);
}

void emit_copy(A64IrEmitter* e, const IrInst* inst) {
    // A short copy reads the source where its value is.
    if (inst->imm > 0 && inst->imm < 64) {
        copy_short_to(e, inst->addr, a64_ir_operand(e, inst->a, 15), 0, inst->imm);
        return;
    }
    a64_ir_load_value(e->gen, e->alloc, 15, inst->a);
    a64_ir_lea(e, A64_X16, inst->addr);
    a64_ir_copy_bytes(e->gen, inst->imm);
}

}  // namespace

bool a64_emit_ir_copy_from_lea(A64IrEmitter* e, const IrInst* lea, const IrInst* copy, int32_t use_position) {
    int32_t v = lea->dst;
    if (lea->op != IR_LEA || copy->op != IR_COPY || copy->a != v || v < 0 || !e->alloc->ranges) return false;
    if (copy->imm <= 0 || copy->imm >= 64 || e->alloc->ranges[v].end > 2 * use_position) return false;
    if ((copy->addr.kind == IR_ADDR_VALUE && copy->addr.base == v) || copy->addr.index == v) return false;
    A64Gen* gen = e->gen;
    // The source's base (and index) into x15, its displacement kept for the moves.
    int32_t src;
    int64_t from = lea->addr.disp;
    if (lea->addr.kind == IR_ADDR_DATA) {
        a64_emit_data_address(gen, 15, (uint64_t)(lea->addr.data_off + lea->addr.disp));
        src = 15;
        from = 0;
    } else {
        src = lea->addr.kind == IR_ADDR_FRAME ? A64_X29 : a64_ir_operand(e, lea->addr.base, 15);
    }
    if (lea->addr.index >= 0) {
        int32_t index = a64_ir_operand(e, lea->addr.index, A64_X17);
        a64_emit(gen, 0x8B000000u | r5(index) << 16 | (uint32_t)scale_shift(lea->addr.scale) << 10 | r5(src) << 5 |
                          15u);   // ADD X15, Xb, Xi, LSL #i
        src = 15;
        // A destination through the same base and index is x15 too, with its
        // own displacement (a[i - 1] to a[i]).
        const IrAddr& to = copy->addr;
        if (to.kind == lea->addr.kind && to.kind != IR_ADDR_DATA && to.index == lea->addr.index &&
            to.scale == lea->addr.scale && (to.kind == IR_ADDR_FRAME || to.base == lea->addr.base)) {
            copy_short(gen, 15, to.disp, 15, from, copy->imm);
            return true;
        }
    }
    copy_short_to(e, copy->addr, src, from, copy->imm);
    return true;
}

A64IrAddress a64_ir_address(A64IrEmitter* e, const IrAddr& addr, int32_t access_shift) {
    A64IrAddress out{};
    out.index = -1;
    if (addr.kind == IR_ADDR_DATA) {
        a64_emit_data_address(e->gen, A64_X16, (uint64_t)(addr.data_off + addr.disp));
        out.base = A64_X16;
        out.offset = 0;
    } else {
        out.base = base_register(e, addr);
        out.offset = addr.disp;
    }
    if (addr.index < 0) return out;
    // The base is in place before the index is loaded: a far slot's load of
    // the base goes through x17.
    int32_t index = a64_ir_operand(e, addr.index, A64_X17);
    int32_t i = scale_shift(addr.scale);
    if (out.offset != 0 || access_shift < 0 || (i != 0 && i != access_shift)) {
        a64_emit(e->gen, 0x8B000010u | r5(index) << 16 | (uint32_t)i << 10 | r5(out.base) << 5);   // ADD X16, Xb, Xi, LSL #i
        out.base = A64_X16;
        return out;
    }
    out.index = index;
    out.scaled = i != 0 ? 1 : 0;
    out.offset = 0;
    return out;
}

void a64_emit_mem_access(A64Gen* gen, bool is_load, int32_t size, bool is_signed, bool is_float, int32_t rt,
                         const A64IrAddress& address) {
    if (address.index < 0) {
        if (is_float)
            a64_emit_fp_load_store(gen, is_load, size, rt, address.base, address.offset);
        else
            a64_emit_load_store(gen, is_load, size, is_signed && size < 3, rt, address.base, address.offset);
        return;
    }
    uint32_t word = 0x38206800u | (uint32_t)size << 30 | r5(rt) | r5(address.base) << 5 | r5(address.index) << 16 |
                    (uint32_t)(address.scaled ? 1 : 0) << 12;
    if (is_float)
        word |= 0x4000000u | (is_load ? 0x400000u : 0);
    else if (is_load)
        word |= is_signed && size < 3 ? 0x800000u : 0x400000u;
    a64_emit(gen, word);
}

void a64_ir_lea(A64IrEmitter* e, int32_t rd, const IrAddr& addr) {
    A64Gen* gen = e->gen;
    if (addr.kind == IR_ADDR_DATA && addr.index < 0) {
        a64_emit_data_address(gen, rd, (uint64_t)(addr.data_off + addr.disp));
        return;
    }
    if (addr.index >= 0) {
        int32_t base;
        int64_t disp = addr.disp;
        if (addr.kind == IR_ADDR_DATA) {
            a64_emit_data_address(gen, A64_X16, (uint64_t)(addr.data_off + addr.disp));
            base = A64_X16;
            disp = 0;
        } else {
            base = base_register(e, addr);
        }
        int32_t index = a64_ir_operand(e, addr.index, A64_X17);
        a64_emit(gen, 0x8B000000u | r5(index) << 16 | (uint32_t)scale_shift(addr.scale) << 10 | r5(base) << 5 |
                          r5(rd));   // ADD Xd, Xb, Xi, LSL #i
        if (disp != 0) a64_emit_add_imm(gen, rd, rd, disp);
        return;
    }
    A64IrAddress address = a64_ir_address(e, addr, -1);
    a64_emit_add_imm(gen, rd, address.base, address.offset);
}

void a64_ir_copy_bytes(A64Gen* gen, int64_t n) {
    if (n <= 0) return;
    if (n >= 64) {
        // A destination 1 to 31 bytes past the source would see a 32-byte
        // pass read bytes an 8-byte step has already written: such a copy
        // keeps the word-by-word loop, and so its result.
        a64_emit(gen, 0xCB0F020Eu);   // SUB X14, X16, X15
        a64_emit(gen, 0xD10005CEu);   // SUB X14, X14, #1
        a64_emit(gen, 0xF1007DDFu);   // CMP X14, #31
        uint64_t to_wide = gen->code.length;
        a64_emit(gen, 0x54000002u);   // B.HS wide
        a64_emit_mov_imm(gen, A64_X17, (uint64_t)(n / 8));
        uint64_t loop = gen->code.length;
        a64_emit(gen, 0xF84085EEu);   // LDR X14, [X15], #8
        a64_emit(gen, 0xF800860Eu);   // STR X14, [X16], #8
        count_down(gen, loop);
        int64_t at = 0;
        for (; n % 8 - at >= 4; at += 4) copy_step(gen, 2, at);
        for (; n % 8 - at >= 2; at += 2) copy_step(gen, 1, at);
        for (; n % 8 - at >= 1; at += 1) copy_step(gen, 0, at);
        uint64_t to_end = gen->code.length;
        a64_emit(gen, 0x14000000u);   // B end
        a64_patch_b19(gen, to_wide, gen->code.length);
        a64_emit_block_loop(gen, 15, A64_X16, A64_X17, 0, (uint64_t)(n / 32));
        a64_emit_block_tail(gen, 15, A64_X16, 14, 0, n % 32);
        a64_patch_b26(gen, to_end, gen->code.length);
        return;
    }
    int64_t at = 0;
    for (; n - at >= 8; at += 8) copy_step(gen, 3, at);
    for (; n - at >= 4; at += 4) copy_step(gen, 2, at);
    for (; n - at >= 2; at += 2) copy_step(gen, 1, at);
    for (; n - at >= 1; at += 1) copy_step(gen, 0, at);
}

bool a64_emit_ir_pair(A64IrEmitter* e, const IrInst* first, const IrInst* second) {
    const IrFunc* f = e->func;
    const RegAssignment* alloc = e->alloc;
    bool load = first->op == IR_LOAD;
    if ((first->op != IR_LOAD && first->op != IR_STORE) || second->op != first->op || first->size != second->size)
        return false;
    const IrAddr& a = first->addr;
    const IrAddr& b = second->addr;
    if (a.index >= 0 || b.index >= 0 || a.kind != b.kind || (a.kind != IR_ADDR_VALUE && a.kind != IR_ADDR_FRAME) ||
        (a.kind == IR_ADDR_VALUE && (a.base != b.base || a64_ir_value_reg(alloc, a.base) < 0)))
        return false;
    int64_t size = first->size;
    const IrInst* low = a.disp < b.disp ? first : second;
    const IrInst* high = low == first ? second : first;
    int64_t offset = low->addr.disp;
    if (high->addr.disp - offset != size || offset % size != 0 || offset / size < -64 || offset / size > 63) return false;
    // The two registers, the value's class and whether an immediate 0 is stored.
    int32_t regs[2];
    bool is_float = false;
    const IrInst* pair[2] = {low, high};
    for (int k = 0; k < 2; k++) {
        const IrInst* inst = pair[k];
        bool fl;
        if (load) {
            if ((inst->flags & IRF_PARAM) || inst->dst < 0 || inst->dst2 >= 0 || inst->dst == e->ret_value) return false;
            fl = a64_ir_value_is_float(f, inst->dst);
            regs[k] = a64_ir_value_reg(alloc, inst->dst);
        } else if (inst->flags & IRF_IMM) {
            if ((inst->flags & IRF_FLOAT) || inst->imm != 0) return false;
            fl = false;
            regs[k] = A64_XZR;
        } else {
            fl = (inst->flags & IRF_FLOAT) != 0;
            regs[k] = a64_ir_value_reg(alloc, inst->a);
        }
        if (regs[k] < 0 || (k == 1 && fl != is_float)) return false;
        is_float = fl;
    }
    if (size != 8 && !(is_float && size == 4)) return false;
    int32_t base = a.kind == IR_ADDR_FRAME ? A64_X29 : a64_ir_value_reg(alloc, a.base);
    if (load) {
        // One register can take only one of the words, and the second load
        // reads the base the first one may have written.
        if (regs[0] == regs[1] || (!is_float && a64_ir_value_reg(alloc, first->dst) == base) ||
            first->dst == a.base)
            return false;
    }
    uint32_t opcode = is_float ? (size == 8 ? 0x6D000000u : 0x2D000000u) : 0xA9000000u;
    if (load) opcode |= 0x00400000u;
    uint32_t imm7 = (uint32_t)(offset / size) & 0x7F;
    a64_emit(e->gen, opcode | imm7 << 15 | r5(regs[1]) << 10 | r5(base) << 5 | r5(regs[0]));   // LDP / STP
    return true;
}

void a64_emit_ir_memory(A64IrEmitter* e, const IrInst* inst) {
    switch (inst->op) {
    case IR_LOAD: emit_load(e, inst); break;
    case IR_STORE: emit_store(e, inst); break;
    case IR_LEA: {
        int32_t d = a64_ir_dest(e, inst->dst);
        a64_ir_lea(e, d, inst->addr);
        a64_ir_finish_dest(e, inst->dst, d);
        break;
    }
    case IR_COPY: emit_copy(e, inst); break;
    case IR_ZERO: emit_zero(e, inst); break;
    default: break;
    }
}
