// The ELF64 writer against the real world: small hand-made x86-64 programs are
// written as static, dynamically linked and freestanding files, then run on
// this machine, read by readelf, llvm-dwarfdump, addr2line and gdb, and parsed
// here byte by byte against the layouts.
//
// The tools and the programs are started through popen, which works the same
// when this test runs under qemu-user (the 32-bit and ARM64 builds). Set
// CORVC_TEST_KEEP to keep the written files (to compare the hosts' output).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "codegen/backend.h"
#include "image/elf64.h"
#include "x64/x64.h"
#include "run_limit.h"

namespace {

// The writers as the x86-64 program builder calls them.
bool write_elf64_static(X64Gen* gen, const char* path, uint64_t entry) {
    ImageProgram program;
    x64_image_program(gen, entry, &program);
    return ::write_elf64_static(&program, path);
}

bool write_elf64_dynamic(X64Gen* gen, const char* path, uint64_t entry) {
    ImageProgram program;
    x64_image_program(gen, entry, &program);
    return ::write_elf64_dynamic(&program, path);
}

bool write_elf64_freestanding(X64Gen* gen, const char* path, uint64_t entry) {
    ImageProgram program;
    x64_image_program(gen, entry, &program);
    return ::write_elf64_freestanding(&program, path);
}

// ---- files, processes and bytes -----------------------------------------------------

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A fresh folder for one test's files, removed with them at the end unless
// CORVC_TEST_KEEP is set.
struct TempDir {
    std::string path;
    std::vector<std::string> files;
    TempDir() {
        const char* keep = getenv("CORVC_TEST_KEEP");
        if (keep && *keep) {
            path = keep;
            mkdir(path.c_str(), 0755);
            return;
        }
        char name[] = "/tmp/corvc-elf64-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() {
        const char* keep = getenv("CORVC_TEST_KEEP");
        if (keep && *keep) return;
        for (const std::string& f : files) remove(f.c_str());
        rmdir(path.c_str());
    }
    std::string file(const char* name) {
        files.push_back(path + "/" + name);
        return files.back();
    }
};

struct Outcome {
    std::string out;
    int status;   // exit status, or 128 + signal, or -1 when it could not be started
};

// Runs a shell command; standard error is kept apart unless the command joins it.
Outcome run(const std::string& command) {
    Outcome r{"", -1};
    auto started = run_limit_start();
    FILE* pipe = popen(run_limited(command).c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    int status = pclose(pipe);
    run_limit_check(status, started, command);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return r;
}

// Runs a written program (the driver, not the writer, makes outputs executable).
Outcome execute(const std::string& path) {
    EXPECT_EQ(chmod(path.c_str(), 0755), 0) << path;
    return run("'" + path + "'");
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return bytes;
    uint8_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

uint64_t le(const std::vector<uint8_t>& b, uint64_t at, int size) {
    uint64_t value = 0;
    if (at + (uint64_t)size > b.size()) {
        ADD_FAILURE() << "read past the end of the file at " << at;
        return 0;
    }
    for (int i = size - 1; i >= 0; i--) value = value << 8 | b[at + (uint64_t)i];
    return value;
}

struct ProgramHeader {
    uint32_t type, flags;
    uint64_t offset, address, physical, file_size, memory_size, align;
};

ProgramHeader program_header(const std::vector<uint8_t>& b, int index) {
    uint64_t at = 64 + 56 * (uint64_t)index;
    return ProgramHeader{(uint32_t)le(b, at, 4),      (uint32_t)le(b, at + 4, 4), le(b, at + 8, 8),
                         le(b, at + 16, 8),           le(b, at + 24, 8),          le(b, at + 32, 8),
                         le(b, at + 40, 8),           le(b, at + 48, 8)};
}

void expect_program_header(const std::vector<uint8_t>& b, int index, const ProgramHeader& want) {
    ProgramHeader got = program_header(b, index);
    SCOPED_TRACE(fmt("program header %d", index));
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.offset, want.offset);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.physical, want.address);
    EXPECT_EQ(got.file_size, want.file_size);
    EXPECT_EQ(got.memory_size, want.memory_size);
    EXPECT_EQ(got.align, want.align);
}

// The common ELF header fields: identity, executable, x86-64, entry, program headers.
void expect_elf_header(const std::vector<uint8_t>& b, uint64_t entry, int program_headers) {
    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_GE(b.size(), 64u);
    EXPECT_EQ(memcmp(b.data(), ident, 16), 0);
    EXPECT_EQ(le(b, 16, 2), 2u);
    EXPECT_EQ(le(b, 18, 2), 62u);
    EXPECT_EQ(le(b, 20, 4), 1u);
    EXPECT_EQ(le(b, 24, 8), entry);
    EXPECT_EQ(le(b, 32, 8), 64u);
    EXPECT_EQ(le(b, 48, 4), 0u);
    EXPECT_EQ(le(b, 52, 2), 64u);
    EXPECT_EQ(le(b, 54, 2), 56u);
    EXPECT_EQ(le(b, 56, 2), (uint64_t)program_headers);
    EXPECT_EQ(le(b, 58, 2), 64u);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- what the tools say ---------------------------------------------------------------

struct Symbol {
    uint64_t value, size;
    std::string name;
};

// The FUNC symbols of .symtab as readelf lists them (all GLOBAL, in section 1).
std::vector<Symbol> readelf_symbols(const std::string& path) {
    std::vector<Symbol> symbols;
    Outcome r = run("readelf -sW '" + path + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        unsigned long long value, size;
        char type[32], bind[32], vis[32], ndx[32], name[256];
        if (sscanf(line.c_str(), " %*d: %llx %llu %31s %31s %31s %31s %255s", &value, &size, type, bind, vis, ndx,
                   name) != 7)
            continue;
        EXPECT_STREQ(type, "FUNC") << line;
        EXPECT_STREQ(bind, "GLOBAL") << line;
        EXPECT_STREQ(ndx, "1") << line;
        symbols.push_back(Symbol{value, size, name});
    }
    return symbols;
}

struct Row {
    uint64_t address;
    int line;
    int file;
    bool end;
};

bool operator==(const Row& a, const Row& b) {
    return a.address == b.address && a.line == b.line && a.file == b.file && a.end == b.end;
}

std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << fmt("{0x%llx, line %d, file %d%s}", (unsigned long long)r.address, r.line, r.file,
                      r.end ? ", end" : "");
}

// The rows of the line table as llvm-dwarfdump decodes them, and the file names.
struct LineTable {
    std::vector<Row> rows;
    std::vector<std::string> files;
};

LineTable dwarfdump_lines(const std::string& path) {
    LineTable table;
    Outcome r = run("llvm-dwarfdump --debug-line '" + path + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        unsigned long long address;
        int row_line, column, file;
        if (sscanf(line.c_str(), "0x%llx %d %d %d", &address, &row_line, &column, &file) == 4)
            table.rows.push_back(Row{address, row_line, file, contains(line, "end_sequence")});
        size_t name = line.find("name: \"");
        if (name != std::string::npos) {
            std::string rest = line.substr(name + 7);
            table.files.push_back(rest.substr(0, rest.rfind('"')));
        }
    }
    return table;
}

void expect_dwarf_verifies(const std::string& path) {
    Outcome r = run("llvm-dwarfdump --verify '" + path + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "No errors.")) << r.out;
}

