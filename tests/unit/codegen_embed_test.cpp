// embed("path") as every tree tier places it: the bytes at a multiple of 8
// with a NUL after them, nothing for a file that cannot be opened, and the
// whole of a file that cannot seek (a named pipe).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/bytebuf.h"
#include "codegen/embed_file.h"
#include "front/ast.h"

namespace {

// Drives embed_file_data on real files in /tmp and checks the buffer, offset and count it leaves,
// then checks embed_path on call nodes built by hand. mkstemp creates an empty file to make each
// name unique, so a test that needs the name free, or a pipe there, removes that file first.
std::string fresh_path(const char* stem) {
    char path[64];
    snprintf(path, sizeof path, "/tmp/corvc-%s-XXXXXX", stem);
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    return path;
}

std::string bytes_at(const ByteBuf* data, uint64_t offset, uint64_t count) {
    return std::string((const char*)data->data + offset, (size_t)count);
}

TEST(EmbedFile, PlacesTheBytesAlignedWithANulAfterThem) {
    std::string path = fresh_path("embed");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("embedded", f);
    fclose(f);
    ByteBuf data = {};
    buf_append(&data, "abc", 3);
    uint64_t offset = 0, count = 0;
    EXPECT_TRUE(embed_file_data(&data, path.c_str(), &offset, &count));
    remove(path.c_str());
    EXPECT_EQ(offset, 8u);
    EXPECT_EQ(count, 8u);
    // 3 bytes of "abc", 5 of padding up to offset 8, 8 of content and the NUL make 17. The assert
    // stops the test before the reads below run past a shorter buffer.
    ASSERT_EQ(data.length, 17u);
    EXPECT_EQ(bytes_at(&data, 3, 5), std::string(5, '\0'));
    EXPECT_EQ(bytes_at(&data, offset, count), "embedded");
    EXPECT_EQ(data.data[16], 0);
    buf_free(&data);
}

TEST(EmbedFile, AMissingFileAppendsNothing) {
    std::string path = fresh_path("gone");
    remove(path.c_str());
    ByteBuf data = {};
    buf_append(&data, "abc", 3);
    uint64_t offset = 7, count = 7;
    EXPECT_FALSE(embed_file_data(&data, path.c_str(), &offset, &count));
    EXPECT_EQ(data.length, 3u);
    buf_free(&data);
}

TEST(EmbedFile, ReadsAFileThatCannotSeekToItsEnd) {
    std::string path = fresh_path("pipe");
    remove(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0) GTEST_SKIP() << "no named pipe at " << path;
    // A reader that stops early must fail the test, not end the process.
    void (*old_handler)(int) = signal(SIGPIPE, SIG_IGN);
    // Opening a named pipe for writing waits for a reader, so the writer needs its own thread
    // while embed_file_data reads on this one.
    std::thread writer([&] {
        FILE* out = fopen(path.c_str(), "wb");
        if (!out) return;
        fputs("through a pipe", out);
        fclose(out);
    });
    ByteBuf data = {};
    uint64_t offset = 0, count = 0;
    bool placed = embed_file_data(&data, path.c_str(), &offset, &count);
    // The writer uses path and relies on SIGPIPE being ignored, so it must finish before either is
    // undone.
    writer.join();
    signal(SIGPIPE, old_handler);
    remove(path.c_str());
    EXPECT_TRUE(placed);
    EXPECT_EQ(bytes_at(&data, offset, count), "through a pipe");
    // The buffer began empty, so no padding is due: 14 bytes and the NUL make 15.
    ASSERT_EQ(data.length, count + 1);
    EXPECT_EQ(data.data[count], 0);
    buf_free(&data);
}

TEST(EmbedFile, ThePathIsTheStringLiteralArgument) {
    ExprNode** args = (ExprNode**)malloc(sizeof(ExprNode*));
    args[0] = expr_string("a/b.txt", 7, 1, 7);
    ExprNode* call = expr_call(expr_ident("embed", 1, 1), args, 1, 1, 6);
    EXPECT_STREQ(embed_path(call), "a/b.txt");
    expr_free(call);
    // EXPECT_STREQ tells null from "", so a call without arguments must give an empty string, not
    // null.
    ExprNode* bare = expr_call(expr_ident("embed", 1, 1), nullptr, 0, 1, 6);
    EXPECT_STREQ(embed_path(bare), "");
    expr_free(bare);
}

}  // namespace
