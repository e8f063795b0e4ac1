// The module table: exact, case-sensitive lookup by file name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/modules.h"
#include "runtime/embedded.h"

// EXPECT_EQ on two char pointers compares addresses, so the lookup must hand back the table's own
// text, not a copy of it.
TEST(Modules, EveryEmbeddedModuleIsFoundByItsExactName) {
    for (int i = 0; i < embedded_module_count; i++) {
        const EmbeddedText& m = embedded_modules[i];
        EXPECT_EQ(builtin_module_text(m.name), m.text) << m.name;
        std::string upper = m.name;
        for (char& c : upper) c = (char)toupper((unsigned char)c);
        // Passes only while no embedded name is already all upper case, since such a name would
        // equal its own upper-case form.
        EXPECT_EQ(builtin_module_text(upper.c_str()), nullptr) << upper;
        EXPECT_EQ(builtin_module_text(("lib/" + std::string(m.name)).c_str()), nullptr) << m.name;
    }
}

// Near misses of plausible names: no extension, a directory in front, a trailing blank, a
// shortened extension. The expected answer is worked out from the table itself, so the test holds
// whatever modules are embedded.
TEST(Modules, UnknownNamesGiveNull) {
    const char* names[] = {"", "nothing.cvh", "text", "sub/text.cvh", "./text.cvh", "text.cvh ", "text.cv"};
    for (const char* name : names) {
        const char* text = builtin_module_text(name);
        // A real module would have to be among the embedded ones.
        bool embedded = false;
        for (int i = 0; i < embedded_module_count; i++)
            if (std::string(embedded_modules[i].name) == name) embedded = true;
        EXPECT_EQ(text != nullptr, embedded) << name;
    }
    EXPECT_EQ(builtin_module_text(nullptr), nullptr);
}

TEST(Modules, TheLibraryModulesAreThereAndMathlibIsTheRuntimesOwnText) {
    for (const char* name : {"collections.cvh", "encoding.cvh", "hash.cvh", "random.cvh", "standard.cvh", "testing.cvh",
                             "text.cvh", "time.cvh", "threads.cvh", "net.cvh", "frame.cvh", "vur.cvh"}) {
        const char* text = builtin_module_text(name);
        ASSERT_NE(text, nullptr) << name;
        EXPECT_EQ(strncmp(text, "// ", 3), 0) << name;
    }
    // Again a comparison of addresses: the module and the runtime must share one text, not two
    // equal ones.
    EXPECT_EQ(builtin_module_text("mathlib.cvh"), embedded_mathlib);
    // Strictly rising strcmp order rules out duplicate names as well as unsorted ones. The loop
    // starts at 1 because an entry is compared with the one before it.
    for (int i = 1; i < embedded_module_count; i++)
        EXPECT_LT(strcmp(embedded_modules[i - 1].name, embedded_modules[i].name), 0) << embedded_modules[i].name;
}
