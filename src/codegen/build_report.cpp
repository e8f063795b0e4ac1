// The report of the last program build.
#include <cstdio>
#include <cstring>

#include "codegen/backend.h"

// backend_build_report hands out the address of this one static record, so a caller's pointer
// stays good and sees each later change.
static BuildReport build_report;
// Stays set from the first error until backend_clear_report, which has to run before the next
// build's first error can be recorded.
static bool report_has_error;

BuildReport* backend_build_report() { return &build_report; }

void backend_report_sizes(uint64_t code_bytes, uint64_t data_bytes, uint64_t function_count, const uint8_t* reached,
                          int64_t import_count) {
    build_report.code_bytes = code_bytes;
    build_report.data_bytes = data_bytes;
    build_report.function_count = (int32_t)function_count;
    int32_t count = 0;
    // reached needs function_count entries; any nonzero byte counts once, so 1, 0, 2 gives 2.
    for (uint64_t i = 0; i < function_count; i++) count += reached[i] ? 1 : 0;
    build_report.reached_count = count;
    build_report.import_count = (int32_t)import_count;
}

void backend_report_error(const char* file, int32_t line, int32_t column, const char* message) {
    if (report_has_error) return;
    report_has_error = true;
    build_report.error_file = file;
    build_report.error_line = line;
    build_report.error_column = column;
    // Going through "%s" keeps percent signs in the message literal, and snprintf cuts a long one
    // to fit.
    snprintf(build_report.error_message, sizeof build_report.error_message, "%s", message);
}

void backend_clear_report() {
    build_report = BuildReport{};
    report_has_error = false;
}
