/*
 * Builds small syntax trees by hand, runs the checker over them and compares the full list of
 * error messages, in order, with the expected one. Accepted expressions are then looked at in the
 * tree itself, since the checker writes types onto nodes and replaces some of them with literals.
 * Tests with a table rebuild the fixture for each row, so rows share no declarations or reports.
 * The two tests on compile-time integers skip the fixture and call the range test and the folding
 * function directly, on types and trees they own.
 */
#include "check_body_fixture.h"

using namespace body_test;

namespace {

// ---- literals -------------------------------------------------------------------------------

struct LiteralCase {
    const char* declared;   // null: no type written
    // A function rather than a finished node: the tree is built when the row's turn comes, after
    // the fixture was rebuilt, and the checker may then rewrite it freely.
    ExprNode* (*value)();
    const char* error;      // null: none
    // Null in the rows that expect an error, where the type is not looked at.
    const char* var_type;   // the declared variable's type when accepted
};

// A literal takes the written type if its value lies in range: 255 passes as u8, 256 is refused.
// With no type written, the value picks one: 2147483647 gives i32, and one more gives i64.
// 18446744073709551615 fits only u64, so it needs the type spelled out.
TEST_F(BodyCheck, IntegerLiteralsTakeTheExpectedTypeWithinItsRange) {
    // The sign counts as part of the literal. Negated 128 is accepted as i8 although plain 128 is
    // refused, and a refused negation is reported as -1, not as 1.
    const LiteralCase cases[] = {
        {"u8", [] { return I(255); }, nullptr, "u8"},
        {"u8", [] { return I(256); }, "value 256 doesn't fit in u8 (range 0 to 255)", nullptr},
        {"u8", [] { return Neg(I(1)); }, "value -1 doesn't fit in u8 (range 0 to 255)", nullptr},
        {"u32", [] { return Neg(I(1)); }, "value -1 doesn't fit in u32 (range 0 to 4294967295)", nullptr},
        {"u64", [] { return Neg(I(1)); }, "value -1 doesn't fit in u64 (u64 can't hold negative numbers)", nullptr},
        {"i8", [] { return Neg(I(128)); }, nullptr, "i8"},
        {"i8", [] { return I(128); }, "value 128 doesn't fit in i8 (range -128 to 127)", nullptr},
        {"u64", [] { return U64(18446744073709551615ull); }, nullptr, "u64"},
        {nullptr, [] { return U64(18446744073709551615ull); },
         "18446744073709551615 is too large for anything but a u64 -- give it that type (for example `var x: u64 = "
         "18446744073709551615`)",
         nullptr},
        {nullptr, [] { return Neg(U64(9223372036854775808ull)); }, "-9223372036854775808 doesn't fit in any integer type",
         nullptr},
        {nullptr, [] { return I(2147483647); }, nullptr, "i32"},
        {nullptr, [] { return I(2147483648); }, nullptr, "i64"},
        {"f32", [] { return Fl(1.5); }, nullptr, "f32"},
        {nullptr, [] { return Fl(1.5); }, nullptr, "f64"},
    };
    for (const LiteralCase& lc : cases) {
        // A row has either an error or a type, so this text tells in a failure which row it was.
        SCOPED_TRACE(lc.error ? lc.error : lc.var_type);
        // GoogleTest calls SetUp once per test, not per row. Tearing down first releases the state
        // of that call or of the previous row; without the pair, each row would add another x to
        // the same declarations and keep the earlier reports. The last row's state is left for
        // GoogleTest's own TearDown.
        TearDown();
        SetUp();
        top({Var("x", lc.declared, lc.value())});
        run();
        std::vector<std::string> want;
        if (lc.error) want.push_back(lc.error);
        // An accepted row expects an empty list, so an unexpected error fails it whatever its
        // text.
        EXPECT_EQ(errors(), want);
        if (lc.var_type) {
            // x is the only top-level item, hence index 0. The initializer is reached through the
            // declaration after the run, so a node the checker swapped in is the one looked at.
            EXPECT_EQ(type_of(decls.items[0]->stmt->init), lc.var_type);
        }
    }
}

// ---- operators ----------------------------------------------------------------------------------

struct OperatorCase {
    // The names used in here must be parameters of the function f that the test declares, or the
    // enum Color. Others would add an undeclared-name error to the row.
    ExprNode* (*expr)();
    const char* type;    // the result's spelling when accepted
    const char* error;   // null: none
};

// A plain literal bends to the other side (1 + b is u8), a shift takes the type of its left side,
// and two pointers of one type subtract to i64. An integer plus a pointer keeps the pointer type,
// while an integer minus a pointer is refused.
TEST_F(BodyCheck, OperatorTypesAndErrors) {
    // Some rows differ in one detail only: p - q passes and p - bp fails because of the pointed-to
    // type, and two bools can be compared with '==' but not with '<'.
    const OperatorCase cases[] = {
        {[] { return Bin(OP_ADD, I(1), N("b")); }, "u8", nullptr},
        {[] { return Bin(OP_SHL, N("h"), I(1)); }, "u16", nullptr},
        {[] { return Bin(OP_SUB, N("p"), N("q")); }, "i64", nullptr},
        {[] { return Bin(OP_ADD, I(1), N("p")); }, "*i32", nullptr},
        {[] { return Bin(OP_SUB, I(1), N("p")); }, nullptr, "cannot subtract a pointer from an integer"},
        {[] { return Bin(OP_ADD, N("p"), N("q")); }, nullptr, "cannot add two pointers together"},
        {[] { return Bin(OP_SUB, N("p"), N("bp")); }, nullptr,
         "cannot subtract *u8 from *i32 -- they point at different types"},
        {[] { return Bin(OP_ADD, N("p"), N("d")); }, nullptr, "pointer arithmetic needs an integer offset, not f64"},
        {[] { return Bin(OP_ADD, N("b"), N("h")); }, nullptr,
         "operator '+' requires both operands to have the same type (got u8 and u16)"},
        {[] { return Bin(OP_MUL, N("b"), N("h")); }, nullptr,
         "operator '*' requires both operands to have the same type (got u8 and u16)"},
        {[] { return Bin(OP_ADD, N("t"), N("t")); }, nullptr, "arithmetic operators require numeric operands"},
        {[] { return Bin(OP_EQ, N("a"), N("a")); }, nullptr,
         "cannot compare these values with '==' -- only numbers, bool, enums, and pointers can be compared directly "
         "(compare individual fields instead)"},
        {[] { return Bin(OP_NE, N("s"), N("s")); }, nullptr,
         "cannot compare strings with '!=' -- use str_eq(a, b) from standard.cvh to compare their contents"},
        {[] { return Bin(OP_LT, N("t"), N("t")); }, nullptr,
         "cannot order these values with '<' -- only numbers and enums have an ordering"},
        {[] { return Bin(OP_EQ, N("t"), N("t")); }, "bool", nullptr},
        {[] { return Bin(OP_GE, N("c"), Fld(N("Color"), "Red")); }, "bool", nullptr},
        {[] { return Bin(OP_MOD, N("d"), N("d")); }, nullptr,
         "'%' only works on integers -- for floats, use the built-in fmod_f64(a, b)"},
        {[] { return Bin(OP_BITXOR, N("d"), N("d")); }, nullptr, "'^' works on integers only"},
        {[] { return Bin(OP_SHR, N("d"), I(1)); }, nullptr, "'>>' works on integers only"},
        {[] { return Bin(OP_AND, N("b"), N("t")); }, nullptr, "left side of '&&' must be bool"},
        {[] { return Bin(OP_OR, N("t"), N("b")); }, nullptr, "right side of '||' must be bool"},
        {[] { return Neg(N("t")); }, nullptr, "unary '-' requires a numeric operand"},
        {[] { return Un(OP_BITNOT, N("d")); }, nullptr, "unary '~' works on integers only"},
        {[] { return Un(OP_NOT, N("b")); }, nullptr, "unary '!' requires a bool operand"},
        {[] { return Un(OP_DEREF, N("b")); }, nullptr, "cannot dereference a non-pointer value"},
        {[] { return Un(OP_ADDR, Bin(OP_ADD, N("b"), N("b"))); }, nullptr, "cannot take the address of a temporary value"},
        {[] { return Un(OP_ADDR, Idx(N("s"), I(0))); }, nullptr,
         "cannot take the address of a str byte -- strings are read-only"},
        {[] { return Un(OP_ADDR, Fld(N("a"), "x")); }, "*i32", nullptr},
        // An operand of the error type yields it silently: one message only.
        {[] { return Bin(OP_ADD, Bin(OP_ADD, N("t"), N("t")), I(1)); }, nullptr,
         "arithmetic operators require numeric operands"},
    };
    for (const OperatorCase& oc : cases) {
        SCOPED_TRACE(oc.error ? oc.error : oc.type);
        TearDown();
        SetUp();
        // P and Color have to exist in each row's fresh declarations, because f names both in its
        // parameter types even when the row's expression uses neither.
        add_struct("P", {"x:i32"});
        add_enum("Color", {"Red", "Green"});
        // r has no written type, so its type comes from the expression alone. The pointer is kept
        // to find the initializer after the run; the statement itself goes into f's body.
        Stmt* s = Var("r", nullptr, oc.expr());
        fn("f", {"b:u8", "h:u16", "p:*i32", "q:*i32", "bp:*u8", "d:f64", "t:bool", "s:str", "a:P", "c:Color"}, nullptr,
           {s, Do(N("r"))});
        run();
        std::vector<std::string> want;
        if (oc.error) want.push_back(oc.error);
        // Comparing the whole list also catches follow-up messages. In the last row t + t fails,
        // and the outer sum with 1 must not add a second one.
        EXPECT_EQ(errors(), want);
        if (oc.type) {
            EXPECT_EQ(type_of(s->init), oc.type);
        }
    }
}

TEST_F(BodyCheck, LiteralOperandsFollowTheOtherSideAndFold) {
    // The literal has no fixed type yet and takes u8 from b. Had it settled on its default i32
    // first, the two sides would clash.
    Stmt* mixed = Var("m", nullptr, Bin(OP_ADD, I(1), N("b")));
    // Both operands are known, so the sum becomes the single literal 3, with the i64 written on
    // the declaration.
    Stmt* folded = Var("w", "i64", Bin(OP_ADD, I(1), I(2)));
    // The shift count does not have to match h: it keeps the default i32 while the result stays
    // u16.
    Stmt* shift = Var("s", nullptr, Bin(OP_SHL, N("h"), I(1)));
    // Both operands fit u8 on their own, so no error is expected, although the sum can't be
    // folded.
    Stmt* kept = Var("k", "u8", Bin(OP_ADD, I(200), I(100)));
    fn("f", {"b:u8", "h:u16"}, nullptr, {mixed, folded, shift, kept, Do(N("m")), Do(N("w")), Do(N("s")), Do(N("k"))});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(type_of(mixed->init->left), "u8");
    // Asserted rather than expected, because the value checked next only has meaning on an integer
    // literal.
    ASSERT_EQ(folded->init->kind, EXPR_INT);
    EXPECT_EQ(folded->init->int_value, 3);
    EXPECT_EQ(type_of(folded->init), "i64");
    EXPECT_EQ(type_of(shift->init), "u16");
    EXPECT_EQ(type_of(shift->init->right), "i32");
    EXPECT_EQ(kept->init->kind, EXPR_BINARY);   // 300 does not fit u8: computed when the program runs
}

// ---- casts --------------------------------------------------------------------------------------

TEST_F(BodyCheck, CastsOfFittingLiteralsBecomeLiterals) {
    add_enum("Color", {"Red", "Green"});
    add_struct("P", {"x:i32"});
    // 300 is out of range for u8, but a cast asks for the conversion openly, so nothing is
    // reported and the node stays a cast. A verify condition further down works the same cast out
    // as 300 - 256 = 44.
    Stmt* wide = Var("a", nullptr, Cast(I(300), "u8"));
    Stmt* fits = Var("b", nullptr, Cast(I(200), "u8"));
    // The operand is a negation, not a bare literal, and must be reduced to -1 before the cast can
    // become a literal.
    Stmt* minus = Var("c", nullptr, Cast(Neg(I(1)), "i8"));
    // An integer variable may be cast to an enum. Its value is unknown here, so only the result
    // type is checked below.
    Stmt* to_enum = Var("d", nullptr, Cast(N("n"), "Color"));
    // This cast and the next two are refused: an enum does not go straight to a float, a struct
    // can't be cast even to its own type, and a bool does not go to a float.
    Stmt* from_enum = Var("e", nullptr, Cast(N("k"), "f64"));
    Stmt* same_struct = Var("g", nullptr, Cast(N("v"), "P"));
    Stmt* bool_float = Var("h", nullptr, Cast(N("t"), "f32"));
    fn("f", {"n:i32", "k:Color", "v:P", "t:bool"}, nullptr,
       {wide, fits, minus, to_enum, from_enum, same_struct, bool_float});
    run();
    // The messages come in statement order, and the four casts ahead of the refused ones must add
    // none.
    EXPECT_EQ(errors(), (std::vector<std::string>{"cannot cast Color to f64", "cannot cast P to P",
                                                   "cannot cast bool to f32"}));
    EXPECT_EQ(wide->init->kind, EXPR_CAST);
    ASSERT_EQ(fits->init->kind, EXPR_INT);
    EXPECT_EQ(fits->init->int_value, 200);
    EXPECT_EQ(type_of(fits->init), "u8");
    ASSERT_EQ(minus->init->kind, EXPR_INT);
    EXPECT_EQ(minus->init->int_value, -1);
    EXPECT_EQ(type_of(to_enum->init), "Color");
}

// ---- access ----------------------------------------------------------------------------------------

TEST_F(BodyCheck, FieldAccessThroughPointersListsAndEnums) {
    add_struct("Point", {"x:i32", "y:i32"});
    add_enum("Color", {"Red", "Green"});
    // p is a *Point, so this is a field access through a pointer with no dereference written.
    Stmt* through = Var("a", nullptr, Fld(N("p"), "x"));
    // A slice has a len although no struct declares it. The same name on the str s is refused
    // below.
    Stmt* len = Var("b", nullptr, Fld(N("sl"), "len"));
    // Built just like a struct field access; only the fact that Color names an enum makes it a
    // variant.
    Stmt* variant = Var("c", nullptr, Fld(N("Color"), "Green"));
    Stmt* elem = Var("d", nullptr, Idx(N("s"), I(0)));
    // A piece of the array [4]u16 is a slice, []u16: the length no longer belongs to the type.
    Stmt* piece = Var("e", nullptr, Piece(N("arr"), I(0), I(2)));
    // The first five statements are accepted and have their types checked at the end. The other
    // eight give one message each, in the order they are written.
    fn("f", {"p:*Point", "sl:[]i64", "s:str", "arr:[4]u16", "v:*void", "w:Point"}, nullptr,
       {through, len, variant, elem, piece, Do(Fld(N("s"), "len")), Do(Fld(N("w"), "z")),
        Do(Fld(N("Color"), "Blue")), Do(Idx(N("sl"), N("w"))), Do(Idx(N("w"), I(0))),
        Do(Piece(N("v"), I(0), I(1))), Do(Piece(N("w"), I(0), I(1))), Do(Piece(N("s"), Bo(true), I(1)))});
    run();
    // The pieces of v and w fail for different reasons: *void is a pointer but has no element type
    // to step by, while Point is not something a piece can be taken of.
    EXPECT_EQ(errors(),
              (std::vector<std::string>{"'str' is not a struct type", "struct 'Point' has no field or method 'z'",
                                        "enum 'Color' has no variant 'Blue'", "array index must be an integer type",
                                        "indexing requires an array, slice, pointer, or str",
                                        "can't take a piece of memory with no element type",
                                        "a piece [a until b] can be taken of a str, an array, a slice or a pointer -- "
                                        "not Point",
                                        "where a piece starts must be an integer"}));
    // p.x became (*p).x.
    ASSERT_EQ(through->init->object->kind, EXPR_UNARY);
    // The checker inserted this node itself, so it has to give it a type as well: Point, not
    // *Point.
    EXPECT_EQ(through->init->object->op, OP_DEREF);
    EXPECT_EQ(type_of(through->init->object), "Point");
    EXPECT_EQ(type_of(through->init), "i32");
    EXPECT_EQ(type_of(len->init), "u64");
    EXPECT_EQ(type_of(variant->init), "Color");
    EXPECT_TRUE(variant->init->is_enum_variant);
    EXPECT_EQ(type_of(elem->init), "u8");
    EXPECT_EQ(type_of(piece->init), "[]u16");
}

TEST_F(BodyCheck, NamesConstantsAndFunctionValues) {
    // K has no written type, so its value can still take the type expected where it is used, here
    // u8 for a.
    Stmt* k = Const("K", nullptr, I(7));
    Stmt* narrow = Var("a", "u8", N("K"));
    Stmt* fvalue = Var("g", nullptr, N("helper"));
    Stmt* address = Var("p", nullptr, Un(OP_ADDR, N("K")));
    // helper is used here although its declaration is added afterwards, so function names must be
    // known before these initializers are checked.
    top({k, narrow, fvalue, address, Do(N("nothing_here")), Do(N("alloc"))});
    fn("helper", {"x:i32"}, "bool", {Ret(Bo(true))});
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "undeclared variable 'nothing_here'",
                            "'alloc' is built into Corvane and can't be used as a value -- wrap it in a function of your own"}));
    // The constant took the expected type and was replaced by its value.
    ASSERT_EQ(narrow->init->kind, EXPR_INT);
    EXPECT_EQ(narrow->init->int_value, 7);
    EXPECT_EQ(type_of(narrow->init), "u8");
    // The type is spelled with the parameter types and the result, without parameter names.
    EXPECT_EQ(type_of(fvalue->init), "fn(i32): bool");
    // Under & the name stays a name.
    EXPECT_EQ(address->init->operand->kind, EXPR_IDENT);
}

