// The ARM64 encoders against a real disassembler: every row emits its words
// into one code buffer together with the instructions it means, written the
// way the GNU ARM64 objdump spells them without aliases (movz, movn, ubfm,
// orr ... rather than mov, lsl, sxtw), so that the test sees which encoding
// was chosen and not only what it does. The buffer is disassembled once and
// each row must decode, word by word, to what it means. Branch targets are
// shown relative to the branch (".+8", ".-12").
//
// The resolution of the ADRP+ADD pairs and BL words (a64_apply_fixups) is
// checked here too: the code is disassembled at the address it was resolved
// for, so that objdump itself decodes the page and the low bits.
//
// objdump is a host tool: the 32-bit and ARM64 builds of this test run under
// qemu-user and start it through popen all the same. Without it the test is
// skipped, and the shard that ran it ends with 77 so that CTest shows a skip.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "arm64/a64.h"
#include "codegen/backend.h"
#include "run_limit.h"

namespace {

const char* const OBJDUMP = "aarch64-linux-gnu-objdump";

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

// ---- the disassembler -------------------------------------------------------------

// Ends the program with 77 once every test is over when none failed: a shard
// that had to skip a test is a skip to CTest, not a pass.
struct SkipExit : testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        if (!unit.Passed()) return;
        fflush(stdout);
        fflush(stderr);
        _exit(77);
    }
};

// Whether objdump for ARM64 can be run; when not, the shard will end as a skip.
bool disassembler_present() {
    std::string command = run_limited(std::string(OBJDUMP) + " --version >/dev/null 2>&1");
    if (system(command.c_str()) == 0) return true;
    static bool listening = false;
    if (!listening) testing::UnitTest::GetInstance()->listeners().Append(new SkipExit);
    listening = true;
    return false;
}

struct Decoded {
    uint64_t offset;   // from the start of the code
    std::string text;
};

bool is_branch(const std::string& mnemonic) {
    return mnemonic == "b" || mnemonic == "bl" || mnemonic.rfind("b.", 0) == 0 || mnemonic == "cbz" ||
           mnemonic == "cbnz";
}

// One objdump line, "  2c:\tb5ffffe0 \tcbnz\tx0, 0x28", as "cbnz x0, .-4"
// (relative) or "cbnz x0, 0x28" (absolute); comments ("// b.any") dropped.
bool parse_line(const std::string& line, uint64_t vma, bool relative, Decoded* out) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos) return false;
    std::string offset_text = line.substr(0, colon);
    size_t first = offset_text.find_first_not_of(' ');
    if (first == std::string::npos || offset_text.find_first_not_of("0123456789abcdef", first) != std::string::npos)
        return false;
    uint64_t address = strtoull(offset_text.c_str() + first, nullptr, 16);
    std::string rest = line.substr(colon + 2);
    size_t tab = rest.find('\t');
    if (tab == std::string::npos) return false;
    rest = rest.substr(tab + 1);
    size_t comment = rest.find("//");
    if (comment != std::string::npos) rest = rest.substr(0, comment);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.pop_back();
    size_t gap = rest.find('\t');
    std::string mnemonic = gap == std::string::npos ? rest : rest.substr(0, gap);
    std::string operands = gap == std::string::npos ? "" : rest.substr(gap + 1);
    if (relative && is_branch(mnemonic)) {
        size_t at = operands.rfind("0x");
        if (at != std::string::npos) {
            int64_t delta = (int64_t)(strtoull(operands.c_str() + at, nullptr, 16) - address);
            operands = operands.substr(0, at) + (delta < 0 ? fmt(".-%lld", -(long long)delta)
                                                           : fmt(".+%lld", (long long)delta));
        }
    }
    *out = Decoded{address - vma, operands.empty() ? mnemonic : mnemonic + " " + operands};
    return true;
}

// Runs objdump once over the code as if it were loaded at vma.
std::vector<Decoded> disassemble(const ByteBuf& code, uint64_t vma, bool relative) {
    std::vector<Decoded> out;
    char path[] = "/tmp/corvc-a64enc-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    EXPECT_EQ(write(fd, code.data, (size_t)code.length), (ssize_t)code.length);
    close(fd);
    std::string command = run_limited(std::string(OBJDUMP) + " -D -z -b binary -m aarch64 -M no-aliases --adjust-vma=" +
                                      hex(vma) + " " + path + " 2>&1");
    auto started = run_limit_start();
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return out;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        Decoded d;
        if (parse_line(s, vma, relative, &d)) out.push_back(d);
    }
    int status = pclose(pipe);
    run_limit_check(status, started, command);
    EXPECT_EQ(status, 0) << "objdump failed";
    remove(path);
    EXPECT_EQ(out.size(), code.length / 4) << "objdump decoded something else than one line per word";
    return out;
}

// ---- the listing: rows emitted into one buffer, checked in one run --------------------

