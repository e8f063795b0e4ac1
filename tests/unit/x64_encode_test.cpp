// The x86-64 encoders against a real disassembler: every case emits its bytes
// into one code buffer together with the instruction it means, written the way
// objdump spells it; the buffer is disassembled once and each case must decode,
// instruction by instruction and with the same boundaries, to what it means.
// The fixed forms are also held to their exact bytes.
//
// objdump is a host tool: the 32-bit and ARM64 builds of this test run under
// qemu-user and start it through popen all the same.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "codegen/backend.h"
#include "x64/x64.h"

namespace {

// ---- spelling instructions the way objdump -M intel does -------------------------

const char* const reg64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                             "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const char* const reg32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                             "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
const char* const reg16[] = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                             "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
// With a REX prefix; without one, 4 to 7 are ah, ch, dh, bh.
const char* const reg8[] = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                            "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
const char* const cc_names[] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                "s", "ns", "p", "np", "l", "ge", "le", "g"};

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string hex(uint64_t value) { return fmt("0x%llx", (unsigned long long)value); }

// An immediate as objdump shows it: sign-extended to the operand's width.
std::string imm(int64_t value, int bits) {
    uint64_t v = (uint64_t)value;
    if (bits < 64) v &= (1ull << bits) - 1;
    return hex(v);
}

std::string xmm(int n) { return fmt("xmm%d", n); }

// The memory part of an operand, "[base+index*scale+disp]".
std::string address(const X64Operand& op) {
    std::string s = std::string("[") + reg64[op.base];
    if (op.index >= 0) s += fmt("+%s*%d", reg64[op.index], op.scale);
    // rbp and r13 as a base always carry a displacement, 0 included.
    bool shown = op.disp != 0 || (op.base & 7) == 5;
    if (shown) s += op.disp < 0 ? "-" + hex((uint64_t)(-(int64_t)op.disp)) : "+" + hex((uint64_t)op.disp);
    return s + "]";
}

std::string sized(const char* size, const X64Operand& op) { return std::string(size) + " PTR " + address(op); }

// ---- the disassembler ----------------------------------------------------------------

struct Decoded {
    uint64_t offset;
    uint64_t length;
    std::string text;
};

// Collapses blanks, and writes every RIP-relative displacement as "rip+disp":
// the target that objdump adds after '#' is what such an operand is checked by.
std::string normalise(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    for (size_t at = out.find("[rip"); at != std::string::npos; at = out.find("[rip", at + 1)) {
        size_t end = out.find(']', at);
        if (end != std::string::npos) out.replace(at, end - at + 1, "[rip+disp]");
    }
    return out;
}

bool is_hex_byte(const std::string& word) {
    return word.size() == 2 && isxdigit((unsigned char)word[0]) && isxdigit((unsigned char)word[1]);
}

