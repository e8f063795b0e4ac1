// Which constants an ARM64 instruction carries as an immediate: the bitmask
// immediates of the logical operations and the per-opcode ranges the
// optimiser consults for this target (a64_opt_target).
#include "arm64/a64_legalise.h"
#include "opt/ir.h"

bool a64_logical_imm(uint64_t value, uint32_t* encoding) {
    if (value == 0 || value == ~0ull) return false;
    // The element size: halve while both halves of the current element agree.
    int size = 64;
    while (size > 2) {
        int half = size / 2;
        uint64_t mask = (1ull << half) - 1;
        if ((value & mask) != ((value >> half) & mask)) break;
        size = half;
    }
    uint64_t mask = size == 64 ? ~0ull : (1ull << size) - 1;
    uint64_t element = value & mask;
    int ones = __builtin_popcountll(element);
    if (ones == 0 || ones == size) return false;
    uint64_t run = (1ull << ones) - 1;
    for (int r = 0; r < size; r++) {
        uint64_t rotated = r == 0 ? run : ((run >> r) | (run << (size - r))) & mask;
        if (rotated != element) continue;
        uint32_t n = size == 64 ? 1 : 0;
        uint32_t imms = ((uint32_t)(-2 * size) & 63) | (uint32_t)(ones - 1);
        *encoding = n << 12 | (uint32_t)r << 6 | (imms & 63);
        return true;
    }
    return false;
}

bool a64_imm_fits(uint8_t op, int width, int64_t constant) {
    int64_t k = width == 64 ? constant : (int64_t)(int32_t)(uint32_t)constant;
    uint64_t magnitude = k < 0 ? 0 - (uint64_t)k : (uint64_t)k;
    switch (op) {
    case IR_ADD:
    case IR_SUB:
        return magnitude < 4096 || (magnitude < 16777216 && (magnitude & 0xfff) == 0);
    case IR_MUL:
        // A power of 2 is a shift; 2^s + 1 for s up to 4 an add of a shifted copy.
        return k > 0 && ((k & (k - 1)) == 0 || a64_shifted_add_multiplier(k) > 0);
    case IR_AND:
    case IR_OR:
    case IR_XOR: {
        uint64_t pattern = (uint64_t)k;
        if (width != 64) pattern = (uint64_t)(uint32_t)k * 0x100000001ull;
        uint32_t encoding;
        return pattern != 0 && pattern != ~0ull && a64_logical_imm(pattern, &encoding);
    }
    case IR_SHL:
    case IR_SHR:
    case IR_SAR:
    case IR_ROR:
        return true;
    case IR_SET:
    case IR_BR:
        return k >= -4095 && k <= 4095;
    case IR_STORE:
        return k == 0;
    default:
        return k >= -2147483648ll && k <= 2147483647ll;
    }
}
