// The ELF writer of every back end: the static, dynamically linked and
// freestanding layouts, the symbols, line table and section headers after the
// loaded contents, all in the word size of the format row.
#include "image/elf_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/memory.h"
#include "codegen/backend.h"
#include "image/image_bytes.h"

// ---- little pieces -------------------------------------------------------------

enum : uint32_t { PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_PHDR = 6, PT_GNU_STACK = 0x6474E551 };
// Bits to be combined: the code segment gets R and X (5), the data segment R and W (6).
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };
// The REL and RELA tags are alternatives: write_dynamic uses the RELA ones for a wide row and the
// REL ones for a narrow row, to match the relocation entries it writes.
enum : uint64_t {
    DT_NULL = 0, DT_NEEDED = 1, DT_HASH = 4, DT_SONAME = 14, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8,
    DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11, DT_REL = 17, DT_RELSZ = 18, DT_RELENT = 19, DT_FLAGS = 30,
    DT_FLAGS_1 = 0x6FFFFFFB,
};
// Both ask the loader to bind every symbol at load time; this one is a value of DT_FLAGS, the next
// one a value of DT_FLAGS_1.
constexpr uint64_t DF_BIND_NOW = 8;
constexpr uint64_t DF_1_NOW = 1;

// The sizes that follow from the class.
static uint64_t word_size(const ElfFormat* f) { return f->wide ? 8 : 4; }
// 40 bytes are the same in both classes and three fields are words: 40 + 3 * 8 = 64, or 40 + 3 * 4
// = 52.
static uint16_t header_size(const ElfFormat* f) { return f->wide ? 64 : 52; }
// Two 32-bit fields and six words: 8 + 48 = 56, or 8 + 24 = 32.
static uint16_t program_header_size(const ElfFormat* f) { return f->wide ? 56 : 32; }
// Four 32-bit fields and six words: 16 + 48 = 64, or 16 + 24 = 40.
static uint16_t section_header_size(const ElfFormat* f) { return f->wide ? 64 : 40; }
// Eight fixed bytes and two words. These sizes must agree with what the append functions below
// write, because the file offsets are computed from them.
static uint64_t symbol_size(const ElfFormat* f) { return f->wide ? 24 : 16; }
// The wide form is three words with the addend; the narrow one is two words without it.
static uint64_t relocation_size(const ElfFormat* f) { return f->wide ? 24 : 8; }   // RELA or REL

// A narrow row keeps just the low 32 bits and reports nothing, so addresses and sizes have to fit
// before they get here.
static void append_word(ByteBuf* buf, const ElfFormat* f, uint64_t value) {
    if (f->wide)
        buf_append_u64(buf, value);
    else
        buf_append_u32(buf, (uint32_t)value);
}

// An executable is linked for its fixed addresses; ET_DYN marks a shared library, which the loader
// may place elsewhere.
enum : uint16_t { ET_EXEC = 2, ET_DYN = 3 };

// The ELF header; the section fields stay 0 until elf_append_symbols_debug
// patches them.
static void append_elf_header(ByteBuf* buf, const ElfFormat* f, uint16_t type, uint64_t entry,
                              uint16_t program_headers) {
    // After the magic come the class (2 for 64-bit, 1 for 32-bit), 1 for little-endian data and 1
    // for the format version.
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', (uint8_t)(f->wide ? 2 : 1), 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    buf_append(buf, ident, sizeof ident);
    image_append_u16(buf, type);
    image_append_u16(buf, f->machine);
    buf_append_u32(buf, 1);   // e_version
    append_word(buf, f, entry);
    // The program headers are expected right behind this header, so the caller must append them
    // next, exactly as many as program_headers says.
    append_word(buf, f, header_size(f));   // e_phoff
    append_word(buf, f, 0);                // e_shoff
    buf_append_u32(buf, 0);                // e_flags
    image_append_u16(buf, header_size(f));
    image_append_u16(buf, program_header_size(f));
    image_append_u16(buf, program_headers);
    image_append_u16(buf, section_header_size(f));
    image_append_u16(buf, 0);   // e_shnum
    image_append_u16(buf, 0);   // e_shstrndx
}

// The flags come second in an ELF64 program header and next to last in an ELF32 one.
static void append_program_header(ByteBuf* buf, const ElfFormat* f, uint32_t type, uint32_t flags, uint64_t offset,
                                  uint64_t address, uint64_t file_size, uint64_t memory_size, uint64_t align) {
    buf_append_u32(buf, type);
    if (f->wide) buf_append_u32(buf, flags);
    append_word(buf, f, offset);
    append_word(buf, f, address);
    // The physical address repeats the virtual one.
    append_word(buf, f, address);
    append_word(buf, f, file_size);
    append_word(buf, f, memory_size);
    if (!f->wide) buf_append_u32(buf, flags);
    // A loadable segment needs its file offset and address to agree modulo align. The layouts add
    // one base to the file offset, so the base has to be a multiple of align.
    append_word(buf, f, align);
}

