/*
 * Settles the moves in passes over local copies of the two lists: a pass emits the moves whose
 * destination no other pending move reads, and a pass that settles nothing sends one blocked
 * source through the scratch register.
 */
#include "codegen/parallel_moves.h"

int32_t parallel_moves_order(const int32_t* destinations, const int32_t* sources, int32_t count, int32_t scratch,
                             int32_t* out_dst, int32_t* out_src) {
    int32_t dst[PARALLEL_MOVES_MAX], src[PARALLEL_MOVES_MAX];
    bool done[PARALLEL_MOVES_MAX];
    if (count > PARALLEL_MOVES_MAX) count = PARALLEL_MOVES_MAX;
    for (int32_t i = 0; i < count; i++) {
        dst[i] = destinations[i];
        src[i] = sources[i];
        done[i] = dst[i] == src[i];
    }
    int32_t emitted = 0;
    // Each round either moves something or breaks a cycle (which turns one
    // pending move into a plain one), so every move costs at most two rounds.
    for (;;) {
        bool pending = false, moved = false;
        for (int32_t i = 0; i < count; i++) {
            if (done[i]) continue;
            pending = true;
            bool read_later = false;
            for (int32_t j = 0; j < count && !read_later; j++)
                if (j != i && !done[j] && src[j] == dst[i]) read_later = true;
            if (read_later) continue;
            // Self-moves were settled above, so the two are equal here only when a redirected
            // source meets a destination that is the scratch register itself.
            if (dst[i] != src[i]) {
                out_dst[emitted] = dst[i];
                out_src[emitted] = src[i];
                emitted++;
            }
            done[i] = true;
            moved = true;
        }
        if (!pending) return emitted;
        if (moved) continue;
        // A swap, 1 from 2 and 2 from 1 with scratch 9, comes out as 9 from 2, 2 from 1, 1 from 9.
        int32_t first = 0;
        while (done[first]) first++;
        int32_t old = src[first];
        if (old != scratch) {
            out_dst[emitted] = scratch;
            out_src[emitted] = old;
            emitted++;
        }
        for (int32_t j = 0; j < count; j++)
            if (!done[j] && src[j] == old) src[j] = scratch;
    }
}
