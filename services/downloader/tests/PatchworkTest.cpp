// Patchwork on real files: version 1 installed, the block signatures of version 2 written by the
// patch library's mkdiff.py, compressed sizes from a real zip.

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/patch/Patchwork.h>

#include <quarn/test/TestKit.h>

#include "ThreadNames.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::downloader::patch {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

using downloader_test::threadsGone;
using downloader_test::threadsNamed;

std::string noise(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0x3f);  // compresses a little
    return out;
}

int64_t mtimeNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Installed v1 files, v2's signatures beside them and v2's entries with zip's compressed sizes.
struct Update {
    TempDir dir{"quarn-patchwork"};
    std::string install = dir / "install";
    std::vector<archive::ZipFileInfo> files, syncFiles;
    std::mutex mutex;
    std::vector<int64_t> progress;  // guarded by mutex while a build runs
    std::vector<protocol::DownloaderTimer> timers;
    protocol::Control control;
    protocol::Monitor monitor;

    Update() {
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(dir / "v2");
        // Fired from every PatchService thread.
        monitor.onProgress.addListener({[this](protocol::DownloaderProgress p) {
                                            std::lock_guard lock(mutex);
                                            progress.push_back(p.bytesDone);
                                        },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
        monitor.onPhaseTimer.addListener({[this](protocol::DownloaderTimer t) { timers.push_back(t); },
                                          foundation::Event<protocol::DownloaderTimer>::nextId(),
                                          {}});
    }

    // v1 installed, v2 zipped and signed.
    void add(const std::string& name, const std::string& v1, const std::string& v2, bool withDiff = true) {
        WriteFile(install + "/" + name, v1);
        WriteFile(dir / ("v2/" + name), v2);
        if (withDiff) {
            auto r = Quarn::Test::RunCommand({Quarn::Test::kPython, std::string(PATCH_TOOLS_DIR) + "/mkdiff.py",
                                              dir / ("v2/" + name), install + "/" + name + ".quarnPatchDiff", "4096",
                                              "versioned"});
            ASSERT_TRUE(r.ok()) << r.err;
        }
        names.push_back(name);
    }

    // Zips v2 and reads each entry's compressed size.
    void seal() {
        auto zipped = Quarn::Test::RunShell("cd '" + (dir / "v2") + "' && zip -9 -q ../v2.zip " + joined());
        ASSERT_TRUE(zipped.ok()) << zipped.err;
        auto listed = Quarn::Test::RunPython(
                "import sys, zipfile\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, "
                "i.compress_size, i.file_size)",
                {dir / "v2.zip"});
        ASSERT_TRUE(listed.ok()) << listed.err;
        for (const auto& line : Quarn::Test::Lines(listed.out)) {
            std::istringstream in(line);
            archive::ZipFileInfo z;
            in >> z.fileName >> z.compressedSize >> z.uncompressedSize;
            files.push_back(z);
            archive::ZipFileInfo diff;
            diff.fileName = z.fileName + ".quarnPatchDiff";
            syncFiles.push_back(diff);
        }
    }

    std::vector<Patch> patches() const {
        std::vector<Patch> out;
        for (size_t i = 0; i < files.size(); ++i) {
            Patch p;
            p.mFile = files.cbegin() + static_cast<ptrdiff_t>(i);
            p.mSyncFile = p.mFile;
            p.mDiffFile = syncFiles.cbegin() + static_cast<ptrdiff_t>(i);
            p.mLocalFileSize = static_cast<int64_t>(std::filesystem::file_size(install + "/" + files[i].fileName));
            out.push_back(p);
        }
        return out;
    }

    std::vector<std::string> build(std::vector<Patch>& list) {
        int64_t total = 0;
        for (const auto& p : list) total += p.mLocalFileSize;
        std::vector<ArchiveIterator> full;
        buildPatches(list, full, install, total, control, monitor);
        std::vector<std::string> out;
        for (const auto& it : full) out.push_back(it->fileName);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string joined() const {
        std::string out;
        for (const auto& n : names) out += "'" + n + "' ";
        return out;
    }

    std::vector<std::string> names;
};

const Patch& named(const std::vector<Patch>& list, const std::string& name) {
    for (const auto& p : list)
        if (p.mFile->fileName == name) return p;
    throw std::runtime_error("no patch " + name);
}

TEST(Patchwork, EditedFileStaysAPatchRewrittenOneIsDownloadedAndSavedInfoIsReused) {
    QUARN_REQUIRE_TOOL("zip");
    Update u;
    const std::string base = noise(1 << 20, 1);
    std::string edited = base;
    edited.replace(300000, 20, "a light edit of text");
    u.add("edited.bin", base, edited);
    u.add("rewritten.bin", base, noise(1 << 20, 2));
    u.seal();

    auto first = u.patches();
    EXPECT_EQ(u.build(first), (std::vector<std::string>{"rewritten.bin"}));
    EXPECT_FALSE(named(first, "edited.bin").mFullDownload);
    EXPECT_TRUE(named(first, "rewritten.bin").mFullDownload);
    EXPECT_LT(named(first, "edited.bin").mBuiltFileInfo.mLiteralBytes, 3 * 4096u);
    const std::string saved = u.install + "/edited.bin.quarnPatchBFI";
    ASSERT_TRUE(std::filesystem::exists(saved));
    EXPECT_TRUE(threadsGone("PatchService"));
    ASSERT_EQ(u.timers.size(), 1u);
    EXPECT_EQ(u.timers[0].processed, 2);
    EXPECT_EQ(*std::max_element(u.progress.begin(), u.progress.end()), 2 << 20);

    // The second call takes the saved info: one progress step of the whole local size, no scan.
    const int64_t mtime = mtimeNs(saved);
    u.progress.clear();
    std::vector<Patch> second = {u.patches()[0]};
    ASSERT_EQ(second[0].mFile->fileName, "edited.bin");
    EXPECT_TRUE(u.build(second).empty());
    EXPECT_EQ(u.progress, (std::vector<int64_t>{1 << 20}));
    EXPECT_EQ(mtimeNs(saved), mtime);
    EXPECT_EQ(second[0].mBuiltFileInfo.mLiteralBytes, named(first, "edited.bin").mBuiltFileInfo.mLiteralBytes);

    // One byte longer: scanned again and saved anew.
    WriteFile(u.install + "/edited.bin", base + "x");
    u.progress.clear();
    std::vector<Patch> third = {u.patches()[0]};
    EXPECT_TRUE(u.build(third).empty());
    EXPECT_GT(u.progress.size(), 1u);
    Quarn::Patch::BuiltFileInfo rebuilt;
    ASSERT_TRUE(rebuilt.Load(saved.c_str()));
    EXPECT_EQ(rebuilt.mLocalFileSize, (1u << 20) + 1);
}

TEST(Patchwork, StopSetFirstSavesNothingAndLeavesNoThread) {
    QUARN_REQUIRE_TOOL("zip");
    Update u;
    const std::string base = noise(1 << 20, 3);
    std::string edited = base;
    edited[5000] ^= 1;
    u.add("a.bin", base, edited);
    u.add("b.bin", base, edited);
    u.seal();
    u.control.command.store(protocol::Control::kCancel);
    auto list = u.patches();
    u.build(list);
    EXPECT_FALSE(std::filesystem::exists(u.install + "/a.bin.quarnPatchBFI"));
    EXPECT_FALSE(std::filesystem::exists(u.install + "/b.bin.quarnPatchBFI"));
    EXPECT_TRUE(threadsGone("PatchService"));
}

TEST(Patchwork, MissingDiffIsAFullDownload) {
    QUARN_REQUIRE_TOOL("zip");
    foundation::testing::RecordingServices services;
    Update u;
    const std::string base = noise(100000, 4);
    u.add("nodiff.bin", base, base, false);
    u.seal();
    auto list = u.patches();
    EXPECT_EQ(u.build(list), (std::vector<std::string>{"nodiff.bin"}));
    EXPECT_TRUE(list[0].mFullDownload);
    EXPECT_EQ(u.progress.back(), 100000);
    const std::string warning =
            "Diff deserialize failed on file=" + u.install + "/nodiff.bin.quarnPatchDiff, turning into full download";
    int warned = 0;
    for (const auto& line : services.logger.lines())
        warned += line.severity == LogSeverity::WARN && line.message == warning;
    EXPECT_EQ(warned, 1);
}

TEST(Patchwork, EmptyListFiresTheTimerWithZero) {
    Update u;
    std::vector<Patch> none;
    EXPECT_TRUE(u.build(none).empty());
    ASSERT_EQ(u.timers.size(), 1u);
    EXPECT_EQ(u.timers[0].processed, 0);
    EXPECT_EQ(u.timers[0].phase, DownloadStep::CalculatingPatch);
}

}  // namespace
}  // namespace vel::services::downloader::patch