static void append_section_header(ByteBuf* buf, const ElfFormat* f, uint32_t name, uint32_t type, uint64_t flags,
                                  uint64_t address, uint64_t offset, uint64_t size, uint32_t link, uint32_t info,
                                  uint64_t align, uint64_t entry_size) {
    // The name is an offset into .shstrtab, not an index; what link and info mean depends on the
    // section type.
    buf_append_u32(buf, name);
    buf_append_u32(buf, type);
    append_word(buf, f, flags);
    append_word(buf, f, address);
    append_word(buf, f, offset);
    append_word(buf, f, size);
    buf_append_u32(buf, link);
    buf_append_u32(buf, info);
    append_word(buf, f, align);
    append_word(buf, f, entry_size);
}

// A global function symbol (info 0x12) in section section: its value and
// size follow the name in ELF32 and come last in ELF64.
static void append_function_symbol(ByteBuf* buf, const ElfFormat* f, uint32_t name, uint64_t value, uint64_t size,
                                   uint16_t section) {
    // The name is an offset into the string table that belongs to the symbol table being built,
    // .strtab or .dynstr.
    buf_append_u32(buf, name);
    if (!f->wide) {
        append_word(buf, f, value);
        append_word(buf, f, size);
    }
    image_append_u8(buf, 0x12);
    image_append_u8(buf, 0);
    // Section 0 marks the symbol as undefined, which is how imports are written.
    image_append_u16(buf, section);
    if (f->wide) {
        append_word(buf, f, value);
        append_word(buf, f, size);
    }
}

static void append_dynamic(ByteBuf* buf, const ElfFormat* f, uint64_t tag, uint64_t value) {
    // An entry is two words, so the section's size is the number of entries times 2 * word.
    append_word(buf, f, tag);
    append_word(buf, f, value);
}

// PT_GNU_STACK: the stack is read-write, not executable; no file bytes, no address.
static void append_gnu_stack(ByteBuf* buf, const ElfFormat* f) {
    append_program_header(buf, f, PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0, 16);
}

// Header at 0, code and data at their file offsets, tail right after the
// data, then the symbols and line information, into a new file that takes
// the output's place once complete (mode 0755, or the old file's). False,
// with the old file left as it was, when anything failed. Without places .data spans
// the data and the tail; with them it ends where .dynamic starts.
static bool write_executable(const ImageProgram* program, const ElfFormat* f, const char* path,
                             const ByteBuf* header, uint64_t code_address, uint64_t code_file_offset,
                             uint64_t data_address, uint64_t data_file_offset, const ByteBuf* tail,
                             const ElfDynamicPlaces* places) {
    OutputFile output;
    // Nothing needs cleaning up yet when the output can't be opened; after this point each path
    // goes through output_close.
    if (!output_open(&output, path, 0755)) return false;
    FILE* file = output.file;
    FileOut out{file, 0, true};
    file_out_bytes(&out, header->data, header->length);
    // The gaps are filled up to the offsets that the program headers already name, so the pieces
    // must be written in file order.
    file_out_pad_to(&out, code_file_offset);
    file_out_bytes(&out, program->code->data, program->code->length);
    file_out_pad_to(&out, data_file_offset);
    file_out_bytes(&out, program->data->data, program->data->length);
    file_out_bytes(&out, tail->data, tail->length);
    // The dynamic_offset counts from the start of the data, so it is also the length of what comes
    // before .dynamic, the global offset table included.
    uint64_t data_section_length = places ? places->dynamic_offset : program->data->length + tail->length;
    // Appending the sections starts at the file's current position, so it has to follow the tail
    // directly; it is skipped when an earlier write failed.
    bool ok = out.ok && elf_append_symbols_debug(program, f, file, code_address, code_file_offset, data_address,
                                                 data_file_offset, data_section_length, places);
    return output_close(&output, ok);
}

static void resolve(const ImageProgram* program, uint64_t code_address, uint64_t data_address,
                    const uint64_t* import_slots, uint64_t got_address, uint64_t image_end) {
    // The callback has to run before the code and data are written, since they go to the file as
    // it leaves them. Layouts without imports pass null slots and table address 0; the Linux
    // layouts pass image_end 0.
    ImageAddresses at = {code_address, data_address, import_slots, got_address, image_end};
    program->resolve(program->context, &at);
}

// ---- symbols, line table and section headers --------------------------------------

