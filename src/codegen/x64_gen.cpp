// The x86-64 code-generator context: its first-error recorder, the tables it
// keeps (patch records, line entries, imports, labels) and their release.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"
#include "codegen/backend.h"
#include "codegen/static_lib.h"
#include "codegen/x64.h"

// ---- the first error ----------------------------------------------------------

void x64_error(X64Gen* gen, int32_t line, int32_t column, const char* format, ...) {
    // The first error wins: later calls return before they format anything, so error_text and the
    // report keep describing the same error. Code that goes on after a failure can therefore call
    // this again without harm to the message.
    if (gen->failed) return;
    gen->failed = 1;
    // Longer messages are cut to 399 characters and a terminator.
    char message[400];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (line <= 0)
        snprintf(gen->error_text, sizeof gen->error_text, "link error: %s", message);
    else
        snprintf(gen->error_text, sizeof gen->error_text, "%d:%d: %s", line, column, message);
    // The report gets the message without the prefix, since file, line and column are passed
    // beside it.
    backend_report_error(gen->cur_file, line, column, message);
}

// ---- lists --------------------------------------------------------------------

void x64_fixup_add(FixupList* list, uint64_t position, int64_t target) {
    // Growth may move the items, so a pointer to an entry must not be kept across an add.
    if (list->count + 1 > list->capacity)
        array_reserve((void**)&list->items, &list->capacity, list->count + 1, sizeof(Fixup));
    list->items[list->count++] = Fixup{position, target};
}

// Only the file pointer is stored, and x64_gen_free does not free it through this table: the text
// must outlive the entries.
void x64_line_add(X64Gen* gen, uint64_t offset, const char* file, int32_t line) {
    LineList* lines = &gen->lines;
    if (lines->count + 1 > lines->capacity)
        array_reserve((void**)&lines->items, &lines->capacity, lines->count + 1, sizeof(LineEntry));
    lines->items[lines->count++] = LineEntry{offset, file, line};
}

// The capacity doubles (first_capacity at the start); out of memory when the
// byte count of an array of element_size would not fit this host.
static uint64_t next_capacity(uint64_t capacity, uint64_t first_capacity, size_t element_size) {
    // With a first capacity of 16 the steps are 16, 32, 64 and so on.
    uint64_t wanted = capacity ? capacity * 2 : first_capacity;
    // Dividing the limit avoids the overflow that multiplying wanted by element_size could itself
    // cause.
    if (wanted > SIZE_MAX / element_size) out_of_memory(SIZE_MAX);
    return wanted;
}

// Returns one number per pair of library and symbol, adding the pair if it is new. symbol_index
// leads to the first entry of a symbol, and same_symbol links the entries of the same symbol from
// other libraries. After (a, f), (b, g), (c, f) the numbers are 0, 1, 2 and same_symbol[0] is 2,
// so a second request for (c, f) walks 0, then 2, and returns 2.
int32_t x64_import(X64Gen* gen, const char* library, const char* symbol) {
    ImportTable* table = &gen->imports;
    uint64_t first = name_index_find(&table->symbol_index, symbol);
    int64_t last = -1;
    for (int64_t i = first == NAME_INDEX_NONE ? -1 : (int64_t)first; i >= 0; i = table->same_symbol[i]) {
        if (strcmp(table->libraries[i], library) == 0) return (int32_t)i;
        // Ends up as the tail of the chain, where a new entry is hooked on; it stays -1 for a
        // symbol not seen before.
        last = i;
    }
    if (table->count == table->capacity) {
        // The three arrays share one capacity. The element size given is the sum of a pointer and
        // an int64_t, more than an element of any single array, so the check covers each xrealloc
        // below.
        uint64_t capacity = next_capacity(table->capacity, 16, sizeof(const char*) + sizeof(int64_t));
        table->libraries = (const char**)xrealloc(table->libraries, (size_t)capacity * sizeof(const char*));
        table->symbols = (const char**)xrealloc(table->symbols, (size_t)capacity * sizeof(const char*));
        table->same_symbol = (int64_t*)xrealloc(table->same_symbol, (size_t)capacity * sizeof(int64_t));
        table->capacity = capacity;
    }
    uint64_t index = table->count++;
    table->libraries[index] = library;
    table->symbols[index] = symbol;
    // The new slot must be ended by hand, as xrealloc leaves grown memory unset and the walk above
    // stops only at a negative link.
    table->same_symbol[index] = -1;
    // Only the first entry of a symbol goes into the index; later ones are reached through the
    // chain.
    if (last >= 0)
        table->same_symbol[last] = (int64_t)index;
    else
        name_index_add(&table->symbol_index, symbol, index);
    return (int32_t)index;
}