// ---- literals of structs and arrays ---------------------------------------------------------------

TEST_F(BodyCheck, ArrayLiteralsAreSlicesUnlessAnArrayOfTheirLengthIsExpected) {
    // With no expected type the elements decide: i32 from the literals, and a slice rather than an
    // array.
    Stmt* plain = Var("a", nullptr, Arr({I(1), I(2), I(3)}));
    // The written length matches the three elements, so the literal becomes an array, and i64
    // replaces the default i32.
    Stmt* array = Var("b", "[3]i64", Arr({I(1), I(2), I(3)}));
    Stmt* slice = Var("c", "[]i64", Arr({I(1), I(2), I(3)}));
    // There is no element to take a type from, so it must come from the declaration. The same
    // literal without one, in e, is refused.
    Stmt* empty = Var("d", "[]u8", Arr({}));
    // at gives a node its own line and column, so a report can be traced to one element. In g the
    // element is an integer but out of range; in h it is no integer at all, and the message counts
    // elements from 1.
    top({plain, array, slice, empty, Var("e", nullptr, Arr({})), Var("f", nullptr, Arr({I(1), Bo(true)})),
         Var("g", "[2]u8", Arr({I(1), at(I(300), 4, 9)})), Var("h", "[2]u8", Arr({I(1), at(Str("x"), 5, 7)}))});
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{"cannot infer the type of an empty array literal here",
                                                   "array elements must all have the same type",
                                                   "value 300 doesn't fit in u8 (range 0 to 255)",
                                                   "list element 2 should be u8, but it's str"}));
    EXPECT_EQ(type_of(plain->init), "[]i32");
    EXPECT_EQ(type_of(array->init), "[3]i64");
    EXPECT_EQ(type_of(slice->init), "[]i64");
    EXPECT_EQ(type_of(empty->init), "[]u8");
    // This report belongs to the string in h. Its position must be that of the element, 5:7, not
    // that of the whole literal or the declaration.
    EXPECT_EQ(reports[3].line, 5);
    EXPECT_EQ(reports[3].column, 7);
}

