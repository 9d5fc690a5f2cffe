#include <vel/services/telemetry/RattPayload.h>

#include <vel/apps/InternalUser.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <fmt/format.h>

#include <utility>

namespace vel::services::telemetry {

namespace {

using nlohmann::json;
using vel::foundation::TelemetryEvent;

void booleansToIntegers(json& value) {
    if (value.is_boolean()) {
        value = value.get<bool>() ? 1 : 0;
    } else if (value.is_object() || value.is_array()) {
        for (auto& element : value) booleansToIntegers(element);
    }
}

vel::services::HttpRequest completeRequest(vel::services::HttpRequest request, const std::string& url,
                                           std::string body) {
    request.method = vel::services::HttpRequestMethod::POST;
    request.url = url;
    request.body = std::move(body);
    request.timeout = kRattRequestTimeout;
    request.featureArea = vel::domain::model::FeatureArea{kRattFeatureArea};
    return request;
}

}  // namespace

void RattParams::setParam(int index, std::string_view text) {
    if (index < 0 || index >= kRattParamCount) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to set a param out of range [{}]", index);
        return;
    }
    mValues[static_cast<size_t>(index)] = std::string(text);
}

std::string RattParams::getParam(int index) const {
    if (index < 0 || index >= kRattParamCount) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to get a param out of range [{}]", index);
        return {};
    }
    return mValues[static_cast<size_t>(index)];
}

json buildRattSharedHeader(const RattParams& params) {
    json shared = json::object();
    const auto put = [&](const char* name, RattParam param) { shared[name] = params.getParam(param); };
    put("app", RattParam::App);
    put("arch", RattParam::Arch);
    put("exe", RattParam::Exe);
    put("state", RattParam::State);
    shared["build"] = "opt";
    put("environment", RattParam::Environment);
    put("fullvers", RattParam::FullVers);
    put("vers", RattParam::Vers);
    put("vers_rev", RattParam::VersRev);
    put("machash", RattParam::MacHash);
    put("vers_spa", RattParam::VersSpa);
    put("os", RattParam::Os);
    put("correlation", RattParam::Correlation);
    put("session", RattParam::Session);
    put("osthash", RattParam::OstHash);
    put("subs", RattParam::Subs);
    put("subl", RattParam::Subl);
    put("user_id", RattParam::UserId);
    put("lang", RattParam::Lang);
    put("cntry", RattParam::Cntry);
    shared["param"] = json{{"update_bucket", params.getParam(RattParam::UpdateBucket)}};
    put("app_mode", RattParam::AppMode);
    if (const std::string zone = params.getParam(RattParam::Timezone); !zone.empty()) shared["timezone"] = zone;
    if (const auto features = vel::config::configuredValue<std::string>("features", ""); !features.empty())
        shared["features"] = features;
    shared["feature_count"] = vel::config::configuredValue<uint64_t>("feature_count", 0);
    const bool internal = vel::apps::isInternalUser();
    shared["is_internal"] = internal ? 1 : 0;
    if (internal) {
        shared["is_retail_override"] = 1;
        shared["multiple_instances"] = vel::config::configuredValue<bool>("app.multipleInstances", false) ? 1 : 0;
    }
    return shared;
}

vel::Result<json, std::string> applySharedState(const json& shared, const TelemetryEvent& event) {
    const auto parts = vel::foundation::split(event.getTaxonomy(), '.');
    if (parts.size() != 3) return vel::makeError(fmt::format("Malformed event taxonomy [{}]", event.getTaxonomy()));
    json object = shared;
    object["m"] = parts[0];
    object["g"] = parts[1];
    object["s"] = parts[2];
    json& param = object["param"];
    param.merge_patch(event.getParams());
    booleansToIntegers(param);
    object["app_uptime"] = event.appUptime;
    object["sys_uptime"] = event.systemUptime;
    object["time_since_resume"] = event.timeSinceSystemResume;
    if (event.offline) {
        object["offline"] = true;
        object["offlineI"] = 1;
    }
    if (param.is_object()) {
        param["ts_event"] = formatTelemetryTimestamp(
                vel::SystemTimePoint(std::chrono::duration_cast<vel::SystemTimePoint::duration>(
                        std::chrono::microseconds(event.timestamp))));
    }
    if (event.throttleCount != 0) object["throttle"] = event.throttleCount;
    if (event.disableCulling || event.weight > 1.0f) object["weight"] = static_cast<double>(event.weight);
    return vel::makeOk(std::move(object));
}

