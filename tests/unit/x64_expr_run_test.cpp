// The expression compiler's code run for real: small Corvane programs,
// checked by the checker, compiled around the runtime routines into static
// Linux executables, and run; their output, run-time errors and status are
// compared with what the language says. Integer operators are run at every
// width over edge and random values against the same arithmetic done here.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "x64_expr_fixture.h"

namespace {

using x64expr::Program;

// Compiles and runs the text for target 0 in a Program of its own, so no variable or code carries
// over between calls. A run-time error therefore ends just the program of that call, and a test
// that expects several errors calls this once for each.
x64prog::Outcome run(const std::string& text, bool unchecked = false) {
    Program p(text, 0, unchecked);
    return p.run();
}

// ---- integer operators at every width against the arithmetic here ------------------

struct IntType {
    // Pasted into the generated program as the type's name, and compared by literal() to single
    // out usize, so it has to be the language's own spelling.
    const char* name;
    bool is_signed;
    int bits;
};

// isize and usize count as 64 bits because the fixture checks its programs for a 64-bit target.
constexpr IntType int_types[] = {
    {"i8", true, 8},    {"i16", true, 16},   {"i32", true, 32},    {"i64", true, 64},    {"isize", true, 64},
    {"u8", false, 8},   {"u16", false, 16},  {"u32", false, 32},   {"u64", false, 64},   {"usize", false, 64},
};

// The 64-bit case stands apart because shifting 1 by 63 and negating the result would overflow
// int64_t here. For i8 the other path gives -(1 << 7) = -128.
int64_t type_min(const IntType& t) {
    if (!t.is_signed) return 0;
    return t.bits == 64 ? INT64_MIN : -((int64_t)1 << (t.bits - 1));
}
// As the 64-bit pattern (u64's maximum is -1).
int64_t type_max(const IntType& t) {
    // Handled first because a shift by 64 is undefined in C++. The narrower types follow the
    // formulas below: 127 for i8 and 255 for u8.
    if (t.bits == 64) return t.is_signed ? INT64_MAX : -1;
    return t.is_signed ? ((int64_t)1 << (t.bits - 1)) - 1 : ((int64_t)1 << t.bits) - 1;
}

// The value as the type holds it in a 64-bit register: truncated, then sign-
// or zero-extended.
int64_t wrap(const IntType& t, uint64_t v) {
    // All 64 bits are the value already, and the mask below would need a shift by 64, which is
    // undefined.
    if (t.bits == 64) return (int64_t)v;
    uint64_t mask = ((uint64_t)1 << t.bits) - 1;
    v &= mask;
    // Copies the sign bit into all the higher bits. For i8, 200 has bit 7 set and becomes -56; for
    // u8 the same 200 stays 200, and 300 is cut to 44.
    if (t.is_signed && (v >> (t.bits - 1)) & 1) v |= ~mask;
    return (int64_t)v;
}

// A value fits when wrapping leaves it unchanged: 300 in u8 wraps to 44 and fails, as does -1,
// which wraps to 255. For the 64-bit types this is true of any value, so callers must find 64-bit
// overflow by other means.
bool fits(const IntType& t, int64_t v) { return wrap(t, (uint64_t)v) == v; }

// A literal of the type's value, spelled so that the checker takes it.
std::string literal(const IntType& t, int64_t v) {
    char text[64];
    if (t.is_signed) {
        // The magnitude 9223372036854775808 is one more than i64 can hold, so the smallest value
        // is written as a subtraction. The result is an expression and not a literal, which
        // check_integer_operators takes into account.
        if (v == INT64_MIN) return "(-9223372036854775807 - 1)";
        snprintf(text, sizeof text, "%" PRId64, v);
        return text;
    }
    // Unsigned values are kept as 64-bit patterns, so u64's maximum arrives as -1 and must be
    // printed as 18446744073709551615.
    snprintf(text, sizeof text, "%" PRIu64, (uint64_t)v);
    // A negative v here means a usize above INT64_MAX. Such a number gets an explicit cast, while
    // u64 takes the plain digits.
    if (v < 0 && strcmp(t.name, "usize") == 0) return std::string("(") + text + " as usize)";
    return text;
}

// The programs print integers through "as i64", so expected values are written as signed too: a
// u64 of 18446744073709551615 is expected as -1.
std::string signed_text(int64_t v) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, v);
    return text;
}

