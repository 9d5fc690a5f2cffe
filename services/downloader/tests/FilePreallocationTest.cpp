// Preallocation of the staged files of a work set on real files: the worker threads of each
// phase, the progress they report, the blocks the files get, a failure that stops the rest, and a
// full tmpfs.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/FilePreallocation.h>

#include <quarn/test/TestKit.h>

#include "ThreadNames.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;

using downloader_test::threadIdsNamed;
using downloader_test::threadsGone;

archive::ZipFileInfo entry(const std::string& name, uint64_t size) {
    archive::ZipFileInfo z;
    z.fileName = name;
    z.uncompressedSize = size;
    // The expectations below are computed from the uncompressed size; the compressed one is simply
    // set equal to it.
    z.compressedSize = size;
    return z;
}

// A work set of patches over files[0, patches) and whole downloads of the rest.
struct Files {
    // The work set holds iterators into this vector, so the vector must stay unchanged and alive
    // as long as the work set is used. A copied Files would have a work set that still points into
    // the original.
    std::vector<archive::ZipFileInfo> files;
    UpdateWorkSet workSet;

    Files(int patches, int whole, uint64_t size) {
        // The vector is filled completely before the second loop takes iterators, because a
        // push_back that reallocates would invalidate them.
        for (int i = 0; i < patches + whole; ++i) {
            // Numbering runs on from patches to whole files, and each size differs by its index.
            // Files(2, 10, 100000) gives p/0 with 100000 bytes, p/1 with 100001, w/2 with 100002
            // and so on up to w/11 with 100011, so files mixed up with each other show in the size
            // checks.
            files.push_back(entry((i < patches ? "p/" : "w/") + std::to_string(i), size + static_cast<uint64_t>(i)));
        }
        for (int i = 0; i < patches + whole; ++i) {
            if (i < patches) {
                patch::Patch p;
                p.mFile = files.cbegin() + i;
                workSet.patches.push_back(p);
            } else {
                workSet.fullDownloads.push_back(files.cbegin() + i);
            }
        }
    }
};

// Each progress report waits, up to a limit, until the phase's workers have all reported once, so
// every worker is seen holding an item.
struct ProgressLog {
    // Guards the containers below while listeners run on several worker threads. The tests read
    // them without the lock, which is only valid once preAllocateFiles has returned.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> processed;
    std::map<int, std::set<long>> threadsByPhase;  // 1 or 2
    std::map<int, int> poolSize;                   // "PreAllocFiles" threads seen in each phase
    // Must be set before the run starts, because the listener reads it to tell the phases apart.
    int patches = 0;
    std::vector<protocol::DownloaderTimer> timers;

