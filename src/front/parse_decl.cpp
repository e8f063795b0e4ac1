// The top of the grammar: a whole source into declarations (functions,
// externs, structs, unions, interfaces, enums, shader blocks) and top-level
// statements.
#include "front/parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "base/small_stack.h"
#include "base/texts.h"
#include "front/shader_block.h"

namespace {

// Parameters or fields as they are read; the tree gets them at their exact
// number through take().
struct Params {
    // Entries own their name and type. They end either in the tree through take() or freed through
    // release(), not both: an entry released after take() would be freed under the tree.
    SmallStack<Param, 8> list;

    uint64_t count() const { return list.count; }

    void add(char* name, TypeRef* type) { list.push(Param{name, type}); }

    // The parameters for the tree, which owns them from then on; null when
    // there are none.
    Param* take() { return list.count ? list.copy_exact() : nullptr; }

    void release() {
        for (uint64_t i = 0; i < list.count; i++) {
            text_release(list.items[i].name);
            type_free(list.items[i].type);
        }
        // With the count back at zero, a second release() finds nothing to free.
        list.count = 0;
    }
};

}  // namespace

// Frees the strings first, then the array that holds them. A null array with count 0, as
// parse_function starts out with, passes through harmlessly.
static void free_names(char** names, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) free(names[i]);
    free(names);
}

// The 2 extra bytes are the dot and the closing NUL: "Vec" and "len" need 3 + 3 + 2 = 8 bytes for
// "Vec.len". The caller frees the result.
static char* join_dotted(const char* a, const char* b) {
    size_t size = strlen(a) + strlen(b) + 2;
    char* joined = (char*)xmalloc(size);
    snprintf(joined, size, "%s.%s", a, b);
    return joined;
}

// ---- functions ----------------------------------------------------------------

