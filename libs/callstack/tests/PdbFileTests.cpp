/*
 * Tests the program database reader by asking it for function names at chosen addresses. One test
 * links a real Windows image and compares the answers with what llvm-pdbutil lists; the others use
 * containers built in memory, whose contents and damage are known byte by byte. Ask carries each
 * name query. The name tests run once with the lookup table cached and once scanning the records,
 * since both ways must give the same names. The base address and options are set before Init, and
 * addresses passed to Ask are base plus text address plus offset in the section.
 */
#include <quarn/callstack/PDBFileCustom.h>

#include <quarn/test/TestKit.h>

#include "SymbolFileFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace Quarn::Callstack;
using namespace CallstackTest;

namespace {

constexpr uint64_t kBase = 0x140000000;
// Serves both as the request passed to the lookup and as the index into the result arrays.
constexpr int kFunction = kAddressRepFunction;

struct Answer {
    std::string name;
    int offset = 0;
    // Result of the lookup; 0 means that no name was found.
    int flags = 0;
};

// The result arrays have one slot per representation, since results are stored by representation
// index. The values start at zero, so an unanswered query yields offset 0 unless the reader writes
// one.
Answer Ask(IAddressRepLookup& source, uint64_t address) {
    FixedString reps[kAddressRepCount];
    int values[kAddressRepCount] = {};
    Answer answer;
    answer.flags = source.LookupAddressRep(AddressRepFlag(kFunction), address, reps, values);
    answer.name = reps[kFunction].c_str();
    answer.offset = values[kFunction];
    return answer;
}

TEST(PdbOracle, NamesEveryPublicOfAWindowsLink) {
    QUARN_REQUIRE_TOOL("clang");
    QUARN_REQUIRE_TOOL("lld-link");
    QUARN_REQUIRE_TOOL("llvm-pdbutil");
    Quarn::Test::TempDir dir;
    const WindowsLink link = LinkWindowsImage(dir);
    ASSERT_TRUE(link.error.empty()) << link.error;
    ASSERT_EQ(DetectSymbolFileKind(WidePath(link.pdb).c_str(), nullptr, nullptr), kSymbolFileKindPDB7);
    const uint64_t text = kBase + link.textAddress;
    const PublicSymbol& first = link.publics.front();
    const PublicSymbol& last = link.publics.back();
    // Guarantees that the address one byte below the first public still lies in the text section,
    // so the check below tests the gap and not the section limit.
    ASSERT_GT(first.offset, 0u) << "the fixture has code before its first public";
    // The probes 8191 and 8192 bytes past the last public must fall inside the section, or they
    // would fail for the wrong reason.
    ASSERT_GT(link.textSize, last.offset + 8192) << "the fixture's text reaches past the sentinel";

    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "with the table" : "scanning the records");
        PDBFileCustom pdb;
        pdb.SetBaseAddress(kBase);
        pdb.SetOption(kOptionCacheLookupTables, table ? 1 : 0);
        ASSERT_TRUE(pdb.Init(WidePath(link.pdb).c_str(), false));
        for (size_t i = 0; i < link.publics.size(); ++i) {
            const PublicSymbol& symbol = link.publics[i];
            // Names are expected cut to the reader's limit; shorter ones pass through substr
            // whole.
            const std::string expected = symbol.name.substr(0, PDBFileCustom::kMaxNameLength);
            Answer at = Ask(pdb, text + symbol.offset);
            EXPECT_EQ(at.flags, 2) << symbol.name;
            EXPECT_EQ(at.name, expected);
            EXPECT_EQ(at.offset, 0);
            // Offset plus 3 must still lie below the next public. With publics at 0x10 and 0x13,
            // address 0x13 would already belong to the second.
            if (i + 1 < link.publics.size() && link.publics[i + 1].offset > symbol.offset + 3) {
                Answer inside = Ask(pdb, text + symbol.offset + 3);
                EXPECT_EQ(inside.name, expected);
                EXPECT_EQ(inside.offset, 3);
            }
        }
        EXPECT_EQ(Ask(pdb, text + first.offset - 1).flags, 0) << "below the first public";
        EXPECT_EQ(Ask(pdb, text - 1).flags, 0) << "before the text section";
        EXPECT_EQ(Ask(pdb, text + link.textSize).flags, 0) << "past the text section";
        const Answer nearSentinel = Ask(pdb, text + last.offset + 8191);
        EXPECT_EQ(nearSentinel.name, last.name.substr(0, PDBFileCustom::kMaxNameLength));
        EXPECT_EQ(nearSentinel.offset, 8191);
        // With the table, the last public reaches 8192 bytes and no further: 8191 is still named,
        // 8192 is not. The scan is not held to this limit.
        if (table) {
            EXPECT_EQ(Ask(pdb, text + last.offset + 8192).flags, 0) << "at the sentinel";
        }
        FixedString reps[kAddressRepCount];
        int values[kAddressRepCount] = {};
        // A request for file and line gets 0 even at an address whose function name is known.
        EXPECT_EQ(pdb.LookupAddressRep(AddressRepFlag(kAddressRepFileLine), text + last.offset, reps, values), 0);
    }
    EXPECT_EQ(LongName().size(), 300u);
}

