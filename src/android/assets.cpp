/*
 * Gathers the files of asset folders and packs them into the package, with an index of what was
 * packed. apk_add_asset_folder derives a name prefix from the folder and starts the recursive
 * apk_collect_assets, which fills the list with pairs of disk path and entry name. Once the list
 * is complete, apk_pack_assets sorts it, checks and reads every file, and only then adds entries
 * to the zip. The caller owns the list and releases it with apk_assets_free after success or
 * failure.
 */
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
// The given folder is depth 0, so 32 levels below it are read. The limit also ends a loop of
// symbolic links, which stat follows.
constexpr int MAX_DEPTH = 33;

void add_asset(AssetList* list, const char* path, const char* name) {
    if (list->count == list->capacity) {
        // Grows from an empty list to 64, then 192, then 448 items.
        list->capacity = list->capacity * 2 + 64;
        list->items = (AssetFile*)xrealloc(list->items, list->capacity * sizeof(AssetFile));
    }
    AssetFile* a = &list->items[list->count++];
    // Both strings are copied because apk_collect_assets passes stack buffers that it overwrites
    // for the next entry.
    a->path = xstrdup(path);
    // A '\' in a file's name would be a folder separator to the zip reader:
    // the list and the entry both carry the name with '/'.
    a->name = xstrdup(name);
    for (char* p = a->name; *p; p++)
        if (*p == '\\') *p = '/';
}

// The length of the UTF-8 sequence at p (shortest form, no surrogates, at
// most U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_sequence(const unsigned char* p) {
    unsigned c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    unsigned code, least;
    // 0xC0 and 0xC1 are left out because they could only begin an overlong form of an ASCII
    // character.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, code = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, code = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, code = c & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;   // also stops at the NUL
        // Each following byte adds six bits: C3 A9 gives 3 * 64 + 0x29 = 0xE9.
        code = code << 6 | (p[i] & 0x3F);
    }
    // least catches overlong forms: E0 81 81 decodes to 0x41, below 0x800, and is refused.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A path for a message: control characters and bytes that are not UTF-8 are
// shown as \xNN, so that the message stays one readable line.
void printable_path(const char* path, char* out, size_t size) {
    size_t n = 0;
    const unsigned char* p = (const unsigned char*)path;
    // An escape takes four characters and the final NUL one more, so the loop stops while both
    // still fit; a long path is cut short.
    while (*p && n + 5 < size) {
        size_t k = is_control(*p) ? 0 : utf8_sequence(p);
        if (k == 0) {
            n += (size_t)snprintf(out + n, size - n, "\\x%02x", *p);
            p++;
        } else {
            for (; k > 0 && n + 1 < size; k--) out[n++] = (char)*p++;
        }
    }
    out[n] = 0;
}

