// The x86-64 emitter of the optimising tier: one allocated IrFunc becomes
// machine code: its normal entry and fast entry, the prologue with the
// stack-limit check and the saves of callee-saved registers, the blocks in
// their order, and the jumps between them. The instruction table dispatches
// each IR instruction to its group.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "front/ast.h"
#include "opt/compare_flags.h"
#include "x64/x64_ir_emit.h"

namespace {

const char stack_overflow_text[] =
    "runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps "
    "calling itself (recursion that never stops, or goes too deep)\n";
const int32_t fast_regs[6] = {X64_RDI, X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};

bool has_calls(const IrFunc* f) {
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            uint8_t op = f->blocks[b].insts[i].op;
            if (op == IR_CALL || op == IR_CALLRT || op == IR_CCALL) return true;
        }
    return false;
}

// Loop tops start on a 32-byte boundary, as the instruction fetch reads
// aligned pieces: a short loop that straddles one more of them than it must
// can run far slower (matmul's inner loop took 1.7 times as long 16 bytes
// off; a knapsack's 30-byte inner loop 1.4 times as long across a 64-byte
// line). The padding is the processor's recommended multi-byte nops. Fast
// entries start on 16 bytes.
constexpr uint64_t loop_align = 32;
constexpr uint64_t entry_align = 16;

// Padding in as few instructions as the assemblers' own: the longest form is
// a cs-prefixed nopw with one or two operand-size prefixes (11 bytes).
void emit_nops(X64Gen* gen, int32_t count) {
    static const uint8_t forms[11][11] = {
        {0x90},
        {0x66, 0x90},
        {0x0F, 0x1F, 0x00},
        {0x0F, 0x1F, 0x40, 0x00},
        {0x0F, 0x1F, 0x44, 0x00, 0x00},
        {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
        {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
        {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x66, 0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    while (count > 0) {
        int32_t n = count < 11 ? count : 11;
        buf_append(&gen->code, forms[n - 1], (uint64_t)n);
        count -= n;
    }
}

// The blocks some block at or after them in the order jumps back to.
uint8_t* loop_tops(const IrFunc* func) {
    uint8_t* top = (uint8_t*)xcalloc((size_t)func->block_count + 1, 1);
    int32_t* position = (int32_t*)xmalloc(sizeof(int32_t) * ((size_t)func->block_count + 1));
    for (int32_t b = 0; b < func->block_count; b++) position[b] = -1;
    for (int32_t i = 0; i < ir_block_order_count; i++)
        if (ir_block_order[i] >= 0 && ir_block_order[i] < func->block_count) position[ir_block_order[i]] = i;
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= func->block_count || func->blocks[b].inst_count == 0) continue;
        const IrInst* last = &func->blocks[b].insts[func->blocks[b].inst_count - 1];
        int32_t targets[2] = {last->op == IR_JMP || last->op == IR_BR ? last->target : -1,
                              last->op == IR_BR ? last->target_false : -1};
        for (int32_t t : targets)
            if (t >= 0 && t < func->block_count && position[t] >= 0 && position[t] <= i) top[t] = 1;
    }
    free(position);
    return top;
}

void emit_stack_check(X64Gen* gen) {
    int64_t text = x64_ir_data_constant(gen, stack_overflow_text, sizeof stack_overflow_text - 1, 8);
    if (gen->target == 0) {
        buf_emit_bytes(&gen->code, 9, 0x65, 0x48, 0x3B, 0x24, 0x25, 0x08, 0x00, 0x00, 0x00);   // cmp rsp, gs:[8]
    } else {
        x64_emit_load_runtime_block(gen, X64_RAX);
        buf_emit_bytes(&gen->code, 4, 0x48, 0x3B, 0x60, 0x08);                                // cmp rsp, [rax+8]
    }
    buf_emit_bytes(&gen->code, 2, 0x73, 0x11);                                               // jae +17
    buf_emit_bytes(&gen->code, 3, 0x48, 0x8D, 0x35);                                         // lea rsi, [rip + text]
    x64_emit_data_address(gen, text);
    buf_emit_bytes(&gen->code, 1, 0xBA);                                                     // mov edx, 170
    buf_append_u32(&gen->code, (uint32_t)(sizeof stack_overflow_text - 1));
    x64_emit_call_runtime(gen, gen->rt[RT_FAIL_STACK]);
}

// One byte per value id, 1 when some instruction reads the value.
uint8_t* read_values(const IrFunc* f) {
    uint8_t* read = (uint8_t*)xcalloc((size_t)(f->value_count > 0 ? f->value_count : 1), 1);
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            int32_t ud[68];
            ir_inst_uses_defs(&f->blocks[b].insts[i], ud);
            for (int32_t k = 0; k < ud[64]; k++)
                if (ud[k] >= 0 && ud[k] < f->value_count) read[ud[k]] = 1;
        }
    return read;
}

// The fast entry's parameters: each parameter load takes its word from the
// fast-entry register instead of the frame. A parameter that nothing reads is
// left out: its range ends where it is loaded, so its register may be the one
// a later parameter arrives in, and the parallel move would write it twice.
void emit_fast_parameters(X64IrEmitter* e) {
    X64Gen* gen = e->gen;
    IrFunc* f = e->func;
    const RegAssignment* alloc = e->alloc;
    uint8_t* read = read_values(f);
    int32_t dst[6], src[6], count = 0;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            if (inst->op != IR_LOAD || !(inst->flags & IRF_PARAM) || inst->imm < 0 || inst->imm > 5) continue;
            if (!x64_value_has_home(alloc, inst->dst) || !read[inst->dst]) continue;
            int32_t source = fast_regs[inst->imm];
            int32_t reg = x64_value_reg(alloc, inst->dst);
            if (f->values[inst->dst].cls == IR_FLOAT) {
                int32_t x = reg >= 0 ? reg : 0;
                x64_emit_rm(gen, 0x66, true, false, 0x0F6E, 2, x, x64_reg_operand(source), 0);   // movq xmm, r64
                x64_store_float(gen, alloc, inst->dst, x);
            } else if (reg < 0) {
                x64_store_value(gen, alloc, inst->dst, source);
            } else if (count < 6) {
                dst[count] = reg;
                src[count] = source;
                count++;
            }
        }
    free(read);
    x64_parallel_move(e, dst, src, count);
}

