// libFuzzer target over the static-library linker (archives, ELF objects,
// linking and relocation); built and run by scripts/fuzz --link.
#include "tests/fuzz/link_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_link_one(data, size);
    return 0;
}
