/*
 * Checks when a cache answers from what it holds, when it goes back to its lookup set, and how it
 * counts and trims its bytes. A fake symbol source, fed by a small text file, counts the lookups
 * that reach it, so a count that stands still shows that the cache answered by itself. Most tests
 * share a fixture that builds the cache over a counting allocator; the last one installs and
 * removes the process-wide pointer.
 */
#include <quarn/callstack/AddressRepCache.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include "FakeSource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

using namespace Quarn::Callstack;
using CallstackTest::ScopedFakeFactory;
using CallstackTest::Stats;
using CallstackTest::Wide;

namespace {

// The map's addresses are hexadecimal: "100" is found as 0x100, with file, line, function and
// offset after it. The "-" at 200 stands for no file. The recorded path under /nowhere is matched
// by deep/file.cpp below the temporary directory, which is added as a source directory.
struct CacheFixture : ::testing::Test {
    ScopedFakeFactory fake;
    Quarn::Test::TempDir dir;
    Quarn::Test::TestAllocator allocator;
    AddressRepCache* cache = nullptr;

    void SetUp() override {
        Quarn::Test::WriteFile(dir / "a.map",
                               "100 /nowhere/src/deep/file.cpp 2 func 16\n"
                               "200 - 0 onlyfunc 4\n");
        ASSERT_EQ(mkdir((dir / "deep").c_str(), 0755), 0);
        Quarn::Test::WriteFile(dir / "deep/file.cpp", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
        cache = new AddressRepCache(&allocator);
        AddressRepLookupSet& set = cache->GetLookupSet();
        set.SetAutoAddSymbolFiles(false);
        ASSERT_TRUE(set.AddSymbolFile(Wide(dir / "a.map").c_str(), 0, false, nullptr));
        set.AddSourceCodeDirectory(Wide(dir.path()).c_str());
    }
    // The cache must go before the count is read, since its own allocations would still be
    // outstanding. If SetUp stops early, cache is null and delete does nothing.
    void TearDown() override {
        delete cache;
        EXPECT_EQ(allocator.Outstanding(), 0);
    }
    int Asked() { return Stats()[Wide(dir / "a.map")].lookups; }
};

TEST_F(CacheFixture, AFullyFoundAddressAsksTheSetOnce) {
    // Round one fills the entry; rounds two and three leave the count at 1. Values of kinds not
    // asked for are set to 0, not left at -1.
    for (int round = 0; round < 3; ++round) {
        FixedString reps[4];
        int values[4] = {-1, -1, -1, -1};
        EXPECT_EQ(cache->LookupAddressRep(1 | 2, uint64_t(0x100), reps, values), 3);
        EXPECT_STREQ(reps[0].c_str(), "/nowhere/src/deep/file.cpp");
        EXPECT_STREQ(reps[1].c_str(), "func");
        EXPECT_EQ(values[0], 2);
        EXPECT_EQ(values[1], 16);
        EXPECT_EQ(values[2], 0);
        EXPECT_EQ(values[3], 0);
        EXPECT_EQ(Asked(), 1);
    }
    int value = 0;
    // This overload takes the index of a kind, not a mask: 1 is the function here, whereas in the
    // mask above bit 1 is the file and bit 2 the function.
    EXPECT_STREQ(cache->LookupAddressRep(1, uint64_t(0x100), &value).c_str(), "func");
    EXPECT_EQ(value, 16);
    EXPECT_STREQ(cache->GetAddressRepText(0, 0x100, &value, false), "/nowhere/src/deep/file.cpp");
    EXPECT_EQ(value, 2);
    EXPECT_EQ(Asked(), 1);
}

// A kind that was not found is not remembered as missing, so a mask that includes it reaches the
// set each round, even though the function name is already held. The missing kind's text stays as
// the caller left it, but its value becomes 0.
TEST_F(CacheFixture, AMissingKindIsAskedForAgainEveryTime) {
    for (int round = 1; round <= 3; ++round) {
        FixedString reps[4];
        reps[0].assign("kept");
        int values[4] = {-1, -1, -1, -1};
        EXPECT_EQ(cache->LookupAddressRep(1 | 2, uint64_t(0x200), reps, values), 2);
        EXPECT_STREQ(reps[0].c_str(), "kept");
        EXPECT_EQ(values[0], 0);
        EXPECT_STREQ(reps[1].c_str(), "onlyfunc");
        EXPECT_EQ(values[1], 4);
        EXPECT_EQ(Asked(), round);
    }
    // Without looking up, only what is held.
    int value = -1;
    // With false as the last argument a miss gives null and leaves the value untouched, unlike the
    // lookup above, which zeroes it.
    EXPECT_EQ(cache->GetAddressRepText(0, 0x200, &value, false), nullptr);
    EXPECT_EQ(value, -1);
    EXPECT_STREQ(cache->GetAddressRepText(1, 0x200, nullptr, false), "onlyfunc");
    EXPECT_EQ(Asked(), 3);
}

TEST_F(CacheFixture, SourceTextComesWithoutAValue) {
    FixedString reps[4];
    int values[4] = {-1, -1, -1, -1};
    EXPECT_EQ(cache->LookupAddressRep(4 | 8, uint64_t(0x100), reps, values), 4 | 8);
    EXPECT_STREQ(reps[2].c_str(), ">    one\r\n> => two\r\n>    three\r\n>    four\r\n>    five\r\n>    six\r\n");
    EXPECT_STREQ(reps[3].c_str(), "0x00000100");
    EXPECT_EQ(values[2], 0);
    EXPECT_EQ(values[3], 0);
    // The file and line the set used for it were not asked for, so not kept.
    EXPECT_EQ(cache->GetAddressRepText(0, 0x100, nullptr, false), nullptr);
    const char* texts[4];
    // Both kinds are held by now, so even with lookup allowed the count stays at 1.
    EXPECT_EQ(cache->GetAddressRepTexts(4 | 8, 0x100, texts, values, true), 4 | 8);
    EXPECT_EQ(Asked(), 1);
}

TEST_F(CacheFixture, TheByteCountFollowsEveryStoredText) {
    EXPECT_EQ(cache->GetByteCount(), 0u);
    // Nothing found still makes an entry.
    FixedString reps[4];
    int values[4];
    EXPECT_EQ(cache->LookupAddressRep(1, uint64_t(0x999), reps, values), 0);
    // An entry costs 192 bytes, and each stored text adds its length plus the terminator.
    uint64_t expected = 192;
    EXPECT_EQ(cache->GetByteCount(), expected);

    cache->AddAddressRep(1, 0x500, "abc", 3, 7);
    expected += 192 + 4;
    EXPECT_EQ(cache->GetByteCount(), expected);
    // A replaced text no longer counts.
    cache->AddAddressRep(1, 0x500, "abcdefgh", 8, 9);
    expected += 9 - 4;
    EXPECT_EQ(cache->GetByteCount(), expected);
    // The length argument decides what is kept: 5 stores "f.cpp", which adds 6 bytes.
    cache->AddAddressRep(0, 0x500, "f.cpp and more", 5, 3);
    expected += 6;
    EXPECT_EQ(cache->GetByteCount(), expected);
    int value = 0;
    EXPECT_STREQ(cache->GetAddressRepText(1, 0x500, &value, false), "abcdefgh");
    EXPECT_EQ(value, 9);
    EXPECT_STREQ(cache->GetAddressRepText(0, 0x500, &value, false), "f.cpp");
    EXPECT_EQ(value, 3);

    // A lookup replaces a hand-made function name when it fetches the missing file.
    cache->AddAddressRep(1, 0x100, "manual", 6, 1);
    expected += 192 + 7;
    EXPECT_EQ(cache->LookupAddressRep(1 | 2, uint64_t(0x100), reps, values), 3);
    EXPECT_STREQ(reps[1].c_str(), "func");
    // The first difference, 5 - 7, wraps in size_t, but the unsigned sum still comes out right: 5
    // - 7 + 27 adds 25, for a total of 623 in three entries.
    expected += (sizeof("func") - 7) + sizeof("/nowhere/src/deep/file.cpp");
    EXPECT_EQ(cache->GetByteCount(), expected);

    // Trimming: a limit at or above the count removes nothing; below it
    // removes entries until the count fits; 0 removes all.
    cache->TrimToByteCount(expected);
    EXPECT_EQ(cache->GetEntryCount(), 3u);
    cache->TrimToByteCount(expected - 1);
    EXPECT_LT(cache->GetEntryCount(), 3u);
    EXPECT_LE(cache->GetByteCount(), expected - 1);
    const uint64_t left = cache->GetByteCount();
    // Two entries need at least 384 bytes, so at most one can remain, and only one without text
    // fits into 193.
    cache->TrimToByteCount(193);
    EXPECT_LE(cache->GetByteCount(), 193u);
    EXPECT_LE(cache->GetEntryCount(), 1u);
    EXPECT_LE(cache->GetByteCount(), left);
    // Gives the trim to 0 something to remove even if the previous one emptied the table.
    cache->AddAddressRep(3, 0x600, "x", 1, 0);
    cache->TrimToByteCount(0);
    EXPECT_EQ(cache->GetEntryCount(), 0u);
    EXPECT_EQ(cache->GetByteCount(), 0u);

    // Emptied by trimming, an entry comes back from the set.
    EXPECT_EQ(cache->LookupAddressRep(2, uint64_t(0x100), reps, values), 2);
    EXPECT_EQ(cache->GetByteCount(), 192u + sizeof("func"));
}

TEST_F(CacheFixture, TrimmingCountsOnlyWhatIsLeft) {
    // Many entries through the table's growth; the count always matches what remains.
    for (uint64_t a = 1; a <= 300; ++a) cache->AddAddressRep(1, a * 8, "name", 4, 0);
    // Every entry costs the same 197 bytes, so exactly 100 must remain whichever ones are removed.
    EXPECT_EQ(cache->GetByteCount(), 300u * (192 + 5));
    cache->TrimToByteCount(100 * (192 + 5));
    EXPECT_EQ(cache->GetEntryCount(), 100u);
    EXPECT_EQ(cache->GetByteCount(), 100u * (192 + 5));
}

TEST(AddressRepCache, TheProcessWideCacheIsInstalledNotOwned) {
    Quarn::Test::TestAllocator allocator;
    EXPECT_EQ(GetAddressRepCache(), nullptr);
    {
        AddressRepCache cache(&allocator);
        EXPECT_EQ(SetAddressRepCache(&cache), nullptr);
        EXPECT_EQ(GetAddressRepCache(), &cache);
        // Uninstalls the cache before it leaves scope; otherwise the process-wide pointer would
        // refer to a destroyed object. Each call returns the pointer installed before it.
        EXPECT_EQ(SetAddressRepCache(nullptr), &cache);
    }
    EXPECT_EQ(GetAddressRepCache(), nullptr);
    EXPECT_EQ(allocator.Outstanding(), 0);
}

}  // namespace