// The result of a op b in the type, false when the operation is a run-time
// error (overflow, division by zero, a shift out of range).
bool compute(const IntType& t, const char* op, int64_t a, int64_t b, int64_t* out) {
    // Both operands must already be in the form wrap() gives. The unsigned copies serve the
    // unsigned types, whose patterns above INT64_MAX would otherwise be taken for negative
    // numbers. The result is stored through out just on success, so callers must not read it after
    // false.
    uint64_t ua = (uint64_t)a, ub = (uint64_t)b;
    int64_t r = 0;
    if (!strcmp(op, "+") || !strcmp(op, "-") || !strcmp(op, "*")) {
        bool overflow;
        if (t.is_signed) {
            overflow = !strcmp(op, "+") ? __builtin_add_overflow(a, b, &r)
                       : !strcmp(op, "-") ? __builtin_sub_overflow(a, b, &r)
                                          : __builtin_mul_overflow(a, b, &r);
        } else {
            uint64_t u = 0;
            // Working in 64 unsigned bits also catches a narrow subtraction that goes below zero:
            // 3 - 5 in u8 borrows out of the 64 bits and is reported as overflow.
            overflow = !strcmp(op, "+") ? __builtin_add_overflow(ua, ub, &u)
                       : !strcmp(op, "-") ? __builtin_sub_overflow(ua, ub, &u)
                                          : __builtin_mul_overflow(ua, ub, &u);
            r = (int64_t)u;
        }
        // Two checks are needed: the builtins see overflow of 64 bits, fits() sees overflow of the
        // type's own width. 200 + 100 in u8 is 300, fine in 64 bits, but it wraps to 44 and is
        // refused.
        if (overflow || !fits(t, r)) return false;
    } else if (!strcmp(op, "/") || !strcmp(op, "%")) {
        if (b == 0) return false;
        bool divide = !strcmp(op, "/");
        if (t.is_signed) {
            // Must come before the division, which is undefined in C++ for this pair. It refuses
            // '%' as well as '/', in line with the i64 remainder case among the run-time errors
            // below.
            if (a == INT64_MIN && b == -1) return false;   // only 64-bit values reach it
            r = divide ? a / b : a % b;
            // For i8, -128 / -1 is 128 and is refused. -128 % -1 is 0, which fits, so the narrow
            // remainder counts as valid, unlike the 64-bit one.
            if (!fits(t, r)) return false;                 // the smallest narrow value / -1
        } else {
            r = (int64_t)(divide ? ua / ub : ua % ub);
        }
    } else if (!strcmp(op, "&")) {
        r = wrap(t, ua & ub);
    } else if (!strcmp(op, "|")) {
        r = wrap(t, ua | ub);
    } else if (!strcmp(op, "^")) {
        r = wrap(t, ua ^ ub);
    } else if (!strcmp(op, "<<") || !strcmp(op, ">>")) {
        // The unsigned compare covers negative amounts too: -1 becomes the largest 64-bit number
        // and is refused. It also keeps the C++ shifts below within their defined range.
        if ((uint64_t)b >= (uint64_t)t.bits) return false;
        // A left shift drops the bits that leave the type and is no overflow error: 64 << 1 in i8
        // is 128, which wraps to -128. A right shift copies the sign bit for signed types and
        // brings in zeros for unsigned ones.
        if (!strcmp(op, "<<"))
            r = wrap(t, ua << b);
        else
            r = t.is_signed ? a >> b : (int64_t)(ua >> b);
    } else {
        // u64's maximum is held as -1, so a signed compare would put it below 0. Equality needs no
        // such care, since equal values have equal patterns.
        bool less = t.is_signed ? a < b : ua < ub;
        bool equal = a == b;
        // The other orderings are built from less and equal. An operator not named in this chain
        // ends up as "!=", so a new one needs a branch of its own before that.
        if (!strcmp(op, "<")) r = less;
        else if (!strcmp(op, ">")) r = !less && !equal;
        else if (!strcmp(op, "<=")) r = less || equal;
        else if (!strcmp(op, ">=")) r = !less;
        else if (!strcmp(op, "==")) r = equal;
        else r = !equal;
    }
    *out = r;
    return true;
}

// The first character selects the comparisons, but '<' and '>' also begin the shifts, so those two
// are taken out by name.
bool is_comparison(const char* op) { return strchr("<>=!", op[0]) && strcmp(op, "<<") && strcmp(op, ">>"); }

// A linear congruential generator modulo 2 to the 64. The caller owns the state, so a fixed seed
// gives the same programs on every run and a failure can be repeated.
uint64_t next_random(uint64_t* state) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    // Shifts bind tighter than '^', so this mixes the state moved down by 11 with the state moved
    // up by 21. The high bits of such a generator vary better than its low ones, and this brings
    // them into the low part of the result.
    return *state >> 11 ^ *state << 21;
}

