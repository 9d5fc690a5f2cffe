/*
 * Checks with a table of paths that fileName gives the text after the last '/', which is empty for
 * "/dir/", "/" and "".
 */
#include <vel/fs/FileName.h>

#include <gtest/gtest.h>

namespace {

TEST(FileName, LastComponent) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
            {"", ""},
            {"name.cpp", "name.cpp"},
            {"/usr/lib/libc.so.6", "libc.so.6"},
            {"relative/dir/file", "file"},
            {"/dir/", ""},
            {"/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vel::fs::fileName(c.path), c.expected) << c.path;
    }
}

}  // namespace
