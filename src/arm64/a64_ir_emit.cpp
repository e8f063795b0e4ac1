// The ARM64 emitter of the optimising tier: one allocated IrFunc becomes A64
// code: the normal entry and the fast entry, the frame with the stack-limit
// check and the saves of callee-saved registers, the blocks in their order
// and the branches between them. Also the moves of values between their
// homes and the scratch registers, the parallel moves, and the dispatch of
// each IR instruction to its group.
#include <cstdlib>
#include <cstring>

#include "arm64/a64_ir.h"
#include "arm64/a64_runtime_parts.h"
#include "arm64/a64_tree.h"
#include "base/memory.h"
#include "codegen/parallel_moves.h"
#include "codegen/runtime_common.h"
#include "front/ast.h"
#include "opt/compare_flags.h"

static_assert(RUNTIME_TEXT_LENGTH(runtime_text_stack_overflow) == 170, "the stack overflow report's length");

namespace {

constexpr int32_t SCRATCH = 14;        // x14: spilled destinations, first operands, cycle breaker
constexpr int32_t FLOAT_SCRATCH = 0;   // d0

uint32_t r5(int32_t reg) { return (uint32_t)reg & 31; }

// A value that has neither a register nor a slot: nothing reads it.
bool has_home(const RegAssignment* alloc, int32_t value) {
    if (value < 0 || !alloc->ranges) return false;
    const LiveRange* r = &alloc->ranges[value];
    return r->reg >= 0 || r->spill_slot != 0;
}

int32_t slot_of(const RegAssignment* alloc, int32_t value) { return alloc->ranges[value].spill_slot; }

bool has_calls(const IrFunc* f) {
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            uint8_t op = f->blocks[b].insts[i].op;
            if (op == IR_CALL || op == IR_CALLRT || op == IR_CCALL) return true;
        }
    return false;
}

bool is_param_load(const IrInst* inst) { return inst->op == IR_LOAD && (inst->flags & IRF_PARAM); }

// True for a leaf that needs no frame: it calls nothing (no primitive either,
// as some call the runtime), saves no callee-saved register, and addresses
// nothing through x29: no frame slots, no spilled value, no parameter read
// from the stack (a fast entry's register parameters aside).
bool needs_no_frame(const IrFunc* f, const RegAssignment* alloc, bool fast) {
    if (f->frame_size != 0 || alloc->frame_size != 0 || !alloc->ranges) return false;
    for (int32_t n = 0; n < 64; n++)
        if (alloc->callee_saved_used[n]) return false;
    for (int32_t v = 0; v < f->value_count; v++)
        if (alloc->ranges[v].reg < 0 && alloc->ranges[v].spill_slot != 0) return false;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            uint8_t op = inst->op;
            if (op == IR_CALL || op == IR_CALLRT || op == IR_CCALL || op == IR_PRIM) return false;
            if (fast && is_param_load(inst) && inst->imm >= 0 && inst->imm <= 5) continue;
            if (is_param_load(inst) || inst->addr.kind == IR_ADDR_FRAME) return false;
        }
    return true;
}

// True when the frame holds nothing but the saves of integer callee-saved
// registers: no frame slots, no spilled value, no float register to save.
// Nothing then reads the save slots but the saves and restores themselves, so
// the registers may be pushed in pairs and popped back.
bool saves_only_frame(const IrFunc* f, const RegAssignment* alloc) {
    if (f->frame_size != 0 || !alloc->ranges) return false;
    for (int32_t n = 0; n < 32; n++)
        if (alloc->callee_saved_used[32 + n]) return false;
    for (int32_t v = 0; v < f->value_count; v++)
        if (alloc->ranges[v].reg < 0 && alloc->ranges[v].spill_slot != 0) return false;
    return true;
}

// The pushes (or the pops, in the reverse order) of the integer callee-saved
// registers, two to a 16-byte step of sp.
void push_registers(A64Gen* gen, const RegAssignment* alloc, bool pop) {
    int32_t regs[32], count = 0;
    for (int32_t n = 0; n < 32; n++)
        if (alloc->callee_saved_used[n]) regs[count++] = n;
    int32_t steps = (count + 1) / 2;
    for (int32_t k = 0; k < steps; k++) {
        int32_t step = pop ? steps - 1 - k : k;
        int32_t a = regs[2 * step];
        if (2 * step + 1 < count) {
            int32_t b = regs[2 * step + 1];
            // LDP a, b, [SP], #16 / STP a, b, [SP, #-16]!
            a64_emit(gen, (pop ? 0xA8C10000u : 0xA9BF0000u) | r5(b) << 10 | 31u << 5 | r5(a));
        } else {
            a64_emit(gen, (pop ? 0xF84107E0u : 0xF81F0FE0u) | r5(a));   // LDR a, [SP], #16 / STR a, [SP, #-16]!
        }
    }
}

