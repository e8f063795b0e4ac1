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

// The processor of a target.
enum TargetCpu : uint8_t { TARGET_CPU_X64, TARGET_CPU_X86, TARGET_CPU_ARM64 };
// The kind of file a target's build writes.
enum TargetImage : uint8_t {
    TARGET_IMAGE_LINUX,          // a Linux (ELF) executable
    TARGET_IMAGE_WINDOWS,        // a Windows (PE) executable, named .exe
    TARGET_IMAGE_FREESTANDING,   // a plain ELF image that a loader of the user's runs
    TARGET_IMAGE_ANDROID,        // an Android app (.apk), or only its library (.so)
};

// One target the driver builds for: its facts and its back end. The driver's
// table (targets.cpp) holds one constant record per target; a build points
// at one.
struct DriverTarget {
    const char* names[4];       // what --target calls it: its name, then its other names (null ends)
    const char* description;    // what a build says it compiles for ("64-bit Linux")
    int32_t os_kind;            // TARGET_KIND_* of the target conditions (Android is Linux)
    uint8_t pointer_bits;       // 32 or 64
    TargetCpu cpu;
    TargetImage image;
    const TargetHooks* hooks;   // the back end
};

struct BuildOptions {
    const char* input;
    const char* output;
    const DriverTarget* target;   // never null after parse_options or parse_target
    uint8_t release;              // --release or --release-checked: no chain of calls in reports
    uint8_t unchecked;            // --release: no runtime checks
    uint64_t image_base;          // --base (freestanding); 0: the default
    uint64_t stack_size;          // --stack (freestanding); 0: the default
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
// Points the options at the named target ("native": the host's own); 1,
// after a message, for a name no target has.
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
// The target record of a name or of one of its other names; null for none
// (targets.cpp).
const DriverTarget* driver_find_target(const char* name);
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
