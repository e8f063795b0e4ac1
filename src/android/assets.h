// The asset files of a package: collected from the asset folders, packed as
// "assets/<name>" entries, and listed in "assets/corvc_assets.txt" for the
// program's Android start-up, which copies them out of the package.
#pragma once
#include <cstddef>
#include <cstdint>

#include "android/zip.h"

struct AssetFile {
    char* path;   // owned: where the file is on disk
    char* name;   // owned: its name below "assets/", with '/' between folders
};

struct AssetList {
    AssetFile* items;
    uint64_t count;
    uint64_t capacity;
};

// Adds every file under one asset folder: under the folder's own name, or at
// the top of "assets/" for a folder named ".", ".." or nothing.
bool apk_add_asset_folder(AssetList* list, const char* folder, char* msg, size_t msg_size);
// Adds every file under folder whose asset names begin with prefix ("" for
// none); depth counts the folders walked into.
bool apk_collect_assets(AssetList* list, const char* folder, const char* prefix, int depth, char* msg,
                        size_t msg_size);
// Order of AssetFiles by asset name (byte comparison), for qsort.
int apk_compare_assets(const void* a, const void* b);
// Sorts the list and adds each file as an entry, then the asset list; nothing
// when the list is empty.
bool apk_pack_assets(ZipWriter* zip, AssetList* list, char* msg, size_t msg_size);
void apk_assets_free(AssetList* list);