// True when nothing of the function is addressed through rbp: no frame
// slots, no spilled value, no parameter read from the stack (a fast entry's
// register parameters aside). Such a function pushes the callee-saved
// registers it uses and sets up no frame.
bool needs_no_frame(const IrFunc* f, const RegAssignment* alloc, bool fast) {
    if (f->frame_size != 0) return false;
    for (int32_t v = 0; v < f->value_count; v++)
        if (alloc->ranges && alloc->ranges[v].reg < 0 && alloc->ranges[v].spill_slot != 0) return false;
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            bool fast_param = fast && inst->op == IR_LOAD && (inst->flags & IRF_PARAM) && inst->imm >= 0 && inst->imm <= 5;
            if (fast_param) continue;
            if (inst->op == IR_LOAD && (inst->flags & IRF_PARAM)) return false;
            if (inst->addr.kind == IR_ADDR_FRAME) return false;
        }
    return true;
}

// How many instructions define and read each value (one counter each,
// saturating at 3: 2 is exactly two).
void count_defs_uses(const IrFunc* f, uint8_t* defs, uint8_t* uses) {
    for (int32_t b = 0; b < f->block_count; b++)
        for (int32_t i = 0; i < f->blocks[b].inst_count; i++) {
            const IrInst* inst = &f->blocks[b].insts[i];
            int32_t ud[68];
            ir_inst_uses_defs(inst, ud);
            for (int32_t k = 0; k < ud[64]; k++)
                if (ud[k] >= 0 && ud[k] < f->value_count && uses[ud[k]] < 3) uses[ud[k]]++;
            if (inst->dst >= 0 && inst->dst < f->value_count && defs[inst->dst] < 3) defs[inst->dst]++;
            if (inst->dst2 >= 0 && inst->dst2 < f->value_count && defs[inst->dst2] < 3) defs[inst->dst2]++;
        }
}

bool reads_value(const IrInst* inst, int32_t value) {
    return inst->a == value || (!(inst->flags & IRF_IMM) && inst->b == value);
}

// True when inst, reading value in rax, may write its own result to rax too:
// add, and, or, xor and mov take either operand from the result register,
// sub only its first (a second one would be overwritten by the first), an
// extension its one operand.
bool rax_in_and_out(const IrInst* inst, int32_t value) {
    switch (inst->op) {
    case IR_ADD:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_MOV: return true;
    case IR_EXT: return inst->a == value;
    case IR_SUB: return inst->a == value && ((inst->flags & IRF_IMM) || inst->b != value);
    default: return false;
    }
}

// True when inst's integer result, defined once and read once, is read only
// by next, and both can take it in rax instead of its own register: next
// returns it, or it arrives in rax (a call's result, or a copy of a value
// already there) and next is an add, sub, and, or, xor, mul, mov or extension
// of it into a register. Saves the move into rax before a return and the move out of
// rax after a call. The producers listed compute into rax without using it as
// a scratch register first; the consumers write their register only after
// reading their operands.
bool result_through_rax(const IrFunc* f, const RegAssignment* alloc, const IrInst* inst, const IrInst* next,
                        int32_t in_rax, const uint8_t* defs, const uint8_t* uses) {
    int32_t v = inst->dst;
    if (v < 0 || v >= f->value_count || f->values[v].cls != IR_INT || defs[v] != 1 || uses[v] != 1) return false;
    if (inst->flags & (IRF_PAIR | IRF_FLOAT)) return false;
    switch (inst->op) {
    case IR_ADD:
    case IR_SUB:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_MUL:
    case IR_MOV:
    case IR_IMM:
    case IR_EXT:
    case IR_CALL: break;
    default: return false;
    }
    if (next->op == IR_RET)
        return next->a == v && !(next->flags & (IRF_AGGREGATE | IRF_FLOAT | IRF_PAIR));
    bool arrives_in_rax = inst->op == IR_CALL || (inst->op == IR_MOV && in_rax >= 0 && inst->a == in_rax);
    if (!arrives_in_rax || next->dst == v || (next->flags & IRF_FLOAT)) return false;
    if (next->dst < 0 || next->dst >= f->value_count || f->values[next->dst].cls != IR_INT ||
        alloc->ranges[next->dst].reg < 0)
        return false;
    switch (next->op) {
    case IR_ADD:
    case IR_SUB:
    case IR_AND:
    case IR_OR:
    case IR_XOR:
    case IR_MUL:
    case IR_MOV:
    case IR_EXT: return reads_value(next, v);
    default: return false;
    }
}

