// Lowering of the four loops: while, repeat ... until, the counting for and
// for ... in. Each opens an IrLoop when its first block inside the loop is
// made, runs its body and tests at the bottom (the latch), and leaves through
// its exit block.
#include <cstdint>

#include "codegen/analyses.h"
#include "front/ast.h"
#include "opt/lower.h"
#include "opt/lower_stmt_parts.h"
#include "opt/lower_facts.h"

static void lower_body(IrFunc* f, Stmt* body, int32_t break_block, int32_t continue_block) {
    lower_push_jump_targets(f, break_block, continue_block);
    lower_stmt(f, body);
    lower_pop_jump_targets(f);
    lower_jump_to(f, continue_block);
}

void lower_while(IrFunc* f, Stmt* s) {
    int32_t exit = ir_new_block(f);
    int32_t preheader = ir_new_block(f);
    lower_cond_branch(f, s->cond, preheader, exit);
    lower_open_loop(f, preheader);
    int32_t body = ir_new_block(f);
    int32_t latch = ir_new_block(f);
    f->loops[f->cur_loop].body = body;
    f->loops[f->cur_loop].latch = latch;
    f->cur_block = preheader;
    lower_jump_to(f, body);
    f->cur_block = body;
    lower_body(f, s->body, exit, latch);
    f->cur_block = latch;
    lower_cond_branch(f, s->cond, body, exit);
    lower_close_loop(f);
    f->cur_block = exit;
}

// The until condition of a repeat sees the variables its body declares (a
// declaration a continue skipped reads as zero). The body's scope ends before
// the latch here, so such a condition would read an outer variable of the
// same name, or none: the loop is refused instead, naming the variable.
static const char* condition_reads_body_variable(Stmt* s) {
    Stmt* body = s->body;
    if (!body || body->kind != STMT_BLOCK || !s->cond) return nullptr;
    IrNameList mentioned = {};
    collect_names_expr(s->cond, &mentioned);
    const char* found = nullptr;
    for (size_t i = 0; i < body->stmt_count && !found; i++) {
        Stmt* st = body->stmts[i];
        const char* name = nullptr;
        if (st && st->kind == STMT_VAR) name = st->name;
        if (st && st->kind == STMT_ASSIGN && st->declares && st->target && st->target->kind == EXPR_IDENT)
            name = st->target->name;
        if (name && ir_names_has(&mentioned, name)) found = name;
    }
    ir_names_free(&mentioned);
    return found;
}

void lower_repeat(IrFunc* f, Stmt* s) {
    if (const char* name = condition_reads_body_variable(s)) {
        ir_refuse(f, "the value of '%s'", name);
        return;
    }
    int32_t exit = ir_new_block(f);
    int32_t head = ir_new_block(f);
    lower_end_with_jump(f, head);
    lower_open_loop(f, head);
    int32_t body = ir_new_block(f);
    int32_t latch = ir_new_block(f);
    f->cur_block = head;
    lower_jump_to(f, body);
    f->cur_block = body;
    lower_body(f, s->body, exit, latch);
    f->cur_block = latch;
    lower_cond_branch(f, s->cond, exit, body);
    lower_close_loop(f);
    f->cur_block = exit;
}

// The loop variable's value widened to 64 bits when its type is narrower.
static int32_t value64(IrFunc* f, int32_t value, const IrTypeClass& cls) {
    return cls.int_width == 64 ? value : ir_widen64(f, value, cls.is_signed);
}

static int32_t read_one(IrFunc* f, IrVar* var) { return lower_read_var(f, var).first; }

static bool fits_i32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// dst = value + step at 64 bits: a step beyond 32 bits goes in a value of its
// own, as the instructions take 32-bit immediates only.
static void add_step(IrFunc* f, int32_t dst, int32_t value, int64_t step, uint8_t flags) {
    int32_t step_value = fits_i32(step) ? -1 : ir_imm(f, step);
    IrInst* add = ir_append(f->blocks, f->cur_block, IR_ADD);
    add->width = 64;
    add->flags = (uint8_t)(flags | (step_value < 0 ? IRF_IMM : 0));
    add->dst = dst;
    add->a = value;
    add->b = step_value;
    add->imm = step_value < 0 ? step : 0;
}

