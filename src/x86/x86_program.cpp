// The parts of the x86-32 program build around the compiled functions: the
// context made ready (own functions, fixed data, imports, reachability, the
// runtime routines), the build report, and the file written by the target's
// writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/lookups.h"
#include "codegen/program_builder.h"
#include "codegen/runtime_common.h"
#include "front/ast.h"
#include "image/elf32.h"
#include "image/pe64.h"
#include "x86/x86.h"
#include "x86/x86_tree.h"

// Pads the data to a multiple of 8 and appends size bytes holding value
// (little-endian, zero beyond 8 bytes); their offset.
static uint64_t data_item(X86Gen* gen, uint64_t size, uint64_t value) {
    // The padding comes first so that the returned offset is itself a multiple of 8: with 13 bytes
    // of data, the item starts at 16.
    data_pad8(&gen->data);
    uint64_t offset = gen->data.length;
    // The bound of 8 keeps the shift below 64, beyond which it is undefined. The value 0x0F7F in 8
    // bytes is stored as 7F 0F and six zeros.
    for (uint64_t i = 0; i < size && i < 8; i++) {
        uint8_t byte = (uint8_t)(value >> (8 * i));
        buf_append(&gen->data, &byte, 1);
    }
    if (size > 8) data_append_zeros(&gen->data, size - 8);
    return offset;
}

// The C library's exit, when an extern names the C library: msvcrt.dll or
// ucrtbase.dll on Windows, libc.so.* on Linux.
static void find_exit_import(X86Gen* gen) {
    if (gen->freestanding) return;
    // The first matching extern wins and ends the search. The loop runs only while exit_import is
    // negative, as 0 is a valid import index.
    for (uint64_t i = 0; i < gen->decls->count && gen->exit_import < 0; i++) {
        const Decl* d = gen->decls->items[i];
        if (d->kind != DECL_FN || !d->library) continue;
        if (is_c_library(d->library, gen->windows)) gen->exit_import = x86_import(gen, d->library, "exit");
    }
}

// Clears tables held outside X86Gen, which zeroing the struct would not reach.
void x86_program_clean_start() {
    x86_tree_tables_free();
    lookup_indexes_reset();
}

BuildRecord* x86_program_make(const TargetBuild* build) {
    X86Gen* gen = (X86Gen*)xcalloc(1, sizeof(X86Gen));
    gen->windows = build->os_kind == TARGET_KIND_WINDOWS;
    gen->freestanding = build->os_kind == TARGET_KIND_FREESTANDING;
    return gen;
}

// Must run before x86_emit_runtime, whose code embeds these offsets; emit_fail, for instance,
// stores to stack_limit.
void x86_program_lay_out(BuildRecord* record) {
    X86Gen* gen = (X86Gen*)record;
    gen->os_data = data_item(gen, X86_OS_DATA_SIZE, 0);
    gen->block = data_item(gen, X86_BLOCK_SIZE, 0);
    gen->stack_limit = data_item(gen, 8, 0);
    // The bits of 2^64 as an IEEE 754 double: the exponent field 0x43F is 1087, and 1087 - 1023 =
    // 64.
    gen->two64 = data_item(gen, 8, 0x43F0000000000000ull);
    gen->fpu_truncate = data_item(gen, 8, 0x0F7F);
    gen->scratch = data_item(gen, 8, 0);
    if (gen->windows)
        for (int32_t i = 0; i < X86_KERNEL32_IMPORT_COUNT; i++) x86_import(gen, "KERNEL32.dll", kernel32_imports[i]);
    find_exit_import(gen);
    gen->boot_values = data_item(gen, 16, 0);
}

