#include "front/include.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "base/memory.h"
#include "front/lexer.h"
#include "front/libdirs.h"
#include "front/parser.h"
#include "lib/modules.h"

namespace {

// Sources already taken into the program during one run: their keys and the
// prefix each was read under.
struct SeenList {
    char** keys;
    char** aliases;
    size_t count;
    size_t capacity;
};

// One resolved include of a file or module, read or skipped as already seen.
struct IncludeRecord {
    const char* includer;  // the including declarations' file; null for the main source
    const char* included;  // the seen key
    char* alias;           // owned: the prefix asked for, after inheritance
};

struct IncludeRecords {
    IncludeRecord* items;
    size_t count;
    size_t capacity;
};

struct IncludedPaths {
    char** items;
    size_t count;
    size_t capacity;
    bool handler_registered;
};

IncludedPaths included_paths;
IncludeRecords records;

struct Resolver {
    SeenList seen;
    bool* ok;
};

}  // namespace

void included_paths_free() {
    for (size_t i = 0; i < included_paths.count; i++) free(included_paths.items[i]);
    free(included_paths.items);
    included_paths.items = nullptr;
    included_paths.count = 0;
    included_paths.capacity = 0;
}

size_t included_path_count() { return included_paths.count; }
const char* included_path_at(size_t index) {
    return index < included_paths.count ? included_paths.items[index] : nullptr;
}

