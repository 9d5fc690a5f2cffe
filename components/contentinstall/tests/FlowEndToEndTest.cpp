// Whole runs of the flow on its thread with the real steps: nginx serves archives that zip made
// from a tree written here, the GraphQL stand-in answers the download URL query, and a work queue
// of the test is the owner. unzip and diff say what the install folder must hold.

#include "GraphQLStandIn.h"
#include "ZipTestSupport.h"

#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/foundation/event/Lifetime.h>

#include <quarn/test/TestKit.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vel::components::contentInstall {
namespace {

namespace stdfs = std::filesystem;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::WriteFile;
using vel::domain::model::download::ModifyContentFlowStep;

constexpr const char* kJit = "JitUrlRequest";
constexpr auto kDeadline = std::chrono::seconds(180);

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class FlowEndToEnd : public contentlibrary_test::StandInFixture {
protected:
    void SetUp() override {
        StandInFixture::SetUp();
        stdfs::create_directories(dir / "served");
        params.offerId = "O";
        params.locale = "en_US";
        params.installDataPath = dir / "cache";
        params.installPath = dir / "install";
        params.maxRetryCount = 6;
        flow = std::make_unique<ModifyContentFlow>();
        flow->completed.add(
                callbackQueue(), lifetime,
                [this] {
                    std::lock_guard lock(mMutex);
                    ++mCompleted;
                    mCompletedOnOwner &= std::this_thread::get_id() == callbackThread();
                    mCompletion.notify_all();
                },
                VEL_SOURCE_LOCATION);
        flow->setAuthToken(vel::domain::model::auth::AccessToken("T"));
    }
    void TearDown() override {
        if (flow && flow->isStarted()) {
            flow->stop(false);
            flow->waitForCompletion();
            flow->reset();
        }
        flow.reset();
        StandInFixture::TearDown();
    }

    // The tree, zipped into served/content.zip; ".bin" entries stored.
    void makeArchive(size_t big = 300000) {
        const std::string tree = dir / "tree";
        const std::map<std::string, std::string> files = {
                {"installerdata.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentManifest>\n"
                 "  <gameVersion useGameVersion=\"1\">3.1.4.1</gameVersion>\n</contentManifest>\n"},
                {"game.bin", randomBytes(big, 1)},
                {"docs/readme.txt", std::string(50000, 'r')},
                {"docs/deep/notes.txt", randomBytes(20000, 2)}};
        for (const auto& [path, content] : files) {
            stdfs::create_directories(stdfs::path(tree + "/" + path).parent_path());
            WriteFile(tree + "/" + path, content);
        }
        const auto zipped = RunShell("cd " + test::quoted(tree) + " && zip -q -r -n .bin " +
                                     test::quoted(dir / "served/content.zip") + " .");
        ASSERT_TRUE(zipped.ok()) << zipped.err;
    }
    void serve(const std::string& extraServer = {}) {
        Quarn::Test::NginxOptions options;
        options.http = "  default_type application/octet-stream;\n";
        options.server = extraServer;
        nginx = std::make_unique<Quarn::Test::Nginx>(dir / "served", options);
        ASSERT_NE(nginx->port(), 0);
    }
    std::string jitAnswer(const std::string& url) const {
        return R"({"data":{"jitUrl":{"url":")" + url + R"(","archiveSize":)" +
               std::to_string(stdfs::file_size(dir / "served/content.zip")) + "}}}";
    }

    // Starts with RUN and waits for completed on the owner's queue; the result is collected.
    ModifyContentFlowResult runToCompletion(const std::function<void()>& whileRunning = {}) {
        int before = 0;
        {
            std::lock_guard lock(mMutex);
            before = mCompleted;
        }
        flow->start(params, AsyncCommand::RUN, callbackQueue());
        if (whileRunning) whileRunning();
        std::unique_lock lock(mMutex);
        if (!mCompletion.wait_for(lock, kDeadline, [&] { return mCompleted > before; })) {
            ADD_FAILURE() << "completed never reached the owner";
            return {};
        }
        EXPECT_TRUE(mCompletedOnOwner);
        lock.unlock();
        auto result = flow->collectResult();
        return result;
    }
    bool waitForDownloadBytes() const {
        return contentlibrary_test::waitUntil(
                [&] {
                    const auto progress = flow->getProgress();
                    return progress.step == ModifyContentFlowStep::Downloading && progress.done > 0;
                },
                kDeadline);
    }
    void expectInstalledAsUnzipped() {
        const std::string ref = dir / "ref";
        stdfs::remove_all(ref);
        const auto unzipped = RunCommand({"unzip", "-q", "-d", ref, dir / "served/content.zip"});
        ASSERT_TRUE(unzipped.ok()) << unzipped.err;
        const auto diff = RunCommand({"diff", "-r", ref, params.installPath});
        EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
    }

    // The rows that run as root and again as another user.
    void aFreshInstallFinishesWithTheArchivesTree();
    void aPausedInstallFinishesAfterAStartAgain();

    Quarn::Test::TempDir dir{"quarn-flow-e2e"};
    std::unique_ptr<Quarn::Test::Nginx> nginx;
    ModifyContentFlowParams params;
    vel::foundation::Lifetime lifetime;
    std::unique_ptr<ModifyContentFlow> flow;

private:
    std::mutex mMutex;
    std::condition_variable mCompletion;
    int mCompleted = 0;             // guarded by mMutex
    bool mCompletedOnOwner = true;  // guarded by mMutex
};

template <class T>
const T* outcomeAs(const ModifyContentFlowResult& result) {
    if (!result.valid()) return nullptr;
    if (!result.isOk()) {
        ADD_FAILURE() << "error: " << toString(result.peekErrorUnchecked());
        return nullptr;
    }
    const T* outcome = std::get_if<T>(&result.peekUnchecked());
    if (outcome == nullptr) ADD_FAILURE() << "another outcome: " << result.peekUnchecked().index();
    return outcome;
}

void FlowEndToEnd::aFreshInstallFinishesWithTheArchivesTree() {
    makeArchive();
    serve();
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto result = runToCompletion();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(result);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->metrics.counters.startCount, 1u);
    EXPECT_EQ(finished->metrics.counters.errorCount, 0u);
    expectInstalledAsUnzipped();
    const auto sent = standIn.requests(kJit);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer T");
    EXPECT_TRUE(flow->takeWarnings().empty());
    flow->reset();
}

