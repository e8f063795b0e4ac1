// The checker tests' common ground: a fresh checker and declaration list for
// each test, on a 64-bit Linux target, with every report collected.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "check/layout.h"
#include "driver/driver.h"

struct CheckReport {
    Severity severity;
    std::string kind, file, message;
    int line, column;
};

inline void collect_check_report(Severity severity, const char* kind, const char* file, int32_t line,
                                 int32_t column, const char* message, void* data) {
    ((std::vector<CheckReport>*)data)->push_back({severity, kind, file ? file : "", message, line, column});
}

class CheckerTest : public testing::Test {
protected:
    Checker checker = {};
    DeclList decls = {};
    std::vector<CheckReport> reports;

    void SetUp() override {
        reports.clear();
        diag_reset();
        diag_set_callback(collect_check_report, &reports);
        checker_init(&checker);
        decl_list_init(&decls);
        layout_cache_reset();
    }
    void TearDown() override {
        checker_free(&checker);
        decl_list_free(&decls);
        diag_set_callback(nullptr, nullptr);
        diag_reset();
        layout_cache_reset();
    }
};
