// What the files of the x86-64 program builder share: the top-level code and
// the optimised tier's turn at a function or at the top-level code.
#pragma once
#include <cstdint>

#include "base/hash.h"
#include "x64/x64.h"
#include "front/ast.h"

// The top-level code after the start-up code: the optimised tier's, or each
// top-level statement by the tree tier; then the call of main (its integer
// result is the exit status, else 0) and the exit.
void x64_build_top_level(X64Gen* gen);

// Reads the optimised tier's switches for this build (before the functions).
void x64_opt_begin(X64Gen* gen);

// The optimised tier's turn at one reachable function: true when it emitted
// the function, false when the tree tier must compile it (the switches of
// CORVC_NO_OPT, CORVC_OPT_ONLY and CORVC_OPT_MAX, or a refusal).
bool x64_opt_function(X64Gen* gen, Decl* function);

// The optimised tier's turn at the top-level code, at the end of the code:
// the code offset of the IR function, which lies behind a jump that now skips
// it; or -1 after a refusal (or the switches of CORVC_NO_OPT and
// CORVC_NO_OPT_TOP), with nothing emitted.
int64_t x64_opt_top_level(X64Gen* gen);