void FlowEndToEnd::aPausedInstallFinishesAfterAStartAgain() {
    makeArchive(1500000);
    serve("    limit_rate 200k;\n");
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto first = runToCompletion([&] {
        EXPECT_TRUE(waitForDownloadBytes());
        flow->stop(true);
    });
    const auto* paused = outcomeAs<ModifyContentFlowPaused>(first);
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(paused->metrics.counters.pauseCount, 1u);
    flow->reset();

    const auto second = runToCompletion();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(second);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->metrics.counters.pauseCount, 0u);
    expectInstalledAsUnzipped();
    flow->reset();
}

TEST_F(FlowEndToEnd, AFreshInstallFinishesWithTheArchivesTree) { aFreshInstallFinishesWithTheArchivesTree(); }

TEST_F(FlowEndToEnd, APausedInstallFinishesAfterAStartAgain) { aPausedInstallFinishesAfterAStartAgain(); }

TEST_F(FlowEndToEnd, AnUnreachableCdnIsRetriedOnAnother) {
    makeArchive();
    serve();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort()) + "/content.zip";
    standIn.setRoute(kJit, {{200, jitAnswer(unreachable)}, {200, jitAnswer(nginx->url("/content.zip"))}});
    const auto result = runToCompletion();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(result);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->metrics.counters.startCount, 2u);
    expectInstalledAsUnzipped();
    EXPECT_EQ(flow->takeWarnings().size(), 1u);
    const auto sent = standIn.requests(kJit);
    ASSERT_EQ(sent.size(), 2u);
    const auto variables = [](const auto& request) { return nlohmann::json::parse(request.body)["variables"]; };
    EXPECT_FALSE(variables(sent[0]).contains("cdnOverride")) << sent[0].body;
    EXPECT_EQ(variables(sent[1]).value("cdnOverride", ""), "akamai") << sent[1].body;
    flow->reset();
}

