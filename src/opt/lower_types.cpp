// What the lowering knows of types and signatures, and how it gives up: the
// classification of a TypeRef into the IR's value classes, the test of a
// function's parameters and result, the refusal record, and the lookups of
// globals and plain functions in the program.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "check/layout.h"
#include "codegen/backend.h"
#include "front/ast.h"
#include "opt/lower.h"
#include "opt/lower_facts.h"
#include "opt/passes.h"

IrTypeClass lower_classify_type(const LowerFacts* facts, TypeRef* type) {
    IrTypeClass c = {};
    c.cls = IR_INT;
    if (!type || type->kind == TYPE_INFERRED) return c;
    if (is_str_or_slice(type)) {
        c.int_width = 64;
        c.two_word = 1;
        c.supported = 1;
        return c;
    }
    if (facts->is_aggregate(facts->gen, type)) {
        c.int_width = 64;
        c.aggregate = 1;
        c.supported = facts->layout_size(facts->gen, type) > 0;
        return c;
    }
    if (type->kind == TYPE_POINTER || type->kind == TYPE_FN) {
        c.int_width = 64;
        c.supported = 1;
        return c;
    }
    if (type->kind == TYPE_NAMED && type->name) {
        if (strcmp(type->name, "f64") == 0 || strcmp(type->name, "f32") == 0) {
            c.cls = IR_FLOAT;
            c.float_width = type->name[1] == '6' ? 64 : 32;
            c.supported = 1;
            return c;
        }
        if (strcmp(type->name, "bool") == 0) {
            c.int_width = 8;
            c.supported = 1;
            return c;
        }
    }
    IntInfo info = facts->int_info(facts->gen, type);
    if (info.is_int) {
        c.int_width = info.bits;
        c.is_signed = info.is_signed;
        c.supported = 1;
    }
    return c;
}

bool lower_signature_ok(const LowerFacts* facts, Decl* function) {
    for (uint64_t i = 0; i < function->param_count; i++)
        if (!lower_classify_type(facts, function->params[i].type).supported) return false;
    TypeRef* result = function->result;
    return !result || result->kind == TYPE_INFERRED || lower_classify_type(facts, result).supported;
}

void ir_refuse(IrFunc* f, const char* format, ...) {
    if (f->failed) return;
    f->failed = 1;
    va_list args;
    va_start(args, format);
    vsnprintf(f->reason, sizeof f->reason, format, args);
    va_end(args);
}

// The records lower_find_global hands out, reused in turn.
enum { GLOBAL_RING_SIZE = 64 };
static IrVar global_ring[GLOBAL_RING_SIZE];
static uint32_t global_ring_next;

IrVar* lower_find_global(const LowerFacts* facts, const char* name) {
    LowerGlobal found;
    if (!name || !facts->find_global(facts->gen, name, &found)) return nullptr;
    IrVar* record = &global_ring[global_ring_next++ % GLOBAL_RING_SIZE];
    *record = IrVar{};
    record->name = found.name;
    record->kind = IR_VAR_DATA;
    record->first_value = -1;
    record->second_value = -1;
    record->data_off = found.data_off;
    record->type = found.type;
    return record;
}

int32_t lower_type_slots(const LowerFacts* facts, const TypeRef* type) {
    if (!type) return 1;
    if (is_str_or_slice(type)) return 2;
    if (facts->is_aggregate(facts->gen, type)) {
        int64_t size = facts->layout_size(facts->gen, type);
        return size > 0 ? (int32_t)((size + 7) / 8) : 1;
    }
    return 1;
}

// The index of find_plain_function: name -> position of the first plain
// function, for the declaration list (and its length and item array) it was
// built for.
static NameIndex plain_index;
static const DeclList* plain_list;
static Decl** plain_items;
static uint64_t plain_count;

void lower_forget_program() {
    opt_forget_exposed_globals();
    name_index_free(&plain_index);
    plain_list = nullptr;
    plain_items = nullptr;
    plain_count = 0;
}

static bool is_plain(const Decl* d) { return d->kind == DECL_FN && !d->type_param_count && !d->library && d->name; }

Decl* find_plain_function(DeclList* decls, const char* name) {
    if (!decls || !name) return nullptr;
    if (plain_list != decls || plain_items != decls->items || plain_count > decls->count) {
        name_index_free(&plain_index);
        plain_list = decls;
        plain_items = decls->items;
        plain_count = 0;
    }
    for (; plain_count < decls->count; plain_count++) {
        Decl* d = decls->items[plain_count];
        if (is_plain(d)) name_index_add(&plain_index, d->name, plain_count);
    }
    uint64_t position = name_index_find(&plain_index, name);
    if (position == NAME_INDEX_NONE) return nullptr;
    Decl* d = decls->items[position];
    // A list changed in place behind the index is found out here.
    if (!is_plain(d) || strcmp(d->name, name) != 0) {
        plain_list = nullptr;
        return find_plain_function(decls, name);
    }
    return d;
}
