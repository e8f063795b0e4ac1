// Name lookups that every back end shares (calls, function values, the
// optimised tier's lowering). They keep the x64_ names they were first given.
#pragma once
#include <cstdint>

struct Decl;
struct DeclList;

// The first function declaration with a library (an extern) of exactly that
// name, or null. Indexed: the index follows the list it was built for.
Decl* x64_find_extern(DeclList* decls, const char* name);
// The first index of an exactly equal name among count names, or -1. Long
// arrays are indexed once per (names, count) pair.
int32_t x64_name_index(const char* const* names, int64_t count, const char* name);
// Forgets the indexes of x64_find_extern and x64_name_index (each back end's
// context release calls it, so that a later build never sees a freed list's index).
void lookup_indexes_reset();
// The library name has at least 3 characters and ends in ".a" or ".o".
bool is_archive_or_object_name(const char* name);
