// The shared part of the Windows writers: layout, import section, header area
// and the file. See pe_image.h for the layout.
#include "image/pe_image.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/hash.h"
#include "base/memory.h"
#include "image/image_bytes.h"

// The put functions overwrite bytes that must already exist in the buffer. Shifting byte by byte
// gives little-endian output on any host and needs no alignment of the target.
static void put_u16(uint8_t* at, uint16_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

static void put_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

static void put_u64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; i++) at[i] = (uint8_t)(value >> (8 * i));
}

// ---- layout -----------------------------------------------------------------------

// An empty data section still takes one byte's room.
static uint64_t data_room(uint64_t data_size) { return data_size ? data_size : 1; }

// For code of 0x1234 bytes and no data, .data starts at 0x1000 + 0x2000 = 0x3000 and the import
// section at 0x3000 + 0x1000 = 0x4000. On failure *rva is left unset.
bool pe_import_rva(uint64_t code_size, uint64_t data_size, uint32_t* rva) {
    // Bounding both inputs first keeps the 64-bit sums below from wrapping, so the later
    // comparison with 32 bits can be relied on.
    if (code_size > 0xFFFFFFFFull || data_size > 0xFFFFFFFFull) return false;
    uint64_t data_rva = PE_TEXT_RVA + image_round_up(code_size, PE_SECTION_ALIGNMENT);
    uint64_t import_rva = data_rva + image_round_up(data_room(data_size), PE_SECTION_ALIGNMENT);
    if (import_rva > 0xFFFFFFFFull) return false;
    *rva = (uint32_t)import_rva;
    return true;
}

bool pe_layout(uint64_t code_size, uint64_t data_size, uint64_t import_size, PeLayout* layout) {
    uint32_t import_rva;
    if (!pe_import_rva(code_size, data_size, &import_rva) || import_size > 0xFFFFFFFFull) return false;
    // File offsets round by 0x200 while addresses round by 0x1000, so the two drift apart. With
    // 0x1234 bytes of code and no data, text_raw is 0x1400, data_file 0x1800, data_raw 0x200 and
    // import_file 0x1A00.
    uint64_t text_raw = image_round_up(code_size, PE_FILE_ALIGNMENT);
    uint64_t data_raw = image_round_up(data_room(data_size), PE_FILE_ALIGNMENT);
    uint64_t import_raw = image_round_up(import_size, PE_FILE_ALIGNMENT);
    uint64_t data_file = PE_HEADERS_SIZE + text_raw;
    uint64_t import_file = data_file + data_raw;
    uint64_t image_size = import_rva + image_round_up(import_size, PE_SECTION_ALIGNMENT);
    // These two sums bound every offset and rounded size computed above, so the casts below lose
    // nothing. The layout is filled only after this check and stays untouched on failure.
    if (image_size > 0xFFFFFFFFull || import_file + import_raw > 0xFFFFFFFFull) return false;
    layout->code_size = (uint32_t)code_size;
    layout->data_size = (uint32_t)data_size;
    layout->import_size = (uint32_t)import_size;
    layout->text_raw = (uint32_t)text_raw;
    layout->data_raw = (uint32_t)data_raw;
    layout->import_raw = (uint32_t)import_raw;
    layout->data_rva = PE_TEXT_RVA + (uint32_t)image_round_up(code_size, PE_SECTION_ALIGNMENT);
    layout->import_rva = import_rva;
    layout->data_file = (uint32_t)data_file;
    layout->import_file = (uint32_t)import_file;
    layout->image_size = (uint32_t)image_size;
    return true;
}

// ---- the import section ------------------------------------------------------------

// The distinct libraries of the imports, in order of first appearance, told
// apart ignoring ASCII case (each byte through the C library's lower-case
// mapping), and the library of every import.
struct PeLibraries {
    // The array belongs to this struct, but the strings it points to are the caller's and must
    // live as long as it does.
    const char** names;        // the first spelling met
    uint64_t count;
    uint64_t capacity;
    uint32_t* of_import;       // per import: its library
    uint32_t* imports;         // per library: how many imports it has
};

