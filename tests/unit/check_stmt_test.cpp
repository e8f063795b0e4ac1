/*
 * Feeds hand-built syntax trees to the statement checker and compares the exact text, order and
 * sometimes the position of what it reports. A test queues top-level statements with top and
 * functions with fn, calls run once, then reads errors, warnings or the raw reports, and in a few
 * cases the tree itself, which the checker alters. Flags such as hidden, may_declare, from_try and
 * from_choose are set on nodes by hand and have to be in place before run. The label and
 * value-table tests call the checker's own functions directly instead, so they manage scopes,
 * label sets and trees themselves.
 */
#include "check_body_fixture.h"

using namespace body_test;

namespace {

// ---- declarations and assignments --------------------------------------------------------------

TEST_F(BodyCheck, DeclarationsScopesAndInference) {
    // The second x clashes with the first, while the x in the if block is accepted because a block
    // opens its own scope. y has neither type nor initializer and is reported once: z, which reads
    // y, adds no error of its own. The literal 1 fits x2's u8, but a str does not fit w.
    top({place(Var("x", nullptr, I(1)), 1), place(Var("x", nullptr, I(2)), 2, 3),
         If({{Bo(true), Block({Var("x", nullptr, I(3))})}}), place(Var("y", nullptr, nullptr), 4),
         Var("z", nullptr, Bin(OP_ADD, N("y"), I(1))), Var("w", "u8", Str("no")),
         place(Var("x2", "u8", I(1)), 7)});
    // The same flag is set on a top-level variable and on a local, and just the local is refused.
    // Reading l afterwards brings no further error, so the refused flag does not keep l from being
    // declared.
    Stmt* global = Var("g", nullptr, I(1));
    global->hidden = 1;
    Stmt* local = Var("l", nullptr, I(1));
    local->hidden = 1;
    top({global});
    fn("f", {}, nullptr, {local, Do(N("l"))});
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "'x' is already declared in this scope",
                            "cannot infer the type of 'y': no type annotation and no initializer",
                            "the value for 'w' should be u8, but it's str",
                            "'hidden' is for top-level variables -- one inside a function is already its own"}));
    // The raw list holds warnings as well as errors, so index 0 is the duplicate x as long as
    // nothing is reported before it.
    EXPECT_EQ(reports[0].line, 2);
    EXPECT_EQ(reports[0].column, 3);
}

TEST_F(BodyCheck, ConstantsRecordLiteralValuesOnly) {
    // A is a negated literal, B is 2^64 - 1, which is past the signed 64-bit range, and C is a
    // variable rather than a const. Of the four conditions verified, two are expected to be
    // refused as not known while compiling.
    top({Const("A", "i32", Neg(I(5))), Const("B", "u64", U64(18446744073709551615ull)), Var("C", nullptr, I(3)),
         Const("T", nullptr, Bo(true)), Verify(Bin(OP_EQ, N("A"), Neg(I(5)))), Verify(N("T")),
         Verify(Bin(OP_EQ, N("B"), N("B"))), Verify(Bin(OP_EQ, N("C"), I(3)))});
    run();
    const char* not_known =
        "verify is checked while compiling, so its condition must be too -- sizes (sizeof, offsetof, alignof), numbers, "
        "enum variants and consts; use an if for anything known only when the program runs";
    EXPECT_EQ(errors(), (std::vector<std::string>{not_known, not_known}));
}

TEST_F(BodyCheck, AssignmentTargetsAndTheirErrors) {
    // With may_declare set, an assignment to an unknown name declares it instead of failing as the
    // one to nope does. The later assignment of 5 to fresh is then an ordinary one and passes.
    Stmt* declares = Set(N("fresh"), I(4));
    declares->may_declare = 1;
    // The expected errors follow this order. The write into s[0] gives two of them, because its
    // value is still checked after the target was refused.
    top({Var("s", nullptr, Str("abc")), Const("K", nullptr, I(1)), Var("n", nullptr, I(0)),
         Set(Idx(N("s"), I(0)), N("missing")), Set(N("nope"), I(1)), Set(N("K"), I(2)),
         Set(Bin(OP_ADD, N("n"), I(1)), I(2)), Set(N("n"), Str("x")), declares, Set(N("fresh"), I(5))});
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "cannot assign into a str -- strings are read-only", "undeclared variable 'missing'",
                            "undeclared variable 'nope' -- use 'var nope = ...' to declare it",
                            "cannot assign to 'K': it is const",
                            "left side of assignment must be a variable, field, or index",
                            "the value assigned should be i32, but it's str"}));
    // The checker records the outcome in the tree: the assignment is marked as a declaration, and
    // its target takes the type i32 from the literal 4.
    EXPECT_TRUE(declares->declares);
    EXPECT_EQ(type_of(declares->target), "i32");
}