// The literals with a stray z and with x given twice still set all the real fields, so each yields
// exactly one message and not a missing-field error on top.
TEST_F(BodyCheck, StructLiteralFieldsAreCheckedOnceEach) {
    add_struct("P", {"x:i32", "y:i64"});
    Decl* u = add_struct("U", {"i:i32", "f:f32"});
    // Added as a struct and turned into a union by hand. This has to happen before run(), since
    // the rule of one field per literal depends on it.
    u->is_union = 1;
    Stmt* good = Var("a", nullptr, Lit("P", {{"x", I(1)}, {"y", I(2)}}));
    top({good, Var("b", nullptr, Lit("P", {{"x", I(1)}})),
         Var("c", nullptr, Lit("P", {{"x", I(1)}, {"y", I(2)}, {"z", I(3)}})),
         Var("d", nullptr, Lit("P", {{"x", I(1)}, {"x", I(2)}, {"y", I(3)}})),
         Var("e", nullptr, Lit("U", {{"i", I(1)}, {"f", Fl(2)}})), Var("g", nullptr, Lit("U", {{"f", Fl(2)}})),
         Var("h", nullptr, Lit("Q", {{"x", I(1)}}))});
    run();
    EXPECT_EQ(errors(),
              (std::vector<std::string>{"missing field 'y' in struct literal for 'P'", "struct 'P' has no field 'z'",
                                        "field 'x' specified more than once",
                                        "a union holds one of its fields at a time, so its literal sets exactly one: "
                                        "U(i: ...)",
                                        "unknown struct 'Q'"}));
    EXPECT_EQ(type_of(good->init), "P");
    // inits[1] is y, whose literal 2 took i64 from the field instead of the default i32.
    EXPECT_EQ(type_of(good->init->inits[1].value), "i64");
}