// The register a division by a register leaves its result in (rdx for a
// remainder, rax for a quotient) when the result, defined once, is read only
// by next, a compare: the compare reads it there instead of from a copy. (A
// left operand with no home is a 0 the compare makes in rax.)
int32_t division_result_to_compare(const IrFunc* f, const RegAssignment* alloc, const IrInst* inst,
                                   const IrInst* next, const uint8_t* defs, const uint8_t* uses) {
    int32_t v = inst->dst;
    if (!ir_op_divides(inst->op) || (inst->flags & IRF_IMM) || inst->dst2 >= 0) return -1;
    if (v < 0 || v >= f->value_count || defs[v] != 1 || uses[v] != 1) return -1;
    if ((next->op != IR_BR && next->op != IR_SET) || (next->flags & IRF_FLOAT) || !reads_value(next, v)) return -1;
    if (next->dst == v || (next->a != v && !x64_value_has_home(alloc, next->a))) return -1;
    return inst->op == IR_SMOD || inst->op == IR_UMOD ? X64_RDX : X64_RAX;
}

// True when load, an integer load of 4 or 8 bytes defined once and read
// once, is read only by next and next can take it straight from memory: a
// compare (br or set) of the same width with it on either side, or add, sub,
// and, or, xor of the same width with it as the right operand. A compare with
// the load on the left needs the right operand in a register or an
// immediate; an operation whose result register is written before the memory
// is read (the left operand moved into it first) needs that register outside
// the load's address. A float load of the operation's width folds the same
// way into a float addition, subtraction, multiplication or division as its
// right operand (the result is an xmm register, never part of an address).
// The load then costs no instruction of its own.
bool float_load_folds_into(const IrFunc* f, const RegAssignment* alloc, const IrInst* load, const IrInst* next,
                           const uint8_t* defs, const uint8_t* uses) {
    int32_t v = load->dst;
    if (v < 0 || v >= f->value_count || f->values[v].cls != IR_FLOAT || defs[v] != 1 || uses[v] != 1) return false;
    if (!x64_value_has_home(alloc, v) || load->size != (next->width == 32 ? 4 : 8)) return false;
    switch (next->op) {
    case IR_FADD:
    case IR_FSUB:
    case IR_FMUL:
    case IR_FDIV: break;
    default: return false;
    }
    return next->b == v && next->a != v && next->dst != v;
}

bool load_folds_into(const IrFunc* f, const RegAssignment* alloc, const IrInst* load, const IrInst* next,
                     const uint8_t* defs, const uint8_t* uses) {
    int32_t v = load->dst;
    if (load->op != IR_LOAD || (load->flags & IRF_PARAM) || !alloc->ranges) return false;
    if (v >= 0 && v < f->value_count && f->values[v].cls == IR_FLOAT)
        return float_load_folds_into(f, alloc, load, next, defs, uses);
    if (v < 0 || v >= f->value_count || f->values[v].cls != IR_INT || defs[v] != 1 || uses[v] != 1) return false;
    if (!x64_value_has_home(alloc, v) || (load->size != 4 && load->size != 8)) return false;
    if ((next->flags & IRF_FLOAT) || (next->width == 32 ? 4 : next->width == 64 ? 8 : 0) != load->size) return false;
    bool imm = next->flags & IRF_IMM;
    switch (next->op) {
    case IR_BR:
    case IR_SET:
        if (next->a == v) return !imm ? next->b != v && x64_value_reg(alloc, next->b) >= 0 : true;
        return !imm && next->b == v;
    case IR_ADD:
    case IR_SUB:
    case IR_AND:
    case IR_OR:
    case IR_XOR: break;
    default: return false;
    }
    if (imm || next->b != v || next->a == v || next->dst == v) return false;
    int32_t d = x64_value_reg(alloc, next->dst);
    if (d < 0 || d == x64_value_reg(alloc, next->a)) return true;
    if (load->addr.kind == IR_ADDR_VALUE && x64_value_reg(alloc, load->addr.base) == d) return false;
    return load->addr.index < 0 || x64_value_reg(alloc, load->addr.index) != d;
}

// The compares that read the flags an earlier compare of the same operands
// set read no values: uses leaves them out, so that a load only they and
// the first compare read may still fold into the first.
void drop_flag_reads(const IrFunc* f, const int32_t* only_pred, uint8_t* uses) {
    bool any = false;
    for (int32_t b = 0; b < f->block_count && !any; b++) any = opt_flags_at_entry(f, only_pred, b) != nullptr;
    if (!any) return;
    int32_t* count = (int32_t*)xcalloc((size_t)(f->value_count > 0 ? f->value_count : 1), sizeof(int32_t));
    for (int32_t b = 0; b < f->block_count; b++) {
        bool skip_first = opt_flags_at_entry(f, only_pred, b) != nullptr;
        for (int32_t i = skip_first ? 1 : 0; i < f->blocks[b].inst_count; i++) {
            int32_t ud[68];
            ir_inst_uses_defs(&f->blocks[b].insts[i], ud);
            for (int32_t k = 0; k < ud[64]; k++)
                if (ud[k] >= 0 && ud[k] < f->value_count) count[ud[k]]++;
        }
    }
    for (int32_t v = 0; v < f->value_count; v++) uses[v] = (uint8_t)(count[v] < 3 ? count[v] : 3);
    free(count);
}

