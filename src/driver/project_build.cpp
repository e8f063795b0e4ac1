// corvc build [FOLDER]: the project described by FOLDER/project.corv, built
// once for each of its targets.
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "driver/driver.h"
#include "front/libdirs.h"

namespace {

// The settings of a project file; texts longer than their room are cut.
struct Project {
    char name[256];
    char main[1024];     // the folder, '/', the value
    char targets[1024];
    char output[1024];   // the folder, '/', the value
    char lib[2048];
    // main_set is needed because main begins with the folder and '/', so its text isn't empty even
    // when the value is.
    bool main_set, output_set, release;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next word of text separated by any of the characters in `separators`;
// null when none is left. *length is the word's length.
const char* next_word(const char** text, const char* separators, size_t* length) {
    // Skipping separators first makes a run of them count as one, and leaves no empty word at the
    // end of the text.
    const char* p = *text + strspn(*text, separators);
    if (!*p) return nullptr;
    *length = strcspn(p, separators);
    *text = p + *length;
    // The word points into the caller's text and has no 0 after it; callers must print it with its
    // length.
    return p;
}

// Reads the project file's lines into the project. False after the message.
bool parse_project(char* text, const char* path, const char* folder, Project* project) {
    int line_number = 0;
    char* line = text;
    while (line) {
        char* newline = strchr(line, '\n');
        if (newline) *newline = 0;
        // Counted before blank lines and comments are skipped, so messages give the line number an
        // editor shows.
        line_number++;
        char* trimmed = trim_spaces(line);
        // Moved on before any `continue` below; otherwise a blank line would repeat forever.
        line = newline ? newline + 1 : nullptr;
        if (!*trimmed || strncmp(trimmed, "//", 2) == 0) continue;
        // The first '=' divides the line, so a value may contain more of them: `name = a=b` sets
        // "a=b". A key given twice keeps its last value.
        char* equals = strchr(trimmed, '=');
        if (!equals) {
            fprintf(stderr, "%s:%d: expected `key = value`\n", path, line_number);
            return false;
        }
        *equals = 0;
        const char* key = trim_spaces(trimmed);
        const char* value = trim_spaces(equals + 1);
        if (strcmp(key, "name") == 0) {
            snprintf(project->name, sizeof project->name, "%s", value);
        } else if (strcmp(key, "main") == 0) {
            snprintf(project->main, sizeof project->main, "%s/%s", folder, value);
            project->main_set = *value != 0;
        } else if (strcmp(key, "targets") == 0) {
            snprintf(project->targets, sizeof project->targets, "%s", value);
        } else if (strcmp(key, "output") == 0) {
            snprintf(project->output, sizeof project->output, "%s/%s", folder, value);
            project->output_set = true;
        } else if (strcmp(key, "lib") == 0) {
            snprintf(project->lib, sizeof project->lib, "%s", value);
        } else if (strcmp(key, "release") == 0) {
            // Any other value, "no" or "1" alike, means false.
            project->release = strcmp(value, "yes") == 0 || strcmp(value, "true") == 0;
        } else {
            fprintf(stderr, "%s:%d: unknown setting '%s' (name, main, targets, output, lib, release)\n", path,
                    line_number, key);
            return false;
        }
    }
    return true;
}

}  // namespace

// Trims in place and returns a pointer into the same buffer, possibly past its start, so the
// result must not be passed to free. The end also loses '\r', which lets files with Windows line
// ends parse.
char* trim_spaces(char* line) {
    while (is_blank(*line)) line++;
    size_t n = strlen(line);
    while (n && (is_blank(line[n - 1]) || line[n - 1] == '\r' || line[n - 1] == '\n')) n--;
    line[n] = 0;
    return line;
}

// Returns 0 when every target was built, otherwise 1. Library folders are added in a fixed order:
// CORVC_LIB, the project's own, then those beside the executable.
int cmd_build(int argc, char** argv) {
    add_env_lib_dirs();
    const char* folder = ".";
    for (int i = 2; i < argc; i++) {
        if (argv[i][0] != '-') {
            folder = argv[i];
            break;
        }
    }

    char path[4200];
    snprintf(path, sizeof path, "%s/project.corv", folder);
    char* text = read_file(path);
    if (!text) {
        fprintf(stderr,
                "corvc build: no project.corv in %s -- `corvc new NAME` makes a project, or build one file with "
                "`corvc FILE.cv`\n",
                folder);
        return 1;
    }
    Project project = {};
    // Set before parsing, so that a `targets` line in the file replaces it.
    snprintf(project.targets, sizeof project.targets, "native");
    bool parsed = parse_project(text, path, folder, &project);
    // Project holds copies of all its texts, so the file's text can go before the result is looked
    // at, on success and failure alike.
    free(text);
    if (!parsed) return 1;
    if (!project.name[0] || !project.main_set) {
        fprintf(stderr, "%s: needs at least `name = ...` and `main = ...`\n", path);
        return 1;
    }
    if (!project.output_set) snprintf(project.output, sizeof project.output, "%s/build", folder);

    const char* rest = project.lib;
    size_t length;
    while (const char* piece = next_word(&rest, " ", &length)) {
        char dir[4200];
        // Each piece is relative to the project: in folder app, `lib = libs ../shared` adds
        // app/libs and app/../shared.
        snprintf(dir, sizeof dir, "%s/%.*s", folder, (int)length, piece);
        add_lib_dir(dir);
    }
    add_exe_lib_dirs();
    // An existing folder is fine; any other failure shows when the first
    // program cannot be written.
    (void)mkdir(project.output, 0755);
    // Counted in a pass of its own, because the output names below depend on whether there are
    // several targets.
    int target_count = 0;
    rest = project.targets;
    while (next_word(&rest, " \t", &length)) target_count++;

    int failed = 0;
    rest = project.targets;
    while (const char* word = next_word(&rest, " \t", &length)) {
        char target[1024];
        snprintf(target, sizeof target, "%.*s", (int)length, word);
        // Each target starts from the defaults of a bare command line.
        BuildOptions options;
        char* bare[] = {argv[0]};
        // With argc 1 and first 1 the loop over arguments doesn't run, so this just sets the
        // defaults and can't fail.
        parse_options(1, bare, 1, &options, nullptr);
        // An unknown target ends the command at once, while a failed compile is counted and the
        // remaining targets are still built.
        if (parse_target(&options, target)) return 1;
        // Both flags together equal --release, so a release project also drops its runtime checks.
        options.release = options.unchecked = project.release;
        char output[4400];
        // With name game and targets `native windows`, the outputs are build/game and
        // build/game-windows; the suffix is the word as written, alias or not. A single target
        // gets no suffix.
        if (target_count == 1 || strcmp(target, "native") == 0)
            snprintf(output, sizeof output, "%s/%s", project.output, project.name);
        else
            snprintf(output, sizeof output, "%s/%s-%s", project.output, project.name, target);
        options.input = project.main;
        // Borrowed from this round of the loop: options must not be used once output goes out of
        // scope.
        options.output = output;
        fprintf(stderr, "corvc build: %s for %s\n", project.name, target);
        if (compile(&options) != 0) failed++;
    }
    return failed ? 1 : 0;
}
