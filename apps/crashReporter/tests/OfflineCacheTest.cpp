// The offline cache: unique names, the index read back whole, the newest 64 entries, cached
// reports with and without dumps, and what a run leaves behind.
#include "CrashReporterTestKit.h"

#include <vel/apps/crashReporter/CrashReporterUploader.h>

#include <string>
#include <vector>

namespace vel::apps::test {
namespace {

using Quarn::Test::CrashService;
using Quarn::Test::ReadFile;
using Quarn::Test::WriteFile;

std::string stamp(int n) { return n == 0 ? std::string(kNowStamp) : std::string(kNowStamp) + "-" + std::to_string(n); }

class OfflineCache : public CrashReporterWorld {
protected:
    // A cached report as an offline run leaves it: the hand-over file, the text, the dump (when
    // given) and the index line.
    std::string cacheReport(int n, const std::string& text, const std::string* dump) {
        CrashReporterData data = record();
        const std::string handOverPath = handOver(data, userLogs);
        WriteFile(getCachedReportTextPath(stamp(n)), text);
        if (dump != nullptr) WriteFile(getCachedDumpPath(stamp(n)), *dump);
        std::string index = ReadFileIfThere(getCacheIndexPath());
        WriteFile(getCacheIndexPath(), index + cacheIndexLine({handOverPath, stamp(n)}) + "\n");
        return handOverPath;
    }
    static std::string ReadFileIfThere(const std::string& path) {
        return ::access(path.c_str(), F_OK) == 0 ? ReadFile(path) : std::string();
    }
    void process() {
        CrashReporterData data;
        std::string crashDataPath;
        processCachedReports(data, crashDataPath);
    }
    bool cacheIsEmpty() const { return std::filesystem::is_empty(cache); }
};

TEST_F(OfflineCache, TwoReportsInOneSecondKeepBothAndASuccessfulRunLeavesNothingOracle) {
    connectivity->available = false;
    std::vector<std::string> handOvers;
    for (const char* text : {"first crash\n", "second crash\n"}) {
        CrashReporterData data = record(text);
        handOvers.push_back(handOver(data, userLogs));
        vel::CrashReporterUploader uploader(data, handOvers.back());
        uploader.prepareReport("");
        EXPECT_FALSE(uploader.send());
    }
    const auto index = indexLines();
    ASSERT_EQ(index.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const CacheEntry entry = parseCacheIndexLine(index[i]);
        EXPECT_EQ(entry.tempFile, handOvers[i]);
        EXPECT_EQ(entry.timeStamp, stamp(static_cast<int>(i)));
        EXPECT_EQ(ReadFile(getCachedReportTextPath(entry.timeStamp))
                          .rfind(i == 0 ? "first crash\n" : "second crash\n", 0),
                  0u);
        EXPECT_EQ(ReadFile(getCachedDumpPath(entry.timeStamp)), "");
        struct stat st {};
        ASSERT_EQ(::stat(getCachedReportTextPath(entry.timeStamp).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(reports().empty());

    connectivity->available = true;
    process();
    const auto requests = reports();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(contextOf(requests[0]).rfind("first crash\n", 0), 0u);
    EXPECT_EQ(contextOf(requests[1]).rfind("second crash\n", 0), 0u);
    EXPECT_TRUE(cacheIsEmpty());
    for (const std::string& path : handOvers) EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
}

class OfflineCacheOddHome : public OfflineCache {
public:
    OfflineCacheOddHome() { setHomeName("a&b=c%41d e/alice"); }
};

TEST_F(OfflineCacheOddHome, AHandOverPathWithReservedCharactersReadsBackWholeOracle) {
    ASSERT_NE(userLogs.find("a&b=c%41d e"), std::string::npos);
    connectivity->available = false;
    CrashReporterData data = record("odd home\n");
    const std::string handOverPath = handOver(data, userLogs);
    {
        vel::CrashReporterUploader uploader(data, handOverPath);
        uploader.prepareReport("");
        EXPECT_FALSE(uploader.send());
    }
    const auto index = indexLines();
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].find('%' + std::string("41")), std::string::npos);  // '%' itself is encoded
    EXPECT_EQ(parseCacheIndexLine(index[0]).tempFile, handOverPath);

    connectivity->available = true;
    process();
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(contextOf(reports()[0]).rfind("odd home\n", 0), 0u);
    EXPECT_NE(::access(handOverPath.c_str(), F_OK), 0);
    EXPECT_TRUE(cacheIsEmpty());
}

// Sixty-four uploads to the stand-in take about a second each.
TEST_F(OfflineCache, OnlyTheNewest64EntriesAreSentAndTheOthersGoWithTheirFilesSlow) {
    const std::string dump = "dump";
    std::vector<std::string> handOvers;
    for (int n = 0; n < 70; ++n)
        handOvers.push_back(cacheReport(n, "cached report " + std::to_string(n) + "\n", &dump));
    process();
    const auto requests = reports();
    ASSERT_EQ(requests.size(), 64u);
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(contextOf(requests[i]), "cached report " + std::to_string(i + 6) + "\n") << i;
    EXPECT_EQ(count(vel::LogSeverity::WARN, "Queue is full. Dropping oldest event."), 6u);
    EXPECT_TRUE(cacheIsEmpty());
    for (const std::string& path : handOvers) EXPECT_NE(::access(path.c_str(), F_OK), 0) << path;
}

TEST_F(OfflineCache, ACachedReportIsSentWithItsDumpAsItIsOrWithoutOne) {
    const std::string dump = std::string("\x78\x9c already compressed", 21);
    cacheReport(0, "with a dump\n", &dump);
    cacheReport(1, "without a dump\n", nullptr);
    process();
    const auto requests = reports();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(decodedElement(requests[0].body, "memdump"), dump);
    EXPECT_EQ(elementOf(requests[1].body, "memdump"), "");
    EXPECT_EQ(contextOf(requests[1]), "without a dump\n");
    EXPECT_EQ(count(vel::LogSeverity::WARN, "Reporting crash without crash dump."), 1u);
    EXPECT_TRUE(cacheIsEmpty());
}

// The run stops at a report the service does not take; the entry stays as it was and is not
// cached a second time.
TEST_F(OfflineCache, AFailedUploadStopsTheRunAndItsEntryStaysOnce) {
    cacheReport(0, "first\n", nullptr);
    cacheReport(1, "second\n", nullptr);
    const std::string index = ReadFile(getCacheIndexPath());
    const auto files = filesBelow(cache);
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
    process();
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_EQ(clock.waits, (std::vector<int64_t>{1000, 2000}));
    EXPECT_EQ(ReadFile(getCacheIndexPath()), index);
    EXPECT_EQ(filesBelow(cache), files);
    EXPECT_EQ(count(vel::LogSeverity::INFO, "CrashReporter flow: No Internet, stop processing cached reports"), 1u);
}

// A new report is in the index from before its first attempt ("state=sending") and waits there
// plainly once the attempts failed; an entry a killed upload left is sent by the next run; the
// temporaries of a killed rewrite go at the next start, nothing else.
TEST_F(OfflineCache, ANewReportIsJournalledBeforeItsUploadAndAnInterruptedOneIsSentLater) {
    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kServerError));
    CrashReporterData data = record("journalled crash\n");
    const std::string handOverPath = handOver(data, userLogs);
    std::vector<std::vector<std::string>> duringUpload;
    // Between the upload's attempts (the open retries of missing logs wait 200 ms).
    clock.onSleep = [this, &duringUpload](int64_t ms) {
        if (ms >= 1000) duringUpload.push_back(indexLines());
    };
    std::string cachedAs;
    {
        vel::CrashReporterUploader uploader(data, handOverPath);
        uploader.prepareReport("");
        EXPECT_FALSE(uploader.send());
        cachedAs = uploader.cachedAs();
    }
    clock.onSleep = nullptr;
    EXPECT_EQ(cachedAs, kNowStamp);
    ASSERT_EQ(duringUpload.size(), 2u);
    for (const auto& lines : duringUpload) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], cacheIndexLine({handOverPath, kNowStamp, kCacheStateSending}));
        EXPECT_NE(lines[0].find("&state=sending"), std::string::npos);
    }
    EXPECT_EQ(indexLines(), std::vector<std::string>{cacheIndexLine({handOverPath, kNowStamp})});

    // As a killed reporter leaves it, with a killed rewrite's temporary beside it.
    WriteFile(getCacheIndexPath(), cacheIndexLine({handOverPath, kNowStamp, kCacheStateSending}) + "\n");
    const std::string stale = cache + "/" + kCacheIndexName + ".Ab12Cd";
    const std::string other = cache + "/" + kCacheIndexName + ".kept";
    WriteFile(stale, "half an index");
    WriteFile(other, "not ours");
    removeStaleIndexTemporaries();
    EXPECT_NE(::access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(::access(other.c_str(), F_OK), 0);
    std::filesystem::remove(other);

    ASSERT_TRUE(service.SetAnswer(CrashService::Answer::kOk));
    const size_t before = reports().size();
    process();
    ASSERT_EQ(reports().size(), before + 1);
    EXPECT_EQ(contextOf(reports().back()).rfind("journalled crash\n", 0), 0u);
    EXPECT_TRUE(cacheIsEmpty());
    EXPECT_NE(::access(handOverPath.c_str(), F_OK), 0);
}

