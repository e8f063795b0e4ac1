// Which globals a pointer may reach. A pointer reaches a global's storage only
// if the program takes its address somewhere: `&g`, a method call on it (the
// checker writes its self argument as `&g`), a slice of it or a conversion of
// it (a cast of a number or a pointer only reads it; a parameter of a name is
// not the global of that name, and neither is a variable a function declares
// in its outermost block, in the statements after the declaration). An
// array or struct, a str or a slice is held by address, so every global of
// those types counts as reachable, and so does any global once the program
// uses the data section's bounds other than by comparing them. The table is
// built once per program, from every function and top-level statement of the
// program (closure bodies included), whichever tier compiles them.
//
// A global of the program whose address only the top-level code takes (an
// aggregate: that no function of the program names; the runtime's routines
// name none of its globals) is reached only through the addresses the
// top-level code makes. Once inlining has turned every use of those into a
// direct access, nothing in the top-level code holds one, and no pointer
// reaches the global there: each pass that asks looks for them first
// (opt_note_global_addresses).
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "front/ast.h"
#include "front/ast_walk.h"
#include "opt/lower.h"
#include "opt/lower_facts.h"
#include "opt/passes.h"

namespace {

// One global the program declares at the top level: its bytes in the data
// section and whether a pointer may reach them.
struct GlobalSpan {
    int64_t start;
    int64_t end;
    uint8_t reachable;
    uint8_t top_level_only;   // reachable, but only through what the top-level code makes
    uint8_t address_held;     // the top-level code being optimised holds an address of it
};

// The table of the program (its declaration list, item array and count) it
// was built for.
struct ExposedTable {
    const DeclList* list;
    Decl** items;
    uint64_t count;
    GlobalSpan* spans;
    uint64_t span_count;
    uint8_t all_reachable;
    // The top-level code whose held addresses were noted last, or null.
    const IrFunc* noted;
};

ExposedTable exposed;

// The module prefix of the runtime's declarations.
constexpr const char* runtime_prefix = "__rt";

// The parameters of the functions being scanned, innermost last: a name
// among them is a parameter there, never a global.
struct ParamScope {
    const Decl* fns[64];
    uint32_t depth;
};

struct ExposedScan {
    ParamScope params;
    // The variables the function being scanned has declared so far in its
    // outermost block: they hide the globals of their names for the rest
    // of the function.
    IrNameList locals;
    IrNameList taken;          // names whose address the program takes
    // Names a function or closure body of the program mentions, and those of
    // them whose address it takes.
    IrNameList in_functions;
    IrNameList taken_in_functions;
    bool in_runtime;           // scanning the runtime's routines, which name no global of the program
    uint64_t bound_calls;      // calls of __rt_data_start and __rt_data_end
    uint64_t bound_compared;   // of those, the operands of a comparison
};

// Past the depth it records, every name counts as a global's.
bool is_param(const ExposedScan* scan, const char* name) {
    if (!name || scan->params.depth > 64) return false;
    for (uint32_t d = 0; d < scan->params.depth; d++) {
        const Decl* fn = scan->params.fns[d];
        for (uint64_t i = 0; i < fn->param_count; i++)
            if (fn->params[i].name && strcmp(fn->params[i].name, name) == 0) return true;
    }
    return false;
}

// Down field accesses, element accesses and conversions to the name at the
// root, as the lowering finds the variables whose address is taken.
void note_root(ExposedScan* scan, const ExprNode* e) {
    while (e) {
        switch (e->kind) {
        case EXPR_IDENT:
            if (!is_param(scan, e->name) && !(e->name && ir_names_has(&scan->locals, e->name))) {
                ir_names_add(&scan->taken, e->name);
                if (scan->params.depth > 0 && !scan->in_runtime && e->name) ir_names_add(&scan->taken_in_functions, e->name);
            }
            return;
        case EXPR_FIELD:
            if (e->is_enum_variant) return;
            e = e->object;
            break;
        case EXPR_INDEX: e = e->object; break;
        case EXPR_CONVERT: case EXPR_CAST: e = e->value; break;
        default: return;
        }
    }
}

bool is_bound_call(const ExprNode* e) {
    while (e && (e->kind == EXPR_CAST || e->kind == EXPR_CONVERT)) e = e->value;
    if (!e || e->kind != EXPR_CALL || !e->callee || e->callee->kind != EXPR_IDENT || !e->callee->name) return false;
    return strcmp(e->callee->name, "__rt_data_start") == 0 || strcmp(e->callee->name, "__rt_data_end") == 0;
}

void scan_stmt(ExposedScan* scan, Stmt* s);
void scan_fn(ExposedScan* scan, const Decl* fn);

// A pointer, or a number or bool by its built-in name (a name that may be a
// struct or a type parameter does not count).
bool scalar_value(const ExprNode* e) {
    if (!e || !e->type) return false;
    if (e->type->kind == TYPE_POINTER) return true;
    if (e->type->kind != TYPE_NAMED || !e->type->name) return false;
    static constexpr const char* numbers[] = {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64",
                                              "f32", "f64", "bool"};
    for (const char* name : numbers)
        if (strcmp(e->type->name, name) == 0) return true;
    return false;
}

bool scan_node(ExposedScan* scan, ExprNode* e) {
    switch (e->kind) {
    case EXPR_IDENT:
        if (scan->params.depth > 0 && !scan->in_runtime && e->name && !is_param(scan, e->name) &&
            !ir_names_has(&scan->locals, e->name))
            ir_names_add(&scan->in_functions, e->name);
        break;
    case EXPR_UNARY:
        if (e->op == OP_ADDR) note_root(scan, e->operand);
        break;
    case EXPR_PIECE:
        // A piece of an array is made from its address; one of a pointer,
        // a str or a slice from the value they hold.
        if (e->object && e->object->type && e->object->type->kind == TYPE_ARRAY) note_root(scan, e->object);
        break;
    case EXPR_CONVERT: note_root(scan, e->value); break;
    case EXPR_CAST:
        // Casting a number or a pointer reads its value.
        if (!scalar_value(e->value)) note_root(scan, e->value);
        break;
    case EXPR_BINARY:
        if (e->op >= OP_EQ && e->op <= OP_GE) {
            if (is_bound_call(e->left)) scan->bound_compared++;
            if (is_bound_call(e->right)) scan->bound_compared++;
        }
        break;
    case EXPR_CALL:
        if (is_bound_call(e)) scan->bound_calls++;
        break;
    case EXPR_CLOSURE:
        if (e->function_decl && e->function_decl->kind == DECL_FN) scan_fn(scan, e->function_decl);
        break;
    default: break;
    }
    return true;
}

void scan_stmt(ExposedScan* scan, Stmt* s) {
    if (!s) return;
    tree_walk<ExprNode, Stmt>(s, nullptr, [scan](ExprNode* n) { return scan_node(scan, n); },
                              [](Stmt*) { return true; });
}

const char* declared_name(const Stmt* s) {
    if (s->kind == STMT_VAR) return s->name;
    if (s->kind == STMT_ASSIGN && s->declares && s->target && s->target->kind == EXPR_IDENT) return s->target->name;
    return nullptr;
}

// A function's statements one after another, each with the variables its
// outermost block declared before it. A closure inside starts with none:
// what it names is its own, or a global's.
void scan_fn(ExposedScan* scan, const Decl* fn) {
    uint32_t depth = scan->params.depth++;
    if (depth < 64) scan->params.fns[depth] = fn;
    IrNameList outer = scan->locals;
    scan->locals = IrNameList{};
    Stmt* body = fn->body;
    if (body && body->kind == STMT_BLOCK) {
        for (size_t i = 0; i < body->stmt_count; i++) {
            Stmt* st = body->stmts[i];
            if (!st) continue;
            scan_stmt(scan, st);
            const char* name = declared_name(st);
            if (name) ir_names_add(&scan->locals, name);
        }
    } else {
        scan_stmt(scan, body);
    }
    ir_names_free(&scan->locals);
    scan->locals = outer;
    scan->params.depth = depth;
}

void build(const LowerFacts* facts, const DeclList* decls) {
    free(exposed.spans);
    exposed = ExposedTable{};
    exposed.list = decls;
    exposed.items = decls->items;
    exposed.count = decls->count;
    ExposedScan scan = {};
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        scan.in_runtime = d->prefix && strcmp(d->prefix, runtime_prefix) == 0;
        if (d->kind == DECL_FN) scan_fn(&scan, d);
        else if (d->kind == DECL_STMT) scan_stmt(&scan, d->stmt);
    }
    exposed.all_reachable = scan.bound_calls > scan.bound_compared;
    exposed.spans = (GlobalSpan*)xmalloc((decls->count + 1) * sizeof(GlobalSpan));
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (d->kind != DECL_STMT || !d->stmt) continue;
        const char* name = declared_name(d->stmt);
        IrVar* global = name ? lower_find_global(facts, name) : nullptr;
        if (!global || global->kind != IR_VAR_DATA) continue;
        IrTypeClass cls = lower_classify_type(facts, global->type);
        int32_t bits = cls.cls == IR_FLOAT ? cls.float_width : cls.int_width;
        bool scalar = cls.supported && !cls.aggregate && !cls.two_word && bits >= 8;
        GlobalSpan* span = &exposed.spans[exposed.span_count++];
        *span = GlobalSpan{};
        span->start = global->data_off;
        int32_t size = scalar ? bits / 8 : facts->layout_size(facts->gen, global->type);
        span->end = global->data_off + (size > 0 ? size : 1);
        span->reachable = !scalar || ir_names_has(&scan.taken, name);
        bool runtime = d->prefix && strcmp(d->prefix, runtime_prefix) == 0;
        // A function makes a pointer to a scalar only by taking its address;
        // one that names an aggregate may hand out its address.
        span->top_level_only = span->reachable && !runtime &&
                               !ir_names_has(scalar ? &scan.taken_in_functions : &scan.in_functions, name);
    }
    qsort(exposed.spans, exposed.span_count, sizeof(GlobalSpan), [](const void* a, const void* b) {
        int64_t x = ((const GlobalSpan*)a)->start, y = ((const GlobalSpan*)b)->start;
        return x < y ? -1 : x > y ? 1 : 0;
    });
    ir_names_free(&scan.taken);
    ir_names_free(&scan.in_functions);
    ir_names_free(&scan.taken_in_functions);
}

