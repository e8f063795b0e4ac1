// Calls and built-ins, generic function instances, interface values and
// implicit conversion, closures, lambdas and methods, checked on small
// programs built from a compact bracketed notation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check_fixture.h"
#include "check/check_body.h"
#include "driver/driver.h"
#include "base/memory.h"

namespace {

// ---- a reader of types and expressions ---------------------------------------------
//
// Types: i32, *u8, [4]i32, []str, fn(i32): bool, closure(i32): i32, Box<i32>.
// Expressions: 5, 1.5, "text", true, name, Mod.f (a name), and lists:
//   (call F A...)  (. O field)  (& X)  (* X)  (- X)  ([] O I)  (as X T)
//   (+ A B) (< A B) ...  (lit Name f1 v1 ...)  (arr A...)
//   (fn (p:T ...) RESULT STMT...)   a closure literal; RESULT is a type or _
// Statements: (var x V) (var x:T V) (set T V) (ret V) (ret) (expr X), or an
// expression on its own.

struct Reader {
    // The cursor into text that the caller owns. Every read function leaves it just past what it
    // consumed, so the functions can be chained without passing positions around.
    const char* p;
    int line = 1;
};

// Only spaces and newlines count as blank. A tab would end up inside the next word or type name.
void skip(Reader* r) {
    while (*r->p == ' ' || *r->p == '\n') r->p++;
}

// Recursive descent on the first character: each prefix is consumed, then the rest is read as the
// inner type. For [3]*u8 the bracket branch reads 3, the star branch wraps, and the name branch
// returns u8, which gives an array of 3 pointers to u8.
TypeRef* read_type(Reader* r) {
    skip(r);
    if (*r->p == '*') {
        r->p++;
        return type_pointer(read_type(r), r->line, 1);
    }
    if (*r->p == '[') {
        r->p++;
        if (*r->p == ']') {
            r->p++;
            return type_slice(read_type(r), r->line, 1);
        }
        // strtoll moves the cursor itself through its end pointer, so after the 4 of [4]i32 it
        // stands on the closing bracket, which the next step passes over.
        long long n = strtoll(r->p, (char**)&r->p, 10);
        r->p++;
        return type_array(read_type(r), n, r->line, 1);
    }
    bool closure = strncmp(r->p, "closure(", 8) == 0;
    if (closure || strncmp(r->p, "fn(", 3) == 0) {
        // Both lengths include the opening parenthesis: 8 for closure( and 3 for fn(. The loop
        // below then starts at the first parameter, or at once at the closing parenthesis when
        // there is none.
        r->p += closure ? 8 : 3;
        std::vector<TypeRef*> params;
        skip(r);
        while (*r->p != ')') {
            params.push_back(read_type(r));
            skip(r);
            if (*r->p == ',') r->p++;
            skip(r);
        }
        r->p++;
        // Stays null when no colon follows, which is how a function type without a result is
        // passed on. The colon must touch the closing parenthesis, as in fn(i32):bool, because no
        // blanks are skipped before it.
        TypeRef* result = nullptr;
        if (*r->p == ':') {
            r->p++;
            result = read_type(r);
        }
        // The node gets its own heap array, since the vector dies when this function returns. An
        // empty parameter list is passed as null with a count of 0.
        TypeRef** array = params.empty() ? nullptr : (TypeRef**)xcalloc(params.size(), sizeof(TypeRef*));
        for (size_t i = 0; i < params.size(); i++) array[i] = params[i];
        TypeRef* t = type_fn(array, params.size(), result, r->line, 1);
        // Function and closure types are built by the same constructor and differ only in this
        // flag, so it has to be set before the type is handed out.
        t->is_closure = closure;
        return t;
    }
    // A name runs up to a blank, a comma, a closing parenthesis or an angle bracket. The test for
    // the terminating zero comes first because strchr also finds that zero in its list and would
    // return a match for it.
    const char* start = r->p;
    while (*r->p && !strchr(" ,)<>\n", *r->p)) r->p++;
    std::string name(start, r->p);
    TypeRef* t = type_named(name.c_str(), r->line, 1);
    if (*r->p == '<') {
        r->p++;
        std::vector<TypeRef*> args;
        while (*r->p != '>') {
            args.push_back(read_type(r));
            skip(r);
            if (*r->p == ',') r->p++;
        }
        r->p++;
        // The type arguments are attached after the named type has been made. Box<i32, i64> gives
        // a type named Box with two arguments, and a name with no angle bracket keeps whatever
        // type_named set up.
        t->args = (TypeRef**)xcalloc(args.size(), sizeof(TypeRef*));
        for (size_t i = 0; i < args.size(); i++) t->args[i] = args[i];
        t->arg_count = args.size();
    }
    return t;
}

// Reads one type from the start of the text and ignores anything after it.
TypeRef* ty(const char* text) {
    Reader r{text};
    return read_type(&r);
}

// The word ends at a blank or a parenthesis only. Dots stay inside, so Mod.f is one name, and so
// do colons, which is why names followed by a type are scanned by hand elsewhere.
std::string read_word(Reader* r) {
    skip(r);
    const char* start = r->p;
    while (*r->p && !strchr(" ()\n", *r->p)) r->p++;
    return std::string(start, r->p);
}

ExprNode* read_expr(Reader* r);
Stmt* read_stmt(Reader* r);

// Reads expressions up to the closing parenthesis of the surrounding list and consumes it. The
// text must be balanced, since nothing but that parenthesis ends the loop.
std::vector<ExprNode*> read_exprs(Reader* r) {
    std::vector<ExprNode*> out;
    for (skip(r); *r->p != ')'; skip(r)) out.push_back(read_expr(r));
    r->p++;
    return out;
}

template <typename T>
T* array_of(const std::vector<T>& items) {
    // At least one element is allocated, so the result points to real storage even for an empty
    // list. Callers that want null for an empty list test for that themselves.
    T* a = (T*)xcalloc(items.size() ? items.size() : 1, sizeof(T));
    for (size_t i = 0; i < items.size(); i++) a[i] = items[i];
    return a;
}

Stmt* block_of(const std::vector<Stmt*>& stmts, int line) {
    return stmt_block(stmts.empty() ? nullptr : array_of(stmts), stmts.size(), line, 1);
}

// The two-operand forms. The whole head word is compared, so && is never mistaken for the address
// form &, which read_list handles before it looks here.
const struct {
    const char* text;
    Operator op;
} operators[] = {{"+", OP_ADD}, {"-", OP_SUB}, {"==", OP_EQ}, {"<", OP_LT}, {"&&", OP_AND}};

// Called with the opening parenthesis already consumed. The head word picks the form, and every
// known form consumes its own closing parenthesis, so the caller continues right behind the list.
ExprNode* read_list(Reader* r) {
    int line = r->line;
    std::string head = read_word(r);
    if (head == "call") {
        ExprNode* callee = read_expr(r);
        std::vector<ExprNode*> args = read_exprs(r);
        return expr_call(callee, args.empty() ? nullptr : array_of(args), args.size(), line, 1);
    }
    if (head == ".") {
        ExprNode* object = read_expr(r);
        std::string field = read_word(r);
        skip(r);
        r->p++;
        return expr_field(object, field.c_str(), line, 1);
    }
    if (head == "[]") {
        ExprNode* object = read_expr(r);
        ExprNode* index = read_expr(r);
        skip(r);
        r->p++;
        return expr_index(object, index, line, 1);
    }
    if (head == "as") {
        ExprNode* value = read_expr(r);
        TypeRef* t = read_type(r);
        skip(r);
        r->p++;
        return expr_cast(value, t, line, 1);
    }
    if (head == "lit") {
        std::string name = read_word(r);
        std::vector<StructInit> inits;
        for (skip(r); *r->p != ')'; skip(r)) {
            std::string field = read_word(r);
            // Elements of a braced list are evaluated from left to right, so the field name is
            // copied before read_expr moves on to the value. The copy is needed because field is
            // gone after this round of the loop.
            inits.push_back({xstrdup(field.c_str()), read_expr(r)});
        }
        r->p++;
        return expr_struct_literal(name.c_str(), array_of(inits), inits.size(), line, 1);
    }
    if (head == "arr") {
        std::vector<ExprNode*> items = read_exprs(r);
        return expr_array_literal(array_of(items), items.size(), line, 1);
    }
    if (head == "fn") {
        skip(r);
        r->p++;   // '('
        std::vector<Param> params;
        for (skip(r); *r->p != ')'; skip(r)) {
            // The parameter name is everything up to the colon and its type follows directly, so
            // x:i32 gives the name x and the type i32. A parameter without a colon can't be
            // written here.
            const char* start = r->p;
            while (*r->p != ':') r->p++;
            Param p;
            p.name = xstrndup(start, (size_t)(r->p - start));
            r->p++;
            p.type = read_type(r);
            params.push_back(p);
        }
        r->p++;
        skip(r);
        TypeRef* result;
        // An underscore asks the checker to infer the result type. It has to be told apart before
        // read_type, which would take it for a type named _.
        if (*r->p == '_') {
            r->p++;
            result = type_inferred(line, 1);
        } else {
            result = read_type(r);
        }
        std::vector<Stmt*> body;
        for (skip(r); *r->p != ')'; skip(r)) body.push_back(read_stmt(r));
        r->p++;
        // The literal is wrapped in a function declaration with an empty name. Parameters are null
        // when there are none, and a literal has no type parameters, hence the null and 0.
        Decl* d = decl_fn("", params.empty() ? nullptr : array_of(params), params.size(), result, block_of(body, line),
                          nullptr, 0, line, 1);
        return expr_closure(d, line, 1);
    }
    if (head == "&" || head == "*") {
        ExprNode* operand = read_expr(r);
        skip(r);
        r->p++;
        return expr_unary(head == "&" ? OP_ADDR : OP_DEREF, operand, line, 1);
    }
    for (const auto& o : operators) {
        if (head != o.text) continue;
        ExprNode* a = read_expr(r);
        skip(r);
        // A closing parenthesis after the first operand means there is only one, and the result is
        // a negation. So (- x) negates x, while (- x y) goes on to read y and subtracts.
        if (*r->p == ')') {
            r->p++;
            return expr_unary(OP_NEG, a, line, 1);
        }
        ExprNode* b = read_expr(r);
        skip(r);
        r->p++;
        return expr_binary(o.op, a, b, line, 1);
    }
    ADD_FAILURE() << "unknown form " << head;
    return expr_int(0, line, 1);
}

ExprNode* read_expr(Reader* r) {
    skip(r);
    int line = r->line;
    if (*r->p == '(') {
        r->p++;
        return read_list(r);
    }
    if (*r->p == '"') {
        // The string runs to the next quote with no escapes, so it can't contain a quote itself.
        // Its length is passed along because the bytes in the source text are followed by the
        // quote, not by a terminating zero.
        const char* start = ++r->p;
        while (*r->p != '"') r->p++;
        ExprNode* e = expr_string(start, (uint64_t)(r->p - start), line, 1);
        r->p++;
        return e;
    }
    std::string word = read_word(r);
    // Only a leading digit makes a number, and a dot in it makes it a float: 5 is an integer, 1.5
    // a float. A word such as -5 would become an identifier, so negative values are written (- 5).
    if (isdigit((unsigned char)word[0])) {
        if (word.find('.') != std::string::npos) return expr_float(strtod(word.c_str(), nullptr), line, 1);
        return expr_int(strtoll(word.c_str(), nullptr, 10), line, 1);
    }
    if (word == "true" || word == "false") return expr_bool(word == "true", line, 1);
    return expr_ident(word.c_str(), line, 1);
}

// Tries the statement heads first and falls back to an expression. Every branch consumes the
// closing parenthesis of its statement, so a body can be read by calling this repeatedly.
Stmt* read_stmt(Reader* r) {
    skip(r);
    int line = r->line;
    // Remembers the opening parenthesis, because the head word must be read before it is known
    // whether this is a statement at all.
    const char* save = r->p;
    if (*r->p == '(') {
        r->p++;
        std::string head = read_word(r);
        if (head == "var") {
            skip(r);
            const char* start = r->p;
            while (*r->p != ' ' && *r->p != ':') r->p++;
            std::string name(start, r->p);
            TypeRef* t;
            if (*r->p == ':') {
                r->p++;
                t = read_type(r);
            } else {
                t = type_inferred(line, 1);
            }
            ExprNode* init = read_expr(r);
            skip(r);
            r->p++;
            return stmt_var(name.c_str(), t, init, 0, line, 1);
        }
        if (head == "set") {
            ExprNode* target = read_expr(r);
            ExprNode* value = read_expr(r);
            skip(r);
            r->p++;
            return stmt_assign(target, value, line, 1);
        }
        if (head == "ret") {
            skip(r);
            // A closing parenthesis right after the head is the bare (ret). It leaves the value
            // null rather than trying to read an expression from it.
            ExprNode* value = *r->p == ')' ? nullptr : read_expr(r);
            skip(r);
            r->p++;
            return stmt_return(value, line, 1);
        }
        if (head == "expr") {
            ExprNode* e = read_expr(r);
            skip(r);
            r->p++;
            return stmt_expr(e, line, 1);
        }
        // The head belongs to an expression such as (call f 1). Going back to its parenthesis lets
        // read_expr read the whole list again from the start.
        r->p = save;
    }
    return stmt_expr(read_expr(r), line, 1);
}

// ---- collected diagnostics ---------------------------------------------------------

using Report = CheckReport;

// ---- the fixture -----------------------------------------------------------------------

class CallCheck : public CheckerTest {
protected:

