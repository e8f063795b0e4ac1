// Lowering of a whole function: the parameters' homes and their loads, the
// fast-entry eligibility, and the preparation of self tail calls (the tail
// entry block and the accumulator of `return x + self(...)`).
#include <cstdlib>
#include <cstring>

#include "base/small_stack.h"
#include "front/ast.h"
#include "opt/lower.h"
#include "opt/lower_stmt_parts.h"
#include "opt/lower_facts.h"

static bool is_plain_int(const IrTypeClass& cls) {
    return cls.supported && cls.cls == IR_INT && !cls.two_word && !cls.aggregate;
}

bool lower_is_self_call(IrFunc* f, ExprNode* e) {
    if (!f->decl || !e || e->kind != EXPR_CALL || !e->callee || e->callee->kind != EXPR_IDENT) return false;
    if (!e->callee->name || !f->decl->name || strcmp(e->callee->name, f->decl->name) != 0) return false;
    return (uint64_t)e->arg_count == f->decl->param_count;
}

ExprNode* lower_match_accumulate(IrFunc* f, ExprNode* e, ExprNode** self_call) {
    if (!f->decl || !e) return nullptr;
    ExprNode* term = nullptr;
    ExprNode* call = nullptr;
    if (e->kind == EXPR_BINARY && e->op == OP_ADD) {
        term = e->left;
        call = e->right;
    } else if (e->kind == EXPR_CALL && e->callee && e->callee->kind == EXPR_IDENT && e->callee->name &&
               strcmp(e->callee->name, "wrap_add") == 0 && e->arg_count == 2 && !lower_find_var(f, "wrap_add")) {
        term = e->args[0];
        call = e->args[1];
    } else {
        return nullptr;
    }
    if (!term || !lower_is_self_call(f, call)) return nullptr;
    IrTypeClass whole = lower_classify_type(f->facts, e->type);
    IrTypeClass result = lower_classify_type(f->facts, f->result_type);
    IrTypeClass x = lower_classify_type(f->facts, term->type);
    if (!is_plain_int(whole) || !is_plain_int(result)) return nullptr;
    if (whole.int_width != result.int_width || whole.is_signed != result.is_signed) return nullptr;
    if (!x.supported || x.int_width != result.int_width) return nullptr;
    if (self_call) *self_call = call;
    return term;
}

// The statements that can hold a return, walked with a work list.
void lower_count_self_returns(IrFunc* f, Stmt* s, int32_t* plain, int32_t* accumulating) {
    SmallStack<Stmt*> work;
    work.push(s);
    while (work.count) {
        Stmt* st = work.items[--work.count];
        if (!st) continue;
        switch (st->kind) {
        case STMT_IF:
            for (size_t i = 0; i < st->arm_count; i++) work.push(st->arms[i].block);
            work.push(st->else_block);
            break;
        case STMT_WHILE:
        case STMT_REPEAT:
        case STMT_FOR_RANGE:
        case STMT_FOR_IN: work.push(st->body); break;
        case STMT_BLOCK:
            for (size_t i = 0; i < st->stmt_count; i++) work.push(st->stmts[i]);
            break;
        case STMT_RETURN:
            if (!st->value) break;
            if (lower_is_self_call(f, st->value))
                (*plain)++;
            else if (lower_match_accumulate(f, st->value, nullptr))
                (*accumulating)++;
            break;
        default: break;
        }
    }
}

static void param_load(IrFunc* f, int32_t dst, uint8_t width, uint8_t size, uint8_t extra_flags, int32_t offset,
                       int32_t word) {
    IrInst* load = ir_append(f->blocks, f->cur_block, IR_LOAD);
    load->width = width;
    load->size = size;
    load->flags = (uint8_t)(IRF_PARAM | extra_flags);
    load->dst = dst;
    load->addr = ir_addr_frame(offset);
    load->imm = word;
}

