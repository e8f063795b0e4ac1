// corvc new: a ready-to-build project folder -- the project file, a small
// program split into a library file and a main file, a test file and an
// ignore file for version control.
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "driver/driver.h"
#include "driver/tools.h"

static const char project_head[] = "// project.corv -- what `corvc build` builds (run it in this folder)\nname = ";
static const char project_tail[] =
    "\nmain = src/main.cv\n"
    "// any of: linux64 windows64 linux32 windows32 linux-arm64 android (native: this machine)\n"
    "targets = native\n"
    "// where the programs go\n"
    "output = build\n"
    "// more folders `include` looks in (space-separated)\n"
    "lib =\n"
    "release = no\n";

static const char app_text[] =
    "// app.cvh -- the program's own code: main.cv runs it, the tests check it\n"
    "include \"text.cvh\"\n"
    "\n"
    "// the greeting for `who` (a new str: str_free it)\n"
    "fn greeting(who: str): str\n"
    "  return fill(\"Hello, @!\", [who])\n"
    "endfn\n";

static const char main_text[] =
    "include \"app.cvh\"\n"
    "\n"
    "var who = \"world\"\n"
    "if arg_count() > 1 then\n"
    "  who = arg_at(1)\n"
    "end\n"
    "print_str(greeting(who))\n";

static const char test_text[] =
    "// corvc test runs every fn test_...() here, each on its own\n"
    "include \"../src/app.cvh\"\n"
    "include \"testing.cvh\"\n"
    "\n"
    "fn test_greeting()\n"
    "  expect_str(greeting(\"qen\"), \"Hello, qen!\", \"the greeting\")\n"
    "endfn\n";

// The build folder, and the program corvc test builds beside a test file
// while its tests run.
static const char ignore_text[] = "build/\n*.corvc-test\n";

// Writes the whole text (every write and the close checked; a partial file is
// removed) and names the file on its own line.
static bool write_text_file(const std::string& path, const std::string& text) {
    if (!write_whole_file(path.c_str(), text.data(), text.size())) {
        fprintf(stderr, "corvc new: cannot write '%s'\n", path.c_str());
        return false;
    }
    fprintf(stderr, "  %s\n", path.c_str());
    return true;
}

static bool new_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int cmd_new(int argc, char** argv) {
    if (argc < 1 || argv[0][0] == '-') {
        fprintf(stderr,
                "Usage: corvc new NAME\n"
                "  makes a new project in the folder NAME (corvc build and corvc test work in it)\n");
        return 1;
    }
    const char* name = argv[0];
    for (const char* p = name; *p; p++) {
        if (!new_name_char(*p)) {
            fprintf(stderr, "corvc new: a project's name is letters, digits, - and _ (it names the program too)\n");
            return 1;
        }
    }
    struct stat info;
    if (lstat(name, &info) == 0) {
        fprintf(stderr, "corvc new: '%s' already exists\n", name);
        return 1;
    }
    if (mkdir(name, 0755) != 0) {
        fprintf(stderr, "corvc new: cannot make the folder '%s'\n", name);
        return 1;
    }
    std::string folder = name;
    // Failures here show up as the files that cannot be written below.
    (void)mkdir((folder + "/src").c_str(), 0755);
    (void)mkdir((folder + "/tests").c_str(), 0755);
    fprintf(stderr, "corvc new: made %s/\n", name);

    if (!write_text_file(folder + "/project.corv", project_head + folder + project_tail)) return 1;
    if (!write_text_file(folder + "/src/app.cvh", app_text)) return 1;
    if (!write_text_file(folder + "/src/main.cv", main_text)) return 1;
    if (!write_text_file(folder + "/tests/app_test.cv", test_text)) return 1;
    if (!write_text_file(folder + "/.gitignore", ignore_text)) return 1;
    fprintf(stderr, "\nnext:  cd %s  then  corvc build  (the program goes in build/)  and  corvc test\n", name);
    return 0;
}