// readelf reads the whole file; it complains of nothing but the one allowed
// message (the dynamic layout has a PT_DYNAMIC segment but, with its nine
// fixed section headers, no .dynamic section).
std::string readelf_all(const std::string& path, const char* options, const char* allowed = nullptr) {
    Outcome r = run(std::string("readelf ") + options + " '" + path + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string rest = r.out;
    if (allowed)
        for (size_t at; (at = rest.find(allowed)) != std::string::npos;) rest.erase(at, strlen(allowed));
    EXPECT_FALSE(contains(rest, "Warning")) << r.out;
    EXPECT_FALSE(contains(rest, "Error")) << r.out;
    return r.out;
}

// ---- machine code ------------------------------------------------------------------------

void emit(X64Gen* g, std::initializer_list<int> bytes) {
    for (int b : bytes) {
        uint8_t byte = (uint8_t)b;
        buf_append(&g->code, &byte, 1);
    }
}

// opcode bytes, then a RIP-relative field reaching a data offset.
void emit_data_ref(X64Gen* g, std::initializer_list<int> opcode, int64_t data_offset) {
    emit(g, opcode);
    x64_emit_data_address(g, data_offset);
}

void emit_nops(X64Gen* g, int count) {
    for (int i = 0; i < count; i++) emit(g, {0x90});
}

void emit_exit(X64Gen* g, int status) {
    x64_emit_mov_imm(g, X64_RDI, status);
    x64_emit_mov_imm(g, X64_RAX, 60);
    emit(g, {0x0F, 0x05});
}

// "call rel32" to a code offset already emitted.
void emit_call_to(X64Gen* g, uint64_t target) {
    emit(g, {0xE8});
    buf_append_u32(&g->code, (uint32_t)(target - (g->code.length + 4)));
}

void set_functions(X64Gen* g, std::initializer_list<const char*> names) {
    g->func_count = (int32_t)names.size();
    g->func_names = (const char**)calloc(names.size() + 1, sizeof(const char*));
    g->func_entry = (uint64_t*)calloc(names.size() + 1, sizeof(uint64_t));
    g->fast_offsets = (int64_t*)calloc(names.size() + 1, sizeof(int64_t));
    g->func_reached = (uint8_t*)calloc(names.size() + 1, 1);
    int i = 0;
    for (const char* name : names) g->func_names[i++] = name;
}

void append_data(X64Gen* g, const char* text) { buf_append(&g->data, text, strlen(text)); }

// ---- a static program with functions, data references and lines ---------------------------

// The runtime routine "say" at offset 0 writes rdx bytes at rsi; greet writes
// "hello, "; tail (called through its fast entry, its ordinary entry traps)
// writes the rest of the data, whose length comes from the data-end reference;
// _start calls both and exits with 3. Lines come from two files, with a switch
// back, two entries at one address and one entry that goes backwards. An end
// follows each function's code: the padding after greet, the code after the
// ends and the start-up code before _start's first line have no line.
struct HelloProgram {
    X64Gen g{};
    uint64_t say = 0, greet = 0, greet_end = 0, tail = 0, tail_fast = 0, unused = 0, entry = 0, top = 0;

    HelloProgram() {
        set_functions(&g, {"greet", "tail", "unused", "never"});
        emit_nops(&g, 16);
        say = g.code.length;   // corvc_runtime covers it
        emit(&g, {0xB8, 1, 0, 0, 0, 0xBF, 1, 0, 0, 0, 0x0F, 0x05, 0xC3});
        emit_nops(&g, 3);

        greet = g.code.length;
        x64_line_add(&g, g.code.length, "main.cv", 10);
        emit_data_ref(&g, {0x48, 0x8D, 0x35}, 16);   // lea rsi, "hello, "
        x64_line_add(&g, g.code.length, "main.cv", 11);
        x64_emit_mov_imm(&g, X64_RDX, 7);
        emit_call_to(&g, say);
        emit(&g, {0xC3});
        greet_end = g.code.length;
        line_list_end(&g.lines, greet_end);
        emit_nops(&g, 150);   // advances of more than one LEB128 byte

        tail = g.code.length;
        emit(&g, {0x0F, 0x0B});   // ud2: only the fast entry may be called
        tail_fast = g.code.length;
        x64_line_add(&g, g.code.length, "lib.cvh", 300);
        emit_data_ref(&g, {0x48, 0x8D, 0x35}, 23);               // lea rsi, "world\n"
        emit_data_ref(&g, {0x48, 0x8D, 0x15}, X64_DATA_END);     // lea rdx, end of data
        x64_line_add(&g, g.code.length, "lib.cvh", 4);
        x64_line_add(&g, g.code.length, "lib.cvh", 5);           // same address: a row of its own
        emit(&g, {0x48, 0x29, 0xF2});                            // sub rdx, rsi
        x64_line_add(&g, tail_fast, "main.cv", 99);              // backwards: switches the file, no row
        x64_line_add(&g, g.code.length, "lib.cvh", 6);
        emit_call_to(&g, say);
        emit(&g, {0xC3});
        line_list_end(&g.lines, g.code.length);

        unused = g.code.length;   // compiled but not reached: no symbol
        x64_line_add(&g, g.code.length, "lib.cvh", 9);   // its sequence starts at file 1 again
        emit(&g, {0xC3});
        line_list_end(&g.lines, g.code.length);

        entry = g.code.length;
        emit(&g, {0x31, 0xED});   // xor ebp, ebp: start-up code
        top = g.code.length;
        x64_line_add(&g, g.code.length, "main.cv", 20);
        x64_emit_call_function(&g, 0);
        x64_emit_call_function(&g, 1 | X64_FAST_ENTRY_BIT);
        x64_line_add(&g, g.code.length, "main.cv", 21);
        emit_exit(&g, 3);

        g.func_entry[0] = greet;
        g.func_entry[1] = tail;
        g.fast_offsets[1] = (int64_t)tail_fast;
        g.func_entry[2] = unused;
        g.func_reached[0] = g.func_reached[1] = 1;
        g.func_reached[3] = 1;   // reached, but its offset is 0: not compiled, no symbol
        buf_append(&g.data, "0123456789abcdef", 16);
        append_data(&g, "hello, world\n");
    }
    ~HelloProgram() { x64_gen_free(&g); }
};

TEST(Elf64Static, RunsWithItsLayoutSymbolsAndLines) {
    TempDir dir;
    std::string path = dir.file("hello");
    HelloProgram p;
    p.g.main_source = "main.cv";
    ASSERT_TRUE(write_elf64_static(&p.g, path.c_str(), p.entry));

    Outcome r = execute(path);
    EXPECT_EQ(r.out, "hello, world\n");
    EXPECT_EQ(r.status, 3);

    // Code at 4096 (0x401000), data at the next multiple of 4096 after it.
    std::vector<uint8_t> b = read_bytes(path);
    uint64_t code_length = p.g.code.length, data_length = p.g.data.length;
    ASSERT_LT(code_length, 4096u);
    expect_elf_header(b, 0x401000 + p.entry, 2);
    expect_program_header(b, 0, {1, 5, 4096, 0x401000, 0, code_length, code_length, 4096});
    expect_program_header(b, 1, {1, 6, 8192, 0x402000, 0, data_length, data_length, 4096});
    for (uint64_t i = 64 + 2 * 56; i < 4096; i++) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(memcmp(b.data() + 4096, p.g.code.data, code_length), 0);
    EXPECT_EQ(memcmp(b.data() + 8192, "0123456789abcdefhello, world\n", data_length), 0);
    // Symbols, DWARF and section headers follow at multiples of 8.
    uint64_t section_headers = le(b, 40, 8);
    EXPECT_EQ(section_headers % 8, 0u);
    EXPECT_GT(section_headers, 8192 + data_length);
    EXPECT_EQ(section_headers + 9 * 64, b.size());
    EXPECT_EQ(le(b, 60, 2), 9u);
    EXPECT_EQ(le(b, 62, 2), 5u);

    std::string sections = readelf_all(path, "-hlSW");
    EXPECT_TRUE(contains(sections, "Entry point address:               0x" + fmt("%llx", 0x401000ull + p.entry)))
        << sections;
    EXPECT_FALSE(contains(sections, "INTERP")) << sections;
    for (const char* name : {".text", ".data", ".symtab", ".strtab", ".shstrtab", ".debug_line", ".debug_info",
                             ".debug_abbrev"})
        EXPECT_TRUE(contains(sections, name)) << name;

    // Sorted by address, each reaching the next; the last one the end of the code.
    std::vector<Symbol> symbols = readelf_symbols(path);
    uint64_t code = 0x401000, end = code + code_length;
    std::vector<std::string> names;
    for (const Symbol& s : symbols) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"corvc_runtime", "greet", "tail", "_start"}));
    if (symbols.size() == 4) {
        EXPECT_EQ(symbols[0].value, code);
        EXPECT_EQ(symbols[0].size, p.greet);
        EXPECT_EQ(symbols[1].value, code + p.greet);
        EXPECT_EQ(symbols[1].size, p.tail - p.greet);
        EXPECT_EQ(symbols[2].value, code + p.tail);
        EXPECT_EQ(symbols[2].size, p.entry - p.tail);
        EXPECT_EQ(symbols[3].value, code + p.entry);
        EXPECT_EQ(symbols[3].size, end - (code + p.entry));
    }

    expect_dwarf_verifies(path);
    LineTable lines = dwarfdump_lines(path);
    EXPECT_EQ(lines.files, (std::vector<std::string>{"main.cv", "lib.cvh"}));
    uint64_t sub = p.tail_fast + 14;   // after the two lea
    std::vector<Row> want = {
        {code + p.greet, 10, 1, false},  {code + p.greet + 7, 11, 1, false}, {code + p.greet_end, 11, 1, true},
        {code + p.tail_fast, 300, 2, false}, {code + sub, 4, 2, false},      {code + sub, 5, 2, false},
        {code + sub + 3, 6, 2, false},   {code + p.unused, 6, 2, true},
        {code + p.unused, 9, 2, false},  {code + p.unused + 1, 9, 2, true},
        {code + p.top, 20, 1, false},    {code + p.top + 10, 21, 1, false}, {end, 21, 1, true},
    };
    EXPECT_EQ(lines.rows, want);

    Outcome info = run("llvm-dwarfdump --debug-info '" + path + "' 2>&1");
    EXPECT_TRUE(contains(info.out, "DW_AT_producer\t(\"corvc (Corvane)\")")) << info.out;
    EXPECT_TRUE(contains(info.out, "DW_AT_name\t(\"main.cv\")")) << info.out;
    EXPECT_TRUE(contains(info.out, fmt("DW_AT_low_pc\t(0x%016llx)", (unsigned long long)code))) << info.out;

    // addr2line and gdb find the places; the runtime, greet's padding and the
    // start-up code have none.
    Outcome where = run(fmt("addr2line -e '%s' 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx", path.c_str(),
                            (unsigned long long)(code + sub + 3), (unsigned long long)(code + p.greet + 8),
                            (unsigned long long)(code + p.say), (unsigned long long)(code + p.greet_end),
                            (unsigned long long)(code + p.unused - 1), (unsigned long long)(code + p.entry)));
    EXPECT_EQ(where.out, "lib.cvh:6\nmain.cv:11\n??:?\n??:?\nlib.cvh:6\n??:?\n");
    // gdb stops there, and the caller is found by its line too.
    Outcome gdb = run("gdb -nx -batch -ex 'break lib.cvh:6' -ex 'info line main.cv:20' -ex run -ex bt '" + path +
                      "' 2>&1");
    EXPECT_TRUE(contains(gdb.out, fmt("Breakpoint 1 at 0x%llx: file lib.cvh, line 6.",
                                      (unsigned long long)(code + sub + 3))))
        << gdb.out;
    EXPECT_TRUE(contains(gdb.out, fmt("Line 20 of \"main.cv\" starts at address 0x%llx <_start+%llu>",
                                      (unsigned long long)(code + p.top), (unsigned long long)(p.top - p.entry))))
        << gdb.out;
    EXPECT_TRUE(contains(gdb.out, "Breakpoint 1, tail () at lib.cvh:6")) << gdb.out;
    EXPECT_TRUE(contains(gdb.out, fmt("#1  0x%016llx in _start () at main.cv:20",
                                      (unsigned long long)(code + p.top + 10))))
        << gdb.out;
}

