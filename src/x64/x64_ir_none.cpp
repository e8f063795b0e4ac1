// Placeholder of the x86-64 IR emitter while the lowering refuses everything:
// nothing reaches it.
#include "x64/x64.h"
#include "opt/ir.h"

void x64_emit_ir_function(X64Gen* gen, IrFunc*, RegAssignment*, Decl*) {
    x64_error(gen, 0, 0, "internal error: the optimising tier is not in this build of corvc yet");
}
