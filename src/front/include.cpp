#include "front/include.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/memory.h"
#include "base/texts.h"
#include "front/ast_walk.h"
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
    NameIndex index;   // key -> position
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

// Where a source came into the program, for messages about it.
struct SourceOrigin {
    const char* module;   // a library module's file name (a built-in one, or its
                          // file in a library folder), else null
    const char* file;     // the include the program wrote for it: an include
    int32_t line;         // inside a module stands for that module's own
    int32_t column;
};

struct Resolver {
    SeenList seen;
    std::vector<SourceOrigin> origins;   // per seen key
    bool* ok;
    // The library folders resolved once for the run (an entry is null when
    // its folder does not resolve); null until the first include needs them.
    char** lib_folders;
    size_t lib_folder_count;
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
    uint64_t i = name_index_find(&seen->index, key);
    return i == NAME_INDEX_NONE ? nullptr : seen->keys[i];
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
    name_index_add(&seen->index, key, seen->count);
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
    text_release(*name);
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
            text_release(*name);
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
            push(WORK_TYPE, type_elem_of(t));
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
                    // OLD.field becomes the qualified name NEW.field, or the
                    // plain name field: a name, so that a local variable that
                    // happens to be called NEW cannot take the access over.
                    char* field = e->field_name;
                    expr_free(e->object);
                    e->object = nullptr;
                    e->field_name = nullptr;
                    e->kind = EXPR_IDENT;
                    if (new_prefix) {
                        e->name = join(new_prefix, ".", field);
                        text_release(field);
                    } else {
                        e->name = field;
                    }
                }
                break;
            default: break;
            }
            // Types are no children in the shared walk: they are visited here.
            push(WORK_TYPE, e->type);
            switch (e->kind) {
            case EXPR_CALL:
                for (uint64_t i = 0; i < e->type_arg_count; i++)
                    push(WORK_TYPE, e->type_args ? e->type_args[i] : nullptr);
                break;
            case EXPR_CAST: push(WORK_TYPE, e->target_type); break;
            case EXPR_SIZEOF: case EXPR_OFFSETOF: case EXPR_ALIGNOF: push(WORK_TYPE, e->type_operand); break;
            case EXPR_CLOSURE: push(WORK_DECL, e->function_decl); break;
            default: break;
            }
            // A field access on OLD has had its object rewritten already.
            if (!object_done) expr_each_child(e, [&](ExprNode* c) { push(WORK_EXPR, c); });
            break;
        }
        case WORK_STMT: {
            Stmt* s = (Stmt*)w.node;
            if (s->kind == STMT_VAR) push(WORK_TYPE, s->decl_type);
            stmt_each_child(s, [&](ExprNode* c) { push(WORK_EXPR, c); }, [&](Stmt* c) { push(WORK_STMT, c); });
            break;
        }
        case WORK_DECL: {
            Decl* d = (Decl*)w.node;
            switch (d->kind) {
            case DECL_FN:
                for (uint64_t i = 0; i < d->param_count; i++) push(WORK_TYPE, d->params ? d->params[i].type : nullptr);
                push(WORK_TYPE, d->result);
                push(WORK_STMT, d->body);
                break;
            case DECL_STRUCT:
                for (uint64_t i = 0; i < d->field_count; i++) push(WORK_TYPE, d->fields ? d->fields[i].type : nullptr);
                break;
            case DECL_ENUM:
                break;
            case DECL_STMT:
                push(WORK_STMT, d->stmt);
                break;
            }
            break;
        }
        }
    }
}

// ---- reading and parsing --------------------------------------------------------

// Lexes and parses a text known under `file` in one pass and reports its
// lexer errors; true when it has none. The reports of the parse are left in
// run->held.
static bool parse_and_report_lexing(TextParse* run, const char* file, const char* text) {
    parse_text(run, file, text);
    for (uint64_t i = 0; i < run->lexer_errors.count; i++) {
        const Token& t = run->lexer_errors.items[i];
        diag_report(1, "lexer error", file, t.line, t.column, "%s", t.text);
    }
    bool clean = run->lexer_errors.count == 0;
    token_list_free(&run->lexer_errors);
    return clean;
}

// Lexes and parses a text known under `file`; false (with nothing handed back)
// after lexer or parse errors.
static bool lex_and_parse(const char* file, const char* text, DeclList* out, bool* ok) {
    TextParse run;
    bool lexed = parse_and_report_lexing(&run, file, text);
    if (lexed)
        diag_show_held(run.held);
    else
        diag_drop_held(run.held);
    if (!lexed || run.parse_errors > 0) {
        decl_list_free(&run.decls);
        *ok = false;
        return false;
    }
    *out = run.decls;
    for (uint64_t i = 0; i < out->count; i++) out->items[i]->file = file;
    return true;
}

