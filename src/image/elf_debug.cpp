// The symbols, DWARF line table and compile unit that the ELF writers of every
// back end append after the loaded contents.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "image/elf_debug.h"
#include "image/image_bytes.h"

static void append_text(ByteBuf* buf, const char* text) { buf_append(buf, text, strlen(text) + 1); }

static void append_address(ByteBuf* buf, uint64_t value, uint8_t size) {
    if (size == 8)
        buf_append_u64(buf, value);
    else
        buf_append_u32(buf, (uint32_t)value);
}

static void append_uleb(ByteBuf* buf, uint64_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        image_append_u8(buf, (uint8_t)(value ? byte | 0x80 : byte));
    } while (value);
}

// ULEB128 and SLEB128 written at p, where room was made first; the end of what
// was written.
static uint8_t* put_uleb(uint8_t* p, uint64_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        *p++ = (uint8_t)(value ? byte | 0x80 : byte);
    } while (value);
    return p;
}

static uint8_t* put_sleb(uint8_t* p, int64_t value) {
    for (;;) {
        uint8_t byte = value & 0x7F;
        value >>= 7;   // arithmetic shift
        bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
        *p++ = (uint8_t)(done ? byte : byte | 0x80);
        if (done) return p;
    }
}

// ---- symbols -----------------------------------------------------------------------

CodeSymbol* elf_code_symbols(const char* const* names, const uint64_t* offsets, const uint8_t* reached,
                             uint64_t function_count, uint64_t code_address, uint64_t code_length,
                             const CodeSymbol* entries, uint64_t entry_count, uint64_t* symbol_count) {
    CodeSymbol* symbols = (CodeSymbol*)xmalloc((size_t)(function_count + entry_count + 1) * sizeof(CodeSymbol));
    uint64_t count = 0;
    if (code_length) symbols[count++] = CodeSymbol{code_address, "corvc_runtime"};
    for (uint64_t i = 0; i < function_count; i++)
        if (reached && reached[i] && offsets && offsets[i] && names[i])
            symbols[count++] = CodeSymbol{code_address + offsets[i], names[i]};
    for (uint64_t i = 0; i < entry_count; i++)
        symbols[count++] = CodeSymbol{code_address + entries[i].address, entries[i].name};
    // A stable sort: symbols of one address keep their order on every host.
    std::stable_sort(symbols, symbols + count,
                     [](const CodeSymbol& a, const CodeSymbol& b) { return compare_u64(&a, &b) < 0; });
    *symbol_count = count;
    return symbols;
}

// ---- the line table ----------------------------------------------------------------

enum : uint8_t {
    DW_LNS_copy = 1, DW_LNS_advance_pc = 2, DW_LNS_advance_line = 3, DW_LNS_set_file = 4,
};

// The advance to a sequence's end (also when it is 0) and DW_LNE_end_sequence.
static void end_sequence(ByteBuf* program, uint64_t advance, uint8_t unit) {
    image_append_u8(program, DW_LNS_advance_pc);
    append_uleb(program, advance / unit);
    image_append_u8(program, 0);
    image_append_u8(program, 1);
    image_append_u8(program, 1);
}

