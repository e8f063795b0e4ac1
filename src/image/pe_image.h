// What the two Windows writers share: a console executable of exactly three
// sections (.text, .data, .idata) with no DOS stub, no relocations and no
// symbols, and an import directory built from (library, symbol) pairs. The
// PE32+ format (x86-64) and the PE32 format (x86-32) differ only in the
// header's values and widths (PeFormat) and in the size of an import thunk (8
// or 4 bytes); the layout rules, the section table, the import section and the
// file itself are made here, and pe_write_program writes a whole program
// (image.h). A target supplies its PeFormat row and its program.
//
// Image layout (RVA = address minus the image base; up(x, a) rounds x up to a
// multiple of a; D is the data's virtual size, taken as 1 where it is 0):
//   headers  RVA 0                           file 0                      raw 0x400
//   .text    RVA 0x1000                      file 0x400                  raw up(code, 0x200)
//   .data    RVA 0x1000 + up(code, 0x1000)   file 0x400 + .text raw      raw up(D, 0x200)
//   .idata   RVA .data + up(D, 0x1000)       file .data file + .data raw raw up(imports, 0x200)
//
// Every size and offset is computed in 64 bits and checked to fit the 32-bit
// fields, so that the 32-bit and the 64-bit hosts write the same bytes.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "image/image.h"

// The values by which the two formats' headers differ.
struct PeFormat {
    uint16_t machine;                // 0x8664 x86-64, 0x14C i386
    uint16_t characteristics;        // the file header's
    uint8_t plus;                    // PE32+: magic 0x20B, 64-bit base and stack fields, no BaseOfData,
                                     // 8-byte thunks; else PE32 (0x10B, 32-bit fields, 4-byte thunks)
    uint64_t image_base;
    uint16_t os_major, os_minor;     // also the subsystem version
    uint16_t dll_characteristics;
    uint8_t pad_last_hint_name;      // the last hint/name entry, too, is padded to an even length
};

// 64-bit Windows: executable and large-address aware; high-entropy addresses,
// dynamic base, NX compatible, terminal-server aware; Windows 6.0.
constexpr PeFormat PE_FORMAT_PE32PLUS = {0x8664, 0x0022, 1, 0x140000000ull, 6, 0, 0x8160, 0};
// 32-bit Windows: relocations stripped, executable, 32-bit machine; NX
// compatible, terminal-server aware; Windows 5.1.
constexpr PeFormat PE_FORMAT_PE32 = {0x014C, 0x0103, 0, 0x400000ull, 5, 1, 0x8100, 1};

constexpr uint32_t PE_HEADERS_SIZE = 0x400;
constexpr uint32_t PE_SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t PE_FILE_ALIGNMENT = 0x200;
constexpr uint32_t PE_TEXT_RVA = 0x1000;

// Where the three sections land.
struct PeLayout {
    uint32_t code_size;      // .text virtual size
    uint32_t data_size;      // .data virtual size, as the caller gives it (0 allowed)
    uint32_t import_size;    // .idata virtual size
    uint32_t text_raw, data_raw, import_raw;
    uint32_t data_rva, import_rva;
    uint32_t data_file, import_file;
    uint32_t image_size;     // SizeOfImage
};

// The RVA of .idata for code and data of these sizes (it does not depend on
// the import section's own size); false when it does not fit 32 bits.
bool pe_import_rva(uint64_t code_size, uint64_t data_size, uint32_t* rva);
// The whole layout; false when the image does not fit 32-bit RVAs.
bool pe_layout(uint64_t code_size, uint64_t data_size, uint64_t import_size, PeLayout* layout);

// The import section for .idata at import_rva, from count (library, symbol)
// pairs given by import index. Libraries are the distinct library names in
// order of first appearance, told apart ignoring ASCII case; the first
// spelling is the one written. Laid out as: the descriptors and a zero one,
// the import lookup tables (per library its imports in index order, then a
// zero thunk), the import address tables (a copy of the lookup tables), the
// hint/name entries (hint 0, the name, its NUL; each starts at an even
// offset, and with pad_last_hint_name the last one is padded too), then the
// library names. There is no limit on the number of libraries.
struct PeImportSection {
    ByteBuf bytes;
    uint32_t* slot_offsets;      // per import: offset of its address-table slot in .idata
    uint64_t import_count;
    uint32_t library_count;
    uint32_t directory_size;     // 20 * (libraries + 1): data directory 1
    uint32_t iat_offset;         // data directory 12 is at import_rva + iat_offset
    uint32_t iat_size;           // thunk size * (imports + libraries)
};

void pe_build_imports(const char* const* libraries, const char* const* symbols, uint64_t count,
                      uint32_t thunk_size, bool pad_last_hint_name, uint32_t import_rva, PeImportSection* out);
void pe_imports_free(PeImportSection* imports);

// The 0x400 bytes of the header area: the DOS header with e_lfanew 0x80, the
// PE signature, the file header, the optional header of the format (entry at
// entry_rva, data directories 1 and 12 from the import section) and the
// three section headers.
void pe_append_headers(ByteBuf* out, const PeFormat* format, const PeLayout* layout, uint32_t entry_rva,
                       const PeImportSection* imports);

// Writes the header area, the code, the data and the import section, each
// at its file offset with zero bytes between and zero bytes up to the end of
// the import section's raw size, as an OutputFile (mode 0755, or the old
// file's). False when the file cannot be made, or, with the old file left as
// it was, when a write fails.
bool pe_write_file(const char* path, const ByteBuf* headers, const ByteBuf* code, const ByteBuf* data,
                   const PeImportSection* imports, const PeLayout* layout);

// The whole writer: the import section from the program's imports (thunks of
// the format's size), the layout, the program resolved with the code at
// image base + 0x1000, the data at its section's address and each import's
// slot at its absolute address in the import address table, then the header
// area and the file; the entry is the program's entry offset in .text. False
// when the image does not fit 32-bit addresses (nothing resolved or written)
// or the file cannot be written (a partial file is removed).
bool pe_write_program(const ImageProgram* program, const PeFormat* format, const char* path);
