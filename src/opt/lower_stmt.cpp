// Lowering of statements: declarations, assignments, if chains with their
// compile-time target conditions, break and continue, return (into an inlined
// caller, as a self tail call, with the accumulator), stop and blocks with
// their scopes. The loops live in lower_stmt_loops.cpp.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/analyses.h"
#include "front/ast.h"
#include "opt/lower.h"
#include "opt/lower_stmt_parts.h"
#include "opt/lower_facts.h"

// ---- small steps every statement uses ----------------------------------------------

void lower_jump_to(IrFunc* f, int32_t block) {
    // With no open block there is nothing to end: a body that finished in a return or break has
    // already jumped. Callers may therefore ask for this jump after any body without checking.
    if (f->cur_block < 0) return;
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_JMP);
    inst->target = block;
}

// Unlike lower_jump_to, this also closes the block. With cur_block at -1, the next statement can't
// be appended after the jump; lower_stmt opens a new block for it.
void lower_end_with_jump(IrFunc* f, int32_t block) {
    lower_jump_to(f, block);
    f->cur_block = -1;
}

// Compares two values. The branch closes the current block, so the caller has to choose where
// lowering goes on by setting cur_block, typically to one of the two targets.
void lower_branch(IrFunc* f, uint8_t cond, uint8_t width, int32_t a, int32_t b, int32_t true_block,
                  int32_t false_block) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_BR);
    inst->width = width;
    inst->cond = cond;
    inst->a = a;
    inst->b = b;
    inst->target = true_block;
    inst->target_false = false_block;
    f->cur_block = -1;
}

void lower_branch_imm(IrFunc* f, uint8_t cond, uint8_t width, int32_t a, int64_t imm, int32_t true_block,
                      int32_t false_block) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_BR);
    inst->width = width;
    inst->cond = cond;
    // The flag says that the second operand is the constant in imm, so b is not set.
    inst->flags = IRF_IMM;
    inst->a = a;
    inst->imm = imm;
    inst->target = true_block;
    inst->target_false = false_block;
    f->cur_block = -1;
}

int32_t lower_new_home(IrFunc* f, uint8_t cls, uint8_t float_width) {
    int32_t value = ir_new_value(f, cls, float_width);
    // The mark tells a variable's home, which may be written again, from a value computed once.
    // lower_self_tail_call relies on it to find arguments that a parameter write could change.
    f->values[value].is_var = 1;
    return value;
}

// ---- scopes, jump targets, loops -------------------------------------------------

template <typename T, typename N>
static void grow(T** items, N count, N* capacity) {
    // Makes room for one more item, and does so only when the array is full: from 0 items the
    // capacity becomes (0 + 5) * 2 = 10, and at 10 items it becomes 30. The array may move, so
    // pointers into it don't survive a push.
    if (count < *capacity) return;
    N wanted = (count + 5) * 2;
    *items = (T*)xrealloc(*items, (size_t)wanted * sizeof(T));
    *capacity = wanted;
}

// A scope is just the variable count at its start; the variables declared in it are the records
// from that count up.
void lower_push_scope(IrFunc* f) {
    grow(&f->scopes, f->scope_top, &f->scope_capacity);
    f->scopes[f->scope_top++] = f->var_count;
}

void lower_pop_scope(IrFunc* f) {
    if (f->scope_top == 0) return;
    uint64_t saved = f->scopes[--f->scope_top];
    // The records from saved up to top are the ones being dropped. With saved 3 and top 5, the
    // loop below looks up the names of records 4 and then 3, newest first.
    uint64_t top = f->var_count;
    // The count goes down before the lookups, so that they see the dropped records as out of
    // range. The records themselves stay in the array, which is why their names can still be read.
    f->var_count = saved;
    // A lookup of each dropped name walks its index entry down to the
    // variable it hid (or out of the index), so that no entry is left naming
    // a dropped record that a later variable may reuse.
    for (uint64_t i = top; i > saved; i--)
        if (f->vars[i - 1].name) lower_find_var(f, f->vars[i - 1].name);
}

// The targets form a stack with the innermost loop on top, and break and continue read only the
// top entry. Each push needs its pop once the loop's body is lowered.
void lower_push_jump_targets(IrFunc* f, int32_t break_block, int32_t continue_block) {
    grow(&f->jump_targets, f->jump_count, &f->jump_capacity);
    f->jump_targets[f->jump_count++] = IrJumpTargets{break_block, continue_block};
}

