// The optimised tier's turn in an ARM64 --release build: each function the
// builder offers, and then the top-level code, is lowered (the lowering reads
// its program facts from an X64Gen made from the A64Gen), checked for C calls
// this back end cannot make, optimised, given registers from the ARM64 set and
// emitted from the IR. A refusal leaves no code and no data behind, and the
// builder falls back to the tree tier. The switches CORVC_NO_OPT,
// CORVC_NO_OPT_TOP, CORVC_OPT_ONLY, CORVC_OPT_MAX, CORVC_OPT_LIST,
// CORVC_OPT_DUMP and CORVC_OPT_WHY steer it.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm64/a64_ir.h"
#include "base/memory.h"
#include "codegen/lookups.h"
#include "front/ast.h"
#include "x64/x64.h"

namespace {

// The A64Gen that the fast-entry veto consults: the one of the latest attempt.
A64Gen* veto_gen;

// Counts function attempts while CORVC_OPT_MAX is set, for the whole process.
int32_t attempt_counter;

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

// The data buffer moves between the builder's context and the shim; only one
// of them owns it at a time.
void lend_data(A64Gen* gen, X64Gen* shim) {
    shim->data = gen->data;
    gen->data = ByteBuf{};
}

void take_data_back(A64Gen* gen, X64Gen* shim) {
    gen->data = shim->data;
    shim->data = ByteBuf{};
}

// Optimise, allocate with the ARM64 registers (again after a
// rematerialisation) and emit, a second time with far branches when a
// conditional branch does not reach.
void optimise_and_emit(A64Gen* gen, IrFunc* ir, Decl* decl, bool dumping) {
    opt_a64_rules = 1;
    opt_run_pipeline(ir);
    opt_a64_rules = 0;

    const TargetRegSet* previous = target_reg_set;
    target_reg_set = &a64_reg_set;
    RegAssignment assignment;
    regalloc_assign(ir, &assignment);
    target_reg_set = previous;
    if (dumping) ir_dump(ir, "optimized", &assignment);

    uint64_t code_length = gen->code.length;
    uint64_t addr_fixups = gen->addr_fixups.count;
    uint64_t call_fixups = gen->call_fixups.count;
    if (!a64_emit_ir_function(gen, ir, &assignment, decl, false)) {
        gen->code.length = code_length;
        gen->addr_fixups.count = addr_fixups;
        gen->call_fixups.count = call_fixups;
        a64_emit_ir_function(gen, ir, &assignment, decl, true);
    }
    free(assignment.ranges);
    ir_func_free(ir);
}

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

bool a64_try_optimized_tier(A64Gen* gen, X64Gen* shim, Decl* decl) {
    if (getenv("CORVC_NO_OPT")) return false;
    const char* name = decl ? decl->name : "(top level)";
    if (decl) {
        const char* only = getenv("CORVC_OPT_ONLY");
        if (only && strcmp(only, name) != 0) return false;
        if (const char* max = getenv("CORVC_OPT_MAX")) {
            int32_t number = attempt_counter;
            if (attempt_counter < INT32_MAX) attempt_counter++;
            if (number >= opt_max_from_env(max)) return false;
        }
        if (getenv("CORVC_OPT_LIST")) fprintf(stderr, "opt #%d %s\n", attempt_counter - 1, name);
    } else if (getenv("CORVC_NO_OPT_TOP")) {
        return false;
    }

    uint64_t data_length = gen->data.length;
    lend_data(gen, shim);
    veto_gen = gen;
    opt_fast_entry_veto = a64_fast_entry_veto;

    IrFunc ir = {};
    bool lowered = decl ? lower_function(&ir, shim, decl) : lower_top_level(&ir, shim, gen->decls);
    if (lowered && !a64_ir_ccalls_ok(gen, ir.blocks, ir.block_count)) {
        snprintf(ir.reason, sizeof ir.reason, "%s", c_call_refusal);
        lowered = false;
    }
    if (lowered && !opt_function_affordable(&ir)) lowered = false;
    if (!lowered) {
        if (getenv("CORVC_OPT_WHY")) fprintf(stderr, "opt: %s: %s\n", name, ir.reason);
        ir_func_free(&ir);
        shim->data.length = data_length;
        take_data_back(gen, shim);
        return false;
    }
    take_data_back(gen, shim);

    const char* dump = getenv("CORVC_OPT_DUMP");
    bool dumping = dump && strcmp(dump, decl ? name : "(top)") == 0;
    if (decl) {
        int32_t index = a64_function_index(gen, name);
        opt_grow_fast_tables(shim);
        if (index >= 0 && ir.fast_eligible) opt_fast_entry[index] = 1;
    }
    if (dumping) ir_dump(&ir, "lowered", nullptr);
    optimise_and_emit(gen, &ir, decl, dumping);
    return true;
}

X64Gen* a64_opt_shim_make(A64Gen* gen) {
    X64Gen* shim = (X64Gen*)xcalloc(1, sizeof(X64Gen));
    shim->target = 0;
    shim->decls = gen->decls;
    shim->func_names = gen->func_names;
    shim->func_count = gen->func_count;
    shim->func_address_taken = gen->func_address_taken;
    shim->release = 1;
    shim->unchecked = 1;
    shim->exit_import = -1;
    for (uint64_t i = 0; i < gen->global_slots; i++) {
        const A64LocalSlot* slot = &gen->slots.items[i];
        LocalVar var = {};
        var.name = slot->name;
        var.type = slot->type;
        var.is_global = 1;
        var.slots = slot->words;
        var.offset = slot->offset;
        var.offset2 = slot->offset + 8;
        x64_local_add(shim, &var);
    }
    shim->global_count = shim->local_count;
    shim->scope_base = shim->local_count;
    return shim;
}

void a64_opt_shim_free(X64Gen* shim) {
    if (!shim) return;
    // Only the shim's own tables are freed: the names, the declarations and
    // the address-taken flags belong to the builder's context.
    free(shim->locals);
    free(shim->scope_bases.items);
    x64_expr_tables_free(shim);
    name_index_free(&shim->func_index);
    buf_free(&shim->data);
    lookup_indexes_reset();
    free(shim);
}