// Gives each library a number on first sight and then counts imports per number. The libraries
// A.dll, b.dll, a.DLL give the names A.dll and b.dll, of_import 0, 1, 0 and imports 2, 1.
static void collect_libraries(const char* const* libraries, uint64_t count, PeLibraries* out) {
    *out = PeLibraries{};
    out->of_import = (uint32_t*)xcalloc((size_t)count, sizeof(uint32_t));
    NameIndex index = {};
    char** keys = (char**)xcalloc((size_t)count, sizeof(char*));
    for (uint64_t k = 0; k < count; k++) {
        // The lookup key is a lower-cased copy, so the caller's spelling stays intact for the name
        // that is written out.
        char* key = xstrdup(libraries[k]);
        for (char* p = key; *p; p++) *p = (char)tolower((unsigned char)*p);
        uint64_t found = name_index_find(&index, key);
        if (found != NAME_INDEX_NONE) {
            out->of_import[k] = (uint32_t)found;
            // A repeated library's key was never added to the index or to keys, so it has to be
            // freed here.
            free(key);
            continue;
        }
        if (out->count == out->capacity)
            array_grow((void**)&out->names, out->count, &out->capacity, sizeof(const char*), 16);
        // There are never more libraries than imports, so keys, sized by count, cannot overflow;
        // only names has to grow.
        keys[out->count] = key;
        name_index_add(&index, key, out->count);
        out->of_import[k] = (uint32_t)out->count;
        out->names[out->count++] = libraries[k];
    }
    // The keys handed to the index stay alive until the index itself is gone, so this order
    // matters.
    name_index_free(&index);
    for (uint64_t l = 0; l < out->count; l++) free(keys[l]);
    free(keys);
    out->imports = (uint32_t*)xcalloc((size_t)out->count, sizeof(uint32_t));
    for (uint64_t k = 0; k < count; k++) out->imports[out->of_import[k]]++;
}

static void free_libraries(PeLibraries* libraries) {
    free(libraries->names);
    free(libraries->of_import);
    free(libraries->imports);
    *libraries = PeLibraries{};
}

