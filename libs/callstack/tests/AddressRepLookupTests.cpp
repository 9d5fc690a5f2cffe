/*
 * Exercises symbol file lookup from the bottom up: telling file kinds apart, creating a reader for
 * a kind, and the set that keeps the readers and asks them about an address. Most set tests
 * install a fake factory, whose sources read small text maps and log their calls in Stats() under
 * the path they were given, so a test can check both the answer and who was asked. A lookup takes
 * a mask of flags, fills one slot per flag and returns a mask of what was found. The allocator is
 * declared before the set that uses it, so it outlives the set, and its outstanding count shows
 * whether everything came back.
 */
#include <quarn/callstack/AddressRepLookup.h>

#include <quarn/callstack/ModuleInfo.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include "FakeSource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Quarn::Callstack;
using CallstackTest::FakeSource;
using CallstackTest::ScopedFakeFactory;
using CallstackTest::Stats;
using CallstackTest::Wide;

// C linkage keeps the name unmangled, so the fallback test can compare against this exact
// spelling. noinline keeps a real body whose address can be taken.
extern "C" __attribute__((noinline)) int callstack_lookup_exported(int x) { return x * 5 + 2; }

namespace {

using Quarn::Test::SelfPath;

// Each file is written with just the text or bytes that should decide its kind, then checked
// against a table of expected kind, target and processor.
TEST(SymbolFileKindOracle, DetectsRealAndMadeFiles) {
    Quarn::Test::TempDir dir;
    // An ELF image wrapped behind an "SCE" header whose u64 at byte 16 (big-endian) points at it.
    const Quarn::Test::CommandResult wrap = Quarn::Test::RunPython(
            "import struct, sys\n"
            "image = open(sys.argv[1], 'rb').read(4096)\n"
            "head = b'SCE\\0' + bytes(12) + struct.pack('>Q', 100)\n"
            "open(sys.argv[2], 'wb').write(head + bytes(100 - len(head)) + image)\n",
            {SelfPath(), dir / "wrapped.self"});
    ASSERT_TRUE(wrap.ok()) << wrap.err;
    // A GNU linker map of a real link.
    Quarn::Test::WriteFile(dir / "tiny.cpp", "int main() { return 0; }\n");
    // The map comes from the installed toolchain rather than from a canned text, so the check
    // follows what the linker really writes. The test therefore needs a working g++.
    const Quarn::Test::CommandResult link =
            Quarn::Test::RunCommand({"g++", dir / "tiny.cpp", "-o", dir / "tiny", "-Wl,-Map=" + dir / "tiny.map"});
    ASSERT_TRUE(link.ok()) << link.err;

    // Compare with x64.map below: both hold a timestamp line and are kind 1, but the wide Rva+Base
    // column heading changes the target from 1 to 2 and the processor from 3 to 4.
    Quarn::Test::WriteFile(dir / "x.txt", " Timestamp is 5f00 (Mon Jul  6)\n");
    Quarn::Test::WriteFile(dir / "x64.map", " Timestamp is 5f00\n  Address  Rva+Base               Lib:Object\n");
    // The length is given because the text holds NUL bytes, at which a plain C string would end:
    // 26 characters up to the line break, then 0x1a, "DS" and three NULs make 32. The literal is
    // split after \x1a since the D that follows is a hex digit and would be read as part of the
    // escape.
    Quarn::Test::WriteFile(dir / "X.PDB", std::string("Microsoft C/C++ MSF 7.00\r\n\x1a"
                                                      "DS\0\0\0",
                                                      32));
    Quarn::Test::WriteFile(dir / "new.pdb", "Microsoft C/C++ MSF 8.00\r\n");
    Quarn::Test::WriteFile(dir / "other.pdb", "something else");
    Quarn::Test::WriteFile(dir / "sn.map", "Address  Size     Align Out     In      File    Symbol\n");
    Quarn::Test::WriteFile(dir / "apple.map", "# Path: /x/y\n# Arch: x86_64\n");
    Quarn::Test::WriteFile(dir / "arm.map", "# Path: /x/y\n# Arch: arm64\n");
    // Upper case in the extension and mixed case in the text: the row expects kind 2 and target 8
    // all the same, so neither comparison may depend on case.
    Quarn::Test::WriteFile(dir / "droid.MAP", "built for AnDroid\n");
    Quarn::Test::WriteFile(dir / "plain.map", "nothing known\n");
    Quarn::Test::WriteFile(dir / "linux.map", "/usr/lib/x86_64-linux-gnu/crt1.o /lib64/ld\n");
    // The same text as the start of x.txt, but under an extension that is not recognised, so the
    // kind must be 0: the content alone does not decide.
    Quarn::Test::WriteFile(dir / "notes.dat", " Timestamp is 5f00\n");
    // With no content to go by, the .map extension still gives kind 2, while target and processor
    // stay 0. The factory test relies on this for its empty a.map.
    Quarn::Test::WriteFile(dir / "empty.map", "");

    struct Case {
        std::string path;
        int kind;
        int target;
        // A negative value means that the processor is not compared, as for the map of the real
        // link.
        int processor;
    };
    // The first two rows expect the same target and processor as the x86_64 Linux map, so they
    // hold when the test itself is built for that platform. The last two rows cover a missing file
    // and a directory, which both give zeros.
    const Case cases[] = {
            {SelfPath(), 7, 5, 4},        {dir / "wrapped.self", 7, 5, 4}, {dir / "tiny.map", 2, 5, -1},
            {dir / "x.txt", 1, 1, 3},     {dir / "x64.map", 1, 2, 4},      {dir / "X.PDB", 5, 2, 4},
            {dir / "new.pdb", 6, 2, 4},   {dir / "other.pdb", 0, 2, 4},    {dir / "sn.map", 3, 0, 0},
            {dir / "apple.map", 4, 6, 4}, {dir / "arm.map", 4, 7, 5},      {dir / "droid.MAP", 2, 8, 5},
            {dir / "plain.map", 2, 0, 0}, {dir / "linux.map", 2, 5, 4},    {dir / "notes.dat", 0, 0, 0},
            {dir / "empty.map", 2, 0, 0}, {dir / "missing.map", 0, 0, 0},  {dir.path(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects -9, so an output that the call leaves unwritten shows up, also for the
        // rows that expect 0.
        int target = -9;
        int processor = -9;
        EXPECT_EQ(DetectSymbolFileKind(Wide(c.path).c_str(), &target, &processor), c.kind) << c.path;
        EXPECT_EQ(target, c.target) << c.path;
        if (c.processor >= 0) {
            EXPECT_EQ(processor, c.processor) << c.path;
        }
        // Both outputs are optional, and leaving them out must not change the kind.
        EXPECT_EQ(DetectSymbolFileKind(Wide(c.path).c_str(), nullptr, nullptr), c.kind) << c.path;
    }
}

TEST(AddressRepLookupFactory, CreatesOnlyKindsWithAReader) {
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "a.map", "");
    const std::wstring path = Wide(dir / "a.map");
    Quarn::Test::TestAllocator allocator;
    // Values just outside the range 0 to 7, and one far outside, give no reader.
    for (int kind : {-1, 8, 100}) EXPECT_EQ(CreateAddressRepLookup(path.c_str(), &allocator, kind), nullptr) << kind;
    // The map and program-database readers are installed for kinds 1 to 6.
    for (int kind = 0; kind <= 6; ++kind) {
        // Kind 0 leaves the choice to detection, which needs the file on disk; the empty a.map is
        // detected as kind 2.
        IAddressRepLookup* reader = CreateAddressRepLookup(path.c_str(), &allocator, kind);
        EXPECT_NE(reader, nullptr) << kind;
        DestroyAddressRepLookup(reader, &allocator);
    }
    IAddressRepLookup* dwarf = CreateAddressRepLookup(path.c_str(), &allocator, kSymbolFileKindDWARF);
    ASSERT_NE(dwarf, nullptr);
    EXPECT_EQ(allocator.AllocationsTagged("QuarnCallstack/QuarnCallstack/DWARF3File"), 1);
    DestroyAddressRepLookup(dwarf, &allocator);
    EXPECT_EQ(allocator.Outstanding(), 0);

    ScopedFakeFactory fake;
    IAddressRepLookup* source = CreateAddressRepLookup(path.c_str(), &allocator, 0);
    ASSERT_NE(source, nullptr);
    // The allocator counts tagged allocations over its whole life, including those already freed:
    // kind 0 and kind 2 in the loop above made two, and this source is the third.
    EXPECT_EQ(allocator.AllocationsTagged("QuarnCallstack/QuarnCallstack/MapFileGCC3"), 3);
    EXPECT_EQ(source->GetBaseAddress(), kBaseAddressUnknown);
    EXPECT_EQ(source->AsKind(0x7E57), source);
    DestroyAddressRepLookup(source, &allocator);
    // Destroying null is allowed, so a caller need not test the result of a failed creation first.
    DestroyAddressRepLookup(nullptr, &allocator);
    EXPECT_EQ(allocator.Outstanding(), 0);
    // When the one allocation fails, creation reports it by returning null and leaves nothing
    // behind.
    allocator.FailNext(1);
    EXPECT_EQ(CreateAddressRepLookup(path.c_str(), &allocator, 7), nullptr);
    EXPECT_EQ(allocator.Outstanding(), 0);
}

TEST(AddressRepLookupSet, AddsFindsAndRemovesSources) {
    ScopedFakeFactory fake;
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "One.map", "");
    Quarn::Test::WriteFile(dir / "two.map", "");
    Quarn::Test::WriteFile(dir / "bad.map", "fail\n");
    Quarn::Test::WriteFile(dir / "unknown.dat", "");
    const std::wstring one = Wide(dir / "One.map");
    const std::wstring two = Wide(dir / "two.map");
    Quarn::Test::TestAllocator allocator;
    {
        // The inner scope ends the set's life before the checks after it, which look at what its
        // destructor did.
        AddressRepLookupSet set(&allocator);
        // Both flags start as true, so the false expected below proves that the call wrote them.
        bool present = true;
        bool unchanged = true;
        ASSERT_TRUE(set.AddSymbolFile(one.c_str(), 0x1000, false, nullptr, &present, &unchanged));
        EXPECT_FALSE(present);
        EXPECT_FALSE(unchanged);
        EXPECT_FALSE(Stats()[one].delayLoad);

        struct Again {
            std::wstring path;
            uint64_t base;
            bool unchanged;
            uint64_t baseAfter;
        };
        // The same path, also in other case: one source; the base is updated unless it is the same and known.
        const Again again[] = {
                {one, 0x1000, true, 0x1000},
                {Wide(dir / "ONE.MAP"), 0x2000, false, 0x2000},
                {one, kBaseAddressUnknown, false, kBaseAddressUnknown},
                {one, kBaseAddressUnknown, false, kBaseAddressUnknown},
        };
        for (const Again& a : again) {
            // The counter grows over the loop, so each round compares with its value just before
            // the call. Row two moves the base from 0x1000 to 0x2000 and adds one call. Row four
            // repeats the unknown base and still adds one, because an unknown base never counts as
            // unchanged.
            const int setBase = Stats()[one].setBase;
            ASSERT_TRUE(set.AddSymbolFile(a.path.c_str(), a.base, true, nullptr, &present, &unchanged));
            EXPECT_TRUE(present);
            EXPECT_EQ(unchanged, a.unchanged);
            EXPECT_EQ(Stats()[one].setBase, setBase + (a.unchanged ? 0 : 1));
            EXPECT_EQ(set.GetSource(0)->GetBaseAddress(), a.baseAfter);
            EXPECT_EQ(set.GetSourceCount(), 1u);
        }

        // A file whose source does not initialise, and one of no known kind, are not added.
        const long before = allocator.Outstanding();
        EXPECT_FALSE(set.AddSymbolFile(Wide(dir / "bad.map").c_str(), 0, false, nullptr));
        // The source had already been created when its initialisation failed, so the set has to
        // destroy it; the outstanding count below confirms that no memory stays behind.
        EXPECT_EQ(Stats()[Wide(dir / "bad.map")].destroyed, 1);
        EXPECT_FALSE(set.AddSymbolFile(Wide(dir / "unknown.dat").c_str(), 0, false, nullptr));
        EXPECT_EQ(allocator.Outstanding(), before);

        EXPECT_TRUE(set.AddSymbolFileIfPresent(FixedString((dir / "two.map").c_str()), 0x3000));
        EXPECT_TRUE(Stats()[two].delayLoad);
        // False means that nothing was added, either because the file is already in the set, as
        // here, or because it does not exist, as on the next line.
        EXPECT_FALSE(set.AddSymbolFileIfPresent(FixedString((dir / "two.map").c_str()), 0x3000));
        EXPECT_FALSE(set.AddSymbolFileIfPresent(FixedString((dir / "none.map").c_str()), 0));
        ASSERT_EQ(set.GetSourceCount(), 2u);
        EXPECT_EQ(set.FindSource(Wide(dir / "TWO.map").c_str()), set.GetSource(1));
        // An index equal to the count is past the end and gives null.
        EXPECT_EQ(set.GetSource(2), nullptr);

        // A source made elsewhere joins at the end.
        set.AddSource(CreateAddressRepLookup(two.c_str(), &allocator, 2));
        // The set takes ownership here: its destructor shuts this source down and frees it too.
        // The path passed to the factory already belongs to another source, yet the count grows.
        EXPECT_EQ(set.GetSourceCount(), 3u);

        // Removal destroys without shutting down.
        EXPECT_TRUE(set.RemoveSymbolFile(one.c_str()));
        EXPECT_EQ(Stats()[one].shutdowns, 0);
        EXPECT_EQ(Stats()[one].destroyed, 1);
        EXPECT_FALSE(set.RemoveSymbolFile(one.c_str()));
        EXPECT_EQ(set.FindSource(one.c_str()), nullptr);
        EXPECT_EQ(set.GetSourceCount(), 2u);
        // Added again so that the destructor has a source under this path to shut down. Removal
        // left the shutdown count at 0, so the 1 expected after the scope can come only from the
        // destructor.
        ASSERT_TRUE(set.AddSymbolFile(one.c_str(), 0, false, nullptr));
    }
    // The destructor shuts every source down and gives everything back.
    EXPECT_EQ(Stats()[one].shutdowns, 1);
    EXPECT_EQ(Stats()[two].shutdowns, 1);
    EXPECT_EQ(Stats()[L""].shutdowns, 1);  // the one made elsewhere was never given a path
    EXPECT_EQ(allocator.Outstanding(), 0);
}

// The order of the members matters: they are destroyed in reverse, so the set goes first, while
// the allocator, the files and the fake factory it depends on still exist.
struct LookupFixture : ::testing::Test {
    ScopedFakeFactory fake;
    Quarn::Test::TempDir dir;
    Quarn::Test::TestAllocator allocator;
    AddressRepLookupSet set{&allocator};

