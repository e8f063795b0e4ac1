// The command line of a build: options, target names, the usage text and the
// library folders taken from the environment and the running executable.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "codegen/analyses.h"
#include "driver/driver.h"
#include "front/libdirs.h"

namespace {

#if defined(CORVC_HOST_ARM64)
// Must be a name that driver_find_target knows: parse_options stores the result of that lookup
// unchecked and reads through it once its loop is done.
constexpr const char* native_target = "linux-arm64";
#else
constexpr const char* native_target = "linux32";
#endif

// Each line is a printf format that print_usage hands exactly one argument, the program's name. A
// line may therefore hold one %s at most, and a literal percent sign would have to be doubled.
const char* const usage_lines[] = {
    "Usage: %s <file.cv> [-o output] [--release] [--target=TARGET] [--check] [--watch] [--dbg] [--lib=DIR] [--json]\n",
    "       %s --shader <file> NAME out   (shader NAME as GLSL, HLSL and SPIR-V files)\n",
    "  -o output        name of the compiled program (default: derived from input)\n",
    "  --release        as fast as it gets, like C: no runtime checks (integers wrap,\n",
    "                   indexes aren't checked) and no chain of calls in reports\n",
    "  --release-checked  fast, but every runtime check stays (only the chain of\n",
    "                   calls is left out of error reports)\n",
    "  --target=TARGET  which system to build for (default: this one):\n",
    "     native      this machine's own system\n",
    "     linux64     64-bit Linux\n",
    "     windows64   64-bit Windows (.exe)   (alias: windows)\n",
    "     linux32     32-bit Linux (i386)\n",
    "     windows32   32-bit Windows (.exe, i386)\n",
    "     freestanding-x64  no operating system, 64-bit (a plain ELF: your loader runs it)\n",
    "     freestanding-32   no operating system, 32-bit (a plain ELF: your loader runs it)\n",
    "     linux-arm64 64-bit ARM Linux (Raspberry Pi OS 64-bit, ARM servers)\n",
    "     android     an Android app: a signed .apk, ready to install (Android 8+, ARM64)\n",
    "  --base=ADDRESS   freestanding: where the program loads (default 0x100000)\n",
    "  --stack=BYTES    freestanding: the program's stack size (default 65536)\n",
    "  android apps:    --app-name=NAME  --package=com.you.app  --version-code=N\n",
    "                   --version-name=1.0  --icon=FILE.png  --assets=FOLDER (again for more)\n",
    "                   --orientation=any|landscape|portrait  --permission=NAME (again for more)\n",
    "                   --no-internet  --debuggable  --key=KEY.pk8 --cert=CERT.x509.der\n",
    "                   (-o NAME.so: only the library, no .apk)\n",
    "  --check          only look for mistakes -- don't build anything\n",
    "  --watch          if there are mistakes, wait: fix them and save, and corvc\n",
    "                   checks again by itself, building once everything is right\n",
    "  --dbg            log everything: each step corvc takes, with timings, plus\n",
    "                   every warning and error\n",
    "  --lib=DIR        another folder `include` looks in (also: the CORVC_LIB variable)\n",
    "  --json           errors and warnings as JSON, one per line (for editors and tools)\n",
    "  --version        which corvc this is\n",
    "\nmore:\n",
    "  %s test [FILE.cv]   runs each fn test_...() (no file: every tests/*.cv)\n",
    "  %s fmt FILE...       lays the files out the standard way (--check: only report)\n",
    "  %s doc FILE [-o F]   a library's documentation, from its comments (Markdown)\n",
    "  %s new NAME          a new project folder (project.corv, src/, tests/)\n",
    "  %s build [FOLDER]    builds the project described by FOLDER/project.corv\n",
    "  %s lsp               a language server for editors (errors as you type)\n",
    "corvc builds the program itself -- no other compiler is ever needed.\n",
};

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// An unsigned number with the usual prefixes; false on an empty value or any
// character left over.
bool parse_number(const char* text, uint64_t* value) {
    // strtoull by itself would skip leading spaces and take a sign, turning "-1" into a huge
    // number. Insisting on a digit first rules out both, and the empty value too.
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but doesn't clear it on success, so an old ERANGE would make
    // a good number look too large.
    errno = 0;
    // Base 0 lets the prefix choose: "4096", "0x1000" and "010000" (octal) all give 4096.
    unsigned long long v = strtoull(text, &end, 0);
    if (*end || errno == ERANGE) return false;
    *value = v;
    return true;
}

}  // namespace