// Gives every parameter its home: a frame slot above the return address, or
// values loaded from there (a fast entry receives those words in registers).
static void lower_params(IrFunc* f, Decl* function) {
    int32_t total = 0;
    for (uint64_t i = 0; i < function->param_count; i++) total += lower_type_slots(f->facts, function->params[i].type);
    f->fast_eligible = total < 7;
    int32_t start = 0;   // the first word index of the parameter, in push order
    for (uint64_t i = 0; i < function->param_count && !f->failed; i++) {
        Param* param = &function->params[i];
        int32_t words = lower_type_slots(f->facts, param->type);
        int32_t following = total - start - words;
        int32_t home = 16 + 8 * following;
        int32_t word = start + words - 1;
        start += words;
        IrTypeClass cls = lower_classify_type(f->facts, param->type);
        IrVar* var = lower_add_var(f, param->name, param->type);
        if (cls.aggregate || ir_names_has(&f->addr_taken, param->name)) {
            var->kind = IR_VAR_FRAME;
            var->frame_off = home;
            f->fast_eligible = 0;
        } else if (cls.two_word) {
            var->kind = IR_VAR_PAIR;
            var->first_value = lower_new_home(f, IR_INT, 0);
            var->second_value = lower_new_home(f, IR_INT, 0);
            param_load(f, var->first_value, 64, 8, 0, home, word);
            param_load(f, var->second_value, 64, 8, 0, home + 8, word - 1);
        } else if (cls.cls == IR_FLOAT) {
            var->kind = IR_VAR_VALUE;
            var->first_value = lower_new_home(f, IR_FLOAT, (uint8_t)cls.float_width);
            param_load(f, var->first_value, (uint8_t)cls.float_width, (uint8_t)(cls.float_width / 8), 0, home, word);
        } else {
            var->kind = IR_VAR_VALUE;
            var->first_value = lower_new_home(f, IR_INT, 0);
            bool narrow = cls.is_signed && cls.int_width <= 32;
            f->values[var->first_value].narrow_signed = narrow;
            param_load(f, var->first_value, 64, 8, narrow ? IRF_SEXT32 : 0, home, word);
        }
    }
    f->param_count = (int32_t)function->param_count;
}

// Self tail calls become jumps to a block after the parameters' writes (the
// parameters' variables from var_base on); `return x + self(...)` adds x to an
// accumulator that starts at 0. Gives the entry block, or -1 when the
// function's self calls stay calls.
static int32_t open_tail_entry(IrFunc* f, Decl* function, int32_t var_base, int32_t* accumulator) {
    *accumulator = -1;
    if (getenv("CORVC_NO_TAIL")) return -1;
    // A local whose address is taken may be what a self call reads through
    // its arguments: the jump would let the next pass write over it first.
    if (f->addr_taken.count > 0) return -1;
    if ((uint64_t)var_base + function->param_count > f->var_count) return -1;
    for (uint64_t i = 0; i < function->param_count; i++) {
        uint8_t kind = f->vars[var_base + i].kind;
        if (kind != IR_VAR_VALUE && kind != IR_VAR_PAIR) return -1;
    }
    if (!is_plain_int(lower_classify_type(f->facts, function->result))) return -1;
    int32_t plain = 0, accumulating = 0;
    lower_count_self_returns(f, function->body, &plain, &accumulating);
    if (plain == 0 && accumulating == 0) return -1;
    if (accumulating > 0) {
        *accumulator = lower_new_home(f, IR_INT, 0);
        IrInst* zero = ir_append(f->blocks, f->cur_block, IR_IMM);
        zero->width = 64;
        zero->dst = *accumulator;
        zero->imm = 0;
    }
    int32_t entry = ir_new_block(f);
    lower_jump_to(f, entry);
    f->cur_block = entry;
    return entry;
}

static void prepare_tail_calls(IrFunc* f, Decl* function) {
    f->tail_entry = open_tail_entry(f, function, 0, &f->accumulator);
}

void lower_prepare_inlined_tail_calls(IrFunc* f, InlineFrame* frame) {
    frame->tail_entry = -1;
    frame->accumulator = -1;
    if (frame->callee != f->decl || f->cur_block < 0) return;
    frame->tail_entry = open_tail_entry(f, frame->callee, frame->var_base, &frame->accumulator);
}

bool lower_function(IrFunc* f, const LowerFacts* facts, Decl* function) {
    ir_func_init(f, facts, function);
    f->result_type = function->result;
    f->cur_loop = -1;
    f->inline_budget = 1500;
    if (!lower_signature_ok(facts, function)) {
        ir_refuse(f, "its parameters or result");
        return false;
    }
    lower_scan_stmt_addr_taken(f, function->body);
    f->cur_block = ir_new_block(f);
    lower_push_scope(f);
    lower_params(f, function);
    f->tail_entry = -1;
    f->accumulator = -1;
    if (!f->failed) prepare_tail_calls(f, function);
    lower_stmt(f, function->body);
    if (f->cur_block >= 0) {
        ir_append(f->blocks, f->cur_block, IR_RET);
        f->cur_block = -1;
    }
    lower_pop_scope(f);
    return !f->failed;
}
