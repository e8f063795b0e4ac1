// Stand-in declarations of the tree tier's expression interfaces, which the
// call and statement compilers use. Removed when the expression compiler
// arrives with its own declarations in x64.h.
#pragma once
#include <cstdint>

#include "codegen/x64.h"

struct IntInfo {
    uint8_t is_int;
    uint8_t is_signed;
    int32_t bits;
};

struct VarUsage {
    const char* name;
    int32_t declarations;
    uint32_t addressed;
    int64_t weight;
};

struct VarUsageTable {
    VarUsage* items;
    uint64_t count;
    uint64_t capacity;
    uint8_t gave_up;
};

void x64_gen_expr(X64Gen* gen, ExprNode* expr);
void x64_gen_operands(X64Gen* gen, ExprNode* left, ExprNode* right);
void x64_gen_address(X64Gen* gen, ExprNode* expr);
void x64_gen_cond_jump(X64Gen* gen, ExprNode* cond, int32_t sense, U64Vec* list);
void x64_emit_load_var(X64Gen* gen, const LocalVar* var);
bool x64_emit_load_narrow_var(X64Gen* gen, const LocalVar* var, int32_t reg);
void x64_emit_load_typed(X64Gen* gen, TypeRef* type, int32_t line, int32_t column);
void x64_emit_store_typed(X64Gen* gen, TypeRef* type);
void x64_emit_runtime_error(X64Gen* gen, int32_t cc, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
IntInfo x64_int_info(X64Gen* gen, const TypeRef* type);
bool x64_is_aggregate(X64Gen* gen, const TypeRef* type);
bool x64_type_supported(X64Gen* gen, const TypeRef* type);
void x64_unsupported_type(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column);
bool x64_is_simple_operand(X64Gen* gen, ExprNode* expr);
LocalVar* x64_find_local(X64Gen* gen, const char* name);
VarUsage* var_usage_find(VarUsageTable* table, const char* name);
void var_usage_scan_expr(VarUsageTable* table, ExprNode* expr, int64_t weight);
void var_usage_scan_stmt(VarUsageTable* table, Stmt* stmt, int64_t weight);
void var_usage_free(VarUsageTable* table);

// The static-library interfaces the calls use.
bool is_archive_or_object_name(const char* library);
int32_t x64_static_lib_symbol(X64Gen* gen, Decl* decl, int32_t line, int32_t column);
