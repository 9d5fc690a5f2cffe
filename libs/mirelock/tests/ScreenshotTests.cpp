// The screenshot's way into a report: the shrinking of ImageSamplerBase, the JPEG
// compressor on libjpeg (checked with djpeg and python3), and the screenshot element.
#include "MirelockTestKit.h"

#include <quarn/mirelock/ImageSampler.h>
#include <quarn/mirelock/MirelockImageCompressor.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quarn::Mirelock {
namespace {

using Kit::Sof0Size;
using Kit::WriteLog;

// Source pixels from a function of (x, y); every fetch is recorded.
class FunctionSampler : public ImageSamplerBase {
public:
    using Source = uint32_t (*)(int32_t x, int32_t y);
    // The base class works from the size and the level. The pixels come from the function, so the
    // image needs no pixel memory.
    FunctionSampler(const ScreenshotImage& image, Source source) : ImageSamplerBase(image), mSource(source) {}
    // GetPixel of the base class calls this once for each source pixel of a block, so the list
    // shows both which pixels were read and in which order.
    uint32_t GetSourcePixel(int32_t x, int32_t y) override {
        fetched.emplace_back(x, y);
        return mSource(x, y);
    }
    std::vector<std::pair<int32_t, int32_t>> fetched;

private:
    // A plain function pointer: the tests can pass lambdas only as long as these capture nothing.
    Source mSource;
};

ScreenshotImage SizedImage(int32_t width, int32_t height, int32_t level) {
    ScreenshotImage image;
    image.mWidth = width;
    image.mHeight = height;
    image.mDownsampleLevel = level;
    return image;
}

// The same layout as GetSourcePixel, with channel 0 in the lowest byte. Nothing is masked, so a
// value above 255 would spill into the next channel.
uint32_t Pack(uint32_t c0, uint32_t c1, uint32_t c2) { return c0 | c1 << 8 | c2 << 16; }

TEST(ImageSamplerBase, FetchesRowOffsetsOuterAndColumnOffsetsInner) {
    // Level 1 is factor 2, so output pixel (1, 2) covers the source columns 2 and 3 and the rows 4
    // and 5.
    const ScreenshotImage image = SizedImage(6, 6, 1);
    FunctionSampler sampler(image, [](int32_t, int32_t) { return 0u; });
    sampler.GetPixel(1, 2);
    const std::vector<std::pair<int32_t, int32_t>> expected{{2, 4}, {3, 4}, {2, 5}, {3, 5}};
    EXPECT_EQ(sampler.fetched, expected);
}

TEST(ImageSamplerBase, AveragesEachChannelApartAndTruncates) {
    // Factor 4: channel 0 sums to 31 (1.9375), channel 1 to 4079 (254.9375), channel 2 is
    // 255 throughout; no channel's sum reaches into the next one.
    const ScreenshotImage image = SizedImage(8, 4, 2);
    FunctionSampler sampler(image, [](int32_t x, int32_t y) {
        // One pixel in each 4 x 4 block is darker by one: 1 + 15 * 2 = 31 and 254 + 15 * 255 =
        // 4079. The x % 4 gives both output pixels the same average.
        const bool first = x % 4 == 0 && y == 0;
        return Pack(first ? 1u : 2u, first ? 254u : 255u, 255u);
    });
    EXPECT_EQ(sampler.GetOutputWidth(), 2);
    EXPECT_EQ(sampler.GetOutputHeight(), 1);
    EXPECT_EQ(sampler.GetPixel(0, 0), Pack(1, 254, 255));
    // This has to come before the second GetPixel, which adds another 16 fetches to the list.
    EXPECT_EQ(sampler.fetched.size(), 16u);
    EXPECT_EQ(sampler.GetPixel(1, 0), Pack(1, 254, 255));

    // Factor 8 over 64 white pixels stays white; bits above channel 2 are dropped.
    const ScreenshotImage large = SizedImage(8, 8, 3);
    // Each channel sums to 64 * 255 = 16320, which needs 14 bits, so the sums cannot be kept in
    // the 8-bit fields of the packed pixel.
    FunctionSampler white(large, [](int32_t, int32_t) { return 0xFFFFFFFFu; });
    EXPECT_EQ(white.GetPixel(0, 0), Pack(255, 255, 255));
    // Any other level keeps the size and passes single pixels through.
    const ScreenshotImage same = SizedImage(3, 2, 5);
    FunctionSampler one(same, [](int32_t x, int32_t y) { return Pack(10u * x, 20u * y, 7); });
    EXPECT_EQ(one.GetFactor(), 1);
    EXPECT_EQ(one.GetPixel(2, 1), Pack(20, 20, 7));
}

// A width x height gradient in a pixel format: channel 0 grows to the right, channel 1
// downwards, channel 2 along the diagonal. Rows carry 8 bytes of padding.
struct Gradient {
    std::vector<uint8_t> pixels;
    ScreenshotImage image;

