#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

bool present(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

archive::ZipFileInfo file(const std::string& name, uint32_t crc) {
    archive::ZipFileInfo info;
    info.fileName = name;
    info.crc32 = crc;
    return info;
}

TEST(ListJournal, SavedEntriesReadBackThroughTheFilter) {
    TempDir dir("quarn-journal");
    EXPECT_EQ(journalFilePath(dir.path() + "/", ""), dir / "map.quarncrc");
    EXPECT_EQ(journalFilePath(dir.path(), "TgtCpyJ"), dir / "TgtCpyJmap.quarncrc");
    {
        ListJournal list(dir.path(), "");
        EXPECT_TRUE(ListJournal::exists(dir.path(), ""));
        list.add("a", 1, false);
        list.add("b", 2, true);
        EXPECT_EQ(list.size(), 0u);
        ASSERT_TRUE(list.save().isOk());
        EXPECT_EQ(list.size(), 2u);
        list.add("c", 3, false);
        list.add("a", 4, false);
        ASSERT_TRUE(list.save().isOk());
        EXPECT_TRUE(list.contains("a", 1));
        EXPECT_TRUE(list.contains("a", 4));
        EXPECT_FALSE(list.contains("b", 3));
        EXPECT_FALSE(list.containsName("d"));
        list.close();
    }
    const struct {
        const char* name;
        std::vector<archive::ZipFileInfo> expected;
        size_t size;
        std::vector<std::pair<std::string, uint32_t>> kept;
    } rows[] = {
            {"every entry", {}, 4, {{"a", 1}, {"b", 2}, {"c", 3}, {"a", 4}}},
            {"a changed crc and a file no longer there", {file("a", 4), file("b", 9), file("x", 3)}, 1, {{"a", 4}}},
            {"both crcs of a", {file("a", 1), file("a", 4), file("c", 3)}, 3, {{"a", 1}, {"a", 4}, {"c", 3}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ListJournal list(dir.path(), "");
        list.readEntries(row.expected);
        EXPECT_EQ(list.size(), row.size);
        for (const auto& [name, crc] : row.kept) EXPECT_TRUE(list.contains(name, crc)) << name << " " << crc;
    }

    std::map<std::string, uint32_t> crcs{{"old", 1}};
    ASSERT_TRUE(ListJournal::loadCrcMap(dir.path(), crcs).isOk());
    EXPECT_EQ(crcs, (std::map<std::string, uint32_t>{{"a", 4}, {"b", 2}, {"c", 3}, {"old", 1}}));

    EXPECT_EQ(ListJournal::remove(dir.path(), ""), 0);
    EXPECT_FALSE(ListJournal::exists(dir.path(), ""));
    EXPECT_EQ(ListJournal::remove(dir.path(), ""), -1);
    auto missing = ListJournal::loadCrcMap(dir.path(), crcs);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), "File not found: [" + dir / "map.quarncrc]");

    // Found through the link but never opened through it.
    WriteFile(dir / "elsewhere", "");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "map.quarncrc").c_str()), 0);
    auto linked = ListJournal::loadCrcMap(dir.path(), crcs);
    ASSERT_TRUE(linked.isError());
    EXPECT_EQ(linked.peekErrorUnchecked(), "Could not open file: [" + dir / "map.quarncrc]");
}

TEST(ListJournal, SaveRemovesTheJobJournalsOfItsEntries) {
    TempDir dir("quarn-journal");
    for (const char* name :
         {"dir_packed.quarnjrn", "dir_packed.quarnzstate", "plain.quarnjrn", "plain.quarnzstate", "other.quarnjrn"}) {
        WriteFile(dir / name, "x");
    }
    ListJournal list(dir.path(), "");
    list.add("dir/packed", 1, true);
    list.add("plain", 2, false);
    list.add("never-journaled", 3, false);
    ASSERT_TRUE(list.save().isOk());
    EXPECT_FALSE(present(dir / "dir_packed.quarnjrn"));
    EXPECT_FALSE(present(dir / "dir_packed.quarnzstate"));
    EXPECT_FALSE(present(dir / "plain.quarnjrn"));
    // Not compressed: its state file (a leftover) is not the list's to remove.
    EXPECT_TRUE(present(dir / "plain.quarnzstate"));
    EXPECT_TRUE(present(dir / "other.quarnjrn"));
    EXPECT_EQ(list.size(), 3u);
}