// The saves (or the restores) of the callee-saved registers at their slots
// below x29: two registers whose slots are next to each other go in one
// STP (LDP).
void save_registers(A64Gen* gen, const RegAssignment* alloc, bool restore) {
    int32_t regs[32], count = 0;
    for (int32_t n = 0; n < 32; n++)
        if (alloc->callee_saved_used[n]) regs[count++] = n;
    for (int32_t i = 1; i < count; i++)   // by slot, lowest first
        for (int32_t j = i; j > 0 && alloc->save_slot[regs[j]] < alloc->save_slot[regs[j - 1]]; j--) {
            int32_t t = regs[j];
            regs[j] = regs[j - 1];
            regs[j - 1] = t;
        }
    for (int32_t i = 0; i < count; i++) {
        int32_t slot = alloc->save_slot[regs[i]];
        bool pair = i + 1 < count && alloc->save_slot[regs[i + 1]] == slot + 8;
        if (pair && slot >= -512 && slot <= 496 && slot % 8 == 0) {
            a64_emit(gen, (restore ? 0xA9400000u : 0xA9000000u) | ((uint32_t)(slot / 8) & 0x7F) << 15 |
                              r5(regs[i + 1]) << 10 | r5(A64_X29) << 5 | r5(regs[i]));   // STP/LDP Xa, Xb, [X29, #slot]
            i++;
        } else {
            a64_emit_load_store(gen, restore, 3, false, regs[i], A64_X29, slot);
        }
    }
    for (int32_t n = 0; n < 32; n++)
        if (alloc->callee_saved_used[32 + n]) a64_emit_fp_load_store(gen, restore, 3, n, A64_X29, alloc->save_slot[32 + n]);
}

void add_fixup(A64IrEmitter* e, int32_t block, bool conditional) {
    if (e->fixup_count == e->fixup_capacity) {
        e->fixup_capacity = (e->fixup_count + 5) * 2;
        e->fixups = (A64IrBranchFixup*)xrealloc(e->fixups, sizeof(A64IrBranchFixup) * (size_t)e->fixup_capacity);
    }
    e->fixups[e->fixup_count++] = A64IrBranchFixup{e->gen->code.length, block, (uint8_t)(conditional ? 1 : 0)};
}

void emit_stack_check(A64Gen* gen) {
    uint32_t length = RUNTIME_TEXT_LENGTH(runtime_text_stack_overflow);
    uint64_t text = data_place8(&gen->data, runtime_text_stack_overflow, length);
    a64_emit(gen, 0xF8408389u);   // LDUR X9, [X28, #8]
    a64_emit(gen, 0xEB2963FFu);   // CMP SP, X9
    uint64_t over = gen->code.length;
    a64_emit(gen, 0x54000002u);   // B.HS over the report
    a64_emit_data_address(gen, A64_X1, text);
    a64_emit(gen, 0xD2800002u | length << 5);   // MOVZ X2, #length
    a64_emit_call_runtime(gen, gen->rt[RT_FAIL_STACK]);
    a64_patch_b19(gen, over, gen->code.length);
}

// The parameter loads of a function with a fast entry: each parameter word
// arrives in x(word) instead of the caller's stack.
void emit_fast_parameters(A64IrEmitter* e) {
    A64Gen* gen = e->gen;
    const IrFunc* f = e->func;
    const RegAssignment* alloc = e->alloc;
    int32_t dst[6], src[6], count = 0;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            if (!is_param_load(inst) || inst->imm < 0 || inst->imm > 5) continue;
            int32_t value = inst->dst;
            if (!has_home(alloc, value) || alloc->ranges[value].end < 0) continue;
            uint32_t g = (uint32_t)inst->imm;
            int32_t reg = a64_ir_value_reg(alloc, value);
            if (a64_ir_value_is_float(f, value)) {
                int32_t d = reg >= 0 ? reg : FLOAT_SCRATCH;
                bool single = f->values[value].fwidth == 32;
                a64_emit(gen, (single ? 0x1E270000u : 0x9E670000u) | g << 5 | r5(d));   // FMOV Dd, Xg / Sd, Wg
                a64_ir_spill_store_float(gen, alloc, value, d);
            } else if (reg < 0) {
                a64_ir_spill_store(gen, alloc, value, (int32_t)g);
            } else if (count < 6) {
                dst[count] = reg;
                src[count] = (int32_t)g;
                count++;
            }
        }
    a64_emit_parallel_moves(gen, dst, src, count);
}