    // Three sources: the first knows functions only, the second files and
    // lines, the third would answer everything.
    void SetUp() override {
        // Without this the first lookup would add a source for each loaded module, and the counts
        // and the order of the sources would no longer be those set up here.
        set.SetAutoAddSymbolFiles(false);
        Quarn::Test::WriteFile(dir / "a.map", "100 - 0 first_function 16\n200 - 0 only_function 1\n");
        Quarn::Test::WriteFile(dir / "b.map", "100 /nowhere/src/deep/file.cpp 2 second_function 32\n");
        Quarn::Test::WriteFile(dir / "c.map", "100 /c.cpp 9 third 1\n");
        // Sources are asked in the order in which they were added, so the order of these names is
        // part of the setup.
        for (const char* name : {"a.map", "b.map", "c.map"})
            ASSERT_TRUE(set.AddSymbolFile(path(name).c_str(), 0, false, nullptr));
        ASSERT_EQ(mkdir((dir / "deep").c_str(), 0755), 0);
        // Four styles of line break in one file: CR LF, LF CR, LF and CR alone. Each must count as
        // a single break, or the line numbers in the excerpts below would shift.
        Quarn::Test::WriteFile(dir / "deep/file.cpp", "one\r\ntwo\n\rthree\nfour\rfive\nsix\nseven\n");
    }
    std::wstring path(const char* name) { return Wide(dir / name); }
};

TEST_F(LookupFixture, SourcesAreAskedInOrderUntilOneGivesFileAndLine) {
    // Slot n belongs to flag 1 << n: 0 holds the file and its line, 1 the function and the offset
    // in it, 2 the source text, 3 the address as text.
    FixedString reps[4];
    int values[4] = {-1, -1, -1, -1};
    EXPECT_EQ(set.LookupAddressRep(1 | 2, uint64_t(0x100), reps, values), 3);
    EXPECT_STREQ(reps[0].c_str(), "/nowhere/src/deep/file.cpp");
    EXPECT_EQ(values[0], 2);
    // The later source overwrote the function of the first.
    EXPECT_STREQ(reps[1].c_str(), "second_function");
    EXPECT_EQ(values[1], 32);
    EXPECT_EQ(Stats()[path("a.map")].lookups, 1);
    EXPECT_EQ(Stats()[path("b.map")].lookups, 1);
    // The second source gave a file and line, which ends the search, so the third is never
    // reached.
    EXPECT_EQ(Stats()[path("c.map")].lookups, 0);
    EXPECT_TRUE(reps[2].empty());
    EXPECT_TRUE(reps[3].empty());
    EXPECT_EQ(values[2], -1);

    // Only the address: every source is asked for nothing.
    for (const auto& [address, text] :
         std::vector<std::pair<uint64_t, const char*>>{{0x1234, "0x00001234"},
                                                       {uint64_t(1) << 32, "0x0000000100000000"},
                                                       {~uint64_t(0), "0xffffffffffffffff"}}) {
        // The address is written with 8 digits while it fits in 32 bits and with 16 from 1 << 32
        // on.
        FixedString only[4];
        int v[4] = {};
        EXPECT_EQ(set.LookupAddressRep(8, address, only, v), 8);
        EXPECT_STREQ(only[3].c_str(), text);
        EXPECT_EQ(Stats()[path("c.map")].lastFlags, 0);
    }
    FixedString text;
    EXPECT_STREQ(GetAddressText(0x1234, text, false).c_str(), "00001234");
    EXPECT_STREQ(GetAddressText(uint64_t(1) << 40, text, false).c_str(), "0000010000000000");
    FixedString direct[4];
    // The flags passed are 0, yet the address text is written and 8 is returned.
    EXPECT_EQ(LookupAddressText(0, 0xAB, direct), 8);
    EXPECT_STREQ(direct[3].c_str(), "0x000000ab");

    // The single-kind forms. A function alone does not end the search.
    int value = 0;
    EXPECT_STREQ(set.LookupAddressRep(0, reinterpret_cast<const void*>(0x100), &value).c_str(),
                 "/nowhere/src/deep/file.cpp");
    EXPECT_EQ(value, 2);
    // The first argument is a slot number here, not a flag mask, so 1 asks for the function. As no
    // file is asked for, nothing ends the search: all three sources answer, each over the one
    // before, and the last one's name stays.
    EXPECT_STREQ(set.LookupAddressRep(1, uint64_t(0x100), &value).c_str(), "third");
    EXPECT_EQ(value, 1);
    value = 77;
    EXPECT_TRUE(set.LookupAddressRep(0, uint64_t(0x999), &value).empty());
    // When nothing is found the caller's value is left as it was.
    EXPECT_EQ(value, 77);
}

TEST_F(LookupFixture, SourceTextIsFoundBesideARegisteredDirectory) {
    set.AddSourceCodeDirectory(Wide(dir.path()).c_str());
    FixedString reps[4];
    int values[4] = {};
    // The source text needs the file and line, so they are asked for too.
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x100), reps, values), 1 | 4);
    // The request for source text reaches the sources as flag 1 alone, since they supply the file
    // and line and the set reads the text itself.
    EXPECT_EQ(Stats()[path("a.map")].lastFlags, 1);
    EXPECT_STREQ(reps[2].c_str(), ">    one\r\n> => two\r\n>    three\r\n>    four\r\n>    five\r\n>    six\r\n");
    EXPECT_EQ(values[2], 0);

    set.SetSourceContextLines(0);
    FixedString own[4];
    // The result also carries the bit for the file and line, so only bit 4 is compared.
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x100), own, values) & 4, 4);
    EXPECT_STREQ(own[2].c_str(), "> => two\r\n");

    // Appended to what the caller had there.
    set.SetSourceContextLines(2);
    FixedString more[4];
    more[2].assign("before\r\n");
    set.LookupAddressRep(4, uint64_t(0x100), more, values);
    // With a setting of 2, one line stands on either side of the marked one, and four is no longer
    // shown.
    EXPECT_STREQ(more[2].c_str(), "before\r\n>    one\r\n> => two\r\n>    three\r\n");
}

