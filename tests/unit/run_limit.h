// Programs and tools that unit tests start through the shell run under a time
// limit: a generated program that never ends (a wrong loop end, a jump to
// itself) is ended by coreutils' timeout, with every process it started, and
// the test fails saying so instead of holding its shard until CTest gives up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/wait.h>

// Seconds one command may run: room for a 32-bit program under qemu-i386 on a
// small, busy machine; no command of the unit tests comes near it.
constexpr int RUN_LIMIT_SECONDS = 60;

// The text in single quotes for sh.
inline std::string run_limit_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The command run by sh under the time limit (SIGTERM at the limit, SIGKILL
// five seconds later), for system or popen; its exit status is the command's.
// Its standard input is /dev/null unless the caller adds a redirection: timeout
// runs it in a process group of its own, which may not read a terminal.
inline std::string run_limited(const std::string& command) {
    return "timeout -k 5 " + std::to_string(RUN_LIMIT_SECONDS) + " sh -c " + run_limit_quote(command) + " </dev/null";
}

// Starts a clock for run_limit_check.
inline std::chrono::steady_clock::time_point run_limit_start() { return std::chrono::steady_clock::now(); }

// Fails the test when the command started at `started` was ended by the time
// limit (timeout's status 124, or 137 after SIGKILL, once the limit has
// passed); wait_status is what system or pclose returned.
inline void run_limit_check(int wait_status, std::chrono::steady_clock::time_point started,
                            const std::string& command) {
    if (!WIFEXITED(wait_status)) return;
    int code = WEXITSTATUS(wait_status);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if ((code == 124 || code == 137) && seconds.count() >= RUN_LIMIT_SECONDS)
        ADD_FAILURE() << "ran longer than " << RUN_LIMIT_SECONDS << " s and was ended: " << command;
}