// Why an asset name cannot be packed, or null. The name becomes a zip entry
// under "assets/" and a path below the app's folder when the start-up copies
// the file out: a part that is empty, "." or "..", or a leading '/', would put
// it somewhere else.
const char* asset_name_fault(const char* name) {
    // The returned text is a format with one %s, which apk_pack_assets fills with the printable
    // path.
    const unsigned char* p = (const unsigned char*)name;
    for (const unsigned char* q = p; *q; q++)
        if (is_control(*q)) return "asset name with a control character: '%s'";
    for (const unsigned char* q = p; *q;) {
        size_t k = utf8_sequence(q);
        if (k == 0) return "asset name that is not UTF-8: '%s'";
        q += k;
    }
    const char* part = name;
    for (;;) {
        const char* end = strchr(part, '/');
        size_t length = end ? (size_t)(end - part) : strlen(part);
        // "a//b", "/a" and "a/" each give an empty part. A name such as "..." has length 3 and
        // passes.
        if (length == 0 || (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.'))
            return "asset name with an empty, '.' or '..' part, which would lead out of assets/: '%s'";
        if (!end) return nullptr;
        part = end + 1;
    }
}

}  // namespace

bool apk_add_asset_folder(AssetList* list, const char* folder, char* msg, size_t msg_size) {
    char path[FOLDER_PATH_SIZE];
    // The NUL needs a byte too, so at most 1023 bytes pass and the strcpy below fits.
    if (strlen(folder) >= sizeof path) {
        snprintf(msg, msg_size, "asset folder path too long (%zu bytes at most): '%.*s'", sizeof path - 1, 500, folder);
        return false;
    }
    strcpy(path, folder);
    // Separators at the end are cut off so that the last part can be found; a lone "/" stays.
    size_t len = strlen(path);
    while (len > 1 && (path[len - 1] == '/' || path[len - 1] == '\\')) path[--len] = 0;
    // Ends up at the last part of the path: "game/art/" gives "art", and its files are named
    // "art/...".
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    // These are not usable as names, so the files go directly under assets/ with no prefix.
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
        // Skips hidden files, and also "." and "..", which would send the recursion round in
        // circles.
        if (entry->d_name[0] == '.') continue;
        if ((size_t)snprintf(path, sizeof path, "%s/%s", folder, entry->d_name) >= sizeof path) {
            snprintf(msg, msg_size, "asset path too long (%zu bytes at most) in '%s': '%s'", sizeof path - 1, folder,
                     entry->d_name);
            ok = false;
            break;
        }
        struct stat st;
        if (stat(path, &st) != 0) continue;
        // Keeps seven bytes free, leaving names of at most 1292 bytes, so that apk_pack_assets can
        // put "assets/" in front in a buffer of the same size.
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
    // The error paths above break out instead of returning, so the folder is closed for them too.
    closedir(dir);
    return ok;
}

int apk_compare_assets(const void* a, const void* b) {
    return strcmp(((const AssetFile*)a)->name, ((const AssetFile*)b)->name);
}

bool apk_pack_assets(ZipWriter* zip, AssetList* list, char* msg, size_t msg_size) {
    if (list->count == 0) return true;
    // readdir promises no order. Sorting by name gives the same files the same entry order and the
    // same stamp on every build.
    qsort(list->items, list->count, sizeof(AssetFile), apk_compare_assets);
    // Zeroed, so the clean-up loop can pass over buffers that were never read into.
    ByteBuf* bytes = (ByteBuf*)xcalloc(list->count, sizeof(ByteBuf));
    Sha256Ctx stamp;
    sha256_init(&stamp);
    bool ok = true;
    // Every file is checked and read before the first entry is added, so a bad name or unreadable
    // file leaves the zip untouched.
    for (uint64_t i = 0; i < list->count && ok; i++) {
        const AssetFile* a = &list->items[i];
        const char* fault = nullptr;
        // The index holds one name per line, which a line break would split.
        if (strchr(a->name, '\n')) {
            snprintf(msg, msg_size, "asset name with a line break: '%s'", a->path);
            ok = false;
        } else if ((fault = asset_name_fault(a->name)) != nullptr) {
            // Each path byte can grow to the four characters of \xNN.
            char shown[ENTRY_PATH_SIZE * 4];
            printable_path(a->path, shown, sizeof shown);
            snprintf(msg, msg_size, fault, shown);
            ok = false;
        } else if (!apk_read_file(a->path, &bytes[i])) {
            snprintf(msg, msg_size, "cannot read '%s'", a->path);
            ok = false;
        } else {
            // The + 1 hashes the NUL as well, so name "ab" with content "c" differs from name "a"
            // with content "bc".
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
        // Half the digest, 16 bytes, becomes 32 hex digits; with the 15 characters before them and
        // the line break the line takes 48 of its 64 bytes.
        for (int i = 0; i < 16; i++) n += snprintf(line + n, sizeof line - (size_t)n, "%02x", digest[i]);
        // Overwrites the NUL, so from here the length n marks the end.
        line[n++] = '\n';
        apk_buf_append(&text, line, (uint64_t)n);
    }
    char entry[ENTRY_NAME_SIZE];
    for (uint64_t i = 0; i < list->count && ok; i++) {
        const AssetFile* a = &list->items[i];
        snprintf(entry, sizeof entry, "assets/%s", a->name);   // fits: names are kept shorter
        ok = zip_add_stored(zip, entry, bytes[i].data, bytes[i].length, 4, msg, msg_size);
        // Released as soon as it is packed to keep memory down. The last loop calls buf_free on it
        // again, so buf_free must leave an empty buffer behind.
        buf_free(&bytes[i]);
        if (ok) {
            char size[32];
            // The size comes from the entry just added, giving index lines like "1204
            // art/hero.png".
            int n = snprintf(size, sizeof size, "%llu ", (unsigned long long)zip->entries[zip->count - 1].size);
            apk_buf_append(&text, size, (uint64_t)n);
            apk_buf_append(&text, a->name, strlen(a->name));
            apk_buf_append(&text, "\n", 1);
        }
    }
    // The index goes in last, when the size of every entry is known.
    if (ok) ok = zip_add_stored(zip, "assets/corvc_assets.txt", text.data, text.length, 4, msg, msg_size);
    for (uint64_t i = 0; i < list->count; i++) buf_free(&bytes[i]);
    free(bytes);
    buf_free(&text);
    return ok;
}

// Frees the strings copied by add_asset, then the array, and leaves an empty list that can be
// filled or freed again.
void apk_assets_free(AssetList* list) {
    for (uint64_t i = 0; i < list->count; i++) {
        free(list->items[i].path);
        free(list->items[i].name);
    }
    free(list->items);
    *list = AssetList{};
}
