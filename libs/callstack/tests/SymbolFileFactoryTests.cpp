/*
 * Writes one symbol file of each supported test layout and follows it through detection, reader
 * creation and lookup. Each row is checked twice: with a reader created directly, and with one
 * that a lookup set builds when the file is added. The expected names and addresses come from the
 * texts in SymbolFileFixtures.h, so a change there must be carried over here.
 */
#include <quarn/callstack/AddressRepLookup.h>

#include <quarn/test/TestKit.h>

#include "SymbolFileFixtures.h"

#include <gtest/gtest.h>

#include <string>

using namespace Quarn::Callstack;
using namespace CallstackTest;

namespace {

// Each hand-written fixture is detected as its kind, and the lookup set builds
// the matching reader for it, which answers from it.
TEST(SymbolFileFactory, EachFixtureGetsItsReader) {
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "msvc.map", MsvcMapText());
    Quarn::Test::WriteFile(dir / "gnu.map", GnuMapText());
    Quarn::Test::WriteFile(dir / "sn.map", SnMapText(0));
    Quarn::Test::WriteFile(dir / "apple.map", AppleMapText());
    Quarn::Test::WriteFile(dir / "made.pdb", BuildPdb(PublicRecord(0x110E, 2, 0x10, "made_fn")));
    struct Case {
        const char* file;
        int kind;
        int kindId;
        uint64_t base;
        uint64_t address;
        const char* name;
    };
    // Each address lies 4 bytes past the start of its symbol, for example 0x402344 against
    // 0x402340, and 0x1014 against text address 0x1000 plus 0x10.
    const Case cases[] = {
            {"msvc.map", kSymbolFileKindMapMSVC, 0x061B6705, 0x400000, 0x402344, "?second@@YAXXZ"},
            {"gnu.map", kSymbolFileKindMapGCC3, 0x061B66FE, 0, 0x401034, "helper"},
            {"sn.map", kSymbolFileKindMapSN, 0x068472B3, 0, 0x10004, "main"},
            {"apple.map", kSymbolFileKindMapApple, 0x061B66EF, 0, 0x100000F54, "_main"},
            {"made.pdb", kSymbolFileKindPDB7, 0x061B6714, 0, 0x1014, "made_fn"},
    };
    AddressRepLookupSet set;
    set.SetAutoAddSymbolFiles(false);
    for (const Case& c : cases) {
        const std::wstring path = WidePath(dir / c.file);
        EXPECT_EQ(DetectSymbolFileKind(path.c_str(), nullptr, nullptr), c.kind) << c.file;
        IAddressRepLookup* made = CreateAddressRepLookup(path.c_str(), nullptr, 0);
        ASSERT_NE(made, nullptr) << c.file;
        EXPECT_EQ(made->AsKind(c.kindId), made) << c.file;
        // The directly created reader belongs to the caller and is destroyed here.
        DestroyAddressRepLookup(made, nullptr);

        AddressRepLookupSet one;
        // Automatic additions are off, so the source count of 1 covers just the file added below.
        one.SetAutoAddSymbolFiles(false);
        ASSERT_TRUE(one.AddSymbolFile(path.c_str(), c.base, false, nullptr)) << c.file;
        ASSERT_EQ(one.GetSourceCount(), 1u);
        int offset = -1;
        EXPECT_EQ(std::string(one.GetSource(0)->LookupAddressRep(kAddressRepFunction, c.address, &offset).c_str()),
                  c.name)
                << c.file;
        EXPECT_EQ(offset, 4) << c.file;
    }
}

}  // namespace