    // fn NAME(p: T, ...): RESULT, the body a list of statements ("" for none).
    Decl* fn(const char* name, std::vector<const char*> params, const char* result, const char* body,
             std::vector<const char*> type_params = {}) {
        std::vector<Param> ps;
        for (const char* p : params) {
            // The split is at the first colon, so colons inside the type survive:
            // f:closure(i32):i32 gives the name f and the type closure(i32):i32.
            const char* colon = strchr(p, ':');
            ps.push_back({xstrndup(p, (size_t)(colon - p)), ty(colon + 1)});
        }
        Reader r{body};
        std::vector<Stmt*> stmts;
        // Statements follow one another with no separator until the text ends, so an empty body
        // text gives an empty block.
        for (skip(&r); *r.p; skip(&r)) stmts.push_back(read_stmt(&r));
        char** tps = type_params.empty() ? nullptr : (char**)xcalloc(type_params.size(), sizeof(char*));
        for (size_t i = 0; i < type_params.size(); i++) tps[i] = xstrdup(type_params[i]);
        // A null result text leaves the result type to be inferred by the checker. The texts are
        // parsed here and now, and the finished declaration is added to the program in the order
        // the test calls these helpers.
        Decl* d = decl_fn(name, ps.empty() ? nullptr : array_of(ps), ps.size(), result ? ty(result) : type_inferred(1, 1),
                          block_of(stmts, 1), tps, type_params.size(), 1, 1);
        decl_list_push(&decls, d);
        return d;
    }
    Decl* structure(const char* name, std::vector<const char*> fields, bool interface = false) {
        std::vector<Param> fs;
        for (const char* f : fields) {
            const char* colon = strchr(f, ':');
            fs.push_back({xstrndup(f, (size_t)(colon - f)), ty(colon + 1)});
        }
        Decl* d = decl_struct(name, fs.empty() ? nullptr : array_of(fs), fs.size(), 1, 1);
        // An interface is declared like a struct and marked by this flag. Its fields are then a
        // self pointer followed by one function type per method, as in the Shape declaration
        // further down.
        d->is_interface = interface;
        decl_list_push(&decls, d);
        return d;
    }
    // A top-level statement.
    Stmt* top(const char* text) {
        // The statement is both added to the program and returned. Because the checker rewrites
        // the tree in place, a test can keep this pointer, call run, and then look at what its
        // statement has become.
        Reader r{text};
        Stmt* s = read_stmt(&r);
        decl_list_push(&decls, decl_stmt(s));
        return s;
    }
    void run() {
        // The built-ins have to be known before the program is checked, or calls such as alloc or
        // print_i32 would be unknown functions. Settings on the checker, such as the target, must
        // be made before run for the same reason.
        checker_register_builtins(&checker);
        check_program(&checker, &decls);
    }

