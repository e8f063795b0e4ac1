// The ARM64 runtime routines and Linux start-up code, run: each test fills an
// A64Gen as the program builder does (fixed data, runtime, start-up code),
// hand-emits a few calls of the routines as the top-level code, writes the
// file through write_elf_a64 and runs it under qemu-aarch64, checking standard
// output, standard error and the exit status exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "arm64/a64_runtime_parts.h"
#include "base/memory.h"
#include "codegen/gen_tables.h"
#include "codegen/runtime_common.h"
#include "run_limit.h"

namespace {

struct Outcome {
    std::string out;
    std::string err;
    int status;
};

std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
}

// A program under construction: the context as the builder fills it, with
// fake own functions (names only) that the test emits itself.
struct Program {
    A64Gen gen = {};
    std::string dir;
    uint64_t entry = 0;

    bool libc = false;

    explicit Program(std::vector<const char*> own = {}, bool android_runtime = false, bool uses_libc = false) {
        char name[] = "/tmp/corvc-a64rt-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        dir = name;
        gen.exit_import = -1;
        gen.libc_name = "libc.so.6";
        uint64_t count = own.size();
        gen.func_count = count;
        gen.func_names = (const char**)xcalloc(count + 1, sizeof(const char*));
        gen.func_entry = (uint64_t*)xcalloc(count + 1, sizeof(uint64_t));
        gen.func_decls = (Decl**)xcalloc(count + 1, sizeof(Decl*));
        gen.func_fast_entry = (uint64_t*)xcalloc(count + 1, sizeof(uint64_t));
        gen.func_reached = (uint8_t*)xcalloc(count + 1, 1);
        gen.func_address_taken = (uint8_t*)xcalloc(count + 1, 1);
        gen.func_callback_entry = (uint64_t*)xcalloc(count + 1, sizeof(uint64_t));
        for (uint64_t i = 0; i < count; i++) {
            gen.func_names[i] = own[i];
            gen.func_reached[i] = 1;
        }
        // The builder's fixed data.
        gen.rt_table = zeros(120);
        gen.block_size = A64_BLOCK_FIXED_SIZE;
        gen.block = zeros(gen.block_size);
        gen.chain_data = gen.block + 16;
        gen.tls_key = zeros(8);
        gen.started = zeros(8);
        // The Android runtime's routines can run in a Linux program when they
        // need neither the C library nor the Android hooks the test leaves out.
        gen.android = android_runtime;
        // A program that calls the C library: its exit, pthreads and key.
        libc = uses_libc;
        gen.uses_libc = uses_libc;
        if (uses_libc) gen.exit_import = a64_import(&gen, gen.libc_name, "exit");
        a64_emit_runtime(&gen);
        gen.android = 0;
        entry = a64_emit_startup_linux(&gen);
    }
    ~Program() {
        a64_gen_free(&gen);
        for (const char* f : {"/prog", "/out", "/err"}) remove((dir + f).c_str());
        rmdir(dir.c_str());
    }

    uint64_t zeros(uint64_t size) {
        data_pad8(&gen.data);
        uint64_t offset = gen.data.length;
        data_append_zeros(&gen.data, size);
        return offset;
    }

    void emit(uint32_t word) { a64_emit(&gen, word); }
    void call(uint64_t routine) { a64_emit_call_runtime(&gen, routine); }
    void mov(int32_t reg, uint64_t value) { a64_emit_mov_imm(&gen, reg, value); }
    // Xreg = the address of a text placed in the data.
    void text(int32_t reg, const char* bytes) {
        uint64_t at = data_place8(&gen.data, bytes, strlen(bytes));
        a64_emit_data_address(&gen, reg, at);
    }
    void exit(uint64_t status) {
        mov(A64_X0, status);
        call(gen.rt[RT_EXIT]);
    }

    // Starts own function index at the current position (jumped over by the
    // code before it): its frame, the body's words, its return.
    void own_function(uint64_t index, std::vector<uint32_t> body) {
        uint64_t over = a64rt_b(&gen);
        gen.func_entry[index] = gen.code.length;
        a64_emit_frame(&gen);
        for (uint32_t word : body) {
            if (word == CALL_PRINT_INT)
                call(gen.rt[RT_PRINT_INT]);
            else
                emit(word);
        }
        a64_emit_return(&gen);
        a64rt_here26(&gen, over);
    }
    // In an own_function body: BL RT_PRINT_INT.
    static constexpr uint32_t CALL_PRINT_INT = 0;

    std::string path() const { return dir + "/prog"; }