void pe_build_imports(const char* const* libraries, const char* const* symbols, uint64_t count,
                      uint32_t thunk_size, bool pad_last_hint_name, uint32_t import_rva, PeImportSection* out) {
    *out = PeImportSection{};
    // Works in two passes: first every position is fixed as an offset within the section, then the
    // bytes are written, with import_rva added wherever the format wants an address. The caller
    // releases the result with pe_imports_free.
    PeLibraries libs;
    collect_libraries(libraries, count, &libs);
    uint64_t library_count = libs.count;

    // Each library's first thunk (counted in thunks from the start of a table)
    // and every import's thunk.
    uint64_t* first_thunk = (uint64_t*)xcalloc((size_t)library_count + 1, sizeof(uint64_t));
    // A running sum in which the extra 1 leaves room for each library's closing zero thunk.
    // Libraries with 2 and 1 imports give first_thunk 0, 3, 5.
    for (uint64_t l = 0; l < library_count; l++) first_thunk[l + 1] = first_thunk[l] + libs.imports[l] + 1;
    uint64_t* next_thunk = (uint64_t*)xcalloc((size_t)library_count + 1, sizeof(uint64_t));
    // The cursors advance as thunks are handed out, while first_thunk must stay unchanged for the
    // descriptors below.
    memcpy(next_thunk, first_thunk, (size_t)(library_count + 1) * sizeof(uint64_t));
    uint64_t* thunk_of = (uint64_t*)xcalloc((size_t)count, sizeof(uint64_t));
    // Continuing the example, imports belonging to libraries 0, 1, 0 get thunks 0, 3, 1; thunks 2
    // and 4 stay zero as terminators.
    for (uint64_t k = 0; k < count; k++) thunk_of[k] = next_thunk[libs.of_import[k]]++;

    // One more descriptor than there are libraries, since a zero one ends the list. With 3
    // imports, 2 libraries and 4-byte thunks, the directory takes 60 bytes and each table 20, so
    // the tables start at 60 and 80 and the names at 100.
    uint64_t directory_size = 20 * (library_count + 1);
    uint64_t table_size = (uint64_t)thunk_size * (count + library_count);
    uint64_t ilt_offset = directory_size;
    uint64_t iat_offset = ilt_offset + table_size;
    uint64_t names_offset = iat_offset + table_size;

    // The hint/name entries, then the library names.
    ByteBuf names = {};
    uint64_t* hint_name = (uint64_t*)xcalloc((size_t)count, sizeof(uint64_t));
    for (uint64_t k = 0; k < count; k++) {
        // names_offset is even, being a sum of multiples of 20 and of the thunk size (4 or 8), so
        // an even length within names means an even offset in the section.
        if (names.length % 2) image_append_zeros(&names, 1);
        hint_name[k] = names_offset + names.length;
        image_append_zeros(&names, 2);
        buf_append(&names, symbols[k], strlen(symbols[k]) + 1);
    }
    // The loop pads only before an entry, so the last one needs its own step. Library names follow
    // directly and have no alignment of their own.
    if (pad_last_hint_name && names.length % 2) image_append_zeros(&names, 1);
    uint64_t* library_name = (uint64_t*)xcalloc((size_t)library_count + 1, sizeof(uint64_t));
    for (uint64_t l = 0; l < library_count; l++) {
        library_name[l] = names_offset + names.length;
        buf_append(&names, libs.names[l], strlen(libs.names[l]) + 1);
    }

    // The descriptors, the two tables, the names.
    ByteBuf* bytes = &out->bytes;
    // The zeros already supply the closing descriptor, the closing thunks and the descriptor
    // fields not set below. Both appends come before any pointer into bytes->data is taken,
    // because growing the buffer may move it.
    image_append_zeros(bytes, names_offset);
    buf_append(bytes, names.data, names.length);
    for (uint64_t l = 0; l < library_count; l++) {
        uint8_t* d = bytes->data + 20 * l;
        // Offset 0 of a descriptor points to its lookup table, 12 to the library name and 16 to
        // its address table. Both tables use the same thunk index, so they stay parallel.
        put_u32(d, (uint32_t)(import_rva + ilt_offset + thunk_size * first_thunk[l]));
        put_u32(d + 12, (uint32_t)(import_rva + library_name[l]));
        put_u32(d + 16, (uint32_t)(import_rva + iat_offset + thunk_size * first_thunk[l]));
    }
    out->slot_offsets = (uint32_t*)xcalloc((size_t)count, sizeof(uint32_t));
    for (uint64_t k = 0; k < count; k++) {
        // Both tables start out with the address of the hint/name entry. The Windows loader later
        // replaces the address table's copy with the function's address, which is why slot_offsets
        // points into that table.
        uint64_t rva = import_rva + hint_name[k];
        uint64_t at = thunk_size * thunk_of[k];
        if (thunk_size == 8) {
            put_u64(bytes->data + ilt_offset + at, rva);
            put_u64(bytes->data + iat_offset + at, rva);
        } else {
            put_u32(bytes->data + ilt_offset + at, (uint32_t)rva);
            put_u32(bytes->data + iat_offset + at, (uint32_t)rva);
        }
        out->slot_offsets[k] = (uint32_t)(iat_offset + at);
    }
    out->import_count = count;
    out->library_count = (uint32_t)library_count;
    out->directory_size = (uint32_t)directory_size;
    out->iat_offset = (uint32_t)iat_offset;
    out->iat_size = (uint32_t)table_size;

    buf_free(&names);
    free(hint_name);
    free(library_name);
    free(first_thunk);
    free(next_thunk);
    free(thunk_of);
    free_libraries(&libs);
}

void pe_imports_free(PeImportSection* imports) {
    buf_free(&imports->bytes);
    // Frees only what the section owns; the struct is then reset so that no freed pointer stays in
    // it.
    free(imports->slot_offsets);
    *imports = PeImportSection{};
}

// ---- the header area ---------------------------------------------------------------

static void put_section(uint8_t* at, const char* name, uint32_t virtual_size, uint32_t rva, uint32_t raw_size,
                        uint32_t file_offset, uint32_t characteristics) {
    // Copies the name without its NUL, so it may have at most 8 bytes, and the 40-byte entry must
    // already be zero: the rest of the name and the fields between 24 and 35 are not written here.
    memcpy(at, name, strlen(name));
    put_u32(at + 8, virtual_size);
    put_u32(at + 12, rva);
    put_u32(at + 16, raw_size);
    put_u32(at + 20, file_offset);
    put_u32(at + 36, characteristics);
}

