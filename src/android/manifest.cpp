#include "android/manifest.h"

#include <cstdio>
#include <cstring>

#include "android/apk_options.h"

namespace {

constexpr int PERMISSION_ROWS = APK_MAX_LIST + 1;
constexpr int PERMISSION_SIZE = 160;

// The permissions of the package being built: one table for the process,
// since one package is built at a time.
char permission_names[PERMISSION_ROWS][PERMISSION_SIZE];

ManifestAttr attr_int(const char* name, uint32_t id, uint32_t type, int32_t value) {
    return ManifestAttr{name, id, type, value, nullptr};
}

ManifestAttr attr_str(const char* name, uint32_t id, const char* value) {
    return ManifestAttr{name, id, AXML_STRING, 0, value};
}

ManifestAttr attr_bool(const char* name, uint32_t id, bool value) {
    return ManifestAttr{name, id, AXML_BOOLEAN, value ? -1 : 0, nullptr};
}

// The permission names in order, without repeats; their count.
int list_permissions(const ApkOptions* options) {
    int count = 0;
    auto add = [&](const char* prefix, const char* name) {
        char full[PERMISSION_SIZE];
        snprintf(full, sizeof full, "%s%s", prefix, name);
        for (int i = 0; i < count; i++)
            if (strcmp(permission_names[i], full) == 0) return;
        if (count == PERMISSION_ROWS) return;
        memcpy(permission_names[count++], full, sizeof full);
    };
    if (options->internet) add("", "android.permission.INTERNET");
    for (int i = 0; i < options->permission_count && i < APK_MAX_LIST; i++) {
        const char* name = options->permissions[i];
        add(strchr(name, '.') ? "" : "android.permission.", name);
    }
    return count;
}

}  // namespace

void apk_manifest_fill(ManifestTable* table, const ApkOptions* options) {
    const char* label = options->app_name;
    ManifestElement* e = apk_manifest_start(table, "manifest");
    apk_manifest_attr(e, attr_int("versionCode", 0x0101021b, AXML_INT_DEC, (int32_t)options->version_code));
    apk_manifest_attr(e, attr_str("versionName", 0x0101021c, options->version_name));
    apk_manifest_attr(e, attr_str("package", 0, options->package));

    e = apk_manifest_start(table, "uses-sdk");
    apk_manifest_attr(e, attr_int("minSdkVersion", 0x0101020c, AXML_INT_DEC, 26));
    apk_manifest_attr(e, attr_int("targetSdkVersion", 0x01010270, AXML_INT_DEC, 34));
    apk_manifest_end(table, "uses-sdk");

    e = apk_manifest_start(table, "uses-feature");
    apk_manifest_attr(e, attr_int("glEsVersion", 0x01010281, AXML_INT_HEX, 0x30000));
    apk_manifest_attr(e, attr_bool("required", 0x0101028e, false));
    apk_manifest_end(table, "uses-feature");

    int permissions = list_permissions(options);
    for (int i = 0; i < permissions; i++) {
        e = apk_manifest_start(table, "uses-permission");
        apk_manifest_attr(e, attr_str("name", 0x01010003, permission_names[i]));
        apk_manifest_end(table, "uses-permission");
    }

    e = apk_manifest_start(table, "application");
    apk_manifest_attr(e, attr_str("label", 0x01010001, label));
    apk_manifest_attr(e, attr_int("icon", 0x01010002, AXML_REFERENCE, (int32_t)APK_ICON_RESOURCE));
    apk_manifest_attr(e, attr_bool("hasCode", 0x0101000c, false));
    if (options->debuggable) apk_manifest_attr(e, attr_bool("debuggable", 0x0101000f, true));
    apk_manifest_attr(e, attr_bool("extractNativeLibs", 0x010104ea, true));

    const char* o = options->orientation ? options->orientation : "";
    int32_t orientation = strcmp(o, "landscape") == 0 ? 6 : strcmp(o, "portrait") == 0 ? 7 : -1;
    e = apk_manifest_start(table, "activity");
    apk_manifest_attr(e, attr_int("theme", 0x01010000, AXML_REFERENCE, 0x01030007));
    apk_manifest_attr(e, attr_str("label", 0x01010001, label));
    apk_manifest_attr(e, attr_str("name", 0x01010003, "android.app.NativeActivity"));
    apk_manifest_attr(e, attr_bool("exported", 0x01010010, true));
    apk_manifest_attr(e, attr_int("launchMode", 0x0101001d, AXML_INT_DEC, 2));
    apk_manifest_attr(e, attr_int("screenOrientation", 0x0101001e, AXML_INT_DEC, orientation));
    apk_manifest_attr(e, attr_int("configChanges", 0x0101001f, AXML_INT_HEX, 0x40007ffc));

    e = apk_manifest_start(table, "meta-data");
    apk_manifest_attr(e, attr_str("name", 0x01010003, "android.app.lib_name"));
    apk_manifest_attr(e, attr_str("value", 0x01010024, "main"));
    apk_manifest_end(table, "meta-data");

    apk_manifest_start(table, "intent-filter");
    e = apk_manifest_start(table, "action");
    apk_manifest_attr(e, attr_str("name", 0x01010003, "android.intent.action.MAIN"));
    apk_manifest_end(table, "action");
    e = apk_manifest_start(table, "category");
    apk_manifest_attr(e, attr_str("name", 0x01010003, "android.intent.category.LAUNCHER"));
    apk_manifest_end(table, "category");
    apk_manifest_end(table, "intent-filter");
    apk_manifest_end(table, "activity");
    apk_manifest_end(table, "application");
    apk_manifest_end(table, "manifest");
}
