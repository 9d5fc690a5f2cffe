#include <vel/apps/protocol/PreservedLaunchRequest.h>

#include <vel/apps/protocol/ProtocolParser.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messages/application/ExternalActionType.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vel::apps {

namespace {

using domain::messages::application::ExternalAction;
using domain::messages::application::ExternalActionType;
using domain::model::AnyCatalogId;
using domain::model::ownership::PlatformType;
using services::localStorage::UserDataStorageResult;
using Json = nlohmann::json;

constexpr const char kCategory[] = "PLR";
constexpr const char kFileName[] = "PLR";
constexpr const char kSchema[] = "1.6";
constexpr std::chrono::microseconds kValidity{3'600'000'000};
constexpr int32_t kMaxExternalType = static_cast<int32_t>(domain::model::content::ExternalType::LunaVaultGame);
constexpr uint32_t kMaxPlatform = static_cast<uint32_t>(PlatformType::Luna);
constexpr uint32_t kSteam = static_cast<uint32_t>(PlatformType::Steam);
constexpr uint32_t kEpic = static_cast<uint32_t>(PlatformType::Epic);

// Members left out of the logged record.
constexpr std::string_view kSecretMembers[] = {"authCode", "idToken", "platformToken", "cookieToInject"};
// Query keys of the launch URLs that carry credentials.
constexpr std::string_view kSecretQueryKeys[] = {"authCode", "AUTH_PASSWORD", "platformToken"};

const config::ConfigSystem* configStore() {
    return foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
}

std::string setting(const std::string& key, const std::string& defaultValue) {
    const auto* store = configStore();
    return store != nullptr ? store->get<std::string>(key, defaultValue) : defaultValue;
}

int64_t nowSeconds() {
    if (const auto* clock = foundation::utils::Singleton<IClock>::getMutableUnchecked()) return clock->nowSeconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

std::string nowText() { return foundation::getDateTime(nowSeconds(), false, foundation::kDateTimeFormatNoZone); }

// The environment names one folder: it must not climb out of PLR/ or reach into another.
bool isPlainComponent(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string platformText(uint32_t platform) {
    if (platform > kMaxPlatform) return "NULL";
    return domain::model::ownership::toString(static_cast<PlatformType>(platform));
}

std::string externalTypeText(int32_t type) {
    if (type < 0 || type > kMaxExternalType) return "UNKNOWN";
    return domain::model::content::toString(static_cast<domain::model::content::ExternalType>(type));
}

// Where the record may be read: an existing regular file (not a link) of this process's user.
enum class RecordFile { Missing, Usable, Foreign };

RecordFile inspectRecordFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? RecordFile::Missing : RecordFile::Foreign;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return RecordFile::Foreign;
    return RecordFile::Usable;
}

// Leaves an empty 0600 file of this user at path (a foreign file or link is removed first, never
// followed), so that local storage's replacement keeps those rights.
bool prepareRecordFile(const std::string& path) {
    if (inspectRecordFile(path) == RecordFile::Foreign && ::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

vel::Result<Json, UserDataStorageResult> loadRecord(const services::localStorage::SerializationConfigBase& config) {
    if (config.filePath.empty() || inspectRecordFile(config.filePath) == RecordFile::Foreign)
        return makeError(UserDataStorageResult::StorageAccessError);
    return services::localStorage::syncLoadUserDataStorage(config);
}

// The URL with the values of its credential query keys (as the parser reads keys) masked.
std::string maskUrlCredentials(const std::string& url) {
    const size_t query = url.find('?');
    if (query == std::string::npos) return url;
    std::string masked = url.substr(0, query + 1);
    size_t start = query + 1;
    while (start <= url.size()) {
        const size_t end = std::min(url.find_first_of("&#", start), url.size());
        const std::string_view pair = std::string_view(url).substr(start, end - start);
        const size_t joint = pair.find('=');
        const std::string_view key = foundation::trim(pair.substr(0, joint));
        const bool secret =
                std::find(std::begin(kSecretQueryKeys), std::end(kSecretQueryKeys), key) != std::end(kSecretQueryKeys);
        masked += secret && joint != std::string_view::npos ? std::string(pair.substr(0, joint + 1)) + "***"
                                                            : std::string(pair);
        if (end < url.size()) masked += url[end];
        start = end + 1;
    }
    return masked;
}

// The record's text for the log, without the credentials; never fails (invalid UTF-8 shows as
// U+FFFD).
std::string loggedRecord(Json record) {
    std::vector<std::string> secrets;
    if (auto request = record.find("preserveLaunchReq"); request != record.end() && request->is_object()) {
        for (const auto name : kSecretMembers) {
            const auto found = request->find(std::string(name));
            if (found == request->end()) continue;
            if (found->is_string() && !found->get<std::string>().empty()) secrets.push_back(found->get<std::string>());
            request->erase(found);
        }
        for (const char* name : {"protocolUrl", "launchHelperArgument"}) {
            const auto found = request->find(name);
            if (found != request->end() && found->is_string()) *found = maskUrlCredentials(found->get<std::string>());
        }
    }
    auto text = foundation::json::serialize(record);
    std::string logged = text.isOk() ? text.unwrapUnchecked() : std::string("{}");
    // A credential copied into another member (a URL of another form, say) is masked too.
    for (const auto& secret : secrets) logged = foundation::replaceAll(logged, secret, "***");
    return logged;
}

// Typed reads of one member: a missing member or one of another type leaves the field as it is.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() ? &*found : nullptr;
}

void takeString(const Json& object, const char* key, std::string& field) {
    if (const Json* value = member(object, key); value != nullptr && value->is_string())
        field = value->get<std::string>();
}

void takeBool(const Json& object, const char* key, bool& field) {
    if (const Json* value = member(object, key); value != nullptr && value->is_boolean()) field = value->get<bool>();
}

// A floating-point number is truncated; one the type cannot hold leaves the field.
template <class Int>
bool numberAs(const Json& value, Int& out) {
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d < static_cast<double>(std::numeric_limits<Int>::min()) ||
            d >= std::ldexp(1.0, std::numeric_limits<Int>::digits))
            return false;
        out = static_cast<Int>(d);
        return true;
    }
    if (value.is_number_unsigned()) {
        out = static_cast<Int>(value.get<uint64_t>());
        return true;
    }
    if (value.is_number_integer()) {
        out = static_cast<Int>(value.get<int64_t>());
        return true;
    }
    return false;
}

template <class Int>
void takeNumber(const Json& object, const char* key, Int& field) {
    if (const Json* value = member(object, key); value != nullptr) numberAs(*value, field);
}

vel::Result<AnyCatalogId, std::string> catalogIdFrom(const Json& element) {
    if (!element.is_object()) return makeError(std::string("not an object"));
    const Json* type = member(element, "type");
    const Json* value = member(element, "value");
    int64_t kind = 0;
    if (type == nullptr || value == nullptr || !value->is_string() || !numberAs(*type, kind))
        return makeError(std::string("malformed catalog id"));
    std::string text = value->get<std::string>();
    switch (kind) {
    case 1: return makeOk(AnyCatalogId(text));
    case 2: return makeOk(AnyCatalogId(domain::model::OfferId(std::move(text))));
    case 3: return makeOk(AnyCatalogId(domain::model::ContentId(std::move(text))));
    case 4: return makeOk(AnyCatalogId(domain::model::MasterTitleId(std::move(text))));
    case 5: return makeOk(AnyCatalogId(domain::model::Slug(std::move(text))));
    default: return makeError(fmt::format("Invalid catalog Id type: [{}]", kind));
    }
}

void replayThroughStoreLauncher(ExternalAction& action) {
    const bool relayed = action.type == ExternalActionType::Link2QuarnRequest ||
                         action.type == ExternalActionType::PendingLink2QuarnRequest;
    const auto platform = static_cast<uint32_t>(action.platformType);
    if (action.protocolUrl.empty() || !relayed || (platform != kSteam && platform != kEpic)) return;
    action.type = ExternalActionType::ProtocolReplay;
    action.userInfo = {};
    updateProtocolUrl(action);
    if (!action.cmdParams.empty() && !foundation::contains(action.protocolUrl, "cmdParamsBase64=") &&
        !foundation::contains(action.protocolUrl, "quarnExtLaunchParams=")) {
        action.protocolUrl = fmt::format("{}{}cmdParamsBase64={}", action.protocolUrl,
                                         foundation::contains(action.protocolUrl, "?") ? "&" : "?",
                                         foundation::urlEncode(action.cmdParams));
    }
}

// Ids go into another store's launcher URL: they may not bring their own separators or options.
bool isSteamAppId(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isEpicAppId(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '%' || c == '-';
    });
}

}  // namespace