void pe_append_headers(ByteBuf* out, const PeFormat* format, const PeLayout* layout, uint32_t entry_rva,
                       const PeImportSection* imports) {
    // Offsets count from the old end of out, so the buffer need not be empty. The pointer h is
    // taken after the append and holds only as long as nothing more is appended.
    uint64_t start = out->length;
    image_append_zeros(out, PE_HEADERS_SIZE);
    uint8_t* h = out->data + start;
    h[0] = 'M';
    h[1] = 'Z';
    // The signature at 0x80 puts the file header at 0x84 and the optional header at 0x98; every
    // fixed offset below depends on this.
    put_u32(h + 0x3C, 0x80);
    memcpy(h + 0x80, "PE\0\0", 4);

    // The file header.
    put_u16(h + 0x84, format->machine);
    // Must equal the number of put_section calls at the end.
    put_u16(h + 0x86, 3);
    // The optional header's size, including 16 directories of 8 bytes: 0x70 + 0x80 for PE32+, 0x60
    // + 0x80 for PE32. The section table has to begin exactly this far after 0x98.
    put_u16(h + 0x94, format->plus ? 0xF0 : 0xE0);
    put_u16(h + 0x96, format->characteristics);

    // The optional header up to ImageBase.
    put_u16(h + 0x98, format->plus ? 0x020B : 0x010B);
    h[0x9A] = 1;   // linker version 1.0
    put_u32(h + 0x9C, layout->text_raw);
    put_u32(h + 0xA0, layout->data_raw + layout->import_raw);
    put_u32(h + 0xA8, entry_rva);
    put_u32(h + 0xAC, PE_TEXT_RVA);
    // PE32+ uses all eight bytes at 0xB0 for the base, where PE32 has two 4-byte fields. Both end
    // at 0xB8, so the fields up to 0xE0 share their offsets.
    if (format->plus) {
        put_u64(h + 0xB0, format->image_base);
    } else {
        put_u32(h + 0xB0, layout->data_rva);
        put_u32(h + 0xB4, (uint32_t)format->image_base);
    }
    put_u32(h + 0xB8, PE_SECTION_ALIGNMENT);
    put_u32(h + 0xBC, PE_FILE_ALIGNMENT);
    put_u16(h + 0xC0, format->os_major);
    put_u16(h + 0xC2, format->os_minor);
    put_u16(h + 0xC8, format->os_major);   // the subsystem version
    put_u16(h + 0xCA, format->os_minor);
    put_u32(h + 0xD0, layout->image_size);
    put_u32(h + 0xD4, PE_HEADERS_SIZE);
    put_u16(h + 0xDC, 3);                  // Windows console
    put_u16(h + 0xDE, format->dll_characteristics);

    // Stack and heap sizes, then LoaderFlags and NumberOfRvaAndSizes: 64-bit
    // fields in PE32+, 32-bit ones in PE32.
    const uint64_t reserves[4] = {0x800000, 0x1000, 0x100000, 0x1000};
    uint8_t* at = h + 0xE0;
    for (uint64_t value : reserves) {
        if (format->plus) {
            put_u64(at, value);
            at += 8;
        } else {
            put_u32(at, (uint32_t)value);
            at += 4;
        }
    }
    // LoaderFlags, the four bytes at at, stays zero; the 16 is the number of directories, which
    // the section table's position below also assumes.
    put_u32(at + 4, 16);
    uint8_t* directories = at + 8;
    // Each directory is an address followed by a size. Entry 1 is the import directory and entry
    // 12 the import address table; the others stay zero, meaning absent.
    put_u32(directories + 8 * 1, layout->import_rva);
    put_u32(directories + 8 * 1 + 4, imports->directory_size);
    put_u32(directories + 8 * 12, layout->import_rva + imports->iat_offset);
    put_u32(directories + 8 * 12 + 4, imports->iat_size);

    // This lands at 0x188 for PE32+ and 0x178 for PE32, matching the optional header size given
    // above. Three 40-byte entries end at 0x200 or 0x1F0, well inside the header area.
    uint8_t* sections = directories + 8 * 16;
    // .text is marked as code, readable and executable; the other two as initialized data,
    // readable and writable. The address table lives in .idata.
    put_section(sections, ".text", layout->code_size, PE_TEXT_RVA, layout->text_raw, PE_HEADERS_SIZE, 0x60000020);
    put_section(sections + 40, ".data", layout->data_size, layout->data_rva, layout->data_raw, layout->data_file,
                0xC0000040);
    put_section(sections + 80, ".idata", layout->import_size, layout->import_rva, layout->import_raw,
                layout->import_file, 0xC0000040);
}

