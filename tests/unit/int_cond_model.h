// What an integer compare of the IR means, for tests that run compiled
// compares against it: x cond y on the low `width` bits of both.
#pragma once
#include <cstdint>

#include "opt/ir.h"

inline bool int_cond_holds(uint8_t cond, int width, uint64_t x, uint64_t y) {
    if (width == 32) {
        x = (uint64_t)(int64_t)(int32_t)(uint32_t)x;
        y = (uint64_t)(int64_t)(int32_t)(uint32_t)y;
    }
    int64_t sx = (int64_t)x, sy = (int64_t)y;
    switch (cond) {
    case IR_COND_B: return x < y;
    case IR_COND_AE: return x >= y;
    case IR_COND_E: return x == y;
    case IR_COND_NE: return x != y;
    case IR_COND_BE: return x <= y;
    case IR_COND_A: return x > y;
    case IR_COND_L: return sx < sy;
    case IR_COND_GE: return sx >= sy;
    case IR_COND_LE: return sx <= sy;
    default: return sx > sy;
    }
}
