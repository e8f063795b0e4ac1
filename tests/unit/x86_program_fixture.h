// Small x86-32 programs made from the start-up code and the runtime alone:
// a context prepared by the program builder's first steps for one target,
// own functions written by hand in the own calling convention (their
// declarations have no bodies), top-level code written by hand, the file
// written by the target's writer, and running it.
//
// The kernel may not start 32-bit programs: then they run under qemu-i386.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/program_builder.h"
#include "front/ast.h"
#include "x86/x86.h"
#include "run_limit.h"
#include "x86_fixture.h"

namespace x86prog {

enum Target { LINUX, WINDOWS, FREESTANDING };

inline void emit(X86Gen* g, std::initializer_list<int> bytes) {
    for (int b : bytes) buf_emit_bytes(&g->code, 1, b);
}
inline void emit_u32(X86Gen* g, uint32_t v) { buf_append_u32(&g->code, v); }
// reg = the address of a data offset.
inline void mov_address(X86Gen* g, int reg, int64_t data_offset) {
    emit(g, {0xB8 + reg});
    x86_add_data_fixup(g, data_offset);
}
// edx:eax = value.
inline void load_pair(X86Gen* g, uint64_t value) {
    x86_emit_mov_imm32(g, X86_EAX, (uint32_t)value);
    x86_emit_mov_imm32(g, X86_EDX, (uint32_t)(value >> 32));
}
// ecx:ebx = value.
inline void load_pair_ecx_ebx(X86Gen* g, uint64_t value) {
    x86_emit_mov_imm32(g, X86_EBX, (uint32_t)value);
    x86_emit_mov_imm32(g, X86_ECX, (uint32_t)(value >> 32));
}

// esi, edx, edi = the text at a data offset, its length, the stream; call RT_WRITE.
inline void write_text(X86Gen* g, int64_t text, uint32_t length, int stream) {
    mov_address(g, X86_ESI, text);
    x86_emit_mov_imm32(g, X86_EDX, length);
    x86_emit_mov_imm32(g, X86_EDI, (uint32_t)stream);
    x86_emit_call_runtime(g, g->rt[RT_WRITE]);
}

struct Outcome {
    std::string out;
    std::string err;
    int status;   // the exit status, or 128 + the signal
};

inline std::string read_text(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    fclose(f);
    return s;
}

inline std::string temp_path(const char* stem) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/corvc-%s-XXXXXX", stem);
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    return path;
}

// Runs the program through the shell (after shell_prefix, such as "ulimit -s
// 256;", and with standard input from input): natively when the kernel starts
// 32-bit programs, else under qemu-i386.
inline Outcome run_file(const std::string& program, const std::string& shell_prefix = "",
                        const std::string& arguments = "", const std::string& input = "") {
    static int native = -1;   // unknown yet
    Outcome r{"", "", -1};
    std::string out = program + ".out", err = program + ".err", in = program + ".in";
    FILE* f = fopen(in.c_str(), "wb");
    if (f) {
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        bool use_qemu = native == 0;
        std::string command = run_limited(shell_prefix + " exec " + (use_qemu ? "qemu-i386 " : "") + program + " " +
                                          arguments) + " <" + in + " >" + out + " 2>" + err;
        auto started = run_limit_start();
        int status = system(command.c_str());
        run_limit_check(status, started, command);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        r.out = read_text(out);
        r.err = read_text(err);
        if (native < 0 && r.status == 126) {   // the kernel cannot start it
            native = 0;
            continue;
        }
        if (native < 0) native = use_qemu ? 0 : 1;
        break;
    }
    remove(out.c_str());
    remove(err.c_str());
    remove(in.c_str());
    return r;
}

// A build prepared as the program builder prepares it, with own functions of
// the given names and extern functions (name, library) as declarations.
struct Program {
    X86Gen gen{};
    DeclList decls{};
    std::string path;
    uint64_t entry = 0;
    char msg[600] = "";

    Program(Target target, std::vector<std::string> functions,
            std::vector<std::pair<std::string, std::string>> externs = {}, uint64_t base = 0, uint64_t stack = 0) {
        decl_list_init(&decls);
        for (const std::string& name : functions)
            decl_list_push(&decls, decl_fn(name.c_str(), nullptr, 0, type_inferred(0, 0), nullptr, nullptr, 0, 1, 1));
        for (const auto& e : externs) {
            Decl* d = decl_fn(e.first.c_str(), nullptr, 0, type_inferred(0, 0), nullptr, nullptr, 0, 1, 1);
            d->library = xstrdup(e.second.c_str());
            decl_list_push(&decls, d);
        }
        TargetBuild build = {};
        build.os_kind = target;   // Target follows TARGET_KIND_*
        build.image_base = base;
        build.stack_size = stack;
        x86_program_begin(&gen, &decls, &build);
        path = temp_path("x86prog");
    }
    ~Program() {
        x86_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
        remove(path.c_str());
    }

    int32_t index(const std::string& name) { return x86_function_index(&gen, name.c_str()); }
    // The own function of that name starts here.
    void begin(const std::string& name) {
        int32_t i = index(name);
        ASSERT_GE(i, 0) << name;
        gen.func_entry[i] = gen.code.length;
    }
    int64_t text(const std::string& s) {
        static const uint8_t zeros[8] = {};
        buf_append(&gen.data, zeros, (8 - gen.data.length % 8) % 8);
        int64_t at = (int64_t)gen.data.length;
        buf_append(&gen.data, s.data(), s.size() + 1);
        return at;
    }
    // The start-up code; the top-level code follows it.
    void startup() { entry = x86_emit_startup(&gen); }
    // exit(status) through RT_EXIT.
    void exit_with(uint32_t status) {
        x86_emit_mov_imm32(&gen, X86_EDI, status);
        x86_emit_call_runtime(&gen, gen.rt[RT_EXIT]);
    }
    // Writes the file with the target's writer (to path unless another is
    // given); 0, or 2 with the message in msg.
    int write(const char* to = nullptr) {
        EXPECT_FALSE(gen.failed) << gen.error_text;
        x86_program_report(&gen);
        int result = x86_program_write(&gen, to ? to : path.c_str(), entry, msg, sizeof msg);
        chmod(path.c_str(), 0755);
        return result;
    }
    Outcome run(const std::string& shell_prefix = "", const std::string& arguments = "",
                const std::string& input = "") {
        EXPECT_EQ(write(), 0);
        return run_file(path, shell_prefix, arguments, input);
    }
};

}  // namespace x86prog
