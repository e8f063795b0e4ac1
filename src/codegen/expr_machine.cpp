// The frame stack of the expression machine: growth past the inline frames.
#include "codegen/expr_machine.h"

#include <cstring>

#include "base/memory.h"

ExprFrame* expr_frames_grow(ExprFrame* frames, uint64_t count, const ExprFrame* inline_frames, uint64_t* capacity) {
    uint64_t grown_capacity = *capacity * 2;
    if (grown_capacity > SIZE_MAX / sizeof(ExprFrame)) out_of_memory(SIZE_MAX);
    ExprFrame* grown = (ExprFrame*)xmalloc((size_t)grown_capacity * sizeof(ExprFrame));
    memcpy(grown, frames, (size_t)count * sizeof(ExprFrame));
    if (frames != inline_frames) free(frames);
    *capacity = grown_capacity;
    return grown;
}

