// Stand-in declarations of the tree tier's expression interfaces, which the
// call and statement compilers use. Removed when the expression compiler
// arrives with its own declarations in x64.h.
#pragma once
#include <cstdint>

#include "base/hash.h"
#include "codegen/x64.h"

// is_signed and bits mean something only when is_int is 1; a type that is no integer gives all
// zeros.
struct IntInfo {
    uint8_t is_int;
    uint8_t is_signed;
    int32_t bits;
};

struct VarUsage {
    // Borrowed: freeing the table leaves the text alone.
    const char* name;
    int32_t declarations;
    uint32_t addressed;
    int64_t weight;
};

// Must start zeroed. The first append then finds count equal to capacity, both 0, and reserves the
// array.
struct VarUsageTable {
    VarUsage* items;
    uint64_t count;
    uint64_t capacity;
    // Once set, it stays set until var_usage_free, whatever is scanned later.
    uint8_t gave_up;
    NameIndex index;
};

IntInfo x64_int_info(X64Gen* gen, const TypeRef* type);
bool x64_is_aggregate(X64Gen* gen, const TypeRef* type);
bool x64_type_supported(X64Gen* gen, const TypeRef* type);
void x64_unsupported_type(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column);
LocalVar* x64_local_add(X64Gen* gen, const LocalVar* var);
// The argument is the number of entries to keep, not the number to drop.
void x64_locals_cut(X64Gen* gen, uint64_t count);
// Null when no visible variable has the name.
LocalVar* x64_find_local(X64Gen* gen, const char* name);
void x64_emit_load_var(X64Gen* gen, const LocalVar* var);
bool x64_emit_load_narrow_var(X64Gen* gen, const LocalVar* var, int32_t reg);
void x64_emit_load_typed(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column);
void x64_emit_store_typed(X64Gen* gen, const TypeRef* type);
// The attribute counts parameters from 1: format is the fifth and its arguments start at the
// sixth. A parameter added before format shifts both numbers.
void x64_emit_runtime_error(X64Gen* gen, int32_t cc, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
bool x64_is_simple_operand(X64Gen* gen, const ExprNode* expr);
void x64_gen_expr(X64Gen* gen, const ExprNode* expr);
void x64_gen_operands(X64Gen* gen, const ExprNode* left, const ExprNode* right);
void x64_gen_address(X64Gen* gen, const ExprNode* expr);
void x64_gen_cond_jump(X64Gen* gen, const ExprNode* cond, int32_t sense, U64Vec* list);
// A lookup can change the table, since an unknown name gets a record.
VarUsage* var_usage_find(VarUsageTable* table, const char* name);
void var_usage_scan_expr(VarUsageTable* table, const ExprNode* expr, int64_t weight);
void var_usage_scan_stmt(VarUsageTable* table, const Stmt* stmt, int64_t weight);
// Leaves the table zeroed, so it can be filled again.
void var_usage_free(VarUsageTable* table);

// The static-library interfaces the calls use.
int32_t x64_static_lib_symbol(X64Gen* gen, const Decl* function, int32_t line, int32_t column);
// Decides by the spelling of the name alone; no file is opened.
bool is_archive_or_object_name(const char* name);
