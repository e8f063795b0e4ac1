// A dynamically linked ARM64 program written by write_elf_a64 runs against
// the ARM64 C library under qemu-aarch64: it calls puts and exit through
// their GOT slots, which the loader binds through the R_AARCH64_GLOB_DAT
// relocations. Exits 77 (a skip) when qemu-aarch64 or the ARM64 C library
// (/usr/aarch64-linux-gnu, Debian's libc6-arm64-cross) is not on the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arm64/a64.h"

static const char SYSROOT[] = "/usr/aarch64-linux-gnu";

int main() {
    if (system("command -v qemu-aarch64 >/dev/null 2>&1") != 0 ||
        access("/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1", R_OK) != 0 ||
        access("/usr/aarch64-linux-gnu/lib/libc.so.6", R_OK) != 0) {
        printf("skipped: qemu-aarch64 or the ARM64 C library in %s is missing (scripts/install-deps)\n", SYSROOT);
        return 77;
    }
    A64Gen gen{};
    gen.exit_import = -1;
    a64_emit(&gen, 0xD4200000);   // BRK #0
    uint64_t entry = gen.code.length;
    buf_append(&gen.data, "hello from the GOT", 19);
    int32_t puts = a64_import(&gen, "libc.so.6", "puts");
    int32_t exit_ = a64_import(&gen, "libc.so.6", "exit");
    a64_emit_data_address(&gen, 0, 0);
    a64_emit_call_import(&gen, puts);
    a64_emit_mov_imm(&gen, 0, 7);
    a64_emit_call_import(&gen, exit_);
    a64_emit(&gen, 0xD4200000);

    char folder[] = "/tmp/corvc-a64run-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string path = std::string(folder) + "/puts";
    bool written = write_elf_a64(&gen, path.c_str(), entry, nullptr);
    a64_gen_free(&gen);
    int failures = 0;
    if (!written || chmod(path.c_str(), 0755) != 0) {
        printf("FAIL: could not write %s\n", path.c_str());
        failures++;
    } else {
        std::string command = "timeout -k 5 60 qemu-aarch64 -L " + std::string(SYSROOT) + " '" + path + "' </dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[256];
        size_t n;
        while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        int status = pipe ? pclose(pipe) : -1;
        int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (out != "hello from the GOT\n" || code != 7) {
            printf("FAIL: the program printed \"%s\" and ended with %d (want the greeting and 7)\n", out.c_str(), code);
            failures++;
        } else {
            printf("ok: puts and exit through the GOT\n");
        }
    }
    remove(path.c_str());
    rmdir(folder);
    return failures ? 1 : 0;
}
