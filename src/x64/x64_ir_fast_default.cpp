// The answer of callee_has_fast_entry while the lowering of functions is not
// part of this build: no callee has a fast entry. The lowering's own
// definition takes its place when it is linked in.
#include "opt/lower.h"

__attribute__((weak)) bool callee_has_fast_entry(X64Gen*, int32_t) { return false; }
