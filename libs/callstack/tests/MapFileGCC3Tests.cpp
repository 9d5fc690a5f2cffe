/*
 * Checks how GNU and Apple linker maps turn an address into a function name and an offset, and how
 * the load base is found. One test runs a helper program on its own map and holds the results
 * against nm; the others write a small map to a temporary directory, call Init on it and query it
 * through Ask. The base comes from SetBaseAddress or from the bookmark function: its address in
 * the running test minus its address in the map. Options and a fixed base are set before Init,
 * which may already derive the base.
 */
#include <quarn/callstack/MapFileGCC3.h>

#include <quarn/test/TestKit.h>

#include "SymbolFileFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

using namespace Quarn::Callstack;
using namespace CallstackTest;

namespace {

struct Answer {
    int flags = 0;
    std::string name;
    int offset = 0;
};

// Copies name and offset even when flags is 0, so the tests also see that a miss leaves them empty
// and zero.
Answer Ask(IAddressRepLookup& source, uint64_t address) {
    FixedString reps[kAddressRepCount];
    int values[kAddressRepCount] = {};
    Answer a;
    a.flags = source.LookupAddressRep(AddressRepFlag(kAddressRepFunction), address, reps, values);
    a.name = reps[kAddressRepFunction].c_str();
    a.offset = values[kAddressRepFunction];
    return a;
}

// The helper looks up addresses in its own running image and prints what it found. The first
// output line holds the two base values; each later one holds the address, the distance into the
// function, the offset found and the name found.
TEST(MapOracle, GnuMapOfTheRunningImageNamesWhatNmNames) {
    QUARN_REQUIRE_TOOL("nm");
    const std::string helper = MAP_HELPER;
    const Quarn::Test::CommandResult run = Quarn::Test::RunCommand({helper, helper + ".map"});
    ASSERT_TRUE(run.ok()) << run.status << run.err;
    ASSERT_EQ(DetectSymbolFileKind(WidePath(helper + ".map").c_str(), nullptr, nullptr), kSymbolFileKindMapGCC3);
    const Quarn::Test::CommandResult nm = Quarn::Test::RunCommand({"nm", "-C", helper});
    ASSERT_TRUE(nm.ok()) << nm.err;
    std::map<uint64_t, std::string> names;
    std::istringstream symbols(nm.out);
    for (std::string line; std::getline(symbols, line);) {
        // An nm line has 16 hex digits, a space, the type letter at index 17, a space, and the
        // name from index 19. A line under 20 characters has no name, and only code symbols (t, T,
        // W) are kept.
        if (line.size() < 20 || (line[17] != 't' && line[17] != 'T' && line[17] != 'W')) continue;
        // emplace keeps the first name listed for an address.
        names.emplace(std::stoull(line.substr(0, 16), nullptr, 16), line.substr(19));
    }

    std::istringstream out(run.out);
    std::string word;
    unsigned long long base = 0, module = 0;
    // std::hex stays in force for both values, which are the base the map gave and the module's
    // own.
    out >> word >> std::hex >> base >> module;
    ASSERT_EQ(word, "base");
    EXPECT_EQ(base, module) << "the bookmark gives the image's load address";
    int lines = 0;
    for (std::string line; std::getline(out, line);) {
        // The first getline returns the empty rest of the "base" line, which is skipped here.
        if (line.empty()) continue;
        std::istringstream fields(line);
        unsigned long long address = 0;
        int asked = 0, value = 0;
        // The address is hex but both offsets are decimal, so the stream is switched between them.
        fields >> std::hex >> address >> std::dec >> asked >> value;
        std::string name;
        std::getline(fields >> std::ws, name);
        // Address minus distance is the function's start, the key under which nm's name was
        // stored.
        const auto found = names.find(address - static_cast<uint64_t>(asked));
        ASSERT_NE(found, names.end()) << line;
        EXPECT_EQ(name, found->second) << line;
        EXPECT_EQ(value, asked) << line;
        ++lines;
    }
    // Without this count, a helper that printed no lookups would pass.
    EXPECT_EQ(lines, 10);
}

TEST(GnuMap, LineRulesPickTheCodeSymbols) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "gnu.map";
    Quarn::Test::WriteFile(path, GnuMapText());
    ASSERT_EQ(DetectSymbolFileKind(WidePath(path).c_str(), nullptr, nullptr), kSymbolFileKindMapGCC3);
    MapFileGCC3 map;
    // With the option set and no base given, the base stays unknown and map addresses are looked
    // up as they stand.
    map.SetOption(kOptionNoAutoBaseAddress, 1);
    ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
    EXPECT_EQ(map.GetBaseAddress(), kBaseAddressUnknown);
    struct Case {
        uint64_t address;
        const char* name;  // "": nothing
        int offset;
    };
    // A function answers for up to 65535 bytes from its start, whatever its size. So 0x402004
    // still gives last_fn: minus its start 0x4010d0 that is 0xf34.
    const Case cases[] = {
            {0x401010, "main", 0},              // two at one address: the one read first
            {0x401034, "helper", 4},            //
            {0x401044, "helper", 0x14},         // a fill entry is no symbol
            {0x401058, "linkonce_fn", 8},       // after a linkonce section's address line
            {0x401084, "Box::get(int)", 4},     // .text._Z: its address line is no symbol; names demangle
            {0x4010a4, "Box::get(int)", 0x24},  // .text.unlikely ends the code
            {0x4010d4, "last_fn", 4},
            {0x402004, "last_fn", 0xf34},  // .data ends the code: its symbols are not read
            {0x4010d0 + 65535, "last_fn", 65535},
            {0x4010d0 + 65536, "", 0},
            {0x401000, "", 0},  // below the first symbol
    };
    for (const Case& c : cases) {
        const Answer a = Ask(map, c.address);
        // Only the function was asked for, so a hit sets bit 2 and nothing else.
        EXPECT_EQ(a.flags, c.name[0] ? 2 : 0) << std::hex << c.address;
        EXPECT_EQ(a.name, c.name) << std::hex << c.address;
        EXPECT_EQ(a.offset, c.offset) << std::hex << c.address;
    }
    EXPECT_EQ(map.AsKind(MapFileGCC3::kKindId), &map);
    EXPECT_EQ(map.AsKind(MapFileApple::kKindId), nullptr);
}

