/*
 * Turns install queue jobs, their groups and their catalog data into JSON and back, and job
 * statuses and pause reasons into names and back. One table per enum serves both directions, so
 * the name written is the name looked up on reading. A record is read into a local value through a
 * MemberReader, which keeps the first error and yields nothing for the strict reads after it. The
 * error is tested once more at the end, so a half-filled record is dropped and not returned.
 * Nested records hand their own result to the reader's take, and their error ends the outer read
 * too.
 */
#include <vel/domain/model/installJobs/InstallQueueJob.h>
#include <vel/domain/model/installJobs/MemberReader.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vel::domain::model {
namespace {

using detail::MemberReader;

// The size N must match the number of entries. Too small a number does not compile; too large a
// one does, and fills the rest with entries of value 0 and a null name, which valueIn would then
// hand to equalsIgnoreCase.
template <class Enum, size_t N>
using NameTable = std::array<std::pair<Enum, const char*>, N>;

// These names are what JSON holds for a status, so renaming one makes jobs written earlier
// unreadable. A new status needs an entry here, or getString reports it as fatal.
constexpr NameTable<JobStatus, 6> kJobStatuses = {{{JobStatus::NotStarted, "NotStarted"},
                                                   {JobStatus::Pending, "Pending"},
                                                   {JobStatus::Started, "Started"},
                                                   {JobStatus::Paused, "Paused"},
                                                   {JobStatus::Finished, "Finished"},
                                                   {JobStatus::Canceling, "Canceling"}}};

// Unknown is an ordinary entry, needed because it is the default reason of a job. It does not
// stand in for names that are not in the table; those are refused on reading.
constexpr NameTable<PauseReason, 11> kPauseReasons = {{{PauseReason::Unknown, "Unknown"},
                                                       {PauseReason::Manual, "Manual"},
                                                       {PauseReason::Logout, "Logout"},
                                                       {PauseReason::Shutdown, "Shutdown"},
                                                       {PauseReason::Offline, "Offline"},
                                                       {PauseReason::NextDisk, "NextDisk"},
                                                       {PauseReason::Unauthenticated, "Unauthenticated"},
                                                       {PauseReason::Error, "Error"},
                                                       {PauseReason::WrongDisk, "WrongDisk"},
                                                       {PauseReason::TokenExpired, "TokenExpired"},
                                                       {PauseReason::GameLaunch, "GameLaunch"}}};

// Null when the value has no entry, for example a JobStatus cast from 9. The pointers lead to
// string literals, so a found name stays valid for the whole run.
template <class Enum, size_t N>
const char* nameIn(const NameTable<Enum, N>& table, Enum value) {
    for (const auto& [entry, name] : table) {
        if (entry == value) return name;
    }
    return nullptr;
}

template <class Enum, size_t N>
vel::Result<Enum, std::string> valueIn(const NameTable<Enum, N>& table, std::string_view text) {
    // The names of one table differ even ignoring case, so the first match is the only one.
    for (const auto& [entry, name] : table) {
        if (foundation::equalsIgnoreCase(name, text)) return vel::makeOk(entry);
    }
    return vel::makeError(fmt::format("invalid name lookup value: {}", text));
}

// A name read from the member, then converted; either failure ends the read.
template <class Enum>
std::optional<Enum> readName(MemberReader& reader, const std::optional<std::string>& name) {
    // No name means that the reader has already noted why, so no second error is made here.
    if (!name) return std::nullopt;
    // The header declares the fromString specialisations for both enums of this file, which lets
    // this template call them although their bodies come last.
    return reader.take(fromString<Enum>(*name));
}

}  // namespace

std::string getString(JobStatus status) {
    if (const char* name = nameIn(kJobStatuses, status)) return name;
    VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid name lookup value: {}", static_cast<int32_t>(status));
    // This text is in neither table, so a record written with it is refused when it is read back.
    return content::kEnumStringUndefined;
}

std::string getString(PauseReason reason) {
    if (const char* name = nameIn(kPauseReasons, reason)) return name;
    VEL_ASSERT_UNCONDITIONAL(Fatal, "invalid name lookup value: {}", static_cast<int32_t>(reason));
    return content::kEnumStringUndefined;
}

SoftwareId InstallQueueJob::getSoftwareId() const { return catalogData ? catalogData->softwareId : SoftwareId(); }