    Gradient(int32_t width, int32_t height, int32_t format, int32_t level) {
        // Formats 0 and 2 are laid out with three bytes per pixel, the others with four.
        const int32_t stride = format == 0 || format == 2 ? 3 : 4;
        image.mWidth = width;
        image.mHeight = height;
        image.mPixelStride = stride;
        image.mRowPitch = width * stride + 8;
        image.mPixelFormat = format;
        image.mDownsampleLevel = level;
        // The fill stays visible in the row padding and in the unused first byte of format 1. A
        // sampler that reads the wrong byte or ignores the pitch gets this value and a wrong
        // colour.
        pixels.assign(static_cast<size_t>(image.mRowPitch) * static_cast<size_t>(height), 0xEE);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                // Runs from 0 in the first column to 255 in the last. An image one pixel wide
                // would divide by zero without the check.
                const uint32_t c0 = static_cast<uint32_t>(x * 255 / (width > 1 ? width - 1 : 1));
                const uint32_t c1 = static_cast<uint32_t>(y * 255 / (height > 1 ? height - 1 : 1));
                // The largest x + y is width + height - 2, which is 0 for a single pixel, hence
                // the check here too.
                const uint32_t c2 =
                        static_cast<uint32_t>((x + y) * 255 / (width + height > 2 ? width + height - 2 : 1));
                uint8_t* p = &pixels[static_cast<size_t>(y) * image.mRowPitch + static_cast<size_t>(x) * stride];
                // The channels are stored so that the sampler gives c0, c1 and c2 back in the same
                // order for each format.
                if (format == 0) {
                    p[0] = c0, p[1] = c1, p[2] = c2;
                } else if (format == 1) {
                    p[1] = c0, p[2] = c1, p[3] = c2;
                } else if (format == 2) {
                    p[0] = c2, p[1] = c1, p[2] = c0;
                } else {
                    // Scales 8 bits up to 10, so 255 becomes 1023. The way back is not exact: 128
                    // becomes 513, and the sampler turns that into 127.
                    const uint32_t word = (c0 * 1023 / 255) << 20 | (c1 * 1023 / 255) << 10 | (c2 * 1023 / 255);
                    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(word >> (8 * i));
                }
            }
        }
        // Set last, once the vector has its final size. The image only borrows the pixels, so the
        // Gradient must outlive each sampler or record that uses its image.
        image.mpPixels = pixels.data();
    }
};

// Reads djpeg's PPM and the expected RGB bytes; prints "<width> <height> <largest channel
// difference>".
constexpr const char* kComparePpm = R"PY(
import re, sys
ppm = open(sys.argv[1], 'rb').read()
m = re.match(rb'P6\s+(\d+)\s+(\d+)\s+255\s', ppm)
pixels = ppm[m.end():]
expected = open(sys.argv[2], 'rb').read()
assert len(pixels) == len(expected), (len(pixels), len(expected))
print(int(m.group(1)), int(m.group(2)), max(abs(a - b) for a, b in zip(pixels, expected)))
)PY";

struct Compressed {
    bool ok = false;
    WriteLog log;
    std::string jpeg;
};

// With refuseFrom at -1 the log takes every write. Otherwise it is the index of the first write
// refused, so 2 lets the writes 0 and 1 through.
Compressed Compress(ImageSamplerBase& sampler, Quarn::Allocator::ICoreAllocator* allocator, int refuseFrom = -1) {
    Compressed out;
    out.log.refuseFrom = refuseFrom;
    MirelockImageCompressor compressor(allocator);
    out.ok = compressor.Compress(sampler, &out.log);
    // Filled in after a failure as well; it then holds the bytes that were taken up to that point.
    out.jpeg = out.log.Joined();
    return out;
}