TEST_F(BodyCheck, OffsetofAndAlignofBecomeNumbers) {
    // a takes 4 bytes and b needs 8-byte alignment, so 4 bytes of padding follow a. b therefore
    // starts at 8, and the struct takes its own alignment, also 8, from b.
    add_struct("S", {"a:i32", "b:i64"});
    Stmt* offset = Var("o", nullptr, expr_offsetof(ty("S"), "b", 1, 1));
    Stmt* align = Var("a", nullptr, expr_alignof(ty("S"), 1, 1));
    // Two ways to fail: here the struct lacks the field, and in y the type has no fields to begin
    // with.
    top({offset, align, Var("x", nullptr, expr_offsetof(ty("S"), "c", 1, 1)),
         Var("y", nullptr, expr_offsetof(ty("i32"), "c", 1, 1))});
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{"'S' has no field 'c'",
                                                   "offsetof needs a struct or union, and i32 isn't one"}));
    ASSERT_EQ(offset->init->kind, EXPR_INT);
    EXPECT_EQ(offset->init->int_value, 8);
    EXPECT_EQ(type_of(offset->init), "u64");
    ASSERT_EQ(align->init->kind, EXPR_INT);
    EXPECT_EQ(align->init->int_value, 8);
}

// ---- compile-time integers ------------------------------------------------------------------------