static void append_symbols(const ImageProgram* program, const ElfFormat* f, uint64_t code_address,
                           uint16_t text_section, ByteBuf* symtab, ByteBuf* strtab) {
    uint64_t code_length = program->code->length;
    uint64_t count = 0;
    // A program without its own list of entry symbols gets a single one, "_start". Entry addresses
    // are offsets into the code; elf_code_symbols adds code_address.
    const CodeSymbol start = {program->entry_offset, "_start"};
    const CodeSymbol* entries = program->entry_symbols ? program->entry_symbols : &start;
    uint64_t entry_count = program->entry_symbols ? program->entry_symbol_count : 1;
    CodeSymbol* symbols = elf_code_symbols(program->function_names, program->function_offsets,
                                           program->function_reached, program->function_count, code_address,
                                           code_length, entries, entry_count, &count);
    uint64_t code_end = code_address + code_length;
    // Symbol 0 is the null symbol, all zeros, and the string table starts with the empty name that
    // it refers to.
    image_pad_to(symtab, symbol_size(f));
    image_append_u8(strtab, 0);
    for (uint64_t i = 0; i < count; i++) {
        // The list is sorted by address, so a symbol ends where the next begins and the last one
        // at the code's end.
        uint64_t next = i + 1 < count ? symbols[i + 1].address : code_end;
        // Taken before the name is appended, while the length is still the name's offset.
        uint32_t name = (uint32_t)strtab->length;
        buf_append(strtab, symbols[i].name, strlen(symbols[i].name) + 1);
        append_function_symbol(symtab, f, name, symbols[i].address,
                               next > symbols[i].address ? next - symbols[i].address : 0, text_section);
    }
    // The names were copied into strtab, so the list is no longer needed.
    free(symbols);
}

static bool write_here(FILE* out, const ByteBuf* bytes) {
    // An empty buffer may have no storage at all.
    return bytes->length == 0 || fwrite(bytes->data, 1, (size_t)bytes->length, out) == bytes->length;
}

static bool write_at(FILE* out, uint64_t position, const ByteBuf* bytes) {
    // Leaves the file position just behind the bytes, so write_here calls can carry on from there.
    return fseeko(out, (off_t)position, SEEK_SET) == 0 && write_here(out, bytes);
}

// The section names in .shstrtab order. The x86 rows name only the sections
// they have; the rows with dynamic sections name all thirteen in every layout.
enum : uint32_t {
    // These are indexes into section_names, not section header indexes. section_named compares
    // them by order, so the four dynamic sections must stay ahead of SEC_TEXT.
    SEC_HASH, SEC_DYNSYM, SEC_DYNSTR, SEC_RELA, SEC_TEXT, SEC_DATA, SEC_DYNAMIC, SEC_SYMTAB, SEC_STRTAB,
    SEC_SHSTRTAB, SEC_DEBUG_LINE, SEC_DEBUG_INFO, SEC_DEBUG_ABBREV, SEC_NAME_COUNT,
};
static const char* const section_names[SEC_NAME_COUNT] = {
    ".hash", ".dynsym", ".dynstr", ".rela.dyn", ".text", ".data", ".dynamic", ".symtab", ".strtab", ".shstrtab",
    ".debug_line", ".debug_info", ".debug_abbrev",
};

static bool section_named(const ElfFormat* f, uint32_t section) {
    // Without dynamic sections, the first four names and .dynamic drop out, which leaves eight of
    // the thirteen.
    return f->dynamic_sections || (section >= SEC_TEXT && section != SEC_DYNAMIC);
}

