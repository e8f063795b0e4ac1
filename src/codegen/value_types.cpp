// Facts about value types that every back end asks.
#include <cstring>

#include "codegen/backend.h"
#include "front/ast.h"

bool is_str_or_slice(const TypeRef* type) {
    if (!type) return false;
    if (type->kind == TYPE_SLICE) return true;
    return type->kind == TYPE_NAMED && type->name && strcmp(type->name, "str") == 0;
}