// ---- the line table's edges ----------------------------------------------------------------

// A static program of one exit, with the given line entries.
struct ExitProgram {
    X64Gen g{};
    uint64_t entry;
    explicit ExitProgram(int status, int nops = 0) {
        emit_nops(&g, nops);
        entry = g.code.length;
        emit_exit(&g, status);
    }
    ~ExitProgram() { x64_gen_free(&g); }
};

TEST(Elf64Debug, AProgramWithoutLinesHasTheRuntimeAndStartSymbolsAndAnEmptyLineTable) {
    TempDir dir;
    struct Case { const char* main_source; const char* name; };
    for (const Case& c : {Case{"/src/empty.cv", "/src/empty.cv"}, Case{nullptr, "program.cv"}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.main_source ? "empty-main" : "empty-none");
        ExitProgram p(0, 5);
        p.g.main_source = c.main_source;
        ASSERT_TRUE(write_elf64_static(&p.g, path.c_str(), p.entry));
        EXPECT_EQ(execute(path).status, 0);
        std::vector<Symbol> symbols = readelf_symbols(path);
        ASSERT_EQ(symbols.size(), 2u);
        EXPECT_EQ(symbols[0].name, "corvc_runtime");
        EXPECT_EQ(symbols[0].size, 5u);
        EXPECT_EQ(symbols[1].name, "_start");
        EXPECT_EQ(symbols[1].value, 0x401005u);
        expect_dwarf_verifies(path);
        LineTable lines = dwarfdump_lines(path);
        EXPECT_TRUE(lines.files.empty());
        EXPECT_TRUE(lines.rows.empty());
        Outcome info = run("llvm-dwarfdump --debug-info '" + path + "' 2>&1");
        EXPECT_TRUE(contains(info.out, fmt("DW_AT_name\t(\"%s\")", c.name))) << info.out;
    }
}

