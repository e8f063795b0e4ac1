// Small x86-64 programs assembled by hand around the runtime routines, for the
// runtime and start-up tests: a code-generator context prepared the way the
// program builder prepares it, hand-written functions in the language's own
// convention, fixups resolved for a fixed layout, a minimal static ELF64
// executable, running it, and objdump's view of the code.
//
// The programs are native x86-64 executables; the 32-bit and ARM64 builds of
// the tests run under qemu-user and start them through the shell all the same.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/memory.h"
#include "codegen/backend.h"
#include "codegen/program_builder.h"
#include "x64/x64.h"
#include "check/layout.h"
#include "front/ast.h"
#include "../layout/fixture.h"
#include "run_limit.h"

namespace x64prog {

constexpr uint64_t CODE_ADDRESS = 0x401000;   // file offset 0x1000
constexpr uint64_t DATA_BASE = 0x10000000;    // plus the data's file offset

inline void emit(X64Gen* g, std::initializer_list<int> bytes) {
    for (int b : bytes) buf_emit_bytes(&g->code, 1, b);
}
inline void emit_u32(X64Gen* g, uint32_t v) { buf_append_u32(&g->code, v); }
inline void emit_u64(X64Gen* g, uint64_t v) { buf_append_u64(&g->code, v); }

// lea reg, [rip + data offset].
inline void lea_data(X64Gen* g, int reg, int64_t offset) {
    x64_emit_rm(g, 0, true, false, 0x8D, 1, reg, x64_rip_operand(offset, 0), 0);
}
// reg = the 64-bit word at a data offset.
inline void load_data(X64Gen* g, int reg, int64_t offset) {
    x64_emit_rm(g, 0, true, false, 0x8B, 1, reg, x64_rip_operand(offset, 0), 0);
}
inline void mov_edi(X64Gen* g, uint32_t v) { emit(g, {0xBF}); emit_u32(g, v); }
inline void mov_edx(X64Gen* g, uint32_t v) { emit(g, {0xBA}); emit_u32(g, v); }
// rax = gs:[disp].
inline void load_gs_rax(X64Gen* g, int32_t disp) {
    emit(g, {0x65, 0x48, 0x8B, 0x04, 0x25});
    emit_u32(g, (uint32_t)disp);
}

// A context prepared as the program builder prepares it for one target, with
// own functions of the given names (their code is written by the test).
struct Build {
    X64Gen gen{};
    DeclList decls{};
    std::vector<std::string> names;

    Build(uint32_t target, std::vector<std::string> function_names) : names(std::move(function_names)) {
        decl_list_init(&decls);
        layout_cache_reset();
        gen.target = target;
        gen.decls = &decls;
        gen.exit_import = -1;
        const TargetBuild defaults = {};   // the default image base and stack size
        build_take_settings(&gen, &defaults);
        zeros(120);
        gen.block_size = x64_block_size(0);
        gen.block_offset = 120;
        gen.chain_offset = 136;
        zeros(gen.block_size);
        align8();
        gen.tls_slot_offset = gen.data.length;
        zeros(8);
        align8();
        gen.boot_offset = gen.data.length;
        zeros(16);
        if (target == 1)
            for (int i = 0; i < X64_KERNEL32_IMPORT_COUNT; i++) x64_import(&gen, "KERNEL32.dll", kernel32_imports[i]);
        gen.func_count = (int32_t)names.size();
        gen.func_names = (const char**)xcalloc(names.size() + 1, sizeof(const char*));
        gen.func_entry = (uint64_t*)xcalloc(names.size() + 1, sizeof(uint64_t));
        gen.func_callback_entry = (uint64_t*)xcalloc(names.size() + 1, sizeof(uint64_t));
        for (size_t i = 0; i < names.size(); i++) gen.func_names[i] = names[i].c_str();
    }
    ~Build() {
        x64_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
    }