// The step as a constant: a literal, what the generator's folding gives, or a negated
// constant of a signed type (a countdown's "-1" is a unary minus of the
// literal 1) whose negation stays in the type's range.
static bool constant_step(IrFunc* f, const ExprNode* step, const IrTypeClass& cls, int64_t* value) {
    if (step->kind == EXPR_INT) {
        *value = step->int_value;
        return true;
    }
    if (f->facts->const_int(f->facts->gen, step, value, nullptr)) return true;
    int64_t v = 0;
    if (step->kind != EXPR_UNARY || step->op != OP_NEG || !cls.is_signed || !f->facts->const_int(f->facts->gen, step->operand, &v, nullptr))
        return false;
    int64_t high = cls.int_width >= 64 ? INT64_MAX : ((int64_t)1 << (cls.int_width - 1)) - 1;
    if (v < -high || (v > 0 && v - 1 > high)) return false;
    *value = -v;
    return true;
}

// Whether the variable may have been set by the code lowered since block
// first was made (a loop's body): always for one in memory.
static bool var_written_since(const IrFunc* f, const IrVar* var, int32_t first) {
    if (var->kind != IR_VAR_VALUE) return true;
    for (int32_t b = first; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++)
            if (block->insts[i].dst == var->first_value || block->insts[i].dst2 == var->first_value) return true;
    }
    return false;
}

void lower_for_range(IrFunc* f, Stmt* s) {
    TypeRef* type = s->start ? s->start->type : nullptr;
    IrTypeClass cls = lower_classify_type(f->facts, type);
    if (!cls.supported || cls.cls != IR_INT || cls.two_word || cls.aggregate) {
        ir_refuse(f, "this for loop");
        return;
    }
    int64_t step = 1;
    if (s->step && !constant_step(f, s->step, cls, &step)) {
        ir_refuse(f, "a for loop with a computed step");
        return;
    }
    if (step == 0) {
        ir_refuse(f, "a for loop with step 0");
        return;
    }
    bool is_signed = cls.is_signed;
    int width = cls.int_width;
    // A loop over an unsigned type counts up whatever the top bit of its step.
    bool up = !is_signed || step > 0;

    lower_push_scope(f);
    int32_t limit = lower_new_home(f, IR_INT, 0);
    ir_mov(f, limit, value64(f, lower_value(f, s->limit), cls));
    int32_t start = lower_value(f, s->start);
    IrVar* declared = f->failed ? nullptr : lower_declare_var(f, s->var_name, type);
    if (!declared) {
        lower_pop_scope(f);
        return;
    }
    // The variable's record may move as the inlined calls of the body add
    // variables: keep its position.
    uint64_t var_at = (uint64_t)(declared - f->vars);
    if (is_signed && width <= 32) start = ir_widen64(f, start, true);
    lower_write_var(f, declared, lower_one(start));

    int32_t exit = ir_new_block(f);
    int32_t entry = ir_new_block(f);
    int32_t first = value64(f, read_one(f, &f->vars[var_at]), cls);
    uint8_t enter_cond = up ? (is_signed ? IR_COND_LE : IR_COND_BE) : (is_signed ? IR_COND_GE : IR_COND_AE);
    lower_branch(f, enter_cond, 64, first, limit, entry, exit);

    lower_open_loop(f, entry);
    int32_t body = ir_new_block(f);
    int32_t latch = ir_new_block(f);
    f->cur_block = entry;
    lower_jump_to(f, body);
    f->cur_block = body;
    lower_body(f, s->body, exit, latch);
    f->cur_block = latch;
    if (!f->failed) {
        IrVar var = f->vars[var_at];
        if (width == 64) {
            int32_t current = read_one(f, &var);
            bool unit = (step == 1 && up) || (step == -1 && !up);
            if (unit && var_written_since(f, &var, body)) {
                // The body may set the variable anywhere: test before
                // stepping, so that it never passes the limits of its type.
                int32_t step_block = ir_new_block(f);
                lower_branch(f, up ? (is_signed ? IR_COND_GE : IR_COND_AE) : (is_signed ? IR_COND_LE : IR_COND_BE), 64,
                             current, limit, exit, step_block);
                f->cur_block = step_block;
                int32_t next = ir_new_value(f, IR_INT, 0);
                add_step(f, next, read_one(f, &var), step, 0);
                lower_write_var(f, &var, lower_one(next));
                lower_end_with_jump(f, body);
            } else if (unit) {
                // The variable only moves by the step from a start within
                // the limit, so it goes on while it has not reached the
                // limit: stepped first, it is compared with the limit
                // stepped once (both wrap alike), and the latch ends in the
                // one branch back.
                int32_t limit_next = ir_new_value(f, IR_INT, 0);
                IrInst add = ir_inst_blank(IR_ADD);
                add.width = 64;
                add.flags = IRF_IMM;
                add.dst = limit_next;
                add.a = limit;
                add.imm = step;
                ir_insert_inst(&f->blocks[entry], f->blocks[entry].inst_count - 1, &add);
                int32_t next = ir_new_value(f, IR_INT, 0);
                add_step(f, next, current, step, 0);
                lower_write_var(f, &var, lower_one(next));
                // The write may have taken over next's instruction: the
                // variable is read again.
                lower_branch(f, IR_COND_NE, 64, read_one(f, &var), limit_next, body, exit);
            } else {
                // Another step goes on while at least one more step fits
                // before the limit; the distance is taken before stepping.
                int32_t distance = up ? ir_binop(f, IR_SUB, 64, limit, current)
                                            : ir_binop(f, IR_SUB, 64, current, limit);
                uint64_t magnitude = up ? (uint64_t)step : (uint64_t)0 - (uint64_t)step;
                int32_t next = ir_new_value(f, IR_INT, 0);
                add_step(f, next, current, step, 0);
                lower_write_var(f, &var, lower_one(next));
                if (magnitude <= (uint64_t)INT32_MAX)
                    lower_branch_imm(f, IR_COND_AE, 64, distance, (int64_t)magnitude, body, exit);
                else
                    lower_branch(f, IR_COND_AE, 64, distance, ir_imm(f, (int64_t)magnitude), body, exit);
            }
        } else {
            // The next value is computed in 64 bits, so that one leaving the
            // type's range ends the loop instead of wrapping.
            int32_t wide = ir_widen64(f, read_one(f, &var), is_signed);
            int32_t next = lower_new_home(f, IR_INT, 0);
            add_step(f, next, wide, step, is_signed ? IRF_SEXT32 : 0);
            int32_t stored = width < 32 ? ir_extend_low(f, next, width, is_signed) : next;
            lower_write_var(f, &var, lower_one(stored));
            lower_branch(f, up ? IR_COND_LE : IR_COND_GE, 64, next, limit, body, exit);
        }
    }
    lower_pop_scope(f);
    lower_close_loop(f);
    f->cur_block = exit;
}

