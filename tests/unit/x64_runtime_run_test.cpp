// The x86-64 runtime routines and start-up code run for real: small Linux
// programs are assembled around them by hand (start-up, a few calls, and
// hand-written functions in the language's own convention standing in for
// the runtime source's __rt.chain and for compiled code), written as static
// ELF64 executables and run; their output and exit status are compared.
#include "x64_program_fixture.h"

#include <functional>
#include <sys/resource.h>

namespace {

using namespace x64prog;

const char stack_overflow_text[] =
    "runtime error: stack overflow -- the program ran out of stack space, almost always because a function keeps "
    "calling itself (recursion that never stops, or goes too deep)\n";
static_assert(sizeof stack_overflow_text - 1 == 170, "the prologue's message");

void call_rt(Build& b, uint64_t routine) { x64_emit_call_runtime(&b.gen, routine); }
void print_int(Build& b, int64_t v) {
    x64_emit_mov_rax_imm(&b.gen, v);
    call_rt(b, b.gen.rt[RT_PRINT_INT]);
}
// rax = [reg + disp], then printed.
void print_word(Build& b, int reg, int32_t disp) {
    x64_emit_rm(&b.gen, 0, true, false, 0x8B, 1, X64_RAX, x64_mem_operand(reg, -1, 1, disp), 0);
    call_rt(b, b.gen.rt[RT_PRINT_INT]);
}
void print_gs(Build& b, int32_t disp) {
    load_gs_rax(&b.gen, disp);
    call_rt(b, b.gen.rt[RT_PRINT_INT]);
}
// lea reg, [rip + code offset].
void lea_code(Build& b, int reg, uint64_t target) {
    emit(&b.gen, {reg >= 8 ? 0x4C : 0x48, 0x8D, ((reg & 7) << 3) | 5});
    emit_u32(&b.gen, (uint32_t)(target - (b.gen.code.length + 4)));
}

// __rt.chain(mode) stand-in: "[chain MODE]" on standard error.
void emit_chain(Build& b) {
    int64_t open = b.text("[chain "), close = b.text("]\n");
    b.begin("__rt.chain");
    emit(&b.gen, {0x55, 0x48, 0x89, 0xE5});                       // push rbp; mov rbp, rsp
    lea_data(&b.gen, X64_RSI, open);
    mov_edx(&b.gen, 7);
    mov_edi(&b.gen, 2);
    call_rt(b, b.gen.rt[RT_WRITE]);
    emit(&b.gen, {0x48, 0x8B, 0x45, 0x10});                       // mov rax, [rbp+16]
    mov_edi(&b.gen, 2);
    call_rt(b, b.gen.rt[RT_PUT_INT]);
    lea_data(&b.gen, X64_RSI, close);
    mov_edx(&b.gen, 2);
    mov_edi(&b.gen, 2);
    call_rt(b, b.gen.rt[RT_WRITE]);
    emit(&b.gen, {0x5D, 0xC3});
}

// The stack check of a checked prologue, against the block's limit.
void emit_stack_check(Build& b, int64_t message) {
    if (b.gen.target == 0) {
        emit(&b.gen, {0x65, 0x48, 0x3B, 0x24, 0x25, 0x08, 0, 0, 0});   // cmp rsp, gs:[8]
    } else {
        x64_emit_load_runtime_block(&b.gen, X64_RAX);
        emit(&b.gen, {0x48, 0x3B, 0x60, 0x08});                       // cmp rsp, [rax+8]
    }
    emit(&b.gen, {0x73, 0x11});                                       // jae +17
    lea_data(&b.gen, X64_RSI, message);
    mov_edx(&b.gen, 170);
    call_rt(b, b.gen.rt[RT_FAIL_STACK]);
}

// recurse(n): a checked function that calls itself n times (forever for -1),
// with a 48-byte frame.
void emit_recurse(Build& b) {
    int64_t message = b.text(stack_overflow_text);
    b.begin("recurse");
    emit(&b.gen, {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x30});   // push rbp; mov rbp, rsp; sub rsp, 48
    emit_stack_check(b, message);
    emit(&b.gen, {0x48, 0x8B, 0x45, 0x10, 0x48, 0x85, 0xC0});         // mov rax, [rbp+16]; test rax, rax
    emit(&b.gen, {0x74, 0x0D});                                       // je done
    emit(&b.gen, {0x48, 0xFF, 0xC8, 0x50});                           // dec rax; push rax
    x64_emit_call_function(&b.gen, b.index("recurse"));
    emit(&b.gen, {0x48, 0x83, 0xC4, 0x08});                           // add rsp, 8
    emit(&b.gen, {0x48, 0x89, 0xEC, 0x5D, 0xC3});                     // done: mov rsp, rbp; pop rbp; ret
}

void call_recurse(Build& b, int64_t n) {
    x64_emit_mov_rax_imm(&b.gen, n);
    emit(&b.gen, {0x50});
    x64_emit_call_function(&b.gen, b.index("recurse"));
    emit(&b.gen, {0x48, 0x83, 0xC4, 0x08});
}

// A Linux program: the runtime, the two memory primitives, the functions the
// test writes, the start-up code, the body, and exit status 0. Returns the
// entry point.
uint64_t linux_program(Build& b, const std::function<void()>& functions, const std::function<void()>& body) {
    x64_emit_runtime(&b.gen);
    x64_emit_os_mem_routines(&b.gen);
    functions();
    uint64_t entry = x64_emit_startup(&b.gen);
    body();
    mov_edi(&b.gen, 0);
    call_rt(b, b.gen.rt[RT_EXIT]);
    return entry;
}

TEST(X64RuntimeRun, PrintsIntegersBoolsAndStringsAndExitsWithItsStatus) {
    Build b(0, {});
    uint64_t entry = linux_program(b, [] {}, [&] {
        int64_t hello = b.text("hello");
        for (int64_t v : {(int64_t)0, INT64_MIN, (int64_t)-42, INT64_MAX}) print_int(b, v);
        x64_emit_mov_rax_imm(&b.gen, -1);
        call_rt(b, b.gen.rt[RT_PRINT_UINT]);
        for (int64_t v : {1, 0, 2}) {
            x64_emit_mov_rax_imm(&b.gen, v);
            call_rt(b, b.gen.rt[RT_PRINT_BOOL]);
        }
        lea_data(&b.gen, X64_RAX, hello);
        mov_edx(&b.gen, 5);
        call_rt(b, b.gen.rt[RT_PRINT_STR]);
        mov_edx(&b.gen, 0);
        call_rt(b, b.gen.rt[RT_PRINT_STR]);
        x64_emit_mov_rax_imm(&b.gen, -7);
        mov_edi(&b.gen, 2);
        call_rt(b, b.gen.rt[RT_PUT_INT]);
        x64_emit_mov_rax_imm(&b.gen, 123);
        mov_edi(&b.gen, 1);
        call_rt(b, b.gen.rt[RT_PUT_INT]);
        mov_edi(&b.gen, 7);
        call_rt(b, b.gen.rt[RT_EXIT]);
    });
    Outcome r = run_program(b, entry);
    EXPECT_EQ(r.out,
              "0\n-9223372036854775808\n-42\n9223372036854775807\n18446744073709551615\ntrue\nfalse\ntrue\n"
              "hello\n\n123");
    EXPECT_EQ(r.err, "-7");
    EXPECT_EQ(r.status, 7);
}

TEST(X64RuntimeRun, RunTimeErrorsPrintTheirTextAndTheChainAndEndWithStatusOne) {
    const std::string boom = "runtime error: boom\n";
    const std::string place = " (at line 4, column 2)\n";
    struct Row {
        const char* name;
        bool has_chain;
        std::function<void(Build&)> fail;
        std::string err;
    };
    auto report = [&](RuntimeRoutine routine) {
        return [&, routine](Build& b) {
            lea_data(&b.gen, X64_RSI, b.text(boom));
            mov_edx(&b.gen, (uint32_t)boom.size());
            call_rt(b, b.gen.rt[routine]);
        };
    };
    auto index_error = [&](int64_t index, uint32_t length) {
        return [&, index, length](Build& b) {
            x64_emit_mov_rax_imm(&b.gen, index);
            emit(&b.gen, {0xB9});
            emit_u32(&b.gen, length);                                 // mov ecx, length
            lea_data(&b.gen, X64_RSI, b.text(place));
            mov_edx(&b.gen, (uint32_t)place.size());
            call_rt(b, b.gen.rt[RT_INDEX_ERROR]);
        };
    };
    const std::string invalid = runtime_text_invalid_access;
    const Row rows[] = {
        {"error", true, report(RT_FAIL), boom + "[chain 0]\n"},
        {"crash", true, report(RT_FAIL_CRASH), boom + "[chain 1]\n"},
        {"stack overflow", true, report(RT_FAIL_STACK), boom + "[chain 2]\n"},
        {"error without the runtime source", false, report(RT_FAIL), boom},
        {"index", true, index_error(5, 3), "runtime error: index 5 out of bounds (length 3)" + place},
        {"negative index", true, index_error(-1, 0), "runtime error: index -1 out of bounds (length 0)" + place},
        {"write through null", true, [](Build& b) { emit(&b.gen, {0x31, 0xC0, 0x48, 0x89, 0x00}); },
         invalid + "[chain 1]\n"},
        {"read of an unmapped page", true,
         [](Build& b) { emit(&b.gen, {0x48, 0x8B, 0x04, 0x25, 0x00, 0x10, 0x00, 0x00}); },   // mov rax, [0x1000]
         invalid + "[chain 1]\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Build b(0, row.has_chain ? std::vector<std::string>{"__rt.chain"} : std::vector<std::string>{});
        uint64_t entry = linux_program(b, [&] { if (row.has_chain) emit_chain(b); }, [&] {
            print_int(b, 1);
            row.fail(b);
            print_int(b, 2);
        });
        Outcome r = run_program(b, entry);
        EXPECT_EQ(r.out, "1\n");
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, 1);
    }
}

// The stack limit from the soft stack limit S: 8 MiB stands for 1 GiB or more
// and for unlimited; the limit lies min(512 KiB, S / 2) above the stack's
// lowest address, entry rsp - S. A checked recursion 500 deep runs under
// every limit, and one that never stops ends with the stack-overflow report.
TEST(X64RuntimeRun, StackLimitFollowsTheSoftLimitAndStaysBelowTheStack) {
    struct Row {
        const char* ulimit;
        int64_t low;     // entry rsp - the lowest stack address
        int64_t limit;   // entry rsp - the stack limit
    };
    const Row rows[] = {
        {"unlimited", 8 << 20, (8 << 20) - (512 << 10)}, {"8192", 8 << 20, (8 << 20) - (512 << 10)},
        {"16384", 16 << 20, (16 << 20) - (512 << 10)},   {"1024", 1 << 20, 512 << 10},
        {"600", 600 << 10, 300 << 10},                   {"256", 256 << 10, 128 << 10},
        {"100", 100 << 10, 50 << 10},
    };
    Build bounded(0, {"__rt.chain", "recurse"});
    uint64_t bounded_entry = linux_program(bounded, [&] { emit_chain(bounded); emit_recurse(bounded); }, [&] {
        X64Gen* g = &bounded.gen;
        load_data(g, X64_RBX, X64_DATA_ARGS);                         // the entry stack pointer
        for (int32_t field : {X64_BLOCK_STACK_LOW, X64_BLOCK_STACK_LIMIT}) {
            emit(g, {0x48, 0x89, 0xD8});                              // mov rax, rbx
            emit(g, {0x65, 0x48, 0x2B, 0x04, 0x25});                  // sub rax, gs:[field]
            emit_u32(g, (uint32_t)field);
            call_rt(bounded, g->rt[RT_PRINT_INT]);
        }
        print_gs(bounded, X64_BLOCK_STACK_HIGH);
        call_recurse(bounded, 500);
        print_int(bounded, 500);
    });
    EXPECT_FALSE(bounded.gen.failed);
    Layout l = layout_of(bounded.gen);
    resolve(&bounded.gen, l);
    std::vector<uint8_t> bounded_image = elf_image(bounded.gen, l, bounded_entry, 0);

    Build endless(0, {"__rt.chain", "recurse"});
    uint64_t endless_entry = linux_program(endless, [&] { emit_chain(endless); emit_recurse(endless); },
                                           [&] { call_recurse(endless, -1); });
    l = layout_of(endless.gen);
    resolve(&endless.gen, l);
    std::vector<uint8_t> endless_image = elf_image(endless.gen, l, endless_entry, 0);

    // A shell can only lower the hard limit; rows above it are left out.
    struct rlimit hard;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &hard), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ulimit);
        bool unlimited = strcmp(row.ulimit, "unlimited") == 0;
        if (hard.rlim_max != RLIM_INFINITY && (unlimited || (uint64_t)row.low > (uint64_t)hard.rlim_max)) {
            printf("ulimit -s %s left out: above the hard stack limit\n", row.ulimit);
            continue;
        }
        std::string prefix = std::string("ulimit -s ") + row.ulimit + ";";
        Outcome r = run_image(bounded_image, prefix);
        EXPECT_EQ(r.out, std::to_string(row.low) + "\n" + std::to_string(row.limit) + "\n-1\n500\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        r = run_image(endless_image, prefix);
        EXPECT_EQ(r.err, std::string(stack_overflow_text) + "[chain 2]\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(X64RuntimeRun, MemoryFromTheSystemIsZeroedCopiedAndGivenBack) {
    Build b(0, {});
    uint64_t entry = linux_program(b, [] {}, [&] {
        X64Gen* g = &b.gen;
        ASSERT_EQ(g->rt[RT_ALLOC], g->rt[RT_OS_MEM_GET]) << "without the heap, alloc is the system's memory";
        emit(g, {0xB8, 100, 0, 0, 0});
        call_rt(b, g->rt[RT_ALLOC]);
        emit(g, {0x48, 0x89, 0xC3});                                  // mov rbx, rax
        print_word(b, X64_RBX, -16);                                  // the header: 116
        print_word(b, X64_RBX, 8);
        x64_emit_mov_rax_imm(g, 0x1122334455667788);
        emit(g, {0x48, 0x89, 0x03, 0x48, 0x89, 0x43, 92});            // mov [rbx], rax; mov [rbx+92], rax
        // Growing keeps all 100 bytes.
        emit(g, {0x48, 0x89, 0xD8, 0xB9, 0x88, 0x13, 0, 0});          // mov rax, rbx; mov ecx, 5000
        call_rt(b, g->rt[RT_REALLOC]);
        emit(g, {0x48, 0x89, 0xC3});
        print_word(b, X64_RBX, -16);
        print_word(b, X64_RBX, 0);
        print_word(b, X64_RBX, 92);
        print_word(b, X64_RBX, 4992);
        // Shrinking keeps the first 4.
        emit(g, {0x48, 0x89, 0xD8, 0xB9, 4, 0, 0, 0});
        call_rt(b, g->rt[RT_REALLOC]);
        emit(g, {0x48, 0x89, 0xC3});
        print_word(b, X64_RBX, -16);
        print_word(b, X64_RBX, 0);
        emit(g, {0x48, 0x89, 0xD8});
        call_rt(b, g->rt[RT_DEALLOC]);
        emit(g, {0x31, 0xC0});                                        // dealloc of null does nothing
        call_rt(b, g->rt[RT_DEALLOC]);
        emit(g, {0x31, 0xC0, 0xB9, 24, 0, 0, 0});                     // realloc of null allocates
        call_rt(b, g->rt[RT_REALLOC]);
        print_word(b, X64_RAX, -16);
        // The primitives behind __os_mem_get and __os_mem_put.
        mov_edi(g, 24);
        call_rt(b, g->rt[RT_TABLE_MEM_GET]);
        emit(g, {0x48, 0x89, 0xC3});
        print_word(b, X64_RBX, -16);
        emit(g, {0x48, 0x89, 0xDF});                                  // mov rdi, rbx
        call_rt(b, g->rt[RT_TABLE_MEM_PUT]);
        print_int(b, 1);
    });
    Outcome r = run_program(b, entry);
    EXPECT_EQ(r.out, "116\n0\n5016\n1234605616436508552\n1234605616436508552\n0\n20\n1432778632\n40\n40\n1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Sizes the system cannot give, those whose header would wrap past 2^64
    // among them, end with the out-of-memory error.
    for (int64_t size : {(int64_t)-1, (int64_t)-8, (int64_t)-16, (int64_t)-17, (int64_t)1 << 62}) {
        SCOPED_TRACE(size);
        Build big(0, {"__rt.chain"});
        uint64_t big_entry = linux_program(big, [&] { emit_chain(big); }, [&] {
            x64_emit_mov_rax_imm(&big.gen, size);
            call_rt(big, big.gen.rt[RT_ALLOC]);
            print_int(big, 1);
        });
        Outcome rb = run_program(big, big_entry);
        EXPECT_EQ(rb.out, "");
        EXPECT_EQ(rb.err, std::string(runtime_text_out_of_memory) + "[chain 0]\n");
        EXPECT_EQ(rb.status, 1);
    }
}

TEST(X64RuntimeRun, PrimitivesReachFilesStreamsAndArguments) {
    std::string path = temp_path("x64rt-file");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("file text\n", f);
    fclose(f);
    Build b(0, {});
    uint64_t entry = linux_program(b, [] {}, [&] {
        X64Gen* g = &b.gen;
        int64_t file = b.text(path), missing = b.text("/nonexistent/corvc"), table = b.text("table\n");
        lea_data(g, X64_RDI, file);
        emit(g, {0x31, 0xF6, 0x31, 0xD2});                            // O_RDONLY, mode 0
        call_rt(b, g->rt[RT_OS_OPEN]);
        emit(g, {0x49, 0x89, 0xC4});                                  // mov r12, rax
        emit(g, {0xB8, 64, 0, 0, 0});
        call_rt(b, g->rt[RT_ALLOC]);
        emit(g, {0x48, 0x89, 0xC3});                                  // mov rbx, rax: the buffer
        emit(g, {0x4C, 0x89, 0xE7, 0x48, 0x89, 0xDE, 0xBA, 64, 0, 0, 0});   // mov rdi, r12; mov rsi, rbx; mov edx, 64
        call_rt(b, g->rt[RT_OS_READ]);
        emit(g, {0x48, 0x89, 0xC2, 0x48, 0x89, 0xDE});                // mov rdx, rax; mov rsi, rbx
        mov_edi(g, 1);
        call_rt(b, g->rt[RT_OS_WRITE]);
        call_rt(b, g->rt[RT_PRINT_INT]);                                  // the count written
        emit(g, {0x4C, 0x89, 0xE7, 0x48, 0x89, 0xDE, 0xBA, 64, 0, 0, 0});
        call_rt(b, g->rt[RT_OS_READ]);                                    // at the end: 0
        call_rt(b, g->rt[RT_PRINT_INT]);
        emit(g, {0x4C, 0x89, 0xE7});
        call_rt(b, g->rt[RT_OS_CLOSE]);
        call_rt(b, g->rt[RT_PRINT_INT]);
        mov_edi(g, 2);
        call_rt(b, g->rt[RT_OS_STD]);
        call_rt(b, g->rt[RT_PRINT_INT]);
        lea_data(g, X64_RDI, missing);
        emit(g, {0x31, 0xF6, 0x31, 0xD2});
        call_rt(b, g->rt[RT_OS_OPEN]);
        call_rt(b, g->rt[RT_PRINT_INT]);                                  // -ENOENT
        // The start-up code's table of primitive addresses.
        load_data(g, X64_RAX, X64_DATA_PRIMITIVES);
        mov_edi(g, 1);
        lea_data(g, X64_RSI, table);
        mov_edx(g, 6);
        emit(g, {0xFF, 0xD0});                                        // call rax
        load_data(g, X64_RAX, X64_DATA_PRIMITIVES + 6 * 8);           // RT_OS_STD
        mov_edi(g, 1);
        emit(g, {0xFF, 0xD0});
        call_rt(b, g->rt[RT_PRINT_INT]);
        // __os_args: argc, then argv[1].
        load_data(g, X64_RBX, X64_DATA_ARGS);
        print_word(b, X64_RBX, 0);
        emit(g, {0x48, 0x8B, 0x43, 0x10});                            // mov rax, [rbx+16]
        mov_edx(g, 3);
        call_rt(b, g->rt[RT_PRINT_STR]);
    });
    Outcome r = run_program(b, entry, "", "arg two");
    remove(path.c_str());
    EXPECT_EQ(r.out, "file text\n10\n0\n0\n2\n-2\ntable\n1\n3\narg\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// worker(a: i64): i64 returns 1000 times its thread's top-level line plus 2a.
void emit_worker(Build& b) {
    b.begin("worker");
    emit(&b.gen, {0x55, 0x48, 0x89, 0xE5});
    load_gs_rax(&b.gen, X64_BLOCK_TOP_LINE);
    emit(&b.gen, {0x48, 0x69, 0xC0, 0xE8, 0x03, 0x00, 0x00});         // imul rax, rax, 1000
    emit(&b.gen, {0x48, 0x8B, 0x4D, 0x10, 0x48, 0x01, 0xC8, 0x48, 0x01, 0xC8});   // rcx = a; rax += 2a
    emit(&b.gen, {0x5D, 0xC3});
}

TEST(X64RuntimeRun, ThreadsRunOnTheirOwnBlocksAndAreJoined) {
    Build b(0, {"worker", "__rt.chain", "recurse", "deep"});
    uint64_t worker_wrapper = 0, deep_wrapper = 0;
    auto functions = [&] {
        emit_chain(b);
        emit_worker(b);
        emit_recurse(b);
        b.begin("deep");   // deep(a): a recursion that never stops, in the thread
        emit(&b.gen, {0x55, 0x48, 0x89, 0xE5});
        call_recurse(b, -1);
        emit(&b.gen, {0x5D, 0xC3});
        Decl* worker = b.function("worker", {"i64"}, "i64");
        x64_emit_entry_wrapper(&b.gen, b.index("worker"), worker);
        worker_wrapper = (uint64_t)b.gen.func_callback_entry[b.index("worker")];
        Decl* deep = b.function("deep", {"i64"}, nullptr);
        x64_emit_entry_wrapper(&b.gen, b.index("deep"), deep);
        deep_wrapper = (uint64_t)b.gen.func_callback_entry[b.index("deep")];
    };
    uint64_t entry = linux_program(b, functions, [&] {
        X64Gen* g = &b.gen;
        for (int32_t arg : {10, 20}) {
            lea_code(b, X64_RDI, worker_wrapper);
            emit(g, {0xBE});
            emit_u32(g, (uint32_t)arg);                               // mov esi, arg
            call_rt(b, g->rt[RT_THREAD_START]);
            emit(g, {0x50});                                          // push rax: the handle
        }
        emit(g, {0x4C, 0x8B, 0x24, 0x24, 0x4C, 0x8B, 0x6C, 0x24, 0x08});   // mov r12, [rsp]; mov r13, [rsp+8]
        emit(g, {0x4C, 0x89, 0xEF});                                  // mov rdi, r13 (the first)
        call_rt(b, g->rt[RT_THREAD_WAIT]);
        call_rt(b, g->rt[RT_PRINT_INT]);
        emit(g, {0x4C, 0x89, 0xE7});                                  // mov rdi, r12
        call_rt(b, g->rt[RT_THREAD_WAIT]);
        call_rt(b, g->rt[RT_PRINT_INT]);
        print_gs(b, X64_BLOCK_TOP_LINE);                              // the main block is untouched
        // A thread whose recursion never stops reports the overflow.
        lea_code(b, X64_RDI, deep_wrapper);
        emit(g, {0x31, 0xF6});
        call_rt(b, g->rt[RT_THREAD_START]);
        emit(g, {0x48, 0x89, 0xC7});
        call_rt(b, g->rt[RT_THREAD_WAIT]);
        print_int(b, 99);
    });
    Outcome r = run_program(b, entry);
    EXPECT_EQ(r.out, "-980\n-960\n0\n");
    EXPECT_EQ(r.err, std::string(stack_overflow_text) + "[chain 2]\n");
    EXPECT_EQ(r.status, 1);
}

// A thread of the outside world (here: the main thread on a stack outside
// its block's bounds) calling through a wrapper gets a block of its own.
TEST(X64RuntimeRun, AThreadFromOutsideGetsABlockOfItsOwn) {
    Build b(0, {"worker"});
    uint64_t wrapper = 0;
    uint64_t entry = linux_program(b, [&] {
        emit_worker(b);
        x64_emit_entry_wrapper(&b.gen, 0, b.function("worker", {"i64"}, "i64"));
        wrapper = (uint64_t)b.gen.func_callback_entry[0];
    }, [&] {
        X64Gen* g = &b.gen;
        print_gs(b, X64_BLOCK_TOP_LINE);
        emit(g, {0xB8, 0x00, 0x00, 0x01, 0x00});                      // mov eax, 64 KiB
        call_rt(b, g->rt[RT_ALLOC]);
        emit(g, {0x48, 0x89, 0xE3});                                  // mov rbx, rsp
        emit(g, {0x48, 0x8D, 0xA0, 0x00, 0x00, 0x01, 0x00});          // lea rsp, [rax+64 KiB]
        mov_edi(g, 5);
        emit(g, {0xE8});
        emit_u32(g, (uint32_t)(wrapper - (g->code.length + 4)));       // call the wrapper
        emit(g, {0x48, 0x89, 0xDC});                                  // mov rsp, rbx
        call_rt(b, g->rt[RT_PRINT_INT]);
        print_gs(b, X64_BLOCK_TOP_LINE);
        print_gs(b, X64_BLOCK_STACK_LIMIT);
    });
    Outcome r = run_program(b, entry);
    EXPECT_EQ(r.out, "0\n-1990\n-2\n0\n");
    EXPECT_EQ(r.status, 0);
}

// The wrapper turns System V arguments into the language's own convention:
// integer registers, xmm registers and stack words in their order, narrow
// integers widened by their signedness, str, struct and array arguments copied
// from their address; an f64 result goes back in xmm0.
TEST(X64RuntimeRun, EntryWrappersTakeSystemVArguments) {
    Build b(0, {"show", "show8"});
    decl_list_push(&b.decls, fixture::decl("struct Trio { a: i64, b: i64, c: u8 }"));
    const std::vector<std::string> params = {"i8",  "u8",  "i16", "u16", "i32",  "u32", "i64",
                                             "bool", "f64", "f32", "str", "Trio", "u8",  "[3]i64"};
    const int slots[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 1, 3};
    uint64_t show_wrapper = 0, show8_wrapper = 0;
    auto functions = [&] {
        // show(...) prints each parameter, an aggregate word by word, and
        // returns the bits of 3.25.
        b.begin("show");
        emit(&b.gen, {0x55, 0x48, 0x89, 0xE5});
        int total = 0;
        for (int s : slots) total += s;
        int after = total;
        for (size_t j = 0; j < params.size(); j++) {
            after -= slots[j];
            int32_t base = 16 + 8 * after;
            if (params[j] == "str") {
                x64_emit_rm(&b.gen, 0, true, false, 0x8B, 1, X64_RAX, x64_mem_operand(X64_RBP, -1, 1, base), 0);
                x64_emit_rm(&b.gen, 0, true, false, 0x8B, 1, X64_RDX, x64_mem_operand(X64_RBP, -1, 1, base + 8), 0);
                call_rt(b, b.gen.rt[RT_PRINT_STR]);
            } else {
                for (int k = 0; k < slots[j]; k++) print_word(b, X64_RBP, base + 8 * k);
            }
        }
        x64_emit_mov_rax_imm(&b.gen, 0x400A000000000000);
        emit(&b.gen, {0x5D, 0xC3});
        b.begin("show8");
        emit(&b.gen, {0x55, 0x48, 0x89, 0xE5});
        for (int j = 0; j < 8; j++) print_word(b, X64_RBP, 16 + 8 * (7 - j));
        emit(&b.gen, {0x5D, 0xC3});
        x64_emit_entry_wrapper(&b.gen, 0, b.function("show", params, "f64"));
        x64_emit_entry_wrapper(&b.gen, 1, b.function("show8", std::vector<std::string>(8, "i64"), "i64"));
        show_wrapper = (uint64_t)b.gen.func_callback_entry[0];
        show8_wrapper = (uint64_t)b.gen.func_callback_entry[1];
    };
    uint64_t entry = linux_program(b, functions, [&] {
        X64Gen* g = &b.gen;
        int64_t text = b.text("hi there");
        b.align8();
        int64_t pair = (int64_t)g->data.length;
        b.zeros(16);
        int64_t trio = (int64_t)g->data.length;
        const uint64_t trio_words[3] = {7, 8, 9};
        buf_append(&g->data, trio_words, 24);   // little-endian hosts and target alike
        int64_t array = (int64_t)g->data.length;
        const uint64_t array_words[3] = {100, 200, 300};
        buf_append(&g->data, array_words, 24);
        lea_data(g, X64_RAX, text);
        x64_emit_rm(g, 0, true, false, 0x89, 1, X64_RAX, x64_rip_operand(pair, 0), 0);
        emit(g, {0xB8, 8, 0, 0, 0});
        x64_emit_rm(g, 0, true, false, 0x89, 1, X64_RAX, x64_rip_operand(pair + 8, 0), 0);
        emit(g, {0xBB, 66, 0, 0, 0, 0x41, 0xBC, 85, 0, 0, 0});        // mov ebx, 66; mov r12d, 85
        // The stack arguments, last first: the i64, bool, &str, &Trio, u8, &array.
        lea_data(g, X64_RAX, array);
        emit(g, {0x50});
        x64_emit_mov_rax_imm(g, 0x1FF);
        emit(g, {0x50});
        lea_data(g, X64_RAX, trio);
        emit(g, {0x50});
        lea_data(g, X64_RAX, pair);
        emit(g, {0x50});
        x64_emit_mov_rax_imm(g, 0x100000001);
        emit(g, {0x50});
        x64_emit_mov_rax_imm(g, -123456789012);
        emit(g, {0x50});
        const struct { int reg; uint64_t value; } regs[] = {
            {X64_RDI, 0xABCDEF00000000FFull}, {X64_RSI, 0x12345678000000FEull}, {X64_RDX, 0x99998000ull},
            {X64_RCX, ~0ull},                {X64_R8, 0x1FFFFFFFEull},          {X64_R9, 0x7FFFFFFFFull},
        };
        for (auto& r : regs) {
            emit(g, {r.reg >= 8 ? 0x49 : 0x48, 0xB8 + (r.reg & 7)});
            emit_u64(g, r.value);                                     // movabs reg, value
        }
        x64_emit_mov_rax_imm(g, 0x3FF8000000000000);                 // 1.5
        x64_emit_rax_to_xmm(g, 64, 0);
        x64_emit_mov_rax_imm(g, (int64_t)0xDEADBEEF40200000ull);     // 2.5f under garbage
        x64_emit_rax_to_xmm(g, 64, 1);
        emit(g, {0xB8, 2, 0, 0, 0});                                  // mov eax, 2: xmm registers used
        emit(g, {0xE8});
        emit_u32(g, (uint32_t)(show_wrapper - (g->code.length + 4)));
        emit(g, {0x48, 0x83, 0xC4, 0x30});                            // add rsp, 48
        x64_emit_xmm_to_rax(g, 64, 0);
        call_rt(b, g->rt[RT_PRINT_INT]);
        emit(g, {0x48, 0x89, 0xD8});                                  // rbx and r12 kept
        call_rt(b, g->rt[RT_PRINT_INT]);
        emit(g, {0x4C, 0x89, 0xE0});
        call_rt(b, g->rt[RT_PRINT_INT]);
        // Eight plain words: six registers, two stack words.
        for (int v : {8, 7}) {
            emit(g, {0x6A, v});                                       // push v
        }
        const int order[6] = {X64_RDI, X64_RSI, X64_RDX, X64_RCX, X64_R8, X64_R9};
        for (int k = 0; k < 6; k++) x64_emit_mov_imm(g, order[k], k + 1);
        emit(g, {0xE8});
        emit_u32(g, (uint32_t)(show8_wrapper - (g->code.length + 4)));
        emit(g, {0x48, 0x83, 0xC4, 0x10});
    });
    Outcome r = run_program(b, entry);
    EXPECT_EQ(r.out,
              "-1\n254\n-32768\n65535\n-2\n4294967295\n-123456789012\n1\n4609434218613702656\n1075838976\n"
              "hi there\n7\n8\n9\n255\n100\n200\n300\n"
              "4614500768194494464\n66\n85\n"
              "1\n2\n3\n4\n5\n6\n7\n8\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// A freestanding program runs here too: its hooks are hand-written functions
// that make the Linux system calls themselves (system_write with the stack
// check that compiled code has; system_alloc fills the block and 8 bytes past
// it with 0xAA), and its stack lies past the image end as a loader places it.
TEST(X64RuntimeRun, FreestandingProgramsGoThroughTheirOwnHooks) {
    struct Row {
        uint64_t stack;
        int64_t margin;   // the stack limit above the image end
    };
    const Row rows[] = {{0x10000, 0x4000}, {0x4000, 0x1000}, {0x100000, 0x4000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stack);
        Build b(2, {"system_write", "system_alloc", "system_free", "system_exit", "__rt.chain", "recurse"});
        X64Gen* g = &b.gen;
        g->stack_size = row.stack;
        x64_emit_runtime(g);
        x64_emit_os_mem_routines(g);
        emit_chain(b);
        emit_recurse(b);
        int64_t frees = b.text("\0\0\0\0\0\0\0");   // 8 zero bytes: system_free's count
        int64_t message = b.text(stack_overflow_text);
        b.begin("system_write");
        emit(g, {0x55, 0x48, 0x89, 0xE5});
        emit_stack_check(b, message);
        emit(g, {0x48, 0x8B, 0x7D, 0x20, 0x48, 0x8B, 0x75, 0x18, 0x48, 0x8B, 0x55, 0x10});   // rdi, rsi, rdx = the arguments
        emit(g, {0xB8, 1, 0, 0, 0, 0x0F, 0x05, 0x48, 0x89, 0xEC, 0x5D, 0xC3});            // write; leave
        b.begin("system_exit");
        emit(g, {0x48, 0x8B, 0x7C, 0x24, 0x08, 0xB8, 0xE7, 0, 0, 0, 0x0F, 0x05});         // exit_group([rsp+8])
        b.begin("system_alloc");
        emit(g, {0x55, 0x48, 0x89, 0xE5, 0x48, 0x8B, 0x75, 0x10});                        // rsi = size
        emit(g, {0xB8, 9, 0, 0, 0, 0x31, 0xFF, 0xBA, 3, 0, 0, 0, 0x41, 0xBA, 0x22, 0, 0, 0});
        emit(g, {0x49, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0x31, 0xC9, 0x0F, 0x05});  // mmap
        emit(g, {0x48, 0x3D, 0x00, 0xF0, 0xFF, 0xFF, 0x76, 0x02, 0x31, 0xC0});             // a refusal is 0
        emit(g, {0x48, 0x85, 0xC0, 0x74, 0x11});                                           // test rax, rax; je out
        // Fill the block and 8 bytes past it with 0xAA.
        emit(g, {0x50, 0x48, 0x89, 0xC7, 0x48, 0x8B, 0x4D, 0x10, 0x48, 0x83, 0xC1, 0x08});
        emit(g, {0xB0, 0xAA, 0xF3, 0xAA, 0x58});
        emit(g, {0x5D, 0xC3});
        b.begin("system_free");
        emit(g, {0x55, 0x48, 0x89, 0xE5, 0x48, 0x8B, 0x7D, 0x10, 0x48, 0x8B, 0x37});      // rdi = p; rsi = [rdi]
        emit(g, {0xB8, 11, 0, 0, 0, 0x0F, 0x05, 0x48, 0xFF, 0x05});                       // munmap; inc qword [frees]
        x64_emit_data_address(g, frees);
        emit(g, {0x5D, 0xC3});

        uint64_t entry = x64_emit_startup(g);
        print_int(b, 42);
        lea_data(g, X64_RAX, b.text("free"));
        mov_edx(g, 4);
        call_rt(b, g->rt[RT_PRINT_STR]);
        x64_emit_mov_rax_imm(g, 1);
        call_rt(b, g->rt[RT_PRINT_BOOL]);
        emit(g, {0xB8, 100, 0, 0, 0});
        call_rt(b, g->rt[RT_ALLOC]);
        emit(g, {0x48, 0x89, 0xC3});
        print_word(b, X64_RBX, -16);
        print_word(b, X64_RBX, 92);
        print_word(b, X64_RBX, 96);                                   // zeroed up to the size, not past it
        emit(g, {0x48, 0x89, 0xD8, 0xB9, 200, 0, 0, 0});
        call_rt(b, g->rt[RT_REALLOC]);
        emit(g, {0x48, 0x89, 0xC3});
        print_word(b, X64_RBX, -16);
        emit(g, {0x48, 0x89, 0xD8});
        call_rt(b, g->rt[RT_DEALLOC]);
        load_data(g, X64_RAX, frees);
        call_rt(b, g->rt[RT_PRINT_INT]);
        mov_edi(g, 1);
        lea_data(g, X64_RSI, b.text("ow\n"));
        mov_edx(g, 3);
        call_rt(b, g->rt[RT_OS_WRITE]);
        call_rt(b, g->rt[RT_PRINT_INT]);
        for (uint64_t routine : {g->rt[RT_OS_READ], g->rt[RT_OS_OPEN], g->rt[RT_OS_STD], g->rt[RT_OS_CLOSE]}) {
            mov_edi(g, 2);
            call_rt(b, routine);
            call_rt(b, g->rt[RT_PRINT_INT]);
        }
        x64_emit_load_runtime_block(g, X64_RAX);
        emit(g, {0x48, 0x8B, 0x40, 0x08});                            // mov rax, [rax+8]
        lea_data(g, X64_RCX, X64_IMAGE_END_BASE);
        emit(g, {0x48, 0x29, 0xC8});                                  // sub rax, rcx
        call_rt(b, g->rt[RT_PRINT_INT]);
        load_data(g, X64_RAX, X64_DATA_TARGET_KIND);
        call_rt(b, g->rt[RT_PRINT_INT]);
        call_recurse(b, -1);
        ASSERT_FALSE(g->failed) << g->error_text;

        Layout l = layout_of(*g);
        resolve(g, l);
        uint64_t extra = l.image_end + g->stack_size - l.data_address - g->data.length;
        Outcome r = run_image(elf_image(*g, l, entry, extra));
        EXPECT_EQ(r.out, "42\nfree\ntrue\n116\n0\n-6148914694099828736\n216\n2\now\n3\n0\n-1\n2\n0\n" +
                             std::to_string(row.margin) + "\n2\n");
        EXPECT_EQ(r.err, std::string(stack_overflow_text) + "[chain 2]\n");
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace
