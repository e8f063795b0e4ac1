// The patch records, line rows, import table, label lists, own-function table,
// first-error record and data items that every code generator keeps.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <cstdio>

#include "base/bytebuf.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "codegen/gen_tables.h"
#include "front/ast.h"

void fixup_add(FixupList* list, uint64_t position, int64_t target) {
    if (list->count + 1 > list->capacity)
        array_reserve((void**)&list->items, &list->capacity, list->count + 1, sizeof(Fixup));
    list->items[list->count++] = Fixup{position, target};
}

void fixup_field(ByteBuf* code, FixupList* list, int64_t target) {
    // The record goes in before the bytes, because code->length is the field's own position only
    // until the four zeros are appended.
    fixup_add(list, code->length, target);
    buf_append_u32(code, 0);
}

void line_list_add(LineList* lines, uint64_t offset, const char* file, int32_t line) {
    if (lines->count + 1 > lines->capacity)
        array_reserve((void**)&lines->items, &lines->capacity, lines->count + 1, sizeof(LineEntry));
    lines->items[lines->count++] = LineEntry{offset, file, line};
}

void line_list_end(LineList* lines, uint64_t offset) {
    // A last row whose file is null is already an end, so calling this twice in a row adds one end
    // only.
    if (lines->count && lines->items[lines->count - 1].file) line_list_add(lines, offset, nullptr, 0);
}

// The capacity doubles (first_capacity at the start); out of memory when the
// byte count of an array of element_size would not fit this host.
static uint64_t next_capacity(uint64_t capacity, uint64_t first_capacity, size_t element_size) {
    uint64_t wanted = capacity ? capacity * 2 : first_capacity;
    // The bound is tested by division, since the product capacity * element_size could itself
    // wrap.
    if (wanted > SIZE_MAX / element_size) out_of_memory(SIZE_MAX);
    return wanted;
}

// ---- imports --------------------------------------------------------------------

int32_t import_table_add(ImportTable* table, const char* library, const char* symbol) {
    // The index gives the first entry with this symbol and same_symbol leads to the others, so
    // only libraries are compared here. With ("a", f) at 0 and ("b", f) at 1, a request for ("c",
    // f) visits 0 and 1, leaves last at 1 and appends entry 2.
    uint64_t first = name_index_find(&table->symbol_index, symbol);
    int64_t last = -1;
    for (int64_t i = first == NAME_INDEX_NONE ? -1 : (int64_t)first; i >= 0; i = table->same_symbol[i]) {
        if (strcmp(table->libraries[i], library) == 0) return (int32_t)i;
        last = i;
    }
    if (table->count == table->capacity) {
        // One capacity serves three arrays. The sum of two element sizes exceeds each single one,
        // so a capacity that passes the check fits every array.
        uint64_t capacity = next_capacity(table->capacity, 16, sizeof(const char*) + sizeof(int64_t));
        table->libraries = (const char**)xrealloc(table->libraries, (size_t)capacity * sizeof(const char*));
        table->symbols = (const char**)xrealloc(table->symbols, (size_t)capacity * sizeof(const char*));
        table->same_symbol = (int64_t*)xrealloc(table->same_symbol, (size_t)capacity * sizeof(int64_t));
        table->capacity = capacity;
    }
    uint64_t index = table->count++;
    table->libraries[index] = library;
    table->symbols[index] = symbol;
    table->same_symbol[index] = -1;
    // Only a symbol's first entry enters the index. A later one is linked behind the last entry of
    // the chain, which keeps the chain in order of import.
    if (last >= 0)
        table->same_symbol[last] = (int64_t)index;
    else
        name_index_add(&table->symbol_index, symbol, index);
    return (int32_t)index;
}

void import_table_free(ImportTable* table) {
    free(table->libraries);
    free(table->symbols);
    free(table->same_symbol);
    name_index_free(&table->symbol_index);
    *table = ImportTable{};
}

bool equal_ignore_case(const char* a, const char* b) {
    for (;; a++, b++) {
        // The casts matter: tolower is undefined for a negative char other than EOF, which bytes
        // above 127 can be where char is signed.
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return false;
        // Both characters are equal at this point, so a zero in a means that b ends here too.
        if (!*a) return true;
    }
}

// ---- labels and gotos -----------------------------------------------------------