    void zeros(uint64_t n) {
        static const uint8_t z[256] = {0};
        while (n) {
            uint64_t k = n < 256 ? n : 256;
            buf_append(&gen.data, z, k);
            n -= k;
        }
    }
    void align8() { zeros((8 - gen.data.length % 8) % 8); }
    int64_t text(const std::string& s) {
        align8();
        int64_t at = (int64_t)gen.data.length;
        buf_append(&gen.data, s.data(), s.size() + 1);
        return at;
    }
    // The own function of that name starts here.
    void begin(const std::string& name) {
        int32_t index = x64_function_index(&gen, name.c_str());
        ASSERT_GE(index, 0) << name;
        gen.func_entry[index] = gen.code.length;
    }
    int32_t index(const std::string& name) { return x64_function_index(&gen, name.c_str()); }
    // A function declaration for wrappers, from "name(a: i8, b: str): f64".
    Decl* function(const std::string& name, const std::vector<std::string>& params, const char* result) {
        Param* list = (Param*)xcalloc(params.size() + 1, sizeof(Param));
        for (size_t i = 0; i < params.size(); i++) {
            list[i].name = xstrdup(("p" + std::to_string(i)).c_str());
            list[i].type = fixture::type(params[i].c_str());
        }
        Decl* d = decl_fn(name.c_str(), list, params.size(), result ? fixture::type(result) : type_inferred(0, 0),
                          nullptr, nullptr, 0, 0, 0);
        decl_list_push(&decls, d);
        return d;
    }
};

// ---- resolving and writing -------------------------------------------------------

inline void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

struct Layout {
    uint64_t code_address;
    uint64_t data_file_offset;
    uint64_t data_address;
    uint64_t image_end;   // freestanding: the stack lies above it
};

inline uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

inline Layout layout_of(const X64Gen& g) {
    Layout l;
    l.code_address = CODE_ADDRESS;
    l.data_file_offset = 0x1000 + round_up(g.code.length, 0x1000);
    l.data_address = DATA_BASE + l.data_file_offset;
    l.image_end = l.data_address + round_up(g.data.length, 0x1000);
    return l;
}

// Resolves call and data fixups as the program builder does; there must be
// no import fixups.
inline void resolve(X64Gen* g, const Layout& l) {
    EXPECT_EQ(g->import_fixups.count, 0u);
    for (uint64_t i = 0; i < g->call_fixups.count; i++) {
        const Fixup& f = g->call_fixups.items[i];
        uint64_t target = g->func_entry[f.target & ~X64_FAST_ENTRY_BIT];
        EXPECT_NE(target, 0u) << "a call of function " << f.target << " that has no code";
        put32(g->code.data + f.position, (uint32_t)(target - f.position - 4));
    }
    for (uint64_t i = 0; i < g->data_fixups.count; i++) {
        const Fixup& f = g->data_fixups.items[i];
        uint64_t address = f.target == X64_DATA_END ? l.data_address + g->data.length
                           : f.target >= X64_IMAGE_END_BASE ? l.image_end + (uint64_t)(f.target - X64_IMAGE_END_BASE)
                                                            : l.data_address + (uint64_t)f.target;
        put32(g->code.data + f.position, (uint32_t)(address - (l.code_address + f.position + 4)));
    }
}

inline void put_u16(std::vector<uint8_t>& v, uint64_t at, uint16_t x) {
    for (int i = 0; i < 2; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}
inline void put_u32(std::vector<uint8_t>& v, uint64_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}
inline void put_u64(std::vector<uint8_t>& v, uint64_t at, uint64_t x) {
    for (int i = 0; i < 8; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}

// A static ELF64 executable: the code (read, execute) and the data (read,
// write, with extra zeroed bytes in memory) as two PT_LOAD segments.
inline std::vector<uint8_t> elf_image(const X64Gen& g, const Layout& l, uint64_t entry, uint64_t extra_memory) {
    std::vector<uint8_t> f(l.data_file_offset + g.data.length, 0);
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    memcpy(f.data(), ident, 16);
    put_u16(f, 16, 2);          // ET_EXEC
    put_u16(f, 18, 62);         // EM_X86_64
    put_u32(f, 20, 1);
    put_u64(f, 24, l.code_address + entry);
    put_u64(f, 32, 64);         // program headers
    put_u16(f, 52, 64);
    put_u16(f, 54, 56);
    put_u16(f, 56, 2);
    put_u16(f, 58, 64);
    struct Segment { uint32_t flags; uint64_t offset, address, file_size, memory_size; };
    const Segment segments[2] = {
        {5, 0x1000, l.code_address, g.code.length, g.code.length},
        {6, l.data_file_offset, l.data_address, g.data.length, g.data.length + extra_memory},
    };
    for (int i = 0; i < 2; i++) {
        uint64_t p = 64 + 56 * (uint64_t)i;
        put_u32(f, p, 1);       // PT_LOAD
        put_u32(f, p + 4, segments[i].flags);
        put_u64(f, p + 8, segments[i].offset);
        put_u64(f, p + 16, segments[i].address);
        put_u64(f, p + 24, segments[i].address);
        put_u64(f, p + 32, segments[i].file_size);
        put_u64(f, p + 40, segments[i].memory_size);
        put_u64(f, p + 48, 0x1000);
    }
    memcpy(f.data() + 0x1000, g.code.data, (size_t)g.code.length);
    if (g.data.length) memcpy(f.data() + l.data_file_offset, g.data.data, (size_t)g.data.length);
    return f;
}

struct Outcome {
    std::string out;
    std::string err;
    int status;   // the exit status, or 128 + the signal
};

inline std::string read_file(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    fclose(f);
    return s;
}

inline std::string temp_path(const char* stem) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/corvc-%s-XXXXXX", stem);
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    return path;
}

// Writes the image, runs it through the shell (after shell_prefix, such as
// "ulimit -s 256;"), and removes it.
inline Outcome run_image(const std::vector<uint8_t>& image, const std::string& shell_prefix = "",
                     const std::string& arguments = "") {
    Outcome r{"", "", -1};
    std::string program = temp_path("x64prog"), out = program + ".out", err = program + ".err";
    FILE* f = fopen(program.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return r;
    EXPECT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
    fclose(f);
    chmod(program.c_str(), 0755);
    std::string command = run_limited(shell_prefix + " exec " + program + " " + arguments) + " >" + out + " 2>" + err;
    auto started = run_limit_start();
    int status = system(command.c_str());
    run_limit_check(status, started, command);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    remove(program.c_str());
    remove(out.c_str());
    remove(err.c_str());
    return r;
}

// Resolves, writes and runs a Linux program whose entry is at entry.
inline Outcome run_program(Build& b, uint64_t entry, const std::string& shell_prefix = "",
                       const std::string& arguments = "") {
    EXPECT_FALSE(b.gen.failed) << b.gen.error_text;
    Layout l = layout_of(b.gen);
    resolve(&b.gen, l);
    return run_image(elf_image(b.gen, l, entry, 0), shell_prefix, arguments);
}

// ---- objdump ---------------------------------------------------------------------------

struct Insn {
    uint64_t offset;
    std::string bytes;   // "48 8d 05 00 00 00 00"
    std::string text;    // blanks collapsed
};

// Every instruction of the code, decoded by objdump (Intel syntax).
inline std::vector<Insn> disassemble(const uint8_t* bytes, uint64_t count) {
    std::vector<Insn> out;
    std::string path = temp_path("x64rt-dis");
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return out;
    fwrite(bytes, 1, (size_t)count, f);
    fclose(f);
    std::string command = "objdump -D -z -b binary -m i386:x86-64 -M intel " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return out;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t colon = s.find(":\t");
        if (colon == std::string::npos) continue;
        std::string offset = s.substr(0, colon);
        offset.erase(0, offset.find_first_not_of(' '));
        if (offset.empty() || offset.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        std::string rest = s.substr(colon + 2);
        size_t tab = rest.find('\t');
        std::string byte_text = tab == std::string::npos ? rest : rest.substr(0, tab);
        while (!byte_text.empty() && byte_text.back() == ' ') byte_text.pop_back();
        if (tab == std::string::npos) {
            if (!out.empty()) out.back().bytes += " " + byte_text;
            continue;
        }
        std::string text;
        for (char ch : rest.substr(tab + 1)) {
            if (ch == ' ' || ch == '\t') {
                if (!text.empty() && text.back() != ' ') text += ' ';
            } else {
                text += ch;
            }
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out.push_back(Insn{strtoull(offset.c_str(), nullptr, 16), byte_text, text});
    }
    EXPECT_EQ(pclose(pipe), 0) << "objdump failed";
    remove(path.c_str());
    return out;
}

// The code's bytes from start to end as "48 8D 05 ..." (upper case).
inline std::string hex_bytes(const X64Gen& g, uint64_t start, uint64_t end) {
    std::string s;
    char b[4];
    for (uint64_t i = start; i < end && i < g.code.length; i++) {
        snprintf(b, sizeof b, i == start ? "%02X" : " %02X", g.code.data[i]);
        s += b;
    }
    return s;
}

}  // namespace x64prog
