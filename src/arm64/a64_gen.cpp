// The ARM64 code-generator context: its first-error record, imports, line
// table, the ADRP/ADD and BL fixups and their resolution, and its release.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "arm64/a64.h"
#include "arm64/a64_tree.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "front/ast.h"

// Code is emitted before any final address is known. A place that needs one records its position
// in gen->code and a target, and a64_apply_fixups patches those words in place once the caller
// supplies the section addresses. Data fixups and line entries take the current code length as
// their position, so they must be added just before the instructions they describe. Errors,
// imports and function lookups are passed on to the shared build record.
void a64_gen_free(A64Gen* gen) {
    build_record_free(gen);
    free(gen->func_decls);
    free(gen->addr_fixups.items);
    free(gen->call_fixups.items);
    free(gen->func_fast_entry);
    a64_tree_free(gen);
    *gen = A64Gen{};
}

void a64_error(A64Gen* gen, int32_t line, int32_t column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    build_record_verror(gen, "", line, column, format, args);
    va_end(args);
}

int32_t a64_import(A64Gen* gen, const char* library, const char* symbol) {
    return build_record_import(gen, library, symbol);
}

int32_t a64_function_index(A64Gen* gen, const char* name) {
    // func_names is complete before any code is generated.
    return build_record_function_index(gen, name);
}

int32_t a64_reached_function(A64Gen* gen, const char* name) {
    return build_record_reached_function(gen, name);
}

bool a64_check_android_lib(A64Gen* gen, const ExprNode* call, const char* library) {
    size_t n = strlen(library);
    bool dll = n >= 4 && (strcmp(library + n - 4, ".dll") == 0 || strcmp(library + n - 4, ".DLL") == 0);
    bool versioned = false;
    // Every ".so" is tried, since an early one may belong to the name: "libc.so.6" has '.' after
    // the match and is refused, "libm.so" has the terminator there and passes.
    for (const char* p = strstr(library, ".so"); p && !versioned; p = strstr(p + 1, ".so"))
        versioned = p[3] == '.';
    if (!dll && !versioned) return true;
    a64_error(gen, call ? call->line : 0, call ? call->column : 0,
              "'%s' is not an Android library (Android's have no version number: libname.so) -- keep this call for "
              "other systems with `if !target_android() then`",
              library);
    return false;
}

static void addr_fixup_add(A64Gen* gen, int32_t form, uint64_t target) {
    A64DataFixupList* list = &gen->addr_fixups;
    // Capacity goes 0, 10, 30, 70; growing may move the items, so no pointer into them may be kept
    // across an add.
    if (list->count == list->capacity) {
        list->capacity = (list->count + 5) * 2;
        list->items = (A64DataFixup*)xrealloc(list->items, list->capacity * sizeof *list->items);
    }
    list->items[list->count++] = A64DataFixup{gen->code.length, target, form};
}

void a64_add_data_fixup(A64Gen* gen, int32_t form, uint64_t target) { addr_fixup_add(gen, form, target); }

void a64_emit_data_address(A64Gen* gen, int32_t reg, uint64_t data_offset) {
    // Must come before the two emits: the fixup's position is that of the ADRP, and the ADD is
    // expected 4 bytes later.
    addr_fixup_add(gen, A64_FIX_DATA, data_offset);
    a64_emit(gen, 0x90000000u | (uint32_t)reg);
    a64_emit(gen, 0x91000000u | (uint32_t)reg << 5 | (uint32_t)reg);
}

void a64_add_line_entry(A64Gen* gen, const char* file, int32_t line) {
    if (line <= 0 || gen->is_internal) return;
    if (!file) file = gen->main_source ? gen->main_source : "program.cv";
    // A name starting with '<' gets no line entry.
    if (file[0] == '<') return;
    line_list_add(&gen->lines, gen->code.length, file, line);
}

static uint32_t read_word(const ByteBuf* code, uint64_t position) {
    uint32_t w;
    memcpy(&w, code->data + position, 4);
    return w;
}

static void write_word(ByteBuf* code, uint64_t position, uint32_t w) { memcpy(code->data + position, &w, 4); }

void a64_apply_fixups(A64Gen* gen, uint64_t code_address, uint64_t data_address, uint64_t got_address) {
    ByteBuf* code = &gen->code;
    for (uint64_t i = 0; i < gen->call_fixups.count; i++) {
        const Fixup* f = &gen->call_fixups.items[i];
        int64_t index = f->target & ~A64_CALL_FAST_ENTRY;
        if (f->position + 4 > code->length || index < 0 || (uint64_t)index >= gen->func_count) continue;
        uint64_t target = (f->target & A64_CALL_FAST_ENTRY) ? gen->func_fast_entry[index] : gen->func_entry[index];
        // BL counts in words from its own position, so code_address cancels out. From 0x100 to
        // 0x40 is -0xC0 bytes, -48 words, giving 0x97FFFFD0.
        uint32_t imm = (uint32_t)(((int64_t)target - (int64_t)f->position) / 4) & 0x3FFFFFF;
        write_word(code, f->position, 0x94000000u | imm);
    }
    for (uint64_t i = 0; i < gen->addr_fixups.count; i++) {
        const A64DataFixup* f = &gen->addr_fixups.items[i];
        if (f->position + 8 > code->length) continue;
        uint64_t a = 0;
        switch (f->form) {
        case A64_FIX_DATA:
            // A64_DATA_END is resolved here, against the data section's length at this point, not
            // its length when the fixup was added.
            a = data_address + (f->target == A64_DATA_END ? gen->data.length : f->target);
            break;
        case A64_FIX_CODE: a = code_address + f->target; break;
        case A64_FIX_CALLBACK:
            if (f->target >= gen->func_count) continue;
            a = code_address + gen->func_callback_entry[f->target];
            break;
        case A64_FIX_IMPORT: a = got_address + 8 * f->target; break;
        case A64_FIX_PROGRAM: a = code_address + gen->program_entry; break;
        default: continue;
        }
        uint64_t p = code_address + f->position;
        // ADRP works in 4 KiB pages: for a = 0x412345 and p = 0x400100 the difference is 0x12,
        // split into low bits 2 and high bits 4, and the ADD supplies 0x345.
        uint64_t pages = (a >> 12) - (p >> 12);
        // Only the immediate bits are cleared, so the register chosen at emission survives.
        uint32_t adrp = read_word(code, f->position) & ~(0x3u << 29 | 0x7FFFFu << 5);
        adrp |= (uint32_t)(pages & 3) << 29 | (uint32_t)((pages >> 2) & 0x7FFFF) << 5;
        write_word(code, f->position, adrp);
        uint32_t add = read_word(code, f->position + 4) & ~(0xFFFu << 10);
        write_word(code, f->position + 4, add | (uint32_t)(a & 0xFFF) << 10);
    }
}