void print_usage(const char* program) {
    // Lines without %s are handed the name as well; printf ignores arguments its format doesn't
    // use.
    for (const char* line : usage_lines) fprintf(stderr, line, program);
}

// Returns 0 with the target set, or 1 after printing a message, in which case options->target
// keeps its earlier value. The target points into the driver's static table, so nobody frees it.
// parse_options uses this for --target=, and cmd_build for each word of a project's targets.
int parse_target(BuildOptions* options, const char* name) {
    // "native" isn't in the table; it is swapped for this host's own name before the lookup.
    if (strcmp(name, "native") == 0) name = native_target;
    if (const DriverTarget* target = driver_find_target(name)) {
        options->target = target;
        return 0;
    }
    // Reached only when the table has no such name, so that old scripts get advice instead of the
    // general message below.
    if (strcmp(name, "morvyos") == 0 || strcmp(name, "morvy") == 0) {
        fprintf(stderr, "corvc: the morvyos target was removed -- for an operating system of your own, build with "
                        "--target=freestanding-x64 and load the ELF yourself\n");
        return 1;
    }
    fprintf(stderr, "corvc: unknown target '%s' (supported: native, linux64, windows64, linux32, windows32, "
                    "linux-arm64, android, freestanding-x64, freestanding-32 -- also linux, windows)\n",
            name);
    return 1;
}