void lower_pop_jump_targets(IrFunc* f) {
    if (f->jump_count > 0) f->jump_count--;
}

// Adds a loop record whose parent is the loop open until now, and makes it the current one. The
// result is the nesting depth with the new loop counted in.
int32_t lower_open_loop(IrFunc* f, int32_t preheader) {
    grow(&f->loops, f->loop_count, &f->loop_capacity);
    f->loops[f->loop_count] = IrLoop{preheader, f->cur_loop, -1, -1};
    f->cur_loop = f->loop_count++;
    f->loop_depth++;
    return (int32_t)f->loop_depth;
}

// Only the current loop and the depth go back. The record stays in the array and its number isn't
// reused, so an index taken while the loop was open still names it.
void lower_close_loop(IrFunc* f) {
    if (f->cur_loop < 0) return;
    f->cur_loop = f->loops[f->cur_loop].parent;
    if (f->loop_depth > 0) f->loop_depth--;
}

// ---- declarations and assignments ----------------------------------------------

static int32_t type_size(IrFunc* f, TypeRef* type) {
    return layout_size_of(&f->facts->layout, type);
}

// These literals are written piece by piece into the variable's memory, while other aggregate
// expressions give an address to copy from.
static bool is_aggregate_literal(const ExprNode* e) {
    return e && (e->kind == EXPR_STRUCT_LITERAL || e->kind == EXPR_ARRAY_LITERAL);
}

// from is a value holding the source's address, not the data; size is in bytes.
static void append_copy(IrFunc* f, int32_t from, IrAddr to, int64_t size) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_COPY);
    inst->a = from;
    inst->addr = to;
    inst->imm = size;
}

static void append_zero(IrFunc* f, IrAddr at, int64_t size) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_ZERO);
    inst->addr = at;
    inst->imm = size;
}

// The zero of a scalar or two-word type.
static LowerResult zero_of(IrFunc* f, const IrTypeClass& cls) {
    if (cls.two_word) return lower_pair(ir_imm(f, 0), ir_imm(f, 0));
    if (cls.cls == IR_FLOAT) {
        // A float zero needs a value of class IR_FLOAT and its own instruction, since ir_imm is
        // used for integers.
        int32_t value = ir_new_value(f, IR_FLOAT, (uint8_t)cls.float_width);
        IrInst* inst = ir_append(f->blocks, f->cur_block, IR_FIMM);
        inst->width = (uint8_t)cls.float_width;
        inst->dst = value;
        inst->imm = 0;
        return lower_one(value);
    }
    return lower_one(ir_imm(f, 0));
}

// Where a variable of kind 2 or 3 lives.
static IrAddr var_address(const IrVar* var) {
    // Any kind other than IR_VAR_DATA is read as a frame slot, so this is asked only for
    // aggregates, never for a variable that lives in values.
    return var->kind == IR_VAR_DATA ? ir_addr_data(var->data_off) : ir_addr_frame(var->frame_off);
}

void lower_var_decl(IrFunc* f, const char* name, TypeRef* type, ExprNode* init) {
    if (f->failed) return;
    IrTypeClass cls = lower_classify_type(f->facts, type);
    if (!cls.supported) {
        ir_refuse(f, "a variable of this type");
        return;
    }
    // Scalars and two-word values: the initial value is lowered before the name is declared, so in
    // a declaration of x from x + 1 the right side still means the outer x.
    if (!cls.aggregate) {
        LowerResult value;
        if (init) {
            value = lower_expr(f, init);
            if (!value.has_value) {
                // An expression that failed has already given its reason; this one is for an
                // expression that lowered fine but yields nothing.
                if (!f->failed) ir_refuse(f, "initial value");
                return;
            }
        } else {
            value = zero_of(f, cls);
        }
        IrVar* var = lower_declare_var(f, name, type);
        if (!var) return;
        lower_write_var(f, var, value);
        return;
    }
    int64_t size = type_size(f, type);
    if (init && !is_aggregate_literal(init)) {
        // The value (its address) comes first: it may read an outer
        // variable of the same name.
        LowerResult value = lower_expr(f, init);
        if (!value.has_value) {
            if (!f->failed) ir_refuse(f, "initial value");
            return;
        }
        IrVar* var = lower_declare_var(f, name, type);
        if (!var) return;
        append_copy(f, value.first, var_address(var), size);
        return;
    }
    // A literal is built in place and a missing initial value zeroes the memory, so both need the
    // variable's address, and with it the declaration, first.
    IrVar* var = lower_declare_var(f, name, type);
    if (!var) return;
    IrAddr at = var_address(var);
    if (init)
        lower_init_aggregate(f, at, init);
    else
        append_zero(f, at, size);
}