void emit_ret(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    if (inst->flags & IRF_AGGREGATE) {
        a64_ir_load_value(gen, alloc, 15, inst->a);
        a64_emit_add_imm(gen, A64_X16, A64_X28, (int64_t)A64_BLOCK_FIXED_SIZE);
        a64_ir_copy_bytes(gen, inst->imm);
        a64_emit_add_imm(gen, A64_X0, A64_X28, (int64_t)A64_BLOCK_FIXED_SIZE);
    } else if (inst->flags & IRF_FLOAT) {
        int32_t d = a64_ir_float_operand(e, inst->a, FLOAT_SCRATCH);
        bool single = inst->a >= 0 && e->func->values[inst->a].fwidth == 32;
        a64_emit(gen, (single ? 0x1E260000u : 0x9E660000u) | r5(d) << 5);   // FMOV W0, Sd / X0, Dd
    } else if (inst->flags & IRF_PAIR) {
        a64_ir_load_value(gen, alloc, 15, inst->b);
        a64_ir_load_value(gen, alloc, A64_X0, inst->a);
        a64_emit_mov(gen, A64_X1, 15);
    } else if (inst->a >= 0 && inst->a != e->ret_value) {
        a64_ir_load_value(gen, alloc, A64_X0, inst->a);
    }
    e->ret_value = -1;
    a64_ir_restore_and_return(e);
}

void jump_to(A64IrEmitter* e, int32_t t);

// A block emitted before the current one, or the current one: a branch
// there closes a loop and is the likely way.
bool is_backward(const A64IrEmitter* e, int32_t block) {
    return block >= 0 && block < e->func->block_count && e->block_rank[block] >= 0 && e->block_rank[block] <= e->rank;
}

// An integer test of a value against zero for equality: CBZ or CBNZ.
bool is_zero_test(const A64IrEmitter* e, const IrInst* inst) {
    return !e->far_branches && !(inst->flags & IRF_FLOAT) && (inst->flags & IRF_IMM) && inst->imm == 0 &&
           (inst->cond == IR_COND_E || inst->cond == IR_COND_NE);
}

// The branch to block when the test holds (when it fails, for invert).
void emit_test_branch(A64IrEmitter* e, const IrInst* inst, int32_t cond, int32_t zero_reg, bool invert, int32_t block) {
    if (zero_reg < 0) {
        a64_ir_cond_branch(e, invert ? cond ^ 1 : cond, block);
        return;
    }
    bool on_zero = (inst->cond == IR_COND_E) != invert;
    add_fixup(e, block, true);
    a64_emit(e->gen, (on_zero ? 0x34000000u : 0x35000000u) | (inst->width == 64 ? 0x80000000u : 0) | r5(zero_reg));   // CBZ / CBNZ
}

// The branch over one move: the compare, the move as a select on the
// condition that leads to it (0 from xzr, 1 as an increment of xzr), and the
// way on to the block both sides reach.
void emit_select(A64IrEmitter* e, const IrInst* inst, const IrInst* move, int32_t side) {
    int32_t cond = a64_ir_compare(e, inst);
    int32_t cc = side == 0 ? cond : cond ^ 1;
    int32_t d = a64_ir_value_reg(e->alloc, move->dst);
    if (move->op == IR_IMM && move->imm == 1) {
        a64_emit(e->gen, 0x9A800400u | 31u << 16 | (uint32_t)(cc ^ 1) << 12 | r5(d) << 5 | r5(d));   // CSINC Xd, Xd, XZR, !cc
    } else {
        int32_t n;
        if (move->op == IR_IMM) {
            n = 31;
            if (move->imm != 0) {
                n = SCRATCH;
                a64_emit_mov_imm(e->gen, SCRATCH, (uint64_t)move->imm);
            }
        } else {
            n = a64_ir_operand(e, move->a, SCRATCH);
        }
        a64_emit(e->gen, 0x9A800000u | r5(d) << 16 | (uint32_t)cc << 12 | r5(n) << 5 | r5(d));   // CSEL Xd, Xn, Xd, cc
    }
    jump_to(e, side == 0 ? inst->target_false : inst->target);
}

