#include <quarn/callstack/CallstackRecorder.h>

#include <quarn/callstack/AddressRepCache.h>
#include <quarn/callstack/Callstack.h>
#include <quarn/callstack/MapFileMSVC.h>
#include <quarn/io/StreamMemory.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include "SymbolFileFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Quarn::Callstack;

namespace {

using Quarn::Test::SelfPath;

// Installs a cache (or none) for the test and puts the previous one back.
class ScopedCache {
public:
    explicit ScopedCache(AddressRepCache* cache) : mPrevious(SetAddressRepCache(cache)) {}
    ~ScopedCache() { SetAddressRepCache(mPrevious); }

private:
    AddressRepCache* mPrevious;
};

// A growing memory stream that is never freed by a reference count.
struct TextStream : Quarn::IO::MemoryStream {
    TextStream() {
        AddRef();
        SetOption(kOptionResizeEnabled, 1);
    }
    std::string Text() {
        std::string text(static_cast<size_t>(GetSize()), '\0');
        SetPosition(0);
        if (!text.empty()) Read(&text[0], text.size());
        return text;
    }
};

std::string Report(CallstackRecorder& recorder, bool inOrder) {
    TextStream stream;
    EXPECT_TRUE(recorder.WriteReport(stream, inOrder));
    return stream.Text();
}

[[gnu::noinline, gnu::noipa]] bool RecordHere(CallstackRecorder& recorder, const char* tag, size_t depth = 32) {
    const bool recorded = recorder.RecordCurrentCallstack(tag, nullptr, depth);
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
    return recorded;
}

// Site A in each round, site B in all but the last. The count is opaque to the optimiser, so
// the loop stays one loop and each site one call instruction.
[[gnu::noinline, gnu::noipa]] bool RecordRounds(CallstackRecorder& recorder, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (!RecordHere(recorder, "site A")) return false;
        if (i + 1 < rounds && !RecordHere(recorder, "site B")) return false;
    }
    return true;
}

