/*
 * Builds one crash report in memory and sends it through Mirelock. prepareReport fills the text
 * and dump buffers from the crash's report file, its dump and the ends of four or five logs;
 * loadCachedReport fills the same buffers from the offline cache instead. One of them must run
 * before send, which posts what the buffers hold. mCachedReport records which one ran, and so
 * whether a report that could not be sent is written to the cache or is already there. File reads
 * go through loadFrom, which opens a path only inside the folders it is given.
 */
#include <vel/apps/crashReporter/CrashReporterUploader.h>

#include <vel/apps/crashReporter/CrashFiles.h>
#include <vel/apps/crashReporter/CrashReporterClock.h>
#include <vel/apps/crashReporter/OfflineCache.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/mirelock/MirelockConfig.h>
#include <quarn/mirelock/ServiceUrls.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vel {

namespace {

using vel::apps::ContainedOpen;
using vel::foundation::utils::Singleton;
using vel::services::exception::CrashReporterData;

constexpr const char kReportServiceUrlKey[] = "crashReporter.reportServiceUrl";
constexpr const char kTelemetryServiceUrlKey[] = "crashReporter.telemetryServiceUrl";
constexpr const char kLocalCopyKey[] = "debug.localCrashReport";
constexpr int64_t kMaxReportSizeKb = CrashReporterUploader::kMaxReportSize / 1024;

vel::config::ConfigSystem* settingsStore() { return Singleton<vel::config::ConfigSystem>::getMutableUnchecked(); }

// Mirelock writes these texts into its XML report and a header line as they are: what could end
// an element or a line, or is not printable ASCII, becomes '_'.
bool cleanForReport(const std::string& text, std::string& out) {
    // out receives the whole text even when nothing is replaced; the result only tells whether a
    // warning is due. Replacement works byte by byte, so a two-byte UTF-8 letter becomes two
    // underscores.
    out = text;
    bool changed = false;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '<' || c == '>' || c == '&' || c == '"') {
            c = '_';
            changed = true;
        }
    }
    return changed;
}

// The addresses are deployment data: empty by default, so a report then fails to upload and is
// cached.
void applyServiceAddresses(int32_t mode) {
    const auto* settings = settingsStore();
    const std::string report = settings != nullptr ? settings->get<std::string>(kReportServiceUrlKey, "") : "";
    const std::string telemetry = settings != nullptr ? settings->get<std::string>(kTelemetryServiceUrlKey, "") : "";
    Quarn::Mirelock::SetReportServiceUrl(mode, nullptr);
    Quarn::Mirelock::SetTelemetryServiceUrl(mode, nullptr);
    // An address the setter refuses is only logged; the uploader is still built.
    if (!report.empty() && !Quarn::Mirelock::SetReportServiceUrl(mode, report.c_str()))
        VEL_LOG(ERROR, "The crash report service address is longer than {} characters: [{}]",
                Quarn::Mirelock::kMaxReportServiceUrlLength, report);
    if (!telemetry.empty() && !Quarn::Mirelock::SetTelemetryServiceUrl(mode, telemetry.c_str()))
        VEL_LOG(ERROR, "The crash telemetry service address is longer than {} characters: [{}]",
                Quarn::Mirelock::kMaxTelemetryServiceUrlLength, telemetry);
}

// Connectivity that was never set up counts as no network.
bool networkAvailable() {
    using vel::services::platform::IFeatureConnectivity;
    constexpr const char* kNotSetUp = "Connectivity is not set up: the network counts as unavailable.";
    if (Singleton<IFeatureConnectivity>::getMutableUnchecked() == nullptr) {
        VEL_LOG(WARN, "{}", kNotSetUp);
        return false;
    }
    // A std::logic_error from the query counts as connectivity that was not set up, like the
    // missing singleton above. Other exceptions pass through to the caller.
    try {
        return vel::services::platform::isNetworkAvailable(
                vel::domain::model::FeatureArea{CrashReporterUploader::kFeatureArea});
    } catch (const std::logic_error&) {
        VEL_LOG(WARN, "{}", kNotSetUp);
        return false;
    }
}