TEST(GnuMap, BookmarkGivesTheBase) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "gnu.map";
    Quarn::Test::WriteFile(path, GnuMapText());
    MapFileGCC3 map;
    ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
    // 0x4010c0 is the bookmark's address in the map text. If the function ran at 0x5555554010c0,
    // the base would be 0x555555000000. Should the subtraction wrap, adding a map address to the
    // base wraps it back.
    const uint64_t base = reinterpret_cast<uint64_t>(&QuarnCallstackBookmarkFunction) - 0x4010c0;
    EXPECT_EQ(map.GetBaseAddress(), base);
    // main starts at 0x401010 in the map, so this address is 2 bytes into it.
    const Answer a = Ask(map, base + 0x401012);
    EXPECT_EQ(a.name, "main");
    EXPECT_EQ(a.offset, 2);
    EXPECT_EQ(Ask(map, base - 1).flags, 0) << "below the base";
    // Shutdown forgets the base; the next lookup loads and derives it again.
    EXPECT_TRUE(map.Shutdown());
    EXPECT_EQ(map.GetBaseAddress(), kBaseAddressUnknown);
    EXPECT_EQ(Ask(map, base + 0x401012).name, "main");
    EXPECT_EQ(map.GetBaseAddress(), base);
}

TEST(GnuMap, SixtyFourBitAddressLineOfAFunctionSection) {
    // What ld writes for a section name too long for its line: the address
    // line's size starts past column 37.
    Quarn::Test::TempDir dir;
    const std::string path = dir / "ld.map";
    // The address line "0x118e 0x12 /tmp/cc8QH4LX.o" comes before the symbol line for the same
    // address. Taken for a symbol, it would win as the one read first, and the lookup would name
    // the object file. The second section fits on one line, so both layouts are covered.
    Quarn::Test::WriteFile(path,
                           " .text._ZN3BoxIiE3getEi\n"
                           "                0x000000000000118e       0x12 /tmp/cc8QH4LX.o\n"
                           "                0x000000000000118e                Box<int>::get(int)\n"
                           " .text._Z3fooi  0x00000000000011a0       0x10 /tmp/b.o\n"
                           "                0x00000000000011a0                foo(int)\n");
    MapFileGCC3 map;
    // This map has no bookmark to derive a base from. Base 0 makes run-time and map addresses the
    // same.
    map.SetBaseAddress(0);
    ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
    EXPECT_EQ(Ask(map, 0x1190).name, "Box<int>::get(int)");
    EXPECT_EQ(Ask(map, 0x11a4).name, "foo(int)");
}

TEST(AppleMap, SymbolsTableUpToTheNextHeading) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "apple.map";
    Quarn::Test::WriteFile(path, AppleMapText());
    ASSERT_EQ(DetectSymbolFileKind(WidePath(path).c_str(), nullptr, nullptr), kSymbolFileKindMapApple);
    MapFileApple map;
    ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
    // Bookmark at 0x100001000 in the map.
    const uint64_t base = reinterpret_cast<uint64_t>(&QuarnCallstackBookmarkFunction) - 0x100001000;
    EXPECT_EQ(map.GetBaseAddress(), base);
    struct Case {
        uint64_t address;
        const char* name;
        int offset;
    };
    // helper() starts at 0x100000F80, so 0x100000F94 is 0x14 bytes in. The last address lies below
    // _main, the first symbol, and gets nothing.
    const Case cases[] = {
            {0x100000F60, "_main", 16},
            {0x100000F84, "helper()", 4},                              // the first of two at one address, demangled
            {0x100000F94, "helper()", 0x14},                           // a line without "]" is skipped
            {0x100002004, "_QuarnCallstackBookmarkFunction", 0x1004},  // the dead-stripped table is not read
            {0x100000F40, "", 0},
    };
    for (const Case& c : cases) {
        const Answer a = Ask(map, base + c.address);
        EXPECT_EQ(a.name, c.name) << std::hex << c.address;
        EXPECT_EQ(a.offset, c.offset) << std::hex << c.address;
    }
    EXPECT_EQ(map.AsKind(MapFileApple::kKindId), &map);
}

TEST(AppleMap, MissingMapOrNoSymbols) {
    Quarn::Test::TempDir dir;
    // Has the table's headings but no rows. A map without symbols makes Init fail just as an
    // absent one does.
    Quarn::Test::WriteFile(dir / "empty.map", "# Path: /x\n# Arch: x86_64\n# Symbols:\n# Address\tSize\tFile  Name\n");
    MapFileApple missing;
    EXPECT_FALSE(missing.Init(WidePath(dir / "absent.map").c_str(), false));
    // A lookup after a failed Init is allowed and finds nothing.
    EXPECT_EQ(Ask(missing, 0x100000F60).flags, 0);
    MapFileApple empty;
    EXPECT_FALSE(empty.Init(WidePath(dir / "empty.map").c_str(), false));
    MapFileGCC3 delayed;
    // With delayed loading Init succeeds even though the map is absent, so its result says nothing
    // about the file.
    EXPECT_TRUE(delayed.Init(WidePath(dir / "absent.map").c_str(), true));
}

}  // namespace
