// libFuzzer target over the front end; built and run by scripts/fuzz.
#include "tests/fuzz/front_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_front_one(data, size);
    return 0;
}