// Three cases: a declaration goes to lower_var_decl, a plain name is written through its variable
// record, and any other target is stored through the address lower_place finds.
static void lower_assign(IrFunc* f, Stmt* s) {
    ExprNode* target = s->target;
    if (s->declares) {
        if (!target || target->kind != EXPR_IDENT) {
            ir_refuse(f, "declaration");
            return;
        }
        lower_var_decl(f, target->name, target->type, s->value);
        return;
    }
    if (!target) {
        ir_refuse(f, "assigning this type");
        return;
    }
    IrTypeClass cls = lower_classify_type(f->facts, target->type);
    if (!cls.supported) {
        ir_refuse(f, "assigning this type");
        return;
    }
    if (target->kind == EXPR_IDENT) {
        // Locals are searched before globals, so a local hides a global of the same name.
        IrVar* found = lower_find_var(f, target->name);
        if (!found) found = lower_find_global(f->facts, target->name);
        if (!found) {
            ir_refuse(f, "assigning '%s'", target->name);
            return;
        }
        // Lowering the value may add variables (inlined calls) or reuse the
        // global records: keep a copy.
        IrVar var = *found;
        LowerResult value = lower_expr(f, s->value);
        if (!value.has_value) {
            if (!f->failed) ir_refuse(f, "assigned value");
            return;
        }
        // For an aggregate, value.first is the address of the source, and the bytes are copied
        // into the variable's own memory.
        if (cls.aggregate)
            append_copy(f, value.first, var_address(&var), type_size(f, target->type));
        else
            lower_write_var(f, &var, value);
        return;
    }
    // The value is computed before the target's address.
    LowerResult value = lower_expr(f, s->value);
    if (!value.has_value) {
        if (!f->failed) ir_refuse(f, "assigned value");
        return;
    }
    // Only a placeholder: on success lower_place sets either the address or the variable.
    IrAddr addr = ir_addr_frame(0);
    IrVar* var = nullptr;
    if (!lower_place(f, target, &addr, &var) || f->failed) return;
    if (var)
        lower_write_var(f, var, value);
    else
        lower_store_value(f, addr, target->type, value);
}

// ---- if chains ------------------------------------------------------------------------

static void lower_if(IrFunc* f, Stmt* s) {
    // Every arm that can run ends with a jump to this one block, where the code after the whole
    // chain continues.
    int32_t join = ir_new_block(f);
    TargetFacts target = {(int32_t)f->facts->target, true, f->facts->arm64 != 0, f->facts->android != 0};
    for (size_t i = 0; i < s->arm_count && !f->failed; i++) {
        IfArm* arm = &s->arms[i];
        // 0 means the condition is false for this target and 1 that it is true; any other result
        // leaves the test to run time. An arm decided false gets no blocks and no code, and the
        // next arm is tested from the same block.
        int32_t decided = eval_target_condition(target, arm->cond);
        if (decided == 0) continue;
        if (decided == 1) {
            // Decided for this target: the later arms and the else are
            // never lowered.
            lower_stmt(f, arm->block);
            lower_jump_to(f, join);
            f->cur_block = join;
            return;
        }
        int32_t on_true = ir_new_block(f);
        int32_t on_false = ir_new_block(f);
        lower_cond_branch(f, arm->cond, on_true, on_false);
        f->cur_block = on_true;
        lower_stmt(f, arm->block);
        // Adds nothing when the arm ended in a return, break or continue, as its block is closed
        // by then.
        lower_jump_to(f, join);
        // The next arm's condition, or the else, is lowered where this test fails. After the last
        // arm without an else, this block just jumps to the join.
        f->cur_block = on_false;
    }
    if (f->failed) return;
    if (s->else_block) {
        if (f->cur_block < 0) f->cur_block = ir_new_block(f);
        lower_stmt(f, s->else_block);
    }
    lower_jump_to(f, join);
    // Lowering goes on at the join even if each arm returned; nothing jumps to it in that case.
    f->cur_block = join;
}