TEST_F(LookupFixture, ATailThatClimbsOutOfTheSourceDirectoryIsNotTried) {
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    set.AddSourceCodeDirectory(Wide(dir / "src").c_str());
    // This file lies one level above the registered directory, exactly where the tail
    // ../secret.cpp would lead from there.
    Quarn::Test::WriteFile(dir / "secret.cpp", "not for the report\n");
    Quarn::Test::WriteFile(dir / "src/kept.cpp", "line one\n");
    Quarn::Test::WriteFile(dir / "d.map", "300 /x/../secret.cpp 1 f 0\n400 /x/../y/kept.cpp 1 g 0\n");
    ASSERT_TRUE(set.AddSymbolFile(path("d.map").c_str(), 0, false, nullptr));
    FixedString reps[4];
    int values[4] = {};
    // The last tail, secret.cpp, has no dot-dot in it but names no file inside src, so no text is
    // found at all.
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x300), reps, values) & 4, 0);
    EXPECT_TRUE(reps[2].empty());
    // The later tails still are: "kept.cpp" is found in the directory.
    FixedString kept[4];
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x400), kept, values) & 4, 4);
    EXPECT_STREQ(kept[2].c_str(), "> => line one\r\n");
}

TEST_F(LookupFixture, SourceTextGivesUpAfterSixtyFourFailures) {
    // No directory yet: the file is not found.
    FixedString reps[4];
    int values[4] = {};
    // Each round finds the file name in the map but cannot open the file, which counts as one
    // failure. The loop stops one short of the limit.
    for (int i = 0; i < 63; ++i) {
        FixedString r[4];
        EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x100), r, values) & 4, 0);
    }
    // No file at all counts no failure.
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x200), reps, values), 0);
    set.AddSourceCodeDirectory(Wide(dir.path()).c_str());
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x100), reps, values) & 4, 4) << "only 63 failures so far";

    // An address whose line lies outside the file fails too.
    Quarn::Test::WriteFile(dir / "d.map", "300 " + dir / "deep/file.cpp" + " 500 f 0\n");
    ASSERT_TRUE(set.AddSymbolFile(path("d.map").c_str(), 0, false, nullptr));
    FixedString outside[4];
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x300), outside, values) & 4, 0);
    FixedString after[4];
    // The same request succeeded above with the same directory, so only the count can have stopped
    // it.
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x100), after, values) & 4, 0) << "64 failures: no more searching";
    EXPECT_TRUE(after[2].empty());

    // Removing all sources resets the count.
    EXPECT_TRUE(set.RemoveAllSources());
    EXPECT_EQ(set.GetSourceCount(), 0u);
    EXPECT_EQ(Stats()[path("a.map")].shutdowns, 1);
    ASSERT_TRUE(set.AddSymbolFile(path("b.map").c_str(), 0, false, nullptr));
    FixedString again[4];
    // The directory is not registered a second time: removing the sources resets the count of
    // failures but keeps the source directories.
    EXPECT_EQ(set.LookupAddressRep(4, uint64_t(0x100), again, values) & 4, 4);
}