    // Error messages in the order they were reported. Notes are filtered out by their kind, so
    // tests that count errors aren't disturbed by the explanations that follow an error.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const Report& r : reports)
            if (r.severity == 1 && r.kind != "note") out.push_back(r.message);
        return out;
    }
    // Looks in the program's own declaration list, to which the checker adds the functions it
    // makes. After run this therefore also finds generic instances, lifted lambdas and thunks.
    bool has_fn(const char* name) const {
        for (uint64_t i = 0; i < decls.count; i++)
            if (decls.items[i]->kind == DECL_FN && strcmp(decls.items[i]->name, name) == 0) return true;
        return false;
    }
    // Counts by prefix, so a test can show that a generated function exists once however often it
    // was needed. The prefix must be narrow enough: id__ matches id__i32 and id__f64, but not the
    // template id.
    int count_fns(const char* prefix) const {
        int n = 0;
        for (uint64_t i = 0; i < decls.count; i++)
            if (decls.items[i]->kind == DECL_FN && strncmp(decls.items[i]->name, prefix, strlen(prefix)) == 0) n++;
        return n;
    }
    // Returns the first declaration of any kind with that name, or null. Entries without a name
    // are passed over before the comparison, since strcmp can't take null.
    const Decl* find_decl(const char* name) const {
        for (uint64_t i = 0; i < decls.count; i++)
            if (decls.items[i]->name && strcmp(decls.items[i]->name, name) == 0) return decls.items[i];
        return nullptr;
    }
};