TEST(PdbFile, ReadsAHandMadeDatabase) {
    Quarn::Test::TempDir dir;
    // Offsets are relative to the text section. The second record differs from the first in its
    // flags, 0 instead of 2, and that makes it data.
    const std::string records = PublicRecord(0x110E, 2, 0x0, "at_zero") + PublicRecord(0x110E, 0, 0x80, "data_like") +
                                PublicRecord(0x1125, 2, 0x100, "?proc@@YAXXZ") +
                                PublicRecord(0x1127, 2, 0x200, "class Quarn::Thing __cdecl make(void)") +
                                PublicRecord(0x1108, 2, 0x280, "other_kind");
    Quarn::Test::WriteFile(dir / "made.pdb", BuildPdb(records));
    struct Case {
        uint32_t offset;
        const char* name;  // null: not named
        int value;
    };
    // At 0x90 the nearest record is data_like at 0x80, but it is skipped and at_zero answers with
    // 0x90. At 0x284 other_kind at 0x280 is skipped in the same way, leaving the record at 0x200
    // and offset 0x84.
    const Case cases[] = {
            {0x0, "at_zero", 0},                // a function at section offset 0
            {0x90, "at_zero", 0x90},            // data records are never candidates
            {0x104, "?proc@@YAXXZ", 4},         //
            {0x284, "Thing make(void)", 0x84},  // other kinds are passed over; the name is cleaned up
    };
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "table" : "scan");
        // No module is called like this: the base becomes 0x82000000.
        PDBFileCustom pdb;
        pdb.SetOption(kOptionCacheLookupTables, table);
        // With the delayed flag Init succeeds although no such file exists; the failure shows only
        // as an unanswered lookup.
        ASSERT_TRUE(pdb.Init(WidePath(dir / "zzq_no_such_module_qzz.pdb").c_str(), true));
        EXPECT_EQ(pdb.GetBaseAddress(), PDBFileCustom::kDefaultBaseAddress);
        EXPECT_EQ(Ask(pdb, 0x82001000).flags, 0) << "the path names no file";
        ASSERT_TRUE(pdb.Init(WidePath(dir / "made.pdb").c_str(), false));
        for (const Case& c : cases) {
            // 0x1000 is the text address BuildPdb uses by default, so 0x104 becomes 0x82001104.
            const Answer a = Ask(pdb, 0x82000000 + 0x1000 + c.offset);
            EXPECT_EQ(a.name, c.name) << std::hex << c.offset;
            EXPECT_EQ(a.offset, c.value) << std::hex << c.offset;
        }
        EXPECT_EQ(pdb.AsKind(PDBFileCustom::kKindId), &pdb);
        EXPECT_EQ(pdb.AsKind(0x061B6705), nullptr);
        EXPECT_TRUE(pdb.Shutdown());
        // Shutdown also forgets the base.
        EXPECT_EQ(pdb.GetBaseAddress(), kBaseAddressUnknown);
    }
    // Option 5: no module is asked.
    PDBFileCustom pdb;
    pdb.SetOption(kOptionNoAutoBaseAddress, 1);
    ASSERT_TRUE(pdb.Init(WidePath(dir / "made.pdb").c_str(), false));
    EXPECT_EQ(pdb.GetBaseAddress(), PDBFileCustom::kDefaultBaseAddress);
}