bool elf_append_symbols_debug(const ImageProgram* program, const ElfFormat* f, FILE* out, uint64_t code_address,
                              uint64_t code_file_offset, uint64_t data_address, uint64_t data_file_offset,
                              uint64_t data_length, const ElfDynamicPlaces* places) {
    // The position after the loaded contents is the base of every offset below. Returning here
    // leaks nothing, as no buffer has been made yet.
    off_t end = ftello(out);
    if (end < 0) return false;
    // Both are needed: a row that has dynamic sections still gets none in a static file, where
    // places is null.
    bool dynamic = places && f->dynamic_sections;
    // Section indexes: null, (.hash, .dynsym, .dynstr, .rela.dyn), .text, .data, (.dynamic), .symtab, ...
    uint16_t text_index = dynamic ? 5 : 1;
    // Static: .text 1, .data 2, .symtab 3, .strtab 4. Dynamic: .text 5, .data 6, .dynamic 7,
    // .symtab 8, .strtab 9.
    uint16_t strtab_index = (uint16_t)(text_index + (dynamic ? 4 : 3));
    uint16_t shstrtab_index = (uint16_t)(strtab_index + 1);
    // .shstrtab itself and the three debug sections follow, so the count is 9 (5 + 4) or 14 (10 +
    // 4). It has to match the headers appended below.
    uint16_t section_count = (uint16_t)(shstrtab_index + 4);

    uint64_t code_length = program->code->length;
    uint8_t address_size = (uint8_t)word_size(f);
    ByteBuf symtab{}, strtab{}, shstrtab{}, debug_line{}, debug_info{}, debug_abbrev{};
    append_symbols(program, f, code_address, text_index, &symtab, &strtab);
    // A section that isn't named keeps 0, the offset of the empty string.
    uint32_t name[SEC_NAME_COUNT] = {};
    image_append_u8(&shstrtab, 0);
    for (uint32_t k = 0; k < SEC_NAME_COUNT; k++) {
        if (!section_named(f, k)) continue;
        // Without dynamic sections .text gets offset 1, and .data gets 7 after the six bytes of
        // ".text" and its NUL.
        name[k] = (uint32_t)shstrtab.length;
        buf_append(&shstrtab, section_names[k], strlen(section_names[k]) + 1);
    }
    dwarf_append_line_table(program->lines, code_address, code_length, &f->line_rules, &debug_line);
    dwarf_append_compile_unit(program->main_source, code_address, code_length, address_size, &debug_info);
    dwarf_append_abbrev(address_size, &debug_abbrev);

    // From the end of the file, at a word boundary: the six sections back to
    // back, then the section headers at the next word boundary.
    uint64_t word = word_size(f);
    uint64_t start = (uint64_t)end;
    // With a start of 0x3005 and 8-byte words the symbol table goes to 0x3008, and lead below
    // holds the three zero bytes between.
    uint64_t symtab_offset = image_round_up(start, word);
    uint64_t strtab_offset = symtab_offset + symtab.length;
    uint64_t shstrtab_offset = strtab_offset + strtab.length;
    uint64_t line_offset = shstrtab_offset + shstrtab.length;
    uint64_t info_offset = line_offset + debug_line.length;
    uint64_t abbrev_offset = info_offset + debug_info.length;
    uint64_t headers_offset = image_round_up(abbrev_offset + debug_abbrev.length, word);

    // The sections go to the file as they are; only the padding before them
    // and the section headers after them are put together here.
    ByteBuf lead{}, tail{};
    image_pad_to(&lead, symtab_offset - start);
    // Fills the gap between the end of .debug_abbrev and headers_offset; tail is written right
    // behind that section.
    image_pad_to(&tail, headers_offset - (abbrev_offset + debug_abbrev.length));
    image_pad_to(&tail, tail.length + section_header_size(f));   // the null section
    if (dynamic) {
        uint64_t base = f->base;
        // Type 5 is HASH and flag 2 means loaded. Link 2 is the index of .dynsym, whose symbols
        // the table finds; an entry is 4 bytes.
        append_section_header(&tail, f, name[SEC_HASH], 5, 2, base + places->hash_offset, places->hash_offset,
                              places->hash_size, 2, 0, 8, 4);
        // Type 11 is DYNSYM. Link 3 is .dynstr, and info 1 says that the symbols after the null
        // one are global.
        append_section_header(&tail, f, name[SEC_DYNSYM], 11, 2, base + places->dynsym_offset,
                              places->dynsym_offset, places->dynsym_size, 3, 1, 8, symbol_size(f));
        append_section_header(&tail, f, name[SEC_DYNSTR], 3, 2, base + places->dynstr_offset,
                              places->dynstr_offset, places->dynstr_size, 0, 0, 1, 0);
        // Type 4 is RELA, entries with an addend; link 2 names .dynsym, which the relocations'
        // symbol numbers index.
        append_section_header(&tail, f, name[SEC_RELA], 4, 2, base + places->rela_offset, places->rela_offset,
                              places->rela_size, 2, 0, 8, relocation_size(f));
    }
    // Flags 6 are loaded and executable; flags 3 on .data below are loaded and writable.
    append_section_header(&tail, f, name[SEC_TEXT], 1, 6, code_address, code_file_offset, code_length, 0, 0, 16,
                          0);
    append_section_header(&tail, f, name[SEC_DATA], 1, 3, data_address, data_file_offset, data_length, 0, 0, word,
                          0);
    // Its offset counts from the data, so it is added to the data's address and file offset, while
    // the four sections above count from the file's start and add the base.
    if (dynamic)
        append_section_header(&tail, f, name[SEC_DYNAMIC], 6, 3, data_address + places->dynamic_offset,
                              data_file_offset + places->dynamic_offset, places->dynamic_size, 3, 0, 8, 2 * word);
    // The link must be the index of .strtab, which moves with the dynamic sections; info 1 is the
    // first symbol that is not local. Address and flags 0 mean that the section isn't loaded.
    append_section_header(&tail, f, name[SEC_SYMTAB], 2, 0, 0, symtab_offset, symtab.length, strtab_index, 1, word,
                          symbol_size(f));
    append_section_header(&tail, f, name[SEC_STRTAB], 3, 0, 0, strtab_offset, strtab.length, 0, 0, 1, 0);
    append_section_header(&tail, f, name[SEC_SHSTRTAB], 3, 0, 0, shstrtab_offset, shstrtab.length, 0, 0, 1, 0);
    append_section_header(&tail, f, name[SEC_DEBUG_LINE], 1, 0, 0, line_offset, debug_line.length, 0, 0, 1, 0);
    append_section_header(&tail, f, name[SEC_DEBUG_INFO], 1, 0, 0, info_offset, debug_info.length, 0, 0, 1, 0);
    append_section_header(&tail, f, name[SEC_DEBUG_ABBREV], 1, 0, 0, abbrev_offset, debug_abbrev.length, 0, 0, 1,
                          0);

    // e_shoff follows e_entry and e_phoff; e_shnum and e_shstrndx end the header.
    ByteBuf shoff{}, counts{};
    // Words here too: the field is at 24 + 2 * word, which is 40 in a wide header and 32 in a
    // narrow one.
    append_word(&shoff, f, headers_offset);
    image_append_u16(&counts, section_count);
    image_append_u16(&counts, shstrtab_index);
    // The pieces follow each other without a seek, so their order must be that of the offsets
    // above. The header is patched last, with the two counts in its final four bytes (60 or 48),
    // and the position goes back to the end.
    bool ok = write_at(out, start, &lead) && write_here(out, &symtab) && write_here(out, &strtab) &&
              write_here(out, &shstrtab) && write_here(out, &debug_line) && write_here(out, &debug_info) &&
              write_here(out, &debug_abbrev) && write_here(out, &tail) && write_at(out, 24 + 2 * word, &shoff) &&
              write_at(out, header_size(f) - 4, &counts) && fseeko(out, 0, SEEK_END) == 0;
    buf_free(&symtab);
    buf_free(&strtab);
    buf_free(&shstrtab);
    buf_free(&debug_line);
    buf_free(&debug_info);
    buf_free(&debug_abbrev);
    buf_free(&lead);
    buf_free(&tail);
    buf_free(&shoff);
    buf_free(&counts);
    return ok;
}

