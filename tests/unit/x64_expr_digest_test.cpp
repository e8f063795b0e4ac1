// Both hosts write the same bytes: a program that uses every form of the
// expression compiler is compiled, checked and unchecked, and a digest of its
// code, data and fixups is compared with the one the 64-bit, the 32-bit and
// the ARM64 builds all give. When the compiler's output changes on purpose,
// the new digest is printed here, and is the same on every host.
#include <cinttypes>

#include "x64_expr_fixture.h"

namespace {

const char program[] =
    "struct P\n  a: u8\n  b: i16\n  c: i32\n  d: i64\n  e: f32\n  f: f64\nendstruct\n"
    "enum Color\n  Red, Green, Blue\nendenum\n"
    "var i8v: i8 = -100\nvar u8v: u8 = 200\nvar i16v: i16 = -3000\nvar u16v: u16 = 60000\n"
    "var i32v: i32 = -2000000000\nvar u32v: u32 = 4000000000\nvar i64v: i64 = -5000000000\n"
    "var u64v: u64 = 18000000000000000000\nvar g_x: i64 = 7\nvar reg_y: i64 = 3\n"
    "var f: f64 = 2.5\nvar h: f32 = 0.75\nvar g_f: f64 = -1.25\nvar reg_f: f64 = 4.0\n"
    "var s: str = \"hello, world\"\nvar arr: [5]i64 = [1, 2, 3, 4, 5]\nvar sl: []i64 = arr\n"
    "var p = P(a: 1, b: 2, c: 3, d: 4, e: 5.0, f: 6.0)\nvar q: *P = &p\nvar c = Color.Blue\n"
    "print_i64((i8v + 1) as i64)\nprint_i64((u8v - 100) as i64)\nprint_i64((i16v * 2) as i64)\n"
    "print_i64((u16v / 7) as i64)\nprint_i64((i32v % 10) as i64)\nprint_i64((u32v >> 3) as i64)\n"
    "print_i64(i64v / 3 + i64v % 16)\nprint_i64((u64v / 10) as i64)\nprint_i64((u64v % 1000003) as i64)\n"
    "print_i64(g_x * reg_y - g_x / reg_y + (g_x << 2) - (reg_y & 5 | 8 ^ g_x))\n"
    "print_bool(i8v < 0 && u8v > 100 || !(g_x == 7))\nprint_i64(-i64v)\nprint_i64((~u16v) as i64)\n"
    "print_i64(((f * 2.0 + g_f * reg_f - f / 3.0) * 1000.0) as i64)\n"
    "print_bool(f < g_f)\nprint_bool(h as f64 == 0.75)\nprint_bool(f != f)\n"
    "print_i64((h * 4.0) as i32 as i64)\nprint_i64((u64v as f64 / 1e18) as i64)\nprint_i64((f as u8) as i64)\n"
    "print_i64(arr[2] + sl[4] + (s[1] as i64) + sl.len as i64 + arr.len as i64)\n"
    "print_str(s[0 until 5])\nprint_str(s[7 to 11])\nvar part: []i64 = arr[1 until 4]\nprint_i64(part[0])\n"
    "print_i64(p.a as i64 + p.b as i64 + p.c as i64 + p.d + q.d)\nprint_i64(((p.e as f64 + p.f) * 2.0) as i64)\n"
    "print_i64(c as i64 + Color.Green as i64)\nprint_i64(sizeof(P) as i64)\n"
    "if g_x > 5 && reg_y < 10 then\n  print_i64(1)\nelse\n  print_i64(0)\nend\n"
    "var tenth: f32 = 0.1\nprint_i64((tenth * 30000000.0) as i64)\nprint_bool(tenth as f64 == 0.1)\n"
    "print_i64(((tenth as f64) * 1e12) as i64)\n";

uint64_t fnv1a(uint64_t h, const void* bytes, uint64_t count) {
    const uint8_t* p = (const uint8_t*)bytes;
    for (uint64_t i = 0; i < count; i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

uint64_t fixups_digest(uint64_t h, const FixupList& list) {
    for (uint64_t i = 0; i < list.count; i++) {
        uint64_t words[2] = {list.items[i].position, (uint64_t)list.items[i].target};
        uint8_t bytes[16];
        for (int k = 0; k < 16; k++) bytes[k] = (uint8_t)(words[k / 8] >> (8 * (k % 8)));
        h = fnv1a(h, bytes, 16);
    }
    return h;
}

uint64_t build_digest(bool unchecked) {
    x64expr::Program p(program, 0, unchecked);
    p.compile();
    EXPECT_FALSE(p.gen.failed) << p.gen.error_text;
    uint64_t h = 0xcbf29ce484222325ull;
    h = fnv1a(h, p.gen.code.data, p.gen.code.length);
    h = fnv1a(h, p.gen.data.data, p.gen.data.length);
    h = fixups_digest(h, p.gen.data_fixups);
    h = fixups_digest(h, p.gen.call_fixups);
    return h;
}

TEST(X64ExprDigest, EveryHostWritesTheSameBytes) {
    uint64_t checked = build_digest(false), unchecked = build_digest(true);
    printf("expression compiler digests: checked %016" PRIx64 ", unchecked %016" PRIx64 "\n", checked, unchecked);
    EXPECT_EQ(checked, 0x3b5c8db69077bec6ull);
    EXPECT_EQ(unchecked, 0xcc3a08fbbbcdf1bcull);
}

// The program itself runs, checked and unchecked, and prints the values its
// expressions have (worked out by hand from the variables' values), so both
// digests are of working code.
TEST(X64ExprDigest, TheProgramRuns) {
    for (bool unchecked : {false, true}) {
        x64expr::Program p(program, 0, unchecked);
        auto r = p.run();
        EXPECT_EQ(r.err, "") << (unchecked ? "unchecked" : "checked");
        EXPECT_EQ(r.status, 0) << (unchecked ? "unchecked" : "checked");
        EXPECT_EQ(r.out, "-99\n100\n-6000\n8571\n0\n500000000\n-1666666666\n1800000000000000000\n999517\n32\ntrue\n"
                         "5000000000\n5535\n-833\nfalse\ntrue\nfalse\n3\n18\n2\n119\nhello\nworld\n2\n14\n22\n3\n32\n"
                         "1\n3000000\nfalse\n100000001490\n")
            << (unchecked ? "unchecked" : "checked");
    }
}

}  // namespace
