// The x86-64 code-generator context: the first-error recorder, the patch-record
// lists, the import table, the lookups by name and the release of everything
// the context owns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "x64/x64.h"

namespace {

// Checks the bookkeeping of a code-generator context by filling its fields by hand and calling the
// helpers on them, without generating a program. Each context starts zeroed with X64Gen g{}, and
// the helpers grow its tables from that empty state. An error goes to two places, the context and
// a build report that lives outside it, so the report is cleared before each fresh context
// reports. Tables placed in a context are heap blocks because x64_gen_free releases them at the
// end; a list that stands alone is freed by its test.
TEST(X64Error, KeepsTheFirstErrorWithItsPlace) {
    struct Row { int32_t line, column; const char* text; };
    // A line of 0 or below gives the text the "link error: " prefix, and a positive line gives
    // "line:column: ". The report keeps the bare message and the raw numbers, even -1.
    const Row rows[] = {{0, 5, "link error: goto to 'x'"}, {-1, 0, "link error: goto to 'x'"}, {3, 7, "3:7: goto to 'x'"}};
    for (const Row& row : rows) {
        X64Gen g{};
        backend_clear_report();
        g.cur_file = "a.cvh";
        x64_error(&g, row.line, row.column, "goto to '%s'", "x");
        // The flag set by the first call makes this one a no-op: neither the text nor the report's
        // place may change to 9:9.
        x64_error(&g, 9, 9, "second");
        EXPECT_TRUE(g.failed);
        EXPECT_FALSE(g.target_error);
        EXPECT_STREQ(g.error_text, row.text);
        const BuildReport* r = backend_build_report();
        EXPECT_STREQ(r->error_message, "goto to 'x'");
        EXPECT_STREQ(r->error_file, "a.cvh");
        EXPECT_EQ(r->error_line, row.line);
        EXPECT_EQ(r->error_column, row.column);
    }
    // A message longer than the report keeps its first 399 characters.
    X64Gen g{};
    backend_clear_report();
    std::string long_name(600, 'n');
    x64_error(&g, 1, 1, "%s", long_name.c_str());
    EXPECT_EQ(strlen(backend_build_report()->error_message), 399u);
    // The cut comes before the place is put in front, so error_text holds 5 + 399 = 404 characters
    // and needs a larger buffer than the report's message.
    EXPECT_EQ(strlen(g.error_text), strlen("1:1: ") + 399u);
    backend_clear_report();
}

TEST(X64Fixups, ListsGrowToTwiceCountPlusFive) {
    FixupList list{};
    fixup_add(&list, 1, -4);
    // A full list grows to 2 * (count + 5): 2 * (0 + 5) = 10 on the first add, then 2 * (10 + 5) =
    // 30 when the eleventh entry arrives.
    EXPECT_EQ(list.capacity, 10u);
    for (int i = 2; i <= 10; i++) fixup_add(&list, (uint64_t)i, i);
    EXPECT_EQ(list.capacity, 10u);
    // Values beyond 32 bits show that neither field is narrowed when it is stored.
    fixup_add(&list, 0x100000000ull, INT64_MIN);
    EXPECT_EQ(list.capacity, 30u);
    EXPECT_EQ(list.items[0].target, -4);
    EXPECT_EQ(list.items[10].position, 0x100000000ull);
    EXPECT_EQ(list.items[10].target, INT64_MIN);
    free(list.items);
}

TEST(X64Import, PairsAreFoundAgainAndTheTableDoubles) {
    X64Gen g{};
    EXPECT_EQ(x64_import(&g, "libc.so.6", "puts"), 0);
    EXPECT_EQ(g.imports.capacity, 16u);
    EXPECT_EQ(x64_import(&g, "libm.so.6", "puts"), 1) << "the same symbol from another library is another import";
    EXPECT_EQ(x64_import(&g, "libc.so.6", "puts"), 0);
    EXPECT_EQ(x64_import(&g, "libm.so.6", "puts"), 1);
    // Texts that are equal but not the same pointers.
    std::string lib = "libc.so.6", sym = "puts";
    EXPECT_EQ(x64_import(&g, lib.c_str(), sym.c_str()), 0);
    EXPECT_EQ(x64_import(&g, "LIBC.so.6", "puts"), 2) << "library names compare exactly";
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) names.push_back("f" + std::to_string(i));
    // Indexes 0 to 2 are taken, so these 13 get 3 to 15 and fill the table exactly. It grows only
    // when the next new pair finds it full.
    for (int i = 0; i < 13; i++) EXPECT_EQ(x64_import(&g, "KERNEL32.dll", names[i].c_str()), 3 + i);
    EXPECT_EQ(g.imports.count, 16u);
    EXPECT_EQ(g.imports.capacity, 16u);
    EXPECT_EQ(x64_import(&g, "KERNEL32.dll", names[13].c_str()), 16);
    EXPECT_EQ(g.imports.capacity, 32u);
    // The same symbols under two other libraries are 40 new pairs. They take the count from 17 to
    // 57, past the capacity of 32, and the indexes handed out earlier must survive that growth.
    for (int i = 0; i < 40; i++) x64_import(&g, (i % 2) ? "b.dll" : "a.dll", names[i].c_str());
    for (int i = 0; i < 14; i++) EXPECT_EQ(x64_import(&g, "KERNEL32.dll", names[i].c_str()), 3 + i);
    EXPECT_EQ(x64_import(&g, "libm.so.6", "puts"), 1);
    EXPECT_STREQ(g.imports.libraries[16], "KERNEL32.dll");
    EXPECT_STREQ(g.imports.symbols[16], "f13");
    x64_gen_free(&g);
}