Decl* parse_function(Parser* p, const char* library) {
    // The current token must be fn. A null library means an ordinary function with a body up to
    // endfn; otherwise the signature stands alone, with an optional name after `as`. Null comes
    // back after an error, with nothing left for the caller to free.
    Token* fn = parse_current(p);
    int32_t line = fn->line, column = fn->column;
    parse_advance(p);
    Token* name_token = parse_current(p);
    if (name_token->kind != TOK_IDENTIFIER) {
        parse_error_expected(p, "expected function name");
        return nullptr;
    }
    parse_advance(p);
    char* name = xstrdup(name_token->text);
    const char* method_type = nullptr;
    // `fn Vec.len` becomes one function named "Vec.len". An extern never takes this path, so a dot
    // after its name fails at the '(' check below.
    if (!library && parse_current(p)->kind == TOK_DOT && parse_token_is_word(parse_peek(p, 1))) {
        // Points into the token, not into name, because name is freed just below while method_type
        // is still needed for self.
        method_type = name_token->text;
        char* joined = join_dotted(name, parse_peek(p, 1)->text);
        free(name);
        name = joined;
        parse_advance(p);
        parse_advance(p);
    }
    // These all stand before the first goto fail, since the code at that label frees every one of
    // them and so needs them to hold a value by then.
    char** type_params = nullptr;
    uint64_t type_param_count = 0;
    Params params;
    TypeRef* result = nullptr;
    uint8_t returns_new = 0;
    if (!parse_type_params(p, &type_params, &type_param_count)) goto fail;
    if (!parse_expect(p, TOK_LPAREN, "expected '(' after function name")) goto fail;
    // `()` is done at once. Inside the loop a comma always asks for another parameter, so `(a:
    // T,)` is an error.
    if (!parse_accept(p, TOK_RPAREN)) {
        for (;;) {
            Token* param = parse_current(p);
            if (param->kind != TOK_IDENTIFIER) {
                parse_error_expected(p, "expected parameter name");
                goto fail;
            }
            parse_advance(p);
            int32_t next = parse_current(p)->kind;
            TypeRef* type;
            // Only the first parameter of a method may be a bare `self`: in `fn Vec.len(self)` it
            // gets the type pointer to Vec. With a colon after it, or in any later place, self is
            // read like other parameters and needs a written type.
            if (method_type && params.count() == 0 && strcmp(param->text, "self") == 0 &&
                (next == TOK_RPAREN || next == TOK_COMMA)) {
                type = type_pointer(type_named(method_type, param->line, param->column), param->line, param->column);
            } else {
                if (!parse_expect(p, TOK_COLON, "expected ':' after parameter name")) goto fail;
                type = parse_type(p);
                if (!type) goto fail;
            }
            // The name's text is taken only once the type is there, so a jump to fail from the
            // lines above has no half-made parameter to free.
            params.add(parse_shared_text(param), type);
            if (parse_accept(p, TOK_COMMA)) continue;
            if (!parse_expect(p, TOK_RPAREN, "expected ')' after parameters")) goto fail;
            break;
        }
    }
    if (parse_current(p)->kind == TOK_COLON) {
        Token* colon = parse_current(p);
        parse_advance(p);
        Token* word = parse_current(p);
        int32_t after = parse_peek(p, 1)->kind;
        // `new` counts as a marker only on the colon's own line and before a token of these four
        // kinds: `: new Node` sets returns_new and leaves Node as the result type. Otherwise the
        // word stays unread and parse_type gets it as the type itself.
        if (parse_token_is(word, "new") && word->line == colon->line &&
            (after == TOK_IDENTIFIER || after == TOK_FN || after == TOK_STAR || after == TOK_LBRACKET)) {
            parse_advance(p);
            returns_new = 1;
        }
        result = parse_type(p);
        if (!result) goto fail;
    } else {
        // With no written result the tree still gets a type node, placed at the fn token, so
        // result is never null past this point.
        result = type_inferred(line, column);
    }
    if (library) {
        // Checked after the whole signature is read; the jump frees the parameters and the result
        // type along with the type parameters.
        if (type_param_count) {
            parse_error_plain(p, line, column,
                              "an extern function can't be generic -- a library function has one fixed signature");
            goto fail;
        }
        // Without `as`, the symbol is the function's own name. `fn box(...) as "MessageBoxA"` is
        // called box in the program and MessageBoxA in the library.
        const char* symbol = name;
        if (parse_accept(p, TOK_AS)) {
            Token* s = parse_current(p);
            if (s->kind == TOK_STRING_LITERAL) {
                symbol = (const char*)s->string_bytes;
                parse_advance(p);
            } else {
                // The error is reported, yet the declaration is still made, with its own name as
                // the symbol.
                parse_error_expected(p, "expected the library's name for the function in quotes after 'as'");
            }
        }
        // C++ leaves the order of arguments open, so take() may run before or after count(); the
        // call relies on take() leaving the count as it was.
        Decl* d = decl_fn(name, params.take(), params.count(), result, nullptr, nullptr, 0, line, column);
        d->library = xstrdup(library);
        // Must come before free(name), because symbol is the same pointer as name when no `as`
        // gave another.
        d->symbol = xstrdup(symbol);
        d->returns_new = returns_new;
        free(name);
        return d;
    }
    {
        // The braces around this part keep body and d out of scope at the fail label; without them
        // the jumps above would skip their initialisation, which C++ rejects.
        parse_push_block(p, TOK_ENDFN, "function", line);
        Stmt* body = parse_block(p);
        parse_close_block(p);
        Decl* d =
            decl_fn(name, params.take(), params.count(), result, body, type_params, type_param_count, line, column);
        d->returns_new = returns_new;
        free(name);
        return d;
    }
// Reached only while no Decl exists yet, so all the pieces still belong to this function. The
// result may still be null here.
fail:
    free(name);
    free_names(type_params, type_param_count);
    params.release();
    type_free(result);
    return nullptr;
}

// ---- structs and unions -------------------------------------------------------