// Fills *options from argv[first] onwards and returns 0, or 1 after a message. The texts in
// *options are pointers into argv, not copies, so argv must outlive them. --dbg, --json and --lib=
// act at once through calls outside *options, and stay in force even if a later argument is
// refused. A null watch means that the caller has no watch mode: --watch is then accepted without
// effect.
int parse_options(int argc, char** argv, int first, BuildOptions* options, int* watch) {
    *options = BuildOptions{};
    // The default target is in place before the loop, so options->target is never null when the
    // checks after it run.
    options->target = driver_find_target(native_target);
    options->apk.internet = 1;

    uint64_t base = 0, stack = 0;
    // The last Android-only argument seen, kept whole so that the message after the loop can name
    // it.
    const char* android_option = nullptr;

    for (int i = first; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "-o") == 0 && i + 1 < argc) {
            // The increment consumes the file name too, so the loop doesn't take it for the input
            // file.
            options->output = argv[++i];
        } else if (strcmp(arg, "--release") == 0) {
            options->release = 1;
            // This flag is what separates --release from --release-checked, which sets release
            // alone and so leaves the runtime checks in.
            options->unchecked = 1;
        } else if (strcmp(arg, "--release-checked") == 0) {
            options->release = 1;
        } else if (strcmp(arg, "--dbg") == 0) {
            diag_set_verbose(1);
        } else if (strcmp(arg, "--check") == 0) {
            options->check_only = 1;
        } else if (strcmp(arg, "--watch") == 0) {
            if (watch) *watch = 1;
        } else if (strcmp(arg, "--json") == 0) {
            diag_set_callback(json_diagnostic, nullptr);
        } else if (starts_with(arg, "--lib=")) {
            // The number added to arg here and in the branches below is the length of the prefix
            // just matched: "--lib=" has 6 characters. Change both together.
            add_lib_dir(arg + 6);
        } else if (strcmp(arg, "--backend=native") == 0 || strcmp(arg, "--no-boot") == 0) {
            // accepted for old build scripts; nothing to do
        } else if (strcmp(arg, "--emit-c") == 0 || strcmp(arg, "--backend=c") == 0) {
            fprintf(stderr, "corvc: '%s' is gone -- corvc no longer generates C; it builds the executable itself\n",
                    arg);
            return 1;
        } else if (starts_with(arg, "--target=")) {
            if (parse_target(options, arg + 9)) return 1;
        } else if (starts_with(arg, "--base=") || starts_with(arg, "--stack=")) {
            // Index 2 is the first letter after the two dashes: 'b' in --base=, 's' in --stack=.
            bool is_base = arg[2] == 'b';
            uint64_t value;
            // strchr can't return null here, because both prefixes end in '='.
            if (!parse_number(strchr(arg, '=') + 1, &value)) {
                fprintf(stderr, "corvc: '%s' needs a number (decimal, or hex like 0x100000)\n", arg);
                return 1;
            }
            if (is_base) {
                if (value % 4096) {
                    fprintf(stderr, "corvc: --base must be a multiple of 4096 (a page boundary)\n");
                    return 1;
                }
                base = value;
            } else {
                // 1073741824 is 1 GiB; both limits are themselves accepted. The lower one also
                // means that a given stack size is never 0, which leaves 0 free to mean "not
                // given" below.
                if (value < 4096 || value > 1073741824) {
                    fprintf(stderr, "corvc: --stack must be between 4096 bytes and 1 GiB\n");
                    return 1;
                }
                stack = value;
            }
        } else if (starts_with(arg, "--app-name=")) {
            options->apk.app_name = arg + 11;
            android_option = arg;
        } else if (starts_with(arg, "--package=")) {
            options->apk.package = arg + 10;
            android_option = arg;
        } else if (starts_with(arg, "--version-name=")) {
            options->apk.version_name = arg + 15;
            android_option = arg;
        } else if (starts_with(arg, "--icon=")) {
            options->apk.icon = arg + 7;
            android_option = arg;
        } else if (starts_with(arg, "--key=")) {
            options->apk.key = arg + 6;
            android_option = arg;
        } else if (starts_with(arg, "--cert=")) {
            options->apk.cert = arg + 7;
            android_option = arg;
        } else if (starts_with(arg, "--version-code=")) {
            const char* text = arg + 15;
            char* end = nullptr;
            errno = 0;
            // Without a leading digit strtoull isn't called and end stays null, which the next
            // line refuses: this covers "", "-1" and "abc". Base 10 makes "0x10" stop at the x, so
            // it is refused as well.
            unsigned long long v = *text >= '0' && *text <= '9' ? strtoull(text, &end, 10) : 0;
            if (!end || *end || errno == ERANGE || v < 1 || v > 2100000000ull) {
                fprintf(stderr, "corvc: --version-code needs a whole number, 1 or more\n");
                return 1;
            }
            // The limit above is below 2^32, so the cast loses nothing.
            options->apk.version_code = (uint32_t)v;
            android_option = arg;
        } else if (starts_with(arg, "--orientation=")) {
            const char* o = arg + 14;
            if (strcmp(o, "any") != 0 && strcmp(o, "landscape") != 0 && strcmp(o, "portrait") != 0) {
                fprintf(stderr, "corvc: --orientation is any, landscape or portrait\n");
                return 1;
            }
            options->apk.orientation = o;
            android_option = arg;
        } else if (starts_with(arg, "--assets=")) {
            // Tested before storing, since the array is written at index asset_count; APK_MAX_LIST
            // folders fit and the next one is refused. --permission= follows the same pattern.
            if (options->apk.asset_count == APK_MAX_LIST) {
                fprintf(stderr, "corvc: too many --assets folders\n");
                return 1;
            }
            options->apk.assets[options->apk.asset_count++] = arg + 9;
            android_option = arg;
        } else if (starts_with(arg, "--permission=")) {
            if (options->apk.permission_count == APK_MAX_LIST) {
                fprintf(stderr, "corvc: too many --permission options\n");
                return 1;
            }
            // The package's manifest holds a permission name in 160 bytes:
            // a longer one would be cut, and the app would ask for another.
            size_t length = strlen(arg + 13);
            if (length > APK_MAX_PERMISSION) {
                fprintf(stderr,
                        "corvc: the permission name given to --permission is %zu characters long; at most %d fit\n",
                        length, (int)APK_MAX_PERMISSION);
                return 1;
            }
            options->apk.permissions[options->apk.permission_count++] = arg + 13;
            android_option = arg;
        } else if (strcmp(arg, "--no-internet") == 0) {
            options->apk.internet = 0;
            android_option = arg;
        } else if (strcmp(arg, "--debuggable") == 0) {
            options->apk.debuggable = 1;
            android_option = arg;
        } else if (starts_with(arg, "--")) {
            // Must stay behind every known option, because any argument that starts with two
            // dashes ends up here.
            fprintf(stderr, "corvc: unknown option '%s'\n", arg);
            print_usage(argv[0]);
            return 1;
        } else if (!options->input) {
            // The first argument that no branch above took becomes the input; later ones are
            // passed over. Commands that find their file themselves, such as cmd_test, overwrite
            // this field.
            options->input = arg;
        }
    }

    // Checks that depend on the target wait until all arguments are read, because --target= may
    // come last: `--stack=8192 --target=freestanding-x64` is valid in either order.
    const DriverTarget* target = options->target;
    bool freestanding = target->os_kind == TARGET_KIND_FREESTANDING;
    // Looks at the image and not at os_kind, since Android's entry in the table has the same
    // os_kind as Linux.
    if (android_option && target->image != TARGET_IMAGE_ANDROID) {
        fprintf(stderr, "corvc: '%s' is for Android apps (--target=android)\n", android_option);
        return 1;
    }
    if (stack && !freestanding) {
        fprintf(stderr, "corvc: --stack is for the freestanding targets\n");
        return 1;
    }
    // A base of 0 counts as not given, so --base=0 passes this test for any target.
    if (base && !freestanding) {
        fprintf(stderr, "corvc: --base and --stack are for the freestanding targets (an operating system decides "
                        "these itself)\n");
        return 1;
    }
    // The base is a multiple of 4096, and 0xFFFFF000 is the last such address below 4 GiB, so it
    // is still accepted.
    if (base && target->pointer_bits == 32 && base > 0xFFFFF000ull) {
        fprintf(stderr, "corvc: --base is past 4 GiB, out of a 32-bit program's reach\n");
        return 1;
    }
    // A nonzero base has passed the freestanding test above, and the one 64-bit freestanding
    // target is x86-64, so that processor's address rules apply.
    if (base && target->pointer_bits == 64) {
        if (base >= 0x0000800000000000ull && base < 0xFFFF800000000000ull) {
            fprintf(stderr, "corvc: --base isn't a canonical x86-64 address (below 0x0000800000000000, or from "
                            "0xFFFF800000000000 up)\n");
            return 1;
        }
        // This limit lies exactly 1 GiB below the top of the address space.
        if (base > 0xFFFFFFFFC0000000ull) {
            fprintf(stderr, "corvc: --base is too close to the top of the address space for the program and its "
                            "stack\n");
            return 1;
        }
    }
    // 0 is passed on as "not given"; the defaults named in the usage text aren't filled in here.
    options->image_base = base;
    options->stack_size = stack;
    return 0;
}