// A lea whose only reader is the next instruction, a short copy reading it
// as its source: the copy takes the address itself. Its registers must be
// homes (a base or index in a slot would take rcx or rdx, which the
// destination's address may take too).
bool lea_folds_into_copy(const IrFunc* f, const RegAssignment* alloc, const IrInst* lea, const IrInst* next,
                         const uint8_t* defs, const uint8_t* uses) {
    int32_t v = lea->dst;
    if (lea->op != IR_LEA || next->op != IR_COPY || next->a != v || !alloc->ranges) return false;
    if (v < 0 || v >= f->value_count || defs[v] != 1 || uses[v] != 1 || next->imm >= X64_BLOCK_VECTOR_MIN) return false;
    if (next->addr.kind == IR_ADDR_VALUE && next->addr.base == v) return false;
    if (next->addr.index == v) return false;
    int32_t base = lea->addr.kind == IR_ADDR_VALUE ? x64_value_reg(alloc, lea->addr.base) : X64_RBP;
    int32_t index = lea->addr.index >= 0 ? x64_value_reg(alloc, lea->addr.index) : X64_RBP;
    if (base < 0 || index < 0) return false;
    bool to_rcx = false, to_rdx = false;
    x64_address_scratch(alloc, next->addr, &to_rcx, &to_rdx);
    return !(to_rcx && (base == X64_RCX || index == X64_RCX)) && !(to_rdx && (base == X64_RDX || index == X64_RDX));
}

// An and of a value with a constant whose only reader is the next compare
// (br or set) of its result with 0 for equality, at the same width: the
// compare tests the value against the constant (test), and the and costs
// nothing.
}  // namespace

// The bits a compare of inst's result with 0 may test in its operand instead:
// an and's constant, or the low bits a remainder by a power of two keeps
// (zero exactly when they are, for signed dividends too).
bool x64_tested_mask(const IrInst* inst, int64_t* mask) {
    if (!(inst->flags & IRF_IMM)) return false;
    int64_t k = inst->imm;
    if (inst->op == IR_AND && k >= INT32_MIN && k <= INT32_MAX) {
        *mask = k;
        return true;
    }
    if ((inst->op == IR_UMOD || inst->op == IR_SMOD) && k > 1 && k <= 0x80000000ll && (k & (k - 1)) == 0) {
        *mask = k - 1;
        return true;
    }
    return false;
}

namespace {

bool and_folds_into_test(const IrFunc* f, const RegAssignment* alloc, const IrInst* inst, const IrInst* next,
                         const uint8_t* defs, const uint8_t* uses) {
    int32_t v = inst->dst;
    int64_t mask;
    if (!x64_tested_mask(inst, &mask) || inst->a < 0 || v < 0 || v >= f->value_count) return false;
    if (f->values[v].cls != IR_INT || defs[v] != 1 || uses[v] != 1 || !x64_value_has_home(alloc, inst->a)) return false;
    if (next->op != IR_BR && next->op != IR_SET) return false;
    if ((next->flags & (IRF_IMM | IRF_FLOAT)) != IRF_IMM || next->imm != 0 || next->a != v) return false;
    return (next->cond == IR_COND_E || next->cond == IR_COND_NE) && next->width == inst->width;
}

// A constant a cmov can take: one a 32-bit move sets.
bool selectable_constant(int64_t k) { return k >= INT32_MIN && k <= INT32_MAX; }

}  // namespace

// The 8-bit distance of a two-byte jump back to a block already written, or
// false when the block lies ahead or too far back.
static bool short_distance_back(const X64IrEmitter* e, int32_t block, int8_t* rel) {
    if (!e->placed || block < 0 || block >= e->func->block_count || !e->placed[block]) return false;
    int64_t distance = (int64_t)e->block_offset[block] - (int64_t)(e->gen->code.length + 2);
    if (distance < -128) return false;
    *rel = (int8_t)distance;
    return true;
}

void x64_emit_jmp_block(X64IrEmitter* e, int32_t block) {
    int8_t rel;
    if (short_distance_back(e, block, &rel)) {
        buf_emit_bytes(&e->gen->code, 2, 0xEB, (uint8_t)rel);
        return;
    }
    buf_emit_bytes(&e->gen->code, 1, 0xE9);
    fixup_field(&e->gen->code, &e->jump_fixups, block);
}

void x64_emit_jcc_block(X64IrEmitter* e, int32_t cc, int32_t block) {
    int8_t rel;
    if (short_distance_back(e, block, &rel)) {
        buf_emit_bytes(&e->gen->code, 2, 0x70 + cc, (uint8_t)rel);
        return;
    }
    buf_emit_bytes(&e->gen->code, 2, 0x0F, 0x80 + cc);
    fixup_field(&e->gen->code, &e->jump_fixups, block);
}

int32_t x64_emit_int_compare(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    if (e->flags_hold && opt_same_compare(e->flags_hold, inst)) return inst->cond;
    bool w = inst->width != 32;
    if (e->tested_and && inst->a == e->tested_and->dst && (inst->flags & IRF_IMM) && inst->imm == 0) {
        X64Operand x = x64_read_operand(e, e->tested_and->a);
        int64_t mask = 0;
        x64_tested_mask(e->tested_and, &mask);
        if (mask >= 0 && mask <= 0xFF) {
            bool byte_rex = !x.is_mem && x.reg >= 4 && x.reg < 8;                           // sil, dil: not dh, bh
            x64_emit_rm(gen, 0, false, byte_rex, 0xF6, 1, 0, x, 1);                         // test x8, imm8
            buf_emit_bytes(&gen->code, 1, (int)mask);
        } else {
            x64_emit_rm(gen, 0, w, false, 0xF7, 1, 0, x, 4);                                // test x, imm32
            buf_append_u32(&gen->code, (uint32_t)mask);
        }
        return inst->cond;
    }
    X64Operand a = x64_read_operand(e, inst->a);
    if (!x64_value_has_home(alloc, inst->a)) {
        x64_emit_mov_imm(gen, X64_RAX, 0);
        a = x64_reg_operand(X64_RAX);
    }
    if (inst->flags & IRF_IMM) {
        if (inst->imm == 0 && !a.is_mem) {
            x64_emit_rm(gen, 0, w, false, 0x85, 1, a.reg, a, 0);                           // test a, a
        } else if (inst->imm >= -128 && inst->imm <= 127) {
            x64_emit_rm(gen, 0, w, false, 0x83, 1, 7, a, 1);                               // cmp a, imm8
            buf_emit_bytes(&gen->code, 1, (int)inst->imm);
        } else {
            x64_emit_rm(gen, 0, w, false, 0x81, 1, 7, a, 4);                               // cmp a, imm32
            buf_append_u32(&gen->code, (uint32_t)inst->imm);
        }
        return inst->cond;
    }
    X64Operand b = x64_read_operand(e, inst->b);
    if (!x64_value_has_home(alloc, inst->b)) {
        x64_emit_mov_imm(gen, X64_RCX, 0);
        b = x64_reg_operand(X64_RCX);
    }
    if (a.is_mem && !b.is_mem) {
        x64_emit_rm(gen, 0, w, false, 0x39, 1, b.reg, a, 0);                               // cmp [a], b
    } else {
        if (a.is_mem) {
            x64_emit_rm(gen, 0, true, false, 0x8B, 1, X64_RAX, a, 0);                      // mov rax, [a]
            a = x64_reg_operand(X64_RAX);
        }
        x64_emit_rm(gen, 0, w, false, 0x3B, 1, a.reg, b, 0);                               // cmp a, b
    }
    return inst->cond;
}

