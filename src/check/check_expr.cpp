// The expression checker: the dispatch over the expression kinds, literals,
// names, struct and array literals, casts and the size queries.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/texts.h"
#include "check/check_body.h"
#include "check/layout.h"
#include "check/primitives.h"

namespace {

TypeRef* error_at(const ExprNode* e) { return type_error(e->line, e->column); }

bool is_float_type(const TypeRef* t) { return check_type_is(t, "f32") || check_type_is(t, "f64"); }
bool is_error(const TypeRef* t) { return t && t->kind == TYPE_ERROR; }
bool wide_pointers(const Checker* c) { return c->target.pointer_bits == 64; }

// Whether the name can take a value above the largest signed 64-bit one.
bool takes_u64(const Checker* c, const TypeRef* t) {
    // A usize counts only when pointers are 64 bits wide, since at 32 bits its top is 4294967295,
    // which an ordinary signed 64-bit value already covers.
    return check_type_is(t, "u64") || (check_type_is(t, "usize") && wide_pointers(c));
}

// Turns a node into an integer literal in place, keeping its place and type.
void become_int(ExprNode* e, int64_t value) {
    // What the node owns depends on its old kind, so it is released and cleared here, before the
    // kind changes below. A kind that falls to the default has nothing released, so a caller that
    // folds a new kind owning text, a type or a child must add a case for it.
    switch (e->kind) {
    case EXPR_IDENT:
        text_release(e->name);
        e->name = nullptr;
        break;
    case EXPR_CAST:
        expr_free(e->value);
        e->value = nullptr;
        type_free(e->target_type);
        e->target_type = nullptr;
        break;
    case EXPR_CONVERT:
        expr_free(e->value);
        e->value = nullptr;
        break;
    case EXPR_OFFSETOF:
        text_release(e->field_name);
        e->field_name = nullptr;
        type_free(e->type_operand);
        e->type_operand = nullptr;
        break;
    case EXPR_SIZEOF: case EXPR_ALIGNOF:
        type_free(e->type_operand);
        e->type_operand = nullptr;
        break;
    default: break;
    }
    e->kind = EXPR_INT;
    e->int_value = value;
    // The value is now a plain signed one, so literals whose bits only make sense as unsigned must
    // not be folded through here.
    e->needs_u64 = 0;
}

// ---- literals --------------------------------------------------------------------------

// The accepted values of an integer type for literal typing.
void literal_range(const Checker* c, const char* name, int64_t* low, int64_t* high) {
    // By PrimitiveKind, i8 to u64.
    static constexpr struct {
        int64_t low, high;
    } ranges[] = {
        {-128, 127}, {-32768, 32767}, {INT32_MIN, INT32_MAX}, {INT64_MIN, INT64_MAX},
        {0, 255},    {0, 65535},      {0, 4294967295LL},      {0, INT64_MAX},
    };
    // The two pointer-sized types are first replaced by the fixed-size type of the target's width.
    // A usize on a 32-bit target becomes u32 and gets 0 to 4294967295, so 5000000000 is refused
    // there but accepted on a 64-bit one.
    PrimitiveKind k = primitive_kind(name);
    if (k == PRIM_USIZE) k = wide_pointers(c) ? PRIM_U64 : PRIM_U32;
    if (k == PRIM_ISIZE) k = wide_pointers(c) ? PRIM_I64 : PRIM_I32;
    *low = INT64_MIN;
    *high = INT64_MAX;
    // The table is indexed by the kind itself, so its rows must stay in the order of the enum from
    // i8 to u64. A kind outside that run keeps the full signed 64-bit range set above.
    if (k >= PRIM_I8 && k <= PRIM_U64) {
        *low = ranges[k].low;
        *high = ranges[k].high;
    }
}

TypeRef* check_int_literal(Checker* c, ExprNode* e, TypeRef* expected) {
    // Here int_value holds the bits of an unsigned number above INT64_MAX. It can't be negated,
    // and it has no default type to fall back on: unless the expected type takes the full unsigned
    // range, it is an error.
    if (e->needs_u64) {
        unsigned long long bits = (unsigned long long)e->int_value;
        if (c->negating) return check_error(c, e->line, e->column, "-%llu doesn't fit in any integer type", bits);
        if (takes_u64(c, expected)) return type_share_copy(expected);
        return check_error(c, e->line, e->column,
                           "%llu is too large for anything but a u64 -- give it that type (for example `var x: u64 = "
                           "%llu`)",
                           bits, bits);
    }
    // The minus sign is applied before the range test, so 128 under a minus fits an i8 although
    // 128 alone does not. Subtracting as unsigned avoids signed overflow when int_value is
    // INT64_MIN, which then stays INT64_MIN.
    int64_t v = c->negating ? int64_t(0 - uint64_t(e->int_value)) : e->int_value;
    if (check_is_int_type(expected)) {
        int64_t low, high;
        literal_range(c, expected->name, &low, &high);
        if (v >= low && v <= high) return type_share_copy(expected);
        // For these types the range table stops at INT64_MAX, which is not their real top, so the
        // general message below would print a misleading range. A value that reaches this point
        // for them can only have failed by being negative.
        if (v < 0 && takes_u64(c, expected))
            return check_error(c, e->line, e->column, "value %lld doesn't fit in %s (%s can't hold negative numbers)",
                               (long long)v, expected->name, expected->name);
        return check_error(c, e->line, e->column, "value %lld doesn't fit in %s (range %lld to %lld)", (long long)v,
                           expected->name, (long long)low, (long long)high);
    }
    // Without an expected integer type the value picks its own: 2147483647 becomes an i32 and
    // 2147483648 an i64.
    return type_named(v >= INT32_MIN && v <= INT32_MAX ? "i32" : "i64", e->line, e->column);
}

// ---- names -------------------------------------------------------------------------------

void rename(ExprNode* e, char* name) {
    // The node takes over `name`, so a caller passes a copy or gives up its own pointer. Null
    // leaves the node without a name, which is done before it turns into a literal.
    text_release(e->name);
    e->name = name;
}

// Builds the function type of a name used as a value, from clones of the declared parameter and
// result types, so that the type can be freed without touching the function's entry. Hidden and
// generic functions are refused first, as neither can give a usable type here.
TypeRef* function_value(Checker* c, ExprNode* e, FuncInfo* f) {
    if (f->hidden && check_names_differ(f->file, c->current_file)) {
        check_hidden_error(c, e->line, e->column, "function", f->name, f->file);
        return error_at(e);
    }
    if (f->generic_decl)
        return check_error(c, e->line, e->column,
                           "'%s' is generic, so it has no single value -- wrap it in a function with the types "
                           "spelled out",
                           f->name);
    if (check_not_program_function_of(c, f->name))
        return check_error(c, e->line, e->column,
                           "'%s' is built into Corvane and can't be used as a value -- wrap it in a function of your own",
                           f->name);
    TypeRef** params = (TypeRef**)xcalloc(f->param_count, sizeof(TypeRef*));
    for (uint64_t i = 0; i < f->param_count; i++) params[i] = type_clone(f->param_types[i]);
    TypeRef* result = f->result && f->result->kind != TYPE_INFERRED ? type_clone(f->result) : nullptr;
    TypeRef* t = type_fn(params, f->param_count, result, e->line, e->column);
    // Resolving may grow the checker's tables, so f is not used after it.
    if (strcmp(e->name, f->name) != 0) rename(e, xstrdup(f->name));
    // Resolving returns nothing that is looked at here, so failure is noticed by comparing the
    // error count before and after. The same pattern is used for casts and size queries.
    int32_t errors = c->error_count;
    check_resolve_type(c, t);
    if (c->error_count != errors) {
        type_free(t);
        return error_at(e);
    }
    return t;
}

// Looks a name up in a fixed order: a variable as written, a variable with the module prefix, a
// function with the prefix, then a function as written. When the prefixed variable wins, the node
// is renamed to it, so that later steps see the full name.
TypeRef* check_name(Checker* c, ExprNode* e, TypeRef* expected) {
    VarEntry* v = check_scope_lookup(c->scope, e->name);
    char* qualified = check_qualify(c->module_prefix, e->name);
    if (!v && qualified) {
        v = check_scope_lookup(c->scope, qualified);
        if (v) {
            rename(e, qualified);
            // The node owns the text now. Clearing the pointer turns the later free into a no-op
            // and also skips the second prefixed lookup below.
            qualified = nullptr;
        }
    }
    if (!v) {
        FuncInfo* f = qualified ? check_func(c, qualified) : nullptr;
        if (!f) f = check_func(c, e->name);
        free(qualified);
        if (f) return function_value(c, e, f);
        return check_error(c, e->line, e->column, "undeclared variable '%s'", e->name);
    }
    // An entry at level -1 found under the bare name gives way to the current module's own entry
    // of that name. Entries at other levels keep their priority, so a bare name is not replaced by
    // the module's variable in that case.
    if (v->level == -1 && qualified) {
        if (VarEntry* own = check_scope_lookup(c->scope, qualified)) {
            v = own;
            rename(e, qualified);
            qualified = nullptr;
        }
    }
    free(qualified);
    if (v->hidden && check_names_differ(v->file, c->current_file))
        return check_error(c, e->line, e->column, "'%s' is hidden inside %s -- only code in that file can use it",
                           e->name, v->file ? v->file : "the main program");
    TypeRef* t;
    // A name with a known integer value behaves like a literal: a value of 200 takes an expected
    // u8 directly. If it doesn't fit, as with i8, the name keeps its declared type and the
    // mismatch is left to whoever asked for the expected type.
    if (v->has_int_value && check_is_int_type(expected) && check_int_fits(v->int_value, expected, c->target.pointer_bits))
        t = type_share_copy(expected);
    else
        t = type_share_copy(v->type);
    // Constants are replaced by their value in place, except when this node is the operand whose
    // address is being taken, because a literal would no longer name the variable. Each kind is
    // folded only when the type chosen above agrees with it: 1 for integers, 2 for floats, 3 for
    // bool.
    if (v->is_const && v->const_kind && e != c->address_operand) {
        if (v->const_kind == 1 && v->has_int_value && check_is_int_type(t)) {
            become_int(e, v->int_value);
        } else if (v->const_kind == 2 && is_float_type(t)) {
            rename(e, nullptr);
            e->kind = EXPR_FLOAT;
            e->float_value = v->float_value;
        } else if (v->const_kind == 3 && check_type_is(t, "bool")) {
            rename(e, nullptr);
            e->kind = EXPR_BOOL;
            e->bool_value = v->bool_value;
        }
    }
    return t;
}

// ---- struct literals -------------------------------------------------------------------------

const FieldInfo* find_field(StructInfo* s, const char* name) { return check_find_field(s, name); }

// Checks the values without expected types and keeps going after an error, so that each value gets
// a type and its own messages. The flag is only ever set here, so the caller must start it as
// false.
void check_values_plain(Checker* c, ExprNode* e, bool* failed) {
    for (uint64_t i = 0; i < e->init_count; i++)
        if (is_error(check_expr(c, e->inits[i].value, nullptr))) *failed = true;
}

// Checks the pairs of a literal of a known struct. With `keep` set, values
// that are not flexible literals keep the types they already have.
TypeRef* check_struct_pairs(Checker* c, ExprNode* e, StructInfo* found, bool keep) {
    // Checking a value may add structs (closure types) and so move the
    // table: the struct is found again by its place after each value.
    const uint64_t index = (uint64_t)(found - c->structs);
    StructInfo* s = found;
    const char* kind = s->is_union ? "union" : "struct";
    // The message doesn't end the check: the fields are still examined, and the literal can still
    // get the struct's type.
    if (s->hidden && check_names_differ(s->file, c->current_file))
        type_free(check_error(c, e->line, e->column, "the %s '%s' is hidden inside %s -- only code in that file can use it",
                              kind, s->name, s->file ? s->file : "the main program"));
    if (s->is_union && e->init_count != 1) {
        type_free(check_error(c, e->line, e->column,
                              "a union holds one of its fields at a time, so its literal sets exactly one: %s(%s: ...)",
                              s->name, s->field_count ? s->fields[0].name : "field"));
        bool ignored = false;
        check_values_plain(c, e, &ignored);
        return error_at(e);
    }
    // The first pair of each field name, for a long literal.
    NameIndex given = {};
    // Literals of up to eight pairs are scanned directly; longer ones use the index, which avoids
    // comparing each pair with all those before it.
    if (e->init_count > 8)
        for (uint64_t i = 0; i < e->init_count; i++) name_index_add(&given, e->inits[i].name, i);
    // Tells whether the name occurs among the first `before` pairs. With pairs x, y, x, asking
    // about x at position 2 finds position 0 and reports a repeat. Asking with the full pair count
    // instead answers whether a field was given at all, which the missing-field test below uses.
    // The index must therefore keep the first position of a name, and its answer for an absent
    // name must not be below the count.
    auto given_before = [&](const char* name, uint64_t before) {
        if (e->init_count > 8) return name_index_find(&given, name) < before;
        for (uint64_t k = 0; k < before; k++)
            if (strcmp(e->inits[k].name, name) == 0) return true;
        return false;
    };
    bool failed = false;
    for (uint64_t i = 0; i < e->init_count; i++) {
        StructInit* init = &e->inits[i];
        const FieldInfo* f = find_field(s, init->name);
        if (!f) {
            type_free(check_error(c, e->line, e->column, "struct '%s' has no field '%s'", s->name,
                                  init->name));
            // The value is checked even though it has no field to go to, so that errors inside it
            // are still reported. This check can also move the struct table, hence the new lookup
            // of s.
            check_expr(c, init->value, nullptr);
            s = &c->structs[index];
            failed = true;
            continue;
        }
        if (given_before(init->name, i)) {
            type_free(check_error(c, e->line, e->column, "field '%s' specified more than once", init->name));
            failed = true;
        }
        TypeRef* t;
        // After type inference the values have been checked once. Other values keep that result,
        // while number literals are checked again against the now known field type: a 5 first
        // typed i32 becomes a u8 when the field turned out to be u8.
        if (keep && init->value->type && !check_is_number_literal(init->value)) {
            t = init->value->type;
        } else {
            check_clear_types(init->value);
            t = check_expr(c, init->value, f->type);
        }
        // Both pointers may be stale after the check above, f because it was found through s.
        // Using either without this step could read freed memory.
        s = &c->structs[index];
        f = find_field(s, init->name);
        if (is_error(t)) continue;
        if (!check_coerce(&init->value, f->type)) {
            check_mismatch(c, init->value, f->type, "field '%s'", init->name);
            failed = true;
        }
    }
    s = &c->structs[index];
    // A union was already held to exactly one pair, so only structs need each of their fields
    // given.
    if (!s->is_union) {
        for (uint64_t k = 0; k < s->field_count; k++) {
            if (!given_before(s->fields[k].name, e->init_count)) {
                type_free(check_error(c, e->line, e->column, "missing field '%s' in struct literal for '%s'",
                                      s->fields[k].name, s->name));
                failed = true;
            }
        }
    }
    name_index_free(&given);
    return failed ? error_at(e) : type_named(s->name, e->line, e->column);
}

// Instances are matched by the identity of their template declaration, not by comparing name
// texts.
bool is_instance_of(Checker* c, const TypeRef* t, const Decl* templ) {
    if (!t || t->kind != TYPE_NAMED || !t->name) return false;
    // Instance names are never made twice (each is a struct name of its own).
    const StructInstance* inst = check_find_struct_instance(c, t->name);
    return inst && inst->template_decl == templ;
}

void set_type_name(ExprNode* e, const char* name) {
    // The new text is taken before the old one is released, so the call stays valid even if `name`
    // points at the text the node holds now.
    char* copy = text_share(name);
    text_release(e->type_name);
    e->type_name = copy;
}

// Gives a literal of a generic struct its concrete type. If the expected type is already an
// instance of the template, that instance is used and nothing is inferred. Otherwise the values
// are checked alone, the type parameters are worked out from their types, and the instance is
// checked with the values' types kept.
TypeRef* check_generic_literal(Checker* c, ExprNode* e, Decl* templ, TypeRef* expected) {
    if (is_instance_of(c, expected, templ)) {
        set_type_name(e, expected->name);
        StructInfo* s = check_find_struct(c, e->type_name);
        if (s) return check_struct_pairs(c, e, s, false);
    }
    bool failed = false;
    check_values_plain(c, e, &failed);
    if (failed) return error_at(e);
    uint64_t k = templ->type_param_count;
    TypeRef** args = (TypeRef**)xcalloc(k, sizeof(TypeRef*));
    bool open = false;
    for (uint64_t p = 0; p < k && !open; p++) {
        // The first pass skips number literals, whose default type is only a guess, and the second
        // lets them decide when nothing else did. For fields a and b both of type T, with a given
        // 1 and b given an i64 variable, the first pass finds i64 from b. With 1 and 2 the second
        // pass settles on i32.
        for (int pass = 0; pass < 2 && !args[p]; pass++) {
            for (uint64_t i = 0; i < e->init_count && !args[p]; i++) {
                ExprNode* value = e->inits[i].value;
                if (pass == 0 && check_is_number_literal(value)) continue;
                for (uint64_t f = 0; f < templ->field_count; f++) {
                    if (strcmp(templ->fields[f].name, e->inits[i].name) != 0) continue;
                    TypeRef* found = nullptr;
                    if (check_infer_type_arg(c, templ->fields[f].type, value->type, templ->type_params[p], &found))
                        args[p] = found;
                    break;
                }
            }
        }
        if (!args[p]) {
            type_free(check_error(c, e->line, e->column,
                                  "cannot work out what '%s' should be for this %s(...) -- give the type, like `var x: "
                                  "%s<...> = %s(...)`",
                                  templ->type_params[p], e->type_name, e->type_name, e->type_name));
            // Stops at the first parameter that can't be worked out, so one literal gives one such
            // message. Without all arguments no instance may be made.
            open = true;
        }
    }
    const char* name = open ? nullptr : check_instantiate_struct(c, templ, args, k, e->line, e->column);
    for (uint64_t p = 0; p < k; p++) type_free(args[p]);
    free(args);
    if (!name) return error_at(e);
    set_type_name(e, name);
    StructInfo* s = check_find_struct(c, e->type_name);
    if (!s) return error_at(e);
    return check_struct_pairs(c, e, s, true);
}

// The module's own struct, plain or generic, wins over one with the bare name: the node is renamed
// first and the lookups below then use the new name. For an unknown struct the values are still
// checked, so that their errors show too.
TypeRef* check_struct_literal(Checker* c, ExprNode* e, TypeRef* expected) {
    if (char* q = check_qualify(c->module_prefix, e->type_name)) {
        if (check_find_struct(c, q) || check_find_generic_struct(c, q)) set_type_name(e, q);
        free(q);
    }
    if (StructInfo* s = check_find_struct(c, e->type_name)) return check_struct_pairs(c, e, s, false);
    if (Decl* templ = check_find_generic_struct(c, e->type_name)) return check_generic_literal(c, e, templ, expected);
    type_free(check_error(c, e->line, e->column, "unknown struct '%s'", e->type_name));
    bool ignored = false;
    check_values_plain(c, e, &ignored);
    return error_at(e);
}

// ---- array literals --------------------------------------------------------------------------

bool is_list_type(const TypeRef* t) { return t && (t->kind == TYPE_ARRAY || t->kind == TYPE_SLICE); }

// Types a list in one of two ways. With a known element type, each element is checked against it
// and may be converted. Without one, the first element sets the type and the others must match it
// exactly.
TypeRef* check_array_literal(Checker* c, ExprNode* e, TypeRef* expected) {
    if (e->element_count == 0) {
        if (is_list_type(expected)) return type_clone(expected);
        return check_error(c, e->line, e->column, "cannot infer the type of an empty array literal here");
    }
    bool failed = false;
    TypeRef* elem;
    if (is_list_type(expected) && expected->elem && !is_error(expected->elem)) {
        elem = expected->elem;
        for (uint64_t i = 0; i < e->element_count; i++) {
            TypeRef* t = check_expr(c, e->elements[i], elem);
            if (is_error(t)) {
                failed = true;
                continue;
            }
            if (!check_coerce(&e->elements[i], elem)) {
                char want[160], got[160];
                check_type_text(elem, want, sizeof want);
                // The type is read from the slot again because check_coerce was given the slot's
                // address and could have put another node there.
                check_type_text(e->elements[i]->type, got, sizeof got);
                type_free(check_error(c, e->elements[i]->line, e->elements[i]->column,
                                      "list element %zu should be %s, but it's %s", (size_t)(i + 1), want, got));
                failed = true;
            }
        }
    } else {
        elem = check_expr(c, e->elements[0], is_list_type(expected) ? expected->elem : nullptr);
        if (is_error(elem)) failed = true;
        for (uint64_t i = 1; i < e->element_count; i++) {
            // The first element's type is the expected type of the rest, so order matters for
            // literals. In a list of 1000000000000 and 2, both become i64; with 2 first, the list
            // is i32 and the large value is refused as out of range.
            TypeRef* t = check_expr(c, e->elements[i], is_error(elem) ? nullptr : elem);
            if (is_error(t)) {
                failed = true;
            } else if (!is_error(elem) && !type_equal(t, elem)) {
                type_free(check_error(c, e->elements[i]->line, e->elements[i]->column,
                                      "array elements must all have the same type"));
                failed = true;
            }
        }
    }
    if (failed) return error_at(e);
    // Only an expected array of exactly this length gives an array. Three elements where four are
    // expected give a slice, and the caller compares that with what it wanted. The element type is
    // cloned because elem belongs to the expected type or to the first element.
    if (expected && expected->kind == TYPE_ARRAY && (uint64_t)expected->length == e->element_count)
        return type_array(type_clone(elem), expected->length, e->line, e->column);
    return type_slice(type_clone(elem), e->line, e->column);
}

// ---- casts and sizes --------------------------------------------------------------------------

bool is_enum_type(Checker* c, const TypeRef* t) {
    return t && t->kind == TYPE_NAMED && t->name && check_enum(c, t->name);
}

// Lists the permitted pairs; a pair that matches no line is refused. Enums convert only to and
// from integers, so going from one enum to another takes two casts with an integer between them.
bool cast_allowed(Checker* c, const TypeRef* from, const TypeRef* to) {
    bool from_int = check_is_int_type(from), to_int = check_is_int_type(to);
    bool from_ptr = from->kind == TYPE_POINTER, to_ptr = to->kind == TYPE_POINTER;
    bool from_fn = from->kind == TYPE_FN, to_fn = to->kind == TYPE_FN;
    if (check_is_numeric_type(from) && check_is_numeric_type(to)) return true;
    if (from_ptr && to_ptr) return true;
    if ((from_ptr && to_int) || (from_int && to_ptr)) return true;
    if ((check_type_is(from, "bool") && to_int) || (from_int && check_type_is(to, "bool"))) return true;
    if ((from_ptr && to_fn) || (from_fn && to_ptr)) return true;
    if ((from_int && to_fn) || (from_fn && to_int)) return true;
    return (is_enum_type(c, from) && to_int) || (from_int && is_enum_type(c, to));
}

// A cast once its value is checked (with type `from`); `errors` is the error
// count from before the target was resolved.
TypeRef* cast_end(Checker* c, ExprNode* e, int32_t errors, TypeRef* from) {
    TypeRef* target = e->target_type;
    // An error in the value or in the target has been counted already, so the cast adds no message
    // of its own about it.
    if (is_error(from) || c->error_count != errors || is_error(target)) return error_at(e);
    if (!cast_allowed(c, from, target)) {
        char a[128], b[128];
        check_type_text(from, a, sizeof a);
        check_type_text(target, b, sizeof b);
        return check_error(c, e->line, e->column, "cannot cast %s to %s", a, b);
    }
    // Cloned before the folding below, because become_int frees the node's target type along with
    // its value.
    TypeRef* t = type_clone(target);
    const ExprNode* lit = e->value;
    bool negated = false;
    if (lit->kind == EXPR_UNARY && lit->op == OP_NEG) {
        lit = lit->operand;
        negated = true;
    }
    // Casts of plain integer literals become the literal itself when the value fits: 200 cast to
    // u8 is folded, while -1 cast to u8 stays a cast. Literals that need u64 are left out, since
    // their int_value is a bit pattern and would be read as negative.
    if (lit && lit->kind == EXPR_INT && !lit->needs_u64 && check_is_int_type(target)) {
        int64_t v = negated ? int64_t(0 - uint64_t(lit->int_value)) : lit->int_value;
        if (check_int_fits(v, target, c->target.pointer_bits)) become_int(e, v);
    }
    return t;
}

// A cast: the target type is resolved and the value checked (expecting the
// target only for an integer literal too large for i64 cast to u64), then the
// rest. Any error on the way gives the error type.
ExprNext check_cast_part(Checker* c, ExprStep* step, TypeRef* from) {
    ExprNode* e = step->e;
    if (step->stage == 0) {
        step->errors = c->error_count;
        check_resolve_type(c, e->target_type);
        TypeRef* target = e->target_type;
        // Without the expected type such a literal would be refused by the literal check. Other
        // values are checked without one on purpose: 300 cast to u8 is then an i32 being
        // converted, not a literal out of range.
        bool big_literal = e->value->kind == EXPR_INT && e->value->needs_u64 && takes_u64(c, target);
        step->stage = 1;
        return check_operand(e->value, big_literal ? target : nullptr);
    }
    return check_done(cast_end(c, e, step->errors, from));
}

LayoutTarget layout_target(Checker* c) {
    return LayoutTarget{c->decls, c->target.pointer_bits, c->target.windows};
}

// Offsetof and alignof are worked out here and replaced by their number, while sizeof stays a node
// of type u64. The error texts use the operand type, so they must come before become_int, which
// frees it.
TypeRef* check_size_query(Checker* c, ExprNode* e) {
    int32_t errors = c->error_count;
    check_resolve_type(c, e->type_operand);
    if (e->kind == EXPR_SIZEOF) return type_named("u64", e->line, e->column);
    if (c->error_count != errors || is_error(e->type_operand)) return error_at(e);
    LayoutTarget lt = layout_target(c);
    char text[160];
    if (e->kind == EXPR_OFFSETOF) {
        Decl* d = layout_find_struct(&lt, e->type_operand);
        if (!d) {
            check_type_text(e->type_operand, text, sizeof text);
            return check_error(c, e->line, e->column, "offsetof needs a struct or union, and %s isn't one", text);
        }
        int32_t offset = layout_field_offset(&lt, d, e->field_name, nullptr);
        if (offset < 0) return check_error(c, e->line, e->column, "'%s' has no field '%s'", d->name, e->field_name);
        become_int(e, offset);
    } else {
        if (layout_size_of(&lt, e->type_operand) <= 0) {
            check_type_text(e->type_operand, text, sizeof text);
            return check_error(c, e->line, e->column, "%s has no size, so it has no alignment either", text);
        }
        become_int(e, layout_align_of(&lt, e->type_operand));
    }
    return type_named("u64", e->line, e->column);
}

// The kinds checked in one go.
TypeRef* check_leaf(Checker* c, ExprNode* e, TypeRef* expected) {
    switch (e->kind) {
    case EXPR_INT:
        return check_int_literal(c, e, expected);
    case EXPR_FLOAT:
        return is_float_type(expected) ? type_share_copy(expected) : type_named("f64", e->line, e->column);
    case EXPR_STRING:
        return type_named("str", e->line, e->column);
    case EXPR_BOOL:
        return type_named("bool", e->line, e->column);
    case EXPR_IDENT:
        return check_name(c, e, expected);
    case EXPR_STRUCT_LITERAL:
        return check_struct_literal(c, e, expected);
    case EXPR_ARRAY_LITERAL:
        return check_array_literal(c, e, expected);
    case EXPR_SIZEOF:
    case EXPR_OFFSETOF:
    case EXPR_ALIGNOF:
        return check_size_query(c, e);
    case EXPR_CLOSURE:
        return check_lambda(c, e, expected);
    default:
        return error_at(e);
    }
}

// The next part of a node's check.
ExprNext check_part(Checker* c, ExprStep* step, TypeRef* operand_type) {
    // The choice goes by the kind stored in the step, so a waiting check resumes in the same part
    // it began in, even if the node itself has been rewritten.
    switch (step->kind) {
    case EXPR_BINARY:
        return check_binary_part(c, step, operand_type);
    case EXPR_UNARY:
        return check_unary_part(c, step, operand_type);
    case EXPR_CALL:
        return check_call_part(c, step, operand_type);
    case EXPR_FIELD:
        return check_field_part(c, step, operand_type);
    case EXPR_INDEX:
        return check_index_part(c, step, operand_type);
    case EXPR_PIECE:
        return check_piece_part(c, step, operand_type);
    case EXPR_CAST:
        return check_cast_part(c, step, operand_type);
    default:
        return check_done(check_leaf(c, step->e, step->expected));
    }
}

ExprStep first_step(ExprNode* e, TypeRef* expected) {
    ExprStep step = {};
    step.e = e;
    step.expected = expected;
    step.kind = e->kind;
    return step;
}

// The node keeps its type (the error type when there is none), shared with
// the other nodes whose types are equal.
TypeRef* keep_type(ExprNode* e, TypeRef* t) {
    if (!t) t = error_at(e);
    // When t is the type the node already holds, freeing it would leave the node with a dead
    // pointer. The result belongs to the node, so callers of check_expr must not free it.
    if (t != e->type) {
        type_free(e->type);
        e->type = type_share(t);
    }
    return e->type;
}

// Runs a check from the given step, with the type of the operand it waits for
// (null when it waits for none).
TypeRef* run_check(Checker* c, ExprStep step, TypeRef* operand_type) {
    // The nodes waiting for an operand's type, innermost last: the checker's
    // waiting steps above `base` (the checks running inside a part use the
    // room above, and give it back before the part returns).
    uint64_t base = c->waiting_count;
    // Works through operand chains with a stack on the heap instead of recursion. For a cast of a
    // cast of x, both casts are put aside, x is typed, the inner cast resumes with that type, and
    // then the outer one resumes with the inner's. When the count is back at `base`, the node this
    // run began with is done.
    for (;;) {
        ExprNext next = check_part(c, &step, operand_type);
        if (next.operand) {
            if (c->waiting_count >= c->waiting_capacity)
                array_grow((void**)&c->waiting_steps, c->waiting_count, &c->waiting_capacity, sizeof(ExprStep), 64);
            // The step is stored as a copy, with its stage and saved values, and is popped again
            // by value. A pointer into this array would not survive a nested check that makes it
            // grow.
            c->waiting_steps[c->waiting_count++] = step;
            step = first_step(next.operand, next.expected);
            operand_type = nullptr;
            if (next.object_type) {
                // The part supplied the object's type itself, so the first stage, which would ask
                // for it, is skipped.
                step.stage = 1;   // a field access after its object
                operand_type = next.object_type;
            }
            continue;
        }
        operand_type = keep_type(step.e, next.type);
        if (c->waiting_count == base) return operand_type;
        step = c->waiting_steps[--c->waiting_count];
    }
}

// Runs a check inside the checks running already, unless that is one too
// many: then the node gets the error type and one message.
TypeRef* nested_check(Checker* c, ExprStep step, TypeRef* operand_type) {
    // The depth counts checks started from inside a part, such as the elements of nested array
    // literals, which do use the call stack. Operands waiting in run_check do not add to it.
    if (c->expr_depth >= CHECK_MAX_DEPTH) {
        ExprNode* e = step.e;
        return keep_type(e, check_error(c, e->line, e->column,
                                        "this is nested too deeply to check -- expressions can nest at most %d levels; "
                                        "split it into smaller pieces",
                                        (int)CHECK_MAX_DEPTH));
    }
    c->expr_depth++;
    TypeRef* t = run_check(c, step, operand_type);
    c->expr_depth--;
    return t;
}

}  // namespace

TypeRef* check_expr(Checker* c, ExprNode* e, TypeRef* expected) {
    if (!e) return nullptr;
    return nested_check(c, first_step(e, expected), nullptr);
}

// For a caller that has the object's type already: the check starts at the stage after the object,
// so the object is not requested again.
TypeRef* check_field_after_object(Checker* c, ExprNode* field, TypeRef* object_type) {
    ExprStep step = first_step(field, nullptr);
    step.stage = 1;
    return nested_check(c, step, object_type);
}

TypeRef* check_unary_after_operand(Checker* c, ExprNode* unary, TypeRef* operand_type) {
    ExprStep step = first_step(unary, nullptr);
    step.stage = 1;
    // Starting at stage 1 passes over the first stage, so the current address operand is recorded
    // in the step here instead.
    step.saved_address = c->address_operand;
    return nested_check(c, step, operand_type);
}
