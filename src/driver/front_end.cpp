/*
 * Turns the text of a main source file into one merged list of declarations. The text is lexed and
 * parsed in a single pass, includes are resolved, test mode swaps the main file's loose statements
 * for a generated runner, and the embedded sources are parsed and put in front. Test filtering has
 * to come after the includes, which it recognises by a declaration's file, and before the built-in
 * sources join the list. A stage that fails reports it and frees the declarations, so its caller
 * just returns false. BuildOptions carries the test names, whose order numbers the runner's
 * branches.
 */
#include "driver/front_end.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hash.h"
#include "front/include.h"
#include "front/lexer.h"
#include "front/parser.h"
#include "runtime/embedded.h"

static const char* const MATHLIB_NAME = "<corvc: mathlib.cvh>";
static const char* const RUNTIME_NAME = "<corvc: runtime.cvh>";
static const char* const PRELUDE_NAME = "<corvc: prelude.cvh>";
static const char* const RUNNER_NAME = "<corvc test runner>";

// Leaves an empty list rather than stale pointers, so it can run twice: assemble_tests calls it on
// entry and again on some failures.
static void free_test_names(BuildOptions* options) {
    for (int32_t i = 0; i < options->test_count; i++) free(options->test_names[i]);
    free(options->test_names);
    options->test_names = nullptr;
    options->test_count = 0;
}

// Stores a copy of the name, so the list doesn't depend on the declaration it was read from. The
// array grows by one slot per call.
static void add_test_name(BuildOptions* options, const char* name) {
    options->test_names =
        (char**)xrealloc(options->test_names, (size_t)(options->test_count + 1) * sizeof(char*));
    options->test_names[options->test_count++] = xstrdup(name);
}

// Moves every declaration of `from` to the end of `to` and frees from's array.
static void append_all(DeclList* to, DeclList* from) {
    for (uint64_t i = 0; i < from->count; i++) decl_list_push(to, from->items[i]);
    // Only the array is freed, because `to` now owns the declarations themselves.
    free(from->items);
    *from = DeclList{};
}

// A missing result type and one still marked as inferred both count as returning nothing. Type
// parameters rule a function out too, since the runner calls each test by its bare name with empty
// parentheses.
static bool takes_nothing_returns_nothing(const Decl* d) {
    return d->param_count == 0 && d->type_param_count == 0 && (!d->result || d->result->kind == TYPE_INFERRED);
}

// Test mode: the main file's own statements are left out (except variables,
// constants and verify), its test_ functions become the tests, and the
// generated runner is appended.
static bool assemble_tests(BuildOptions* options, DeclList* program) {
    free_test_names(options);
    DeclList kept;
    decl_list_init(&kept);
    for (uint64_t i = 0; i < program->count; i++) {
        Decl* d = program->items[i];
        // A declaration that carries a file is kept as it is, even a function named
        // test_something, so an included file adds no tests.
        if (d->file) {
            decl_list_push(&kept, d);
            continue;
        }
        if (d->kind == DECL_STMT) {
            if (d->stmt && (d->stmt->kind == STMT_VAR || d->stmt->kind == STMT_VERIFY))
                decl_list_push(&kept, d);
            else
                decl_free(d);
            continue;
        }
        // Without a body, a test_ function is kept as an ordinary declaration and gets no branch
        // in the runner.
        if (d->kind == DECL_FN && d->body && d->name && strncmp(d->name, "test_", 5) == 0) {
            if (!takes_nothing_returns_nothing(d)) {
                diag_report(1, "test error", nullptr, d->line, d->column,
                            "'%s' looks like a test, but a test takes nothing and returns nothing: fn %s()", d->name,
                            d->name);
                // Entries before i are already freed or held by kept, so only those from i on, the
                // offending one included, are freed here. Freeing the whole program as well as
                // kept would free some twice.
                for (uint64_t j = i; j < program->count; j++) decl_free(program->items[j]);
                free(program->items);
                *program = DeclList{};
                decl_list_free(&kept);
                free_test_names(options);
                return false;
            }
            add_test_name(options, d->name);
        }
        decl_list_push(&kept, d);
    }
    free(program->items);
    *program = kept;
    if (options->test_count == 0) {
        fprintf(stderr, "corvc: '%s' has no tests -- a test is a function named test_something with no parameters\n",
                options->input);
        decl_list_free(program);
        return false;
    }
    // Built to the size it needs: a long test name must not be cut short.
    std::string runner =
        "fn __corvc_test_pick(): i64\n  var s: str = arg_at(1)\n  var v: i64 = 0\n  var i: u64 = 0\n"
        "  while i < str_len(s) do\n    v = v * 10 + (s[i] - 48) as i64\n    i = i + 1\n  end\n  return v\n"
        "endfn\nchoose __corvc_test_pick()\n";
    // The branch number is the index in options->test_names, so both must keep the same order.
    // With test_a and test_b, the argument "1" gives v = 0 * 10 + (49 - 48) = 1 and runs test_b;
    // "12" gives 1, then 12, matches no branch and reaches stop 3.
    for (int32_t i = 0; i < options->test_count; i++)
        runner += "  is " + std::to_string(i) + " then\n    " + options->test_names[i] + "()\n";
    runner += "  else\n    stop 3\nend\n";
    bool ok = true;
    DeclList tests = parse_source(RUNNER_NAME, runner.c_str(), "__t", &ok);
    if (!ok) {
        fprintf(stderr, "corvc: internal error: the test runner didn't parse\n");
        decl_list_free(&tests);
        decl_list_free(program);
        free_test_names(options);
        return false;
    }
    append_all(program, &tests);
    return true;
}