// Neither target following: the conditional branch goes to the false
// target when it closes a loop and the true one does not, or closes the
// inner one (the nearer block back).
void emit_br(A64IrEmitter* e, const IrInst* inst) {
    int32_t side = -1;
    if (const IrInst* move = opt_select_plan_move(&e->selects, e->func, e->block, &side)) {
        emit_select(e, inst, move, side);
        return;
    }
    int32_t cond = 0, zero_reg = -1;
    if (is_zero_test(e, inst))
        zero_reg = a64_ir_operand(e, inst->a, SCRATCH);
    else
        cond = a64_ir_compare(e, inst);
    int32_t t = inst->target, f = inst->target_false;
    if (t == e->next_block) {
        emit_test_branch(e, inst, cond, zero_reg, true, f);
        return;
    }
    if (f != e->next_block && is_backward(e, f) && (!is_backward(e, t) || e->block_rank[f] > e->block_rank[t])) {
        emit_test_branch(e, inst, cond, zero_reg, true, f);
        jump_to(e, t);
        return;
    }
    emit_test_branch(e, inst, cond, zero_reg, false, t);
    jump_to(e, f);
}

// Blocks small enough to copy at a jump to them instead of jumping: a few
// integer operations ending in a branch or a return.
bool is_copyable_block(const IrFunc* f, int32_t b) {
    if (b < 0 || b >= f->block_count) return false;
    const IrBlock* block = &f->blocks[b];
    if (block->inst_count < 1 || block->inst_count > 4) return false;
    for (int32_t i = 0; i < block->inst_count; i++) {
        const IrInst* inst = &block->insts[i];
        bool last = i == block->inst_count - 1;
        switch (inst->op) {
        case IR_BR:
        case IR_JMP:
            if (!last) return false;
            break;
        case IR_RET:
            if (!last || (inst->flags & IRF_AGGREGATE)) return false;
            break;
        case IR_MOV:
        case IR_IMM:
        case IR_ADD:
        case IR_SUB:
        case IR_AND:
        case IR_OR:
        case IR_XOR:
        case IR_SHL:
        case IR_SHR:
        case IR_SAR:
        case IR_NEG:
        case IR_NOT:
        case IR_EXT:
            if (last || a64_ir_value_is_float(f, inst->dst)) return false;
            break;
        default: return false;
        }
    }
    return true;
}

// inst computes the value that the ret after it returns: it is computed in x0.
bool returns_at_once(const A64IrEmitter* e, const IrInst* inst, const IrInst* next) {
    if (next->op != IR_RET || (next->flags & (IRF_AGGREGATE | IRF_FLOAT | IRF_PAIR))) return false;
    if (inst->dst < 0 || next->a != inst->dst || a64_ir_value_is_float(e->func, inst->dst)) return false;
    if (a64_ir_value_reg(e->alloc, inst->dst) < 0) return false;
    switch (inst->op) {
    case IR_IMM:
    case IR_ADD:
    case IR_SUB:
    case IR_MUL:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_SHL:
    case IR_SHR:
    case IR_SAR:
    case IR_ROR:
    case IR_NEG:
    case IR_NOT:
    case IR_EXT: return true;
    default: return false;
    }
}

// The second operand of an add or subtract computed by the instruction just
// before and dead after it (or written anew by it), one instruction with the
// operand's form:
// a 32-bit value widened for a 64-bit add or subtract (SXTW/UXTW), or a
// value shifted by a constant for an add, subtract, and, or, xor (LSL, LSR,
// ASR). use_position: the allocator's position index of use.
bool fold_operand(A64IrEmitter* e, const IrInst* def, const IrInst* use, int32_t use_position) {
    if (def->dst < 0 || def->a < 0 || !e->alloc->ranges) return false;
    bool widening = def->op == IR_EXT && def->width == 64;
    bool shift = (def->op == IR_SHL || def->op == IR_SHR || def->op == IR_SAR) && (def->flags & IRF_IMM) &&
                 (def->width == 32 || def->width == 64);
    if (!widening && !shift) return false;
    uint32_t opcode;
    switch (use->op) {
    case IR_ADD: opcode = widening ? 0x8B200000u : 0x0B000000u; break;
    case IR_SUB: opcode = widening ? 0xCB200000u : 0x4B000000u; break;
    case IR_AND: opcode = 0x0A000000u; break;
    case IR_OR: opcode = 0x2A000000u; break;
    case IR_XOR: opcode = 0x4A000000u; break;
    default: return false;
    }
    if (widening && use->op != IR_ADD && use->op != IR_SUB) return false;
    if (use->width != (widening ? 64 : def->width) || (use->flags & IRF_IMM) || use->dst < 0) return false;
    int32_t v = def->dst, other;
    if (use->b == v && use->a != v)
        other = use->a;
    else if (use->op != IR_SUB && use->a == v && use->b != v)
        other = use->b;
    else
        return false;
    // The shifted value dies at the use, or the use writes it anew.
    if (a64_ir_value_is_float(e->func, v) || (use->dst != v && e->alloc->ranges[v].end > 2 * use_position))
        return false;
    int32_t n = a64_ir_operand(e, other, SCRATCH);
    int32_t m = a64_ir_operand(e, def->a, 15);
    int32_t d = a64_ir_dest(e, use->dst);
    uint32_t form;
    if (widening) {
        form = ((def->flags & IRF_SIGNED) ? 6u : 2u) << 13;   // SXTW / UXTW
    } else {
        uint32_t amount = (uint32_t)def->imm & (def->width == 64 ? 63u : 31u);
        uint32_t type = def->op == IR_SHL ? 0u : def->op == IR_SHR ? 1u : 2u;
        form = (def->width == 64 ? 0x80000000u : 0) | type << 22 | amount << 10;
    }
    a64_emit(e->gen, opcode | form | r5(m) << 16 | r5(n) << 5 | r5(d));
    a64_ir_finish_dest(e, use->dst, d);
    return true;
}