// Functions without a name are skipped but keep their number, so the result can be used directly
// in fn_names. An unknown name gives -1.
int32_t x64_function_index(X64Gen* gen, const char* name) {
    // fn_names is complete before code generation starts, so the index is
    // made once, at the first lookup.
    if (!gen->fn_index.count)
        for (int32_t i = 0; i < gen->fn_total; i++)
            if (gen->fn_names[i]) name_index_add(&gen->fn_index, gen->fn_names[i], (uint64_t)i);
    uint64_t found = name_index_find(&gen->fn_index, name);
    return found == NAME_INDEX_NONE ? -1 : (int32_t)found;
}

// The list keeps the name pointer without copying it, so the text must live as long as the entry.
void x64_name_list_add(X64NameList* list, const char* name, uint64_t position) {
    if (list->count == list->capacity) {
        uint64_t capacity = next_capacity(list->capacity, 16, sizeof(uint64_t));
        list->names = (const char**)xrealloc(list->names, (size_t)capacity * sizeof(const char*));
        list->positions = (uint64_t*)xrealloc(list->positions, (size_t)capacity * sizeof(uint64_t));
        list->capacity = capacity;
    }
    // The count before the increment is the entry's number in both arrays, and that is what the
    // index stores.
    name_index_add(&list->index, name, list->count);
    list->names[list->count] = name;
    list->positions[list->count] = position;
    list->count++;
}

// The result is an entry number, to be used in list->positions, and not the position itself;
// NAME_INDEX_NONE means absent.
uint64_t x64_name_list_find(const X64NameList* list, const char* name) {
    return name_index_find(&list->index, name);
}

// The arrays and their capacity stay for the next use. The index has to go along with the count,
// or a find could return the number of an entry that is no longer in the list.
void x64_name_list_clear(X64NameList* list) {
    list->count = 0;
    name_index_free(&list->index);
}

// ---- release ------------------------------------------------------------------

static void free_name_list(X64NameList* list) {
    // Only the arrays are released; the names themselves are borrowed.
    free(list->names);
    free(list->positions);
    name_index_free(&list->index);
}

// Elements that own memory are released before the array holding them, and the context is zeroed
// at the end, so it can't be read for its tables afterwards.
void x64_gen_free(X64Gen* gen) {
    buf_free(&gen->code);
    buf_free(&gen->data);
    free(gen->data_fixups.items);
    free(gen->call_fixups.items);
    free(gen->import_fixups.items);
    free(gen->static_fixups.items);
    free(gen->fnaddr_fixups.items);

    free(gen->imports.libraries);
    free(gen->imports.symbols);
    free(gen->imports.same_symbol);
    name_index_free(&gen->imports.symbol_index);
    free(gen->address_taken);

    // These strings belong to the context, unlike the library names in imports, of which only the
    // array is freed.
    for (uint64_t i = 0; i < gen->static_lib_count; i++) free(gen->static_libs[i]);
    free(gen->static_libs);
    free(gen->static_lib_lines);
    free(gen->static_lib_columns);
    free(gen->static_lib_files);
    name_index_free(&gen->static_lib_index);
    for (uint64_t i = 0; i < gen->object_count; i++) {
        ObjectFile* object = &gen->objects[i];
        free(object->name);
        free(object->bytes);
        free(object->section_addresses);
        free(object->section_places);
    }
    free(gen->objects);
    free(gen->static_symbols);
    free(gen->static_symbol_lines);
    free(gen->static_symbol_columns);
    free(gen->static_symbol_files);
    name_index_free(&gen->static_symbol_index);
    free(gen->static_targets);
    free(gen->static_relocs);
    free(gen->got_slots);
    free(gen->import_stubs);
    free(gen->common_names);
    free(gen->common_offsets);
    static_link_free(&gen->link);

    free(gen->wrapper_offsets);
    free(gen->fast_offsets);
    free(gen->fn_names);
    free(gen->fn_offsets);
    name_index_free(&gen->fn_index);
    name_index_free(&gen->fn_decl_index);
    // This takes no context: it resets state kept outside gen, so it affects more than the context
    // being freed.
    x64_call_indexes_reset();

    free(gen->locals);
    free(gen->scope_bases.items);
    // The walk goes up to loop_capacity and not just over the loops now open, so lists left in
    // slots of closed loops are released too.
    for (int32_t i = 0; i < gen->loop_capacity; i++) {
        if (gen->loop_breaks) free(gen->loop_breaks[i].items);
        if (gen->loop_continues) free(gen->loop_continues[i].items);
    }
    free(gen->loop_breaks);
    free(gen->loop_continues);
    free(gen->reached);

    // Frame names are owned copies or buffers of the context, in contrast to the names in labels
    // and gotos.
    for (uint64_t i = 0; i < gen->frame_names.count; i++) free(gen->frame_names.names[i]);
    free(gen->frame_names.names);
    free(gen->frame_names.offsets);
    name_index_free(&gen->frame_names.index);
    free(gen->inline_state);
    free(gen->inline_decl);
    free_name_list(&gen->labels);
    free_name_list(&gen->gotos);
    free(gen->lines.items);
    // Has to run before the reset below, which wipes the pointers it is handed through gen.
    x64_expr_tables_free(gen);
    *gen = X64Gen{};
}