// ---- the file ----------------------------------------------------------------------

bool pe_write_file(const char* path, const ByteBuf* headers, const ByteBuf* code, const ByteBuf* data,
                   const PeImportSection* imports, const PeLayout* layout) {
    OutputFile output;
    if (!output_open(&output, path, 0755)) return false;
    // The individual writes are not checked here; out.ok carries their combined result to
    // output_close.
    FileOut out{output.file, 0, true};
    file_out_bytes(&out, headers->data, headers->length);
    // Each pad moves the file on to the offset the section headers announce, so the buffers must
    // have the sizes the layout was computed from.
    file_out_pad_to(&out, PE_HEADERS_SIZE);
    file_out_bytes(&out, code->data, code->length);
    file_out_pad_to(&out, layout->data_file);
    file_out_bytes(&out, data->data, data->length);
    file_out_pad_to(&out, layout->import_file);
    file_out_bytes(&out, imports->bytes.data, imports->bytes.length);
    // The header gives .idata its rounded raw size, so the file must really extend that far.
    file_out_pad_to(&out, (uint64_t)layout->import_file + layout->import_raw);
    return output_close(&output, out.ok);
}

// ---- the writer ---------------------------------------------------------------------

bool pe_write_program(const ImageProgram* program, const PeFormat* format, const char* path) {
    uint64_t code_size = program->code->length;
    // Empty data is passed on as one byte, so the section header gets a virtual size of 1 and not
    // 0.
    uint64_t data_size = program->data->length ? program->data->length : 1;
    uint32_t import_rva;
    // The import section contains its own addresses, so its position must be known before it is
    // built. Its size is known only afterwards, which is why the full layout comes second.
    if (!pe_import_rva(code_size, data_size, &import_rva)) return false;
    const ImportTable* table = program->imports;
    PeImportSection imports;
    pe_build_imports(table->libraries, table->symbols, table->count, format->plus ? 8 : 4,
                     format->pad_last_hint_name != 0, import_rva, &imports);
    PeLayout layout;
    // Leaving here, before resolve runs, means a program that does not fit is not resolved at all.
    if (!pe_layout(code_size, data_size, imports.bytes.length, &layout)) {
        pe_imports_free(&imports);
        return false;
    }
    uint64_t image_base = format->image_base;
    // The extra element keeps the allocation non-empty for a program without imports.
    uint64_t* slots = (uint64_t*)xcalloc((size_t)imports.import_count + 1, sizeof(uint64_t));
    // With base 0x400000, import_rva 0x3000 and slot offset 80, the slot's address is 0x403050.
    for (uint64_t k = 0; k < imports.import_count; k++) slots[k] = image_base + import_rva + imports.slot_offsets[k];
    ImageAddresses at = {image_base + PE_TEXT_RVA, image_base + layout.data_rva, slots, 0, 0};
    // Must come before the file is written, so that the code and data go out as resolve leaves
    // them. It must not change their lengths, since the layout is already fixed, nor keep the
    // slots pointer, which is freed next.
    program->resolve(program->context, &at);
    free(slots);

    ByteBuf headers = {};
    pe_append_headers(&headers, format, &layout, (uint32_t)(PE_TEXT_RVA + program->entry_offset), &imports);
    bool ok = pe_write_file(path, &headers, program->code, program->data, &imports, &layout);
    buf_free(&headers);
    pe_imports_free(&imports);
    return ok;
}
