// Stand-ins for the tree tier's operations until its expressions, calls,
// statements and functions are in this build. The frame of the top-level code,
// variables and line stores work; compiling an expression, a statement or a
// function records the build's error, so a program with any code fails to
// build with that message.
#include <cctype>
#include <cstring>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/x64_pending_functions.h"

// Emits a plain stack frame, classifies integer types and measures variables in 8-byte slots,
// while whatever would compile source reports not_built through x64_error. The state lives in the
// X64Gen passed in. x64_emit_prologue must run before x64_finish_function, because it records
// where in the code the final frame size is patched in.
static const char not_built[] = "the x86-64 tree tier is not in this build of corvc yet";

// A null type, or one that is neither a listed integer name nor an enum, gives is_int 0. An enum
// counts as a signed 32-bit integer.
IntInfo x64_int_info(X64Gen* gen, const TypeRef* type) {
    static const struct {
        const char* name;
        uint8_t is_signed;
        int32_t bits;
    } ints[] = {{"i8", 1, 8},   {"i16", 1, 16}, {"i32", 1, 32}, {"i64", 1, 64},   {"u8", 0, 8},
                {"u16", 0, 16}, {"u32", 0, 32}, {"u64", 0, 64}, {"usize", 0, 64}, {"isize", 1, 64}};
    if (!type || type->kind != TYPE_NAMED || !type->name) return IntInfo{0, 0, 0};
    for (const auto& i : ints)
        if (strcmp(type->name, i.name) == 0) return IntInfo{1, i.is_signed, i.bits};
    LayoutTarget layout = {gen->decls, 64, (uint8_t)(gen->target == 1)};
    if (layout_is_enum(&layout, type)) return IntInfo{1, 1, 32};
    return IntInfo{0, 0, 0};
}

bool x64_type_supported(X64Gen*, const TypeRef*) { return true; }

void x64_unsupported_type(X64Gen* gen, const TypeRef*, int32_t line, int32_t column) {
    x64_error(gen, line, column, "%s", not_built);
}

void x64_gen_expr(X64Gen* gen, ExprNode* expr) {
    x64_error(gen, expr ? expr->line : 0, expr ? expr->column : 0, "%s", not_built);
}

bool equal_ignore_case(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return false;
    // The loop stops at the end of the shorter string, so "ab" and "abc" compare 0 with 'c' here
    // and differ.
    return *a == *b;
}

void x64_gen_function(X64Gen* gen, Decl* function) {
    gen->cur_file = function->file;
    x64_error(gen, function->line, function->column, "%s", not_built);
}

void x64_gen_stmt(X64Gen* gen, Stmt* stmt) { x64_error(gen, stmt->line, stmt->column, "%s", not_built); }

void x64_emit_prologue(X64Gen* gen, const char* frame_name) {
    if (frame_name) {
        x64_error(gen, 0, 0, "%s", not_built);
        return;
    }
    buf_emit_bytes(&gen->code, 4, 0x55, 0x48, 0x89, 0xE5);          // push rbp; mov rbp, rsp
    buf_emit_bytes(&gen->code, 3, 0x48, 0x81, 0xEC);                // sub rsp, imm32
    // The size isn't known yet, so four zero bytes hold its place for x64_finish_function.
    gen->frame_size_pos = gen->code.length;
    buf_append_u32(&gen->code, 0);
    gen->frame_slots = 0;
}

void x64_finish_function(X64Gen* gen) {
    if (gen->gotos.count) {
        x64_error(gen, 0, 0, "%s", not_built);
        return;
    }
    x64_name_list_clear(&gen->labels);
    // Rounded up to keep the stack 16-byte aligned: 3 slots give 24 + 15 = 39, masked to 32.
    uint32_t size = ((uint32_t)gen->frame_slots * 8 + 15) & ~15u;
    for (int i = 0; i < 4; i++) gen->code.data[gen->frame_size_pos + i] = (uint8_t)(size >> (8 * i));
}

int32_t x64_type_slots(X64Gen* gen, const TypeRef* type) {
    if (!type) return 1;
    if (is_str_or_slice(type)) return 2;
    LayoutTarget layout = {gen->decls, 64, (uint8_t)(gen->target == 1)};
    if (type->kind == TYPE_ARRAY || (type->kind == TYPE_NAMED && layout_find_struct(&layout, type))) {
        int32_t size = layout_size_of(&layout, type);
        // Rounds up to whole slots: 12 bytes give 19 / 8 = 2. The sum is made in 64 bits so that a
        // size near the int32_t limit can't overflow.
        return size > 0 ? (int32_t)(((int64_t)size + 7) / 8) : 1;
    }
    return 1;
}

LocalVar* x64_declare_local(X64Gen* gen, const char* name, TypeRef* type) {
    if (gen->local_count + 1 > gen->local_capacity)
        array_reserve((void**)&gen->locals, &gen->local_capacity, gen->local_count + 1, sizeof(LocalVar));
    // The result points into gen->locals, so a later declaration that grows the array may leave it
    // dangling.
    LocalVar* v = &gen->locals[gen->local_count++];
    *v = LocalVar{};
    v->name = name;
    v->type = type;
    v->slots = x64_type_slots(gen, type);
    return v;
}

void x64_store_var(X64Gen* gen, LocalVar*) { x64_error(gen, 0, 0, "%s", not_built); }

void x64_emit_line_store(X64Gen* gen, int32_t line) {
    // Files whose name begins with '<' get no line stores, and neither does code with a
    // frame_rec_slot. Otherwise the emitted code overwrites RCX.
    if (gen->frame_rec_slot || (gen->cur_file && gen->cur_file[0] == '<')) return;
    x64_emit_load_runtime_block(gen, X64_RCX);
    buf_emit_bytes(&gen->code, 4, 0x48, 0xC7, 0x41, 0x18);          // mov qword [rcx+24], imm32
    buf_append_u32(&gen->code, (uint32_t)line);
}
