/*
 * Converts an install-queue update to a JSON document and back, leaving each group and job to the
 * model's own toJson and fromJson. Reading runs both lists through one template helper and stops
 * at the first error, so a caller gets either a complete update or an error text.
 */
#include <vel/domain/messages/content/InstallQueueUpdatedJson.h>

#include <vel/domain/model/installJobs/InstallQueueJob.h>
#include <vel/foundation/utilities/Json.h>

#include <utility>

namespace vel::domain::messages::content {

namespace {

// Reads every element of the array member key as an object of T into out; the first error's text.
template <class T>
vel::Result<void, std::string> readElements(const nlohmann::json& document, const char* key, std::vector<T>& out) {
    // Each Unchecked accessor below is reached only after isError has ruled out the other state;
    // keep that order when adding a step.
    auto array = foundation::json::getArray(document, key);
    if (array.isError()) return vel::makeError(array.unwrapErrorUnchecked());
    for (const auto& element : array.peekUnchecked()) {
        auto object = foundation::json::expectObject(element);
        if (object.isError()) return vel::makeError(object.unwrapErrorUnchecked());
        auto record = model::fromJson<T>(object.peekUnchecked());
        if (record.isError()) return vel::makeError(record.unwrapErrorUnchecked());
        // Elements read before a failing one stay in out. fromJson drops its half-filled update on
        // error, so they don't reach its caller.
        out.push_back(record.unwrapUnchecked());
    }
    return vel::makeOk();
}

}  // namespace

nlohmann::json toJson(const InstallQueueUpdated& update) {
    // Starting from array() makes an empty list come out as [] rather than null, which matters
    // because readElements asks for an array.
    nlohmann::json queue = nlohmann::json::array();
    for (const auto& group : update.queue) queue.push_back(model::toJson(group));
    nlohmann::json complete = nlohmann::json::array();
    for (const auto& job : update.complete) complete.push_back(model::toJson(job));
    nlohmann::json document = nlohmann::json::object();
    document["queue"] = std::move(queue);
    document["complete"] = std::move(complete);
    return document;
}

vel::Result<InstallQueueUpdated, std::string> fromJson(const nlohmann::json& document) {
    InstallQueueUpdated update;
    if (auto read = readElements(document, "queue", update.queue); read.isError()) {
        return vel::makeError(read.unwrapErrorUnchecked());
    }
    if (auto read = readElements(document, "complete", update.complete); read.isError()) {
        return vel::makeError(read.unwrapErrorUnchecked());
    }
    return vel::makeOk(std::move(update));
}

}  // namespace vel::domain::messages::content