TEST(Elf64Debug, AnEndClosesItsSequenceAndNothingOpensBehindIt) {
    TempDir dir;
    std::string path = dir.file("ends");
    ExitProgram p(0, 40);
    uint64_t code = 0x401000, end = code + p.g.code.length;
    line_list_add(&p.g.lines, 0, nullptr, 0);      // an end with nothing open
    line_list_add(&p.g.lines, 2, "a.cv", 5);
    line_list_add(&p.g.lines, 6, "a.cv", 6);
    line_list_add(&p.g.lines, 10, nullptr, 0);
    line_list_add(&p.g.lines, 12, nullptr, 0);     // a second end
    line_list_add(&p.g.lines, 8, "a.cv", 7);       // inside the closed sequence: dropped
    line_list_add(&p.g.lines, 20, "b.cv", 1);      // file and line start again at 1
    line_list_add(&p.g.lines, 5000, nullptr, 0);   // past the code: ends at its end
    line_list_add(&p.g.lines, 30, "a.cv", 3);      // behind that end: dropped
    ASSERT_TRUE(write_elf64_static(&p.g, path.c_str(), p.entry));

    expect_dwarf_verifies(path);
    readelf_all(path, "--debug-dump=decodedline");
    LineTable lines = dwarfdump_lines(path);
    EXPECT_EQ(lines.files, (std::vector<std::string>{"a.cv", "b.cv"}));
    std::vector<Row> want = {{code + 2, 5, 1, false}, {code + 6, 6, 1, false}, {code + 10, 6, 1, true},
                             {code + 20, 1, 2, false}, {end, 1, 2, true}};
    EXPECT_EQ(lines.rows, want);
}

