// Places: the address of an assignable expression (a name, a dereference, a
// field, an element), or the variable itself when it lives in values; and the
// value of a field or element access read through its place. Postfix chains
// (`a.b[i].c`, `list.next.next.next`) are as deep as they are long, so a
// chain is gathered first and then taken from its root up, each step on the
// place or value of the step below.
#include <cstring>
#include <vector>

#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/enum_variants.h"
#include "front/ast.h"
#include "opt/lower_expr_parts.h"
#include "opt/lower_facts.h"

namespace {

// Where a step of the chain left its result: an address, a variable that
// lives in values (copied: the variable array may move), or a value.
struct Spot {
    enum { ADDRESS, REGISTER, VALUE } kind;
    IrAddr addr;
    IrVar var;
    IrVar* var_home;     // the variable itself, while nothing else was lowered
    LowerResult value;
};

bool refuse_place(IrFunc* f, const ExprNode* e) {
    ir_refuse(f, "a kind of place this tier doesn't handle (line %d)", e->line);
    return false;
}

// An object whose own place a field or element adds to.
bool place_like(const ExprNode* e) {
    return e->kind == EXPR_IDENT || (e->kind == EXPR_FIELD && !e->is_enum_variant) || e->kind == EXPR_INDEX ||
           (e->kind == EXPR_UNARY && e->op == OP_DEREF);
}

// The chain steps: nodes whose result comes from their object's place or value.
bool chain_step(const ExprNode* e) {
    return (e->kind == EXPR_FIELD && !e->is_enum_variant) || e->kind == EXPR_INDEX ||
           (e->kind == EXPR_UNARY && e->op == OP_DEREF);
}

ExprNode* step_object(ExprNode* e) { return e->kind == EXPR_UNARY ? e->operand : e->object; }

// Whether the step needs its object's place (true) or value (false).
bool wants_place(const ExprNode* e) {
    ExprNode* object = e->kind == EXPR_UNARY ? e->operand : e->object;
    if (!object || e->kind == EXPR_UNARY) return false;
    const TypeRef* t = object->type;
    if (!t) return false;
    if (e->kind == EXPR_FIELD) return t->kind == TYPE_NAMED && place_like(object);
    return t->kind == TYPE_ARRAY && place_like(object);
}

// The value held at a spot, read as type.
LowerResult spot_value(IrFunc* f, Spot* s, TypeRef* type) {
    switch (s->kind) {
    case Spot::VALUE: return s->value;
    case Spot::REGISTER: return lower_read_var(f, &s->var);
    default: return lower_load_value(f, s->addr, type);
    }
}

// The root of a chain: a name's place, or any expression's value.
bool root_spot(IrFunc* f, ExprNode* root, bool place, Spot* out) {
    if (root->kind == EXPR_IDENT && place) {
        IrVar* var = lower_find_var(f, root->name);
        if (!var) var = lower_find_global(f->facts, root->name);
        if (!var) {
            ir_refuse(f, "'%s' isn't a variable here", root->name ? root->name : "");
            return false;
        }
        if (var->kind == IR_VAR_VALUE || var->kind == IR_VAR_PAIR) {
            out->kind = Spot::REGISTER;
            out->var = *var;
            out->var_home = var;
            return true;
        }
        out->kind = Spot::ADDRESS;
        out->addr = var->kind == IR_VAR_DATA ? ir_addr_data(var->data_off) : ir_addr_frame(var->frame_off);
        return true;
    }
    out->kind = Spot::VALUE;
    out->value = lower_expr(f, root);
    if (!out->value.has_value) out->value = lower_one(ir_imm(f, 0));
    return !f->failed;
}

// An element's address: base plus the index, with constant terms of the
// index moved into the displacement.
bool element_address(IrFunc* f, ExprNode* e, IrAddr base, IrAddr* out) {
    int64_t size = lower_size_of(f, e->type);
    if (!e->type || size <= 0) return refuse_place(f, e);
    int64_t constant = 0;
    if (lower_const_int(f, e->index, &constant)) {
        int64_t disp = 0;
        if (lower_fits32(constant, size, base.disp, &disp)) {
            base.disp = disp;
            *out = base;
            return true;
        }
    }
    ExprNode* index = e->index;
    int64_t peeled = 0;
    for (int i = 0; i < 8 && index && index->kind == EXPR_BINARY; i++) {
        int64_t c = 0;
        if ((index->op == OP_ADD || index->op == OP_SUB) && lower_const_int(f, index->right, &c) && c >= INT32_MIN &&
            c <= INT32_MAX) {
            peeled += index->op == OP_ADD ? c : -c;
            index = index->left;
        } else if (index->op == OP_ADD && lower_const_int(f, index->left, &c) && c >= INT32_MIN && c <= INT32_MAX) {
            peeled += c;
            index = index->right;
        } else {
            break;
        }
    }
    int64_t disp = 0;
    if (!lower_fits32(peeled, size, base.disp, &disp)) {
        index = e->index;
        peeled = 0;
    }
    int32_t value = lower_value64(f, index);
    if (size > INT32_MAX) return refuse_place(f, e);
    IrAddr addr = ir_addr_add_index(f, base, value, (int32_t)size);
    addr.disp += peeled * size;
    *out = addr;
    return true;
}

// One step of the chain on the spot of its object.
bool take_step(IrFunc* f, ExprNode* e, Spot* s) {
    ExprNode* object = step_object(e);
    TypeRef* object_type = object ? object->type : nullptr;
    if (e->kind == EXPR_UNARY) {
        LowerResult p = spot_value(f, s, object_type);
        s->kind = Spot::ADDRESS;
        s->addr = ir_addr_value(p.has_value ? p.first : ir_imm(f, 0), 0);
        return !f->failed;
    }
    LayoutTarget target = f->facts->layout;
    if (e->kind == EXPR_FIELD) {
        IrAddr base;
        const TypeRef* struct_type = nullptr;
        if (object_type && object_type->kind == TYPE_POINTER && object_type->elem &&
            object_type->elem->kind == TYPE_NAMED) {
            struct_type = object_type->elem;
            LowerResult p = spot_value(f, s, object_type);
            base = ir_addr_value(p.has_value ? p.first : ir_imm(f, 0), 0);
        } else if (object_type && object_type->kind == TYPE_NAMED) {
            struct_type = object_type;
            if (s->kind == Spot::REGISTER) return refuse_place(f, e);
            if (s->kind == Spot::ADDRESS)
                base = s->addr;
            else
                base = ir_addr_value(s->value.first, 0);
        } else {
            return refuse_place(f, e);
        }
        Decl* decl = layout_find_struct(&target, struct_type);
        if (!decl) return refuse_place(f, e);
        int32_t offset = layout_field_offset(&target, decl, e->field_name, nullptr);
        if (offset < 0) return refuse_place(f, e);
        base.disp += offset;
        s->kind = Spot::ADDRESS;
        s->addr = base;
        return !f->failed;
    }
    // An element.
    IrAddr base;
    if (object_type && object_type->kind == TYPE_ARRAY) {
        if (s->kind == Spot::REGISTER) return refuse_place(f, e);
        base = s->kind == Spot::ADDRESS ? s->addr : ir_addr_value(s->value.first, 0);
    } else if (object_type && (is_str_or_slice(object_type) || object_type->kind == TYPE_POINTER)) {
        LowerResult p = spot_value(f, s, object_type);
        base = ir_addr_value(p.has_value ? p.first : ir_imm(f, 0), 0);
    } else {
        return refuse_place(f, e);
    }
    IrAddr addr;
    if (!element_address(f, e, base, &addr)) return false;
    s->kind = Spot::ADDRESS;
    s->addr = addr;
    return !f->failed;
}

// The spot of a whole chain ending at e.
bool chain_spot(IrFunc* f, ExprNode* e, Spot* s) {
    std::vector<ExprNode*> chain;
    ExprNode* n = e;
    while (n && chain_step(n)) {
        chain.push_back(n);
        n = step_object(n);
    }
    if (!n) return refuse_place(f, e);
    bool place = chain.empty() ? true : wants_place(chain.back());
    if (!root_spot(f, n, place, s)) return false;
    for (size_t i = chain.size(); i-- > 0;) {
        // A step that reads its object's value takes it from the spot below.
        if (!take_step(f, chain[i], s)) return false;
        s->var_home = nullptr;
    }
    return true;
}

}  // namespace

