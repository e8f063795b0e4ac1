// What the x86-32 back end's tests share: objdump's reading of 32-bit code,
// and spelling instructions the way it prints them (-M intel).
//
// objdump is a host tool: the 32-bit and ARM64 builds of the tests run under
// qemu-user and start it through popen all the same.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "x86/x86.h"

namespace x86test {

inline const char* const reg32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
inline const char* const reg16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
inline const char* const reg8[] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
inline const char* const cc_names[] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                       "s", "ns", "p", "np", "l", "ge", "le", "g"};

inline std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

inline std::string hex(uint64_t value) { return fmt("0x%llx", (unsigned long long)value); }

// The bytes as "8B 45 08".
inline std::string byte_text(const uint8_t* bytes, uint64_t count) {
    std::string out;
    for (uint64_t i = 0; i < count; i++) out += fmt(i ? " %02X" : "%02X", bytes[i]);
    return out;
}

struct Insn {
    uint64_t offset;
    uint64_t length;
    std::string text;   // blanks collapsed
};

inline bool is_hex_byte(const std::string& word) {
    return word.size() == 2 && isxdigit((unsigned char)word[0]) && isxdigit((unsigned char)word[1]);
}

inline std::string collapse(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// objdump's reading of the bytes as 32-bit code at address 0: each
// instruction's offset, length and text. Fails the test when objdump cannot
// be run.
inline std::vector<Insn> disassemble(const uint8_t* bytes, uint64_t count) {
    std::vector<Insn> out;
    char path[] = "/tmp/corvc-x86dis-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    EXPECT_EQ(write(fd, bytes, (size_t)count), (ssize_t)count);
    close(fd);
    std::string command = std::string("objdump -D -z -b binary -m i386 -M intel ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return out;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // "   5:\t0f b6 45 00          \tmovzx  eax,BYTE PTR [ebp+0x0]", and
        // continuation lines "  30:\t00 00 00 " with the rest of the bytes.
        size_t colon = s.find(":\t");
        if (colon == std::string::npos) continue;
        std::string offset_text = s.substr(0, colon);
        size_t first = offset_text.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        offset_text = offset_text.substr(first);
        if (offset_text.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        std::string rest = s.substr(colon + 2);
        size_t tab = rest.find('\t');
        std::string bytes_part = tab == std::string::npos ? rest : rest.substr(0, tab);
        uint64_t length = 0;
        for (size_t i = 0; i < bytes_part.size();) {
            size_t j = bytes_part.find(' ', i);
            if (j == std::string::npos) j = bytes_part.size();
            if (is_hex_byte(bytes_part.substr(i, j - i))) length++;
            i = j + 1;
        }
        if (tab == std::string::npos) {
            if (!out.empty()) out.back().length += length;
        } else {
            out.push_back(Insn{strtoull(offset_text.c_str(), nullptr, 16), length, collapse(rest.substr(tab + 1))});
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << "objdump failed";
    remove(path);
    EXPECT_FALSE(out.empty()) << "objdump decoded nothing";
    return out;
}

// The instructions of a stretch of code, "; " between them.
inline std::string listing(const std::vector<Insn>& insns, uint64_t start, uint64_t end) {
    std::string out;
    for (const Insn& insn : insns)
        if (insn.offset >= start && insn.offset < end) out += (out.empty() ? "" : "; ") + insn.text;
    return out;
}

}  // namespace x86test