// The checker's own spelling of a type, as its messages show it. Comparing this text is shorter
// than walking a nested type by hand.
std::string spelled(const TypeRef* t) {
    char buffer[256];
    check_type_text(t, buffer, sizeof buffer);
    return buffer;
}

// The expression of a top-level `var` or expression statement.
ExprNode* value_of(Stmt* s) { return s->kind == STMT_VAR ? s->init : s->expr; }

bool contains(const std::vector<std::string>& list, const std::string& text) {
    for (const std::string& s : list)
        if (s.find(text) != std::string::npos) return true;
    return false;
}

// ---- calls by name, function values and closures -------------------------------------------

TEST_F(CallCheck, WrongArgumentCountStillChecksEveryArgument) {
    // One parameter but two arguments, the second undeclared. Both faults must be reported, so a
    // wrong count may not cut short the checking of the arguments, and the call ends up with the
    // error type.
    fn("f", {"a:i32"}, "i32", "(ret a)");
    Stmt* s = top("(call f 1 nope)");
    run();
    ASSERT_EQ(errors().size(), 2u);
    EXPECT_TRUE(contains(errors(), "undeclared variable 'nope'"));
    EXPECT_TRUE(contains(errors(), "'f' expects 1 argument(s), got 2"));
    EXPECT_EQ(value_of(s)->type->kind, TYPE_ERROR);
}

TEST_F(CallCheck, ArgumentsAreConvertedOrReportedWithTheirPosition) {
    fn("sum", {"xs:[]i32", "n:i64"}, "i64", "(ret n)");
    top("(var a:[3]i32 (arr 1 2 3))");
    top("(var k:i32 1)");
    Stmt* good = top("(call sum a 5)");
    Stmt* bad = top("(call sum a k)");
    run();
    ASSERT_EQ(errors().size(), 1u);
    // The first 48 characters reach up to and including the blank after i32. What the message says
    // after that is left open.
    EXPECT_EQ(errors()[0].substr(0, 48), "argument 2 to 'sum' should be i64, but it's i32 ");
    ExprNode* call = value_of(good);
    EXPECT_EQ(spelled(call->type), "i64");
    EXPECT_EQ(call->args[0]->kind, EXPR_CONVERT);   // [3]i32 -> []i32
    EXPECT_EQ(spelled(call->args[0]->type), "[]i32");
    EXPECT_EQ(value_of(bad)->args[1]->kind, EXPR_IDENT);   // i32 is never widened by itself
    EXPECT_EQ(value_of(bad)->type->kind, TYPE_ERROR);
}

// A closure call add(2) is rewritten to call the closure's call field with its self field put in
// front, so the tree holds two arguments. The error for the call without arguments must still
// count as the programmer does: 1 expected, 0 given.
TEST_F(CallCheck, ClosureCallsHideTheirSelfArgument) {
    fn("main", {}, "i32",
       "(var add:closure(i32):i32 (fn (x:i32) i32 (ret x)))"
       "(var r:i32 (call add 2))"
       "(expr (call add))"
       "(ret r)");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"this function takes 1 argument, but 0 were given"});
    const Decl* main_fn = find_decl("main");
    ExprNode* call = main_fn->body->stmts[1]->init;
    ASSERT_EQ(call->callee->kind, EXPR_FIELD);
    EXPECT_STREQ(call->callee->field_name, "call");
    ASSERT_EQ(call->arg_count, 2u);
    EXPECT_STREQ(call->args[0]->field_name, "self");
    EXPECT_EQ(spelled(call->type), "i32");
}

// The rewritten closure call names the closure twice, once for its code and once for self. An
// index that contains a call would then run pick twice, so it is refused with advice to use a
// variable. Calling the result of make directly is refused with another message.
TEST_F(CallCheck, ClosureCallsThatWouldEvaluateTwiceAreRefused) {
    fn("pick", {}, "i32", "(ret 0)");
    fn("make", {}, "closure(i32):i32", "(ret (fn (x:i32) i32 (ret x)))");
    fn("main", {}, "i32",
       "(var fs:[2]closure(i32):i32 (arr (call make) (call make)))"
       "(expr (call ([] fs (call pick)) 1))"
       "(expr (call (call make) 1))"
       "(ret 0)");
    run();
    ASSERT_EQ(errors().size(), 2u);
    EXPECT_EQ(errors()[0], "put this closure in a variable first, then call it");
    EXPECT_EQ(errors()[1].rfind("this can't be called: it's ", 0), 0u);
}

// Three ways to miss: a name that exists inside a module gets a suggestion, a built-in written
// with a module prefix is told to drop it, and a name that resembles nothing gets the bare
// message.
TEST_F(CallCheck, UnknownFunctionsSuggestTheModuleFunction) {
    fn("geo.area", {}, "i32", "(ret 1)");
    top("(call area)");
    top("(call io.print_i32 1)");
    top("(call nothing_like_it)");
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "unknown function 'area' -- did you mean geo.area?",
                            "'print_i32' isn't part of 'io' -- it's built into the language, so call it without the "
                            "prefix: print_i32(...)",
                            "unknown function 'nothing_like_it'",
                        }));
}