// Every operator of the type over pairs of values, with the right operand as
// a variable (the general path) and as a literal (immediate forms and
// division by constants); each variable lives in a frame slot, in the data
// section or in a register by turns.
void check_integer_operators(const IntType& t, uint64_t seed) {
    // The edges of the range and a few small numbers. For unsigned types some of these don't fit
    // or coincide: -1 is no u8 value, and for u64 it is the maximum again. The filter below
    // removes both kinds.
    std::vector<int64_t> values = {type_min(t), wrap(t, (uint64_t)type_min(t) + 1), -1, 0, 1, 2, 3, 7, 10,
                                   wrap(t, (uint64_t)type_max(t) - 1), type_max(t)};
    uint64_t state = seed;
    // The random right shift spreads the values over many magnitudes; without it nearly all 64-bit
    // values would be huge, and nearly all products would overflow and be left out.
    for (int i = 0; i < 6; i++) values.push_back(wrap(t, next_random(&state) >> (next_random(&state) % 64)));
    // Keeps the first of equal values in their order, and just those the type can hold, since each
    // one becomes the initial value of a declared variable.
    std::vector<int64_t> kept;
    for (int64_t v : values)
        if (wrap(t, (uint64_t)v) == v && std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
    values = kept;

    std::string text, expected;
    std::vector<std::string> names;
    // The fixture chooses a variable's storage by these prefixes, so the spelling matters.
    const char* prefixes[] = {"v", "g_v", "reg_v"};
    int registers = 0;
    for (size_t i = 0; i < values.size(); i++) {
        const char* prefix = prefixes[i % 3];
        // The fixture hands out registers from r12 up without a limit, and just r12 to r15 are
        // meant for variables, so a fifth request becomes a frame slot. With 17 values, indices 2,
        // 5, 8, 11 and 14 ask for a register, and index 14 is named v14 instead.
        if (prefix[0] == 'r' && registers++ >= 4) prefix = "v";
        names.push_back(prefix + std::to_string(i));
        text += "var " + names[i] + ": " + t.name + " = " + literal(t, values[i]) + "\n";
    }
    const char* ops[] = {"+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "<", ">", "<=", ">=", "==", "!="};
    for (size_t i = 0; i < values.size(); i++) {
        for (size_t j = 0; j < values.size(); j++) {
            // Every pair for the arithmetic; the rest of the operators over a
            // band of pairs.
            for (const char* op : ops) {
                // The length test keeps this to the five single-character operators listed; the
                // bitwise ones are single characters too but aren't in the string.
                bool arithmetic = op[1] == 0 && strchr("+-*/%", op[0]);
                // Keeps about a fifth of the pairs. Because 2 and 5 share no factor, the chosen
                // columns move with the row: row 0 takes j = 0, 5, 10 and row 1 takes j = 2, 7,
                // 12, so the pairs aren't confined to a few right operands.
                if (!arithmetic && (i + 2 * j) % 5 != 0) continue;
                int64_t r;
                // A failing operation would end the whole program and lose the output after it, so
                // such pairs are left out here; the run-time errors have tests of their own.
                if (!compute(t, op, values[i], values[j], &r)) continue;
                std::string right_var = names[j];
                // The smallest i64 can only be spelled as a subtraction, so it wouldn't reach the
                // immediate forms. The same bit pattern in u64 is 9223372036854775808, which does
                // have a literal, hence the test for signedness.
                bool literal_ok = !(t.is_signed && values[j] == INT64_MIN) && !(values[j] == 0 && op[1] == 0 &&
                                                                                  (op[0] == '/' || op[0] == '%'));
                std::vector<std::string> rights = {right_var};
                if (literal_ok) rights.push_back(literal(t, values[j]));
                // Each spelling of the right operand adds one statement and one expected line.
                // Text and expected output have to grow together, because they are matched by
                // position after the run.
                for (const std::string& right : rights) {
                    std::string e = names[i] + " " + op + " " + right;
                    if (is_comparison(op)) {
                        text += "print_bool(" + e + ")\n";
                        expected += r ? "true\n" : "false\n";
                    } else {
                        text += "print_i64((" + e + ") as i64)\n";
                        expected += signed_text(r) + "\n";
                    }
                }
            }
        }
        // The unary operators.
        int64_t negated;
        // INT64_MIN is ruled out before the negation, which would overflow here. fits() then
        // refuses the smallest narrow values, such as -(-128) = 128 in i8. An unsigned type can
        // negate nothing but zero without a run-time error.
        bool negatable = t.is_signed ? values[i] != INT64_MIN && fits(t, -values[i]) : values[i] == 0;
        if (t.is_signed) negated = values[i] == INT64_MIN ? 0 : -values[i];
        else negated = 0;
        if (negatable) {
            text += "print_i64((-" + names[i] + ") as i64)\n";
            expected += signed_text(negated) + "\n";
        }
        // Complement has no failing case, so it is printed for each value. The wrap matters for
        // the expected text: ~1 is 254 in u8 and -2 in i8.
        text += "print_i64((~" + names[i] + ") as i64)\n";
        expected += signed_text(wrap(t, ~(uint64_t)values[i])) + "\n";
    }
    SCOPED_TRACE(t.name);
    auto r = run(text);
    // Text here means that the program refused an operation which compute() accepted; the output
    // then stops at that statement.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Compared line by line, so that a difference names its expression.
    std::vector<std::string> want, got, lines;
    auto split = [](const std::string& s, std::vector<std::string>& out) {
        size_t start = 0;
        while (start < s.size()) {
            size_t end = s.find('\n', start);
            out.push_back(s.substr(start, end - start));
            start = end + 1;
        }
    };
    split(expected, want);
    split(r.out, got);
    // Here line is a character offset into the program text, not a line number. The pairing holds
    // because each print statement is one line of text and writes one line of output.
    for (size_t k = 0, line = 0; k < want.size(); k++) {
        // The k-th print is the k-th line of the program after the variables.
        while (line < text.size() && text.compare(line, 5, "print") != 0) line = text.find('\n', line) + 1;
        size_t end = text.find('\n', line);
        std::string statement = text.substr(line, end - line);
        line = end + 1;
        // The program stopped early, so the first print without output is the one that ended it.
        // Later ones would just repeat the report.
        if (k >= got.size()) {
            ADD_FAILURE() << "no output for " << statement;
            break;
        }
        if (got[k] != want[k]) {
            ADD_FAILURE() << statement << ": " << got[k] << " instead of " << want[k];
            break;
        }
    }
    // The loop walks the wanted lines alone, so this is what notices surplus output.
    EXPECT_EQ(got.size(), want.size());
}

// Each type gets its own seed, so the random values differ from type to type while staying the
// same from run to run.
TEST(X64ExprRun, IntegerOperatorsAtEveryWidthAgreeWithTheArithmetic) {
    uint64_t seed = 12345;
    for (const IntType& t : int_types) check_integer_operators(t, seed++);
}

// ---- division by constants -----------------------------------------------------------

// x / n and x % n by literal divisors (the constant path) against the same
// division by a variable (the divide instruction) and against the division
// here.
void check_division_by_constants(const IntType& t, const std::vector<int64_t>& dividends,
                                 const std::vector<int64_t>& divisors) {
    // The 1 is a placeholder that any type can hold; d is assigned anew before the prints of each
    // divisor.
    std::string text = std::string("var d: ") + t.name + " = 1\n", expected;
    for (size_t i = 0; i < dividends.size(); i++)
        text += "var x" + std::to_string(i) + ": " + t.name + " = " + literal(t, dividends[i]) + "\n";
    for (int64_t n : divisors) {
        // The assignment happens while the program runs, so the statements below divide by the
        // value held in d, next to the same divisor written as a literal.
        text += "d = " + literal(t, n) + "\n";
        for (size_t i = 0; i < dividends.size(); i++) {
            for (const char* op : {"/", "%"}) {
                int64_t r;
                if (!compute(t, op, dividends[i], n, &r)) continue;
                std::string x = "x" + std::to_string(i);
                text += "print_i64((" + x + " " + op + " " + literal(t, n) + ") as i64)\n";
                text += "print_i64((" + x + " " + op + " d) as i64)\n";
                // The same result is expected twice, once for the literal divisor and once for d.
                // If the two paths disagree, at least one line differs.
                expected += signed_text(r) + "\n" + signed_text(r) + "\n";
            }
        }
    }
    SCOPED_TRACE(t.name);
    auto r = run(text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // A plain truth test keeps a failure to one short message; EXPECT_EQ would print both long
    // texts.
    EXPECT_TRUE(r.out == expected) << "the quotients and remainders differ";
}

TEST(X64ExprRun, DivisionByConstantsAgreesWithTheDivideInstruction) {
    std::vector<int64_t> divisors;
    for (int64_t n = 1; n <= 40; n++) divisors.push_back(n);
    // Powers of two with the numbers just below and above them; k = 5 gives 32, 31 and 33. The
    // last k is 62, since 1 << 63 would no longer be a positive int64_t. Repeats of the small
    // divisors above do no harm.
    for (int k = 5; k <= 62; k += 3) {
        divisors.push_back((int64_t)1 << k);
        divisors.push_back(((int64_t)1 << k) - 1);
        divisors.push_back(((int64_t)1 << k) + 1);
    }
    for (int64_t n : {(int64_t)641, (int64_t)1000003, (int64_t)0x7FFFFFFF, (int64_t)0x80000000LL,
                      (int64_t)4294967311LL, (int64_t)6700417, INT64_MAX, INT64_MAX - 1, INT64_MAX / 3})
        divisors.push_back(n);
    uint64_t state = 99;
    // Shifting by at least 1 clears the top bit, so the divisor is positive when read as signed,
    // and setting the lowest bit keeps it from being zero.
    for (int i = 0; i < 12; i++) divisors.push_back((int64_t)(next_random(&state) >> (1 + next_random(&state) % 62)) | 1);

    std::vector<int64_t> i64_values = {INT64_MIN, INT64_MIN + 1, -9, -8, -7, -1, 0, 1, 7, 8, 9, INT64_MAX - 1,
                                       INT64_MAX};
    // Negative entries are patterns of large numbers: INT64_MIN stands for 9223372036854775808 and
    // -1 for 18446744073709551615, so the dividends lie on both sides of the sign bit.
    std::vector<int64_t> u64_values = {0, 1, 7, 8, 9, INT64_MAX, INT64_MIN, -9, -2, -1};
    for (int i = 0; i < 6; i++) {
        int64_t v = (int64_t)next_random(&state);
        i64_values.push_back(v);
        u64_values.push_back(v);
    }
    check_division_by_constants(IntType{"i64", true, 64}, i64_values, divisors);
    check_division_by_constants(IntType{"u64", false, 64}, u64_values, divisors);

    // Narrow types, with the divisors that fit them.
    for (const IntType& t : {IntType{"i32", true, 32}, IntType{"u32", false, 32}, IntType{"i8", true, 8},
                             IntType{"u16", false, 16}}) {
        // A literal outside the type couldn't be used in the program, so each type takes its own
        // share: 0x80000000 stays for u32 and is dropped for i32, whose largest value is
        // 2147483647.
        std::vector<int64_t> narrow_divisors, narrow_values;
        for (int64_t n : divisors)
            if (fits(t, n)) narrow_divisors.push_back(n);
        // Adding and subtracting 1 directly is fine because the types in this loop are narrower
        // than 64 bits. The negative entries drop out for the unsigned types.
        for (int64_t v : {type_min(t), type_min(t) + 1, (int64_t)-7, (int64_t)-1, (int64_t)0, (int64_t)5,
                          (int64_t)100, type_max(t) - 1, type_max(t)})
            if (fits(t, v)) narrow_values.push_back(v);
        check_division_by_constants(t, narrow_values, narrow_divisors);
    }
}

// ---- run-time errors of the integer operators -------------------------------------------

struct ErrorCase {
    const char* text;        // the program; the failing expression is on its last line
    const char* message;     // what follows "runtime error: "
};

// The reported column is that of the operator, counted from 1: in "print_i64((a + b) as i64)" the
// '+' is character 14. Changing the spacing or the names in a case therefore changes its expected
// message.
TEST(X64ExprRun, IntegerChecksEndTheProgramWithTheirMessageAndPlace) {
    const ErrorCase cases[] = {
        {"var a: i32 = 2147483647\nvar b: i32 = 1\nprint_i64((a + b) as i64)\n",
         "integer overflow: the result of '+' doesn't fit in i32 (at line 3, column 14)"},
        {"var a: i32 = 2147483647\nprint_i64((a + 1) as i64)\n",
         "integer overflow: the result of '+' doesn't fit in i32 (at line 2, column 14)"},
        {"var a: u8 = 200\nvar b: u8 = 100\nprint_i64((a + b) as i64)\n",
         "integer overflow: the result of '+' doesn't fit in u8 (at line 3, column 14)"},
        {"var a: u8 = 3\nprint_i64((a - 5) as i64)\n",
         "integer overflow: the result of '-' doesn't fit in u8 (at line 2, column 14)"},
        {"var a: i64 = 9223372036854775807\nvar b: i64 = 1\nprint_i64(a + b)\n",
         "integer overflow: the result of '+' doesn't fit in i64 (at line 3, column 13)"},
        {"var a: i64 = -9223372036854775807\nprint_i64(a - 2)\n",
         "integer overflow: the result of '-' doesn't fit in i64 (at line 2, column 13)"},
        {"var a: u64 = 0\nvar b: u64 = 1\nprint_i64((a - b) as i64)\n",
         "integer overflow: the result of '-' doesn't fit in u64 (at line 3, column 14)"},
        {"var a: u64 = 18446744073709551615\nvar b: u64 = 2\nprint_i64((a * b) as i64)\n",
         "integer overflow: the result of '*' doesn't fit in u64 (at line 3, column 14)"},
        {"var a: u64 = 9223372036854775808\nprint_i64((a * 2) as i64)\n",
         "integer overflow: the result of '*' doesn't fit in u64 (at line 2, column 14)"},
        {"var a: i64 = 4611686018427387904\nprint_i64(a * 2)\n",
         "integer overflow: the result of '*' doesn't fit in i64 (at line 2, column 13)"},
        {"var a: i16 = 300\nvar b: i16 = 200\nprint_i64((a * b) as i64)\n",
         "integer overflow: the result of '*' doesn't fit in i16 (at line 3, column 14)"},
        {"var a: i32 = -2147483647 - 1\nvar b: i32 = -1\nprint_i64((a / b) as i64)\n",
         "integer overflow: the result of '/' doesn't fit in i32 (at line 3, column 14)"},
        {"var a: i64 = -9223372036854775807 - 1\nvar b: i64 = -1\nprint_i64(a / b)\n",
         "integer overflow: the result of '/' doesn't fit in i64 (at line 3, column 13)"},
        {"var a: i64 = -9223372036854775807 - 1\nvar b: i64 = -1\nprint_i64(a % b)\n",
         "integer overflow: the result of '%' doesn't fit in i64 (at line 3, column 13)"},
        {"var a: i32 = 7\nvar b: i32 = 0\nprint_i64((a / b) as i64)\n", "division by zero (at line 3, column 14)"},
        {"var a: u8 = 7\nvar b: u8 = 0\nprint_i64((a % b) as i64)\n",
         "remainder ('%') by zero (at line 3, column 14)"},
        {"var a: u64 = 1\nvar b: u64 = 64\nprint_i64((a << b) as i64)\n",
         "shift amount out of range (it must be from 0 to the type's bit width minus 1) (at line 3, column 14)"},
        {"var a: i32 = 1\nvar b: i32 = -1\nprint_i64((a >> b) as i64)\n",
         "shift amount out of range (it must be from 0 to the type's bit width minus 1) (at line 3, column 14)"},
        {"var a: u32 = 1\nprint_i64((-a) as i64)\n",
         "integer overflow: negating this value doesn't fit in u32 (at line 2, column 12)"},
        {"var a: i8 = -128\nprint_i64((-a) as i64)\n",
         "integer overflow: negating this value doesn't fit in i8 (at line 2, column 12)"},
        {"var a: i64 = -9223372036854775807 - 1\nprint_i64(-a)\n",
         "integer overflow: negating this value doesn't fit in i64 (at line 2, column 11)"},
    };
    // An error ends its program, so each case is run separately. The failing expression feeds the
    // only print, which is why the output must be empty.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = run(c.text);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("runtime error: ") + c.message + "\n");
        EXPECT_EQ(r.status, 1);
    }
}

// Results are cut to the type's width: 200 + 100 = 300 gives 44 in u8, and 300 * 200 = 60000 gives
// 60000 - 65536 = -5536 in i16. Index 9 lies past the 5 bytes of "hello"; multiplying by 0 makes
// the printed line independent of the byte read.
TEST(X64ExprRun, UncheckedBuildsWrapAtTheTypesWidth) {
    auto r = run("var a: i32 = 2147483647\nvar b: i32 = 1\nprint_i64((a + b) as i64)\n"
                 "var c: u8 = 200\nvar d: u8 = 100\nprint_i64((c + d) as i64)\n"
                 "var e: u32 = 1\nprint_i64((-e) as i64)\n"
                 "var f: i16 = 300\nprint_i64((f * 200) as i64)\n"
                 "var g: u64 = 0\nprint_i64((g - 1) as i64)\n"
                 "var s: str = \"hello\"\nvar i: i64 = 9\nprint_i64((s[i] as i64) * 0)\n",
                 true);
    EXPECT_EQ(r.out, "-2147483648\n44\n4294967295\n-5536\n-1\n0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// This is a checked build, so it also shows that bits lost from a left shift raise no error:
// 4294967295 << 4 leaves 4294967280. The i16 shift copies the sign, so -32768 >> 15 is -1 and not
// 1.
TEST(X64ExprRun, ShiftsWrapAtTheTypesWidth) {
    auto r = run("var a: u64 = 1\nprint_i64((a << 63) as i64)\n"
                 "var b: i8 = 64\nprint_i64((b << 1) as i64)\n"
                 "var c: u32 = 4294967295\nprint_i64((c << 4) as i64)\n"
                 "var d: i16 = -32768\nprint_i64((d >> 15) as i64)\n");
    EXPECT_EQ(r.out, "-9223372036854775808\n-128\n4294967280\n-1\n");
    EXPECT_EQ(r.status, 0);
}

// ---- floats -------------------------------------------------------------------------------

// The compares of IEEE arithmetic: every one is false when an operand is NaN,
// but != is true.
bool ieee_compare(const char* op, double a, double b) {
    // Relies on the host's own double compares. These serve for the f32 programs too, as 1.0, 2.0
    // and NaN compare alike in both widths. An operator that isn't named falls through to ">=".
    if (!strcmp(op, "==")) return a == b;
    if (!strcmp(op, "!=")) return a != b;
    if (!strcmp(op, "<")) return a < b;
    if (!strcmp(op, ">")) return a > b;
    if (!strcmp(op, "<=")) return a <= b;
    return a >= b;
}

TEST(X64ExprRun, FloatComparesTreatNaNAsIEEEAsks) {
    for (const char* type : {"f64", "f32"}) {
        SCOPED_TRACE(type);
        std::string t = type;
        // Operands in variables take the register form; a field of a struct
        // literal is not pure math, so it goes through rax and rcx.
        std::string text = "struct Box\n  x: " + t + "\nendstruct\n" + "var z: " + t + " = 0.0\nvar nan: " + t +
                           " = z / z\nvar one: " + t + " = 1.0\nvar two: " + t + " = 2.0\n";
        std::string expected;
        const double nan = std::nan("");
        const std::pair<const char*, double> values[] = {{"nan", nan}, {"one", 1.0}, {"two", 2.0}};
        // Each operator and pair is printed in three forms: from variables, from a struct field,
        // and as an if condition, which the fixture compiles to a jump instead of a value. All
        // three must give the same truth, hence the three expected lines.
        for (const char* op : {"==", "!=", "<", ">", "<=", ">="}) {
            for (const auto& a : values) {
                for (const auto& b : values) {
                    std::string truth = ieee_compare(op, a.second, b.second) ? "true\n" : "false\n";
                    text += std::string("print_bool(") + a.first + " " + op + " " + b.first + ")\n";
                    text += std::string("print_bool(Box(x: ") + a.first + ").x " + op + " " + b.first + ")\n";
                    text += std::string("if ") + a.first + " " + op + " " + b.first +
                            " then\n  print_bool(true)\nelse\n  print_bool(false)\nend\n";
                    expected += truth + truth + truth;
                }
            }
        }
        auto r = run(text);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(X64ExprRun, FloatArithmeticInRegistersAndThroughRax) {
    // The fixture's print handles integers, bools and strings but no floats, so results are scaled
    // by 1000 and converted. The operands and results are exact in binary, so the truncation can't
    // lose a unit.
    auto r = run("struct Pt\n  x: f64\n  y: f32\nendstruct\n"
                 "var a: f64 = 1.5\nvar b: f64 = 2.0\nvar c: f64 = -3.25\nvar d: f64 = 4.0\n"
                 "var g_e: f64 = 0.5\nvar reg_f: f64 = 8.0\n"
                 "var h: f32 = 2.5\nvar k: f32 = 0.25\n"
                 "var p = Pt(x: 6.5, y: 1.75)\nvar arr: [3]f64 = [1.0, 10.0, 100.0]\n"
                 // the fast path, constants and locals as memory operands
                 "print_i64(((a * b + c * d) * 1000.0) as i64)\n"
                 // globals, register variables, division, subtraction
                 "print_i64(((g_e - reg_f / b) * 1000.0) as i64)\n"
                 // nesting past xmm7: the deepest operands fall back to rax
                 "print_i64(((a + (b + (c + (d + (g_e + (reg_f + (a + b))))))) * 1000.0) as i64)\n"
                 // sqrt, negation, fields, elements and f32 inside the path
                 "print_i64((sqrt_f64(d * d + 9.0) * 1000.0) as i64)\n"
                 "print_i64(((-c + p.x + arr[2]) * 1000.0) as i64)\n"
                 "print_i64(((h * k + p.y) * 1000.0) as i64)\n"
                 "print_i64((((h as f64) + a) * 1000.0) as i64)\n"
                 "print_i64((((a as f32) * h) * 1000.0) as i64)\n"
                 // negating zero flips the sign bit only
                 "var z: f64 = 0.0\nprint_bool(-z == z)\nprint_bool(1.0 / -z < 0.0)\n");
    // The first line is 1.5 * 2.0 + -3.25 * 4.0 = -10, and the nested sum is 16.25. In the last
    // two, -0.0 equals 0.0, yet 1.0 / -0.0 is negative infinity, which shows that the sign was
    // really flipped.
    EXPECT_EQ(r.out, "-10000\n-3500\n16250\n5000\n109750\n2375\n4000\n3750\ntrue\ntrue\n");
    EXPECT_EQ(r.status, 0);
}

// ---- conversions ------------------------------------------------------------------------------

TEST(X64ExprRun, ConversionsTruncateExtendAndRound) {
    auto r = run("var a: f64 = 3.9\nvar b: f64 = -3.9\nvar c: f64 = -0.5\nvar d: f64 = 1e19\n"
                 "var e: f64 = 2147483647.9\nvar f: f64 = -2147483648.9\nvar g: f64 = 255.9\n"
                 "var h: f64 = -9223372036854775807.0 - 1.0\nvar k: f32 = 3.5\n"
                 "print_i64((a as i32) as i64)\nprint_i64((b as i32) as i64)\nprint_i64((c as u8) as i64)\n"
                 "print_i64((d as u64) as i64)\nprint_i64((e as i32) as i64)\nprint_i64((f as i32) as i64)\n"
                 "print_i64((g as u8) as i64)\nprint_i64(h as i64)\nprint_i64((k as i16) as i64)\n"
                 "var u: u64 = 9223372036854775808\nvar v: u64 = 18446744073709551615\n"
                 "var w: u64 = 9223372036854777856\n"
                 "print_bool(u as f64 == 9223372036854775808.0)\nprint_bool(v as f64 == 18446744073709551616.0)\n"
                 "print_bool(((w as f64) as u64) == w)\nprint_bool(v as f32 == 18446744073709551616.0)\n"
                 "var i: i32 = -5\nvar j: u8 = 200\nprint_bool(i as f64 == -5.0)\nprint_bool(j as f32 == 200.0)\n"
                 "var n: i32 = 300\nprint_i64((n as u8) as i64)\nprint_bool(n as bool)\n"
                 "var m: i64 = -1\nprint_i64((m as u32) as i64)\nprint_i64((j as i8) as i64)\n"
                 "var t: f64 = 0.1\nprint_bool((t as f32) as f64 != t)\n");
    // The range applies to the truncated value: -0.5 becomes 0 and is a valid u8, and 2147483647.9
    // still fits i32. 1e19 exceeds i64, so its u64 pattern prints as 1e19 - 18446744073709551616.
    // Conversions between integers wrap without an error even in this checked build: 300 as u8 is
    // 44, and 200 as i8 is -56.
    EXPECT_EQ(r.out, "3\n-3\n0\n-8446744073709551616\n2147483647\n-2147483648\n255\n-9223372036854775808\n3\n"
                     "true\ntrue\ntrue\ntrue\ntrue\ntrue\n44\ntrue\n4294967295\n-56\ntrue\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Several values are the first whole number past an end of the range, the counterpart of the
// accepted ones above: -1.0 is refused for u8 where -0.5 was taken, and -2147483649.0 for i32
// where -2147483648.9 was.
TEST(X64ExprRun, FloatToIntegerChecksRefuseWhatDoesNotFit) {
    const struct {
        const char* value;
        const char* type;
    } cases[] = {
        {"3e9", "i32"}, {"-1.0", "u8"}, {"256.0", "u8"}, {"-2147483649.0", "i32"}, {"9223372036854775808.0", "i64"},
        {"18446744073709551616.0", "u64"}, {"-1.0", "u64"}, {"-129.0", "i8"}, {"65536.0", "u16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " as " + c.type);
        auto r = run(std::string("var x: f64 = ") + c.value + "\nprint_i64((x as " + c.type + ") as i64)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("runtime error: 'as' conversion: this value doesn't fit in ") + c.type +
                             " (or is not a number) (at line 2, column 14)\n");
        EXPECT_EQ(r.status, 1);
    }
    // NaN is no number past either end, so it needs a case of its own; it is made at run time as 0
    // / 0, here in f32.
    auto r = run("var z: f32 = 0.0\nvar nan: f32 = z / z\nprint_i64((nan as i64))\n");
    EXPECT_EQ(r.err, "runtime error: 'as' conversion: this value doesn't fit in i64 (or is not a number) "
                     "(at line 3, column 16)\n");
    EXPECT_EQ(r.status, 1);
    // Unchecked builds convert without the check.
    r = run("var x: f64 = 3e9\nprint_i64((x as u8) as i64)\n", true);
    // The value isn't cut to eight bits, unlike the integer operators of unchecked builds:
    // 3000000000 is a multiple of 256, so a wrapped result would print 0.
    EXPECT_EQ(r.out, "3000000000\n");
}

// ---- elements, pieces, fields ------------------------------------------------------------------

TEST(X64ExprRun, ElementsAndPiecesWithinBounds) {
    // "until" leaves its end out and "to" includes it, so s[1 until 3] is "el" and s[1 to 3] is
    // "ell". A piece is indexed from its own start: arr[1 until 4] holds 20, 30, 40, and its
    // element 2 is 40.
    auto r = run("var arr: [4]i64 = [10, 20, 30, 40]\nvar sl: []i64 = arr\nvar s: str = \"hello\"\n"
                 "var i: i64 = 2\nvar reg_i: i64 = 3\nvar p: *i64 = &arr[0]\n"
                 "print_i64(arr[3])\nprint_i64(arr[i + 1])\nprint_i64(sl[reg_i])\nprint_i64(s[i] as i64)\n"
                 "print_i64(p[i])\nprint_i64(arr.len as i64)\n"
                 "print_str(s[1 until 3])\nprint_str(s[1 to 3])\nprint_str(s[0 until 5])\n"
                 "var part: []i64 = arr[1 until 4]\nprint_i64(part[2])\nprint_i64(part.len as i64)\n"
                 "var q: []i64 = sl[i to 3]\nprint_i64(q[1])\n"
                 "var pp: []i64 = p[1 until 2]\nprint_i64(pp[0])\n");
    EXPECT_EQ(r.out, "40\n40\n40\n108\n30\n4\nel\nell\nhello\n40\n3\n40\n20\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The reported column is that of the opening bracket. A start of -1 gives the same message as a
// start after the end. With "to" the end is included, so s[0 to 5] needs six bytes and fails on a
// string of five.
TEST(X64ExprRun, ElementAndPieceChecksReportTheirPlace) {
    const ErrorCase cases[] = {
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar i: i64 = 4\nprint_i64(arr[i])\n",
         "index 4 out of bounds (length 4) (at line 3, column 14)"},
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar i: i64 = -1\nprint_i64(arr[i * 1])\n",
         "index -1 out of bounds (length 4) (at line 3, column 14)"},
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar sl: []i64 = arr\nvar i: i64 = 4\nprint_i64(sl[i])\n",
         "index 4 out of bounds (length 4) (at line 4, column 13)"},
        {"var s: str = \"hello\"\nvar i: i64 = 5\nprint_i64(s[i] as i64)\n",
         "index 5 out of bounds (length 5) (at line 3, column 12)"},
        {"var s: str = \"hello\"\nvar i: i64 = 2\nprint_str(s[i until 1])\n",
         "this piece starts after it ends (or at a negative position) (at line 3, column 12)"},
        {"var s: str = \"hello\"\nvar i: i64 = -1\nprint_str(s[i until 1])\n",
         "this piece starts after it ends (or at a negative position) (at line 3, column 12)"},
        {"var s: str = \"hello\"\nvar i: i64 = 5\nprint_str(s[0 to i])\n",
         "this piece ends past the end of what it's cut from (at line 3, column 12)"},
        {"var arr: [4]i64 = [1, 2, 3, 4]\nvar i: i64 = 5\nvar sl: []i64 = arr[0 until i]\n",
         "this piece ends past the end of the array (length 4) (at line 3, column 20)"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = run(c.text);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("runtime error: ") + c.message + "\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(X64ExprRun, FieldsLiteralsEnumsAndAddresses) {
    // The fields mix widths and signs so that each load must extend properly: 200 in u8 stays
    // positive, -300 in i16 stays negative. The order of statements matters: o copies p before q.c
    // = 12, so o.inner.c is -70000, while ps is built afterwards and holds 12.
    auto r = run("struct P\n  a: u8\n  b: i16\n  c: i32\n  d: i64\n  e: u32\n  f: bool\nendstruct\n"
                 "struct Outer\n  k: i32\n  inner: P\nendstruct\n"
                 "enum Color\n  Red, Green, Blue\nendenum\n"
                 "var p = P(a: 200, b: -300, c: -70000, d: 5000000000, e: 4000000000, f: true)\n"
                 "print_i64(p.a as i64)\nprint_i64(p.b as i64)\nprint_i64(p.c as i64)\nprint_i64(p.d)\n"
                 "print_i64(p.e as i64)\nprint_bool(p.f)\n"
                 "var z = P(a: 0, b: 5, c: 0, d: 0, e: 0, f: false)\nprint_i64(z.a as i64)\nprint_i64(z.d)\nprint_i64(z.b as i64)\n"
                 "var o = Outer(k: 9, inner: p)\nprint_i64(o.inner.c as i64)\nprint_i64(o.k as i64)\n"
                 "var q: *P = &p\nq.c = 12\nprint_i64(p.c as i64)\nprint_i64(q.d)\n"
                 "var ps: [2]P = [p, z]\nprint_i64(ps[1].b as i64)\nprint_i64(ps[0].c as i64)\n"
                 "var g_o = o\nprint_i64(g_o.inner.b as i64)\n"
                 "print_i64(Color.Blue as i64)\nvar c = Color.Green\nprint_bool(c == Color.Green)\n"
                 "print_bool(c != Color.Green)\n"
                 "var x: i64 = 7\nvar px: *i64 = &x\n*px = 8\nprint_i64(x)\nprint_i64(*px + 1)\n"
                 "print_i64(sizeof(P) as i64)\nprint_i64(sizeof(Outer) as i64)\n");
    // The last two lines are the sizes. P ends with its bool at offset 20 and is padded to 24 for
    // the i64's alignment; Outer places inner at offset 8 after its i32, which makes 32.
    EXPECT_EQ(r.out, "200\n-300\n-70000\n5000000000\n4000000000\ntrue\n0\n0\n5\n-70000\n9\n12\n5000000000\n"
                     "5\n12\n-300\n2\ntrue\nfalse\n8\n9\n24\n32\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(X64ExprRun, PointerArithmeticAndComparisons) {
    // Offsets and differences count elements, not bytes: q - p is 3 although the addresses are 12
    // bytes apart. The three loads each reach element 2, whose value is 3.
    auto r = run("var arr: [4]i32 = [1, 2, 3, 4]\nvar p: *i32 = &arr[0]\nvar q: *i32 = &arr[3]\n"
                 "print_i64(q - p)\nprint_i64(*(p + 2) as i64)\nprint_i64(*(q - 1) as i64)\n"
                 "var two: i64 = 2\nprint_i64(*(two + p) as i64)\n"
                 "print_bool(p < q)\nprint_bool(p == q)\nprint_bool(p + 3 == q)\nprint_bool(q >= p)\n");
    EXPECT_EQ(r.out, "3\n3\n3\n3\ntrue\nfalse\ntrue\ntrue\n");
    EXPECT_EQ(r.status, 0);
}

TEST(X64ExprRun, ConditionsJumpWithoutMakingValues) {
    // Every combination of a, b and c through !, && and || in conditions and
    // as values, with signed and unsigned compares against 0, imm8 and imm32.
    std::string text = "var u: u32 = 4000000000\nvar s: i32 = -5\nvar big: i64 = 100000\n";
    std::string expected;
    // These strings and the values array below must keep the same order, since index k pairs a
    // condition with its truth.
    const char* conditions[] = {
        "a && b || c", "!(a && b)", "a || !b && c", "!(!a || c) && b", "(a || b) && (b || c)", "!(a || b || c)",
    };
    for (int bits = 0; bits < 8; bits++) {
        // The bits of the counter are the wanted truths. a is realised through a fresh variable, 0
        // for true and 1 for false; u and s never change, so b and c are realised by choosing a
        // compare that holds or its opposite.
        bool a = bits & 1, b = bits & 2, c = bits & 4;
        // a: a signed compare against 0; b: unsigned against imm32; c: imm8.
        text += std::string("var a") + std::to_string(bits) + ": i64 = " + (a ? "0" : "1") + "\n";
        bool values[] = {(a && b) || c, !(a && b), a || (!b && c), !(!a || c) && b, (a || b) && (b || c),
                         !(a || b || c)};
        for (int k = 0; k < 6; k++) {
            std::string cond = conditions[k];
            std::string spelled;
            // Works one character at a time, which is enough because a, b and c are the only
            // letters in the conditions. The added parentheses keep each compare whole under the
            // '!' and '&&' around it.
            for (char ch : cond) {
                if (ch == 'a') spelled += "(a" + std::to_string(bits) + " == 0)";
                else if (ch == 'b') spelled += b ? "(u > 3000000000)" : "(u < 3000000000)";
                else if (ch == 'c') spelled += c ? "(s <= -5)" : "(s > -5)";
                else spelled += ch;
            }
            // The same condition is compiled twice, as a jump in the if and as a value passed to
            // print_bool, so each one adds two expected lines.
            text += "if " + spelled + " then\n  print_bool(true)\nelse\n  print_bool(false)\nend\n";
            text += "print_bool(" + spelled + ")\n";
            expected += std::string(values[k] ? "true\n" : "false\n") + (values[k] ? "true\n" : "false\n");
        }
    }
    // There is no else branch, so a wrong jump shows up as a missing last line.
    text += "if big > 99999 && big < 100001 then\n  print_i64(1)\nend\n";
    expected += "1\n";
    auto r = run(text);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
