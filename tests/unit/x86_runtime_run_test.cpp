// The x86-32 runtime routines at work: Linux programs made of the start-up
// code, the runtime and top-level code written by hand, run (natively where
// the kernel starts 32-bit programs, else under qemu-i386) and judged by
// their output and exit status. Results of the arithmetic routines are
// compared with the host's own 64-bit arithmetic.
#include <climits>

#include "codegen/runtime_common.h"
#include "x86_program_fixture.h"

using namespace x86prog;

namespace {

// Top-level code: eax (edx) = value; call the routine.
void print(Program& p, uint64_t routine, uint64_t value) {
    load_pair(&p.gen, value);
    x86_emit_call_runtime(&p.gen, routine);
}

std::string decimal(int64_t v) { return std::to_string(v) + "\n"; }
std::string decimal_u(uint64_t v) { return std::to_string(v) + "\n"; }

// ---- start-up, exit and printing ----------------------------------------------------

TEST(X86RuntimeRun, EmptyProgramAndExitStatus) {
    for (uint32_t status : {0u, 1u, 42u, 255u}) {
        Program p(LINUX, {});
        p.startup();
        p.exit_with(status);
        Outcome r = p.run();
        EXPECT_EQ(r.status, (int)status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(X86RuntimeRun, PrintsNumbersStringsAndBooleans) {
    Program p(LINUX, {});
    X86Gen* g = &p.gen;
    int64_t hello = p.text("hello, world");
    p.startup();
    std::string want;
    const int64_t signed_values[] = {0, 1, -1, 9, 10, -10, 1234567890123LL, INT64_MIN, INT64_MAX, INT32_MIN};
    for (int64_t v : signed_values) {
        print(p, g->rt[RT_PRINT_INT], (uint64_t)v);
        want += decimal(v);
    }
    const uint64_t unsigned_values[] = {0, 7, 0x8000000000000000ull, UINT64_MAX, 0xFFFFFFFFull, 0x100000000ull};
    for (uint64_t v : unsigned_values) {
        print(p, g->rt[RT_PRINT_UINT], v);
        want += decimal_u(v);
    }
    for (uint32_t v : {0u, 1u, 2u, 0x80000000u}) {
        x86_emit_mov_imm32(g, X86_EAX, v);
        x86_emit_call_runtime(g, g->rt[RT_PRINT_BOOL]);
        want += v ? "true\n" : "false\n";
    }
    mov_address(g, X86_EAX, hello);
    x86_emit_mov_imm32(g, X86_EDX, 5);
    x86_emit_call_runtime(g, g->rt[RT_PRINT_STR]);
    want += "hello\n";
    // An empty string is a line of its own.
    x86_emit_mov_imm32(g, X86_EDX, 0);
    x86_emit_call_runtime(g, g->rt[RT_PRINT_STR]);
    want += "\n";
    // Standard error, without a newline.
    print(p, g->rt[RT_PUT_INT], (uint64_t)-42);
    print(p, g->rt[RT_PUT_INT], 0);
    p.exit_with(0);
    Outcome r = p.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "-420");
}

// ---- 64-bit arithmetic ---------------------------------------------------------------------

const uint64_t edge_values[] = {
    0, 1, 2, 3, 7, 10, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ull, 0x7FFFFFFFFFFFFFFFull,
    0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0x4000000000000000ull,
    0xC000000000000000ull, (uint64_t)-7, 0xDEADBEEFCAFEBABEull, 1000000007ull,
};

// edx:eax op ecx:ebx through the routine, then the result printed: the
// product and the overflow flag, or the quotient and the remainder.
void binary(Program& p, uint64_t routine, uint64_t a, uint64_t b, bool is_signed, bool division) {
    X86Gen* g = &p.gen;
    load_pair(g, a);
    load_pair_ecx_ebx(g, b);
    x86_emit_call_runtime(g, routine);
    emit(g, {0x51, 0x53, 0x51});                          // push ecx; push ebx; push ecx
    x86_emit_call_runtime(g, is_signed ? g->rt[RT_PRINT_INT] : g->rt[RT_PRINT_UINT]);
    emit(g, {0x58});                                      // pop eax (ecx: the overflow, or the high word)
    if (division) {
        emit(g, {0x58, 0x5A});                            // pop eax (ebx); pop edx (ecx): the remainder
        x86_emit_call_runtime(g, is_signed ? g->rt[RT_PRINT_INT] : g->rt[RT_PRINT_UINT]);
    } else {
        emit(g, {0x5B, 0x5B});                            // drop the two words
        x86_emit_zero_reg(g, X86_EDX);
        x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
    }
}

TEST(X86RuntimeRun, MultiplicationAgainstTheHost) {
    Program p(LINUX, {});
    p.startup();
    std::string want;
    for (uint64_t a : edge_values)
        for (uint64_t b : edge_values) {
            binary(p, p.gen.rt[RT_MUL_U64], a, b, false, false);
            uint64_t product;
            bool overflow = __builtin_mul_overflow(a, b, &product);
            want += decimal_u(product) + decimal(overflow);
            binary(p, p.gen.rt[RT_MUL_I64], a, b, true, false);
            int64_t signed_product;
            overflow = __builtin_mul_overflow((int64_t)a, (int64_t)b, &signed_product);
            want += decimal((int64_t)(a * b)) + decimal(overflow);
        }
    p.exit_with(0);
    Outcome r = p.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
}

TEST(X86RuntimeRun, DivisionAgainstTheHost) {
    Program p(LINUX, {});
    p.startup();
    std::string want;
    for (uint64_t a : edge_values)
        for (uint64_t b : edge_values) {
            if (b == 0) continue;
            binary(p, p.gen.rt[RT_DIVMOD_U64], a, b, false, true);
            want += decimal_u(a / b) + decimal_u(a % b);
            binary(p, p.gen.rt[RT_DIVMOD_I64], a, b, true, true);
            int64_t x = (int64_t)a, y = (int64_t)b;
            // The most negative value divided by -1 wraps to itself, remainder 0.
            bool wraps = x == INT64_MIN && y == -1;
            want += decimal(wraps ? INT64_MIN : x / y) + decimal(wraps ? 0 : x % y);
        }
    p.exit_with(0);
    Outcome r = p.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    // The cases the routines were written for.
    EXPECT_NE(want.find("\n-3\n-1\n"), std::string::npos);
}

// ---- memory -------------------------------------------------------------------------------

TEST(X86RuntimeRun, AllocateGrowShrinkAndFree) {
    Program p(LINUX, {});
    X86Gen* g = &p.gen;
    p.startup();
    // esi = a block of 100 bytes holding 0..99.
    load_pair(g, 100);
    x86_emit_call_runtime(g, g->rt[RT_ALLOC]);
    emit(g, {0x89, 0xC6, 0x31, 0xC9});                    // mov esi, eax; xor ecx, ecx
    uint64_t fill = g->code.length;
    emit(g, {0x88, 0x0C, 0x0E, 0x41, 0x83, 0xF9, 0x64});  // mov [esi+ecx], cl; inc ecx; cmp ecx, 100
    emit(g, {0x0F, 0x82});                                // jb fill
    emit_u32(g, (uint32_t)(fill - (g->code.length + 4)));
    // Grown to 10000 bytes: the 100 bytes come along, the rest is zero.
    emit(g, {0x89, 0xF3});                                // mov ebx, esi
    load_pair(g, 10000);
    x86_emit_call_runtime(g, g->rt[RT_REALLOC]);
    emit(g, {0x89, 0xC6});                                // mov esi, eax
    for (int32_t at : {0, 42, 99, 100, 9999}) {
        x86_emit_load_ext(g, X86_EAX, 8, false, X86_ESI, at);
        x86_emit_zero_reg(g, X86_EDX);
        x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
    }
    // Shrunk to 10 bytes: only those are copied.
    emit(g, {0x89, 0xF3});
    load_pair(g, 10);
    x86_emit_call_runtime(g, g->rt[RT_REALLOC]);
    emit(g, {0x89, 0xC6});
    x86_emit_load_ext(g, X86_EAX, 8, false, X86_ESI, 9);
    x86_emit_zero_reg(g, X86_EDX);
    x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
    // The header's first word holds the mapping's size: 10 + 16.
    x86_emit_load32(g, X86_EAX, X86_ESI, -16);
    x86_emit_zero_reg(g, X86_EDX);
    x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
    emit(g, {0x89, 0xF0});                                // mov eax, esi
    x86_emit_call_runtime(g, g->rt[RT_DEALLOC]);
    // A null block: realloc allocates, free does nothing.
    emit(g, {0x31, 0xDB});                                // xor ebx, ebx
    load_pair(g, 8);
    x86_emit_call_runtime(g, g->rt[RT_REALLOC]);
    emit(g, {0x85, 0xC0, 0x0F, 0x95, 0xC0, 0x0F, 0xB6, 0xC0});   // test eax, eax; setne al; movzx eax, al
    x86_emit_call_runtime(g, g->rt[RT_PRINT_BOOL]);
    x86_emit_zero_reg(g, X86_EAX);
    x86_emit_call_runtime(g, g->rt[RT_DEALLOC]);
    p.exit_with(0);
    Outcome r = p.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\n42\n99\n0\n0\n9\n26\ntrue\n");
    EXPECT_EQ(r.err, "");
}

TEST(X86RuntimeRun, SizesTheSystemCannotGiveEndTheProgram) {
    const uint64_t sizes[] = {0xFFFFFFE1ull, 0xFFFFFFFFull, 0x100000000ull, 0x7FFFFFFF0ull};
    for (uint64_t size : sizes) {
        Program p(LINUX, {});
        p.startup();
        load_pair(&p.gen, size);
        x86_emit_call_runtime(&p.gen, p.gen.rt[RT_ALLOC]);
        p.exit_with(0);
        Outcome r = p.run();
        EXPECT_EQ(r.status, 1) << size;
        EXPECT_EQ(r.err, runtime_text_out_of_memory) << size;
    }
}

// ---- run-time errors and the call chain ------------------------------------------------

// __rt.chain(mode: i64), written by hand: prints "[chain MODE]" on standard
// error and returns.
void chain_printer(Program& p) {
    X86Gen* g = &p.gen;
    int64_t text = p.text("[chain ?]\n");
    p.begin("__rt.chain");
    x86_emit_load32(g, X86_EAX, X86_ESP, 4);              // mode, the only argument
    emit(g, {0x04, 0x30});                                // add al, '0'
    emit(g, {0xA2});                                      // mov [text + 7], al
    x86_add_data_fixup(g, text + 7);
    emit(g, {0x53, 0x56, 0x57});
    write_text(g, text, 10, 2);
    emit(g, {0x5F, 0x5E, 0x5B, 0xC3});
}

// A run-time error exit: the message, the chain in its mode, status 1.
TEST(X86RuntimeRun, ErrorExitsPrintTheMessageAndTheChain) {
    struct Exit { RuntimeRoutine routine; const char* chain; };
    const Exit exits[] = {
        {RT_FAIL, "[chain 0]\n"},
        {RT_FAIL_CRASH, "[chain 1]\n"},
        {RT_FAIL_STACK, "[chain 2]\n"},
    };
    for (const Exit& e : exits) {
        for (bool with_chain : {true, false}) {
            Program p(LINUX, with_chain ? std::vector<std::string>{"__rt.chain"} : std::vector<std::string>{});
            if (with_chain) chain_printer(p);
            int64_t message = p.text("runtime error: boom");
            p.startup();
            mov_address(&p.gen, X86_ESI, message);
            x86_emit_mov_imm32(&p.gen, X86_EDX, 19);
            x86_emit_call_runtime(&p.gen, p.gen.rt[e.routine]);
            p.exit_with(0);
            Outcome r = p.run();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("runtime error: boom") + (with_chain ? e.chain : ""));
        }
    }
}

TEST(X86RuntimeRun, IndexErrorPrintsIndexLengthAndPlace) {
    struct Index { uint64_t index; uint32_t length; const char* want; };
    const Index cases[] = {
        {5, 3, "runtime error: index 5 out of bounds (length 3) (at line 2, column 7)\n"},
        {0, 0, "runtime error: index 0 out of bounds (length 0) (at line 2, column 7)\n"},
        {(uint64_t)-1, 4000000000u, "runtime error: index -1 out of bounds (length 4000000000) (at line 2, column 7)\n"},
    };
    for (const Index& c : cases) {
        Program p(LINUX, {"__rt.chain"});
        chain_printer(p);
        const char place[] = " (at line 2, column 7)\n";
        int64_t where = p.text(place);
        p.startup();
        X86Gen* g = &p.gen;
        emit(g, {0x68});                                  // push the index's high word, low word, the length
        emit_u32(g, (uint32_t)(c.index >> 32));
        emit(g, {0x68});
        emit_u32(g, (uint32_t)c.index);
        emit(g, {0x68});
        emit_u32(g, c.length);
        emit(g, {0x68});                                  // the place's address and length
        x86_add_data_fixup(g, where);
        emit(g, {0x68});
        emit_u32(g, (uint32_t)strlen(place));
        x86_emit_call_runtime(g, g->rt[RT_INDEX_ERROR]);
        p.exit_with(0);
        Outcome r = p.run();
        EXPECT_EQ(r.status, 1);
        // No call chain.
        EXPECT_EQ(r.err, c.want);
    }
}

TEST(X86RuntimeRun, InvalidAccessIsReportedWithTheChain) {
    Program p(LINUX, {"__rt.chain"});
    chain_printer(p);
    p.startup();
    X86Gen* g = &p.gen;
    for (uint32_t address : {0u, 0xFFFFF000u}) {
        x86_emit_mov_imm32(g, X86_ECX, address);
        emit(g, {0xC7, 0x01, 0x01, 0x00, 0x00, 0x00});    // mov dword [ecx], 1
    }
    p.exit_with(0);
    Outcome r = p.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(runtime_text_invalid_access) + "[chain 1]\n");
}

// A function with the stack check of a checked prologue, a frame of 256
// bytes, and a call of itself while ecx counts down to 0 (for ever when ecx
// starts at 0).
void recursive_function(Program& p) {
    X86Gen* g = &p.gen;
    int64_t text = p.text("runtime error: stack overflow\n");
    p.begin("deep");
    emit(g, {0x55, 0x89, 0xE5});                          // push ebp; mov ebp, esp
    x86_emit_sub_esp(g, 256);
    emit(g, {0x3B, 0x25});                                // cmp esp, [stack limit]
    x86_add_data_fixup(g, (int64_t)g->stack_limit);
    uint64_t fine = x86_emit_jcc(g, X86_CC_AE);
    mov_address(g, X86_ESI, text);
    x86_emit_mov_imm32(g, X86_EDX, 30);
    x86_emit_call_runtime(g, g->rt[RT_FAIL_STACK]);
    x86_patch_rel32_here(g, fine);
    emit(g, {0x49, 0x74, 0x05});                          // dec ecx; je +5 (over the call)
    x86_emit_call_function(g, p.index("deep"));
    emit(g, {0x89, 0xEC, 0x5D, 0xC3});                    // mov esp, ebp; pop ebp; ret
}

TEST(X86RuntimeRun, StackOverflowIsCaughtByTheLimit) {
    // ulimit -s unlimited counts as 8 MiB.
    for (const char* limit : {"", "ulimit -s unlimited;", "ulimit -s 2048;"}) {
        Program p(LINUX, {"__rt.chain", "deep"});
        chain_printer(p);
        recursive_function(p);
        p.startup();
        x86_emit_zero_reg(&p.gen, X86_ECX);
        x86_emit_call_function(&p.gen, p.index("deep"));
        p.exit_with(0);
        Outcome r = p.run(limit);
        EXPECT_EQ(r.status, 1) << limit;
        EXPECT_EQ(r.err, "runtime error: stack overflow\n[chain 2]\n") << limit;
    }
}

// A soft stack limit under 512 KiB keeps half of itself as the reserve: the
// limit stays below the stack pointer, so calls run, and a recursion that
// never stops is still caught by the limit rather than by the system.
TEST(X86RuntimeRun, SmallStackLimitsStillRun) {
    for (const char* limit : {"ulimit -s 256;", "ulimit -s 400;", "ulimit -s 600;"}) {
        for (uint32_t depth : {1u, 100u, 0u}) {
            Program p(LINUX, {"__rt.chain", "deep"});
            chain_printer(p);
            recursive_function(p);
            int64_t done = p.text("done\n");
            p.startup();
            x86_emit_mov_imm32(&p.gen, X86_ECX, depth);
            x86_emit_call_function(&p.gen, p.index("deep"));
            write_text(&p.gen, done, 5, 1);
            p.exit_with(0);
            Outcome r = p.run(limit);
            if (depth) {
                EXPECT_EQ(r.status, 0) << limit << " depth " << depth;
                EXPECT_EQ(r.out, "done\n") << limit;
                EXPECT_EQ(r.err, "") << limit;
            } else {
                EXPECT_EQ(r.status, 1) << limit;
                EXPECT_EQ(r.err, "runtime error: stack overflow\n[chain 2]\n") << limit;
            }
        }
    }
}

// ---- arguments and the primitives -------------------------------------------------------

// A primitive called in the own convention: each argument an 8-byte slot,
// the first pushed first; the result printed.
void call_primitive(Program& p, RuntimeRoutine primitive, std::initializer_list<int64_t> data_or_values,
                    std::vector<bool> is_data) {
    X86Gen* g = &p.gen;
    size_t i = 0;
    for (int64_t v : data_or_values) {
        emit(g, {0x6A, 0x00, 0x68});                      // push 0; push the value or the data address
        if (is_data[i++])
            x86_add_data_fixup(g, v);
        else
            emit_u32(g, (uint32_t)v);
    }
    x86_emit_call_runtime(g, g->rt[primitive]);
    x86_emit_add_esp(g, (uint32_t)(8 * data_or_values.size()));
    x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
}

TEST(X86RuntimeRun, PrimitivesReachTheSystem) {
    Program p(LINUX, {});
    int64_t hello = p.text("hello\n");
    int64_t missing = p.text("/nonexistent/corvc-file");
    int64_t buffer = p.text("........");
    p.startup();
    call_primitive(p, RT_OS_WRITE, {1, hello, 6}, {false, true, false});      // __os_write(1, "hello\n", 6)
    call_primitive(p, RT_OS_READ, {0, buffer, 4}, {false, true, false});      // __os_read(0, buffer, 4)
    write_text(&p.gen, buffer, 8, 1);
    call_primitive(p, RT_OS_OPEN, {missing, 0, 0}, {true, false, false});     // __os_open: -ENOENT
    call_primitive(p, RT_OS_CLOSE, {-1}, {false});                            // __os_close(-1): -EBADF
    call_primitive(p, RT_OS_STD, {2}, {false});                               // __os_std(2)
    p.exit_with(0);
    Outcome r = p.run("", "", "abcdefg");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello\n6\n4\nabcd....-2\n-9\n2\n");
}

// The argument table: entry k holds the k-th word of the initial stack (argc,
// the arguments, a null, the environment, a null) in its low half.
TEST(X86RuntimeRun, ArgumentTableHoldsTheInitialStack) {
    Program p(LINUX, {});
    p.startup();
    X86Gen* g = &p.gen;
    emit(g, {0x8B, 0x35});                                // mov esi, [os_data + 64]
    x86_add_data_fixup(g, (int64_t)g->os_data + X86_OS_ARGS);
    for (int32_t at : {0, 4, 8 * 3 + 4, 8 * 4}) {          // argc, its high half, the null after argv
        x86_emit_load32(g, X86_EAX, X86_ESI, at);
        x86_emit_zero_reg(g, X86_EDX);
        x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
    }
    // The first byte of argv[2].
    x86_emit_load32(g, X86_EAX, X86_ESI, 24);
    x86_emit_load_ext(g, X86_EAX, 8, false, X86_EAX, 0);
    x86_emit_zero_reg(g, X86_EDX);
    x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
    p.exit_with(0);
    Outcome r = p.run("", "alpha beta");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "3\n0\n0\n0\n98\n");
}