bool lower_place(IrFunc* f, ExprNode* e, IrAddr* addr, IrVar** var) {
    *var = nullptr;
    if (!e || f->failed) return false;
    if (e->kind != EXPR_IDENT && !chain_step(e)) return refuse_place(f, e);
    Spot s = {};
    if (!chain_spot(f, e, &s)) return false;
    if (s.kind == Spot::REGISTER) {
        *var = s.var_home;
        return true;
    }
    if (s.kind != Spot::ADDRESS) return refuse_place(f, e);
    *addr = s.addr;
    return true;
}

LowerResult lower_access(IrFunc* f, ExprNode* e) {
    if (e->kind == EXPR_FIELD) {
        if (e->is_enum_variant) {
            int64_t value = 0;
            ExprNode* object = e->object;
            if (!object || object->kind != EXPR_IDENT ||
                !enum_variants_value(f->facts->enum_variants, f->facts->decls, object->name, e->field_name, &value)) {
                ir_refuse(f, "enum variant");
                return lower_none();
            }
            return lower_one(ir_imm(f, value));
        }
        TypeRef* object_type = e->object ? e->object->type : nullptr;
        if (object_type && e->field_name && strcmp(e->field_name, "len") == 0) {
            if (object_type->kind == TYPE_ARRAY) return lower_one(ir_imm(f, object_type->length));
            if (is_str_or_slice(object_type)) {
                LowerResult object = lower_expr(f, e->object);
                return object.has_value ? lower_one(object.second) : lower_none();
            }
        }
    }
    IrAddr addr = {};
    IrVar* var = nullptr;
    if (!lower_place(f, e, &addr, &var)) return lower_none();
    if (var) return lower_read_var(f, var);
    return lower_load_value(f, addr, e->type);
}