// Runs objdump once over the bytes; each instruction with its offset, length
// and text. Fails the test when objdump cannot be run.
std::vector<Decoded> disassemble(const uint8_t* bytes, uint64_t count) {
    std::vector<Decoded> out;
    char path[] = "/tmp/corvc-x64enc-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    EXPECT_EQ(write(fd, bytes, (size_t)count), (ssize_t)count);
    close(fd);
    std::string command = std::string("objdump -D -z -b binary -m i386:x86-64 -M intel ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return out;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // "  1f:\t48 b8 01 02 03 04 05 \tmovabs rax,0x..." and continuation
        // lines "  26:\t06 07 08 " with the rest of the bytes.
        size_t colon = s.find(":\t");
        if (colon == std::string::npos) continue;
        std::string offset_text = s.substr(0, colon);
        size_t first = offset_text.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        offset_text = offset_text.substr(first);
        if (offset_text.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        std::string rest = s.substr(colon + 2);
        size_t tab = rest.find('\t');
        std::string byte_text = tab == std::string::npos ? rest : rest.substr(0, tab);
        uint64_t length = 0;
        for (size_t i = 0; i < byte_text.size();) {
            size_t j = byte_text.find(' ', i);
            if (j == std::string::npos) j = byte_text.size();
            std::string word = byte_text.substr(i, j - i);
            if (!word.empty() && is_hex_byte(word)) length++;
            i = j + 1;
        }
        if (tab == std::string::npos) {
            if (!out.empty()) out.back().length += length;
        } else {
            out.push_back(Decoded{strtoull(offset_text.c_str(), nullptr, 16), length, normalise(rest.substr(tab + 1))});
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << "objdump failed";
    remove(path);
    EXPECT_FALSE(out.empty()) << "objdump decoded nothing";
    return out;
}

// ---- the listing: cases emitted into one buffer, checked in one run -------------------

constexpr uint64_t DATA_BASE = 0x200000;   // where the data section is taken to lie

struct Case {
    std::string want;    // the instructions, "; " between them
    std::string bytes;   // the exact bytes ("48 8B 01"), or empty
    uint64_t start;
    uint64_t end;
};

struct Listing {
    X64Gen gen{};
    std::vector<Case> cases;

    ~Listing() { x64_gen_free(&gen); }

    // Emits one case; "{end}" in want stands for the offset just past it.
    void add(std::string want, const std::function<void()>& emit, std::string bytes = "") {
        uint64_t start = gen.code.length;
        emit();
        uint64_t end = gen.code.length;
        for (size_t at = want.find("{end}"); at != std::string::npos; at = want.find("{end}"))
            want.replace(at, 5, hex(end));
        cases.push_back(Case{want, bytes, start, end});
    }

    // The data fixups resolved as the program builder does, for code at 0 and
    // data at DATA_BASE.
    void resolve_data() {
        for (uint64_t i = 0; i < gen.data_fixups.count; i++) {
            const Fixup& f = gen.data_fixups.items[i];
            uint32_t value = (uint32_t)(DATA_BASE + (uint64_t)f.target - (f.position + 4));
            for (int b = 0; b < 4; b++) gen.code.data[f.position + b] = (uint8_t)(value >> (8 * b));
        }
    }

    void check() {
        ASSERT_GT(gen.code.length, 0u);
        EXPECT_FALSE(gen.failed) << gen.error_text;
        resolve_data();
        std::vector<Decoded> decoded = disassemble(gen.code.data, gen.code.length);
        size_t at = 0;
        for (const Case& c : cases) {
            while (at < decoded.size() && decoded[at].offset < c.start) at++;
            std::string got;
            uint64_t position = c.start;
            while (at < decoded.size() && decoded[at].offset < c.end) {
                if (decoded[at].offset != position) break;
                if (!got.empty()) got += "; ";
                got += decoded[at].text;
                position += decoded[at].length;
                at++;
            }
            EXPECT_EQ(position, c.end) << "instruction boundaries differ at " << hex(c.start) << " for " << c.want
                                       << " (decoded: " << got << ")";
            EXPECT_EQ(got, c.want) << "at " << hex(c.start);
            if (!c.bytes.empty()) {
                std::string have;
                for (uint64_t i = c.start; i < c.end; i++) have += fmt(i == c.start ? "%02X" : " %02X", gen.code.data[i]);
                EXPECT_EQ(have, c.bytes) << c.want;
            }
        }
    }
};

// ---- the fixed forms ---------------------------------------------------------------------

TEST(X64Encode, FixedFormsDecodeAndHaveTheirBytes) {
    Listing l;
    X64Gen* g = &l.gen;
    struct Width { int bits; const char* sx; const char* zx; const char* st; const char* sx_bytes; const char* zx_bytes; const char* st_bytes; };
    const Width widths[] = {
        {8, "movsx rax,BYTE PTR [rcx]", "movzx eax,BYTE PTR [rcx]", "mov BYTE PTR [rcx],al", "48 0F BE 01", "0F B6 01", "88 01"},
        {16, "movsx rax,WORD PTR [rcx]", "movzx eax,WORD PTR [rcx]", "mov WORD PTR [rcx],ax", "48 0F BF 01", "0F B7 01", "66 89 01"},
        {32, "movsxd rax,DWORD PTR [rcx]", "mov eax,DWORD PTR [rcx]", "mov DWORD PTR [rcx],eax", "48 63 01", "8B 01", "89 01"},
        {64, "mov rax,QWORD PTR [rcx]", "mov rax,QWORD PTR [rcx]", "mov QWORD PTR [rcx],rax", "48 8B 01", "48 8B 01", "48 89 01"},
        // Any other width is the full word.
        {0, "mov rax,QWORD PTR [rcx]", "mov rax,QWORD PTR [rcx]", "mov QWORD PTR [rcx],rax", "48 8B 01", "48 8B 01", "48 89 01"},
    };
    for (const Width& w : widths) {
        l.add(w.sx, [&] { x64_emit_load_signed(g, w.bits); }, w.sx_bytes);
        l.add(w.zx, [&] { x64_emit_load_unsigned(g, w.bits); }, w.zx_bytes);
        l.add(w.st, [&] { x64_emit_store(g, w.bits); }, w.st_bytes);
    }
    l.add("mov rcx,rax", [&] { x64_emit_mov_rcx_rax(g); }, "48 89 C1");
    for (int n = 0; n < 8; n++) {
        l.add("movq rax," + xmm(n), [&] { x64_emit_xmm_to_rax(g, 64, n); }, fmt("66 48 0F 7E %02X", 0xC0 + 8 * n));
        l.add("movd eax," + xmm(n), [&] { x64_emit_xmm_to_rax(g, 32, n); }, fmt("66 0F 7E %02X", 0xC0 + 8 * n));
        l.add("movq " + xmm(n) + ",rax", [&] { x64_emit_rax_to_xmm(g, 64, n); }, fmt("66 48 0F 6E %02X", 0xC0 + 8 * n));
        l.add("movd " + xmm(n) + ",eax", [&] { x64_emit_rax_to_xmm(g, 32, n); }, fmt("66 0F 6E %02X", 0xC0 + 8 * n));
    }
    l.add("movq xmm1,rcx", [&] { x64_emit_rcx_to_xmm1(g); }, "66 48 0F 6E C9");

    struct Extend { bool is_signed; int width; const char* want; const char* bytes; };
    const Extend extends[] = {
        {true, 8, "movsx rax,al", "48 0F BE C0"},   {true, 16, "movsx rax,ax", "48 0F BF C0"},
        {true, 32, "movsxd rax,eax", "48 63 C0"},   {true, 1, "movsxd rax,eax", "48 63 C0"},
        {false, 8, "movzx eax,al", "0F B6 C0"},     {false, 16, "movzx eax,ax", "0F B7 C0"},
        {false, 32, "mov eax,eax", "89 C0"},        {false, 1, "mov eax,eax", "89 C0"},
    };
    for (const Extend& e : extends) l.add(e.want, [&] { x64_emit_extend(g, e.is_signed, e.width); }, e.bytes);
    // Width 64 needs nothing.
    l.add("", [&] { x64_emit_extend(g, true, 64); x64_emit_extend(g, false, 64); });

    const char* movsb = "rep movs BYTE PTR es:[rdi],BYTE PTR ds:[rsi]";
    for (uint32_t n : {0u, 300u, 0xFFFFFFFFu})
        l.add("mov rsi,rax; mov ecx," + hex(n) + "; " + movsb, [&] { x64_emit_copy_bytes(g, n); },
              fmt("48 89 C6 B9 %02X %02X %02X %02X F3 A4", n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF, n >> 24));
    l.add("movabs rcx,0x8877665544332211", [&] { x64_emit_mov_rcx_imm64(g, 0x8877665544332211ull); },
          "48 B9 11 22 33 44 55 66 77 88");

    struct Imm { int64_t value; const char* want; const char* bytes; };
    const Imm movs[] = {
        {0, "mov eax,0x0", "B8 00 00 00 00"},
        {0x7FFFFFFF, "mov eax,0x7fffffff", "B8 FF FF FF 7F"},
        {0x80000000, "movabs rax,0x80000000", "48 B8 00 00 00 80 00 00 00 00"},
        {-1, "mov rax,0xffffffffffffffff", "48 C7 C0 FF FF FF FF"},
        {-0x80000000LL, "mov rax,0xffffffff80000000", "48 C7 C0 00 00 00 80"},
        {-0x80000001LL, "movabs rax,0xffffffff7fffffff", "48 B8 FF FF FF 7F FF FF FF FF"},
        {INT64_MIN, "movabs rax,0x8000000000000000", "48 B8 00 00 00 00 00 00 00 80"},
        {INT64_MAX, "movabs rax,0x7fffffffffffffff", "48 B8 FF FF FF FF FF FF FF 7F"},
    };
    for (const Imm& m : movs) l.add(m.want, [&] { x64_emit_mov_rax_imm(g, m.value); }, m.bytes);

    struct Mask { uint64_t value; const char* want; const char* bytes; };
    const Mask masks[] = {
        {0, "and rax,0x0", "48 25 00 00 00 00"},
        {0xFF, "and rax,0xff", "48 25 FF 00 00 00"},
        {0x7FFFFFFF, "and rax,0x7fffffff", "48 25 FF FF FF 7F"},
        {0x80000000, "movabs rcx,0x80000000; and rax,rcx", "48 B9 00 00 00 80 00 00 00 00 48 21 C8"},
        {0xFFFFFFFFFFFFFFF0ull, "movabs rcx,0xfffffffffffffff0; and rax,rcx",
         "48 B9 F0 FF FF FF FF FF FF FF 48 21 C8"},
    };
    for (const Mask& m : masks) l.add(m.want, [&] { x64_emit_and_imm(g, m.value); }, m.bytes);

    struct Scale { uint64_t factor; const char* want; const char* bytes; };
    const Scale scales[] = {
        {1, "", ""},
        {2, "imul rcx,rcx,0x2", "48 6B C9 02"},
        {127, "imul rcx,rcx,0x7f", "48 6B C9 7F"},
        {128, "imul rcx,rcx,0x80", "48 69 C9 80 00 00 00"},
        {0x7FFFFFFF, "imul rcx,rcx,0x7fffffff", "48 69 C9 FF FF FF 7F"},
        {0x80000000, "push rax; movabs rax,0x80000000; imul rcx,rax; pop rax",
         "50 48 B8 00 00 00 80 00 00 00 00 48 0F AF C8 58"},
    };
    for (const Scale& s : scales) l.add(s.want, [&] { x64_emit_scale_rcx(g, s.factor); }, s.bytes);

    for (int r = 0; r < 16; r++) {
        l.add(std::string("push ") + reg64[r], [&] { x64_emit_push(g, r); },
              r < 8 ? fmt("%02X", 0x50 + r) : fmt("41 %02X", 0x50 + r - 8));
        l.add(std::string("pop ") + reg64[r], [&] { x64_emit_pop(g, r); },
              r < 8 ? fmt("%02X", 0x58 + r) : fmt("41 %02X", 0x58 + r - 8));
    }

    // RIP-relative data references after the caller's opcode and ModRM.
    l.add("lea rax,[rip+disp] # " + hex(DATA_BASE + 0x40), [&] {
        buf_emit_bytes(&g->code, 3, 0x48, 0x8D, 0x05);
        x64_emit_data_address(g, 0x40);
    });
    l.add("mov rax,QWORD PTR [rip+disp] # " + hex(DATA_BASE), [&] {
        buf_emit_bytes(&g->code, 3, 0x48, 0x8B, 0x05);
        x64_emit_data_address(g, 0);
    });
    for (int n = 0; n < 8; n++)
        l.add("movsd " + xmm(n) + ",QWORD PTR [rip+disp] # " + hex(DATA_BASE + 8 * n), [&] {
            buf_emit_bytes(&g->code, 3, 0xF2, 0x0F, 0x10);
            buf_emit_bytes(&g->code, 1, 8 * n + 5);
            x64_emit_data_address(g, 8 * n);
        });
    // Import and function calls stay zero until the builder and the writer
    // resolve them.
    l.add("call QWORD PTR [rip+disp] # {end}", [&] { x64_emit_call_import(g, 3); }, "FF 15 00 00 00 00");
    l.add("call {end}", [&] { x64_emit_call_function(g, 5); }, "E8 00 00 00 00");
    l.check();
}

// The low byte of each integer, and the one-byte growth rule.
// In optimised code, from 64 bytes a block moves 16 bytes at a time through xmm0: straight up
// to 256 bytes, in a loop of 64 bytes a pass beyond, then the rest in
// 8-, 4-, 2- and 1-byte moves. A copy whose destination starts 1 to 15
// bytes past its source takes rep movsb. "{+N}" in want is the case's start
// plus N.
TEST(X64Encode, LongBlocksMoveSixteenBytesAtATime) {
    Listing l;
    X64Gen* g = &l.gen;
    auto at = [&](std::string want) {
        for (size_t p = want.find("{+"); p != std::string::npos; p = want.find("{+")) {
            size_t q = want.find('}', p);
            want.replace(p, q - p + 1, hex(g->code.length + std::stoull(want.substr(p + 2, q - p - 2), nullptr, 16)));
        }
        return want;
    };
    const std::string check = "lea rcx,[rdi-0x1]; sub rcx,rsi; cmp rcx,0xf; jae ";
    // rep movsb advances rsi and rdi: they are kept around it.
    const std::string movsb = "rep movs BYTE PTR es:[rdi],BYTE PTR ds:[rsi]; pop rdi; pop rsi";
    auto pair = [](const std::string& at) {
        return "; movdqu xmm0,XMMWORD PTR [rsi" + at + "]; movdqu XMMWORD PTR [rdi" + at + "],xmm0";
    };
    std::string copy64 = check + "{+21}; push rsi; push rdi; mov ecx,0x40; " + movsb + "; jmp {end}";
    for (const char* o : {"", "+0x10", "+0x20", "+0x30"}) copy64 += pair(o);
    l.add(at(copy64), [&] { x64_emit_block_copy(g, X64_RDI, X64_RSI, X64_RCX, 64); });

    std::string copy300 = check + "{+21}; push rsi; push rdi; mov ecx,0x12c; " + movsb + "; jmp {end}; mov rcx,0xffffffffffffff00";
    for (const char* o : {"+rcx*1+0x100", "+rcx*1+0x110", "+rcx*1+0x120", "+rcx*1+0x130"}) copy300 += pair(o);
    copy300 += "; add rcx,0x40; jne {+28}" + pair("+0x100") + pair("+0x110") +
               "; mov rcx,QWORD PTR [rsi+0x120]; mov QWORD PTR [rdi+0x120],rcx"
               "; mov ecx,DWORD PTR [rsi+0x128]; mov DWORD PTR [rdi+0x128],ecx";
    l.add(at(copy300), [&] { x64_emit_block_copy(g, X64_RDI, X64_RSI, X64_RCX, 300); });

    // One past the straight moves: four passes and a byte.
    std::string copy257 = check + "{+21}; push rsi; push rdi; mov ecx,0x101; " + movsb + "; jmp {end}; mov rcx,0xffffffffffffff00";
    for (const char* o : {"+rcx*1+0x100", "+rcx*1+0x110", "+rcx*1+0x120", "+rcx*1+0x130"}) copy257 += pair(o);
    copy257 += "; add rcx,0x40; jne {+28}; movzx ecx,BYTE PTR [rsi+0x100]; mov BYTE PTR [rdi+0x100],cl";
    l.add(at(copy257), [&] { x64_emit_block_copy(g, X64_RDI, X64_RSI, X64_RCX, 257); });

    std::string zero79 = "pxor xmm0,xmm0";
    for (const char* o : {"", "+0x10", "+0x20", "+0x30"}) zero79 += std::string("; movdqu XMMWORD PTR [rdi") + o + "],xmm0";
    zero79 += "; mov QWORD PTR [rdi+0x40],0x0; mov DWORD PTR [rdi+0x48],0x0; mov WORD PTR [rdi+0x4c],0x0"
              "; mov BYTE PTR [rdi+0x4e],0x0";
    l.add(zero79, [&] { x64_emit_block_zero(g, X64_RDI, X64_RCX, 79); });

    std::string zero320 = "pxor xmm0,xmm0; mov rcx,0xfffffffffffffec0";
    for (const char* o : {"0x140", "0x150", "0x160", "0x170"}) zero320 += std::string("; movdqu XMMWORD PTR [rdi+rcx*1+") + o + "],xmm0";
    zero320 += "; add rcx,0x40; jne {+b}";
    l.add(at(zero320), [&] { x64_emit_block_zero(g, X64_RDI, X64_RCX, 320); });

    l.check();

    // Which blocks take these moves: from 64 bytes up to 2^30, never in a
    // freestanding image.
    EXPECT_FALSE(x64_block_vector(g, 63));
    EXPECT_TRUE(x64_block_vector(g, 64));
    EXPECT_TRUE(x64_block_vector(g, (int64_t)1 << 30));
    EXPECT_FALSE(x64_block_vector(g, ((int64_t)1 << 30) + 1));
    Listing f;
    f.gen.target = 2;
    EXPECT_FALSE(x64_block_vector(&f.gen, 300));
}

TEST(X64Encode, EmitBytesTakesLowBytes) {
    ByteBuf b{};
    buf_emit_bytes(&b, 1, 0x1C3);
    EXPECT_EQ(b.capacity, 258u);
    buf_emit_bytes(&b, 3, -1, 0x100, 0x48);
    ASSERT_EQ(b.length, 4u);
    EXPECT_EQ(b.data[0], 0xC3);
    EXPECT_EQ(b.data[1], 0xFF);
    EXPECT_EQ(b.data[2], 0x00);
    EXPECT_EQ(b.data[3], 0x48);
    buf_free(&b);
}

// ---- jumps, calls of runtime routines, patching ---------------------------------

TEST(X64Encode, JumpsReachTheirTargets) {
    Listing l;
    X64Gen* g = &l.gen;
    // Every condition, patched to a forward target past a few instructions.
    for (int cc = 0; cc < 16; cc++) {
        uint64_t field = 0;
        l.add(std::string("j") + cc_names[cc] + " " + hex(g->code.length + 6 + 5),
              [&] { field = x64_emit_jcc_placeholder(g, cc); },
              fmt("0F %02X %02X 00 00 00", 0x80 + cc, 5));
        EXPECT_EQ(field, g->code.length - 4);
        l.add("mov eax,0x1", [&] { x64_emit_mov_rax_imm(g, 1); });
        x64_patch_rel32(g, field);
    }
    // A placeholder patched at once holds 0: the jump goes to the next instruction.
    uint64_t field = 0;
    l.add("jmp {end}", [&] { field = x64_emit_jmp_placeholder(g); x64_patch_rel32(g, field); }, "E9 00 00 00 00");
    // Backwards to an earlier position: T - P - 4 is negative.
    uint64_t earlier = 3;
    l.add("jmp " + hex(earlier), [&] { x64_emit_jmp_to(g, earlier); });
    EXPECT_EQ(g->code.data[g->code.length - 1], 0xFF);
    // Forwards to the end through a patch list.
    U64Vec list{};
    uint64_t first = g->code.length;
    for (int i = 0; i < 3; i++) u64vec_push(&list, x64_emit_jcc_placeholder(g, X64_CC_E));
    uint64_t end = g->code.length;
    x64_patch_jumps(g, &list);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.items, nullptr);
    for (int i = 0; i < 3; i++) l.cases.push_back(Case{"je " + hex(end), "", first + 6 * i, first + 6 * i + 6});
    // A placeholder patched later, with a backward jump in between.
    uint64_t top = g->code.length;
    uint64_t exit_field = 0;
    l.add("jae {end}", [&] { exit_field = x64_emit_jcc_placeholder(g, X64_CC_AE); });
    l.cases.back().want = "jae " + hex(top + 6 + 5);
    l.add("jmp " + hex(top), [&] { x64_emit_jmp_to(g, top); });
    x64_patch_rel32(g, exit_field);
    // Calls of emitted runtime routines.
    l.add("call 0x1", [&] { x64_emit_call_runtime(g, 1); });
    l.add("call " + hex(top), [&] { x64_emit_call_runtime(g, top); });
    l.check();
}

TEST(X64Encode, RuntimeRoutineNotEmittedIsALinkError) {
    X64Gen g{};
    backend_clear_report();
    g.cur_file = "lib.cvh";
    buf_emit_bytes(&g.code, 1, 0xCC);
    x64_emit_call_runtime(&g, 0);
    EXPECT_EQ(g.code.length, 1u) << "no bytes for the call";
    EXPECT_TRUE(g.failed);
    EXPECT_STREQ(g.error_text, "link error: internal error: a runtime routine was called before it was emitted");
    const BuildReport* r = backend_build_report();
    EXPECT_STREQ(r->error_message, "internal error: a runtime routine was called before it was emitted");
    EXPECT_EQ(r->error_line, 0);
    EXPECT_STREQ(r->error_file, "lib.cvh");
    // Later code is still emitted.
    x64_emit_call_runtime(&g, 0);
    x64_emit_pop(&g, X64_RAX);
    EXPECT_EQ(g.code.length, 2u);
    x64_gen_free(&g);
    backend_clear_report();
}

// A field that does not lie inside the code is never written.
TEST(X64Encode, PatchOutsideTheCodeIsAnInternalError) {
    X64Gen g{};
    backend_clear_report();
    uint64_t field = x64_emit_jmp_placeholder(&g);
    x64_patch_rel32(&g, field + 1);
    EXPECT_TRUE(g.failed);
    EXPECT_STREQ(g.error_text, "link error: internal error: a jump at code offset 2 lies outside the code");
    for (int b = 0; b < 4; b++) EXPECT_EQ(g.code.data[field + b], 0);
    x64_gen_free(&g);
    backend_clear_report();
}

// ---- fixup lists -----------------------------------------------------------------------

TEST(X64Fixups, EachCallAndReferenceLeavesOneRecord) {
    X64Gen g{};
    x64_emit_call_function(&g, 7);
    x64_emit_call_function(&g, 3 | X64_FAST_ENTRY_BIT);
    x64_emit_call_import(&g, 2);
    buf_emit_bytes(&g.code, 3, 0x48, 0x8D, 0x05);
    x64_emit_data_address(&g, X64_DATA_END);
    buf_emit_bytes(&g.code, 3, 0x48, 0x8D, 0x05);
    x64_emit_data_address(&g, X64_IMAGE_END_BASE + 16);
    ASSERT_EQ(g.call_fixups.count, 2u);
    EXPECT_EQ(g.call_fixups.items[0].position, 1u);
    EXPECT_EQ(g.call_fixups.items[0].target, 7);
    EXPECT_EQ(g.call_fixups.items[1].position, 6u);
    EXPECT_EQ(g.call_fixups.items[1].target, 0x40000003);
    ASSERT_EQ(g.import_fixups.count, 1u);
    EXPECT_EQ(g.import_fixups.items[0].position, 12u);
    EXPECT_EQ(g.import_fixups.items[0].target, 2);
    ASSERT_EQ(g.data_fixups.count, 2u);
    EXPECT_EQ(g.data_fixups.items[0].position, 19u);
    EXPECT_EQ(g.data_fixups.items[0].target, 0x3FFFFFFF);
    EXPECT_EQ(g.data_fixups.items[1].position, 26u);
    EXPECT_EQ(g.data_fixups.items[1].target, 0x40000010);
    EXPECT_EQ(g.code.length, 30u);
    // Every field is four zero bytes until it is resolved.
    for (const FixupList* list : {&g.call_fixups, &g.import_fixups, &g.data_fixups})
        for (uint64_t i = 0; i < list->count; i++)
            for (int b = 0; b < 4; b++) EXPECT_EQ(g.code.data[list->items[i].position + b], 0);
    EXPECT_EQ(g.fnaddr_fixups.count, 0u);
    EXPECT_EQ(g.static_fixups.count, 0u);
    x64_gen_free(&g);
}

// ---- the general operand encoder ---------------------------------------------------------

// Every pair of registers at every width: REX.R and REX.B, the 66 prefix, and
// the byte registers that need a REX prefix.
TEST(X64Rm, RegisterToRegisterAtEveryWidth) {
    Listing l;
    X64Gen* g = &l.gen;
    for (int d = 0; d < 16; d++) {
        for (int s = 0; s < 16; s++) {
            X64Operand src = x64_reg_operand(s);
            l.add(fmt("mov %s,%s", reg64[d], reg64[s]), [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, d, src, 0); });
            l.add(fmt("mov %s,%s", reg32[d], reg32[s]), [&] { x64_emit_rm(g, 0, false, false, 0x8B, 1, d, src, 0); });
            l.add(fmt("mov %s,%s", reg16[d], reg16[s]), [&] { x64_emit_rm(g, 0x66, false, false, 0x8B, 1, d, src, 0); });
            bool needs_rex = (d >= 4 && d < 8) || (s >= 4 && s < 8);
            l.add(fmt("mov %s,%s", reg8[d], reg8[s]), [&] { x64_emit_rm(g, 0, false, needs_rex, 0x8A, 1, d, src, 0); });
            l.add(fmt("movzx %s,%s", reg32[d], reg8[s]),
                  [&] { x64_emit_rm(g, 0, false, s >= 4 && s < 8, 0x0FB6, 2, d, src, 0); });
            l.add(fmt("movsxd %s,%s", reg64[d], reg32[s]), [&] { x64_emit_rm(g, 0, true, false, 0x63, 1, d, src, 0); });
            l.add(fmt("mov %s,%s", reg64[d], reg64[s]), [&] { x64_emit_mov_rr(g, d, s); });
        }
    }
    // Without REX, byte registers 4 to 7 are the high bytes of the first four.
    const char* high[] = {"ah", "ch", "dh", "bh"};
    for (int r = 4; r < 8; r++)
        l.add(fmt("mov al,%s", high[r - 4]), [&] { x64_emit_rm(g, 0, false, false, 0x8A, 1, 0, x64_reg_operand(r), 0); });
    // A forced REX where none is needed is still emitted.
    l.add("rex mov al,cl", [&] { x64_emit_rm(g, 0, false, true, 0x8A, 1, 0, x64_reg_operand(1), 0); }, "40 8A C1");
    l.check();
}

// Every base with every index, scale and displacement width; rsp and r12 need
// a SIB byte, rbp and r13 a displacement even when it is 0.
TEST(X64Rm, EveryAddressingForm) {
    Listing l;
    X64Gen* g = &l.gen;
    const int32_t disps[] = {0, 1, -1, 127, -128, 128, -129, 0x12345678, INT32_MIN};
    const int32_t scales[] = {1, 2, 4, 8};
    int turn = 0;
    for (int base = 0; base < 16; base++) {
        for (int index = -1; index < 16; index++) {
            if (index == X64_RSP) continue;
            for (int32_t disp : disps) {
                int reg = turn % 16;
                X64Operand op = x64_mem_operand(base, index, scales[turn % 4], disp);
                turn++;
                l.add(fmt("lea %s,", reg64[reg]) + address(op), [&] { x64_emit_rm(g, 0, true, false, 0x8D, 1, reg, op, 0); });
                // The instruction grows by the displacement's width: none, 1 or 4 bytes.
                int disp_bytes = disp == 0 && (base & 7) != 5 ? 0 : disp >= -128 && disp <= 127 ? 1 : 4;
                int sib = index >= 0 || (base & 7) == 4 ? 1 : 0;
                EXPECT_EQ(l.cases.back().end - l.cases.back().start, (uint64_t)(3 + sib + disp_bytes));
            }
        }
    }
    // Loads and stores at each width through a few of those forms.
    const X64Operand forms[] = {x64_mem_operand(X64_RSP, -1, 1, 0), x64_mem_operand(X64_R12, X64_R13, 8, -8),
                                x64_mem_operand(X64_RBP, -1, 1, -24), x64_mem_operand(X64_R13, -1, 1, 0),
                                x64_mem_operand(X64_RBX, X64_R12, 2, 0x1000)};
    for (const X64Operand& op : forms) {
        for (int r = 0; r < 16; r++) {
            l.add(fmt("mov %s,", reg64[r]) + sized("QWORD", op), [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, r, op, 0); });
            l.add(fmt("mov %s,", reg32[r]) + sized("DWORD", op), [&] { x64_emit_rm(g, 0, false, false, 0x8B, 1, r, op, 0); });
            l.add("mov " + sized("WORD", op) + "," + reg16[r], [&] { x64_emit_rm(g, 0x66, false, false, 0x89, 1, r, op, 0); });
            l.add("mov " + sized("BYTE", op) + "," + reg8[r],
                  [&] { x64_emit_rm(g, 0, false, r >= 4 && r < 8, 0x88, 1, r, op, 0); });
            l.add(fmt("movsx %s,", reg64[r]) + sized("WORD", op), [&] { x64_emit_rm(g, 0, true, false, 0x0FBF, 2, r, op, 0); });
            l.add(fmt("movsd %s,", xmm(r).c_str()) + sized("QWORD", op),
                  [&] { x64_emit_rm(g, 0xF2, false, false, 0x0F10, 2, r, op, 0); });
            l.add("movss " + sized("DWORD", op) + "," + xmm(r), [&] { x64_emit_rm(g, 0xF3, false, false, 0x0F11, 2, r, op, 0); });
            l.add(fmt("cvtsi2sd %s,", xmm(r).c_str()) + sized("QWORD", op),
                  [&] { x64_emit_rm(g, 0xF2, true, false, 0x0F2A, 2, r, op, 0); });
        }
    }
    l.check();
}

