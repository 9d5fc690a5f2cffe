// The archive directory step against nginx and python3's zipfile: archives made by zip (a small
// one, its Zip64 twin and one whose directory is larger than the search window), the ranges
// nginx served, the cache file against the archive's tail, and the read-back from the cache.

#include "HttpStandIns.h"
#include "ZipTestSupport.h"

#include <vel/components/contentInstall/steps/GetArchiveInfo.h>
#include <vel/foundation/event/ListenerScope.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vel::components::contentInstall {
namespace {

using test::ZipListing;
using test::ZipMember;
using vel::archive::ZipDirectoryResult;
using vel::domain::model::download::ModifyContentFlowStep;
using Progress = ModifyContentMonitor::Progress;

// The tail length handed to the step in these tests. A directory that starts further than 16384
// bytes before the end of the archive does not fit in it, which is what separates one read from
// two below.
constexpr uint64_t kTail = 16384;

// Copies the parsed entries into the type that the zipfile listing uses. The order is kept, so
// comparing the two vectors also checks the order of the directory, and each member brings its
// sizes, checksum and both offsets into the comparison.
std::vector<ZipMember> membersOf(const ZipDirectoryResult& directory) {
    std::vector<ZipMember> members;
    for (const auto& entry : directory.entries) {
        members.push_back({entry.fileName, entry.uncompressedSize, entry.compressedSize, entry.crc32,
                           entry.offsetOfLocalHeader, entry.offsetOfFileData});
    }
    return members;
}

// Three members whose directory stays far below the tail length, so one read covers it.
std::vector<std::pair<std::string, std::string>> smallFiles() {
    return {{"Game/readme.txt", "read me\n"},
            {"Game/Data/level.bin", std::string(5000, 'x') + "end"},
            {"Game/__Installer/installerdata.xml", "<contentManifest/>"}};
}

// Each name is 41 characters long and a directory record has 46 fixed bytes, so 700 records take
// at least 700 * 87 = 60900 bytes, well over the 16384 of the tail. Shorter names or fewer files
// could bring the directory back inside the tail.
std::vector<std::pair<std::string, std::string>> manyFiles() {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 700; ++i)
        files.emplace_back(fmt::format("Game/Data/file_{:03}_with_a_longer_name.bin", i), fmt::format("{}", i * 7));
    return files;
}

// Records every progress report in order.
class ProgressLog {
public:
    // The signal passes no value, so the callback asks the monitor for its current progress. The
    // monitor is captured by reference and has to outlive this log.
    explicit ProgressLog(ModifyContentMonitor& monitor)
        : mScope(
                  monitor.progressChanged,
                  [this, &monitor] {
                      std::lock_guard lock(mMutex);
                      mSeen.push_back(monitor.getProgress());
                  },
                  VEL_SOURCE_LOCATION) {}
    // Returns a copy made under the lock, so the caller can compare it while reports may still
    // come in.
    std::vector<Progress> seen() const {
        std::lock_guard lock(mMutex);
        return mSeen;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Progress> mSeen;  // guarded by mMutex
    // Declared last, so that it is built after the mutex and the list its callback uses, and
    // destroyed before them.
    vel::foundation::ListenerScope<> mScope;
};

// The reports of a run that fails after it has begun: 0 of 1, and no closing report.
const std::vector<Progress> kStarted{{ModifyContentFlowStep::GetArchiveInfo, 0, 1}};
const std::vector<Progress> kStartedAndDone{{ModifyContentFlowStep::GetArchiveInfo, 0, 1},
                                            {ModifyContentFlowStep::GetArchiveInfo, 1, 1}};

// Tells whether a file was touched between two moments. Replacing it by a rename shows in the
// inode, and rewriting it in place shows in the modification time.
struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
};

// A failed stat fails the test but does not end it, and the zeroed struct then gives a defined
// stamp.
FileStamp stampOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}

// Keeps the permission bits and drops the file type that st_mode also holds, so the result
// compares directly with a value such as 0644.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The mask can only be read by setting another one, so 022 is in force until the second call puts
// the old mask back. The mask belongs to the whole process, so a file created by another thread in
// between would get the wrong mode.
mode_t currentUmask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The HTTP client is a process-wide singleton here: each test creates it in SetUp and destroys it
// in TearDown, so none carries over to the next test.
class ArchiveDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("zip");
        QUARN_REQUIRE_TOOL("nginx");
        ASSERT_TRUE(mSdk.ok());
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<
                vel::services::tolmHttp::TolmHttpClient>(2);
    }
    void TearDown() override { vel::foundation::utils::Singleton<vel::services::IHttpClient>::destroy(); }

    // As a member it exists before SetUp creates the HTTP client and is destroyed after TearDown
    // has removed it.
    vel::services::downloader::test::SdkModules mSdk;
    Quarn::Test::TempDir mDir{"quarn-cd"};
};

