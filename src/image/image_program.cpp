// A finished build as the writers take it: the parts of the build record
// every target hands over the same way.
#include "image/image.h"

#include "codegen/build_record.h"

ImageProgram image_program_of(const BuildRecord* record, uint64_t entry_offset, ImageResolveFn resolve,
                              void* context) {
    ImageProgram program{};
    program.code = &record->code;
    program.data = &record->data;
    program.imports = &record->imports;
    program.function_names = record->func_names;
    program.function_offsets = record->func_entry;
    program.function_reached = record->func_reached;
    program.function_count = record->func_count;
    program.lines = &record->lines;
    program.entry_offset = entry_offset;
    program.resolve = resolve;
    program.context = context;
    program.main_source = record->main_source;
    program.image_base = record->image_base;
    program.stack_size = record->stack_size;
    return program;
}