// Presence of the catalog data alone decides: an empty slug in it still wins over the request's
// slug.
Slug InstallQueueJob::getSlug() const { return catalogData ? catalogData->slug : request.getSlug(); }

ownership::RequestData InstallQueueJob::getRequestData() const { return request.getRequestData(); }

std::string InstallQueueJob::getTrigger() const { return request.getTrigger(); }

bool InstallQueueJob::isAutoUpdate() const { return request.isAutoUpdate(); }

nlohmann::json toJson(const InstallQueueCatalogData& data) {
    // The set has no order of its own, so its ids are copied out as strings and sorted as text:
    // "3" and "20" come out as "20", "3".
    std::vector<std::string> masterTitleIds;
    masterTitleIds.reserve(data.masterTitleIds.size());
    for (const auto& id : data.masterTitleIds) masterTitleIds.push_back(id.get());
    std::sort(masterTitleIds.begin(), masterTitleIds.end());

    nlohmann::json json = nlohmann::json::object();
    json["softwareId"] = data.softwareId.get();
    json["slug"] = data.slug.get();
    json["masterTitleIds"] = masterTitleIds;
    json["baseGameSlug"] = data.baseGameSlug.get();
    json["isBaseGame"] = data.isBaseGame;
    return json;
}

nlohmann::json toJson(const InstallQueueJob& job) {
    nlohmann::json json = nlohmann::json::object();
    json["id"] = job.id.get();
    // Enums are written by name, so their numbers do not matter to stored jobs.
    json["previousStatus"] = getString(job.previousStatus);
    json["status"] = getString(job.status);
    json["metrics"] = toJson(job.metrics);
    json["requestedTimeUtc"] = job.requestedTimeUtc;
    json["finishedTimeUtc"] = job.finishedTimeUtc;
    json["offerId"] = job.offerId.get();
    json["modifyType"] = getString(job.modifyType);
    json["pauseReason"] = getString(job.pauseReason);
    json["currentDiskNo"] = job.currentDiskNo;
    json["expectingDiskNo"] = job.expectingDiskNo;
    json["request"] = toJson(job.request);
    json["isInPlaceUpdate"] = job.isInPlaceUpdate;
    json["isKvp"] = job.isKvp;
    // An absent part leaves its key out instead of writing null, because the reader takes a key
    // that is there, whatever its value, as a part it must read.
    if (job.catalogData) json["catalogData"] = toJson(*job.catalogData);
    if (job.volumeInfo) json["volumeInfo"] = toJson(*job.volumeInfo);
    return json;
}

nlohmann::json toJson(const InstallQueueGroup& group) {
    // Starts as an array so that a group without jobs gives an empty list; a default json value
    // would stay null.
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : group.jobs) jobs.push_back(toJson(job));
    nlohmann::json json = nlohmann::json::object();
    json["jobs"] = std::move(jobs);
    return json;
}

// Only the two slugs may be missing; the other members are required.
template <>
vel::Result<InstallQueueCatalogData, std::string> fromJson<InstallQueueCatalogData>(const nlohmann::json& json) {
    MemberReader reader(json);
    InstallQueueCatalogData data;
    if (auto text = reader.string("softwareId")) data.softwareId = SoftwareId(std::move(*text));
    // The key is looked for first because reader.string takes a missing member as a failure. A
    // missing slug keeps its default, while one that is there but is no string ends the read.
    if (!reader.failed() && reader.has("slug")) {
        if (auto text = reader.string("slug")) data.slug = Slug(std::move(*text));
    }
    if (!reader.failed() && reader.has("baseGameSlug")) {
        if (auto text = reader.string("baseGameSlug")) data.baseGameSlug = Slug(std::move(*text));
    }
    if (auto ids = reader.array("masterTitleIds")) {
        for (const auto& element : *ids) {
            auto text = reader.take(foundation::json::expectString(element));
            // Leaves only the loop. The reader holds the error, so the flag below is not read and
            // the record is refused because of this one element.
            if (!text) break;
            // Equal ids collapse in the set: "a", "a", "b" gives two entries.
            data.masterTitleIds.emplace(text->get<std::string>());
        }
    }
    if (auto flag = reader.boolean("isBaseGame")) data.isBaseGame = *flag;
    if (reader.failed()) return vel::makeError(reader.takeError());
    return vel::makeOk(std::move(data));
}

