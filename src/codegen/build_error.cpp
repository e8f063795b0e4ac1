// The first error of a build, recorded on the shared build record.
#include "codegen/build_record.h"

void build_record_error(BuildRecord* gen, const char* no_line_prefix, int32_t line, int32_t column,
                        const char* format, va_list args) {
    gen_record_error(&gen->failed, gen->error_text, sizeof gen->error_text, no_line_prefix, gen->cur_file, line,
                     column, format, args);
}
