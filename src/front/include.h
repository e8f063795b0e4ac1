// Include resolution: every top-level `include` of a program replaced by the
// declarations of the included source (a file beside the includer, in a library
// folder, or a built-in module), each source read once, with `as` prefixes and
// their reconciliation. Also parse_source, for texts that come from no file.
#pragma once
#include "front/ast.h"

// Expands every include of the program recursively and returns the merged
// list; the program's array is freed (its declarations moved or freed). Every
// problem is reported as a diagnostic and clears *ok; expansion goes on so that
// all of them are reported in one run.
DeclList resolve_includes(DeclList* program, const char* main_path, bool* ok);

// Registers the text under the name, lexes and parses it. With lexer errors, or
// with *ok already clear, gives an empty list; with parse errors clears *ok and
// gives the list as parsed; otherwise every declaration's file is the name
// (which the caller keeps alive) and the prefix, when given, is applied.
DeclList parse_source(const char* name, const char* text, const char* prefix, bool* ok);

// The process-wide list of included paths, which the declarations' `file`
// fields point into. Freed only by the exit handler.
size_t included_path_count();
const char* included_path_at(size_t index);
// The exit handler: frees the list. Only for a process that has freed every
// declaration read so far (a tool running many builds, the fuzzer).
void included_paths_free();