TEST(CheckConstants, FitTestByTypeAndTarget) {
    // Values on both sides of a limit, such as 255 and 256 for u8 or -128 and -129 for i8. They
    // are passed as int64_t, so INT64_MAX is the largest that can be asked even for u64. f64 and
    // Color are not integer types here and refuse even 1.
    struct {
        int64_t value;
        const char* type;
        // Pointer width of the target. It decides the answer for usize and isize: 4294967296 fits
        // usize at 64 bits but not at 32.
        int bits;
        bool fits;
    } cases[] = {
        {255, "u8", 64, true},          {256, "u8", 64, false},        {-1, "u8", 64, false},
        {-128, "i8", 64, true},         {-129, "i8", 64, false},       {INT64_MAX, "u64", 64, true},
        {-1, "u64", 64, false},         {4294967295LL, "usize", 32, true}, {4294967296LL, "usize", 32, false},
        {4294967296LL, "usize", 64, true}, {-1, "usize", 64, false},   {2147483648LL, "isize", 32, false},
        {2147483648LL, "isize", 64, true}, {1, "f64", 64, false},      {1, "Color", 64, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.type) + " " + std::to_string(tc.value) + " @" + std::to_string(tc.bits));
        TypeRef* t = ty(tc.type);
        EXPECT_EQ(check_int_fits(tc.value, t, tc.bits), tc.fits);
        type_free(t);
    }
}

