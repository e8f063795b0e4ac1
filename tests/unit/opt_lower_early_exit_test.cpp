// The early exit at a call: a call to a function that starts by returning a
// parameter or a literal when its parameters pass a comparison (or, past it,
// when the comparison fails) makes that comparison itself and jumps past the
// call, after the callee's leading updates of globals where it has them.
// Seen in the lowered IR of a recursive function (its own call is not
// inlined): the branch that skips the call, and the call's block next in the
// block order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "opt/lower.h"
#include "opt/lower_facts.h"
#include "x64/x64_ir_emit.h"
#include "x64_expr_fixture.h"

namespace {

// 1 when a branch's true side is the very next block in the order and holds
// the call, and its false side is where the call's block jumps (the call
// skipped), straight or through one block of the callee's updates; 0 when no
// branch guards the call; -1 when the function did not lower or has no call.
int guarded_call(const std::string& text, const char* name) {
    x64expr::Program program(text, 0, true);
    EXPECT_TRUE(program.reports.empty()) << (program.reports.empty() ? "" : program.reports[0]);
    Decl* fn = program.function(name);
    if (!fn) return -1;
    // The program's variables are globals of the data section ("g_" names).
    for (uint64_t i = 0; i < program.decls.count; i++) {
        Decl* d = program.decls.items[i];
        if (d->kind == DECL_STMT && d->stmt && d->stmt->kind == STMT_VAR) program.declare(d->stmt->name, d->stmt->decl_type);
    }
    program.gen.global_count = program.gen.local_count;
    lower_forget_program();
    LowerFacts facts{};
    x64_lower_facts(&program.gen, &facts);
    IrFunc f{};
    int result = -1;
    if (lower_function(&f, &facts, fn)) {
        ir_order_blocks(&f);
        int32_t call_block = -1;
        for (int32_t b = 0; b < f.block_count; b++)
            for (int32_t k = 0; k < f.blocks[b].inst_count; k++)
                if (f.blocks[b].insts[k].op == IR_CALL) call_block = b;
        if (call_block >= 0) {
            result = 0;
            const IrBlock* cb = &f.blocks[call_block];
            const IrInst* after = &cb->insts[cb->inst_count - 1];
            for (int32_t i = 0; i + 1 < ir_block_order_count; i++) {
                const IrBlock* block = &f.blocks[ir_block_order[i]];
                if (block->inst_count == 0) continue;
                const IrInst* last = &block->insts[block->inst_count - 1];
                if (last->op != IR_BR || last->target != call_block || ir_block_order[i + 1] != call_block ||
                    after->op != IR_JMP)
                    continue;
                const IrBlock* skip = &f.blocks[last->target_false];
                const IrInst* skip_last = skip->inst_count > 0 ? &skip->insts[skip->inst_count - 1] : nullptr;
                if (after->target == last->target_false ||
                    (skip_last && skip_last->op == IR_JMP && skip_last->target == after->target))
                    result = 1;
            }
        }
    }
    ir_func_free(&f);
    lower_forget_program();
    return result;
}

TEST(OptLowerEarlyExit, ACallMakesItsCalleesLeadingTestItself) {
    struct {
        const char* what;
        const char* text;
        int guarded;
    } table[] = {
        {"parameter below a literal",
         "fn f(n: i64): i64\n  if n < 2 then\n    return n\n  end\n  return f(n - 1) * 3 + n\nendfn\n", 1},
        {"two parameters, the second returned",
         "fn f(a: i64, b: i64): i64\n  if a > b then\n    return b\n  end\n  return f(a + 2, b - 1) * 2 + 1\nendfn\n", 1},
        {"literal on the left, literal returned",
         "fn f(n: i64): i64\n  if 0 >= n then\n    return 7\n  end\n  return f(n - 3) * 5 - n\nendfn\n", 1},
        {"unsigned", "fn f(n: u64): u64\n  if n < 5 then\n    return n\n  end\n  return f(n / 3) * 2\nendfn\n", 1},
        {"narrow parameter",
         "fn f(n: i32): i64\n  if n < 2 then\n    return 1\n  end\n  return f(n - 1) * 2\nendfn\n", 0},
        {"returns a sum",
         "fn f(n: i64): i64\n  if n < 2 then\n    return n + 1\n  end\n  return f(n - 1) * 2\nendfn\n", 0},
        {"an else", "fn f(n: i64): i64\n  if n < 2 then\n    return n\n  else\n    n = n - 1\n  end\n  return f(n) * 2\nendfn\n",
         0},
        {"two comparisons",
         "fn f(n: i64): i64\n  if n < 2 && n > -5 then\n    return n\n  end\n  return f(n - 1) * 2\nendfn\n", 0},
        {"a statement first",
         "fn f(n: i64): i64\n  print_i64(n)\n  if n < 2 then\n    return n\n  end\n  return f(n - 1) * 2\nendfn\n", 0},
        {"the leaf past the test",
         "fn f(n: i64): i64\n  if n >= 2 then\n    return f(n - 1) + f(n - 2)\n  end\n  return 1\nendfn\n", 1},
        {"a count first, the leaf past the test",
         "var g_calls: i64 = 0\nfn f(x: i64, y: i64, z: i64): i64\n  g_calls = g_calls + 1\n  if y < x then\n"
         "    return f(f(x - 1, y, z), f(y - 1, z, x), f(z - 1, x, y))\n  end\n  return z\nendfn\n",
         1},
        {"two updates first, of globals and a parameter",
         "var g_a: i64 = 0\nvar g_b: i64 = 7\nfn f(n: i64): i64\n  g_a = g_a + n * 2\n  g_b = (g_b * 3 ^ g_a) & 65535\n"
         "  if n < 2 then\n    return n\n  end\n  return f(n - 1) + f(n - 2)\nendfn\n",
         1},
        {"three updates first",
         "var g_a: i64 = 0\nfn f(n: i64): i64\n  g_a = g_a + 1\n  g_a = g_a + 2\n  g_a = g_a + 3\n  if n < 2 then\n"
         "    return n\n  end\n  return f(n - 1) * 2\nendfn\n",
         0},
        {"an update of a parameter",
         "fn f(n: i64, c: i64): i64\n  c = c + 1\n  if n < 1 then\n    return c\n  end\n"
         "  return f(n - 1, c) + f(n - 2, c)\nendfn\n",
         0},
        {"an update that divides",
         "var g_a: i64 = 0\nfn f(n: i64): i64\n  g_a = g_a / n\n  if n < 2 then\n    return n\n  end\n"
         "  return f(n - 1) * 2\nendfn\n",
         0},
        {"an update of a narrow global",
         "var g_a: i32 = 0\nfn f(n: i64): i64\n  g_a = g_a + 1\n  if n < 2 then\n    return n\n  end\n"
         "  return f(n - 1) * 2\nendfn\n",
         0},
        {"more than a return past the test",
         "var g_a: i64 = 0\nfn f(n: i64): i64\n  if n >= 2 then\n    return f(n - 1) + f(n - 2)\n  end\n"
         "  g_a = g_a + 1\n  return 1\nendfn\n",
         0},
    };
    for (auto& t : table) EXPECT_EQ(guarded_call(t.text, "f"), t.guarded) << t.what;
}

}  // namespace