static Decl* parse_struct(Parser* p, uint8_t packed) {
    // Reads both structs and unions; the keyword picks the closing word and the messages. A bad
    // field is reported and skipped with parse_sync, and the fields around it are kept, so one
    // mistake doesn't lose the whole type.
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    bool is_union = kw->kind == TOK_UNION;
    int32_t closer = is_union ? TOK_ENDUNION : TOK_ENDSTRUCT;
    parse_advance(p);
    Token* name = parse_current(p);
    if (name->kind != TOK_IDENTIFIER) {
        parse_error_expected(p, is_union ? "expected union name" : "expected struct name");
        return nullptr;
    }
    parse_advance(p);
    char** type_params;
    uint64_t type_param_count;
    if (!parse_type_params(p, &type_params, &type_param_count)) return nullptr;
    Params fields;
    for (;;) {
        Token* t = parse_current(p);
        if (t->kind == closer || t->kind == TOK_EOF) break;
        // An identifier goes in even without a colon, so that the missing colon gets its own
        // message. Any other word counts as a field name only when a colon follows it.
        if (t->kind == TOK_IDENTIFIER || (parse_token_is_word(t) && parse_peek(p, 1)->kind == TOK_COLON)) {
            parse_advance(p);
            if (!parse_expect(p, TOK_COLON, "expected ':' after field name")) {
                parse_sync(p);
                continue;
            }
            TypeRef* type = parse_type(p);
            if (!type) {
                parse_sync(p);
                continue;
            }
            fields.add(parse_shared_text(t), type);
            // The comma is optional: `x: i32 y: i32` gives the same two fields as `x: i32, y:
            // i32`.
            parse_accept(p, TOK_COMMA);
            continue;
        }
        parse_error_expected(p, is_union ? "expected field name in union" : "expected field name in struct");
        parse_sync(p);
    }
    // The loop stops only at the closer or at the end of the text, so this fails only when the
    // text ran out.
    if (!parse_expect(p, closer, is_union ? "expected 'endunion' to close union" : "expected 'endstruct' to close struct")) {
        fields.release();
        free_names(type_params, type_param_count);
        return nullptr;
    }
    // Both union errors are placed at the keyword and the Decl is still returned: the block has
    // been read past its closer, so there is nothing to resynchronise.
    if (is_union && type_param_count)
        parse_error_plain(p, line, column, "a union can't be generic -- give its fields real types");
    if (is_union && fields.count() == 0) parse_error_plain(p, line, column, "a union needs at least one field");
    Decl* d = decl_struct(name->text, fields.take(), fields.count(), line, column);
    // The Decl takes over the type parameter list here; on the failing path above it was freed
    // instead.
    d->type_params = type_params;
    d->type_param_count = type_param_count;
    d->is_union = is_union ? 1 : 0;
    d->is_packed = packed;
    return d;
}

// ---- interfaces ---------------------------------------------------------------

static const char* const interface_layout = "an interface lists its methods, one per line: fn name(self, x: T): R";

// One `fn name(self, ...): R` line as a field of function type.
static bool parse_interface_method(Parser* p, Params* fields) {
    // The field is added in the last step, so a false return leaves the caller's fields as they
    // were. Until self has been seen nothing is allocated, which is why the early errors return
    // directly and later ones go through fail.
    Token* fn = parse_current(p);
    parse_advance(p);
    Token* name = parse_current(p);
    if (!parse_token_is_word(name)) {
        parse_error_expected(p, interface_layout);
        return false;
    }
    parse_advance(p);
    if (!parse_expect(p, TOK_LPAREN, "expected '(' after the method's name")) return false;
    if (!parse_token_is(parse_current(p), "self")) {
        parse_error_expected(p, "an interface's method takes self first: fn name(self, x: T): R");
        return false;
    }
    parse_advance(p);
    SmallStack<TypeRef*, 4> types;
    // self is written without a type and stands in the signature as a pointer to u8, like the
    // interface's own self field. `fn draw(self, x: i32): i32` gives the parameter types {pointer
    // to u8, i32} and the result i32.
    types.push(type_pointer(type_named("u8", fn->line, fn->column), fn->line, fn->column));
    TypeRef* result = nullptr;
    while (parse_accept(p, TOK_COMMA)) {
        if (!parse_token_is_word(parse_current(p))) {
            parse_error_expected(p, "expected a parameter name");
            goto fail;
        }
        // The parameter's name is required but not kept; only its type enters the function type.
        parse_advance(p);
        if (!parse_expect(p, TOK_COLON, "expected ':' and the parameter's type")) goto fail;
        TypeRef* t = parse_type(p);
        if (!t) goto fail;
        types.push(t);
    }
    if (!parse_expect(p, TOK_RPAREN, "expected ')' after the method's parameters")) goto fail;
    // With no colon the result stays null, unlike in parse_function, which puts an inferred type
    // there.
    if (parse_accept(p, TOK_COLON)) {
        result = parse_type(p);
        if (!result) goto fail;
    }
    fields->add(xstrdup(name->text), type_fn(types.copy_exact(), types.count, result, fn->line, fn->column));
    return true;
fail:
    // Each jump here happens while result is null, so the parameter types are all there is to
    // free.
    for (uint64_t i = 0; i < types.count; i++) type_free(types.items[i]);
    return false;
}

