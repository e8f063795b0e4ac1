// The lowering's variables: their records and declaration, the lookup by name
// (through the function's name index, with the inlined body's boundary), their
// reads and writes, the loads and stores of every kind of value, the search
// for names whose address is taken, and the names a tree mentions.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "front/ast.h"
#include "front/ast_walk.h"
#include "opt/lower.h"
#include "opt/lower_facts.h"

// ---- name lists -----------------------------------------------------------------------

void ir_names_add(IrNameList* list, const char* name) {
    if (!name) return;
    if (list->count >= list->capacity) {
        uint64_t wanted = (list->count + 5) * 2;
        list->items = (const char**)xrealloc(list->items, (size_t)wanted * sizeof(const char*));
        list->capacity = wanted;
    }
    name_index_add(&list->index, name, list->count);
    list->items[list->count++] = name;
}

bool ir_names_has(const IrNameList* list, const char* name) {
    return name && name_index_find(&list->index, name) != NAME_INDEX_NONE;
}

void ir_names_free(IrNameList* list) {
    free(list->items);
    name_index_free(&list->index);
    *list = IrNameList{};
}

// ---- the variable index ---------------------------------------------------------------
//
// f->var_index maps a name to its newest variable's position. Each position
// also remembers the position of the variable of the same name before it (its
// shadow link), so that a lookup after a scope has been closed (var_count cut
// back) walks down past the dead entries. When a position is reused, the
// index of the name it held is first moved below it. The links live here,
// for the function whose variables they describe; another function rebuilds
// them from its own records.

static IrFunc* links_owner;
static int64_t* links;
static uint64_t links_capacity;
static uint64_t links_valid;   // positions with a link

static void links_reserve(uint64_t count) {
    if (count <= links_capacity) return;
    uint64_t wanted = (count + 5) * 2;
    links = (int64_t*)xrealloc(links, (size_t)wanted * sizeof(int64_t));
    links_capacity = wanted;
}

static void link_append(IrFunc* f, uint64_t position) {
    const char* name = f->vars[position].name;
    links_reserve(position + 1);
    uint64_t found = name ? name_index_find(&f->var_index, name) : NAME_INDEX_NONE;
    // The index may still name a dead entry at or above the new one: the
    // link goes to the newest live one below it, so links always point down.
    int64_t previous = found == NAME_INDEX_NONE ? -1 : (int64_t)found;
    while (previous >= 0 && (uint64_t)previous >= position) previous = links[previous];
    links[position] = previous;
    if (name) name_index_set(&f->var_index, name, position);
    // Dead records above the new one keep their links: the index may still
    // name them until their slots are reused.
    if (links_valid < position + 1) links_valid = position + 1;
}

// Takes the links over for f: rebuilt from its variables unless they are its.
static void links_claim(IrFunc* f) {
    // A function just begun (or freed and begun again) has no variables and
    // an empty index: nothing of an earlier one may be taken for its own.
    if (f->var_count == 0 && f->var_index.count == 0) {
        links_owner = f;
        links_valid = 0;
        return;
    }
    if (links_owner == f && links_valid >= f->var_count) return;
    links_owner = f;
    links_valid = 0;
    name_index_free(&f->var_index);
    for (uint64_t i = 0; i < f->var_count; i++) link_append(f, i);
}

// The newest live variable of the name at or above floor, or -1.
static int64_t find_position(IrFunc* f, const char* name, uint64_t floor) {
    if (!name) return -1;
    links_claim(f);
    uint64_t found = name_index_find(&f->var_index, name);
    if (found == NAME_INDEX_NONE) return -1;
    int64_t position = (int64_t)found;
    while (position >= 0 && (uint64_t)position >= f->var_count) position = links[position];
    // Dead entries are dropped from the chain for good.
    if (position < 0)
        name_index_remove(&f->var_index, name);
    else if ((uint64_t)position != found)
        name_index_set(&f->var_index, name, (uint64_t)position);
    if (position < 0 || (uint64_t)position < floor) return -1;
    return position;
}

IrVar* lower_add_var(IrFunc* f, const char* name, TypeRef* type) {
    links_claim(f);
    uint64_t position = f->var_count;
    if (position < f->var_capacity && position < links_valid) {
        // The slot held a variable of a closed scope: its name's index moves
        // below the slot before the slot is reused.
        const char* old = f->vars[position].name;
        if (old) {
            uint64_t found = name_index_find(&f->var_index, old);
            if (found != NAME_INDEX_NONE) {
                int64_t p = (int64_t)found;
                while (p >= 0 && (uint64_t)p >= position) p = links[p];
                if (p < 0)
                    name_index_remove(&f->var_index, old);
                else
                    name_index_set(&f->var_index, old, (uint64_t)p);
            }
        }
    }
    if (f->var_count >= f->var_capacity) {
        uint64_t wanted = (f->var_count + 5) * 2;
        f->vars = (IrVar*)xrealloc(f->vars, (size_t)wanted * sizeof(IrVar));
        f->var_capacity = wanted;
    }
    IrVar* var = &f->vars[f->var_count++];
    *var = IrVar{};
    var->name = name;
    var->kind = IR_VAR_VALUE;
    var->first_value = -1;
    var->second_value = -1;
    var->type = type;
    link_append(f, position);
    return var;
}