// What the callback tells of the XML post of one attempt.
struct UploadOutcome {
    // Stays false when no callback arrived, which upload treats like a reported failure.
    bool told = false;
    bool succeeded = false;
};

// Results with json set are ignored, so they can neither confirm nor spoil the XML post. The null
// test matters because upload clears the user data after each attempt.
void onUploadResult(const Quarn::Mirelock::UploadResult* result, void* userData) {
    auto* outcome = static_cast<UploadOutcome*>(userData);
    if (outcome == nullptr || result == nullptr || result->json != 0) return;
    outcome->told = true;
    outcome->succeeded = result->succeeded;
}

std::vector<std::string> logsFolders() { return {vel::apps::userLogsFolder(), vel::apps::machineLogsFolder()}; }

// Reads as many bytes as the file had at the fstat call: what a growing log gains meanwhile is
// left out. A failed fstat and an empty file both give an empty result. The descriptor stays open
// for the caller to close.
std::vector<uint8_t> readDescriptor(int fd) {
    struct stat st {};
    std::vector<uint8_t> bytes;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return bytes;
    // Bytes a short file leaves unread stay zero.
    bytes.assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Ends on an error or an early end of file. Without the test for 0, a file cut short after
        // the fstat would keep the loop running forever.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// The view owns nothing and is valid only while the vector lives unchanged. A temporary passed in
// lasts until the end of the full expression, which is enough for the << uses below.
std::string_view asText(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

CrashReporterUploader::CrashReporterUploader(const CrashReporterData& data, std::string crashDataPath)
    : mData(data), mCrashDataPath(std::move(crashDataPath)) {
    Quarn::Mirelock::MirelockConfig settings;
    settings.mpAllocator = Quarn::Allocator::GetDefaultAllocator();
    bool cleaned = cleanForReport(data.sku, mSku);
    // The call must stand left of the ||. The other way round, a sku that needed cleaning would
    // skip the call and leave mBuildSignature unfilled.
    cleaned = cleanForReport(data.buildSignature, mBuildSignature) || cleaned;
    cleaned = cleanForReport(data.categoryIdString, mCategoryId) || cleaned;
    if (cleaned)
        VEL_LOG(WARN,
                "The crash data's sku, build signature or category id held characters the crash report "
                "cannot carry; they were replaced by '_'.");
    // The settings carry bare pointers into these members, so the strings are members rather than
    // locals and must not be changed after this point.
    settings.mSku = mSku.c_str();
    settings.mBuildSignature = mBuildSignature.c_str();
    settings.mReportScreenshot = false;
    settings.mMemoryDump = true;
    // The upload's result decides whether the report counts as sent.
    settings.mUploadCallback = &onUploadResult;
    settings.SetOptIn(true);
    // Only the value 1 means production; any other counts as test. postedSize and send compare
    // with the same value, so masking follows the mode chosen here.
    const bool production = data.mirelockMode == 1;
    settings.mMode = production ? Quarn::Mirelock::kModeProduction : Quarn::Mirelock::kModeTest;
    VEL_LOG(INFO, "mirelockConfig.mMode = %s", production ? "PROD" : "TEST");
    applyServiceAddresses(settings.mMode);
    mMirelock = std::make_unique<Quarn::Mirelock::MirelockMgr>(settings);
}

CrashReporterUploader::~CrashReporterUploader() = default;

std::vector<uint8_t> CrashReporterUploader::loadFileContent(const std::string& path, uint32_t retryWindowMs) const {
    return loadFrom(path, retryWindowMs, logsFolders());
}

// Only a missing file is tried again, as it may still be written; a refused one ends at once. The
// result is empty for a missing, refused, unreadable or empty file alike, so callers cannot tell
// these apart except by the log.
std::vector<uint8_t> CrashReporterUploader::loadFrom(const std::string& path, uint32_t retryWindowMs,
                                                     const std::vector<std::string>& folders) const {
    VEL_LOG(INFO, "CrashReporterUploader::loadFileContent({}) called.", path);
    if (path.empty()) return {};
    auto& clock = vel::apps::crashReporterClock();
    const auto start = clock.steadyNow();
    const auto window = std::chrono::milliseconds(retryWindowMs);
    ContainedOpen opened = vel::apps::openInsideFolders(path, folders);
    // The time is checked before each sleep, so the wait may overrun the window by about one
    // interval. A window of 0 means a single open.
    while (opened.outcome == ContainedOpen::Outcome::kMissing && clock.steadyNow() - start < window) {
        clock.sleepFor(std::chrono::milliseconds(kOpenRetryIntervalMs));
        opened = vel::apps::openInsideFolders(path, folders);
    }
    switch (opened.outcome) {
    case ContainedOpen::Outcome::kOpened: {
        std::vector<uint8_t> bytes = readDescriptor(opened.fd);
        ::close(opened.fd);
        return bytes;
    }
    case ContainedOpen::Outcome::kRefused:
        VEL_LOG(ERROR, "Refused to read file {}: {}", path, opened.reason);
        return {};
    case ContainedOpen::Outcome::kMissing: break;
    }
    VEL_LOG(ERROR, "Failed to open file {} \n***error code:{} ({})", path, opened.error,
            vel::PlatformUtils::getErrorAsString(opened.error));
    return {};
}

// On any failure mCompressedDump is left as it was, which after prepareReport's reset means empty,
// and the report then goes out without a dump.
void CrashReporterUploader::compressDumpFile(const std::vector<uint8_t>& dump) {
    if (dump.empty()) {
        VEL_LOG(ERROR, "Dump file is empty or it wasn't found");
        return;
    }
    VEL_LOG(INFO, "Dump file before compression has %llu bytes.", static_cast<unsigned long long>(dump.size()));
    // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
    // overwrites size with the real length, and the buffer is cut to it below.
    uLongf size = compressBound(static_cast<uLong>(dump.size()));
    std::vector<uint8_t> compressed(size);
    const int result =
            compress2(compressed.data(), &size, dump.data(), static_cast<uLong>(dump.size()), Z_DEFAULT_COMPRESSION);
    if (result != Z_OK) {
        VEL_LOG(ERROR, "Compression of the Dump file failed with result = %d", result);
        return;
    }
    VEL_LOG(INFO, "Dump file after compression has %lu bytes.", static_cast<unsigned long>(size));
    compressed.resize(size);
    mCompressedDump = std::move(compressed);
}

// Appends the end of a log, cut to this log's share of the room still left. logsLeft counts this
// log as well. The room is worked out anew on each call from what the report already holds, so a
// short log leaves more for those after it.
void CrashReporterUploader::appendCrashingAppLogFile(const std::vector<uint8_t>& log, int32_t logsLeft, bool last) {
    VEL_LOG(DEBUG, "Mirelock's MAX_REPORT_SIZE = %d bytes. numberOfLogsToAppend = %d", static_cast<int>(kMaxReportSize),
            logsLeft);
    const std::string text = mReportText.str();
    // What the report will post: masking may lengthen the text (a profile path shorter than its
    // mask), so the budget is counted on the masked text.
    const auto current = static_cast<int64_t>(postedSize(text) + mCompressedDump.size());
    VEL_LOG(DEBUG, "currentTextData.size() = %llu bytes, mCompressedDumpFileBuffer.size() = %llu bytes",
            static_cast<unsigned long long>(text.size()), static_cast<unsigned long long>(mCompressedDump.size()));
    // Base64 turns each started group of 3 bytes into 4 characters: 100 bytes give 102 / 3 = 34
    // groups, so 136 characters.
    const int64_t encoded = (current + 2) / 3 * 4;
    // The share is at least 1: the caller counts this log, and the last one has no other.
    const int64_t budget = std::max<int64_t>((last ? kLastLogBudget : kOtherLogsBudget) - encoded, 0);
    // One log is held back from the count because the last has a budget of its own. With 1200
    // characters left and logsLeft 4, the share is 1200 / 3 = 400 characters, which is 400 / 4 * 3
    // = 300 plain bytes.
    const int64_t share = std::max<int64_t>(last ? logsLeft : logsLeft - 1, 1);
    const int64_t allowedBase64 = budget / share;
    const int64_t allowedPlain = allowedBase64 / 4 * 3;
    const auto size = static_cast<int64_t>(log.size());
    VEL_LOG(DEBUG,
            "currentReportSize = %llu bytes (including dump file); app log file size: %llu bytes; "
            "allowedAppLogSizeInBase64 = %llu bytes,  allowedAppLogSizeInPlainText = %llu bytes).",
            static_cast<unsigned long long>(current), static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(allowedBase64), static_cast<unsigned long long>(allowedPlain));
    // The start is dropped and the end kept: a log of 1000 bytes with 300 allowed skips 700.
    int64_t skip = size > allowedPlain ? size - allowedPlain : 0;
    // The end kept must fit once masked too: each pass drops what the masking added.
    for (;;) {
        const auto posted = static_cast<int64_t>(postedSize(asText(log).substr(static_cast<size_t>(skip))));
        if (posted <= allowedPlain || skip >= size) break;
        // If those 300 bytes grow to 330 when masked, skip moves on by 30 to 730 and the shorter
        // end is measured again. skip grows on each pass and is capped at size, so the loop ends,
        // at worst with nothing of the log kept.
        skip = std::min(size, skip + posted - allowedPlain);
    }
    if (skip > 0) {
        VEL_LOG(WARN,
                "\nSince crash report file size is over Mirelock max (%u KB), only the last portion of app log will "
                "be attached to the report.",
                static_cast<unsigned>(kMaxReportSizeKb));
        VEL_LOG(WARN, "We'll skip first %llu bytes of the application log file.",
                static_cast<unsigned long long>(skip));
    }
    // The blank lines are not part of this log's share; the next call counts them as text already
    // in the report.
    mReportText << asText(log).substr(static_cast<size_t>(skip)) << "\n\n\n\n";
}

// Must mask under the same condition as send, or the budget would be counted on a text other than
// the one posted.
size_t CrashReporterUploader::postedSize(std::string_view text) const {
    return mData.mirelockMode == 1 ? vel::foundation::maskUserProfilePaths(text).size() : text.size();
}

// prepareReport relies on this order: first the two logs of the other program (the desktop's when
// the service crashed, else the service's), then the crashing program's log and verbose log, then
// cef.log if the category asks for it. It recognises that last one by a length of 5, so another
// entry here needs a change there too.
std::vector<std::string> CrashReporterUploader::logPaths(const CrashReporterData& data,
                                                         const std::string& crashDataPath) {
    const bool service = data.crashingAppPath.find("QuarnBackgroundService") != std::string::npos;
    std::string log;
    std::string verbose;
    if (service) {
        log = vel::PlatformUtils::getLogsPath("QuarnDesktop.log", true);
        verbose = vel::PlatformUtils::getLogsPath("QuarnDesktopVerbose.log", true);
    } else {
        const std::string folder = vel::PlatformUtils::getCommonLogsPath();
        log = vel::fs::joinPath(folder, "QuarnBackgroundService.log");
        verbose = vel::fs::joinPath(folder, "QuarnBackgroundServiceVerbose.log");
    }
    std::vector<std::string> paths{log, verbose,
                                   vel::apps::crashingAppLogPath(data.crashingAppLogFilePath, crashDataPath),
                                   vel::apps::crashingAppLogPath(data.crashingAppVerboseLogFilePath, crashDataPath)};
    if (data.categoryIdString.find("D8D1") != std::string::npos)
        paths.push_back(vel::PlatformUtils::getLogsPath("cef.log", true));
    return paths;
}

// The report text and the dump come before the logs because the log budget is what those two leave
// over. A file that cannot be read does not stop the report; its part is simply empty or noted as
// failed.
void CrashReporterUploader::prepareReport(const std::string& dumpPath) {
    reset();
    mCachedReport = false;
    mReportText << asText(loadFileContent(mData.crashReportPath, kReportOpenWindowMs)) << "\n";
    // Without a dump path the open is skipped, which also spares the retry window and the error
    // for an empty dump.
    if (!dumpPath.empty()) compressDumpFile(loadFileContent(dumpPath, kDumpOpenWindowMs));

    const std::vector<std::string> logs = logPaths(mData, mCrashDataPath);
    const bool withCef = logs.size() == 5;
    const auto n = static_cast<int32_t>(logs.size());
    mReportText << "[Logs]\n - " << logs[0] << " \n - " << logs[1] << " \n - " << logs[2] << " \n - " << logs[3]
                << " \n";
    if (withCef) mReportText << " - " << logs[4] << " \n";
    mReportText << "\n\n";

    // With four logs the counts are 4, 3, 2 and then 1 as the last, so the first three divide
    // their common budget by 3, 2 and 1.
    appendAppLog(logs[0], n, false);
    appendAppLog(logs[1], n - 1, false);
    appendAppLog(logs[2], n - 2, false);
    if (withCef) {
        // cef.log goes in ahead of the crashing program's verbose log, so that the verbose log
        // stays the last one and gets the last log's budget.
        appendAppLog(logs[4], n - 3, false);
        appendAppLog(logs[3], 1, true);
    } else {
        appendAppLog(logs[3], n - 3, true);
    }
}

// The path is written before the log is loaded, so the report names the file even if the read
// fails, and the heading is counted in the budget. An empty log is reported as a failed read,
// since both load as no bytes.
void CrashReporterUploader::appendAppLog(const std::string& path, int32_t logsLeft, bool last) {
    mReportText << path << "\n"
                << "***"
                << "\n";
    const std::vector<uint8_t> log = loadFileContent(path, kLogOpenWindowMs);
    if (log.empty()) {
        mReportText << "\n*** Failed to read app log: " << path << "\n\n";
        return;
    }
    appendCrashingAppLogFile(log, logsLeft, last);
}

// The dump goes straight into mCompressedDump without another compression, and no logs are added:
// the report is taken as it was stored.
void CrashReporterUploader::loadCachedReport(const std::string& textPath, const std::string& dumpPath) {
    reset();
    mCachedReport = true;
    const std::vector<std::string> cache{vel::apps::getCacheFolderPath()};
    mReportText << asText(loadFrom(textPath, kReportOpenWindowMs, cache));
    struct stat st {};
    // A cached report may have no dump. Asking first avoids waiting out the retry window for a
    // file that will not come; lstat does not follow links, so a link is passed over here.
    if (!dumpPath.empty() && ::lstat(dumpPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mCompressedDump = loadFrom(dumpPath, kReportOpenWindowMs, cache);
}

// Makes one attempt. It succeeds only if the callback confirmed the XML post before the report
// call returned; silence counts as failure.
bool CrashReporterUploader::upload(const std::string& base64) const {
    UploadOutcome outcome;
    mMirelock->SetCallbackUserData(&outcome);
    if (mCompressedDump.empty()) {
        VEL_LOG(WARN, "Reporting crash without crash dump.");
        mMirelock->ReportCrash(nullptr, 0, base64.c_str(), mCategoryId.c_str());
    } else {
        VEL_LOG(INFO,
                "Reporting crash - crash report total size: %llu bytes (including compressed crash dump %llu bytes).",
                static_cast<unsigned long long>(base64.size() + mCompressedDump.size()),
                static_cast<unsigned long long>(mCompressedDump.size()));
        mMirelock->ReportCrashWithDump(nullptr, 0, base64.c_str(), nullptr, mCompressedDump.data(),
                                       static_cast<uint32_t>(mCompressedDump.size()), mCategoryId.c_str());
    }
    // outcome is a local variable, so its address must be withdrawn before the return, or a later
    // callback would write to a dead stack frame.
    mMirelock->SetCallbackUserData(nullptr);
    VEL_LOG(INFO, "Finished crash reporting.");
    return outcome.told && outcome.succeeded;
}

// True only after a confirmed upload. On false, a new report has been handed to the cache with
// mCachedAs to take the entry's name, while for a cached report mCachedAs stays empty and its
// entry is left in place.
bool CrashReporterUploader::send() const {
    const std::string text = mReportText.str();
    const std::string_view dump = asText(mCompressedDump);
    mCachedAs.clear();
    if (!networkAvailable()) {
        if (mCachedReport) {
            VEL_LOG(INFO, "No Internet. The cached crash report stays in the local cache.");
            return false;
        }
        VEL_LOG(INFO, "No Internet. Storing crash report to local cache.");
        // The cache gets the text before masking. The masking is applied on each send, so a report
        // loaded from the cache later is masked then, according to the mode.
        vel::apps::saveToCache(mCrashDataPath, text, dump, &mCachedAs);
        return false;
    }

    VEL_LOG(INFO, "Prepare data for crash reporting.");
    std::string sent = text;
    if (mData.mirelockMode == 1) {
        sent = vel::foundation::maskUserProfilePaths(text);
    } else {
        VEL_LOG(INFO, "Skipping obfuscation for non-production environment.");
    }
    const std::string base64 = vel::foundation::base64Encode(sent);
    const auto* settings = settingsStore();
    if (settings != nullptr && settings->get<bool>(kLocalCopyKey, false)) vel::apps::saveLocalCopy(sent, dump);
    VEL_LOG(INFO,
            "About to send crash report (base64-encoded). Its base64encoded size: %llu (plain text size is %llu "
            "bytes).",
            static_cast<unsigned long long>(base64.size()), static_cast<unsigned long long>(sent.size()));

    // A new report waits in the cache while it is sent: a reporter killed meanwhile leaves it to
    // the next run.
    std::string journal;
    // Declared outside the condition so that it lives until send returns, through all attempts and
    // waits.
    vel::apps::CachedReportLock hold;
    // A cached report gets no second entry, so journal stays empty for it and the later journal
    // steps do not apply. If the save fails, the upload is still tried.
    if (!mCachedReport &&
        !vel::apps::saveToCache(mCrashDataPath, text, dump, &journal, vel::apps::kCacheStateSending, &hold))
        VEL_LOG(ERROR, "The crash report could not be put in the local cache before its upload.");

    uint32_t wait = kFirstRetryWaitMs;
    // Each wait is twice the one before, and none follows the last attempt: three attempts
    // starting at 1000 ms would wait 1000 and then 2000.
    for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
        if (upload(base64)) {
            // Removes only the entry made by this call. The files of a report that came from the
            // cache are not touched here.
            if (!journal.empty()) vel::apps::removeCachedReport(journal);
            return true;
        }
        if (attempt == kUploadAttempts) break;
        VEL_LOG(WARN, "Crash report upload failed (attempt {} of {}), trying again in {} ms.", attempt, kUploadAttempts,
                wait);
        vel::apps::crashReporterClock().sleepFor(std::chrono::milliseconds(wait));
        wait *= 2;
    }
    if (mCachedReport) {
        VEL_LOG(ERROR, "Crash report upload failed {} times; the cached report stays in the local cache.",
                kUploadAttempts);
        return false;
    }
    VEL_LOG(ERROR, "Crash report upload failed {} times. Storing crash report to local cache.", kUploadAttempts);
    // The entry written before the upload is kept as the stored report once its state is changed.
    // If there is no entry or the change fails, the report is saved afresh, so that it is not
    // lost.
    if (!journal.empty() && vel::apps::setCacheEntryState(journal, "")) {
        mCachedAs = journal;
    } else {
        vel::apps::saveToCache(mCrashDataPath, text, dump, &mCachedAs);
    }
    return false;
}

// Both stream calls are needed: str replaces the text, while clear resets the error flags and
// removes no text. A flag left set would turn later << writes into no-ops.
void CrashReporterUploader::reset() {
    mReportText.str(std::string());
    mReportText.clear();
    mCompressedDump.clear();
}

}  // namespace vel

namespace vel::apps {

// Gives the reporter's other code the same network test that send uses, as networkAvailable itself
// is local to this source file.
bool crashReportNetworkAvailable() { return vel::networkAvailable(); }

}  // namespace vel::apps