TEST_F(LookupFixture, TheSystemFallbackNamesWhatNoSourceKnowsWithoutAFlag) {
    // Four bytes past the start of the function, so the offset reported with the name must be 4.
    const auto address = reinterpret_cast<uint64_t>(&callstack_lookup_exported) + 4;
    FixedString reps[4];
    int values[4] = {};
    // The name is filled in, but bit 2 stays clear: the mask reports what the sources found, and
    // the fallback is not one of them. A caller who goes by the mask alone would miss the name.
    EXPECT_EQ(set.LookupAddressRep(2 | 8, address, reps, values), 8);
    EXPECT_STREQ(reps[1].c_str(), "callstack_lookup_exported");
    EXPECT_EQ(values[1], 4);

    // The simple lookup asks the sources only, and still falls back.
    FixedString first[4];
    // Filled beforehand to show that this form leaves the address slot alone, even though flag 8
    // is passed.
    first[3].assign("kept");
    int v[4] = {};
    EXPECT_EQ(set.LookupAddressRepFirst(2 | 4 | 8, address, first, v), 0);
    // Flags 4 and 8 were dropped before the sources were asked, which leaves 2.
    EXPECT_EQ(Stats()[path("c.map")].lastFlags, 2);
    EXPECT_STREQ(first[1].c_str(), "callstack_lookup_exported");
    EXPECT_STREQ(first[3].c_str(), "kept");
    FixedString found[4];
    EXPECT_EQ(set.LookupAddressRepFirst(4, uint64_t(0x200), found, v), 0) << "4 is not mapped to 1";
    // The first source knows this function, so the bit is set, unlike for a name from the
    // fallback.
    EXPECT_EQ(set.LookupAddressRepFirst(2, uint64_t(0x200), found, v), 2);
    EXPECT_STREQ(found[1].c_str(), "only_function");
}

