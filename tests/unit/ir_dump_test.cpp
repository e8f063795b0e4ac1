// The IR dump's text for a small function, with and without an allocation,
// and freeing a function record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ir_fixture.h"

namespace {

// ir_dump writes to stderr, so its text is captured and returned for comparison. The title follows
// the assignment: null gives "lowered", otherwise "optimized".
std::string dump(IrFunc* f, const RegAssignment* assignment) {
    testing::internal::CaptureStderr();
    ir_dump(f, assignment ? "optimized" : "lowered", assignment);
    return testing::internal::GetCapturedStderr();
}

TEST(IrDump, EveryPieceOfALine) {
    TestIr t;
    t.block();
    t.block();      // empty: not printed
    t.block(2, 1);
    // Creates v0 to v7 up front, so the operand numbers written by hand below name existing
    // values. The count also sizes the ranges array of the second dump.
    t.values(8);
    IrInst* p = t.add(0, IR_LOAD);
    p->width = 64;
    p->size = 8;
    p->flags = IRF_PARAM;
    p->dst = 0;
    p->addr = ir_addr_frame(16);
    IrInst* g = t.add(0, IR_LOAD);
    g->width = 32;
    g->size = 4;
    g->flags = IRF_SIGNED | IRF_SEXT32;
    g->dst = 1;
    g->addr = ir_addr_data(24);
    // A negative displacement brings its own sign: the expected text is [data24-4], with no plus
    // before it.
    g->addr.disp = -4;
    IrInst* s = t.add(0, IR_SET);
    s->width = 32;
    // Conditions are dumped as numbers: LE here shows as cc14, and the L that br() sets shows as
    // cc12.
    s->cond = IR_COND_LE;
    s->dst = 2;
    s->a = 0;
    s->b = 1;
    IrInst* c = t.call(0, IR_CALL, 3, {0, 2}, 7);
    // A second result is listed after the first, giving "v3,v4 =" on the call's line.
    c->dst2 = 4;
    // With dst -1 the line has no left-hand side. The callee stays at its default 0 and shows as
    // fn0; the number put in imm is not part of the expected text.
    t.call(0, IR_CALLRT, -1, {3})->imm = RT_PRINT_INT;
    IrInst* st = t.store(0, 4, ir_addr_value(3, 8));
    st->addr.index = 1;
    st->addr.scale = 4;
    IrInst* e = t.op_imm(0, IR_EXT, 5, 1, 16);
    // Plain assignment drops the IRF_IMM that op_imm set, and the constant is expected as k=16.
    // The add below keeps the flag by using |= and is expected as #-3.
    e->flags = IRF_SIGNED;
    IrInst* w = t.op_imm(0, IR_ADD, 6, 5, -3);
    w->flags |= IRF_NO_OVERFLOW;
    IrInst* z = t.add(0, IR_ZERO);
    z->imm = 32;
    z->addr = ir_addr_frame(-40);
    t.br(0, 6, 100, 2, 0);
    // Opcode 99 is expected to come out as "?" with its operand still shown. Its width is not set,
    // so no ".64" follows.
    t.add(2, 99)->a = 7;
    t.jmp(2, 0);

    std::string lowered = dump(&t.f, nullptr);
    EXPECT_EQ(lowered,
              "==== lowered\n"
              "b0 (loop -1, depth 0):\n"
              "   v0 = load.64 [rbp+16] ms8  {}\n"
              "   v1 = load.32 [data24-4] ms4  {sgn sx }\n"
              "   v2 = set.32 cc14 v0 v1\n"
              "   v3,v4 = call.64 (v0,v2) fn7\n"
              "   callrt.64 (v3) fn0\n"
              "   store v4 [v3+v1*4+8] ms8\n"
              "   v5 = ext.64 v1 k=16  {sgn }\n"
              "   v6 = add.64 v5 #-3  {nsw}\n"
              "   zero k=32 [rbp-40] ms0\n"
              "   br.64 cc12 v6 #100 ? b2 : b0\n"
              "b2 (loop 1, depth 2):\n"
              "   ? v7\n"
              "   jmp -> b0\n");

    RegAssignment a = {};
    a.ranges = (LiveRange*)calloc((size_t)t.f.value_count, sizeof(LiveRange));
    // Registers are v + 1, so v0 shows as v0(1); v3 gets -1 to cover a value without a register.
    // Only the first result carries the number: v4 and the operands stay plain.
    for (int32_t v = 0; v < t.f.value_count; v++) a.ranges[v].reg = v == 3 ? -1 : v + 1;
    std::string optimized = dump(&t.f, &a);
    free(a.ranges);
    EXPECT_NE(optimized.find("==== optimized\n"), std::string::npos);
    EXPECT_NE(optimized.find("   v0(1) = load.64 [rbp+16] ms8  {}\n"), std::string::npos);
    EXPECT_NE(optimized.find("   v3(-1),v4 = call.64 (v0,v2) fn7\n"), std::string::npos);
    EXPECT_NE(optimized.find("   store v4 [v3+v1*4+8] ms8\n"), std::string::npos);
}

TEST(IrDump, FreeingReleasesEverythingAndClearsTheRecord) {
    IrFunc f;
    // Only the address is used, as a non-null facts pointer, so finding null afterwards proves
    // that freeing cleared it.
    static char marker;   // any record the freeing must forget
    ir_func_init(&f, (const LowerFacts*)&marker, nullptr);
    int32_t b = ir_new_block(&f);
    f.cur_block = b;
    // Gives the record a block, instructions and a value to release, so the null checks below are
    // not met by an empty record.
    ir_call_runtime(&f, RT_PRINT_INT, ir_imm(&f, 1), -1, false);
    for (int round = 0; round < 2; round++) {   // the second frees a cleared record
        ir_func_free(&f);
        EXPECT_EQ(f.facts, nullptr);
        EXPECT_EQ(f.blocks, nullptr);
        EXPECT_EQ(f.block_count, 0);
        EXPECT_EQ(f.values, nullptr);
        EXPECT_EQ(f.value_count, 0);
        EXPECT_EQ(f.cur_block, 0);
        EXPECT_EQ(f.tail_entry, 0);
        EXPECT_EQ(f.var_index.slots, nullptr);
    }
}

}  // namespace
