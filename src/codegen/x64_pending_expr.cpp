// Stand-ins for the tree tier's expression interfaces until the expression
// compiler arrives: expressions are refused with one message; the variable
// table is kept without an index.
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/x64.h"
#include "codegen/x64_pending_expr.h"
#include "front/ast.h"

static void pending(X64Gen* gen) {
    x64_error(gen, gen->cur_line, 0, "%s", "expressions aren't in this build of the native backend yet");
}

IntInfo x64_int_info(X64Gen*, const TypeRef*) { return IntInfo{0, 0, 0}; }
bool x64_is_aggregate(X64Gen*, const TypeRef*) { return false; }
// Accepts every type, so this check never stops a compile by itself; the refusal comes from the
// functions that call pending.
bool x64_type_supported(X64Gen*, const TypeRef*) { return true; }
void x64_unsupported_type(X64Gen* gen, const TypeRef*, int32_t, int32_t) { pending(gen); }

// Copies *var into the table. Growth may move the array before the copy is made, so var must not
// point into gen->locals, and the returned pointer holds only until a later add.
LocalVar* x64_local_add(X64Gen* gen, const LocalVar* var) {
    if (gen->local_count + 1 > gen->local_capacity)
        array_reserve((void**)&gen->locals, &gen->local_capacity, gen->local_count + 1, sizeof(LocalVar));
    gen->locals[gen->local_count] = *var;
    return &gen->locals[gen->local_count++];
}
// Can only shorten the table: a count at or above the current one changes nothing. The storage is
// kept.
void x64_locals_cut(X64Gen* gen, uint64_t count) {
    if (count < gen->local_count) gen->local_count = count;
}
// Searches newest first, so an inner variable hides an outer one of the same name. Entries between
// the globals and scope_base are out of sight: with global_count 3, scope_base 10 and 14 entries,
// it tries 13 to 10, then 2 to 0.
LocalVar* x64_find_local(X64Gen* gen, const char* name) {
    for (uint64_t i = gen->local_count; i-- > 0;)
        if (gen->locals[i].name && strcmp(gen->locals[i].name, name) == 0 &&
            (i >= gen->scope_base || i < gen->global_count))
            return &gen->locals[i];
    return nullptr;
}

void x64_emit_load_var(X64Gen* gen, const LocalVar*) { pending(gen); }
// Returns false without recording an error, unlike the loads around it.
bool x64_emit_load_narrow_var(X64Gen*, const LocalVar*, int32_t) { return false; }
void x64_emit_load_typed(X64Gen* gen, const TypeRef*, int32_t, int32_t) { pending(gen); }
void x64_emit_store_typed(X64Gen* gen, const TypeRef*) { pending(gen); }
void x64_emit_runtime_error(X64Gen* gen, int32_t, int32_t, int32_t, const char*, ...) { pending(gen); }
bool x64_is_simple_operand(X64Gen*, const ExprNode*) { return false; }
// A null expression is accepted silently, so an absent one does not fail the compile.
void x64_gen_expr(X64Gen* gen, const ExprNode* expr) {
    if (expr) pending(gen);
}
void x64_gen_operands(X64Gen* gen, const ExprNode*, const ExprNode*) { pending(gen); }
void x64_gen_address(X64Gen* gen, const ExprNode*) { pending(gen); }
void x64_gen_cond_jump(X64Gen* gen, const ExprNode*, int32_t, U64Vec*) { pending(gen); }

// A missing name is appended with zero counts, so the result is never null. It points into items
// and may go stale at the next append.
VarUsage* var_usage_find(VarUsageTable* table, const char* name) {
    for (uint64_t i = 0; i < table->count; i++)
        if (strcmp(table->items[i].name, name) == 0) return &table->items[i];
    if (table->count == table->capacity)
        array_reserve((void**)&table->items, &table->capacity, table->count + 1, sizeof(VarUsage));
    table->items[table->count] = VarUsage{name, 0, 0, 0};
    return &table->items[table->count++];
}
// Nothing is counted. gave_up marks the table so that its zero weights are not mistaken for the
// result of a full scan.
void var_usage_scan_expr(VarUsageTable* table, const ExprNode*, int64_t) { table->gave_up = 1; }
void var_usage_scan_stmt(VarUsageTable* table, const Stmt*, int64_t) { table->gave_up = 1; }
void var_usage_free(VarUsageTable* table) {
    // The functions here never fill the index, so items is the only buffer to release.
    free(table->items);
    *table = VarUsageTable{};
}

int32_t x64_static_lib_symbol(X64Gen* gen, const Decl*, int32_t line, int32_t column) {
    x64_error(gen, line, column, "%s", "static libraries aren't in this build of the native backend yet");
    return -1;
}
// The length test asks for at least one character before the dot: "x.o" passes, ".o" does not.
// "lib.so" fails because the dot is not second from last, and null counts as empty.
bool is_archive_or_object_name(const char* name) {
    size_t n = name ? strlen(name) : 0;
    return n >= 3 && name[n - 2] == '.' && (name[n - 1] == 'a' || name[n - 1] == 'o');
}