// An integer product computed by the instruction just before an add (or an
// address of two registers) that reads it, or a subtract that takes it away,
// dead after it or written anew by it: one MADD or MSUB. use_position: the
// allocator's position index of use.
bool fold_multiply(A64IrEmitter* e, const IrInst* def, const IrInst* use, int32_t use_position) {
    if (def->op != IR_MUL || (def->flags & IRF_IMM) || def->dst < 0 || def->a < 0 || def->b < 0 || !e->alloc->ranges)
        return false;
    if ((def->width != 32 && def->width != 64) || use->width != def->width || (use->flags & IRF_IMM) || use->dst < 0)
        return false;
    int32_t v = def->dst, other;
    const IrAddr* at = &use->addr;
    bool sum = use->op == IR_LEA && at->kind == IR_ADDR_VALUE && at->scale == 1 && at->disp == 0 && at->index >= 0;
    if (sum && at->index == v && at->base != v)
        other = at->base;
    else if (sum && at->base == v && at->index != v)
        other = at->index;
    else if (use->op == IR_ADD && use->b == v && use->a != v)
        other = use->a;
    else if (use->op == IR_ADD && use->a == v && use->b != v)
        other = use->b;
    else if (use->op == IR_SUB && use->b == v && use->a != v)
        other = use->a;
    else
        return false;
    if (a64_ir_value_is_float(e->func, v) || (use->dst != v && e->alloc->ranges[v].end > 2 * use_position))
        return false;
    int32_t n = a64_ir_operand(e, def->a, SCRATCH);
    int32_t m = a64_ir_operand(e, def->b, 15);
    int32_t a = a64_ir_operand(e, other, A64_X16);
    int32_t d = a64_ir_dest(e, use->dst);
    uint32_t opcode = (def->width == 64 ? 0x9B000000u : 0x1B000000u) | (use->op == IR_SUB ? 0x8000u : 0);
    a64_emit(e->gen, opcode | r5(m) << 16 | r5(a) << 10 | r5(n) << 5 | r5(d));   // MADD / MSUB
    a64_ir_finish_dest(e, use->dst, d);
    return true;
}

// The branch that ends the only block leading to b, when b starts with a
// compare of the same operands and that branch compared (CBZ and CBNZ set no
// flags).
const IrInst* flags_at_entry(const A64IrEmitter* e, int32_t b) {
    const IrInst* before = opt_flags_at_entry(e->func, e->only_pred, b);
    return before && !is_zero_test(e, before) ? before : nullptr;
}

// The instructions of block b; the parameter loads of a fast entry were done
// at the entry.
void emit_block(A64IrEmitter* e, int32_t b, bool fast) {
    const IrBlock* block = &e->func->blocks[b];
    int32_t outer = e->block;
    e->block = b;
    e->flags_hold = flags_at_entry(e, b);
    for (int32_t k = 0; k < block->inst_count; k++) {
        const IrInst* inst = &block->insts[k];
        if (k > 0) e->flags_hold = nullptr;
        if (fast && is_param_load(inst) && inst->imm >= 0 && inst->imm <= 5) continue;
        const IrInst* next = k + 1 < block->inst_count ? &block->insts[k + 1] : nullptr;
        const IrInst* after = k + 2 < block->inst_count ? &block->insts[k + 2] : nullptr;
        if (next) {
            if (after && returns_at_once(e, next, after)) e->ret_value = next->dst;
            if (fold_operand(e, inst, next, e->block_first[b] + k + 1) ||
                fold_multiply(e, inst, next, e->block_first[b] + k + 1) || a64_emit_ir_pair(e, inst, next) ||
                a64_emit_ir_copy_from_lea(e, inst, next, e->block_first[b] + k + 1)) {
                k++;
                continue;
            }
            e->ret_value = returns_at_once(e, inst, next) ? inst->dst : -1;
        }
        a64_emit_ir_instr(e, inst);
    }
    e->block = outer;
}