TEST(PdbFile, RefusesDamagedContainers) {
    Quarn::Test::TempDir dir;
    const std::string good = BuildPdb(PublicRecord(0x110E, 2, 0x10, "fn"));
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;  // written as u32 at `at`
    };
    // The positions are those of the header fields BuildMsf writes: 32 block size, 40 block count,
    // 44 directory size and 52 block of the block map. Position 20 is where the version digits of
    // the signature begin.
    const Case cases[] = {
            {"MSF 8.00", 20, 0x30302E38},        // "8.00" over "7.00"
            {"block size 1000", 32, 1000},       // not a power of two
            {"block size 256", 32, 256},         // below 512
            {"block size 128 KiB", 32, 131072},  // above 64 KiB
            {"directory larger than the file", 44, 0x7FFFFFF0},
            {"block map past the block count", 52, 0xFFFFFFF0},
            {"block count below the blocks used", 40, 2},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        PutU32(bad, c.at, c.value);
        Quarn::Test::WriteFile(dir / "bad.pdb", bad);
        PDBFileCustom pdb;
        // With base 0 the address 0x1010 is text address 0x1000 plus 0x10, where fn starts in the
        // undamaged file.
        pdb.SetBaseAddress(0);
        EXPECT_FALSE(pdb.Init(WidePath(dir / "bad.pdb").c_str(), false)) << c.what;
        EXPECT_EQ(Ask(pdb, 0x1010).flags, 0) << c.what;
    }
    // Forty bytes end the file right before the block count, in the middle of the header.
    Quarn::Test::WriteFile(dir / "short.pdb", good.substr(0, 40));
    PDBFileCustom pdb;
    EXPECT_FALSE(pdb.Init(WidePath(dir / "short.pdb").c_str(), false));

    // A symbol-record stream index at or past the stream count.
    std::string dbi(64, '\0');
    PutU16(dbi, 20, 9);
    // Six streams give valid indexes 0 to 5, so the index 9 set above points past them.
    Quarn::Test::WriteFile(dir / "index.pdb", BuildMsf({"", "", "", dbi, SectionHeader(".text", 0x100, 0x1000),
                                                        PublicRecord(0x110E, 2, 0, "fn")}));
    PDBFileCustom index;
    EXPECT_FALSE(index.Init(WidePath(dir / "index.pdb").c_str(), false));

    // No ".text" header anywhere.
    PutU16(dbi, 20, 5);
    // The record stream index is valid again, which leaves the absent .text header as the sole
    // reason for refusal.
    Quarn::Test::WriteFile(dir / "notext.pdb", BuildMsf({"", "", "", dbi, SectionHeader(".data", 0x100, 0x1000),
                                                         PublicRecord(0x110E, 2, 0, "fn")}));
    PDBFileCustom noText;
    EXPECT_FALSE(noText.Init(WidePath(dir / "notext.pdb").c_str(), false));
}

TEST(PdbFile, RecordsAcrossBlocksAndRetriesDelayedLoads) {
    Quarn::Test::TempDir dir;
    // Enough records to span several 512-byte blocks of the symbol stream.
    std::string records;
    // Each record takes 26 bytes, so 60 of them make 1560, just over three blocks. As 512 is no
    // multiple of 26, some records straddle a block border.
    for (uint32_t i = 0; i < 60; ++i) records += PublicRecord(0x110E, 2, i * 0x20, "function_" + std::to_string(i));
    ASSERT_GT(records.size(), 3u * 512);
    for (const bool table : {false, true}) {
        PDBFileCustom pdb;
        pdb.SetBaseAddress(0);
        pdb.SetOption(kOptionCacheLookupTables, table);
        // Delayed: the file appears only after Init, and the first lookup reads it.
        ASSERT_TRUE(pdb.Init(WidePath(dir / "later.pdb").c_str(), true));
        // A failed first load must not be final: the same reader has to try again once the file
        // exists.
        EXPECT_EQ(Ask(pdb, 0x1000 + 59 * 0x20).flags, 0);
        Quarn::Test::WriteFile(dir / "later.pdb", BuildPdb(records));
        for (uint32_t i : {0u, 17u, 31u, 59u}) {
            const Answer a = Ask(pdb, 0x1000 + i * 0x20 + 5);
            EXPECT_EQ(a.name, "function_" + std::to_string(i));
            EXPECT_EQ(a.offset, 5);
        }
        // Without this the second pass would find the file at its first lookup, which is expected
        // to fail.
        std::remove((dir / "later.pdb").c_str());
    }
}

}  // namespace
