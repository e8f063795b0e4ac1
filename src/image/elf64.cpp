// The ELF64 writer: the three layouts of an x86-64 build (static executable,
// dynamically linked executable, freestanding image), each resolving the
// build's fixups at its own addresses before the file is written. The symbol
// table and the line information of the Linux layouts are elf64_debug.cpp's.
#include "image/elf64.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/hash.h"
#include "base/memory.h"
#include "codegen/backend.h"

// ---- little pieces -------------------------------------------------------------

static uint64_t round_up(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

static void append_u8(ByteBuf* buf, uint8_t value) { buf_append(buf, &value, 1); }

static void append_u16(ByteBuf* buf, uint16_t value) {
    uint8_t b[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    buf_append(buf, b, 2);
}

static void append_zeros(ByteBuf* buf, uint64_t count) {
    static const uint8_t zeros[64] = {};
    while (count) {
        uint64_t n = count < sizeof zeros ? count : sizeof zeros;
        buf_append(buf, zeros, n);
        count -= n;
    }
}

static void pad_buffer_to(ByteBuf* buf, uint64_t length) {
    if (buf->length < length) append_zeros(buf, length - buf->length);
}

enum : uint32_t { PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_PHDR = 6 };
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };

// The 64-byte ELF header of an x86-64 executable; the section fields stay 0
// until elf64_append_symbols_debug patches them.
static void append_elf_header(ByteBuf* buf, uint64_t entry, uint16_t program_headers) {
    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    buf_append(buf, ident, sizeof ident);
    append_u16(buf, 2);    // e_type: executable
    append_u16(buf, 62);   // e_machine: x86-64
    buf_append_u32(buf, 1);
    buf_append_u64(buf, entry);
    buf_append_u64(buf, 64);   // e_phoff
    buf_append_u64(buf, 0);    // e_shoff
    buf_append_u32(buf, 0);    // e_flags
    append_u16(buf, 64);       // e_ehsize
    append_u16(buf, 56);       // e_phentsize
    append_u16(buf, program_headers);
    append_u16(buf, 64);       // e_shentsize
    append_u16(buf, 0);        // e_shnum
    append_u16(buf, 0);        // e_shstrndx
}

static void append_program_header(ByteBuf* buf, uint32_t type, uint32_t flags, uint64_t offset, uint64_t address,
                                  uint64_t file_size, uint64_t memory_size, uint64_t align) {
    buf_append_u32(buf, type);
    buf_append_u32(buf, flags);
    buf_append_u64(buf, offset);
    buf_append_u64(buf, address);
    buf_append_u64(buf, address);
    buf_append_u64(buf, file_size);
    buf_append_u64(buf, memory_size);
    buf_append_u64(buf, align);
}

// ---- writing the file ------------------------------------------------------------

// Writes the loadable part (header buffer at 0, code, data, tail right after
// the data), then the symbols and line information; closes the file. False,
// with the partial file removed, when anything failed.
static bool write_executable(X64Gen* gen, const char* path, uint64_t entry_offset, const ByteBuf* header,
                             uint64_t code_address, uint64_t code_file_offset, uint64_t data_address,
                             uint64_t data_file_offset, const ByteBuf* tail) {
    FILE* file = fopen(path, "wb");
    if (!file) return false;
    FileOut out{file, 0, true};
    file_out_bytes(&out, header->data, header->length);
    file_out_pad_to(&out, code_file_offset);
    file_out_bytes(&out, gen->code.data, gen->code.length);
    file_out_pad_to(&out, data_file_offset);
    file_out_bytes(&out, gen->data.data, gen->data.length);
    file_out_bytes(&out, tail->data, tail->length);
    bool ok = out.ok && elf64_append_symbols_debug(gen, file, entry_offset, code_address, code_file_offset,
                                                   data_address, data_file_offset,
                                                   gen->data.length + tail->length);
    ok = fflush(file) == 0 && ok;
    ok = fclose(file) == 0 && ok;
    if (!ok) remove_partial_file(path);
    return ok;
}

// ---- static executable -------------------------------------------------------------

bool write_elf64_static(X64Gen* gen, const char* path, uint64_t entry_offset) {
    uint64_t code_length = gen->code.length;
    uint64_t data_length = gen->data.length;
    uint64_t data_file_offset = round_up(4096 + code_length, 4096);
    uint64_t data_address = ELF64_BASE + data_file_offset;
    x64_apply_fixups(gen, ELF64_STATIC_CODE, data_address);

    ByteBuf header{};
    append_elf_header(&header, ELF64_STATIC_CODE + entry_offset, 2);
    append_program_header(&header, PT_LOAD, PF_R | PF_X, 4096, ELF64_STATIC_CODE, code_length, code_length, 4096);
    append_program_header(&header, PT_LOAD, PF_R | PF_W, data_file_offset, data_address, data_length, data_length,
                          4096);
    ByteBuf tail{};
    bool ok = write_executable(gen, path, entry_offset, &header, ELF64_STATIC_CODE, 4096, data_address,
                               data_file_offset, &tail);
    buf_free(&header);
    return ok;
}

// ---- dynamically linked executable ----------------------------------------------

enum : int64_t {
    DT_NULL = 0, DT_NEEDED = 1, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_RELA = 7, DT_RELASZ = 8,
    DT_RELAENT = 9, DT_STRSZ = 10, DT_SYMENT = 11, DT_FLAGS = 30,
};
constexpr uint64_t DF_BIND_NOW = 8;
constexpr uint32_t R_X86_64_GLOB_DAT = 6;

static void append_dynamic(ByteBuf* buf, int64_t tag, uint64_t value) {
    buf_append_u64(buf, (uint64_t)tag);
    buf_append_u64(buf, value);
}

static void store_u32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

bool write_elf64_dynamic(X64Gen* gen, const char* path, uint64_t entry_offset) {
    const ImportTable* imports = &gen->imports;
    uint64_t n = imports->count;

    // .dynstr: a NUL, the distinct libraries in order of first use, then one
    // symbol name per import.
    ByteBuf dynstr{};
    append_u8(&dynstr, 0);
    NameIndex library_index{};
    uint64_t* library_offsets = (uint64_t*)xmalloc((size_t)(n ? n : 1) * sizeof(uint64_t));
    uint64_t library_count = 0;
    for (uint64_t k = 0; k < n; k++) {
        const char* library = imports->libraries[k];
        if (!name_index_add(&library_index, library, library_count)) continue;
        library_offsets[library_count++] = dynstr.length;
        buf_append(&dynstr, library, strlen(library) + 1);
    }
    name_index_free(&library_index);
    uint64_t* symbol_offsets = (uint64_t*)xmalloc((size_t)(n ? n : 1) * sizeof(uint64_t));
    for (uint64_t k = 0; k < n; k++) {
        symbol_offsets[k] = dynstr.length;
        buf_append(&dynstr, imports->symbols[k], strlen(imports->symbols[k]) + 1);
    }

    // The first, read-only segment from file offset 0: headers, interpreter,
    // .hash at 432, .dynsym, .dynstr, .rela.dyn up to E.
    uint64_t dynsym_offset = (4 * n + 455) & ~(uint64_t)7;
    uint64_t dynstr_offset = dynsym_offset + 24 * (n + 1);
    uint64_t rela_offset = round_up(dynstr_offset + dynstr.length, 8);
    uint64_t headers_end = rela_offset + 24 * n;
    uint64_t code_file_offset = round_up(headers_end, 4096);
    uint64_t code_length = gen->code.length;
    uint64_t data_file_offset = round_up(code_file_offset + code_length, 4096);
    uint64_t code_address = ELF64_BASE + code_file_offset;
    uint64_t data_address = ELF64_BASE + data_file_offset;

    // After the program's data: the global offset table, then the dynamic section.
    uint64_t got_offset = round_up(gen->data.length, 8);
    uint64_t dynamic_offset = got_offset + 8 * n;
    uint64_t dynamic_size = (library_count + 10) * 16;
    uint64_t loaded_data_length = dynamic_offset + dynamic_size;
    gen->got_address = data_address + got_offset;
    gen->import_slots_address = gen->got_address;

    // Import fields reach their slot RIP-relative; then everything else.
    for (uint64_t i = 0; i < gen->import_fixups.count; i++) {
        const Fixup* f = &gen->import_fixups.items[i];
        if (f->target < 0 || (uint64_t)f->target >= n) continue;
        if (f->position > code_length || code_length - f->position < 4) continue;
        uint64_t slot = got_offset + 8 * (uint64_t)f->target + (data_file_offset - code_file_offset);
        store_u32(gen->code.data + f->position, (uint32_t)(slot - f->position - 4));
    }
    x64_apply_fixups(gen, code_address, data_address);

    ByteBuf header{};
    append_elf_header(&header, code_address + entry_offset, 6);
    append_program_header(&header, PT_PHDR, PF_R, 64, ELF64_BASE + 64, 336, 336, 8);
    append_program_header(&header, PT_INTERP, PF_R, 400, ELF64_BASE + 400, 28, 28, 1);
    append_program_header(&header, PT_LOAD, PF_R, 0, ELF64_BASE, headers_end, headers_end, 4096);
    append_program_header(&header, PT_LOAD, PF_R | PF_X, code_file_offset, code_address, code_length, code_length,
                          4096);
    append_program_header(&header, PT_LOAD, PF_R | PF_W, data_file_offset, data_address, loaded_data_length,
                          loaded_data_length, 4096);
    append_program_header(&header, PT_DYNAMIC, PF_R | PF_W, data_file_offset + dynamic_offset,
                          data_address + dynamic_offset, dynamic_size, dynamic_size, 8);
    buf_append(&header, ELF64_INTERPRETER, strlen(ELF64_INTERPRETER) + 1);
    pad_buffer_to(&header, 432);

    // .hash: one bucket holding the chain 1, 2, ..., N.
    buf_append_u32(&header, 1);
    buf_append_u32(&header, (uint32_t)(n + 1));
    buf_append_u32(&header, n ? 1 : 0);
    buf_append_u32(&header, 0);
    for (uint64_t k = 1; k <= n; k++) buf_append_u32(&header, k < n ? (uint32_t)(k + 1) : 0);
    pad_buffer_to(&header, dynsym_offset);

    // .dynsym: the null symbol, then one undefined global function per import.
    append_zeros(&header, 24);
    for (uint64_t k = 0; k < n; k++) {
        buf_append_u32(&header, (uint32_t)symbol_offsets[k]);
        append_u8(&header, 0x12);
        append_u8(&header, 0);
        append_u16(&header, 0);
        buf_append_u64(&header, 0);
        buf_append_u64(&header, 0);
    }
    buf_append(&header, dynstr.data, dynstr.length);
    pad_buffer_to(&header, rela_offset);

    // .rela.dyn: slot k gets symbol k + 1, bound when the program is loaded.
    for (uint64_t k = 0; k < n; k++) {
        buf_append_u64(&header, gen->got_address + 8 * k);
        buf_append_u64(&header, ((k + 1) << 32) | R_X86_64_GLOB_DAT);
        buf_append_u64(&header, 0);
    }

    ByteBuf tail{};
    append_zeros(&tail, got_offset - gen->data.length + 8 * n);
    for (uint64_t l = 0; l < library_count; l++) append_dynamic(&tail, DT_NEEDED, library_offsets[l]);
    append_dynamic(&tail, DT_HASH, ELF64_HASH_ADDRESS);
    append_dynamic(&tail, DT_STRTAB, ELF64_BASE + dynstr_offset);
    append_dynamic(&tail, DT_SYMTAB, ELF64_BASE + dynsym_offset);
    append_dynamic(&tail, DT_STRSZ, dynstr.length);
    append_dynamic(&tail, DT_SYMENT, 24);
    append_dynamic(&tail, DT_RELA, ELF64_BASE + rela_offset);
    append_dynamic(&tail, DT_RELASZ, 24 * n);
    append_dynamic(&tail, DT_RELAENT, 24);
    append_dynamic(&tail, DT_FLAGS, DF_BIND_NOW);
    append_dynamic(&tail, DT_NULL, 0);

    bool ok = write_executable(gen, path, entry_offset, &header, code_address, code_file_offset, data_address,
                               data_file_offset, &tail);
    buf_free(&header);
    buf_free(&tail);
    buf_free(&dynstr);
    free(library_offsets);
    free(symbol_offsets);
    return ok;
}

// ---- freestanding image -----------------------------------------------------------

bool write_elf64_freestanding(X64Gen* gen, const char* path, uint64_t entry_offset) {
    uint64_t base = backend_base;
    uint64_t stack = backend_stack;
    uint64_t code_length = gen->code.length;
    uint64_t data_file_offset = round_up(128 + code_length, 4096);
    uint64_t image_size = round_up(data_file_offset + gen->data.length, 4096);
    // base + image + stack may reach 2^64 but not pass it (image_size >= 4096),
    // and the segment's memory size must be a 64-bit number.
    uint64_t room = UINT64_MAX - base;   // 2^64 - base - 1
    if (image_size - 1 > room || stack > room - (image_size - 1) || stack > UINT64_MAX - image_size) return false;
    gen->image_end = base + image_size;
    x64_apply_fixups(gen, base + 128, base + data_file_offset);

    ByteBuf header{};
    append_elf_header(&header, base + 128 + entry_offset, 1);
    append_program_header(&header, PT_LOAD, PF_R | PF_W | PF_X, 0, base, data_file_offset + gen->data.length,
                          image_size + stack, 4096);
    append_zeros(&header, 8);
    bool ok = write_image(path, &header, 128, &gen->code, data_file_offset, &gen->data);
    buf_free(&header);
    return ok;
}