    void listen(protocol::Monitor& monitor, bool meet) {
        monitor.onProgress.addListener({[this, meet](protocol::DownloaderProgress p) {
                                            // bytesDone carries a running count of files here, not
                                            // bytes. With two patches, reports 1 and 2 belong to
                                            // the first phase and 3 onwards to the second.
                                            const int phase = p.bytesDone <= patches ? 1 : 2;
                                            const int workers = phase == 1 ? patches : 4;
                                            std::set<long> pool = threadIdsNamed("PreAllocFiles");
                                            std::unique_lock lock(mutex);
                                            // A worker of the first phase may still be ending.
                                            if (phase == 2) {
                                                // Leaving these ids in could count a thread that is
                                                // just ending and push the second phase's pool above
                                                // four.
                                                for (long id : threadsByPhase[1]) pool.erase(id);
                                            }
                                            processed.push_back(p.bytesDone);
                                            threadsByPhase[phase].insert(::syscall(SYS_gettid));
                                            // Keeps the largest number seen, as a single look may
                                            // come before all workers have started or after some
                                            // have ended.
                                            poolSize[phase] = std::max(poolSize[phase], static_cast<int>(pool.size()));
                                            changed.notify_all();
                                            // Without this meeting, one quick worker could take
                                            // several files before the others report, and fewer
                                            // threads would be seen than exist. The wait releases
                                            // the lock so the others can report, and its time
                                            // limit turns a missing worker into a failed
                                            // expectation instead of a hang.
                                            if (meet) {
                                                changed.wait_for(lock, Quarn::Test::kEventWait, [&] {
                                                    return threadsByPhase[phase].size() >= static_cast<size_t>(workers);
                                                });
                                            }
                                        },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
        monitor.onPhaseTimer.addListener({[this](protocol::DownloaderTimer t) {
                                              std::lock_guard lock(mutex);
                                              timers.push_back(t);
                                          },
                                          foundation::Event<protocol::DownloaderTimer>::nextId(),
                                          {}});
    }
};

TEST(FilePreallocation, TwoPatchesThenTenFilesOnTwoThenFourThreads) {
    TempDir dir("quarn-prealloc");
    Files f(2, 10, 100000);
    protocol::Monitor monitor;
    ProgressLog log;
    log.patches = 2;
    log.listen(monitor, true);
    uint64_t allocated = 0;
    auto r = preAllocateFiles(monitor, dir.path(), f.workSet, allocated, std::nullopt);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;

    std::vector<int64_t> processed = log.processed;
    // Threads report in no fixed order. Once sorted, the counts must be 1 to 12 with no gap and no
    // repeat, across both phases.
    std::sort(processed.begin(), processed.end());
    std::vector<int64_t> expected(12);
    for (int i = 0; i < 12; ++i) expected[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(processed, expected);
    EXPECT_EQ(log.threadsByPhase[1].size(), 2u);
    EXPECT_EQ(log.threadsByPhase[2].size(), 4u);
    // The sets above count threads that reported an item, while this counts threads that existed
    // by name. Together they rule out extra workers that sit idle.
    EXPECT_EQ(log.poolSize[1], 2);
    EXPECT_EQ(log.poolSize[2], 4);
    EXPECT_TRUE(threadsGone("PreAllocFiles"));

    uint64_t total = 0;
    for (const auto& z : f.files) {
        struct stat st {};
        const std::string staged = dir / (z.fileName + "_DiP_Staged");
        ASSERT_EQ(::stat(staged.c_str(), &st), 0) << staged;
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), z.uncompressedSize);
        // st_blocks is in units of 512 bytes, whatever the block size of the file system. The file
        // of 100002 bytes needs at least 196 of them.
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, z.uncompressedSize) << "sparse: " << staged;
        total += z.uncompressedSize;
    }
    // Twelve files of 100000 bytes plus the indexes 0 to 11 come to 1200066 bytes.
    EXPECT_EQ(allocated, total);
    // One timer covers both phases together.
    ASSERT_EQ(log.timers.size(), 1u);
    EXPECT_EQ(log.timers[0].processed, 12);
    EXPECT_EQ(log.timers[0].phase, DownloadStep::PreallocatingFiles);
}

TEST(FilePreallocation, GivenUpPatchIsCountedButGetsNoFile) {
    TempDir dir("quarn-prealloc");
    foundation::testing::AssertRecorder asserts;
    Files f(2, 1, 5000);
    // The patch stays in the list of patches but is now marked for a full download, so it still
    // counts as an item of the first phase.
    f.workSet.patches[1].mFullDownload = true;
    protocol::Monitor monitor;
    ProgressLog log;
    log.patches = 2;
    log.listen(monitor, false);
    uint64_t allocated = 0;
    ASSERT_TRUE(preAllocateFiles(monitor, dir.path(), f.workSet, allocated, std::nullopt).isOk());
    EXPECT_EQ(log.processed.size(), 3u);
    // 5000 and 5002 bytes give 10002; the 5001 bytes of p/1 are left out although its progress was
    // reported.
    EXPECT_EQ(allocated, f.files[0].uncompressedSize + f.files[2].uncompressedSize);
    EXPECT_NE(::access((dir / "p/1_DiP_Staged").c_str(), F_OK), 0);
    // The recorder must not have seen this assert, even though the allocated sum is below the
    // 15003 bytes of all three files.
    EXPECT_EQ(asserts.count("wrong allocated value"), 0u);
}

