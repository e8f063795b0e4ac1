// The driver: build options, the diagnostics reporter, the compile pipeline
// and the entry points of the sub-commands.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstddef>

#include "android/apk_options.h"
#include "base/diag.h"
#include "base/files.h"
#include "base/memory.h"

#define CORVC_VERSION "0.96 (prerelease)"

#if defined(CORVC_HOST_ARM64)
#define CORVC_HOST_TEXT "Linux, ARM64"
#elif defined(CORVC_HOST_X86)
#define CORVC_HOST_TEXT "Linux, 32-bit"
#else
#error "set CORVC_HOST_ARM64 or CORVC_HOST_X86"
#endif

// ---- build options ----------------------------------------------------------

struct TargetHooks;

struct BuildOptions {
    const char* input;
    const char* output;
    uint8_t windows;
    uint8_t is_32bit;
    uint8_t freestanding;
    uint8_t arm64;
    uint8_t android;
    uint8_t check_only;
    uint8_t quiet;
    const char* source_text;
    uint8_t test_mode;
    char** test_names;   // owned: filled by compile in test mode
    int32_t test_count;
    ApkOptions apk;
};

// options.cpp
int parse_options(int argc, char** argv, int first, BuildOptions* options, int* watch);
int parse_target(BuildOptions* options, const char* name);
void print_usage(const char* program);
void add_env_lib_dirs();
void add_exe_lib_dirs();

// compile.cpp
int compile(BuildOptions* options);
// Set when the process ends as soon as compile returns (a command-line build
// that is not watching): the program-sized tree, the checker's tables and the
// source are then left to the system instead of being freed piece by piece.
// The language server and the tests keep the default, which frees everything.
void compile_set_process_ends(bool ends);
// The name a build writes to, derived as the output-name rules say. Owned.
char* compile_output_name(const BuildOptions* options);
const char* compile_target_description(const BuildOptions* options);
// The back end that builds for the options' target (targets.cpp).
const TargetHooks* driver_target_hooks(const BuildOptions* options);
// Fills the packaging options the build left out, from the output name's stem.
void apk_apply_defaults(ApkOptions* apk, const char* output, char* package_buffer, size_t package_size,
                        char* name_buffer, size_t name_size);

// ---- diagnostics as JSON lines ----------------------------------------------

// json.cpp
void json_diagnostic(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                     const char* message, void* user_data);
void json_write_string(FILE* out, const char* text);
void json_escape_append(char** buffer, size_t* length, size_t* capacity, const char* text);

// ---- sub-commands -----------------------------------------------------------

int cmd_fmt(int argc, char** argv);
int cmd_doc(int argc, char** argv);
int cmd_new(int argc, char** argv);
int cmd_test(int argc, char** argv);
int cmd_build(int argc, char** argv);
int cmd_lsp();
int cmd_shader(const char* file, const char* name, const char* out_prefix);
int watch_loop(BuildOptions* options);

// project_build.cpp: the line without its leading blanks and tabs and its
// trailing blanks, tabs, carriage returns and newlines (cut in place).
char* trim_spaces(char* line);
