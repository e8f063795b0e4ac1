// The early exit at a call: a callee whose body starts
//
//     if n < 2 then
//         return n
//     end
//
// (a comparison of parameters and integer literals, and a parameter or a
// literal returned) has that test made at the call site, so the arguments
// that return at once need no call. Recursive functions end this way in
// their leaves, which are most of their calls. The comparison and the
// returned value read only the arguments and cannot fail, so the call site
// gives what the call would have.
//
// The leaf may also be the way past the test, when the body is only
//
//     if y < x then
//         return tak(...)
//     end
//     return z
//
// and either form may follow a few updates of integer globals made of
// parameters, globals and literals (`calls = calls + 1`). Those run at the
// call site only on the way that returns at once; a call makes them itself.
// Integers wrap where the tier runs, so they cannot fail either.
#include <cstring>

#include "front/ast.h"
#include "opt/lower.h"
#include "opt/lower_stmt_parts.h"
#include "opt/lower_facts.h"

namespace {

Stmt* only_statement(Stmt* s) {
    while (s && s->kind == STMT_BLOCK) {
        if (s->stmt_count != 1) return nullptr;
        s = s->stmts[0];
    }
    return s;
}

Stmt* first_statement(Stmt* s) {
    while (s && s->kind == STMT_BLOCK) {
        if (s->stmt_count == 0) return nullptr;
        s = s->stmts[0];
    }
    return s;
}

bool plain_int64(IrFunc* f, TypeRef* type) {
    IrTypeClass c = lower_classify_type(f->facts, type);
    return c.supported && c.cls == IR_INT && !c.two_word && !c.aggregate && c.int_width == 64;
}

// The parameter e names, or -1.
int32_t param_named(Decl* callee, ExprNode* e) {
    if (!e || e->kind != EXPR_IDENT || !e->name) return -1;
    for (uint64_t i = 0; i < callee->param_count; i++)
        if (callee->params[i].name && strcmp(callee->params[i].name, e->name) == 0) return (int32_t)i;
    return -1;
}

// An integer literal, or a 64-bit integer parameter.
bool simple_operand(IrFunc* f, Decl* callee, ExprNode* e) {
    if (!e) return false;
    if (e->kind == EXPR_INT) return true;
    int32_t p = param_named(callee, e);
    return p >= 0 && plain_int64(f, callee->params[p].type);
}

// How a callee ends at once: after prefix_count leading updates, the test,
// whether the leaf is its true side, and the value the leaf returns.
struct EarlyExit {
    Stmt* test;
    bool leaf_when_true;
    ExprNode* value;
    Stmt** prefix;
    int32_t prefix_count;
};

constexpr int32_t EARLY_EXIT_MAX_PREFIX = 2;
constexpr int32_t EARLY_EXIT_MAX_NODES = 7;

bool plain_int64_global(IrFunc* f, Decl* callee, ExprNode* e) {
    if (!e || e->kind != EXPR_IDENT || !e->name || param_named(callee, e) >= 0) return false;
    IrVar* global = lower_find_global(f->facts, e->name);
    return global && plain_int64(f, global->type);
}

// An integer expression of at most *budget nodes that reads only
// parameters, integer globals and literals and cannot fail.
bool plain_update_value(IrFunc* f, Decl* callee, ExprNode* e, int32_t* budget) {
    if (!e || --*budget < 0) return false;
    switch (e->kind) {
    case EXPR_INT: return true;
    case EXPR_IDENT: return simple_operand(f, callee, e) || plain_int64_global(f, callee, e);
    case EXPR_BINARY:
        if (e->op != OP_ADD && e->op != OP_SUB && e->op != OP_MUL && e->op != OP_BITAND && e->op != OP_BITOR &&
            e->op != OP_BITXOR)
            return false;
        if (!plain_int64(f, e->type)) return false;
        return plain_update_value(f, callee, e->left, budget) && plain_update_value(f, callee, e->right, budget);
    default: return false;
    }
}

// `g = value` for an integer global g.
bool plain_update(IrFunc* f, Decl* callee, Stmt* s) {
    if (!s || s->kind != STMT_ASSIGN || s->declares || s->may_declare) return false;
    if (!plain_int64_global(f, callee, s->target)) return false;
    int32_t budget = EARLY_EXIT_MAX_NODES;
    return plain_update_value(f, callee, s->value, &budget);
}

// An `if` of one arm, no else, on a comparison of simple operands.
bool plain_test(IrFunc* f, Decl* callee, Stmt* s) {
    if (!s || s->kind != STMT_IF || s->arm_count != 1 || s->else_block) return false;
    ExprNode* cond = s->arms[0].cond;
    if (!cond || cond->kind != EXPR_BINARY || cond->op < OP_EQ || cond->op > OP_GE) return false;
    return simple_operand(f, callee, cond->left) && simple_operand(f, callee, cond->right);
}

// A `return` of a parameter or a literal.
bool plain_return(IrFunc* f, Decl* callee, Stmt* s) {
    return s && s->kind == STMT_RETURN && simple_operand(f, callee, s->value);
}

// The callee's early exit, if it has one.
bool early_exit(IrFunc* f, Decl* callee, EarlyExit* out) {
    *out = EarlyExit{};
    if (!callee->body || !plain_int64(f, callee->result)) return false;
    Stmt* s = first_statement(callee->body);
    if (plain_test(f, callee, s) && plain_return(f, callee, only_statement(s->arms[0].block))) {
        out->test = s;
        out->leaf_when_true = true;
        out->value = only_statement(s->arms[0].block)->value;
        return true;
    }
    if (callee->body->kind != STMT_BLOCK) return false;
    Stmt** list = callee->body->stmts;
    int32_t count = (int32_t)callee->body->stmt_count;
    int32_t p = 0;
    while (p < count && p < EARLY_EXIT_MAX_PREFIX && plain_update(f, callee, list[p])) p++;
    if (p >= count || !plain_test(f, callee, list[p])) return false;
    Stmt* arm = only_statement(list[p]->arms[0].block);
    out->test = list[p];
    out->prefix = list;
    out->prefix_count = p;
    if (plain_return(f, callee, arm)) {
        out->leaf_when_true = true;
        out->value = arm->value;
        return true;
    }
    // The way past the test: the arm returns, and only a plain return follows.
    if (arm && arm->kind == STMT_RETURN && arm->value && p + 2 == count && plain_return(f, callee, list[p + 1])) {
        out->leaf_when_true = false;
        out->value = list[p + 1]->value;
        return true;
    }
    return false;
}

}  // namespace

