#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/downloadManager/DownloadTypes.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace vel::services;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
namespace stdfs = std::filesystem;

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

DownloadRequest requestFor(const std::string& url, const std::string& output, uint64_t size) {
    return DownloadRequest(url, {vel::fs::Path(output)}, size);
}

TEST(DownloadResult, Texts) {
    const std::pair<int32_t, const char*> rows[] = {
            {0, "Success"},
            {3, "EmptyResponse"},
            {8, "TempFolderRemovalSkipped"},
            {15, "InsufficientDiskSpace"},
            {19, "SubmissionFailed"},
            {400, "HttpError400"},
            {404, "HttpError404"},
            {599, "HttpError599"},
    };
    for (const auto& [value, text] : rows) EXPECT_EQ(toString(static_cast<DownloadResult>(value)), text);
    AssertRecorder recorder;
    for (int32_t value : {20, 399, 600, -1}) {
        EXPECT_EQ(toString(static_cast<DownloadResult>(value)), "Unknown") << value;
    }
    ASSERT_EQ(recorder.reports().size(), 4u);
    EXPECT_EQ(recorder.reports()[1].message, "Invalid or unhandled download result[399]");
    EXPECT_EQ(recorder.reports()[1].condition, "kUnconditionalAssert");
    EXPECT_EQ(recorder.reports()[1].function, "toString");
    EXPECT_EQ(recorder.reports()[1].level, vel::foundation::AssertLevel::Fatal);
}

TEST(DownloadRequest, PreconditionsAreReportedAndTheRequestStillBuilt) {
    AssertRecorder recorder;
    const DownloadRequest request("", {}, 5, {{"X-A", "1"}}, std::string(16, '\x01'));
    EXPECT_EQ(request.expectedSize, 5u);
    EXPECT_EQ(request.headers.at("X-A"), "1");
    ASSERT_EQ(recorder.reports().size(), 2u);
    EXPECT_EQ(recorder.reports()[0].condition, "!sourceUrl.empty()");
    EXPECT_EQ(recorder.reports()[0].message, "Source url must be specified");
    EXPECT_EQ(recorder.reports()[0].function, "DownloadRequest");
    EXPECT_EQ(recorder.reports()[1].condition, "!outputFilePaths.empty()");
    EXPECT_EQ(recorder.reports()[1].message, "Must provide at least one output file path");
    recorder.clear();
    const DownloadRequest fine = requestFor("https://cdn/a", "/x/a", 1);
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_FALSE(fine.expectedMd5.has_value());
}

TEST(TempFiles, StemMatchesMd5sum) {
    const std::string url = "https://cdn.example/path/file.zip?token=1";
    const std::string qualifier = "-v2";
    const auto md5 = Quarn::Test::RunCommand({"sh", "-c", "printf %s \"$0$1\" | md5sum", url, qualifier});
    ASSERT_TRUE(md5.ok()) << md5.err;
    const std::string stem = md5.out.substr(0, 32);
    const auto [partial, done] = makeTempFilePaths("/tmp/dl", url, qualifier);
    EXPECT_EQ(partial.string(), "/tmp/dl/" + stem + "-partial.quarndl");
    EXPECT_EQ(done.string(), "/tmp/dl/" + stem + ".quarndl");

    const Download download(requestFor(url, "/out/file.zip", 10), "/tmp/dl", qualifier);
    EXPECT_EQ(download.partialTempFilePath, partial);
    EXPECT_EQ(download.doneTempFilePath, done);
    EXPECT_EQ(download.request.sourceUrl, url);
}

TEST(TempFiles, CleanupRemovesOnlyStaleFilesInsideTheFolder) {
    RecordingServices services;
    Quarn::Test::TempDir temp("quarn-dl-temp");
    Quarn::Test::TempDir outside("quarn-dl-outside");
    const std::string folder = temp.path();
    ASSERT_EQ(::mkdir((temp / "sub").c_str(), 0755), 0);
    Quarn::Test::WriteFile(temp / "sub/x.quarndl", "stale");
    Quarn::Test::WriteFile(temp / "old.QUARNDL", "stale");
    Quarn::Test::WriteFile(temp / "x.txt", "keep");
    Quarn::Test::WriteFile(outside / "y.quarndl", "not ours");
    ASSERT_EQ(::symlink(outside.path().c_str(), (temp / "linked").c_str()), 0);

    std::vector<Download> batch;
    batch.emplace_back(requestFor("https://cdn/a", "/out/a", 1), folder, "");
    batch.emplace_back(requestFor("https://cdn/b", "/out/b", 1), folder, "");
    for (const Download& download : batch) {
        Quarn::Test::WriteFile(download.partialTempFilePath.string(), "partial");
        Quarn::Test::WriteFile(download.doneTempFilePath.string(), "done");
    }
    EXPECT_TRUE(batch[0].partialTempFileExists());
    EXPECT_TRUE(batch[0].doneTempFileExists());

    AssertRecorder recorder;
    cleanupOldFiles(folder, batch);
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_FALSE(exists(temp / "sub/x.quarndl"));
    EXPECT_FALSE(exists(temp / "old.QUARNDL"));
    EXPECT_TRUE(exists(temp / "x.txt"));
    for (const Download& download : batch) {
        EXPECT_TRUE(exists(download.partialTempFilePath.string()));
        EXPECT_TRUE(exists(download.doneTempFilePath.string()));
    }
    // Behind the linked folder: outside the temporary folder, so never reached.
    EXPECT_TRUE(exists(outside / "y.quarndl"));
    EXPECT_TRUE(exists(temp / "linked"));
    bool deletedLine = false;
    for (const auto& line : services.logger.lines()) {
        if (line.message == "Deleted old downloader temp file. invalidFile[" + temp / "sub/x.quarndl" + "]") {
            deletedLine = true;
        }
    }
    EXPECT_TRUE(deletedLine);
}

