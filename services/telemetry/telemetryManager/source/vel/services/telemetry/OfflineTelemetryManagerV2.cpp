#include <vel/services/telemetry/OfflineTelemetryManagerV2.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vel::services::telemetry {

namespace {

constexpr const char kBackgroundServiceName[] = "QuarnBackgroundService";
constexpr const char kTelemetryFolder[] = "Telemetry";

void dropOldest(std::deque<std::string>& records, size_t maximum) {
    while (records.size() > maximum) records.pop_front();
}

// The records hold user ids: a new file is made private before the first write, whose
// replacement keeps the mode. True when this call made it.
bool createPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

void OfflineTelemetryManagerV2::configure(const char* path, size_t pathLength, size_t maxEvents) {
    mPath.assign(path != nullptr ? path : "", path != nullptr ? pathLength : 0);
    mMaxEvents = maxEvents;
}

bool OfflineTelemetryManagerV2::load() {
    if (mPath.empty()) return false;
    auto read = vel::foundation::file::readFile(mPath, kMaxFileSize);
    if (read.isError()) {
        const auto& error = read.peekErrorUnchecked();
        using vel::foundation::file::ReadFileError;
        if (error.type != ReadFileError::FileDoesNotExist && error.type != ReadFileError::FileIsEmpty) {
            VEL_ASSERT_UNCONDITIONAL(Warning, "Event file could not read, type=[{}] code=[{}] attr=[{}]", error.type,
                                     error.errorCode, error.fileAttributes);
        }
        return true;
    }
    const std::vector<uint8_t> bytes = read.unwrapUnchecked();
    const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto records = mRecords.lock();
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find(kRecordSeparator, at);
        if (end == std::string_view::npos) end = content.size();
        records->emplace_back(content.substr(at, end - at));
        dropOldest(*records, mMaxEvents);
        at = end + 1;
    }
    return true;
}

void OfflineTelemetryManagerV2::addEvent(const char* data, size_t length) {
    const std::string_view record(data != nullptr ? data : "", data != nullptr ? length : 0);
    if (record.find(kRecordSeparator) != std::string_view::npos) {
        // It would come back split at the separator.
        VEL_ASSERT_UNCONDITIONAL(Warning, "Offline telemetry record holds the record separator, not stored");
        return;
    }
    {
        auto records = mRecords.lock();
        records->emplace_back(record);
        dropOldest(*records, mMaxEvents);
    }
    flush();
}

std::optional<std::string> OfflineTelemetryManagerV2::takeLatestEvent() {
    std::optional<std::string> taken;
    {
        auto records = mRecords.lock();
        if (!records->empty()) {
            taken = std::move(records->back());
            records->pop_back();
        }
    }
    if (taken) flush();
    return taken;
}

void OfflineTelemetryManagerV2::flush() {
    if (mPath.empty()) return;
    auto records = mRecords.lock();
    if (records->empty()) {
        (void)vel::foundation::file::removeFile(mPath);
        return;
    }
    std::string content;
    for (const std::string& record : *records) {
        content += record;
        content += kRecordSeparator;
    }
    const bool created = createPrivateFile(mPath);
    auto written = vel::foundation::file::writeFile(mPath, content);
    if (written.isError()) {
        // The replacement goes by rename, so the old file is still whole: it keeps the records
        // of the last good write instead of none.
        if (created) (void)vel::foundation::file::removeFile(mPath);
        const auto& error = written.peekErrorUnchecked();
        logFrom(vel::LogSeverity::WARN, "void vel::services::telemetry::OfflineTelemetryManagerV2::flush()",
                vel::expandFormatToStr("Could not save offline telem, type=[{}] code=[{}] attr=[{}]", error.type,
                                       error.errorCode, error.attr));
    }
}

size_t OfflineTelemetryManagerV2::size() { return mRecords.lock()->size(); }

vel::Result<std::string, std::string> getOfflineTelemetryFilePath(std::string_view appName, std::string_view endpoint) {
    const std::string fileName = vel::expandFormatToStr("{}{}_{}", appName, endpoint, "Telemetry");
    if (appName == kBackgroundServiceName) {
        return vel::PlatformUtils::getCommonAppPathVerbose(kTelemetryFolder, fileName.c_str(), true);
    }
    return vel::PlatformUtils::getOfflineCachePath(kTelemetryFolder, fileName);
}

}  // namespace vel::services::telemetry
