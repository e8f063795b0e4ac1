// A loader of our own for freestanding x86-64 images, as a boot loader would
// be: it maps the image's one PT_LOAD segment at its address (with the memory
// size, which reaches past the file to the stack), copies the file's bytes
// there, and jumps to the entry with rdi = the address of a table of services
// and rsi = a magic number. The image calls the services through the table in
// the System V convention: [0] write(stream, bytes, count), [1] exit(code).
//
// Usage: freestanding_loader IMAGE
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define BOOT_MAGIC 0x2BADB002u

static void service_write(int32_t stream, const uint8_t* bytes, uint64_t count) {
    int fd = stream == 2 ? 2 : 1;
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n <= 0) return;
        bytes += n;
        count -= (uint64_t)n;
    }
}

static void service_exit(int32_t code) { _exit(code); }

static uint64_t services[2];

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 2;
    }
    static uint8_t image[1 << 24];
    size_t size = fread(image, 1, sizeof image, f);
    fclose(f);
    Elf64_Ehdr header;
    Elf64_Phdr segment;
    memset(&header, 0, sizeof header);
    if (size >= sizeof header) memcpy(&header, image, sizeof header);
    if (size < sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_machine != EM_X86_64 || header.e_phnum != 1 ||
        header.e_phoff + sizeof segment > size) {
        fprintf(stderr, "%s: not a freestanding x86-64 image with one segment\n", argv[1]);
        return 2;
    }
    memcpy(&segment, image + header.e_phoff, sizeof segment);
    if (segment.p_type != PT_LOAD || segment.p_offset + segment.p_filesz > size) return 2;
    uint64_t length = (segment.p_memsz + 4095) & ~(uint64_t)4095;
    void* at = mmap((void*)segment.p_vaddr, length, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != (void*)segment.p_vaddr) {
        fprintf(stderr, "%s: cannot map 0x%llx bytes at 0x%llx\n", argv[1], (unsigned long long)length,
                (unsigned long long)segment.p_vaddr);
        return 2;
    }
    memcpy(at, image + segment.p_offset, segment.p_filesz);
    services[0] = (uint64_t)(uintptr_t)service_write;
    services[1] = (uint64_t)(uintptr_t)service_exit;
    uint64_t entry = header.e_entry, magic = BOOT_MAGIC, info = (uint64_t)(uintptr_t)services;
    __asm__ volatile("mov %0, %%rdi\n\tmov %1, %%rsi\n\tjmp *%2" : : "r"(info), "r"(magic), "r"(entry) : "rdi", "rsi", "memory");
    __builtin_unreachable();
}