// Overwrites gen without freeing what it held, so the caller must not pass one that still owns
// buffers.
void x86_program_begin(X86Gen* gen, DeclList* decls, const TargetBuild* build) {
    x86_program_clean_start();
    layout_cache_take_over(decls);
    backend_clear_report();
    *gen = X86Gen{};
    gen->windows = build->os_kind == TARGET_KIND_WINDOWS;
    gen->freestanding = build->os_kind == TARGET_KIND_FREESTANDING;
    build_take_settings(gen, build);
    // Set before the layout, where find_exit_import relies on it.
    gen->exit_import = -1;
    gen->decls = decls;
    build_function_table(gen);
    x86_program_lay_out(gen);
    int32_t kind = gen->freestanding ? TARGET_KIND_FREESTANDING
                   : gen->windows  ? TARGET_KIND_WINDOWS
                                   : TARGET_KIND_LINUX;
    // Has to precede x86_emit_runtime: x86_rt_function consults func_reached when it looks for
    // functions such as __rt.chain.
    reach_own_functions(gen->decls, TargetFacts{kind, false, false, false}, &gen->func_index, gen->func_names, gen->func_decls, gen->func_count,
                        gen->func_reached);
    // The extra element keeps the allocation non-empty when the program has no functions.
    gen->func_address_taken = (uint8_t*)xcalloc((size_t)gen->func_count + 1, 1);
    gen->func_callback_entry = (uint64_t*)xcalloc((size_t)gen->func_count + 1, sizeof(uint64_t));
    x86_emit_runtime(gen);
}

// Leaves out the imports the build adds by itself. On Windows, the KERNEL32 set plus exit plus two
// others gives 2.
int64_t x86_program_imports(const BuildRecord* record) {
    const X86Gen* gen = (const X86Gen*)record;
    int64_t imports = (int64_t)gen->imports.count;
    if (gen->windows) imports -= X86_KERNEL32_IMPORT_COUNT;
    if (gen->exit_import >= 0) imports -= 1;
    return imports;
}

// Reads the buffer lengths as they stand, so call it once all code and data have been emitted.
void x86_program_report(X86Gen* gen) {
    backend_report_sizes(gen->code.length, gen->data.length, gen->func_count, gen->func_reached,
                         x86_program_imports(gen));
}

// Callback handed over by x86_image_program; context is the same X86Gen.
static void resolve_image(void* context, const ImageAddresses* at) {
    X86Gen* gen = (X86Gen*)context;
    // An image_end of 0 means none was given, and stack_area keeps its value.
    if (at->image_end) gen->stack_area = (uint32_t)at->image_end;
    uint32_t* slots = nullptr;
    // Without import slots the fixups get a null table. Otherwise the addresses are narrowed to
    // the 32 bits this target uses.
    if (at->import_slots) {
        slots = (uint32_t*)xcalloc((size_t)gen->imports.count + 1, sizeof(uint32_t));
        for (uint64_t k = 0; k < gen->imports.count; k++) slots[k] = (uint32_t)at->import_slots[k];
    }
    x86_apply_fixups(gen, at->code_address, at->data_address, slots);
    free(slots);
}

void x86_image_program(X86Gen* gen, uint64_t entry_offset, ImageProgram* out) {
    *out = image_program_of(gen, entry_offset, resolve_image, gen);
}

// The build argument is ignored, which is why x86_program_write can pass null.
bool x86_program_write_file(BuildRecord* record, const char* path, uint64_t entry_offset, const TargetBuild*) {
    X86Gen* gen = (X86Gen*)record;
    ImageProgram program;
    x86_image_program(gen, entry_offset, &program);
    return gen->freestanding ? write_elf32_freestanding(&program, path)
           : gen->windows    ? write_pe32(&program, path)
                             : write_elf32(&program, path);
}

// Returns 0 and leaves msg untouched on success, or 2 with a message cut to msg_size.
int x86_program_write(X86Gen* gen, const char* path, uint64_t entry_offset, char* msg, size_t msg_size) {
    if (x86_program_write_file(gen, path, entry_offset, nullptr)) return 0;
    snprintf(msg, msg_size, "could not write '%s'", path);
    return 2;
}
