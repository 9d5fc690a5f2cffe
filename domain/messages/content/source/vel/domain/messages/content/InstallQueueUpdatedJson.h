#pragma once

// The install-queue update as a plain JSON document, apart from its wire form: {"queue": the
// groups' objects, "complete": the finished jobs' objects}, each written and read by the install
// job records' own JSON form.

#include <vel/domain/messages/content/UpdateNotifications.h>
#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <string>

namespace vel::domain::messages::content {

nlohmann::json toJson(const InstallQueueUpdated& update);

// "queue" first, then "complete"; the first error ends the conversion with its text unchanged.
vel::Result<InstallQueueUpdated, std::string> fromJson(const nlohmann::json& document);

}  // namespace vel::domain::messages::content
