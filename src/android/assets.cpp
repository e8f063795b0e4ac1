#include "android/assets.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "android/apk_buf.h"
#include "android/sha256.h"
#include "base/memory.h"

namespace {

// Path and name buffers: a folder path, a path inside it, and an entry name.
constexpr size_t FOLDER_PATH_SIZE = 1024;
constexpr size_t ENTRY_PATH_SIZE = 1200;
constexpr size_t ENTRY_NAME_SIZE = 1300;
constexpr int MAX_DEPTH = 33;

void add_asset(AssetList* list, const char* path, const char* name) {
    if (list->count == list->capacity) {
        list->capacity = list->capacity * 2 + 64;
        list->items = (AssetFile*)xrealloc(list->items, list->capacity * sizeof(AssetFile));
    }
    AssetFile* a = &list->items[list->count++];
    a->path = xstrdup(path);
    // A '\' in a file's name would be a folder separator to the zip reader:
    // the list and the entry both carry the name with '/'.
    a->name = xstrdup(name);
    for (char* p = a->name; *p; p++)
        if (*p == '\\') *p = '/';
}

}  // namespace

bool apk_add_asset_folder(AssetList* list, const char* folder, char* msg, size_t msg_size) {
    char path[FOLDER_PATH_SIZE];
    if (strlen(folder) >= sizeof path) {
        snprintf(msg, msg_size, "asset folder path too long (%zu bytes at most): '%.*s'", sizeof path - 1, 500, folder);
        return false;
    }
    strcpy(path, folder);
    size_t len = strlen(path);
    while (len > 1 && (path[len - 1] == '/' || path[len - 1] == '\\')) path[--len] = 0;
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) name = "";
    return apk_collect_assets(list, path, name, 0, msg, msg_size);
}

bool apk_collect_assets(AssetList* list, const char* folder, const char* prefix, int depth, char* msg,
                        size_t msg_size) {
    if (depth >= MAX_DEPTH) {
        snprintf(msg, msg_size, "folders nested too deep under '%s'", folder);
        return false;
    }
    DIR* dir = opendir(folder);
    if (!dir) {
        snprintf(msg, msg_size, "cannot read folder '%s'", folder);
        return false;
    }
    bool ok = true;
    char path[ENTRY_PATH_SIZE], name[ENTRY_NAME_SIZE];
    while (ok) {
        struct dirent* entry = readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        if ((size_t)snprintf(path, sizeof path, "%s/%s", folder, entry->d_name) >= sizeof path) {
            snprintf(msg, msg_size, "asset path too long (%zu bytes at most) in '%s': '%s'", sizeof path - 1, folder,
                     entry->d_name);
            ok = false;
            break;
        }
        struct stat st;
        if (stat(path, &st) != 0) continue;
        size_t room = sizeof name - strlen("assets/");
        int n = *prefix ? snprintf(name, room, "%s/%s", prefix, entry->d_name) : snprintf(name, room, "%s", entry->d_name);
        if (n < 0 || (size_t)n >= room) {
            snprintf(msg, msg_size, "asset name too long (%zu bytes at most): '%s'", room - 1, path);
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode))
            ok = apk_collect_assets(list, path, name, depth + 1, msg, msg_size);
        else
            add_asset(list, path, name);
    }
    closedir(dir);
    return ok;
}

int apk_compare_assets(const void* a, const void* b) {
    return strcmp(((const AssetFile*)a)->name, ((const AssetFile*)b)->name);
}

bool apk_pack_assets(ZipWriter* zip, AssetList* list, char* msg, size_t msg_size) {
    if (list->count == 0) return true;
    qsort(list->items, list->count, sizeof(AssetFile), apk_compare_assets);
    ByteBuf* bytes = (ByteBuf*)xcalloc(list->count, sizeof(ByteBuf));
    Sha256Ctx stamp;
    sha256_init(&stamp);
    bool ok = true;
    for (uint64_t i = 0; i < list->count && ok; i++) {
        const AssetFile* a = &list->items[i];
        if (strchr(a->name, '\n')) {
            snprintf(msg, msg_size, "asset name with a line break: '%s'", a->path);
            ok = false;
        } else if (!apk_read_file(a->path, &bytes[i])) {
            snprintf(msg, msg_size, "cannot read '%s'", a->path);
            ok = false;
        } else {
            sha256_update(&stamp, (const uint8_t*)a->name, strlen(a->name) + 1);
            sha256_update(&stamp, bytes[i].data, bytes[i].length);
        }
    }
    ByteBuf text{};
    if (ok) {
        uint8_t digest[32];
        sha256_final(&stamp, digest);
        char line[64];
        int n = snprintf(line, sizeof line, "corvc-assets-2 ");
        for (int i = 0; i < 16; i++) n += snprintf(line + n, sizeof line - (size_t)n, "%02x", digest[i]);
        line[n++] = '\n';
        apk_buf_append(&text, line, (uint64_t)n);
    }
    char entry[ENTRY_NAME_SIZE];
    for (uint64_t i = 0; i < list->count && ok; i++) {
        const AssetFile* a = &list->items[i];
        snprintf(entry, sizeof entry, "assets/%s", a->name);   // fits: names are kept shorter
        ok = zip_add_stored(zip, entry, bytes[i].data, bytes[i].length, 4, msg, msg_size);
        buf_free(&bytes[i]);
        if (ok) {
            char size[32];
            int n = snprintf(size, sizeof size, "%llu ", (unsigned long long)zip->entries[zip->count - 1].size);
            apk_buf_append(&text, size, (uint64_t)n);
            apk_buf_append(&text, a->name, strlen(a->name));
            apk_buf_append(&text, "\n", 1);
        }
    }
    if (ok) ok = zip_add_stored(zip, "assets/corvc_assets.txt", text.data, text.length, 4, msg, msg_size);
    for (uint64_t i = 0; i < list->count; i++) buf_free(&bytes[i]);
    free(bytes);
    buf_free(&text);
    return ok;
}

void apk_assets_free(AssetList* list) {
    for (uint64_t i = 0; i < list->count; i++) {
        free(list->items[i].path);
        free(list->items[i].name);
    }
    free(list->items);
    *list = AssetList{};
}