// Members that may be missing are previousStatus, finishedTimeUtc, the two flags near the end,
// catalogData and volumeInfo. Lack of any other member refuses the job.
template <>
vel::Result<InstallQueueJob, std::string> fromJson<InstallQueueJob>(const nlohmann::json& json) {
    MemberReader reader(json);
    InstallQueueJob job;
    if (auto text = reader.string("id")) job.id = Uuid(std::move(*text));
    // stringOr answers even after a failure, so this test is what stops the step once the id could
    // not be read.
    if (!reader.failed()) {
        // The fallback goes through the same table as a stored name. A missing previousStatus
        // gives NotStarted, but a string outside the table, such as "Done", still refuses the job.
        const std::string name = reader.stringOr("previousStatus", getString(JobStatus::NotStarted));
        if (auto status = readName<JobStatus>(reader, name)) job.previousStatus = *status;
    }
    if (auto status = readName<JobStatus>(reader, reader.string("status"))) job.status = *status;
    if (auto metrics = reader.object("metrics")) {
        if (auto read = reader.take(fromJson<InstallMetrics>(*metrics))) job.metrics = std::move(*read);
    }
    if (auto time = reader.integer<uint64_t>("requestedTimeUtc")) job.requestedTimeUtc = *time;
    job.finishedTimeUtc = reader.integerOr<uint64_t>("finishedTimeUtc", 0);
    if (auto text = reader.string("offerId")) job.offerId = OfferId(std::move(*text));
    if (auto type = readName<ModifyType>(reader, reader.string("modifyType"))) job.modifyType = *type;
    if (auto reason = readName<PauseReason>(reader, reader.string("pauseReason"))) job.pauseReason = *reason;
    if (auto disk = reader.integer<uint32_t>("currentDiskNo")) job.currentDiskNo = *disk;
    if (auto disk = reader.integer<uint32_t>("expectingDiskNo")) job.expectingDiskNo = *disk;
    // A job without a request is refused: "failed to find [request]".
    if (auto request = reader.value("request")) {
        if (auto read = reader.take(fromJson<InstallQueueRequest>(*request))) job.request = std::move(*read);
    }
    // These two flags cannot fail the read: a value that is missing or not accepted as a boolean
    // gives false.
    job.isInPlaceUpdate = reader.booleanOr("isInPlaceUpdate", false);
    job.isKvp = reader.booleanOr("isKvp", false);
    if (!reader.failed() && reader.has("catalogData")) {
        if (auto data = reader.object("catalogData")) {
            // take gives an empty optional on failure, which would look like a job without catalog
            // data; the test at the end keeps such a job from being returned.
            job.catalogData = reader.take(fromJson<InstallQueueCatalogData>(*data));
        }
    }
    if (!reader.failed() && reader.has("volumeInfo")) {
        if (auto volume = reader.value("volumeInfo")) job.volumeInfo = reader.take(fromJson<VolumeInfo>(*volume));
    }
    if (reader.failed()) return vel::makeError(reader.takeError());
    return vel::makeOk(std::move(job));
}

// All or nothing: one unreadable job refuses the whole group, including the jobs already read. The
// order of the array becomes the order of the queue.
template <>
vel::Result<InstallQueueGroup, std::string> fromJson<InstallQueueGroup>(const nlohmann::json& json) {
    MemberReader reader(json);
    InstallQueueGroup group;
    if (auto jobs = reader.array("jobs")) {
        for (const auto& element : *jobs) {
            // The form is checked before the job is read, so an element that is no object is
            // reported as such and not as a job lacking its id.
            auto object = reader.take(foundation::json::expectObject(element));
            if (!object) break;
            auto job = reader.take(fromJson<InstallQueueJob>(*object));
            if (!job) break;
            group.jobs.push_back(std::move(*job));
        }
    }
    if (reader.failed()) return vel::makeError(reader.takeError());
    return vel::makeOk(std::move(group));
}

}  // namespace vel::domain::model

namespace vel::domain::model::content {

// A specialisation has to belong to the namespace of its template, hence this second block; the
// using declaration in the header makes the name reachable from the model namespace.
template <>
vel::Result<JobStatus, std::string> fromString<JobStatus>(std::string_view text) {
    return valueIn(kJobStatuses, text);
}

template <>
vel::Result<PauseReason, std::string> fromString<PauseReason>(std::string_view text) {
    return valueIn(kPauseReasons, text);
}

}  // namespace vel::domain::model::content
