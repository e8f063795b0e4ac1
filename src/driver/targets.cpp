// The driver's table of back ends: the one file outside a target's own folder
// that names the target's hooks. Every build of a program goes through the
// hooks chosen here.
#include "arm64/a64.h"
#include "codegen/program_builder.h"
#include "driver/driver.h"
#include "x64/x64.h"
#include "x86/x86.h"

namespace {

// The back ends by processor, in the order of TargetCpu.
enum TargetCpu { TARGET_CPU_X64, TARGET_CPU_X86, TARGET_CPU_ARM64 };
const TargetHooks* const target_table[] = {&x64_target_hooks, &x86_target_hooks, &a64_target_hooks};

}  // namespace

const TargetHooks* driver_target_hooks(const BuildOptions* options) {
    TargetCpu cpu = options->arm64 ? TARGET_CPU_ARM64 : options->is_32bit ? TARGET_CPU_X86 : TARGET_CPU_X64;
    return target_table[cpu];
}
