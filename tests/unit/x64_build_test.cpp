// The x86-64 program builder on programs made by hand (no front end): the
// files it writes for each target, what it reports, and how it fails. Whole
// programs compiled from source are the end-to-end cases' business.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/program_builder.h"
#include "x64/x64.h"
#include "front/ast.h"
#include "run_limit.h"

namespace {

// mkdtemp replaces the six X's in place, so the template must be a writable array, and returning
// std::string copies the name out before the array goes. The caller has to remove its files first,
// because rmdir takes only an empty folder.
std::string temp_folder() {
    char name[] = "/tmp/corvc-x64build-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    return name;
}

// A file that can't be opened gives an empty vector, just as an empty file does, so the tests
// assert a least size before they look at offsets.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    // An int, not a char: EOF has to stay distinct from the byte 0xFF.
    if (!f) return bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
    fclose(f);
    return bytes;
}

// Reads a little-endian number of size bytes by starting at the highest one: the bytes 4D 5A give
// 0x5A, then 0x5A << 8 | 0x4D = 0x5A4D. An offset past the end throws through at().
uint64_t le(const std::vector<uint8_t>& b, size_t at, int size) {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--) v = v << 8 | b.at(at + (size_t)i);
    return v;
}

// Output and status of a shell command (run through popen, which works the
// same under qemu-user).
struct ShellRun {
    std::string out;
    // The exit status, or -1 if popen failed or the command didn't exit normally.
    int status;
};

// Reads the pipe to its end before pclose waits, so a command with much output can't block on a
// full pipe. Only standard output is captured.
ShellRun shell(const std::string& command) {
    ShellRun r{"", -1};
    auto started = run_limit_start();
    FILE* p = popen(run_limited(command).c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    int status = pclose(p);
    run_limit_check(status, started, command);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Builds the program for one target (TARGET_KIND_*) with the settings.
int build(DeclList* decls, const std::string& path, int32_t os_kind, std::string* message, uint8_t release = 0,
          uint64_t base = 0, uint64_t stack = 0) {
    TargetBuild target = {};
    target.os_kind = os_kind;
    target.release = release;
    // The two settings move together here: a release build is an unchecked one too.
    target.unchecked = release;
    target.image_base = base;
    target.stack_size = stack;
    // Starts empty, so that message is a valid text even when the builder writes none.
    char msg[600] = "";
    int result = x64_build_program(decls, path.c_str(), &target, msg, sizeof msg);
    *message = msg;
    return result;
}

TEST(X64Build, AnEmptyProgramRunsOnLinuxAndEndsWithZero) {
    std::string dir = temp_folder(), path = dir + "/empty";
    for (int release = 0; release < 2; release++) {
        SCOPED_TRACE(release ? "--release" : "checked");
        DeclList decls;
        decl_list_init(&decls);
        std::string message;
        ASSERT_EQ(build(&decls, path, TARGET_KIND_LINUX, &message, (uint8_t)release), 0) << message;
        const BuildReport* report = backend_build_report();
        EXPECT_EQ(report->function_count, 0);
        EXPECT_EQ(report->reached_count, 0);
        EXPECT_EQ(report->import_count, 0);
        std::vector<uint8_t> b = read_bytes(path);
        ASSERT_GE(b.size(), 64u);
        EXPECT_EQ(le(b, 56, 2), 2u);                          // static: two program headers
        // Program headers start at 64 and take 56 bytes each, with the size in the file at 32: the
        // code's is read at 96 and the data's at 152.
        EXPECT_EQ(report->code_bytes, le(b, 64 + 32, 8));     // the code segment's size
        EXPECT_EQ(report->data_bytes, le(b, 64 + 56 + 32, 8));
        chmod(path.c_str(), 0755);
        // The echo turns the program's exit status into output; run.status would be that of echo.
        ShellRun run = shell("'" + path + "' >/dev/null 2>&1; echo $?");
        EXPECT_EQ(run.out, "0\n");
        ShellRun symbols = shell("readelf -sW '" + path + "' | awk '$4 == \"FUNC\" {print $8}' | sort");
        EXPECT_EQ(symbols.out, "_start\ncorvc_runtime\n");
        decl_list_free(&decls);
    }
    remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(X64Build, AnEmptyFreestandingProgramIsOneSegmentAtTheBase) {
    std::string dir = temp_folder(), path = dir + "/image";
    DeclList decls;
    decl_list_init(&decls);
    std::string message;
    ASSERT_EQ(build(&decls, path, TARGET_KIND_FREESTANDING, &message, 0, 0x200000, 0x4000), 0) << message;
    std::vector<uint8_t> b = read_bytes(path);
    // The ELF header and one program header end at 64 + 56 = 120, so the reads below stay in
    // range.
    ASSERT_GE(b.size(), 128u);
    EXPECT_EQ(le(b, 56, 2), 1u);
    EXPECT_EQ(le(b, 64 + 16, 8), 0x200000u);                 // p_vaddr
    EXPECT_GE(le(b, 24, 8), 0x200000u + 128);                 // the entry lies in the code
    decl_list_free(&decls);
    remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(X64Build, AnEmptyWindowsProgramIsAPeFileAndAnUnwritableFileIsReported) {
    std::string dir = temp_folder(), path = dir + "/prog.exe";
    DeclList decls;
    decl_list_init(&decls);
    std::string message;
    ASSERT_EQ(build(&decls, path, TARGET_KIND_WINDOWS, &message), 0) << message;
    const BuildReport* report = backend_build_report();
    EXPECT_EQ(report->import_count, 0);                       // the 13 KERNEL32 imports are not counted
    std::vector<uint8_t> b = read_bytes(path);
    ASSERT_GE(b.size(), 0x600u);
    EXPECT_EQ(le(b, 0, 2), 0x5A4Du);                          // "MZ"
    EXPECT_EQ(le(b, 0x84, 2), 0x8664u);
    // The section headers start at 0x80 + 4 (signature) + 20 (file header) + 240 (optional header)
    // = 0x188, 40 bytes each.
    EXPECT_EQ(le(b, 0x188 + 8, 4), report->code_bytes);       // .text's virtual size
    EXPECT_EQ(le(b, 0x188 + 40 + 8, 4), report->data_bytes);  // .data's
    // Removed before the failing builds, which must leave nothing behind for the last rmdir to
    // succeed.
    remove(path.c_str());
    for (int windows = 0; windows < 2; windows++) {
        std::string missing = dir + "/no/such/folder/prog";
        EXPECT_EQ(build(&decls, missing, windows ? TARGET_KIND_WINDOWS : TARGET_KIND_LINUX, &message), 2);
        EXPECT_EQ(message, "could not write '" + missing + "'");
    }
    decl_list_free(&decls);
    rmdir(dir.c_str());
}

}  // namespace