// ---- return ------------------------------------------------------------------------------

static bool is_plain_int(const IrTypeClass& cls) {
    // An integer held in a single value, the only shape for which widening to 64 bits makes sense
    // here.
    return cls.supported && cls.cls == IR_INT && !cls.two_word && !cls.aggregate;
}

static bool return_accumulating(IrFunc* f, ExprNode* value, int32_t accumulator, int32_t var_base, int32_t entry);

static void return_from_inlined(IrFunc* f, Stmt* s) {
    // A copy rather than a pointer, because lowering the returned value can inline further calls,
    // whose frames go on the same stack.
    InlineFrame frame = f->inline_frames[f->inline_count - 1];
    // A copy of the function itself runs its own self tail calls as a loop.
    if (frame.tail_entry >= 0 && s->value) {
        // When the self call can't become a jump and nothing was refused, control falls through
        // and the call is lowered like any other returned value.
        if (lower_is_self_call(f, s->value) && lower_self_tail_call(f, s->value, frame.var_base, frame.tail_entry))
            return;
        if (f->failed || return_accumulating(f, s->value, frame.accumulator, frame.var_base, frame.tail_entry))
            return;
    }
    if (s->value) {
        LowerResult value = lower_expr(f, s->value);
        if (!value.has_value) {
            // A callee without a result has result1 below 0, and may return an expression that
            // yields nothing; the jump below still has to be made.
            if (!f->failed && frame.result1 >= 0) ir_refuse(f, "returned value");
            if (f->failed) return;
        } else {
            // A narrower integer returned from a callee with a 64-bit result is widened by its own
            // signedness: an i32 of -1 stays -1, and a u32 of 4294967295 stays positive.
            IrTypeClass expr = lower_classify_type(f->facts, s->value->type);
            IrTypeClass result = lower_classify_type(f->facts, frame.callee->result);
            if (is_plain_int(expr) && expr.int_width > 0 && expr.int_width < 64 && is_plain_int(result) &&
                result.int_width == 64)
                value.first = ir_widen64(f, value.first, expr.is_signed);
            if (frame.accumulator >= 0) value.first = ir_binop(f, IR_ADD, 64, value.first, frame.accumulator);
            // Each return in the inlined body writes the same result values before jumping to
            // return_block, so the caller finds the result there whichever return ran. A negative
            // number means that word has no home.
            if (frame.result1 >= 0) ir_mov(f, frame.result1, value.first);
            if (frame.result2 >= 0 && value.second >= 0) ir_mov(f, frame.result2, value.second);
        }
    }
    // No IR_RET here: that would leave the function the callee was inlined into.
    lower_end_with_jump(f, frame.return_block);
}

// return x + self(...): x joins the accumulator and the self call becomes a jump.
static bool return_accumulating(IrFunc* f, ExprNode* value, int32_t accumulator, int32_t var_base, int32_t entry) {
    // False means that the value has not been lowered and the caller may still do so; true means
    // that the return is dealt with, whether by a jump or by a refusal.
    ExprNode* self_call = nullptr;
    ExprNode* term = lower_match_accumulate(f, value, &self_call);
    if (!term || accumulator < 0) return false;
    LowerResult x = lower_expr(f, term);
    if (!x.has_value) {
        if (!f->failed) ir_refuse(f, "returned value");
        return true;
    }
    IrTypeClass result = lower_classify_type(f->facts, f->result_type);
    int32_t add = x.first;
    if (result.int_width < 64) add = ir_widen64(f, add, result.is_signed);
    int32_t sum = ir_binop(f, IR_ADD, 64, accumulator, add);
    // For `return n + f(n - 1)` with n = 3 and an accumulator of 0, the rounds leave 3, 5 and 6 in
    // it. The return that ends the recursion adds its own value to that.
    ir_mov(f, accumulator, sum);
    // The accumulator already includes x, so falling back to an ordinary call of the whole
    // expression would add x twice. The lowering is refused instead.
    if (!lower_self_tail_call(f, self_call, var_base, entry) && !f->failed) ir_refuse(f, "a call to itself");
    return true;
}

