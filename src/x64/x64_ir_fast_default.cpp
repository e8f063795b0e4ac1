// The answer of callee_has_fast_entry while the lowering of functions is not
// part of this build: the fast-entry table's flag, with fast entries off
// under the switches that leave some functions to the tree tier. The
// lowering's own definition takes its place when it is linked in.
#include <cstdlib>

#include "opt/lower.h"

__attribute__((weak)) bool callee_has_fast_entry(X64Gen*, int32_t index) {
    if (index < 0 || getenv("CORVC_OPT_MAX") || getenv("CORVC_OPT_ONLY") || getenv("CORVC_NO_FAST")) return false;
    return index < opt_table_count && opt_fast_entry && opt_fast_entry[index];
}