static Decl* parse_interface(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    // Not checked here: parse_item calls this only when an identifier follows `interface`.
    Token* name = parse_current(p);
    parse_advance(p);
    Params fields;
    // Field 0 is the self pointer and the methods follow in source order, so an interface with two
    // methods becomes a struct of three fields.
    fields.add(xstrdup("self"), type_pointer(type_named("u8", line, column), line, column));
    for (;;) {
        Token* t = parse_current(p);
        if (t->kind == TOK_EOF) {
            parse_error_plain(p, line, column, "this interface has no 'endinterface'");
            break;
        }
        if (parse_token_is(t, "endinterface")) {
            parse_advance(p);
            Decl* d = decl_struct(name->text, fields.take(), fields.count(), line, column);
            d->is_interface = 1;
            return d;
        }
        if (t->kind != TOK_FN) {
            parse_error_expected(p, interface_layout);
            break;
        }
        // One bad line drops the whole interface, unlike a bad struct field, which is dropped
        // alone.
        if (!parse_interface_method(p, &fields)) break;
    }
    // The interface is dropped: skip to just past its endinterface, where the
    // next declaration starts.
    fields.release();
    while (parse_current(p)->kind != TOK_EOF && !parse_token_is(parse_current(p), "endinterface")) parse_advance(p);
    parse_advance(p);
    // Cleared here because parse_item reports a dropped interface as handled, so parse_program
    // doesn't call parse_sync for it.
    p->panic = 0;
    return nullptr;
}

// ---- enums --------------------------------------------------------------------

static Decl* parse_enum(Parser* p) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    parse_advance(p);
    Token* name = parse_current(p);
    if (name->kind != TOK_IDENTIFIER) {
        parse_error_expected(p, "expected enum name");
        return nullptr;
    }
    parse_advance(p);
    SmallStack<EnumVariant, 8> variants;
    // The value for the next variant without one of its own: `A, B = 5, C` gives 0, 5 and 6.
    int64_t counter = 0;
    for (;;) {
        Token* t = parse_current(p);
        if (t->kind == TOK_ENDENUM || t->kind == TOK_EOF) break;
        if (t->kind != TOK_IDENTIFIER) {
            parse_error_expected(p, "expected variant name in enum");
            parse_sync(p);
            continue;
        }
        parse_advance(p);
        if (parse_accept(p, TOK_EQ)) {
            bool negative = parse_accept(p, TOK_MINUS);
            Token* value = parse_current(p);
            if (value->kind != TOK_INT_LITERAL) {
                // The variant is dropped and the counter left alone, so the next variant without a
                // value gets the number this one would have had by default.
                parse_error_expected(p, "expected an integer value after '=' in enum variant");
                parse_sync(p);
                continue;
            }
            parse_advance(p);
            // The minus is a token of its own and the literal holds only the magnitude: `= -3`
            // becomes 0 - 3, cast to -3, and the next variant gets -2.
            counter = negative ? (int64_t)(0 - value->int_value) : (int64_t)value->int_value;
        }
        variants.push(EnumVariant{xstrdup(t->text), counter});
        // Adds in unsigned arithmetic, as signed overflow is undefined in C++: after
        // 9223372036854775807 the counter wraps to the lowest int64_t value.
        counter = (int64_t)((uint64_t)counter + 1);
        parse_accept(p, TOK_COMMA);
    }
    if (!parse_expect(p, TOK_ENDENUM, "expected 'endenum' to close enum")) {
        for (uint64_t i = 0; i < variants.count; i++) free(variants.items[i].name);
        return nullptr;
    }
    // An enum without variants still gets an array.
    return decl_enum(name->text, variants.copy_exact(), variants.count, line, column);
}

// ---- shader blocks ------------------------------------------------------------

