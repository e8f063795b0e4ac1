// The type grammar and type-parameter lists.
#include "front/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "base/small_stack.h"

// The comparison is exact, so `I32` is an ordinary name. The answer decides whether a '<' after
// the name can open type arguments: after a primitive it never does.
static bool is_primitive_name(const char* name) {
    static const char* const primitives[] = {"i8",  "i16",   "i32",   "i64", "u8",  "u16", "u32",
                                             "u64", "usize", "isize", "f32", "f64", "bool", "str"};
    for (const char* prim : primitives)
        if (strcmp(name, prim) == 0) return true;
    return false;
}

// Types as they are read; the tree keeps a copy of exactly their number.
typedef SmallStack<TypeRef*, 4> TypeList;

// Frees the gathered types on a failure path, before any node has taken them over. The count goes
// back to 0, so a second call would free nothing twice.
static void free_types(TypeList* list) {
    for (uint64_t i = 0; i < list->count; i++) type_free(list->items[i]);
    list->count = 0;
}

// Closes a type-argument list at '>'. A '>>' is split: it becomes a '>' one
// column further on, left for the enclosing list to consume; its text is the
// second byte of its own (a token's text may be one that is never written to).
bool parse_close_type_args(Parser* p, const char* message) {
    Token* t = parse_current(p);
    if (t->kind == TOK_GT) {
        parse_advance(p);
        return true;
    }
    if (t->kind == TOK_SHR) {
        // The token is rewritten in place and not consumed. In `A<B<i32>>`, with '>>' at column 8,
        // the call for B leaves a '>' at column 9, and the call for A then takes the TOK_GT
        // branch.
        t->kind = TOK_GT;
        t->column += 1;
        if (t->text && t->text[0]) t->text++;
        return true;
    }
    parse_error_expected(p, message);
    return false;
}

// fn(...) or closure(...) after its first word, with the optional result.
static TypeRef* parse_fn_type(Parser* p, const Token* first, bool closure) {
    TypeList params;
    parse_advance(p);  // fn or closure
    if (!parse_expect(p, TOK_LPAREN, "expected '(' after 'fn' in a function type, as in fn(i32): i32")) return nullptr;
    if (parse_current(p)->kind != TOK_RPAREN) {
        for (;;) {
            TypeRef* t = parse_type(p);
            if (!t) {
                free_types(&params);
                return nullptr;
            }
            params.push(t);
            if (!parse_accept(p, TOK_COMMA)) break;
        }
    }
    if (!parse_expect(p, TOK_RPAREN,
                      closure ? "expected ')' to close the closure type's parameters"
                              : "expected ')' to close the function type's parameters")) {
        free_types(&params);
        return nullptr;
    }
    TypeRef* result = nullptr;
    if (parse_accept(p, TOK_COLON)) {
        result = parse_type(p);
        if (!result) {
            free_types(&params);
            return nullptr;
        }
    }
    // A function type without parameters keeps no array.
    TypeRef** kept = params.count ? params.copy_exact() : nullptr;
    TypeRef* fn = type_fn(kept, params.count, result, first->line, first->column);
    fn->is_closure = closure ? 1 : 0;
    return fn;
}