// ---- conditions and loops ---------------------------------------------------------------------------

TEST_F(BodyCheck, ConditionsAndLoops) {
    // The start sets the type the limit and step must have: here a literal 0 against an i64 limit.
    Stmt* range_bad = stmt_for_range("i", I(0), N("big"), nullptr, Block({}), 1, 1);
    Stmt* range_step = stmt_for_range("j", N("big"), N("big"), Bo(true), Block({Do(N("j"))}), 1, 1);
    // A str start is reported once. The limit, also a str, and the use of k in the body add
    // nothing.
    Stmt* range_start = stmt_for_range("k", Str("a"), Str("b"), nullptr, Block({Do(N("k"))}), 1, 1);
    // After the refused for-in over a str, ch + 1 brings no second error. The same body over a
    // slice of u8 is valid, which shows that v does get a usable type.
    Stmt* in_str = stmt_for_in("ch", N("s"), Block({Do(Bin(OP_ADD, N("ch"), I(1)))}), 1, 1);
    Stmt* in_slice = stmt_for_in("v", N("sl"), Block({Do(Bin(OP_ADD, N("v"), I(1)))}), 1, 1);
    // The until condition may read a variable of the repeated body.
    Stmt* repeat = stmt_repeat(Block({Var("done", nullptr, Bo(true))}), N("done"), 1, 1);
    // The break and continue inside the while are accepted although its condition is wrong, so a
    // bad condition does not stop the body from counting as a loop.
    fn("f", {"big:i64", "s:str", "sl:[]u8"}, nullptr,
       {range_bad, range_step, range_start, in_str, in_slice, repeat, If({{I(1), Block({})}}),
        stmt_while(N("s"), Block({stmt_break(1, 1), stmt_continue(1, 1)}), 1, 1),
        stmt_repeat(Block({}), I(0), 1, 1)});
    top({stmt_break(1, 1), stmt_continue(1, 1)});
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "for-range limit must match the start's type", "for-range step must match the start's type",
                            "for-range start must be an integer type", "for-in requires an array or slice",
                            "if condition must be bool", "while condition must be bool", "until condition must be bool",
                            "'break' used outside of a loop", "'continue' used outside of a loop"}));
}

// ---- returns, stop, goto ---------------------------------------------------------------------------

TEST_F(BodyCheck, ReturnsAndTheStorageTheyHandBack) {
    fn("no_result", {}, nullptr, {Ret(I(1))});
    fn("needs_value", {}, "i32", {Ret(nullptr)});
    fn("wrong_type", {}, "i32", {Ret(Str("x"))});
    // The position 5:12 is put on the address expression, not on the return, and the report must
    // point there.
    fn("local", {}, "*i32", {Var("n", nullptr, I(1)), Ret(at(Un(OP_ADDR, N("n")), 5, 12))});
    // A pointer parameter may be handed back, since what it points at belongs to the caller and
    // outlives the call.
    fn("passed", {"p:*i32"}, "*i32", {Ret(N("p"))});
    ExprNode** size = (ExprNode**)xcalloc(1, sizeof(ExprNode*));
    size[0] = I(8);
    fn("allocated", {}, "*u8", {Ret(expr_call(N("alloc"), size, 1, 1, 1))});
    // This has the same shape as the function passed, which is accepted. Setting returns_new is
    // what makes handing back the parameter an error.
    Decl* fresh = fn("fresh", {"p:*u8"}, "*u8", {Ret(N("p"))});
    fresh->returns_new = 1;
    // Taking the address of p[0] still leads to what p points at, so the check has to follow the
    // parameter through both the index and the address.
    Decl* fresh_elem = fn("fresh_elem", {"p:*u8"}, "*u8", {Ret(Un(OP_ADDR, Idx(N("p"), I(0))))});
    fresh_elem->returns_new = 1;
    Stmt* stop = stmt_stop(1, 1);
    stop->value = Str("bad");
    top({Ret(I(1)), stop, stmt_goto("nowhere", 1, 1)});
    run();
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "this function returns nothing, so 'return' cannot have a value", "this function must return a value",
                  "the returned value should be i32, but it's str",
                  "this returns a reference to storage inside this function, which is gone once the function returns -- "
                  "return storage that outlives the call instead (from alloc, or passed in by the caller)",
                  "this function promises a `new` result, but this hands back what the parameter 'p' points at -- copy "
                  "it (or drop `new` from the result type)",
                  "this function promises a `new` result, but this hands back what the parameter 'p' points at -- copy "
                  "it (or drop `new` from the result type)",
                  "'return' used outside of a function (did you mean 'stop'?)",
                  "stop's exit status is a number (0 means success)", "unknown label 'nowhere'"}));
    // Index 3 is the fourth report, the one about the address of the local n.
    EXPECT_EQ(reports[3].line, 5);
    EXPECT_EQ(reports[3].column, 12);
}