DeclList parse_source(const char* name, const char* text, const char* prefix, bool* ok) {
    diag_register_source(name, text);
    TextParse run;
    if (!parse_and_report_lexing(&run, name, text)) *ok = false;
    // After an earlier failure only its lexer errors are reported.
    if (*ok)
        diag_show_held(run.held);
    else
        diag_drop_held(run.held);
    if (!*ok) {
        decl_list_free(&run.decls);
        DeclList list;
        decl_list_init(&list);
        return list;
    }
    DeclList list = run.decls;
    if (run.parse_errors > 0) {
        *ok = false;
        return list;
    }
    for (uint64_t i = 0; i < list.count; i++) list.items[i]->file = name;
    if (prefix) apply_prefix(&list, prefix);
    return list;
}

// ---- expansion ------------------------------------------------------------------
//
// Expansion walks the program depth first: an included source's declarations
// take the place of its include before the includer's next declaration. The
// walk keeps its own stack of sources being expanded, so a chain of includes of
// any length needs no machine stack.

// True when the resolved path lies inside one of the library folders.
static bool inside_library_folder(Resolver* r, const char* path) {
    if (!r->lib_folders) {
        r->lib_folder_count = lib_dir_count();
        r->lib_folders = (char**)xcalloc(r->lib_folder_count, sizeof(char*));
        for (size_t i = 0; i < r->lib_folder_count; i++) r->lib_folders[i] = resolve_path(lib_dir_at(i));
    }
    for (size_t i = 0; i < r->lib_folder_count; i++) {
        const char* folder = r->lib_folders[i];
        if (!folder) continue;
        size_t n = strlen(folder);
        if (strncmp(path, folder, n) == 0 && (path[n] == '/' || path[n] == '\\')) return true;
    }
    return false;
}