struct Row {
    std::string want;   // the instructions, "; " between them; empty: no words
    uint64_t start;
    uint64_t end;
};

struct Listing {
    A64Gen gen{};
    std::vector<Row> rows;

    ~Listing() { a64_gen_free(&gen); }

    // Emits one row. "{page}" in want stands for the 4 KiB page of the row's
    // first word (what an unresolved ADRP there shows).
    void add(std::string want, const std::function<void()>& emit) {
        uint64_t start = gen.code.length;
        emit();
        for (size_t at = want.find("{page}"); at != std::string::npos; at = want.find("{page}"))
            want.replace(at, 6, hex(start & ~(uint64_t)0xFFF));
        rows.push_back(Row{want, start, gen.code.length});
    }

    void check() {
        ASSERT_GT(gen.code.length, 0u);
        std::vector<Decoded> decoded = disassemble(gen.code, 0, true);
        size_t at = 0;
        for (const Row& row : rows) {
            std::string got;
            while (at < decoded.size() && decoded[at].offset < row.end) {
                if (decoded[at].offset >= row.start) got += (got.empty() ? "" : "; ") + decoded[at].text;
                at++;
            }
            EXPECT_EQ(got, row.want) << "at " << hex(row.start);
        }
    }
};

// The four MOVZ/MOVK words of a constant whose chunks are all neither 0 nor
// 0xFFFF.
std::string four_words(const char* reg, uint64_t value) {
    std::string out = fmt("movz %s, #0x%llx", reg, (unsigned long long)(value & 0xFFFF));
    for (int hw = 1; hw < 4; hw++)
        out += fmt("; movk %s, #0x%llx, lsl #%d", reg, (unsigned long long)((value >> (16 * hw)) & 0xFFFF), 16 * hw);
    return out;
}

// "want" repeated for i = from, from + step, ... below to, "%d" standing for i.
std::string repeat(const char* want, int from, int to, int step) {
    std::string out;
    for (int i = from; i < to; i += step) {
        std::string one = want;
        for (size_t at = one.find("%d"); at != std::string::npos; at = one.find("%d", at + 1))
            one.replace(at, 2, std::to_string(i));
        out += (out.empty() ? "" : "; ") + one;
    }
    return out;
}

// ---- the encoders -------------------------------------------------------------------