// A jump to a small block that does not follow is a copy of the block.
void jump_to(A64IrEmitter* e, int32_t t) {
    if (t == e->next_block) return;
    if (e->inline_depth < 2 && is_copyable_block(e->func, t) && e->block_rank[t] >= 0) {
        e->inline_depth++;
        emit_block(e, t, false);
        e->inline_depth--;
        return;
    }
    a64_ir_branch(e, t);
}

void emit_jmp(A64IrEmitter* e, const IrInst* inst) { jump_to(e, inst->target); }

void emit_fnaddr(A64IrEmitter* e, const IrInst* inst) {
    A64Gen* gen = e->gen;
    if (inst->callee >= 0 && (uint64_t)inst->callee < gen->func_count && gen->func_address_taken)
        gen->func_address_taken[inst->callee] = 1;
    int32_t d = a64_ir_dest(e, inst->dst);
    a64_add_data_fixup(gen, A64_FIX_CALLBACK, (uint64_t)(int64_t)inst->callee);
    a64_emit(gen, 0x90000000u | r5(d));                  // ADRP Xd
    a64_emit(gen, 0x91000000u | r5(d) << 5 | r5(d));     // ADD Xd, Xd, #lo12
    a64_ir_finish_dest(e, inst->dst, d);
}

}  // namespace

// ---- values and moves ------------------------------------------------------------

int32_t a64_ir_value_reg(const RegAssignment* alloc, int32_t value) {
    if (value < 0 || !alloc->ranges) return -1;
    return alloc->ranges[value].reg >= 0 ? alloc->ranges[value].reg : -1;
}

bool a64_ir_value_is_float(const IrFunc* func, int32_t value) {
    return value >= 0 && value < func->value_count && func->values[value].cls == IR_FLOAT;
}

void a64_ir_load_value(A64Gen* gen, const RegAssignment* alloc, int32_t reg, int32_t value) {
    if (!has_home(alloc, value)) {
        a64_emit_mov_imm(gen, reg, 0);
        return;
    }
    int32_t home = a64_ir_value_reg(alloc, value);
    if (home == reg) return;
    if (home >= 0)
        a64_emit_mov(gen, reg, home);
    else
        a64_emit_load_store(gen, true, 3, false, reg, A64_X29, slot_of(alloc, value));
}

void a64_ir_spill_store(A64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t reg) {
    if (!has_home(alloc, value) || a64_ir_value_reg(alloc, value) >= 0) return;
    a64_emit_load_store(gen, false, 3, false, reg, A64_X29, slot_of(alloc, value));
}

void a64_ir_load_float(A64Gen* gen, const RegAssignment* alloc, int32_t dreg, int32_t value) {
    if (!has_home(alloc, value)) {
        a64_emit(gen, 0x9E6703E0u | r5(dreg));   // FMOV Dd, XZR
        return;
    }
    int32_t home = a64_ir_value_reg(alloc, value);
    if (home == dreg) return;
    if (home >= 0)
        a64_emit(gen, 0x1E604000u | r5(home) << 5 | r5(dreg));   // FMOV Dd, Dn
    else
        a64_emit_fp_load_store(gen, true, 3, dreg, A64_X29, slot_of(alloc, value));
}

void a64_ir_spill_store_float(A64Gen* gen, const RegAssignment* alloc, int32_t value, int32_t dreg) {
    if (!has_home(alloc, value) || a64_ir_value_reg(alloc, value) >= 0) return;
    a64_emit_fp_load_store(gen, false, 3, dreg, A64_X29, slot_of(alloc, value));
}

int32_t a64_ir_operand(A64IrEmitter* e, int32_t value, int32_t scratch) {
    int32_t reg = a64_ir_value_reg(e->alloc, value);
    if (reg >= 0) return reg;
    a64_ir_load_value(e->gen, e->alloc, scratch, value);
    return scratch;
}