TEST(FilePreallocation, EmptyWorkSetOnlyReportsItsTimer) {
    TempDir dir("quarn-prealloc");
    UpdateWorkSet empty;
    protocol::Monitor monitor;
    ProgressLog log;
    log.listen(monitor, false);
    uint64_t allocated = 0;
    ASSERT_TRUE(preAllocateFiles(monitor, dir.path(), empty, allocated, std::nullopt).isOk());
    // With no items there is nothing to report, but the run still succeeds and sends its timer
    // with a count of zero.
    EXPECT_TRUE(log.processed.empty());
    ASSERT_EQ(log.timers.size(), 1u);
    EXPECT_EQ(log.timers[0].processed, 0);
}

TEST(FilePreallocation, FirstFailureStopsTheRest) {
    if constexpr (!isConfigurableBuild) {
        GTEST_SKIP() << "qa.failFilePreallocation is read only in configurable builds";
    }
    auto& config = foundation::utils::Singleton<config::ConfigSystem>::create();
    config.set("qa.failFilePreallocation", true, config::ConfigScope::App);
    TempDir dir("quarn-prealloc");
    Files f(2, 10, 1000);
    protocol::Monitor monitor;
    ProgressLog log;
    log.patches = 2;
    log.listen(monitor, false);
    uint64_t allocated = 0;
    auto r = preAllocateFiles(monitor, dir.path(), f.workSet, allocated, std::nullopt);
    // Removed before the first ASSERT, which could otherwise return early and leave the forced
    // failure on for later tests.
    foundation::utils::Singleton<config::ConfigSystem>::destroy();
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::PermissionFailureFile);
    EXPECT_EQ(allocated, 0u);
    // Phase 2 never ran: at most the two patches were taken.
    EXPECT_LE(log.processed.size(), 2u);
    // The timer belongs to a completed run, so a failed one must not send it.
    EXPECT_TRUE(log.timers.empty());
    EXPECT_EQ(Quarn::Test::RunCommand({"find", dir.path(), "-name", "*_DiP_Staged"}).out, "");
}

TEST(FilePreallocation, FullVolumeGivesDiskFullWithWhatIsMissing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    TempDir dir("quarn-prealloc");
    const std::string small = dir / "small";
    const std::string report = dir / "report";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    // The mounts are changed in a child process so that the test process keeps its own. Codes 10
    // to 12 mean that the tmpfs could not be set up, 13 that the allocation succeeded against
    // expectation.
    const int status = Quarn::Test::RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=4m") != 0) return 12;
        // Six files of 1 MiB plus their index need 6291471 bytes, while the volume has 4194304, so
        // the failure must come partway through the second phase.
        Files f(0, 6, 1 << 20);
        protocol::Monitor monitor;
        uint64_t allocated = 0;
        auto r = preAllocateFiles(monitor, small, f.workSet, allocated, std::nullopt);
        if (r.isOk()) return 13;
        // Gives null when the error carries another kind of data. The report then ends after two
        // lines, and the comparison in the parent fails.
        const auto* data = std::get_if<domain::messages::content::ModifyContentErrorData::DiskFull>(
                &r.peekErrorUnchecked().errorData.value);
        uint64_t total = 0;
        for (const auto& z : f.files) total += z.uncompressedSize;
        std::FILE* out = std::fopen(report.c_str(), "w");
        std::fprintf(out, "%d\n%d\n", static_cast<int>(r.peekErrorUnchecked().type), data != nullptr);
        if (data != nullptr) {
            // The space required is only what is still missing, without the files already
            // allocated. Asking for the free space again can give the same number because the
            // tmpfs is visible to this child alone and the report is written outside it.
            std::fprintf(out, "%d\n%d\n%d\n%d\n", data->diskSpaceRequired == total - allocated,
                         data->diskSpaceAllocated == allocated,
                         data->diskSpaceAvailable == foundation::file::getFreeDiskSpace(small, true),
                         data->driveLetter == fs::pathComponent(small, 0));
        }
        std::fclose(out);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // A machine that cannot mount the tmpfs skips the test; code 13 goes on to the assertion and
    // fails.
    if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "no tmpfs here: " << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The 6 is the numeric value of the error type. The first 1 says that the disk-full data is
    // present, and the other four are the comparisons for required, allocated and available space
    // and for driveLetter.
    EXPECT_EQ(Quarn::Test::Lines(ReadFile(report)), (std::vector<std::string>{"6", "1", "1", "1", "1", "1"}));
}

}  // namespace
}  // namespace vel::services::downloader