// Splits CORVC_LIB at colons and adds each folder in order. Empty pieces are dropped: "a::b:" adds
// a and b. An unset variable adds nothing.
void add_env_lib_dirs() {
    const char* env = getenv("CORVC_LIB");
    if (!env) return;
    const char* p = env;
    while (*p) {
        const char* colon = strchr(p, ':');
        size_t n = colon ? (size_t)(colon - p) : strlen(p);
        if (n) {
            char* piece = xstrndup(p, n);
            add_lib_dir(piece);
            // The piece is freed right after the call, so this relies on add_lib_dir not holding
            // on to the pointer it is given.
            free(piece);
        }
        if (!colon) break;
        p = colon + 1;
    }
}

// Adds two folders found from the running program: /opt/corvc/bin/corvc gives /opt/corvc/bin/lib
// and /opt/corvc/bin/../lib. If the link can't be read, it adds nothing and prints nothing.
void add_exe_lib_dirs() {
    char path[4096];
    // readlink doesn't terminate what it writes; the byte held back leaves room for the 0 stored
    // below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    char* slash = strrchr(path, '/');
    if (!slash) return;
    *slash = 0;
    // Roomier than path, so that the longest path plus "/../lib" still fits uncut.
    char folder[4200];
    snprintf(folder, sizeof folder, "%s/lib", path);
    add_lib_dir(folder);
    snprintf(folder, sizeof folder, "%s/../lib", path);
    add_lib_dir(folder);
}
