// The offline store's file: records split at 0x1E, the newest kept, python reading what was
// written, the private mode, and a failed write as an unprivileged user in a folder it cannot
// write.

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/telemetry/OfflineTelemetryManagerV2.h>

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Quarn::Test::TempDir;
using vel::foundation::testing::AssertRecorder;
using vel::services::telemetry::OfflineTelemetryManagerV2;

// Empties the store. An empty record does not end the loop, because the test is whether the
// optional holds a value, not whether the text has length.
std::vector<std::string> drain(OfflineTelemetryManagerV2& store) {
    std::vector<std::string> newestFirst;
    while (auto record = store.takeLatestEvent()) newestFirst.push_back(*record);
    return newestFirst;
}

// The default maximum of 20 is what KeepsTheNewestAndWritesWhatPythonReadsBack counts on when it
// loads 25 records.
void configure(OfflineTelemetryManagerV2& store, const std::string& path, size_t max = 20) {
    store.configure(path.c_str(), path.size(), max);
}

bool exists(const std::string& path) {
    // lstat looks at the entry itself, so even a link whose target is gone counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(OfflineStore, LoadSplitsAtEverySeparator) {
    AssertRecorder asserts;
    TempDir dir;
    // The literals are broken after \x1e because a hex escape takes in every hex digit that
    // follows: "\x1eB" would be read as one escape, not as a separator and a B. The cases show
    // that a last record needs no closing separator, that two separators in a row enclose an empty
    // record, and that an empty file holds no record rather than one empty one.
    const struct {
        std::string content;
        std::vector<std::string> newestFirst;
    } cases[] = {
            {"A\x1e"
             "B\x1e",
             {"B", "A"}},
            {"A\x1e"
             "B",
             {"B", "A"}},
            {"A\x1e\x1e"
             "B\x1e",
             {"B", "", "A"}},
            {"", {}},
    };
    for (const auto& c : cases) {
        // Hex, since the separator is a control character that would not show in a failure
        // message.
        SCOPED_TRACE(Quarn::Test::ToHex(c.content));
        const std::string path = dir / "store";
        Quarn::Test::WriteFile(path, c.content);
        OfflineTelemetryManagerV2 store;
        configure(store, path);
        EXPECT_TRUE(store.load());
        // The load leaves the file as it was.
        EXPECT_EQ(Quarn::Test::ReadFile(path), c.content);
        // Draining changes the file, so it has to come after the comparison of the content above.
        EXPECT_EQ(drain(store), c.newestFirst);
        // Taking the last record removes the file; taking none leaves it.
        EXPECT_EQ(exists(path), c.newestFirst.empty());
    }
    // No path: nothing done; a missing file: no report.
    OfflineTelemetryManagerV2 memoryOnly;
    // The two results differ: without a path load gives false, while a configured path with no
    // file there is an ordinary empty start and gives true.
    EXPECT_FALSE(memoryOnly.load());
    OfflineTelemetryManagerV2 missing;
    configure(missing, dir / "missing");
    EXPECT_TRUE(missing.load());
    EXPECT_TRUE(asserts.reports().empty());
}

TEST(OfflineStore, KeepsTheNewestAndWritesWhatPythonReadsBack) {
    TempDir dir;
    const std::string path = dir / "store";
    std::string content;
    // Written oldest first, the order of the file; record-25 is the newest.
    for (int i = 1; i <= 25; ++i) content += "record-" + std::to_string(i) + "\x1e";
    Quarn::Test::WriteFile(path, content);
    OfflineTelemetryManagerV2 store;
    configure(store, path);
    ASSERT_TRUE(store.load());
    // 25 records against a maximum of 20: record-1 to record-5 are dropped in memory, and record-6
    // to record-25 stay.
    EXPECT_EQ(store.size(), 20u);
    // Unchanged until the records change.
    EXPECT_EQ(Quarn::Test::ReadFile(path), content);

    // Records with bytes a text reader might trip over, and one over the maximum.
    store.addEvent(std::string("{\"a\":\"\xc3\xa9\\n\"}\n\x01", 13));
    // Python reads the file as bytes and prints each part in hex, so neither text decoding nor
    // newline translation can hide a difference.
    const auto split = Quarn::Test::RunPython(R"(
import json, sys
parts = open(sys.argv[1], 'rb').read().split(b'\x1e')
print(json.dumps([p.hex() for p in parts]))
)",
                                              {path});
    ASSERT_TRUE(split.ok()) << split.err;
    std::vector<std::string> expected;
    // The added record is the 21st, so record-6 goes as well; record-7 to record-25 are 19
    // records, and the new one makes 20.
    for (int i = 7; i <= 25; ++i) expected.push_back(Quarn::Test::ToHex("record-" + std::to_string(i)));
    expected.push_back(Quarn::Test::ToHex(std::string("{\"a\":\"\xc3\xa9\\n\"}\n\x01", 13)));
    expected.push_back("");  // after the last separator
    EXPECT_EQ(nlohmann::json::parse(split.out).get<std::vector<std::string>>(), expected);
}

