// Building the IR: values, blocks, instructions and the small composite
// operations the lowering uses everywhere; freeing a function; the tier's
// process-wide tables.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "opt/ir.h"

uint8_t* opt_lowering_state;
uint8_t* opt_fast_entry;
int32_t opt_table_count;
FastEntryVeto opt_fast_entry_veto;
int32_t opt_max_counter;
int32_t opt_emitted_count;
int32_t opt_refused_count;

int64_t opt_max_from_env(const char* text) {
    long long value = strtoll(text, nullptr, 10);
    if (value < INT32_MIN) return INT32_MIN;
    if (value > INT32_MAX) return INT32_MAX;
    return (int64_t)value;
}

// Where instructions go while no block receives them; nothing reads it.
static IrInst discard_record;

// Grows an array to (count + 5) * 2 entries when it is full.
template <typename T, typename N>
static void grow(T** items, N count, N* capacity) {
    if (count < *capacity) return;
    N wanted = (count + 5) * 2;
    *items = (T*)xrealloc(*items, (size_t)wanted * sizeof(T));
    *capacity = wanted;
}

void ir_func_init(IrFunc* f, const LowerFacts* facts, Decl* decl) {
    *f = IrFunc{};
    f->facts = facts;
    f->decl = decl;
    f->cur_block = -1;
    f->cur_loop = -1;
    f->tail_entry = -1;
    f->accumulator = -1;
}

int32_t ir_new_value(IrFunc* f, uint8_t cls, uint8_t float_width) {
    grow(&f->values, f->value_count, &f->value_capacity);
    IrValueDesc* desc = &f->values[f->value_count];
    *desc = IrValueDesc{};
    desc->cls = cls;
    desc->fwidth = float_width;
    return f->value_count++;
}

int32_t ir_new_block(IrFunc* f) {
    grow(&f->blocks, f->block_count, &f->block_capacity);
    IrBlock* block = &f->blocks[f->block_count];
    *block = IrBlock{};
    block->loop_depth = (int32_t)f->loop_depth;
    block->loop_index = f->cur_loop;
    return f->block_count++;
}

static void inst_clear(IrInst* inst, uint8_t op) {
    *inst = IrInst{};
    inst->op = op;
    inst->dst = -1;
    inst->dst2 = -1;
    inst->a = -1;
    inst->b = -1;
    inst->addr.base = -1;
    inst->addr.index = -1;
    inst->addr.scale = 1;
}

IrInst ir_inst_blank(uint8_t op) {
    IrInst inst;
    inst_clear(&inst, op);
    return inst;
}

void ir_insert_inst(IrBlock* block, int32_t at, const IrInst* inst) {
    grow(&block->insts, block->inst_count, &block->inst_capacity);
    memmove(&block->insts[at + 1], &block->insts[at], (size_t)(block->inst_count - at) * sizeof(IrInst));
    block->insts[at] = *inst;
    block->inst_count++;
}

IrInst* ir_append(IrBlock* blocks, int32_t block, uint8_t op) {
    if (block < 0) {
        inst_clear(&discard_record, op);
        return &discard_record;
    }
    IrBlock* b = &blocks[block];
    grow(&b->insts, b->inst_count, &b->inst_capacity);
    IrInst* inst = &b->insts[b->inst_count++];
    inst_clear(inst, op);
    return inst;
}

int32_t ir_imm(IrFunc* f, int64_t value) {
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_IMM);
    inst->width = 64;
    inst->dst = dst;
    inst->imm = value;
    return dst;
}

int32_t ir_binop(IrFunc* f, uint8_t op, uint8_t width, int32_t a, int32_t b) {
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, op);
    inst->width = width;
    inst->dst = dst;
    inst->a = a;
    inst->b = b;
    return dst;
}

int32_t ir_binop_imm(IrFunc* f, uint8_t op, uint8_t width, int32_t a, int64_t imm) {
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, op);
    inst->width = width;
    inst->flags = IRF_IMM;
    inst->dst = dst;
    inst->a = a;
    inst->imm = imm;
    return dst;
}

