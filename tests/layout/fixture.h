// Declarations for layout tests, written the way a program writes them:
//
//   struct Pair { a: u8, b: i64 }
//   packed struct P { a: u8, b: i64 }
//   union U { a: u8, b: [3]u16 }
//   interface Shape { self: *u8, area: fn(*u8): f64 }
//   struct Box<T> { value: T }          (a template: its fields are kept as written)
//   enum Color
//
// Types: names, *T, []T, [N]T, fn(T, ...): R and closure(T, ...): R. Lines
// that are empty or begin with '#' declare nothing.
#pragma once
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/memory.h"
#include "front/ast.h"

namespace fixture {

inline void skip_blanks(const char** p) {
    while (**p == ' ' || **p == '\t') (*p)++;
}

inline std::string word(const char** p) {
    skip_blanks(p);
    const char* start = *p;
    while (isalnum((unsigned char)**p) || **p == '_' || **p == '.') (*p)++;
    return std::string(start, *p);
}

inline bool take(const char** p, const char* text) {
    skip_blanks(p);
    size_t n = strlen(text);
    if (strncmp(*p, text, n) != 0) return false;
    *p += n;
    return true;
}

[[noreturn]] inline void fail(const char* what, const char* at) {
    fprintf(stderr, "layout fixture: %s at \"%s\"\n", what, at);
    exit(2);
}

// One type at *p; *p moves past it.
inline TypeRef* type(const char** p) {
    skip_blanks(p);
    if (take(p, "*")) return type_pointer(type(p), 0, 0);
    if (take(p, "[")) {
        if (take(p, "]")) return type_slice(type(p), 0, 0);
        char* end = nullptr;
        // Lengths of 2^63 and more are kept as the parser keeps them: wrapped.
        int64_t length = (int64_t)strtoull(*p, &end, 10);
        if (end == *p) fail("expected an array length", *p);
        *p = end;
        if (!take(p, "]")) fail("expected ']'", *p);
        return type_array(type(p), length, 0, 0);
    }
    const char* here = *p;
    std::string name = word(p);
    if (name.empty()) fail("expected a type", here);
    if ((name == "fn" || name == "closure") && take(p, "(")) {
        std::vector<TypeRef*> params;
        if (!take(p, ")")) {
            do params.push_back(type(p));
            while (take(p, ","));
            if (!take(p, ")")) fail("expected ')'", *p);
        }
        TypeRef* result = take(p, ":") ? type(p) : nullptr;
        TypeRef** array = (TypeRef**)xmalloc(params.size() * sizeof(TypeRef*));
        for (size_t i = 0; i < params.size(); i++) array[i] = params[i];
        TypeRef* t = type_fn(array, params.size(), result, 0, 0);
        t->is_closure = name == "closure";
        return t;
    }
    return type_named(name.c_str(), 0, 0);
}

inline TypeRef* type(const char* text) {
    const char* p = text;
    TypeRef* t = type(&p);
    skip_blanks(&p);
    if (*p) fail("unexpected text after a type", p);
    return t;
}

// One declaration line; null for an empty or comment line.
inline Decl* decl(const char* line) {
    const char* p = line;
    skip_blanks(&p);
    if (!*p || *p == '#') return nullptr;
    std::string kind = word(&p);
    bool packed = kind == "packed";
    if (packed) kind = word(&p);
    std::string name = word(&p);
    if (name.empty()) fail("expected a name", p);
    if (kind == "enum") {
        EnumVariant* variants = (EnumVariant*)xmalloc(sizeof(EnumVariant));
        variants[0].name = xstrdup("First");
        variants[0].value = 0;
        return decl_enum(name.c_str(), variants, 1, 0, 0);
    }
    if (kind != "struct" && kind != "union" && kind != "interface") fail("expected a declaration", line);
    std::vector<std::string> type_params;
    if (take(&p, "<")) {
        do type_params.push_back(word(&p));
        while (take(&p, ","));
        if (!take(&p, ">")) fail("expected '>'", p);
    }
    if (!take(&p, "{")) fail("expected '{'", p);
    std::vector<Param> fields;
    if (!take(&p, "}")) {
        do {
            std::string field = word(&p);
            if (field.empty() || !take(&p, ":")) fail("expected 'name: type'", p);
            fields.push_back(Param{xstrdup(field.c_str()), type(&p)});
        } while (take(&p, ","));
        if (!take(&p, "}")) fail("expected '}'", p);
    }
    Param* array = (Param*)xmalloc(fields.size() * sizeof(Param));
    for (size_t i = 0; i < fields.size(); i++) array[i] = fields[i];
    Decl* d = decl_struct(name.c_str(), array, fields.size(), 0, 0);
    d->is_union = kind == "union";
    d->is_interface = kind == "interface";
    d->is_packed = packed;
    if (!type_params.empty()) {
        d->type_params = (char**)xmalloc(type_params.size() * sizeof(char*));
        for (size_t i = 0; i < type_params.size(); i++) d->type_params[i] = xstrdup(type_params[i].c_str());
        d->type_param_count = type_params.size();
    }
    return d;
}

// Every declaration of a text of lines, appended to the list in order.
inline void declare(DeclList* list, const char* text) {
    std::string all(text);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        if (Decl* d = decl(all.substr(start, end - start).c_str())) decl_list_push(list, d);
        start = end + 1;
    }
}

}  // namespace fixture