TEST(ListJournal, SavesWithoutWorkAndWithoutAFile) {
    TempDir dir("quarn-journal");
    {
        ListJournal list(dir.path(), "");
        list.add("a", 1, false);
        ASSERT_TRUE(list.save().isOk());
        const std::string before = ReadFile(dir / "map.quarncrc");
        EXPECT_TRUE(list.save().isOk());
        EXPECT_EQ(ReadFile(dir / "map.quarncrc"), before);
    }

    // The folder is missing: every save fails, and the entries wait for one that works.
    ListJournal list(dir / "missing", "");
    list.add("a", 1, false);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto saved = list.save();
        ASSERT_TRUE(saved.isError());
        const DownloadError& error = saved.peekErrorUnchecked();
        EXPECT_EQ(error.errorDetails, "Journal file stream not opened");
        EXPECT_EQ(error.type, DownloadErrorCode::JournalError);
        EXPECT_EQ(error.extraContext, "");
        EXPECT_TRUE(error.errorData.readAccess && error.errorData.writeAccess && error.errorData.executeAccess);
        EXPECT_EQ(list.size(), 0u);
    }
    list.close();
}

TEST(ListJournal, DebugPrintGivesEachNameItsLastCrc) {
    TempDir dir("quarn-journal");
    foundation::testing::RecordingServices services;
    ListJournal list(dir.path(), "");
    list.add("b", 3, false);
    list.add("a", 1, false);
    list.add("b", 4, true);
    ASSERT_TRUE(list.save().isOk());
    services.logger.clear();
    list.debugPrintCrc();
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, LogSeverity::DEBUG);
    EXPECT_EQ(lines[0].message, R"(actual crc {"a":1,"b":4})");
}

// Workers record finished files while the controller saves.
TEST(ListJournal, AddsFromManyThreadsAllReachTheFile) {
    TempDir dir("quarn-journal");
    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    ListJournal list(dir.path(), "");
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) list.add("t" + std::to_string(t) + "/" + std::to_string(i), i, false);
            --running;
        });
    }
    bool saved = true;
    while (running > 0 && saved) saved = list.save().isOk();
    EXPECT_TRUE(saved);
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(list.save().isOk());
    EXPECT_EQ(list.size(), size_t(kThreads * kEach));

    ListJournal reread(dir.path(), "");
    reread.readEntries({});
    ASSERT_EQ(reread.size(), size_t(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(reread.contains("t" + std::to_string(t) + "/" + std::to_string(i), i));
    }
}

// No gtest inside the forked child.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder is a small tmpfs in a mount namespace of the child's own, filled up before a save.
TEST(ListJournal, SaveOnAFullDiskKeepsItsEntriesForTheNext) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    TempDir dir("quarn-journal");
    const std::string small = dir / "small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    const int status = Quarn::Test::RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=64k") != 0) return 12;
        const std::string file = small + "/map.quarncrc";
        ListJournal list(small, "");
        list.add("a", 1, false);
        if (list.save().isError()) return 13;
        const std::string before = slurp(file);

        const std::string filler = small + "/filler";
        {
            std::FILE* out = std::fopen(filler.c_str(), "wb");
            if (out == nullptr) return 14;
            const std::string block(4096, 'f');
            while (std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) {}
            std::fclose(out);
        }
        // Longer than what is left of the file's own page.
        const std::string b(3000, 'b'), c(3000, 'c'), d(3000, 'd');
        list.add(b, 2, false);
        list.add(c, 3, false);
        auto full = list.save();
        if (full.isOk()) return 15;
        if (full.peekErrorUnchecked().errorDetails != "Journal file stream write error" ||
            full.peekErrorUnchecked().externalCode != ENOSPC) {
            std::fprintf(stderr, "%s\n", full.peekErrorUnchecked().errorDetails.c_str());
            return 16;
        }
        if (slurp(file) != before) return 17;
        if (list.size() != 1) return 18;

        list.add(d, 4, false);
        if (::unlink(filler.c_str()) != 0) return 19;
        if (list.save().isError()) return 20;
        ListJournal reread(small, "");
        reread.readEntries({});
        if (reread.size() != 4 || !reread.contains("a", 1) || !reread.contains(b, 2) || !reread.contains(c, 3) ||
            !reread.contains(d, 4))
            return 21;
        // In order: what the failed save took comes before what was added after it.
        const std::string text = slurp(file);
        if (!(text.find(b) < text.find(c) && text.find(c) < text.find(d))) return 22;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vel::services::downloader
