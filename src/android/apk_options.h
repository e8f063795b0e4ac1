// What the build asks of an Android package: the app's name, package, version,
// icon, signing key, permissions and assets. The driver fills it from the
// command line and the project; the package writer reads it.
#pragma once
#include <cstdint>

enum { APK_MAX_LIST = 32, APK_MAX_PERMISSION = 159 };

struct ApkOptions {
    const char* app_name;
    const char* package;
    uint32_t version_code;
    const char* version_name;
    const char* icon;
    const char* orientation;
    const char* key;
    const char* cert;
    uint8_t internet;
    uint8_t debuggable;
    const char* permissions[APK_MAX_LIST];
    int32_t permission_count;
    const char* assets[APK_MAX_LIST];
    int32_t asset_count;
};
