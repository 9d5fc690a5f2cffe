// The update controller's session control journal, read and updated through hand-written journal
// files, and the file errors as they leave the controller.

#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/UpdateController.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

struct Session {
    protocol::Params params;
    protocol::Control control;
    protocol::Monitor monitor;
    std::mutex mutex;
    std::vector<DownloadError> warnings;
    std::unique_ptr<UpdateController> controller;

    explicit Session(const std::string& folder) {
        params.journalFolder = folder;
        monitor.onWarning.addListener({[this](const DownloadError& e) {
                                           std::lock_guard lock(mutex);
                                           warnings.push_back(e);
                                       },
                                       foundation::Event<const DownloadError&>::nextId(),
                                       {}});
        controller = createUpdateController(params, control, monitor);
    }
    std::string journal() const { return journalFilePath(params.journalFolder, "UMD"); }
};

std::string document(const std::string& data) { return "{\"data\":{" + data + "},\"version\":\"V3L$01M\"}"; }

TEST(SessionControlJournal, StartOfRunReadOfHandWrittenJournals) {
    struct Case {
        const char* name;
        const char* file;  // null: no file
        int64_t state, kpp, kps;
    };
    const std::vector<Case> cases = {
            {"no file", nullptr, 0, 0, 0},
            {"empty data", "", 0, 0, 0},
            {"the older switch alone", "\"encounteredCrcErr\":1", 1, 0, 0},
            {"the running state wins over the older switch", "\"encounteredCrcErr\":1,\"kvpRunningState\":0", 0, 0, 0},
            {"handed over to normal attempts", "\"encounteredCrcErr\":1,\"kvpRunningState\":2", 2, 0, 0},
            {"counters", "\"kppDownloadErrCount\":2,\"kpsDownloadErrCount\":9", 0, 2, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quarn-umd");
        Session session(dir.path());
        if (c.file != nullptr) WriteFile(session.journal(), document(c.file));
        const SessionControlState state = session.controller->readSessionControlState();
        EXPECT_EQ(state.runningState(), c.state);
        EXPECT_EQ(state.kppErrors(), c.kpp);
        EXPECT_EQ(state.kpsErrors(), c.kps);
        EXPECT_TRUE(session.warnings.empty());
    }
}

TEST(SessionControlJournal, BrokenFileIsOneWarningAndReadsAsEmpty) {
    TempDir dir("quarn-umd");
    Session session(dir.path());
    WriteFile(session.journal(), "{\"data\":{\"kvpRunningState\":");
    const SessionControlState state = session.controller->readSessionControlState();
    EXPECT_EQ(state.runningState(), 0);
    EXPECT_FALSE(state.kvpRunningState || state.encounteredCrcErr || state.kppDownloadErrCount ||
                 state.kpsDownloadErrCount);
    ASSERT_EQ(session.warnings.size(), 1u);
    EXPECT_EQ(session.warnings[0].type, DownloadErrorCode::FileError);
    EXPECT_EQ(session.warnings[0].errorDetails.rfind("Failed to load session control journal: ", 0), 0u)
            << session.warnings[0].errorDetails;
    EXPECT_FALSE(session.warnings[0].externalCode.has_value());

    // An update of a broken journal writes nothing.
    EXPECT_EQ(session.controller->updateSessionControlJournal({{"kppDownloadErrCount", 1}}),
              (SessionControlUpdate{false, false}));
    EXPECT_EQ(session.warnings.size(), 2u);
    EXPECT_EQ(ReadFile(session.journal()), "{\"data\":{\"kvpRunningState\":");
}

TEST(SessionControlJournal, UpdateChangesOnlyTheNamedKeys) {
    TempDir dir("quarn-umd");
    Session session(dir.path());
    WriteFile(session.journal(), document("\"encounteredCrcErr\":1,\"kppDownloadErrCount\":4,\"kvpRunningState\":1,"
                                          "\"updateMethodDecided\":2"));
    // The session restart with state 0.
    EXPECT_EQ(session.controller->updateSessionControlJournal(
                      {{"kppDownloadErrCount", 4}, {"kvpRunningState", 0}, {"encounteredCrcErr", std::nullopt}}),
              (SessionControlUpdate{true, true}));
    EXPECT_EQ(ReadFile(session.journal()),
              document("\"kppDownloadErrCount\":4,\"kvpRunningState\":0,\"updateMethodDecided\":2"));
    EXPECT_TRUE(session.warnings.empty());

    TempDir fresh("quarn-umd");
    Session first(fresh.path());
    EXPECT_EQ(first.controller->updateSessionControlJournal({{"kpsDownloadErrCount", 1}}),
              (SessionControlUpdate{true, true}));
    EXPECT_EQ(ReadFile(first.journal()), document("\"kpsDownloadErrCount\":1"));
}

// Run as another user by the test below: the journal is theirs, its folder is root's.
TEST(SessionControlJournalChild, DISABLED_UpdateInAFolderItCannotWrite) {
    const char* folder = std::getenv("QUARN_TEST_UMD_FOLDER");
    ASSERT_NE(folder, nullptr);
    Session session(folder);
    const SessionControlUpdate update = session.controller->updateSessionControlJournal({{"kvpRunningState", 1}});
    std::printf("update: %d %d warnings: %zu\n", update.loaded, update.saved, session.warnings.size());
}

TEST(SessionControlJournal, UpdateInAFolderItCannotWriteIsLoadedNotSavedAsAnotherUser) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    TempDir dir("quarn-umd");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string journal = journalFilePath(dir.path(), "UMD");
    WriteFile(journal, document("\"kppDownloadErrCount\":1"));
    ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
    auto r = user.Run({"env", "QUARN_TEST_UMD_FOLDER=" + dir.path(), user.program(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=SessionControlJournalChild.DISABLED_UpdateInAFolderItCannotWrite"});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("update: 1 0 warnings: 1"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(journal), document("\"kppDownloadErrCount\":1"));
}

TEST(FileIoErrorConversion, TypeFollowsTheErrnoFolderFlagAndDevice) {
    const domain::model::VolumeInfo device("id", "name", "/nowhere");
    struct Case {
        const char* name;
        std::optional<int32_t> code;
        bool isFolder;
        bool withDevice;
        DownloadErrorCode type;
    };
    const std::vector<Case> cases = {
            {"no code", std::nullopt, false, false, DownloadErrorCode::FileError},
            {"ENOSPC", ENOSPC, false, false, DownloadErrorCode::DiskFull},
            {"a folder the utilities could not create", -7, true, false, DownloadErrorCode::CreateFolderError},
            {"EACCES on a folder", EACCES, true, false, DownloadErrorCode::PermissionFailure},
            {"EPERM on a file", EPERM, false, false, DownloadErrorCode::PermissionFailureFile},
            {"ENXIO with a device", ENXIO, false, true, DownloadErrorCode::DeviceNotFound},
            {"ENXIO without one", ENXIO, false, false, DownloadErrorCode::FileError},
            {"EROFS", EROFS, false, false, DownloadErrorCode::ReadOnlyFileSystem},
            {"EINVAL", EINVAL, false, false, DownloadErrorCode::FileError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileIoError file{"Could not preallocate file=[x]", c.code, "/install/x", c.isFolder};
        const DownloadError e = toDownloadError(file, c.withDevice ? std::optional(device) : std::nullopt);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.errorDetails, file.message);
        EXPECT_EQ(e.extraContext, file.path);
        EXPECT_EQ(e.externalCode, c.code);
        EXPECT_FALSE(e.isRunningKvp);
        EXPECT_FALSE(e.isInPlaceUpdate);
        EXPECT_EQ(e.internalError, 0u);
    }
}

}  // namespace
}  // namespace vel::services::downloader
