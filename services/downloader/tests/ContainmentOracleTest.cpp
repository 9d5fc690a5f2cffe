// Destinations and sources that name a place outside their folder are refused before anything is
// opened: find sees the same tree before and after.

#include "WorkerHarness.h"

#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace vel::services::downloader {
namespace {

using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;

// Each entry gives one line with its path, type letter, size and modification time. A file that is
// created, resized or rewritten changes the text, and one created and removed again still shows in
// its folder's time. find does not follow links here, so a link is listed as itself.
std::string tree(const std::string& folder) {
    auto r = RunCommand({"find", folder, "-printf", "%p %y %s %T@\\n"});
    EXPECT_TRUE(r.ok());
    return r.out;
}

TEST(ContainmentOracle, PathsLeavingTheirFolderAreRefused) {
    QUARN_REQUIRE_TOOL("find");
    TempDir dir("quarn-contain");
    const std::string src = dir / "src", dst = dir / "dst", outside = dir / "outside";
    // Parents come before children because mkdir makes one level only. dst/a has to exist so that
    // "a/../../b" climbs out through a real folder.
    for (const std::string& d : {src, dst, dst + "/a", outside, dir / "journals"})
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    Quarn::Test::WriteFile(src + "/data", "payload");
    Quarn::Test::WriteFile(outside + "/victim", "keep");
    Quarn::Test::WriteFile(outside + "/secret", "secret");
    // planted points at a name that does not exist, so following it would create a file outside;
    // victimLink points at an existing file, which would be overwritten.
    ASSERT_EQ(::symlink((outside + "/planted").c_str(), (dst + "/planted").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dst + "/victimLink").c_str()), 0);

    auto to = [](const std::string& destination) {
        DownloadJob job = test::plainJob("data", 7);
        job.destination = destination;
        return job;
    };
    DownloadJob fromOutside = test::plainJob("../outside/secret", 6);
    // This destination is an ordinary name, so only the source can be the reason for the refusal.
    fromOutside.destination = std::string("copied");
    // The explicit length 5 keeps the zero byte inside the fourth name; without it the string
    // would end as the harmless "a/x".
    const std::vector<DownloadJob> jobs = {
            to("../evil"), to(outside + "/abs"), to("a/../../b"), to(std::string("a/x\0y", 5)),
            to("planted"), to("victimLink"),     fromOutside,
    };
    // Taken after the whole set-up, the journal folder included, so whatever a job leaves behind
    // counts as a change.
    const std::string before = tree(dir.path());
    DirectorySourceController sources(src, 0);
    FileSinkController sinks(dst, "", 0, std::nullopt);
    JobQueue queue(jobs);
    test::Recorder recorder;
    test::runToEnd(1, sources, sinks, queue, dir / "journals", recorder);

    const auto errors = recorder.errors();
    // One error for each job: a refusal does not keep the later jobs from being tried.
    ASSERT_EQ(errors.size(), jobs.size());
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].jobIndex, static_cast<int64_t>(i));
        EXPECT_EQ(errors[i].error.type, DownloadErrorCode::FileError) << i << " " << errors[i].error.errorDetails;
        EXPECT_TRUE(errors[i].error.errorDetails.starts_with("Refused to open")) << errors[i].error.errorDetails;
    }
    EXPECT_TRUE(recorder.progress().empty());
    EXPECT_EQ(tree(dir.path()), before);
}

// A link inside the folder that stays inside is still not followed at the last component.
TEST(ContainmentOracle, LinkInsideTheFolderIsNotWrittenThrough) {
    TempDir dir("quarn-contain");
    ASSERT_EQ(::mkdir((dir / "dst").c_str(), 0755), 0);
    Quarn::Test::WriteFile(dir / "dst/real", "keep");
    ASSERT_EQ(::symlink("real", (dir / "dst/alias").c_str()), 0);
    FileSinkController sinks(dir / "dst", "", 0, std::nullopt);
    // The link's target lies in the same folder, so the refusal can only come from the last
    // component being a link.
    auto sink = sinks.createSink(std::string("alias"));
    ASSERT_TRUE(sink.isError());
    // ELOOP is the errno for a link that the open was told not to follow.
    EXPECT_EQ(sink.peekErrorUnchecked().externalCode, ELOOP);
    FileSinkController cached(dir / "dst", "", 10, std::nullopt);
    EXPECT_TRUE(cached.createSink(std::string("alias")).isError());
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "dst/real"), "keep");
}

}  // namespace
}  // namespace vel::services::downloader
