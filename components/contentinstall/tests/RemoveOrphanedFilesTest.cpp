/*
 * Runs the orphan removal step on real temporary folders and checks the disk, the log and the
 * reported progress. One folder plays the install, the other holds files that must survive
 * whatever paths the old file list contains. The step gets the old and the new file set, and a
 * file it cannot remove is logged as a warning while the step still succeeds.
 */
#include "FinalizeTestSupport.h"

#include <vel/components/contentInstall/steps/RemoveOrphanedFiles.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <string>

namespace vel::components::contentInstall {
namespace {

namespace step = RemoveOrphanedFiles;
using vel::domain::model::download::ModifyContentFlowStep;
namespace fs = std::filesystem;

class OrphanRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a", "b", "c"}) Quarn::Test::WriteFile(game / name, name);
        Quarn::Test::WriteFile(outside / "canary", "1");
        Quarn::Test::WriteFile(outside / "canary2", "2");
        Quarn::Test::WriteFile(outside / "x", "3");
    }

    step::Results run(const step::FileSet& previous, const step::FileSet& current) {
        return step::Run({game.path(), &previous, &current}, monitor);
    }

    Quarn::Test::TempDir game{"game"};
    Quarn::Test::TempDir outside{"outside"};
    test::RecordedLog log;
    ModifyContentMonitor monitor;
};

TEST_F(OrphanRemoval, RemovesOnlyWhatTheNewVersionDropsInsideTheFolder) {
    fs::create_directory_symlink(outside.path(), game / "d");
    // Besides the real orphan "a", the old list tries to leave the folder by a parent path, an
    // absolute path, a link to a folder outside, and a path that goes down before climbing out.
    // "gone" does not exist. Only "a" counts as removed.
    const step::FileSet previous = {"a", "b", "c", "../canary", outside / "canary2", "d/x", "gone", "e/../../canary"};
    ASSERT_TRUE(run(previous, {"b", "c"}).isOk());
    EXPECT_FALSE(fs::exists(game / "a"));
    for (const char* kept : {"b", "c"}) EXPECT_TRUE(fs::exists(game / kept)) << kept;
    for (const char* canary : {"canary", "canary2", "x"}) EXPECT_TRUE(fs::exists(outside / canary)) << canary;
    EXPECT_EQ(log.count(vel::LogSeverity::INFO, "Removed 1 orphaned file(s)"), 1u);
    EXPECT_EQ(
            log.count(vel::LogSeverity::WARN, fmt::format("Error[{}] removing orphaned file[{}]", ELOOP, game / "d/x")),
            1u);
    EXPECT_EQ(log.count(vel::LogSeverity::WARN, "gone"), 0u);
    EXPECT_EQ(monitor.getProgress(),
              (ModifyContentMonitor::Progress{ModifyContentFlowStep::RemoveOrphanedFiles, 1, 1}));
}

// Four entries, three removals: the empty folder, the file behind alias and the link itself. The
// folder with content fails with ENOTEMPTY and stays. Unlike a link that leads outside, alias
// points within the install, so real/y is removed through it.
TEST_F(OrphanRemoval, FoldersAndLinksInside) {
    fs::create_directories(game / "full/sub");
    fs::create_directories(game / "empty");
    fs::create_directories(game / "real");
    Quarn::Test::WriteFile(game / "real/y", "y");
    fs::create_directory_symlink("real", game / "alias");
    fs::create_symlink(outside / "canary", game / "link");
    ASSERT_TRUE(run({"full", "empty", "alias/y", "link"}, {}).isOk());
    EXPECT_TRUE(fs::exists(game / "full/sub"));
    EXPECT_FALSE(fs::exists(game / "empty"));
    EXPECT_FALSE(fs::exists(game / "real/y"));
    // The link goes, never what it points at.
    EXPECT_FALSE(fs::is_symlink(game / "link"));
    EXPECT_TRUE(fs::exists(outside / "canary"));
    EXPECT_EQ(log.count(vel::LogSeverity::WARN,
                        fmt::format("Error[{}] removing orphaned file[{}]", ENOTEMPTY, game / "full")),
              1u);
    EXPECT_EQ(log.count(vel::LogSeverity::INFO, "Removed 3 orphaned file(s)"), 1u);
}

TEST_F(OrphanRemoval, NothingPreviousRemovesNothing) {
    // An empty old list is valid input: the step still logs its count and ends at 1 of 1.
    ASSERT_TRUE(run({}, {"a"}).isOk());
    EXPECT_EQ(log.count(vel::LogSeverity::INFO, "Removed 0 orphaned file(s)"), 1u);
    EXPECT_EQ(monitor.getProgress(),
              (ModifyContentMonitor::Progress{ModifyContentFlowStep::RemoveOrphanedFiles, 1, 1}));
}

TEST_F(OrphanRemoval, AnEmptyInstallFolderIsAnError) {
    const step::FileSet previous = {"a"};
    auto result = step::Run({"", &previous, nullptr}, monitor);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked().message, "Missing arguments: installFolder[]");
    EXPECT_EQ(result.peekErrorUnchecked().category, InstallFlowErrorCategory::Finalize);
    EXPECT_EQ(result.peekErrorUnchecked().errorCode, 0u);
    // Stays at 0 of 1: the step had announced itself before it refused its arguments, and a
    // completed run would show 1 of 1.
    EXPECT_EQ(monitor.getProgress(),
              (ModifyContentMonitor::Progress{ModifyContentFlowStep::RemoveOrphanedFiles, 0, 1}));
    EXPECT_TRUE(fs::exists(game / "a"));
}

}  // namespace
}  // namespace vel::components::contentInstall
