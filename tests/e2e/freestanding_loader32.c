// A loader of our own for freestanding i386 images, as a Multiboot loader
// would hand over: it maps the image's one PT_LOAD segment at its address
// (with the memory size, which reaches past the file to the stack), copies
// the file's bytes there, and jumps to the entry with eax = a magic number and
// ebx = the address of a table of services. The image calls the services
// through the table in the C convention: [0] write(stream, bytes, count),
// [1] exit(code). Built with cc -m32.
//
// Usage: freestanding_loader32 IMAGE
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define BOOT_MAGIC 0x2BADB002u

static void service_write(int32_t stream, const uint8_t* bytes, uint32_t count) {
    int fd = stream == 2 ? 2 : 1;
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n <= 0) return;
        bytes += n;
        count -= (uint32_t)n;
    }
}

static void service_exit(int32_t code) { _exit(code); }

static uint32_t services[2];
// What the jump hands over; globals, so that the jump needs no register of
// the compiler's.
uint32_t loader_entry, loader_info, loader_magic;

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
    Elf32_Ehdr header;
    Elf32_Phdr segment;
    memset(&header, 0, sizeof header);
    if (size >= sizeof header) memcpy(&header, image, sizeof header);
    if (size < sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
        header.e_machine != EM_386 || header.e_phnum != 1 || header.e_phoff + sizeof segment > size) {
        fprintf(stderr, "%s: not a freestanding i386 image with one segment\n", argv[1]);
        return 2;
    }
    memcpy(&segment, image + header.e_phoff, sizeof segment);
    if (segment.p_type != PT_LOAD || segment.p_offset + segment.p_filesz > size) return 2;
    uint32_t length = (segment.p_memsz + 4095) & ~(uint32_t)4095;
    void* at = mmap((void*)(uintptr_t)segment.p_vaddr, length, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != (void*)(uintptr_t)segment.p_vaddr) {
        fprintf(stderr, "%s: cannot map 0x%lx bytes at 0x%lx\n", argv[1], (unsigned long)length,
                (unsigned long)segment.p_vaddr);
        return 2;
    }
    memcpy(at, image + segment.p_offset, segment.p_filesz);
    services[0] = (uint32_t)(uintptr_t)service_write;
    services[1] = (uint32_t)(uintptr_t)service_exit;
    loader_entry = header.e_entry;
    loader_info = (uint32_t)(uintptr_t)services;
    loader_magic = BOOT_MAGIC;
    __asm__ volatile("movl loader_info, %%ebx\n\tmovl loader_magic, %%eax\n\tjmp *loader_entry" : : : "eax", "ebx",
                     "memory");
    __builtin_unreachable();
}