// `shader NAME ... endshader`: the shader compiler turns the block into source
// text, which stands in the program as an include of "<shader NAME>" under
// the prefix NAME. Returns false after an error.
static bool parse_shader(Parser* p, DeclList* out) {
    Token* kw = parse_current(p);
    int32_t line = kw->line, column = kw->column;
    // Borrowed from the token and used again after parse_seek. That works because parse_program
    // releases old tokens only between items.
    const char* name = parse_peek(p, 1)->text;
    // These are positions in the whole token list. With `shader` at 10 and its name at 11, the
    // block starts at 12; an endshader at 20 makes 8 tokens, and parsing goes on at 21.
    uint64_t first = p->index + 2, end = first;
    while (parse_token_at(p, end)->kind != TOK_EOF && !parse_token_is(parse_token_at(p, end), "endshader")) end++;
    if (parse_token_at(p, end)->kind == TOK_EOF) {
        // Nothing has been consumed yet, so the parser still stands on `shader` when parse_program
        // resynchronises.
        parse_error_plain(p, line, column, "this shader has no 'endshader'");
        return false;
    }
    // The block's tokens side by side, as the shader compiler reads them.
    size_t count = (size_t)(end - first);
    // A feed makes tokens in chunks, so neighbours in the list need not be neighbours in memory.
    // The copies share their texts with the originals, and only the array itself is freed.
    Token* block = (Token*)xmalloc(count * sizeof(Token));
    for (size_t i = 0; i < count; i++) block[i] = *parse_token_at(p, first + i);
    int ok = 0;
    char* text = shader_compile_embedded(block, count, p->file, &ok);
    free(block);
    parse_seek(p, end + 1);  // past endshader
    if (!ok) {
        free(text);
        // However the block failed, it adds one to the error count here and no declaration to the
        // list.
        p->error_count++;
        return true;  // already past the block: nothing to resynchronise
    }
    // The fixed parts take 8 + 1 characters and the NUL one more, which leaves room for a name of
    // 290; snprintf cuts a longer one, while alias keeps it whole.
    char path[300];
    snprintf(path, sizeof path, "<shader %s>", name);
    Stmt* include = stmt_include(path, line, column);
    include->generated_text = text;
    include->alias = xstrdup(name);
    decl_list_push(out, decl_stmt(include));
    return true;
}

// ---- the top level ------------------------------------------------------------

static bool is_hidden_target(Parser* p) {
    // Looks one token ahead, so that `hidden` before anything else stays an ordinary word: `hidden
    // = 1` goes to parse_stmt as it stands. Interfaces and shaders are not among the targets.
    Token* next = parse_peek(p, 1);
    if (parse_token_is(next, "packed") || parse_token_is(next, "stdcall") || parse_token_is(next, "cdecl")) return true;
    switch (next->kind) {
    case TOK_FN: case TOK_EXTERN: case TOK_STRUCT: case TOK_ENUM: case TOK_VAR: case TOK_VAR_TYPED: case TOK_CONST:
    case TOK_UNION:
        return true;
    default:
        return false;
    }
}