// Each case goes through the same chain: zipfile's listing gives the expected members and offsets,
// the server's log gives the ranges, and the cache file is compared byte for byte before it is
// read back.
TEST_F(ArchiveDirectory, EntriesRangesAndTheCacheAgreeWithZipAndNginx) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* options;
    };
    // The first two cases hold the same files and differ only in -fz, which makes zip write Zip64
    // structures. The third is there for the second read.
    const std::vector<Case> cases = {
            {"small.zip", smallFiles(), ""}, {"zip64.zip", smallFiles(), "-fz"}, {"large.zip", manyFiles(), ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = test::makeZip(mDir, c.name, c.files, c.options);
        const ZipListing zip = test::listZip(archive);
        ASSERT_EQ(zip.members.size(), c.files.size());
        const uint64_t size = zip.size;
        const uint64_t cdOffset = zip.centralDirectoryOffset;
        // The distance from the directory's start to the end of the file counts the end records
        // too, since the tail has to hold all of it for one read to be enough.
        const bool large = size - cdOffset > kTail;
        // Guards the inputs themselves: if zip wrote a smaller directory for the third case, the
        // branch with two reads would no longer be covered, and this stops the test instead of
        // letting it pass.
        ASSERT_EQ(large, std::string(c.name) == "large.zip") << "the directory is " << size - cdOffset << " bytes";

        vel::services::downloader::test::NginxArchive server(Quarn::Test::ReadFile(archive), true);
        ASSERT_NE(server.port(), 0);
        const std::string cacheFolder = mDir / (std::string(c.name) + ".cache");
        std::filesystem::create_directories(cacheFolder);

        ModifyContentMonitor monitor;
        ProgressLog progress(monitor);
        const GetArchiveInfo::Params params{server.url(), size, kTail, cacheFolder, true};
        auto result = GetArchiveInfo::Run(params, monitor);
        ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
        EXPECT_EQ(membersOf(result.peekUnchecked()), zip.members);
        EXPECT_EQ(result.peekUnchecked().status, 0);
        EXPECT_EQ(progress.seen(), kStartedAndDone);
        EXPECT_TRUE(monitor.takeWarnings().empty());

        // The tail alone is enough when the directory starts inside it. Otherwise a second read
        // fetches the part before the tail.
        const size_t reads = large ? 2 : 1;
        ASSERT_TRUE(server.waitForRequests(reads));
        const auto served = server.requests();
        // The exact count matters as well, since a surplus request seen by now fails here.
        ASSERT_EQ(served.size(), reads);
        // Both ends of an HTTP range are inclusive. An archive of 20000 bytes would give 20000 -
        // 16384 = 3616 and so bytes=3616-19999, while one shorter than the tail is read from 0.
        const uint64_t tailStart = size > kTail ? size - kTail : 0;
        EXPECT_EQ(served[0].range, fmt::format("bytes={}-{}", tailStart, size - 1));
        if (large) {
            // The second range ends on the byte just before the tail, so nothing is fetched twice.
            // With 100000 bytes and a directory at 30000, the first read is 83616-99999 and this
            // one 30000-83615.
            EXPECT_EQ(served[1].range, fmt::format("bytes={}-{}", cdOffset, size - kTail - 1));
        }

        const std::string cache = cacheFolder + "/" + kCdCacheFileName;
        // The cache has to equal everything from the directory's first byte to the end of the
        // archive, end records included. cmp also fails when one side is longer than the other.
        const auto compared = Quarn::Test::RunShell(
                fmt::format("tail -c {} {} | cmp - {}", size - cdOffset, test::quoted(archive), test::quoted(cache)));
        EXPECT_TRUE(compared.ok()) << compared.out << compared.err;
        // The file is created with 0644 less the bits of the process mask, so the expected mode
        // follows the environment the test runs in.
        EXPECT_EQ(modeOf(cache), 0644u & ~currentUmask());

        // Written once: a second read leaves the file as it is.
        const FileStamp before = stampOf(cache);
        ASSERT_TRUE(GetArchiveInfo::Run(params, monitor).isOk());
        const FileStamp after = stampOf(cache);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);

        // A new monitor and log keep the reports of the two earlier runs out of this comparison.
        ModifyContentMonitor fromCacheMonitor;
        ProgressLog fromCacheProgress(fromCacheMonitor);
        // Only the folder is passed, with neither address nor archive size, so the same members
        // and offsets have to come out of the cached bytes alone.
        auto fromCache = GetArchiveInfo::RunFromCache(cacheFolder, fromCacheMonitor);
        ASSERT_TRUE(fromCache.isOk()) << fromCache.peekErrorUnchecked().message;
        EXPECT_EQ(membersOf(fromCache.peekUnchecked()), zip.members);
        EXPECT_EQ(fromCacheProgress.seen(), kStartedAndDone);
    }
}