int32_t a64_ir_float_operand(A64IrEmitter* e, int32_t value, int32_t scratch) {
    int32_t reg = a64_ir_value_reg(e->alloc, value);
    if (reg >= 0) return reg;
    a64_ir_load_float(e->gen, e->alloc, scratch, value);
    return scratch;
}

int32_t a64_ir_dest(A64IrEmitter* e, int32_t value) {
    if (value >= 0 && value == e->ret_value) return A64_X0;
    int32_t reg = a64_ir_value_reg(e->alloc, value);
    return reg >= 0 ? reg : SCRATCH;
}

int32_t a64_ir_float_dest(A64IrEmitter* e, int32_t value) {
    int32_t reg = a64_ir_value_reg(e->alloc, value);
    return reg >= 0 ? reg : FLOAT_SCRATCH;
}

void a64_ir_finish_dest(A64IrEmitter* e, int32_t value, int32_t reg) {
    if (value >= 0 && value == e->ret_value) return;
    int32_t home = a64_ir_value_reg(e->alloc, value);
    if (home >= 0) {
        if (home != reg) a64_emit_mov(e->gen, home, reg);
        return;
    }
    a64_ir_spill_store(e->gen, e->alloc, value, reg);
}

void a64_ir_finish_float_dest(A64IrEmitter* e, int32_t value, int32_t reg) {
    int32_t home = a64_ir_value_reg(e->alloc, value);
    if (home >= 0) {
        if (home != reg) a64_emit(e->gen, 0x1E604000u | r5(reg) << 5 | r5(home));   // FMOV Dhome, Dreg
        return;
    }
    a64_ir_spill_store_float(e->gen, e->alloc, value, reg);
}

void a64_emit_parallel_moves(A64Gen* gen, const int32_t* destinations, const int32_t* sources, int32_t n) {
    int32_t dst[2 * PARALLEL_MOVES_MAX], src[2 * PARALLEL_MOVES_MAX];
    int32_t count = parallel_moves_order(destinations, sources, n, SCRATCH, dst, src);
    for (int32_t i = 0; i < count; i++) a64_emit_mov(gen, dst[i], src[i]);
}

void a64_ir_branch(A64IrEmitter* e, int32_t block) {
    add_fixup(e, block, false);
    a64_emit(e->gen, 0x14000000u);   // B
}

void a64_ir_cond_branch(A64IrEmitter* e, int32_t condition, int32_t block) {
    if (e->far_branches) {
        a64_emit(e->gen, 0x54000040u | (uint32_t)((condition ^ 1) & 15));   // B.(inverted) +8
        a64_ir_branch(e, block);
        return;
    }
    add_fixup(e, block, true);
    a64_emit(e->gen, 0x54000000u | (uint32_t)(condition & 15));   // B.cond
}

void a64_ir_restore_and_return(A64IrEmitter* e) {
    A64Gen* gen = e->gen;
    if (e->frameless) {
        a64_emit(gen, 0xD65F03C0u);   // RET
        return;
    }
    if (e->pushed_saves) {
        push_registers(gen, e->alloc, true);
        a64_emit(gen, 0xA8C17BFDu);   // LDP X29, X30, [SP], #16
        a64_emit(gen, 0xD65F03C0u);   // RET
        return;
    }
    save_registers(gen, e->alloc, true);
    a64_emit_return(gen);
}

// ---- instructions ------------------------------------------------------------------

void a64_emit_ir_instr(A64IrEmitter* e, const IrInst* inst) {
    switch (inst->op) {
    case IR_MOV:
    case IR_IMM:
    case IR_ADD:
    case IR_SUB:
    case IR_MUL:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_SHL:
    case IR_SHR:
    case IR_SAR:
    case IR_ROR:
    case IR_NEG:
    case IR_NOT:
    case IR_EXT:
    case IR_SET: a64_emit_ir_int_op(e, inst); break;
    case IR_SDIV:
    case IR_UDIV:
    case IR_SMOD:
    case IR_UMOD: a64_emit_ir_divide(e, inst); break;
    case IR_FIMM:
    case IR_FADD:
    case IR_FSUB:
    case IR_FMUL:
    case IR_FDIV:
    case IR_FSQRT:
    case IR_FNEG:
    case IR_FABS:
    case IR_I2F:
    case IR_F2I:
    case IR_F2F:
    case IR_FBITS:
    case IR_BITSF: a64_emit_ir_float_op(e, inst); break;
    case IR_LOAD:
    case IR_STORE:
    case IR_LEA:
    case IR_COPY:
    case IR_ZERO: a64_emit_ir_memory(e, inst); break;
    case IR_CALL: a64_emit_ir_call(e, inst); break;
    case IR_CALLRT: a64_emit_ir_callrt(e, inst); break;
    case IR_CCALL: a64_emit_ir_ccall(e, inst); break;
    case IR_FNADDR: emit_fnaddr(e, inst); break;
    case IR_JMP: emit_jmp(e, inst); break;
    case IR_BR: emit_br(e, inst); break;
    case IR_RET: emit_ret(e, inst); break;
    case IR_PRIM: a64_emit_ir_prim(e, inst); break;
    default: break;   // nop
    }
}