vel::services::HttpRequest makeRattRequest(const std::string& url, const RattParams& params, std::string body) {
    vel::services::HttpRequest request;
    const std::pair<const char*, std::string> headers[] = {
            {"Content-Type", "application/json"},
            {"x-ambrel-client-version", params.getParam(RattParam::Vers)},
            {"OsVersion", params.getParam(RattParam::OsVersion)},
            {"x-ambrel-client-platform", kRattClientPlatform},
    };
    for (const auto& [name, value] : headers) {
        if (!request.headers.contains(name)) request.headers.set(name, value);
    }
    return completeRequest(std::move(request), url, std::move(body));
}

vel::Result<std::string, std::string> makeOfflineDocument(const OfflineSet& set) {
    json headers = json::object();
    for (const auto& [name, value] : set.headers) headers[name] = value;
    json events = json::array();
    for (const auto& event : set.events) events.push_back(vel::foundation::toJson(event));
    return vel::foundation::json::serialize(json{{"headers", headers}, {"shared", set.shared}, {"events", events}});
}

std::optional<json> deserialize(std::string_view text) {
    auto parsed = vel::foundation::json::parseObject(std::string(text));
    if (parsed.isError()) {
        logFrom(vel::LogSeverity::ERROR,
                "std::optional<nlohmann::json> vel::services::telemetry::deserialize(std::string_view)",
                fmt::format("Could not deserialize json, error=[{}] data=[{}]", parsed.peekErrorUnchecked(), text));
        return std::nullopt;
    }
    return parsed.unwrapUnchecked();
}

std::optional<vel::services::HttpRequest> readOfflineDocument(std::string_view text, const std::string& url) {
    namespace j = vel::foundation::json;
    const auto document = deserialize(text);
    if (!document) return std::nullopt;
    auto headers = j::getObject(*document, "headers");
    if (headers.isError()) {
        VEL_LOG(ERROR, "{}", headers.peekErrorUnchecked());
        return std::nullopt;
    }
    auto shared = j::getObject(*document, "shared");
    if (shared.isError()) {
        VEL_LOG(ERROR, "{}", shared.peekErrorUnchecked());
        return std::nullopt;
    }
    auto events = j::getArray(*document, "events");
    if (events.isError()) {
        VEL_LOG(ERROR, "{}", events.peekErrorUnchecked());
        return std::nullopt;
    }
    vel::services::HttpRequest request;
    for (const auto& [name, value] : headers.peekUnchecked().items()) {
        auto textValue = j::expectString(value);
        if (textValue.isError()) {
            VEL_LOG(ERROR, "{}", textValue.peekErrorUnchecked());
            return std::nullopt;
        }
        request.headers.set(name, textValue.peekUnchecked().get<std::string>());
    }
    json body = json::array();
    for (const auto& element : events.peekUnchecked()) {
        auto event = vel::foundation::fromJson(element);
        if (event.isError()) {
            VEL_LOG(ERROR, "A telemetry event could not deserialize err=[{}]", event.peekErrorUnchecked());
            continue;
        }
        auto object = applySharedState(shared.peekUnchecked(), event.peekUnchecked());
        if (object.isError()) {
            VEL_LOG(ERROR, "A telemetry failed to apply shared states err=[{}]", object.peekErrorUnchecked());
            continue;
        }
        body.push_back(object.unwrapUnchecked());
    }
    if (body.empty()) return std::nullopt;
    auto serialized = j::serialize(body);
    if (serialized.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "Failed to serialize offline telemetry, error=[{}]",
                                 serialized.peekErrorUnchecked());
        return std::nullopt;
    }
    return completeRequest(std::move(request), url, serialized.unwrapUnchecked());
}

}  // namespace vel::services::telemetry
