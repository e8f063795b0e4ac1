// The ARM64 optimised tier's rule for C calls, on hand-made blocks: which
// libraries and argument counts it accepts on Linux and on Android, and the
// fast-entry veto that applies the same rule to a lowered callee.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "arm64/a64_ir.h"
#include "front/ast.h"

namespace {

struct CCallCase {
    const char* library;   // null: a call through a function value
    int32_t argc;
    bool android;
    bool accepted;
};

// Two blocks: an add first, then the C call in the second block, so that the
// whole function is looked at.
struct Blocks {
    Decl callee = {};
    std::vector<IrInst> first;
    std::vector<IrInst> second;
    IrBlock blocks[2] = {};

    Blocks(const char* library, int32_t argc) {
        callee.kind = DECL_FN;
        callee.name = (char*)"c_function";
        callee.library = (char*)library;
        IrInst add = {};
        add.op = IR_ADD;
        first.push_back(add);
        IrInst call = {};
        call.op = IR_CCALL;
        call.argc = argc;
        call.c_callee = library ? &callee : nullptr;
        second.push_back(add);
        second.push_back(call);
        blocks[0].insts = first.data();
        blocks[0].inst_count = (int32_t)first.size();
        blocks[1].insts = second.data();
        blocks[1].inst_count = (int32_t)second.size();
    }
};

TEST(A64OptDriver, CCallRule) {
    const CCallCase cases[] = {
        {"libc.so.6", 3, false, true},
        {"libm.so.6", 60, false, true},
        {"libm.so.6", 61, false, false},
        {nullptr, 61, false, true},        // a function value: always accepted
        {nullptr, 61, true, true},
        {"libmix.a", 1, false, false},
        {"mix.o", 1, false, false},
        {"libmix.a", 1, true, false},
        {"libmix.so", 1, false, true},
        {"user32.dll", 1, false, true},    // only Android refuses DLL names
        {"libc.so.6", 1, true, false},
        {"libfoo.so.1.2", 1, true, false},
        {"libc.so", 1, true, true},
        {"libGLESv2.so", 1, true, true},
        {"user32.dll", 1, true, false},
        {"USER32.DLL", 1, true, false},
        {"dll", 1, true, true},
        {"libc.so", 61, true, false},
    };
    for (const CCallCase& c : cases) {
        Blocks b(c.library, c.argc);
        A64Gen gen = {};
        gen.android = c.android ? 1 : 0;
        EXPECT_EQ(a64_ir_ccalls_ok(&gen, b.blocks, 2), c.accepted)
            << (c.library ? c.library : "(function value)") << ", " << c.argc << " arguments"
            << (c.android ? ", Android" : "");
        // Only the first block: the call is not seen.
        EXPECT_TRUE(a64_ir_ccalls_ok(&gen, b.blocks, 1));
    }
}

TEST(A64OptDriver, FastEntryVetoFollowsTheRule) {
    for (int32_t argc : {60, 61}) {
        Blocks b("libm.so.6", argc);
        IrFunc ir = {};
        ir.blocks = b.blocks;
        ir.block_count = 2;
        EXPECT_EQ(a64_fast_entry_veto(&ir), argc > 60 ? 1 : 0) << argc;
    }
    Blocks archive("libmix.a", 2);
    IrFunc ir = {};
    ir.blocks = archive.blocks;
    ir.block_count = 2;
    EXPECT_EQ(a64_fast_entry_veto(&ir), 1);
}

}  // namespace
