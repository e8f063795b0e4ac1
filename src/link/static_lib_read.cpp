// Reading one static library's bytes: a single ELF object, or an ar archive
// (the common System V / GNU form) whose members are objects. An archive
// member's 60-byte header holds its name in bytes 0-15 and its decimal size
// in bytes 48-57; its bytes follow, padded to an even offset. "/" and
// "/SYM64/" are symbol tables (skipped), "//" holds the long names, and "/N"
// names the long name at offset N of that table.
#include <cstdio>
#include <cstring>

#include "link/static_lib.h"

static const char not_a_library[] = "'%s' isn't a static library (an ar archive, .a) or object file (.o)";
static const char damaged_because[] = "'%s' is damaged -- %s";

constexpr uint64_t AR_HEADER = 60;
constexpr size_t AR_LONGEST_NAME = 200;

// The decimal size in the header's 10 size bytes: digits, then only spaces.
static bool member_size(const uint8_t* field, uint64_t* size) {
    uint64_t value = 0;
    int digits = 0;
    int i = 0;
    for (; i < 10 && field[i] >= '0' && field[i] <= '9'; i++, digits++) value = value * 10 + (uint64_t)(field[i] - '0');
    for (; i < 10; i++)
        if (field[i] != ' ') return false;
    *size = value;
    return digits > 0;
}

// The header's 16 name bytes without the spaces after them equal text.
static bool raw_name_is(const uint8_t* header, const char* text) {
    size_t n = strlen(text);
    if (memcmp(header, text, n) != 0) return false;
    for (size_t i = n; i < 16; i++)
        if (header[i] != ' ') return false;
    return true;
}

struct LongNames {
    const uint8_t* bytes;   // null: no table yet
    uint64_t size;
};

// The member's name into name (room for AR_LONGEST_NAME + 1); false when it
// is a long name that the table does not hold.
static bool member_name(const uint8_t* header, const LongNames& long_names, char* name) {
    size_t n = 0;
    if (header[0] == '/' && header[1] >= '0' && header[1] <= '9') {
        uint64_t offset = 0;
        for (int i = 1; i < 16 && header[i] >= '0' && header[i] <= '9'; i++) {
            offset = offset * 10 + (uint64_t)(header[i] - '0');
            if (offset > long_names.size) break;   // past the table however it goes on
        }
        if (!long_names.bytes || offset >= long_names.size) return false;
        const uint8_t* text = long_names.bytes + offset;
        uint64_t room = long_names.size - offset;
        while (n < AR_LONGEST_NAME && n < room && text[n] && text[n] != '\n' && text[n] != '/') {
            name[n] = (char)text[n];
            n++;
        }
    } else {
        while (n < 16 && header[n] != '/' && header[n] != ' ') {
            name[n] = (char)header[n];
            n++;
        }
    }
    name[n] = 0;
    return true;
}

static void read_archive(BuildRecord* gen, StaticLink* link, const char* path, const uint8_t* bytes, uint64_t size,
                         int32_t line, int32_t column) {
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    LongNames long_names{nullptr, 0};
    uint64_t at = 8;
    while (at <= size && size - at >= AR_HEADER) {
        const uint8_t* header = bytes + at;
        bool long_name_table = raw_name_is(header, "//");
        bool symbol_table = (header[0] == '/' && header[1] == ' ') || raw_name_is(header, "/SYM64/");
        char name[AR_LONGEST_NAME + 1];
        char why[300];
        if (long_name_table || symbol_table) {
            memcpy(name, header, 16);
            size_t n = 16;
            while (n > 0 && name[n - 1] == ' ') n--;
            name[n] = 0;
        } else if (!member_name(header, long_names, name)) {
            snprintf(why, sizeof why, "the long name of its member at byte %llu isn't in its long-name table",
                     (unsigned long long)at);
            link_error(gen, line, column, damaged_because, path, why);
            return;
        }
        uint64_t data_size;
        if (!member_size(header + 48, &data_size)) {
            snprintf(why, sizeof why, "its member '%s' at byte %llu has no size", name, (unsigned long long)at);
            link_error(gen, line, column, damaged_because, path, why);
            return;
        }
        uint64_t data = at + AR_HEADER;
        if (data_size > size - data) {
            snprintf(why, sizeof why, "its member '%s' at byte %llu runs past the end of the file", name,
                     (unsigned long long)at);
            link_error(gen, line, column, damaged_because, path, why);
            return;
        }
        if (long_name_table) {
            long_names = LongNames{bytes + data, data_size};
        } else if (!symbol_table) {
            char display[600];
            snprintf(display, sizeof display, "%s(%s)", base, name);
            if (!elf_obj_register(gen, link, display, bytes + data, data_size, line, column)) return;
        }
        at = data + data_size;
        at += at & 1;
    }
}

void ar_read_library(BuildRecord* gen, StaticLink* link, const char* path, const uint8_t* bytes, uint64_t size,
                     int32_t line, int32_t column) {
    bool elf = size >= 4 && memcmp(bytes, "\x7F" "ELF", 4) == 0;
    bool archive = size >= 8 && memcmp(bytes, "!<arch>\n", 8) == 0;
    if (elf)
        elf_obj_register(gen, link, path, bytes, size, line, column);
    else if (archive)
        read_archive(gen, link, path, bytes, size, line, column);
    else
        link_error(gen, line, column, not_a_library, path);
}
