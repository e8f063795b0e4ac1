// Writes x86-32 files made from the start-up code and the runtime alone, one
// of each layout the writers know, into the folder given as the argument:
//   linux-static      no imports: two PT_LOADs
//   linux-release     the same, built as a release build
//   linux-big         6485 bytes of code: the data moves one page on
//   linux-dynamic     three imports from two libraries, with line entries of two files
//                     that end before the start-up code
//   freestanding      base 0x100000, 64 KiB of stack, system_write and system_exit hooks
//                     that make Linux system calls: it prints 7 and ends with status 7
//   freestanding-high base 0x40000000, 4 KiB of stack, no hooks
//   windows           the ten KERNEL32.dll imports alone
//   windows-dlls      externs from user32.dll (spelled two ways), KERNEL32.dll
//                     and msvcrt.dll (which brings the C library's exit)
// tests/x86/check_files.py reads them with readelf and compares them with the
// files another host's build writes.
#include <cstdio>
#include <string>

#include "base/memory.h"
#include "check/layout.h"
#include "codegen/backend.h"
#include "codegen/program_builder.h"
#include "front/ast.h"
#include "x86/x86.h"

namespace {

enum Target { LINUX, WINDOWS, FREESTANDING };

struct Sample {
    X86Gen gen{};
    DeclList decls{};