TEST(AddressRepLookupSet, DiscoveryAddsTheLoadedModulesOnceOnFirstLookup) {
    ScopedFakeFactory fake;  // every loaded ELF image gets a source
    Quarn::Test::TestAllocator allocator;
    AddressRepLookupSet set(&allocator);
    FixedString reps[4];
    int values[4] = {};
    // Only the address text is asked for, which needs no source, and still the first lookup
    // triggers the discovery.
    set.LookupAddressRep(8, uint64_t(0x10), reps, values);

    // The first call, without a buffer, gives the number of modules; the second fills the entries.
    std::vector<ModuleInfo> modules(GetModuleInfo(nullptr, 0));
    GetModuleInfo(modules.data(), modules.size());
    size_t existing = 0;
    for (const ModuleInfo& m : modules) {
        // The module list can hold entries with no file on disk, such as the vDSO on Linux, and no
        // source can be made for those.
        if (access(m.mPath.c_str(), F_OK) != 0) continue;
        ++existing;
        IAddressRepLookup* source = set.FindSource(Wide(m.mPath.c_str()).c_str());
        ASSERT_NE(source, nullptr) << m.mPath.c_str();
        EXPECT_EQ(source->GetBaseAddress(), m.mBaseAddress) << m.mPath.c_str();
        EXPECT_TRUE(Stats()[Wide(m.mPath.c_str())].delayLoad);
        // One lookup each, so the modules were added before the sources were asked within that
        // same first call.
        EXPECT_EQ(Stats()[Wide(m.mPath.c_str())].lookups, 1);
    }
    EXPECT_EQ(set.GetSourceCount(), existing);
    EXPECT_NE(set.FindSource(Wide(SelfPath()).c_str()), nullptr);

    // Never again, not even with every source gone.
    set.RemoveAllSources();
    set.LookupAddressRep(8, uint64_t(0x10), reps, values);
    EXPECT_EQ(set.GetSourceCount(), 0u);
}

