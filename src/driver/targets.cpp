// The driver's table of targets: the one file outside a target's own folder
// that names the target's hooks. Every build of a program goes through the
// record chosen here: its facts and its back end.
#include <cstring>

#include "arm64/a64.h"
#include "codegen/analyses.h"
#include "codegen/program_builder.h"
#include "driver/driver.h"
#include "x64/x64.h"
#include "x86/x86.h"

namespace {

constexpr DriverTarget target_table[] = {
    {{"linux64", "linux"}, "64-bit Linux", TARGET_KIND_LINUX, 64, TARGET_CPU_X64, TARGET_IMAGE_LINUX,
     &x64_target_hooks},
    {{"windows64", "windows"}, "64-bit Windows", TARGET_KIND_WINDOWS, 64, TARGET_CPU_X64, TARGET_IMAGE_WINDOWS,
     &x64_target_hooks},
    {{"linux32"}, "32-bit Linux", TARGET_KIND_LINUX, 32, TARGET_CPU_X86, TARGET_IMAGE_LINUX, &x86_target_hooks},
    {{"windows32"}, "32-bit Windows", TARGET_KIND_WINDOWS, 32, TARGET_CPU_X86, TARGET_IMAGE_WINDOWS,
     &x86_target_hooks},
    {{"freestanding-x64", "freestanding64"}, "64-bit freestanding", TARGET_KIND_FREESTANDING, 64, TARGET_CPU_X64,
     TARGET_IMAGE_FREESTANDING, &x64_target_hooks},
    {{"freestanding-32", "freestanding32"}, "32-bit freestanding", TARGET_KIND_FREESTANDING, 32, TARGET_CPU_X86,
     TARGET_IMAGE_FREESTANDING, &x86_target_hooks},
    {{"linux-arm64", "linuxarm64", "arm64", "aarch64"}, "64-bit ARM Linux", TARGET_KIND_LINUX, 64, TARGET_CPU_ARM64,
     TARGET_IMAGE_LINUX, &a64_target_hooks},
    {{"android", "android-arm64"}, "Android (ARM64)", TARGET_KIND_LINUX, 64, TARGET_CPU_ARM64, TARGET_IMAGE_ANDROID,
     &a64_target_hooks},
};

}  // namespace

const DriverTarget* driver_find_target(const char* name) {
    for (const DriverTarget& target : target_table)
        for (const char* known : target.names)
            if (known && strcmp(known, name) == 0) return &target;
    return nullptr;
}