TEST(TempFiles, SharedStemIsReportedAndStaleFilesStillGo) {
    Quarn::Test::TempDir temp("quarn-dl-temp");
    Quarn::Test::WriteFile(temp / "stale.quarndl", "stale");
    std::vector<Download> batch;
    batch.emplace_back(requestFor("https://cdn/a", "/out/a", 1), temp.path(), "q");
    batch.emplace_back(requestFor("https://cdn/a", "/out/b", 1), temp.path(), "q");
    EXPECT_EQ(batch[0].doneTempFilePath, batch[1].doneTempFilePath);
    EXPECT_FALSE(batch[0].partialTempFileExists());
    AssertRecorder recorder;
    cleanupOldFiles(temp.path(), batch);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "validTempFileNames.size() == expectedFileCount");
    EXPECT_EQ(recorder.reports()[0].function, "cleanupOldFiles");
    EXPECT_EQ(recorder.reports()[0].message,
              "Each temp file name must be unique. validTempFileNames.size[2], downloads.size[2], "
              "expectedFileCount[4]");
    EXPECT_FALSE(exists(temp / "stale.quarndl"));

    // A folder that does not exist has nothing to clean.
    cleanupOldFiles(temp / "missing", batch);
}

TEST(TempFiles, FolderRemovedOnlyWhenEmpty) {
    RecordingServices services;
    Quarn::Test::TempDir temp("quarn-dl-temp");
    const std::string folder = temp / "dl";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    Quarn::Test::WriteFile(folder + "/keep", "x");
    EXPECT_EQ(cleanupTempFolder(folder), DownloadResult::TempFolderRemovalSkipped);
    EXPECT_TRUE(exists(folder + "/keep"));
    EXPECT_EQ(services.logger.lines().back().message,
              "Temporary file folder seems to be a pre-existing folder used for something else, leaving it. "
              "tempFileFolder[" +
                      folder + "]");
    ASSERT_EQ(::unlink((folder + "/keep").c_str()), 0);
    EXPECT_EQ(cleanupTempFolder(folder), DownloadResult::Success);
    EXPECT_FALSE(exists(folder));
    EXPECT_EQ(cleanupTempFolder(folder), DownloadResult::TempFolderRemovalSkipped);
}

TEST(DownloadHeaders, BinaryContentTypes) {
    const std::pair<const char*, bool> rows[] = {
            {"application/octet-stream", true},
            {"Application/ZIP", true},
            {"binary/octet-stream", true},
            {"application/json", false},
            {"application/zip; charset=binary", false},
            {"", false},
    };
    for (const auto& [type, binary] : rows) {
        HttpHeaders headers;
        headers.add("content-type", type);
        EXPECT_EQ(isBinaryContentType(headers), binary) << type;
    }
    EXPECT_FALSE(isBinaryContentType(HttpHeaders()));
}

// The process configuration with the free-space test setting.
class DiskSpace : public ::testing::Test {
protected:
    void SetUp() override { mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create(); }
    void TearDown() override { vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy(); }
    vel::config::ConfigSystem& config() { return *mConfig; }

    size_t lowSpaceLines() const {
        size_t count = 0;
        for (const auto& line : services.logger.lines()) {
            if (line.message.rfind("Low available disk space on drive.", 0) == 0) ++count;
        }
        return count;
    }

    RecordingServices services;
    Quarn::Test::TempDir temp{"quarn-dl-space"};
    vel::config::ConfigSystem* mConfig = nullptr;
};

