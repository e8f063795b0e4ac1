// The compile pipeline: one build from a BuildOptions record, shared by every
// flow (plain compile, watch, build, test, the language server).
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "android/apk.h"
#include "check/check.h"
#include "check/layout.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/program_builder.h"
#include "driver/driver.h"
#include "driver/front_end.h"

namespace {

// Turns one BuildOptions record into an executable, a library or an Android package, and returns 0
// or 1. compile reads the source, works out the output name, then runs the front end, the checker
// and the back end, each stage stopping the build when it fails. For a package, the back end
// writes a temporary library that apk_build then wraps. The helpers before compile settle names
// and packaging defaults. The process_ends flag is shared state: it decides whether the large
// structures are freed or left to the system.
bool ends_with(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

// The part of a path after its last '/' or '\'.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    // A path that ends in a separator gives an empty string, not null.
    return base;
}

char* concat(const char* a, const char* b) {
    size_t n = strlen(a), m = strlen(b);
    char* out = (char*)xmalloc(n + m + 1);
    memcpy(out, a, n);
    // The extra byte copies b's terminator. The caller frees the result.
    memcpy(out + n, b, m + 1);
    return out;
}

// An Android build whose output is named .so fails this test and gets its library written straight
// to that name.
bool is_package_name(const BuildOptions* options, const char* name) {
    return options->target->image == TARGET_IMAGE_ANDROID && strlen(name) > 3 && ends_with(name, ".apk");
}

// What the build wrote, as its report names it (a freestanding image is an
// ELF file too).
const char* written_kind(TargetImage image) {
    switch (image) {
    case TARGET_IMAGE_ANDROID: return "shared library for Android (ARM64)";
    case TARGET_IMAGE_WINDOWS: return "Windows (PE) executable";
    case TARGET_IMAGE_LINUX: case TARGET_IMAGE_FREESTANDING: break;
    }
    return "Linux (ELF) executable";
}

}  // namespace

const char* compile_target_description(const BuildOptions* options) { return options->target->description; }

// An explicit output name is kept, and otherwise the input's base name loses its last extension:
// "src/game.cv" becomes "game", then "game.exe" for Windows or "game.apk" for Android. The suffix
// rules apply to explicit names too.
char* compile_output_name(const BuildOptions* options) {
    char* name;
    if (options->output) {
        name = xstrdup(options->output);
    } else {
        const char* base = base_name(options->input ? options->input : "");
        const char* dot = strrchr(base, '.');
        size_t n = dot ? (size_t)(dot - base) : strlen(base);
        // An empty stem, from a missing input or a name such as ".cv", falls back to "a.out".
        name = n ? xstrndup(base, n) : xstrdup("a.out");
    }
    const char* suffix = nullptr;
    switch (options->target->image) {
    case TARGET_IMAGE_WINDOWS:
        if (!(strlen(name) >= 4 && ends_with(name, ".exe"))) suffix = ".exe";
        break;
    case TARGET_IMAGE_ANDROID:
        if (!ends_with(name, ".so") && !ends_with(name, ".apk")) suffix = ".apk";
        break;
    case TARGET_IMAGE_LINUX: case TARGET_IMAGE_FREESTANDING:
        break;
    }
    if (suffix) {
        char* longer = concat(name, suffix);
        free(name);
        name = longer;
    }
    return name;
}