void label_list_add(LabelList* list, const char* name, uint64_t position) {
    if (list->count == list->capacity) {
        // The size of uint64_t covers both arrays, as a pointer is no wider than that on a 32-bit
        // or 64-bit host.
        uint64_t capacity = next_capacity(list->capacity, 16, sizeof(uint64_t));
        list->names = (const char**)xrealloc(list->names, (size_t)capacity * sizeof(const char*));
        list->positions = (uint64_t*)xrealloc(list->positions, (size_t)capacity * sizeof(uint64_t));
        list->capacity = capacity;
    }
    // The index gets list->count before it is raised, which is the position the new entry is about
    // to take.
    name_index_add(&list->index, name, list->count);
    list->names[list->count] = name;
    list->positions[list->count] = position;
    list->count++;
}

uint64_t label_list_find(const LabelList* list, const char* name) { return name_index_find(&list->index, name); }

void label_list_clear(LabelList* list) {
    list->count = 0;
    // The index can't outlive the entries: its positions would answer for labels of the previous
    // function.
    name_index_free(&list->index);
}

void label_list_free(LabelList* list) {
    free(list->names);
    free(list->positions);
    name_index_free(&list->index);
    *list = LabelList{};
}

// ---- the own functions ------------------------------------------------------------

bool is_own_function(const Decl* d) { return d->kind == DECL_FN && d->type_param_count == 0 && !d->library; }

uint64_t own_function_count(const DeclList* decls) {
    uint64_t count = 0;
    for (uint64_t i = 0; i < decls->count; i++)
        if (is_own_function(decls->items[i])) count++;
    return count;
}

// The filter must stay the one own_function_count uses, since callers size both arrays by that
// count. The position k becomes the function's index, the number own_function_find returns.
void own_functions_list(const DeclList* decls, const char** names, Decl** bodies) {
    uint64_t k = 0;
    for (uint64_t i = 0; i < decls->count; i++) {
        Decl* d = decls->items[i];
        if (!is_own_function(d)) continue;
        names[k] = d->name;
        bodies[k] = d;
        k++;
    }
}

int32_t own_function_find(NameIndex* index, const char* const* names, uint64_t count, const char* name) {
    // An empty index means it hasn't been built yet. Once it holds a name it isn't filled again,
    // so names added to the array later are not found. Null names are skipped.
    if (!index->count)
        for (uint64_t i = 0; i < count; i++)
            if (names[i]) name_index_add(index, names[i], i);
    uint64_t found = name_index_find(index, name);
    return found == NAME_INDEX_NONE ? -1 : (int32_t)found;
}

int32_t own_function_reached(NameIndex* index, const char* const* names, uint64_t count, const uint8_t* reached,
                             const char* name) {
    int32_t found = own_function_find(index, names, count, name);
    // A null reached array turns the filter off, and every function found counts.
    if (found < 0 || (reached && !reached[found])) return -1;
    return found;
}

bool is_c_library(const char* library, bool windows) {
    if (windows) return equal_ignore_case(library, "msvcrt.dll") || equal_ignore_case(library, "ucrtbase.dll");
    // The eight characters include the last dot, so "libc.so.6" matches and "libc.so" does not.
    return strncmp(library, "libc.so.", 8) == 0;
}

// ---- the first error --------------------------------------------------------------

void gen_record_error(uint8_t* failed, char* text, size_t text_size, const char* no_line_prefix, const char* file,
                      int32_t line, int32_t column, const char* format, va_list args) {
    if (*failed) return;
    *failed = 1;
    // The message is formatted once, because args can't be read a second time, and then serves
    // both the text and the report. Anything past 399 characters is cut.
    char message[400];
    vsnprintf(message, sizeof message, format, args);
    if (line > 0)
        snprintf(text, text_size, "%d:%d: %s", line, column, message);
    else
        snprintf(text, text_size, "%s%s", no_line_prefix, message);
    // The report gets the bare message, without the place or no_line_prefix, as file, line and
    // column are passed separately.
    backend_report_error(file, line, column, message);
}

// ---- the data section -------------------------------------------------------------

void data_append_zeros(ByteBuf* data, uint64_t count) {
    static const uint8_t zeros[256] = {};
    // Zeros go out in blocks of at most 256 bytes: a count of 600 is appended as 256, 256 and 88.
    while (count) {
        uint64_t n = count < sizeof zeros ? count : sizeof zeros;
        buf_append(data, zeros, n);
        count -= n;
    }
}

// A length of 13 gives 8 - 5 = 3 zeros. The outer % 8 turns the 8 that an aligned length would
// give into 0.
void data_pad8(ByteBuf* data) { data_append_zeros(data, (8 - data->length % 8) % 8); }

uint64_t data_place8(ByteBuf* data, const void* bytes, uint64_t length) {
    data_pad8(data);
    // The offset is read after the padding, so it is a multiple of 8. A zero length still pads and
    // returns such an offset, and bytes is then not read.
    uint64_t offset = data->length;
    if (length) buf_append(data, bytes, length);
    return offset;
}
