// The report manager under load: eight threads report crashes and sessions while one thread
// drives Update and another cancels uploads and runs the queue. Every report made ends once:
// posted and told, told as failed, or cancelled; nothing leaks. Run under ThreadSanitizer and
// AddressSanitizer by the test presets.
#include "ManagerTestKit.h"

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Quarn::Mirelock {
namespace {

using Kit::MarkerIn;
using Quarn::Test::CrashService;

class ManagerLoadOracle : public Kit::ManagerOracleBase {};

TEST_F(ManagerLoadOracle, EveryReportEndsOnceWhileThreadsReportUpdateAndCancel) {
    constexpr int kReporters = 8;
    constexpr int kRounds = 2;
    // Every upload goes; full queues drop reports (told as failed).
    config.mUploadsPerMinute = 1000000;
    MirelockMgr& manager = Make();

    // Crash texts are copied when queued; they stay alive for the test anyway.
    std::vector<std::string> crashContexts;
    std::vector<SharedText> sessionContexts;
    for (int t = 0; t < kReporters; ++t) {
        for (int r = 0; r < kRounds; ++r) {
            const std::string which = std::to_string(t) + "-" + std::to_string(r) + "]";
            crashContexts.push_back("[crash-" + which);
            sessionContexts.push_back(MakeSharedText(("[session-" + which).c_str()));
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> cancelled{0};
    std::thread updater([&] {
        while (!stop.load()) {
            manager.Update();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread canceller([&] {
        while (!stop.load()) {
            if (manager.CancelUpload()) ++cancelled;
            manager.ProcessPendingReport();
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });
    std::vector<std::thread> reporters;
    std::atomic<int> made{0};
    for (int t = 0; t < kReporters; ++t) {
        reporters.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const size_t index = static_cast<size_t>(t * kRounds + r);
                manager.ReportCrash(nullptr, t, crashContexts[index].c_str(), nullptr);
                ++made;
                manager.ReportSessionWithContext(kSessionBoot, {}, sessionContexts[index]);
                ++made;
            }
        });
    }
    for (std::thread& reporter : reporters) reporter.join();
    stop.store(true);
    canceller.join();
    updater.join();
    ASSERT_TRUE(Drain(manager));
    EXPECT_EQ(manager.GetState(), 0);

    const size_t succeeded = results.Succeeded();
    const size_t failed = results.Failed();
    EXPECT_EQ(results.Size(), succeeded + failed);
    // A cancelled upload may have reached the stand-in, whole or in part, before it was
    // dropped; every other post was answered 200 and told. The stand-in records a request
    // before it answers but hands the record over a pipe: wait until the told ones are in.
    const auto completeRequests = [&] {
        std::vector<CrashService::Request> complete;
        for (const CrashService::Request& request : service.Requests())
            if (request.Field("Content-Length") == std::to_string(request.body.size())) complete.push_back(request);
        return complete;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (completeRequests().size() < succeeded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::vector<CrashService::Request> requests = completeRequests();
    const size_t complete = requests.size();
    std::set<std::string> seen;
    for (const CrashService::Request& request : requests) {
        const std::string marker = MarkerIn(request.body);
        EXPECT_FALSE(marker.empty());
        EXPECT_TRUE(seen.insert(marker).second) << "posted twice: " << marker;
    }
    const size_t ended = static_cast<size_t>(made.load() - cancelled.load());
    EXPECT_EQ(succeeded + failed, ended);
    EXPECT_GE(complete, succeeded);
    EXPECT_LE(complete - succeeded, static_cast<size_t>(cancelled.load()));
    RecordProperty("made", made.load());
    RecordProperty("posted", static_cast<int>(complete));
    RecordProperty("failed", static_cast<int>(failed));
    RecordProperty("cancelled", cancelled.load());
    std::printf("made %d, posted %zu, told as failed %zu, cancelled %d\n", made.load(), complete, failed,
                cancelled.load());

    this->manager.reset();
    EXPECT_EQ(allocator.Outstanding(), 0);
}

}  // namespace
}  // namespace Quarn::Mirelock
