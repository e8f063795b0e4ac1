/*
 * Turns one fuzz input into three source files on disk and pushes the first through the front end
 * in-process. Lexing, parsing, include resolution and checking are chained, so a stage runs only
 * when the one before it reported no error. The folder and its paths are made once and shared by
 * later calls, while the file contents are rewritten for each input. Diagnostic state is reset at
 * both ends of a run, so one input's reports do not carry over to the next.
 */
#include "tests/fuzz/front_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "check/check.h"
#include "driver/driver.h"
#include "driver/front_end.h"
#include "front/include.h"
#include "front/lexer.h"
#include "front/libdirs.h"
#include "front/parser.h"

namespace {

struct FuzzFolder {
    std::string root, main_path, beside_path, lib_dir, lib_path;
};

FuzzFolder* folder;

// Swallows diagnostics, since malformed input is the normal case here.
void drop_report(Severity, const char*, const char*, int32_t, int32_t, const char*, void*) {}

// The files go before their folders because rmdir removes only empty directories.
void remove_folder() {
    if (!folder) return;
    unlink(folder->main_path.c_str());
    unlink(folder->beside_path.c_str());
    unlink(folder->lib_path.c_str());
    rmdir(folder->lib_dir.c_str());
    rmdir(folder->root.c_str());
    delete folder;
    folder = nullptr;
}

void make_folder() {
    char pattern[] = "/tmp/corvc-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) {
        perror("corvc fuzz: mkdtemp");
        abort();
    }
    folder = new FuzzFolder;
    // mkdtemp has replaced the X's in pattern in place, so this is the real folder name.
    folder->root = pattern;
    folder->main_path = folder->root + "/main.cv";
    folder->beside_path = folder->root + "/a.cvh";
    folder->lib_dir = folder->root + "/lib";
    folder->lib_path = folder->lib_dir + "/b.cvh";
    mkdir(folder->lib_dir.c_str(), 0700);
    add_lib_dir(folder->lib_dir.c_str());
    atexit(remove_folder);
}

// Checks a program that got through the front end the way compile does: the
// target settings, the built-in sources ahead of it, then the checker. The
// target is taken from the input's length so that every input always meets
// the same one.
void check_merged(DeclList* program, const char* main_path, size_t size) {
    if (!compile_add_builtin_sources(program)) return;
    Checker checker = {};
    checker_init(&checker);
    // A size of 5 (binary 101) gives 32 bits, then 0 and 1 for the two flags.
    checker.target = checker_target_of(size & 1 ? 32 : 64, (size >> 1) & 1, (size >> 2) & 1);
    checker.main_path = main_path;
    checker_register_builtins(&checker);
    check_program(&checker, program);
    checker_free(&checker);
    decl_list_free(program);
}

void write_text(const std::string& path, const std::string& text) {
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) abort();
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
}

}  // namespace

void fuzz_front_one(const uint8_t* data, size_t size) {
    if (!folder) make_folder();
    std::string parts[3];
    size_t part = 0;
    // The bytes "x", 0, 0, "y" give "x", an empty second text and "y"; a third NUL ends the scan
    // and drops the rest.
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            if (++part == 3) break;
            continue;
        }
        parts[part] += (char)data[i];
    }
    // All three are written even when empty, which truncates whatever the previous input left
    // there.
    write_text(folder->main_path, parts[0]);
    write_text(folder->beside_path, parts[1]);
    write_text(folder->lib_path, parts[2]);

    diag_reset();
    diag_set_callback(drop_report, nullptr);
    const char* main_path = folder->main_path.c_str();
    diag_register_source(main_path, parts[0].c_str());
    diag_set_main_file(main_path);

    TokenList tokens = lex(parts[0].c_str());
    bool lexed = true;
    for (uint64_t i = 0; i < tokens.count; i++)
        if (tokens.items[i].kind == TOK_ERROR) lexed = false;
    if (lexed) {
        Parser parser;
        parser_init(&parser, &tokens);
        DeclList program = parse_program(&parser);
        token_list_free(&tokens);
        if (parser.error_count == 0) {
            bool ok = true;
            DeclList merged = resolve_includes(&program, main_path, &ok);
            if (ok)
                check_merged(&merged, main_path, size);
            else
                decl_list_free(&merged);
        } else {
            decl_list_free(&program);
        }
    } else {
        token_list_free(&tokens);
    }

    // The same text as a built-in source under a prefix.
    bool ok = true;
    // This runs even when the text failed to lex or parse above, and the list is freed whatever ok
    // says.
    DeclList prefixed = parse_source("<fuzz>", parts[0].c_str(), "__f", &ok);
    decl_list_free(&prefixed);

    included_paths_free();
    diag_reset();
    diag_set_callback(nullptr, nullptr);
}
