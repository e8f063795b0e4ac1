// What the code generators hand the static-library linker while they run (the
// libraries named by the externs a program uses, and the symbols it needs from
// them), and the reading of those libraries once all code is emitted.
#include <cstdarg>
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
    // True means the capacity has already been raised and the caller must now reallocate every
    // array that shares it. Starting from 0 the capacity becomes 10, and with 10 entries it
    // becomes 30.
    if (count + 1 <= *capacity) return false;
    *capacity = (count + 5) * 2;
    return true;
}

void link_error(BuildRecord* gen, int32_t line, int32_t column, const char* format, ...) {
    va_list args;
    va_start(args, format);
    build_record_verror(gen, "link error: ", line, column, format, args);
    va_end(args);
}

void link_static_lib_register(const BuildRecord* gen, StaticLink* link, const Decl* function) {
    // A relative library name is taken relative to the directory of the source file that declares
    // the extern: libm.a declared in src/a.x becomes src/libm.a. An absolute name, or a source
    // path without a slash, leaves the name as it is.
    const char* name = function->library;
    const char* file = function->file ? function->file : gen->main_source;
    char path[4096];
    const char* slash = file ? strrchr(file, '/') : nullptr;
    if (name[0] != '/' && slash)
        snprintf(path, sizeof path, "%.*s/%s", (int)(slash - file), file, name);
    else
        snprintf(path, sizeof path, "%s", name);
    // Paths are compared as text, so only the same spelling counts as a duplicate. The first
    // declaration's position is the one kept for error messages.
    if (name_index_find(&link->static_lib_index, path) != NAME_INDEX_NONE) return;

    uint64_t count = link->static_lib_count;
    // The four arrays are indexed together and share one capacity, so they have to grow together.
    if (needs_room(count, &link->static_lib_capacity)) {
        size_t n = (size_t)link->static_lib_capacity;
        link->static_libs = (char**)xrealloc(link->static_libs, n * sizeof(char*));
        link->static_lib_lines = (int32_t*)xrealloc(link->static_lib_lines, n * sizeof(int32_t));
        link->static_lib_columns = (int32_t*)xrealloc(link->static_lib_columns, n * sizeof(int32_t));
        link->static_lib_files = (const char**)xrealloc(link->static_lib_files, n * sizeof(const char*));
    }
    // path is a local buffer, so the link keeps its own copy, which also serves as the index key
    // and is released in static_link_free.
    link->static_libs[count] = xstrdup(path);
    link->static_lib_lines[count] = function->line;
    link->static_lib_columns[count] = function->column;
    link->static_lib_files[count] = function->file;
    name_index_add(&link->static_lib_index, link->static_libs[count], count);
    link->static_lib_count = count + 1;
}

// Returns the symbol's position in the parallel arrays; a name seen before gives its old number
// and keeps its first position. The name and file pointers are stored without copying, so they
// must outlive the link.
int32_t static_lib_add_symbol(StaticLink* link, const char* name, int32_t line, int32_t column, const char* file) {
    uint64_t found = name_index_find(&link->static_symbol_index, name);
    if (found != NAME_INDEX_NONE) return (int32_t)found;
    uint64_t count = link->static_symbol_count;
    if (needs_room(count, &link->static_symbol_capacity)) {
        size_t n = (size_t)link->static_symbol_capacity;
        link->static_symbols = (const char**)xrealloc(link->static_symbols, n * sizeof(const char*));
        link->static_symbol_lines = (int32_t*)xrealloc(link->static_symbol_lines, n * sizeof(int32_t));
        link->static_symbol_columns = (int32_t*)xrealloc(link->static_symbol_columns, n * sizeof(int32_t));
        link->static_symbol_files = (const char**)xrealloc(link->static_symbol_files, n * sizeof(const char*));
    }
    link->static_symbols[count] = name;
    link->static_symbol_lines[count] = line;
    link->static_symbol_columns[count] = column;
    link->static_symbol_files[count] = file;
    name_index_add(&link->static_symbol_index, name, count);
    link->static_symbol_count = count + 1;
    return (int32_t)count;
}

int32_t link_static_lib_symbol(BuildRecord* gen, StaticLink* link, const Decl* function, int32_t line,
                               int32_t column, bool windows) {
    // Refused before anything is registered, so the link stays unchanged; the error points at the
    // use, and -1 tells the caller there is no symbol number.
    if (windows) {
        link_error(gen, line, column, windows_refused, function->library);
        return -1;
    }
    link_static_lib_register(gen, link, function);
    // An explicit symbol name on the declaration takes precedence over the function's own name.
    // The position recorded with it is the declaration's, not that of the use.
    const char* symbol = function->symbol ? function->symbol : function->name;
    return static_lib_add_symbol(link, symbol, function->line, function->column, function->file);
}

// Reads the libraries in the order they were registered and links only once all of them have been
// read. The first failure ends the loop and also skips the linking.
void link_static_libraries(BuildRecord* gen, StaticLink* link) {
    for (uint64_t i = 0; i < link->static_lib_count && !gen->failed; i++) {
        // Set before the file is read, so that errors about this library are reported against the
        // source file that declared it.
        gen->cur_file = link->static_lib_files[i];
        size_t size = 0;
        char* bytes = read_file(link->static_libs[i], &size);
        if (!bytes) {
            link_error(gen, link->static_lib_lines[i], link->static_lib_columns[i], cannot_read, link->static_libs[i]);
            return;
        }
        ar_read_library(gen, link, link->static_libs[i], (const uint8_t*)bytes, size, link->static_lib_lines[i],
                        link->static_lib_columns[i]);
        // The file's bytes go away after each library, so whatever ar_read_library keeps must not
        // point into them.
        free(bytes);
    }
    if (!gen->failed) static_link_objects(gen, link);
}

void static_link_free(StaticLink* link) {
    for (uint64_t i = 0; i < link->static_lib_count; i++) free(link->static_libs[i]);
    free(link->static_libs);
    free(link->static_lib_lines);
    free(link->static_lib_columns);
    // Only the array is freed: the file names, like the symbol names further down, are borrowed
    // pointers. The library paths are the link's own copies and were freed one by one above.
    free(link->static_lib_files);
    name_index_free(&link->static_lib_index);
    // Each object owns its name, its bytes and its section arrays, so these must go before the
    // objects array that holds the pointers.
    for (uint64_t i = 0; i < link->object_count; i++) {
        ObjectFile* object = &link->objects[i];
        free(object->name);
        free(object->bytes);
        free(object->section_addresses);
        free(object->section_places);
    }
    free(link->objects);
    free(link->static_symbols);
    free(link->static_symbol_lines);
    free(link->static_symbol_columns);
    free(link->static_symbol_files);
    name_index_free(&link->static_symbol_index);
    free(link->static_targets);
    free(link->static_relocs);
    free(link->got_slots);
    free(link->import_stubs);
    free(link->stub_fixups.items);
    free(link->common_names);
    free(link->common_offsets);
    static_link_index_free(&link->index);
    *link = StaticLink{};
}
