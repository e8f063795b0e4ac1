// The ARM64 immediate rules: the table of which constants each operation
// carries, and the bitmask-immediate encoder against llvm-mc's assembler for a
// spread of values (every pattern of every element size, rotated, and values
// that have no encoding).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "arm64/a64_legalise.h"
#include "opt/ir.h"
#include "run_limit.h"

namespace {

TEST(A64ImmRules, TableOfFits) {
    // The ADD rows show the rule for add and subtract: a magnitude up to 4095, or a multiple of
    // 4096 up to 4095 * 4096 = 16773120. So 4096 fits but 4097 does not, and the sign is free
    // because adding -4095 is subtracting 4095. In the MUL rows 8 fits as a power of two, while 6,
    // 0 and -8 do not. A load offset may reach 2147483647, the largest signed 32-bit value.
    struct Row {
        uint8_t op;
        int width;
        int64_t k;
        bool fits;
    } rows[] = {
        {IR_ADD, 64, -4095, true},       {IR_ADD, 64, 4096, true},        {IR_ADD, 64, 4097, false},
        {IR_ADD, 64, 16773120, true},    {IR_ADD, 64, 16777216, false},   {IR_SUB, 64, -16773120, true},
        {IR_ADD, 32, 0x100000001ll, true},  // low 32 bits: 1
        {IR_AND, 32, 255, true},         {IR_AND, 32, 0, false},          {IR_AND, 32, -1, false},
        {IR_AND, 64, 0xffffffffll, true}, {IR_XOR, 64, 0x5555555555555555ll, true}, {IR_OR, 64, 5, false},
        {IR_MUL, 64, 8, true},           {IR_MUL, 64, 6, false},          {IR_MUL, 64, 0, false},
        {IR_MUL, 64, -8, false},         {IR_SHL, 64, 63, true},          {IR_SAR, 32, 1000, true},
        {IR_BR, 32, 4096, false},        {IR_BR, 32, -4095, true},        {IR_SET, 64, 4095, true},
        {IR_STORE, 64, 0, true},         {IR_STORE, 64, 1, false},        {IR_LOAD, 64, 2147483647, true},
        {IR_LOAD, 64, 2147483648ll, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(a64_imm_fits(r.op, r.width, r.k), r.fits)
            << "op " << (int)r.op << " width " << r.width << " constant " << r.k;
}

TEST(A64ImmRules, AlternatingBitsHaveElementSizeTwo) {
    uint32_t encoding = 0;
    ASSERT_TRUE(a64_logical_imm(0x5555555555555555ull, &encoding));
    EXPECT_EQ(encoding, 0x3cu);  // N 0, immr 0, imms 0b111100
    // A bitmask immediate repeats an element holding a run of ones with at least one zero beside
    // it, so neither all zeros nor all ones can be expressed.
    EXPECT_FALSE(a64_logical_imm(0, &encoding));
    EXPECT_FALSE(a64_logical_imm(~0ull, &encoding));
}

// Ends the shard with 77 when a test had to skip and none failed.
struct SkipExit : testing::EmptyTestEventListener {
    // Runs after the last test. If something failed it returns, and the ordinary failing exit
    // status stands.
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        if (!unit.Passed()) return;
        // _exit does not flush stdio buffers, so without these two calls buffered test output
        // could be lost.
        fflush(stdout);
        fflush(stderr);
        _exit(77);
    }
};

// Builds an element of size bits with a run of ones rotated right by rot, then repeats it across
// 64 bits. For size 8, ones 3, rot 1 the run 0b111 becomes 0b011 with its lowest bit wrapped round
// to bit 7, 0x83, and the value is 0x8383838383838383. The larger sizes step through ones and
// rotations more coarsely to keep the list short.
std::vector<uint64_t> sample_values() {
    std::vector<uint64_t> values;
    for (int size = 2; size <= 64; size *= 2)
        for (int ones = 1; ones < size; ones += (size > 16 ? 5 : 1))
            for (int rot = 0; rot < size; rot += (size > 8 ? 3 : 1)) {
                // Shifting a 64-bit value by 64 is undefined, so the full-width mask is written
                // out. The test for rot == 0 below avoids the same shift when size is 64.
                uint64_t mask = size == 64 ? ~0ull : (1ull << size) - 1;
                uint64_t run = (1ull << ones) - 1;
                uint64_t element = rot == 0 ? run : ((run >> rot) | (run << (size - rot))) & mask;
                uint64_t v = 0;
                for (int at = 0; at < 64; at += size) v |= element << at;
                values.push_back(v);
            }
    // A fixed start makes the sequence the same on every run, so a failing value can be
    // reproduced.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 64; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        values.push_back(x);
        values.push_back(x & 0xffff0000ffff0000ull);
    }
    // The last 16 bits break the repetition, so this one has no encoding. The next value is a run
    // of two ones wrapping from bit 63 to bit 0, and the last a run of 63 ones; both have one.
    values.push_back(0x00ff00ff00ff00f0ull);
    values.push_back(0x8000000000000001ull);
    values.push_back(0x7fffffffffffffffull);
    return values;
}

// Writes one AND instruction per value and lets the assembler judge them all in a single run.
// Encodings come back on standard output with no link to their source line, and refusals go to a
// separate file with line numbers. The final loop joins the two by walking the values in order.
TEST(A64ImmRules, BitmaskEncodingsMatchTheAssembler) {
    std::string probe = run_limited("llvm-mc --version >/dev/null 2>&1");
    if (system(probe.c_str()) != 0) {
        // The test can run more than once in a process, as with --gtest_repeat, and the listener
        // must be appended only once. The listener list takes ownership of it.
        static bool listening = false;
        if (!listening) testing::UnitTest::GetInstance()->listeners().Append(new SkipExit);
        listening = true;
        GTEST_SKIP() << "llvm-mc cannot be run";
    }
    std::vector<uint64_t> values = sample_values();
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char in_path[] = "/tmp/corvc_a64imm_XXXXXX";
    int fd = mkstemp(in_path);
    ASSERT_GE(fd, 0);
    FILE* in = fdopen(fd, "w");
    for (uint64_t v : values) fprintf(in, "and x0, x1, #0x%llx\n", (unsigned long long)v);
    fclose(in);
    std::string err_path = std::string(in_path) + ".err";
    std::string command = run_limited("llvm-mc --triple=aarch64 -show-encoding " + std::string(in_path) + " 2>" +
                                      err_path);
    auto started = run_limit_start();
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::vector<uint32_t> words;
    char line[512];
    while (fgets(line, sizeof line, out)) {
        const char* e = strstr(line, "encoding: [");
        if (!e) continue;
        unsigned b0, b1, b2, b3;
        ASSERT_EQ(sscanf(e, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b0, &b1, &b2, &b3), 4) << line;
        // The bytes are printed in memory order, lowest first: 0x20,0xf0,0x00,0x92 gives the word
        // 0x9200f020.
        words.push_back(b0 | b1 << 8 | b2 << 16 | b3 << 24);
    }
    run_limit_check(pclose(out), started, command);
    // The lines the assembler refused, by number.
    std::set<int> refused;
    FILE* err = fopen(err_path.c_str(), "r");
    ASSERT_NE(err, nullptr);
    while (fgets(line, sizeof line, err)) {
        // A message looks like "path:12:5: error: ...". The temporary path holds no colon, so the
        // first one is followed by the line number, here 12. Lines that do not mention an error
        // are passed over.
        const char* colon = strstr(line, ":");
        int n = 0;
        if (colon && sscanf(colon + 1, "%d:", &n) == 1 && strstr(line, "error")) refused.insert(n);
    }
    fclose(err);
    unlink(in_path);
    unlink(err_path.c_str());
    size_t next = 0;
    int accepted = 0, rejected = 0;
    for (size_t i = 0; i < values.size(); i++) {
        uint32_t encoding = 0;
        bool ours = a64_logical_imm(values[i], &encoding);
        // Line numbers count from 1, the values from 0.
        bool theirs = refused.count((int)i + 1) == 0;
        EXPECT_EQ(ours, theirs) << std::hex << values[i];
        if (!theirs) {
            rejected++;
            continue;
        }
        accepted++;
        ASSERT_LT(next, words.size());
        // Only accepted values have a word, so next advances here and not for a refused value.
        // Moving it on for both would compare the rest with the wrong words.
        uint32_t word = words[next++];
        // Gathers N (bit 22), immr (bits 16 to 21) and imms (bits 10 to 15) into the 13-bit form
        // a64_logical_imm returns. For 0x9200f020 that is 0, 0 and 0b111100, so 0x3c.
        uint32_t field = (word >> 22 & 1) << 12 | (word >> 16 & 63) << 6 | (word >> 10 & 63);
        if (ours) {
            EXPECT_EQ(encoding, field) << std::hex << values[i];
        }
    }
    EXPECT_EQ(next, words.size());
    // Floors for both kinds, so that the test cannot pass on a run that exercised almost none of
    // one of them.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(rejected, 20);
}

}  // namespace
