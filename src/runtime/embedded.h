// The built-in Corvane sources carried inside corvc, generated at build time
// from the .cvh files of src/runtime and lib.
#pragma once

struct EmbeddedText {
    const char* name;
    const char* text;
};

extern const char embedded_runtime[];
extern const char embedded_prelude[];
extern const char embedded_mathlib[];

// The module table, sorted by name; "mathlib.cvh" points at embedded_mathlib.
extern const EmbeddedText embedded_modules[];
extern const int embedded_module_count;