TEST_F(BodyCheck, CodeAfterALeavingStatementWarnsOnce) {
    fn("f", {}, "i32",
       {place(Ret(I(1)), 2), place(Do(I(2)), 3, 5), place(Do(I(3)), 4), place(stmt_goto("end", 1, 1), 5),
        place(stmt_label("end", 1, 1), 6), place(Ret(I(0)), 7)});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // An assertion, so that the test stops here rather than reading reports[0] from an empty list.
    ASSERT_EQ(warnings(), std::vector<std::string>{"this code can never run -- the statement before it always leaves"});
    EXPECT_EQ(reports[0].line, 3);
    EXPECT_EQ(reports[0].column, 5);
}

// Labels are gathered from every statement that holds statements, in source
// order, however deep: 300 nested blocks (past the walk's first stack), each
// an if whose arm and else block and a while body hold labels.
TEST(CollectLabels, EveryNestedStatementInSourceOrder) {
    Stmt* inner = stmt_label("deepest", 1, 1);
    std::vector<std::string> expected;
    // The tree grows from the inside out: each turn wraps the previous block, so the loop counts
    // down for depth 0 to end up outermost.
    for (int depth = 299; depth >= 0; depth--) {
        std::string n = std::to_string(depth);
        IfArm* arms = (IfArm*)xcalloc(1, sizeof(IfArm));
        Stmt** arm_body = (Stmt**)xcalloc(1, sizeof(Stmt*));
        arm_body[0] = stmt_label(("arm" + n).c_str(), 1, 1);
        arms[0].cond = expr_bool(true, 1, 1);
        arms[0].block = stmt_block(arm_body, 1, 1, 1);
        Stmt** else_body = (Stmt**)xcalloc(1, sizeof(Stmt*));
        else_body[0] = stmt_label(("else" + n).c_str(), 1, 1);
        Stmt** loop_body = (Stmt**)xcalloc(2, sizeof(Stmt*));
        loop_body[0] = stmt_label(("loop" + n).c_str(), 1, 1);
        // The next level sits after this level's loop label, which is why its labels follow all
        // four of this level's.
        loop_body[1] = inner;
        Stmt** items = (Stmt**)xcalloc(3, sizeof(Stmt*));
        items[0] = stmt_label(("top" + n).c_str(), 1, 1);
        items[1] = stmt_if(arms, 1, stmt_block(else_body, 1, 1, 1), 1, 1);
        items[2] = stmt_while(expr_bool(true, 1, 1), stmt_block(loop_body, 2, 1, 1), 1, 1);
        inner = stmt_block(items, 3, 1, 1);
    }
    // Source order runs from the outside in, four labels a level and then the innermost one: 4 *
    // 300 + 1 = 1201 names.
    for (int depth = 0; depth < 300; depth++) {
        std::string n = std::to_string(depth);
        for (const char* part : {"top", "arm", "else", "loop"}) expected.push_back(part + n);
    }
    expected.push_back("deepest");
    // The label set is state shared by the collecting and lookup calls. Swapping in an empty one
    // keeps earlier labels out of the result, and the old set must be put back afterwards.
    LabelSet saved = check_labels_swap(LabelSet{});
    check_collect_labels(inner);
    EXPECT_FALSE(check_has_label("nowhere"));
    EXPECT_TRUE(check_has_label("deepest"));
    EXPECT_TRUE(check_has_label("loop150"));
    LabelSet got = check_labels_swap(saved);
    // The names are copied into strings before the set and the tree are freed below.
    std::vector<std::string> names(got.names.items, got.names.items + got.names.count);
    EXPECT_EQ(names, expected);
    check_labels_free(&got);
    stmt_free(inner);
}

