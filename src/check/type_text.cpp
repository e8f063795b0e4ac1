// How types are spelled in messages and in generated names, and the one
// report for a value of the wrong type.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "check/check.h"

namespace {

// Appends to a fixed buffer, cutting what does not fit; the text stays
// NUL-terminated.
struct TextOut {
    // Storage belongs to the caller; nothing here allocates or frees it.
    char* buffer;
    // Capacity in bytes, counting the final NUL.
    size_t size;
    // Bytes written so far without the NUL; it stays below size unless size is 0.
    size_t length;
};

void put(TextOut* out, const char* text) {
    // A zero-sized buffer has no room even for the NUL written below.
    if (out->size == 0) return;
    while (*text && out->length + 1 < out->size) out->buffer[out->length++] = *text++;
    out->buffer[out->length] = 0;
}

void putf(TextOut* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void putf(TextOut* out, const char* format, ...) {
    // Holds the longest piece formatted here, a prefix and a 64-bit number of up to 20 characters;
    // anything past 63 characters would be cut.
    char piece[64];
    va_list args;
    va_start(args, format);
    vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    put(out, piece);
}

// Recurses from the outside in, so a slice of pointers to i32 comes out as `[]*i32`. A null type
// reads as `void`, also when it is the element of a pointer.
void spell(const TypeRef* t, TextOut* out) {
    if (!t) {
        put(out, "void");
        return;
    }
    switch (t->kind) {
    case TYPE_NAMED:
        put(out, t->name ? t->name : "");
        if (t->arg_count) {
            put(out, "<");
            for (uint64_t i = 0; i < t->arg_count; i++) {
                if (i) put(out, ", ");
                spell(t->args[i], out);
            }
            put(out, ">");
        }
        return;
    case TYPE_POINTER:
        put(out, "*");
        spell(t->elem, out);
        return;
    case TYPE_ARRAY:
        putf(out, "[%lld]", (long long)t->length);
        spell(t->elem, out);
        return;
    case TYPE_SLICE:
        put(out, "[]");
        spell(t->elem, out);
        return;
    case TYPE_FN:
        put(out, t->is_closure ? "closure(" : "fn(");
        for (uint64_t i = 0; i < t->arg_count; i++) {
            if (i) put(out, ", ");
            spell(t->args[i], out);
        }
        put(out, ")");
        // A result that is absent or still inferred is left out, giving `fn(i32)` instead of
        // `fn(i32): ?`.
        if (t->elem && t->elem->kind != TYPE_INFERRED) {
            put(out, ": ");
            spell(t->elem, out);
        }
        return;
    default:
        put(out, "?");
        return;
    }
}

// Walks the type like spell, but replaces brackets, stars and commas with words and underscores,
// so `[4]*i32` becomes `arr4_ptr_i32`.
void mangle(const TypeRef* t, TextOut* out) {
    if (!t) {
        put(out, "void");
        return;
    }
    switch (t->kind) {
    case TYPE_NAMED:
        for (const char* p = t->name ? t->name : ""; *p; p++) {
            // An escape takes four characters plus the NUL. Stopping while fewer than six bytes
            // remain keeps one from being cut in the middle.
            if (out->size < out->length + 6) break;
            // Without the unsigned conversion, a byte above 127 could be negative and print as
            // eight hex digits instead of two.
            unsigned char ch = (unsigned char)*p;
            bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
            if (plain) {
                char one[2] = {(char)ch, 0};
                put(out, one);
            } else {
                // For example, `a.b` becomes `a_x2Eb`.
                putf(out, "_x%02X", ch);
            }
        }
        return;
    case TYPE_POINTER:
        put(out, "ptr_");
        mangle(t->elem, out);
        return;
    case TYPE_ARRAY:
        putf(out, "arr%lld_", (long long)t->length);
        mangle(t->elem, out);
        return;
    case TYPE_SLICE:
        put(out, "slice_");
        mangle(t->elem, out);
        return;
    case TYPE_FN:
        // The parameter count comes first: a function taking i32 and bool and returning i32 gives
        // `fn2_i32_bool_to_i32`.
        putf(out, "fn%llu_", (unsigned long long)t->arg_count);
        for (uint64_t i = 0; i < t->arg_count; i++) {
            mangle(t->args[i], out);
            put(out, "_");
        }
        put(out, "to_");
        if (t->elem)
            mangle(t->elem, out);
        else
            put(out, "none");
        return;
    default:
        put(out, "unknown");
        return;
    }
}

bool is_float_type(const TypeRef* t) { return check_type_is(t, "f32") || check_type_is(t, "f64"); }

// The hints that depend on the expected type's name.
void hint_by_expected(Checker* c, const TypeRef* expected, const TypeRef* actual, bool actual_int, bool actual_float,
                      const char* expected_text, char* hint, size_t size) {
    // The tests below compare names, so other kinds of type get no hint. The caller's hint text is
    // left as it was when nothing matches.
    if (!expected || expected->kind != TYPE_NAMED || !expected->name) return;
    if (strcmp(expected->name, "str") == 0 && (actual_int || actual_float)) {
        snprintf(hint, size, " -- turn a number into text with %s", actual_int ? "str_from_int(...)" : "str_from_f64(...)");
    } else if (strcmp(expected->name, "bool") == 0 && actual_int) {
        snprintf(hint, size, " -- compare it to get a bool, like `x != 0`");
    } else if (actual && actual->kind == TYPE_NAMED) {
        // Reached only when the value itself has a named type, not a pointer, which is when taking
        // its address can help.
        StructInfo* s = check_find_struct(c, expected->name);
        if (s && s->is_interface)
            snprintf(hint, size, " -- a %s is made from a pointer to the value (&value): it uses that value, not a copy",
                     expected_text);
    }
}

}  // namespace

void check_type_text(const TypeRef* type, char* buffer, size_t size) {
    TextOut out = {buffer, size, 0};
    if (size) buffer[0] = 0;
    spell(type, &out);
}

void check_mangle_type(const TypeRef* type, char* buffer, size_t size) {
    TextOut out = {buffer, size, 0};
    // A named type with an empty name appends nothing, so the terminator has to be there
    // beforehand.
    if (size) buffer[0] = 0;
    mangle(type, &out);
}

// The format and its arguments describe the value being checked and become the subject of the
// message, ahead of "should be".
void check_mismatch(Checker* c, ExprNode* expr, const TypeRef* expected, const char* format, ...) {
    char what[200];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    const TypeRef* actual = expr->type;
    // The hint starts empty so that the message simply ends after the actual type when no advice
    // applies.
    char expected_text[160], actual_text[160], hint[400] = "";
    check_type_text(expected, expected_text, sizeof expected_text);
    check_type_text(actual, actual_text, sizeof actual_text);
    bool actual_int = check_is_int_type(actual), actual_float = is_float_type(actual);
    if (actual_int && check_is_int_type(expected)) {
        snprintf(hint, sizeof hint, " -- convert it with `as %s`", expected_text);
    } else if (actual_int && is_float_type(expected)) {
        // A literal can be rewritten in place, 3 as 3.0; other integer expressions need a cast.
        if (expr->kind == EXPR_INT)
            snprintf(hint, sizeof hint, " -- write it with a decimal point (%lld.0)", (long long)expr->int_value);
        else
            snprintf(hint, sizeof hint, " -- convert it with `as %s`", expected_text);
    } else if (actual_float && check_is_int_type(expected)) {
        snprintf(hint, sizeof hint, " -- convert it with `as %s` (that drops any fraction)", expected_text);
    } else {
        hint_by_expected(c, expected, actual, actual_int, actual_float, expected_text, hint, sizeof hint);
    }
    // The report is wanted only for its effect, so the type that check_error returns is released
    // here.
    type_free(check_error(c, expr->line, expr->column, "%s should be %s, but it's %s%s", what, expected_text,
                          actual_text, hint));
}
