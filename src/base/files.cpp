// Reading sources and writing whole files.
#include "base/files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/memory.h"

char* read_file(const char* path, size_t* length) {
    FILE* in = fopen(path, "rb");
    if (!in) return nullptr;
    // Room for the whole file when its size is known (a program of many small
    // files then costs no 64 KiB buffer apiece), and the NUL; a file that grows
    // meanwhile, or one of no known size, makes the buffer double as needed.
    size_t capacity = 65536, used = 0;
    struct stat st;
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        (unsigned long long)st.st_size < SIZE_MAX / 2 - 4096)
        capacity = (size_t)st.st_size + 4096 + 1;
    char* text = (char*)xmalloc(capacity);
    for (;;) {
        if (capacity - used <= 4096) {
            if (capacity > SIZE_MAX / 2) out_of_memory(SIZE_MAX);
            capacity *= 2;
            text = (char*)xrealloc(text, capacity);
        }
        size_t got = fread(text + used, 1, capacity - used - 1, in);
        if (got == 0) break;
        used += got;
    }
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) {
        free(text);
        return nullptr;
    }
    text[used] = 0;
    if (length) *length = used;
    return text;
}

char* read_source(const char* path, char* msg, size_t msg_size) {
    size_t length = 0;
    char* text = read_file(path, &length);
    if (!text) {
        snprintf(msg, msg_size, "cannot open '%s'", path);
        return nullptr;
    }
    const char* nul = (const char*)memchr(text, 0, length);
    if (nul) {
        int line = 1, column = 1;
        for (const char* p = text; p < nul; p++) {
            if (*p == '\n') {
                line++;
                column = 1;
            } else {
                column++;
            }
        }
        snprintf(msg, msg_size, "'%s' holds a NUL byte at line %d, column %d -- a source file must be text", path,
                 line, column);
        free(text);
        return nullptr;
    }
    return text;
}

bool output_open(OutputFile* out, const char* path, uint32_t mode) {
    *out = OutputFile{};
    struct stat st;
    bool exists = stat(path, &st) == 0;
    struct stat link;
    bool dangling = !exists && lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
    if ((exists && !S_ISREG(st.st_mode)) || dangling) {
        // A device, a pipe, or a link to nothing yet: written in place as
        // ever (a link to nothing makes its target).
        out->file = fopen(path, "wb");
        if (!out->file) return false;
        out->path = xstrdup(path);
        return true;
    }
    // The new file goes beside the file that a symbolic link names, so that
    // the link keeps pointing at the output.
    char* real = exists ? realpath(path, nullptr) : nullptr;
    out->path = real ? xstrdup(real) : xstrdup(path);
    free(real);
    static const char suffix[] = ".corvc-new-XXXXXX";
    size_t length = strlen(out->path);
    out->temp_path = (char*)xmalloc(length + sizeof suffix);
    memcpy(out->temp_path, out->path, length);
    memcpy(out->temp_path + length, suffix, sizeof suffix);
    int fd = mkstemp(out->temp_path);   // mode 0600 whatever the umask; set below
    if (fd < 0) {
        free(out->temp_path);
        free(out->path);
        *out = OutputFile{};
        return false;
    }
    mode_t want;
    if (exists) {
        want = st.st_mode & 07777;
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only the owner or root may give a file away; the new file then
            // stays the writing user's.
        }
    } else if (mode == OUTPUT_MODE_PLAIN) {
        mode_t mask = umask(0);
        umask(mask);
        want = 0666 & ~mask;
    } else {
        want = (mode_t)mode;
    }
    out->file = fchmod(fd, want) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!out->file) {
        close(fd);
        unlink(out->temp_path);
        free(out->temp_path);
        free(out->path);
        *out = OutputFile{};
        return false;
    }
    return true;
}

bool output_close(OutputFile* out, bool ok) {
    ok = fflush(out->file) == 0 && ok;
    ok = fclose(out->file) == 0 && ok;
    if (out->temp_path) {
        ok = ok && rename(out->temp_path, out->path) == 0;
        if (!ok) unlink(out->temp_path);
    }
    free(out->temp_path);
    free(out->path);
    *out = OutputFile{};
    return ok;
}

bool write_whole_file(const char* path, const void* bytes, size_t length) {
    OutputFile out;
    if (!output_open(&out, path, OUTPUT_MODE_PLAIN)) return false;
    bool ok = length == 0 || fwrite(bytes, 1, length, out.file) == length;
    return output_close(&out, ok);
}

long file_size(const char* path) {
    FILE* in = fopen(path, "rb");
    if (!in) return -1;
    long size = fseek(in, 0, SEEK_END) == 0 ? ftell(in) : -1;
    fclose(in);
    return size;
}

bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void file_out_bytes(FileOut* out, const void* bytes, uint64_t count) {
    if (!out->ok || !count) return;
    if (count > SIZE_MAX || fwrite(bytes, 1, (size_t)count, out->file) != count) {
        out->ok = false;
        return;
    }
    out->position += count;
}

void file_out_pad_to(FileOut* out, uint64_t position) {
    static const uint8_t zeros[4096] = {};
    while (out->ok && out->position < position) {
        uint64_t n = position - out->position < sizeof zeros ? position - out->position : sizeof zeros;
        file_out_bytes(out, zeros, n);
    }
}
