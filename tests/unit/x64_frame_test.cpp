// The tree tier's frames and records without compiling expressions: the
// prologue with its stack check, the epilogue, the call-chain record and its
// frame names, line stores, gotos and the frame size, scopes of the variable
// table, variable stores, and the name lookups of calls.
// Instructions are checked by their exact bytes and by objdump's decoding.
#include "x64_program_fixture.h"

#include <string>
#include <vector>

namespace {

using namespace x64prog;

// objdump's reading of code[start, end), "; " between instructions, without
// the target comments of RIP-relative operands.
std::string decode(const X64Gen& g, uint64_t start, uint64_t end) {
    // The bytes are decoded apart from the rest of the code, so jump and call targets in the text
    // count from `start`, not from the beginning of the code buffer.
    std::vector<Insn> insns = disassemble(g.code.data + start, end - start);
    std::string out;
    for (const Insn& insn : insns) {
        std::string text = insn.text;
        // The comment objdump adds holds a computed address that would change with the position,
        // so the text is cut there before it is compared.
        size_t comment = text.find(" #");
        if (comment != std::string::npos) text.erase(comment);
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

// A context with the runtime's stack-overflow and exit routines at known,
// nonzero offsets (their code is not needed here).
struct Context {
    // gen.decls points at the decls member beside it, so a Context must not be copied: the copy
    // would still refer to the original's list, and both would free the same memory.
    X64Gen gen{};
    DeclList decls{};
    explicit Context(uint32_t target) {
        decl_list_init(&decls);
        gen.target = target;
        gen.decls = &decls;
        gen.block_offset = 120;
        gen.tls_slot_offset = 4352;
        gen.rt[RT_FAIL_STACK] = 0x10;
        gen.rt[RT_EXIT] = 0x20;
        // One filler byte keeps the tested code from starting at offset 0, so a mix-up of buffer
        // offsets and offsets relative to `start` shows up.
        buf_emit_bytes(&gen.code, 1, 0xCC);
        // Gives the data a known length of 200, from which the tests work out where a new text
        // must land.
        for (int i = 0; i < 200; i++) buf_emit_bytes(&gen.data, 1, 0);
    }
    ~Context() {
        // gen goes first, while the declaration list it points to still exists.
        x64_gen_free(&gen);
        decl_list_free(&decls);
    }
    uint64_t at() const { return gen.code.length; }
    std::string bytes(uint64_t start) const { return hex_bytes(gen, start, gen.code.length); }
    std::string text(uint64_t start) const { return decode(gen, start, gen.code.length); }
    // The rel32 of a call at start + 1 as the routine's offset.
    uint64_t call_target(uint64_t field) const {
        // The displacement is signed and counts from the end of its 4 bytes. A routine before the
        // call gives a negative value, and the unsigned sum wraps round to the right offset. It is
        // copied with memcpy because the field may be unaligned.
        int32_t rel;
        memcpy(&rel, gen.code.data + field, 4);
        return field + 4 + (int64_t)rel;
    }
};

const char stack_text[] =
    "runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps "
    "calling itself (recursion that never stops, or goes too deep)\n";

TEST(X64Frame, PrologueChecksTheStackOnEveryTarget) {
    // The three targets differ only in how they reach the stack limit: target 0 compares with
    // gs:0x8 directly, target 1 loads an offset and goes through gs with it, and target 2 takes a
    // RIP-relative address. The last two then compare with the word at +8.
    struct Row {
        uint32_t target;
        const char* check_bytes;   // between sub rsp and jae
        const char* check_text;
    } rows[] = {
        {0, "65 48 3B 24 25 08 00 00 00", "cmp rsp,QWORD PTR gs:0x8"},
        {1, "48 8B 05 00 00 00 00 65 48 8B 00 48 3B 60 08",
         "mov rax,QWORD PTR [rip+0x0]; mov rax,QWORD PTR gs:[rax]; cmp rsp,QWORD PTR [rax+0x8]"},
        {2, "48 8D 05 00 00 00 00 48 3B 60 08", "lea rax,[rip+0x0]; cmp rsp,QWORD PTR [rax+0x8]"},
    };
    for (const Row& row : rows) {
        Context c(row.target);
        // With 203 bytes in place the message has to be moved up to 208, the next multiple of 8.
        buf_append(&c.gen.data, "\0\0\0", 3);   // 203 bytes: the message is aligned
        uint64_t start = c.at();
        x64_emit_prologue(&c.gen, "f");
        // The frame size is the 4-byte operand of sub rsp, after 1 byte of push, 3 of mov and 3 of
        // opcode. It stays 0 until x64_finish_function fills it in.
        EXPECT_EQ(c.gen.frame_size_pos, start + 7);
        EXPECT_EQ(c.gen.frame_slots, 0);
        uint64_t length = c.at() - start;
        // The jae skips 0x11 = 17 bytes: lea 7, mov edx 5 and call 5. The call's displacement
        // depends on the length of the check, so it is copied from the code here and tested on its
        // own below.
        EXPECT_EQ(c.bytes(start), std::string("55 48 89 E5 48 81 EC 00 00 00 00 ") + row.check_bytes +
                                      " 73 11 48 8D 35 00 00 00 00 BA AA 00 00 00 E8 " +
                                      hex_bytes(c.gen, c.at() - 4, c.at()));
        // Offsets in objdump's reading count from the prologue's first byte.
        char jae[32], call[32];
        // Enough stack means jumping to the first byte after the prologue, so the jae target
        // equals the prologue's length.
        snprintf(jae, sizeof jae, "jae 0x%llx", (unsigned long long)length);
        snprintf(call, sizeof call, "call 0x%llx", (unsigned long long)(0x10 - start));
        EXPECT_EQ(c.text(start), std::string("push rbp; mov rbp,rsp; sub rsp,0x0; ") + row.check_text + "; " + jae +
                                     "; lea rsi,[rip+0x0]; mov edx,0xaa; " + call);
        EXPECT_EQ(c.call_target(c.at() - 4), 0x10u) << "the stack-overflow routine";
        // The message: 8-aligned, 170 bytes, no NUL, reached by the lea.
        const Fixup& f = c.gen.data_fixups.items[c.gen.data_fixups.count - 1];
        // The lea's displacement starts 14 bytes before the end: 4 of its own, 5 of mov edx and 5
        // of call. The last record is taken because the check on some targets may add records
        // before it.
        EXPECT_EQ(f.position, c.at() - 14);
        EXPECT_EQ(f.target, 208);
        EXPECT_EQ(c.gen.data.length, 208u + 170u);
        EXPECT_EQ(std::string((const char*)c.gen.data.data + 208, 170), stack_text);
    }
}

TEST(X64Frame, PrologueWithoutFrameNameHasNoCheck) {
    Context c(0);
    uint64_t start = c.at();
    // A count left over from an earlier function must not leak into this one, so a nonzero value
    // is set and the prologue has to reset it.
    c.gen.frame_slots = 9;
    x64_emit_prologue(&c.gen, nullptr);
    EXPECT_EQ(c.bytes(start), "55 48 89 E5 48 81 EC 00 00 00 00");
    EXPECT_EQ(c.gen.frame_slots, 0);
    // No check also means that no message is added to the data.
    EXPECT_EQ(c.gen.data.length, 200u);
}

// The call-chain depth at +0x10 of the block is lowered only when the function is neither a
// release build's nor internal. Saved registers are reloaded relative to rbp, before rsp and rbp
// are restored.
TEST(X64Frame, EpiloguePopsTheRecordAndRestoresRegisterVariables) {
    struct Row {
        uint8_t release, internal;
        int32_t reg_vars;
        const char* bytes;
        const char* text;
    } rows[] = {
        {0, 0, 0, "65 48 8B 0C 25 00 00 00 00 48 FF 49 10 48 89 EC 5D C3",
         "mov rcx,QWORD PTR gs:0x0; dec QWORD PTR [rcx+0x10]; mov rsp,rbp; pop rbp; ret"},
        {1, 0, 0, "48 89 EC 5D C3", "mov rsp,rbp; pop rbp; ret"},
        {0, 1, 0, "48 89 EC 5D C3", "mov rsp,rbp; pop rbp; ret"},
        {1, 0, 4,
         "4C 8B A5 F8 FF FF FF 4C 8B AD F0 FF FF FF 4C 8B B5 E8 FF FF FF 4C 8B BD E0 FF FF FF 48 89 EC 5D C3",
         "mov r12,QWORD PTR [rbp-0x8]; mov r13,QWORD PTR [rbp-0x10]; mov r14,QWORD PTR [rbp-0x18]; "
         "mov r15,QWORD PTR [rbp-0x20]; mov rsp,rbp; pop rbp; ret"},
    };
    for (const Row& row : rows) {
        Context c(0);
        c.gen.release = row.release;
        c.gen.internal_fn = row.internal;
        c.gen.reg_var_count = row.reg_vars;
        // All four save places are filled in for each row, yet only reg_var_count of them may be
        // reloaded: none in the first three rows, r12 to r15 in the last.
        for (int i = 0; i < 4; i++) c.gen.reg_var_save[i] = -8 * (i + 1);
        uint64_t start = c.at();
        x64_emit_epilogue(&c.gen);
        EXPECT_EQ(c.bytes(start), row.bytes);
        EXPECT_EQ(c.text(start), row.text);
    }
}

TEST(X64Frame, FrameRecordIsPushedAndItsNamePlacedOnce) {
    Context c(0);
    x64_emit_prologue(&c.gen, "walk (a.cv)");
    uint64_t start = c.at();
    x64_push_frame_record(&c.gen, "walk (a.cv)");
    // The record's address is kept in an ordinary frame slot, the first one at rbp-8, and takes an
    // entry in the variable table.
    EXPECT_EQ(c.gen.frame_rec_slot, -8);
    EXPECT_EQ(c.gen.frame_slots, 1);
    EXPECT_EQ(c.gen.local_count, 1u);
    EXPECT_STREQ(c.gen.locals[0].name, " frame");
    // The depth is raised and stored first, then limited to 0x101 for the index only. Depth 1
    // gives the record at block + 0x18 + 16 = 0x28, and all depths above 0x100 share the one at
    // 0x18 + 0x1010 = 0x1028. The stored depth keeps counting, so the epilogue's decrement stays
    // in balance.
    EXPECT_EQ(c.bytes(start),
              "65 48 8B 0C 25 00 00 00 00 48 8B 41 10 48 FF C0 48 89 41 10 48 3D 00 01 00 00 76 05 B8 01 01 00 00 "
              "48 C1 E0 04 48 8D 49 18 48 01 C1 48 8D 05 00 00 00 00 48 89 01 48 89 8D F8 FF FF FF");
    EXPECT_EQ(c.text(start),
              "mov rcx,QWORD PTR gs:0x0; mov rax,QWORD PTR [rcx+0x10]; inc rax; mov QWORD PTR [rcx+0x10],rax; "
              "cmp rax,0x100; jbe 0x21; mov eax,0x101; shl rax,0x4; lea rcx,[rcx+0x18]; add rcx,rax; "
              "lea rax,[rip+0x0]; mov QWORD PTR [rcx],rax; mov QWORD PTR [rbp-0x8],rcx");
    // On this target the block is reached through gs, so the newest data reference is the lea of
    // the name. The text is 8-aligned and ends in a NUL, unlike the stack message.
    const Fixup& name = c.gen.data_fixups.items[c.gen.data_fixups.count - 1];
    EXPECT_EQ(name.target % 8, 0);
    EXPECT_STREQ((const char*)c.gen.data.data + name.target, "walk (a.cv)");
    // The same name again uses the same text; another name gets its own.
    uint64_t data_length = c.gen.data.length;
    x64_push_frame_record(&c.gen, "walk (a.cv)");
    EXPECT_EQ(c.gen.data_fixups.items[c.gen.data_fixups.count - 1].target, name.target);
    EXPECT_EQ(c.gen.data.length, data_length);
    // Each push takes a new slot even when the name is shared.
    EXPECT_EQ(c.gen.frame_rec_slot, -16);
    x64_push_frame_record(&c.gen, "other");
    EXPECT_NE(c.gen.data_fixups.items[c.gen.data_fixups.count - 1].target, name.target);
    EXPECT_EQ(c.gen.frame_names.count, 2u);
}

TEST(X64Frame, LineStoresGoToTheRecordOrTheTopLevelLine) {
    Context c(0);
    // With a record: into its line word.
    c.gen.frame_rec_slot = -24;
    uint64_t start = c.at();
    x64_emit_line_store(&c.gen, 42);
    EXPECT_EQ(c.bytes(start), "48 8B 8D E8 FF FF FF 48 C7 41 08 2A 00 00 00");
    EXPECT_EQ(c.text(start), "mov rcx,QWORD PTR [rbp-0x18]; mov QWORD PTR [rcx+0x8],0x2a");
    // Without one: the block's top-level line, unless the code is a built-in
    // source's.
    c.gen.frame_rec_slot = 0;
    start = c.at();
    x64_emit_line_store(&c.gen, 7);
    // This is the word at +0x18 of the block. Record indexes start at 1, so the first record lies
    // at 0x28 and does not overlap it.
    EXPECT_EQ(c.text(start), "mov rcx,QWORD PTR gs:0x0; mov QWORD PTR [rcx+0x18],0x7");
    c.gen.cur_file = "<corvc: runtime.cvh>";
    start = c.at();
    x64_emit_line_store(&c.gen, 7);
    // At top level a built-in source emits no code at all, so the user's last line stays in place.
    // The ordinary library path below does emit a store.
    EXPECT_EQ(c.at(), start);
    c.gen.cur_file = "lib/x.cvh";
    x64_emit_line_store(&c.gen, 7);
    EXPECT_GT(c.at(), start);
}

TEST(X64Frame, StatementLineBookkeeping) {
    Context c(0);
    c.gen.main_source = "main.cv";
    // Only the line of this statement matters; the break itself is not compiled here. The node is
    // reused with other lines further down.
    Stmt* s = stmt_break(12, 3);
    // Main source: an entry under the main path, and a store.
    uint64_t start = c.at();
    x64_gen_stmt_line(&c.gen, s);
    ASSERT_EQ(c.gen.lines.count, 1u);
    EXPECT_EQ(c.gen.lines.items[0].offset, start);
    EXPECT_STREQ(c.gen.lines.items[0].file, "main.cv");
    EXPECT_EQ(c.gen.lines.items[0].line, 12);
    EXPECT_EQ(c.gen.cur_line, 12);
    EXPECT_GT(c.at(), start);
    // A built-in source: no entry, the store (which a top level skips).
    c.gen.cur_file = "<corvc: prelude.cvh>";
    // With a record the store is made even for a built-in source, here 0x0C = 12 into the record's
    // line word. Only the line table leaves such sources out.
    c.gen.frame_rec_slot = -8;
    start = c.at();
    x64_gen_stmt_line(&c.gen, s);
    EXPECT_EQ(c.gen.lines.count, 1u);
    EXPECT_EQ(c.bytes(start), "48 8B 8D F8 FF FF FF 48 C7 41 08 0C 00 00 00");
    // Release: the entry, no store.
    c.gen.cur_file = "x.cvh";
    c.gen.release = 1;
    start = c.at();
    x64_gen_stmt_line(&c.gen, s);
    EXPECT_EQ(c.gen.lines.count, 2u);
    EXPECT_STREQ(c.gen.lines.items[1].file, "x.cvh");
    EXPECT_EQ(c.at(), start);
    // Internal functions and lines of 0: nothing but cur_line.
    c.gen.release = 0;
    c.gen.internal_fn = 1;
    s->line = 30;
    // Neither call may add a table entry or code, though the release flag is off again. The second
    // one still sets cur_line to 0.
    x64_gen_stmt_line(&c.gen, s);
    c.gen.internal_fn = 0;
    s->line = 0;
    x64_gen_stmt_line(&c.gen, s);
    EXPECT_EQ(c.gen.lines.count, 2u);
    EXPECT_EQ(c.at(), start);
    EXPECT_EQ(c.gen.cur_line, 0);
    // Without a main path the entry names "program.cv".
    c.gen.main_source = nullptr;
    c.gen.cur_file = nullptr;
    s->line = 5;
    x64_gen_stmt_line(&c.gen, s);
    // Two entries exist already and the skipped calls added none, so this one has index 2.
    EXPECT_STREQ(c.gen.lines.items[2].file, "program.cv");
    stmt_free(s);
}

TEST(X64Frame, FinishFunctionPatchesGotosAndRoundsTheFrame) {
    for (int32_t slots : {0, 1, 2, 3, 5}) {
        Context c(0);
        x64_emit_prologue(&c.gen, nullptr);
        c.gen.frame_slots = slots;
        x64_finish_function(&c.gen);
        uint32_t size;
        memcpy(&size, c.gen.code.data + c.gen.frame_size_pos, 4);
        // Slots are 8 bytes and the frame is rounded up to 16, so 1 slot gives 16, 3 give 32 and 5
        // give 48. After push rbp the stack is 16-aligned, and the rounding keeps it so for the
        // calls in the body, as the x64 calling conventions ask.
        EXPECT_EQ(size, (uint32_t)((slots * 8 + 15) & ~15)) << slots;
    }
    Context c(0);
    x64_emit_prologue(&c.gen, nullptr);
    // goto ahead; ::back:: nop; goto back; ::ahead:: ; ::ahead:: (the first wins)
    Stmt* ahead = stmt_goto("ahead", 1, 1);
    Stmt* back_label = stmt_label("back", 2, 1);
    Stmt* back = stmt_goto("back", 3, 1);
    Stmt* ahead_label = stmt_label("ahead", 4, 1);
    x64_gen_stmt(&c.gen, ahead);
    uint64_t back_at = c.at();
    x64_gen_stmt(&c.gen, back_label);
    // The nop separates the label from the jump back to it, so the two have different offsets.
    buf_emit_bytes(&c.gen.code, 1, 0x90);
    x64_gen_stmt(&c.gen, back);
    uint64_t ahead_at = c.at();
    x64_gen_stmt(&c.gen, ahead_label);
    x64_gen_stmt(&c.gen, ahead_label);
    buf_emit_bytes(&c.gen.code, 1, 0x90);
    ASSERT_EQ(c.gen.walk.gotos.count, 2u);
    // The positions of the jump fields are copied now, because x64_finish_function empties the
    // list once it has patched them.
    uint64_t first = c.gen.walk.gotos.positions[0], second = c.gen.walk.gotos.positions[1];
    x64_finish_function(&c.gen);
    EXPECT_FALSE(c.gen.failed);
    int32_t rel;
    // The forward jump could not know its target when it was emitted. Its field now holds the
    // distance from its own end to the place where the first "ahead" label was compiled.
    memcpy(&rel, c.gen.code.data + first, 4);
    EXPECT_EQ(first + 4 + rel, ahead_at);
    memcpy(&rel, c.gen.code.data + second, 4);
    // The distance is negative here, so both sides are compared as signed numbers.
    EXPECT_EQ((int64_t)second + 4 + rel, (int64_t)back_at);
    EXPECT_EQ(c.gen.walk.gotos.count, 0u);
    EXPECT_EQ(c.gen.walk.labels.count, 0u);
    // A goto to a label of another function (emptied lists) is an error with
    // the label's name, reported without a line.
    x64_gen_stmt(&c.gen, back);
    x64_finish_function(&c.gen);
    EXPECT_TRUE(c.gen.failed);
    EXPECT_STREQ(c.gen.error_text, "link error: goto to a label that doesn't exist in this function: 'back'");
    // The statements belong to the test, not to gen. Each is freed once, though two of them were
    // compiled twice.
    for (Stmt* s : {ahead, back_label, back, ahead_label}) stmt_free(s);
}

TEST(X64Frame, FrameNames) {
    struct Row {
        const char* name;
        const char* instance;
        const char* file;
        const char* want;
    } rows[] = {
        {"walk", nullptr, nullptr, "walk"},
        {"max__i32", "max<i32>", nullptr, "max<i32>"},
        {"walk", nullptr, "src/lib/tree.cvh", "walk (tree.cvh)"},
        {"walk", nullptr, "C:\\code\\tree.cvh", "walk (tree.cvh)"},
        {"walk", nullptr, "a/b\\c/tree.cvh", "walk (tree.cvh)"},
        {"walk", nullptr, "tree.cvh", "walk (tree.cvh)"},
        {"sort", nullptr, "<corvc lib>/collections.cvh", "sort (collections.cvh)"},
        {"halt", nullptr, "<corvc: runtime.cvh>", "halt"},
    };
    for (const Row& row : rows) {
        Decl* d = decl_fn(row.name, nullptr, 0, nullptr, nullptr, nullptr, 0, 1, 1);
        if (row.instance) d->instance_name = xstrdup(row.instance);
        // The declaration only borrows the file name, as a literal can be set here and decl_free
        // called after it. The instance name is a heap copy instead.
        d->file = row.file;
        char buffer[512];
        make_frame_name(d, buffer);
        EXPECT_STREQ(buffer, row.want);
        decl_free(d);
    }
    // A long name is cut to the buffer.
    std::string long_name(700, 'n');
    Decl* d = decl_fn(long_name.c_str(), nullptr, 0, nullptr, nullptr, nullptr, 0, 1, 1);
    char buffer[512];
    make_frame_name(d, buffer);
    // 511 characters and the NUL fill the buffer exactly. The call passes no size, so callers have
    // to supply the full 512 bytes.
    EXPECT_EQ(strlen(buffer), 511u);
    decl_free(d);
}

// ---- the variable table ---------------------------------------------------------------

TEST(X64Locals, ScopesHideAndRestoreNames) {
    Context c(0);
    TypeRef* i64 = type_named("i64", 0, 0);
    TypeRef* s = type_named("str", 0, 0);
    // The outermost x plays the part of a global. It is declared but not placed, so it takes no
    // frame slot.
    x64_declare_local(&c.gen, "x", i64)->is_global = 1;
    c.gen.global_count = 1;
    x64_push_scope(&c.gen);
    LocalVar* a = x64_declare_local(&c.gen, "x", s);
    x64_place_local(&c.gen, a);
    EXPECT_EQ(a->slots, 2);
    // A str takes two slots: the first word at the lower address, rbp-16, and the second at rbp-8.
    // The next variable therefore starts at -24.
    EXPECT_EQ(a->offset, -16);
    EXPECT_EQ(a->offset2, -8);
    x64_push_scope(&c.gen);
    LocalVar* b = x64_declare_local(&c.gen, "x", i64);
    x64_place_local(&c.gen, b);
    EXPECT_EQ(b->offset, -24);
    EXPECT_EQ(c.gen.frame_slots, 3);
    // The search has to prefer the newest entry: three variables are named x, and the innermost
    // has index 2.
    EXPECT_EQ(x64_find_local(&c.gen, "x"), &c.gen.locals[2]);
    // y is declared without being placed, so the slot count stays at 3. It must vanish with its
    // scope.
    x64_declare_local(&c.gen, "y", i64);
    x64_pop_scope(&c.gen);
    EXPECT_EQ(x64_find_local(&c.gen, "x"), &c.gen.locals[1]);
    EXPECT_EQ(x64_find_local(&c.gen, "y"), nullptr);
    x64_pop_scope(&c.gen);
    EXPECT_EQ(x64_find_local(&c.gen, "x"), &c.gen.locals[0]);
    EXPECT_EQ(c.gen.local_count, 1u);
    EXPECT_EQ(c.gen.scope_bases.count, 0u);
    // Slots are never given back within a function.
    EXPECT_EQ(c.gen.frame_slots, 3);
    type_free(i64);
    type_free(s);
}

TEST(X64Locals, RegisterVariablesAreGivenByName) {
    Context c(0);
    TypeRef* i32 = type_named("i32", 0, 0);
    TypeRef* s = type_named("str", 0, 0);
    c.gen.reg_var_names[0] = "i";
    c.gen.reg_var_names[1] = "text";
    c.gen.reg_var_count = 2;
    // The index in reg_var_names picks the register: index 0 is r12, and so on up to r15. Using a
    // name also marks its entry as used.
    EXPECT_EQ(x64_declare_local(&c.gen, "i", i32)->reg, 12);
    EXPECT_EQ(c.gen.reg_var_used[0], 1);
    // Two slots never live in a register.
    EXPECT_EQ(x64_declare_local(&c.gen, "text", s)->reg, 0);
    EXPECT_EQ(c.gen.reg_var_used[1], 0);
    EXPECT_EQ(x64_declare_local(&c.gen, "j", i32)->reg, 0);
    type_free(i32);
    type_free(s);
}

TEST(X64Locals, StoresAndAddressesOfEachKindOfVariable) {
    Context c(0);
    TypeRef* i64 = type_named("i64", 0, 0);
    // A value to store comes in rax, its second word in rdx, and an address is returned in rdi.
    // Locals are reached from rbp (F0 FF FF FF is -16). Globals are reached from rip with a zero
    // displacement that a data record fills in later. Rows without an address expect none to be
    // asked for.
    struct Row {
        LocalVar var;
        const char* store;
        const char* address;
    } rows[] = {
        {{"l", 1, 0, -16, -8, i64, 0, nullptr}, "48 89 85 F0 FF FF FF", "48 8D BD F0 FF FF FF"},
        {{"s", 2, 0, -32, -24, nullptr, 0, nullptr}, "48 89 85 E0 FF FF FF 48 89 95 E8 FF FF FF", nullptr},
        {{"g", 1, 1, 64, 72, i64, 0, nullptr}, "48 89 05 00 00 00 00", "48 8D 3D 00 00 00 00"},
        {{"t", 2, 1, 64, 72, nullptr, 0, nullptr}, "48 89 05 00 00 00 00 48 89 15 00 00 00 00", nullptr},
        {{"r", 1, 0, -8, 0, i64, 13, nullptr}, "49 89 C5", nullptr},
        {{"r", 1, 0, -8, 0, i64, 15, nullptr}, "49 89 C7", nullptr},
    };
    for (const Row& row : rows) {
        // Remembers where this row's records begin, as c is shared by all rows and earlier ones
        // leave records behind.
        uint64_t fixups = c.gen.data_fixups.count;
        uint64_t start = c.at();
        x64_store_var(&c.gen, &row.var);
        EXPECT_EQ(c.bytes(start), row.store) << row.var.name;
        if (row.var.is_global) {
            EXPECT_EQ(c.gen.data_fixups.items[fixups].target, 64);
            if (row.var.slots == 2) {
                // The second word has a record of its own, 8 bytes after the first.
                EXPECT_EQ(c.gen.data_fixups.items[fixups + 1].target, 72);
            }
        }
        if (row.address) {
            start = c.at();
            x64_emit_var_address(&c.gen, &row.var);
            EXPECT_EQ(c.bytes(start), row.address) << row.var.name;
        }
    }
    EXPECT_FALSE(c.gen.failed);
    c.gen.cur_line = 9;
    // Row 4 lives in r13, and a register has no address. The request fails with the current line,
    // 9, in front of the message.
    x64_emit_var_address(&c.gen, &rows[4].var);
    EXPECT_STREQ(c.gen.error_text, "9:0: internal error: the address of a register variable ('r')");
    type_free(i64);
}

// ---- name lookups of the calls ----------------------------------------------------------

TEST(X64CallLookups, NamesExternsAndCase) {
    // Short and long arrays; the first of equal names wins; the long array's
    // index follows a change of array.
    const char* few[] = {"a", "b", "a"};
    EXPECT_EQ(x64_name_index(few, 3, "a"), 0);
    EXPECT_EQ(x64_name_index(few, 3, "c"), -1);
    std::vector<std::string> texts;
    // The names repeat after f39, so f0 to f9 occur twice and "first wins" can be tested on the
    // long array too.
    for (int i = 0; i < 50; i++) texts.push_back("f" + std::to_string(i % 40));
    std::vector<const char*> many;
    // The pointers are taken in a second loop, once texts has stopped growing. Growth would move
    // the strings and leave earlier pointers dangling.
    for (const std::string& t : texts) many.push_back(t.c_str());
    EXPECT_EQ(x64_name_index(many.data(), 50, "f39"), 39);
    EXPECT_EQ(x64_name_index(many.data(), 50, "f5"), 5);
    EXPECT_EQ(x64_name_index(many.data(), 50, "g"), -1);
    // Seen from element 10, the f5 at index 5 is out of reach and the one at index 45 has index
    // 35. An index kept from the whole array would answer 5.
    EXPECT_EQ(x64_name_index(many.data() + 10, 40, "f5"), 35);
    EXPECT_EQ(x64_name_index(many.data(), 0, "f5"), -1);

    DeclList decls;
    decl_list_init(&decls);
    // This function has a body, so it is the program's own and does not count as an extern, even
    // with the same name.
    Decl* own = decl_fn("puts", nullptr, 0, nullptr, stmt_block(nullptr, 0, 1, 1), nullptr, 0, 1, 1);
    decl_list_push(&decls, own);
    EXPECT_EQ(x64_find_extern(&decls, "puts"), nullptr);
    Decl* ext = decl_fn("puts", nullptr, 0, nullptr, nullptr, nullptr, 0, 2, 1);
    ext->library = xstrdup("libc.so.6");
    decl_list_push(&decls, ext);
    Decl* second = decl_fn("puts", nullptr, 0, nullptr, nullptr, nullptr, 0, 3, 1);
    second->library = xstrdup("libother.so");
    decl_list_push(&decls, second);
    // The lookup that failed before has to find the declaration added since, and the first of two
    // externs with one name wins.
    EXPECT_EQ(x64_find_extern(&decls, "puts"), ext);
    EXPECT_EQ(x64_find_extern(&decls, "put"), nullptr);
    decl_list_free(&decls);
    // Indexes kept for lists of this test must not answer for a later one, whose memory could lie
    // at the same address.
    lookup_indexes_reset();

    EXPECT_TRUE(equal_ignore_case("MSVCRT.dll", "msvcrt.DLL"));
    // A string that is only the beginning of the other is not equal to it, so the ends are
    // compared as well.
    EXPECT_FALSE(equal_ignore_case("msvcrt.dll", "msvcrt.dl"));
    EXPECT_FALSE(equal_ignore_case("a", "b"));
    EXPECT_TRUE(equal_ignore_case("", ""));
}

}  // namespace
