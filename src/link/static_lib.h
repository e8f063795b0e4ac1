// The static-library linker of x86-64 Linux programs. A program may call
// machine code that other compilers built: externs whose library is an ar
// archive (".a") or one ELF relocatable object (".o"). The linker reads them
// into its record (StaticLink, link/static_link_state.h), picks the objects
// the program needs (and what those need in turn), appends their sections to
// the program's code and data, lays out their COMMON symbols, turns what
// nothing defines into imports from the C library, and keeps their
// relocations for the back end to apply once the addresses are known. Its
// functions take the shared build record (code, data, imports, the first
// error) and the linker's record.
//
// Every offset, size and index an input holds is checked before it is used:
// a damaged or hostile file gets a one-line error naming it (and its member),
// never a read or a write outside the bytes it has. Sizes are 64-bit numbers
// throughout, so that the 32-bit and the 64-bit hosts link alike.
#pragma once
#include <cstdint>

#include "codegen/build_record.h"
#include "link/static_link_state.h"

struct Decl;

// ELF numbers the linker reads.
constexpr uint16_t ELF_SHN_UNDEF = 0;
constexpr uint16_t ELF_SHN_ABS = 0xFFF1;
constexpr uint16_t ELF_SHN_COMMON = 0xFFF2;
constexpr uint32_t ELF_SHT_SYMTAB = 2;
constexpr uint32_t ELF_SHT_STRTAB = 3;
constexpr uint32_t ELF_SHT_RELA = 4;
constexpr uint32_t ELF_SHT_NOBITS = 8;
constexpr uint32_t ELF_SHT_INIT_ARRAY = 14;
constexpr uint32_t ELF_SHT_FINI_ARRAY = 15;
constexpr uint32_t ELF_SHT_PREINIT_ARRAY = 16;
constexpr uint32_t ELF_SHT_X86_64_UNWIND = 0x70000001;
constexpr uint64_t ELF_SHF_ALLOC = 0x2;
constexpr uint64_t ELF_SHF_EXECINSTR = 0x4;
constexpr uint64_t ELF_SHF_TLS = 0x400;
constexpr uint8_t ELF_STB_LOCAL = 0;
constexpr uint8_t ELF_STB_GLOBAL = 1;
constexpr uint8_t ELF_STB_WEAK = 2;
constexpr uint8_t ELF_STT_FUNC = 2;

// A symbol's name may be as long as its string table allows, and names may
// share bytes (one copy of a name for several symbols, or one name the tail of
// another), so together they can outrun the table. Linking hashes and compares
// each symbol's name a few times; to keep that work in proportion to the
// object, the names of an object's symbols may add up to at most its string
// table's size plus this many bytes a symbol.
constexpr uint64_t ELF_NAME_ALLOWANCE = 4096;
// The most code, and the most data, that linking may grow a program to.
constexpr uint64_t STATIC_LINK_MAX_BYTES = 256ull << 20;

// ---- ELF objects (static_lib_elf.cpp) ---------------------------------------

// Little-endian fields at any alignment.
uint16_t elf_read_u16(const uint8_t* at);
uint32_t elf_read_u32(const uint8_t* at);
uint64_t elf_read_u64(const uint8_t* at);

// A section header (64 bytes).
struct ElfSection {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
    uint64_t align;
};

// A symbol (24 bytes).
struct ElfSymbol {
    uint32_t name;
    uint8_t info;        // binding << 4 | type
    uint16_t section;    // st_shndx
    uint64_t value;
    uint64_t size;
};

// Section i of an accepted object (all zero for an index beyond its table).
ElfSection elf_section(const ObjectFile* object, uint64_t i);
// Its name through e_shstrndx; "?" for an index beyond the table.
const char* elf_section_name(const ObjectFile* object, uint64_t i);
// The symbols of the object's symbol table (none without one).
uint64_t elf_obj_symbol_count(const ObjectFile* object);
// Symbol k (all zero beyond the table), and its name through the table's
// string section.
ElfSymbol elf_obj_symbol(const ObjectFile* object, uint64_t k);
const char* elf_obj_symbol_name(const ObjectFile* object, uint64_t k);