TEST(A64Encode, EveryFormDecodesToWhatItMeans) {
    if (!disassembler_present()) GTEST_SKIP() << OBJDUMP << " cannot be run";
    Listing l;
    A64Gen* g = &l.gen;

    // Constants: every chunk rule.
    struct Constant { int32_t rd; uint64_t value; const char* want; };
    const Constant constants[] = {
        {A64_X0, 0, "movz x0, #0x0"},
        {A64_X0, ~0ull, "movn x0, #0x0"},
        {A64_X0, 0x10000, "movz x0, #0x1, lsl #16"},
        {A64_X0, 0xFFFFFFFFFFFF0000ull, "movn x0, #0xffff"},
        {A64_X17, 0xFFFFFFFF12345678ull, "movn x17, #0xa987; movk x17, #0x1234, lsl #16"},
        {A64_X28, 0x1234FFFFFFFF5678ull, "movn x28, #0xa987; movk x28, #0x1234, lsl #48"},
        {A64_X0, 0x0000FFFFFFFFFFFFull, "movn x0, #0xffff, lsl #48"},
        {A64_X0, 0xFFFFFFFF0000FFFFull, "movn x0, #0xffff, lsl #16"},
        {A64_X0, 0x8000000000000000ull, "movz x0, #0x8000, lsl #48"},
        {A64_X0, 0xFFFF00000000FFFFull, "movz x0, #0xffff; movk x0, #0xffff, lsl #48"},   // a tie: MOVZ
        {A64_X0, 0x0000FFFF12345678ull, "movz x0, #0x5678; movk x0, #0x1234, lsl #16; movk x0, #0xffff, lsl #32"},
        {A64_X0, 0x00000000FFFF0000ull, "movz x0, #0xffff, lsl #16"},
        {A64_XZR, 5, "movz xzr, #0x5"},
    };
    for (const Constant& c : constants) l.add(c.want, [&] { a64_emit_mov_imm(g, c.rd, c.value); });
    l.add(four_words("x28", 0x123456789ABCDEF0ull), [&] { a64_emit_mov_imm(g, A64_X28, 0x123456789ABCDEF0ull); });

    // Add or subtract an immediate; 31 is SP in every word of it.
    struct Add { int32_t rd, rn; int64_t value; const char* want; };
    const Add adds[] = {
        {A64_X0, A64_X0, 0, ""},
        {A64_SP, A64_SP, 0, ""},
        {A64_X1, A64_X2, 0, "add x1, x2, #0x0"},
        {A64_SP, A64_X29, 0, "add sp, x29, #0x0"},
        {A64_X29, A64_SP, 0, "add x29, sp, #0x0"},
        {A64_X0, A64_X1, 1, "add x0, x1, #0x1"},
        {A64_X0, A64_X1, 4095, "add x0, x1, #0xfff"},
        {A64_X0, A64_X1, 4096, "add x0, x1, #0x1, lsl #12"},
        {A64_X0, A64_X1, 4097, "add x0, x1, #0x1, lsl #12; add x0, x0, #0x1"},
        {A64_SP, A64_SP, 0xFFFFFF, "add sp, sp, #0xfff, lsl #12; add sp, sp, #0xfff"},
        {A64_X0, A64_X1, 0x1000000, "movz x17, #0x100, lsl #16; add x0, x1, x17, uxtx"},
        {A64_SP, A64_SP, 0x123456789, "movz x17, #0x6789; movk x17, #0x2345, lsl #16; movk x17, #0x1, lsl #32; "
                                      "add sp, sp, x17"},
        {A64_X0, A64_X1, -16, "sub x0, x1, #0x10"},
        {A64_SP, A64_SP, -4095, "sub sp, sp, #0xfff"},
        {A64_X28, A64_X28, -4096, "sub x28, x28, #0x1, lsl #12"},
        {A64_X17, A64_X3, -4097, "sub x17, x3, #0x1, lsl #12; sub x17, x17, #0x1"},
        {A64_SP, A64_SP, -0xFFFFFF, "sub sp, sp, #0xfff, lsl #12; sub sp, sp, #0xfff"},
        {A64_X29, A64_SP, -0x1000000, "movz x17, #0x100, lsl #16; sub x29, sp, x17"},
        {A64_X0, A64_X1, INT64_MIN, "movz x17, #0x8000, lsl #48; sub x0, x1, x17, uxtx"},
    };
    for (const Add& a : adds) l.add(a.want, [&] { a64_emit_add_imm(g, a.rd, a.rn, a.value); });

    // Integer loads and stores: every size as a store, a load and a
    // sign-extending load, in the unscaled, scaled and x17 forms.
    struct Size { int32_t size; const char* st; const char* ld; const char* lds; const char* reg; const char* sreg; };
    const Size sizes[] = {
        {0, "strb", "ldrb", "ldrsb", "w", "x"},
        {1, "strh", "ldrh", "ldrsh", "w", "x"},
        {2, "str", "ldr", "ldrsw", "w", "x"},
        {3, "str", "ldr", "ldr", "x", "x"},
    };
    for (const Size& s : sizes) {
        // sturb, ldurh, ldursw, ...: the unscaled mnemonic has a 'u' after "st" or "ld".
        auto unscaled = [](const char* m) { return std::string(m).insert(2, "u"); };
        int64_t scaled = (int64_t)4095 << s.size;
        // -256 and 255 take the unscaled form; so does 0.
        l.add(fmt("%s %s3, [x1, #-256]", unscaled(s.st).c_str(), s.reg),
              [&] { a64_emit_load_store(g, false, s.size, false, A64_X3, A64_X1, -256); });
        l.add(fmt("%s %s3, [x1, #255]", unscaled(s.ld).c_str(), s.reg),
              [&] { a64_emit_load_store(g, true, s.size, false, A64_X3, A64_X1, 255); });
        l.add(fmt("%s %s3, [x1]", unscaled(s.lds).c_str(), s.sreg),
              [&] { a64_emit_load_store(g, true, s.size, true, A64_X3, A64_X1, 0); });
        // The largest scaled offset, and the first one past it.
        l.add(fmt("%s %s28, [x29, #%lld]", s.st, s.reg, (long long)scaled),
              [&] { a64_emit_load_store(g, false, s.size, false, A64_X28, A64_X29, scaled); });
        l.add(fmt("%s %s0, [sp, #%lld]", s.lds, s.sreg, (long long)scaled),
              [&] { a64_emit_load_store(g, true, s.size, true, A64_X0, A64_SP, scaled); });
        int64_t past = scaled + (1 << s.size);   // 4096 << size: one shifted ADD
        l.add(fmt("add x17, x2, #0x%llx, lsl #12; %s %s0, [x17]", (unsigned long long)(past >> 12), s.ld, s.reg),
              [&] { a64_emit_load_store(g, true, s.size, false, A64_X0, A64_X2, past); });
        // -264 is out of the unscaled reach and negative: a SUB into x17.
        l.add(fmt("sub x17, x1, #0x108; %s %s0, [x17]", s.lds, s.sreg),
              [&] { a64_emit_load_store(g, true, s.size, true, A64_X0, A64_X1, -264); });
    }
    struct Access { bool is_load; int32_t size; bool sign; int32_t rt, rn; int64_t offset; const char* want; };
    const Access accesses[] = {
        // The unscaled form comes first: 8 is not scaled although it could be.
        {true, 3, false, A64_X0, A64_X29, 8, "ldur x0, [x29, #8]"},
        {true, 3, false, A64_X0, A64_X29, 12, "ldur x0, [x29, #12]"},
        {false, 3, false, A64_XZR, A64_SP, -8, "stur xzr, [sp, #-8]"},
        {true, 3, false, A64_X0, A64_X29, 256, "ldr x0, [x29, #256]"},
        {false, 1, false, A64_X5, A64_X1, 300, "strh w5, [x1, #300]"},
        {false, 0, false, A64_XZR, A64_X1, 4095, "strb wzr, [x1, #4095]"},
        // Not a multiple of the size: through x17.
        {true, 3, false, A64_X0, A64_X29, 260, "add x17, x29, #0x104; ldr x0, [x17]"},
        {true, 1, true, A64_X0, A64_X1, 301, "add x17, x1, #0x12d; ldrsh x0, [x17]"},
        {true, 3, false, A64_X0, A64_X29, 12 + 256, "add x17, x29, #0x10c; ldr x0, [x17]"},
        // Beyond the scaled reach: 2^24 - 1 still in two ADDs, 2^24 a constant.
        {true, 3, false, A64_X0, A64_X29, 32768, "add x17, x29, #0x8, lsl #12; ldr x0, [x17]"},
        {false, 2, false, A64_X4, A64_X1, -5000, "sub x17, x1, #0x1, lsl #12; sub x17, x17, #0x388; str w4, [x17]"},
        {true, 3, false, A64_X0, A64_X29, 0xFFFFFF, "add x17, x29, #0xfff, lsl #12; add x17, x17, #0xfff; ldr x0, [x17]"},
        {true, 3, false, A64_X0, A64_SP, -0xFFFFFF, "sub x17, sp, #0xfff, lsl #12; sub x17, x17, #0xfff; ldr x0, [x17]"},
        {true, 3, false, A64_X0, A64_X29, 0x1000000,
         "movz x17, #0x100, lsl #16; add x17, x29, x17, uxtx; ldr x0, [x17]"},
        {false, 0, false, A64_X9, A64_SP, -0x1000000,
         "movn x17, #0xffff; movk x17, #0xff00, lsl #16; add x17, sp, x17; strb w9, [x17]"},
        {true, 2, true, A64_X0, A64_X1, 0x123456789, "movz x17, #0x6789; movk x17, #0x2345, lsl #16; "
                                                      "movk x17, #0x1, lsl #32; add x17, x1, x17, uxtx; ldrsw x0, [x17]"},
    };
    for (const Access& a : accesses)
        l.add(a.want, [&] { a64_emit_load_store(g, a.is_load, a.size, a.sign, a.rt, a.rn, a.offset); });

    // FP loads and stores of the IR emitter: S and D.
    const Access fp[] = {
        {false, 2, false, 1, A64_X29, -4, "stur s1, [x29, #-4]"},
        {true, 3, false, 2, A64_SP, 255, "ldur d2, [sp, #255]"},
        {true, 3, false, 0, A64_X1, 256, "ldr d0, [x1, #256]"},
        {false, 2, false, 31, A64_X1, 16380, "str s31, [x1, #16380]"},
        {true, 3, false, 0, A64_X1, 32768, "movz x17, #0x8000; add x17, x1, x17, uxtx; ldr d0, [x17]"},
        {true, 2, false, 0, A64_X1, -257, "movn x17, #0x100; add x17, x1, x17, uxtx; ldr s0, [x17]"},
        {false, 3, false, 3, A64_X1, 260, "movz x17, #0x104; add x17, x1, x17, uxtx; str d3, [x17]"},
    };
    for (const Access& a : fp) l.add(a.want, [&] { a64_emit_fp_load_store(g, a.is_load, a.size, a.rt, a.rn, a.offset); });

    // FP loads of the tree tier.
    struct FpLoad { int32_t bits, rt, rn; int64_t offset; const char* want; };
    const FpLoad fp_loads[] = {
        {64, 0, A64_X29, -8, "ldur d0, [x29, #-8]"},
        {64, 0, A64_X29, -256, "ldur d0, [x29, #-256]"},
        {64, 1, A64_X1, 32760, "ldr d1, [x1, #32760]"},
        {64, 1, A64_X1, 32768, "add x17, x1, #0x8, lsl #12; ldr d1, [x17]"},
        {64, 31, A64_SP, 260, "add x17, sp, #0x104; ldr d31, [x17]"},
        {64, 1, A64_X1, -264, "sub x17, x1, #0x108; ldr d1, [x17]"},
        {32, 2, A64_X1, 255, "ldur s2, [x1, #255]"},
        {32, 2, A64_X1, 16380, "ldr s2, [x1, #16380]"},
        {32, 2, A64_X1, 16384, "add x17, x1, #0x4, lsl #12; ldr s2, [x17]"},
        {32, 2, A64_X1, 258, "add x17, x1, #0x102; ldr s2, [x17]"},
        {32, 2, A64_X1, -300, "sub x17, x1, #0x12c; ldr s2, [x17]"},
    };
    for (const FpLoad& f : fp_loads) l.add(f.want, [&] { a64_emit_fp_load(g, f.bits, f.rt, f.rn, f.offset); });

    // Comparisons.
    struct Compare { int32_t rn; int64_t value; const char* want; };
    const Compare compares[] = {
        {A64_X0, 0, "subs xzr, x0, #0x0"},
        {A64_X0, 4095, "subs xzr, x0, #0xfff"},
        {A64_SP, 16, "subs xzr, sp, #0x10"},
        {A64_X28, -1, "adds xzr, x28, #0x1"},
        {A64_X0, -4095, "adds xzr, x0, #0xfff"},
        {A64_X0, 4096, "movz x17, #0x1000; subs xzr, x0, x17"},
        {A64_X3, -4096, "movn x17, #0xfff; subs xzr, x3, x17"},
        {A64_X0, INT64_MIN, "movz x17, #0x8000, lsl #48; subs xzr, x0, x17"},
    };
    for (const Compare& c : compares) l.add(c.want, [&] { a64_emit_cmp_imm(g, c.rn, c.value); });

    // Multiplication by a constant and shifts.
    struct Mul { int32_t rd, factor; const char* want; };
    const Mul muls[] = {
        {A64_X0, 1, ""},
        {A64_X0, 2, "ubfm x0, x0, #63, #62"},
        {A64_X0, 8, "ubfm x0, x0, #61, #60"},
        {A64_X28, 0x40000000, "ubfm x28, x28, #34, #33"},
        {A64_X3, 24, "movz x9, #0x18; madd x3, x3, x9, xzr"},
        {A64_X0, 0x7FFFFFFF, "movz x9, #0xffff; movk x9, #0x7fff, lsl #16; madd x0, x0, x9, xzr"},
    };
    for (const Mul& m : muls) l.add(m.want, [&] { a64_emit_mul_imm(g, m.rd, m.factor); });
    struct Shift { int32_t rd, rn, shift; const char* want; };
    const Shift shifts[] = {
        {A64_X0, A64_X1, 0, "ubfm x0, x1, #0, #63"},
        {A64_X0, A64_X1, 1, "ubfm x0, x1, #63, #62"},
        {A64_X17, A64_X28, 63, "ubfm x17, x28, #1, #0"},
    };
    for (const Shift& s : shifts) l.add(s.want, [&] { a64_emit_lsl_imm(g, s.rd, s.rn, s.shift); });
    l.add("orr x0, xzr, x1", [&] { a64_emit_mov(g, A64_X0, A64_X1); });
    l.add("orr x28, xzr, x17", [&] { a64_emit_mov(g, A64_X28, A64_X17); });
    l.add("orr x0, xzr, xzr", [&] { a64_emit_mov(g, A64_X0, A64_XZR); });

    // Extensions: every width and signedness; any other width below 64 is a
    // word (signed) or a halfword (unsigned).
    struct Extend { int32_t rd, rn, bits; bool is_signed; const char* want; };
    const Extend extends[] = {
        {A64_X0, A64_X1, 8, true, "sbfm x0, x1, #0, #7"},
        {A64_X0, A64_X1, 16, true, "sbfm x0, x1, #0, #15"},
        {A64_X0, A64_X1, 32, true, "sbfm x0, x1, #0, #31"},
        {A64_X0, A64_X1, 24, true, "sbfm x0, x1, #0, #31"},
        {A64_X17, A64_X28, 8, false, "ubfm w17, w28, #0, #7"},
        {A64_X0, A64_X1, 16, false, "ubfm w0, w1, #0, #15"},
        {A64_X0, A64_X1, 32, false, "orr w0, wzr, w1"},
        {A64_X0, A64_X1, 1, false, "ubfm w0, w1, #0, #15"},
        {A64_X0, A64_X1, 64, true, "orr x0, xzr, x1"},
        {A64_X3, A64_X3, 64, false, ""},
    };
    for (const Extend& e : extends) l.add(e.want, [&] { a64_emit_extend(g, e.rd, e.rn, e.bits, e.is_signed); });
    l.add("sbfm x0, x0, #0, #15", [&] { a64_emit_normalize_x0(g, true, true, 16); });
    l.add("ubfm w0, w0, #0, #7", [&] { a64_emit_normalize_x0(g, true, false, 8); });
    l.add("", [&] {
        a64_emit_normalize_x0(g, false, true, 16);
        a64_emit_normalize_x0(g, true, true, 64);
    });

    // Block zeroing at [x2].
    l.add("", [&] {
        a64_emit_zero_fill(g, 0);
        a64_emit_zero_fill(g, -8);
    });
    l.add(repeat("sturb wzr, [x2, #%d]", 0, 7, 1).replace(0, 19, "sturb wzr, [x2]"), [&] { a64_emit_zero_fill(g, 7); });
    l.add("stur xzr, [x2]; stur xzr, [x2, #8]; sturb wzr, [x2, #16]", [&] { a64_emit_zero_fill(g, 17); });
    l.add("stur xzr, [x2]; " + repeat("stur xzr, [x2, #%d]", 8, 128, 8), [&] { a64_emit_zero_fill(g, 128); });
    const char* zero_loop = "orr x5, xzr, x2; movz x6, #0x%x; str xzr, [x5], #8; subs x6, x6, #0x1; b.eq .+8; b .-12";
    l.add(fmt(zero_loop, 16) + "; sturb wzr, [x5]", [&] { a64_emit_zero_fill(g, 129); });
    l.add(fmt(zero_loop, 125), [&] { a64_emit_zero_fill(g, 1000); });
    l.add(fmt(zero_loop, 17) + "; sturb wzr, [x5]; " + repeat("sturb wzr, [x5, #%d]", 1, 7, 1),
          [&] { a64_emit_zero_fill(g, 143); });

    // Block copy from [source] to [x16].
    l.add("", [&] {
        a64_emit_copy(g, A64_X1, 0);
        a64_emit_copy(g, A64_X1, -1);
    });
    l.add("ldur x3, [x1]; stur x3, [x16]; " + repeat("ldur x3, [x1, #%d]; stur x3, [x16, #%d]", 8, 64, 8),
          [&] { a64_emit_copy(g, A64_X1, 64); });
    l.add("ldur x3, [x0]; stur x3, [x16]; ldurb w3, [x0, #8]; sturb w3, [x16, #8]; ldurb w3, [x0, #9]; "
          "sturb w3, [x16, #9]",
          [&] { a64_emit_copy(g, A64_X0, 10); });
    l.add("ldurb w3, [x28]; sturb w3, [x16]", [&] { a64_emit_copy(g, A64_X28, 1); });
    const char* copy_loop = "orr x4, xzr, x%d; orr x5, xzr, x16; movz x6, #0x%x; ldr x3, [x4], #8; str x3, [x5], #8; "
                            "subs x6, x6, #0x1; b.eq .+8; b .-16";
    l.add(fmt(copy_loop, 1, 8) + "; ldurb w3, [x4]; sturb w3, [x5]", [&] { a64_emit_copy(g, A64_X1, 65); });
    l.add(fmt(copy_loop, 28, 12) + "; ldurb w3, [x4]; sturb w3, [x5]; " +
              repeat("ldurb w3, [x4, #%d]; sturb w3, [x5, #%d]", 1, 4, 1),
          [&] { a64_emit_copy(g, A64_X28, 100); });

    // Conditional jumps: the inverted condition over a B whose position is returned.
    const char* conditions[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    for (int32_t cond = 0; cond < 14; cond++) {
        l.add(fmt("b.%s .+8; b .+0", conditions[cond ^ 1]), [&] {
            uint64_t start = g->code.length;
            EXPECT_EQ(a64_emit_branch_if(g, cond), start + 4);
        });
    }

    // Patching: forward, backward, the old offset replaced and the top bits kept.
    l.add("b .+12; orr x0, xzr, x0; orr x0, xzr, x0", [&] {
        uint64_t b = g->code.length;
        a64_emit(g, 0x14000000u);
        a64_emit_mov(g, A64_X0, A64_X0);
        a64_emit_mov(g, A64_X0, A64_X0);
        a64_patch_b26(g, b, b + 12);
    });
    l.add("orr x0, xzr, x0; orr x0, xzr, x0; bl .-8", [&] {
        uint64_t start = g->code.length;
        a64_emit_mov(g, A64_X0, A64_X0);
        a64_emit_mov(g, A64_X0, A64_X0);
        uint64_t bl = g->code.length;
        a64_emit(g, 0x97FFFFFFu);   // BL .-4
        a64_patch_b26(g, bl, start);
    });
    l.add("b .-134217728; b .+134217724", [&] {
        uint64_t at = g->code.length;
        a64_emit(g, 0x14000000u);
        a64_emit(g, 0x14000000u);
        a64_patch_b26(g, at, at - 0x8000000);
        a64_patch_b26(g, at + 4, at + 4 + 0x7FFFFFC);
    });
    l.add("b.lt .+12; cbz x5, .-4; cbnz w3, .+0; b.ne .-1048576", [&] {
        uint64_t at = g->code.length;
        a64_emit(g, 0x5400000Bu);   // B.LT .+0
        a64_emit(g, 0xB4000005u);   // CBZ X5, .+0
        a64_emit(g, 0x35FFFFE3u);   // CBNZ W3, .-4
        a64_emit(g, 0x54000001u);   // B.NE .+0
        a64_patch_b19(g, at, at + 12);
        a64_patch_b19(g, at + 4, at);
        a64_patch_b19(g, at + 8, at + 8);
        a64_patch_b19(g, at + 12, at + 12 - 0x100000);
    });
    l.add("cbnz x0, .+8; cbnz x28, .-4; cbnz xzr, .+0", [&] {
        uint64_t at = g->code.length;
        a64_emit_cbnz(g, A64_X0, at + 8);
        a64_emit_cbnz(g, A64_X28, at);
        a64_emit_cbnz(g, A64_XZR, at + 8);
    });
    l.add("b .+8; b .+4; orr x1, xzr, x1", [&] {
        U64Vec list{};
        u64vec_push(&list, g->code.length);
        a64_emit(g, 0x14000000u);
        u64vec_push(&list, g->code.length);
        a64_emit(g, 0x14000000u);
        a64_patch_list_here(g, &list);
        EXPECT_EQ(list.count, 0u);
        a64_emit_mov(g, A64_X1, A64_X1);
        free(list.items);
    });

    // The fixed sequences.
    l.add("add sp, x29, #0x0; ldp x29, x30, [sp], #16; ret", [&] { a64_emit_return(g); });
    l.add("stp x19, x20, [sp]; stp x21, x22, [sp, #16]; stp x23, x24, [sp, #32]; stp x25, x26, [sp, #48]; "
          "stp x27, x28, [sp, #64]",
          [&] { a64_emit_save_callee_saved(g); });
    l.add("ldp x19, x20, [sp]; ldp x21, x22, [sp, #16]; ldp x23, x24, [sp, #32]; ldp x25, x26, [sp, #48]; "
          "ldp x27, x28, [sp, #64]",
          [&] { a64_emit_restore_callee_saved(g); });
    l.add("sub sp, sp, #0x20; stp x19, x20, [x29, #-32]; stp x21, x22, [x29, #-16]", [&] { a64_emit_save_x19_x22(g); });
    l.add("ldp x19, x20, [x29, #-32]; ldp x21, x22, [x29, #-16]", [&] { a64_emit_restore_x19_x22(g); });
    l.add("stp x29, x30, [sp, #-16]!; add x29, sp, #0x0", [&] { a64_emit_frame(g); });
    l.add("orr x16, xzr, x28; " + four_words("x17", A64_CALLBACK_GUARD_TAG) + "; eor x17, x17, x28",
          [&] { a64_emit_callback_guard(g); });

    // The call encoders.
    l.add("bl .+0; bl .+0", [&] {
        uint64_t at = g->code.length;
        a64_emit_call_function(g, 5);
        a64_emit_call_function(g, 2 | A64_CALL_FAST_ENTRY);
        ASSERT_EQ(g->call_fixups.count, 2u);
        EXPECT_EQ(g->call_fixups.items[0].position, at);
        EXPECT_EQ(g->call_fixups.items[0].target, 5);
        EXPECT_EQ(g->call_fixups.items[1].position, at + 4);
        EXPECT_EQ(g->call_fixups.items[1].target, 2 | A64_CALL_FAST_ENTRY);
    });
    l.add("orr x0, xzr, x0; bl .-4; bl .+0", [&] {
        uint64_t routine = g->code.length;
        a64_emit_mov(g, A64_X0, A64_X0);
        a64_emit_call_runtime(g, routine);
        a64_emit_call_runtime(g, g->code.length);
    });
    l.add("adrp x16, {page}; add x16, x16, #0x0; ldur x16, [x16]; blr x16", [&] {
        uint64_t at = g->code.length;
        a64_emit_call_import(g, 3);
        ASSERT_EQ(g->addr_fixups.count, 1u);
        EXPECT_EQ(g->addr_fixups.items[0].position, at);
        EXPECT_EQ(g->addr_fixups.items[0].target, 3u);
        EXPECT_EQ(g->addr_fixups.items[0].form, A64_FIX_IMPORT);
    });
    EXPECT_FALSE(g->failed) << g->error_text;
    l.check();
}

TEST(A64Encode, ARuntimeCallBeforeItsRoutineIsAnInternalError) {
    A64Gen g{};
    backend_clear_report();
    a64_emit_call_runtime(&g, 0);
    EXPECT_EQ(g.code.length, 0u);
    EXPECT_TRUE(g.failed);
    EXPECT_STREQ(g.error_text, "internal error: a runtime routine was called before it was emitted");
    EXPECT_EQ(backend_build_report()->error_line, 0);
    backend_clear_report();
    a64_gen_free(&g);
}

// A patch whose word is not wholly inside the code changes nothing.
TEST(A64Encode, PatchesPastTheCodeAreIgnored) {
    A64Gen g{};
    a64_emit(&g, 0x14000000u);
    a64_patch_b26(&g, 2, 0x100);
    a64_patch_b19(&g, 1, 0x100);
    EXPECT_EQ(g.code.length, 4u);
    uint32_t word;
    memcpy(&word, g.code.data, 4);
    EXPECT_EQ(word, 0x14000000u);
    a64_gen_free(&g);
}

// ---- the fixups -----------------------------------------------------------------------

// The code lies just below 4 GiB and runs across that line; the data and the
// GOT lie above it. Every ADRP+ADD pair and BL is decoded at its address.
TEST(A64Fixups, PairsAndCallsResolveAtTheirAddresses) {
    if (!disassembler_present()) GTEST_SKIP() << OBJDUMP << " cannot be run";
    const uint64_t code_address = 0xFFFFF000ull, data_address = 0x100003000ull, got_address = 0x100006000ull;
    A64Gen g{};
    g.func_count = 2;
    g.func_names = (const char**)calloc(3, sizeof *g.func_names);
    g.func_entry = (uint64_t*)calloc(3, sizeof *g.func_entry);
    g.func_fast_entry = (uint64_t*)calloc(3, sizeof *g.func_fast_entry);
    g.func_callback_entry = (uint64_t*)calloc(3, sizeof *g.func_callback_entry);
    g.func_entry[0] = 0x1000;
    g.func_entry[1] = 0x1004;
    g.func_fast_entry[1] = 0x100C;
    g.func_callback_entry[1] = 0x1008;
    g.program_entry = 0x1FF8;
    data_append_zeros(&g.data, 0x1010);   // its end lies in the page after its start

    struct Want { uint64_t position; std::string text; };
    std::vector<Want> wants;
    // An ADRP+ADD pair of register r at the current position that must load a.
    auto pair = [&](int32_t r, uint64_t a) {
        wants.push_back(Want{g.code.length, fmt("adrp x%d, %s", r, hex(a & ~0xFFFull).c_str())});
        wants.push_back(Want{g.code.length + 4, fmt("add x%d, x%d, #%s", r, r, hex(a & 0xFFF).c_str())});
    };
    auto raw_pair = [&](int32_t form, uint64_t target, int32_t r) {
        a64_add_data_fixup(&g, form, target);
        a64_emit(&g, 0x90000000u | (uint32_t)r);
        a64_emit(&g, 0x91000000u | (uint32_t)r << 5 | (uint32_t)r);
    };
    auto call = [&](int64_t index, uint64_t target) {
        wants.push_back(Want{g.code.length, "bl " + hex(code_address + target)});
        a64_emit_call_function(&g, index);
    };

    a64_emit(&g, 0xD4200000u);   // BRK #0
    pair(0, data_address + 0x18);
    a64_emit_data_address(&g, A64_X0, 0x18);
    pair(1, data_address + 0x1010);   // the end of the data
    a64_emit_data_address(&g, A64_X1, A64_DATA_END);
    pair(2, code_address + 4);   // the same page
    raw_pair(A64_FIX_CODE, 4, 2);
    pair(3, code_address + 0x1008);   // the callback entry of function 1
    raw_pair(A64_FIX_CALLBACK, 1, 3);
    pair(16, got_address + 16);   // the GOT slot of import 2
    wants.push_back(Want{g.code.length + 8, "ldur x16, [x16]"});
    a64_emit_call_import(&g, 2);
    pair(4, code_address + 0x1FF8);   // the program thread's start routine
    raw_pair(A64_FIX_PROGRAM, 0, 4);
    call(0, 0x1000);
    call(1, 0x1004);
    call(1 | A64_CALL_FAST_ENTRY, 0x100C);
    while (g.code.length < 0xFFC) a64_emit(&g, 0xD503201Fu);   // NOP
    // The ADRP on the last word of a page, its ADD on the next one.
    pair(5, data_address + 0x10);
    a64_emit_data_address(&g, A64_X5, 0x10);
    // A target in a page below the ADRP's.
    pair(6, code_address);
    raw_pair(A64_FIX_CODE, 0, 6);
    call(0, 0x1000);   // backwards
    // Records that name no function are left alone.
    wants.push_back(Want{g.code.length, "bl " + hex(code_address + g.code.length)});
    a64_emit_call_function(&g, 7);
    wants.push_back(Want{g.code.length, "adrp x7, " + hex((code_address + g.code.length) & ~0xFFFull)});
    wants.push_back(Want{g.code.length + 4, "add x7, x7, #0x0"});
    raw_pair(A64_FIX_CALLBACK, 2, 7);

    a64_apply_fixups(&g, code_address, data_address, got_address);
    std::vector<Decoded> decoded = disassemble(g.code, code_address, false);
    for (const Want& w : wants) {
        std::string got;
        for (const Decoded& d : decoded)
            if (d.offset == w.position) got = d.text;
        EXPECT_EQ(got, w.text) << "at code offset " << hex(w.position);
    }
    a64_gen_free(&g);
}

}   // namespace