bool table_current(IrFunc* f) {
    const LowerFacts* facts = f->facts;
    if (!facts || !facts->decls) return false;
    const DeclList* decls = facts->decls;
    if (exposed.list != decls || exposed.items != decls->items || exposed.count != decls->count) build(facts, decls);
    return true;
}

// The span whose start is the last at or before offset, or null.
GlobalSpan* span_at(int64_t offset) {
    uint64_t low = 0, high = exposed.span_count;
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        if (exposed.spans[mid].start <= offset) low = mid + 1;
        else high = mid;
    }
    return low == 0 ? nullptr : &exposed.spans[low - 1];
}

}  // namespace

bool opt_global_unreachable(IrFunc* f, int64_t start, int64_t size) {
    if (size <= 0 || !table_current(f) || exposed.all_reachable) return false;
    // The range must lie inside one global that no pointer reaches. Globals
    // do not overlap, and one declared twice under a name gives the same
    // span twice: the last span starting at or before the range decides.
    const GlobalSpan* span = span_at(start);
    if (!span || start < span->start || start + size > span->end) return false;
    if (!span->reachable) return true;
    return span->top_level_only && !f->decl && exposed.noted == f && !span->address_held;
}

void opt_note_global_addresses(IrFunc* f) {
    if (!table_current(f)) return;
    exposed.noted = nullptr;
    if (f->decl || exposed.all_reachable) return;
    for (uint64_t i = 0; i < exposed.span_count; i++) exposed.spans[i].address_held = 0;
    for (int32_t b = 0; b < f->block_count; b++) {
        const IrBlock* block = &f->blocks[b];
        for (int32_t i = 0; i < block->inst_count; i++) {
            const IrInst* inst = &block->insts[i];
            if (inst->op != IR_LEA || inst->addr.kind != IR_ADDR_DATA) continue;
            // An address just past a global's end may be stepped back into it.
            int64_t at = inst->addr.data_off + inst->addr.disp;
            for (GlobalSpan* span : {span_at(at), span_at(at - 1)})
                if (span) span->address_held = 1;
        }
    }
    exposed.noted = f;
}

void opt_forget_exposed_globals() {
    free(exposed.spans);
    exposed = ExposedTable{};
}
