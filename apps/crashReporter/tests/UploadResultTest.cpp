// What the upload's result decides: sent, tried again after 1 s and 2 s, or cached with the
// hand-over file kept.
#include "CrashReporterTestKit.h"

#include <vel/apps/crashReporter/CrashReporterUploader.h>

#include <functional>
#include <string>
#include <vector>

namespace vel::apps::test {
namespace {

using Quarn::Test::CrashService;

class UploadResults : public CrashReporterWorld {};

// Each row runs one whole crash, from recording and hand-over to upload, against the same fixture,
// so anything a row changes has to be put back at the end of the loop body.
TEST_F(UploadResults, TheCrashServicesAnswerDecidesOracle) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        // Counts only requests that reached the crash service, so a closed port gives 0 here
        // although three attempts were made.
        size_t posts;
        bool sent;
        std::vector<int64_t> waits;
        // Attempts are counted by a warning logged once per try, which also covers tries that
        // never reach the service. Offline stays at 0 because no try is begun.
        size_t attempts;
    };
    // Three attempts have two gaps between them, and no wait follows the last failure.
    const std::vector<int64_t> retried{1000, 2000};
    const Case cases[] = {
            {"200", [] {}, 1, true, {}, 1},
            {"500, 500, 200",
             [this] {
                 ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
                 // The hook runs during the uploader's waits. Attempts one and two get the server
                 // error, then the 2000 ms wait switches the answer, so the third succeeds.
                 clock.onSleep = [this](int64_t ms) {
                     if (ms == 2000) {
                         ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kOk));
                     }
                 };
             },
             3, true, retried, 3},
            {"500 throughout", [this] { ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError)); }, 3, false,
             retried, 3},
            {"an empty address", [this] { setReportAddress(""); }, 0, false, retried, 3},
            {"a closed port",
             [this] { setReportAddress("http://127.0.0.1:" + std::to_string(Quarn::Test::FreeLoopbackPort())); }, 0,
             false, retried, 3},
            {"offline", [this] { connectivity->available = false; }, 0, false, {}, 0},
            {"connectivity never set up",
             [] { Singleton<vel::services::platform::IFeatureConnectivity>::destroy(); },
             0,
             false,
             {},
             0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger->clear();
        clock.waits.clear();
        clock.onSleep = nullptr;
        // Requests pile up across rows, so each row counts from here: with 1 stored beforehand,
        // three posts must bring the total to 4.
        const size_t before = reports().size();
        CrashReporterData data = record("crash of " + std::string(c.name) + "\n");
        const std::string handOverPath = handOver(data, userLogs);
        writeLogs(data, handOverPath);
        // Runs after the hand-over, so the row's condition affects only the upload.
        c.setUp();
        bool sent = false;
        {
            vel::CrashReporterUploader uploader(data, handOverPath);
            uploader.prepareReport("");
            sent = uploader.send();
        }
        EXPECT_EQ(sent, c.sent);
        const auto requests = reports();
        EXPECT_EQ(requests.size() - before, c.posts);
        for (size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(contextOf(requests[i]).rfind("crash of " + std::string(c.name) + "\n", 0), 0u) << i;
        EXPECT_EQ(clock.waits, c.waits);
        EXPECT_EQ(count(vel::LogSeverity::WARN, "Reporting crash without crash dump."), c.attempts);
        // The uploader never removes the hand-over file: a cached report still needs it.
        EXPECT_EQ(::access(handOverPath.c_str(), F_OK), 0);
        // A sent report must leave no index line; an unsent one leaves exactly one, asserted
        // fatally because index[0] is read next.
        const auto index = indexLines();
        if (c.sent) {
            EXPECT_TRUE(index.empty());
        } else {
            ASSERT_EQ(index.size(), 1u);
            const CacheEntry entry = parseCacheIndexLine(index[0]);
            EXPECT_EQ(entry.tempFile, handOverPath);
            EXPECT_EQ(entry.timeStamp, kNowStamp);
            EXPECT_EQ(entry.state, "");
            // The prefix "crash of " is 9 characters long.
            EXPECT_EQ(Quarn::Test::ReadFile(cache + "/" + kNowStamp + "_CrashReport.txt").substr(0, 9), "crash of ");
        }
        if (std::string(c.name) == "connectivity never set up") {
            EXPECT_EQ(count(vel::LogSeverity::WARN, "Connectivity is not set up: the network counts as unavailable."),
                      1u);
        }

        // The next row starts clean.
        std::filesystem::remove_all(cache);
        // Every cached report uses the same fixed time stamp, and a leftover index line would make
        // the next failing row find two.
        std::filesystem::create_directories(cache);
        ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kOk));
        setReportAddress(service.url());
        using vel::services::platform::IFeatureConnectivity;
        // The row that destroys the singleton leaves the connectivity pointer stale, so it must be
        // renewed before the write below.
        if (Singleton<IFeatureConnectivity>::getMutableUnchecked() == nullptr)
            connectivity = &Singleton<IFeatureConnectivity>::createDerived<FakeConnectivity>();
        connectivity->available = true;
    }
}

}  // namespace
}  // namespace vel::apps::test