static void lower_return(IrFunc* f, Stmt* s) {
    // Inside an inlined body the return belongs to the callee, so this test comes before all use
    // of the function's own tail entry and accumulator.
    if (f->inline_count > 0) {
        return_from_inlined(f, s);
        return;
    }
    ExprNode* value_expr = s->value;
    if (f->tail_entry >= 0 && value_expr) {
        // The base is 0 because the function's own parameters are its first variables; an inlined
        // copy passes its frame's var_base instead.
        if (lower_is_self_call(f, value_expr) && lower_self_tail_call(f, value_expr, 0, f->tail_entry)) return;
        if (f->failed || return_accumulating(f, value_expr, f->accumulator, 0, f->tail_entry)) return;
    }
    if (!value_expr) {
        ir_append(f->blocks, f->cur_block, IR_RET);
        f->cur_block = -1;
        return;
    }
    LowerResult value = lower_expr(f, value_expr);
    if (!value.has_value) {
        if (!f->failed) ir_refuse(f, "returned value");
        return;
    }
    IrTypeClass expr = lower_classify_type(f->facts, value_expr->type);
    // The return instruction takes 64 bits, so a narrower integer is extended first, by the
    // signedness of the expression's type.
    if (is_plain_int(expr) && expr.int_width > 0 && expr.int_width < 64)
        value.first = ir_widen64(f, value.first, expr.is_signed);
    TypeRef* result_type = f->result_type ? f->result_type : value_expr->type;
    IrTypeClass result = lower_classify_type(f->facts, result_type);
    if (f->accumulator >= 0) {
        int32_t sum = ir_binop(f, IR_ADD, 64, value.first, f->accumulator);
        // The sum was made in 64 bits and must wrap as the narrower type would. For a u8 result,
        // 200 + 100 gives 300, and keeping the low 8 bits gives 44. A 32-bit result needs only the
        // widening step.
        if (result.int_width < 64) {
            if (result.int_width < 32) sum = ir_extend_low(f, sum, result.int_width, result.is_signed);
            sum = ir_widen64(f, sum, result.is_signed);
        }
        value.first = sum;
    }
    IrInst* ret = ir_append(f->blocks, f->cur_block, IR_RET);
    ret->a = value.first;
    ret->width = 64;
    // The flags tell the shape of the result: two words in a and b, an aggregate's address in a
    // with its size in imm, or a float with its own width. Without a flag it is one 64-bit
    // integer.
    if (result.two_word) {
        ret->flags = IRF_PAIR;
        ret->b = value.second;
    } else if (result.aggregate) {
        ret->flags = IRF_AGGREGATE;
        ret->imm = type_size(f, result_type);
    } else if (result.cls == IR_FLOAT) {
        ret->flags = IRF_FLOAT;
        ret->width = (uint8_t)result.float_width;
    }
    f->cur_block = -1;
}