static bool declares_type_or_function(const Decl* d) {
    return d->kind == DECL_FN || d->kind == DECL_STRUCT || d->kind == DECL_ENUM;
}

bool compile_add_builtin_sources(DeclList* program) {
    bool ok = true;
    DeclList mathlib = parse_source(MATHLIB_NAME, embedded_mathlib, "__m", &ok);
    DeclList runtime = parse_source(RUNTIME_NAME, embedded_runtime, "__rt", &ok);
    // Checked once after both parses, so a failure in either frees both lists.
    if (!ok) {
        fprintf(stderr, "corvc: internal error: the built-in runtime didn't parse\n");
        decl_list_free(&mathlib);
        decl_list_free(&runtime);
        decl_list_free(program);
        return false;
    }
    diag_info("corvc's own code: MathLib (%zu declarations) and the runtime (%zu)", (size_t)mathlib.count,
              (size_t)runtime.count);
    DeclList prelude = parse_source(PRELUDE_NAME, embedded_prelude, nullptr, &ok);
    if (!ok) {
        fprintf(stderr, "corvc: internal error: the prelude didn't parse\n");
        decl_list_free(&mathlib);
        decl_list_free(&runtime);
        decl_list_free(&prelude);
        decl_list_free(program);
        return false;
    }
    NameIndex own_names = {};   // borrows the program's declaration names
    bool own_result = false;
    for (uint64_t i = 0; i < program->count; i++) {
        const Decl* d = program->items[i];
        if (!declares_type_or_function(d) || !d->name) continue;
        // Only the presence of a name matters later; the stored position is never read back.
        name_index_add(&own_names, d->name, i);
        if (d->kind == DECL_STRUCT && strcmp(d->name, "Result") == 0) own_result = true;
    }
    DeclList merged;
    decl_list_init(&merged);
    append_all(&merged, &mathlib);
    append_all(&merged, &runtime);
    for (uint64_t i = 0; i < prelude.count; i++) {
        Decl* d = prelude.items[i];
        bool named = (d->kind == DECL_FN || d->kind == DECL_STRUCT) && d->name;
        // The kinds needn't match: an enum of the program also displaces a prelude function or
        // struct of the same name. Prelude declarations of other kinds, or without a name, are
        // kept.
        bool dropped =
            named && (name_index_find(&own_names, d->name) != NAME_INDEX_NONE || (d->kind == DECL_FN && own_result));
        if (dropped)
            decl_free(d);
        else
            decl_list_push(&merged, d);
    }
    free(prelude.items);
    name_index_free(&own_names);
    append_all(&merged, program);
    *program = merged;
    return true;
}

bool compile_front_end(BuildOptions* options, const char* text, DeclList* program) {
    const char* input = options->input;
    // One pass lexes and parses, the parser reading the tokens as the lexer
    // makes them, so the program's whole token list is never held at once.
    // The lexer errors stop the compile before any parse error is reported.
    TextParse run;
    parse_text(&run, nullptr, text);
    int errors = 0;
    for (uint64_t i = 0; i < run.lexer_errors.count; i++) {
        const Token& t = run.lexer_errors.items[i];
        diag_report(1, "lexer error", input, t.line, t.column, "%s", t.text);
        errors++;
    }
    token_list_free(&run.lexer_errors);
    diag_info("lexing: %zu tokens, %d error(s)", (size_t)run.token_count, errors);
    if (errors) {
        diag_drop_held(run.held);
        decl_list_free(&run.decls);
        fprintf(stderr, "corvc: %d lexer error(s), stopping\n", errors);
        return false;
    }

    diag_show_held(run.held);
    DeclList parsed = run.decls;
    diag_info("parsing: %zu top-level declarations, %d error(s)", (size_t)parsed.count, (int)run.parse_errors);
    if (run.parse_errors) {
        fprintf(stderr, "corvc: %d parse error(s), stopping\n", (int)run.parse_errors);
        decl_list_free(&parsed);
        return false;
    }

    // Sources registered from this index on came in through includes: if one source is registered
    // now and three afterwards, the loop below lists indexes 1 and 2.
    uint64_t registered = diag_source_count();
    bool ok = true;
    *program = resolve_includes(&parsed, input, &ok);
    for (uint64_t i = registered; i < diag_source_count(); i++) diag_info("included %s", diag_source_name(i));
    // resolve_includes has taken over the parsed list, so from here on only *program is freed.
    if (!ok) {
        fprintf(stderr, "corvc: error(s) resolving includes, stopping\n");
        decl_list_free(program);
        return false;
    }
    diag_info("includes: %zu file(s) in all, %zu declarations", (size_t)diag_source_count(), (size_t)program->count);

    // Both calls free the program themselves when they fail, so nothing is cleaned up here.
    if (options->test_mode && !assemble_tests(options, program)) return false;
    return compile_add_builtin_sources(program);
}