// Entries the run was told to skip, and those another reporter is sending (it holds the text's
// lock), stay as they are; the others are sent.
TEST_F(OfflineCache, EntriesToSkipOrHeldElsewhereStayAndTheOthersAreSent) {
    cacheReport(0, "just failed\n", nullptr);
    cacheReport(1, "being sent elsewhere\n", nullptr);
    const std::string third = cacheReport(2, "older failure\n", nullptr);
    {
        const CachedReportLock elsewhere(stamp(1));
        ASSERT_TRUE(elsewhere.held());
        CrashReporterData data;
        std::string crashDataPath;
        processCachedReports(data, crashDataPath, {stamp(0)});
        EXPECT_TRUE(CachedReportLock(stamp(1)).busy());
    }
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(contextOf(reports()[0]), "older failure\n");
    const auto index = indexLines();
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(parseCacheIndexLine(index[0]).timeStamp, stamp(0));
    EXPECT_EQ(parseCacheIndexLine(index[1]).timeStamp, stamp(1));
    EXPECT_NE(::access(third.c_str(), F_OK), 0);

    // Let go, it is sent.
    process();
    ASSERT_EQ(reports().size(), 3u);
    EXPECT_TRUE(cacheIsEmpty());
}

// The index is rewritten to a new file that is renamed over it: a link made before keeps the
// old text.
TEST_F(OfflineCache, ARewriteLeavesALinkToTheOldIndexAsItWas) {
    const std::string first = cacheReport(0, "first\n", nullptr);
    cacheReport(1, "second\n", nullptr);
    const std::string before = ReadFile(getCacheIndexPath());
    const std::string link = elsewhere + "/index-link";
    ASSERT_EQ(::link(getCacheIndexPath().c_str(), link.c_str()), 0);
    connectivity->availableCalls = 1;  // the network goes after the first report
    process();
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(ReadFile(link), before);
    const auto index = indexLines();
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(parseCacheIndexLine(index[0]).timeStamp, stamp(1));
    EXPECT_NE(::access(first.c_str(), F_OK), 0);
    // The second report waits in the cache, once.
    EXPECT_EQ(::access(getCachedReportTextPath(stamp(1)).c_str(), F_OK), 0);
    EXPECT_NE(::access(getCachedReportTextPath(stamp(2)).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vel::apps::test