// ---- exits through the C library and freestanding programs ------------------------

// An extern of the C library makes the program dynamic and its exit the C
// library's exit, which flushes what puts buffered.
TEST(X86RuntimeRun, ExitThroughTheCLibraryFlushesItsBuffers) {
    Program p(LINUX, {}, {{"puts", "libc.so.6"}});
    X86Gen* g = &p.gen;
    ASSERT_EQ(g->exit_import, 0);
    int32_t puts = x86_import(g, "libc.so.6", "puts");
    int64_t text = p.text("hello from the C library");
    p.startup();
    emit(g, {0x83, 0xE4, 0xF0, 0x83, 0xEC, 0x0C, 0x68});  // and esp, -16; sub esp, 12; push text
    x86_add_data_fixup(g, text);
    emit(g, {0xFF, 0x15});                                // call [puts]
    x86_add_import_fixup(g, puts);
    emit(g, {0x83, 0xC4, 0x10});                          // add esp, 16
    p.exit_with(3);
    Outcome r = p.run();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello from the C library\n");
    EXPECT_EQ(r.err, "");
}

// The hooks of a freestanding program, written as Linux system calls so that
// the image runs as a Linux program: system_write and system_exit; a
// system_alloc that hands out pieces of a data area filled with 0xAA (the
// runtime must clear them), and a system_free that prints "free".
void freestanding_hooks(Program& p) {
    X86Gen* g = &p.gen;
    int64_t next = p.text("....");
    int64_t heap = p.text(std::string(4096, (char)0xAA));
    int64_t freed = p.text("free\n");
    p.begin("system_write");
    emit(g, {0x53, 0x8B, 0x5C, 0x24, 0x18, 0x8B, 0x4C, 0x24, 0x10, 0x8B, 0x54, 0x24, 0x08});
    emit(g, {0xB8, 0x04, 0x00, 0x00, 0x00, 0xCD, 0x80, 0x5B, 0xC3});
    p.begin("system_exit");
    emit(g, {0x8B, 0x5C, 0x24, 0x04, 0xB8, 0xFC, 0x00, 0x00, 0x00, 0xCD, 0x80});
    p.begin("system_alloc");
    emit(g, {0xA1});                                      // mov eax, [next]
    x86_add_data_fixup(g, next);
    emit(g, {0x85, 0xC0, 0x75, 0x05, 0xB8});              // test eax, eax; jne +5; mov eax, heap
    x86_add_data_fixup(g, heap);
    emit(g, {0x89, 0xC1, 0x03, 0x4C, 0x24, 0x04, 0x89, 0x0D});   // mov ecx, eax; add ecx, [esp+4]; mov [next], ecx
    x86_add_data_fixup(g, next);
    emit(g, {0xC3});
    p.begin("system_free");
    write_text(g, freed, 5, 1);
    emit(g, {0xC3});
    // The first word of "...." must start as 0: a null next piece.
    for (int i = 0; i < 4; i++) g->data.data[next + i] = 0;
}