TEST(ScreenshotJpegOracle, GradientsOfEveryFormatDecodeCloseToTheAveragedSource) {
    QUARN_REQUIRE_TOOL("djpeg");
    Quarn::Test::TempDir dir("mirelock-jpeg");
    for (int32_t format = 0; format <= 3; ++format) {
        SCOPED_TRACE("pixel format " + std::to_string(format));
        Quarn::Test::TestAllocator allocator;
        // Level 1 halves both sides, so the compressor has to produce 960 x 540.
        Gradient gradient(1920, 1080, format, 1);
        ImageSampler sampler(gradient.image);
        const Compressed out = Compress(sampler, &allocator);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(Sof0Size(out.jpeg), std::make_pair(960, 540));
        // FF D9 is the JPEG end marker, so the stream was finished and its last bytes were
        // flushed.
        EXPECT_EQ(out.jpeg.substr(out.jpeg.size() - 2), "\xFF\xD9");
        // 96-byte writes but the last, which holds the rest.
        ASSERT_GT(out.log.writes.size(), 1u);
        // The loop stops before the last write. ASSERT_EQ ends the test at the first wrong size,
        // where EXPECT_EQ would repeat the message for each write.
        for (size_t i = 0; i + 1 < out.log.writes.size(); ++i) ASSERT_EQ(out.log.writes[i].size(), 96u) << i;
        EXPECT_GE(out.log.writes.back().size(), 1u);
        EXPECT_LE(out.log.writes.back().size(), 96u);
        EXPECT_GT(allocator.AllocationsTagged("MirelockImageCompressor"), 0);
        // The two counts being equal means that no allocation was made under another name.
        EXPECT_EQ(allocator.AllocationsTagged("MirelockImageCompressor"), allocator.Allocations());
        EXPECT_EQ(allocator.Outstanding(), 0);
        EXPECT_EQ(allocator.NonZeroFlags(), 0);

        // The expected pixels come from the same sampler, so the shrinking is the same on both
        // sides and only the loss of the JPEG coding remains to be measured.
        std::string expected;
        expected.reserve(960 * 540 * 3);
        for (int32_t y = 0; y < 540; ++y) {
            for (int32_t x = 0; x < 960; ++x) {
                const uint32_t pixel = sampler.GetPixel(x, y);
                // Channel 0 goes first, because it has to match the red sample in djpeg's output.
                expected += static_cast<char>(pixel & 0xFF);
                expected += static_cast<char>((pixel >> 8) & 0xFF);
                expected += static_cast<char>((pixel >> 16) & 0xFF);
            }
        }
        Quarn::Test::WriteFile(dir / "image.jpg", out.jpeg);
        Quarn::Test::WriteFile(dir / "expected.rgb", expected);
        const auto decoded =
                Quarn::Test::RunCommand({"djpeg", "-ppm", "-outfile", dir / "image.ppm", dir / "image.jpg"});
        ASSERT_TRUE(decoded.ok()) << decoded.err;
        // The script checks the lengths before comparing, since zip would stop silently at the
        // shorter input.
        const auto compared = Quarn::Test::RunPython(kComparePpm, {dir / "image.ppm", dir / "expected.rgb"});
        ASSERT_TRUE(compared.ok()) << compared.err;
        // 999 is more than any difference between two bytes, so a value that was never read cannot
        // pass the limit below.
        int width = 0, height = 0, difference = 999;
        ASSERT_EQ(std::sscanf(compared.out.c_str(), "%d %d %d", &width, &height, &difference), 3) << compared.out;
        EXPECT_EQ(width, 960);
        EXPECT_EQ(height, 540);
        // JPEG is lossy, so a smooth gradient may be off by up to 8 of 255 in a channel. Swapped
        // channels would differ by far more.
        EXPECT_LE(difference, 8);
        // Keeps the measured value in the test results, so a slow drift towards the limit can be
        // seen.
        RecordProperty("largest_difference_format_" + std::to_string(format), difference);
    }
}