// Fields already set are kept. The others may end up pointing into the two buffers, so these must
// live as long as apk is used.
void apk_apply_defaults(ApkOptions* apk, const char* output, char* package_buffer, size_t package_size,
                        char* name_buffer, size_t name_size) {
    const char* base = base_name(output ? output : "");
    // This cuts at the first dot, unlike compile_output_name: "my.game.apk" gives "my".
    size_t n = strcspn(base, ".");
    if (n > 100) n = 100;
    // Filled even when app_name is already set, because the package name below is derived from it.
    snprintf(name_buffer, name_size, "%.*s", (int)n, base);
    if (!apk->app_name) apk->app_name = name_buffer;
    if (!apk->package) {
        char cleaned[256];
        size_t k = 0;
        // One round writes at most two characters, so the bound leaves room for them and the
        // terminator. "2048-Game" becomes "x2048_game": a leading digit gets an 'x' before it,
        // capitals turn small and other characters become '_'.
        for (size_t i = 0; name_buffer[i] && k + 3 < sizeof cleaned; i++) {
            unsigned char c = (unsigned char)name_buffer[i];
            bool digit = c >= '0' && c <= '9';
            bool lower = c >= 'a' && c <= 'z';
            bool upper = c >= 'A' && c <= 'Z';
            if (i == 0 && digit) {
                cleaned[k++] = 'x';
            } else if (i == 0 && !lower && !upper) {
                cleaned[k++] = 'x';
                cleaned[k++] = '_';
                // The '_' just written already stands for this character, so "-a" gives "x_a".
                continue;
            }
            cleaned[k++] = upper ? (char)(c - 'A' + 'a') : (digit || lower || upper) ? (char)c : '_';
        }
        cleaned[k] = 0;
        snprintf(package_buffer, package_size, "org.corvane.%s", k ? cleaned : "app");
        apk->package = package_buffer;
    }
    if (!apk->version_name) apk->version_name = "1.0";
    if (!apk->version_code) apk->version_code = 1;
    if (!apk->orientation) apk->orientation = "any";
}

static bool process_ends = false;

void compile_set_process_ends(bool ends) {
    process_ends = ends;
}

// Frees what one compile made, unless the process is about to end anyway.
static void release_program(DeclList* program) {
    if (process_ends) return;
    decl_list_free(program);
}