// Notes where the source just entered under `key` came from.
static void note_origin(Resolver* r, const Decl* include, const char* key, bool builtin) {
    r->origins.resize(r->seen.count);
    SourceOrigin* origin = &r->origins[r->seen.count - 1];
    const char* slash = strrchr(key, '/');
    const char* base = slash ? slash + 1 : key;
    if (builtin || (builtin_module_text(base) && inside_library_folder(r, key))) origin->module = base;
    uint64_t includer = include->file ? name_index_find(&r->seen.index, include->file) : NAME_INDEX_NONE;
    if (includer != NAME_INDEX_NONE && includer < r->origins.size() && r->origins[includer].module) {
        const SourceOrigin& outer = r->origins[includer];
        origin->file = outer.file;
        origin->line = outer.line;
        origin->column = outer.column;
    } else {
        origin->file = include->file;
        origin->line = include->line;
        origin->column = include->column;
    }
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

// Parses a source's text under its key; true with its declarations, under the
// alias, in *list.
static bool take_source(Resolver* r, const char* key, const char* text, const char* alias, DeclList* list) {
    if (!lex_and_parse(key, text, list, r->ok)) return false;
    if (alias) apply_prefix(list, alias);
    return true;
}

// An inline shader block's include; true with its declarations in *list and
// its key in *key.
static bool open_shader_include(Resolver* r, Decl* decl, const char* alias, DeclList* list, const char** key) {
    Stmt* s = decl->stmt;
    char* made = join(decl->file ? decl->file : "<program>", "#", s->path);
    if (seen_key(&r->seen, made)) {
        diag_report(1, "shader error", decl->file, decl->line, decl->column, "there is already a shader named '%s' here",
                    alias ? alias : s->path);
        *r->ok = false;
        free(made);
        return false;
    }
    const char* stored = seen_add(&r->seen, made, alias);
    diag_register_source(stored, s->generated_text);
    *key = stored;
    return take_source(r, stored, s->generated_text, alias, list);
}

// A file or built-in module's include; true with its declarations in *list,
// its key in *key and the alias it was read under in *alias.
static bool open_file_include(Resolver* r, Decl* decl, const char* folder, const char** alias, bool own_alias,
                              DeclList* list, const char** key) {
    const char* path = decl->stmt->path;
    char* found = find_included_file(path, folder);
    bool builtin = false;
    if (!found && path[0] != '/' && !strchr(path, '/') && !strchr(path, '\\') && builtin_module_text(path)) {
        found = join("<corvc lib>", "/", path);
        builtin = true;
    }
    if (!found) {
        diag_report(1, "include error", decl->file, decl->line, decl->column, "cannot open included file '%s'", path);
        *r->ok = false;
        return false;
    }
    if (!own_alias && *alias && (builtin || inside_library_folder(r, found))) *alias = nullptr;
    if (const char* known = seen_key(&r->seen, found)) {
        record_add(decl->file, known, *alias);
        free(found);
        return false;
    }
    const char* stored = seen_add(&r->seen, found, *alias);
    record_add(decl->file, stored, *alias);
    *key = stored;
    note_origin(r, decl, stored, builtin);
    if (builtin) {
        const char* text = builtin_module_text(path);
        diag_register_source(stored, text);
        return take_source(r, stored, text, *alias, list);
    }
    if (strlen(stored) > 4 && ends_with(stored, ".cvx")) {
        diag_report(1, "include error", decl->file, decl->line, decl->column,
                    "shaders are written inside Corvane files now: put this one in a .cvh file as `shader NAME ... "
                    "endshader`");
        *r->ok = false;
        return false;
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
        return false;
    }
    return take_source(r, stored, diag_adopt_source(stored, text), *alias, list);
}

static bool is_include(const Decl* d) {
    return d->kind == DECL_STMT && d->stmt && d->stmt->kind == STMT_INCLUDE && d->stmt->path;
}

namespace {

// One source being expanded.
struct Expansion {
    DeclList list;       // its declarations; the array is freed when it is done
    uint64_t next;       // the next one to take
    char* folder;        // owned: where its includes are searched first
    const char* alias;   // the alias it passes on to what it includes, or null
    Decl* include;       // the include it stands for, freed when it is done (its
                         // `as` name may be the alias); null for the program
};

}  // namespace

// Expands every include of the program (whose array it takes) into out.
static void expand(Resolver* r, DeclList* program, char* folder, DeclList* out) {
    std::vector<Expansion> stack;
    stack.push_back(Expansion{*program, 0, folder, nullptr, nullptr});
    *program = DeclList{};
    while (!stack.empty()) {
        Expansion& top = stack.back();
        if (top.next == top.list.count) {
            free(top.list.items);
            free(top.folder);
            decl_free(top.include);
            stack.pop_back();
            continue;
        }
        Decl* d = top.list.items[top.next++];
        if (!is_include(d)) {
            decl_list_push(out, d);
            continue;
        }
        const char* own = d->stmt->alias;
        const char* alias = own ? own : top.alias;
        DeclList list;
        const char* key = nullptr;
        bool opened = d->stmt->generated_text ? open_shader_include(r, d, alias, &list, &key)
                                              : open_file_include(r, d, top.folder, &alias, own != nullptr, &list, &key);
        if (!opened) {
            decl_free(d);
            continue;
        }
        stack.push_back(Expansion{list, 0, folder_part(key), alias, d});
    }
}

// ---- reconciliation ---------------------------------------------------------------
//
// The merged declarations are reached through two indexes made when first
// needed: by the file they come from (the includer's declarations) and by the
// prefix they carry (a namespace to move), so that no rewrite scans the whole
// program for each include.

namespace {

// Declarations in lists threaded through `next` (positions in the merged list).
struct DeclGroups {
    NameIndex by_name;              // file or prefix -> group
    std::vector<uint64_t> first;    // per group: its first declaration, or NONE
    std::vector<uint64_t> last;
    std::vector<char*> names;       // owned copies of the groups' names (the index's keys)
    uint64_t none_group;            // the group of a null file or prefix
    std::vector<uint64_t> next;     // per declaration: the next one of its group, or NONE
    bool made;
};

constexpr uint64_t NONE = ~(uint64_t)0;

}  // namespace

// The group of a name (null has a group of its own), made when absent.
static uint64_t group_of(DeclGroups* g, const char* name) {
    if (!name) {
        if (g->none_group == NONE) {
            g->none_group = g->first.size();
            g->first.push_back(NONE);
            g->last.push_back(NONE);
        }
        return g->none_group;
    }
    uint64_t at = name_index_find(&g->by_name, name);
    if (at != NAME_INDEX_NONE) return at;
    at = g->first.size();
    char* copy = xstrdup(name);
    g->names.push_back(copy);
    name_index_add(&g->by_name, copy, at);
    g->first.push_back(NONE);
    g->last.push_back(NONE);
    return at;
}

static void group_append(DeclGroups* g, uint64_t group, uint64_t decl) {
    if (g->last[group] == NONE) g->first[group] = decl;
    else g->next[g->last[group]] = decl;
    g->last[group] = decl;
    g->next[decl] = NONE;
}

// Groups the merged declarations by their file (by_prefix false) or prefix.
static void group_decls(DeclGroups* g, const DeclList* merged, bool by_prefix) {
    g->made = true;
    g->next.assign(merged->count, NONE);
    for (uint64_t i = 0; i < merged->count; i++) {
        const Decl* d = merged->items[i];
        group_append(g, group_of(g, by_prefix ? d->prefix : d->file), i);
    }
}

static void groups_free(DeclGroups* g) {
    name_index_free(&g->by_name);
    for (char* name : g->names) free(name);
}

// Declarations of one includer: those whose file is it (null: the main source).
static void reprefix_includer(DeclGroups* by_file, DeclList* merged, const char* includer, const char* old_prefix,
                              const char* new_prefix) {
    if (!by_file->made) group_decls(by_file, merged, false);
    uint64_t group = includer ? name_index_find(&by_file->by_name, includer) : by_file->none_group;
    if (group == NAME_INDEX_NONE || group == NONE) return;
    for (uint64_t i = by_file->first[group]; i != NONE; i = by_file->next[i])
        reprefix_references(merged->items[i], old_prefix, new_prefix);
}

// Every declaration under the prefix `from` (not null) moves to `to`.
static void move_namespace(DeclGroups* by_prefix, DeclList* merged, const char* from, const char* to) {
    if (!by_prefix->made) group_decls(by_prefix, merged, true);
    uint64_t group = name_index_find(&by_prefix->by_name, from);
    if (group == NAME_INDEX_NONE || by_prefix->first[group] == NONE) return;
    for (uint64_t i = by_prefix->first[group]; i != NONE; i = by_prefix->next[i]) {
        Decl* d = merged->items[i];
        if (d->kind != DECL_STMT) reprefix_name(&d->name, from, to);
        if (char** var_name = top_level_var_name(d)) reprefix_name(var_name, from, to);
        reprefix_references(d, from, to);
        free(d->prefix);
        d->prefix = copy_or_null(to);
    }
    // The group joins that of `to`, behind what that holds already.
    uint64_t target = group_of(by_prefix, to);
    if (target == group) return;
    if (by_prefix->last[target] == NONE) by_prefix->first[target] = by_prefix->first[group];
    else by_prefix->next[by_prefix->last[target]] = by_prefix->first[group];
    by_prefix->last[target] = by_prefix->last[group];
    by_prefix->first[group] = by_prefix->last[group] = NONE;
}

// A text naming a record's includer (or the main source) and alias, to tell
// apart the records of one key.
static char* includer_and_alias(const IncludeRecord& rec) {
    const char* includer = rec.includer ? rec.includer : "";
    const char* alias = rec.alias ? rec.alias : "";
    size_t n = strlen(includer), m = strlen(alias);
    char* out = (char*)xmalloc(n + m + 3);
    out[0] = rec.includer ? '+' : '-';
    memcpy(out + 1, includer, n);
    out[n + 1] = '\x1f';
    memcpy(out + n + 2, alias, m + 1);
    return out;
}

static void reconcile(DeclList* merged, const char* main_key) {
    // The records of each included key, threaded in order from its first one.
    NameIndex first_of_key = {};
    std::vector<size_t> next_of(records.count, (size_t)NONE);
    std::vector<size_t> last_of(records.count, (size_t)NONE);
    for (size_t j = 0; j < records.count; j++) {
        uint64_t first = name_index_find(&first_of_key, records.items[j].included);
        if (first == NAME_INDEX_NONE) {
            name_index_add(&first_of_key, records.items[j].included, j);
            last_of[j] = j;
        } else {
            next_of[last_of[first]] = j;
            last_of[first] = j;
        }
    }
    DeclGroups by_file = {}, by_prefix = {};
    by_file.none_group = by_prefix.none_group = NONE;
    for (size_t first = 0; first < records.count; first++) {
        const char* key = records.items[first].included;
        // The main source's own declarations carry no prefix whatever its
        // includers asked for, so there is nothing to reconcile for it.
        if (same_text(key, main_key)) continue;
        if (last_of[first] == (size_t)NONE) continue;   // not the key's first record
        const char* carried = records.items[first].alias;
        bool any_without = false, differs = false;
        const char* main_alias = nullptr;
        bool main_includes = false;
        for (size_t j = first; j != (size_t)NONE; j = next_of[j]) {
            const IncludeRecord& rec = records.items[j];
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
        if (!same_text(target, carried) && carried) move_namespace(&by_prefix, merged, carried, target_copy);
        // Each includer's references under one alias are rewritten once.
        NameIndex done = {};
        std::vector<char*> done_keys;
        for (size_t j = first; j != (size_t)NONE; j = next_of[j]) {
            const IncludeRecord& rec = records.items[j];
            if (!rec.alias || same_text(rec.alias, target_copy)) continue;
            char* pair = includer_and_alias(rec);
            if (!name_index_add(&done, pair, 0)) {
                free(pair);
                continue;
            }
            done_keys.push_back(pair);
            reprefix_includer(&by_file, merged, rec.includer, rec.alias, target_copy);
        }
        name_index_free(&done);
        for (char* pair : done_keys) free(pair);
        free(target_copy);
    }
    groups_free(&by_file);
    groups_free(&by_prefix);
    name_index_free(&first_of_key);
}

// ---- modules that share names ----------------------------------------------------
//
// Two library modules included without prefixes (or under one) that declare the
// same top-level name cannot both be used: the checker would report every
// shared name in files the program did not write, and then the errors that
// follow from calls reaching the other module's function. One message per pair
// of modules names both and the remedy, and the build stops before checking.

// The module a declaration comes from, or null.
static const SourceOrigin* module_of(const Resolver* r, const Decl* d) {
    if (!d->file) return nullptr;
    uint64_t at = name_index_find(&r->seen.index, d->file);
    if (at == NAME_INDEX_NONE || at >= r->origins.size() || !r->origins[at].module) return nullptr;
    return &r->origins[at];
}

// The top-level name a declaration takes, or null, and which of the checker's
// three kinds of names it is (functions, types, variables: a function and a
// variable of one name live side by side).
static const char* declared_name(Decl* d, int* kind) {
    *kind = d->kind == DECL_FN ? 0 : d->kind == DECL_STMT ? 2 : 1;
    if (d->kind != DECL_STMT) return d->name;
    char** var_name = top_level_var_name(d);
    return var_name ? *var_name : nullptr;
}

// The module of the pair to put under a prefix in the message, and the prefix:
// a module meant to have one (the later when both are), else the later under
// its file name without the extension (written into stem).
static const char* suggest_prefix(const SourceOrigin* earlier, const SourceOrigin* later, char* stem,
                                  size_t stem_size, const char** prefix) {
    const SourceOrigin* pick =
        builtin_module_prefix(later->module) || !builtin_module_prefix(earlier->module) ? later : earlier;
    *prefix = builtin_module_prefix(pick->module);
    if (!*prefix) {
        size_t n = strcspn(pick->module, ".");
        if (n >= stem_size) n = stem_size - 1;
        memcpy(stem, pick->module, n);
        stem[n] = 0;
        *prefix = stem;
    }
    return pick->module;
}

static void report_module_clashes(Resolver* r, const DeclList* merged) {
    NameIndex first_of_name[3] = {};   // per kind: name -> the first module declaration of it
    NameIndex pairs = {};              // the pairs of modules reported, by their keys
    std::vector<char*> pair_keys;
    for (uint64_t i = 0; i < merged->count; i++) {
        Decl* d = merged->items[i];
        const SourceOrigin* mine = module_of(r, d);
        int kind = 0;
        const char* name = mine ? declared_name(d, &kind) : nullptr;
        if (!name) continue;
        uint64_t first = name_index_find(&first_of_name[kind], name);
        if (first == NAME_INDEX_NONE) {
            name_index_add(&first_of_name[kind], name, i);
            continue;
        }
        const Decl* earlier = merged->items[first];
        const SourceOrigin* theirs = module_of(r, earlier);
        if (earlier->file == d->file || theirs == mine) continue;
        char* pair = join(earlier->file, "\x1f", d->file);
        if (!name_index_add(&pairs, pair, 0)) {
            free(pair);
            continue;
        }
        pair_keys.push_back(pair);
        char stem[64];
        const char* prefix = nullptr;
        const char* module = suggest_prefix(theirs, mine, stem, sizeof stem, &prefix);
        diag_report(1, "include error", mine->file, mine->line, mine->column,
                    "%s and %s both define '%s' -- include one of them under a prefix, like `include \"%s\" as %s`",
                    theirs->module, mine->module, name, module, prefix);
        *r->ok = false;
    }
    for (NameIndex& index : first_of_name) name_index_free(&index);
    name_index_free(&pairs);
    for (char* pair : pair_keys) free(pair);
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
    expand(&r, program, folder, &merged);
    reconcile(&merged, stored_main);
    report_module_clashes(&r, &merged);
    for (size_t i = 0; i < r.lib_folder_count; i++) free(r.lib_folders[i]);
    free(r.lib_folders);
    name_index_free(&r.seen.index);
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