TEST(Elf64Debug, FilesBeyondTheTablesRoomGetLineZero) {
    TempDir dir;
    std::string path = dir.file("many-files");
    ExitProgram p(0, 600);
    std::vector<std::string> names;
    for (int i = 0; i < 515; i++) names.push_back(fmt("f%03d.cv", i));
    for (int i = 0; i < 515; i++) x64_line_add(&p.g, (uint64_t)i, names[(size_t)i].c_str(), i + 1);
    // The same texts at other addresses name the same files.
    std::string again = names[511], beyond = names[513];
    x64_line_add(&p.g, 520, again.c_str(), 7);
    x64_line_add(&p.g, 530, beyond.c_str(), 8);
    ASSERT_TRUE(write_elf64_static(&p.g, path.c_str(), p.entry));

    expect_dwarf_verifies(path);
    LineTable lines = dwarfdump_lines(path);
    ASSERT_EQ(lines.files.size(), 512u);
    EXPECT_EQ(lines.files.back(), "f511.cv");
    ASSERT_EQ(lines.rows.size(), 518u);
    EXPECT_EQ(lines.rows[511], (Row{0x401000 + 511, 512, 512, false}));
    EXPECT_EQ(lines.rows[512], (Row{0x401000 + 512, 0, 512, false}));
    EXPECT_EQ(lines.rows[514], (Row{0x401000 + 514, 0, 512, false}));
    EXPECT_EQ(lines.rows[515], (Row{0x401000 + 520, 7, 512, false}));
    EXPECT_EQ(lines.rows[516], (Row{0x401000 + 530, 0, 512, false}));
    EXPECT_EQ(lines.rows[517], (Row{0x401000 + p.g.code.length, 0, 512, true}));
}

// ---- a dynamically linked program ----------------------------------------------------------