// check_fold_int either turns the node into a literal or leaves it as it was. 200 + 100 as u8
// stays, as do a remainder by zero and a shift by 64 or by -1. Shifts and bit operations keep the
// bit pattern instead: 1 << 31 as i32 is INT32_MIN, and 0x80 | 0 as i8 is -128.
TEST(CheckConstants, FoldingIsExactOrNothing) {
    struct {
        Operator op;
        int64_t a, b;
        const char* type;
        bool folds;
        // Looked at only when folds is true; the 0 in the other rows is filler.
        int64_t result;
    } cases[] = {
        {OP_ADD, 200, 55, "u8", true, 255},
        {OP_ADD, 200, 100, "u8", false, 0},
        {OP_DIV, 7, -1, "i32", true, -7},
        {OP_MOD, -7, 2, "i32", true, -1},
        {OP_MOD, 5, 0, "i32", false, 0},
        {OP_SHL, 1, 31, "i32", true, INT32_MIN},
        {OP_SHL, 1, 64, "i64", false, 0},
        {OP_SHL, 1, -1, "i64", false, 0},
        {OP_SHL, 1, 63, "u64", false, 0},
        {OP_ADD, INT64_MAX, 1, "i64", false, 0},
        {OP_MUL, 4294967296LL, 4294967296LL, "i64", false, 0},
        {OP_BITOR, 0x80, 0, "i8", true, -128},
        {OP_SHR, -8, 1, "i32", true, -4},
        {OP_EQ, 1, 1, "i32", false, 0},
    };
    // Division rounds toward zero, so -7 % 2 is -1, and a right shift keeps the sign, so -8 >> 1
    // is -4. 1 << 63 is within u64 but more than an int64_t can hold, so it is left alone.
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.a) + " op" + std::to_string(tc.op) + " " + std::to_string(tc.b));
        // A negative b arrives as a negation around a positive literal, which folding must see
        // through. A negative a goes straight into the literal.
        ExprNode* b = tc.b < 0 ? Neg(I(-tc.b)) : I(tc.b);
        ExprNode* e = Bin(tc.op, I(tc.a), b);
        TypeRef* t = ty(tc.type);
        // The tree never went through the checker, so the type to fold at is passed in. The node
        // is changed in place: the same pointer is inspected next.
        check_fold_int(e, t, 64);
        EXPECT_EQ(e->kind == EXPR_INT, tc.folds);
        if (tc.folds) {
            EXPECT_EQ(e->int_value, tc.result);
        }
        // check_fold_int takes over neither the type nor the tree, so both are released here.
        type_free(t);
        expr_free(e);
    }
}