// ---- static executable -------------------------------------------------------------

bool elf_write_static(const ImageProgram* program, const ElfFormat* f, const char* path) {
    uint64_t align = f->segment_align;
    // The code and data segments, plus one header for each option the row sets; the two fields
    // must be 0 or 1 to be counted so.
    uint16_t program_headers = (uint16_t)(2 + f->header_segment + f->gnu_stack);
    // With neither option a wide header takes 64 + 2 * 56 = 176 bytes.
    uint64_t headers_end = header_size(f) + program_headers * (uint64_t)program_header_size(f);
    uint64_t code_length = program->code->length;
    uint64_t data_length = program->data->length;
    uint64_t code_file_offset = image_round_up(headers_end, align);
    // Code and data never share an aligned block, so they can be mapped with different rights.
    // With an align of 4096, 5000 bytes of code at 4096 end at 9096 and the data goes to 12288.
    uint64_t data_file_offset = image_round_up(code_file_offset + code_length, align);
    uint64_t code_address = f->base + code_file_offset;
    uint64_t data_address = f->base + data_file_offset;
    // There are no import slots to offer, so a program with imports must not take this layout.
    resolve(program, code_address, data_address, nullptr, 0, 0);

    ByteBuf header{};
    append_elf_header(&header, f, ET_EXEC, code_address + program->entry_offset, program_headers);
    // Maps the headers themselves, from file offset 0, read-only.
    if (f->header_segment)
        append_program_header(&header, f, PT_LOAD, PF_R, 0, f->base, headers_end, headers_end, align);
    append_program_header(&header, f, PT_LOAD, PF_R | PF_X, code_file_offset, code_address, code_length,
                          code_length, align);
    append_program_header(&header, f, PT_LOAD, PF_R | PF_W, data_file_offset, data_address, data_length,
                          data_length, align);
    if (f->gnu_stack) append_gnu_stack(&header, f);
    // Stays empty: nothing follows the program's data in a static file.
    ByteBuf tail{};
    bool ok = write_executable(program, f, path, &header, code_address, code_file_offset, data_address,
                               data_file_offset, &tail, nullptr);
    buf_free(&header);
    return ok;
}

