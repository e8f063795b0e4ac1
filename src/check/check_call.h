// Shared by the call checks: the hand-checked built-ins and small helpers of
// the call case.
#pragma once
#include "check/check.h"

// Checks every argument of a call without an expected type.
void check_call_args_plain(Checker* c, ExprNode* call);
// When `name` is a built-in whose call is checked by hand, checks the call,
// sets *result to its new type and returns true; false otherwise (nothing
// done).
bool check_builtin_call(Checker* c, ExprNode* call, const char* name, TypeRef** result);
// The target checks of a call by name: refuses, with a remedy, the built-ins
// the target cannot have. The call is checked on afterwards.
void check_call_target(Checker* c, const ExprNode* call, const char* name);
