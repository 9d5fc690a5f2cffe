// Range reads of the file utilities against real peers: the scripted python3 server for spoiled
// answers, nginx for an archive made by zip, and local files.

#include "HttpStandIns.h"

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using archive::FileOffsets;
using archive::FileRangeError;
using foundation::utils::Singleton;
using test::ScriptedArchiveServer;
using test::ServerStep;
using Kind = ServerStep::Kind;

class FileIoRange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mSdk.ok());
        Singleton<IHttpClient>::createDerived<tolmHttp::TolmHttpClient>(2);
    }
    void TearDown() override { Singleton<IHttpClient>::destroy(); }

    static FileIoUtil::RangeResult readAsync(const std::string& url, FileOffsets range) {
        std::promise<FileIoUtil::RangeResult> promise;
        auto future = promise.get_future();
        auto read = FileIoUtil::getAsyncFileRange();
        auto handle = read(FileIoUtil::RangeRequest{url, range},
                           FileIoUtil::RangeDone([&](FileIoUtil::RangeResult&& r) { promise.set_value(std::move(r)); },
                                                 VEL_SOURCE_LOCATION),
                           [](foundation::UniqueFunction<void()>&& task) { task(); });
        EXPECT_EQ(future.wait_for(Quarn::Test::kEventWait), std::future_status::ready);
        return future.get();
    }

    test::SdkModules mSdk;
};

std::string text(const FileIoUtil::RangeResult& r) {
    return std::string(r.peekUnchecked().begin(), r.peekUnchecked().end());
}

TEST_F(FileIoRange, CutAnswersAskOnlyForTheMissingTail) {
    const std::string data = test::archiveBytes(4000);
    ScriptedArchiveServer server(data, {{Kind::CutClose, 400}, {Kind::CutClose, 400}});
    ASSERT_NE(server.port(), 0);
    auto r = FileIoUtil::getFileRange(server.url(), {1500, 2499});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().message;
    EXPECT_EQ(text(r), data.substr(1500, 1000));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].range, "bytes=1500-2499");
    EXPECT_EQ(requests[1].range, "bytes=1900-2499");
    EXPECT_EQ(requests[2].range, "bytes=2300-2499");
}

TEST_F(FileIoRange, OneBytePerAnswerStopsAfterTenRequests) {
    const std::string data = test::archiveBytes(2000);
    ScriptedArchiveServer server(data, std::vector<ServerStep>(12, ServerStep{Kind::CutClose, 1}));
    auto r = FileIoUtil::getFileRange(server.url(), {0, 999});
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked().kind, FileRangeError::RemoteRange);
    EXPECT_EQ(r.peekErrorUnchecked().message,
              "https range request exceeded [10] attempts before receiving [1000] bytes");
    EXPECT_FALSE(r.peekErrorUnchecked().code.has_value());
    EXPECT_EQ(server.requests().size(), 10u);
}

// Answers that must never become range bytes, for both forms.
struct RefusedRow {
    const char* name;
    ServerStep step;
    uint64_t first;
    const char* syncMessage;   // empty: only the kind is fixed
    const char* asyncMessage;  // the same
    std::optional<int32_t> code;
};

