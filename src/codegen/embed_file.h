// embed("path"): the bytes of a file, read at compile time, placed in the data
// section as the value of a str. Every tree tier places them the same way;
// only the loading of the address and the length is the target's own.
#pragma once
#include <cstdint>

#include "base/bytebuf.h"
#include "front/ast.h"

// The path the call names; "" when its argument is not a string literal.
const char* embed_path(const ExprNode* call);

// Appends the file's bytes to the data at a multiple of 8, with a NUL byte
// after them; their offset and count. False, and nothing appended, when the
// file cannot be opened. Reads to the end, whether or not the file can seek.
bool embed_file_data(ByteBuf* data, const char* path, uint64_t* offset, uint64_t* count);