TEST_F(CallCheck, ExplicitTypeArgumentsOnAPlainFunction) {
    fn("f", {}, "i32", "(ret 1)");
    Stmt* s = top("(call f)");
    // The notation has no form for explicit type arguments on a call, so the single i32 is planted
    // in the tree before run.
    value_of(s)->type_args = (TypeRef**)xcalloc(1, sizeof(TypeRef*));
    value_of(s)->type_args[0] = ty("i32");
    value_of(s)->type_arg_count = 1;
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"'f' isn't generic -- it takes no type arguments (<...>)"});
}

// ---- built-ins checked by hand --------------------------------------------------------------

struct BuiltinCase {
    // A call in the bracketed notation, free to use the variables p, pp, w, big and cell that the
    // test declares before it.
    const char* call;
    // Compared as a prefix of the one reported message, so longer messages may be shortened in the
    // table.
    const char* error;    // "" when the call is fine
    // When both this and the error are empty, the call must be accepted and its type left as
    // inferred. The atomic_store row is such a case.
    const char* result;   // the call's type when fine
};

TEST_F(CallCheck, HandCheckedBuiltins) {
    // Literals adapt to the other operand while typed variables don't: wrap_add of 1 and big is a
    // u64, but bit_xor of big and w is refused because w is an i32. A shift only takes its type
    // from the left side, so big shifted by w is a u64.
    const BuiltinCase cases[] = {
        {"(call syscall3 1 2)", "'syscall3' takes 4 arguments (the syscall number, then 3 parameters)", ""},
        {"(call syscall0)", "'syscall0' takes 1 argument (the syscall number, then 0 parameters)", ""},
        {"(call syscall1 60 p)", "", "i64"},
        {"(call syscall1 60 true)",
         "argument 2 to 'syscall1' must be an integer or a pointer (it becomes a raw register value)", ""},
        {"(call port_out8 70000 1)", "x86 I/O ports go from 0 to 65535 -- 70000 isn't one", ""},
        {"(call port_in16 p)", "the port given to 'port_in16' must be an integer (0 to 65535)", ""},
        {"(call peek32 p)", "", "u32"},
        {"(call peek8 true)", "the address given to 'peek8' must be an integer or a pointer", ""},
        {"(call poke16 p 300)", "", "void"},
        {"(call poke8 p w)", "the value given to 'poke8' should be u8, but it's i32", ""},
        {"(call peek64)", "'peek64' takes 1 argument", ""},
        {"(call asm_bytes 144 256)",
         "argument 2 to 'asm_bytes' must be a plain number from 0 to 255 (a literal instruction byte, not a computed "
         "value)",
         ""},
        {"(call asm_bytes w)",
         "argument 1 to 'asm_bytes' must be a plain number from 0 to 255 (a literal instruction byte, not a computed "
         "value)",
         ""},
        {"(call asm_bytes)", "", "void"},
        {"(call asm w)", "'asm' takes exactly one literal string of assembly text", ""},
        {"(call asm \"nop\")", "", "void"},
        {"(call bit_not big)", "", "u64"},
        {"(call bit_not true)", "'bit_not' works on integers only", ""},
        {"(call shift_left big w)", "", "u64"},
        {"(call wrap_add 1 big)", "", "u64"},
        {"(call bit_xor big w)", "'bit_xor' needs two integers of the same type", ""},
        {"(call wrap_mul 1)", "'wrap_mul' takes 2 arguments", ""},
        {"(call atomic_add pp big)", "'atomic_add' works through a pointer to an integer -- this is **u8", ""},
        {"(call atomic_swap pp p)", "", "*u8"},
        {"(call atomic_load cell)", "", "u64"},
        {"(call atomic_store cell 5)", "", ""},
        {"(call atomic_compare_swap cell 1 2)", "", "bool"},
        {"(call atomic_load w)", "'atomic_load' works through a pointer to an integer or a pointer -- this is i32", ""},
        {"(call atomic_store cell w)", "argument 2 to 'atomic_store' should be u64, but it's i32", ""},
        {"(call embed w)", "embed takes one file name, written out in quotes: embed(\"logo.png\")", ""},
        {"(call embed \"no-such-file.bin\")", "can't read 'no-such-file.bin' to embed it (looked for no-such-file.bin)",
         ""},
        {"(call boot_magic)", "'boot_magic' is for the freestanding targets: it's what the loader handed the program "
                              "when it started",
         ""},
    };
    for (const BuiltinCase& k : cases) {
        SCOPED_TRACE(k.call);
        // Each row needs a fresh checker and an empty program, or errors and declarations from
        // earlier rows would leak in. The framework has already run SetUp once and will run
        // TearDown at the end, so tearing down first keeps the two paired.
        TearDown();
        SetUp();
        top("(var p:*u8 (call alloc 8))");
        top("(var pp:**u8 (& p))");
        top("(var w:i32 7)");
        top("(var big:u64 7)");
        top("(var cell:*u64 (as p *u64))");
        Stmt* s = top(k.call);
        run();
        std::vector<std::string> e = errors();
        if (*k.error) {
            ASSERT_EQ(e.size(), 1u) << testing::PrintToString(e);
            EXPECT_EQ(e[0].substr(0, strlen(k.error)), k.error);
        } else {
            EXPECT_EQ(e, std::vector<std::string>{});
            ExprNode* call = value_of(s);
            if (*k.result)
                EXPECT_EQ(spelled(call->type), k.result);
            else
                EXPECT_EQ(call->type->kind, TYPE_INFERRED);
        }
    }
}

