// Self tail calls in the lowering of whole functions: a function whose self
// tail calls make it a loop is inlined into itself once at a call that is not
// a tail call, and the copy runs its own self tail calls as a loop of its
// own. Seen in the lowered IR: its backward jumps in the block order (one per
// tail-call loop) and its calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "opt/lower.h"
#include "opt/lower_facts.h"
#include "x64/x64_ir_emit.h"
#include "x64_expr_fixture.h"

namespace {

struct Counts {
    int backward = 0;  // jumps and branches to a block no later in the order
    int calls = 0;
};

Counts lower_and_count(const std::string& text, const char* name) {
    x64expr::Program program(text, 0, true);
    EXPECT_TRUE(program.reports.empty()) << (program.reports.empty() ? "" : program.reports[0]);
    Decl* fn = program.function(name);
    Counts counts;
    if (!fn) {
        ADD_FAILURE() << "no function " << name;
        return counts;
    }
    lower_forget_program();
    LowerFacts facts{};
    x64_lower_facts(&program.gen, &facts);
    IrFunc f{};
    EXPECT_TRUE(lower_function(&f, &facts, fn)) << f.reason;
    ir_order_blocks(&f);
    int32_t* position = (int32_t*)calloc((size_t)f.block_count + 1, sizeof(int32_t));
    for (int32_t b = 0; b < f.block_count; b++) position[b] = -1;
    for (int32_t i = 0; i < ir_block_order_count; i++) position[ir_block_order[i]] = i;
    for (int32_t i = 0; i < ir_block_order_count; i++) {
        const IrBlock* block = &f.blocks[ir_block_order[i]];
        for (int32_t k = 0; k < block->inst_count; k++) counts.calls += block->insts[k].op == IR_CALL;
        int32_t succ[2];
        int n = ir_block_successors(block, succ);
        for (int s = 0; s < n; s++) counts.backward += succ[s] >= 0 && position[succ[s]] >= 0 && position[succ[s]] <= i;
    }
    free(position);
    ir_func_free(&f);
    lower_forget_program();
    return counts;
}

TEST(OptLowerSelf, AFunctionWithSelfTailCallsIsInlinedIntoItselfOnce) {
    struct {
        const char* what;
        const char* text;
        int backward, calls;
    } table[] = {
        // fib(n - 1) becomes a copy with its own loop; fib(n - 2) a jump.
        {"sum of two", "fn fib(n: i64): i64\n  if n < 2 then\n    return n\n  end\n  return fib(n - 1) + fib(n - 2)\nendfn\n",
         2, 1},
        // The copy's plain tail call jumps to the copy's entry.
        {"plain tail call",
         "fn fib(a: i64, b: i64, k: i64): i64\n  if k <= 0 then\n    return a - b\n  end\n"
         "  var t = fib(b, a, k - 1)\n  return fib(b, a + t, k - 2)\nendfn\n",
         2, 1},
        // A narrow result is not inlined: the sum would need narrowing in the copy.
        {"narrow result",
         "fn fib(n: i32): i32\n  if n < 2 then\n    return n\n  end\n  return fib(n - 1) + fib(n - 2)\nendfn\n", 1, 1},
        // Without self tail calls there is no loop to gain: the calls stay.
        {"no tail call", "fn fib(n: i64): i64\n  if n < 2 then\n    return n\n  end\n  return fib(n - 1) * fib(n - 2)\nendfn\n",
         0, 2},
        // More than two calls in the body (tak): not inlined; the three
        // inner calls stay and the outer one is the function's own loop.
        {"four calls",
         "fn fib(x: i64, y: i64, z: i64): i64\n  if y < x then\n"
         "    return fib(fib(x - 1, y, z), fib(y - 1, z, x), fib(z - 1, x, y))\n  end\n  return z\nendfn\n",
         1, 3},
    };
    for (auto& t : table) {
        Counts c = lower_and_count(t.text, "fib");
        EXPECT_EQ(c.backward, t.backward) << t.what;
        EXPECT_EQ(c.calls, t.calls) << t.what;
    }
}

}  // namespace