int32_t x64_float_compare(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    int32_t first = inst->a, second = inst->b;
    int32_t code = -1;
    switch (inst->cond) {
    case IR_COND_B:
    case IR_COND_L:
        first = inst->b, second = inst->a;
        code = X64_CC_A;
        break;
    case IR_COND_BE:
    case IR_COND_LE:
        first = inst->b, second = inst->a;
        code = X64_CC_AE;
        break;
    case IR_COND_A:
    case IR_COND_G: code = X64_CC_A; break;
    case IR_COND_AE:
    case IR_COND_GE: code = X64_CC_AE; break;
    default: break;
    }
    int32_t width = 64;
    if (inst->a >= 0 && inst->a < e->func->value_count && e->func->values[inst->a].fwidth == 32) width = 32;
    int32_t x = x64_value_reg(e->alloc, first);
    if (x < 0) {
        x = 0;
        x64_load_float(gen, e->alloc, 0, first);
    }
    X64Operand other = x64_value_operand(e->alloc, second);
    if (!x64_value_has_home(e->alloc, second)) {
        x64_emit_rm(gen, 0, false, false, 0x0F57, 2, 1, x64_reg_operand(1), 0);            // xorps xmm1, xmm1
        other = x64_reg_operand(1);
    }
    x64_emit_rm(gen, width == 32 ? 0 : 0x66, false, false, 0x0F2E, 2, x, other, 0);        // ucomisd / ucomiss
    return code;
}