void lower_for_in(IrFunc* f, Stmt* s) {
    ExprNode* object = s->iterable;
    TypeRef* type = object ? object->type : nullptr;
    if (!type || (type->kind != TYPE_ARRAY && type->kind != TYPE_SLICE)) {
        ir_refuse(f, "this for-in loop");
        return;
    }
    TypeRef* elem = type->elem;
    int32_t size = layout_size_of(&f->facts->layout, elem);
    if (size <= 0) {
        ir_refuse(f, "looping over this");
        return;
    }
    lower_push_scope(f);
    LowerResult value = lower_expr(f, object);
    if (!value.has_value) {
        if (!f->failed) ir_refuse(f, "this for-in loop");
        lower_pop_scope(f);
        return;
    }
    int32_t pointer = lower_new_home(f, IR_INT, 0);
    int32_t length = lower_new_home(f, IR_INT, 0);
    int32_t index = lower_new_home(f, IR_INT, 0);
    ir_mov(f, pointer, value.first);
    if (type->kind == TYPE_ARRAY)
        ir_mov(f, length, ir_imm(f, type->length));
    else
        ir_mov(f, length, value.second);
    ir_mov(f, index, ir_imm(f, 0));

    int32_t exit = ir_new_block(f);
    int32_t entry = ir_new_block(f);
    lower_branch(f, IR_COND_B, 64, index, length, entry, exit);
    lower_open_loop(f, entry);
    int32_t body = ir_new_block(f);
    int32_t latch = ir_new_block(f);
    f->cur_block = entry;
    lower_jump_to(f, body);
    f->cur_block = body;
    IrVar* var = lower_declare_var(f, s->var_name, elem);
    if (var) {
        IrAddr at = ir_addr_add_index(f, ir_addr_value(pointer, 0), index, size);
        IrTypeClass cls = lower_classify_type(f->facts, elem);
        if (cls.aggregate) {
            IrAddr slot = var->kind == IR_VAR_DATA ? ir_addr_data(var->data_off) : ir_addr_frame(var->frame_off);
            int32_t from = ir_lea(f, at);
            IrInst* copy = ir_append(f->blocks, f->cur_block, IR_COPY);
            copy->a = from;
            copy->addr = slot;
            copy->imm = size;
        } else {
            IrVar record = *var;
            lower_write_var(f, &record, lower_load_value(f, at, elem));
        }
        lower_body(f, s->body, exit, latch);
        f->cur_block = latch;
        ir_mov(f, index, ir_binop_imm(f, IR_ADD, 64, index, 1));
        lower_branch(f, IR_COND_B, 64, index, length, body, exit);
    }
    lower_pop_scope(f);
    lower_close_loop(f);
    f->cur_block = exit;
}