static int32_t extend(IrFunc* f, int32_t value, uint8_t width, int bits, bool is_signed) {
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_EXT);
    inst->width = width;
    inst->flags = is_signed ? IRF_SIGNED : 0;
    inst->dst = dst;
    inst->a = value;
    inst->imm = bits;
    return dst;
}

int32_t ir_widen64(IrFunc* f, int32_t value, bool is_signed) { return extend(f, value, 64, 32, is_signed); }

int32_t ir_extend_low(IrFunc* f, int32_t value, int bits, bool is_signed) {
    return extend(f, value, 32, bits, is_signed);
}

void ir_mov(IrFunc* f, int32_t destination, int32_t source) {
    if (destination == source) return;
    if (f->cur_block >= 0 && source >= 0 && destination >= 0) {
        IrBlock* block = &f->blocks[f->cur_block];
        const IrValueDesc* from = &f->values[source];
        if (!from->is_var && from->cls == f->values[destination].cls && block->inst_count > 0) {
            // The value was made just now for this move: let its maker write
            // the destination directly.
            IrInst* last = &block->insts[block->inst_count - 1];
            if (last->dst == source && last->dst2 < 0 && last->op != IR_CALL && last->op != IR_CCALL) {
                last->dst = destination;
                return;
            }
        }
    }
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_MOV);
    inst->width = 64;
    inst->dst = destination;
    inst->a = source;
}

int32_t ir_lea(IrFunc* f, IrAddr addr) {
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_LEA);
    inst->width = 64;
    inst->dst = dst;
    inst->addr = addr;
    return dst;
}

int32_t ir_call_runtime(IrFunc* f, int32_t routine, int32_t first, int32_t second, bool want_result) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_CALLRT);
    inst->width = 64;
    inst->imm = routine;
    if (inst != &discard_record) {
        inst->args = (uint32_t*)xmalloc(2 * sizeof(uint32_t));
        inst->args[0] = (uint32_t)first;
        inst->args[1] = (uint32_t)second;
    }
    inst->argc = second >= 0 ? 2 : first >= 0 ? 1 : 0;
    if (!want_result) return -1;
    // The new value may move the value array, never the instruction.
    int32_t dst = ir_new_value(f, IR_INT, 0);
    inst->dst = dst;
    return dst;
}

IrAddr ir_addr_add_index(IrFunc* f, IrAddr addr, int32_t index, int32_t scale) {
    if (addr.index >= 0 || addr.kind == IR_ADDR_DATA) {
        int32_t base = ir_lea(f, addr);
        addr = ir_addr_value(base, 0);
    }
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8) {
        if (scale > 0 && (scale & (scale - 1)) == 0) {
            int shift = 0;
            while ((1 << shift) != scale) shift++;
            index = ir_binop_imm(f, IR_SHL, 64, index, shift);
        } else {
            index = ir_binop_imm(f, IR_MUL, 64, index, scale);
        }
        scale = 1;
    }
    addr.index = index;
    addr.scale = scale;
    return addr;
}

IrAddr ir_addr_frame(int64_t disp) {
    IrAddr addr = {};
    addr.kind = IR_ADDR_FRAME;
    addr.base = -1;
    addr.index = -1;
    addr.scale = 1;
    addr.disp = disp;
    return addr;
}

IrAddr ir_addr_data(int64_t data_off) {
    IrAddr addr = ir_addr_frame(0);
    addr.kind = IR_ADDR_DATA;
    addr.data_off = data_off;
    return addr;
}

IrAddr ir_addr_value(int32_t base, int64_t disp) {
    IrAddr addr = ir_addr_frame(disp);
    addr.kind = IR_ADDR_VALUE;
    addr.base = base;
    return addr;
}

void ir_func_free(IrFunc* f) {
    for (int32_t b = 0; b < f->block_count; b++) {
        IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            free(block->insts[i].args);
            free(block->insts[i].arg_sizes);
        }
        free(block->insts);
    }
    free(f->blocks);
    free(f->values);
    free(f->vars);
    free(f->scopes);
    free(f->jump_targets);
    free(f->inline_frames);
    free(f->loops);
    free(f->addr_taken.items);
    name_index_free(&f->addr_taken.index);
    name_index_free(&f->var_index);
    *f = IrFunc{};
}
