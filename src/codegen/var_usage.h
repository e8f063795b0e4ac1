// Use counts of variables over a function's tree: the back ends pick register
// variables from them and inlining finds parameters whose address is taken.
#pragma once
#include <cstdint>

#include "base/hash.h"

struct ExprNode;
struct Stmt;

struct VarUsage {
    const char* name;       // borrowed from the tree
    int32_t declarations;
    uint32_t addressed;     // its address is taken, or it is used in a way that needs one
    int64_t weight;         // weighted count of the places that read or write it
};

// Grows to (count + 5) * 2. A table of up to VAR_USAGE_FEW records is searched
// in place; past that, index maps every name to its record. Zero it to start,
// free it with var_usage_free.
constexpr uint32_t VAR_USAGE_RECENT_BITS = 5;
constexpr uint64_t VAR_USAGE_RECENT = (uint64_t)1 << VAR_USAGE_RECENT_BITS;
constexpr uint64_t VAR_USAGE_FEW = 16;
struct VarUsageTable {
    VarUsage* items;
    uint64_t count;
    uint64_t capacity;
    uint8_t gave_up;        // the walk met a kind it does not know
    uint64_t unshared;      // records whose names are not shared texts
    NameIndex index;        // empty while count <= VAR_USAGE_FEW
    // The record last found for a name address, by that address: right when
    // the record's own name is that very address.
    uint32_t recent[VAR_USAGE_RECENT];
};

// The record of the name, appended with zero counts when absent.
VarUsage* var_usage_find(VarUsageTable* table, const char* name);
void var_usage_scan_expr(VarUsageTable* table, const ExprNode* expr, int64_t weight);
void var_usage_scan_stmt(VarUsageTable* table, const Stmt* stmt, int64_t weight);
void var_usage_free(VarUsageTable* table);