// A goto knows the labels of its own body wherever they stand, those of every
// top-level statement at top level, and no others: not another function's,
// nor the top level's inside a function.
TEST_F(BodyCheck, GotoSeesOnlyItsOwnBodysLabels) {
    // The goto is wrapped in an if block, so the label has to be found from inside a nested block.
    // The line tells the reports apart.
    auto jump = [](const char* label, int line) {
        return If({{Bo(true), Block({place(stmt_goto(label, 1, 1), line)})}});
    };
    // The label later stands after the goto and inside a different block, and is still found.
    fn("first", {}, nullptr, {jump("later", 1), Block({stmt_label("later", 1, 1)}), stmt_label("mine", 1, 1)});
    fn("second", {}, nullptr, {jump("mine", 3), jump("top_label", 4)});
    fn("third", {}, nullptr, {jump("own", 5), stmt_label("own", 1, 1)});
    top({jump("top_label", 8), jump("mine", 9)});
    top({stmt_label("top_label", 1, 1)});
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{"unknown label 'mine'", "unknown label 'top_label'",
                                                  "unknown label 'mine'"}));
    // This counts warnings too, so the three unknown labels must be all there is.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].line, 3);
    EXPECT_EQ(reports[1].line, 4);
    EXPECT_EQ(reports[2].line, 9);
}

// ---- try ---------------------------------------------------------------------------------------------

// The if a `var v = try r` leaves behind: when not r.is_ok, hand r back.
Stmt* try_check(const char* name) {
    Stmt* s = If({{Un(OP_NOT, Fld(N(name), "is_ok")), Block({Ret(N(name))})}});
    // The mark sets this if apart from one written by hand, so that errors can speak of try.
    s->from_try = 1;
    return s;
}

TEST_F(BodyCheck, TryNeedsAResultInAFunctionReturningOne) {
    add_struct("Result", {"is_ok:bool", "value:i32", "error:str"});
    // Same field names as Result but an i32 error. The function returning it gets the complaint
    // about differing error types, not the one about needing a Result, so the type's name is not
    // what decides.
    add_struct("Other", {"is_ok:bool", "value:i32", "error:i32"});
    Stmt* not_result = Var("bad", nullptr, I(1));
    not_result->from_try = 1;
    fn("plain", {"r:Result"}, "i32", {try_check("r"), Ret(I(0))});
    fn("other", {"r:Result"}, "Other", {try_check("r"), Ret(Lit("Other", {{"is_ok", Bo(true)}, {"value", I(1)}, {"error", I(0)}}))});
    fn("good", {"r:Result"}, "Result", {try_check("r"), Ret(N("r"))});
    // A try on an i32 is reported at the declaration alone; the check and the return of bad that
    // follow stay silent.
    fn("skipped", {}, "Result", {not_result, try_check("bad"), Ret(N("bad"))});
    top({Var("r", "Result", nullptr), try_check("r")});
    run();
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  "try hands its error back to the calling function, so this function must return a Result -- it "
                  "returns i32 (or look at the result yourself: choose ... is ok(v) / is err(e))",
                  "try would hand back a str error, but this function's errors are i32 -- change one, or look at the "
                  "result yourself (choose ... is ok(v) / is err(e))",
                  "try needs a Result (a value or an error) -- this is i32",
                  "try hands an error back to the calling function, so it goes inside a function that returns a Result "
                  "(out here, look at it yourself: choose ... is ok(v) / is err(e))"}));
}

// ---- choose --------------------------------------------------------------------------------------------

class ChooseCheck : public BodyCheck {
protected:
    // Kept so that a test can look at the if after the checker has changed it.
    Stmt* chosen = nullptr;
    // choose SUBJECT, one case a condition; the cases compare the hidden __v.
    void choose(const char* param, std::vector<ExprNode*> conds, bool with_else = false) {
        std::vector<std::pair<ExprNode*, Stmt*>> arms;
        for (ExprNode* c : conds) arms.push_back({c, Block({})});
        chosen = If(arms, with_else ? Block({}) : nullptr);
        chosen->from_choose = 1;
        add_enum("Color", {"Red", "Green", "Blue"});
        // The subject is read as x, so the parameter passed in has to be named x whatever its
        // type.
        fn("f", {param}, nullptr, {Const("__v", nullptr, N("x")), chosen});
    }
    static ExprNode* is(ExprNode* v) { return Bin(OP_EQ, N("__v"), v); }
    // Includes the end: 1 to 5 covers 5.
    static ExprNode* to(ExprNode* lo, ExprNode* hi) {
        return Bin(OP_AND, Bin(OP_GE, N("__v"), lo), Bin(OP_LE, N("__v"), hi));
    }
    // Leaves the end out, so equal bounds hold no value.
    static ExprNode* until(ExprNode* lo, ExprNode* hi) {
        return Bin(OP_AND, Bin(OP_GE, N("__v"), lo), Bin(OP_LT, N("__v"), hi));
    }
    static ExprNode* color(const char* v) { return Fld(N("Color"), v); }
};