std::string toString(PreserveLaunchRequestOwner owner) {
    switch (owner) {
    case PreserveLaunchRequestOwner::Generic: return "Generic";
    case PreserveLaunchRequestOwner::TamberMigration: return "TamberMigration";
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid PreserveLaunchRequestOwner value[{}]", static_cast<int32_t>(owner));
    return "Generic";
}

std::string getLaunchRequestFilePath() {
    const std::string environment = setting("app.environment", "");
    if (!isPlainComponent(environment)) {
        VEL_LOG(WARN, "path construction failed: {}", "app.environment is not one path component");
        return {};
    }
    const std::string digest = foundation::computeHash(services::localStorage::kAllUsersGenericId);
    const std::string folder =
            environment.empty() ? fmt::format("PLR/{}", digest) : fmt::format("PLR/{}/{}", environment, digest);
    auto path = PlatformUtils::getUsersKorvoSubdirPathVerbose(folder.c_str(), kFileName, true, {}, false);
    if (path.isError()) {
        VEL_LOG(WARN, "path construction failed: {}", path.peekErrorUnchecked());
        return {};
    }
    return path.unwrapUnchecked();
}

services::localStorage::SerializationConfigBase makeLaunchRequestStorageConfig() {
    services::localStorage::SerializationConfigBase config;
    config.category = kCategory;
    config.userId = services::localStorage::UserId(services::localStorage::kAllUsersGenericId);
    config.keyContext = setting(kLaunchRequestEntryKeySetting, kDefaultLaunchRequestEntryKey);
    config.filePath = getLaunchRequestFilePath();
    config.bindToMachine = true;
    config.useFileNonce = false;
    return config;
}

nlohmann::json buildPreserveLaunchRequestData(const ExternalAction& action) {
    if (action.platformType == PlatformType::Null) VEL_LOG(ERROR, "unknown platform type");
    Json catalogIds = Json::array();
    for (const auto& id : action.anyCatalogIds)
        catalogIds.push_back({{"type", static_cast<int64_t>(id.type())}, {"value", id.toString()}});
    Json request = Json::object();
    request["actionType"] = static_cast<int32_t>(action.type);
    request["authCode"] = action.userInfo.authCode;
    request["idToken"] = action.userInfo.idToken;
    request["userId"] = action.userInfo.userId;
    request["anyCatalogIds"] = std::move(catalogIds);
    request["offerKey"] = {{"offerId", action.offerKey.offerId.get()},
                           {"externalType", externalTypeText(action.offerKey.externalType)}};
    request["slug"] = action.slug.get();
    request["requestData"] = domain::model::ownership::toJson(action.requestData);
    request["cmdParams"] = action.cmdParams;
    request["launchHelperArgument"] = action.launchHelperArgument;
    request["extAppId"] = action.externalAppId.get();
    request["trackingId"] = action.trackingId;
    request["platform"] = platformText(static_cast<uint32_t>(action.platformType));
    request["cookieToInject"] = action.cookieToInject;
    request["thirdPartyPresence"] = action.thirdPartyPresence;
    request["clientPage"] = action.clientPage;
    request["platformToken"] = action.userInfo.platformToken.get();
    request["platformUserId"] = action.userInfo.externalPlatformUserId;
    request["gameInvitePayload"] = action.gameInvite.payload;
    request["gameInviteFromUser"] = action.gameInvite.fromUserId;
    request["protocolUrl"] = action.protocolUrl;
    request["isLauncherElevated"] = action.isLauncherElevated;
    request["shutdownAfter"] = action.shutdownAfter;
    request["requiresPreservation"] = action.requiresPreservation;
    return request;
}

void savePreserveLaunchRequestData(const nlohmann::json& request, PreserveLaunchRequestOwner owner) {
    const Json record = {
            {"timestamp", nowText()}, {"schema", kSchema}, {"owner", toString(owner)}, {"preserveLaunchReq", request}};
    const auto config = makeLaunchRequestStorageConfig();
    VEL_LOG(DEBUG, "Writing PLR file, path:[{}], info:[{}]", config.filePath, loggedRecord(record));
    if (config.filePath.empty() || !prepareRecordFile(config.filePath)) {
        VEL_LOG(ERROR, "Could not write PLR file, error:[{}]",
                static_cast<int32_t>(UserDataStorageResult::StorageAccessError));
        return;
    }
    auto saved = services::localStorage::syncSaveUserDataStorage(config, record, false);
    if (saved.isError())
        VEL_LOG(ERROR, "Could not write PLR file, error:[{}]", static_cast<int32_t>(saved.peekErrorUnchecked()));
}

std::optional<ExternalAction> getPreservedLaunchRequestData(PreserveLaunchRequestOwner expected) {
    const auto config = makeLaunchRequestStorageConfig();
    VEL_LOG(DEBUG, "Loading PLR file, path:[{}]", config.filePath);
    auto loaded = loadRecord(config);
    if (loaded.isError()) {
        VEL_LOG(DEBUG, "Could not load PLR file, error:[{}]", static_cast<int32_t>(loaded.peekErrorUnchecked()));
        return std::nullopt;
    }
    const Json record = loaded.unwrapUnchecked();

    PreserveLaunchRequestOwner owner = PreserveLaunchRequestOwner::Generic;
    if (record.is_object() && record.contains("owner")) {
        auto text = foundation::json::getString(record, "owner");
        std::string error;
        if (text.isError()) {
            error = text.peekErrorUnchecked();
        } else if (const std::string name = text.peekUnchecked().get<std::string>(); name == "TamberMigration") {
            owner = PreserveLaunchRequestOwner::TamberMigration;
        } else if (name != "Generic") {
            error = fmt::format("invalid owner: [{}]", name);
        }
        if (!error.empty()) {
            VEL_LOG(DEBUG, "Could not parse PLR owner, error:[{}]", error);
            return std::nullopt;
        }
    }
    if (owner != expected) {
        VEL_LOG(DEBUG, "PLR owner does not match expected owner, expected:[{}]", toString(expected));
        return std::nullopt;
    }
    auto parsed = parsePreserveLaunchRequestData(record);
    if (parsed.isError()) {
        VEL_LOG(DEBUG, "Could not parse PLR file, error:[{}]", parsed.peekErrorUnchecked());
        return std::nullopt;
    }
    return parsed.unwrapUnchecked();
}

bool isLaunchRequestExpired(const std::string& timestamp) {
    if (timestamp.empty()) return true;
    const SystemTimePoint now = foundation::parseDateTime(nowText(), foundation::kDateTimeFormatNoZone);
    const SystemTimePoint saved = foundation::parseDateTime(timestamp, foundation::kDateTimeFormatNoZone);
    return now - saved > kValidity;
}

vel::Result<ExternalAction, std::string> parsePreserveLaunchRequestData(const nlohmann::json& record) {
    auto schema = foundation::json::getString(record, "schema");
    if (schema.isError()) return makeError(schema.unwrapErrorUnchecked());
    if (const std::string value = schema.peekUnchecked().get<std::string>(); value != kSchema)
        return makeError(fmt::format("invalid or outdated schema: [{}], expected: [{}]", value, kSchema));

    auto timestamp = foundation::json::getString(record, "timestamp");
    if (timestamp.isError()) return makeError(timestamp.unwrapErrorUnchecked());
    if (const std::string value = timestamp.peekUnchecked().get<std::string>(); isLaunchRequestExpired(value))
        return makeError(fmt::format("expired: [{}]", value));

    auto requestObject = foundation::json::getObject(record, "preserveLaunchReq");
    if (requestObject.isError()) return makeError(requestObject.unwrapErrorUnchecked());
    const Json request = requestObject.unwrapUnchecked();

    ExternalAction action;
    auto kind = static_cast<int32_t>(action.type);
    takeNumber(request, "actionType", kind);
    action.type = static_cast<ExternalActionType>(kind);
    takeString(request, "authCode", action.userInfo.authCode);
    takeString(request, "idToken", action.userInfo.idToken);
    takeString(request, "userId", action.userInfo.userId);
    if (const Json* ids = member(request, "anyCatalogIds"); ids != nullptr && ids->is_array()) {
        for (const auto& element : *ids) {
            auto id = catalogIdFrom(element);
            if (id.isOk()) action.anyCatalogIds.push_back(id.unwrapUnchecked());
        }
    }
    if (const Json* key = member(request, "offerKey"); key != nullptr && key->is_object()) {
        const Json* offerId = member(*key, "offerId");
        const Json* externalType = member(*key, "externalType");
        if (offerId != nullptr && offerId->is_string() && externalType != nullptr && externalType->is_string()) {
            auto type = domain::model::content::externalTypeFromString(externalType->get<std::string>());
            if (type.isOk())
                action.offerKey = {domain::model::OfferId(offerId->get<std::string>()),
                                   static_cast<int32_t>(type.unwrapUnchecked())};
        }
    }
    if (const Json* slug = member(request, "slug"); slug != nullptr && slug->is_string())
        action.slug = domain::model::Slug(slug->get<std::string>());
    if (const Json* data = member(request, "requestData"); data != nullptr && data->is_object()) {
        auto converted = domain::model::ownership::fromJson(*data);
        if (converted.isOk()) action.requestData = converted.unwrapUnchecked();
    }
    takeString(request, "cmdParams", action.cmdParams);
    takeString(request, "launchHelperArgument", action.launchHelperArgument);
    std::string appId;
    takeString(request, "extAppId", appId);
    action.externalAppId = domain::model::ExternalAppId(appId);
    takeString(request, "trackingId", action.trackingId);
    if (const Json* platform = member(request, "platform"); platform != nullptr && platform->is_string()) {
        auto type = domain::model::ownership::platformTypeFromString(platform->get<std::string>());
        if (type.isError()) return makeError(type.unwrapErrorUnchecked());
        action.platformType = type.peekUnchecked();
        action.gameInvite.platformType = static_cast<uint32_t>(action.platformType);
    }
    takeString(request, "cookieToInject", action.cookieToInject);
    takeNumber(request, "thirdPartyPresence", action.thirdPartyPresence);
    takeString(request, "clientPage", action.clientPage);
    takeString(request, "platformToken", action.userInfo.platformToken.get());
    takeString(request, "platformUserId", action.userInfo.externalPlatformUserId);
    takeString(request, "gameInvitePayload", action.gameInvite.payload);
    takeNumber(request, "gameInviteFromUser", action.gameInvite.fromUserId);
    takeString(request, "protocolUrl", action.protocolUrl);
    replayThroughStoreLauncher(action);
    takeBool(request, "isLauncherElevated", action.isLauncherElevated);
    takeBool(request, "shutdownAfter", action.shutdownAfter);
    takeBool(request, "requiresPreservation", action.requiresPreservation);

    if (action.platformType == PlatformType::Null) return makeError(std::string("unknown platform type"));
    return makeOk(std::move(action));
}

void tryDeleteLaunchRequestFile(bool force) {
    const std::string path = getLaunchRequestFilePath();
    if (path.empty() || inspectRecordFile(path) == RecordFile::Missing) return;
    if (!force) {
        auto loaded = loadRecord(makeLaunchRequestStorageConfig());
        if (loaded.isOk()) {
            const Json& record = loaded.peekUnchecked();
            auto timestamp = foundation::json::getString(record, "timestamp");
            if (timestamp.isOk() && !isLaunchRequestExpired(timestamp.peekUnchecked().get<std::string>())) return;
        }
    }
    VEL_LOG(DEBUG, "Removing PLR file, path:[{}]", path);
    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        VEL_LOG(ERROR, "Failed to delete PLR file, path:[{}], error:[{}]", path, std::strerror(error));
    }
}