struct VerifyCase {
    ExprNode* (*cond)();
    const char* error;   // null: the condition holds
};

// Each operation wraps to its own type, as in the running program. As i32, 100000 * 100000 gives
// 10000000000 - 2 * 4294967296 = 1410065408. Signedness counts as well: 255 as i8 is -1, and -1 as
// u64 is greater than 0.
TEST_F(BodyCheck, VerifyEvaluatesAtEachOperationsWidth) {
    // The '&&' and '||' rows have the variable x on the right, which can't be evaluated. The left
    // side already settles the answer, so one is an ordinary failed verify and the other holds. A
    // shift by 64 yields no value and gets the same message as a variable.
    const VerifyCase cases[] = {
        {[] { return Bin(OP_EQ, SizeOf("i64"), I(8)); }, nullptr},
        // The program computes 44 here; so must the compiler.
        {[] { return Bin(OP_EQ, Cast(Bin(OP_ADD, Cast(I(200), "u8"), Cast(I(100), "u8")), "i32"), I(300)); },
         "verify failed: sums wrap"},
        {[] { return Bin(OP_EQ, Cast(Bin(OP_ADD, Cast(I(200), "u8"), Cast(I(100), "u8")), "i32"), I(44)); }, nullptr},
        {[] { return Bin(OP_EQ, Cast(I(300), "u8"), I(44)); }, nullptr},
        {[] { return Bin(OP_EQ, Cast(Neg(I(1)), "u16"), I(65535)); }, nullptr},
        {[] { return Bin(OP_EQ, Cast(I(255), "i8"), Neg(I(1))); }, nullptr},
        {[] { return Bin(OP_EQ, Cast(Fld(N("Color"), "Blue"), "i32"), I(2)); }, nullptr},
        {[] { return Bin(OP_EQ, Bin(OP_MUL, Cast(I(100000), "i32"), Cast(I(100000), "i32")), I(1410065408)); }, nullptr},
        {[] { return Bin(OP_EQ, Bin(OP_SHR, Cast(I(128), "u8"), I(7)), Cast(I(1), "u8")); }, nullptr},
        {[] { return Bin(OP_GT, Cast(Neg(I(1)), "u64"), I(0)); }, nullptr},
        {[] { return Bin(OP_AND, Bo(false), Bin(OP_EQ, N("x"), I(1))); }, "verify failed: sums wrap"},
        {[] { return Bin(OP_OR, Bo(true), Bin(OP_EQ, N("x"), I(1))); }, nullptr},
        {[] { return Bin(OP_EQ, N("K"), I(5)); }, nullptr},
        {[] { return Bin(OP_EQ, N("x"), I(1)); },
         "verify is checked while compiling, so its condition must be too -- sizes (sizeof, offsetof, alignof), numbers, "
         "enum variants and consts; use an if for anything known only when the program runs"},
        {[] { return Bin(OP_EQ, Bin(OP_SHL, I(1), I(64)), I(0)); },
         "verify is checked while compiling, so its condition must be too -- sizes (sizeof, offsetof, alignof), numbers, "
         "enum variants and consts; use an if for anything known only when the program runs"},
        {[] { return Bin(OP_ADD, I(1), I(2)); }, "verify needs a condition (true or false), like sizeof(Header) == 16"},
    };
    for (const VerifyCase& vc : cases) {
        SCOPED_TRACE(vc.error ? vc.error : "holds");
        TearDown();
        SetUp();
        add_enum("Color", {"Red", "Green", "Blue"});
        // x is a variable, so a condition can't use it even though its initial value is plainly 1,
        // while the const K can be used.
        top({Var("x", nullptr, I(1)), Const("K", nullptr, I(5)), Verify(vc.cond(), "sums wrap")});
        run();
        std::vector<std::string> want;
        if (vc.error) want.push_back(vc.error);
        EXPECT_EQ(errors(), want);
    }
}

// With no text given, the message falls back to a general one instead of ending after the colon.
TEST_F(BodyCheck, VerifyWithoutMessage) {
    top({Verify(Bo(false))});
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"verify failed: this condition is false"});
}

}  // namespace