// puts a line through the C library, checks that the loader filled the slot of
// libm's cos (read with mov rax, [slot]), and ends through the C library's
// exit, which flushes the line.
struct DynamicProgram {
    X64Gen g{};
    uint64_t entry;
    DynamicProgram() {
        EXPECT_EQ(x64_import(&g, "libc.so.6", "exit"), 0);
        EXPECT_EQ(x64_import(&g, "libm.so.6", "cos"), 1);
        EXPECT_EQ(x64_import(&g, "libc.so.6", "puts"), 2);
        set_functions(&g, {"report"});
        emit_nops(&g, 4);
        g.func_entry[0] = g.code.length;
        g.func_reached[0] = 1;
        x64_line_add(&g, g.code.length, "dyn.cv", 2);
        emit_data_ref(&g, {0x48, 0x8D, 0x3D}, 8);   // lea rdi, text
        x64_emit_call_import(&g, 2);                 // call [puts]
        emit(&g, {0xC3});
        entry = g.code.length;                       // rsp is 16-aligned here
        x64_line_add(&g, g.code.length, "dyn.cv", 5);
        emit(&g, {0x48, 0x83, 0xEC, 0x08});          // sub rsp, 8: aligned again inside report
        x64_emit_call_function(&g, 0);
        emit(&g, {0x48, 0x83, 0xC4, 0x08});          // add rsp, 8
        x64_emit_mov_imm(&g, X64_RDI, 7);
        emit(&g, {0x48, 0x8B, 0x05});                // mov rax, [cos]
        fixup_add(&g.import_fixups, g.code.length, 1);
        buf_append_u32(&g.code, 0);
        emit(&g, {0x48, 0x85, 0xC0, 0x75, 0x05});    // test rax, rax; jnz +5
        x64_emit_mov_imm(&g, X64_RDI, 9);
        x64_line_add(&g, g.code.length, "dyn.cv", 6);
        x64_emit_call_import(&g, 0);                 // call [exit]
        buf_append(&g.data, "\0\0\0\0\0\0\0\0dynamic hello\0", 22);
    }
    ~DynamicProgram() { x64_gen_free(&g); }
};

TEST(Elf64Dynamic, RunsThroughTheCLibraryWithItsLayout) {
    TempDir dir;
    std::string path = dir.file("dynamic");
    DynamicProgram p;
    ASSERT_TRUE(write_elf64_dynamic(&p.g, path.c_str(), p.entry));

    Outcome r = execute(path);
    EXPECT_EQ(r.out, "dynamic hello\n");
    EXPECT_EQ(r.status, 7);

    // Three imports from two libraries: .dynstr is "\0libc.so.6\0libm.so.6\0exit\0cos\0puts\0" (35 bytes);
    // .dynsym at (12 + 455) & ~7 = 464, .dynstr at 464 + 96 = 560, .rela.dyn at 600, E = 672.
    std::vector<uint8_t> b = read_bytes(path);
    uint64_t code_length = p.g.code.length;
    ASSERT_LT(code_length, 4096u);
    uint64_t got = 0x402000 + 24;   // the data's 22 bytes rounded up to 8
    uint64_t dynamic = got + 24;
    uint64_t loaded_data = 24 + 24 + 12 * 16;
    expect_elf_header(b, 0x401000 + p.entry, 6);
    expect_program_header(b, 0, {6, 4, 64, 0x400040, 0, 336, 336, 8});
    expect_program_header(b, 1, {3, 4, 400, 0x400190, 0, 28, 28, 1});
    expect_program_header(b, 2, {1, 4, 0, 0x400000, 0, 672, 672, 4096});
    expect_program_header(b, 3, {1, 5, 4096, 0x401000, 0, code_length, code_length, 4096});
    expect_program_header(b, 4, {1, 6, 8192, 0x402000, 0, loaded_data, loaded_data, 4096});
    expect_program_header(b, 5, {2, 6, 8192 + 48, dynamic, 0, 12 * 16, 12 * 16, 8});
    EXPECT_EQ(std::string((const char*)b.data() + 400), "/lib64/ld-linux-x86-64.so.2");
    // .hash: one bucket, the chain 1 -> 2 -> 3.
    const uint64_t hash[] = {1, 4, 1, 0, 2, 3, 0};
    for (int i = 0; i < 7; i++) EXPECT_EQ(le(b, 432 + 4 * (uint64_t)i, 4), hash[i]) << i;
    const char dynstr[] = "\0libc.so.6\0libm.so.6\0exit\0cos\0puts";
    EXPECT_EQ(memcmp(b.data() + 560, dynstr, sizeof dynstr), 0);
    const uint64_t names[] = {21, 26, 30};
    for (uint64_t k = 0; k < 3; k++) {
        uint64_t sym = 464 + 24 * (k + 1);
        EXPECT_EQ(le(b, sym, 4), names[k]);
        EXPECT_EQ(le(b, sym + 4, 1), 0x12u);
        EXPECT_EQ(le(b, sym + 6, 2), 0u);
        uint64_t rela = 600 + 24 * k;
        EXPECT_EQ(le(b, rela, 8), got + 8 * k);
        EXPECT_EQ(le(b, rela + 8, 8), ((k + 1) << 32) | 6);
        EXPECT_EQ(le(b, rela + 16, 8), 0u);
    }
    for (int i = 0; i < 24; i++) EXPECT_EQ(b[464 + (size_t)i], 0);
    const uint64_t dyn[][2] = {{1, 1},   {1, 11},       {4, 0x4001B0}, {5, 0x400230}, {6, 0x4001D0}, {10, 35},
                               {11, 24}, {7, 0x400258}, {8, 72},       {9, 24},       {30, 8},       {0, 0}};
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(le(b, 8192 + 48 + 16 * (uint64_t)i, 8), dyn[i][0]) << i;
        EXPECT_EQ(le(b, 8192 + 48 + 16 * (uint64_t)i + 8, 8), dyn[i][1]) << i;
    }
    EXPECT_EQ(p.g.got_address, got);
    EXPECT_EQ(p.g.import_slots_address, got);

    const char* no_dynamic_section = "readelf: Error: no .dynamic section in the dynamic segment";
    std::string all = readelf_all(path, "-hlSdW", no_dynamic_section) + readelf_all(path, "-DsrW", no_dynamic_section);
    EXPECT_TRUE(contains(all, "[Requesting program interpreter: /lib64/ld-linux-x86-64.so.2]")) << all;
    EXPECT_TRUE(contains(all, "Shared library: [libc.so.6]")) << all;
    EXPECT_TRUE(contains(all, "Shared library: [libm.so.6]")) << all;
    EXPECT_TRUE(contains(all, "BIND_NOW")) << all;
    for (const char* symbol : {"exit", "cos", "puts"})
        EXPECT_TRUE(contains(all, fmt("R_X86_64_GLOB_DAT      0000000000000000 %s + 0", symbol))) << symbol;
    EXPECT_TRUE(contains(all, "Symbol table for image contains 4 entries")) << all;
    for (int k = 1; k <= 3; k++) {
        const char* names[] = {"", "exit", "cos", "puts"};
        EXPECT_TRUE(contains(all, fmt("%d: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND %s", k, names[k])))
            << names[k];
    }
    std::vector<Symbol> symbols = readelf_symbols(path);
    ASSERT_EQ(symbols.size(), 3u);
    EXPECT_EQ(symbols[1].name, "report");
    EXPECT_EQ(symbols[1].value, 0x401004u);

    expect_dwarf_verifies(path);
    Outcome where = run(fmt("addr2line -e '%s' 0x%llx", path.c_str(), 0x401000ull + p.entry));
    EXPECT_EQ(where.out, "dyn.cv:5\n");
}

