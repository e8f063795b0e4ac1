// The process-wide build settings and the report of the last program build.
#include <cstdio>
#include <cstring>

#include "codegen/backend.h"

// Holds the build settings as plain globals written through setters, and one static report filled
// as a build proceeds. backend_report_sizes and backend_report_error write separate fields of it,
// and callers read it through the pointer from backend_build_report. backend_clear_report has to
// run between builds, or the previous error would still block new ones.
uint8_t backend_freestanding = 0;
uint64_t backend_base = 0x100000;
uint64_t backend_stack = 0x10000;
uint8_t backend_release = 0;
uint8_t backend_unchecked = 0;
const char* backend_main_source = nullptr;
uint8_t backend_target_32bit = 0;
uint8_t backend_target_arm64 = 0;
uint8_t backend_target_android = 0;

static BuildReport build_report;
static bool report_has_error;

void backend_set_freestanding_layout(uint8_t flag, uint64_t base, uint64_t stack) {
    backend_freestanding = flag;
    backend_base = base ? base : 0x100000;
    // Rounds the stack up to a multiple of 16: 100 becomes 112, 4096 stays as it is. Zero selects
    // the default.
    backend_stack = stack ? (stack + 15) / 16 * 16 : 0x10000;
}

void backend_set_release(uint8_t flag) { backend_release = flag; }
void backend_set_unchecked(uint8_t flag) { backend_unchecked = flag; }
void backend_set_main_source_path(const char* path) { backend_main_source = path; }
void backend_set_target_32bit(uint8_t flag) { backend_target_32bit = flag; }
void backend_set_target_arm64(uint8_t flag) { backend_target_arm64 = flag; }
void backend_set_target_android(uint8_t flag) { backend_target_android = flag; }
BuildReport* backend_build_report() { return &build_report; }

void backend_report_sizes(uint64_t code_bytes, uint64_t data_bytes, uint64_t function_count, const uint8_t* reached,
                          int64_t import_count) {
    build_report.code_bytes = code_bytes;
    build_report.data_bytes = data_bytes;
    build_report.function_count = (int32_t)function_count;
    int32_t count = 0;
    for (uint64_t i = 0; i < function_count; i++) count += reached[i] ? 1 : 0;
    build_report.reached_count = count;
    build_report.import_count = (int32_t)import_count;
}

void backend_report_error(const char* file, int32_t line, int32_t column, const char* message) {
    // The first error wins; later ones are dropped until backend_clear_report resets the flag.
    if (report_has_error) return;
    report_has_error = true;
    build_report.error_file = file;
    build_report.error_line = line;
    build_report.error_column = column;
    // The message is copied, cut to fit the buffer, while error_file above keeps only the caller's
    // pointer.
    snprintf(build_report.error_message, sizeof build_report.error_message, "%s", message);
}

void backend_clear_report() {
    build_report = BuildReport{};
    report_has_error = false;
}
