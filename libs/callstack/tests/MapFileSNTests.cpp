/*
 * Checks function lookups in SN linker maps, in full and in lazy mode. Each test writes a map to a
 * temporary directory, sets base and mode, calls Init and queries through Ask, where an empty name
 * means no answer. Full mode takes the nearest symbol below the address, up to 65535 bytes away;
 * lazy mode also needs the address to lie within the symbol's size. Where .interp stands decides
 * whether the base is subtracted from addresses.
 */
#include <quarn/callstack/MapFileSN.h>

#include <quarn/test/TestKit.h>

#include "SymbolFileFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace Quarn::Callstack;
using namespace CallstackTest;

namespace {

struct Answer {
    std::string name;
    int offset = 0;
};

Answer Ask(IAddressRepLookup& source, uint64_t address) {
    FixedString reps[kAddressRepCount];
    int values[kAddressRepCount] = {};
    Answer a;
    // Only the function is asked for, so 2 is the one result that counts as a hit.
    if (source.LookupAddressRep(AddressRepFlag(kAddressRepFunction), address, reps, values) == 2) {
        a.name = reps[kAddressRepFunction].c_str();
        a.offset = values[kAddressRepFunction];
    }
    return a;
}

constexpr uint64_t kBase = 0x7000000;

TEST(SnMap, FullAndLazyModesOnTheCodeSection) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "sn.map";
    // The argument is the address of .interp. At 0 the map counts as relocatable, and the base is
    // subtracted from an address before the search.
    Quarn::Test::WriteFile(path, SnMapText(0));
    ASSERT_EQ(DetectSymbolFileKind(WidePath(path).c_str(), nullptr, nullptr), kSymbolFileKindMapSN);
    struct Case {
        uint64_t m;
        const char* full;  // "": nothing
        int fullOffset;
        const char* lazy;
        int lazyOffset;
    };
    // util_a starts at 0x10080, so 0x100a8 is 0x28 in: full mode still names it, but lazy mode
    // finds the address past its size. 0x20004 is 0xfe84 above tail_fn, under the limit of 65535,
    // so full mode answers even in .data.
    const Case cases[] = {
            {0x10010, "main", 0x10, "main", 0x10},
            {0x10044, "helper()", 4, "helper()", 4},  // the first of two at one address, demangled
            {0x10088, "util_a", 8, "util_a", 8},
            {0x100a8, "util_a", 0x28, "", 0},  // lazy: in the gap after util_a's size
            {0x10110, "util_b", 0x10, "util_b", 0x10},
            {0x10190, "tail_fn", 0x10, "tail_fn", 0x10},  // "__text_end" is no symbol
            {0x10180 + 65535, "tail_fn", 65535, "", 0},
            {0x10180 + 65537, "", 0, "", 0},      // lazy: beyond the last input section's reach
            {0x20004, "tail_fn", 0xfe84, "", 0},  // .data ends the code section
            {0xfff0, "", 0, "", 0},
    };
    for (const bool lazy : {false, true}) {
        MapFileSN map;
        map.SetBaseAddress(kBase);
        map.SetOption(kOptionLazyLoad, lazy);
        ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
        EXPECT_TRUE(map.IsRelocatable()) << ".interp at 0";
        for (const Case& c : cases) {
            const Answer a = Ask(map, kBase + c.m);
            EXPECT_EQ(a.name, lazy ? c.lazy : c.full) << std::hex << c.m << (lazy ? " lazy" : " full");
            EXPECT_EQ(a.offset, lazy ? c.lazyOffset : c.fullOffset) << std::hex << c.m << (lazy ? " lazy" : " full");
        }
        // An address below the base gets no answer; subtracting would wrap to a huge number.
        EXPECT_EQ(Ask(map, kBase - 1).name, "") << "below the base";
        EXPECT_EQ(map.AsKind(MapFileSN::kKindId), &map);
    }
}

TEST(SnMap, InterpElsewhereKeepsRunTimeAddresses) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "sn.map";
    // With .interp at 0x8000 the map's addresses are already run-time addresses, so nothing is
    // subtracted.
    Quarn::Test::WriteFile(path, SnMapText(0x8000));
    for (const bool lazy : {false, true}) {
        MapFileSN map;
        // Not used as a shift here, only as the lower bound: 0x10010 is found as it stands, while
        // 0x4fff is refused.
        map.SetBaseAddress(0x5000);
        map.SetOption(kOptionLazyLoad, lazy);
        ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
        EXPECT_FALSE(map.IsRelocatable());
        EXPECT_EQ(Ask(map, 0x10010).name, "main");
        EXPECT_EQ(Ask(map, 0x10010).offset, 0x10);
        EXPECT_EQ(Ask(map, 0x4fff).name, "") << "still below a known base";
    }
}

TEST(SnMap, TextEndInTheSectionColumnDoesNotEndTheCode) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "sn.map";
    std::string text = "Address  Size     Align Out     In      File    Symbol\n";
    text += SnLine(0x10000, 0x100, ".text", "", "", "");
    text += SnLine(0x10000, 0x100, "", ".text", "a.o", "");
    text += SnLine(0x10000, 0x40, "", "", "", "before");
    // Stands in the column of output sections but must not end the code, or "after" would be lost.
    text += SnLine(0x10040, 0, "__text_end", "", "", "");
    text += SnLine(0x10080, 0x40, "", "", "", "after");
    // A real change of output section does end the code, so "not_code" below it is not read.
    text += SnLine(0x10100, 0x40, "short", "", "", "");
    text += SnLine(0x10100, 0x40, "", "", "", "not_code");
    Quarn::Test::WriteFile(path, text);
    MapFileSN map;
    // Base 0 lets the test ask for map addresses directly.
    map.SetBaseAddress(0);
    ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
    EXPECT_EQ(Ask(map, 0x10084).name, "after");
    EXPECT_EQ(Ask(map, 0x10104).name, "after") << "another output section ends the code";
    // 0x10104 minus 0x10080 is 0x84, beyond the symbol's size of 0x40. Full mode, the default
    // here, doesn't check the size.
    EXPECT_EQ(Ask(map, 0x10104).offset, 0x84);
}

TEST(SnMap, MissingMapServesNothing) {
    Quarn::Test::TempDir dir;
    for (const bool lazy : {false, true}) {
        MapFileSN map;
        map.SetOption(kOptionLazyLoad, lazy);
        // The absent file is noticed at Init in lazy mode too.
        EXPECT_FALSE(map.Init(WidePath(dir / "absent.map").c_str(), false));
        EXPECT_EQ(Ask(map, 0x10010).name, "");
        // No base was set and none could be derived, so it stays unknown.
        EXPECT_EQ(map.GetBaseAddress(), kBaseAddressUnknown);
    }
}

}  // namespace
