// The optimised tier's turn in an ARM64 --release build: each function the
// builder offers, and then the top-level code, is lowered (the lowering reads
// its program facts from the builder's context), checked for C calls
// this back end cannot make, optimised, given registers from the ARM64 set and
// emitted from the IR. A refusal leaves no code and no data behind, and the
// builder falls back to the tree tier. The turn itself is the tier's
// (opt/opt_tier.h); the switches are read with the facts, once per build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm64/a64_ir.h"
#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/expr_facts.h"
#include "codegen/lookups.h"
#include "front/ast.h"

namespace {

// The A64Gen that the fast-entry veto consults: the one of the latest attempt.
A64Gen* veto_gen;

const char* const c_call_refusal = "a C call the ARM64 backend reports on";

bool ends_with(const char* text, size_t length, const char* tail) {
    size_t n = strlen(tail);
    return length >= n && memcmp(text + length - n, tail, n) == 0;
}

// A library name an Android library cannot link against: a Windows DLL, or a
// versioned shared object ("libc.so.6").
bool android_refuses_library(const char* library) {
    size_t length = strlen(library);
    if (length >= 4 && (ends_with(library, length, ".dll") || ends_with(library, length, ".DLL"))) return true;
    for (const char* p = strstr(library, ".so"); p; p = strstr(p + 1, ".so"))
        if (p[3] == '.') return true;
    return false;
}

bool c_call_ok(const A64Gen* gen, const IrInst* inst) {
    const Decl* callee = inst->c_callee;
    if (!callee) return true;   // through a function value
    const char* library = callee->library;
    if (library && is_archive_or_object_name(library)) return false;
    if (library && gen && gen->android && android_refuses_library(library)) return false;
    return inst->argc <= 60;
}

// ---- what the lowering reads ---------------------------------------------------------
//
// The answers of a 64-bit layout of the builder's declarations; the tree
// tier's name bindings do not reach the optimised tier (the globals have no
// constant values there).

LayoutTarget facts_layout(const A64OptFacts* facts) { return LayoutTarget{facts->gen->decls, 64, 0}; }

int32_t facts_layout_size(void* context, const TypeRef* type) {
    A64OptFacts* facts = (A64OptFacts*)context;
    TypeFact* fact = type_facts_of(&facts->type_facts, type);
    if (fact && (fact->known & TYPE_FACT_SIZE)) return fact->size;
    LayoutTarget target = facts_layout(facts);
    int32_t size = layout_size_of(&target, type);
    if (fact) {
        fact->size = size;
        fact->known |= TYPE_FACT_SIZE;
    }
    return size;
}

Decl* facts_struct_of(A64OptFacts* facts, const TypeRef* type) {
    TypeFact* fact = type_facts_of(&facts->type_facts, type);
    if (fact && (fact->known & TYPE_FACT_STRUCT)) return fact->struct_decl;
    LayoutTarget target = facts_layout(facts);
    Decl* found = layout_find_struct(&target, type);
    if (fact) {
        fact->struct_decl = found;
        fact->known |= TYPE_FACT_STRUCT;
    }
    return found;
}

bool facts_is_aggregate(void* context, const TypeRef* type) {
    if (!type) return false;
    if (type->kind == TYPE_ARRAY) return true;
    return type->kind == TYPE_NAMED && facts_struct_of((A64OptFacts*)context, type) != nullptr;
}

IntInfo facts_int_info(void* context, const TypeRef* type) {
    A64OptFacts* facts = (A64OptFacts*)context;
    TypeFact* fact = type_facts_of(&facts->type_facts, type);
    if (fact && (fact->known & TYPE_FACT_INT)) return fact->info;
    IntInfo info = integer_type_info(facts->gen->decls, type, 64);
    if (fact) {
        fact->info = info;
        fact->known |= TYPE_FACT_INT;
    }
    return info;
}

// Folding works in an integer type (not a pointer, not a float).
IntInfo fold_type(void* context, const TypeRef* type) {
    if (!type || type->kind == TYPE_POINTER || type_is_named(type, "f64") || type_is_named(type, "f32"))
        return IntInfo{};
    return facts_int_info(context, type);
}

const ExprNode* no_bound_value(void*, const char*) { return nullptr; }

bool facts_const_int(void* context, const ExprNode* e, int64_t* value, ExprFactCache* cache) {
    ConstFoldTarget target = {fold_type, no_bound_value, context};
    return expr_const_int(&target, e, value, cache);
}

int32_t facts_function_index(void* context, const char* name) {
    return a64_function_index(((A64OptFacts*)context)->gen, name);
}

bool facts_find_global(void* context, const char* name, LowerGlobal* out) {
    A64OptFacts* facts = (A64OptFacts*)context;
    uint64_t found = name_index_find(&facts->globals, name);
    if (found == NAME_INDEX_NONE) return false;
    const A64LocalSlot* slot = &facts->gen->slots.items[found];
    *out = LowerGlobal{slot->name, slot->type, slot->offset};
    return true;
}

const LowerFactHooks fact_hooks = {facts_layout_size, facts_is_aggregate, facts_int_info,
                                   facts_const_int,   facts_function_index, facts_find_global};

// Emits, a second time with far branches when a conditional branch does not
// reach.
void emit_function(void* context, IrFunc* ir, RegAssignment* assignment, Decl* decl) {
    A64Gen* gen = (A64Gen*)context;
    uint64_t code_length = gen->code.length;
    uint64_t addr_fixups = gen->addr_fixups.count;
    uint64_t call_fixups = gen->call_fixups.count;
    if (!a64_emit_ir_function(gen, ir, assignment, decl, false)) {
        gen->code.length = code_length;
        gen->addr_fixups.count = addr_fixups;
        gen->call_fixups.count = call_fixups;
        a64_emit_ir_function(gen, ir, assignment, decl, true);
    }
}

bool accepts(void* context, IrFunc* ir) {
    if (a64_ir_ccalls_ok((A64Gen*)context, ir->blocks, ir->block_count)) return true;
    snprintf(ir->reason, sizeof ir->reason, "%s", c_call_refusal);
    return false;
}

// The pipeline with the ARM64 immediate rules, the ARM64 registers.
const OptTierHooks a64_tier_hooks = {accepts, a64_fast_entry_veto, &a64_opt_target, emit_function};

}  // namespace

