// Stand-ins for the inlining hooks until the function lowering lands: every
// call stays a call. Deleted by the merge that brings the real ones.
#include "opt/lower.h"

int lower_inline_cost(IrFunc*, Decl*) { return -1; }

LowerResult lower_inline_call(IrFunc*, Decl*, int, const LowerResult*, int32_t) { return lower_none(); }