TEST(X64Lookups, FunctionsAndLabelsByName) {
    X64Gen g{};
    const char* names[] = {"main", "__rt.chain", "f", "f", "g"};
    // The array is on the heap for x64_gen_free, while the names in it are literals that must not
    // be freed.
    g.func_names = (const char**)malloc(sizeof names);
    memcpy(g.func_names, names, sizeof names);
    g.func_count = 5;
    EXPECT_EQ(x64_function_index(&g, "main"), 0);
    EXPECT_EQ(x64_function_index(&g, "f"), 2) << "the first function of a name";
    EXPECT_EQ(x64_function_index(&g, "g"), 4);
    EXPECT_EQ(x64_function_index(&g, "h"), -1);
    EXPECT_EQ(x64_function_index(&g, "__rt.chain"), 1);

    // Repeated names still take entries of their own, 41 in all with "last", but a lookup gives
    // the first: 0 for "even" and 1 for "odd". The result is an index into positions, not a
    // position.
    for (uint64_t i = 0; i < 40; i++) label_list_add(&g.walk.labels, i % 2 ? "odd" : "even", 100 + i);
    label_list_add(&g.walk.labels, "last", 7);
    EXPECT_EQ(g.walk.labels.capacity, 64u);
    EXPECT_EQ(label_list_find(&g.walk.labels, "even"), 0u);
    EXPECT_EQ(label_list_find(&g.walk.labels, "odd"), 1u);
    EXPECT_EQ(g.walk.labels.positions[label_list_find(&g.walk.labels, "last")], 7u);
    EXPECT_EQ(label_list_find(&g.walk.labels, "none"), NAME_INDEX_NONE);
    // Clearing must empty the name index along with the entries, or "even" would still lead to a
    // dropped entry. Numbering restarts too: "odd" was 1 and becomes 0.
    label_list_clear(&g.walk.labels);
    EXPECT_EQ(g.walk.labels.count, 0u);
    EXPECT_EQ(label_list_find(&g.walk.labels, "even"), NAME_INDEX_NONE);
    label_list_add(&g.walk.labels, "odd", 5);
    EXPECT_EQ(label_list_find(&g.walk.labels, "odd"), 0u);
    x64_gen_free(&g);
}

