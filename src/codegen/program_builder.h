// The program builder: one checked program becomes a finished file, for any
// target. The builder runs the steps every build takes, in this order: a
// clean start, the context, the own-function table, the fixed data and
// imports, reachability, the runtime routines, the globals, the functions,
// the start-up code, the top-level code, what follows it (entries callable
// from outside, linking), the build report and the file. What differs per
// back end comes from its TargetHooks.
//
// What a new back end supplies: one TargetHooks record in its own folder
// (x64_target_hooks in src/x64/x64_build.cpp, and so on), whose context
// struct starts with a BuildRecord; the driver's target table
// (src/driver/targets.cpp) names it for each target it serves.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codegen/build_record.h"

struct DeclList;

// What one build asks of a back end: the operating system of the target
// (TARGET_KIND_*), for the Android library its name inside the package, and
// the settings of the build.
struct TargetBuild {
    int32_t os_kind;
    uint8_t android;
    const char* soname;
    uint8_t release;            // no chain of calls in error reports
    uint8_t unchecked;          // no runtime checks
    const char* main_source;    // the main source's path, for reports; none: "program.cv"
    uint64_t image_base;        // a freestanding image: where it loads; 0: 0x100000
    uint64_t stack_size;        // a freestanding image: its stack, rounded up to 16 bytes; 0: 65536
};

// A back end's steps. Each takes the context its make hook returned; a step
// after which the builder checks gen->failed says so.
struct TargetHooks {
    uint8_t pointer_bits;   // 32 or 64: the layout of the target's types
    uint8_t arm64;          // the target's processor is ARM64
    // Forgets what the previous build left in the back end's tables.
    void (*clean_start)();
    // A zeroed context with the target's settings.
    BuildRecord* (*make)(const TargetBuild* build);
    // The fixed data, the imports every program of the target needs, the C
    // library's exit (after the own-function table is made).
    void (*lay_out)(BuildRecord* gen);
    // Marks the reachable own functions; none: the shared reachability for
    // the build's os_kind.
    void (*reach)(BuildRecord* gen);
    void (*emit_runtime)(BuildRecord* gen);
    void (*lay_out_globals)(BuildRecord* gen);
    // Every reachable function (then failed is checked).
    void (*compile_functions)(BuildRecord* gen);
    // The start-up code; the program's entry.
    uint64_t (*emit_startup)(BuildRecord* gen);
    // The top-level code, the call of main and the exit (then failed is
    // checked).
    void (*compile_top_level)(BuildRecord* gen);
    // What follows the program's code: the entries of address-taken
    // functions, linking (then failed is checked).
    void (*finish)(BuildRecord* gen);
    // How many imports the build report counts.
    int64_t (*reported_imports)(const BuildRecord* gen);
    // Writes the file with the target's writer; false when it cannot.
    bool (*write)(BuildRecord* gen, const char* path, uint64_t entry, const TargetBuild* build);
    // Frees the context and everything it owns.
    void (*release)(BuildRecord* gen);
};

// Builds the checked program with the back end and writes it to path. 0 on
// success; 1 after a compile error, 3 after one that says the target lacks
// what the program needs (message in msg and in the build report); 2 when
// the file cannot be written ("could not write '%s'").
int build_program(const TargetHooks* hooks, const TargetBuild* build, DeclList* program, const char* path, char* msg,
                  size_t msg_size);
// Copies the build's settings into the context, the image base and the stack
// size with their defaults (the builder does it right after make; a back
// end's own tests that make a context by hand call it themselves).
void build_take_settings(BuildRecord* gen, const TargetBuild* build);
// The builder's first step after the context is made: the own functions in
// program order, none reached yet (for a back end's own tests that make a
// context by hand).
void build_function_table(BuildRecord* gen);