void dwarf_append_line_table(const LineList* lines, uint64_t code_address, uint64_t code_length,
                             const DwarfLineRules* rules, ByteBuf* out) {
    // The file table: distinct names in order of first appearance. An index of
    // 0 marks a file beyond the table.
    NameIndex file_index{};
    ByteBuf header{};
    uint8_t unit = rules->instruction_length;
    const uint8_t fixed[] = {unit, 1, 1, (uint8_t)-5, 14, 13, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0};
    buf_append(&header, fixed, sizeof fixed);   // ...the standard opcode lengths, no include folders
    uint64_t file_count = 0;
    // Runs of entries share one file text: the last one looked up is kept.
    const char* last_file = nullptr;
    uint64_t last_index = 0;
    for (uint64_t i = 0; i < lines->count; i++) {
        const char* file = lines->items[i].file;
        if (!file || file == last_file) continue;
        last_file = file;
        if (name_index_find(&file_index, file) != NAME_INDEX_NONE) continue;
        if (file_count < rules->file_limit) {
            name_index_add(&file_index, file, ++file_count);
            append_text(&header, file);
            image_append_u8(&header, 0);   // folder, time, size
            image_append_u8(&header, 0);
            image_append_u8(&header, 0);
        } else {
            name_index_add(&file_index, file, 0);
        }
    }
    image_append_u8(&header, 0);

    // One sequence for each run of entries up to an end (or the last entry):
    // set_address at its first row, a row per entry at or past the current
    // address (set_file, advance_pc in instruction units, advance_line as
    // needed, copy), then the advance to the end's offset (the code's end for
    // the last run) and end_sequence, after which the registers start again
    // at file 1, line 1. An entry behind the end of the sequence before it
    // opens none.
    ByteBuf program{};
    last_file = nullptr;
    last_index = 0;
    bool open = false;
    uint64_t address = 0, file = 1;
    int64_t line = 1;
    for (uint64_t i = 0; i < lines->count; i++) {
        const LineEntry* entry = &lines->items[i];
        if (!entry->file) {
            if (open) {
                uint64_t end = std::max(std::min(entry->offset, code_length), address);
                end_sequence(&program, end - address, unit);
                address = end;
                open = false;
            }
            continue;
        }
        if (!open) {
            if (entry->offset < address || entry->offset > code_length) continue;
            address = entry->offset;
            image_append_u8(&program, 0);   // DW_LNE_set_address
            image_append_u8(&program, (uint8_t)(rules->address_size + 1));
            image_append_u8(&program, 2);
            append_address(&program, code_address + address, rules->address_size);
            file = 1;
            line = 1;
            open = true;
        }
        if (entry->file != last_file) {
            last_file = entry->file;
            last_index = name_index_find(&file_index, entry->file);
        }
        uint64_t index = last_index;
        int64_t entry_line = index ? entry->line : 0;
        bool behind = entry->offset < address || entry->offset > code_length;
        if (behind && !rules->skipped_rows_set_file) continue;
        // A row takes at most three opcodes with a 10-byte operand each, and copy.
        if (program.capacity - program.length < 40) buf_grow(&program, 40);
        uint8_t* p = program.data + program.length;
        if (index && index != file) {
            *p++ = DW_LNS_set_file;
            p = put_uleb(p, index);
            file = index;
        }
        if (!behind) {
            if (entry->offset - address >= unit) {
                *p++ = DW_LNS_advance_pc;
                p = put_uleb(p, (entry->offset - address) / unit);
            }
            if (entry_line != line) {
                *p++ = DW_LNS_advance_line;
                p = put_sleb(p, entry_line - line);
            }
            *p++ = DW_LNS_copy;
            address = entry->offset;
            line = entry_line;
        }
        program.length = (uint64_t)(p - program.data);
    }
    if (open) end_sequence(&program, code_length - address, unit);
    name_index_free(&file_index);

    buf_append_u32(out, (uint32_t)(header.length + program.length + 6));
    image_append_u16(out, 4);
    buf_append_u32(out, (uint32_t)header.length);
    buf_append(out, header.data, header.length);
    buf_append(out, program.data, program.length);
    buf_free(&header);
    buf_free(&program);
}

// ---- the compile unit --------------------------------------------------------------

void dwarf_append_compile_unit(const char* main_source, uint64_t code_address, uint64_t code_length,
                               uint8_t address_size, ByteBuf* out) {
    static const char producer[] = "corvc (Corvane)";
    const char* name = main_source ? main_source : "program.cv";
    uint64_t die_size = 1 + sizeof producer + 1 + strlen(name) + 1 + 4 + 2 * (uint64_t)address_size;
    buf_append_u32(out, (uint32_t)(die_size + 7));
    image_append_u16(out, 4);
    buf_append_u32(out, 0);     // debug_abbrev_offset
    image_append_u8(out, address_size);
    image_append_u8(out, 1);
    append_text(out, producer);
    image_append_u8(out, 0x0C);       // DW_LANG_C99
    append_text(out, name);
    buf_append_u32(out, 0);
    append_address(out, code_address, address_size);
    append_address(out, code_length, address_size);
}

void dwarf_append_abbrev(uint8_t address_size, ByteBuf* out) {
    // Abbreviation 1: a compile unit without children: producer (string),
    // language (data1), name (string), stmt_list (sec_offset), low_pc (addr),
    // high_pc (data8 or data4: the length).
    const uint8_t abbrev[18] = {0x01, 0x11, 0x00, 0x25, 0x08, 0x13, 0x0B, 0x03, 0x08,
                                0x10, 0x17, 0x11, 0x01, 0x12, (uint8_t)(address_size == 8 ? 0x07 : 0x06),
                                0x00, 0x00, 0x00};
    buf_append(out, abbrev, sizeof abbrev);
}