TEST(X86RuntimeRun, FreestandingProgramThroughItsHooks) {
    Program p(FREESTANDING, {"system_write", "system_exit", "system_alloc", "system_free", "__rt.chain"});
    freestanding_hooks(p);
    chain_printer(p);
    int64_t message = p.text("runtime error: boom");
    p.startup();
    X86Gen* g = &p.gen;
    print(p, g->rt[RT_PRINT_INT], (uint64_t)-12345);
    // A block of 40 bytes comes cleared, after its 16-byte header.
    load_pair(g, 40);
    x86_emit_call_runtime(g, g->rt[RT_ALLOC]);
    emit(g, {0x89, 0xC6});                                // mov esi, eax
    for (int32_t at : {0, 36, -16}) {
        x86_emit_load32(g, X86_EAX, X86_ESI, at);
        x86_emit_zero_reg(g, X86_EDX);
        x86_emit_call_runtime(g, g->rt[RT_PRINT_UINT]);
    }
    emit(g, {0x89, 0xF0});                                // mov eax, esi
    x86_emit_call_runtime(g, g->rt[RT_DEALLOC]);
    // The stack limit lies a quarter of the 64 KiB stack above the stack area.
    emit(g, {0xA1});
    x86_add_data_fixup(g, (int64_t)g->stack_limit);
    emit(g, {0x2D});                                      // sub eax, the stack area's address
    x86_add_data_fixup(g, X86_STACK_AREA_BASE);
    x86_emit_zero_reg(g, X86_EDX);
    x86_emit_call_runtime(g, g->rt[RT_PRINT_INT]);
    // An error exit: the chain, then system_exit(1).
    mov_address(g, X86_ESI, message);
    x86_emit_mov_imm32(g, X86_EDX, 19);
    x86_emit_call_runtime(g, g->rt[RT_FAIL]);
    Outcome r = p.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "-12345\n0\n0\n56\nfree\n16384\n");
    EXPECT_EQ(r.err, "runtime error: boom[chain 0]\n");
    // The stack area follows the image rounded to 4096; esp starts 64 KiB above it.
    uint64_t data_offset = (96 + g->code.length + 0xFFF) / 0x1000 * 0x1000;
    EXPECT_EQ(g->stack_area, 0x100000 + (data_offset + g->data.length + 0xFFF) / 0x1000 * 0x1000);
    EXPECT_EQ(g->code.data[p.entry + 13], 0xBC);
    uint32_t esp = 0;
    for (int i = 0; i < 4; i++) esp |= (uint32_t)g->code.data[p.entry + 14 + i] << (8 * i);
    EXPECT_EQ(esp, g->stack_area + 0x10000);
}

