// The parser: precedence, same-line rules, declarations, the rewrites of
// choose, try and compound assignment, error texts and places, and the limits
// that keep deep or huge inputs safe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "runtime/embedded.h"

namespace {

// ---- printing trees ---------------------------------------------------------

const char* const op_text[] = {"+", "-", "*", "/", "%", "==", "!=", "<", ">", "<=", ">=", "&&",
                               "||", "&", "|", "^", "<<", ">>", "~", "neg", "!", "addr", "deref"};

// Writes a type as compact text, recursing into its parts, so a test can compare a whole type with
// one string: a pointer to an array of four i32 comes out as *[4]i32. A missing type prints none,
// which keeps it apart from the ? of a type left to inference and from the error of a kind not
// handled here.
std::string type_str(const TypeRef* t) {
    if (!t) return "none";
    switch (t->kind) {
    case TYPE_NAMED: {
        std::string s = t->name;
        // A name without arguments gets no angle brackets, so plain i32 stays i32 and
        // Map<List<i32>> nests by recursion.
        if (t->arg_count) {
            s += "<";
            for (uint64_t i = 0; i < t->arg_count; i++) s += (i ? "," : "") + type_str(t->args[i]);
            s += ">";
        }
        return s;
    }
    case TYPE_POINTER: return "*" + type_str(t->elem);
    case TYPE_ARRAY: return "[" + std::to_string(t->length) + "]" + type_str(t->elem);
    case TYPE_SLICE: return "[]" + type_str(t->elem);
    case TYPE_FN: {
        std::string s = t->is_closure ? "closure(" : "fn(";
        for (uint64_t i = 0; i < t->arg_count; i++) s += (i ? "," : "") + type_str(t->args[i]);
        // For a function type, elem holds the result. It is null when no result was written, and
        // then the colon is left out too, as in fn(*u8,i32).
        return s + ")" + (t->elem ? ":" + type_str(t->elem) : "");
    }
    case TYPE_INFERRED: return "?";
    default: return "error";
    }
}

// Writes an expression in prefix form with brackets around each operation, so the text shows how
// the parser grouped the operands: 1 + 2 * 3 becomes (+ 1 (* 2 3)). A missing expression prints
// none, as for a bare return or a range loop without a step.
std::string expr_str(const ExprNode* e) {
    if (!e) return "none";
    switch (e->kind) {
    case EXPR_INT: return std::to_string(e->int_value);
    case EXPR_FLOAT: return std::to_string(e->float_value);
    // The length is passed along, so a zero byte inside the string would not cut the text short.
    case EXPR_STRING: return "\"" + std::string((const char*)e->string_bytes, e->string_length) + "\"";
    case EXPR_BOOL: return e->bool_value ? "true" : "false";
    case EXPR_IDENT: return e->name;
    // The operator's value indexes op_text directly, so that table has to list its texts in the
    // order of the operator enum. Inserting an operator in one place alone would shift the names
    // printed for those after it.
    case EXPR_BINARY: return "(" + std::string(op_text[e->op]) + " " + expr_str(e->left) + " " + expr_str(e->right) + ")";
    case EXPR_UNARY: return "(" + std::string(op_text[e->op]) + " " + expr_str(e->operand) + ")";
    case EXPR_CALL: {
        std::string s = "(call " + expr_str(e->callee);
        // Tests the array and not the count: the brackets show that type arguments were written on
        // the call at all.
        if (e->type_args) {
            s += " <";
            for (uint64_t i = 0; i < e->type_arg_count; i++) s += (i ? "," : "") + type_str(e->type_args[i]);
            s += ">";
        }
        for (uint64_t i = 0; i < e->arg_count; i++) s += " " + expr_str(e->args[i]);
        return s + ")";
    }
    case EXPR_FIELD: return "(. " + expr_str(e->object) + " " + e->field_name + ")";
    case EXPR_INDEX: return "(index " + expr_str(e->object) + " " + expr_str(e->index) + ")";
    case EXPR_STRUCT_LITERAL: {
        std::string s = "(struct " + std::string(e->type_name);
        for (uint64_t i = 0; i < e->init_count; i++) s += " " + std::string(e->inits[i].name) + ":" + expr_str(e->inits[i].value);
        return s + ")";
    }
    case EXPR_ARRAY_LITERAL: {
        std::string s = "[";
        for (uint64_t i = 0; i < e->element_count; i++) s += (i ? " " : "") + expr_str(e->elements[i]);
        return s + "]";
    }
    case EXPR_CAST: return "(as " + expr_str(e->value) + " " + type_str(e->target_type) + ")";
    case EXPR_SIZEOF: return "(sizeof " + type_str(e->type_operand) + ")";
    // A slice expression. The inclusive flag is what tells s[2 to 5], whose end belongs to the
    // piece, from s[2 until 5], whose end doesn't.
    case EXPR_PIECE:
        return std::string("(piece ") + expr_str(e->object) + " " + expr_str(e->start) + (e->inclusive ? " to " : " until ") +
               expr_str(e->end) + ")";
    case EXPR_OFFSETOF: return "(offsetof " + type_str(e->type_operand) + " " + e->field_name + ")";
    case EXPR_ALIGNOF: return "(alignof " + type_str(e->type_operand) + ")";
    // The body is not printed. Tests that care about a lambda's parameters reach them through
    // function_decl instead.
    case EXPR_CLOSURE: return "(lambda)";
    default: return "?";
    }
}

// Writes a statement as one line of text, with nested blocks in braces. Marks in square brackets
// at the end show flags the parser sets when it rewrites something: [try], [choose] and [may
// declare]. Without them a rewritten statement would look the same as one written by hand.
std::string stmt_str(const Stmt* s) {
    if (!s) return "none";
    switch (s->kind) {
    case STMT_VAR:
        return std::string(s->is_const ? "const " : "var ") + s->name + ":" + type_str(s->decl_type) +
               (s->init ? " = " + expr_str(s->init) : "") + (s->from_try ? " [try]" : "");
    case STMT_ASSIGN: return expr_str(s->target) + " = " + expr_str(s->value) + (s->may_declare ? " [may declare]" : "");
    case STMT_EXPR: return expr_str(s->expr);
    case STMT_IF: {
        std::string out = "if";
        // The if and its elseif arms sit in one array and print alike, as condition, then, block,
        // so an elseif shows up simply as a further condition: if a then {...} b then {...}.
        for (uint64_t i = 0; i < s->arm_count; i++)
            out += " " + expr_str(s->arms[i].cond) + " then " + stmt_str(s->arms[i].block);
        if (s->else_block) out += " else " + stmt_str(s->else_block);
        return out + (s->from_choose ? " [choose]" : "") + (s->from_try ? " [try]" : "");
    }
    case STMT_WHILE: return "while " + expr_str(s->cond) + " do " + stmt_str(s->body);
    case STMT_FOR_RANGE:
        return std::string("for ") + s->var_name + " = " + expr_str(s->start) + ", " + expr_str(s->limit) + ", " +
               expr_str(s->step) + " do " + stmt_str(s->body);
    case STMT_FOR_IN: return std::string("for ") + s->var_name + " in " + expr_str(s->iterable) + " do " + stmt_str(s->body);
    case STMT_REPEAT: return "repeat " + stmt_str(s->body) + " until " + expr_str(s->cond);
    case STMT_BREAK: return "break";
    case STMT_CONTINUE: return "continue";
    case STMT_RETURN: return "return " + expr_str(s->value);
    case STMT_STOP: return "stop " + expr_str(s->value);
    case STMT_GOTO: return std::string("goto ") + s->label;
    case STMT_LABEL: return std::string("::") + s->label + "::";
    case STMT_INCLUDE: return std::string("include ") + s->path + (s->alias ? std::string(" as ") + s->alias : "");
    case STMT_VERIFY: return "verify " + expr_str(s->cond) + (s->message ? std::string(", ") + s->message : "");
    case STMT_BLOCK: {
        std::string out = "{";
        for (uint64_t i = 0; i < s->stmt_count; i++) out += (i ? "; " : "") + stmt_str(s->stmts[i]);
        return out + "}";
    }
    }
    // Reached for a statement kind that has no case above.
    return "?";
}

// ---- parsing with captured diagnostics --------------------------------------

struct Report {
    // The texts are copied into strings, so a report stays readable after the callback that
    // delivered it has returned.
    std::string kind;
    int line, column;
    std::string message;
};

// Diagnostic callback that appends to the vector passed as data. The severity and the third
// argument are ignored; tests compare the kind, place and message.
void capture(Severity, const char* kind, const char*, int32_t line, int32_t column, const char* message, void* data) {
    ((std::vector<Report>*)data)->push_back(Report{kind, line, column, message});
}

// Lexes and parses one text and keeps the tree, the parser's error count and the captured reports
// together. The count and the number of reports are separate on purpose of checking both: a
// failing shader block, for instance, gives several reports but one counted error.
struct Parsed {
    DeclList list{};
    int errors = 0;
    std::vector<Report> reports;

