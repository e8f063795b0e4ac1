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

// The callee's leading `if` when it is an early exit, else null.
Stmt* early_exit(IrFunc* f, Decl* callee) {
    if (!callee->body || !plain_int64(f, callee->result)) return nullptr;
    Stmt* s = first_statement(callee->body);
    if (!s || s->kind != STMT_IF || s->arm_count != 1 || s->else_block) return nullptr;
    ExprNode* cond = s->arms[0].cond;
    if (!cond || cond->kind != EXPR_BINARY || cond->op < OP_EQ || cond->op > OP_GE) return nullptr;
    if (!simple_operand(f, callee, cond->left) || !simple_operand(f, callee, cond->right)) return nullptr;
    Stmt* ret = only_statement(s->arms[0].block);
    if (!ret || ret->kind != STMT_RETURN || !simple_operand(f, callee, ret->value)) return nullptr;
    return s;
}

}  // namespace

bool lower_open_early_exit(IrFunc* f, Decl* callee, const LowerResult* args, int32_t argc, int32_t* home,
                           int32_t* join) {
    *home = -1;
    *join = -1;
    if (f->failed || f->cur_block < 0 || !callee || (int64_t)callee->param_count != argc) return false;
    Stmt* s = early_exit(f, callee);
    if (!s) return false;
    int32_t call = ir_new_block(f);
    *join = ir_new_block(f);
    *home = lower_new_home(f, IR_INT, 0);

    // The callee's parameters, in a scope of their own, hold the arguments
    // while its test and its value are lowered.
    lower_push_scope(f);
    IrNameList caller_addr_taken = f->addr_taken;
    f->addr_taken = IrNameList{};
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
    // The early value goes into the result first; the test, made the other
    // way round, then jumps straight on past the call, which comes next in
    // the block order as the likely way. Both sides are integers.
    int32_t value = lower_value(f, only_statement(s->arms[0].block)->value);
    if (value >= 0) ir_mov(f, *home, value);
    int32_t left = -1, right = -1;
    int64_t imm = 0;
    uint8_t flags = 0, width = 64, cond = 0;
    if (!f->failed && lower_compare(f, s->arms[0].cond, &left, &right, &imm, &flags, &width, &cond)) {
        if (flags & IRF_IMM)
            lower_branch_imm(f, (uint8_t)(cond ^ 1), width, left, imm, call, *join);
        else
            lower_branch(f, (uint8_t)(cond ^ 1), width, left, right, call, *join);
    }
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