// The files that cannot be written: a folder that does not exist, and a
// freestanding image whose stack would end past 4 GiB.
TEST(X86Program, FilesThatCannotBeWritten) {
    const char* missing = "/nonexistent-folder/corvc-out";
    for (Target target : {LINUX, WINDOWS, FREESTANDING}) {
        for (bool dynamic : {false, true}) {
            if (dynamic && target != LINUX) continue;
            Program p(target, {}, dynamic ? std::vector<std::pair<std::string, std::string>>{{"puts", "libc.so.6"}}
                                          : std::vector<std::pair<std::string, std::string>>{});
            p.startup();
            p.exit_with(0);
            EXPECT_EQ(p.write(missing), 2);
            EXPECT_STREQ(p.msg, "could not write '/nonexistent-folder/corvc-out'");
        }
    }
    struct Layout { uint64_t base; uint64_t stack; int result; };
    const Layout layouts[] = {
        {0xFFF00000, 0x100000, 2}, {0xFFF00000, 0x10000, 0}, {0xFFFF0000, 0x10000, 2}, {0x100000, 0x10000, 0},
    };
    for (const Layout& l : layouts) {
        Program p(FREESTANDING, {}, {}, l.base, l.stack);
        p.startup();
        p.exit_with(0);
        remove(p.path.c_str());
        EXPECT_EQ(p.write(), l.result) << std::hex << l.base;
        EXPECT_EQ(access(p.path.c_str(), F_OK) == 0, l.result == 0);
        if (l.result) {
            EXPECT_EQ(std::string(p.msg), "could not write '" + p.path + "'");
        }
    }
}

}  // namespace

namespace {

// The report counts the own functions and the reached ones (main, the chain
// and the heap are roots), and only the program's own imports.
TEST(X86Program, BuildReportCountsTheProgramsOwn) {
    {
        Program p(WINDOWS, {"main", "unused", "__rt.chain", "__rt.heap_alloc"}, {{"printf", "msvcrt.dll"}});
        x86_import(&p.gen, "msvcrt.dll", "printf");
        x86_import(&p.gen, "user32.dll", "MessageBoxA");
        x86_program_report(&p.gen);
        const BuildReport* r = backend_build_report();
        EXPECT_EQ(r->function_count, 4);
        EXPECT_EQ(r->reached_count, 3);
        EXPECT_EQ(r->import_count, 2);
        EXPECT_EQ(r->code_bytes, p.gen.code.length);
        EXPECT_EQ(r->data_bytes, p.gen.data.length);
    }
    {
        Program p(FREESTANDING, {"main", "system_write", "__rt.heap_alloc"});
        x86_program_report(&p.gen);
        EXPECT_EQ(backend_build_report()->reached_count, 2);
        EXPECT_EQ(backend_build_report()->import_count, 0);
    }
}

}  // namespace
