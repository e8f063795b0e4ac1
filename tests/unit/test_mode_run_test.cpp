// The program that test mode builds, run by hand: its first argument picks the
// test, any other number ends it with status 3, and the generated runner takes
// test names of any length. The program is an x86-64 Linux one, started
// through popen (which works the same under qemu-user).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.h"
#include "run_limit.h"

namespace {

struct Outcome {
    std::string out;
    int status;
};

Outcome run(const std::string& command) {
    Outcome r{"", -1};
    auto started = run_limit_start();
    FILE* pipe = popen(run_limited(command).c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    int status = pclose(pipe);
    run_limit_check(status, started, command);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

TEST(TestModeProgram, PicksTheTestByNumberAndStopsWithThreeForAnyOther) {
    char folder[] = "/tmp/corvc-testmode-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string program = std::string(folder) + "/t.corvc-test";
    // Far more than the runner text's old fixed room of 96 bytes a test.
    std::string long_name = "test_" + std::string(3000, 'x');
    std::string text = "print_str(\"left out\")\n"
                       "fn test_zero()\n  print_str(\"zero\")\nendfn\n"
                       "fn test_one()\n  print_str(\"one\")\nendfn\n"
                       "fn " + long_name + "()\n  print_str(\"long\")\nendfn\n";

    BuildOptions o{};
    ASSERT_EQ(parse_target(&o, "linux64"), 0);
    o.input = "t.cv";
    o.source_text = text.c_str();
    o.output = program.c_str();
    o.quiet = 1;
    o.test_mode = 1;
    testing::internal::CaptureStderr();
    int status = compile(&o);
    std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0) << messages;
    ASSERT_EQ(o.test_count, 3);
    EXPECT_EQ(std::string(o.test_names[2]), long_name);
    for (int32_t i = 0; i < o.test_count; i++) free(o.test_names[i]);
    free(o.test_names);

    struct Case {
        const char* argument;
        const char* out;
        int status;
    } cases[] = {
        {"0", "zero\n", 0}, {"1", "one\n", 0}, {"2", "long\n", 0}, {"3", "", 3}, {"10", "", 3},
    };
    for (const Case& c : cases) {
        Outcome r = run("'" + program + "' " + c.argument + " 2>&1");
        EXPECT_EQ(r.out, c.out) << "argument " << c.argument;
        EXPECT_EQ(r.status, c.status) << "argument " << c.argument;
    }
    remove(program.c_str());
    rmdir(folder);
}