TEST_F(FlowEndToEnd, AnUnauthenticatedAnswerIsNotRetriedWithTheSameToken) {
    standIn.setRoute(kJit, {{200, R"({"errors":[{"extensions":{"code":"unauthenticated"}}]})"}});
    const auto result = runToCompletion();
    ASSERT_TRUE(result.valid() && result.isError());
    const auto& error = result.peekErrorUnchecked();
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(PrepareErrorCode::Unauthenticated));
    EXPECT_EQ(error.metrics.counters.errorCount, 1u);
    EXPECT_EQ(standIn.requests(kJit).size(), 1u);
    EXPECT_EQ(
            logLines(vel::LogSeverity::WARN, "Stop retrying the Unauthenticated error using not updated token").size(),
            1u);
    flow->reset();
}

TEST_F(FlowEndToEnd, ACancelledFreshInstallLeavesNeitherFolder) {
    makeArchive(1500000);
    serve("    limit_rate 200k;\n");
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    const auto result = runToCompletion([&] {
        EXPECT_TRUE(waitForDownloadBytes());
        flow->stop(false);
    });
    ASSERT_NE(outcomeAs<ModifyContentFlowCanceled>(result), nullptr);
    EXPECT_FALSE(stdfs::exists(params.installPath));
    EXPECT_FALSE(stdfs::exists(params.installDataPath));
    flow->reset();
}

TEST_F(FlowEndToEnd, AStaleJournalOfAFreshStartIsReportedAndRemoved) {
    makeArchive();
    serve();
    standIn.setRoute(kJit, {{200, jitAnswer(nginx->url("/content.zip"))}});
    stdfs::create_directories(params.installDataPath);
    WriteFile(params.installDataPath + "/job.quarnjrn", "left by an earlier run");
    params.isFreshStart = true;
    const auto result = runToCompletion();
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(result), nullptr);
    const auto warnings = flow->takeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Journal files exist before fresh Install start");
    EXPECT_EQ(warnings[0].extraContext, "job.quarnjrn");
    EXPECT_FALSE(stdfs::exists(params.installDataPath + "/job.quarnjrn"));
    expectInstalledAsUnzipped();
    flow->reset();
}

constexpr const char* kAsNobody = "FlowEndToEnd.AsAnotherUser";

// As root: the same binary again as nobody, which then runs the rows itself in folders of its own.
TEST_F(FlowEndToEnd, AsAnotherUser) {
    if (::geteuid() != 0) {
        {
            SCOPED_TRACE("fresh install");
            aFreshInstallFinishesWithTheArchivesTree();
        }
        SCOPED_TRACE("paused, then started again");
        stdfs::remove_all(dir / "served");
        stdfs::remove_all(params.installPath);
        stdfs::remove_all(params.installDataPath);
        stdfs::create_directories(dir / "served");
        nginx.reset();
        aPausedInstallFinishesAfterAStartAgain();
        return;
    }
    const char* rerun = std::getenv("QUARN_TEST_RERUN");
    ASSERT_FALSE(rerun != nullptr && std::string(rerun) == kAsNobody);
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    const auto result = nobody.Run({"env", fmt::format("QUARN_TEST_RERUN={}", kAsNobody), "TMPDIR=/tmp",
                                    nobody.program(), fmt::format("--gtest_filter={}", kAsNobody)});
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace vel::components::contentInstall