TEST(OfflineStore, NewFilesArePrivateAndTheLastTakeRemovesTheFile) {
    AssertRecorder asserts;
    TempDir dir;
    const std::string path = dir / "store";
    OfflineTelemetryManagerV2 store;
    configure(store, path);
    // Taking from an empty store gives nothing and must not create the file as a side effect.
    EXPECT_EQ(store.takeLatestEvent(), std::nullopt);
    EXPECT_FALSE(exists(path));
    store.addEvent("A");
    store.addEvent("B");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits together with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Quarn::Test::ReadFile(path),
              "A\x1e"
              "B\x1e");
    // A record holding the separator would come back split: refused, the file unchanged.
    store.addEvent(
            std::string("C\x1e"
                        "D"));
    // The refusal is seen through the recorder, which must therefore be alive before the record is
    // added.
    EXPECT_EQ(asserts.count("Offline telemetry record holds the record separator, not stored"), 1u);
    EXPECT_EQ(Quarn::Test::ReadFile(path),
              "A\x1e"
              "B\x1e");
    EXPECT_EQ(store.takeLatestEvent(), std::optional<std::string>("B"));
    // Asked again because st still holds the values from before the take, and the file's content
    // has changed since; the mode must stay private after that too.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Quarn::Test::ReadFile(path), "A\x1e");
    EXPECT_EQ(store.takeLatestEvent(), std::optional<std::string>("A"));
    EXPECT_FALSE(exists(path));
    // Without a path the records live in memory only.
    OfflineTelemetryManagerV2 memoryOnly;
    memoryOnly.addEvent("M");
    EXPECT_EQ(drain(memoryOnly), std::vector<std::string>{"M"});
}

TEST(OfflineStore, FilePathsOfTheServiceAndOfOtherExecutables) {
    TempDir dir;
    // Both base folders are redirected into the temporary folder, so the test does not touch the
    // real ones.
    vel::PlatformUtils::setSpecialPathOverrides(
            {{vel::foundation::SpecialDirectory::LocalApplicationSupport, dir / "common"},
             {vel::foundation::SpecialDirectory::ApplicationSupport, dir / "user"}});
    // The two executables cover both branches: the service's file goes under the common folder,
    // the helper's under the user's folder with an extra OfflineCache level. The file name is the
    // executable, the kind and "_Telemetry" joined together.
    const auto service = vel::services::telemetry::getOfflineTelemetryFilePath("QuarnBackgroundService", "pin");
    const auto helper = vel::services::telemetry::getOfflineTelemetryFilePath("QuarnLaunchHelper", "ratt");
    // The overrides outlive the test unless cleared, so they are reset before the first ASSERT,
    // which could leave the function early.
    vel::PlatformUtils::setSpecialPathOverrides({});
    ASSERT_TRUE(service.isOk()) << service.peekErrorUnchecked();
    ASSERT_TRUE(helper.isOk()) << helper.peekErrorUnchecked();
    EXPECT_EQ(service.peekUnchecked(),
              dir / "common/Quarnworks/Quarn app/Telemetry/QuarnBackgroundServicepin_Telemetry");
    EXPECT_EQ(helper.peekUnchecked(),
              dir / "user/Quarnworks/Quarn app/OfflineCache/Telemetry/QuarnLaunchHelperratt_Telemetry");
    // The folders are made.
    EXPECT_TRUE(exists(dir / "common/Quarnworks/Quarn app/Telemetry"));
    EXPECT_TRUE(exists(dir / "user/Quarnworks/Quarn app/OfflineCache/Telemetry"));
}

// Run as user 65534 by AFailedWriteAsAnotherUserKeepsTheOldFile: adds a record to the store it is
// given and prints what it logged.
TEST(OfflineStoreChild, AddToAStoreInAReadOnlyFolder) {
    // In an ordinary run of the test program the variable is not set and this test skips itself;
    // the parent test sets it for the child process.
    const char* path = std::getenv("QUARN_TELEMETRY_STORE");
    if (path == nullptr) GTEST_SKIP() << "run by OfflineStore.AFailedWriteAsAnotherUserKeepsTheOldFile";
    vel::foundation::testing::RecordingServices services;
    OfflineTelemetryManagerV2 store;
    configure(store, path);
    // The existing A and B have to be loaded first, so that adding C makes the 3 records the
    // parent looks for.
    ASSERT_TRUE(store.load());
    store.addEvent("C");
    // Standard output is how the results reach the parent, which searches for these exact texts;
    // change the formats here and the expectations there together.
    std::printf("records: %zu\n", store.size());
    for (const auto& line : services.logger.lines()) {
        std::printf("log: %s %s | %s\n", vel::logSeverityName(line.severity), line.function.c_str(),
                    line.message.c_str());
    }
}

TEST(OfflineStore, AFailedWriteAsAnotherUserKeepsTheOldFile) {
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    TempDir dir;
    // With 0755 the other user can enter the folder and read from it, but cannot create or replace
    // a file in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "QuarnLaunchHelperpin_Telemetry";
    Quarn::Test::WriteFile(path,
                           "A\x1e"
                           "B\x1e");
    // Readable by the other user, so that the child's load succeeds and the save is the step that
    // fails.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The filter names the child test by its full name, so renaming that test means changing this
    // text too.
    const auto child = nobody.Run({"env", "QUARN_TELEMETRY_STORE=" + path, nobody.program(),
                                   "--gtest_filter=OfflineStoreChild.AddToAStoreInAReadOnlyFolder"});
    EXPECT_TRUE(child.ok()) << child.out << child.err;
    // The failed save does not lose the new record: the two loaded and the one added are still in
    // memory.
    EXPECT_NE(child.out.find("records: 3"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("log: WARN void vel::services::telemetry::OfflineTelemetryManagerV2::flush() | "
                             "Could not save offline telem, type=[1] code=[13] attr="),
              std::string::npos)
            << child.out;
    // Read back by the parent: the failed save neither truncated the file nor left part of C in
    // it.
    EXPECT_EQ(Quarn::Test::ReadFile(path),
              "A\x1e"
              "B\x1e");
}

}  // namespace
