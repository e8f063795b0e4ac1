/*
 * Takes the path from an embed call's first argument and copies that file in 4096-byte chunks into
 * the data section.
 */
#include "codegen/embed_file.h"

#include <cstdio>

#include "codegen/gen_tables.h"

const char* embed_path(const ExprNode* call) {
    const ExprNode* path = call->arg_count ? call->args[0] : nullptr;
    return path && path->kind == EXPR_STRING && path->string_bytes ? (const char*)path->string_bytes : "";
}

bool embed_file_data(ByteBuf* data, const char* path, uint64_t* offset, uint64_t* count) {
    FILE* in = fopen(path, "rb");
    if (!in) return false;
    // Padding comes after the open, so a failed open leaves data unchanged, and before the offset
    // is taken, so the offset is the aligned one.
    data_pad8(data);
    *offset = data->length;
    *count = 0;
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        buf_append(data, chunk, got);
        *count += got;
    }
    fclose(in);
    // The NUL is not in count: an empty file gives count 0 and still adds one byte.
    static const uint8_t nul = 0;
    buf_append(data, &nul, 1);
    return true;
}