// The edge cases with their exact bytes.
TEST(X64Rm, EdgeCasesHaveTheirBytes) {
    Listing l;
    X64Gen* g = &l.gen;
    l.add("mov rax,QWORD PTR [rbp+0x0]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, 0, x64_mem_operand(X64_RBP, -1, 1, 0), 0); }, "48 8B 45 00");
    l.add("mov rax,QWORD PTR [rsp]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, 0, x64_mem_operand(X64_RSP, -1, 1, 0), 0); }, "48 8B 04 24");
    l.add("mov rax,QWORD PTR [r12]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, 0, x64_mem_operand(X64_R12, -1, 1, 0), 0); }, "49 8B 04 24");
    l.add("mov rax,QWORD PTR [r13+0x0]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, 0, x64_mem_operand(X64_R13, -1, 1, 0), 0); }, "49 8B 45 00");
    l.add("mov rax,QWORD PTR [r13+rax*1+0x0]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, 0, x64_mem_operand(X64_R13, X64_RAX, 1, 0), 0); },
          "49 8B 44 05 00");
    l.add("mov BYTE PTR [rbx],sil",
          [&] { x64_emit_rm(g, 0, false, true, 0x88, 1, X64_RSI, x64_mem_operand(X64_RBX, -1, 1, 0), 0); }, "40 88 33");
    l.add("mov r9,QWORD PTR [rbp-0x8]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, X64_R9, x64_mem_operand(X64_RBP, -1, 1, -8), 0); },
          "4C 8B 4D F8");
    l.add("mov r15,QWORD PTR [rbp-0x100]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, X64_R15, x64_mem_operand(X64_RBP, -1, 1, -256), 0); },
          "4C 8B BD 00 FF FF FF");
    l.add("mov rax,QWORD PTR [r10+r11*8+0x10]",
          [&] { x64_emit_rm(g, 0, true, false, 0x8B, 1, 0, x64_mem_operand(X64_R10, X64_R11, 8, 16), 0); },
          "4B 8B 44 DA 10");
    l.check();
}

// RIP-relative operands for every register, followed by immediates of each
// width: the displacement must still reach the data (it is measured from the
// end of the instruction, after the immediate).
TEST(X64Rm, RipRelativeWithEveryImmediateWidth) {
    Listing l;
    X64Gen* g = &l.gen;
    for (int r = 0; r < 16; r++) {
        X64Operand op = x64_rip_operand(0x30 + 8 * r, r - 8);
        std::string target = "[rip+disp] # " + hex(DATA_BASE + 0x30 + 8 * r + (r - 8));
        l.add(fmt("lea %s,", reg64[r]) + target, [&] { x64_emit_rm(g, 0, true, false, 0x8D, 1, r, op, 0); });
        l.add(fmt("mov %s,DWORD PTR ", reg32[r]) + target, [&] { x64_emit_rm(g, 0, false, false, 0x8B, 1, r, op, 0); });
        l.add(fmt("movsd %s,QWORD PTR ", xmm(r).c_str()) + target,
              [&] { x64_emit_rm(g, 0xF2, false, false, 0x0F10, 2, r, op, 0); });
    }
    X64Operand op = x64_rip_operand(0x100, 4);
    std::string target = "[rip+disp],";
    std::string at = " # " + hex(DATA_BASE + 0x104);
    l.add("cmp QWORD PTR " + target + "0xffffffffffffff80" + at, [&] {
        x64_emit_rm(g, 0, true, false, 0x83, 1, 7, op, 1);
        buf_emit_bytes(&g->code, 1, 0x80);
    });
    l.add("mov BYTE PTR " + target + "0x7f" + at, [&] {
        x64_emit_rm(g, 0, false, false, 0xC6, 1, 0, op, 1);
        buf_emit_bytes(&g->code, 1, 0x7F);
    });
    l.add("mov WORD PTR " + target + "0x1234" + at, [&] {
        x64_emit_rm(g, 0x66, false, false, 0xC7, 1, 0, op, 2);
        buf_emit_bytes(&g->code, 2, 0x34, 0x12);
    });
    l.add("mov DWORD PTR " + target + "0x89abcdef" + at, [&] {
        x64_emit_rm(g, 0, false, false, 0xC7, 1, 0, op, 4);
        buf_append_u32(&g->code, 0x89ABCDEF);
    });
    l.add("mov QWORD PTR " + target + "0xffffffff89abcdef" + at, [&] {
        x64_emit_rm(g, 0, true, false, 0xC7, 1, 0, op, 4);
        buf_append_u32(&g->code, 0x89ABCDEF);
    });
    l.check();
    // The displacement with a 4-byte immediate is 4 smaller than without.
    ASSERT_GE(g->data_fixups.count, 2u);
    const Fixup& last = g->data_fixups.items[g->data_fixups.count - 1];
    EXPECT_EQ(last.target, 0x104 - 4);
}

// Immediates of every width with every register, and the moves of constants.
TEST(X64Rm, ImmediatesOfEveryWidth) {
    Listing l;
    X64Gen* g = &l.gen;
    for (int r = 0; r < 16; r++) {
        X64Operand op = x64_reg_operand(r);
        l.add(fmt("add %s,", reg64[r]) + imm(-128, 64), [&] {
            x64_emit_rm(g, 0, true, false, 0x83, 1, 0, op, 1);
            buf_emit_bytes(&g->code, 1, 0x80);
        });
        l.add(fmt("sub %s,", reg32[r]) + imm(127, 32), [&] {
            x64_emit_rm(g, 0, false, false, 0x83, 1, 5, op, 1);
            buf_emit_bytes(&g->code, 1, 0x7F);
        });
        l.add(fmt("cmp %s,", reg64[r]) + imm(-0x12345678, 64), [&] {
            x64_emit_rm(g, 0, true, false, 0x81, 1, 7, op, 4);
            buf_append_u32(&g->code, (uint32_t)-0x12345678);
        });
        l.add(fmt("mov %s,", reg16[r]) + imm(-128, 16), [&] {
            x64_emit_rm(g, 0x66, false, false, 0xC7, 1, 0, op, 2);
            buf_emit_bytes(&g->code, 2, 0x80, 0xFF);
        });
        l.add(fmt("mov %s,", reg8[r]) + imm(0x80, 8), [&] {
            x64_emit_rm(g, 0, false, r >= 4 && r < 8, 0xC6, 1, 0, op, 1);
            buf_emit_bytes(&g->code, 1, 0x80);
        });
        l.add(fmt("shl %s,0x3f", reg64[r]), [&] {
            x64_emit_rm(g, 0, true, false, 0xC1, 1, 4, op, 1);
            buf_emit_bytes(&g->code, 1, 63);
        });
        l.add(fmt("imul %s,%s,", reg64[r], reg64[15 - r]) + imm(1000, 64), [&] {
            x64_emit_rm(g, 0, true, false, 0x69, 1, r, x64_reg_operand(15 - r), 4);
            buf_append_u32(&g->code, 1000);
        });

        const int64_t values[] = {1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, -1, -0x80000000LL};
        l.add(fmt("xor %s,%s", reg32[r], reg32[r]), [&] { x64_emit_mov_imm(g, r, 0); });
        for (int64_t v : values) {
            bool simm32 = v < 0;
            l.add(fmt("mov %s,", simm32 ? reg64[r] : reg32[r]) + imm(v, simm32 ? 64 : 32),
                  [&] { x64_emit_mov_imm(g, r, v); });
            EXPECT_EQ(l.cases.back().end - l.cases.back().start, simm32 ? 7u : r >= 8 ? 6u : 5u);
        }
        for (int64_t v : {(int64_t)0x100000000LL, (int64_t)-0x80000001LL, INT64_MIN, INT64_MAX}) {
            l.add(fmt("movabs %s,", reg64[r]) + imm(v, 64), [&] { x64_emit_mov_imm(g, r, v); });
            EXPECT_EQ(l.cases.back().end - l.cases.back().start, 10u);
        }
    }
    l.check();
}

}  // namespace