// Turns a call of the function to itself into moves to its parameters and a jump to entry, so the
// recursion runs as a loop without new stack frames. False means no jump was made.
bool lower_self_tail_call(IrFunc* f, ExprNode* call, int32_t var_base, int32_t entry) {
    if (f->failed || !f->decl || entry < 0 || var_base < 0) return false;
    const char* name = call->callee->name;
    // A variable of the same name hides the function, so such a call goes through the variable and
    // isn't a call to itself.
    if (lower_find_var(f, name) || lower_find_global(f->facts, name)) return false;
    uint32_t count = call->arg_count;
    // The arguments must fit the fixed array below and match the parameters one for one, and the
    // parameter records from var_base on must exist. The sum is taken in 64 bits so that it can't
    // wrap.
    if (count > 64 || count != f->decl->param_count || (uint64_t)var_base + count > f->var_count) return false;
    LowerResult args[64];
    // All arguments are computed before any parameter is written, since a later argument may still
    // read an earlier parameter's old value.
    for (uint32_t i = 0; i < count; i++) {
        args[i] = lower_expr(f, call->args[i]);
        if (!args[i].has_value) return false;
        IrTypeClass param = lower_classify_type(f->facts, f->decl->params[i].type);
        IrTypeClass arg = lower_classify_type(f->facts, call->args[i]->type);
        if (is_plain_int(param) && arg.int_width != 0 && arg.int_width != 64 && arg.cls == IR_INT)
            args[i].first = ir_widen64(f, args[i].first, arg.is_signed);
    }
    // An argument that is itself a variable's value (a parameter, say) is
    // copied first: `return f(b, a)` must swap, not copy one into both.
    for (uint32_t i = 0; i < count; i++) {
        int32_t* words[2] = {&args[i].first, &args[i].second};
        for (int32_t* word : words) {
            // A negative number is a word the argument doesn't have. Values that aren't variables
            // can't be changed by the moves below, so they need no copy.
            if (*word < 0 || !f->values[*word].is_var) continue;
            int32_t copy = ir_new_value(f, f->values[*word].cls, f->values[*word].fwidth);
            IrInst* mov = ir_append(f->blocks, f->cur_block, IR_MOV);
            mov->width = 64;
            mov->dst = copy;
            mov->a = *word;
            *word = copy;
        }
    }
    // For f(b, a) with a = 1 and b = 2, the copies hold 2 and 1, so these moves leave a = 2 and b
    // = 1.
    for (uint32_t i = 0; i < count; i++) {
        const IrVar* param = &f->vars[var_base + i];
        ir_mov(f, param->first_value, args[i].first);
        if (param->kind == IR_VAR_PAIR) ir_mov(f, param->second_value, args[i].second);
    }
    lower_end_with_jump(f, entry);
    return true;
}

// ---- the statement dispatcher ----------------------------------------------------------

static void lower_block(IrFunc* f, Stmt* s) {
    lower_push_scope(f);
    // A failure ends the loop early, but the scope is still popped, which keeps pushes and pops
    // paired.
    for (size_t i = 0; i < s->stmt_count && !f->failed; i++) lower_stmt(f, s->stmts[i]);
    lower_pop_scope(f);
}

static void lower_stop(IrFunc* f, Stmt* s) {
    // A stop without a value exits with status 0.
    int32_t status = s->value ? lower_value(f, s->value) : ir_imm(f, 0);
    if (f->failed) return;
    ir_call_runtime(f, RT_EXIT, status, -1, false);
}

void lower_stmt(IrFunc* f, Stmt* s) {
    // A missing statement lowers to nothing, and after a refusal no more code is made for the
    // function.
    if (!s || f->failed) return;
    // Code after a jump or return gets a block of its own that nothing
    // reaches; block ordering drops it.
    if (f->cur_block < 0 && s->kind != STMT_BLOCK) f->cur_block = ir_new_block(f);
    switch (s->kind) {
    case STMT_VAR: {
        TypeRef* type = s->decl_type;
        // A variable declared without a type takes that of its initial value.
        if ((!type || type->kind == TYPE_INFERRED) && s->init) type = s->init->type;
        lower_var_decl(f, s->name, type, s->init);
        return;
    }
    case STMT_ASSIGN: lower_assign(f, s); return;
    // The expression is lowered for its effects; its value is dropped.
    case STMT_EXPR: lower_expr(f, s->expr); return;
    case STMT_IF: lower_if(f, s); return;
    case STMT_WHILE: lower_while(f, s); return;
    case STMT_REPEAT: lower_repeat(f, s); return;
    case STMT_FOR_RANGE: lower_for_range(f, s); return;
    case STMT_FOR_IN: lower_for_in(f, s); return;
    case STMT_BREAK:
        // The top entry belongs to the innermost loop. With no loop open, nothing is emitted.
        if (f->jump_count > 0) lower_end_with_jump(f, f->jump_targets[f->jump_count - 1].break_block);
        return;
    case STMT_CONTINUE:
        if (f->jump_count > 0) lower_end_with_jump(f, f->jump_targets[f->jump_count - 1].continue_block);
        return;
    case STMT_RETURN: lower_return(f, s); return;
    case STMT_STOP: lower_stop(f, s); return;
    case STMT_GOTO:
    case STMT_LABEL: ir_refuse(f, "a statement of kind %d", (int)s->kind); return;
    // These two have no effect at run time, so no code is made for them.
    case STMT_INCLUDE:
    case STMT_VERIFY: return;
    case STMT_BLOCK: lower_block(f, s); return;
    }
}