// ---- dynamically linked executable and shared library ---------------------------

// An executable (library null) or a shared library.
static bool write_dynamic(const ImageProgram* program, const ElfFormat* f, const ElfLibrary* library,
                          const char* path) {
    const ImportTable* imports = program->imports;
    uint64_t n = imports->count;
    uint64_t word = word_size(f);
    uint64_t align = f->segment_align;
    // The defined dynamic symbols follow the imports: a library's export.
    uint64_t symbols = n + (library ? 1 : 0);

    // The dynamic strings: a NUL, the distinct libraries in order of first
    // use, then one symbol name per import; a library's export and soname.
    ByteBuf dynstr{};
    // Offset 0 is the empty name, which the null symbol uses.
    image_append_u8(&dynstr, 0);
    NameIndex library_index{};
    // Room for the worst case, a different library for each import; at least one element, since a
    // library may import nothing.
    uint64_t* library_offsets = (uint64_t*)xmalloc((size_t)(n ? n : 1) * sizeof(uint64_t));
    uint64_t library_count = 0;
    for (uint64_t k = 0; k < n; k++) {
        const char* name = imports->libraries[k];
        // The add fails for a name that is already there, so imports from libc.so.6, libm.so.6 and
        // libc.so.6 again give two libraries, at offsets 1 and 11.
        if (!name_index_add(&library_index, name, library_count)) continue;
        library_offsets[library_count++] = dynstr.length;
        buf_append(&dynstr, name, strlen(name) + 1);
    }
    name_index_free(&library_index);
    uint64_t* symbol_offsets = (uint64_t*)xmalloc((size_t)(symbols ? symbols : 1) * sizeof(uint64_t));
    for (uint64_t k = 0; k < n; k++) {
        symbol_offsets[k] = dynstr.length;
        buf_append(&dynstr, imports->symbols[k], strlen(imports->symbols[k]) + 1);
    }
    uint64_t soname_offset = 0;
    if (library) {
        // The export takes the place after the imports, index n here and symbol n + 1 in .dynsym.
        symbol_offsets[n] = dynstr.length;
        buf_append(&dynstr, library->export_name, strlen(library->export_name) + 1);
        if (library->soname) {
            soname_offset = dynstr.length;
            buf_append(&dynstr, library->soname, strlen(library->soname) + 1);
        }
    }
    bool soname = library && library->soname;

    // The first, read-only segment from file offset 0. An executable names
    // its program headers and its loader; a library has neither.
    uint16_t program_headers = (uint16_t)((library ? 4 : 6) + f->gnu_stack);
    // The four headers are three PT_LOADs and PT_DYNAMIC; an executable adds PT_PHDR and
    // PT_INTERP. Six wide ones take 336 bytes.
    uint64_t program_headers_size = program_headers * (uint64_t)program_header_size(f);
    uint64_t interpreter_offset = header_size(f) + program_headers_size;
    uint64_t interpreter_size = library ? 0 : strlen(f->interpreter) + 1;
    // With six wide program headers and the 28 bytes of the x86-64 loader path, 64 + 336 + 28 =
    // 428 is rounded up to 432.
    uint64_t hash_offset = image_round_up(interpreter_offset + interpreter_size, 8);
    // The 16 bytes are the bucket count, the chain count, the one bucket and the null symbol's
    // chain entry; each further symbol adds a 4-byte entry.
    uint64_t dynsym_offset = image_round_up(hash_offset + 16 + 4 * symbols, word);
    uint64_t dynstr_offset = dynsym_offset + symbol_size(f) * (symbols + 1);
    uint64_t rel_offset = image_round_up(dynstr_offset + dynstr.length, word);
    uint64_t headers_end = rel_offset + relocation_size(f) * n;
    uint64_t code_file_offset = image_round_up(headers_end, align);
    uint64_t code_length = program->code->length;
    uint64_t data_length = program->data->length;
    uint64_t data_file_offset = image_round_up(code_file_offset + code_length, align);
    uint64_t code_address = f->base + code_file_offset;
    uint64_t data_address = f->base + data_file_offset;

    // After the program's data: the global offset table, then the dynamic section.
    uint64_t got_offset = image_round_up(data_length, word);
    uint64_t dynamic_offset = got_offset + word * n;
    // The ten are DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SYMENT, the three relocation
    // entries, DT_FLAGS and DT_NULL. An entry added below must be counted here, or the sizes in
    // the headers will be wrong.
    uint64_t dynamic_entries = library_count + 10 + (f->flags_1_now ? 1 : 0) + (soname ? 1 : 0);
    uint64_t dynamic_size = dynamic_entries * 2 * word;
    uint64_t loaded_data_length = dynamic_offset + dynamic_size;
    uint64_t got_address = data_address + got_offset;
    uint64_t* slots = (uint64_t*)xmalloc((size_t)(n ? n : 1) * sizeof(uint64_t));
    // Import k has the table's word k; the relocations below use the same addresses, so the array
    // is kept until the end.
    for (uint64_t k = 0; k < n; k++) slots[k] = got_address + word * k;
    resolve(program, code_address, data_address, slots, got_address, 0);

    ByteBuf header{};
    if (library) {
        // A library has no entry point, so the field is 0.
        append_elf_header(&header, f, ET_DYN, 0, program_headers);
    } else {
        append_elf_header(&header, f, ET_EXEC, code_address + program->entry_offset, program_headers);
        // PT_PHDR and PT_INTERP have to come before the PT_LOAD entries.
        append_program_header(&header, f, PT_PHDR, PF_R, header_size(f), f->base + header_size(f),
                              program_headers_size, program_headers_size, word);
        append_program_header(&header, f, PT_INTERP, PF_R, interpreter_offset, f->base + interpreter_offset,
                              interpreter_size, interpreter_size, 1);
    }
    // Reaches to the end of the relocations, because the loader reads the hash table, symbols,
    // strings and relocations from memory.
    append_program_header(&header, f, PT_LOAD, PF_R, 0, f->base, headers_end, headers_end, align);
    append_program_header(&header, f, PT_LOAD, PF_R | PF_X, code_file_offset, code_address, code_length,
                          code_length, align);
    // Takes in the offset table and the dynamic section besides the data; it is writable because
    // the loader stores the bound addresses in the slots.
    append_program_header(&header, f, PT_LOAD, PF_R | PF_W, data_file_offset, data_address, loaded_data_length,
                          loaded_data_length, align);
    // Describes a part of the data segment above and maps nothing more.
    append_program_header(&header, f, PT_DYNAMIC, PF_R | PF_W, data_file_offset + dynamic_offset,
                          data_address + dynamic_offset, dynamic_size, dynamic_size, word);
    if (f->gnu_stack) append_gnu_stack(&header, f);
    if (!library) buf_append(&header, f->interpreter, interpreter_size);
    image_pad_to(&header, hash_offset);

    // The hash table: one bucket holding the chain 1, 2, ..., N.
    buf_append_u32(&header, 1);
    // The chain count must equal the number of dynamic symbols, the null one included. With three
    // symbols the table reads 1, 4, 1, 0, 2, 3, 0: the bucket starts at symbol 1, and a 0 ends the
    // chain. With one bucket every hash leads there, so no name has to be hashed.
    buf_append_u32(&header, (uint32_t)(symbols + 1));
    buf_append_u32(&header, symbols ? 1 : 0);
    buf_append_u32(&header, 0);
    for (uint64_t k = 1; k <= symbols; k++) buf_append_u32(&header, k < symbols ? (uint32_t)(k + 1) : 0);
    image_pad_to(&header, dynsym_offset);

    // The dynamic symbols: the null symbol, then one undefined global
    // function per import; a library's export, defined in .text.
    image_pad_to(&header, header.length + symbol_size(f));
    // Import k becomes symbol k + 1 because of the null symbol; the relocations count on this.
    for (uint64_t k = 0; k < n; k++) append_function_symbol(&header, f, (uint32_t)symbol_offsets[k], 0, 0, 0);
    // The section must be the index that elf_append_symbols_debug gives .text: 5 behind the four
    // dynamic sections, else 1.
    if (library)
        append_function_symbol(&header, f, (uint32_t)symbol_offsets[n], code_address + library->export_offset,
                               library->export_size, f->dynamic_sections ? 5 : 1);
    buf_append(&header, dynstr.data, dynstr.length);
    image_pad_to(&header, rel_offset);

    // The relocations: slot k gets symbol k + 1, bound when the program is loaded.
    for (uint64_t k = 0; k < n; k++) {
        append_word(&header, f, slots[k]);
        // The symbol number sits above the relocation type: shifted by 32 in a wide entry and by 8
        // in a narrow one, so import 0 gives 0x100 plus the type in ELF32.
        append_word(&header, f, f->wide ? (k + 1) << 32 | f->glob_dat : (k + 1) << 8 | f->glob_dat);
        if (f->wide) append_word(&header, f, 0);   // the addend
    }

    ByteBuf tail{};
    // Zeros up to the offset table and for its slots, which the loader fills. With 10 bytes of
    // data, two imports and 8-byte words this is 6 + 16 = 22 bytes.
    image_pad_to(&tail, got_offset - data_length + word * n);
    // These values, like the soname's, are offsets into .dynstr; the tables below are given by
    // address.
    for (uint64_t l = 0; l < library_count; l++) append_dynamic(&tail, f, DT_NEEDED, library_offsets[l]);
    if (soname) append_dynamic(&tail, f, DT_SONAME, soname_offset);
    append_dynamic(&tail, f, DT_HASH, f->base + hash_offset);
    append_dynamic(&tail, f, DT_STRTAB, f->base + dynstr_offset);
    append_dynamic(&tail, f, DT_SYMTAB, f->base + dynsym_offset);
    append_dynamic(&tail, f, DT_STRSZ, dynstr.length);
    append_dynamic(&tail, f, DT_SYMENT, symbol_size(f));
    append_dynamic(&tail, f, f->wide ? DT_RELA : DT_REL, f->base + rel_offset);
    append_dynamic(&tail, f, f->wide ? DT_RELASZ : DT_RELSZ, relocation_size(f) * n);
    append_dynamic(&tail, f, f->wide ? DT_RELAENT : DT_RELENT, relocation_size(f));
    append_dynamic(&tail, f, DT_FLAGS, DF_BIND_NOW);
    if (f->flags_1_now) append_dynamic(&tail, f, DT_FLAGS_1, DF_1_NOW);
    // The loader reads entries until this one, so it must stay last.
    append_dynamic(&tail, f, DT_NULL, 0);

    ElfDynamicPlaces places = {
        hash_offset, 16 + 4 * symbols, dynsym_offset, symbol_size(f) * (symbols + 1), dynstr_offset,
        dynstr.length, rel_offset, relocation_size(f) * n, dynamic_offset, dynamic_size,
    };
    // Without dynamic sections in the row, places is null and .data covers the offset table and
    // the dynamic section too.
    bool ok = write_executable(program, f, path, &header, code_address, code_file_offset, data_address,
                               data_file_offset, &tail, f->dynamic_sections ? &places : nullptr);
    buf_free(&header);
    buf_free(&tail);
    buf_free(&dynstr);
    free(library_offsets);
    free(symbol_offsets);
    free(slots);
    return ok;
}