TEST_F(CallCheck, Poke8OfALiteralTooBigForU8IsRefusedByTheLiteral) {
    top("(var p:*u8 (call alloc 8))");
    Stmt* s = top("(call poke8 p 300)");
    run();
    ASSERT_EQ(errors().size(), 1u);
    // 300 doesn't fit in a u8, which ends at 255. The wording belongs to the literal check rather
    // than to poke8, so only the number is looked for, whereas the table above fixes poke8's own
    // message for a typed variable.
    EXPECT_NE(errors()[0].find("300"), std::string::npos);
    EXPECT_EQ(value_of(s)->type->kind, TYPE_ERROR);
}

TEST_F(CallCheck, EmbedReadsBesideTheMainSource) {
    std::string folder = std::string(CORVC_SOURCE_DIR) + "/tests/unit";
    std::string main_path = folder + "/main.cv";
    // The checker only borrows this pointer, so the string it points into is a local that lives
    // until the test ends.
    checker.main_path = main_path.c_str();
    Stmt* s = top("(call embed \"check_call_test.cpp\")");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(spelled(value_of(s)->type), "[]u8");
    // After checking, the call's argument holds the resolved path instead of the name as written,
    // which shows that the folder was taken from main_path.
    EXPECT_EQ(std::string((const char*)value_of(s)->args[0]->string_bytes), folder + "/check_call_test.cpp");
}

TEST_F(CallCheck, FreestandingTargetRefusesWhatNeedsAnOperatingSystem) {
    checker.target.freestanding = 1;
    top("(call print_i32 1)");
    top("(call arg_count)");
    top("(call syscall0 60)");
    Stmt* lib = top("(call print_i32 2)");
    // The declaration just added is marked as coming from another file. Its print_i32 call must
    // bring no error, so four calls give only three errors.
    decls.items[decls.count - 1]->file = "lib.cvh";
    (void)lib;
    run();
    std::vector<std::string> e = errors();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].rfind("'print_i32' needs somewhere to write, and a freestanding program decides that itself", 0), 0u);
    EXPECT_EQ(e[1].rfind("'arg_count' needs an operating system", 0), 0u);
    EXPECT_EQ(e[2], "'syscall0' calls into Linux -- a freestanding program has no operating system to call");
}

TEST_F(CallCheck, ThreadsNeedA64BitOperatingSystem) {
    checker.target.pointer_bits = 32;
    top("(call thread_wait 1)");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "'thread_wait': threads are for 64-bit Linux and Windows programs so far (this is a 32-bit "
                            "target)"});
}

// ---- generic functions ----------------------------------------------------------------------

TEST_F(CallCheck, GenericInstancesAreMadeOncePerTypeArgumentList) {
    fn("id", {"x:T"}, "T", "(ret x)", {"T"});
    fn("pair", {"a:A", "b:B"}, "A", "(ret a)", {"A", "B"});
    top("(var a:i32 (call id 5))");
    top("(var b:u8 (call id 5))");
    top("(var c:f64 (call id 1.5))");
    top("(var d:i32 (call id a))");
    Stmt* p = top("(call pair 1 \"s\")");
    run();
    EXPECT_EQ(errors().size(), 1u);   // b: id__i32 gives an i32, not a u8
    EXPECT_TRUE(has_fn("id__i32"));
    EXPECT_TRUE(has_fn("id__f64"));
    EXPECT_EQ(count_fns("id__"), 2);
    EXPECT_STREQ(value_of(p)->callee->name, "pair__i32__str");
    EXPECT_STREQ(find_decl("pair__i32__str")->instance_name, "pair<i32, str>");
}

// zero has no parameters to infer T from. The declared type of a supplies i64, while the bare call
// has no expected type and is the one that must be reported.
TEST_F(CallCheck, TypeParametersOnlyInTheResultComeFromTheExpectedType) {
    fn("zero", {}, "T", "(ret (as 0 T))", {"T"});
    top("(var a:i64 (call zero))");
    top("(call zero)");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "cannot work out what 'T' should be for this call to 'zero' -- no argument's type matches "
                            "a parameter that uses 'T'"});
    EXPECT_TRUE(has_fn("zero__i64"));
}

TEST_F(CallCheck, RunawayGenericRecursionStops) {
    // Each call wraps its argument in a one-element array, so T goes from i32 to [1]i32 to
    // [1][1]i32 and never repeats. Finding an existing instance can't end this; the checker has to
    // stop it, and with a single error.
    fn("grow", {"x:T"}, "i32", "(ret (call grow (arr x)))", {"T"});
    top("(call grow 1)");
    run();
    std::vector<std::string> e = errors();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].rfind("'grow' keeps instantiating itself with bigger and bigger types", 0), 0u);
}

TEST_F(CallCheck, InstanceNamesMayNotClashWithProgramFunctions) {
    fn("id", {"x:T"}, "T", "(ret x)", {"T"});
    // An ordinary function that already has the name the instance for i32 would get. Without the
    // error the program would hold two functions called id__i32.
    fn("id__i32", {"x:i32"}, "i32", "(ret x)");
    top("(call id 1)");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "using 'id' with this type needs an internal function named 'id__i32', but a function "
                            "with that name already exists -- rename it"});
}

// a<i32, i64> and a__i32<i64> need the same internal name: the cache tells
// them apart, so the second is refused at each use and the first is reused.
TEST_F(CallCheck, InstancesOfTwoTemplatesMayNotShareAName) {
    fn("a", {"x:T", "y:U"}, "i32", "(ret 1)", {"T", "U"});
    fn("a__i32", {"x:T"}, "i32", "(ret 2)", {"T"});
    top("(call a 1 (as 2 i64))");
    top("(call a__i32 (as 3 i64))");
    top("(call a 4 (as 5 i64))");
    top("(call a__i32 (as 6 i64))");
    run();
    // Both names come out the same: a with __i32 and __i64 appended, and a__i32 with __i64
    // appended. The error is expected twice because the second and fourth calls each ask for the
    // refused instance.
    std::string clash = "using 'a__i32' with this type needs an internal function named 'a__i32__i64', but a "
                        "function with that name already exists -- rename it";
    EXPECT_EQ(errors(), (std::vector<std::string>{clash, clash}));
    EXPECT_EQ(count_fns("a__i32__i64"), 1);
}

