// The one diagnostics reporter: every problem found in a source is reported
// here, as text with a source excerpt on standard error or through the
// callback that --json and the language server install. It also keeps the
// source registry, the warnings already shown and the --dbg step log.
#pragma once
#include <cstdint>

typedef int32_t Severity;   // 1 error, 0 warning

typedef void (*DiagnosticCallback)(Severity severity, const char* kind, const char* file, int32_t line,
                                   int32_t column, const char* message, void* user_data);

void diag_report(Severity severity, const char* kind, const char* file, int32_t line, int32_t column,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));
void diag_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Holding back: from diag_hold on, reports and info lines are kept, in order,
// instead of shown, until diag_hold_end hands them over; the caller then shows
// them as they would have been shown (held again while an outer hold lasts),
// or drops them. Holds nest.
struct HeldReports;
void diag_hold();
HeldReports* diag_hold_end();
// Both free the reports (null is ignored).
void diag_show_held(HeldReports* held);
void diag_drop_held(HeldReports* held);
void diag_set_verbose(int32_t flag);
int32_t diag_verbose();
void diag_set_callback(DiagnosticCallback callback, void* user_data);
void diag_register_source(const char* name, const char* text);
// The same for a text the caller gives up (allocated with malloc): the
// registry keeps it until diag_reset, and the answer is the text to read from
// then on (the earlier one when the name is known already; `text` is freed).
const char* diag_adopt_source(const char* name, char* text);
uint64_t diag_source_count();
const char* diag_source_name(uint64_t index);
const char* diag_source_text(const char* name);
void diag_set_main_file(const char* path);
const char* diag_main_file();
uint32_t diag_warning_count();
void diag_reset();
int32_t diag_find_column(const char* file, int32_t line, int32_t start_column, const char* word);
bool diag_use_colour();
