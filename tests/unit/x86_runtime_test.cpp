// The x86-32 runtime as laid out, without running it: the fixed data and the
// texts after it, the routines in their order, the whole code as objdump reads
// it, and the routines of the targets that cannot be run here (Windows, and
// freestanding programs without hooks) instruction by instruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/runtime_common.h"
#include "x86_program_fixture.h"

using namespace x86prog;
using namespace x86test;

namespace {

// With this base an offset in the data shows up in the listings as an absolute address: the text
// at offset 4480 appears as 0x201180.
constexpr uint64_t DATA_BASE = 0x200000;   // the code at 0, the data here, import slot k at 0x300000 + 4k

// objdump's reading of the whole code, with every fixup resolved for that
// layout.
std::vector<Insn> resolved_listing(X86Gen* g) {
    std::vector<uint32_t> slots;
    for (uint64_t k = 0; k < g->imports.count; k++) slots.push_back((uint32_t)(0x300000 + 4 * k));
    // The fixups are written into g's own code, so anything that reads g->code.data afterwards
    // sees the resolved bytes.
    x86_apply_fixups(g, 0, DATA_BASE, slots.data());
    return disassemble(g->code.data, g->code.length);
}

// The instructions of the routine at start, up to the next routine (the
// smallest offset above it) or the end of the code.
std::string routine(X86Gen* g, const std::vector<Insn>& insns, uint64_t start) {
    uint64_t end = g->code.length;
    // The table is not sorted and may hold zeros and shared offsets. The strict test against start
    // skips both, so an entry that equals start does not cut the routine to nothing.
    for (uint64_t s : g->rt)
        if (s > start && s < end) end = s;
    return listing(insns, start, end);
}

// The length has to be given because the texts have no NUL to stop at; offset + length must stay
// within the data.
std::string data_text(const X86Gen* g, uint64_t offset, size_t length) {
    return std::string((const char*)g->data.data + offset, length);
}

// ---- data and order ---------------------------------------------------------------------

TEST(X86Runtime, FixedDataThenTheTexts) {
    // system_alloc_text marks the one variant that needs the extra message: a freestanding program
    // that does not define the system_alloc hook.
    struct Variant { Target target; std::vector<std::string> functions; bool system_alloc_text; };
    const Variant variants[] = {
        {LINUX, {}, false}, {WINDOWS, {}, false}, {FREESTANDING, {}, true}, {FREESTANDING, {"system_alloc"}, false},
    };
    for (const Variant& v : variants) {
        Program p(v.target, v.functions);
        const X86Gen* g = &p.gen;
        // These offsets are the same on each target listed. The listings further down rely on
        // that, for example 4256 for the stack limit.
        EXPECT_EQ(g->os_data, 0u);
        EXPECT_EQ(g->block, 120u);
        EXPECT_EQ(g->stack_limit, 4256u);
        EXPECT_EQ(g->two64, 4264u);
        EXPECT_EQ(g->fpu_truncate, 4272u);
        EXPECT_EQ(g->scratch, 4280u);
        EXPECT_EQ(g->boot_values, 4288u);
        EXPECT_EQ(byte_text(g->data.data + g->two64, 8), "00 00 00 00 00 00 F0 43");
        EXPECT_EQ(byte_text(g->data.data + g->fpu_truncate, 8), "7F 0F 00 00 00 00 00 00");
        // Each text at the next multiple of 8, without a NUL of its own.
        struct Text { uint64_t offset; std::string text; };
        // Example of the rounding: the out-of-memory text starts at 4384 and is 93 bytes long, so
        // it ends at 4477 and the next text starts at 4480.
        std::vector<Text> texts = {
            {4304, "\n"}, {4312, "true\n"}, {4320, "false\n"}, {4328, runtime_text_index_error},
            {4352, runtime_text_out_of_bounds}, {4376, ")"}, {4384, runtime_text_out_of_memory},
        };
        if (v.system_alloc_text) texts.push_back({4480, runtime_text_no_system_alloc});
        // The extra message moves this one: 4480 + 81 = 4561, rounded up to 4568.
        texts.push_back({v.system_alloc_text ? 4568u : 4480u, runtime_text_invalid_access});
        for (const Text& t : texts) EXPECT_EQ(data_text(g, t.offset, t.text.size()), t.text);
        // No padding follows the last text, so the data ends at 4480 + 124 = 4604, or at 4692 with
        // the extra message.
        EXPECT_EQ(g->data.length, texts.back().offset + texts.back().text.size());
        // The runtime loads such lengths into edx: 81 and 124 are the 0x51 and 0x7c in the
        // listings below.
        EXPECT_EQ(RUNTIME_TEXT_LENGTH(runtime_text_out_of_memory), 93u);
        EXPECT_EQ(RUNTIME_TEXT_LENGTH(runtime_text_no_system_alloc), 81u);
        EXPECT_EQ(RUNTIME_TEXT_LENGTH(runtime_text_invalid_access), 124u);
    }
}

// The routines come in their fixed order, each calling only earlier ones, and
// the whole code decodes.
TEST(X86Runtime, RoutinesInOrderAndDecodable) {
    struct Variant { Target target; std::vector<std::string> functions; };
    const Variant variants[] = {
        {LINUX, {}},
        {LINUX, {"__rt.chain", "__rt.heap_alloc", "__rt.heap_free", "__rt.heap_realloc"}},
        {WINDOWS, {"__rt.chain"}},
        {FREESTANDING, {}},
        {FREESTANDING, {"system_write", "system_alloc", "system_free", "system_exit", "__rt.chain"}},
    };
    for (const Variant& v : variants) {
        Program p(v.target, v.functions);
        X86Gen* g = &p.gen;
        EXPECT_FALSE(g->failed) << g->error_text;
        // One filler byte keeps offset 0 free of routines, so the first starts at 1 and a table
        // entry of 0 cannot be mistaken for one.
        EXPECT_EQ(g->code.data[0], 0xCC);
        // Four names occur just in the variant that defines the heap functions; a new variant with
        // four names would be taken for it too.
        bool heap = v.functions.size() == 4;
        const uint64_t* rt = g->rt;
        // Without the heap functions RT_ALLOC shares the offset of RT_OS_MEM_GET and would break
        // the rising order, so its place is filled with a value one above its predecessor.
        const uint64_t order[] = {
            rt[RT_WRITE], rt[RT_EXIT], rt[RT_PRINT_UINT], rt[RT_PRINT_INT], rt[RT_PUT_INT], rt[RT_PRINT_STR],
            rt[RT_PRINT_BOOL], rt[RT_FAIL_CRASH], rt[RT_FAIL_STACK], rt[RT_FAIL], rt[RT_INDEX_ERROR],
            rt[RT_OS_MEM_GET], rt[RT_OS_MEM_PUT], heap ? rt[RT_ALLOC] : rt[RT_OS_MEM_PUT] + 1, rt[RT_MUL_U64],
            rt[RT_MUL_I64], rt[RT_DIVMOD_U64], rt[RT_DIVMOD_I64], rt[RT_OS_WRITE], rt[RT_OS_READ], rt[RT_OS_OPEN],
            rt[RT_OS_CLOSE], rt[RT_OS_STD], rt[RT_CRASH_HANDLER]};
        EXPECT_EQ(order[0], 1u);
        for (size_t i = 1; i < sizeof order / sizeof order[0]; i++) EXPECT_LT(order[i - 1], order[i]) << i;
        EXPECT_EQ(g->rt[RT_TABLE_MEM_GET], 0u);
        EXPECT_EQ(g->rt[RT_TABLE_MEM_PUT], 0u);
        if (heap) {
            EXPECT_GT(g->rt[RT_DEALLOC], g->rt[RT_ALLOC]);
            EXPECT_GT(g->rt[RT_REALLOC], g->rt[RT_DEALLOC]);
            EXPECT_LT(g->rt[RT_REALLOC], g->rt[RT_MUL_U64]);
        } else {
            EXPECT_EQ(g->rt[RT_ALLOC], g->rt[RT_OS_MEM_GET]);
            EXPECT_EQ(g->rt[RT_DEALLOC], g->rt[RT_OS_MEM_PUT]);
        }
        for (const Insn& insn : resolved_listing(g)) EXPECT_EQ(insn.text.find("(bad)"), std::string::npos) << insn.text;
        // Only the hooks and the chain are called, in the own convention.
        for (uint64_t i = 0; i < g->call_fixups.count; i++)
            EXPECT_LT((uint64_t)g->call_fixups.items[i].target, g->func_count);
    }
}

// ---- Windows --------------------------------------------------------------------------

TEST(X86Runtime, WindowsRoutinesCallKernel32) {
    Program p(WINDOWS, {});
    X86Gen* g = &p.gen;
    // A fatal check, because the loop below indexes ten entries. The order matters as well: the
    // index of an import is its slot number in the expected calls.
    ASSERT_EQ(g->imports.count, 10u);
    for (int k = 0; k < 10; k++) {
        EXPECT_STREQ(g->imports.libraries[k], "KERNEL32.dll");
        EXPECT_STREQ(g->imports.symbols[k], kernel32_imports[k]);
    }
    std::vector<Insn> insns = resolved_listing(g);
    auto slot = [](int k) { return "DWORD PTR ds:" + hex(0x300000 + 4 * (uint64_t)k); };
    // The jump target shows that the long encodings are used: 1+2+6+1+1+6+5+6+5 = 33 bytes up to
    // the push eax. Stream 1 selects standard output (-11), anything else standard error (-12).
    // The imports remove their own arguments, so the two pops find the saved edx and esi.
    EXPECT_EQ(routine(g, insns, g->rt[RT_WRITE]),
              "push ebp; mov ebp,esp; sub esp,0x4; push esi; push edx; cmp edi,0x1; mov eax,0xfffffff5; je " +
                  hex(g->rt[RT_WRITE] + 33) + "; mov eax,0xfffffff4; push eax; call " + slot(0) +
                  "; push 0x0; lea ecx,[ebp-0x4]; push ecx; push DWORD PTR [ebp-0xc]; push DWORD PTR [ebp-0x8]; "
                  "push eax; call " + slot(1) + "; pop edx; pop esi; mov esp,ebp; pop ebp; ret");
    EXPECT_EQ(routine(g, insns, g->rt[RT_EXIT]), "push edi; call " + slot(2));
    std::string alloc = routine(g, insns, g->rt[RT_ALLOC]);
    EXPECT_NE(alloc.find("push 0x4; push 0x3000; push ecx; push 0x0; call " + slot(3) +
                         "; pop ecx; test eax,eax; je "),
              std::string::npos) << alloc;
    // A null pointer jumps to the final one-byte ret. Otherwise the address released is 16 bytes
    // below the pointer the program holds.
    EXPECT_EQ(routine(g, insns, g->rt[RT_DEALLOC]),
              "test eax,eax; je " + hex(g->rt[RT_REALLOC] - 1) + "; push 0x8000; push 0x0; lea ecx,[eax-0x10]; push ecx; "
              "call " + slot(4) + "; ret");
    // Each argument takes 8 bytes, the first at the highest address. The local count is cleared
    // before the call, so it reads 0 if the import stores nothing.
    EXPECT_EQ(routine(g, insns, g->rt[RT_OS_WRITE]),
              "push ebp; mov ebp,esp; sub esp,0x4; mov DWORD PTR [ebp-0x4],0x0; push 0x0; lea eax,[ebp-0x4]; "
              "push eax; push DWORD PTR [ebp+0x8]; push DWORD PTR [ebp+0x10]; push DWORD PTR [ebp+0x18]; call " +
                  slot(1) + "; mov eax,DWORD PTR [ebp-0x4]; xor edx,edx; mov esp,ebp; pop ebp; ret");
    EXPECT_NE(routine(g, insns, g->rt[RT_OS_READ]).find("call " + slot(6)), std::string::npos);
    // cdq widens the 32-bit result with its sign, so a failure value of -1 stays -1 in edx:eax.
    EXPECT_EQ(routine(g, insns, g->rt[RT_OS_OPEN]),
              "push ebp; mov ebp,esp; push 0x0; push 0x80; push DWORD PTR [ebp+0x8]; push 0x0; push 0x3; "
              "push DWORD PTR [ebp+0x10]; push DWORD PTR [ebp+0x18]; call " + slot(7) +
                  "; cdq; mov esp,ebp; pop ebp; ret");
    EXPECT_EQ(routine(g, insns, g->rt[RT_OS_CLOSE]), "push DWORD PTR [esp+0x4]; call " + slot(8) + "; cdq; ret");
    // The handle number is -10 minus the argument: 0, 1 and 2 give -10, -11 and -12.
    EXPECT_EQ(routine(g, insns, g->rt[RT_OS_STD]),
              "mov eax,0xfffffff6; sub eax,DWORD PTR [esp+0x4]; push eax; call " + slot(0) + "; cdq; ret");
    // The last five bytes of the code are xor eax,eax and ret 0x4, hence the jump to length - 5.
    // Any code other than an access violation returns 0 that way; ret 0x4 removes the one stdcall
    // argument.
    EXPECT_EQ(routine(g, insns, g->rt[RT_CRASH_HANDLER]),
              "mov eax,DWORD PTR [esp+0x4]; mov eax,DWORD PTR [eax]; cmp DWORD PTR [eax],0xc0000005; jne " +
                  hex(g->code.length - 5) + "; mov esi," + hex(DATA_BASE + 4480) + "; mov edx,0x7c; call " +
                  hex(g->rt[RT_FAIL_CRASH]) + "; xor eax,eax; ret 0x4");
}

// msvcrt.dll in any case brings the C library's exit; libc.so.6 does not.
TEST(X86Runtime, WindowsExitThroughTheCLibrary) {
    {
        Program p(WINDOWS, {}, {{"printf", "MSVCRT.DLL"}});
        EXPECT_EQ(p.gen.exit_import, 10);
        EXPECT_STREQ(p.gen.imports.libraries[10], "MSVCRT.DLL");
        EXPECT_STREQ(p.gen.imports.symbols[10], "exit");
        std::vector<Insn> insns = resolved_listing(&p.gen);
        // Import 10 has its slot at 0x300000 + 40 = 0x300028.
        EXPECT_EQ(routine(&p.gen, insns, p.gen.rt[RT_EXIT]), "push edi; call DWORD PTR ds:0x300028");
    }
    {
        Program p(WINDOWS, {}, {{"puts", "libc.so.6"}, {"exit", "ucrtbase.dll"}});
        EXPECT_EQ(p.gen.exit_import, 10);
        EXPECT_STREQ(p.gen.imports.libraries[10], "ucrtbase.dll");
    }
    {
        // Here the roles are reversed: msvcrt.dll is passed over and libc.so.6 supplies exit, at
        // index 0 because no KERNEL32.dll imports come before it.
        Program p(LINUX, {}, {{"printf", "msvcrt.dll"}, {"puts", "libc.so.6"}});
        EXPECT_EQ(p.gen.exit_import, 0);
        EXPECT_STREQ(p.gen.imports.libraries[0], "libc.so.6");
    }
    {
        Program p(FREESTANDING, {}, {{"puts", "libc.so.6"}});
        // -1 stands for no exit import; index 0 would be a valid one.
        EXPECT_EQ(p.gen.exit_import, -1);
        EXPECT_EQ(p.gen.imports.count, 0u);
    }
}

// ---- freestanding without hooks ----------------------------------------------------------

TEST(X86Runtime, FreestandingWithoutHooks) {
    Program p(FREESTANDING, {});
    X86Gen* g = &p.gen;
    std::vector<Insn> insns = resolved_listing(g);
    // Nothing is written; the exit halts the processor (or spins outside ring 0).
    EXPECT_EQ(routine(g, insns, g->rt[RT_WRITE]), "ret");
    // The low two bits of cs give the privilege level. If they are not zero, the jump at byte 4
    // skips four bytes to the pause loop at byte 10; otherwise interrupts go off and the jump at
    // byte 8 returns to the hlt at byte 7.
    EXPECT_EQ(byte_text(g->code.data + g->rt[RT_EXIT], g->rt[RT_PRINT_UINT] - g->rt[RT_EXIT]),
              "8C C8 A8 03 75 04 FA F4 EB FD F3 90 EB FC");
    // The first allocation ends the program with the system_alloc text.
    std::string alloc = routine(g, insns, g->rt[RT_ALLOC]);
    EXPECT_NE(alloc.find("mov esi," + hex(DATA_BASE + 4480) + "; mov edx,0x51; call " + hex(g->rt[RT_FAIL])),
              std::string::npos)
        << alloc;
    // Freeing does nothing; the error exit turns the stack check off first.
    EXPECT_EQ(routine(g, insns, g->rt[RT_DEALLOC]), "test eax,eax; je " + hex(g->rt[RT_DEALLOC] + 8) + "; ret");
    // esi and edx are left alone, so the text and length set by the caller reach RT_WRITE, with
    // stream 2 in edi. The program then ends with status 1.
    EXPECT_EQ(routine(g, insns, g->rt[RT_FAIL]),
              "xor ebx,ebx; xor eax,eax; mov DWORD PTR ds:" + hex(DATA_BASE + 4256) + ",eax; mov edi,0x2; call " +
                  hex(g->rt[RT_WRITE]) + "; mov edi,0x1; call " + hex(g->rt[RT_EXIT]));
    // With no hooks and no chain defined there is no program function for the runtime to call.
    EXPECT_EQ(g->call_fixups.count, 0u);
}

}  // namespace