TEST_F(ChooseCheck, RepeatedValueNamesTheFirstLine) {
    choose("x:u8", {is(at(I(97), 3, 9)), is(at(I(98), 4, 9)), is(at(I(97), 5, 9))});
    run();
    ASSERT_EQ(errors(), std::vector<std::string>{
                            "97 is already listed in this choose (line 3) -- each value goes in one case only"});
    EXPECT_EQ(reports[0].line, 5);
}

TEST_F(ChooseCheck, OverlapWithARange) {
    choose("x:i32", {to(at(I(1), 3, 9), I(5)), is(at(I(3), 4, 9))});
    run();
    ASSERT_EQ(errors(), std::vector<std::string>{
                            "this overlaps a case listed earlier in this choose (line 3) -- each value goes in one case "
                            "only"});
    EXPECT_EQ(reports[0].line, 4);
}

TEST_F(ChooseCheck, EmptyRanges) {
    for (bool inclusive : {true, false}) {
        // Each turn needs a fresh checker. Tearing down first also keeps the calls paired, as the
        // framework has already set up once and will tear down once at the end.
        TearDown();
        SetUp();
        choose("x:i32", {inclusive ? to(I(5), I(1)) : until(I(1), I(1))});
        run();
        EXPECT_EQ(errors(), std::vector<std::string>{std::string("this range is empty -- its start (") +
                                                     (inclusive ? "5" : "1") + ") is past its end"});
    }
}

TEST_F(ChooseCheck, EnumChooseMustBeComplete) {
    choose("x:Color", {is(color("Red"))});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"this choose doesn't handle Color.Green, Color.Blue -- add cases for "
                                                 "them, or an `else` for everything not listed"});
    TearDown();
    SetUp();
    choose("x:Color", {is(color("Red")), is(color("Green"))});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"this choose doesn't handle Color.Blue -- add a case for it, or an "
                                                 "`else` for everything not listed"});
}

TEST_F(ChooseCheck, CompleteEnumChooseTurnsItsLastCaseIntoTheElse) {
    // One case may list several variants joined by or. Two cases cover all three colours here,
    // with no else given.
    choose("x:Color", {is(color("Red")), Bin(OP_OR, is(color("Green")), is(color("Blue")))});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // Two cases went in and one is left: the last became the else block.
    EXPECT_EQ(chosen->arm_count, 1u);
    EXPECT_NE(chosen->else_block, nullptr);
}

TEST_F(ChooseCheck, RepeatedVariantIsSpelledByName) {
    // The else keeps the missing Green and Blue from being reported, which leaves the repeat
    // alone.
    choose("x:Color", {is(color("Red")), is(color("Red"))}, true);
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Color.Red is already listed in this choose (line 1) -- each value goes in one case only"});
}

TEST_F(ChooseCheck, StringsAreRefusedOnce) {
    choose("x:str", {is(Str("a")), is(Str("b"))});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"choose works on numbers, characters and enums -- this is str (compare "
                                                 "strings with if/elseif and str_eq)"});
}

TEST_F(ChooseCheck, TheValueTableHoldsAtMost4096Records) {
    std::vector<ChooseCase> table(CHOOSE_CASE_MAX);
    // Leaves a single free record, the last one, for the two values that follow.
    int32_t count = CHOOSE_CASE_MAX - 1;
    ExprNode* two = Bin(OP_OR, is(at(I(5), 3, 4)), is(I(6)));
    check_scope_push(&checker);
    // A full table still counts as success, so running out of room does not refuse the choose.
    EXPECT_TRUE(check_choose_values(&checker, two, table.data(), &count));
    // The first value takes the last record; the second is neither recorded nor reported.
    EXPECT_EQ(count, CHOOSE_CASE_MAX);
    EXPECT_EQ(table[CHOOSE_CASE_MAX - 1].low, 5);
    EXPECT_EQ(table[CHOOSE_CASE_MAX - 1].line, 3);
    check_scope_pop(&checker);
    // This tree was not handed to top or fn, so the test frees it.
    expr_free(two);
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(ChooseCheck, CaseValuesMustBeKnownWhileCompiling) {
    // x is the parameter, whose value is unknown until the program runs. The report points at that
    // value, 4:12, rather than at the choose.
    std::vector<ExprNode*> conds = {is(I(1)), is(at(N("x"), 4, 12))};
    choose("x:i32", conds, true);
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"the values after 'is' must be known while compiling -- numbers, "
                                                 "characters like 'a', enum variants, or consts"});
    EXPECT_EQ(reports[0].line, 4);
    EXPECT_EQ(reports[0].column, 12);
}

}  // namespace
