// The patch records, line rows, import table and label lists that every code
// generator keeps.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/bytebuf.h"
#include "base/memory.h"
#include "codegen/gen_tables.h"

void fixup_add(FixupList* list, uint64_t position, int64_t target) {
    if (list->count + 1 > list->capacity)
        array_reserve((void**)&list->items, &list->capacity, list->count + 1, sizeof(Fixup));
    list->items[list->count++] = Fixup{position, target};
}

void line_list_add(LineList* lines, uint64_t offset, const char* file, int32_t line) {
    if (lines->count + 1 > lines->capacity)
        array_reserve((void**)&lines->items, &lines->capacity, lines->count + 1, sizeof(LineEntry));
    lines->items[lines->count++] = LineEntry{offset, file, line};
}

void line_list_end(LineList* lines, uint64_t offset) {
    if (lines->count && lines->items[lines->count - 1].file) line_list_add(lines, offset, nullptr, 0);
}

// The capacity doubles (first_capacity at the start); out of memory when the
// byte count of an array of element_size would not fit this host.
static uint64_t next_capacity(uint64_t capacity, uint64_t first_capacity, size_t element_size) {
    uint64_t wanted = capacity ? capacity * 2 : first_capacity;
    if (wanted > SIZE_MAX / element_size) out_of_memory(SIZE_MAX);
    return wanted;
}

// ---- imports --------------------------------------------------------------------

int32_t import_table_add(ImportTable* table, const char* library, const char* symbol) {
    uint64_t first = name_index_find(&table->symbol_index, symbol);
    int64_t last = -1;
    for (int64_t i = first == NAME_INDEX_NONE ? -1 : (int64_t)first; i >= 0; i = table->same_symbol[i]) {
        if (strcmp(table->libraries[i], library) == 0) return (int32_t)i;
        last = i;
    }
    if (table->count == table->capacity) {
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
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b)) return false;
        if (!*a) return true;
    }
}

// ---- labels and gotos -----------------------------------------------------------

void label_list_add(LabelList* list, const char* name, uint64_t position) {
    if (list->count == list->capacity) {
        uint64_t capacity = next_capacity(list->capacity, 16, sizeof(uint64_t));
        list->names = (const char**)xrealloc(list->names, (size_t)capacity * sizeof(const char*));
        list->positions = (uint64_t*)xrealloc(list->positions, (size_t)capacity * sizeof(uint64_t));
        list->capacity = capacity;
    }
    name_index_add(&list->index, name, list->count);
    list->names[list->count] = name;
    list->positions[list->count] = position;
    list->count++;
}

uint64_t label_list_find(const LabelList* list, const char* name) { return name_index_find(&list->index, name); }

void label_list_clear(LabelList* list) {
    list->count = 0;
    name_index_free(&list->index);
}

void label_list_free(LabelList* list) {
    free(list->names);
    free(list->positions);
    name_index_free(&list->index);
    *list = LabelList{};
}