IrVar* lower_find_var(IrFunc* f, const char* name) {
    uint64_t floor = 0;
    if (f->inline_count > 0) {
        int32_t base = f->inline_frames[f->inline_count - 1].var_base;
        floor = base > 0 ? (uint64_t)base : 0;
    }
    int64_t position = find_position(f, name, floor);
    return position < 0 ? nullptr : &f->vars[position];
}

// A new frame slot of size bytes (rounded up to 8); its offset.
static int32_t frame_slot(IrFunc* f, int64_t size) {
    uint64_t bytes = ((uint64_t)(size > 0 ? size : 0) + 7) & ~(uint64_t)7;
    uint64_t total = ((uint64_t)f->frame_size + bytes + 7) & ~(uint64_t)7;
    f->frame_size = (uint32_t)total;
    return -(int32_t)f->frame_size;
}

IrVar* lower_declare_var(IrFunc* f, const char* name, TypeRef* type) {
    IrTypeClass c = lower_classify_type(f->facts, type);
    if (!c.supported) {
        ir_refuse(f, "a variable of an unsupported type");
        return nullptr;
    }
    IrVar* var = lower_add_var(f, name, type);
    if (c.aggregate) {
        var->kind = IR_VAR_FRAME;
        var->frame_off = frame_slot(f, f->facts->layout_size(f->facts->gen, type));
    } else if (ir_names_has(&f->addr_taken, name)) {
        var->kind = IR_VAR_FRAME;
        var->frame_off = frame_slot(f, c.two_word ? 16 : 8);
    } else if (c.two_word) {
        var->kind = IR_VAR_PAIR;
        var->first_value = ir_new_value(f, IR_INT, 0);
        f->values[var->first_value].is_var = 1;
        var->second_value = ir_new_value(f, IR_INT, 0);
        f->values[var->second_value].is_var = 1;
    } else {
        var->kind = IR_VAR_VALUE;
        var->first_value = ir_new_value(f, (uint8_t)c.cls, (uint8_t)c.float_width);
        IrValueDesc* desc = &f->values[var->first_value];
        desc->is_var = 1;
        desc->narrow_signed = c.cls == IR_INT && c.is_signed && c.int_width <= 32;
    }
    return var;
}

// ---- reads and writes -----------------------------------------------------------------

static IrAddr var_address(const IrVar* var) {
    return var->kind == IR_VAR_DATA ? ir_addr_data(var->data_off) : ir_addr_frame(var->frame_off);
}

LowerResult lower_read_var(IrFunc* f, IrVar* var) {
    switch (var->kind) {
    case IR_VAR_VALUE: return lower_one(var->first_value);
    case IR_VAR_PAIR: return lower_pair(var->first_value, var->second_value);
    default: return lower_load_value(f, var_address(var), var->type);
    }
}

void lower_write_var(IrFunc* f, IrVar* var, LowerResult value) {
    if (!value.has_value) return;
    switch (var->kind) {
    case IR_VAR_VALUE:
        ir_mov(f, var->first_value, value.first);
        break;
    case IR_VAR_PAIR:
        ir_mov(f, var->first_value, value.first);
        ir_mov(f, var->second_value, value.second);
        break;
    default:
        lower_store_value(f, var_address(var), var->type, value);
        break;
    }
}

// ---- loads and stores -----------------------------------------------------------------

int32_t lower_load_scalar(IrFunc* f, IrAddr addr, TypeRef* type) {
    IrTypeClass c = lower_classify_type(f->facts, type);
    int32_t dst = ir_new_value(f, (uint8_t)c.cls, (uint8_t)c.float_width);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_LOAD);
    int bits = c.cls == IR_FLOAT ? c.float_width : c.int_width;
    if (bits <= 0) bits = 64;
    inst->width = c.cls == IR_FLOAT ? (uint8_t)c.float_width : (uint8_t)(bits == 64 ? 64 : 32);
    inst->size = (uint8_t)(bits / 8);
    inst->flags = c.cls == IR_INT && c.is_signed ? IRF_SIGNED : 0;
    inst->dst = dst;
    inst->addr = addr;
    return dst;
}

void lower_store_scalar(IrFunc* f, IrAddr addr, TypeRef* type, int32_t value) {
    IrTypeClass c = lower_classify_type(f->facts, type);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_STORE);
    int bits = c.cls == IR_FLOAT ? c.float_width : c.int_width;
    if (bits <= 0) bits = 64;
    inst->width = (uint8_t)(bits == 64 ? 64 : 32);
    inst->size = (uint8_t)(bits / 8);
    inst->flags = c.cls == IR_FLOAT ? IRF_FLOAT : 0;
    if (c.cls == IR_FLOAT) inst->width = (uint8_t)c.float_width;
    inst->a = value;
    inst->addr = addr;
}

