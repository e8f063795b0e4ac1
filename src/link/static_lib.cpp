// What the code generators hand the static-library linker while they run (the
// libraries named by the externs a program uses, and the symbols it needs from
// them), and the reading of those libraries once all code is emitted.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "link/static_lib.h"
#include "front/ast.h"

static const char windows_refused[] =
    "linking a static library (%s) into a Windows program comes next -- for now, static libraries link into "
    "Linux programs";
static const char cannot_read[] = "can't read the library '%s'";

// Room for one more entry in parallel arrays of count entries: the capacity
// becomes (count + 5) * 2.
static bool needs_room(uint64_t count, uint64_t* capacity) {
    if (count + 1 <= *capacity) return false;
    *capacity = (count + 5) * 2;
    return true;
}

void x64_static_lib_register(X64Gen* gen, const Decl* function) {
    const char* name = function->library;
    const char* file = function->file ? function->file : gen->main_source;
    char path[4096];
    const char* slash = file ? strrchr(file, '/') : nullptr;
    if (name[0] != '/' && slash)
        snprintf(path, sizeof path, "%.*s/%s", (int)(slash - file), file, name);
    else
        snprintf(path, sizeof path, "%s", name);
    if (name_index_find(&gen->static_lib_index, path) != NAME_INDEX_NONE) return;

    uint64_t count = gen->static_lib_count;
    if (needs_room(count, &gen->static_lib_capacity)) {
        size_t n = (size_t)gen->static_lib_capacity;
        gen->static_libs = (char**)xrealloc(gen->static_libs, n * sizeof(char*));
        gen->static_lib_lines = (int32_t*)xrealloc(gen->static_lib_lines, n * sizeof(int32_t));
        gen->static_lib_columns = (int32_t*)xrealloc(gen->static_lib_columns, n * sizeof(int32_t));
        gen->static_lib_files = (const char**)xrealloc(gen->static_lib_files, n * sizeof(const char*));
    }
    gen->static_libs[count] = xstrdup(path);
    gen->static_lib_lines[count] = function->line;
    gen->static_lib_columns[count] = function->column;
    gen->static_lib_files[count] = function->file;
    name_index_add(&gen->static_lib_index, gen->static_libs[count], count);
    gen->static_lib_count = count + 1;
}

int32_t static_lib_add_symbol(X64Gen* gen, const char* name, int32_t line, int32_t column, const char* file) {
    uint64_t found = name_index_find(&gen->static_symbol_index, name);
    if (found != NAME_INDEX_NONE) return (int32_t)found;
    uint64_t count = gen->static_symbol_count;
    if (needs_room(count, &gen->static_symbol_capacity)) {
        size_t n = (size_t)gen->static_symbol_capacity;
        gen->static_symbols = (const char**)xrealloc(gen->static_symbols, n * sizeof(const char*));
        gen->static_symbol_lines = (int32_t*)xrealloc(gen->static_symbol_lines, n * sizeof(int32_t));
        gen->static_symbol_columns = (int32_t*)xrealloc(gen->static_symbol_columns, n * sizeof(int32_t));
        gen->static_symbol_files = (const char**)xrealloc(gen->static_symbol_files, n * sizeof(const char*));
    }
    gen->static_symbols[count] = name;
    gen->static_symbol_lines[count] = line;
    gen->static_symbol_columns[count] = column;
    gen->static_symbol_files[count] = file;
    name_index_add(&gen->static_symbol_index, name, count);
    gen->static_symbol_count = count + 1;
    return (int32_t)count;
}

int32_t x64_static_lib_symbol(X64Gen* gen, const Decl* function, int32_t line, int32_t column) {
    if (gen->target == 1) {
        x64_error(gen, line, column, windows_refused, function->library);
        return -1;
    }
    x64_static_lib_register(gen, function);
    const char* symbol = function->symbol ? function->symbol : function->name;
    return static_lib_add_symbol(gen, symbol, function->line, function->column, function->file);
}

void link_static_libraries(X64Gen* gen) {
    for (uint64_t i = 0; i < gen->static_lib_count && !gen->failed; i++) {
        gen->cur_file = gen->static_lib_files[i];
        size_t size = 0;
        char* bytes = read_file(gen->static_libs[i], &size);
        if (!bytes) {
            x64_error(gen, gen->static_lib_lines[i], gen->static_lib_columns[i], cannot_read, gen->static_libs[i]);
            return;
        }
        ar_read_library(gen, gen->static_libs[i], (const uint8_t*)bytes, size, gen->static_lib_lines[i],
                        gen->static_lib_columns[i]);
        free(bytes);
    }
    if (!gen->failed) static_link_objects(gen);
}
