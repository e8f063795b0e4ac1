// What the files of the x86-32 program builder share beyond the tree tier.
#pragma once
#include <cstdint>

#include "x86/x86_tree.h"

// The entry through which C code calls own function index (a function used as
// a value): C-convention arguments in, the own convention to the function,
// the result back the C way.
void x86_emit_callback_entry(X86Gen* gen, int32_t index);
// RT_INDEX_ERROR_UNSIGNED, with the unsigned number printer it calls.
void x86_emit_unsigned_index_error(X86Gen* gen);