// Accepts one ELF object for linking under its display name: bytes that are
// not ELF at all are ignored (1); an object for another machine, or one whose
// section headers, section contents, section and symbol names or symbol
// section indexes do not lie inside it, is reported at the line and column
// (0); otherwise a copy is appended to link->objects (1).
int elf_obj_register(BuildRecord* gen, StaticLink* link, const char* name, const uint8_t* bytes, uint64_t size,
                     int32_t line, int32_t column);

// ---- libraries (static_lib_read.cpp) ------------------------------------------

// One library's bytes, read from path: an ELF object goes to elf_obj_register
// under the path; an archive's members each go to it as "file(member)". A
// file that is neither, or an archive whose member headers, sizes or long
// names do not fit it, is reported at the line and column.
void ar_read_library(BuildRecord* gen, StaticLink* link, const char* path, const uint8_t* bytes, uint64_t size,
                     int32_t line, int32_t column);

// ---- linking (static_lib.cpp, static_lib_link.cpp, static_lib_relocs.cpp) ---

// Records the first error of the build: "link error: " and the message for
// a line of 0 or less, else "%d:%d: " and the message (gen->cur_file is the
// file of the place).
void link_error(BuildRecord* gen, int32_t line, int32_t column, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Records the library of an extern, resolved against the folder of the file
// that declared it (the build's main source for a declaration without one),
// unless it is recorded already.
void link_static_lib_register(const BuildRecord* gen, StaticLink* link, const Decl* function);
// The static symbol index of an extern's symbol (found, or added with the
// declaration's place), after recording its library; -1 after the error
// that a Windows program links no static library.
int32_t link_static_lib_symbol(BuildRecord* gen, StaticLink* link, const Decl* function, int32_t line,
                               int32_t column, bool windows);
// The static symbol index of name: found, or appended with its place.
int32_t static_lib_add_symbol(StaticLink* link, const char* name, int32_t line, int32_t column, const char* file);
// After all of the program's code: reads every recorded library, then links.
// The first error ends linking.
void link_static_libraries(BuildRecord* gen, StaticLink* link);
// The linking proper over the objects already read: picks the objects, checks
// for double definitions, places sections and COMMON symbols, records the
// relocations and resolves the program's static symbols.
void static_link_objects(BuildRecord* gen, StaticLink* link);
// The best definition of name among the linked objects (GLOBAL over WEAK over
// COMMON, then the first); false when none.
bool elf_obj_find_global(const StaticLink* link, const char* name, uint64_t* object, uint64_t* symbol);
// Where symbol k of object i gets its address from (a C library import for a
// symbol that nothing defines).
SymbolTarget elf_obj_symbol_target(BuildRecord* gen, StaticLink* link, uint64_t object, uint64_t k);
// The most bytes of code or data linking may reach.
uint64_t static_link_size_limit(const StaticLink* link);
// Whether pad and then size more bytes keep buf (the code or the data) within
// the limit; otherwise reports that object's `what` (a section or a symbol)
// would take the program past it.
bool static_link_room(BuildRecord* gen, const StaticLink* link, const ByteBuf* buf, uint64_t pad, uint64_t size,
                      const char* object, const char* what);
// Appends count zero bytes to the data.
void static_link_data_zeros(BuildRecord* gen, uint64_t count);

// Step 6: every relocation of every placed section of the linked objects,
// checked and recorded (with jump stubs and GOT slots as they need).
void static_link_relocations(BuildRecord* gen, StaticLink* link);
// A jump stub through the import slot (made once per import); its code offset.
int64_t static_link_import_stub(BuildRecord* gen, StaticLink* link, int32_t import_index);
// Frees the linker's lookups.
void static_link_index_free(StaticLinkIndex* index);
// Frees everything the record owns and leaves it zeroed.
void static_link_free(StaticLink* link);