bool lower_open_early_exit(IrFunc* f, Decl* callee, const LowerResult* args, int32_t argc, int32_t* home,
                           int32_t* join) {
    *home = -1;
    *join = -1;
    if (f->failed || f->cur_block < 0 || !callee || (int64_t)callee->param_count != argc) return false;
    EarlyExit exit;
    if (!early_exit(f, callee, &exit)) return false;
    int32_t call = ir_new_block(f);
    *join = ir_new_block(f);
    *home = lower_new_home(f, IR_INT, 0);
    int32_t leaf = exit.prefix_count > 0 ? ir_new_block(f) : *join;

    // The callee's parameters, in a scope of their own, hold the arguments
    // while its test and its value are lowered. Its updates name globals:
    // the caller's variables stay out of their sight.
    lower_push_scope(f);
    IrNameList caller_addr_taken = f->addr_taken;
    f->addr_taken = IrNameList{};
    int32_t frames = f->inline_count;
    if (exit.prefix_count > 0) {
        InlineFrame frame = {};
        frame.return_block = -1;
        frame.result1 = -1;
        frame.result2 = -1;
        frame.var_base = (int32_t)f->var_count;
        frame.callee = callee;
        frame.tail_entry = -1;
        frame.accumulator = -1;
        lower_push_inline_frame(f, frame);
    }
    for (int32_t i = 0; i < argc && !f->failed; i++) {
        if (!plain_int64(f, callee->params[i].type)) continue;
        IrVar* var = lower_declare_var(f, callee->params[i].name, callee->params[i].type);
        if (!var) break;
        // A plain move: the call still reads the argument's own value, so
        // its maker must not be made to write the variable instead.
        if (var->kind == IR_VAR_VALUE) {
            IrInst* move = ir_append(f->blocks, f->cur_block, IR_MOV);
            move->width = 64;
            move->dst = var->first_value;
            move->a = args[i].first;
        } else {
            lower_write_var(f, var, args[i]);
        }
    }
    // The early value goes into the result first; the test, made so that
    // its true side is the call, which comes next in the block order as the
    // likely way, jumps past the call on its other side (through the
    // callee's updates, where it has any). Both sides are integers.
    int32_t value = lower_value(f, exit.value);
    if (value >= 0) ir_mov(f, *home, value);
    int32_t left = -1, right = -1;
    int64_t imm = 0;
    uint8_t flags = 0, width = 64, cond = 0;
    if (!f->failed && lower_compare(f, exit.test->arms[0].cond, &left, &right, &imm, &flags, &width, &cond)) {
        uint8_t to_call = exit.leaf_when_true ? (uint8_t)(cond ^ 1) : cond;
        if (flags & IRF_IMM)
            lower_branch_imm(f, to_call, width, left, imm, call, leaf);
        else
            lower_branch(f, to_call, width, left, right, call, leaf);
    }
    if (exit.prefix_count > 0 && !f->failed) {
        f->cur_block = leaf;
        for (int32_t i = 0; i < exit.prefix_count && !f->failed; i++) lower_stmt(f, exit.prefix[i]);
        lower_jump_to(f, *join);
    }
    f->inline_count = frames;
    ir_names_free(&f->addr_taken);
    f->addr_taken = caller_addr_taken;
    lower_pop_scope(f);
    f->cur_block = call;
    return !f->failed;
}

LowerResult lower_close_early_exit(IrFunc* f, LowerResult result, int32_t home, int32_t join) {
    if (f->failed || !result.has_value) return result;
    ir_mov(f, home, result.first);
    lower_jump_to(f, join);
    f->cur_block = join;
    return lower_one(home);
}