// One top-level item; false when it failed and the parser must resynchronise.
static bool parse_item(Parser* p, DeclList* out) {
    Token* hidden_token = nullptr;
    uint8_t packed = 0;
    CallConv conv = CALL_CONV_OWN;
    // The prefixes are read in a fixed order: hidden, then packed or a calling convention. Each is
    // taken only when what follows fits it, and otherwise left as the start of a statement.
    if (parse_token_is(parse_current(p), "hidden") && is_hidden_target(p)) {
        hidden_token = parse_current(p);
        parse_advance(p);
    }
    // Only a struct can be packed; before `union` the word is not taken as a prefix.
    if (parse_token_is(parse_current(p), "packed") && parse_peek(p, 1)->kind == TOK_STRUCT) {
        packed = 1;
        parse_advance(p);
    }
    Token* t = parse_current(p);
    int32_t after = parse_peek(p, 1)->kind;
    if ((parse_token_is(t, "stdcall") || parse_token_is(t, "cdecl")) && (after == TOK_FN || after == TOK_EXTERN)) {
        conv = parse_token_is(t, "cdecl") ? CALL_CONV_CDECL : CALL_CONV_STDCALL;
        parse_advance(p);
    }
    uint8_t hidden = hidden_token ? 1 : 0;
    // Read again, since a calling convention may just have been stepped over.
    t = parse_current(p);
    Decl* d = nullptr;
    switch (t->kind) {
    case TOK_FN:
        d = parse_function(p, nullptr);
        if (!d) return false;
        d->call_conv = conv;
        d->hidden = hidden;
        decl_list_push(out, d);
        return true;
    case TOK_EXTERN: {
        parse_advance(p);
        Token* library = parse_current(p);
        if (library->kind != TOK_STRING_LITERAL) {
            parse_error_expected(
                p, "expected the library's name in quotes after 'extern' (for example extern \"user32.dll\" fn ...)");
            return false;
        }
        parse_advance(p);
        if (parse_current(p)->kind != TOK_FN) {
            parse_error_expected(p, "expected 'fn' after the library name");
            return false;
        }
        // The library name is borrowed from the token; parse_function makes its own copy for the
        // Decl.
        d = parse_function(p, (const char*)library->string_bytes);
        if (!d) return false;
        d->call_conv = conv;
        d->hidden = hidden;
        decl_list_push(out, d);
        return true;
    }
    case TOK_STRUCT: case TOK_UNION:
        d = parse_struct(p, packed);
        if (!d) return false;
        d->hidden = hidden;
        decl_list_push(out, d);
        return true;
    case TOK_ENUM:
        d = parse_enum(p);
        if (!d) return false;
        d->hidden = hidden;
        decl_list_push(out, d);
        return true;
    default:
        break;
    }
    if (parse_token_is(t, "shader") && parse_peek(p, 1)->kind == TOK_IDENTIFIER) return parse_shader(p, out);
    // The name must be on the same line, so a line that ends in the word `interface` isn't joined
    // with an identifier on the next one.
    if (parse_token_is(t, "interface") && parse_peek(p, 1)->kind == TOK_IDENTIFIER && parse_peek(p, 1)->line == t->line) {
        d = parse_interface(p);
        if (d) decl_list_push(out, d);
        return true;  // a dropped interface has already skipped past its end
    }
    if (parse_token_is_closer(t->kind)) {
        // Returning true means no parse_sync follows, so moving past the closer is left to
        // parse_stray_closer.
        parse_stray_closer(p);
        return true;
    }
    // parse_stmt may leave further statements in pending. Those added since the mark go into the
    // list ahead of the statement itself: with two of them the order is pending[0], pending[1], s.
    // If the statement fails they are dropped, back to the mark.
    uint64_t mark = p->pending_count;
    Stmt* s = parse_stmt(p);
    if (!s) {
        parse_drop_pending(p, mark);
        return false;
    }
    for (uint64_t i = mark; i < p->pending_count; i++) decl_list_push(out, decl_stmt(p->pending[i]));
    p->pending_count = mark;
    // is_hidden_target accepts `packed` or a calling convention without looking further, so
    // `hidden packed = 1` gets this far and is reported. The statement is still added to the list.
    if (hidden_token) {
        if (s->kind == STMT_VAR)
            s->hidden = 1;
        else
            parse_error_plain(p, hidden_token->line, hidden_token->column,
                              "'hidden' goes before a fn, struct, union, enum, var or const");
    }
    decl_list_push(out, decl_stmt(s));
    return true;
}

// Reads one item per pass until EOF. A failed item adds no declaration of its own; parse_sync then
// looks for a place to go on, so a single run can report errors from many items. The caller owns
// the list returned.
DeclList parse_program(Parser* p) {
    DeclList out;
    decl_list_init(&out);
    int32_t items = 0;
    // When old tokens are released, the one just before the current stays too: at index 40, those
    // before 39 go.
    while (parse_current(p)->kind != TOK_EOF) {
        // No token of an earlier item is held any more.
        if (p->feed) token_feed_release_before(p->feed, p->index ? p->index - 1 : 0);
        if (items == PARSER_MAX_ITEMS) {
            // Stopping here quietly would drop the rest of the file from the program.
            Token* t = parse_current(p);
            char message[256];
            snprintf(message, sizeof message,
                     "this file has more than %d top-level declarations and statements -- split it into several files",
                     (int)PARSER_MAX_ITEMS);
            // An earlier item may have left panic set, so it is cleared before this error is
            // reported.
            p->panic = 0;
            parse_error_plain(p, t->line, t->column, message);
            break;
        }
        // Counts attempts, not declarations: a failed item counts too, and one whose statement
        // leaves pending ones counts once though it adds several.
        items++;
        if (!parse_item(p, &out)) parse_sync(p);
    }
    // parse_item has moved each pending statement into the list or dropped it, so only the array
    // is left to free. The fields are reset so that the parser keeps no dangling pointer.
    free(p->pending);
    p->pending = nullptr;
    p->pending_count = 0;
    p->pending_capacity = 0;
    return out;
}