namespace {

void emit_mov(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    if (!x64_value_has_home(alloc, inst->dst)) return;
    bool is_float = e->func->values[inst->dst].cls == IR_FLOAT;
    int32_t d = x64_value_reg(alloc, inst->dst), a = x64_value_reg(alloc, inst->a);
    if (is_float) {
        if (d >= 0) {
            x64_load_float(gen, alloc, d, inst->a);
        } else if (a >= 0) {
            x64_store_float(gen, alloc, inst->dst, a);
        } else {
            x64_load_float(gen, alloc, 0, inst->a);
            x64_store_float(gen, alloc, inst->dst, 0);
        }
        return;
    }
    if (d >= 0) {
        x64_load_value(gen, alloc, d, inst->a);
    } else if (a >= 0) {
        x64_store_value(gen, alloc, inst->dst, a);
    } else {
        x64_load_value(gen, alloc, X64_RAX, inst->a);
        x64_store_value(gen, alloc, inst->dst, X64_RAX);
    }
}

void emit_imm(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    if (!x64_value_has_home(e->alloc, inst->dst)) return;
    int32_t d = x64_value_reg(e->alloc, inst->dst);
    if (d >= 0) {
        x64_emit_mov_imm(gen, d, inst->imm);
    } else if (inst->imm >= INT32_MIN && inst->imm <= INT32_MAX) {
        x64_emit_rm(gen, 0, true, false, 0xC7, 1, 0, x64_value_operand(e->alloc, inst->dst), 4);   // mov qword [slot], imm32
        buf_append_u32(&gen->code, (uint32_t)inst->imm);
    } else {
        x64_emit_mov_imm(gen, X64_RAX, inst->imm);
        x64_store_value(gen, e->alloc, inst->dst, X64_RAX);
    }
}

// al = the float condition, -1 codes with the parity test.
void float_condition_al(X64Gen* gen, int32_t code, uint8_t cond) {
    if (code >= 0) {
        buf_emit_bytes(&gen->code, 3, 0x0F, 0x90 + code, 0xC0);                 // setcc al
    } else if (cond == IR_COND_E) {
        buf_emit_bytes(&gen->code, 3, 0x0F, 0x94, 0xC0);                        // sete al
        buf_emit_bytes(&gen->code, 3, 0x0F, 0x9B, 0xC1);                        // setnp cl
        buf_emit_bytes(&gen->code, 2, 0x20, 0xC8);                              // and al, cl
    } else {
        buf_emit_bytes(&gen->code, 3, 0x0F, 0x95, 0xC0);                        // setne al
        buf_emit_bytes(&gen->code, 3, 0x0F, 0x9A, 0xC1);                        // setp cl
        buf_emit_bytes(&gen->code, 2, 0x08, 0xC8);                              // or al, cl
    }
}

void emit_set(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    if (inst->flags & IRF_FLOAT) {
        int32_t code = x64_float_compare(e, inst);
        float_condition_al(gen, code, inst->cond);
        buf_emit_bytes(&gen->code, 3, 0x0F, 0xB6, 0xC0);                        // movzx eax, al
        x64_store_value(gen, e->alloc, inst->dst, X64_RAX);
        return;
    }
    int32_t code = x64_emit_int_compare(e, inst);
    buf_emit_bytes(&gen->code, 3, 0x0F, 0x90 + code, 0xC0);                     // setcc al
    int32_t d = x64_value_reg(e->alloc, inst->dst);
    int32_t r = d >= 0 ? d : X64_RAX;
    x64_emit_rm(gen, 0, false, false, 0x0FB6, 2, r, x64_reg_operand(X64_RAX), 0); // movzx r32, al
    x64_store_value(gen, e->alloc, inst->dst, r);
}

void emit_br(X64IrEmitter* e, const IrInst* inst) {
    int32_t on_true = inst->target, on_false = inst->target_false;
    if (inst->flags & IRF_FLOAT) {
        int32_t code = x64_float_compare(e, inst);
        if (code < 0) {
            if (inst->cond == IR_COND_E) {
                x64_emit_jcc_block(e, X64_CC_P, on_false);
                x64_emit_jcc_block(e, X64_CC_E, on_true);
            } else {
                x64_emit_jcc_block(e, X64_CC_P, on_true);
                x64_emit_jcc_block(e, X64_CC_NE, on_true);
            }
            if (on_false != e->next_block) x64_emit_jmp_block(e, on_false);
            return;
        }
        if (on_true == e->next_block) {
            x64_emit_jcc_block(e, code ^ 1, on_false);
        } else {
            x64_emit_jcc_block(e, code, on_true);
            if (on_false != e->next_block) x64_emit_jmp_block(e, on_false);
        }
        return;
    }
    int32_t side = -1;
    if (const IrInst* move = opt_select_plan_move(&e->selects, e->func, e->current_block, &side)) {
        int32_t join = side == 0 ? on_false : on_true;
        int32_t code = x64_emit_int_compare(e, inst);
        X64Operand source;
        if (move->op == IR_IMM) {
            // mov rax, imm32: a move, which leaves the flags alone (xor would not).
            buf_emit_bytes(&e->gen->code, 3, 0x48, 0xC7, 0xC0);
            buf_append_u32(&e->gen->code, (uint32_t)move->imm);
            source = x64_reg_operand(X64_RAX);
        } else {
            source = x64_value_operand(e->alloc, move->a);
        }
        x64_emit_rm(e->gen, 0, true, false, 0x0F40 + (side == 0 ? code : code ^ 1), 2,
                    x64_value_reg(e->alloc, move->dst), source, 0);                   // cmovcc x, source
        if (join != e->next_block) x64_emit_jmp_block(e, join);
        return;
    }
    int32_t code = x64_emit_int_compare(e, inst);
    if (on_true == e->next_block) {
        x64_emit_jcc_block(e, code ^ 1, on_false);
    } else {
        x64_emit_jcc_block(e, code, on_true);
        if (on_false != e->next_block) x64_emit_jmp_block(e, on_false);
    }
}

void emit_ret(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    const RegAssignment* alloc = e->alloc;
    if (inst->flags & IRF_AGGREGATE) {
        x64_load_value(gen, alloc, X64_RCX, inst->a);
        if (gen->target == 0)
            buf_emit_bytes(&gen->code, 9, 0x65, 0x48, 0x8B, 0x3C, 0x25, 0, 0, 0, 0);  // mov rdi, gs:[0]
        else
            x64_emit_load_runtime_block(gen, X64_RDI);
        buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xC7);                        // add rdi, imm32
        buf_append_u32(&gen->code, (uint32_t)X64_BLOCK_STRUCT_RESULT);
        x64_emit_copy_block(e, X64_RDI, inst->imm);
        x64_emit_mov_rr(gen, X64_RAX, X64_RDI);
    } else if (inst->a >= 0) {
        int32_t reg = x64_value_reg(alloc, inst->a);
        if ((inst->flags & IRF_FLOAT) && reg >= 0) {
            bool f32 = e->func->values[inst->a].fwidth == 32;
            x64_emit_rm(gen, 0x66, !f32, false, 0x0F7E, 2, reg, x64_reg_operand(X64_RAX), 0);   // movq rax, xmm
        } else {
            x64_load_value(gen, alloc, X64_RAX, inst->a);
        }
        if ((inst->flags & IRF_PAIR) && inst->b >= 0) x64_load_value(gen, alloc, X64_RDX, inst->b);
    }
    x64_emit_ir_epilogue(e);
}

void emit_fnaddr(X64IrEmitter* e, const IrInst* inst) {
    X64Gen* gen = e->gen;
    if (gen->func_address_taken && inst->callee >= 0 && (uint64_t)inst->callee < gen->func_count)
        gen->func_address_taken[inst->callee] = 1;
    int32_t d = x64_value_reg(e->alloc, inst->dst);
    int32_t r = d >= 0 ? d : X64_RAX;
    buf_emit_bytes(&gen->code, 3, r >= 8 ? 0x4C : 0x48, 0x8D, 0x05 | (r & 7) << 3);   // lea r, [rip + rel32]
    fixup_field(&gen->code, &gen->fnaddr_fixups, inst->callee);
    x64_store_value(gen, e->alloc, inst->dst, r);
}