TEST(ScreenshotJpeg, DownsampleLevelsGiveTheFrameSize) {
    const struct {
        int32_t level;
        int width, height;
    } cases[] = {{0, 1920, 1080}, {1, 960, 540}, {2, 480, 270}, {3, 240, 135}, {7, 1920, 1080}};
    Gradient gradient(1920, 1080, 1, 0);
    for (const auto& c : cases) {
        Quarn::Test::TestAllocator allocator;
        // The level is changed before the sampler is built from the image; the pixels are the same
        // in each round.
        gradient.image.mDownsampleLevel = c.level;
        ImageSampler sampler(gradient.image);
        const Compressed out = Compress(sampler, &allocator);
        ASSERT_TRUE(out.ok) << c.level;
        EXPECT_EQ(Sof0Size(out.jpeg), std::make_pair(c.width, c.height)) << c.level;
        EXPECT_EQ(allocator.Outstanding(), 0) << c.level;
    }
}

TEST(ScreenshotJpeg, ImagesLibjpegCannotTakeAndARefusingTargetEndTheCompression) {
    // writesTaken counts the writes accepted before the compression ended, and refuseFrom is -1
    // where the target takes everything.
    struct Case {
        const char* name;
        int32_t width, height, level;
        int refuseFrom;
        size_t writesTaken;
    };
    const Case cases[] = {
            {"wider than the row buffer", 4000, 16, 0, -1, 0},
            {"no columns left after shrinking", 7, 64, 3, -1, 0},
            {"no rows left after shrinking", 64, 7, 3, -1, 0},
            {"the target refuses its third write", 640, 480, 0, 2, 2},
            {"the target refuses the first write", 640, 480, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Quarn::Test::TestAllocator allocator;
        // The sizes hit the limits in different ways: 4000 columns are too many for the row
        // buffer, while 7 / 8 leaves 0 columns or rows.
        Gradient gradient(c.width, c.height, 0, c.level);
        ImageSampler sampler(gradient.image);
        const Compressed out = Compress(sampler, &allocator, c.refuseFrom);
        EXPECT_FALSE(out.ok) << c.name;
        EXPECT_EQ(out.log.writes.size(), c.writesTaken) << c.name;
        // Holds for the refused writes as well: there libjpeg had already started, so its memory
        // must be given back on the way out.
        EXPECT_EQ(allocator.Outstanding(), 0) << c.name;
        // Unsuitable sizes are turned away before libjpeg allocates anything. With a refusing
        // target it has allocated, so this count is checked only for the sizes.
        if (c.refuseFrom < 0) {
            EXPECT_EQ(allocator.Allocations(), 0) << c.name << ": libjpeg never started";
        }
    }
    // The lock and the allocator slot are free again for the next compression.
    Quarn::Test::TestAllocator allocator;
    Gradient gradient(64, 64, 0, 0);
    ImageSampler sampler(gradient.image);
    EXPECT_TRUE(Compress(sampler, &allocator).ok);
    EXPECT_EQ(allocator.Outstanding(), 0);
}

// Serves the first allocations it is allowed, then refuses every one.
class CountdownAllocator : public Quarn::Test::TestAllocator {
public:
    explicit CountdownAllocator(long allowed) : mLeft(allowed) {}
    using TestAllocator::Alloc;
    // Overriding one overload hides the others of the base class; the using declaration above
    // brings them back.
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset) override {
        // The old value is tested: with 1 allowed, the first call sees 1 and is served, and the
        // second sees 0. Refused calls do not reach the base class.
        if (mLeft-- <= 0) return nullptr;
        return TestAllocator::Alloc(size, name, flags, align, alignOffset);
    }

private:
    long mLeft;
};

// Checks what the memory layer asks: the aligned form with alignment 0 and offset 0, flags
// 0, and Free with the size the block was allocated with.
class SizeCheckingAllocator : public Quarn::Test::TestAllocator {
public:
    using TestAllocator::Alloc;
    // The size is remembered by block address, so that Free can compare it with the size it is
    // given.
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset) override {
        EXPECT_EQ(align, 0u);
        EXPECT_EQ(alignOffset, 0u);
        void* block = TestAllocator::Alloc(size, name, flags, align, alignOffset);
        const std::lock_guard<std::mutex> lock(mMutex);
        mSizes[block] = size;
        return block;
    }
    void Free(void* block, size_t size) override {
        {
            // The entry is removed before the block is given back. After the base Free, another
            // thread could receive the same address, and its new entry would be erased instead.
            // The braces end the lock before that call.
            const std::lock_guard<std::mutex> lock(mMutex);
            // A block that was never handed out gets a new entry with size 0, so freeing it shows
            // up as a mismatch.
            EXPECT_EQ(mSizes[block], size);
            mSizes.erase(block);
        }
        TestAllocator::Free(block, size);
    }

