#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/OrderedCopyJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vel::services::downloader {
namespace {

using foundation::AssertLevel;
using foundation::testing::AssertRecorder;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MapJournal, NamesAndTheirTexts) {
    AssertRecorder asserts;
    const std::pair<uint32_t, const char*> rows[] = {
            {0, "IPSrcCpyS"}, {1, "IPSrcCpyJ"}, {2, "UMD"}, {3, "TgtCpyS"}, {4, "TgtCpyJ"}};
    for (const auto& [value, text] : rows) EXPECT_STREQ(toString(MapJournalName(value)), text);
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_STREQ(toString(MapJournalName(7)), "Unknown");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(reports[0].function, "toString");
    EXPECT_EQ(reports[0].message, "Unknown MapJournalName: 7");
}

TEST(MapJournal, SaveAndLoad) {
    TempDir dir("quarn-journal");
    const std::string path = dir / "TgtCpySmap.quarncrc";
    MapJournal journal({MapJournalName::TgtCpyS, dir.path()});
    EXPECT_EQ(journal.path(), path);

    // A missing file is created and changes nothing.
    journal.update({{"kept", 5}});
    ASSERT_TRUE(journal.load().isOk());
    EXPECT_EQ(ReadFile(path), "");
    EXPECT_EQ(journal.get("kept"), 5);

    journal.update({{"z", -1}, {"a", INT64_MAX}, {"kept", std::nullopt}, {"m", 0}});
    journal.setLocked("b", INT64_MIN);
    ASSERT_TRUE(journal.save().isOk());
    EXPECT_EQ(ReadFile(path),
              R"({"data":{"a":9223372036854775807,"b":-9223372036854775808,"m":0,"z":-1},"version":"V3L$01M"})");
    // Nothing is left beside the journal.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"TgtCpySmap.quarncrc"});

    // Another journal on the same file sees every save: the file is read by path each time.
    MapJournal other({MapJournalName::TgtCpyS, dir.path()});
    other.update({{"stale", 1}});
    ASSERT_TRUE(other.load().isOk());
    EXPECT_EQ(other.get("stale"), std::nullopt);
    EXPECT_EQ(other.getLocked("a"), INT64_MAX);
    journal.update({{"a", 1}});
    ASSERT_TRUE(journal.save().isOk());
    ASSERT_TRUE(other.load().isOk());
    EXPECT_EQ(other.get("a"), 1);
    EXPECT_EQ(other.get("b"), INT64_MIN);

    // An empty file keeps what the journal holds.
    WriteFile(path, "");
    ASSERT_TRUE(other.load().isOk());
    EXPECT_EQ(other.get("a"), 1);
}

TEST(MapJournal, AFailedSaveLeavesTheOldDocument) {
    TempDir dir("quarn-journal");
    const std::string path = dir / "UMDmap.quarncrc";
    MapJournal journal({MapJournalName::UMD, dir.path()});
    journal.update({{"a", 1}});
    ASSERT_TRUE(journal.save().isOk());
    const std::string before = ReadFile(path);

    // A folder where the new document would go.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0);
    journal.update({{"a", 2}});
    auto saved = journal.save();
    ASSERT_TRUE(saved.isError());
    const DownloadError& error = saved.peekErrorUnchecked();
    EXPECT_EQ(error.errorDetails, "Could not open file map session file [" + path + "], error [-2]");
    EXPECT_EQ(error.type, DownloadErrorCode::JournalError);
    EXPECT_EQ(error.extraContext, "");
    EXPECT_EQ(ReadFile(path), before);

    MapJournal missing({MapJournalName::UMD, dir / "missing"});
    auto loaded = missing.load();
    ASSERT_TRUE(loaded.isError());
    EXPECT_EQ(loaded.peekErrorUnchecked(),
              "Could not open file map session file [" + dir / "missing/UMDmap.quarncrc" + "], error [2]");
}

// A journal shared between threads: the locked reads and writes against saves.
TEST(MapJournal, LockedAccessBesideSaves) {
    TempDir dir("quarn-journal");
    MapJournal journal({MapJournalName::IPSrcCpyJ, dir.path()});
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int64_t i = 1; i <= 2000; ++i) {
            journal.setLocked("k" + std::to_string(i % 7), i);
            (void)journal.getLocked("k0");
        }
        done = true;
    });
    bool saved = true;
    while (!done && saved) saved = journal.save().isOk();
    writer.join();
    EXPECT_TRUE(saved);
    ASSERT_TRUE(journal.save().isOk());
    MapJournal reread({MapJournalName::IPSrcCpyJ, dir.path()});
    ASSERT_TRUE(reread.load().isOk());
    EXPECT_EQ(reread.get("k5"), 2000);
}

using Offsets = OrderedCopyJobJournal::Offsets;