TEST_F(ArchiveDirectory, AnEmptyArchiveIsAnExternalNetworkError) {
    // The server does have 100 bytes to give. The error comes from the size of 0 in the parameters
    // below, not from an empty answer.
    vel::services::downloader::test::NginxArchive server(std::string(100, 'x'), true);
    ASSERT_NE(server.port(), 0);
    ModifyContentMonitor monitor;
    ProgressLog progress(monitor);
    auto result = GetArchiveInfo::Run({server.url(), 0, kTail, mDir.path(), true}, monitor);
    ASSERT_TRUE(result.isError());
    const ModifyContentFlowError& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.message, "Empty file");
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(PrepareErrorCode::NetworkError));
    EXPECT_TRUE(error.isExternal);
    EXPECT_TRUE(error.retryable);
    EXPECT_TRUE(error.shouldRotateCdn);
    EXPECT_EQ(error.step, ModifyContentFlowStep::GetArchiveInfo);
    // The opening report goes out before the size is rejected, and the closing one never follows.
    EXPECT_EQ(progress.seen(), kStarted);
    EXPECT_FALSE(std::filesystem::exists(mDir / kCdCacheFileName));
}

TEST_F(ArchiveDirectory, AMissingCacheFolderIsOnlyAWarning) {
    const std::string archive = test::makeZip(mDir, "small.zip", smallFiles());
    vel::services::downloader::test::NginxArchive server(Quarn::Test::ReadFile(archive), true);
    ASSERT_NE(server.port(), 0);
    ModifyContentMonitor monitor;
    const std::string missing = mDir / "no such folder";
    auto result = GetArchiveInfo::Run({server.url(), test::listZip(archive).size, kTail, missing, true}, monitor);
    ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
    EXPECT_EQ(result.peekUnchecked().entries.size(), 3u);

    // The warning is compared as a whole, so the fields not set here have to keep their defaults
    // in the step's warning too.
    ModifyContentFlowError expected;
    expected.message = "Could not open cd cache, error code=[2]";
    expected.externalCode = ENOENT;
    expected.category = InstallFlowErrorCategory::Prepare;
    expected.errorCode = static_cast<uint32_t>(PrepareErrorCode::IOFailure);
    expected.step = ModifyContentFlowStep::GetArchiveInfo;
    // Comparing with a list of one also rules out a second warning for the same failure.
    EXPECT_EQ(monitor.takeWarnings(), std::vector<ModifyContentFlowError>{expected});
    // The step does not create the cache folder itself, so the caller has to make it beforehand.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Local archives: no server needed.
class ArchiveDirectoryLocal : public ::testing::Test {
protected:
    void SetUp() override { QUARN_REQUIRE_TOOL("zip"); }

    // The source is a plain path here instead of an address. The size is read from the file, so
    // the file must exist already, as file_size throws otherwise.
    static GetArchiveInfo::Params localParams(const std::string& archive, const std::string& cacheFolder) {
        return {archive, std::filesystem::file_size(archive), kTail, cacheFolder, true};
    }

    Quarn::Test::TempDir mDir{"quarn-cd"};
};

TEST_F(ArchiveDirectoryLocal, BrokenDirectoriesAreRetryableParseErrors) {
    const std::string archive = test::makeZip(mDir, "small.zip", smallFiles());
    const ZipListing zip = test::listZip(archive);
    std::string bytes = Quarn::Test::ReadFile(archive);

    struct Case {
        const char* name;
        std::string data;
        const char* message;
    };
    std::string badRecord = bytes;
    // A directory record begins with the bytes P, K, 1, 2, and this overwrites the K. The end
    // record stays intact, so the search succeeds and the failure comes from parsing the record it
    // points to.
    badRecord[zip.centralDirectoryOffset + 1] = 'X';  // no directory signature where the end record says
    const std::vector<Case> cases = {
            {"no end record", std::string(4000, 'z'), "Zip eocd signature not found in buffer"},
            {"bad directory record", badRecord, "Failed to parse zip central directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases reuse this path, and each overwrites the file before it is read.
        const std::string path = mDir / "broken.zip";
        Quarn::Test::WriteFile(path, c.data);
        ModifyContentMonitor monitor;
        ProgressLog progress(monitor);
        auto result = GetArchiveInfo::Run(localParams(path, mDir.path()), monitor);
        ASSERT_TRUE(result.isError());
        const ModifyContentFlowError& error = result.peekErrorUnchecked();
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.errorCode, static_cast<uint32_t>(PrepareErrorCode::ZipParseError));
        // Unlike the network error for an empty archive, a parse error is not marked external,
        // though it is retryable and asks for another CDN in the same way.
        EXPECT_FALSE(error.isExternal);
        EXPECT_TRUE(error.retryable);
        EXPECT_TRUE(error.shouldRotateCdn);
        EXPECT_EQ(error.step, ModifyContentFlowStep::GetArchiveInfo);
        EXPECT_EQ(progress.seen(), kStarted);
    }
}

TEST_F(ArchiveDirectoryLocal, ReadingFromAMissingCacheFailsWithoutProgress) {
    ModifyContentMonitor monitor;
    ProgressLog progress(monitor);
    auto result = GetArchiveInfo::RunFromCache(mDir.path(), monitor);
    ASSERT_TRUE(result.isError());
    const ModifyContentFlowError& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.message, "Zip CD file cache does not exist");
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(PrepareErrorCode::ZipParseError));
    EXPECT_TRUE(error.retryable);
    EXPECT_TRUE(error.shouldRotateCdn);
    EXPECT_EQ(error.step, ModifyContentFlowStep::GetArchiveInfo);
    // RunFromCache finds the file missing before it reports anything, whereas a failing Run has
    // already sent its opening report.
    EXPECT_TRUE(progress.seen().empty());
}