    // Writes the file and runs it with the shell's limit commands first.
    Outcome run(const std::string& limits = "") {
        EXPECT_FALSE(gen.failed) << gen.error_text;
        EXPECT_TRUE(write_elf_a64(&gen, path().c_str(), entry, nullptr));
        EXPECT_EQ(chmod(path().c_str(), 0755), 0);
        // readelf reads the file without a complaint.
        std::string readelf = "readelf -hlSd " + path() + " >/dev/null 2>" + dir + "/err";
        EXPECT_EQ(system(run_limited(readelf).c_str()), 0);
        EXPECT_EQ(read_text(dir + "/err"), "");
        std::string command =
            limits + " exec qemu-aarch64 " + (libc ? "-L /usr/aarch64-linux-gnu " : "") + path();
        auto started = run_limit_start();
        int status = system((run_limited(command) + " >" + dir + "/out 2>" + dir + "/err").c_str());
        run_limit_check(status, started, command);
        Outcome r{read_text(dir + "/out"), read_text(dir + "/err"), -1};
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        return r;
    }
};

void expect_outcome(const Outcome& got, const std::string& out, const std::string& err, int status) {
    EXPECT_EQ(got.out, out);
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.status, status);
}

TEST(A64Runtime, PrintsIntegersStringsAndBooleans) {
    Program p;
    for (uint64_t v : {(uint64_t)0, (uint64_t)INT64_MIN, (uint64_t)42, (uint64_t)-1}) {
        p.mov(A64_X0, v);
        p.call(p.gen.rt[RT_PRINT_INT]);
    }
    for (uint64_t v : {~(uint64_t)0, (uint64_t)0, (uint64_t)10}) {
        p.mov(A64_X0, v);
        p.call(p.gen.rt[RT_PRINT_UINT]);
    }
    p.text(A64_X0, "hello");
    p.mov(A64_X1, 5);
    p.call(p.gen.rt[RT_PRINT_STR]);
    p.mov(A64_X0, 0);
    p.mov(A64_X1, 0);
    p.call(p.gen.rt[RT_PRINT_STR]);   // the empty string: a newline
    for (uint64_t v : {1, 0, 7}) {
        p.mov(A64_X0, v);
        p.call(p.gen.rt[RT_PRINT_BOOL]);
    }
    // write_int to the fd in x9, without a newline.
    p.mov(A64_X0, (uint64_t)-9);
    p.mov(A64_X9, 2);
    p.call(p.gen.rt[RT_PUT_INT]);
    p.mov(A64_X0, 1234567);
    p.mov(A64_X9, 1);
    p.call(p.gen.rt[RT_PUT_INT]);
    p.exit(3);
    expect_outcome(p.run(),
                   "0\n-9223372036854775808\n42\n-1\n18446744073709551615\n0\n10\nhello\n\ntrue\nfalse\ntrue\n"
                   "1234567",
                   "-9", 3);
}

TEST(A64Runtime, IndexErrorWritesItsPlaceWithoutAChain) {
    struct Case {
        int64_t index, length;
        const char* place;
        const char* err;
    };
    const Case cases[] = {
        {5, 3, " (at line 4, column 9)\n", "runtime error: index 5 out of bounds (length 3) (at line 4, column 9)\n"},
        {-1, 0, " (at lib.cv:2:1)\n", "runtime error: index -1 out of bounds (length 0) (at lib.cv:2:1)\n"},
    };
    for (const Case& c : cases) {
        Program p;
        p.text(A64_X3, c.place);
        p.mov(A64_X4, strlen(c.place));
        p.mov(A64_X0, (uint64_t)c.index);
        p.mov(A64_X2, (uint64_t)c.length);
        p.call(p.gen.rt[RT_INDEX_ERROR]);
        expect_outcome(p.run(), "", c.err, 1);
    }
}

TEST(A64Runtime, FailWritesTheMessageAndEndsWithStatusOne) {
    Program p;
    p.mov(A64_X0, 8);
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.text(A64_X1, "runtime error: division by zero\n");
    p.mov(A64_X2, 32);
    p.call(p.gen.rt[RT_FAIL]);
    p.exit(0);
    expect_outcome(p.run(), "8\n", "runtime error: division by zero\n", 1);
}

TEST(A64Runtime, CrashSignalGoesToTheCrashReport) {
    Program p;
    p.emit(0xD2800000u);   // MOVZ X0, #0
    p.emit(0xF900001Fu);   // STR XZR, [X0]
    p.exit(0);
    expect_outcome(p.run(), "", runtime_text_invalid_access, 1);
}