TEST_F(CallCheck, ErrorsInAGenericBodyEndWithANoteThroughTheReporter) {
    fn("bad", {"x:T"}, "T", "(expr (call print_str x))(ret x)", {"T"});
    top("(call bad 1)");
    top("(call bad 2)");
    top("(call bad true)");
    run();
    // The calls with 1 and 2 share the instance for i32, whose body is checked once, and true
    // needs another for bool. That makes two errors from three calls, each followed by a note
    // naming the type behind it.
    EXPECT_EQ(errors().size(), 2u);   // once per instance
    std::vector<std::string> notes;
    for (const Report& r : reports)
        if (r.kind == "note") notes.push_back(r.message);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "the error(s) above happened while using 'bad' with T = i32",
                         "the error(s) above happened while using 'bad' with T = bool",
                     }));
}

// ---- interfaces -----------------------------------------------------------------------------

class InterfaceCheck : public CallCheck {
protected:
    void SetUp() override {
        // The base class must set up the empty program first, since everything below is added to
        // it. Sq fits Shape, Tri has the method but takes itself by value, Dot has no method, and
        // n isn't a struct, so the tests can pick the case they need by variable.
        CallCheck::SetUp();
        structure("Shape", {"self:*u8", "area:fn(*u8):i32"}, true);
        structure("Sq", {"side:i32"});
        structure("Tri", {"base:i32"});
        structure("Dot", {"x:i32"});
        fn("Sq.area", {"s:*Sq"}, "i32", "(ret (. s side))");
        fn("Tri.area", {"t:Tri"}, "i32", "(ret 0)");
        fn("measure", {"s:Shape"}, "i32", "(ret (call (. s area)))");
        top("(var q:Sq (lit Sq side 3))");
        top("(var t:Tri (lit Tri base 3))");
        top("(var d:Dot (lit Dot x 3))");
        top("(var n:i32 3)");
    }
};

TEST_F(InterfaceCheck, PointersToStructsWithMatchingMethodsConvert) {
    Stmt* s = top("(call measure (& q))");
    top("(call measure (& q))");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // The pointer argument has been replaced by a Shape literal, with the object first and then
    // one function for each method. That function is generated for the pair of Shape and Sq, so
    // the second conversion must find the existing one.
    ExprNode* value = value_of(s)->args[0];
    ASSERT_EQ(value->kind, EXPR_STRUCT_LITERAL);
    EXPECT_STREQ(value->type_name, "Shape");
    ASSERT_EQ(value->init_count, 2u);
    EXPECT_STREQ(value->inits[1].value->name, "__Shape__Sq__area__");
    EXPECT_EQ(count_fns("__Shape__Sq__area"), 1);
}

TEST_F(InterfaceCheck, MissingOrMismatchedMethodsAreReported) {
    top("(call measure (& t))");
    top("(call measure (& d))");
    top("(call measure (& n))");
    run();
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Tri's method 'area' doesn't match Shape's -- it must take the same parameters after self, "
                            "and return the same thing",
                            "Dot has no method 'area', so it can't be a Shape (it needs fn Dot.area(self, ...))",
                            "i32 has no methods, so it can't be a Shape",
                        }));
}

TEST_F(InterfaceCheck, MethodCallsThroughInterfacesPassSelf) {
    // make calls itself without end, which does no harm because the program is only checked, never
    // run. It merely provides an expression of type Shape that contains a call.
    fn("make", {}, "Shape", "(ret (call make))");
    fn("main", {}, "i32",
       "(var sh:Shape (& q))"
       "(var a:i32 (call (. sh area)))"
       "(expr (call (. (call make) area)))"
       "(ret a)");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{"put this Shape in a variable first, then call its method 'area'"});
    ExprNode* call = find_decl("main")->body->stmts[1]->init;
    // The call was written without arguments, so the single one here is the self field the checker
    // added. As self is read from the same value as the method, a value that comes from a call has
    // to go into a variable first.
    ASSERT_EQ(call->arg_count, 1u);
    EXPECT_STREQ(call->args[0]->field_name, "self");
    EXPECT_EQ(spelled(call->type), "i32");
}

// ---- methods --------------------------------------------------------------------------------

TEST_F(CallCheck, MethodCallsPassTheAddressOfTheirValue) {
    structure("Vec", {"n:i32"});
    fn("Vec.len", {"v:*Vec"}, "i32", "(ret (. v n))");
    fn("Vec.new", {}, "Vec", "(ret (lit Vec n 0))");
    fn("main", {}, "i32",
       "(var v:Vec (call (. Vec new)))"
       "(var p:*Vec (& v))"
       "(var a:i32 (call (. v len)))"
       "(var b:i32 (call (. p len)))"
       "(expr (call (. (call (. Vec new)) len)))"
       "(ret (+ a b))");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "'Vec.len' is called on the value itself (its self is a pointer to it) -- put this value "
                            "in a variable first"});
    const Decl* main_fn = find_decl("main");
    ExprNode* made = main_fn->body->stmts[0]->init;
    EXPECT_STREQ(made->callee->name, "Vec.new");
    EXPECT_EQ(made->arg_count, 0u);
    ExprNode* on_value = main_fn->body->stmts[2]->init;
    EXPECT_STREQ(on_value->callee->name, "Vec.len");
    ASSERT_EQ(on_value->arg_count, 1u);
    EXPECT_EQ(on_value->args[0]->kind, EXPR_UNARY);
    EXPECT_EQ(on_value->args[0]->op, OP_ADDR);
    ExprNode* on_pointer = main_fn->body->stmts[3]->init;
    ASSERT_EQ(on_pointer->arg_count, 1u);
    EXPECT_EQ(on_pointer->args[0]->kind, EXPR_IDENT);
}

