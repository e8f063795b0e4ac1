// Register moves that must happen as if all at once (arguments into their
// registers, parameters out of theirs), put in an order that one register at
// a time can carry out: a move goes once no other pending move still reads its
// destination, and a cycle is broken through a scratch register.
#pragma once
#include <cstdint>

// At most this many moves are ordered; any beyond are ignored.
constexpr int32_t PARALLEL_MOVES_MAX = 16;

// Fills out_dst/out_src (room for 2 * PARALLEL_MOVES_MAX entries) with the
// moves to emit in order and returns their count. A move whose destination
// is its source is dropped. When only cycles are left, the first pending
// move's source is copied to scratch (unless it is scratch already) and every
// pending move that read it reads scratch instead.
int32_t parallel_moves_order(const int32_t* destinations, const int32_t* sources, int32_t count, int32_t scratch,
                             int32_t* out_dst, int32_t* out_src);