private:
    std::mutex mMutex;
    std::map<void*, size_t> mSizes;
};

TEST(ScreenshotJpeg, MemoryComesAlignedFromTheAllocatorAndGoesBackWithItsSize) {
    SizeCheckingAllocator allocator;
    // 3840 columns at full size still fit the row buffer, unlike the 4000 above.
    Gradient gradient(3840, 64, 3, 0);
    ImageSampler sampler(gradient.image);
    EXPECT_TRUE(Compress(sampler, &allocator).ok);
    EXPECT_GT(allocator.Allocations(), 0);
    EXPECT_EQ(allocator.Outstanding(), 0);
    // The flags are not compared in SizeCheckingAllocator itself; the base class counts the calls
    // that carry any.
    EXPECT_EQ(allocator.NonZeroFlags(), 0);
}

TEST(ScreenshotJpeg, WithoutMemoryLibjpegFailsAndNothingLeaks) {
    Gradient gradient(64, 64, 0, 0);
    // The memory runs out at a different point of libjpeg's work each time. Even 8 allocations are
    // not enough for a whole image, and whatever was handed out must come back.
    for (long allowed : {0L, 1L, 2L, 4L, 8L}) {
        CountdownAllocator allocator(allowed);
        ImageSampler sampler(gradient.image);
        const Compressed out = Compress(sampler, &allocator);
        EXPECT_FALSE(out.ok) << allowed;
        EXPECT_EQ(allocator.Outstanding(), 0) << allowed;
    }
    // No allocator: every allocation yields null.
    ImageSampler sampler(gradient.image);
    // Must end as an ordinary failure, like memory that has run out.
    EXPECT_FALSE(Compress(sampler, nullptr).ok);
}

TEST(ScreenshotJpeg, CompressionsOnTwoThreadsEachUseTheirOwnAllocator) {
    // Two allocators make a mix-up visible: a block requested from one and freed through the other
    // would leave both with a count other than zero.
    Quarn::Test::TestAllocator first, second;
    Gradient gradient(320, 240, 2, 0);
    // Each flag is written by one thread only and read after the join, so neither needs a lock.
    bool firstOk = false, secondOk = false;
    std::thread other([&] {
        for (int i = 0; i < 5; ++i) {
            // Each thread builds its own sampler; only the gradient is shared, and it is just
            // read.
            ImageSampler sampler(gradient.image);
            firstOk = Compress(sampler, &first).ok;
        }
    });
    for (int i = 0; i < 5; ++i) {
        ImageSampler sampler(gradient.image);
        secondOk = Compress(sampler, &second).ok;
    }
    other.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    EXPECT_EQ(first.Outstanding(), 0);
    EXPECT_EQ(second.Outstanding(), 0);
    // Both threads do the same work, so the counts differ if one compression took memory from the
    // other's allocator.
    EXPECT_EQ(first.Allocations(), second.Allocations());
}

std::string ScreenshotElement(const std::string& xml) {
    const size_t start = xml.find("<screenshot>");
    const size_t end = xml.find("</screenshot>");
    // "(none)" tells a missing element from an empty one, which the tests below expect for images
    // that cannot be compressed.
    if (start == std::string::npos || end == std::string::npos) return "(none)";
    // 12 is the length of the opening tag.
    return xml.substr(start + 12, end - start - 12);
}

