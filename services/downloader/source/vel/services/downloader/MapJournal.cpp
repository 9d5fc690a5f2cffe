#include <vel/services/downloader/MapJournal.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/SyncFolder.h>

#include <quarn/io/FileStream.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string_view>

namespace vel::services::downloader {

namespace {

using Quarn::IO::FileStream;

constexpr std::string_view kVersion = "V3L$01M";
// A save writes here first, beside the journal.
constexpr std::string_view kTempSuffix = ".tmp";

DownloadError journalError(const char* format, const std::string& path, int error) {
    return makeDownloadError(DownloadErrorCode::JournalError, fmt::format(fmt::runtime(format), path), {}, error);
}

// Integers as they are, unsigned ones wrapped, floating ones truncated; a floating value no
// i64 can hold is skipped like any other non-number.
std::optional<int64_t> toInteger(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<int64_t>();
    }
    if (value.is_number_unsigned()) {
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
            return static_cast<int64_t>(number);
        }
    }
    return std::nullopt;
}

void removeFile(const std::string& path) { (void)fs::remove(fs::Path(std::filesystem::path(path))); }

}  // namespace

const char* toString(MapJournalName name) {
    switch (name) {
    case MapJournalName::IPSrcCpyS: return "IPSrcCpyS";
    case MapJournalName::IPSrcCpyJ: return "IPSrcCpyJ";
    case MapJournalName::UMD: return "UMD";
    case MapJournalName::TgtCpyS: return "TgtCpyS";
    case MapJournalName::TgtCpyJ: return "TgtCpyJ";
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown MapJournalName: {}", static_cast<uint32_t>(name));
    return "Unknown";
}

MapJournal::MapJournal(const Params& params)
    : mPath(journalFilePath(params.folder, toString(params.name))), mFolder(params.folder), mName(params.name) {
    mData.max_load_factor(1.0f);
}

Result<void, std::string> MapJournal::load() {
    FileStream stream(mPath.c_str());
    if (!stream.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenAlways, 0, FileStream::kUsageHintNoFollow)) {
        return makeError(
                fmt::format("Could not open file map session file [{}], error [{}]", mPath, stream.GetState()));
    }
    if (!stream.SetPosition(0)) {
        return makeError(fmt::format("failed to set read position to 0 for MapJournal [{}]", mPath));
    }
    const uint64_t size = stream.GetSize();
    if (size == 0) {
        return makeOk();
    }
    std::string text;
    if (size != Quarn::IO::kSizeError) {
        text.resize(static_cast<size_t>(size));
    }
    size_t got = 0;
    while (got < text.size()) {
        const uint64_t n = stream.Read(text.data() + got, text.size() - got);
        if (n == 0 || n == Quarn::IO::kSizeError) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (text.empty() || got != text.size()) {
        return makeError(fmt::format("failed to read from MapJournal [{}]", mPath));
    }

    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    const auto version = document.is_object() ? document.find("version") : document.end();
    if (!document.is_object() || version == document.end() || !version->is_string()) {
        return makeError(fmt::format("failed to parse version from MapJournal [{}]", mPath));
    }
    if (version->get_ref<const std::string&>() != kVersion) {
        return makeError(fmt::format("invalid version from MapJournal [{}]", mPath));
    }
    const auto data = document.find("data");
    if (data == document.end() || !data->is_object()) {
        return makeError(fmt::format("failed to parse data from MapJournal [{}]", mPath));
    }
    std::unordered_map<std::string, int64_t> loaded;
    loaded.max_load_factor(1.0f);
    for (const auto& [key, value] : data->items()) {
        if (const std::optional<int64_t> number = toInteger(value)) {
            loaded.emplace(key, *number);
        }
    }
    std::lock_guard lock(mMutex);
    mData = std::move(loaded);
    return makeOk();
}

Result<void, DownloadError> MapJournal::save() {
    nlohmann::json data = nlohmann::json::object();
    {
        std::lock_guard lock(mMutex);
        for (const auto& [key, value] : mData) {
            data[key] = value;
        }
    }
    // nlohmann's objects keep their keys sorted byte-wise.
    nlohmann::json document = nlohmann::json::object();
    document["version"] = kVersion;
    document["data"] = std::move(data);
    const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    const std::string tempPath = mPath + std::string(kTempSuffix);
    Result<void, DownloadError> written = [&]() -> Result<void, DownloadError> {
        FileStream stream(tempPath.c_str());
        if (!stream.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways, 0,
                         FileStream::kUsageHintNoFollow)) {
            const int error = errno;
            return makeError(makeDownloadError(
                    DownloadErrorCode::JournalError,
                    fmt::format("Could not open file map session file [{}], error [{}]", mPath, stream.GetState()), {},
                    error));
        }
        if (!stream.Write(text.data(), text.size())) {
            return makeError(journalError("failed to write to MapJournal [{}]", mPath, errno));
        }
        if (!stream.Flush()) {
            return makeError(journalError("failed to flush MapJournal [{}]", mPath, errno));
        }
        return makeOk();
    }();
    if (written.isError()) {
        removeFile(tempPath);
        return written;
    }
    auto renamed = fs::rename(fs::Path(std::filesystem::path(tempPath)), fs::Path(std::filesystem::path(mPath)));
    if (renamed.isError()) {
        const int error = renamed.peekErrorUnchecked();
        removeFile(tempPath);
        return makeError(journalError("failed to move the new MapJournal into place [{}]", mPath, error));
    }
    // The rename itself is only durable once the folder is.
    const std::string folder = fs::parentPath(mPath);
    if (const int error = syncFolder(folder.empty() ? "." : folder); error != 0) {
        return makeError(journalError("failed to flush the folder of MapJournal [{}]", mPath, error));
    }
    return makeOk();
}

std::optional<int64_t> MapJournal::getLocked(const std::string& key) const {
    std::lock_guard lock(mMutex);
    return get(key);
}

std::optional<int64_t> MapJournal::get(const std::string& key) const {
    const auto found = mData.find(key);
    return found == mData.end() ? std::nullopt : std::optional<int64_t>(found->second);
}

void MapJournal::setLocked(const std::string& key, int64_t value) {
    std::lock_guard lock(mMutex);
    mData[key] = value;
}

void MapJournal::eraseLocked(const std::string& key) {
    std::lock_guard lock(mMutex);
    mData.erase(key);
}

void MapJournal::update(std::initializer_list<std::pair<std::string, std::optional<int64_t>>> changes) {
    for (const auto& [key, value] : changes) {
        if (value) {
            mData[key] = *value;
        } else {
            mData.erase(key);
        }
    }
}

}  // namespace vel::services::downloader
