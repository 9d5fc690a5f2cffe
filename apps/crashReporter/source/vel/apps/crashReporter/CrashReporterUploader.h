#pragma once

// One crash report: the crashing program's report text, the list and the tails of its logs and,
// for a cached report, its compressed dump, handed to a Mirelock manager; cached offline when
// the network may not be used or the upload keeps failing. One uploader per report, on the
// main thread: construct, prepareReport or loadCachedReport, send, destroy. It keeps a
// reference to the record, which must outlive it.

#include <vel/services/exception/CrashReporterData.h>

#include <quarn/mirelock/MirelockMgr.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

class CrashReporterUploader {
public:
    // Mirelock's largest report and what of it the logs may take, in base64 bytes.
    static constexpr int64_t kMaxReportSize = 524288;
    static constexpr int64_t kLastLogBudget = kMaxReportSize - 1000;
    static constexpr int64_t kOtherLogsBudget = kMaxReportSize - 67560;
    static constexpr uint32_t kOpenRetryIntervalMs = 200;
    static constexpr uint32_t kReportOpenWindowMs = 0;
    static constexpr uint32_t kDumpOpenWindowMs = 5000;
    static constexpr uint32_t kLogOpenWindowMs = 1500;
    // An upload that fails is tried again after 1 s, then after 2 s.
    static constexpr int kUploadAttempts = 3;
    static constexpr uint32_t kFirstRetryWaitMs = 1000;
    // The connectivity area that decides whether crash reports may be sent.
    static constexpr int32_t kFeatureArea = 9;

    CrashReporterUploader(const vel::services::exception::CrashReporterData& data, std::string crashDataPath);
    ~CrashReporterUploader();
    CrashReporterUploader(const CrashReporterUploader&) = delete;
    CrashReporterUploader& operator=(const CrashReporterUploader&) = delete;

    // The file's bytes; empty for an empty path, an empty file and a file that did not open
    // within the window (retried every 200 ms; 0: one attempt). Only regular files inside the
    // user's or the machine's Logs folder are read: anything else is refused at once with an
    // ERROR line.
    std::vector<uint8_t> loadFileContent(const std::string& path, uint32_t retryWindowMs) const;
    // The dump as one zlib stream; an empty dump or a failed compression leaves the compressed
    // dump as it was.
    void compressDumpFile(const std::vector<uint8_t>& dump);
    // The end of the log that fits its share of what is left of the report's size; logsLeft
    // counts this one.
    void appendCrashingAppLogFile(const std::vector<uint8_t>& log, int32_t logsLeft, bool last);
    // A new crash's report: the crash text, the dump at dumpPath when one is named, the list of
    // the logs and their sections.
    void prepareReport(const std::string& dumpPath);
    void appendAppLog(const std::string& path, int32_t logsLeft, bool last);
    // A cached report: its text and, when its file is there, its compressed dump. A cached
    // report is never cached again.
    void loadCachedReport(const std::string& textPath, const std::string& dumpPath);
    // True only when the crash service took the report. A new report is in the offline cache
    // from before its first attempt until the service took it; offline, or when the upload failed
    // three times, it stays there (a cached one stays where it is) and the answer is false.
    bool send() const;
    // The timestamp under which the last send left a new report in the offline cache; empty
    // when it did not.
    const std::string& cachedAs() const { return mCachedAs; }
    void reset();

    std::string reportText() const { return mReportText.str(); }
    const std::vector<uint8_t>& compressedDump() const { return mCompressedDump; }

    // The logs of a report, in list order, for the record and its hand-over file's place.
    static std::vector<std::string> logPaths(const vel::services::exception::CrashReporterData& data,
                                             const std::string& crashDataPath);

private:
    std::vector<uint8_t> loadFrom(const std::string& path, uint32_t retryWindowMs,
                                  const std::vector<std::string>& folders) const;
    bool upload(const std::string& base64) const;
    // The text's size as posted: masked in production.
    size_t postedSize(std::string_view text) const;

    const vel::services::exception::CrashReporterData& mData;
    std::ostringstream mReportText;
    std::string mCrashDataPath;
    std::vector<uint8_t> mCompressedDump;
    // The texts the manager's configuration points at, cleaned for its XML and header lines;
    // they outlive the manager.
    std::string mSku;
    std::string mBuildSignature;
    std::string mCategoryId;
    bool mCachedReport = false;
    mutable std::string mCachedAs;
    std::unique_ptr<Quarn::Mirelock::MirelockMgr> mMirelock;
};

}  // namespace vel

namespace vel::apps {

// Whether crash reports may use the network now (connectivity area 9); connectivity that was
// never set up counts as no network.
bool crashReportNetworkAvailable();

}  // namespace vel::apps
