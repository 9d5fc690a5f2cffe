// Damaged symbol files: repeatable random mutations of three real images
// (cut files, flipped bytes in headers, lengths, abbreviation codes and line
// programs). Every load and lookup must return, read nothing outside its
// buffers (the sanitizers watch) and allocate no block larger than the file.
#include <quarn/callstack/DWARF3File.h>
#include <quarn/callstack/ElfImageReader.h>
#include <quarn/io/StreamMemory.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include "DwarfTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace Quarn::Callstack;
using namespace DwarfTest;

namespace {

// Serves through the test allocator and remembers the largest block asked for.
class LargestBlockAllocator : public Quarn::Test::TestAllocator {
public:
    void* Alloc(size_t size, const char* name, unsigned int flags) override {
        Note(size);
        return TestAllocator::Alloc(size, name, flags);
    }
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset) override {
        Note(size);
        return TestAllocator::Alloc(size, name, flags, align, alignOffset);
    }
    size_t Largest() const { return mLargest.load(); }
    void Reset() { mLargest.store(0); }

private:
    void Note(size_t size) {
        size_t seen = mLargest.load();
        while (size > seen && !mLargest.compare_exchange_weak(seen, size)) {}
    }
    std::atomic<size_t> mLargest{0};
};

struct Region {
    uint64_t start = 0;
    uint64_t size = 0;
};

struct Image {
    std::string label;
    std::string bytes;
    std::vector<uint64_t> addresses;  // link-time addresses to look up
    Region header;                    // ELF header and section headers
    std::vector<Region> debug;        // debug sections: unit headers, lengths, codes
    Region abbrev;
    Region line;
};

Image Describe(const std::string& label, const std::string& path, const std::string& nm) {
    Image image;
    image.label = label;
    image.bytes = Quarn::Test::ReadFile(path);
    for (const Symbol& symbol : FunctionSymbols(nm, path)) {
        image.addresses.push_back(symbol.address);
        image.addresses.push_back(symbol.address + symbol.size / 2);
    }
    // The sections' places, read with the container reader over the pristine bytes.
    Quarn::IO::MemoryStream stream(image.bytes.data(), image.bytes.size());
    ElfImageReader reader;
    EXPECT_TRUE(reader.AttachStream(&stream)) << label;
    const ElfFileHeader& header = reader.GetHeader();
    image.header = {0, header.mShoff + uint64_t(header.mShnum) * header.mShentsize};
    for (const char* name : {".debug_info", ".debug_aranges", ".debug_str_offsets", ".debug_rnglists", ".debug_ranges",
                             ".debug_addr", ".debug_abbrev", ".debug_line"}) {
        ElfSectionHeader section;
        if (!reader.FindSection(name, section) || section.mSize == 0) continue;
        const Region region{section.mOffset, section.mSize};
        image.debug.push_back(region);
        if (std::string(name) == ".debug_abbrev") image.abbrev = region;
        if (std::string(name) == ".debug_line") image.line = region;
    }
    EXPECT_GE(image.debug.size(), 4u) << label;
    EXPECT_GE(image.addresses.size(), 4u) << label;
    return image;
}

// One mutation of the image, chosen and placed by the generator.
std::string Mutate(const Image& image, std::mt19937_64& random) {
    std::string bytes = image.bytes;
    const auto pick = [&](uint64_t bound) { return bound == 0 ? 0 : random() % bound; };
    const auto flip = [&](const Region& region, int count) {
        if (region.size == 0) return;
        for (int i = 0; i < count; ++i) {
            const uint64_t at = region.start + pick(std::min<uint64_t>(region.size, 64 + pick(region.size)));
            if (at < bytes.size()) bytes[at] = char(random());
        }
    };
    const Region& debug = image.debug[pick(image.debug.size())];
    switch (pick(6)) {
    case 0: bytes.resize(pick(bytes.size())); break;
    case 1: flip(image.header, 1 + int(pick(3))); break;
    case 2: {
        // A length field: the start of a unit or set, made huge or odd.
        static const uint32_t kLengths[] = {0xffffffffu, 0xfffffff0u, 0x7fffffffu, 0, 1, 3};
        const uint64_t at = debug.start + (pick(4) == 0 ? 0 : pick(debug.size) & ~uint64_t(3));
        uint32_t value = kLengths[pick(6)];
        if (pick(2) == 0) value = uint32_t(random());
        for (int i = 0; i < 4 && at + i < bytes.size(); ++i) bytes[at + i] = char(value >> (8 * i));
        break;
    }
    case 3: flip(image.abbrev, 1 + int(pick(4))); break;
    case 4: flip(image.line, 1 + int(pick(6))); break;
    default: flip(debug, 1 + int(pick(8))); break;
    }
    return bytes;
}