static bool same_text(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

static char* copy_or_null(const char* text) { return text ? xstrdup(text) : nullptr; }

// "%s/%s" and the like, never cut short.
static char* join(const char* a, const char* separator, const char* b) {
    size_t n = strlen(a), s = strlen(separator), m = strlen(b);
    char* out = (char*)xmalloc(n + s + m + 1);
    memcpy(out, a, n);
    memcpy(out + n, separator, s);
    memcpy(out + n + s, b, m + 1);
    return out;
}

// Everything before the last '/', or "." when there is none. Owned.
static char* folder_part(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? xstrndup(path, (size_t)(slash - path)) : xstrdup(".");
}

// The absolute, link-free form of a path, or null when it does not resolve.
static char* resolve_path(const char* path) {
    if (strlen(path) >= PATH_MAX) return nullptr;
    char buffer[PATH_MAX];
    if (!realpath(path, buffer)) return nullptr;
    return xstrdup(buffer);
}

// The seen list's own copy of the key, or null.
static const char* seen_key(const SeenList* seen, const char* key) {
    for (size_t i = 0; i < seen->count; i++)
        if (strcmp(seen->keys[i], key) == 0) return seen->keys[i];
    return nullptr;
}

// Enters a key (taking it) with a copy of its alias; returns the stored key.
static const char* seen_add(SeenList* seen, char* key, const char* alias) {
    if (seen->count == seen->capacity) {
        seen->capacity = seen->capacity ? seen->capacity * 2 : 8;
        seen->keys = (char**)xrealloc(seen->keys, seen->capacity * sizeof(char*));
        seen->aliases = (char**)xrealloc(seen->aliases, seen->capacity * sizeof(char*));
    }
    seen->keys[seen->count] = key;
    seen->aliases[seen->count] = copy_or_null(alias);
    return seen->keys[seen->count++];
}

static void record_add(const char* includer, const char* included, const char* alias) {
    if (records.count == records.capacity) {
        records.capacity = records.capacity ? records.capacity * 2 : 32;
        records.items = (IncludeRecord*)xrealloc(records.items, records.capacity * sizeof(IncludeRecord));
    }
    records.items[records.count++] = IncludeRecord{includer, included, copy_or_null(alias)};
}

// ---- names and prefixes -------------------------------------------------------

// A name beginning with OLD and a dot gets NEW and a dot in its place (or loses
// the prefix when NEW is null).
static void reprefix_name(char** name, const char* old_prefix, const char* new_prefix) {
    if (!*name) return;
    size_t n = strlen(old_prefix);
    if (strncmp(*name, old_prefix, n) != 0 || (*name)[n] != '.') return;
    const char* rest = *name + n + 1;
    char* renamed = new_prefix ? join(new_prefix, ".", rest) : xstrdup(rest);
    free(*name);
    *name = renamed;
}

static char* prefixed(const char* prefix, const char* name) { return join(prefix, ".", name); }

// The variable a top-level `var` or `const` declares, or null.
static char** top_level_var_name(Decl* decl) {
    if (decl->kind == DECL_STMT && decl->stmt && decl->stmt->kind == STMT_VAR) return &decl->stmt->name;
    return nullptr;
}

static void apply_prefix(DeclList* list, const char* prefix) {
    for (uint64_t i = 0; i < list->count; i++) {
        Decl* d = list->items[i];
        if (d->prefix) continue;
        d->prefix = xstrdup(prefix);
        char** var_name = top_level_var_name(d);
        char** name = d->kind == DECL_STMT ? var_name : &d->name;
        if (name && *name) {
            char* renamed = prefixed(prefix, *name);
            free(*name);
            *name = renamed;
        }
    }
}

namespace {

enum WorkKind { WORK_TYPE, WORK_EXPR, WORK_STMT, WORK_DECL };

struct Work {
    WorkKind kind;
    void* node;
};

}  // namespace

// Rewrites every reference written with OLD and a dot in one declaration: the
// names of expressions, types at any depth and struct literals, and a field
// access on the bare name OLD. Declared names, fields and labels stay. Walks
// with its own stack, so a deep tree cannot exhaust the machine stack.
static void reprefix_references(Decl* decl, const char* old_prefix, const char* new_prefix) {
    std::vector<Work> stack;
    stack.push_back(Work{WORK_DECL, decl});
    auto push = [&stack](WorkKind kind, void* node) {
        if (node) stack.push_back(Work{kind, node});
    };
    while (!stack.empty()) {
        Work w = stack.back();
        stack.pop_back();
        switch (w.kind) {
        case WORK_TYPE: {
            TypeRef* t = (TypeRef*)w.node;
            if (t->kind == TYPE_NAMED) reprefix_name(&t->name, old_prefix, new_prefix);
            push(WORK_TYPE, t->elem);
            for (uint64_t i = 0; i < t->arg_count; i++) push(WORK_TYPE, t->args[i]);
            break;
        }
        case WORK_EXPR: {
            ExprNode* e = (ExprNode*)w.node;
            bool object_done = false;
            switch (e->kind) {
            case EXPR_IDENT: reprefix_name(&e->name, old_prefix, new_prefix); break;
            case EXPR_STRUCT_LITERAL: reprefix_name(&e->type_name, old_prefix, new_prefix); break;
            case EXPR_FIELD:
                if (e->object && e->object->kind == EXPR_IDENT && e->object->name &&
                    strcmp(e->object->name, old_prefix) == 0) {
                    object_done = true;
                    if (new_prefix) {
                        free(e->object->name);
                        e->object->name = xstrdup(new_prefix);
                    } else {
                        // OLD.field becomes the plain name field.
                        expr_free(e->object);
                        e->object = nullptr;
                        e->kind = EXPR_IDENT;
                        e->name = e->field_name;
                        e->field_name = nullptr;
                    }
                }
                break;
            default: break;
            }
            push(WORK_TYPE, e->type);
            push(WORK_EXPR, e->left);
            push(WORK_EXPR, e->right);
            push(WORK_EXPR, e->callee);
            for (uint64_t i = 0; i < e->arg_count; i++) push(WORK_EXPR, e->args ? e->args[i] : nullptr);
            for (uint64_t i = 0; i < e->type_arg_count; i++)
                push(WORK_TYPE, e->type_args ? e->type_args[i] : nullptr);
            if (!object_done) push(WORK_EXPR, e->object);
            push(WORK_EXPR, e->index);
            for (uint64_t i = 0; i < e->init_count; i++) push(WORK_EXPR, e->inits ? e->inits[i].value : nullptr);
            for (uint64_t i = 0; i < e->element_count; i++)
                push(WORK_EXPR, e->elements ? e->elements[i] : nullptr);
            push(WORK_EXPR, e->value);
            push(WORK_TYPE, e->target_type);
            push(WORK_TYPE, e->type_operand);
            push(WORK_EXPR, e->start);
            push(WORK_EXPR, e->end);
            push(WORK_DECL, e->function_decl);
            break;
        }
        case WORK_STMT: {
            Stmt* s = (Stmt*)w.node;
            push(WORK_TYPE, s->decl_type);
            push(WORK_EXPR, s->init);
            push(WORK_EXPR, s->target);
            push(WORK_EXPR, s->value);
            push(WORK_EXPR, s->expr);
            for (uint64_t i = 0; i < s->arm_count; i++) {
                if (!s->arms) break;
                push(WORK_EXPR, s->arms[i].cond);
                push(WORK_STMT, s->arms[i].block);
            }
            push(WORK_STMT, s->else_block);
            push(WORK_EXPR, s->cond);
            push(WORK_STMT, s->body);
            push(WORK_EXPR, s->start);
            push(WORK_EXPR, s->limit);
            push(WORK_EXPR, s->step);
            push(WORK_EXPR, s->iterable);
            for (uint64_t i = 0; i < s->stmt_count; i++) push(WORK_STMT, s->stmts ? s->stmts[i] : nullptr);
            break;
        }
        case WORK_DECL: {
            Decl* d = (Decl*)w.node;
            for (uint64_t i = 0; i < d->param_count; i++) push(WORK_TYPE, d->params ? d->params[i].type : nullptr);
            push(WORK_TYPE, d->result);
            push(WORK_STMT, d->body);
            for (uint64_t i = 0; i < d->field_count; i++) push(WORK_TYPE, d->fields ? d->fields[i].type : nullptr);
            push(WORK_STMT, d->stmt);
            break;
        }
        }
    }
}

// ---- reading and parsing --------------------------------------------------------

static void report_lexer_errors(const TokenList* tokens, const char* file, bool* ok) {
    for (uint64_t i = 0; i < tokens->count; i++) {
        const Token& t = tokens->items[i];
        if (t.kind != TOK_ERROR) continue;
        diag_report(1, "lexer error", file, t.line, t.column, "%s", t.text);
        *ok = false;
    }
}

// Lexes and parses a text known under `file`; false (with nothing handed back)
// after lexer or parse errors.
static bool lex_and_parse(const char* file, const char* text, DeclList* out, bool* ok) {
    TokenList tokens = lex(text);
    bool lexed = true;
    report_lexer_errors(&tokens, file, &lexed);
    if (!lexed) {
        token_list_free(&tokens);
        *ok = false;
        return false;
    }
    Parser parser;
    parser_init(&parser, &tokens);
    parser_set_file(&parser, file);
    *out = parse_program(&parser);
    token_list_free(&tokens);
    if (parser.error_count > 0) {
        decl_list_free(out);
        *ok = false;
        return false;
    }
    for (uint64_t i = 0; i < out->count; i++) out->items[i]->file = file;
    return true;
}

DeclList parse_source(const char* name, const char* text, const char* prefix, bool* ok) {
    DeclList list;
    decl_list_init(&list);
    diag_register_source(name, text);
    TokenList tokens = lex(text);
    report_lexer_errors(&tokens, name, ok);
    if (!*ok) {
        token_list_free(&tokens);
        return list;
    }
    decl_list_free(&list);
    Parser parser;
    parser_init(&parser, &tokens);
    parser_set_file(&parser, name);
    list = parse_program(&parser);
    token_list_free(&tokens);
    if (parser.error_count > 0) {
        *ok = false;
        return list;
    }
    for (uint64_t i = 0; i < list.count; i++) list.items[i]->file = name;
    if (prefix) apply_prefix(&list, prefix);
    return list;
}

// ---- expansion ------------------------------------------------------------------

static void expand(Resolver* r, DeclList* program, const char* folder, const char* inherited_alias, DeclList* out);

// True when the resolved path lies inside one of the library folders.
static bool inside_library_folder(const char* path) {
    for (size_t i = 0; i < lib_dir_count(); i++) {
        char* folder = resolve_path(lib_dir_at(i));
        if (!folder) continue;
        size_t n = strlen(folder);
        bool inside = strncmp(path, folder, n) == 0 && (path[n] == '/' || path[n] == '\\');
        free(folder);
        if (inside) return true;
    }
    return false;
}

// The resolved key of a file include, or null when no candidate resolves.
static char* find_included_file(const char* path, const char* folder) {
    if (path[0] == '/') return resolve_path(path);
    char* candidate = join(folder, "/", path);
    char* key = resolve_path(candidate);
    free(candidate);
    for (size_t i = 0; !key && i < lib_dir_count(); i++) {
        candidate = join(lib_dir_at(i), "/", path);
        key = resolve_path(candidate);
        free(candidate);
    }
    return key;
}

static bool ends_with(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// Parses a source's text under its key and splices its expansion into out.
static void take_source(Resolver* r, const char* key, const char* text, const char* alias, DeclList* out) {
    DeclList list;
    if (!lex_and_parse(key, text, &list, r->ok)) return;
    if (alias) apply_prefix(&list, alias);
    char* folder = folder_part(key);
    expand(r, &list, folder, alias, out);
    free(folder);
}

static void expand_shader_include(Resolver* r, Decl* decl, const char* alias, DeclList* out) {
    Stmt* s = decl->stmt;
    char* key = join(decl->file ? decl->file : "<program>", "#", s->path);
    if (seen_key(&r->seen, key)) {
        diag_report(1, "shader error", decl->file, decl->line, decl->column, "there is already a shader named '%s' here",
                    alias ? alias : s->path);
        *r->ok = false;
        free(key);
        return;
    }
    const char* stored = seen_add(&r->seen, key, alias);
    diag_register_source(stored, s->generated_text);
    take_source(r, stored, s->generated_text, alias, out);
}

static void expand_file_include(Resolver* r, Decl* decl, const char* folder, const char* alias, bool own_alias,
                                DeclList* out) {
    const char* path = decl->stmt->path;
    char* key = find_included_file(path, folder);
    bool builtin = false;
    if (!key && path[0] != '/' && !strchr(path, '/') && !strchr(path, '\\') && builtin_module_text(path)) {
        key = join("<corvc lib>", "/", path);
        builtin = true;
    }
    if (!key) {
        diag_report(1, "include error", decl->file, decl->line, decl->column, "cannot open included file '%s'", path);
        *r->ok = false;
        return;
    }
    if (!own_alias && alias && (builtin || inside_library_folder(key))) alias = nullptr;
    if (const char* known = seen_key(&r->seen, key)) {
        record_add(decl->file, known, alias);
        free(key);
        return;
    }
    const char* stored = seen_add(&r->seen, key, alias);
    record_add(decl->file, stored, alias);
    if (builtin) {
        const char* text = builtin_module_text(path);
        diag_register_source(stored, text);
        take_source(r, stored, text, alias, out);
        return;
    }
    if (strlen(stored) > 4 && ends_with(stored, ".cvx")) {
        diag_report(1, "include error", decl->file, decl->line, decl->column,
                    "shaders are written inside Corvane files now: put this one in a .cvh file as `shader NAME ... "
                    "endshader`");
        *r->ok = false;
        return;
    }
    char msg[1200];
    char* text = read_source(stored, msg, sizeof msg);
    if (!text) {
        // A file that opens but holds a NUL byte is refused with its place.
        if (strncmp(msg, "cannot open", 11) == 0)
            diag_report(1, "include error", decl->file, decl->line, decl->column, "cannot read included file '%s'",
                        path);
        else
            diag_report(1, "include error", decl->file, decl->line, decl->column, "%s", msg);
        *r->ok = false;
        return;
    }
    diag_register_source(stored, text);
    take_source(r, stored, text, alias, out);
    free(text);
}

static bool is_include(const Decl* d) {
    return d->kind == DECL_STMT && d->stmt && d->stmt->kind == STMT_INCLUDE && d->stmt->path;
}

static void expand(Resolver* r, DeclList* program, const char* folder, const char* inherited_alias, DeclList* out) {
    for (uint64_t i = 0; i < program->count; i++) {
        Decl* d = program->items[i];
        if (!is_include(d)) {
            decl_list_push(out, d);
            continue;
        }
        const char* own = d->stmt->alias;
        const char* alias = own ? own : inherited_alias;
        if (d->stmt->generated_text)
            expand_shader_include(r, d, alias, out);
        else
            expand_file_include(r, d, folder, alias, own != nullptr, out);
        decl_free(d);
    }
    free(program->items);
    program->items = nullptr;
    program->count = 0;
    program->capacity = 0;
}

// ---- reconciliation ---------------------------------------------------------------

// Declarations of one includer: those whose file is it (null: the main source).
static void reprefix_includer(DeclList* merged, const char* includer, const char* old_prefix,
                              const char* new_prefix) {
    for (uint64_t i = 0; i < merged->count; i++)
        if (same_text(merged->items[i]->file, includer)) reprefix_references(merged->items[i], old_prefix, new_prefix);
}

static void move_namespace(DeclList* merged, const char* from, const char* to) {
    for (uint64_t i = 0; i < merged->count; i++) {
        Decl* d = merged->items[i];
        if (!same_text(d->prefix, from)) continue;
        if (d->kind != DECL_STMT) reprefix_name(&d->name, from, to);
        if (char** var_name = top_level_var_name(d)) reprefix_name(var_name, from, to);
        reprefix_references(d, from, to);
        free(d->prefix);
        d->prefix = copy_or_null(to);
    }
}

static void reconcile(DeclList* merged, const char* main_key) {
    for (size_t first = 0; first < records.count; first++) {
        const char* key = records.items[first].included;
        // The main source's own declarations carry no prefix whatever its
        // includers asked for, so there is nothing to reconcile for it.
        if (same_text(key, main_key)) continue;
        bool earlier = false;
        for (size_t j = 0; j < first && !earlier; j++) earlier = records.items[j].included == key;
        if (earlier) continue;
        const char* carried = records.items[first].alias;
        bool any_without = false, differs = false;
        const char* main_alias = nullptr;
        bool main_includes = false;
        for (size_t j = first; j < records.count; j++) {
            const IncludeRecord& rec = records.items[j];
            if (rec.included != key) continue;
            if (!rec.alias) any_without = true;
            if (!same_text(rec.alias, carried)) differs = true;
            bool from_main = rec.includer == nullptr || same_text(rec.includer, main_key);
            if (from_main && !main_includes) {
                main_includes = true;
                main_alias = rec.alias;
            }
        }
        if (!differs) continue;
        const char* target = any_without ? nullptr : main_includes ? main_alias : carried;
        // Copies: the records' own aliases stay untouched while we rewrite.
        char* target_copy = copy_or_null(target);
        if (!same_text(target, carried) && carried) move_namespace(merged, carried, target_copy);
        for (size_t j = first; j < records.count; j++) {
            const IncludeRecord& rec = records.items[j];
            if (rec.included != key || !rec.alias || same_text(rec.alias, target_copy)) continue;
            bool repeated = false;
            for (size_t k = first; k < j && !repeated; k++) {
                const IncludeRecord& before = records.items[k];
                repeated = before.included == key && same_text(before.includer, rec.includer) &&
                           same_text(before.alias, rec.alias);
            }
            if (!repeated) reprefix_includer(merged, rec.includer, rec.alias, target_copy);
        }
        free(target_copy);
    }
}

DeclList resolve_includes(DeclList* program, const char* main_path, bool* ok) {
    *ok = true;
    Resolver r = {};
    r.ok = ok;
    char* main_key = resolve_path(main_path);
    char* folder = folder_part(main_key ? main_key : main_path);
    const char* stored_main = main_key ? seen_add(&r.seen, main_key, nullptr) : nullptr;
    DeclList merged;
    decl_list_init(&merged);
    expand(&r, program, folder, nullptr, &merged);
    free(folder);
    reconcile(&merged, stored_main);
    for (size_t i = 0; i < records.count; i++) free(records.items[i].alias);
    free(records.items);
    records = IncludeRecords{};
    for (size_t i = 0; i < r.seen.count; i++) {
        if (included_paths.count == included_paths.capacity) {
            included_paths.capacity = included_paths.capacity ? included_paths.capacity * 2 : 16;
            included_paths.items = (char**)xrealloc(included_paths.items, included_paths.capacity * sizeof(char*));
        }
        included_paths.items[included_paths.count++] = r.seen.keys[i];
        free(r.seen.aliases[i]);
    }
    free(r.seen.keys);
    free(r.seen.aliases);
    if (!included_paths.handler_registered) {
        included_paths.handler_registered = true;
        atexit(included_paths_free);
    }
    return merged;
}
