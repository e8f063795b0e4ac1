/*
 * Pins down the growth rules, byte contents and block placement of the append buffers and arrays,
 * then checks image writing, build settings, the error report and a type test. The containers
 * start zeroed, grow through free functions that take their address, and are freed by the test
 * itself. Expected capacities are exact numbers, so a change to a growth formula fails here. Some
 * state outlives a single test: the build report belongs to the backend, and the file tests use
 * /tmp and briefly change the process's file-size limit and signal handling, which they must put
 * back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytebuf.h"
#include "base/memory.h"
#include "codegen/analyses.h"
#include "codegen/backend.h"
#include "codegen/program_builder.h"
#include "driver/driver.h"
#include "front/ast.h"

TEST(ByteBuf, GrowsToTwiceTheNeedPlusMargin) {
    ByteBuf a{};
    uint8_t one = 7;
    buf_append(&a, &one, 1);
    // The margin of 128 is added before doubling: (1 + 128) * 2 = 258, and for 300 bytes (300 +
    // 128) * 2 = 856.
    EXPECT_EQ(a.capacity, 258u);
    ByteBuf b{};
    uint8_t many[300] = {};
    EXPECT_EQ(buf_append(&b, many, 300), 300u);
    EXPECT_EQ(b.capacity, 856u);
    // Contents survive a reallocation.
    for (int i = 0; i < 1000; i++) buf_append(&a, &one, 1);
    EXPECT_EQ(a.length, 1001u);
    EXPECT_EQ(a.data[1000], 7);
    buf_free(&a);
    buf_free(&b);
}

TEST(ByteBuf, LargeBuffersKeepTheirBytesAsTheyGrow) {
    // Two buffers growing in turn, as code and data do, well past the size
    // where a buffer gets a block of its own; every byte must survive each
    // move, and the growth rule stays the same.
    ByteBuf a{}, b{};
    // 4093 does not divide a page size, so the ends of the appends drift across page boundaries
    // instead of always meeting them.
    std::vector<uint8_t> chunk(4093);
    uint64_t total = 0;
    for (int round = 0; total < 5 * BULK_HUGE_BYTES; round++) {
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (uint8_t)(total + i);
        uint64_t before = a.capacity;
        buf_append(&a, chunk.data(), chunk.size());
        if (a.capacity != before) {
            // Here total is still the length before this append, so total plus the chunk is the
            // need that set off the growth. It may only be advanced at the end of the round.
            EXPECT_EQ(a.capacity, (total + chunk.size() + 128) * 2);
        }
        // The two patterns differ by 6 * i + 1, which is odd, so at any one index a and b expect
        // different bytes. Data that landed in the wrong buffer cannot pass unnoticed.
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (uint8_t)((total + i) * 7 + 1);
        buf_append(&b, chunk.data(), chunk.size());
        total += chunk.size();
    }
    ASSERT_EQ(a.length, total);
    ASSERT_EQ(b.length, total);
    EXPECT_GE(a.capacity, (uint64_t)BULK_HUGE_BYTES);
    for (uint64_t i = 0; i < total; i++) {
        ASSERT_EQ(a.data[i], (uint8_t)i) << i;
        ASSERT_EQ(b.data[i], (uint8_t)(i * 7 + 1)) << i;
    }
    buf_free(&a);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.capacity, 0u);
    // A freed buffer starts again small.
    buf_append(&a, chunk.data(), 10);
    // (10 + 128) * 2 = 276 comes out only if buf_free also set the length back to 0.
    EXPECT_EQ(a.capacity, 276u);
    EXPECT_EQ(a.data[9], chunk[9]);
    buf_free(&a);
    buf_free(&b);
}

// Sanitizer builds take large blocks from malloc like any other.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool bulk_blocks_mapped = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
// The feature test needs an #if of its own: a preprocessor without __has_feature cannot parse the
// call, even after a defined() that is false.
constexpr bool bulk_blocks_mapped = false;
#else
constexpr bool bulk_blocks_mapped = true;
#endif
#else
constexpr bool bulk_blocks_mapped = true;
#endif

TEST(BulkResize, KeepsTheFirstBytesWhereverTheBlockGoes) {
    const size_t first = BULK_HUGE_BYTES + 12345;
    // The first size reaches a little into a second huge page, so the block takes up two of them
    // and the next free address is two huge pages from its start.
    const size_t first_span = 2 * BULK_HUGE_BYTES;
    // The first pass leaves the space after the block alone; the second puts a page there. Blocks
    // from malloc have no known end to put a page at, so they get the first pass alone.
    for (int blocked = 0; blocked < (bulk_blocks_mapped ? 2 : 1); blocked++) {
        // A null block of size 0 asks for a new one. Later calls pass the current size along with
        // the block, so size must follow every resize and reach bulk_release up to date.
        uint8_t* block = (uint8_t*)bulk_resize(nullptr, 0, first);
        if (bulk_blocks_mapped) {
            ASSERT_EQ((uintptr_t)block % BULK_HUGE_BYTES, 0u);
        }
        // With a page mapped right after it, the block cannot grow in place
        // and has to move.
        void* wall = nullptr;
        if (blocked) {
            // MAP_FIXED_NOREPLACE makes the call fail if something is already mapped there, where
            // plain MAP_FIXED would silently replace it. The assertion below then stops the test.
            wall = mmap(block + first_span, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                        -1, 0);
            ASSERT_EQ(wall, (void*)(block + first_span));
        }
        for (size_t i = 0; i < first; i++) block[i] = (uint8_t)(i * 13);
        size_t size = first;
        uint8_t* start = block;
        // The sizes go to 3, 9 and 27 times the first one. The pattern covers only the first
        // bytes, the part that every step has to carry over.
        for (int step = 0; step < 3; step++) {
            size_t bigger = size * 3;
            block = (uint8_t*)bulk_resize(block, size, bigger);
            if (bulk_blocks_mapped) {
            ASSERT_EQ((uintptr_t)block % BULK_HUGE_BYTES, 0u);
        }
            for (size_t i = 0; i < first; i++) ASSERT_EQ(block[i], (uint8_t)(i * 13)) << step << " " << i;
            block[bigger - 1] = 5;   // the whole new size can be written
            size = bigger;
        }
        if (blocked) {
            EXPECT_NE(block, start);
            munmap(wall, 4096);
        }
        bulk_release(block, size);
    }
}

TEST(ByteBuf, BuffersPastTheOwnBlockSizeLeaveTheHeap) {
    // Grown a few kilobytes at a time to just below, across and past the
    // size where a buffer gets a block of its own: the bytes survive the move
    // out of the heap, such a block starts at a huge-page boundary, and each
    // buffer is given back the way it was made.
    const uint64_t ends[] = {BUF_OWN_BLOCK_BYTES / 2 + 5000, BUF_OWN_BLOCK_BYTES + 70000, BULK_HUGE_BYTES + 3};
    std::vector<uint8_t> chunk(4093);
    bool below_huge_page_seen = false;   // an own block smaller than a huge page
    for (uint64_t end : ends) {
        ByteBuf a{};
        while (a.length < end) {
            // The last piece is cut to what is left, so the length lands exactly on end and the
            // loop stops there.
            uint64_t n = end - a.length < chunk.size() ? end - a.length : chunk.size();
            // Multiplying by 31 alone would repeat every 256 bytes. The added quotient breaks
            // that: index 0 holds 0, while index 256 holds 0 + 256 / 251 = 1, so bytes shifted by
            // 256 are noticed.
            for (uint64_t i = 0; i < n; i++) chunk[i] = (uint8_t)((a.length + i) * 31 + (a.length + i) / 251);
            buf_append(&a, chunk.data(), n);
        }
        ASSERT_EQ(a.length, end);
        for (uint64_t i = 0; i < end; i++) ASSERT_EQ(a.data[i], (uint8_t)(i * 31 + i / 251)) << end << " " << i;
        // Capacity decides here, not length: as growth doubles the need, a buffer filled to little
        // more than half of BUF_OWN_BLOCK_BYTES can already have a block of its own.
        if (bulk_blocks_mapped && a.capacity >= BUF_OWN_BLOCK_BYTES) {
            EXPECT_EQ((uintptr_t)a.data % BULK_HUGE_BYTES, 0u) << end;
        }
        if (a.capacity >= BUF_OWN_BLOCK_BYTES && a.capacity < BULK_HUGE_BYTES) below_huge_page_seen = true;
        buf_free(&a);
        EXPECT_EQ(a.data, nullptr);
    }
    // Guards the test itself: if the constants or the growth rule changed so that no buffer ended
    // between the two sizes, that case would otherwise go untested without a sign.
    EXPECT_TRUE(below_huge_page_seen);
}

TEST(ByteBuf, LittleEndianAppends) {
    ByteBuf b{};
    buf_append_u64(&b, 0x1122334455667788ull);
    buf_append_u32(&b, 0xA1B2C3D4u);
    // Lowest byte first, and the u32 follows the u64 with no padding: 8 + 4 = 12 bytes.
    const uint8_t want[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1};
    ASSERT_EQ(b.length, sizeof want);
    EXPECT_EQ(memcmp(b.data, want, sizeof want), 0);
    buf_free(&b);
}

TEST(U64Vec, GrowthSteps) {
    U64Vec v{};
    u64vec_push(&v, 1);
    EXPECT_EQ(v.capacity, 10u);
    for (uint64_t i = 2; i <= 10; i++) u64vec_push(&v, i);
    EXPECT_EQ(v.capacity, 10u);
    u64vec_push(&v, 11);
    // The eleventh item is the first that does not fit in 10 slots; (11 + 4) * 2 = 30, just as the
    // first push gave (1 + 4) * 2 = 10.
    EXPECT_EQ(v.capacity, 30u);
    for (uint64_t i = 0; i < 11; i++) EXPECT_EQ(v.items[i], i + 1);
    free(v.items);
}

TEST(ArrayReserve, CapacityIsTwiceNeedPlusFour) {
    int* items = nullptr;
    uint64_t capacity = 0;
    array_reserve((void**)&items, &capacity, 3, sizeof(int));
    // The four is added before doubling: (3 + 4) * 2 = 14, not 3 * 2 + 4 = 10.
    EXPECT_EQ(capacity, 14u);
    items[13] = 5;
    free(items);
}

TEST(CompareU64, OrdersByLeadingKey) {
    // compare_u64 knows nothing of Sym and reads the key at the start of each element, so address
    // must stay the first field.
    struct Sym { uint64_t address; const char* name; };
    // The largest key catches a comparison by subtraction: its difference from 10, cut to an int,
    // is -11 and would sort "z" before "a".
    Sym syms[] = {{30, "c"}, {10, "a"}, {0xFFFFFFFFFFFFFFFFull, "z"}, {20, "b"}};
    qsort(syms, 4, sizeof(Sym), compare_u64);
    EXPECT_STREQ(syms[0].name, "a");
    EXPECT_STREQ(syms[1].name, "b");
    EXPECT_STREQ(syms[2].name, "c");
    EXPECT_STREQ(syms[3].name, "z");
}

TEST(FreestandingLayout, DefaultsAndRounding) {
    // Zero asks for the default. Other stack sizes are rounded up to a multiple of 16: 4100
    // becomes 257 * 16 = 4112, while 4096 and 65536 stay as they are.
    struct { uint64_t base, stack, want_base, want_stack; } rows[] = {
        {0, 0, 0x100000, 0x10000},
        {0x200000, 4100, 0x200000, 4112},
        {0, 65536, 0x100000, 65536},
        {0, 4096, 0x100000, 4096},
    };
    for (auto& r : rows) {
        TargetBuild build = {};
        build.os_kind = TARGET_KIND_FREESTANDING;
        build.image_base = r.base;
        build.stack_size = r.stack;
        build.release = 1;
        build.main_source = "main.cv";
        BuildRecord gen = {};
        build_take_settings(&gen, &build);
        EXPECT_EQ(gen.image_base, r.want_base);
        EXPECT_EQ(gen.stack_size, r.want_stack);
        EXPECT_EQ(gen.release, 1);
        EXPECT_EQ(gen.unchecked, 0);
        EXPECT_STREQ(gen.main_source, "main.cv");
    }
}

TEST(BuildReport, KeepsOnlyTheFirstError) {
    // The report outlives a single test, so an error left by an earlier one would count as the
    // first here.
    backend_clear_report();
    backend_report_error("a.cvh", 3, 7, "first");
    backend_report_error("b.cvh", 9, 1, "second");
    const BuildReport* r = backend_build_report();
    EXPECT_STREQ(r->error_file, "a.cvh");
    EXPECT_EQ(r->error_line, 3);
    EXPECT_EQ(r->error_column, 7);
    EXPECT_STREQ(r->error_message, "first");
    backend_clear_report();
    // r was fetched before the clearing and still shows the result, so it points at the live
    // report and not at a copy. The cleared message is an empty string, not null.
    EXPECT_EQ(r->error_line, 0);
    EXPECT_STREQ(r->error_message, "");
}

static std::string slurp(const char* path) {
    FILE* f = fopen(path, "rb");
    std::string s;
    // A file that cannot be opened reads as empty, so callers compare with contents that are not
    // empty.
    if (!f) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

TEST(WriteImage, PadsWithZerosAndSkipsEmptyData) {
    char path[] = "/tmp/corvc-image-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ByteBuf header{}, code{}, data{};
    buf_append(&header, "HDR", 3);
    buf_append(&code, "\xC3\xC3", 2);
    // Data offset right at the end of the code: nothing between them.
    ASSERT_TRUE(write_image(path, &header, 8, &code, 10, &data));
    // The explicit length keeps the zeros in the string. Three header bytes, five zeros up to
    // offset 8 and two code bytes make 10.
    EXPECT_EQ(slurp(path), std::string("HDR\0\0\0\0\0\xC3\xC3", 10));
    buf_append(&data, "D", 1);
    ASSERT_TRUE(write_image(path, &header, 4, &code, 8, &data));
    // One zero fills up to the code at 4, two more up to the data at 8, 9 bytes in all. That is
    // one less than the first image, so a leftover tail would show.
    EXPECT_EQ(slurp(path), std::string("HDR\0\xC3\xC3\0\0D", 9));
    remove(path);
    buf_free(&header);
    buf_free(&code);
    buf_free(&data);
}

// Runs fn with the process's file-size limit lowered to limit bytes, so that
// writes past it fail (with SIGXFSZ ignored) as on a full disk.
template <typename Fn>
static void with_file_size_limit(rlim_t limit, Fn fn) {
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops. A process without privileges cannot raise its hard limit again,
    // so lowering that too would make the restore fail.
    struct rlimit low = {limit, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &low);
    fn();
    // The limit goes back up before the old handler returns; the other way round, a write in
    // between could end the process.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
}

// The names in /tmp that begin with prefix.
static int files_beginning(const char* prefix) {
    int count = 0;
    DIR* dir = opendir("/tmp");
    // -1 keeps a folder that cannot be read apart from one with no match.
    if (!dir) return -1;
    size_t n = strlen(prefix);
    while (struct dirent* e = readdir(dir))
        if (strncmp(e->d_name, prefix, n) == 0) count++;
    closedir(dir);
    return count;
}

TEST(WriteImage, FailedWriteLeavesTheOldFile) {
    ByteBuf header{}, code{};
    buf_append(&header, "x", 1);
    std::string big(100000, 'c');
    buf_append(&code, big.data(), big.size());
    // A folder that does not exist cannot be opened.
    EXPECT_FALSE(write_image("/nonexistent-corvc/out", &header, 1, &code, 2, &header));

    char path[] = "/tmp/corvc-full-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(write_whole_file(path, "old", 3));
    with_file_size_limit(1000, [&] {
        // The code alone is 100000 bytes against a limit of 1000, so the write has to fail
        // partway.
        EXPECT_FALSE(write_image(path, &header, 16, &code, 200000, &header));
        EXPECT_EQ(slurp(path), "old") << "a failed image replaced the old file";
        EXPECT_FALSE(write_whole_file(path, big.data(), big.size()));
        EXPECT_EQ(slurp(path), "old") << "a failed write replaced the old file";
        // Five bytes fit under the limit, which shows that the failures before it did not spoil
        // later writes to the same path.
        EXPECT_TRUE(write_whole_file(path, "small", 5));
    });
    EXPECT_EQ(slurp(path), "small");
    // path + 5 skips "/tmp/", since readdir gives bare names. The one match is the file itself.
    EXPECT_EQ(files_beginning(path + 5), 1) << "a new file was left beside the old one";
    remove(path);

    // A device is written to but never removed when the write fails.
    struct stat st;
    // Writes to /dev/full fail for lack of space, as on a full disk. Systems without the device
    // skip this part.
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        EXPECT_FALSE(write_whole_file("/dev/full", big.data(), big.size()));
        EXPECT_FALSE(write_image("/dev/full", &header, 16, &code, 200000, &header));
        ASSERT_EQ(stat("/dev/full", &st), 0);
        // A regular file put in the device's place would still pass stat, so the kind is checked
        // as well.
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    buf_free(&header);
    buf_free(&code);
}

TEST(TwoWordValues, StrAndSlicesOnly) {
    TypeRef str{}, slice{}, named{}, pointer{};
    str.kind = TYPE_NAMED;
    str.name = (char*)"str";
    slice.kind = TYPE_SLICE;
    slice.elem = &str;
    named.kind = TYPE_NAMED;
    // Begins with "str" but is another type, so the whole name has to match.
    named.name = (char*)"strbuf";
    pointer.kind = TYPE_POINTER;
    pointer.elem = &str;
    EXPECT_TRUE(is_str_or_slice(&str));
    EXPECT_TRUE(is_str_or_slice(&slice));
    EXPECT_FALSE(is_str_or_slice(&named));
    EXPECT_FALSE(is_str_or_slice(&pointer));
    EXPECT_FALSE(is_str_or_slice(nullptr));
}
