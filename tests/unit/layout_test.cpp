/*
 * Checks the sizes, alignments and field offsets that layout gives for types written as source
 * text, on five targets, and the index through which it finds declarations by name. The helpers
 * parse a type, ask one question and free the type again. Size 0 means no size and offset -1 no
 * offset; layout_too_large tells a type past the 2147483647-byte limit from one that has no size.
 * The index is shared by all tests and keeps answering from its old contents after a declaration
 * is replaced in place, so new or edited lists call for a reset before the next question.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "check/layout.h"
#include "../layout/fixture.h"

namespace {

struct Target {
    const char* name;
    LayoutTarget layout;
};

// The five targets a program can be laid out for, in the order the expected
// values of the tables below are given.
constexpr int target_count = 5;
const char* const target_names[target_count] = {"linux64", "linux32", "windows64", "windows32", "arm64"};
constexpr int32_t target_bits[target_count] = {64, 32, 64, 32, 64};
// Read with the same index as the names and bits above. The fourth target combines 32 bits with
// the Windows rule: pointers take 4 bytes as on linux32, but i64, u64 and f64 are aligned to 8
// instead of 4.
constexpr uint8_t target_windows[target_count] = {0, 0, 1, 1, 0};

// The target only borrows the list, so the list must outlive it.
LayoutTarget target(int i, DeclList* decls) {
    return LayoutTarget{decls, target_bits[i], target_windows[i]};
}

// A program's declarations for one test; the index is reset as the checker
// and the program builders do, since a new list may reuse an old one's memory.
struct Program {
    DeclList list;
    explicit Program(const char* text) {
        decl_list_init(&list);
        fixture::declare(&list, text);
        layout_cache_reset();
    }
    ~Program() { decl_list_free(&list); }
};

// The parsed type belongs to the helper and is freed once the number is known; layout only reads
// it.
int32_t size_of(const LayoutTarget& t, const char* type_text) {
    TypeRef* type = fixture::type(type_text);
    int32_t size = layout_size_of(&t, type);
    type_free(type);
    return size;
}

int32_t align_of(const LayoutTarget& t, const char* type_text) {
    TypeRef* type = fixture::type(type_text);
    int32_t align = layout_align_of(&t, type);
    type_free(type);
    return align;
}

bool too_large(const LayoutTarget& t, const char* type_text) {
    TypeRef* type = fixture::type(type_text);
    bool answer = layout_too_large(&t, type);
    type_free(type);
    return answer;
}

// Returns -2 when the struct itself is not found, so a misspelled struct cannot pass for the -1 of
// a missing field.
int32_t offset_of(const LayoutTarget& t, const char* struct_name, const char* field) {
    TypeRef* type = type_named(struct_name, 0, 0);
    const Decl* d = layout_find_struct(&t, type);
    // Freeing the type here is fine for d, which points into the program's list and not into the
    // type.
    type_free(type);
    if (!d) return -2;
    return layout_field_offset(&t, d, field, nullptr);
}

// Both arrays are indexed by target number, so a row reads across in the order of target_names.
struct TypeCase {
    const char* type;
    int32_t size[target_count];
    int32_t align[target_count];
};

// Declarations that the type tables below refer to.
const char* const type_program = R"(
enum Color
struct Empty { }
union EmptyUnion { }
struct Mixed { a: u8, b: i64 }
packed struct PackedMixed { a: u8, b: i64 }
union Small { a: u8, b: [3]u16 }
struct HoldsEmptyArray { a: u8, b: [0]i32 }
struct HoldsUnknown { a: u8, b: Missing, c: i32 }
struct Text { a: u8, s: str }
struct Words { a: u8, p: *u8, n: usize, f: fn(i32): i32, c: closure(i32), s: []u16 }
struct Scalars { a: u8, b: f64, c: u16, d: u64, e: bool, f: isize }
struct Outer { a: u8, m: Mixed, p: PackedMixed, c: Color }
interface Shape { self: *u8, area: fn(*u8): f64 }
struct Box<T> { value: T }
)";

// Sizes and alignments on linux64, linux32, windows64, windows32, arm64.
const TypeCase type_cases[] = {
    {"i8", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {"u8", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {"bool", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {"i16", {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}},
    {"u16", {2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}},
    {"i32", {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}},
    {"u32", {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}},
    {"f32", {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}},
    {"i64", {8, 8, 8, 8, 8}, {8, 4, 8, 8, 8}},
    {"u64", {8, 8, 8, 8, 8}, {8, 4, 8, 8, 8}},
    {"f64", {8, 8, 8, 8, 8}, {8, 4, 8, 8, 8}},
    {"usize", {8, 4, 8, 4, 8}, {8, 4, 8, 4, 8}},
    {"isize", {8, 4, 8, 4, 8}, {8, 4, 8, 4, 8}},
    {"str", {16, 8, 16, 8, 16}, {8, 4, 8, 4, 8}},
    {"*u8", {8, 4, 8, 4, 8}, {8, 4, 8, 4, 8}},
    {"*Mixed", {8, 4, 8, 4, 8}, {8, 4, 8, 4, 8}},
    {"[]i64", {16, 8, 16, 8, 16}, {8, 4, 8, 4, 8}},
    {"fn(i32): i32", {8, 4, 8, 4, 8}, {8, 4, 8, 4, 8}},
    {"closure(i32, str)", {8, 4, 8, 4, 8}, {8, 4, 8, 4, 8}},
    {"[3]u16", {6, 6, 6, 6, 6}, {2, 2, 2, 2, 2}},
    {"[2][3]i64", {48, 48, 48, 48, 48}, {8, 4, 8, 8, 8}},
    {"[4]Mixed", {64, 48, 64, 64, 64}, {8, 4, 8, 8, 8}},
    {"[0]i32", {0, 0, 0, 0, 0}, {4, 4, 4, 4, 4}},
    {"Color", {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}},
    {"Empty", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {"EmptyUnion", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
    {"Mixed", {16, 12, 16, 16, 16}, {8, 4, 8, 8, 8}},
    {"PackedMixed", {9, 9, 9, 9, 9}, {1, 1, 1, 1, 1}},
    {"Small", {6, 6, 6, 6, 6}, {2, 2, 2, 2, 2}},
    {"HoldsEmptyArray", {0, 0, 0, 0, 0}, {4, 4, 4, 4, 4}},
    {"HoldsUnknown", {0, 0, 0, 0, 0}, {4, 4, 4, 4, 4}},
    {"Text", {24, 12, 24, 12, 24}, {8, 4, 8, 4, 8}},
    {"Words", {56, 28, 56, 28, 56}, {8, 4, 8, 4, 8}},
    {"Scalars", {48, 32, 48, 40, 48}, {8, 4, 8, 8, 8}},
    {"Outer", {40, 32, 40, 40, 40}, {8, 4, 8, 8, 8}},
    {"Shape", {16, 8, 16, 8, 16}, {8, 4, 8, 4, 8}},
    {"Missing", {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
    {"Box", {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
};

// Scalars shows why the columns differ. On linux32 the f64 sits at 4, the u64 at 16 and the last
// field at 28, for 32 bytes. On windows32 they sit at 8, 24 and 36, and the end at 40 is already a
// multiple of 8. A field without a size leaves the whole struct without one, yet its alignment
// still counts: HoldsEmptyArray has size 0 and alignment 4.
TEST(Layout, SizesAndAlignmentsOnEveryTarget) {
    Program program(type_program);
    for (const TypeCase& c : type_cases) {
        for (int i = 0; i < target_count; i++) {
            LayoutTarget t = target(i, &program.list);
            EXPECT_EQ(size_of(t, c.type), c.size[i]) << c.type << " on " << target_names[i];
            EXPECT_EQ(align_of(t, c.type), c.align[i]) << c.type << " on " << target_names[i];
        }
    }
}

// None of these types can be laid out, so they get size 0. Their alignment is 1 rather than 0,
// which leaves an offset unchanged when it is rounded up.
TEST(Layout, InferredErrorAndNullTypesHaveNoSize) {
    LayoutTarget t = {nullptr, 64, 0};
    TypeRef* inferred = type_inferred(1, 1);
    TypeRef* error = type_error(1, 1);
    EXPECT_EQ(layout_size_of(&t, inferred), 0);
    EXPECT_EQ(layout_align_of(&t, inferred), 1);
    EXPECT_EQ(layout_size_of(&t, error), 0);
    EXPECT_EQ(layout_align_of(&t, error), 1);
    EXPECT_EQ(layout_size_of(&t, nullptr), 0);
    EXPECT_EQ(layout_align_of(&t, nullptr), 1);
    type_free(inferred);
    type_free(error);
}

// The offset is -1 where the struct exists but has no field of that name.
struct OffsetCase {
    const char* struct_name;
    const char* field;
    int32_t offset[target_count];
};

// Offsets round the previous end up to the field's alignment. Outer.p is packed and 9 bytes long:
// at 24 it ends at 33, so c goes to 36; on linux32 it starts at 16, ends at 25, and c goes to 28.
// HoldsUnknown.b has neither a size nor an alignment above 1, so it sits at 1 and c is placed as
// if b were absent. Union fields all start at 0.
const OffsetCase offset_cases[] = {
    {"Mixed", "a", {0, 0, 0, 0, 0}},
    {"Mixed", "b", {8, 4, 8, 8, 8}},
    {"PackedMixed", "b", {1, 1, 1, 1, 1}},
    {"Small", "a", {0, 0, 0, 0, 0}},
    {"Small", "b", {0, 0, 0, 0, 0}},
    {"HoldsEmptyArray", "b", {4, 4, 4, 4, 4}},
    {"HoldsUnknown", "b", {1, 1, 1, 1, 1}},
    {"HoldsUnknown", "c", {4, 4, 4, 4, 4}},
    {"Text", "s", {8, 4, 8, 4, 8}},
    {"Words", "p", {8, 4, 8, 4, 8}},
    {"Words", "n", {16, 8, 16, 8, 16}},
    {"Words", "f", {24, 12, 24, 12, 24}},
    {"Words", "c", {32, 16, 32, 16, 32}},
    {"Words", "s", {40, 20, 40, 20, 40}},
    {"Scalars", "b", {8, 4, 8, 8, 8}},
    {"Scalars", "c", {16, 12, 16, 16, 16}},
    {"Scalars", "d", {24, 16, 24, 24, 24}},
    {"Scalars", "e", {32, 24, 32, 32, 32}},
    {"Scalars", "f", {40, 28, 40, 36, 40}},
    {"Outer", "m", {8, 4, 8, 8, 8}},
    {"Outer", "p", {24, 16, 24, 24, 24}},
    {"Outer", "c", {36, 28, 36, 36, 36}},
    {"Shape", "area", {8, 4, 8, 4, 8}},
    {"Mixed", "nothing", {-1, -1, -1, -1, -1}},
    {"Empty", "a", {-1, -1, -1, -1, -1}},
};

TEST(Layout, FieldOffsetsOnEveryTarget) {
    Program program(type_program);
    for (const OffsetCase& c : offset_cases) {
        for (int i = 0; i < target_count; i++) {
            LayoutTarget t = target(i, &program.list);
            EXPECT_EQ(offset_of(t, c.struct_name, c.field), c.offset[i])
                << c.struct_name << "." << c.field << " on " << target_names[i];
        }
    }
}

TEST(Layout, FieldOffsetGivesTheFieldsOwnTypeOrLeavesItAlone) {
    Program program("struct Twice { a: u8, x: i32, x: i64 }\nunion Either { n: i64, x: u8, x: i32 }");
    LayoutTarget t = {&program.list, 64, 0};
    const Decl* twice = program.list.items[0];
    TypeRef* out = nullptr;
    // The i32 named x follows one byte and rounds up to 4. The second x, an i64, would be at 8, so
    // the offset tells which one was picked.
    EXPECT_EQ(layout_field_offset(&t, twice, "x", &out), 4);  // the first field of the name
    // The pointer handed out is the field's own type inside the declaration, not a copy, so the
    // caller must not free it.
    EXPECT_EQ(out, twice->fields[1].type);
    // Its address serves as a marker: if out still holds it after the failed lookup, nothing was
    // written.
    TypeRef sentinel{};
    out = &sentinel;
    EXPECT_EQ(layout_field_offset(&t, twice, "X", &out), -1);  // names compare exactly
    EXPECT_EQ(out, &sentinel);
    const Decl* either = program.list.items[1];
    // In a union the offset is 0 for either x, so only the type pointer shows that the first one,
    // the u8, was chosen.
    EXPECT_EQ(layout_field_offset(&t, either, "x", &out), 0);
    EXPECT_EQ(out, either->fields[1].type);
}

TEST(Layout, WindowsRuleReadsOnlyBitZero) {
    // 2 is binary 10, with bit 0 clear, so f64 keeps the 4-byte alignment of 32-bit Linux. 3 is
    // binary 11 and switches it to 8, although the other bit is set in both.
    LayoutTarget t = {nullptr, 32, 2};
    EXPECT_EQ(align_of(t, "f64"), 4);
    t.windows_abi = 3;
    EXPECT_EQ(align_of(t, "f64"), 8);
}

TEST(Layout, WithoutDeclarationsOnlyPrimitivesAreKnown) {
    Program program("struct Mixed { a: u8, b: i64 }\nenum Color");
    // The program above does declare Mixed and Color, but a target with a null list must not find
    // them. The str size needs no declaration: two 8-byte words make 16.
    LayoutTarget none = {nullptr, 64, 0};
    EXPECT_EQ(size_of(none, "Mixed"), 0);
    EXPECT_EQ(align_of(none, "Mixed"), 1);
    EXPECT_EQ(size_of(none, "Color"), 0);
    EXPECT_EQ(size_of(none, "str"), 16);
    TypeRef* mixed = type_named("Mixed", 0, 0);
    EXPECT_EQ(layout_find_struct(&none, mixed), nullptr);
    EXPECT_FALSE(layout_is_enum(&none, mixed));
    type_free(mixed);
}

TEST(Layout, FirstDeclarationOfANameAndKindWins) {
    Program program(R"(
struct Twin { a: u8 }
enum Twin
struct Twin { a: i64, b: i64 }
struct Box<T> { value: T }
struct BoxOfI32 { value: i32 }
)");
    // An instance as the checker makes it: an ordinary struct named by the
    // template and its arguments.
    Decl* instance = program.list.items[4];
    // The declaration owns its name as a heap string, so the old one is freed and the new one is
    // allocated before the index sees it.
    free(instance->name);
    instance->name = xstrdup("Box<i32>");
    // Renaming changes neither the list nor its count, so only a reset makes sure that the index
    // is built from the new name.
    layout_cache_reset();
    LayoutTarget t = {&program.list, 64, 0};
    TypeRef* twin = type_named("Twin", 0, 0);
    EXPECT_EQ(layout_find_struct(&t, twin), program.list.items[0]);
    EXPECT_TRUE(layout_is_enum(&t, twin));
    // The first Twin holds one u8. An answer of 16 would mean that the later struct of the same
    // name had replaced it.
    EXPECT_EQ(layout_size_of(&t, twin), 1);
    EXPECT_EQ(layout_find_decl(&program.list, "Twin", DECL_ENUM), program.list.items[1]);
    type_free(twin);
    // A template is never indexed; an instance is an ordinary struct.
    EXPECT_EQ(layout_find_decl(&program.list, "Box", DECL_STRUCT), nullptr);
    EXPECT_EQ(layout_find_decl(&program.list, "Box<i32>", DECL_STRUCT), program.list.items[4]);
    TypeRef* box = type_named("Box<i32>", 0, 0);
    EXPECT_EQ(layout_size_of(&t, box), 4);
    type_free(box);
    // Pointers and other kinds name no struct.
    TypeRef* pointer = fixture::type("*Twin");
    EXPECT_EQ(layout_find_struct(&t, pointer), nullptr);
    EXPECT_FALSE(layout_is_enum(&t, pointer));
    EXPECT_EQ(layout_find_struct(&t, nullptr), nullptr);
    type_free(pointer);
}

// The expected capacities fit the smallest power of two that is at least 2 * (count + 8): 8
// declarations need 32 and get 32, while 9 need 34 and get 64. The counts are chosen on both sides
// of each step.
TEST(Layout, IndexCapacityFollowsTheListsCount) {
    const struct {
        int count;
        uint64_t capacity;
    } cases[] = {{0, 16}, {1, 32}, {8, 32}, {9, 64}, {24, 64}, {25, 128}};
    for (const auto& c : cases) {
        DeclList list;
        decl_list_init(&list);
        for (int i = 0; i < c.count; i++) {
            std::string line = "struct S" + std::to_string(i) + " { a: u8 }";
            // The list takes over the new declaration, and decl_list_free releases it at the end
            // of the round.
            decl_list_push(&list, fixture::decl(line.c_str()));
        }
        layout_cache_reset();
        // Asked only for its effect: the index is built by the first lookup after a reset, so its
        // capacity can be read only after this call. With no declarations the name is simply not
        // found.
        layout_find_decl(&list, "S0", DECL_STRUCT);
        EXPECT_EQ(layout_index()->capacity, c.capacity) << c.count << " declarations";
        // A capacity that is a power of two lets capacity - 1 work as a bit mask, for example 31
        // for 32 slots.
        EXPECT_EQ(layout_index()->mask, c.capacity - 1);
        decl_list_free(&list);
    }
}

TEST(Layout, EveryNameOfALargeProgramIsFound) {
    // Many names share slots; every one must still be found, with its own kind.
    DeclList list;
    decl_list_init(&list);
    for (int i = 0; i < 300; i++) {
        std::string n = std::to_string(i);
        // Struct Ti is i + 1 bytes long, so sizes differ from one struct to the next and a lookup
        // that landed on a neighbour would show as a wrong size. Every third name is an enum,
        // which has size 4.
        std::string line = i % 3 == 0 ? "enum T" + n : "struct T" + n + " { a: [" + std::to_string(i + 1) + "]u8 }";
        decl_list_push(&list, fixture::decl(line.c_str()));
    }
    // The list is filled by hand here rather than by Program, so the reset that its constructor
    // does has to be done explicitly.
    layout_cache_reset();
    LayoutTarget t = {&list, 64, 0};
    for (int i = 0; i < 300; i++) {
        std::string name = "T" + std::to_string(i);
        EXPECT_EQ(size_of(t, name.c_str()), i % 3 == 0 ? 4 : i + 1) << name;
        // Asks for the kind the name does not have. The name is present in the index, so a match
        // on the name alone would wrongly give a declaration.
        EXPECT_EQ(layout_find_decl(&list, name.c_str(), i % 3 == 0 ? DECL_STRUCT : DECL_ENUM), nullptr) << name;
    }
    EXPECT_EQ(layout_find_decl(&list, "T300", DECL_STRUCT), nullptr);
    decl_list_free(&list);
}

TEST(Layout, IndexFollowsTheListAndIsRebuiltAfterAReset) {
    Program program("struct A { a: u8 }\nstruct B { b: i32 }");
    LayoutTarget t = {&program.list, 64, 0};
    // This first question builds the index for a list of two, which makes the later push a change
    // of count.
    EXPECT_EQ(size_of(t, "A"), 1);
    EXPECT_EQ(size_of(t, "C"), 0);
    // A declaration appended changes the count: found without a reset.
    decl_list_push(&program.list, fixture::decl("struct C { c: i64 }"));
    EXPECT_EQ(size_of(t, "C"), 8);
    // Replaced in place (same list, count and items): the old index stands
    // until it is reset.
    Decl* old = program.list.items[0];
    program.list.items[0] = fixture::decl("struct D { d: [5]u8 }");
    EXPECT_EQ(size_of(t, "D"), 0);
    // The index still points at the replaced A, which is no longer in the list. That is why old
    // must stay allocated until the reset below.
    EXPECT_NE(layout_find_decl(&program.list, "A", DECL_STRUCT), nullptr);
    layout_cache_reset();
    EXPECT_EQ(size_of(t, "D"), 5);
    EXPECT_EQ(layout_find_decl(&program.list, "A", DECL_STRUCT), nullptr);
    // Freed only now: after the reset and the lookups that rebuilt it, the index no longer refers
    // to this declaration.
    decl_free(old);
}

TEST(Layout, ABuildTakesOverOnlyTheListHandedOverToIt) {
    Program program("struct A { a: u8 }");
    Program other("struct B { b: u8 }");
    LayoutTarget t = {&program.list, 64, 0};
    EXPECT_EQ(size_of(t, "A"), 1);
    // A is replaced in place behind the index's back, so an answer kept from
    // before shows as the old size and a fresh start as the new one.
    Decl* replaced[3] = {};
    // The versions are 8, 2 and 4 bytes long and the first A is 1 byte, so the size returned tells
    // which declaration the index still points at.
    const char* const versions[3] = {"struct A { a: i64 }", "struct A { a: i16 }", "struct A { a: i32 }"};
    // Keeps the declaration taken out instead of freeing it, because an index that was not rebuilt
    // goes on reading it. All of them are freed at the end of the test.
    auto replace = [&](int i) {
        replaced[i] = program.list.items[0];
        program.list.items[0] = fixture::decl(versions[i]);
    };
    replace(0);
    layout_cache_hand_over(&program.list);
    layout_cache_take_over(&program.list);
    // The old size 1 proves that the index survived: program.list was handed over and then taken
    // over by the same list.
    EXPECT_EQ(size_of(t, "A"), 1);
    // Handing over is used up by one build: the next starts clean.
    layout_cache_take_over(&program.list);
    // The size of the i64 version, so the second take-over dropped the index although the list is
    // the same.
    EXPECT_EQ(size_of(t, "A"), 8);
    // Another list handed over.
    replace(1);
    layout_cache_hand_over(&other.list);
    layout_cache_take_over(&program.list);
    // Taking over a list other than the one handed over must start clean, so the i16 version is
    // seen.
    EXPECT_EQ(size_of(t, "A"), 2);
    // A reset after handing over.
    replace(2);
    layout_cache_hand_over(&program.list);
    layout_cache_reset();
    layout_cache_take_over(&program.list);
    // The reset cancels the hand-over. Otherwise the index would have been kept and would answer 2
    // for the declaration just taken out.
    EXPECT_EQ(size_of(t, "A"), 4);
    // Declarations appended after the last question are found after taking over.
    decl_list_push(&program.list, fixture::decl("struct C { c: u16 }"));
    layout_cache_hand_over(&program.list);
    layout_cache_take_over(&program.list);
    // The kept index was built before C existed. The changed count still makes the lookup find it,
    // so taking over does not freeze the list's contents.
    EXPECT_EQ(size_of(t, "C"), 2);
    for (Decl* d : replaced) decl_free(d);
}

TEST(Layout, RepeatedLookupsFollowTheTextAndTheList) {
    // Lookups are asked again and again through the same name buffers: an
    // answer given for one text must not stand for another text at the same
    // address, nor outlive a change of the list.
    Program program("struct P1 { a: u8 }\nstruct P2 { b: i32 }\nenum P3 { x }");
    // One buffer carries all the names, so the address stays the same while the text changes. An
    // answer remembered by pointer alone would return P1 when P2 is asked for.
    char name[8] = "P1";
    // In the second round the questions come back after other texts have used the buffer, so
    // answers remembered from the first round are put to the test as well.
    for (int round = 0; round < 2; round++) {
        strcpy(name, "P1");
        Decl* first = layout_find_decl(&program.list, name, DECL_STRUCT);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->name, "P1");
        // Same buffer and same text as the lookup before, but another kind: the struct just found
        // must not be returned for it.
        EXPECT_EQ(layout_find_decl(&program.list, name, DECL_ENUM), nullptr);
        strcpy(name, "P2");
        Decl* second = layout_find_decl(&program.list, name, DECL_STRUCT);
        ASSERT_NE(second, nullptr);
        EXPECT_STREQ(second->name, "P2");
        strcpy(name, "P3");
        EXPECT_EQ(layout_find_decl(&program.list, name, DECL_STRUCT), nullptr);
        EXPECT_NE(layout_find_decl(&program.list, name, DECL_ENUM), nullptr);
    }
    // A name missed, then declared: found from then on.
    strcpy(name, "P4");
    EXPECT_EQ(layout_find_decl(&program.list, name, DECL_STRUCT), nullptr);
    // Asked twice so that a remembered miss, if one is kept, is in use before P4 is declared. The
    // push then changes the count, and the miss must not survive it.
    EXPECT_EQ(layout_find_decl(&program.list, name, DECL_STRUCT), nullptr);
    decl_list_push(&program.list, fixture::decl("struct P4 { d: i64 }"));
    Decl* late = layout_find_decl(&program.list, name, DECL_STRUCT);
    ASSERT_NE(late, nullptr);
    EXPECT_STREQ(late->name, "P4");
    LayoutTarget t = {&program.list, 64, 0};
    EXPECT_EQ(size_of(t, "P4"), 8);
}

TEST(Layout, StructsHoldingThemselvesByValueHaveNoSize) {
    // The checker refuses these; layout must still answer (sizeof in a body
    // is checked after the refusal) rather than recurse without end.
    Program program(R"(
struct Loop { a: u8, self_: Loop }
struct A { x: i64, b: B, c: B }
struct B { a: A, y: i32 }
struct Node { next: *Node, value: i64 }
)");
    for (int i = 0; i < target_count; i++) {
        LayoutTarget t = target(i, &program.list);
        for (const char* name : {"Loop", "A", "B", "[3]A"}) {
            EXPECT_EQ(size_of(t, name), 0) << name;
            // Such a type has no finite size, but that is a different answer from exceeding the
            // limit.
            EXPECT_FALSE(too_large(t, name)) << name;
        }
        // The alignment is still known, since A has an i64 of its own: 4 on linux32 and 8 on the
        // other targets.
        EXPECT_EQ(align_of(t, "A"), target_bits[i] == 32 && !target_windows[i] ? 4 : 8);
        // Loop holds only a u8 and itself, so its alignment is 1 and self_ follows directly after
        // a.
        EXPECT_EQ(offset_of(t, "Loop", "self_"), 1);
        // A pointer does not need the size of what it points at, so Node is no cycle. On linux32
        // it is 4 + 8 = 12 bytes; on windows32 the i64 moves up to 8 and the size becomes 16.
        EXPECT_EQ(size_of(t, "Node"), target_bits[i] == 32 && !target_windows[i] ? 12 : 16);
    }
}

TEST(Layout, CycleAnswersDoNotDependOnWhereTheQuestionStarts) {
    // Y reaches an 8-byte field only through X and X only through Y; the
    // packed P keeps alignment 1 whatever it holds; C and D are too large
    // together even though neither has a size.
    const char* text = R"(
struct X { y: Y, c: u8 }
struct Y { x: X, b: i64 }
packed struct P { q: Q, c: u8 }
struct Q { p: P, d: i64 }
struct C { big: [2147483647]u8, pad: i32, d: D }
struct D { c: C }
struct Outer { a: u8, x: X, tail: i16 }
)";
    // Both orders ask about the same four structs, starting from opposite ends of each cycle. An
    // alignment settled while the other struct was still being worked out would come out wrong in
    // one of them.
    const char* orders[][4] = {{"X", "Y", "P", "Q"}, {"Q", "P", "Y", "X"}};
    for (const auto& order : orders) {
        // A new program for each order also resets the index, so the second order cannot lean on
        // what the first one left there.
        Program program(text);
        for (int i = 0; i < target_count; i++) {
            LayoutTarget t = target(i, &program.list);
            // The alignment of i64 on this target, which X, Y and Q must share. P is packed and
            // stays at 1.
            int32_t word = target_bits[i] == 32 && !target_windows[i] ? 4 : 8;
            for (const char* name : order) {
                EXPECT_EQ(size_of(t, name), 0) << name;
                EXPECT_FALSE(too_large(t, name)) << name;
                EXPECT_EQ(align_of(t, name), strcmp(name, "P") == 0 ? 1 : word) << name << " on " << target_names[i];
            }
            // The field y has no size and so takes no room, which leaves c at 0.
            EXPECT_EQ(offset_of(t, "X", "c"), 0);
            // X has no size but does have an alignment, so the one byte of a is rounded up to it:
            // 4 on linux32, 8 elsewhere.
            EXPECT_EQ(offset_of(t, "Outer", "x"), word);
            EXPECT_EQ(size_of(t, "Outer"), 0);
            // C passes the limit before its cyclic field is reached: 2147483647 bytes and then an
            // i32. D, which only contains C, must report the same.
            EXPECT_TRUE(too_large(t, "D"));
            EXPECT_TRUE(too_large(t, "[2]C"));
        }
    }
}

TEST(Layout, LargeCyclesAreAnsweredInOneWalk) {
    // Every struct holds the next two by value: walking each chain of the
    // cycle from each struct would never end.
    std::string text;
    const int n = 3000;
    // The remainder closes the ring: S2999 holds S0 and two of S1. Only S1500 has an f64, so the
    // other structs can get its alignment only through the cycle.
    for (int i = 0; i < n; i++)
        text += "struct S" + std::to_string(i) + " { a: S" + std::to_string((i + 1) % n) + ", b: [2]S" +
                std::to_string((i + 2) % n) + ", v: " + (i == n / 2 ? "f64" : "u8") + " }\n";
    Program program(text.c_str());
    for (int i = 0; i < target_count; i++) {
        LayoutTarget t = target(i, &program.list);
        int32_t word = target_bits[i] == 32 && !target_windows[i] ? 4 : 8;
        // Steps of 97 sample 31 structs from S0 to S2910. S1500 is not among them, so each
        // alignment asked for has to travel through the ring.
        for (int s = 0; s < n; s += 97) {
            std::string name = "S" + std::to_string(s);
            EXPECT_EQ(size_of(t, name.c_str()), 0) << name;
            EXPECT_EQ(align_of(t, name.c_str()), word) << name;
            // Neither a nor b has a size, so v stays at 0 in spite of the two fields before it.
            EXPECT_EQ(offset_of(t, name.c_str(), "v"), 0) << name;
        }
    }
}

// Where too_large is set the size is not read, which is why those rows can leave it as {} or 0.
struct TooLargeCase {
    const char* type;
    bool too_large[target_count];
    int32_t size[target_count];  // when it fits
};

// The sizes sit at the edge of the limit. PaddedPast ends at 4 + 2147483643 = 2147483647, which
// fits, but rounding up to its alignment of 4 gives 2147483648. WordAtTheEnd ends at 2147483644
// with a 4-byte usize and at 2147483648 with an 8-byte one. LateField starts with a field that has
// no size, which must not stop the later fields from being added up.
const char* const big_program = R"(
struct ThreeGig { a: [1073741824]u8, b: [1073741824]u8, c: [1073741824]u8 }
struct LateField { z: [0]i32, a: [1073741824]u8, b: [1073741824]u8, c: u8 }
struct PaddedPast { a: i32, b: [2147483643]u8 }
struct FitsExactly { a: [2147483646]u8, b: u8 }
struct WordAtTheEnd { a: [2147483640]u8, b: usize }
struct Holder { x: u8, y: ThreeGig }
union BigUnion { a: u8, b: [3000000000]u8 }
struct PointsAtIt { p: *ThreeGig, s: [][2147483648]u8 }
)";

// The answer can depend on the target: 200000000 strings take 1600000000 bytes at 8 bytes apiece
// but 3200000000 at 16. An array of length 0 is still too large when its element is, while a
// pointer or slice of such a type keeps its usual size.
const TooLargeCase too_large_cases[] = {
    {"[2147483647]u8", {0, 0, 0, 0, 0}, {2147483647, 2147483647, 2147483647, 2147483647, 2147483647}},
    {"[2147483648]u8", {1, 1, 1, 1, 1}, {}},
    // 32-bit products that wrap: to 4 bytes, and to 0.
    {"[1073741825]i32", {1, 1, 1, 1, 1}, {}},
    {"[536870912]u64", {1, 1, 1, 1, 1}, {}},
    {"[65536][65536]u8", {1, 1, 1, 1, 1}, {}},
    // A product that would wrap even in 64 bits.
    {"[4294967296][4294967296][4294967296]u8", {1, 1, 1, 1, 1}, {}},
    // A length of 2^64 - 1 as the parser keeps it (bit 63 set).
    {"[18446744073709551615]u8", {1, 1, 1, 1, 1}, {}},
    {"[0][2147483648]u8", {1, 1, 1, 1, 1}, {}},
    {"[200000000]str", {1, 0, 1, 0, 1}, {0, 1600000000, 0, 1600000000, 0}},
    {"ThreeGig", {1, 1, 1, 1, 1}, {}},
    {"LateField", {1, 1, 1, 1, 1}, {}},
    {"PaddedPast", {1, 1, 1, 1, 1}, {}},
    {"FitsExactly", {0, 0, 0, 0, 0}, {2147483647, 2147483647, 2147483647, 2147483647, 2147483647}},
    {"WordAtTheEnd", {1, 0, 1, 0, 1}, {0, 2147483644, 0, 2147483644, 0}},
    {"Holder", {1, 1, 1, 1, 1}, {}},
    {"BigUnion", {1, 1, 1, 1, 1}, {}},
    {"PointsAtIt", {0, 0, 0, 0, 0}, {24, 12, 24, 12, 24}},
    {"*ThreeGig", {0, 0, 0, 0, 0}, {8, 4, 8, 4, 8}},
};

TEST(Layout, TypesTooLargeToLayOutAreToldApartFromUnsizedOnes) {
    Program program(big_program);
    for (const TooLargeCase& c : too_large_cases) {
        for (int i = 0; i < target_count; i++) {
            LayoutTarget t = target(i, &program.list);
            EXPECT_EQ(too_large(t, c.type), c.too_large[i]) << c.type << " on " << target_names[i];
            // Never a wrapped size: either the whole size or none.
            EXPECT_EQ(size_of(t, c.type), c.too_large[i] ? 0 : c.size[i]) << c.type << " on " << target_names[i];
        }
    }
    // Types without a size are not too large.
    LayoutTarget t = target(0, &program.list);
    // These have size 0 as well, so size alone cannot tell them from the rows above; only
    // layout_too_large can.
    for (const char* unsized : {"[0]i32", "Missing", "[5]Missing"}) EXPECT_FALSE(too_large(t, unsized)) << unsized;
}

TEST(Layout, FieldsPastTheLimitHaveNoOffset) {
    Program program(big_program);
    for (int i = 0; i < target_count; i++) {
        LayoutTarget t = target(i, &program.list);
        EXPECT_EQ(offset_of(t, "ThreeGig", "b"), 1073741824);
        // The two fields before c take 2 * 1073741824 = 2147483648 bytes, one more than an int32_t
        // can hold, so c gets -1, as an unknown field would.
        EXPECT_EQ(offset_of(t, "ThreeGig", "c"), -1);
        EXPECT_EQ(offset_of(t, "LateField", "b"), 1073741824);
        EXPECT_EQ(offset_of(t, "LateField", "c"), -1);
        EXPECT_EQ(offset_of(t, "FitsExactly", "b"), 2147483646);
        // A field's offset depends on where it starts, not on where it ends: b is too large itself
        // but begins at 0.
        EXPECT_EQ(offset_of(t, "BigUnion", "b"), 0);
        // 2147483640 is a multiple of 8, so no padding is added on any target. The offset is given
        // even on the 64-bit targets, where the whole struct is too large.
        EXPECT_EQ(offset_of(t, "WordAtTheEnd", "b"), 2147483640);
    }
}

}  // namespace
