// The package's manifest and resource table: the elements an app of corvc
// declares, filled from the packaging options, and the one-entry resource
// table that names the icon.
#pragma once
#include "android/axml.h"
#include "base/bytebuf.h"

struct ApkOptions;

// The icon's resource id: package 0x7f, type 1 "mipmap", entry 0 "icon".
constexpr uint32_t APK_ICON_RESOURCE = 0x7f010000;

// Fills the empty table with the manifest's records for these options.
void apk_manifest_fill(ManifestTable* table, const ApkOptions* options);
// Writes the resource table into the empty out.
void apk_resource_table(const char* package, ByteBuf* out);