TEST(DwarfMutationOracle, DamagedFilesNeitherCrashNorReadOutsideNorOverAllocate) {
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "m.cpp", R"(
namespace n { struct K { int f(int x); }; int K::f(int x) { return x + 1; } }
template <typename T> __attribute__((noinline)) T g(T v) { return v * 2; }
int main(int argc, char**) { n::K k; int s = 0; for (int i = 0; i < argc; ++i) s += g(i); return k.f(s); }
)");
    std::vector<Image> images;
    Shell("cd '" + dir.path() + "' && g++ -gdwarf-4 -O2 m.cpp -o gnu4");
    images.push_back(Describe("g++ dwarf 4", dir / "gnu4", "nm"));
    if (!Quarn::Test::FindTool("clang++").empty()) {
        Shell("cd '" + dir.path() + "' && clang++ -gdwarf-5 -gdwarf-aranges -O0 m.cpp -o clang5");
        images.push_back(Describe("clang dwarf 5", dir / "clang5", "nm"));
    }
    if (!Quarn::Test::FindTool("powerpc-linux-gnu-ld").empty() && !Quarn::Test::FindTool("clang").empty()) {
        Quarn::Test::WriteFile(dir / "p.c",
                               "int h(int x) { return x * 5; }\nvoid _start(void) { h(2); for (;;) {} }\n");
        Shell("cd '" + dir.path() +
              "' && clang --target=powerpc-linux-gnu -ffreestanding -gdwarf-4 -gdwarf-aranges -c p.c -o p.o && "
              "powerpc-linux-gnu-ld -o ppc p.o");
        images.push_back(Describe("powerpc", dir / "ppc", "powerpc-linux-gnu-nm"));
    } else {
        Shell("cd '" + dir.path() + "' && g++ -gdwarf-2 -O0 -no-pie m.cpp -o gnu2");
        images.push_back(Describe("g++ dwarf 2", dir / "gnu2", "nm"));
    }
    ASSERT_EQ(images.size(), 3u);

    std::mt19937_64 random(0x5eed0fd3a4f);
    LargestBlockAllocator allocator;
    const std::string path = dir / "mutated";
    const std::wstring wide = Wide(path);
    int loaded = 0;
    int answered = 0;
    for (int round = 0; round < 2000; ++round) {
        const Image& image = images[size_t(round) % images.size()];
        const std::string bytes = Mutate(image, random);
        Quarn::Test::WriteFile(path, bytes);
        allocator.Reset();
        {
            DWARF3File file(&allocator);
            file.SetOption(kOptionNoAutoBaseAddress, 1);
            file.SetOption(kOptionLoadFileIntoMemory, round % 4 == 1);
            file.SetOption(kOptionCacheLookupTables, round % 3 != 2);
            // Unknown forms print a line each; the test's output stays readable.
            testing::internal::CaptureStdout();
            if (file.Init(wide.c_str(), false)) {
                ++loaded;
                for (uint64_t address : image.addresses) answered += Lookup(file, address).flags != 0;
            }
            std::fflush(stdout);
            testing::internal::GetCapturedStdout();
        }
        // Blocks sized from the file stay within it; fixed records (a stream's block
        // record, the abbreviation cache's first table) take at most 1 KiB.
        ASSERT_LE(allocator.Largest(), std::max<size_t>(bytes.size(), 1024)) << image.label << " round " << round;
        ASSERT_EQ(allocator.Outstanding(), 0) << image.label << " round " << round;
    }
    // The mutations leave most files loadable and many answers intact: the lookups really ran.
    EXPECT_GT(loaded, 1000);
    EXPECT_GT(answered, 1000);
}

}  // namespace