void emit_lea(X64IrEmitter* e, const IrInst* inst) {
    int32_t d = x64_value_reg(e->alloc, inst->dst);
    int32_t r = d >= 0 ? d : X64_RAX;
    X64Operand address = x64_addr_operand(e, inst->addr);
    bool register_alone = !address.rip && address.index < 0 && address.disp == 0;
    if (register_alone && address.base == r) return;   // the value is already there
    if (register_alone)
        x64_emit_mov_rr(e->gen, r, address.base);
    else
        x64_emit_rm(e->gen, 0, true, false, 0x8D, 1, r, address, 0);
    x64_store_value(e->gen, e->alloc, inst->dst, r);
}

}  // namespace

void x64_emit_ir_inst(X64IrEmitter* e, IrInst* inst) {
    switch (inst->op) {
    case IR_MOV: emit_mov(e, inst); break;
    case IR_IMM: emit_imm(e, inst); break;
    case IR_FIMM: x64_emit_ir_fimm(e, inst); break;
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
    case IR_NOT: x64_emit_ir_int_op(e, inst); break;
    case IR_SDIV:
    case IR_UDIV:
    case IR_SMOD:
    case IR_UMOD: x64_emit_ir_divide(e, inst); break;
    case IR_EXT: x64_emit_ir_ext(e, inst); break;
    case IR_SET: emit_set(e, inst); break;
    case IR_FADD:
    case IR_FSUB:
    case IR_FMUL:
    case IR_FDIV:
    case IR_FSQRT:
    case IR_FNEG:
    case IR_FABS: x64_emit_ir_float_op(e, inst); break;
    case IR_I2F:
    case IR_F2I:
    case IR_F2F: x64_emit_ir_convert(e, inst); break;
    case IR_LOAD: x64_emit_ir_load(e, inst); break;
    case IR_STORE: x64_emit_ir_store(e, inst); break;
    case IR_LEA: emit_lea(e, inst); break;
    case IR_COPY: x64_emit_ir_copy(e, inst); break;
    case IR_ZERO: x64_emit_ir_zero(e, inst); break;
    case IR_CALL: x64_emit_ir_call(e, inst); break;
    case IR_CALLRT: x64_emit_ir_call_runtime(e, inst); break;
    case IR_CCALL: x64_emit_c_call(e, inst); break;
    case IR_FNADDR: emit_fnaddr(e, inst); break;
    case IR_JMP:
        if (inst->target != e->next_block) x64_emit_jmp_block(e, inst->target);
        break;
    case IR_BR: emit_br(e, inst); break;
    case IR_RET: emit_ret(e, inst); break;
    case IR_PRIM: x64_emit_ir_prim(e, inst); break;
    default: break;   // nop, fbits, bitsf
    }
}

