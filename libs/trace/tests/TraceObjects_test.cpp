// Object base, zone allocation, levels, call-site descriptors and the group-level filter.
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>
#include <quarn/trace/LogFilter.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TraceTestSupport.h"

// Pins down, mostly with tables of inputs and expected answers, how level words and numbers map to
// each other, where an object's memory comes from and goes back to, what a call-site descriptor
// defaults to, and how a table of group thresholds decides which messages pass. The allocation
// tests hand in a counting allocator and read its balance once the object is gone. The descriptor
// and filter tests run on a fixture that restores the process-wide trace state, so a tracer made
// in one does not carry over into the next.
QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR();

namespace Quarn::Trace {
namespace {

using Test::At;
using Test::TraceStateTest;

// The whole text has to match a keyword: "war", " warn" and the longer "warning" all give 0, and
// so do digits such as "10". Empty, null and unknown text share that answer, which no keyword
// uses, the lowest being 1.
TEST(TraceLevels, KeywordsParseWholeIgnoringCase) {
    struct Case {
        const wchar_t* text;
        int32_t level;
    } cases[] = {
            {L"all", 1},     {L"MIN", 2},     {L"debug", 25}, {L"Info", 50},  {L"WARN", 100},
            {L"error", 150}, {L"fatal", 200}, {L"max", 250},  {L"None", 251}, {L"warning", 0},
            {L"", 0},        {L"10", 0},      {L"war", 0},    {L" warn", 0},  {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << (c.text ? c.text : L"(null)");
}

// Each keyword level closes its range: 25 is still Debug and 26 already Info, 150 is Error and 151
// Fatal. A number below the keywords, such as -5, still gets a name.
TEST(TraceLevels, DisplayNamesCoverTheirRanges) {
    struct Case {
        int32_t level;
        const char* name;
    } cases[] = {{-5, "Debug"}, {25, "Debug"},  {26, "Info"},   {50, "Info"},   {51, "Warn"},
                 {100, "Warn"}, {101, "Error"}, {150, "Error"}, {151, "Fatal"}, {251, "Fatal"}};
    for (const Case& c : cases) EXPECT_STREQ(GetLevelName(c.level), c.name) << c.level;
}

// Objects live 16 bytes into a block from the allocator they were given, and go back to it.
TEST(TraceZoneObject, BlocksCarryTheirAllocatorAndName) {
    Quarn::Test::TestAllocator mine;
    auto* filter = new (&mine, "QuarnTrace/Probe", 0) LogFilterGroupLevels();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(mine.AllocationsTagged("QuarnTrace/Probe"), 1);
    // Reads the pointer out of the 16 bytes in front of the object, so a change to the size or
    // layout of that header fails here.
    EXPECT_EQ(*reinterpret_cast<ICoreAllocator**>(reinterpret_cast<char*>(filter) - 16), &mine);
    // The count starts at zero: the first AddRef takes it to 1 and the Release after it destroys
    // the object.
    filter->AddRef();
    EXPECT_EQ(filter->Release(), 0);
    EXPECT_EQ(mine.Outstanding(), 0);

    auto* plain = new (&mine) LogFilterGroupLevels();
    EXPECT_EQ(mine.AllocationsTagged("QuarnTrace/ZoneObject"), 1);
    delete plain;

    // A failed allocation has to come out of the new expression as null and leave nothing to free.
    mine.FailNext(1);
    EXPECT_EQ(new (&mine) LogFilterGroupLevels(), nullptr);
    EXPECT_EQ(mine.Outstanding(), 0);
}

TEST(TraceZoneObject, LibraryAllocatorServesObjectsWithoutOneOfTheirOwn) {
    Quarn::Test::TestAllocator mine;
    SetAllocator(&mine);
    EXPECT_EQ(GetAllocator(), &mine);
    delete new LogFilterGroupLevels();
    EXPECT_EQ(mine.AllocationsTagged("QuarnTrace/ZoneObject"), 1);
    EXPECT_EQ(mine.Outstanding(), 0);
    // Null brings back the default allocator. This must happen before mine goes out of scope, or
    // the library would be left pointing at a destroyed object.
    SetAllocator(nullptr);
    EXPECT_EQ(GetAllocator(), Allocator::GetDefaultAllocator());
}

TEST(TraceZoneObject, ReleaseAtOneDestroysAtTheLastReference) {
    auto* filter = new LogFilterGroupLevels();
    EXPECT_EQ(filter->AddRef(), 1);
    EXPECT_EQ(filter->AddRef(), 2);
    EXPECT_EQ(filter->Release(), 1);
    EXPECT_EQ(filter->Release(), 0);  // destroyed; the allocator's balance shows it
}

class TraceHelperDefaults : public TraceStateTest {};

// A given level of 0 asks for the type's own: 150 for assert and verify, 25 for trace. Another
// level is taken as it is, so an assert given 60 has 60, but a fail given 50 stays at 150. A type
// such as 7 has no default, and its level comes through unchanged, 0 included.
TEST_F(TraceHelperDefaults, TypesGiveFlagsGroupsAndLevels) {
    struct Case {
        uint32_t type;
        int32_t given;
        uint32_t flags;
        const char* group;
        int32_t level;
    } cases[] = {
            {TraceHelper::kTypeAssert, 0, 3, "Assert", 150},
            {TraceHelper::kTypeAssert, 60, 3, "Assert", 60},
            {TraceHelper::kTypeVerify, 0, 3, "Verify", 150},
            {TraceHelper::kTypeTrace, 0, 1, "<Unknown>", 25},
            {TraceHelper::kTypeTrace, 100, 1, "<Unknown>", 100},
            {TraceHelper::kTypeFail, 50, 3, "Fail", 150},
            {7, 0, 1, "<Unknown>", 0},
            {7, 42, 1, "<Unknown>", 42},
    };
    for (const Case& c : cases) {
        TraceHelper helper(c.type, nullptr, c.given, At("f.cpp", 1, "F"));
        EXPECT_EQ(helper.GetOutputFlags(), c.flags) << c.type;
        EXPECT_STREQ(helper.GetGroupName(), c.group) << c.type;
        EXPECT_EQ(helper.GetLevel(), c.level) << c.type << " " << c.given;
    }
    TraceHelper named(TraceHelper::kTypeAssert, "Net", 0, At("f.cpp", 2, "F"));
    EXPECT_STREQ(named.GetGroupName(), "Net");
}

TEST_F(TraceHelperDefaults, SetTracerAndNewGroupMakeTheAnswerStale) {
    ASSERT_NE(GetTracer(), nullptr);  // makes the plain tracer, which wants everything
    TraceHelper helper(TraceHelper::kTypeTrace, "Net", 25, At("f.cpp", 3, "F"));
    EXPECT_TRUE(helper.IsTracing());
    EXPECT_TRUE(helper.IsDecided());
    helper.SetTracer(GetTracer());
    EXPECT_FALSE(helper.IsDecided());
    // Decides again, so that the next check shows the new group and level dropping the answer, not
    // the earlier SetTracer.
    helper.IsTracing();
    helper.SetGroupAndLevel("Disk", 50);
    EXPECT_FALSE(helper.IsDecided());
    EXPECT_STREQ(helper.GetGroupName(), "Disk");
    EXPECT_EQ(helper.GetLevel(), 50);
}

class GroupLevelFilter : public TraceStateTest {};

// A message is filtered when its level is below its group's threshold, and equal passes. With Net
// at 25 and the default at 100, "NET" at 24 is filtered and "net" at 25 is not, while Disk, which
// has no entry, needs 100.
TEST_F(GroupLevelFilter, GroupThresholdsIgnoreCaseAndFallBackToTheDefault) {
    LogFilterGroupLevels filter;
    filter.SetGroupLevel(nullptr, 100);
    filter.SetGroupLevel("Net", 25);
    struct Case {
        const char* group;
        int32_t level;
        bool filtered;
    } cases[] = {{"net", 25, false},   {"NET", 24, true}, {"Disk", 25, true},
                 {"Disk", 100, false}, {"", 99, true},    {nullptr, 100, false}};
    for (const Case& c : cases) {
        TraceHelper helper(7, c.group, c.level, At("g.cpp", 1, "G"));
        // The constructor turns a null group into "<Unknown>", so null is handed over once more
        // through the setter.
        if (!c.group) helper.SetGroupAndLevel(nullptr, c.level);
        EXPECT_EQ(filter.IsFiltered(&helper), c.filtered) << (c.group ? c.group : "(null)") << " " << c.level;
        LogRecord record(0, &helper, "x");
        EXPECT_EQ(filter.IsRecordFiltered(&record), c.filtered);
    }
}

TEST_F(GroupLevelFilter, EditingTheTable) {
    LogFilterGroupLevels filter("f");
    EXPECT_EQ(filter.GetGroupLevel(nullptr), 1);
    filter.SetGroupLevel("", 251);  // the default, no group
    filter.SetGroupLevel("Net", 25);
    filter.SetGroupLevel("NET", 50);  // the same group
    filter.SetGroupLevel("audio", 150);
    std::vector<const char*> names;
    filter.GetGroupNames(names);
    // The default is not listed as a group. The order ignores case, as a case-sensitive one would
    // put "Net" before "audio"; and "Net" keeps its first spelling although "NET" set its level
    // last.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STREQ(names[0], "audio");
    EXPECT_STREQ(names[1], "Net");
    EXPECT_EQ(filter.GetGroupLevel("net"), 50);
    EXPECT_EQ(filter.GetGroupLevel("Other"), 251);
    EXPECT_EQ(filter.GetGroupLevel(""), 251);

    EXPECT_FALSE(filter.RemoveGroup("Missing"));
    EXPECT_TRUE(filter.RemoveGroup("AUDIO"));
    EXPECT_EQ(filter.GetGroupLevel("audio"), 251);

    ILogFilter* clone = filter.Clone();
    ASSERT_NE(clone, nullptr);
    // Takes the reference that the Release further down gives back; copy points to the same object
    // and must not be used after that.
    clone->AddRef();
    auto* copy = static_cast<LogFilterGroupLevels*>(clone->AsInterface(kCIDLogFilterGroupLevels));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->GetName(), "f");
    EXPECT_EQ(copy->GetGroupLevel("Net"), 50);
    EXPECT_EQ(copy->GetGroupLevel("x"), 251);
    filter.SetGroupLevel("Net", 200);  // the copy is its own
    EXPECT_EQ(copy->GetGroupLevel("Net"), 50);
    clone->Release();

    EXPECT_FALSE(filter.RemoveGroup(""));  // empties the table
    names.clear();
    filter.GetGroupNames(names);
    EXPECT_TRUE(names.empty());
    // Resets the default as well, from the 251 set above back to 1.
    filter.Reset();
    EXPECT_EQ(filter.GetGroupLevel(nullptr), 1);
}

}  // namespace
}  // namespace Quarn::Trace