TEST(OrderedCopyJobJournal, SaveThenTakeOnce) {
    TempDir dir("quarn-journal");
    foundation::testing::RecordingServices services;
    MapJournal map({MapJournalName::IPSrcCpyJ, dir.path()});
    OrderedCopyJobJournal journal(3, map);
    ASSERT_TRUE(journal.saveOffsets(100, 200).isOk());
    EXPECT_EQ(ReadFile(dir / "IPSrcCpyJmap.quarncrc"),
              R"({"data":{"readOffset":100,"srcCpyProgress":3,"writeOffset":200},"version":"V3L$01M"})");

    OrderedCopyJobJournal copy = journal;
    auto taken = copy.takePausedOffsets();
    ASSERT_TRUE(taken.isOk());
    EXPECT_EQ(taken.peekUnchecked(), (Offsets{100, 200}));
    auto again = journal.takePausedOffsets();
    ASSERT_TRUE(again.isOk());
    EXPECT_EQ(again.peekUnchecked(), std::nullopt);
    // Taking writes nothing; the next save of the map drops the keys.
    MapJournal reread({MapJournalName::IPSrcCpyJ, dir.path()});
    ASSERT_TRUE(reread.load().isOk());
    EXPECT_EQ(reread.get("readOffset"), 100);
    ASSERT_TRUE(map.save().isOk());
    EXPECT_EQ(ReadFile(dir / "IPSrcCpyJmap.quarncrc"), R"({"data":{},"version":"V3L$01M"})");

    std::vector<std::string> messages;
    for (const auto& line : services.logger.lines()) {
        EXPECT_EQ(line.severity, LogSeverity::DEBUG);
        messages.push_back(line.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"save progress 100, 200", "takePausedOffsets 100, 200"}));
}

TEST(OrderedCopyJobJournal, PausedOffsetsOfOtherJobs) {
    TempDir dir("quarn-journal");
    const struct {
        const char* name;
        std::optional<int64_t> readOffset, writeOffset, owner;
        std::optional<Offsets> paused;  // what getPausedOffsets gives
        std::optional<Offsets> taken;
        const char* error;  // of the take
        bool warned;        // the take asserted
        bool keysRemain;    // after the take
    } rows[] = {
            {"this job's", 10, 20, 5, Offsets{10, 20}, Offsets{10, 20}, nullptr, false, false},
            {"another job's", 10, 20, 6, Offsets{10, 20}, std::nullopt, nullptr, true, false},
            {"no owner", 10, 20, std::nullopt, Offsets{10, 20}, std::nullopt,
             "encoding error: missing job id in paused progress entry when checking [5]", false, false},
            {"no write offset", 10, std::nullopt, 5, std::nullopt, std::nullopt, nullptr, false, true},
            {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssertRecorder asserts;
        MapJournal map({MapJournalName::IPSrcCpyS, dir.path()});
        map.update({{"readOffset", row.readOffset},
                    {"writeOffset", row.writeOffset},
                    {"srcCpyProgress", row.owner},
                    {"other", 1}});
        OrderedCopyJobJournal journal(5, map);
        EXPECT_EQ(journal.getPausedOffsets(), row.paused);
        auto taken = journal.takePausedOffsets();
        ASSERT_EQ(taken.isError(), row.error != nullptr);
        if (row.error) {
            const DownloadError& error = taken.peekErrorUnchecked();
            EXPECT_EQ(error.errorDetails, row.error);
            EXPECT_EQ(error.type, DownloadErrorCode::None);
            EXPECT_TRUE(error.isRunningKvp);
        } else {
            EXPECT_EQ(taken.peekUnchecked(), row.taken);
        }
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), row.warned ? 1u : 0u);
        if (row.warned) {
            EXPECT_EQ(reports[0].level, AssertLevel::Warning);
            EXPECT_EQ(reports[0].function, "takePausedOffsets");
            EXPECT_EQ(reports[0].message, "job id from previous paused offset doesn't match the provided id");
        }
        EXPECT_EQ(map.get("readOffset").has_value(), row.keysRemain && row.readOffset);
        EXPECT_EQ(map.get("srcCpyProgress").has_value(), row.keysRemain && row.owner);
        EXPECT_EQ(map.get("other"), 1);

        map.update({{"readOffset", 1}, {"writeOffset", 2}, {"srcCpyProgress", 3}});
        journal.clearPausedOffsets();
        EXPECT_EQ(journal.getPausedOffsets(), std::nullopt);
        EXPECT_EQ(map.get("srcCpyProgress"), std::nullopt);
        EXPECT_EQ(map.get("other"), 1);
    }
}

TEST(OrderedCopyJobJournal, AFailedSaveIsWrapped) {
    TempDir dir("quarn-journal");
    MapJournal map({MapJournalName::IPSrcCpyJ, dir / "missing"});
    OrderedCopyJobJournal journal(1, map);
    auto saved = journal.saveOffsets(1, 2);
    ASSERT_TRUE(saved.isError());
    const DownloadError& error = saved.peekErrorUnchecked();
    EXPECT_EQ(error.errorDetails,
              "SourceCopyJobJournal failed to save progress to journal: Could not open file map session file [" +
                      dir / "missing/IPSrcCpyJmap.quarncrc" + "], error [2]");
    EXPECT_EQ(error.type, DownloadErrorCode::JournalError);
    EXPECT_TRUE(error.isRunningKvp);
    EXPECT_EQ(error.externalCode, std::nullopt);
}

}  // namespace
}  // namespace vel::services::downloader
