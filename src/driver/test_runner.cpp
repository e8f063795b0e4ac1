// corvc test [FILE.cv] [options]: each test file built in test mode, then its
// program started once per test; one line per test and a summary.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "driver/driver.h"

namespace {

double milliseconds(const timespec& t) { return (double)t.tv_sec * 1000 + (double)t.tv_nsec / 1000000; }

// The output of one run of a test program, owned, NUL-terminated.
char* read_all(FILE* in) {
    size_t capacity = 4096, length = 0;
    char* text = (char*)xmalloc(capacity);
    for (;;) {
        size_t got = fread(text + length, 1, capacity - length - 1, in);
        if (got == 0) break;
        length += got;
        if (capacity - length <= 1023) {
            capacity *= 2;
            text = (char*)xrealloc(text, capacity);
        }
    }
    text[length] = 0;
    return text;
}

// The status the way the summary reports it: the exit code, or 128 plus the
// signal that ended the program (128 for a stopped one), or -1.
int run_status(int wait_status) {
    if (wait_status == -1) return -1;
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    if (WIFSTOPPED(wait_status)) return 128;
    return WEXITSTATUS(wait_status);
}

// Each line of the output, indented under the FAIL line.
void print_indented(const char* output) {
    const char* line = output;
    while (*line) {
        const char* end = strchr(line, '\n');
        size_t n = end ? (size_t)(end - line) : strlen(line);
        fprintf(stderr, "       %.*s\n", (int)n, line);
        line += n + (end ? 1 : 0);
    }
}

// The shell command that runs test `number` of the program and hands back
// everything it writes on both streams.
std::string test_command(const char* executable, int number) {
    // The shell hands its place to the program (exec), so the status is the
    // program's own -- a program killed by a signal is seen as killed -- and
    // nothing the shell would say about it mixes into the output. A bare
    // file name would be looked up along the search path: name the current
    // folder. Inside single quotes the shell takes every character as it is,
    // except a quote, which ends the quoting; each one is written as quote,
    // backslash-quote, quote.
    std::string command = "exec '";
    if (!strchr(executable, '/')) command += "./";
    for (const char* p = executable; *p; p++) {
        if (*p == '\'')
            command += "'\\''";
        else
            command += *p;
    }
    command += "' " + std::to_string(number) + " 2>&1";
    return command;
}

// Status 126 is the shell's "found, but could not start it". For a 32-bit
// Linux program (the x86 host's own target) that is almost always a kernel
// built without IA-32 support: such a kernel refuses every i386 program.
bool cannot_start_32bit(const BuildOptions* options) {
    return options->target->pointer_bits == 32 && options->target->image == TARGET_IMAGE_LINUX;
}

// Said once a run, under the first test that could not start.
bool told_no_32bit = false;

void explain_no_32bit() {
    if (told_no_32bit) return;
    told_no_32bit = true;
    fprintf(stderr,
            "corvc test: this machine does not start 32-bit programs (its kernel has no IA-32 support): register "
            "qemu-i386 through binfmt_misc (Debian: apt install qemu-user-binfmt), or build the tests as 64-bit "
            "programs with --target=linux64\n");
}

// The test program of the file whose tests run: from the start of its build
// to its removal, a signal that ends the command (Ctrl+C, kill, a closed
// terminal) removes it first, so that no FILE.cv.corvc-test stays behind.
char test_program[4200];
volatile sig_atomic_t test_program_exists = 0;

void remove_test_program_and_end(int signal_number) {
    if (test_program_exists) unlink(test_program);
    // The command then ends the way that signal ends a program, so that the
    // shell or the script that started it sees what ended it.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// A signal that was ignored when the command started (nohup, a background
// job of a shell without job control) stays ignored.
void remove_test_program_on_signals() {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now;
        if (sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        struct sigaction handler = {};
        handler.sa_handler = remove_test_program_and_end;
        sigemptyset(&handler.sa_mask);
        sigaction(signal_number, &handler, nullptr);
    }
}

// Runs every test of one file and counts them. The options come parsed from
// the command line; the file's own fields are set here.
void run_tests_in_file(const BuildOptions* parsed, const char* file, int* passed, int* failed) {
    BuildOptions options = *parsed;
    snprintf(test_program, sizeof test_program, "%s.corvc-test", file);
    test_program_exists = 1;
    options.input = file;
    options.quiet = 1;
    options.test_mode = 1;
    options.output = test_program;
    fprintf(stderr, "corvc test: %s\n", file);
    int result = compile(&options);
    if (result != 0) {
        test_program_exists = 0;
        for (int32_t i = 0; i < options.test_count; i++) free(options.test_names[i]);
        free(options.test_names);
        (*failed)++;
        return;
    }
    for (int32_t i = 0; i < options.test_count; i++) {
        std::string command = test_command(test_program, i);
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        FILE* pipe = popen(command.c_str(), "r");
        int status = -1;
        char* output = nullptr;
        if (pipe) {
            output = read_all(pipe);
            status = run_status(pclose(pipe));
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        const char* name = options.test_names[i];
        if (pipe && status == 0) {
            fprintf(stderr, "ok   %s (%.0f ms)\n", name, milliseconds(end) - milliseconds(start));
            (*passed)++;
        } else {
            fprintf(stderr, "FAIL %s (exit status %d)\n", name, status);
            if (output) print_indented(output);
            if (status == 126 && cannot_start_32bit(&options)) explain_no_32bit();
            (*failed)++;
        }
        free(output);
        free(options.test_names[i]);
    }
    free(options.test_names);
    remove(test_program);
    test_program_exists = 0;
}

}  // namespace

int cmd_test(int argc, char** argv) {
    add_env_lib_dirs();
    add_exe_lib_dirs();
    // The options are the same for every file: a refused one ends the
    // command before anything is built.
    BuildOptions options;
    if (parse_options(argc, argv, 2, &options, nullptr)) return 1;
    // corvc runs on Linux: it starts Linux programs (the kernel's own kind,
    // or another it has been taught through binfmt_misc), never a Windows,
    // freestanding or Android one. Said once, before anything is built.
    if (options.target->image != TARGET_IMAGE_LINUX) {
        fprintf(stderr,
                "corvc test: this machine cannot run %s programs, and each test runs as a program: build the "
                "tests for Linux (--target=native, the default)\n",
                compile_target_description(&options));
        return 1;
    }
    remove_test_program_on_signals();

    int passed = 0, failed = 0;
    const char* file = nullptr;
    for (int i = 2; i < argc && !file; i++)
        if (argv[i][0] != '-') file = argv[i];
    if (file) {
        run_tests_in_file(&options, file, &passed, &failed);
    } else {
        std::vector<std::string> names;
        if (DIR* dir = opendir("tests")) {
            while (dirent* entry = readdir(dir)) {
                size_t n = strlen(entry->d_name);
                if (n > 3 && strcmp(entry->d_name + n - 3, ".cv") == 0) names.push_back(entry->d_name);
            }
            closedir(dir);
        }
        if (names.empty()) {
            fprintf(stderr, "corvc test: no file given, and no tests/*.cv here\n"
                            "Usage: corvc test FILE.cv [--target=...] -- runs each fn test_...() in it\n");
            return 1;
        }
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
        for (const std::string& name : names) {
            std::string path = "tests/" + name;
            run_tests_in_file(&options, path.c_str(), &passed, &failed);
        }
    }
    int total = passed + failed;
    fprintf(stderr, "\n%d test%s: %d passed, %d failed\n", total, total == 1 ? "" : "s", passed, failed);
    return failed > 0 ? 1 : 0;
}
