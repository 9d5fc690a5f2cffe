#pragma once

// One unit of work of the install queue, the jobs made for one request as a group, and the
// statuses and pause reasons of a job with their names. Plain values; the name tables are
// constant, so the conversions may run on any thread.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/domain/model/installJobs/InstallQueueRequest.h>
#include <vel/domain/model/installJobs/JsonForm.h>
#include <vel/domain/model/installJobs/VolumeInfo.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vel::domain::model {

// The text of a UUID, lower-case 8-4-4-4-12; all zeros until one is given. Kept as given.
class Uuid {
public:
    static constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

    Uuid() = default;
    explicit Uuid(std::string text) : mText(std::move(text)) {}

    const std::string& get() const noexcept { return mText; }

    bool operator==(const Uuid&) const = default;

private:
    std::string mText = kNil;
};

enum class JobStatus : int32_t {
    NotStarted = 0,
    Pending = 1,
    Started = 2,
    Paused = 3,
    Finished = 4,
    Canceling = 5,
};

enum class PauseReason : int32_t {
    Unknown = 0,
    Manual = 1,
    Logout = 2,
    Shutdown = 3,
    Offline = 4,
    NextDisk = 5,
    Unauthenticated = 6,
    Error = 7,
    WrongDisk = 8,
    TokenExpired = 9,
    GameLaunch = 10,
};

// A value outside its table is reported (fatal) and gives "***enum-string-undefined***".
std::string getString(JobStatus status);
std::string getString(PauseReason reason);

struct InstallQueueCatalogData {
    SoftwareId softwareId;
    Slug slug;
    std::unordered_set<MasterTitleId> masterTitleIds;
    Slug baseGameSlug;
    bool isBaseGame = false;

    bool operator==(const InstallQueueCatalogData&) const = default;
};

struct InstallQueueJob {
    Uuid id;
    JobStatus previousStatus = JobStatus::NotStarted;  // before the latest change
    JobStatus status = JobStatus::NotStarted;
    InstallMetrics metrics;
    uint64_t requestedTimeUtc = 0;  // seconds since the epoch
    uint64_t finishedTimeUtc = 0;   // 0 until finished
    OfferId offerId;
    ModifyType modifyType = ModifyType::Install;
    PauseReason pauseReason = PauseReason::Unknown;
    uint32_t currentDiskNo = 0;
    uint32_t expectingDiskNo = 0;  // 0: waits for none
    bool isInPlaceUpdate = false;
    bool isKvp = false;
    InstallQueueRequest request;
    std::optional<InstallQueueCatalogData> catalogData;
    std::optional<VolumeInfo> volumeInfo;

    // Empty without catalog data.
    SoftwareId getSoftwareId() const;
    // The catalog's slug when there is catalog data, else the request's.
    Slug getSlug() const;
    ownership::RequestData getRequestData() const;
    std::string getTrigger() const;
    bool isAutoUpdate() const;

    bool operator==(const InstallQueueJob&) const = default;
};

struct InstallQueueGroup {
    std::vector<InstallQueueJob> jobs;  // queue order

    bool operator==(const InstallQueueGroup&) const = default;
};

// "masterTitleIds" sorted, so equal sets give equal texts.
nlohmann::json toJson(const InstallQueueCatalogData& data);
// The optional parts only when present.
nlohmann::json toJson(const InstallQueueJob& job);
nlohmann::json toJson(const InstallQueueGroup& group);

template <>
vel::Result<InstallQueueCatalogData, std::string> fromJson<InstallQueueCatalogData>(const nlohmann::json& json);
template <>
vel::Result<InstallQueueJob, std::string> fromJson<InstallQueueJob>(const nlohmann::json& json);
template <>
vel::Result<InstallQueueGroup, std::string> fromJson<InstallQueueGroup>(const nlohmann::json& json);

}  // namespace vel::domain::model

namespace vel::domain::model::content {
// Names ignoring ASCII case; "invalid name lookup value: <text>" otherwise.
template <>
vel::Result<JobStatus, std::string> fromString<JobStatus>(std::string_view text);
template <>
vel::Result<PauseReason, std::string> fromString<PauseReason>(std::string_view text);
}  // namespace vel::domain::model::content

namespace vel::domain::model {
using content::fromString;
}  // namespace vel::domain::model