// ---- the function --------------------------------------------------------------------

bool a64_emit_ir_function(A64Gen* gen, IrFunc* ir, RegAssignment* alloc, Decl* decl, bool far_branches) {
    A64IrEmitter e{};
    e.gen = gen;
    e.func = ir;
    e.alloc = alloc;
    e.next_block = -1;
    e.ret_value = -1;
    e.far_branches = far_branches ? 1 : 0;
    e.block_pos = (uint64_t*)xcalloc((size_t)ir->block_count + 1, sizeof(uint64_t));

    bool stack_check = decl && !(decl->name && strncmp(decl->name, "__", 2) == 0) &&
                       (alloc->frame_size > 2048 || has_calls(ir));

    // The fast entry: the normal entry moves the stack arguments into x0..x5
    // and falls into it.
    bool fast = false;
    if (decl && decl->name && ir->fast_eligible && !opt_fast_entries_off()) {
        int32_t index = a64_function_index(gen, decl->name);
        int64_t words = 0;
        for (uint64_t p = 0; p < decl->param_count; p++) words += a64_slot_words(gen, decl->params[p].type);
        if (index >= 0 && words <= 6) {
            fast = true;
            for (int64_t k = 0; k < words; k++)
                a64_emit_load_store(gen, true, 3, false, (int32_t)k, A64_SP, 8 * (words - 1 - k));
            gen->func_fast_entry[index] = gen->code.length;
        }
    }

    e.frameless = decl && needs_no_frame(ir, alloc, fast) ? 1 : 0;
    e.pushed_saves = !e.frameless && decl && saves_only_frame(ir, alloc) ? 1 : 0;
    if (e.pushed_saves) {
        a64_emit_frame(gen);   // STP X29, X30, [SP, #-16]!; MOV X29, SP
        push_registers(gen, alloc, false);
    } else if (!e.frameless) {
        a64_emit_frame(gen);
        if (alloc->frame_size > 0) a64_emit_add_imm(gen, A64_SP, A64_SP, -(int64_t)alloc->frame_size);
    }
    if (stack_check) emit_stack_check(gen);
    if (!e.frameless && !e.pushed_saves) save_registers(gen, alloc, false);
    if (fast) emit_fast_parameters(&e);

    // The allocator numbers the instructions in the emission order.
    e.block_first = (int32_t*)xcalloc((size_t)ir->block_count + 1, sizeof(int32_t));
    e.block_rank = (int32_t*)xmalloc(((size_t)ir->block_count + 1) * sizeof(int32_t));
    for (int32_t b = 0; b < ir->block_count; b++) e.block_rank[b] = -1;
    int32_t position = 0;
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= ir->block_count) continue;
        e.block_first[b] = position;
        e.block_rank[b] = i;
        position += ir->blocks[b].inst_count;
    }
    // Any constant: a csel takes it from a scratch register.
    e.selects = opt_select_plan_build(ir, alloc, nullptr);
    e.only_pred = opt_only_predecessors(ir);
    e.block = -1;
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= ir->block_count) continue;
        e.block_pos[b] = gen->code.length;
        if (e.selects.absorbed[b]) continue;
        e.next_block = opt_select_plan_next_block(&e.selects, ir, i);
        e.rank = i;
        emit_block(&e, b, fast);
    }
    opt_select_plan_free(&e.selects);
    free(e.only_pred);

    bool reached = true;
    for (uint64_t i = 0; i < e.fixup_count && reached; i++) {
        const A64IrBranchFixup& f = e.fixups[i];
        if (f.block < 0 || f.block >= ir->block_count) continue;
        uint64_t target = e.block_pos[f.block];
        if (!f.conditional) {
            a64_patch_b26(gen, f.position, target);
            continue;
        }
        int64_t delta = ((int64_t)target - (int64_t)f.position) / 4;
        if (delta < -262144 || delta > 262143)
            reached = false;
        else
            a64_patch_b19(gen, f.position, target);
    }
    free(e.block_pos);
    free(e.block_first);
    free(e.block_rank);
    free(e.fixups);
    return reached;
}