TEST_F(DiskSpace, TestSettingStandsInForFreeSpaceOnlyInConfigurableBuilds) {
    config().set("qa.availableDiskSpaceInBytes", "100", vel::config::ConfigScope::App);
    DownloaderConfig downloader;
    downloader.tempFileFolder = temp / "tmp";
    const std::string output = temp / "out/file";
    struct Row {
        uint64_t required;
        bool ok;
        size_t lowSpaceLines;
    };
    // In a release build the setting is not read: the measured space passes all three.
    const Row rows[] = {
            {60, true, vel::isConfigurableBuild ? 1u : 0u},
            {30, true, 0},
            {101, !vel::isConfigurableBuild, vel::isConfigurableBuild ? 1u : 0u},
    };
    for (const Row& row : rows) {
        services.logger.clear();
        auto result = isSufficientFreeSpaceAvailable(downloader,
                                                     {requestFor("https://cdn/a", output, row.required - 10)}, 10);
        EXPECT_EQ(result.isOk(), row.ok) << row.required;
        EXPECT_EQ(lowSpaceLines(), row.lowSpaceLines) << row.required;
        if (!row.ok) {
            EXPECT_EQ(result.peekErrorUnchecked(), DownloadResult::InsufficientDiskSpace);
            EXPECT_EQ(services.logger.lines().back().message, "Not enough free disk space: required[101]");
        }
    }
    if constexpr (vel::isConfigurableBuild) {
        services.logger.clear();
        ASSERT_TRUE(isSufficientFreeSpaceAvailable(downloader, {requestFor("https://cdn/a", output, 60)}, 0).isOk());
        ASSERT_EQ(lowSpaceLines(), 1u);
        EXPECT_EQ(services.logger.lines()[0].severity, vel::LogSeverity::INFO);
        EXPECT_NE(services.logger.lines()[0].message.find("freeSpaceRemainingInBytes[100], requiredSpaceInBytes[60], "
                                                          "loggingThresholdInBytes[180]"),
                  std::string::npos)
                << services.logger.lines()[0].message;
    }
}

// Sizes that add up past 64 bits must not wrap into a small requirement.
TEST_F(DiskSpace, HugeSizesDoNotWrapAround) {
    DownloaderConfig downloader;
    downloader.tempFileFolder = temp.path();
    const uint64_t half = (UINT64_MAX / 2) + 1;
    auto result = isSufficientFreeSpaceAvailable(
            downloader, {requestFor("https://cdn/a", temp / "a", half), requestFor("https://cdn/b", temp / "b", half)},
            5);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked(), DownloadResult::InsufficientDiskSpace);
    EXPECT_EQ(services.logger.lines().back().message,
              "Not enough free disk space: required[" + std::to_string(UINT64_MAX) + "]");
}

// The measured figure is the one df reports as available.
TEST_F(DiskSpace, FreeBytesMatchDf) {
    QUARN_REQUIRE_TOOL("df");
    const auto df = Quarn::Test::RunCommand({"df", "-B1", "--output=avail", temp.path()});
    ASSERT_TRUE(df.ok()) << df.err;
    const uint64_t avail = std::stoull(df.out.substr(df.out.find('\n') + 1));
    ASSERT_GT(avail, 0u);
    // Half of it: the low-space line shows the measured free bytes.
    EXPECT_TRUE(hasEnoughFreeSpace({temp.path()}, avail / 2));
    ASSERT_EQ(lowSpaceLines(), 1u);
    const std::string line = services.logger.lines()[0].message;
    const std::string key = "freeSpaceRemainingInBytes[";
    const uint64_t measured = std::stoull(line.substr(line.find(key) + key.size()));
    // Other programs write to the same disk meanwhile.
    const uint64_t slack = std::max<uint64_t>(avail / 100, 64ull << 20);
    EXPECT_LE(measured, avail + slack);
    EXPECT_GE(measured + slack, avail);
    EXPECT_FALSE(hasEnoughFreeSpace({temp / "not/yet/made"}, UINT64_MAX - 1));
}

// A small volume beside the temporary folder refuses what it cannot hold, whichever path of
// the set comes first.
TEST(DiskSpaceVolumes, SmallTmpfsRefusesInAnySetOrder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    Quarn::Test::TempDir temp("quarn-dl-volumes");
    const std::string small = temp / "small";
    const std::string large = temp / "large";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(large.c_str(), 0755), 0);
    const int status = Quarn::Test::RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 12;
        constexpr uint64_t kTwoMiB = 2ull << 20;
        if (!hasEnoughFreeSpace({large}, kTwoMiB)) return 13;
        if (hasEnoughFreeSpace({small}, kTwoMiB)) return 14;
        if (!hasEnoughFreeSpace({small}, 256u << 10)) return 15;
        for (size_t buckets = 1; buckets < 40; ++buckets) {
            std::unordered_set<std::string> forward(buckets);
            forward.insert(large);
            forward.insert(small + "/deeper/not-made");
            std::unordered_set<std::string> backward(buckets);
            backward.insert(small);
            backward.insert(large + "/x");
            if (hasEnoughFreeSpace(forward, kTwoMiB) || hasEnoughFreeSpace(backward, kTwoMiB)) return 16;
        }
        DownloaderConfig downloader;
        downloader.tempFileFolder = large;
        auto refused =
                isSufficientFreeSpaceAvailable(downloader, {requestFor("https://cdn/a", small + "/f", kTwoMiB)}, 0);
        if (refused.isOk()) return 17;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
