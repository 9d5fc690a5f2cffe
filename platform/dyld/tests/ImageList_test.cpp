/*
 * Runs the image and segment queries on the test process itself. The main program's path is
 * compared with /proc/self/exe, and each image is checked for page alignment and for the ELF magic
 * at its base. A function of this executable serves as the address whose image and segment are
 * known.
 */
#include <vel/platform/dyld/ImageList.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vel::platform::dyld;

// Kept out of line so that it has code of its own, at an address inside this executable.
__attribute__((noinline)) int Here() { return 1; }

TEST(ImageList, LoaderOrderWithTheMainProgramFirstAndTheLoaderOnce) {
    // A null array asks only for the number; the second call fills an array of that size and must
    // report the same.
    const size_t count = listImages(nullptr, 0);
    ASSERT_GE(count, 3u);
    std::vector<Image> images(count);
    ASSERT_EQ(listImages(images.data(), images.size()), count);
    // With too little room the full count still comes back, and only two entries are written.
    Image two[2];
    EXPECT_EQ(listImages(two, 2), count);
    EXPECT_EQ(two[1].header, images[1].header);

    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    EXPECT_STREQ(images[0].path, self);
    EXPECT_STREQ(mainProgramPath(), self);

    int loaders = 0;
    int vdso = 0;
    for (const Image& image : images) {
        if (std::strstr(image.path, "ld-linux") != nullptr) ++loaders;
        if (std::strcmp(image.path, "linux-vdso.so.1") == 0) ++vdso;
        EXPECT_EQ(image.header % 4096, 0u) << image.path;
        EXPECT_EQ(image.size % 4096, 0u) << image.path;
        EXPECT_GT(image.size, 0u) << image.path;
        // The ELF header is at the base.
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(image.header),
                              "\x7F"
                              "ELF",
                              4),
                  0)
                << image.path;
    }
    EXPECT_EQ(loaders, 1);
    EXPECT_EQ(vdso, 1);
}

TEST(ImageList, AnAddressFindsItsImageAndSegments) {
    Image image;
    ASSERT_TRUE(findImage(reinterpret_cast<uint64_t>(&Here), image));
    EXPECT_STREQ(image.path, mainProgramPath());
    // No image covers address 16. A failed look-up does not write to image, so the segment checks
    // below still use the result for Here.
    EXPECT_FALSE(findImage(16, image));

    Segment segments[16];
    const size_t count = listSegments(image, segments, 16);
    ASSERT_GE(count, 2u);
    bool text = false;
    // count may exceed the array, which holds only the first 16.
    for (size_t i = 0; i < count && i < 16; ++i) {
        const std::string rights = segments[i].permissions;
        const std::string name = segments[i].name;
        EXPECT_EQ(name, rights[2] == 'x' ? "__TEXT" : rights[1] == 'w' ? "__DATA" : "__RODATA");
        EXPECT_GE(segments[i].address, image.header);
        // Segment sizes are exact while the image's range is page-rounded, so segments must lie
        // within it but need not fill it.
        EXPECT_LE(segments[i].address + segments[i].size, image.header + image.size);
        const auto here = reinterpret_cast<uint64_t>(&Here);
        // Only the segment that holds Here sets the flag, so it ends true just when that segment
        // is named "__TEXT".
        if (here >= segments[i].address && here < segments[i].address + segments[i].size) text = name == "__TEXT";
    }
    EXPECT_TRUE(text);
    EXPECT_EQ(listSegments(image, nullptr, 0), count);
}

}  // namespace