// ---- freestanding images -------------------------------------------------------------------

uint64_t round_up(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// A loader of our own, written as a static executable: maps base..base+size
// read-write-execute, reads the image file there and jumps to the entry.
bool write_loader(const std::string& loader, const std::string& image, uint64_t base, uint64_t map_size,
                  uint64_t file_size, uint64_t entry) {
    X64Gen g{};
    append_data(&g, image.c_str());
    buf_append(&g.data, "", 1);
    x64_emit_mov_imm(&g, X64_RDI, (int64_t)base);   // mmap(base, size, 7, private|anonymous|fixed, -1, 0)
    x64_emit_mov_imm(&g, X64_RSI, (int64_t)map_size);
    x64_emit_mov_imm(&g, X64_RDX, 7);
    x64_emit_mov_imm(&g, X64_R10, 0x32);
    x64_emit_mov_imm(&g, X64_R8, -1);
    x64_emit_mov_imm(&g, X64_R9, 0);
    x64_emit_mov_imm(&g, X64_RAX, 9);
    emit(&g, {0x0F, 0x05});
    emit_data_ref(&g, {0x48, 0x8D, 0x3D}, 0);   // open(path, O_RDONLY)
    x64_emit_mov_imm(&g, X64_RSI, 0);
    x64_emit_mov_imm(&g, X64_RAX, 2);
    emit(&g, {0x0F, 0x05});
    emit(&g, {0x89, 0xC7});   // read(fd, base, file size)
    x64_emit_mov_imm(&g, X64_RSI, (int64_t)base);
    x64_emit_mov_imm(&g, X64_RDX, (int64_t)file_size);
    x64_emit_mov_imm(&g, X64_RAX, 0);
    emit(&g, {0x0F, 0x05});
    x64_emit_mov_imm(&g, X64_RAX, (int64_t)entry);
    emit(&g, {0xFF, 0xE0});   // jmp rax
    bool ok = write_elf64_static(&g, loader.c_str(), 0);
    x64_gen_free(&g);
    return ok;
}

TEST(Elf64Freestanding, OneSegmentAtTheBaseRunsUnderAnOwnLoader) {
    TempDir dir;
    struct Case { uint64_t base, stack; int data_fill; };
    const Case cases[] = {{0x100000, 0x10000, 40}, {0x7F000000, 0x4000, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt("base 0x%llx", (unsigned long long)c.base));
        std::string image = dir.file(fmt("image-%llx", (unsigned long long)c.base).c_str());
        std::string loader = dir.file(fmt("loader-%llx", (unsigned long long)c.base).c_str());

        // say (rsi, rdx) at 0; show writes the last text of the data through
        // say; _start moves the stack to the image end + the stack size, checks
        // it, calls show (so the stack is used) and exits with 0, or 99.
        X64Gen g{};
        g.image_base = c.base;
        g.stack_size = c.stack;
        set_functions(&g, {"show"});
        emit(&g, {0xB8, 1, 0, 0, 0, 0xBF, 1, 0, 0, 0, 0x0F, 0x05, 0xC3});
        g.func_entry[0] = g.code.length;
        g.func_reached[0] = 1;
        emit_data_ref(&g, {0x48, 0x8D, 0x35}, c.data_fill);        // lea rsi, text
        emit_data_ref(&g, {0x48, 0x8D, 0x15}, X64_DATA_END);       // lea rdx, data end
        emit(&g, {0x48, 0x29, 0xF2});                              // sub rdx, rsi
        emit_call_to(&g, 0);
        emit(&g, {0xC3});
        uint64_t entry = g.code.length;
        emit_data_ref(&g, {0x48, 0x8D, 0x25}, X64_IMAGE_END_BASE + (int64_t)c.stack);   // lea rsp, stack top
        uint64_t code_length_at_end = g.code.length + 10 + 3 + 6 + 5 + 10 + 2 + 10 + 2;
        uint64_t data_length = (uint64_t)c.data_fill + 16;
        uint64_t data_offset = round_up(128 + code_length_at_end, 4096);
        uint64_t image_size = round_up(data_offset + data_length, 4096);
        x64_emit_mov_rcx_imm64(&g, c.base + image_size + c.stack);
        emit(&g, {0x48, 0x39, 0xCC});                              // cmp rsp, rcx
        uint64_t to_fail = x64_emit_jcc_placeholder(&g, X64_CC_NE);
        x64_emit_call_function(&g, 0);
        emit(&g, {0xBF, 0, 0, 0, 0, 0xB8, 60, 0, 0, 0, 0x0F, 0x05});
        x64_patch_rel32(&g, to_fail);
        emit(&g, {0xBF, 99, 0, 0, 0, 0xB8, 60, 0, 0, 0, 0x0F, 0x05});
        ASSERT_EQ(g.code.length, code_length_at_end);
        std::vector<char> fill((size_t)c.data_fill, 'x');
        buf_append(&g.data, fill.data(), fill.size());
        append_data(&g, "free standing!\n");
        buf_append(&g.data, "", 1);
        data_length = g.data.length;

        ASSERT_TRUE(write_elf64_freestanding(&g, image.c_str(), entry));
        EXPECT_EQ(g.image_end, c.base + image_size);

        std::vector<uint8_t> b = read_bytes(image);
        expect_elf_header(b, c.base + 128 + entry, 1);
        EXPECT_EQ(le(b, 40, 8), 0u);   // no section headers
        EXPECT_EQ(le(b, 60, 2), 0u);
        EXPECT_EQ(le(b, 62, 2), 0u);
        expect_program_header(b, 0, {1, 7, 0, c.base, 0, data_offset + data_length, image_size + c.stack, 4096});
        for (uint64_t i = 120; i < 128; i++) EXPECT_EQ(b[i], 0);
        EXPECT_EQ(b.size(), data_offset + data_length);
        EXPECT_EQ(memcmp(b.data() + 128, g.code.data, g.code.length), 0);
        EXPECT_EQ(memcmp(b.data() + data_offset, g.data.data, data_length), 0);
        readelf_all(image, "-hlW");

        ASSERT_TRUE(write_loader(loader, image, c.base, image_size + c.stack, b.size(), c.base + 128 + entry));
        Outcome r = execute(loader);
        EXPECT_EQ(r.out, std::string("free standing!\n") + '\0');
        EXPECT_EQ(r.status, 0);
        x64_gen_free(&g);
    }
}

TEST(Elf64Freestanding, AnImageAndStackPastTheAddressSpaceAreRefused) {
    TempDir dir;
    // A few bytes of code round to one page; then the stack.
    struct Case { uint64_t base, stack; bool written; };
    const Case cases[] = {
        {0ull - 0x1000 - 0x10000, 0x10000, true},   // ends exactly at 2^64
        {0ull - 0x1000 - 0x10000 + 16, 0x10000, false},
        {0ull - 0x1000, 16, false},
        {0x100000, 0ull - 0x100000 - 0x1000, true},
        {0x100000, 0ull - 0x100000 - 0x1000 + 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt("base 0x%llx stack 0x%llx", (unsigned long long)c.base, (unsigned long long)c.stack));
        std::string image = dir.file("edge");
        ExitProgram p(0);
        p.g.image_base = c.base;
        p.g.stack_size = c.stack;
        ASSERT_LT(p.g.code.length, 4096u - 128);
        EXPECT_EQ(write_elf64_freestanding(&p.g, image.c_str(), 0), c.written);
        struct stat st;
        EXPECT_EQ(stat(image.c_str(), &st) == 0, c.written);
        if (c.written) {
            std::vector<uint8_t> b = read_bytes(image);
            EXPECT_EQ(program_header(b, 0).memory_size, 0x1000 + c.stack);
            remove(image.c_str());
        }
    }
}

// ---- files that cannot be written ------------------------------------------------------------

TEST(Elf64Writers, AFileThatCannotBeWrittenIsReportedAndNotLeftBehind) {
    TempDir dir;
    std::string missing_folder = dir.path + "/no-such-folder/out";
    for (int layout = 0; layout < 3; layout++) {
        for (const std::string& path : {missing_folder, std::string("/dev/full")}) {
            SCOPED_TRACE(fmt("layout %d, %s", layout, path.c_str()));
            ExitProgram p(0);
            x64_line_add(&p.g, 0, "a.cv", 1);
            bool ok = layout == 0   ? write_elf64_static(&p.g, path.c_str(), 0)
                      : layout == 1 ? (x64_import(&p.g, "libc.so.6", "exit"), write_elf64_dynamic(&p.g, path.c_str(), 0))
                                    : write_elf64_freestanding(&p.g, path.c_str(), 0);
            EXPECT_FALSE(ok);
        }
        struct stat st;
        EXPECT_NE(stat(missing_folder.c_str(), &st), 0);
        EXPECT_EQ(stat("/dev/full", &st), 0);
    }
}

}  // namespace