TEST(ScreenshotJpegOracle, TheReportElementHoldsTheBase64OfOneJpeg) {
    QUARN_REQUIRE_TOOL("djpeg");
    Quarn::Test::TestAllocator allocator;
    MirelockConfig config = Kit::MakeConfig();
    config.mpAllocator = &allocator;
    // The opt-in is off by default, so it is switched on before the report is generated.
    config.SetOptIn(true);
    CrashData crash = Kit::MakeRecord<CrashData>();
    Gradient gradient(1920, 1080, 1, 1);
    // Copies the description of the image but not its pixels; the gradient has to live until the
    // report is written.
    crash.mScreenshot = gradient.image;
    CrashReportGenerator generator;
    const Kit::Generated xml = Kit::GenerateXml(generator, crash, config);
    ASSERT_TRUE(xml.ok);
    const std::string text = ScreenshotElement(xml.text);
    ASSERT_GT(text.size(), 1000u);
    // Base64 text comes in groups of four characters.
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(allocator.Outstanding(), 0);

    // The encoder's last group carries zero bits for the missing bytes and no "=": a decoder
    // sees one or two zero bytes after the end marker.
    Quarn::Test::TempDir dir("mirelock-element");
    // validate=True rejects characters outside the alphabet, such as line breaks, which b64decode
    // would otherwise skip. The text goes in through standard input because it can be too long for
    // an argument.
    const auto decoded = Quarn::Test::RunPython(
            "import base64, sys\nopen(sys.argv[1], 'wb').write(base64.b64decode(sys.stdin.read(), validate=True))",
            {dir / "image.jpg"}, text);
    ASSERT_TRUE(decoded.ok()) << decoded.err;
    const std::string jpeg = Quarn::Test::ReadFile(dir / "image.jpg");
    EXPECT_EQ(Sof0Size(jpeg), std::make_pair(960, 540));
    // Searched from the back, since the padding bytes may follow the marker and the file need not
    // end with it.
    const size_t end = jpeg.rfind("\xFF\xD9");
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(jpeg.size() - (end + 2), 2u);
    const auto djpeg = Quarn::Test::RunCommand({"djpeg", "-ppm", "-outfile", dir / "image.ppm", dir / "image.jpg"});
    EXPECT_TRUE(djpeg.ok()) << djpeg.err;

    // Images libjpeg cannot take: the element stays empty and the report goes on.
    Gradient wide(4000, 8, 0, 0);
    Gradient tiny(7, 7, 0, 3);
    for (const Gradient* image : {&wide, &tiny}) {
        crash.mScreenshot = image->image;
        const Kit::Generated rest = Kit::GenerateXml(generator, crash, config);
        EXPECT_TRUE(rest.ok);
        EXPECT_EQ(ScreenshotElement(rest.text), "");
        // 11 is the length of the closing tag with its line end, which shows that the report was
        // written to its end.
        EXPECT_EQ(rest.text.substr(rest.text.size() - 11), "</report>\r\n");
        EXPECT_EQ(allocator.Outstanding(), 0);
    }

    // A report writer that fills up inside the image ends the report there.
    Kit::WriteLog log;
    // The writes 0 to 199 are taken and the next one is refused.
    log.refuseFrom = 200;
    crash.mScreenshot = gradient.image;
    EXPECT_FALSE(generator.GenerateXml(&log, &crash, &config, true));
    // Nothing may be added once the target has refused, and the compressor's memory must be back
    // although it was stopped halfway.
    EXPECT_EQ(log.writes.size(), 200u);
    EXPECT_EQ(allocator.Outstanding(), 0);
}

TEST(ScreenshotJpegOracle, NoLibjpegSymbolInTheDynamicTable) {
    QUARN_REQUIRE_TOOL("nm");
    // The -D option lists only the dynamic symbols. An exported jpeg_ function could be bound in
    // place of the one in another copy of libjpeg in the same process.
    const auto symbols = Quarn::Test::RunCommand({"nm", "-D", Quarn::Test::SelfPath()});
    ASSERT_TRUE(symbols.ok()) << symbols.err;
    for (const std::string& line : Quarn::Test::Lines(symbols.out))
        EXPECT_EQ(line.find("jpeg_"), std::string::npos) << line;
    // The library is in the binary all the same.
    const auto all = Quarn::Test::RunCommand({"nm", Quarn::Test::SelfPath()});
    // Without -D, nm reads the full symbol table, which exists only if the binary was not
    // stripped. The leading space makes the match start at the beginning of the name.
    EXPECT_NE(all.out.find(" jpeg_finish_compress"), std::string::npos);
}

}  // namespace
}  // namespace Quarn::Mirelock
