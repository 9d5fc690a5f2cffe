/*
 * Checks lookups in MSVC linker maps in two modes: full, which answers file, line and function,
 * and lazy, which answers the function alone. One test links a real image and holds the map source
 * against the map's own address column, the program database and the linked publics; the others
 * use a small written map. Each test sets the base and the mode before Init, then queries through
 * Ask. The modes differ on purpose in some answers, such as which of two symbols at one address
 * wins, so each has its own table of cases.
 */
#include <quarn/callstack/MapFileMSVC.h>

#include <quarn/callstack/PDBFileCustom.h>
#include <quarn/test/TestKit.h>

#include "SymbolFileFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

using namespace Quarn::Callstack;
using namespace CallstackTest;

namespace {

struct Answer {
    int flags = 0;
    std::string file;
    int line = 0;
    std::string name;
    int offset = 0;
};

// flags is the mask of what to ask for: 1 file and line, 2 function. Parts that were not answered
// keep their defaults, so a miss compares equal to empty strings and zeros.
Answer Ask(IAddressRepLookup& source, uint64_t address, int flags = 3) {
    FixedString reps[kAddressRepCount];
    int values[kAddressRepCount] = {};
    Answer a;
    a.flags = source.LookupAddressRep(flags, address, reps, values);
    if (a.flags & 1) a.file = reps[0].c_str(), a.line = values[0];
    if (a.flags & 2) a.name = reps[1].c_str(), a.offset = values[1];
    return a;
}

TEST(MapOracle, MsvcMapAgreesWithItsRvaBaseColumnAndTheDatabase) {
    QUARN_REQUIRE_TOOL("clang");
    QUARN_REQUIRE_TOOL("lld-link");
    QUARN_REQUIRE_TOOL("llvm-pdbutil");
    Quarn::Test::TempDir dir;
    const WindowsLink link = LinkWindowsImage(dir);
    ASSERT_TRUE(link.error.empty()) << link.error;
    ASSERT_EQ(DetectSymbolFileKind(WidePath(link.map).c_str(), nullptr, nullptr), kSymbolFileKindMapMSVC);

    // The code publics as the map lists them: segment 1, name, Rva+Base.
    const std::string text = Quarn::Test::ReadFile(link.map);
    // Captures the offset in the segment, the name and the Rva+Base value. The leading newline
    // ties a match to the start of a line; the match ends at a space, which leaves the next
    // newline for the next match.
    const std::regex line(R"(\n 0001:([0-9a-f]{8})\s+(\S+)\s+([0-9a-f]{16}) )");
    std::vector<std::pair<std::string, uint64_t>> publics;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        // rfind searches back from the match, so a hit means the entry stands below the "Static
        // symbols" heading and is no public.
        if (text.rfind("Static symbols", static_cast<size_t>(it->position())) != std::string::npos) continue;
        publics.emplace_back((*it)[2], std::stoull((*it)[3], nullptr, 16));
    }
    // Fatal, because the loop below indexes link.publics with the same i. Both lists must also be
    // in the same order.
    ASSERT_EQ(publics.size(), link.publics.size());

    PDBFileCustom pdb;
    // The same base as the map prefers, so Rva+Base values serve directly as run-time addresses
    // for both sources.
    pdb.SetBaseAddress(0x140000000);
    ASSERT_TRUE(pdb.Init(WidePath(link.pdb).c_str(), false));
    for (const bool lazy : {false, true}) {
        SCOPED_TRACE(lazy ? "lazy" : "full");
        MapFileMSVC map;
        map.SetBaseAddress(0x140000000);
        map.SetOption(kOptionLazyLoad, lazy);
        ASSERT_TRUE(map.Init(WidePath(link.map).c_str(), false));
        EXPECT_EQ(map.GetPreferredBaseAddress(), 0x140000000u);
        for (size_t i = 0; i < publics.size(); ++i) {
            const auto& [name, address] = publics[i];
            // Asks for the function alone, since lazy mode gives no file or line.
            const Answer a = Ask(map, address, 2);
            EXPECT_EQ(a.name, name);
            EXPECT_EQ(a.offset, 0);
            // Three bytes in must still belong to the same function, now with offset 3.
            const Answer inside = Ask(map, address + 3, 2);
            EXPECT_EQ(inside.name, name);
            EXPECT_EQ(inside.offset, 3);
            const Answer fromPdb = Ask(pdb, address + 3, 2);
            // The database source cuts names at kMaxNameLength. substr leaves shorter ones whole.
            EXPECT_EQ(fromPdb.name, name.substr(0, PDBFileCustom::kMaxNameLength));
            EXPECT_EQ(fromPdb.offset, 3);
            // Takes the address back to an offset in the code section: with textAddress 0x1000,
            // 0x140001010 gives 0x10.
            EXPECT_EQ(address - 0x140000000 - link.textAddress, link.publics[i].offset);
        }
    }
}

