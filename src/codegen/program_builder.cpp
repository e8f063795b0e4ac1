// The program builder: the step sequence every target's build takes, with
// the back end's hooks for what differs.
#include "codegen/program_builder.h"

#include <cstdio>
#include <cstdlib>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"

// Needs gen->decls set. The arrays run parallel, one index per own function, and the extra element
// keeps each allocation nonempty when the program has no functions.
void build_function_table(BuildRecord* gen) {
    uint64_t count = own_function_count(gen->decls);
    gen->func_count = count;
    gen->func_names = (const char**)xcalloc((size_t)count + 1, sizeof(const char*));
    gen->func_entry = (uint64_t*)xcalloc((size_t)count + 1, sizeof(uint64_t));
    gen->func_decls = (Decl**)xcalloc((size_t)count + 1, sizeof(Decl*));
    gen->func_reached = (uint8_t*)xcalloc((size_t)count + 1, 1);
    own_functions_list(gen->decls, gen->func_names, gen->func_decls);
}

void build_take_settings(BuildRecord* gen, const TargetBuild* build) {
    gen->release = build->release;
    gen->unchecked = build->unchecked;
    gen->main_source = build->main_source;
    gen->image_base = build->image_base ? build->image_base : 0x100000;
    // Adding 15 before the division rounds up: 20 becomes 35 / 16 * 16 = 32, while 32 stays 32.
    gen->stack_size = build->stack_size ? (build->stack_size + 15) / 16 * 16 : 0x10000;
}

namespace {

// The first error of code generation: its text in msg, the result 1 or 3.
int failed(const TargetHooks* hooks, BuildRecord* gen, char* msg, size_t msg_size) {
    // The text and the error kind are read out before release, which frees the context that holds
    // them.
    snprintf(msg, msg_size, "%s", gen->error_text);
    int result = gen->target_error ? 3 : 1;
    hooks->release(gen);
    return result;
}

}  // namespace

// Once make has returned a context, each way out releases it exactly once, either here at the end
// or through failed().
int build_program(const TargetHooks* hooks, const TargetBuild* build, DeclList* program, const char* path, char* msg,
                  size_t msg_size) {
    // A clean start (layout keeps what checking this program learnt).
    hooks->clean_start();
    layout_cache_take_over(program);
    backend_clear_report();

    BuildRecord* gen = hooks->make(build);
    gen->decls = program;
    // The context starts zeroed, and 0 could be a real import index, so "none" has to be set by
    // hand.
    gen->exit_import = -1;
    build_take_settings(gen, build);
    build_function_table(gen);
    hooks->lay_out(gen);
    // What the target conditions answer on this target.
    TargetFacts target = {build->os_kind, hooks->pointer_bits == 64, hooks->arm64 != 0, build->android != 0};
    if (hooks->reach)
        hooks->reach(gen);
    else
        reach_own_functions(gen->decls, target, &gen->func_index, gen->func_names, gen->func_decls, gen->func_count,
                            gen->func_reached);
    // Zeroed and in place before any function is compiled, so no function starts out as
    // address-taken.
    gen->func_address_taken = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
    gen->func_callback_entry = (uint64_t*)xcalloc((size_t)gen->func_count + 1, sizeof(uint64_t));

    hooks->emit_runtime(gen);
    hooks->lay_out_globals(gen);
    hooks->compile_functions(gen);
    if (gen->failed) return failed(hooks, gen, msg, msg_size);
    uint64_t entry = hooks->emit_startup(gen);
    hooks->compile_top_level(gen);
    // The top-level code can fail too; finish is then skipped, and the one check below covers both
    // steps.
    if (!gen->failed) hooks->finish(gen);
    if (gen->failed) return failed(hooks, gen, msg, msg_size);

    // Counted after finish, so the reported sizes include what it added, and before the write, so
    // a build whose file can't be written still reports them.
    int64_t imports = hooks->reported_imports(gen);
    backend_report_sizes(gen->code.length, gen->data.length, gen->func_count, gen->func_reached, imports);
    int result = 0;
    // A failed write only sets the result and falls through, because the context must still be
    // released.
    if (!hooks->write(gen, path, entry, build)) {
        snprintf(msg, msg_size, "could not write '%s'", path);
        result = 2;
    }
    hooks->release(gen);
    return result;
}