void x64_emit_ir_function(X64Gen* gen, IrFunc* func, RegAssignment* alloc, Decl* function) {
    X64IrEmitter e{};
    e.gen = gen;
    e.func = func;
    e.alloc = alloc;
    e.next_block = -1;
    e.folded = -1;
    for (int i = 0; i < 4; i++) e.float_masks[i] = -1;
    e.two63[0] = e.two63[1] = -1;
    e.block_offset = (uint64_t*)xmalloc(sizeof(uint64_t) * (size_t)(func->block_count + 1));
    for (int32_t b = 0; b <= func->block_count; b++) e.block_offset[b] = 0;
    e.placed = (uint8_t*)xcalloc((size_t)func->block_count + 1, 1);

    bool internal = !function || (function->name && strncmp(function->name, "__", 2) == 0);
    gen->internal_fn = internal;
    bool stack_check = !internal && (alloc->frame_size > 2048 || has_calls(func));

    // The fast entry: the normal entry loads the stack arguments into the
    // fast-entry registers and falls into it.
    bool fast = false;
    if (function && func->fast_eligible && !opt_fast_entries_off()) {
        int32_t index = x64_function_index(gen, function->name);
        if (index >= 0) {
            int32_t words = 0;
            for (uint64_t p = 0; p < function->param_count; p++) words += x64_type_slots(gen, function->params[p].type);
            if (words <= 6) {
                fast = true;
                for (int32_t k = 0; k < words; k++)
                    x64_emit_rm(gen, 0, true, false, 0x8B, 1, fast_regs[k],
                                x64_mem_operand(X64_RSP, -1, 1, 8 * (words - k)), 0);   // mov r, [rsp + 8 * (W - k)]
                // Calls land on the fast entry: it starts a 16-byte piece of
                // the instruction fetch, as a function's entry would.
                emit_nops(gen, (int32_t)((entry_align - gen->code.length % entry_align) % entry_align));
                if (gen->fast_offsets) gen->fast_offsets[index] = (int64_t)gen->code.length;
            }
        }
    }

    e.frameless = function && needs_no_frame(func, alloc, fast);
    if (e.frameless) {
        for (int32_t reg = 0; reg < 16; reg++)
            if (alloc->callee_saved_used[reg]) x64_emit_push(gen, reg);
        if (stack_check) emit_stack_check(gen);
    } else {
        // push rbp; mov rbp, rsp; the callee-saved registers pushed below
        // it (pushes and pops cost less than moves to and from slots), then
        // the frame, whose slots move down past them. An odd number of
        // pushes takes 8 more bytes, so rsp keeps its alignment.
        buf_emit_bytes(&gen->code, 4, 0x55, 0x48, 0x89, 0xE5);
        for (int32_t reg = 0; reg < 16; reg++)
            if (alloc->callee_saved_used[reg]) {
                x64_emit_push(gen, reg);
                e.pushed++;
            }
        if (e.pushed > 0 && alloc->ranges)
            for (int32_t v = 0; v < func->value_count; v++)
                if (alloc->ranges[v].spill_slot != 0) alloc->ranges[v].spill_slot -= 8 * e.pushed;
        int32_t frame = alloc->frame_size + (e.pushed % 2 ? 8 : 0);
        e.frame_bytes = frame;
        x64_emit_rsp_adjust(gen, false, frame);
        if (stack_check) emit_stack_check(gen);
    }
    if (fast) emit_fast_parameters(&e);

    // A value handed from one instruction to the next in rax has its
    // register changed to rax while the two are emitted.
    size_t counts = (size_t)(func->value_count > 0 ? func->value_count : 1);
    uint8_t* defs = (uint8_t*)xcalloc(counts, 1);
    uint8_t* uses = (uint8_t*)xcalloc(counts, 1);
    count_defs_uses(func, defs, uses);
    uint8_t* top = loop_tops(func);
    int32_t* only_pred = opt_only_predecessors(func);
    drop_flag_reads(func, only_pred, uses);
    e.selects = opt_select_plan_build(func, alloc, selectable_constant);
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        int32_t b = ir_block_order[i];
        if (b < 0 || b >= func->block_count) continue;
        if (e.selects.absorbed[b]) {
            e.block_offset[b] = gen->code.length;
            continue;
        }
        if (top[b]) emit_nops(gen, (int32_t)((loop_align - gen->code.length % loop_align) % loop_align));
        e.block_offset[b] = gen->code.length;
        e.placed[b] = 1;
        e.current_block = b;
        e.next_block = opt_select_plan_next_block(&e.selects, func, i);
        IrBlock* block = &func->blocks[b];
        e.flags_hold = i > 0 ? opt_flags_at_entry(func, only_pred, b) : nullptr;
        int32_t in_rax = -1, home = -1;
        for (int32_t k = 0; k < block->inst_count; k++) {
            IrInst* inst = &block->insts[k];
            if (fast && inst->op == IR_LOAD && (inst->flags & IRF_PARAM) && inst->imm >= 0 && inst->imm <= 5) continue;
            if (e.folded < 0 && k + 1 < block->inst_count &&
                load_folds_into(func, alloc, inst, &block->insts[k + 1], defs, uses)) {
                e.folded = inst->dst;
                e.folded_load = inst;
                continue;
            }
            if (in_rax < 0 && k + 1 < block->inst_count &&
                lea_folds_into_copy(func, alloc, inst, &block->insts[k + 1], defs, uses)) {
                e.copy_source = inst;
                continue;
            }
            if (!e.tested_and && k + 1 < block->inst_count &&
                and_folds_into_test(func, alloc, inst, &block->insts[k + 1], defs, uses)) {
                e.tested_and = inst;
                continue;
            }
            // The product's value is the add's operand and nothing else's.
            if (in_rax < 0 && e.folded < 0 && !e.tested_and && k + 1 < block->inst_count && inst->dst >= 0 &&
                inst->dst < func->value_count &&
                (block->insts[k + 1].dst == inst->dst || (defs[inst->dst] == 1 && uses[inst->dst] == 1)) &&
                x64_emit_mul_add(&e, inst, &block->insts[k + 1])) {
                k++;
                continue;
            }
            if (in_rax < 0 && e.folded < 0 && !e.tested_and && !e.copy_source && k + 2 < block->inst_count &&
                x64_emit_memory_update(&e, inst, &block->insts[k + 1], &block->insts[k + 2], defs, uses)) {
                k += 2;
                continue;
            }
            if (in_rax < 0 && e.folded < 0 && !e.tested_and && k + 2 < block->inst_count &&
                x64_emit_divide_pair(&e, inst, &block->insts[k + 1], &block->insts[k + 2], defs, uses)) {
                k += 2;
                continue;
            }
            int32_t handed = -1, handed_reg = X64_RAX;
            bool may_write_rax = in_rax < 0 || !reads_value(inst, in_rax) || rax_in_and_out(inst, in_rax);
            if (alloc->ranges && k + 1 < block->inst_count && may_write_rax &&
                result_through_rax(func, alloc, inst, &block->insts[k + 1], in_rax, defs, uses))
                handed = inst->dst;
            if (alloc->ranges && in_rax < 0 && handed < 0 && k + 1 < block->inst_count) {
                handed_reg = division_result_to_compare(func, alloc, inst, &block->insts[k + 1], defs, uses);
                if (handed_reg >= 0) handed = inst->dst;
            }
            int32_t handed_home = handed >= 0 ? alloc->ranges[handed].reg : -1;
            if (handed >= 0) alloc->ranges[handed].reg = handed_reg;
            x64_emit_ir_inst(&e, inst);
            e.folded = -1;
            e.tested_and = nullptr;
            e.copy_source = nullptr;
            e.flags_hold = nullptr;
            if (in_rax >= 0) alloc->ranges[in_rax].reg = home;
            in_rax = handed;
            home = handed_home;
        }
        if (in_rax >= 0) alloc->ranges[in_rax].reg = home;
    }
    free(defs);
    free(uses);
    free(top);
    free(only_pred);
    opt_select_plan_free(&e.selects);

    for (uint64_t i = 0; i < e.jump_fixups.count; i++) {
        const Fixup& f = e.jump_fixups.items[i];
        if (f.target < 0 || f.target >= func->block_count) continue;
        uint64_t target = e.block_offset[f.target];
        uint32_t rel = (uint32_t)(target - f.position - 4);
        for (int k = 0; k < 4; k++) gen->code.data[f.position + k] = (uint8_t)(rel >> (8 * k));
    }
    free(e.block_offset);
    free(e.placed);
    free(e.jump_fixups.items);
    gen->internal_fn = 0;
}