// Realloc of the operating system's blocks: contents kept up to the smaller
// size, a size of 0 (new or old) copies nothing and still gives a block.
TEST(A64Runtime, OsBlocksAllocReallocAndFree) {
    Program p;
    p.mov(A64_X0, 8);
    p.call(p.gen.rt[RT_OS_MEM_GET]);
    p.emit(0xAA0003F3u);   // MOV X19, X0
    p.mov(A64_X9, 0x4847464544434241ull);   // "ABCDEFGH"
    p.emit(0xF9000269u);   // STR X9, [X19]
    // grow to 16: the 8 bytes stay
    p.emit(0xAA1303E0u);   // MOV X0, X19
    p.mov(A64_X2, 16);
    p.call(p.gen.rt[RT_REALLOC]);
    p.emit(0xAA0003F3u);   // MOV X19, X0
    p.mov(A64_X0, 1);
    p.emit(0xAA1303E1u);   // MOV X1, X19
    p.mov(A64_X2, 8);
    p.call(p.gen.rt[RT_WRITE]);
    // shrink to 0: a block of usable size 0 (its mapping holds 16)
    p.emit(0xAA1303E0u);   // MOV X0, X19
    p.mov(A64_X2, 0);
    p.call(p.gen.rt[RT_REALLOC]);
    p.emit(0xAA0003F3u);   // MOV X19, X0
    p.emit(0xF85F0260u);   // LDUR X0, [X19, #-16]
    p.call(p.gen.rt[RT_PRINT_UINT]);
    // grow that empty block to 4: nothing to copy
    p.emit(0xAA1303E0u);   // MOV X0, X19
    p.mov(A64_X2, 4);
    p.call(p.gen.rt[RT_REALLOC]);
    p.emit(0xAA0003F3u);   // MOV X19, X0
    p.mov(A64_X9, 0x7A797877);   // "wxyz"
    p.emit(0xB9000269u);   // STR W9, [X19]
    p.mov(A64_X0, 1);
    p.emit(0xAA1303E1u);   // MOV X1, X19
    p.mov(A64_X2, 4);
    p.call(p.gen.rt[RT_WRITE]);
    // shrink to 3, then from no block at all (x0 = 0) to 5
    p.emit(0xAA1303E0u);   // MOV X0, X19
    p.mov(A64_X2, 3);
    p.call(p.gen.rt[RT_REALLOC]);
    p.emit(0xAA0003F3u);   // MOV X19, X0
    p.mov(A64_X0, 1);
    p.emit(0xAA1303E1u);   // MOV X1, X19
    p.mov(A64_X2, 3);
    p.call(p.gen.rt[RT_WRITE]);
    p.emit(0xAA1303E0u);   // MOV X0, X19
    p.call(p.gen.rt[RT_OS_MEM_PUT]);
    p.mov(A64_X0, 0);
    p.mov(A64_X2, 5);
    p.call(p.gen.rt[RT_REALLOC]);
    p.emit(0xAA0003F3u);   // MOV X19, X0
    p.emit(0xF85F0260u);   // LDUR X0, [X19, #-16]
    p.call(p.gen.rt[RT_PRINT_UINT]);
    p.mov(A64_X0, 0);
    p.call(p.gen.rt[RT_OS_MEM_PUT]);   // freeing no block does nothing
    p.exit(0);
    EXPECT_EQ(p.gen.rt[RT_ALLOC], p.gen.rt[RT_OS_MEM_GET]);   // no heap in this program
    expect_outcome(p.run(), "ABCDEFGH16\nwxyzwxy21\n", "", 0);
}

// A raw clone thread runs the function value with its argument on its own
// block (line word -1) and its result comes back through RT_THREAD_WAIT.
TEST(A64Runtime, RawThreadStartsAndIsWaitedFor) {
    Program p;
    uint64_t over = a64rt_b(&p.gen);
    uint64_t function = p.gen.code.length;
    p.emit(0xF8418389u);   // LDUR X9, [X28, #24]
    p.emit(0x8B000000u);   // ADD X0, X0, X0
    p.emit(0x8B090000u);   // ADD X0, X0, X9
    p.emit(0xD65F03C0u);   // RET
    a64rt_here26(&p.gen, over);
    for (uint64_t argument : {21, 1000}) {
        a64rt_code_address(&p.gen, A64_X0, function);
        p.mov(A64_X1, argument);
        p.call(p.gen.rt[RT_THREAD_START]);
        p.call(p.gen.rt[RT_THREAD_WAIT]);
        p.call(p.gen.rt[RT_PRINT_INT]);
    }
    // The main block's line word is untouched.
    p.emit(0xF8418380u);   // LDUR X0, [X28, #24]
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.exit(0);
    expect_outcome(p.run(), "41\n1999\n0\n", "", 0);
}