// Stages run in a fixed order, and each early return must release what exists by then: output, the
// program and, for a package, the temporary library. The source text is not freed here, since the
// diagnostics own it.
int compile(BuildOptions* options) {
    diag_reset();
    const char* input = options->input;
    diag_info("corvc: compiling '%s' for %s%s", input, compile_target_description(options),
              options->check_only ? " (--check: nothing will be built)" : "");

    char* read;
    if (options->source_text) {
        // Copied because diag_adopt_source takes ownership, while the caller keeps its own
        // source_text.
        read = xstrdup(options->source_text);
    } else {
        char msg[1200];
        read = read_source(input, msg, sizeof msg);
        if (!read) {
            fprintf(stderr, "corvc: %s\n", msg);
            return 1;
        }
    }
    // The diagnostics keep the one copy of the text (diag_reset frees it).
    const char* text = diag_adopt_source(input, read);
    diag_set_main_file(input);
    // Counting lines walks the whole text, so it is done only when the message is wanted.
    if (diag_verbose() & 1) {
        size_t length = strlen(text), lines = 1;
        for (const char* p = strchr(text, '\n'); p; p = strchr(p + 1, '\n')) lines++;
        diag_info("read %s: %zu bytes, %zu lines", input, length, lines);
    }

    char* output = compile_output_name(options);
    // Checked before any compiling, so a bad name is refused while the source is still intact. A
    // check writes no output, and in-memory text was not read from input, so both skip the test.
    if (!options->check_only && !options->source_text && same_file(output, input)) {
        fprintf(stderr, "corvc: the program would be written over its own source '%s' -- name the output with -o\n",
                input);
        free(output);
        return 1;
    }

    DeclList program;
    if (!compile_front_end(options, text, &program)) {
        free(output);
        return 1;
    }

    Checker checker = {};
    checker_init(&checker);
    checker.main_path = input;
    const DriverTarget* target = options->target;
    checker.target = checker_target_of(target->pointer_bits, target->os_kind == TARGET_KIND_WINDOWS,
                                       target->os_kind == TARGET_KIND_FREESTANDING);
    checker_register_builtins(&checker);
    check_program(&checker, &program);
    // Taken out before checker_free, as the count is needed afterwards.
    int32_t type_errors = checker.error_count;
    if (!process_ends) checker_free(&checker);
    diag_info("checking: %d error(s), %d warning(s)", type_errors, (int)diag_warning_count());
    if (type_errors) {
        fprintf(stderr, "corvc: %d type error(s), stopping\n", type_errors);
        release_program(&program);
        free(output);
        return 1;
    }

    // Warnings don't fail a check. Returning here comes before any file is created.
    if (options->check_only) {
        uint32_t warnings = diag_warning_count();
        fprintf(stderr, "corvc: %s is correct -- no errors%s\n", input, warnings ? " (see the warnings above)" : "");
        release_program(&program);
        free(output);
        return 0;
    }

    bool package = is_package_name(options, output);
    // A package's library goes through a file of its own beside the output,
    // so that two builds into one package never share it.
    char* library_path = nullptr;
    if (package) {
        library_path = concat(output, ".XXXXXX.libmain.so");
        // mkstemps replaces the six X's, which must stand right before the suffix whose length is
        // passed. It creates the file and opens it. The descriptor is closed again because
        // build_program is given the path.
        int fd = mkstemps(library_path, (int)strlen(".libmain.so"));
        if (fd < 0) {
            fprintf(stderr, "corvc: could not write '%s'\n", output);
            free(library_path);
            release_program(&program);
            free(output);
            return 1;
        }
        close(fd);
    }
    char msg[600] = "";
    int result;
    // The program is built as it was checked: the build keeps what layout
    // learnt while checking it.
    layout_cache_hand_over(&program);
    TargetBuild build = {};
    build.os_kind = target->os_kind;
    build.android = target->image == TARGET_IMAGE_ANDROID;
    build.soname = "libmain.so";
    build.release = options->release;
    build.unchecked = options->unchecked;
    build.main_source = input;
    build.image_base = options->image_base;
    build.stack_size = options->stack_size;
    // Only a package is built into the temporary file. Other builds write straight to output.
    result = build_program(target->hooks, &build, &program, package ? library_path : output, msg, sizeof msg);
    release_program(&program);
    const BuildReport* report = backend_build_report();

    if (result != 0) {
        // A line of 1 or more means the error has a place in the source, so it is shown as a
        // diagnostic. Otherwise msg holds the text.
        if (report->error_line >= 1)
            diag_report(1, "error", report->error_file, report->error_line, report->error_column, "%s",
                        report->error_message);
        else
            fprintf(stderr, "corvc: %s\n", msg);
        // library_path is null unless this is a package, so an ordinary build removes nothing
        // here.
        if (library_path) {
            remove(library_path);
            free(library_path);
        }
        free(output);
        return 1;
    }

    diag_info("code: %d of %d functions reached and compiled (the rest can never run, so they're left out)",
              report->reached_count, report->function_count);
    diag_info("machine code: %zu bytes, data: %zu bytes", (size_t)report->code_bytes, (size_t)report->data_bytes);
    if (report->import_count > 0)
        diag_info("library functions called (extern): %d%s", report->import_count,
                  target->os_kind == TARGET_KIND_WINDOWS
                      ? " -- imported from their DLLs"
                      : " -- the executable is dynamically linked, and the system loader finds them");

    if (package) {
        size_t size = 0;
        char* bytes = read_file(library_path, &size);
        // Once the bytes are in memory the temporary file is done with. Removing it before the
        // result is tested covers the failure path as well.
        remove(library_path);
        free(library_path);
        if (!bytes) {
            fprintf(stderr, "corvc: lost the library on the way into the .apk\n");
            free(output);
            return 1;
        }
        // A copy, so that the defaults, which point into the local buffers below, don't remain in
        // the caller's options after the return.
        ApkOptions apk = options->apk;
        char package_name[256], app_name[128];
        apk_apply_defaults(&apk, output, package_name, sizeof package_name, app_name, sizeof app_name);
        bool ok = apk_build(&apk, (const uint8_t*)bytes, size, output, msg, sizeof msg);
        free(bytes);
        if (!ok) {
            fprintf(stderr, "corvc: %s\n", msg);
            free(output);
            return 1;
        }
        diag_info("wrote %s: %ld bytes, an Android app (%s, signed)", output, file_size(output), apk.package);
    } else {
        diag_info("wrote %s: %ld bytes, a %s", output, file_size(output), written_kind(target->image));
    }
    if (!options->quiet) fprintf(stderr, "corvc: wrote %s\n", output);
    free(output);
    return 0;
}