bool a64_ir_ccalls_ok(A64Gen* gen, IrBlock* blocks, int32_t block_count) {
    for (int32_t b = 0; b < block_count; b++)
        for (int32_t i = 0; i < blocks[b].inst_count; i++) {
            const IrInst* inst = &blocks[b].insts[i];
            if (inst->op == IR_CCALL && !c_call_ok(gen, inst)) return false;
        }
    return true;
}

int32_t a64_fast_entry_veto(IrFunc* ir) {
    return a64_ir_ccalls_ok(veto_gen, ir->blocks, ir->block_count) ? 0 : 1;
}

bool a64_try_optimized_tier(A64Gen* gen, A64OptFacts* facts, Decl* decl) {
    veto_gen = gen;
    return opt_tier_try(&facts->switches, &a64_tier_hooks, gen, &facts->facts, decl);
}

A64OptFacts* a64_opt_facts_make(A64Gen* gen) {
    A64OptFacts* facts = (A64OptFacts*)xcalloc(1, sizeof(A64OptFacts));
    facts->gen = gen;
    facts->switches = opt_switches_read();
    for (uint64_t i = 0; i < gen->global_slots; i++)
        if (gen->slots.items[i].name) name_index_set(&facts->globals, gen->slots.items[i].name, i);
    LowerFacts* f = &facts->facts;
    opt_facts_init(f, gen, &fact_hooks, facts);
    f->layout = LayoutTarget{gen->decls, 64, 0};
    f->target = 0;
    f->arm64 = 1;
    f->android = gen->android;
    f->enum_variants = &facts->enum_variants;
    return facts;
}

void a64_opt_facts_free(A64OptFacts* facts) {
    if (!facts) return;
    // The names, the declarations and the data belong to the builder's context.
    name_index_free(&facts->globals);
    type_facts_free(&facts->type_facts);
    enum_variants_free(&facts->enum_variants);
    lookup_indexes_reset();
    free(facts);
}