TEST_F(ArchiveDirectoryLocal, ADeletedCacheIsGoneAndADirectoryFileReadsFromItsFirstByte) {
    // Data that does not compress puts the directory further in than the cache is long.
    auto files = manyFiles();
    // The 200000 bytes of noise lie before the directory, so its offset exceeds 200000, while the
    // 701 records take roughly 61 kB plus their extra fields.
    files.emplace_back("Game/Data/noise.bin", vel::services::downloader::test::archiveBytes(200000));
    const std::string archive = test::makeZip(mDir, "large.zip", files);
    const ZipListing zip = test::listZip(archive);
    ModifyContentMonitor monitor;
    ASSERT_TRUE(GetArchiveInfo::Run(localParams(archive, mDir.path()), monitor).isOk());
    const std::string cache = mDir / kCdCacheFileName;
    ASSERT_TRUE(std::filesystem::exists(cache));

    // The cache as a disc's directory file: offsets far beyond its own size stay the archive's.
    GetArchiveInfo::Params params;
    params.source = cache;
    // With the tail as long as the file, the read starts at byte 0 and takes in the whole
    // directory.
    params.archiveSize = params.tailLength = std::filesystem::file_size(cache);
    params.directoryOnly = true;
    auto directory = GetArchiveInfo::Run(params, monitor);
    ASSERT_TRUE(directory.isOk()) << directory.peekErrorUnchecked().message;
    // The local header and data offsets are compared too, so they must not be shifted to fit the
    // shorter file.
    EXPECT_EQ(membersOf(directory.peekUnchecked()), zip.members);
    // Read as an archive instead, its recorded directory offset lies past its end.
    params.directoryOnly = false;
    auto asArchive = GetArchiveInfo::Run(params, monitor);
    ASSERT_TRUE(asArchive.isError());
    // Only the fixed part of the message is matched, and the full text is printed if it is absent.
    EXPECT_NE(asArchive.peekErrorUnchecked().message.find("greater than file size"), std::string::npos)
            << asArchive.peekErrorUnchecked().message;

    deleteCdCache(mDir.path());
    EXPECT_FALSE(std::filesystem::exists(cache));
    deleteCdCache(mDir.path());  // nothing left: ignored
}

// The child stops writing at the file-size limit; the cache must not be left cut short.
TEST_F(ArchiveDirectoryLocal, AWriteCutByTheFileSizeLimitLeavesNoCache) {
    // Made in the parent, before the limit applies. The limit covers every file the process writes
    // and a lowered hard limit cannot be raised again without privilege, hence the child process.
    const std::string archive = test::makeZip(mDir, "large.zip", manyFiles());
    const GetArchiveInfo::Params params = localParams(archive, mDir.path());
    const int status = Quarn::Test::RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // 4096 bytes let the write begin but not finish, as the directory needs over 60000. With
        // SIGXFSZ ignored, the write fails with EFBIG instead of the signal ending the process.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        ModifyContentMonitor monitor;
        auto result = GetArchiveInfo::Run(params, monitor);
        // The archive must still be read completely, since a cache that cannot be written is only
        // a warning. Each check has its own exit code from 10 to 14, so the status names the one
        // that failed.
        if (!result.isOk() || result.peekUnchecked().entries.size() != 700) return 11;
        const auto warnings = monitor.takeWarnings();
        if (warnings.size() != 1) return 12;
        if (warnings[0].message != fmt::format("Could not write to cd cache, error code=[{}]", EFBIG)) return 13;
        if (warnings[0].externalCode != EFBIG) return 14;
        return 0;
    });
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // rfind with position 0 matches only at the start of the name, so this also catches a leftover
    // that has the cache's name with something appended.
    for (const auto& entry : std::filesystem::directory_iterator(mDir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(kCdCacheFileName, 0), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace vel::components::contentInstall