void updateProtocolUrl(ExternalAction& action) {
    switch (static_cast<uint32_t>(action.platformType)) {
    case kSteam: {
        if (!services::featureFlags::isFeatureEnabled("replay_steam2quarn_through_steam", false)) {
            VEL_LOG(INFO, "Steam proto replay feature is not enabled, doing nothing");
            return;
        }
        const std::string& appId = action.externalAppId.get();
        if (!isSteamAppId(appId)) {
            VEL_LOG(WARN, "No Steam app ID found, keeping protocolUrl unchanged");
            return;
        }
        KVPs parameters = ProtocolParser(action.protocolUrl).queryParameters();
        if (!action.cmdParams.empty()) parameters["cmdParamsBase64"] = foundation::urlEncode(action.cmdParams);
        action.protocolUrl = fmt::format("steam://run/{}", appId);
        if (!parameters.pairs.empty()) {
            action.protocolUrl +=
                    fmt::format("//-quarnExtLaunchParams={}",
                                foundation::base64Encode(parameters.toString("=", "&", false),
                                                         foundation::kBase64UrlSafe | foundation::kBase64NoPad));
        }
        return;
    }
    case kEpic: {
        const std::string appId = action.externalAppId.get().empty()
                                          ? foundation::extractBetween(action.protocolUrl, "launchgame/", "?")
                                          : action.externalAppId.get();
        if (!isEpicAppId(appId)) {
            VEL_LOG(WARN, "No Epic app ID found, keeping protocolUrl unchanged");
            return;
        }
        action.protocolUrl = fmt::format("com.epicgames.launcher://apps/{}?action=launch&silent=true", appId);
        VEL_LOG(INFO, "Updated action.protocolUrl to: [{}]", action.protocolUrl);
        return;
    }
    default:
        VEL_LOG(INFO, "Platform [{}] protocol cannot be called directly, doing nothing",
                platformText(static_cast<uint32_t>(action.platformType)));
        return;
    }
}

}  // namespace vel::apps