// With the C library: the thread runs on a block of its own that it finds
// under the pthread key, the main thread's key holds the main block (so an
// adopted call from it keeps that block), the crash handler finds the block
// through the key, and the exit goes through the C library's exit.
TEST(A64Runtime, PthreadThreadsKeyAndCrashWithTheCLibrary) {
    Program p({}, false, true);
    uint64_t over = a64rt_b(&p.gen);
    uint64_t function = p.gen.code.length;
    p.emit(0xA9BF7BFDu);   // STP X29, X30, [SP, #-16]!
    p.emit(0x910003FDu);   // MOV X29, SP
    p.emit(0xA9BF03F3u);   // STP X19, X0, [SP, #-16]!
    p.call(p.gen.rt[RT_TLS_GET]);
    p.emit(0xEB1C001Fu);   // CMP X0, X28
    p.emit(0xA8C103F3u);   // LDP X19, X0, [SP], #16
    p.emit(0x54000040u);   // B.EQ +8
    p.emit(0xD2800000u);   // MOVZ X0, #0: a wrong key gives 2 * 0 - 1
    p.emit(0xF8418389u);   // LDUR X9, [X28, #24]
    p.emit(0x8B000000u);   // ADD X0, X0, X0
    p.emit(0x8B090000u);   // ADD X0, X0, X9
    a64_emit_return(&p.gen);
    a64rt_here26(&p.gen, over);
    a64rt_code_address(&p.gen, A64_X0, function);
    p.mov(A64_X1, 21);
    p.call(p.gen.rt[RT_THREAD_START]);
    p.call(p.gen.rt[RT_THREAD_WAIT]);
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.call(p.gen.rt[RT_TLS_GET]);
    p.emit(0xCB1C0000u);   // SUB X0, X0, X28
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.call(p.gen.rt[RT_THREAD_ADOPT]);
    p.emit(0xCB1C0000u);   // SUB X0, X0, X28
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.emit(0xD280001Cu);   // MOVZ X28, #0: the handler must find the block by the key
    p.emit(0xD2800000u);   // MOVZ X0, #0
    p.emit(0xF900001Fu);   // STR XZR, [X0]
    p.exit(0);
    expect_outcome(p.run(), "41\n0\n0\n", runtime_text_invalid_access, 1);
}

// With the runtime source's three heap routines, alloc, free, realloc and the
// memory primitives go through them by the own convention (the first argument
// highest); without one of them all three take the operating system's memory.
TEST(A64Runtime, HeapRoutinesOfTheRuntimeSource) {
    Program p({"__rt.heap_alloc", "__rt.heap_free", "__rt.heap_realloc"});
    p.own_function(0, {0xF9400BA0u /* LDR X0, [X29, #16] */, 0x910FA000u /* ADD X0, X0, #1000 */});
    p.own_function(1, {0xF9400BA0u, Program::CALL_PRINT_INT});
    p.own_function(2, {0xF9400FA0u /* LDR X0, [X29, #24]: the block */, 0xD2800149u /* MOVZ X9, #10 */,
                       0x9B097C00u /* MUL X0, X0, X9 */, 0xF9400BA1u /* LDR X1, [X29, #16]: the size */,
                       0x8B010000u /* ADD X0, X0, X1 */});
    p.mov(A64_X0, 5);
    p.call(p.gen.rt[RT_ALLOC]);
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.mov(A64_X0, 7);
    p.call(p.gen.rt[RT_DEALLOC]);
    p.mov(A64_X0, 3);
    p.mov(A64_X2, 4);
    p.call(p.gen.rt[RT_REALLOC]);
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.mov(A64_X0, 1);
    p.call(p.gen.rt[RT_TABLE_MEM_GET]);   // memory get
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.mov(A64_X0, 9);
    p.call(p.gen.rt[RT_TABLE_MEM_PUT]);   // memory put
    p.exit(0);
    EXPECT_NE(p.gen.rt[RT_ALLOC], p.gen.rt[RT_OS_MEM_GET]);
    expect_outcome(p.run(), "1005\n7\n34\n1001\n9\n", "", 0);

    Program partial({"__rt.heap_alloc", "__rt.heap_realloc"});
    EXPECT_EQ(partial.gen.rt[RT_ALLOC], partial.gen.rt[RT_OS_MEM_GET]);
    EXPECT_EQ(partial.gen.rt[RT_DEALLOC], partial.gen.rt[RT_OS_MEM_PUT]);
}

