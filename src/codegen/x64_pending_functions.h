// The tree tier's operations that the program builder calls, until the tree
// tier's expressions, calls, statements and functions are in this build
// (x64_pending_functions.cpp stands in for them meanwhile).
#pragma once
#include <cstdint>

#include "codegen/x64.h"
#include "front/ast.h"

struct IntInfo {
    uint8_t is_int;
    uint8_t is_signed;
    int32_t bits;
};

IntInfo x64_int_info(X64Gen* gen, const TypeRef* type);
bool x64_type_supported(X64Gen* gen, const TypeRef* type);
void x64_unsupported_type(X64Gen* gen, const TypeRef* type, int32_t line, int32_t column);
void x64_gen_expr(X64Gen* gen, ExprNode* expr);
bool equal_ignore_case(const char* a, const char* b);

void x64_gen_function(X64Gen* gen, Decl* function);
void x64_gen_stmt(X64Gen* gen, Stmt* stmt);
void x64_emit_prologue(X64Gen* gen, const char* frame_name);
void x64_finish_function(X64Gen* gen);
LocalVar* x64_declare_local(X64Gen* gen, const char* name, TypeRef* type);
int32_t x64_type_slots(X64Gen* gen, const TypeRef* type);
void x64_store_var(X64Gen* gen, LocalVar* var);
void x64_emit_line_store(X64Gen* gen, int32_t line);
