// Reading sources and writing whole files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The whole file as an owned NUL-terminated text (NUL bytes inside are kept and
// counted in *length), or null when it cannot be opened or read.
char* read_file(const char* path, size_t* length = nullptr);
// A source file: like read_file, but a text holding a NUL byte is refused. On
// failure returns null with a one-line message (without "corvc: ") in msg.
char* read_source(const char* path, char* msg, size_t msg_size);
// Writes bytes to path as a whole: every write and the close are checked, and a
// partial file is removed. False on any failure.
bool write_whole_file(const char* path, const void* bytes, size_t length);
// Removes what a failed write left at path, if it is a regular file (a device
// such as /dev/full is never removed).
void remove_partial_file(const char* path);
// An output file written front to back, and how far it has got; the first
// failed write clears ok and the later ones do nothing.
struct FileOut {
    FILE* file;
    uint64_t position;
    bool ok;
};
void file_out_bytes(FileOut* out, const void* bytes, uint64_t count);
// Zero bytes up to position (nothing when the file is already there).
void file_out_pad_to(FileOut* out, uint64_t position);
// The file's size in bytes, or -1 when it cannot be opened.
long file_size(const char* path);
// True when both paths name the same existing file.
bool same_file(const char* a, const char* b);
