/*
 * Sorts a call by the shape of its callee and hands it to the matching function of the target's
 * table. A callee that is itself a call giving a function starts a walk inwards, which stacks the
 * outer calls on a heap list. The innermost call is then compiled first and the list is replayed
 * backwards, each step relying on the value the step before left behind.
 */
#include "codegen/call_dispatch.h"

#include <cstdlib>

#include "base/bytebuf.h"

// One call whose callee is not itself a call through a function value.
static void dispatch_one(const CallOps* ops, void* gen, const ExprNode* call) {
    const ExprNode* callee = call->callee;
    // The name test comes before the type test, so a named variable of function type goes to
    // by_name.
    if (callee && callee->kind == EXPR_IDENT && callee->name) {
        ops->by_name(gen, call);
        return;
    }
    if (callee && callee->type && callee->type->kind == TYPE_FN) {
        ops->through_value(gen, call, callee, callee->type);
        return;
    }
    ops->unsupported(gen, call);
}

// Whether call is compiled as a call through the value its callee call gives.
static bool calls_result_of_call(const ExprNode* call) {
    const ExprNode* callee = call->callee;
    return callee && callee->kind == EXPR_CALL && callee->type && callee->type->kind == TYPE_FN;
}

void call_dispatch(const CallOps* ops, void* gen, const uint8_t* failed, const ExprNode* call) {
    if (*failed || !call) return;
    if (!calls_result_of_call(call)) {
        dispatch_one(ops, gen, call);
        return;
    }
    U64Vec chain = {};
    const ExprNode* inner = call;
    while (calls_result_of_call(inner)) {
        u64vec_push(&chain, (uint64_t)(uintptr_t)inner);
        inner = inner->callee;
    }
    dispatch_one(ops, gen, inner);
    // Pushed outermost first, so read from the end: f()()() stores the third call, then the
    // second, and after f() replays the second, then the third.
    for (uint64_t k = chain.count; k-- > 0 && !*failed;) {
        const ExprNode* outer = (const ExprNode*)(uintptr_t)chain.items[k];
        ops->through_result(gen, outer, outer->callee->type);
    }
    free(chain.items);
}
