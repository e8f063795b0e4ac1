// The front-end steps of the compile pipeline: lexing, parsing, includes, the
// tests of test mode, and the built-in sources put ahead of the program.
#pragma once
#include "driver/driver.h"
#include "front/ast.h"

// Runs the front end over the registered main text. True with the merged
// program in *program; false after the stage's stop line, with nothing left
// to free.
bool compile_front_end(BuildOptions* options, const char* text, DeclList* program);

// Puts the built-in sources ahead of the program: mathematics library, runtime,
// then the prelude less the functions and structs the program defines itself
// (every prelude function when it has its own struct Result). False after the
// stop line, with the program freed.
bool compile_add_builtin_sources(DeclList* program);
