#include <cstdio>

#include "android/apk.h"

bool apk_build(const ApkOptions*, const uint8_t*, size_t, const char*, char* msg, size_t msg_size) {
    snprintf(msg, msg_size, "Android packages are not in this build of corvc yet");
    return false;
}