// A word of a two-word value: loaded or stored as u64.
static int32_t load_word(IrFunc* f, IrAddr addr) {
    int32_t dst = ir_new_value(f, IR_INT, 0);
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_LOAD);
    inst->width = 64;
    inst->size = 8;
    inst->dst = dst;
    inst->addr = addr;
    return dst;
}

static void store_word(IrFunc* f, IrAddr addr, int32_t value) {
    IrInst* inst = ir_append(f->blocks, f->cur_block, IR_STORE);
    inst->width = 64;
    inst->size = 8;
    inst->a = value;
    inst->addr = addr;
}

LowerResult lower_load_value(IrFunc* f, IrAddr addr, TypeRef* type) {
    IrTypeClass c = lower_classify_type(f->facts, type);
    if (c.aggregate) return lower_one(ir_lea(f, addr));
    if (c.two_word) {
        int32_t first = load_word(f, addr);
        IrAddr second_addr = addr;
        second_addr.disp += 8;
        return lower_pair(first, load_word(f, second_addr));
    }
    return lower_one(lower_load_scalar(f, addr, type));
}

void lower_store_value(IrFunc* f, IrAddr addr, TypeRef* type, LowerResult value) {
    if (!value.has_value) return;
    IrTypeClass c = lower_classify_type(f->facts, type);
    if (c.aggregate) {
        IrInst* inst = ir_append(f->blocks, f->cur_block, IR_COPY);
        inst->width = 64;
        inst->a = value.first;
        inst->imm = f->facts->layout_size(f->facts->gen, type);
        inst->addr = addr;
        return;
    }
    if (c.two_word) {
        store_word(f, addr, value.first);
        IrAddr second_addr = addr;
        second_addr.disp += 8;
        store_word(f, second_addr, value.second);
        return;
    }
    lower_store_scalar(f, addr, type, value.first);
}

// ---- address-taken names -------------------------------------------------------------

void lower_note_addr_taken(IrFunc* f, ExprNode* e) {
    // Down field accesses, element accesses and conversions to the name at
    // their root; a dereference or a call at the root notes nothing.
    while (e) {
        switch (e->kind) {
        case EXPR_IDENT:
            ir_names_add(&f->addr_taken, e->name);
            return;
        case EXPR_FIELD:
            if (e->is_enum_variant) return;
            e = e->object;
            break;
        case EXPR_INDEX:
            e = e->object;
            break;
        case EXPR_CONVERT:
            e = e->value;
            break;
        default:
            return;
        }
    }
}

// The walk's step for one expression: notes what the node asks for and
// answers whether its children are visited.
static bool scan_expr_node(IrFunc* f, ExprNode* e) {
    switch (e->kind) {
    case EXPR_UNARY:
        if (e->op == OP_ADDR) lower_note_addr_taken(f, e->operand);
        return true;
    case EXPR_FIELD:
        return !e->is_enum_variant;
    case EXPR_PIECE:
        if (e->object && e->object->type && e->object->type->kind == TYPE_ARRAY) lower_note_addr_taken(f, e->object);
        return true;
    case EXPR_CONVERT:
        lower_note_addr_taken(f, e->value);
        return true;
    default:
        return true;
    }
}

void lower_scan_expr_addr_taken(IrFunc* f, ExprNode* e) {
    if (!e) return;
    tree_walk<ExprNode, Stmt>(nullptr, e, [f](ExprNode* n) { return scan_expr_node(f, n); },
                              [](Stmt*) { return true; });
}

void lower_scan_stmt_addr_taken(IrFunc* f, Stmt* s) {
    if (!s) return;
    tree_walk<ExprNode, Stmt>(s, nullptr, [f](ExprNode* n) { return scan_expr_node(f, n); },
                              [](Stmt* st) { return st->kind != STMT_VERIFY; });
}

// ---- referenced names -----------------------------------------------------------------

static bool collect_node(ExprNode* e, IrNameList* names) {
    if (e->kind == EXPR_IDENT && e->name && !ir_names_has(names, e->name)) ir_names_add(names, e->name);
    return true;
}

void collect_names_expr(ExprNode* e, IrNameList* names) {
    if (!e) return;
    tree_walk<ExprNode, Stmt>(nullptr, e, [names](ExprNode* n) { return collect_node(n, names); },
                              [](Stmt*) { return true; });
}

void collect_names_stmt(Stmt* s, IrNameList* names) {
    if (!s) return;
    tree_walk<ExprNode, Stmt>(s, nullptr, [names](ExprNode* n) { return collect_node(n, names); },
                              [](Stmt*) { return true; });
}