// The error exits call the runtime source's chain with their mode after the
// message, with the stack limit cleared so that the report cannot fail a
// stack check.
TEST(A64Runtime, ErrorExitsCallTheChainWithTheirMode) {
    struct Case {
        RuntimeRoutine routine;
        const char* out;
    };
    const Case cases[] = {{RT_FAIL, "0\n0\n"},
                          {RT_FAIL_CRASH, "1\n0\n"},
                          {RT_FAIL_STACK, "2\n0\n"}};
    for (const Case& c : cases) {
        Program p({"__rt.chain"});
        p.own_function(0, {0xF9400BA0u /* LDR X0, [X29, #16]: the mode */, Program::CALL_PRINT_INT,
                           0xF8408380u /* LDUR X0, [X28, #8]: the stack limit */, Program::CALL_PRINT_INT});
        p.text(A64_X1, "runtime error: stack overflow");
        p.mov(A64_X2, 29);
        p.call(p.gen.rt[c.routine]);
        expect_outcome(p.run(), c.out, "runtime error: stack overflow", 1);
    }
}

// On Android, RT_WRITE goes to the runtime source's log writer (fd, bytes,
// count by the own convention), and __os_write sends fds 1 and 2 there too;
// the stand-in writes to the other standard stream so that the route shows.
TEST(A64Runtime, AndroidWritesGoThroughTheLogWriter) {
    Program p({"__rt.android_write"}, true);
    p.own_function(0, {0xF94013A0u /* LDR X0, [X29, #32]: fd */, 0xF9400FA1u /* LDR X1, [X29, #24] */,
                       0xF9400BA2u /* LDR X2, [X29, #16] */, 0xD2800069u /* MOVZ X9, #3 */,
                       0xCB000120u /* SUB X0, X9, X0 */, 0xD2800808u /* MOVZ X8, #64 */, 0xD4000001u /* SVC #0 */});
    p.text(A64_X0, "to the log");
    p.mov(A64_X1, 10);
    p.call(p.gen.rt[RT_PRINT_STR]);
    p.mov(A64_X0, 2);
    p.text(A64_X1, "err");
    p.mov(A64_X2, 3);
    p.call(p.gen.rt[RT_OS_WRITE]);
    p.mov(A64_X0, 1);
    p.text(A64_X1, "out");
    p.mov(A64_X2, 3);
    p.call(p.gen.rt[RT_OS_WRITE]);
    p.exit(0);
    expect_outcome(p.run(), "err", "to the log\nout", 0);
}

// The Android exit hook is an own function free to use x0; the system still
// gets the program's status.
TEST(A64Runtime, AndroidExitHookKeepsTheStatus) {
    Program p({"__rt.android_exit"}, true);
    uint64_t over = a64rt_b(&p.gen);
    p.gen.func_entry[0] = p.gen.code.length;
    a64_emit_frame(&p.gen);
    p.emit(0xF9400BA0u);   // LDR X0, [X29, #16]: its argument
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.mov(A64_X0, 99);
    a64_emit_return(&p.gen);
    a64rt_here26(&p.gen, over);
    p.exit(7);
    expect_outcome(p.run(), "7\n", "", 7);
}

// The stack limit word lies below the start-up SP by the soft limit (8 MiB
// for 1 GiB or more) less min(512 KiB, half of it).
TEST(A64Runtime, StackLimitLeavesTheReserveRule) {
    Program p;
    p.emit(0xF8408389u);   // LDUR X9, [X28, #8]
    p.emit(0xCB090260u);   // SUB X0, X19, X9
    p.call(p.gen.rt[RT_PRINT_INT]);
    p.exit(0);
    struct Case {
        const char* limit;
        int64_t budget;
    };
    const Case cases[] = {
        {"256", 128 * 1024},
        {"1024", 512 * 1024},
        {"1536", 1024 * 1024},
        {"8192", 8 * 1024 * 1024 - 512 * 1024},
        {"2097152", 8 * 1024 * 1024 - 512 * 1024},
        {"unlimited", 8 * 1024 * 1024 - 512 * 1024},
    };
    for (const Case& c : cases)
        expect_outcome(p.run(std::string("ulimit -s ") + c.limit + ";"), std::to_string(c.budget) + "\n", "", 0);
}

}  // namespace
