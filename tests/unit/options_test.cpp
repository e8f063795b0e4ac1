/*
 * Checks how the driver turns a user's choices into build settings: the output file's name, an
 * APK's default name and package, the record behind a target name, and the library search folders.
 * The first three tests run tables of inputs on freshly zeroed option structs, so one row can't
 * affect the next. The folder tests share one process-wide list that grows as they run, so each
 * notes the count first and checks just the entries added after it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/program_builder.h"
#include "driver/driver.h"
#include "front/libdirs.h"

// A given output is kept, apart from the ending its target wants: prog.EXE still gets .exe because
// the match is case-sensitive, and libx.so stays as it is for android. Without one, the input
// loses its folders and its last extension, so dir/my.game.cv becomes my.game.apk; an empty rest
// gives a.out.
TEST(OutputName, DerivedFromInputAndTarget) {
    struct Row { const char* input; const char* output; const char* target; const char* want; } rows[] = {
        {"src/game.cv", nullptr, "linux64", "game"},
        {"x", nullptr, "linux64", "x"},
        {".cv", nullptr, "linux64", "a.out"},
        {"a\\b\\win.cv", nullptr, "linux64", "win"},
        {"src/game.cv", nullptr, "windows64", "game.exe"},
        {"p.cv", "prog.exe", "windows32", "prog.exe"},
        {"p.cv", "prog.EXE", "windows64", "prog.EXE.exe"},
        {"p.cv", ".exe", "windows64", ".exe"},
        {"p.cv", "app", "android", "app.apk"},
        {"p.cv", "libx.so", "android", "libx.so"},
        {"p.cv", ".apk", "android", ".apk"},
        {"dir/my.game.cv", nullptr, "android", "my.game.apk"},
        {"p.cv", "out.bin", "freestanding-x64", "out.bin"},
    };
    for (const Row& r : rows) {
        BuildOptions o{};
        o.input = r.input;
        o.output = r.output;
        ASSERT_EQ(parse_target(&o, r.target), 0);
        char* name = compile_output_name(&o);
        EXPECT_STREQ(name, r.want) << r.input << " for " << r.target;
        // The name is heap memory that the caller owns.
        free(name);
    }
}

// The app name is the file's name up to its first dot, so Tool.v2.apk gives Tool. The package's
// last part is that name in lower case with other characters turned into underscores, and an x in
// front when it would not start with a letter.
TEST(ApkDefaults, NameAndPackageFromOutput) {
    struct Row { const char* output; const char* app; const char* package; } rows[] = {
        {"games/Space Race.apk", "Space Race", "org.corvane.space_race"},
        {"9lives.apk", "9lives", "org.corvane.x9lives"},
        {"-dash.apk", "-dash", "org.corvane.x_dash"},
        {".hidden.apk", "", "org.corvane.app"},
        {"a\\b\\Tool.v2.apk", "Tool", "org.corvane.tool"},
    };
    for (const Row& r : rows) {
        ApkOptions apk{};
        char package[256], name[128];
        apk_apply_defaults(&apk, r.output, package, sizeof package, name, sizeof name);
        EXPECT_STREQ(apk.app_name, r.app);
        EXPECT_STREQ(apk.package, r.package);
        EXPECT_STREQ(apk.version_name, "1.0");
        EXPECT_EQ(apk.version_code, 1u);
        EXPECT_STREQ(apk.orientation, "any");
    }
    // Fields already set are left alone; defaults fill only the empty ones.
    ApkOptions given{};
    given.app_name = "Mine";
    given.version_code = 7;
    char package[256], name[128];
    apk_apply_defaults(&given, "x.cv", package, sizeof package, name, sizeof name);
    EXPECT_STREQ(given.app_name, "Mine");
    EXPECT_EQ(given.version_code, 7u);
}

TEST(Targets, EveryNamePicksARecordWithItsFacts) {
    // The flags stand for Windows, 32-bit, freestanding, ARM64 and Android; each is compared with
    // the record's own field below.
    struct Row { const char* name; int w, b32, fs, a64, droid; } rows[] = {
        {"linux64", 0, 0, 0, 0, 0}, {"linux", 0, 0, 0, 0, 0}, {"windows64", 1, 0, 0, 0, 0},
        {"windows", 1, 0, 0, 0, 0}, {"linux32", 0, 1, 0, 0, 0}, {"windows32", 1, 1, 0, 0, 0},
        {"freestanding-x64", 0, 0, 1, 0, 0}, {"freestanding64", 0, 0, 1, 0, 0},
        {"freestanding-32", 0, 1, 1, 0, 0}, {"freestanding32", 0, 1, 1, 0, 0},
        {"linux-arm64", 0, 0, 0, 1, 0}, {"linuxarm64", 0, 0, 0, 1, 0}, {"arm64", 0, 0, 0, 1, 0},
        {"aarch64", 0, 0, 0, 1, 0}, {"android", 0, 0, 0, 1, 1}, {"android-arm64", 0, 0, 0, 1, 1},
#if defined(CORVC_HOST_ARM64)
        {"native", 0, 0, 0, 1, 0},
#else
        {"native", 0, 1, 0, 0, 0},
#endif
    };
    for (const Row& r : rows) {
        BuildOptions o{};
        ASSERT_EQ(parse_target(&o, r.name), 0) << r.name;
        const DriverTarget* t = o.target;
        ASSERT_NE(t, nullptr) << r.name;
        EXPECT_EQ(t->os_kind == TARGET_KIND_WINDOWS, r.w != 0) << r.name;
        EXPECT_EQ(t->pointer_bits, r.b32 ? 32 : 64) << r.name;
        EXPECT_EQ(t->os_kind == TARGET_KIND_FREESTANDING, r.fs != 0) << r.name;
        EXPECT_EQ(t->cpu == TARGET_CPU_ARM64, r.a64 != 0) << r.name;
        EXPECT_EQ(t->image == TARGET_IMAGE_ANDROID, r.droid != 0) << r.name;
        // The back end agrees with the facts.
        ASSERT_NE(t->hooks, nullptr) << r.name;
        EXPECT_EQ(t->hooks->pointer_bits, t->pointer_bits) << r.name;
        EXPECT_EQ(t->hooks->arm64 != 0, t->cpu == TARGET_CPU_ARM64) << r.name;
        // The lookup must return the very same record, not an equal one. The name native is left
        // out because only parse_target knows it.
        if (strcmp(r.name, "native") != 0) {
            EXPECT_EQ(driver_find_target(r.name), t) << r.name;
        }
    }
    EXPECT_EQ(driver_find_target("native"), nullptr);   // parse_target's own name for the host's target
    EXPECT_EQ(driver_find_target(""), nullptr);
    BuildOptions o{};
    ASSERT_EQ(parse_target(&o, "linux64"), 0);
    const DriverTarget* before = o.target;
    // An unknown name returns 1 and keeps the target chosen before.
    EXPECT_EQ(parse_target(&o, "linux65"), 1);
    EXPECT_EQ(o.target, before);
}

TEST(LibDirs, DuplicatesAndEmptyNamesAreIgnored) {
    size_t before = lib_dir_count();
    add_lib_dir("/tmp/corvc-unit-lib-a");
    add_lib_dir("/tmp/corvc-unit-lib-a");
    add_lib_dir("");
    add_lib_dir(nullptr);
    add_lib_dir("/tmp/corvc-unit-lib-b");
    // Of five calls two add an entry: the repeat, the empty name and the null are skipped.
    ASSERT_EQ(lib_dir_count(), before + 2);
    EXPECT_STREQ(lib_dir_at(before), "/tmp/corvc-unit-lib-a");
    EXPECT_STREQ(lib_dir_at(before + 1), "/tmp/corvc-unit-lib-b");
    EXPECT_EQ(lib_dir_at(before + 2), nullptr);
}

TEST(LibDirs, EnvironmentPiecesInOrder) {
    size_t before = lib_dir_count();
    // The doubled and the trailing colon make empty pieces, which add nothing.
    setenv("CORVC_LIB", "/tmp/corvc-env-a::/tmp/corvc-env-b:", 1);
    add_env_lib_dirs();
    unsetenv("CORVC_LIB");
    ASSERT_EQ(lib_dir_count(), before + 2);
    EXPECT_STREQ(lib_dir_at(before), "/tmp/corvc-env-a");
    EXPECT_STREQ(lib_dir_at(before + 1), "/tmp/corvc-env-b");
}

TEST(LibDirs, ExecutableFolders) {
    size_t before = lib_dir_count();
    add_exe_lib_dirs();
    ASSERT_EQ(lib_dir_count(), before + 2);
    std::string a = lib_dir_at(before), b = lib_dir_at(before + 1);
    // The second folder is the first one's parent with /../lib added.
    EXPECT_EQ(a.substr(a.size() - 4), "/lib");
    EXPECT_EQ(b, a.substr(0, a.size() - 4) + "/../lib");
}