// Everything the context owns is released and the context left zeroed (the
// sanitizer build sees a double or a wrong free).
TEST(X64Gen, FreeReleasesEveryTable) {
    X64Gen g{};
    buf_append(&g.code, "\xC3", 1);
    buf_append(&g.data, "", 1);
    fixup_add(&g.call_fixups, 0, 0);
    fixup_add(&g.import_fixups, 0, 0);
    fixup_add(&g.data_fixups, 0, 0);
    fixup_add(&g.fnaddr_fixups, 0, 0);
    fixup_add(&g.static_fixups, 0, 0);
    x64_import(&g, "libc.so.6", "exit");
    x64_line_add(&g, 0, "a.cv", 1);
    g.func_address_taken = (uint8_t*)calloc(4, 1);
    g.func_reached = (uint8_t*)calloc(4, 1);
    g.inline_state = (uint8_t*)calloc(4, 1);
    g.inline_decl = (Decl**)calloc(4, sizeof(Decl*));
    g.func_callback_entry = (uint64_t*)calloc(4, 8);
    g.fast_offsets = (int64_t*)calloc(4, 8);
    g.func_entry = (uint64_t*)calloc(4, 8);
    g.func_names = (const char**)calloc(4, sizeof(char*));
    g.func_names[0] = "main";
    g.func_count = 4;
    // The lookup runs before the release so that func_index has been used. Names 1 to 3 are still
    // null here while func_count is 4.
    EXPECT_EQ(x64_function_index(&g, "main"), 0);
    g.locals = (LocalVar*)calloc(2, sizeof(LocalVar));
    g.local_capacity = 2;
    u64vec_push(&g.scope_bases, 0);
    // Only the first breaks vector and the last continues vector hold memory, so the release has
    // to go through all 3 slots of both arrays; stopping early would leak continues[2].
    g.walk.loops.capacity = 3;
    g.walk.loops.breaks = (U64Vec*)calloc(3, sizeof(U64Vec));
    g.walk.loops.continues = (U64Vec*)calloc(3, sizeof(U64Vec));
    u64vec_push(&g.walk.loops.breaks[0], 1);
    u64vec_push(&g.walk.loops.continues[2], 1);
    label_list_add(&g.walk.labels, "l", 0);
    label_list_add(&g.walk.gotos, "l", 0);
    g.frame_names.names = (char**)calloc(1, sizeof(char*));
    // Unlike the function names, these strings belong to the context, hence the strdup: each one
    // is freed as well as the array.
    g.frame_names.names[0] = strdup("main");
    g.frame_names.offsets = (uint64_t*)calloc(1, 8);
    g.frame_names.count = g.frame_names.capacity = 1;
    name_index_add(&g.frame_names.index, g.frame_names.names[0], 0);
    g.slink.static_libs = (char**)calloc(1, sizeof(char*));
    g.slink.static_libs[0] = strdup("lib.a");
    g.slink.static_lib_count = 1;
    name_index_add(&g.slink.static_lib_index, g.slink.static_libs[0], 0);
    g.slink.objects = (ObjectFile*)calloc(1, sizeof(ObjectFile));
    g.slink.objects[0].name = strdup("lib.a(x.o)");
    g.slink.objects[0].bytes = (uint8_t*)malloc(64);
    g.slink.objects[0].section_addresses = (int64_t*)malloc(8);
    g.slink.objects[0].section_places = (uint8_t*)malloc(1);
    g.slink.object_count = 1;
    g.slink.static_relocs = (StaticReloc*)calloc(1, sizeof(StaticReloc));
    g.slink.got_slots = (GotSlot*)calloc(1, sizeof(GotSlot));
    g.slink.import_stubs = (int64_t*)calloc(1, 8);
    g.slink.static_targets = (SymbolTarget*)calloc(1, sizeof(SymbolTarget));
    // Set so that the check after the release can tell a reset flag from one that was never
    // raised.
    g.failed = 1;
    x64_gen_free(&g);
    EXPECT_EQ(g.code.data, nullptr);
    EXPECT_EQ(g.code.length, 0u);
    EXPECT_EQ(g.call_fixups.items, nullptr);
    EXPECT_EQ(g.imports.count, 0u);
    EXPECT_EQ(g.imports.symbol_index.slots, nullptr);
    EXPECT_EQ(g.func_count, 0);
    EXPECT_EQ(g.func_index.count, 0u);
    EXPECT_EQ(g.locals, nullptr);
    EXPECT_EQ(g.walk.loops.breaks, nullptr);
    EXPECT_EQ(g.walk.loops.capacity, 0);
    EXPECT_EQ(g.frame_names.count, 0u);
    EXPECT_EQ(g.walk.labels.index.count, 0u);
    EXPECT_EQ(g.slink.objects, nullptr);
    EXPECT_EQ(g.lines.count, 0u);
    EXPECT_FALSE(g.failed);
    // A second release of the zeroed context must find nothing left to free.
    x64_gen_free(&g);
}

}  // namespace