TEST(MsvcMap, FullModeAnswersFileLineAndFunction) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "zzq_msvc_fixture.map";
    Quarn::Test::WriteFile(path, MsvcMapText());
    ASSERT_EQ(DetectSymbolFileKind(WidePath(path).c_str(), nullptr, nullptr), kSymbolFileKindMapMSVC);
    MapFileMSVC map;
    // Differs from the map's preferred 0x400000, so the lookups below must shift addresses: map
    // address 0x402340 is asked as 0x10002340.
    map.SetBaseAddress(0x10000000);
    ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
    EXPECT_EQ(map.GetPreferredBaseAddress(), 0x400000u);

    const uint64_t base = 0x10000000 - 0x400000;  // run-time address of map address 0
    struct Case {
        uint64_t m;
        int flags;
        const char* file;
        int line;
        const char* name;
        int offset;
    };
    // A label doesn't answer itself; the byte below it is looked up instead, and the offset counts
    // to that byte. So 0x401104 goes to 0x4010ff, which is 0xff into _start. In the same way
    // 0x420000 + 100000 goes to 0x41ffff, 0x7fff into ?mid, so the limit of 65535 is not exceeded.
    // That limit holds for functions only: one byte past it the file and line still answer, with
    // flags 1.
    const Case cases[] = {
            {0x402340, 3, "main.cpp", 12, "?second@@YAXXZ", 0},
            {0x402010, 3, "main.cpp", 13, "?first@@YAXXZ", 0x10},    // a later group overwrote line 11
            {0x402000, 3, "main.cpp", 10, "?first@@YAXXZ", 0},       // the first of two at one address
            {0x402250, 3, "util.cpp", 70, "?helper@@YAXXZ", 0x50},   // static symbols count too
            {0x401104, 2, "", 0, "_start", 0xff},                    // a label: the byte below it answers
            {0x403010, 3, "main.cpp", 12, "?second@@YAXXZ", 0xcd0},  // data symbols are no functions
            {0x402340 + 65535, 3, "main.cpp", 12, "?second@@YAXXZ", 65535},
            {0x402340 + 65536, 1, "main.cpp", 12, "", 0},                   // too far from any function
            {0x420000 + 100000, 3, "main.cpp", 12, "?mid@@YAXXZ", 0x7fff},  // far above a label, one step
            {0x401000, 2, "", 0, "_start", 0},
    };
    for (const Case& c : cases) {
        const Answer a = Ask(map, base + c.m);
        EXPECT_EQ(a.flags, c.flags) << std::hex << c.m;
        EXPECT_EQ(a.file, c.file) << std::hex << c.m;
        EXPECT_EQ(a.line, c.line) << std::hex << c.m;
        EXPECT_EQ(a.name, c.name) << std::hex << c.m;
        EXPECT_EQ(a.offset, c.offset) << std::hex << c.m;
    }
    EXPECT_EQ(Ask(map, base + 0x400000 - 1).flags, 0) << "below the base";
    // The last symbol is at 0x440000, and addresses up to 10000 bytes above it may still be
    // answered.
    EXPECT_EQ(Ask(map, base + 0x440000 + 10001).flags, 0) << "above the last symbol and its slack";

    // Unknown base after Shutdown and option 5: map addresses are run-time addresses.
    EXPECT_TRUE(map.Shutdown());
    EXPECT_EQ(map.GetBaseAddress(), kBaseAddressUnknown);
    map.SetOption(kOptionNoAutoBaseAddress, 1);
    // The lookup loads the map again after Shutdown.
    EXPECT_EQ(Ask(map, 0x402340).name, "?second@@YAXXZ");
    EXPECT_EQ(map.AsKind(MapFileMSVC::kKindId), &map);
}

TEST(MsvcMap, LazyModeReadsFunctionsAtLookupTime) {
    // Declared before map and so destroyed after it: lazy lookups still need the file after Init.
    Quarn::Test::TempDir dir;
    const std::string path = dir / "zzq_msvc_fixture.map";
    Quarn::Test::WriteFile(path, MsvcMapText());
    MapFileMSVC map;
    // Equal to the preferred base, so the cases can use map addresses unchanged.
    map.SetBaseAddress(0x400000);
    map.SetOption(kOptionLazyLoad, 1);
    ASSERT_TRUE(map.Init(WidePath(path).c_str(), false));
    struct Case {
        uint64_t m;
        const char* name;  // "" : nothing
        int offset;
    };
    // Two answers differ from full mode: at 0x402000 the last symbol wins, not the first, and
    // 0x440004 gets nothing because no higher symbol follows to close the range. Labels step down
    // one byte here too.
    const Case cases[] = {
            {0x402340, "?second@@YAXXZ", 0},
            {0x402000, "?same@@YAXXZ", 0},  // the last of two at one address
            {0x401104, "_start", 0xff},
            {0x418010, "?mid@@YAXXZ", 0x10},
            {0x440004, "", 0},  // nothing above it follows in the file
            {0x4010ff, "_start", 0xff},
    };
    for (const Case& c : cases) {
        const Answer a = Ask(map, c.m);
        // Ask uses mask 3 here, so this also shows that bit 1 stays clear.
        EXPECT_EQ(a.flags, c.name[0] ? 2 : 0) << std::hex << c.m << " (never file and line)";
        EXPECT_EQ(a.name, c.name) << std::hex << c.m;
        EXPECT_EQ(a.offset, c.offset) << std::hex << c.m;
    }
}

TEST(MsvcMap, MissingOrEmptyMapServesNothing) {
    Quarn::Test::TempDir dir;
    // Lists a public but no segments, so no code segment is known and Init must fail in both
    // modes.
    Quarn::Test::WriteFile(dir / "nosegments.map", " Timestamp is 1\n  Address  Publics\n 0001:00000000 f 00401000\n");
    for (const bool lazy : {false, true}) {
        MapFileMSVC missing;
        missing.SetOption(kOptionLazyLoad, lazy);
        EXPECT_FALSE(missing.Init(WidePath(dir / "absent.map").c_str(), false));
        EXPECT_EQ(Ask(missing, 0x401000).flags, 0);
        MapFileMSVC noCode;
        noCode.SetOption(kOptionLazyLoad, lazy);
        EXPECT_FALSE(noCode.Init(WidePath(dir / "nosegments.map").c_str(), false));
    }
}

}  // namespace
