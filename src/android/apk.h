// The Android package writer: a signed .apk around an ARM64 library.
#pragma once
#include <cstddef>
#include <cstdint>

struct ApkOptions;

bool apk_build(const ApkOptions* options, const uint8_t* library, size_t library_size, const char* path,
               char* msg, size_t msg_size);