TEST_F(FileIoRange, AnswersOutsideTheRangeAreRefused) {
    const std::string data = test::archiveBytes(3000);
    const RefusedRow rows[] = {
            {"empty 206",
             {Kind::CutClose, 0},
             100,
             "https range request returned no data with status [206][PartialContent]",
             "",
             std::nullopt},
            {"404",
             {Kind::Status, 0, 404},
             100,
             "https range request returned no data with status [404][NotFound]",
             "https request failed with status [404][NotFound]",
             404},
            {"unknown status",
             {Kind::Status, 0, 599},
             100,
             "https range request returned no data with status [599][Unmapped HTTP Error]",
             "https request failed with status [599][Unmapped HTTP Error]",
             599},
            {"200 for a range at 1000", {Kind::WholeFile}, 1000, "", "", std::nullopt},
            {"206 from elsewhere", {Kind::Shifted, 7}, 100, "", "", std::nullopt},
    };
    for (const RefusedRow& row : rows) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (async ? " async" : " sync"));
            ScriptedArchiveServer server(data, {row.step});
            const FileOffsets range{row.first, row.first + 999};
            auto r = async ? readAsync(server.url(), range) : FileIoUtil::getFileRange(server.url(), range);
            ASSERT_TRUE(r.isError()) << r.peekUnchecked().size();
            const FileRangeError& e = r.peekErrorUnchecked();
            EXPECT_EQ(e.kind, FileRangeError::RemoteRange);
            const char* message = async ? row.asyncMessage : row.syncMessage;
            if (*message != '\0') {
                EXPECT_EQ(e.message, message);
            }
            if (row.code) {
                EXPECT_EQ(e.code, row.code);
            }
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
}

TEST_F(FileIoRange, AsyncTakesOneCorrectAnswerWhole) {
    const std::string data = test::archiveBytes(3000);
    ScriptedArchiveServer server(data, {});
    auto r = readAsync(server.url(), {10, 1009});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().message;
    EXPECT_EQ(text(r), data.substr(10, 1000));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].range, "bytes=10-1009");
}

TEST_F(FileIoRange, LocalFilesWithAndWithoutTheScheme) {
    Quarn::Test::TempDir dir("quarn-range");
    const std::string path = dir / "x.zip";
    Quarn::Test::WriteFile(path, "0123456789");
    for (const std::string& url : {path, "file:" + path}) {
        auto r = FileIoUtil::getFileRange(url, {2, 5});
        ASSERT_TRUE(r.isOk()) << url;
        EXPECT_EQ(text(r), "2345");
        auto a = readAsync(url, {2, 5});
        ASSERT_TRUE(a.isOk()) << url;
        EXPECT_EQ(text(a), "2345");
    }
    auto missing = FileIoUtil::getFileRange("file:" + dir / "none", {0, 1});
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked().kind, FileRangeError::LocalFile);
    EXPECT_EQ(missing.peekErrorUnchecked().code, ENOENT);
    EXPECT_EQ(FileIoUtil::stripFileScheme("file:///a/b"), "///a/b");
    EXPECT_EQ(FileIoUtil::stripFileScheme("/a/b"), "/a/b");
}

TEST_F(FileIoRange, ZipDirectoryOfAStreamedArchiveFromNginx) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("unzip");
    Quarn::Test::TempDir dir("quarn-zip");
    for (int i = 0; i < 20; ++i) {
        Quarn::Test::WriteFile(dir / ("file" + std::to_string(i) + ".dat"), test::archiveBytes(5000 + i, i));
    }
    const std::string zipPath = dir / "a.zip";
    auto made = Quarn::Test::RunShell("cd '" + dir.path() + "' && zip -q -fz a.zip file*.dat");
    ASSERT_TRUE(made.ok()) << made.err;
    auto names = Quarn::Test::RunCommand({"unzip", "-Z1", zipPath});
    ASSERT_TRUE(names.ok()) << names.err;
    const std::string bytes = Quarn::Test::ReadFile(zipPath);

    test::NginxArchive nginx(bytes);
    ASSERT_NE(nginx.port(), 0);
    const archive::ZipDirectoryParams params{nginx.url(), bytes.size(), 16384};
    auto directory = archive::getCentralDirectory(&FileIoUtil::getFileRange, params);
    ASSERT_EQ(directory.status, 0);
    std::vector<std::string> ours;
    for (const auto& entry : directory.entries) ours.push_back(entry.fileName);
    EXPECT_EQ(ours, Quarn::Test::Lines(names.out));
    auto buffer = archive::getCentralDirectoryBuffer(&FileIoUtil::getFileRange, params);
    ASSERT_TRUE(buffer.isOk());
    EXPECT_EQ(buffer.peekUnchecked().endOfCentralDir.totalEntries, 20u);
}

}  // namespace
}  // namespace vel::services::downloader