    Sample(Target target, std::initializer_list<const char*> functions,
           std::initializer_list<std::pair<const char*, const char*>> externs, bool release = false,
           uint64_t base = 0, uint64_t stack = 0) {
        decl_list_init(&decls);
        for (const char* name : functions)
            decl_list_push(&decls, decl_fn(name, nullptr, 0, type_inferred(0, 0), nullptr, nullptr, 0, 1, 1));
        for (const auto& e : externs) {
            Decl* d = decl_fn(e.first, nullptr, 0, type_inferred(0, 0), nullptr, nullptr, 0, 1, 1);
            d->library = xstrdup(e.second);
            decl_list_push(&decls, d);
        }
        TargetBuild build = {};
        build.os_kind = target;   // Target follows TARGET_KIND_*
        build.release = release;
        build.image_base = base;
        build.stack_size = stack;
        x86_program_begin(&gen, &decls, &build);
    }
    ~Sample() {
        x86_gen_free(&gen);
        decl_list_free(&decls);
        layout_cache_reset();
    }
    void bytes(std::initializer_list<int> list) {
        for (int b : list) buf_emit_bytes(&gen.code, 1, b);
    }
    void begin(const char* name) { gen.func_entry[x86_function_index(&gen, name)] = gen.code.length; }
    // The start-up code, the status printed when asked, then exit(status);
    // the file.
    bool finish(const std::string& path, uint32_t status, bool print = false) {
        uint64_t entry = x86_emit_startup(&gen);
        if (print) {
            x86_emit_mov_imm32(&gen, X86_EAX, status);
            x86_emit_zero_reg(&gen, X86_EDX);
            x86_emit_call_runtime(&gen, gen.rt[RT_PRINT_INT]);
        }
        x86_emit_mov_imm32(&gen, X86_EDI, status);
        x86_emit_call_runtime(&gen, gen.rt[RT_EXIT]);
        x86_program_report(&gen);
        char msg[600];
        if (x86_program_write(&gen, path.c_str(), entry, msg, sizeof msg) == 0) return true;
        fprintf(stderr, "x86_samples: %s\n", msg);
        return false;
    }
};

bool linux_static(const std::string& folder, const char* name, bool release) {
    Sample s(LINUX, {}, {}, release);
    return s.finish(folder + "/" + name, 0);
}

bool linux_big(const std::string& folder) {
    Sample s(LINUX, {}, {});
    // Padding before the start-up code: 6485 bytes of code in all.
    uint64_t startup_and_exit = 0;
    {
        Sample probe(LINUX, {}, {});
        uint64_t before = probe.gen.code.length;
        x86_emit_startup(&probe.gen);
        x86_emit_mov_imm32(&probe.gen, X86_EDI, 0);
        x86_emit_call_runtime(&probe.gen, probe.gen.rt[RT_EXIT]);
        startup_and_exit = probe.gen.code.length - before;
    }
    while (s.gen.code.length + startup_and_exit < 6485) s.bytes({0x90});
    return s.finish(folder + "/linux-big", 0);
}

bool linux_dynamic(const std::string& folder) {
    // The C library's exit comes first (import 0); puts and cos follow.
    Sample s(LINUX, {}, {{"puts", "libc.so.6"}});
    X86Gen* g = &s.gen;
    int32_t puts = x86_import(g, "libc.so.6", "puts");
    int32_t cos = x86_import(g, "libm.so.6", "cos");
    line_list_add(&g->lines, g->code.length, "main.cv", 3);
    s.bytes({0xFF, 0x15});
    x86_add_import_fixup(g, puts);
    line_list_add(&g->lines, g->code.length, "main.cv", 3);
    s.bytes({0xFF, 0x15});
    x86_add_import_fixup(g, cos);
    line_list_add(&g->lines, g->code.length, "lib/util.cvh", 10);
    s.bytes({0x90, 0x90});
    line_list_add(&g->lines, g->code.length, "main.cv", 4);
    s.bytes({0xC3});
    line_list_end(&g->lines, g->code.length);
    return s.finish(folder + "/linux-dynamic", 0);
}

// system_write(stream, bytes, count) and system_exit(code) through Linux
// system calls, so that the image also runs as a Linux program.
bool freestanding(const std::string& folder, const char* name, uint64_t base, uint64_t stack, bool hooks) {
    bool ok;
    {
        Sample s(FREESTANDING, hooks ? std::initializer_list<const char*>{"system_write", "system_exit"}
                                     : std::initializer_list<const char*>{},
                 {}, false, base, stack);
        if (hooks) {
            s.begin("system_write");
            s.bytes({0x53, 0x8B, 0x5C, 0x24, 0x18, 0x8B, 0x4C, 0x24, 0x10, 0x8B, 0x54, 0x24, 0x08});
            s.bytes({0xB8, 0x04, 0x00, 0x00, 0x00, 0xCD, 0x80, 0x5B, 0xC3});
            s.begin("system_exit");
            s.bytes({0x8B, 0x5C, 0x24, 0x04, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xCD, 0x80});
        }
        ok = s.finish(folder + "/" + name, 7, hooks);
    }
    return ok;
}

bool windows(const std::string& folder) {
    Sample s(WINDOWS, {}, {});
    return s.finish(folder + "/windows", 0);
}

bool windows_dlls(const std::string& folder) {
    // The C library's exit is import 10; the program's own follow, each
    // called once.
    Sample s(WINDOWS, {}, {{"printf", "msvcrt.dll"}});
    X86Gen* g = &s.gen;
    const std::pair<const char*, const char*> externs[] = {
        {"user32.dll", "MessageBoxA"}, {"KERNEL32.dll", "Sleep"}, {"USER32.DLL", "GetDC"}, {"msvcrt.dll", "printf"}};
    for (const auto& e : externs) {
        s.bytes({0xFF, 0x15});
        x86_add_import_fixup(g, x86_import(g, e.first, e.second));
    }
    return s.finish(folder + "/windows-dlls", 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: x86_samples FOLDER\n");
        return 2;
    }
    std::string folder = argv[1];
    bool ok = linux_static(folder, "linux-static", false) && linux_static(folder, "linux-release", true) &&
              linux_big(folder) && linux_dynamic(folder) &&
              freestanding(folder, "freestanding", 0x100000, 0x10000, true) &&
              freestanding(folder, "freestanding-high", 0x40000000, 0x1000, false) && windows(folder) &&
              windows_dlls(folder);
    return ok ? 0 : 1;
}