// The first token picks the form. Element and argument types are read through parse_type and not
// by a direct call here, so each level passes the nesting guard: `*[4]i32` takes three levels,
// pointer, array and name.
static TypeRef* parse_type_inner(Parser* p) {
    Token* first = parse_current(p);
    int32_t line = first->line, column = first->column;
    if (first->kind == TOK_FN) return parse_fn_type(p, first, false);
    // `closure` arrives as a plain identifier, so it starts a closure type only with a '(' right
    // after it; otherwise it falls through to the named types.
    if (parse_token_is(first, "closure") && parse_peek(p, 1)->kind == TOK_LPAREN) return parse_fn_type(p, first, true);
    if (first->kind == TOK_STAR) {
        parse_advance(p);
        TypeRef* elem = parse_type(p);
        return elem ? type_pointer(elem, line, column) : nullptr;
    }
    if (first->kind == TOK_LBRACKET) {
        parse_advance(p);
        Token* t = parse_current(p);
        // Only an integer literal after '[' makes an array: `[8]u8` has length 8, `[]u8` is a
        // slice, and anything else is an error at the missing ']'.
        if (t->kind == TOK_INT_LITERAL) {
            int64_t length = (int64_t)t->int_value;
            parse_advance(p);
            if (!parse_expect(p, TOK_RBRACKET, "expected ']' after array length")) return nullptr;
            TypeRef* elem = parse_type(p);
            return elem ? type_array(elem, length, line, column) : nullptr;
        }
        if (!parse_expect(p, TOK_RBRACKET, "expected ']' in slice type")) return nullptr;
        TypeRef* elem = parse_type(p);
        return elem ? type_slice(elem, line, column) : nullptr;
    }
    if (first->kind == TOK_IDENTIFIER) {
        TypeRef* named;
        bool primitive = is_primitive_name(first->text);
        if (parse_peek(p, 1)->kind == TOK_DOT && parse_peek(p, 2)->kind == TOK_IDENTIFIER) {
            // The 2 extra bytes are for the dot and the terminator: `geo.Vec` needs 3 + 3 + 2 = 8.
            size_t size = strlen(first->text) + strlen(parse_peek(p, 2)->text) + 2;
            char* joined = (char*)xmalloc(size);
            snprintf(joined, size, "%s.%s", first->text, parse_peek(p, 2)->text);
            named = type_named(joined, line, column);
            free(joined);
            parse_advance(p);
            parse_advance(p);
            parse_advance(p);
        } else {
            named = type_named(first->text, line, column);
            parse_advance(p);
        }
        if (primitive || parse_current(p)->kind != TOK_LT) return named;
        parse_advance(p);  // <
        TypeList args;
        for (;;) {
            TypeRef* t = parse_type(p);
            if (!t) {
                free_types(&args);
                type_free(named);
                return nullptr;
            }
            args.push(t);
            if (!parse_accept(p, TOK_COMMA)) break;
        }
        // From here the node holds the arguments, so the failure below frees the node alone, while
        // the loop above has to free both.
        named->args = args.copy_exact();
        named->arg_count = args.count;
        if (!parse_close_type_args(p, "expected '>' after type arguments")) {
            type_free(named);
            return nullptr;
        }
        return named;
    }
    parse_error_expected(p, "expected a type");
    return nullptr;
}

TypeRef* parse_type(Parser* p) {
    // parse_enter counts the level even when it refuses it, so parse_leave has to run either way.
    // Level 1000 is still read; level 1001 gives null.
    TypeRef* t = parse_enter(p) ? parse_type_inner(p) : nullptr;
    parse_leave(p);
    return t;
}

// A missing '<' is a success with no names; false means an error was met, with *names still null.
// On success the caller owns the array and each copied name.
bool parse_type_params(Parser* p, char*** names, uint64_t* count) {
    *names = nullptr;
    *count = 0;
    if (!parse_accept(p, TOK_LT)) return true;
    SmallStack<char*, 4> list;
    for (;;) {
        Token* t = parse_current(p);
        if (t->kind != TOK_IDENTIFIER) {
            parse_error_expected(p, "expected a type parameter name");
            goto fail;
        }
        list.push(xstrdup(t->text));
        parse_advance(p);
        if (!parse_accept(p, TOK_COMMA)) break;
    }
    // A '>>' is not split here, since the list holds bare names and no inner list could want the
    // other half.
    if (!parse_expect(p, TOK_GT, "expected '>' after type parameter names")) goto fail;
    *names = list.copy_exact();
    *count = list.count;
    return true;
fail:
    for (uint64_t i = 0; i < list.count; i++) free(list.items[i]);
    return false;
}
