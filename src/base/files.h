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
// An output file that never leaves a half-written file behind: it is written
// to a new file of a name of its own beside the old one, which it replaces
// only once it is complete, so a failed build (a full disk) leaves the old
// file as it was and two builds into one name never mix their bytes. An
// output that is not a regular file (/dev/null, a pipe) is written in place.
struct OutputFile {
    FILE* file;
    char* path;        // owned: where the file goes (a symbolic link's target)
    char* temp_path;   // owned: the new file beside it; null when written in place
};
// The mode of a new output that has no old file to take its mode from: 0666
// less the umask, as a file is usually made.
constexpr uint32_t OUTPUT_MODE_PLAIN = 0;
// Opens path for writing ("wb"). The new file gets the mode of the file it
// replaces, else mode (OUTPUT_MODE_PLAIN, or an exact mode such as 0755 for
// executables). False when it cannot be made.
bool output_open(OutputFile* out, const char* path, uint32_t mode);
// Closes the file and, when ok is set and the close succeeds, puts the new
// file in place; otherwise removes it and leaves the old file untouched.
// True when the output is complete and in place.
bool output_close(OutputFile* out, bool ok);
// Writes bytes to path as a whole, through an OutputFile. False on any failure,
// with the old file left as it was.
bool write_whole_file(const char* path, const void* bytes, size_t length);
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
