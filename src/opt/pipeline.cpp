// The optimiser pipeline: the passes run over a lowered function, in order.
// This build has no passes yet, so the lowered IR goes to the register
// allocator as it is.
#include "opt/ir.h"

void opt_run_pipeline(IrFunc*) {}
