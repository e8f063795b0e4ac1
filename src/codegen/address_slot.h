// The slot of an address in a small direct-mapped table of 2^bits slots, for
// the tables that remember recent answers by the address of what was asked
// about. Neighbouring addresses (short texts side by side) spread over the
// table.
#pragma once
#include <cstdint>

inline uint32_t address_slot(const void* address, uint32_t bits) {
    return ((uint32_t)(uintptr_t)address * 2654435761u) >> (32 - bits);
}