TEST(AddressRepLookupSet, NeighbourFilesOfAModule) {
    ScopedFakeFactory fake;
    Quarn::Test::TempDir dir;
    // The four magic bytes are enough for a .debug file to be taken as ELF. The literal is split
    // because the E after \x7F is a hex digit and would be read as part of the escape.
    const std::string elf(
            "\x7F"
            "ELF",
            4);
    for (const char* name : {"libfoo.debug", "libfoo.so.debug"}) Quarn::Test::WriteFile(dir / name, elf);
    for (const char* name : {"libfoo.map", "libfoo.so.map"}) Quarn::Test::WriteFile(dir / name, "");
    Quarn::Test::TestAllocator allocator;
    AddressRepLookupSet set(&allocator);
    // The module libfoo.so is never written: only its path is used to form the names of the
    // neighbours.
    EXPECT_TRUE(set.AddSymbolFilesBesideModule(FixedString((dir / "libfoo.so").c_str()), 0x5000));
    ASSERT_EQ(set.GetSourceCount(), 4u);
    // Names with the module's extension replaced come before those with a suffix added to the full
    // name, and .debug comes before .map in both pairs. As sources are asked in order, this also
    // sets who answers first.
    const char* order[] = {"libfoo.debug", "libfoo.map", "libfoo.so.debug", "libfoo.so.map"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::wstring(set.GetSource(i)->GetSymbolFilePath()), Wide(dir / order[i]));
        EXPECT_EQ(set.GetSource(i)->GetBaseAddress(), 0x5000u);
    }
    // Present already: nothing is tried.
    EXPECT_FALSE(set.AddSymbolFilesBesideModule(FixedString((dir / "libfoo.so").c_str()), 0x5000));
    // Here the result is false for another reason: no neighbour file of that name exists.
    EXPECT_FALSE(set.AddSymbolFilesBesideModule(FixedString((dir / "libbar").c_str()), 0x5000));
}

}  // namespace