TEST(CallstackRecorder, CountsEachCallSiteAndKeepsTheOrder) {
    Quarn::Test::TestAllocator allocator;
    {
        CallstackRecorder recorder(&allocator);
        ASSERT_TRUE(RecordRounds(recorder, 3));
        ASSERT_EQ(recorder.GetRecordingCount(), 5u);
        const CallstackRecord* a = recorder.GetRecording(0);
        const CallstackRecord* b = recorder.GetRecording(1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        EXPECT_EQ(a->mCallCount, 3u);
        EXPECT_EQ(b->mCallCount, 2u);
        for (size_t i : {2u, 4u}) EXPECT_EQ(recorder.GetRecording(i), a);
        EXPECT_EQ(recorder.GetRecording(3), b);
        EXPECT_EQ(recorder.GetRecording(5), nullptr);
        EXPECT_STREQ(a->mTag, "site A");
        EXPECT_EQ(a->mHash, CallstackRecorder::HashCallstack(a->mAddresses.begin(), a->mAddresses.size()));
        // Depth 1: a buffer of three entries, at most two frames, both dropped.
        EXPECT_FALSE(RecordHere(recorder, "shallow", 1));
        EXPECT_EQ(recorder.GetRecordingCount(), 5u);
        // Depth 4: at most three frames are recorded.
        ASSERT_TRUE(RecordHere(recorder, "deep", 4));
        EXPECT_LE(recorder.GetRecording(5)->mAddresses.size(), 3u);
    }
    EXPECT_EQ(allocator.Outstanding(), 0);
}

TEST(CallstackRecorder, HashFilterAndAddressStorage) {
    EXPECT_EQ(CallstackRecorder::HashCallstack(nullptr, 0), 0xFFFFFFFFu);
    const uint64_t one[] = {0x1234};
    const uint32_t h = 0xFFFFFFFFu;
    EXPECT_EQ(CallstackRecorder::HashCallstack(one, 1), (h * 7919u) ^ (h >> 7) ^ 0x1234u);

    CallstackRecorder recorder;
    // Equal hashes count as one call stack: the first one's addresses stay.
    const uint64_t first[] = {0x10, 0x20};
    uint64_t collide[] = {0x10, 0x20 ^ 0x100000000ull};
    ASSERT_EQ(CallstackRecorder::HashCallstack(first, 2), CallstackRecorder::HashCallstack(collide, 2));
    EXPECT_TRUE(recorder.RecordCallstack("first", first, 2, nullptr));
    EXPECT_TRUE(recorder.RecordCallstack("second", collide, 2, nullptr));
    const CallstackRecord* record = recorder.GetRecording(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->mCallCount, 2u);
    EXPECT_EQ(record->mAddresses[1], 0x20u);
    EXPECT_STREQ(record->mTag, "first");

    std::vector<uint64_t> many(17), sixteen(16);
    for (size_t i = 0; i < many.size(); ++i) many[i] = 0x1000 + i;
    for (size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = 0x2000 + i;
    EXPECT_TRUE(recorder.RecordCallstack(nullptr, many.data(), many.size(), nullptr));
    EXPECT_TRUE(recorder.RecordCallstack(nullptr, sixteen.data(), sixteen.size(), nullptr));
    EXPECT_FALSE(recorder.GetRecording(2)->mAddresses.IsInline());
    EXPECT_EQ(recorder.GetRecording(2)->mAddresses[16], 0x1010u);
    EXPECT_TRUE(recorder.GetRecording(3)->mAddresses.IsInline());

    int filter = 0;
    int other = 0;
    recorder.SetFilter(&filter);
    EXPECT_FALSE(recorder.RecordCallstack("other", first, 2, &other));
    EXPECT_FALSE(recorder.RecordCurrentCallstack("other", &other, 32));
    EXPECT_TRUE(recorder.RecordCallstack("same", first, 2, &filter));
    EXPECT_EQ(recorder.GetRecordingCount(), 5u);

    // Many recordings cross blocks of the order queue and grow its block map.
    for (int i = 0; i < 1000; ++i) recorder.RecordCallstack("loop", first, 2, &filter);
    EXPECT_EQ(recorder.GetRecordingCount(), 1005u);
    EXPECT_EQ(recorder.GetRecording(1004), record);
    EXPECT_EQ(record->mCallCount, 1003u);
}

TEST(CallstackRecorder, ReportsWithoutACache) {
    ScopedCache none(nullptr);
    CallstackRecorder recorder;
    recorder.SetName("allocations");
    {
        // The tag is a temporary: the recorder keeps its own copy.
        std::string tag = std::string("tag from a ") + "string that goes away";
        const uint64_t a[] = {0x1234, 0x100000001ull};
        recorder.RecordCallstack(tag.c_str(), a, 2, nullptr);
    }
    const uint64_t b[] = {0xdeadbeef};
    recorder.RecordCallstack("", b, 1, nullptr);
    recorder.RecordCallstack(nullptr, b, 1, nullptr);
    EXPECT_EQ(Report(recorder, true),
              "Callstack recording trace for allocations:\n"
              "   1: tag from a string that goes away\n"
              "      0x00001234\n"
              "      0x0000000100000001\n"
              "\n"
              "   2: \n"
              "      0xdeadbeef\n"
              "\n"
              "   3: \n"
              "      0xdeadbeef\n"
              "\n");
    const std::string byStack = Report(recorder, false);
    EXPECT_EQ(byStack.rfind("Callstack recording trace for allocations:\n", 0), 0u);
    EXPECT_NE(byStack.find("  tag from a string that goes away, call count: 1\n"
                           "      0x00001234\n"
                           "      0x0000000100000001\n\n"),
              std::string::npos)
            << byStack;
    EXPECT_NE(byStack.find("  Call count: 2\n      0xdeadbeef\n\n"), std::string::npos) << byStack;

    TextStream stream;
    Vector<uint64_t> list;
    list.push_back(0x42);
    recorder.WriteAddressList(list, stream);
    EXPECT_EQ(stream.Text(), "      0x00000042\n\n");
}

// With a cache whose source knows file and line, each address line reads
// "file(line)". The source is a Microsoft-layout map written from what
// addr2line says of the recorded addresses.
[[gnu::noinline, gnu::noipa]] bool RecordFromOuter(CallstackRecorder& recorder) {
    const bool recorded = RecordHere(recorder, "here", 8);
    asm volatile("" ::: "memory");
    return recorded;
}

// One more frame of ours: the recorder leaves out the two innermost.
[[gnu::noinline, gnu::noipa]] bool RecordFromOutermost(CallstackRecorder& recorder) {
    const bool recorded = RecordFromOuter(recorder);
    asm volatile("" ::: "memory");
    return recorded;
}

TEST(RecorderOracle, AddressLinesFromTheCacheReadFileAndLine) {
    QUARN_REQUIRE_TOOL("addr2line");
    CallstackRecorder recorder;
    ASSERT_TRUE(RecordFromOutermost(recorder));
    const CallstackRecord* record = recorder.GetRecording(0);
    ASSERT_NE(record, nullptr);
    const uint64_t base = GetModuleBaseAddress(reinterpret_cast<const void*>(&RecordHere));
    std::vector<uint64_t> own;  // addresses in this executable
    for (uint64_t address : record->mAddresses)
        if (GetModuleBaseAddress(reinterpret_cast<const void*>(address)) == base) own.push_back(address);
    ASSERT_GE(own.size(), 2u);

    std::vector<std::string> args = {"addr2line", "-f", "-C", "-e", SelfPath()};
    for (uint64_t address : own) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address - base));
        args.push_back(hex);
    }
    const Quarn::Test::CommandResult where = Quarn::Test::RunCommand(args);
    ASSERT_TRUE(where.ok()) << where.err;
    std::istringstream lines(where.out);
    std::vector<std::pair<std::string, int>> expected;
    std::vector<bool> inFixture;  // a frame of RecordHere, RecordFromOuter or RecordFromOutermost
    std::vector<uint64_t> resolved;
    std::string map =
            " rec\n\n Timestamp is 5f000000\n\n Preferred load address is 0000000000000000\n\n"
            " Start         Length     Name                   Class\n"
            " 0001:00000000 ffffffffH .text                   CODE\n\n"
            "  Address         Publics by Value              Rva+Base               Lib:Object\n\n";
    std::string numbers;
    for (uint64_t address : own) {
        std::string function, line;
        std::getline(lines, function);
        std::getline(lines, line);
        const size_t colon = line.rfind(':');
        ASSERT_NE(colon, std::string::npos) << line;
        std::string file = line.substr(0, colon);
        file = file.substr(file.find_last_of('/') + 1);
        const int number = std::atoi(line.c_str() + colon + 1);
        if (number <= 0) continue;  // code without line information (the test framework)
        expected.emplace_back(file, number);
        inFixture.push_back(function.find("RecordHere(") != std::string::npos ||
                            function.find("RecordFromOuter(") != std::string::npos ||
                            function.find("RecordFromOutermost(") != std::string::npos);
        resolved.push_back(address);
        char text[256];
        std::snprintf(text, sizeof text, " 0001:%08llx       f_%llx                 %016llx     rec.obj\n",
                      static_cast<unsigned long long>(address & 0xFFFFFFFF), static_cast<unsigned long long>(address),
                      static_cast<unsigned long long>(address));
        map += text;
        std::snprintf(text, sizeof text, "Line numbers for rec.obj(/src/%s) segment .text\n\n %5d 0001:%08llx\n\n",
                      file.c_str(), number, static_cast<unsigned long long>(address & 0xFFFFFFFF));
        numbers += text;
    }
    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "rec.map", map + "\n" + numbers);

    AddressRepCache cache;
    cache.GetLookupSet().SetAutoAddSymbolFiles(false);
    const std::wstring path = CallstackTest::WidePath(dir / "rec.map");
    ASSERT_TRUE(cache.GetLookupSet().AddSymbolFile(path.c_str(), 0, false, nullptr));
    ScopedCache installed(&cache);
    TextStream stream;
    ASSERT_GE(resolved.size(), 2u);
    Vector<uint64_t> list;
    for (uint64_t address : resolved) list.push_back(address);
    recorder.WriteAddressList(list, stream);
    const std::string text = stream.Text();
    std::string want;
    for (const auto& [file, number] : expected) want += "      " + file + "(" + std::to_string(number) + ")\n";
    EXPECT_EQ(text, want + "\n");

    // The same lines from this executable's own DWARF, its base from the module list.
    AddressRepCache dwarfCache;
    dwarfCache.GetLookupSet().SetAutoAddSymbolFiles(false);
    const std::wstring self = CallstackTest::WidePath(SelfPath());
    ASSERT_TRUE(dwarfCache.GetLookupSet().AddSymbolFile(self.c_str(), 0, false, nullptr));
    ScopedCache dwarfInstalled(&dwarfCache);
    TextStream dwarfStream;
    recorder.WriteAddressList(list, dwarfStream);
    // DWARF gives the whole path, whose source is readable here, so each line also
    // carries its excerpt: check the file(line) heads in order. Only the frames of the
    // functions above: optimised, a return address elsewhere may lie in code inlined from a
    // header, where a line table and the inlining records name different lines.
    const std::string dwarfText = dwarfStream.Text();
    size_t at = 0;
    ASSERT_GE(std::count(inFixture.begin(), inFixture.end(), true), 2) << where.out;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (!inFixture[i]) continue;
        const auto& [file, number] = expected[i];
        const std::string head = "/" + file + "(" + std::to_string(number) + ")";
        at = dwarfText.find(head, at);
        ASSERT_NE(at, std::string::npos) << head << " in\n" << dwarfText;
        at += head.size();
    }
}

}  // namespace
