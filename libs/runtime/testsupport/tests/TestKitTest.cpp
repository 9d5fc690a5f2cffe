#include <quarn/test/CrashService.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Quarn::Test;

TEST(TestKit, TempDirIsRemovedWithFoldersWhoseRightsWereTaken) {
    std::string path;
    {
        TempDir dir("kit");
        path = dir.path();
        ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
        WriteFile(dir / "locked/file", "x");
        ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(TestKit, CommandsReportStatusOutputAndTakeInput) {
    const auto r = RunShell("cat; echo oops >&2; exit 3", "hello");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(RunShell("kill -9 $$").status, 128 + 9);
    EXPECT_EQ(RunCommand({"no-such-program-here"}).status, -1);
    const auto big = RunPython("import sys; sys.stdout.write(sys.stdin.read() * 2)", {}, std::string(1 << 20, 'a'));
    EXPECT_EQ(big.out.size(), size_t(2) << 20);
    // A child that answers while it reads, with more than a pipe holds either way.
    EXPECT_EQ(RunCommand({"cat"}, std::string(1 << 20, 'b')).out.size(), size_t(1) << 20);
}

// A program in a folder only root may enter, of a mode only root may run, still runs as the user.
TEST(TestKit, AnotherUserRunsAProgramFromAClosedFolder) {
    TempDir closed("kit-closed");
    ASSERT_EQ(chmod(closed.path().c_str(), 0700), 0);
    const std::string id = closed / "id";
    ASSERT_FALSE(FindTool("id").empty());
    ASSERT_EQ(RunCommand({"cp", FindTool("id"), id}).status, 0);
    ASSERT_EQ(chmod(id.c_str(), 0700), 0);
    AnotherUser user(id);
    if (geteuid() != 0) {
        EXPECT_EQ(user.reason(), "needs root to run as user 65534");
        GTEST_SKIP() << user.reason();
    }
    QUARN_REQUIRE_ANOTHER_USER(user);
    EXPECT_EQ(user.program().rfind(closed.path(), 0), std::string::npos);
    EXPECT_EQ(user.program().substr(user.program().rfind('/')), "/id");
    const auto r = user.Run({user.program(), "-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "65534\n");
    EXPECT_EQ(user.Run({"id", "-G"}).out, "65534\n");

    AnotherUser unknown(id, 54321, 54321);
    QUARN_REQUIRE_ANOTHER_USER(unknown);
    EXPECT_EQ(unknown.Run({unknown.program(), "-u"}).out, "54321\n");
    EXPECT_FALSE(AnotherUser(closed / "missing").reason().empty());
}

TEST(TestKit, ToolsAndHex) {
    EXPECT_FALSE(FindTool("sh").empty());
    EXPECT_TRUE(FindTool("no-such-program-here").empty());
    EXPECT_EQ(ToHex(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(FromHexString("00 FF 10"), std::string("\x00\xff\x10", 3));
}

// curl is the client: it keeps its connection between the two requests of one run.
TEST(CrashServiceStandIn, RecordsRequestsByteForByteAndAnswersAsTold) {
    QUARN_REQUIRE_TOOL("curl");
    CrashService service;
    ASSERT_GT(service.port(), 0);
    TempDir dir("kit");
    WriteFile(dir / "body", std::string("a\0b\r\n", 5));
    const auto first =
            RunCommand({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} ", "-H", "X-Odd:  two  ", "--data-binary",
                        "@" + dir / "body", service.url("/submit/"), "--next", "-o", "/dev/null", "-w", "%{http_code}",
                        "--data-binary", "second", service.url("/session/")});
    EXPECT_EQ(first.out, "200 200") << first.err;
    ASSERT_TRUE(service.WaitForRequests(2));
    auto requests = service.Requests();
    EXPECT_EQ(service.Connections(), 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/submit/");
    EXPECT_EQ(requests[0].body, std::string("a\0b\r\n", 5));
    EXPECT_EQ(requests[0].header.rfind("POST /submit/ HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u);
    EXPECT_NE(requests[0].header.find("\r\nX-Odd:  two  \r\n"), std::string::npos);
    EXPECT_EQ(requests[0].header.substr(requests[0].header.size() - 4), "\r\n\r\n");
    EXPECT_EQ(requests[0].Field("x-odd"), "two");
    EXPECT_EQ(requests[0].Field("content-length"), "5");
    EXPECT_EQ(requests[1].path, "/session/");
    EXPECT_EQ(requests[1].connection, 1);

    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
    EXPECT_EQ(RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-d", "x", service.url("/")}).out,
              "500");
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kDrop));
    // curl's "empty reply from server".
    EXPECT_EQ(RunCommand({"curl", "-s", "-o", "/dev/null", "-d", "x", service.url("/")}).status, 52);
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kDelay, 30));
    EXPECT_EQ(RunCommand({"curl", "-s", "-m", "1", "-o", "/dev/null", "-d", "x", service.url("/")}).status, 28);
    ASSERT_TRUE(service.WaitForRequests(5));
    EXPECT_EQ(service.Connections(), 4);
}

}  // namespace