    // The callback goes in before lexing, so messages from the lexer are captured as well, and it
    // comes out before the constructor ends, so nothing later writes into this object's vector.
    // The tokens are freed here while the tree lives on; what the tests read from the tree must
    // therefore not depend on the token list, nor on the text, which is often a temporary string.
    explicit Parsed(const std::string& text) {
        diag_set_callback(capture, &reports);
        TokenList tokens = lex(text.c_str());
        Parser p;
        parser_init(&p, &tokens);
        list = parse_program(&p);
        errors = parser_error_count(&p);
        token_list_free(&tokens);
        diag_set_callback(nullptr, nullptr);
    }
    // Frees the whole tree, so pointers taken from list or stmt() hold only while this object
    // lives.
    ~Parsed() { decl_list_free(&list); }

    // Gives null for an index past the end and for an item that is a declaration and not a
    // statement, so a test should assert the count or the errors before it follows the pointer.
    const Stmt* stmt(uint64_t i) const {
        return list.count > i && list.items[i]->kind == DECL_STMT ? list.items[i]->stmt : nullptr;
    }
    // Joins the top-level statements with semicolons and skips functions, structs and other
    // declarations. A statement dropped by error recovery is simply absent, which is how the error
    // tests see what was kept.
    std::string stmts() const {
        std::string out;
        for (uint64_t i = 0; i < list.count; i++)
            if (list.items[i]->kind == DECL_STMT) out += (out.empty() ? "" : "; ") + stmt_str(list.items[i]->stmt);
        return out;
    }
    // Formats the first report as line:column: message, both places counted from 1. Without a
    // report it gives (none), so a table can expect success in the same column as an error text.
    std::string first_report() const {
        if (reports.empty()) return "(none)";
        const Report& r = reports[0];
        return std::to_string(r.line) + ":" + std::to_string(r.column) + ": " + r.message;
    }
};

// ---- expressions ------------------------------------------------------------

TEST(Parser, PrecedenceLadder) {
    // From loosest to tightest the trees show ||, &&, comparisons, |, ^, &, shifts, + and -, then
    // * / %, casts, unary operators and postfix forms. Unlike in C, == shares one level with < and
    // >=, and the bit operators bind tighter than comparisons, so a & b == c compares a & b with
    // c. A < opens type arguments when a matching > with a bracket behind it follows: a < b > (c)
    // is a call, while a < b < c compares twice.
    struct Case {
        const char* source;
        const char* tree;
    } cases[] = {
        {"1 + 2 * 3 - 4", "(- (+ 1 (* 2 3)) 4)"},
        {"a || b && c", "(|| a (&& b c))"},
        {"a < b < c", "(< (< a b) c)"},
        {"a & b == c", "(== (& a b) c)"},
        {"a | b ^ c & d", "(| a (^ b (& c d)))"},
        {"a << 1 + 2", "(<< a (+ 1 2))"},
        {"x >> 2 < y", "(< (>> x 2) y)"},
        {"a % b / c", "(/ (% a b) c)"},
        {"-x as u8", "(as (neg x) u8)"},
        {"x as i64 * 2", "(* (as x i64) 2)"},
        {"x as i32 as i64", "(as (as x i32) i64)"},
        {"!-~x", "(! (neg (~ x)))"},
        {"*p.x", "(deref (. p x))"},
        {"&a[0]", "(addr (index a 0))"},
        {"(1 + 2) * 3", "(* (+ 1 2) 3)"},
        {"a != b >= c", "(>= (!= a b) c)"},
        {"max<i32>(a, b)", "(call max <i32> a b)"},
        {"a < b > (c)", "(call a <b> c)"},
        {"m.f<List<i32>>(x)", "(call (. m f) <List<i32>> x)"},
        {"s[2 until 5]", "(piece s 2 until 5)"},
        {"s[2 to 5]", "(piece s 2 to 5)"},
        {"Point(x: 1, y: 2)", "(struct Point x:1 y:2)"},
        {"geo.Point(x: 1)", "(struct geo.Point x:1)"},
        {"Point(x)", "(call Point x)"},
        {"f(1)(2)", "(call (call f 1) 2)"},
        {"p.end", "(. p end)"},
        {"[1, 2][0]", "(index [1 2] 0)"},
        {"sizeof(*u8) + alignof([4]i32)", "(+ (sizeof *u8) (alignof [4]i32))"},
        {"offsetof(Point, y)", "(offsetof Point y)"},
        {"try(1)", "(call try 1)"},
        {"\"a\\tb\"", "\"a\tb\""},
        // Every level in one expression, loosest last and tightest first.
        {"a || b && c == d | e ^ f & g << h + i * j", "(|| a (&& b (== c (| d (^ e (& f (<< g (+ h (* i j)))))))))"},
        // The same levels tightest last: each operator takes all that stands before it.
        {"a * b + c << d & e ^ f | g == h && i || j", "(|| (&& (== (| (^ (& (<< (+ (* a b) c) d) e) f) g) h) i) j)"},
        // A looser operator between tighter ones, and back.
        {"a + b * c + d", "(+ (+ a (* b c)) d)"},
        {"a * b + c * d", "(+ (* a b) (* c d))"},
        {"a == b + c == d", "(== (== a (+ b c)) d)"},
        {"a - b - c - d", "(- (- (- a b) c) d)"},
        {"a >> b << c", "(<< (>> a b) c)"},
        {"a < b == c > d", "(> (== (< a b) c) d)"},
        {"a <= b != c >= d", "(>= (!= (<= a b) c) d)"},
        {"a || b || c && d", "(|| (|| a b) (&& c d))"},
        {"a && b || c && d", "(|| (&& a b) (&& c d))"},
        {"a | b & c | d", "(| (| a (& b c)) d)"},
        // Unary operators bind before any binary one, and casts before * / %.
        {"-a * -b", "(* (neg a) (neg b))"},
        {"!a == b", "(== (! a) b)"},
        {"~a & b | -c", "(| (& (~ a) b) (neg c))"},
        {"*p + &q", "(+ (deref p) (addr q))"},
        {"a - -b", "(- a (neg b))"},
        {"a * b as i64", "(* a (as b i64))"},
        {"-a.b[1] as u8 % 3", "(% (as (neg (index (. a b) 1)) u8) 3)"},
        {"f(a + b, c * d) + g(1)[2]", "(+ (call f (+ a b) (* c d)) (index (call g 1) 2))"},
        // An operand may start on the next line; the operator may not.
        {"a ||\nb && c", "(|| a (&& b c))"},
        {"-\n1", "(neg 1)"},
    };
    for (const Case& c : cases) {
        // The error count is checked as well as the tree, because a statement that parsed and was
        // followed by a failing one would still print the expected text.
        Parsed p(c.source);
        EXPECT_EQ(p.errors, 0) << c.source << ": " << p.first_report();
        EXPECT_EQ(p.stmts(), c.tree) << c.source;
    }
}

TEST(Parser, ExpressionsEndAtTheEndOfTheLine) {
    // An operator, bracket or dot at the start of a line does not continue the expression above.
    // Where it can start a statement, as ( and [ can, a second one appears; a + or a dot can't,
    // and is an error. The two keywords differ: return takes its value even from the next line, so
    // return, newline, x = 1 returns x and fails at the =, while stop leaves the next line alone.
    struct Case {
        const char* source;
        const char* stmts;
        const char* error;
    } cases[] = {
        {"x = a\n+ b", "x = a", "2:1: expected an expression (got PLUS '+')"},
        {"f\n(1)", "f; 1", "(none)"},
        {"a\n[1]", "a; [1]", "(none)"},
        {"a\n.b", "a", "2:1: expected an expression (got DOT '.')"},
        {"return\nx = 1", "return x", "2:3: expected an expression (got EQ '=')"},
        {"stop\nfoo()", "stop none; (call foo)", "(none)"},
        {"stop 3", "stop 3", "(none)"},
    };
    for (const Case& c : cases) {
        Parsed p(c.source);
        EXPECT_EQ(p.stmts(), c.stmts) << c.source;
        EXPECT_EQ(p.first_report(), c.error) << c.source;
    }
}

TEST(Parser, ErrorsInsideExpressions) {
    // The stmts column shows what survives. In the first case y = 3 disappears along with the
    // broken line, since it starts with a plain name and recovery goes on to the var after it.
    struct Case {
        const char* source;
        const char* stmts;
        const char* error;
    } cases[] = {
        // The failed statement is dropped and parsing goes on at the next keyword.
        {"x = a * (b + )\ny = 3\nvar z = 4", "var z:? = 4", "1:14: expected an expression (got RPAREN ')')"},
        {"x = f(a, b +, c)\nreturn 1", "return 1", "1:13: expected an expression (got COMMA ',')"},
        {"x = [1, 2 + , 3]", "", "1:13: expected an expression (got COMMA ',')"},
        {"x = a as + 1", "", "1:10: expected a type (got PLUS '+')"},
        {"x = s[1 until ]", "", "1:15: expected an expression (got RBRACKET ']')"},
        {"x = p. + 1", "", "1:8: expected field name after '.' (got PLUS '+')"},
        {"x = (a + b\ny = 2", "", "2:1: expected ')' after expression (got IDENTIFIER 'y')"},
        {"x = a +", "", "1:8: expected an expression (got EOF '')"},
        // Without an error of its own, an operand may run on to the next line.
        {"x = a || b == * \ny = 2", "x = (|| a (== b (deref y)))", "2:3: expected an expression (got EQ '=')"},
        {"v = Point(x: 1 +, y: 2)\nw = 1", "", "1:17: expected an expression (got COMMA ',')"},
        {"v = f(1)(2 + 3 *)", "", "1:17: expected an expression (got RPAREN ')')"},
        // A `try` after && is refused where it stands, also deep in the right operand.
        {"x = a && b + try c()", "", "1:14: 'try' can't go here (a loop condition, an elseif, or after && or ||) -- "
                                     "put it on its own line first: var x = try ..."},
    };
    for (const Case& c : cases) {
        Parsed p(c.source);
        EXPECT_EQ(p.stmts(), c.stmts) << c.source;
        EXPECT_EQ(p.first_report(), c.error) << c.source;
        // One mistake must give one error; a recovery that stopped too early would report the
        // remains of the same expression again.
        EXPECT_EQ(p.errors, 1) << c.source;
    }
}

TEST(Parser, TypeArgumentLookAheadIsBounded) {
    // Between the < and the > stand 66 names and 65 commas, 131 tokens, well beyond the look-ahead
    // of 64.
    std::string source = "f<A, B";
    for (int i = 0; i < 64; i++) source += ", C";
    source += ">(x)";
    Parsed p(source);
    // With no list found in 64 tokens, '<' compares.
    ASSERT_GE(p.list.count, 1u);
    EXPECT_EQ(expr_str(p.stmt(0)->expr), "(< f A)");
}

// ---- statements and declarations -----------------------------------------------

TEST(Parser, Statements) {
    // Several sources are short forms that the tree spells out: var_str s declares s as str, and
    // call f(1) -> r becomes an assignment that may declare r. The last one shows that a return
    // directly before end has no value, although a return may take one from the following line.
    struct Case {
        const char* source;
        const char* tree;
    } cases[] = {
        {"var_str s = \"hi\"", "var s:str = \"hi\""},
        {"var x: u8", "var x:u8"},
        {"const k", "const k:?"},
        {"call f(1) -> r", "r = (call f 1) [may declare]"},
        {"call f(1)", "(call f 1)"},
        {"include \"collections.cvh\" as c", "include collections.cvh as c"},
        {"verify x > 0, \"positive\"", "verify (> x 0), positive"},
        {"if a then x = 1 elseif b then x = 2 else x = 3 end",
         "if a then {x = 1} b then {x = 2} else {x = 3}"},
        {"for i = 1, 10, 2 do f(i) end", "for i = 1, 10, 2 do {(call f i)}"},
        {"for v in list do end", "for v in list do {}"},
        {"repeat x += 1 until x > 3", "repeat {x = (+ x 1)} until (> x 3)"},
        {"while true do break continue end", "while true do {break; continue}"},
        {"::top:: goto top", "::top::; goto top"},
        {"while x do\nreturn\nend", "while x do {return none}"},
    };
    for (const Case& c : cases) {
        Parsed p(c.source);
        EXPECT_EQ(p.errors, 0) << c.source << ": " << p.first_report();
        EXPECT_EQ(p.stmts(), c.tree) << c.source;
    }
}

TEST(Parser, Declarations) {
    // One program with many kinds of declaration, so the checks below depend on the order of the
    // items: 0 to 5 are functions, 6 the enum, 7 the lone name packed, 8 the union, 9 the struct,
    // 10 the interface, and 11 and 12 come from the last line.
    Parsed p(
        "hidden stdcall fn f()\nendfn\n"
        "hidden extern \"libandroid.so\" fn android_win_release(w: *u8) as \"ANativeWindow_release\"\n"
        "fn Point.len(self): f64\nendfn\n"
        "fn Point.scale(self: Point, k: f64)\nendfn\n"
        "fn make(): new *u8\nendfn\n"
        "fn keep<T>(x: T): T\nreturn x\nendfn\n"
        "enum Color\nRed, Green = 5, Blue\nLow = -2\nNext\nendenum\n"
        "packed union U\na: i32\nendunion\n"
        "hidden packed struct S<T>\nm: Map<List<i32>>\nend: fn(i32, closure(u8)): []T\nendstruct\n"
        "interface Shape\nfn area(self): f64\nfn grow(self, by: i32)\nendinterface\n"
        "stdcall x = 1\n");
    ASSERT_EQ(p.errors, 0) << p.first_report();
    // `packed` before `union` and `stdcall` before anything but fn or extern are
    // plain names, each a statement of its own.
    ASSERT_EQ(p.list.count, 13u);
    Decl** d = p.list.items;
    EXPECT_EQ(d[0]->hidden, 1);
    EXPECT_EQ(d[0]->call_conv, CALL_CONV_STDCALL);
    EXPECT_STREQ(d[1]->library, "libandroid.so");
    EXPECT_STREQ(d[1]->symbol, "ANativeWindow_release");
    // An extern function has no body, and a result that wasn't written is left as an inferred
    // type.
    EXPECT_EQ(d[1]->body, nullptr);
    EXPECT_EQ(d[1]->hidden, 1);
    EXPECT_EQ(type_str(d[1]->result), "?");
    EXPECT_STREQ(d[2]->name, "Point.len");
    // A self without a type becomes a pointer to the type named before the dot. With a type
    // written, as in the next check, that type is kept and self is passed as a Point.
    EXPECT_EQ(type_str(d[2]->params[0].type), "*Point");
    EXPECT_EQ(type_str(d[3]->params[0].type), "Point");
    // The word new sets a flag beside the result and is not part of the type, which stays *u8.
    EXPECT_EQ(d[4]->returns_new, 1);
    EXPECT_EQ(type_str(d[4]->result), "*u8");
    ASSERT_EQ(d[5]->type_param_count, 1u);
    EXPECT_STREQ(d[5]->type_params[0], "T");
    ASSERT_EQ(d[6]->variant_count, 5u);
    // Values count up from 0, and a written value restarts the count: Red is 0, Green 5, so Blue
    // is 6; Low is -2, so Next is -1.
    int64_t values[] = {0, 5, 6, -2, -1};
    for (int i = 0; i < 5; i++) EXPECT_EQ(d[6]->variants[i].value, values[i]) << i;
    EXPECT_EQ(d[8]->is_union, 1);
    // The union doesn't take over the packed before it, since that word became statement 7.
    EXPECT_EQ(d[8]->is_packed, 0);
    EXPECT_EQ(d[9]->is_packed, 1);
    EXPECT_EQ(d[9]->hidden, 1);
    ASSERT_EQ(d[9]->field_count, 2u);
    // The >> at the end of this type is a single token in the source, and the parser splits it to
    // close both argument lists.
    EXPECT_EQ(type_str(d[9]->fields[0].type), "Map<List<i32>>");
    // A word that is a keyword elsewhere can name a field, just as p.end reads one.
    EXPECT_STREQ(d[9]->fields[1].name, "end");
    EXPECT_EQ(type_str(d[9]->fields[1].type), "fn(i32,closure(u8)):[]T");
    EXPECT_EQ(d[10]->is_interface, 1);
    // An interface is stored as a struct: first a data pointer, then one function-typed field for
    // each method. Two methods make three fields, and self turns into *u8 in both signatures.
    ASSERT_EQ(d[10]->field_count, 3u);
    EXPECT_EQ(type_str(d[10]->fields[0].type), "*u8");
    EXPECT_EQ(type_str(d[10]->fields[1].type), "fn(*u8):f64");
    EXPECT_EQ(type_str(d[10]->fields[2].type), "fn(*u8,i32)");
    EXPECT_EQ(stmt_str(d[7]->stmt), "packed");
    EXPECT_EQ(stmt_str(d[11]->stmt), "stdcall");
    EXPECT_EQ(stmt_str(d[12]->stmt), "x = 1");
}

TEST(Parser, HiddenVariablesAndConstants) {
    Parsed p("hidden var x = 1\nhidden const k = 2\nhidden var_i32 n\nvar shown = 3");
    ASSERT_EQ(p.errors, 0) << p.first_report();
    ASSERT_EQ(p.list.count, 4u);
    // The first three lines cover var, const and a typed short form. The fourth, checked next,
    // shows that the flag belongs to its own statement and doesn't carry over.
    for (int i = 0; i < 3; i++) EXPECT_EQ(p.stmt(i)->hidden, 1) << i;
    EXPECT_EQ(p.stmt(3)->hidden, 0);
}

TEST(Parser, ResultNewOnlyBeforeATypeStart) {
    // The keyword return can't begin a type, so new itself is taken as the name of the result
    // type.
    Parsed a("fn f(): new\nreturn 1\nendfn");
    ASSERT_EQ(a.errors, 0) << a.first_report();
    EXPECT_EQ(a.list.items[0]->returns_new, 0);
    EXPECT_EQ(type_str(a.list.items[0]->result), "new");
    // Here the next line starts with a name, which can begin a type, so x becomes the result and
    // the flag is set. The rest of that line, = 1, no longer makes sense, which is why no error
    // count is checked for b.
    Parsed b("fn f(): new\nx = 1\nendfn");
    EXPECT_EQ(b.list.items[0]->returns_new, 1);
    EXPECT_EQ(type_str(b.list.items[0]->result), "x");
}

TEST(Parser, TheBuiltInPreludeParses) {
    Parsed p(embedded_prelude);
    EXPECT_EQ(p.errors, 0) << p.first_report();
    // The count and the order are fixed here, so a change to the prelude's declarations has to be
    // followed in this test.
    ASSERT_EQ(p.list.count, 4u);
    EXPECT_STREQ(p.list.items[0]->name, "Result");
    EXPECT_EQ(p.list.items[0]->type_param_count, 2u);
    EXPECT_STREQ(p.list.items[1]->name, "ok");
    EXPECT_STREQ(p.list.items[2]->name, "err");
    EXPECT_STREQ(p.list.items[3]->name, "free_closure");
}

// ---- rewrites ------------------------------------------------------------------

TEST(Parser, CompoundAssignment) {
    // An operator-assignment turns into a plain assignment whose place appears twice, once as the
    // target and once as the left operand: x += 1 gives x = (+ x 1).
    struct Case {
        const char* source;
        const char* tree;
    } cases[] = {
        {"x += 1", "x = (+ x 1)"},
        {"a[i] <<= 2", "(index a i) = (<< (index a i) 2)"},
        {"p.x >>= n", "(. p x) = (>> (. p x) n)"},
        {"x %= 3", "x = (% x 3)"},
        {"x ^= y", "x = (^ x y)"},
        {"x |= y", "x = (| x y)"},
        {"x &= y", "x = (& x y)"},
    };
    for (const Case& c : cases) {
        Parsed p(c.source);
        EXPECT_EQ(p.errors, 0) << c.source;
        EXPECT_EQ(p.stmts(), c.tree) << c.source;
    }
    // In each of these the place holds a call, which the rewrite would make run twice. The call is
    // tucked into an index, an array literal, a struct literal and a cast, so the search for it
    // has to go through all of those nodes.
    const char* refused[] = {"a[f()] += 1", "[f()][0] += 1", "Point(x: f()).x += 1", "(g() as *i32)[0] -= 1"};
    for (const char* source : refused) {
        Parsed p(source);
        EXPECT_EQ(p.errors, 1) << source;
        // The refused statement is dropped entirely and leaves no half-made assignment behind.
        EXPECT_EQ(p.list.count, 0u) << source;
        ASSERT_EQ(p.reports.size(), 1u) << source;
        EXPECT_EQ(p.reports[0].message,
                  "the place before an operator-assignment can't contain a function call -- the call would run twice; "
                  "put the result in a variable first")
            << source;
        // The report points at the operator, one character before the =. The offset of = counts
        // from 0 and columns from 1, so the two differences cancel: in a[f()] += 1 the = has
        // offset 8 and the + stands in column 8.
        EXPECT_EQ(p.reports[0].column, (int)(strchr(source, '=') - source));
    }
}

TEST(Parser, TryHoistsAVariableAndAnEarlyReturn) {
    // The hoisted variable's name is built from the line of the try and a counter that goes on
    // across parses. Reading the counter first makes the expected name independent of the tests
    // that ran before.
    int k = parse_try_counter() + 1;
    Parsed p("\n\n\n\n\n\nvar n = try parse(s)\nx = 1");
    ASSERT_EQ(p.errors, 0) << p.first_report();
    std::string t = "_try_7_" + std::to_string(k);
    // The result goes into a temporary, an if returns its error early when is_ok is false, and the
    // original statement then reads value. The statement after it is untouched.
    EXPECT_EQ(p.stmts(), "var " + t + ":? = (call parse s) [try]; if (! (. " + t + " is_ok)) then {return (call err (. " +
                             t + " error))} [try]; var n:? = (. " + t + " value); x = 1");
    const Stmt* var = p.stmt(0);
    EXPECT_EQ(var->line, 7);
    EXPECT_EQ(var->column, 9);

    // Inside a body the hoisted statements go just before their statement.
    Parsed q("fn f()\nx = 1\ny = try g().v + 1\nendfn");
    ASSERT_EQ(q.errors, 0) << q.first_report();
    const Stmt* body = q.list.items[0]->body;
    // Two statements were written in the body; the second becomes three, the temporary, the early
    // return and the assignment, which makes four.
    ASSERT_EQ(body->stmt_count, 4u);
    EXPECT_EQ(body->stmts[1]->kind, STMT_VAR);
    // The try covers the whole postfix chain g().v but not the + 1, which stays in the assignment.
    EXPECT_EQ(expr_str(body->stmts[1]->init), "(. (call g) v)");
    EXPECT_EQ(body->stmts[2]->kind, STMT_IF);
    EXPECT_EQ(body->stmts[3]->kind, STMT_ASSIGN);
}

TEST(Parser, TryIsRefusedWhereItWouldRunOutOfOrder) {
    const char* message =
        "'try' can't go here (a loop condition, an elseif, or after && or ||) -- put it on its own line first: var x = "
        "try ...";
    // Hoisting moves a call to just before its statement. In these places that would be wrong: a
    // loop condition runs again on every pass, and an elseif, the right side of && or a case of a
    // choose runs only if what stands before it lets it. The limit and the step of a for are
    // refused too.
    const char* refused[] = {
        "while try next() do end",
        "repeat until try done()",
        "if a then elseif try b() then end",
        "for i = 1, try n() do end",
        "for i = 1, 10, try s() do end",
        "x = a && try b()",
        "x = a || try b()",
        "choose c is try f() then end",
        "choose c is 1 to try f() then end",   // the upper end of a range runs only when the lower test passes
        "choose c is 1 until try f() then end",
    };
    for (const char* source : refused) {
        Parsed p(source);
        EXPECT_GE(p.errors, 1) << source;
        // Ends the test before reports[0] is read from an empty vector.
        ASSERT_FALSE(p.reports.empty()) << source;
        EXPECT_EQ(p.reports[0].message, message) << source;
        // The sources are single lines, so the offset of the word try plus 1 is its column.
        EXPECT_EQ(p.reports[0].column, (int)(strstr(source, "try") - source) + 1) << source;
    }
    // The start of a range and the subject of a choose are evaluated once, ahead of the rest, so
    // hoisting keeps their order. The third source has its try in a lambda's body, where the
    // hoisted statements have a block of their own although the lambda stands in a loop condition.
    const char* accepted[] = {"for i = try f(), 10 do end", "choose try f() is 1 then end",
                              "while fn(): bool\nvar x = try g()\nreturn x\nendfn() do end"};
    for (const char* source : accepted) {
        Parsed p(source);
        EXPECT_EQ(p.errors, 0) << source << ": " << p.first_report();
    }
    // A number can't be what try applies to, so the word is an ordinary name here and the line
    // holds two statements. In the same way try(1) is a plain call.
    Parsed literal("try 5");
    EXPECT_EQ(literal.errors, 0);
    EXPECT_EQ(literal.stmts(), "try; 5");
}

TEST(Parser, ChooseBecomesAConstantAndAnIfChain) {
    // As with try, the constant's name ends in a running counter, so the next number is worked out
    // before parsing.
    int k = parse_choose_counter() + 1;
    Parsed p("\n\nchoose c\nis 'a', 'e' then x = 1\nis 'x' to 'z' then x = 2\nis 1 until 3 then\nelse x = 3\nend");
    ASSERT_EQ(p.errors, 0) << p.first_report();
    std::string n = "_choose_3_" + std::to_string(k);
    // The subject is stored once in a constant, so it is not evaluated again for each case.
    // Character values become numbers ('a' is 97, 'x' is 120), a list of values joins with ||, and
    // a range becomes two comparisons, with <= for to and < for until. The braces keep the
    // constant inside its own block, and the empty third case keeps its empty body.
    EXPECT_EQ(p.stmts(), "{const " + n + ":? = c; if (|| (== " + n + " 97) (== " + n + " 101)) then {x = 1} (&& (>= " +
                             n + " 120) (<= " + n + " 122)) then {x = 2} (&& (>= " + n + " 1) (< " + n +
                             " 3)) then {} else {x = 3} [choose]}");
    // The constant is statement 0 of the block and the if chain statement 1. The second arm's
    // condition is placed at its first value, after the word is, so that a message about it points
    // into the case and not at the choose.
    const Stmt* chain = p.stmt(0)->stmts[1];
    EXPECT_EQ(chain->arms[1].cond->line, 5);
    EXPECT_EQ(chain->arms[1].cond->column, 4);

    Parsed r("choose r\nis ok(v) then use(v)\nis err(_) then\nend");
    ASSERT_EQ(r.errors, 0) << r.first_report();
    // One choose has been parsed since k was computed, so this one takes the number after it.
    std::string m = "_choose_1_" + std::to_string(k + 1);
    // A choose over a Result tests is_ok, and its negation for err, in place of comparing values.
    // A name in the brackets becomes a variable set from value at the top of the arm, while an
    // underscore declares nothing. This chain carries no [choose] mark.
    EXPECT_EQ(r.stmts(), "{const " + m + ":? = r; if (. " + m + " is_ok) then {var v:? = (. " + m +
                             " value); (call use v)} (! (. " + m + " is_ok)) then {}}");
}

TEST(Parser, ChooseErrors) {
    struct Case {
        const char* source;
        const char* error;
    } cases[] = {
        {"choose x\nelse\nend", "1:1: this choose has no cases -- add at least one 'is ... then'"},
        {"choose x\nis 1 then\nelse\nis 3 then\nend", "4:1: the 'else' of a choose comes last -- move this case above it"},
        {"choose r\nis ok(v) then\nis 3 then\nend",
         "3:4: a choose over a Result has only 'is ok(...)' and 'is err(...)' cases"},
        {"choose r\nis 3 then\nis err(e) then\nend",
         "3:4: a choose over a Result has only 'is ok(...)' and 'is err(...)' cases"},
        {"choose x\nx = 1\nend",
         "2:1: a choose lists its cases next, each starting with 'is' (is 1, 2 then ...) (got IDENTIFIER 'x')"},
        {"choose x\nis 1 x = 1\nend", "2:6: expected 'then' after the values of this case (got IDENTIFIER 'x')"},
    };
    for (const Case& c : cases) {
        Parsed p(c.source);
        // A broken choose may cause further errors as its remaining lines are read, so only the
        // first report is compared exactly.
        EXPECT_GE(p.errors, 1) << c.source;
        EXPECT_EQ(p.first_report(), c.error) << c.source;
    }
}

// ---- errors, places and recovery ---------------------------------------------

TEST(Parser, ErrorTextsAndPlaces) {
    struct Case {
        const char* source;
        const char* error;
        int count;
    } cases[] = {
        {"end\nx = 1", "1:1: this 'end' doesn't close anything -- there's no if, while, or for open here, so it's "
                       "probably an extra one", 1},
        {"fn f()\nif x then\ny = 1\nendfn", "4:1: the if that starts at line 2 is missing its 'end'", 1},
        {"while x do\ny = 1\n", "3:1: the while loop that starts at line 1 is missing its 'end'", 1},
        {"fn f()\nrepeat\nx = 1\nendfn", "4:1: the repeat loop that starts at line 2 is missing its 'until'", 1},
        {"x = = 1 = 2\nvar y = ( )\n", "1:5: expected an expression (got EQ '=')", 2},
        {"else\nelseif\nuntil\nendfn\nendstruct\nendenum\nendunion\nis",
         "1:1: 'else' only makes sense inside an if -- there's no if open here", 8},
        {"call x -> r", "1:1: expected a function call after 'call' (got CALL 'call')", 1},
        {"include collections", "1:9: expected a string path after include (got IDENTIFIER 'collections')", 1},
        {"include \"a.cvh\" as \"b\"", "1:20: expected a name after 'as' (got STRING_LITERAL '\"b\"')", 1},
        {"x = p.true", "1:7: expected field name after '.' (got TRUE 'true')", 1},
        {"hidden x = 1", "(none)", 0},
        {"hidden var x = 1\nhidden cdecl y = 2", "2:1: 'hidden' goes before a fn, struct, union, enum, var or const", 1},
        {"extern fn f()", "1:8: expected the library's name in quotes after 'extern' (for example extern \"user32.dll\" "
                          "fn ...) (got FN 'fn')", 1},
        {"extern \"m\" fn f<T>(x: T)", "1:12: an extern function can't be generic -- a library function has one fixed "
                                       "signature", 1},
        {"extern \"m\" fn f() as g", "1:22: expected the library's name for the function in quotes after 'as' (got "
                                     "IDENTIFIER 'g')", 1},
        {"union U<T>\nendunion", "1:1: a union can't be generic -- give its fields real types", 2},
        {"struct S\nx i32\nendstruct", "2:3: expected ':' after field name (got IDENTIFIER 'i32')", 1},
        {"struct S\nx: i32\n", "3:1: expected 'endstruct' to close struct (got EOF '')", 1},
        {"enum E\nA = x\nendenum", "2:5: expected an integer value after '=' in enum variant (got IDENTIFIER 'x')", 1},
        {"interface I\nfn f(x)\nendinterface\nfn g()\nendfn",
         "2:6: an interface's method takes self first: fn name(self, x: T): R (got IDENTIFIER 'x')", 1},
        {"interface I\nfn f(self)\n", "1:1: this interface has no 'endinterface'", 1},
        {"shader S\nvertex\n", "1:1: this shader has no 'endshader'", 1},
        {"var x: [4 i32", "1:11: expected ']' after array length (got IDENTIFIER 'i32')", 1},
        {"var x: fn i32", "1:11: expected '(' after 'fn' in a function type, as in fn(i32): i32 (got IDENTIFIER 'i32')", 1},
        {"var x: Map<i32", "1:15: expected '>' after type arguments (got EOF '')", 1},
        {"var x: 5", "1:8: expected a type (got INT_LITERAL '5')", 1},
        {"fn f()\ninclude \"a.cvh\"\nendfn",
         "2:1: an include goes at the top level of a file, not inside a function or block -- move it out to the top", 1},
        {"if x then\ninclude \"a.cvh\"\nend",
         "2:1: an include goes at the top level of a file, not inside a function or block -- move it out to the top", 1},
    };
    for (const Case& c : cases) {
        Parsed p(c.source);
        EXPECT_EQ(p.first_report(), c.error) << c.source;
        // Comparing the total catches errors that follow from the first one. The eight stray
        // closers are eight separate mistakes and must give eight errors.
        EXPECT_EQ(p.errors, c.count) << c.source;
        // Goes over all the reports, not just the first, so that a message from another stage
        // can't slip in among them.
        for (const Report& r : p.reports) EXPECT_EQ(r.kind, "parse error") << c.source;
    }
}

// The compiler parses from a feed of tokens (whose operators have constant
// texts) rather than a list: the reports are the same, a '>>' split between
// two type-argument lists included.
TEST(Parser, AFeedGivesTheReportsOfAList) {
    // All of these contain a mistake, because the comparison is about reports; three of them end a
    // type-argument list with a >> or >>> that has to be split.
    const char* sources[] = {
        "fn f(a: List<i32>>)\nendfn",
        "var x: Map<i32, List<u8>> >>= 2",
        "x = = 1 = 2\nvar y = ( )\n",
        "x = a.(b) + [1, 2",
        "call x -> r",
        "fn g(a: Map<List<i32>>>)\nendfn",
    };
    for (const char* source : sources) {
        Parsed listed(source);
        // A source that parsed without errors would make the loop below compare nothing.
        ASSERT_GT(listed.errors, 0) << source;
        std::vector<Report> reports;
        diag_set_callback(capture, &reports);
        TextParse run;
        // This parse holds its reports back instead of sending them out at once. They reach the
        // callback when diag_show_held runs, so the callback stays set across both calls.
        parse_text(&run, nullptr, source);
        diag_show_held(run.held);
        diag_set_callback(nullptr, nullptr);
        EXPECT_EQ(run.lexer_errors.count, 0u) << source;
        EXPECT_EQ(run.parse_errors, listed.errors) << source;
        // The sizes have to agree before the loop indexes both vectors with the same i.
        ASSERT_EQ(reports.size(), listed.reports.size()) << source;
        for (size_t i = 0; i < reports.size(); i++) {
            EXPECT_EQ(reports[i].message, listed.reports[i].message) << source;
            EXPECT_EQ(reports[i].line, listed.reports[i].line) << source;
            EXPECT_EQ(reports[i].column, listed.reports[i].column) << source;
        }
        // Unlike Parsed, a TextParse is cleaned up by hand here: its lexer errors and its
        // declarations.
        token_list_free(&run.lexer_errors);
        decl_list_free(&run.decls);
    }
    // The >> starts in column 17. Its first half closes the argument list, and the second half is
    // reported by itself as a > in column 18.
    Parsed split("fn f(a: List<i32>>)\nendfn");
    EXPECT_EQ(split.first_report(), "1:18: expected ')' after parameters (got GT '>')");
}

TEST(Parser, RecoveryKeepsWhatFollows) {
    // The else inside the while ends the while body; the if takes it.
    Parsed a("if a then\nwhile b do\nx = 1\nelse\ny = 2\nend");
    EXPECT_EQ(a.first_report(), "4:1: the while loop that starts at line 2 is missing its 'end'");
    EXPECT_EQ(a.errors, 1);
    EXPECT_EQ(a.stmts(), "if a then {while b do {x = 1}} else {y = 2}");

    // The function keeps its if and closes at its endfn.
    Parsed b("fn f()\nif x then\ny = 1\nendfn\nz = 2");
    // Two items remain, the function and z = 2, even though the if inside the function had no end
    // of its own.
    ASSERT_EQ(b.list.count, 2u);
    EXPECT_EQ(stmt_str(b.list.items[0]->body), "{if x then {y = 1}}");
    EXPECT_EQ(b.stmts(), "z = 2");

    // A dropped interface leaves the declaration after it whole.
    Parsed c("interface I\nfn f(x)\nendinterface\nfn g()\nendfn");
    ASSERT_EQ(c.list.count, 1u);
    EXPECT_STREQ(c.list.items[0]->name, "g");

    // A failing shader block: its own errors plus one counted parse error.
    Parsed d("shader S\nvertex\nendshader\nfn g()\nendfn");
    EXPECT_EQ(d.errors, 1);
    ASSERT_EQ(d.reports.size(), 3u);
    for (const Report& r : d.reports) EXPECT_EQ(r.kind, "shader error");
    ASSERT_EQ(d.list.count, 1u);
    EXPECT_STREQ(d.list.items[0]->name, "g");
}

// n nested ifs around the inner text.
std::string nested_ifs(int n, const std::string& inner) {
    // Each opening takes one line, so inner starts on line n + 1; the tests compute their expected
    // places from that. The inner text must end with a newline, since an end follows it directly.
    std::string s;
    for (int i = 0; i < n; i++) s += "if x then\n";
    s += inner;
    for (int i = 0; i < n; i++) s += "end\n";
    return s;
}

TEST(Parser, EveryOpenBlockIsRecorded) {
    // 1000 nested ifs in a function, a lambda's block inside them: every
    // closer is checked against its own block and consumed by it.
    Parsed ok("fn f()\n" + nested_ifs(1000, "var g = fn(): i32\nreturn 1\nendfn\n") + "endfn\ny = 1\n");
    EXPECT_EQ(ok.errors, 0) << ok.first_report();
    ASSERT_EQ(ok.list.count, 2u);
    const Stmt* s = ok.list.items[0]->body;
    int depth = 0;
    // Walks down as long as a block holds exactly one statement and that is an if, counting the
    // levels. It stops at the innermost block, whose single statement is the var; a level that was
    // closed too early would stop it sooner.
    while (s && s->kind == STMT_BLOCK && s->stmt_count == 1 && s->stmts[0]->kind == STMT_IF) {
        s = s->stmts[0]->arms[0].block;
        depth++;
    }
    EXPECT_EQ(depth, 1000);
    ASSERT_TRUE(s && s->stmt_count == 1);
    EXPECT_EQ(s->stmts[0]->kind, STMT_VAR);
    EXPECT_EQ(ok.stmts(), "y = 1");
    // Deep down, a repeat without its until is one error at the closer of the
    // if around it, with the repeat's own line; the rest closes as written.
    Parsed missing(nested_ifs(600, "repeat\ny = 1\n") + "z = 2\n");
    EXPECT_EQ(missing.errors, 1);
    EXPECT_EQ(missing.first_report(), "603:1: the repeat loop that starts at line 601 is missing its 'until'");
    EXPECT_EQ(missing.list.count, 2u);
    // An else deep inside a while inside an if ends the while's body, and the
    // if takes it.
    Parsed outer(nested_ifs(500, "if x then\nwhile x do\ny = 1\nelse\ny = 2\nend\n"));
    EXPECT_EQ(outer.errors, 1);
    EXPECT_EQ(outer.first_report(), "504:1: the while loop that starts at line 502 is missing its 'end'");
}

// ---- limits ---------------------------------------------------------------------

TEST(Parser, DeepNestingIsAnErrorNotACrash) {
    // Fifty times the limit of 1000 levels, so a parser that recursed once for each level without
    // counting would go very deep on the stack here.
    const int deep = 50000;
    const char* message =
        "this is nested too deeply -- statements, brackets, operators and types can nest at most 1000 levels; split "
        "it into smaller pieces";
    struct Case {
        std::string source;
    } cases[] = {
        {"x = " + std::string(deep, '(') + "1" + std::string(deep, ')')},
        {"x = " + std::string(deep, '-') + "1"},
        {"x = " + std::string(deep, '[') + std::string(deep, ']')},
        {"var p: " + std::string(deep, '*') + "i32"},
        {[] {
             std::string s;
             for (int i = 0; i < deep; i++) s += "if x then\n";
             for (int i = 0; i < deep; i++) s += "end\n";
             return s;
         }()},
        {[] {
             std::string s = "x = ";
             for (int i = 0; i < deep; i++) s += "f(";
             return s + std::string(deep, ')');
         }()},
    };
    for (const Case& c : cases) {
        // The line added at the end makes sure that recovery from the depth error doesn't produce
        // follow-up errors, neither from the thousands of closers left over nor from the statement
        // after them.
        Parsed p(c.source + "\ny = 1\n");
        // Labels a failure with the first 20 characters, since the source itself has tens of
        // thousands.
        EXPECT_EQ(p.errors, 1) << c.source.substr(0, 20);
        ASSERT_EQ(p.reports.size(), 1u) << c.source.substr(0, 20);
        EXPECT_EQ(p.reports[0].message, message);
    }
    // Just inside the limit parses.
    Parsed ok("x = " + std::string(990, '(') + "1" + std::string(990, ')'));
    EXPECT_EQ(ok.errors, 0) << ok.first_report();
    // Blocks count apart from expressions: 1000 of them, with an expression
    // about as deep as it may be inside, parse; a 1001st is one error at the
    // keyword that opens it, whatever follows.
    Parsed blocks(nested_ifs(1000, "x = " + std::string(990, '(') + "1" + std::string(990, ')') + "\n"));
    EXPECT_EQ(blocks.errors, 0) << blocks.first_report();
    // The opener follows 1000 lines of if and two spaces, hence the place 1001:3. The same error
    // must come from each kind of block.
    for (const char* opener : {"if x then\n", "while x do\n", "for i = 1, 2 do\n", "repeat\n", "choose x\n"}) {
        // The extra end and until are there to close the opener, whichever of the two it needs.
        // The other one is left over, and it must not be reported either.
        Parsed deeper(nested_ifs(1000, std::string("  ") + opener + "y = 1\n") + "end\nuntil x\n");
        EXPECT_EQ(deeper.errors, 1) << opener;
        EXPECT_EQ(deeper.first_report(), std::string("1001:3: ") + message) << opener;
    }
}

TEST(Parser, LongChainsParseAndFree) {
    // Operator chains and postfix chains are as deep as they are long but are
    // built without recursion; freeing and copying them must not recurse either.
    std::string sum = "x = a";
    for (int i = 0; i < 30000; i++) sum += " + a";
    std::string fields = "p";
    for (int i = 0; i < 30000; i++) fields += ".f";
    // The operator-assignment makes the parser copy its place, which here is a chain of 30000
    // field accesses. Freeing both chains happens when p goes out of scope at the end of the test.
    fields += " += 1";
    Parsed p(sum + "\n" + fields + "\n");
    EXPECT_EQ(p.errors, 0) << p.first_report();
    EXPECT_EQ(p.list.count, 2u);
}

// n items made by `item` from 0 to n - 1, separated by `sep`.
template <typename F>
std::string joined(int n, const char* sep, F item) {
    // The item function receives the index as text. The separator goes before each item but the
    // first, so none trails at the end, and n = 0 gives an empty string.
    std::string out;
    for (int i = 0; i < n; i++) out += (i ? sep : "") + item(std::to_string(i));
    return out;
}

TEST(Parser, ListsPastTheirFirstRoomKeepEveryItemInOrder) {
    // The parser gathers each list in a small buffer of its own that moves to
    // the heap as it fills; 20 items is well past that room for every list.
    const int n = 20;
    // Makes an item function that puts a prefix before the index, so name("a") turns 3 into a3.
    auto name = [](const char* prefix) { return [prefix](const std::string& i) { return prefix + i; }; };
    // Source and expected tree are built from the same items and differ in their separators and
    // wrapping, so a lost, doubled or swapped item shows up as a text difference. The if case
    // joins n - 1 elseif arms to its first arm, which again makes 20.
    struct Case {
        std::string source, tree;
    } cases[] = {
        {"f(" + joined(n, ", ", name("a")) + ")", "(call f " + joined(n, " ", name("a")) + ")"},
        {"f<" + joined(n, ", ", name("T")) + ">(x)", "(call f <" + joined(n, ",", name("T")) + "> x)"},
        {"x = [" + joined(n, ", ", name("a")) + "]", "x = [" + joined(n, " ", name("a")) + "]"},
        {"x = P(" + joined(n, ", ", [](const std::string& i) { return "f" + i + ": " + i; }) + ")",
         "x = (struct P " + joined(n, " ", [](const std::string& i) { return "f" + i + ":" + i; }) + ")"},
        {"while x do\n" + joined(n, "\n", [](const std::string& i) { return "g" + i + "()"; }) + "\nend",
         "while x do {" + joined(n, "; ", [](const std::string& i) { return "(call g" + i + ")"; }) + "}"},
        {"if c0 then y = 0 " + joined(n - 1, " ", [](const std::string& i) { return "elseif d" + i + " then y = " + i; }) +
             " end",
         "if c0 then {y = 0} " +
             joined(n - 1, " ", [](const std::string& i) { return "d" + i + " then {y = " + i + "}"; })},
        {"var v: M<" + joined(n, ", ", name("T")) + ">", "var v:M<" + joined(n, ",", name("T")) + ">"},
        {"var v: fn(" + joined(n, ", ", name("T")) + ")", "var v:fn(" + joined(n, ",", name("T")) + ")"},
    };
    for (const Case& c : cases) {
        Parsed p(c.source);
        EXPECT_EQ(p.errors, 0) << c.source << ": " << p.first_report();
        EXPECT_EQ(p.stmts(), c.tree) << c.source;
    }

    Parsed choose("choose x\n" + joined(n, "\n", [](const std::string& i) { return "is " + i + " then y = " + i; }) +
                  "\nend");
    ASSERT_EQ(choose.errors, 0) << choose.first_report();
    // Statement 0 of the block is the constant holding the subject; the chain of cases is
    // statement 1.
    const Stmt* chain = choose.stmt(0)->stmts[1];
    ASSERT_EQ(chain->arm_count, (size_t)n);
    // Each case compares the constant with its value, so the right operand of arm i must be the
    // number i.
    for (int i = 0; i < n; i++) EXPECT_EQ(expr_str(chain->arms[i].cond->right), std::to_string(i)) << i;

    // Gives a name with a type, such as p3: T3, which serves as a parameter and as a struct field
    // alike.
    auto param = [](const std::string& i) { return "p" + i + ": T" + i; };
    Parsed decls("fn f<" + joined(n, ", ", name("T")) + ">(" + joined(n, ", ", param) + ")\nendfn\n" +
                 "var h = fn(" + joined(n, ", ", param) + ")\nendfn\n" +
                 "struct S\n" + joined(n, "\n", param) + "\nendstruct\n" +
                 "enum E\n" + joined(n, "\n", name("V")) + "\nendenum\n" +
                 "interface I\nfn m(self, " + joined(n, ", ", param) + ")\nendinterface\n");
    ASSERT_EQ(decls.errors, 0) << decls.first_report();
    ASSERT_EQ(decls.list.count, 5u);
    Decl** d = decls.list.items;
    // The lambda is the initial value of the variable h; its parameters hang on a declaration of
    // its own.
    const Decl* lambda = d[1]->stmt->init->function_decl;
    // The counts are asserted before the loop below, which reads n entries from each of these
    // arrays.
    ASSERT_EQ(d[0]->type_param_count, (uint64_t)n);
    ASSERT_EQ(d[0]->param_count, (uint64_t)n);
    ASSERT_EQ(lambda->param_count, (uint64_t)n);
    ASSERT_EQ(d[2]->field_count, (uint64_t)n);
    ASSERT_EQ(d[3]->variant_count, (uint64_t)n);
    // One method gives two fields: the data pointer and the method itself, whose type starts with
    // *u8 for self and goes on with the 20 parameter types.
    ASSERT_EQ(d[4]->field_count, 2u);
    EXPECT_EQ(type_str(d[4]->fields[1].type), "fn(*u8," + joined(n, ",", name("T")) + ")");
    for (int i = 0; i < n; i++) {
        std::string k = std::to_string(i);
        EXPECT_EQ(d[0]->type_params[i], "T" + k);
        EXPECT_EQ(d[0]->params[i].name + (":" + type_str(d[0]->params[i].type)), "p" + k + ":T" + k);
        EXPECT_EQ(lambda->params[i].name + (":" + type_str(lambda->params[i].type)), "p" + k + ":T" + k);
        EXPECT_EQ(d[2]->fields[i].name + (":" + type_str(d[2]->fields[i].type)), "p" + k + ":T" + k);
        // No value is written in the enum, so variant i counts up to i, as in V3=3.
        EXPECT_EQ(d[3]->variants[i].name + ("=" + std::to_string(d[3]->variants[i].value)), "V" + k + "=" + k);
    }
}

TEST(Parser, EmptyListsKeepTheirArrayOrNone) {
    // Later stages rely on these: a call's arguments and a block's statements
    // (and an enum's variants) are an array even when empty; an empty array
    // literal, parameter list, field list or function-type parameter list is
    // no array at all.
    Parsed p("f()\nx = []\nwhile x do\nend\nfn g()\nendfn\nstruct S\nendstruct\nenum E\nendenum\nvar v: fn()\n"
             "var h = fn()\nendfn\n");
    ASSERT_EQ(p.errors, 0) << p.first_report();
    ASSERT_EQ(p.list.count, 8u);
    // The items follow the source: the call, the assignment, the while, the function g, the
    // struct, the enum, and the variables v and h.
    Decl** d = p.list.items;
    const ExprNode* call = d[0]->stmt->expr;
    EXPECT_EQ(call->arg_count, 0u);
    EXPECT_NE(call->args, nullptr);
    EXPECT_EQ(d[1]->stmt->value->element_count, 0u);
    EXPECT_EQ(d[1]->stmt->value->elements, nullptr);
    const Stmt* body = d[2]->stmt->body;
    EXPECT_EQ(body->stmt_count, 0u);
    EXPECT_NE(body->stmts, nullptr);
    EXPECT_EQ(d[3]->param_count, 0u);
    EXPECT_EQ(d[3]->params, nullptr);
    // The function has no parameters and so no parameter array, but its body is a block and
    // therefore does have a statement array.
    EXPECT_EQ(d[3]->body->stmt_count, 0u);
    EXPECT_NE(d[3]->body->stmts, nullptr);
    EXPECT_EQ(d[4]->field_count, 0u);
    EXPECT_EQ(d[4]->fields, nullptr);
    EXPECT_EQ(d[5]->variant_count, 0u);
    EXPECT_NE(d[5]->variants, nullptr);
    EXPECT_EQ(d[6]->stmt->decl_type->arg_count, 0u);
    EXPECT_EQ(d[6]->stmt->decl_type->args, nullptr);
    EXPECT_EQ(d[7]->stmt->init->function_decl->params, nullptr);
}

TEST(Parser, TooManyTopLevelItemsIsAnError) {
    // A million and one stray `end`s: each is one item (and one error); the
    // item past the limit is refused instead of being dropped silently.
    TokenList tokens;
    token_list_init(&tokens);
    // One item more than the parser accepts.
    const int items = PARSER_MAX_ITEMS + 1;
    // The tokens are built by hand, without a text to lex. Every token gets its own line number,
    // starting at 1.
    for (int i = 0; i < items; i++) token_list_push(&tokens, Token{TOK_END, nullptr, nullptr, 0, 0, 0, 0, i + 1, 1});
    char* empty = (char*)malloc(1);
    empty[0] = 0;
    // The list must close with an end-of-file token. Its text is an empty heap string that is
    // handed over to the list; the test doesn't free it itself.
    token_list_push(&tokens, Token{TOK_EOF, empty, nullptr, 0, 0, 0, 0, items + 1, 1});
    int reports = 0;
    std::string last;
    // The callback below is a lambda without captures, as a plain function pointer requires, so it
    // reaches the counter and the text through the data argument. It keeps just the latest
    // message, not a million of them.
    struct Seen {
        int* reports;
        std::string* last;
    } seen{&reports, &last};
    diag_set_callback(
        [](Severity, const char*, const char*, int32_t, int32_t, const char* message, void* data) {
            Seen* s = (Seen*)data;
            (*s->reports)++;
            *s->last = message;
        },
        &seen);
    Parser p;
    parser_init(&p, &tokens);
    DeclList list = parse_program(&p);
    diag_set_callback(nullptr, nullptr);
    // The first PARSER_MAX_ITEMS stray closers give one error each and the item after them gives
    // the limit error, which adds up to items. That the limit error came last is checked by the
    // text below.
    EXPECT_EQ(p.error_count, items);
    EXPECT_EQ(reports, items);
    EXPECT_EQ(last, "this file has more than 1000000 top-level declarations and statements -- split it into several "
                    "files");
    decl_list_free(&list);
    token_list_free(&tokens);
}

}  // namespace
