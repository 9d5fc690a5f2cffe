#include <vel/components/contentInstall/InstallQueue.h>

#include <vel/foundation/utilities/Json.h>

#include <fmt/format.h>

#include <utility>

namespace vel::components::contentInstall {

namespace {

constexpr const char* kSchemaVersion = "8";

}  // namespace

nlohmann::json toJson(const InstallQueue& queue) {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& group : queue.mGroups) groups.push_back(vel::domain::model::toJson(group));
    nlohmann::json complete = nlohmann::json::array();
    for (const auto& job : queue.mCompleteJobs) complete.push_back(vel::domain::model::toJson(job));

    nlohmann::json json = nlohmann::json::object();
    json["schema"] = {{"version", kSchemaVersion}};
    json["queue"] = std::move(groups);
    json["complete"] = std::move(complete);
    return json;
}

vel::Result<InstallQueue, std::string> fromJson(const nlohmann::json& json) {
    namespace fj = vel::foundation::json;
    using vel::domain::model::InstallQueueGroup;
    using vel::domain::model::InstallQueueJob;

    auto schema = fj::getObject(json, "schema");
    if (schema.isError()) return vel::makeError(schema.unwrapErrorUnchecked());
    auto version = fj::getString(schema.peekUnchecked(), "version");
    if (version.isError()) return vel::makeError(version.unwrapErrorUnchecked());
    const std::string stored = version.peekUnchecked().get<std::string>();
    if (stored != kSchemaVersion) {
        return vel::makeError(fmt::format(" found version [{}] expected [{}]", stored, kSchemaVersion));
    }
    auto groups = fj::getArray(json, "queue");
    if (groups.isError()) return vel::makeError(groups.unwrapErrorUnchecked());
    auto complete = fj::getArray(json, "complete");
    if (complete.isError()) return vel::makeError(complete.unwrapErrorUnchecked());

    // Built aside, so a failure hands back no part of a queue.
    InstallQueue queue;
    for (const auto& element : groups.peekUnchecked()) {
        auto object = fj::expectObject(element);
        if (object.isError()) return vel::makeError(object.unwrapErrorUnchecked());
        auto group = vel::domain::model::fromJson<InstallQueueGroup>(object.peekUnchecked());
        if (group.isError()) return vel::makeError(group.unwrapErrorUnchecked());
        InstallQueueGroup read = group.unwrapUnchecked();
        if (!read.jobs.empty()) queue.mGroups.push_back(std::move(read));
    }
    for (const auto& element : complete.peekUnchecked()) {
        auto object = fj::expectObject(element);
        if (object.isError()) return vel::makeError(object.unwrapErrorUnchecked());
        auto job = vel::domain::model::fromJson<InstallQueueJob>(object.peekUnchecked());
        if (job.isError()) return vel::makeError(job.unwrapErrorUnchecked());
        queue.mCompleteJobs.push_back(job.unwrapUnchecked());
    }
    queue.mModified = true;
    return vel::makeOk(std::move(queue));
}

}  // namespace vel::components::contentInstall