bool elf_write_dynamic(const ImageProgram* program, const ElfFormat* f, const char* path) {
    // The null library is what selects the executable form.
    return write_dynamic(program, f, nullptr, path);
}

bool elf_write_library(const ImageProgram* program, const ElfFormat* f, const ElfLibrary* library,
                       const char* path) {
    return write_dynamic(program, f, library, path);
}

// ---- freestanding image -----------------------------------------------------------

bool elf_write_freestanding(const ImageProgram* program, const ElfFormat* f, const char* path) {
    uint64_t base = program->image_base;
    uint64_t stack = program->stack_size;
    // One program header follows the ELF header: 64 + 56 = 120 is padded to 128, and 52 + 32 = 84
    // to 96.
    uint64_t header_end = f->wide ? 128 : 96;
    uint64_t data_length = program->data->length;
    uint64_t data_file_offset = image_round_up(header_end + program->code->length, 4096);
    uint64_t image_size = image_round_up(data_file_offset + data_length, 4096);
    if (f->wide) {
        // base + image + stack may reach 2^64 but not pass it (image_size >=
        // 4096), and the segment's memory size must be a 64-bit number.
        uint64_t room = UINT64_MAX - base;   // 2^64 - base - 1
        // Each subtraction comes after the test that keeps it from wrapping. With base 2^64 - 8192
        // and an image of 4096 bytes, room is 8191, so a stack of 4096 is accepted and one of 4097
        // refused.
        if (image_size - 1 > room || stack > room - (image_size - 1) || stack > UINT64_MAX - image_size)
            return false;
    } else if (base + image_size + stack > 0xFFFFFFFFull) {
        // An end at exactly 4 GiB is refused as well.
        return false;   // the image and its stack must end below 4 GiB
    }
    // Runs after the size checks, so a refused program is never resolved. The stack starts at the
    // image's rounded end.
    resolve(program, base + header_end, base + data_file_offset, nullptr, 0, base + image_size);

    ByteBuf header{};
    append_elf_header(&header, f, ET_EXEC, base + header_end + program->entry_offset, 1);
    // The file part ends with the data while the memory part goes on through the rounding and the
    // stack, which a loader fills with zeros. Data of 100 bytes at 4096 gives 4196 in the file and
    // 8192 plus the stack in memory.
    append_program_header(&header, f, PT_LOAD, PF_R | PF_W | PF_X, 0, base, data_file_offset + data_length,
                          image_size + stack, 4096);
    image_pad_to(&header, header_end);
    bool ok = write_image(path, &header, header_end, program->code, data_file_offset, program->data);
    buf_free(&header);
    return ok;
}
