// The package builder: checks the packaging options, finds or makes the
// signing key, and writes the signed .apk around the ARM64 library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "android/apk.h"
#include "android/apk_options.h"
#include "android/apk_buf.h"
#include "android/assets.h"
#include "android/icon.h"
#include "android/manifest.h"
#include "android/signature_block.h"
#include "android/signing_key.h"
#include "android/zip.h"
#include "base/files.h"
#include "base/memory.h"

namespace {

// Plain ASCII ranges, so the answer does not change with the locale as isalpha's could.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two or more parts between dots, each a letter followed by letters, digits
// and '_'.
bool package_name_ok(const char* name) {
    if (!name || !*name) return false;
    int parts = 0;
    const char* p = name;
    for (;;) {
        // This also refuses empty parts: in "com..game" or "com.game." the character after the dot
        // is not a letter.
        if (!is_letter(*p)) return false;
        while (is_letter(*p) || is_digit(*p) || *p == '_') p++;
        parts++;
        if (*p == 0) break;
        if (*p != '.') return false;
        p++;
    }
    return parts >= 2;
}

// The key and certificate paths: the given pair, or the debug pair under
// the home folder, made on the first build.
bool find_key(const ApkOptions* options, char* key_path, char* cert_path, char* msg, size_t msg_size) {
    // A pair given by the caller is only copied here; whether the files can be used shows when
    // apk_load_signing_key reads them.
    if (options->key && options->cert) {
        snprintf(key_path, APK_KEY_PATH_SIZE, "%s", options->key);
        snprintf(cert_path, APK_KEY_PATH_SIZE, "%s", options->cert);
        return true;
    }
    if (options->key || options->cert) {
        snprintf(msg, msg_size, "--key and --cert go together");
        return false;
    }
    if (!apk_default_key_paths(getenv("HOME"), key_path, cert_path, msg, msg_size)) return false;
    // Only the key file is looked for, and one that is there is kept. Android accepts an update
    // only when it is signed with the same key as the installed app, so a new key on each build
    // would block reinstalling over the old one.
    FILE* f = fopen(key_path, "rb");
    if (f) {
        fclose(f);
        return true;
    }
    fprintf(stderr, "corvc: making a signing key for Android apps (once): %s\n", key_path);
    return make_signing_key(key_path, cert_path, "Corvane Debug", msg, msg_size);
}

bool read_icon(const char* path, ByteBuf* icon, char* msg, size_t msg_size) {
    if (!path) {
        apk_default_icon_png(icon);
        return true;
    }
    if (!apk_read_file(path, icon)) {
        snprintf(msg, msg_size, "cannot read icon '%s'", path);
        return false;
    }
    static const uint8_t png[4] = {0x89, 'P', 'N', 'G'};
    // The length test comes first so that memcmp does not read past the end of a very short file.
    if (icon->length < 8 || memcmp(icon->data, png, 4) != 0) {
        snprintf(msg, msg_size, "icon '%s' is not a .png", path);
        return false;
    }
    return true;
}

// The package goes into place whole or not at all: a failed write leaves
// the old package as it was.
bool write_package(const char* path, const ByteBuf* const parts[4], char* msg, size_t msg_size) {
    // The parts go out in array order through an output that is opened here and closed on both
    // outcomes.
    OutputFile out;
    if (!output_open(&out, path, OUTPUT_MODE_PLAIN)) {
        snprintf(msg, msg_size, "cannot write '%s'", path);
        return false;
    }
    bool ok = true;
    // A failed write is remembered rather than returned at once, so that output_close still runs
    // and learns from ok that the file must not count. Empty parts are skipped.
    for (int i = 0; i < 4; i++)
        if (parts[i]->length && fwrite(parts[i]->data, 1, parts[i]->length, out.file) != parts[i]->length) ok = false;
    // Closing can fail even when the writes went well, so its result decides too.
    if (!output_close(&out, ok)) {
        snprintf(msg, msg_size, "cannot write '%s'", path);
        return false;
    }
    return true;
}

// Everything one package build holds, freed together.
struct ApkWork {
    RsaKey key;
    bool have_key;
    ByteBuf cert, icon, manifest, resources, directory, end, block;
    ManifestTable table;
    ZipWriter zip;
    // Set once zip_init has run; work_free calls zip_free only then.
    bool have_zip;
    AssetList assets;
};

// Runs after success and after a failure at any step of build, so it meets members that were never
// filled. It relies on apk_build having zeroed the whole struct.
void work_free(ApkWork* w) {
    buf_free(&w->cert);
    buf_free(&w->icon);
    buf_free(&w->manifest);
    buf_free(&w->resources);
    buf_free(&w->directory);
    buf_free(&w->end);
    buf_free(&w->block);
    free(w->table.records);
    if (w->have_zip) zip_free(&w->zip);
    apk_assets_free(&w->assets);
}

// Returns at the first failure with msg filled and frees nothing itself; apk_build does that. The
// options are checked before find_key, so a bad package name or version does not leave a new
// signing key on disk.
bool build(ApkWork* w, const ApkOptions* options, const uint8_t* library, size_t library_size, const char* path,
           char* msg, size_t msg_size) {
    if (!package_name_ok(options->package)) {
        snprintf(msg, msg_size,
                 "'%s' is not a package name: two or more parts, like com.example.game (letters, digits, _)",
                 options->package ? options->package : "");
        return false;
    }
    // The cast turns values above 2147483647 negative, so they are refused along with 0:
    // 3000000000 becomes -1294967296.
    if ((int32_t)options->version_code <= 0) {
        snprintf(msg, msg_size, "the version code must be 1 or more");
        return false;
    }
    char key_path[APK_KEY_PATH_SIZE], cert_path[APK_KEY_PATH_SIZE];
    if (!find_key(options, key_path, cert_path, msg, msg_size)) return false;
    if (!apk_load_signing_key(key_path, cert_path, &w->key, &w->cert, msg, msg_size)) return false;
    w->have_key = true;

    // The clock is read once, and the zip writer gets this one local time as its date and time
    // stamp.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    uint16_t dos_time, dos_date;
    zip_dos_stamp(&local, &dos_time, &dos_date);
    zip_init(&w->zip, dos_time, dos_date);
    w->have_zip = true;

    if (!read_icon(options->icon, &w->icon, msg, msg_size)) return false;

    // The element array is allocated at its full size, AXML_MAX_ELEMENTS, before apk_manifest_fill
    // gets the table; axml_write then turns the filled table into the manifest bytes.
    w->table.records = (ManifestElement*)xcalloc(AXML_MAX_ELEMENTS, sizeof(ManifestElement));
    apk_manifest_fill(&w->table, options);
    axml_write(&w->table, &w->manifest);
    apk_resource_table(options->package, &w->resources);

    // The number after each length is the alignment of the entry's data. The library gets 16384 so
    // that Android can map it straight from the package even with 16 KB memory pages; the others
    // get 4.
    if (!zip_add_stored(&w->zip, "AndroidManifest.xml", w->manifest.data, w->manifest.length, 4, msg, msg_size) ||
        !zip_add_stored(&w->zip, "resources.arsc", w->resources.data, w->resources.length, 4, msg, msg_size) ||
        !zip_add_stored(&w->zip, "lib/arm64-v8a/libmain.so", library, library_size, 16384, msg, msg_size) ||
        !zip_add_stored(&w->zip, "res/mipmap/icon.png", w->icon.data, w->icon.length, 4, msg, msg_size))
        return false;
    // All folders are collected into one list before packing, so the sort and the index in
    // apk_pack_assets cover them together.
    for (int i = 0; i < options->asset_count; i++)
        if (!apk_add_asset_folder(&w->assets, options->assets[i], msg, msg_size)) return false;
    if (!apk_pack_assets(&w->zip, &w->assets, msg, msg_size)) return false;

    zip_put_directory(&w->zip, &w->directory);
    // This first end record places the directory right after the entries, where the signing block
    // will start. The APK signature scheme computes its digest with that offset, so signing must
    // see this form and not the final one.
    zip_put_eocd(&w->end, (uint32_t)w->zip.count, (uint32_t)w->directory.length, (uint32_t)w->zip.data.length);
    if (!apk_signing_block(&w->zip.data, &w->directory, &w->end, &w->key, w->cert.data, w->cert.length,
                           &w->block)) {
        snprintf(msg, msg_size, "signing failed (a bad key?)");
        return false;
    }
    // The block now sits between entries and directory, so the end record is written again with
    // the real offset. With 1000 bytes of entries and a block of 4096, the signed offset is 1000
    // and the stored one 5096.
    w->end.length = 0;
    zip_put_eocd(&w->end, (uint32_t)w->zip.count, (uint32_t)w->directory.length,
                 (uint32_t)(w->zip.data.length + w->block.length));
    // This order must match the offsets above: entries, signing block, directory, end record.
    const ByteBuf* const parts[4] = {&w->zip.data, &w->block, &w->directory, &w->end};
    return write_package(path, parts, msg, msg_size);
}

}  // namespace

bool apk_build(const ApkOptions* options, const uint8_t* library, size_t library_size, const char* path,
               char* msg, size_t msg_size) {
    // The braces zero every member, which work_free depends on when build stops early.
    ApkWork work{};
    bool ok = build(&work, options, library, library_size, path, msg, msg_size);
    work_free(&work);
    return ok;
}