// ---- lambdas and closure values ---------------------------------------------------------------

TEST_F(CallCheck, LambdasWithoutCapturesBecomeFunctionsOrClosureValues) {
    fn("apply", {"f:fn(i32):i32", "x:i32"}, "i32", "(ret (call f x))");
    Stmt* passed = top("(call apply (fn (x:i32) i32 (ret (+ x x))) 3)");
    Stmt* stored = top("(var g (fn (x:i32) i32 (ret x)))");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    // A parameter of plain function type accepts the lifted function by name, so the literal
    // shrinks to an identifier. The variable g has no declared type, and there the literal becomes
    // a closure value whose second part is a thunk.
    ExprNode* arg = value_of(passed)->args[0];
    ASSERT_EQ(arg->kind, EXPR_IDENT);
    std::string lambda = arg->name;
    EXPECT_EQ(lambda.rfind("__lambda_", 0), 0u);
    EXPECT_EQ(lambda.substr(lambda.size() - 2), "__");
    EXPECT_TRUE(has_fn(lambda.c_str()));

    ExprNode* value = value_of(stored);
    ASSERT_EQ(value->kind, EXPR_STRUCT_LITERAL);
    EXPECT_EQ(value->inits[0].value->kind, EXPR_CAST);
    std::string thunk = value->inits[1].value->name;
    // Consecutive numbers: the second literal is the next lambda.
    int first = atoi(lambda.c_str() + 9);
    EXPECT_EQ(thunk, "__toclosure___lambda_" + std::to_string(first + 1) + "____");
    EXPECT_TRUE(has_fn(thunk.c_str()));
}

TEST_F(CallCheck, LambdasCaptureLocalsButNotGlobals) {
    top("(var scale:i32 2)");
    fn("main", {}, "i32",
       "(var base:i32 10)"
       "(var f:closure(i32):i32 (fn (x:i32) i32 (ret (+ (+ x base) scale))))"
       "(set base 20)"
       "(ret (call f 1))");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    const Decl* env = nullptr;
    for (uint64_t i = 0; i < decls.count; i++)
        if (decls.items[i]->kind == DECL_STRUCT && strncmp(decls.items[i]->name, "__env_", 6) == 0) env = decls.items[i];
    ASSERT_NE(env, nullptr);
    // base belongs to the enclosing function and must be stored in the environment. scale is
    // global and reachable from the lifted function directly, so a second field here would mean it
    // was captured needlessly.
    ASSERT_EQ(env->field_count, 1u);
    EXPECT_STREQ(env->fields[0].name, "base");
    // The number follows the 6 characters of __env_. The environment, the function that makes it
    // and the lifted lambda share one number, which is how the other two are found.
    int n = atoi(env->name + 6);
    EXPECT_TRUE(has_fn(("__mkenv_" + std::to_string(n) + "__").c_str()));
    const Decl* lifted = find_decl(("__lambda_" + std::to_string(n) + "__").c_str());
    ASSERT_NE(lifted, nullptr);
    EXPECT_STREQ(lifted->params[0].name, "__env");
    EXPECT_STREQ(lifted->body->stmts[0]->name, "__e");
    ExprNode* value = find_decl("main")->body->stmts[1]->init;
    ASSERT_EQ(value->kind, EXPR_STRUCT_LITERAL);
    // With captures, the closure's first part is a call that yields the environment, in place of
    // the cast used when nothing is captured.
    EXPECT_EQ(value->inits[0].value->kind, EXPR_CALL);
}

TEST_F(CallCheck, LambdaNumbersKeepGrowingAcrossChecks) {
    top("(var g (fn () _ (ret)))");
    run();
    // Copied into a string of its own, because the tree it comes from belongs to the check that
    // TearDown ends.
    std::string first = value_of(decls.items[0]->stmt)->inits[1].value->name;
    TearDown();
    SetUp();
    top("(var g (fn () _ (ret)))");
    run();
    std::string second = value_of(decls.items[0]->stmt)->inits[1].value->name;
    int a = atoi(first.c_str() + strlen("__toclosure___lambda_"));
    int b = atoi(second.c_str() + strlen("__toclosure___lambda_"));
    // The number goes on from the earlier check instead of starting again, even though the fixture
    // was rebuilt in between. The test compares the two numbers because the starting value depends
    // on which tests ran before.
    EXPECT_EQ(b, a + 1);
}

TEST_F(CallCheck, NamedFunctionsTurnIntoClosuresThroughOneThunk) {
    fn("Mod.f", {"x:i32"}, "i32", "(ret x)");
    fn("take", {"f:closure(i32):i32"}, "i32", "(ret (call f 1))");
    top("(call take Mod.f)");
    top("(call take Mod.f)");
    // h holds the same function, but as a value: the checker can't tell by name which function a
    // thunk should call, so this use is the one refused.
    top("(var h:fn(i32):i32 Mod.f)");
    top("(call take h)");
    run();
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "only a function's own name turns into a closure(i32): i32 by itself -- for a function "
                            "value, wrap it: fn(...) return f(...) endfn"});
    // The dot of Mod.f becomes an underscore in the thunk's name. Both direct uses must share that
    // one thunk, which the count below confirms.
    EXPECT_TRUE(has_fn("__toclosure_Mod_f__"));
    EXPECT_EQ(count_fns("__toclosure_Mod_f"), 1);
}

}  // namespace
