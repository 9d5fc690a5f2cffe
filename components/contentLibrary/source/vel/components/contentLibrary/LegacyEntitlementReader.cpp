#include <vel/components/contentLibrary/LegacyEntitlementReader.h>

#include <vel/components/contentLibrary/QueryUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace vel::components::contentLibrary {

using vel::domain::model::OfferId;
using vel::domain::model::content::ExternalType;
using vel::domain::model::content::OstrelEntitlement;

const char* const kLegacyEntitlementsQuery = R"(
query getLegacyEntitlements($limit: Int, $next: String, $storeFronts: [UserLegacyEntitlementStorefront!]!) {
  me {
    legacyEntitlements(
        paging: {limit: $limit, next: $next},
        storefronts: $storeFronts,
        status: [ACTIVE, DISABLED]
    ) {
      next
      items {
        cdKey
        entitlementTag
        entitlementType
        externalType
        grantDate
        groupName
        id
        isSubscription
        isSubscriptionExpired
        lastModifiedDate
        ambrelPermissions
        productId
        status
        statusReasonCode
        terminationDate
        trialTimeRemainingSeconds
        useCount
        version
      }
    }
  }
}
)";

namespace {

using json = nlohmann::json;

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string asciiUpper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A required member that may be null: the null text is empty.
std::string requiredText(const json& item, const char* key) {
    const json& member = item.at(key);
    return member.is_null() ? std::string() : member.get<std::string>();
}

// An optional member: missing, null or not a string gives the empty text.
std::string optionalText(const json& item, const char* key) {
    const auto found = item.find(key);
    return (found != item.end() && found->is_string()) ? found->get<std::string>() : std::string();
}

// A required 32-bit number (null gives nullValue). A number that does not fit fails the page as
// the library's own range error: its conversion would be undefined.
int32_t requiredInt32(const json& item, const char* key, int32_t nullValue) {
    const json& member = item.at(key);
    if (member.is_null()) return nullValue;
    if (!member.is_number()) {
        throw json::type_error::create(302, fmt::format("type must be number, but is {}", member.type_name()), &member);
    }
    constexpr auto kMin = std::numeric_limits<int32_t>::min();
    constexpr auto kMax = std::numeric_limits<int32_t>::max();
    bool fits = false;
    if (member.is_number_unsigned()) {
        fits = member.get<uint64_t>() <= static_cast<uint64_t>(kMax);
    } else if (member.is_number_integer()) {
        const auto value = member.get<int64_t>();
        fits = value >= kMin && value <= kMax;
    } else {
        const double value = member.get<double>();
        fits = std::isfinite(value) && value > static_cast<double>(kMin) - 1.0 &&
               value < static_cast<double>(kMax) + 1.0;
    }
    if (!fits) {
        throw json::out_of_range::create(
                406, fmt::format("number overflow: [{}] {} does not fit 32 bits", key, member.dump()), &member);
    }
    return member.get<int32_t>();
}

uint64_t requiredDate(const json& item, const char* key) {
    return static_cast<uint64_t>(readIsoDateTime(item, key).second);
}

int32_t parsePermission(const std::string& text) {
    static const std::unordered_map<std::string, int32_t> kPermissions{{"0", 0}, {"1", 1}, {"2", 2}};
    const auto found = kPermissions.find(asciiLower(text));
    return found != kPermissions.end() ? found->second : 0;
}

int32_t parseEntitlementLifetimeStatus(const std::string& text) {
    static const std::unordered_map<std::string, int32_t> kStatuses{
            {"ACTIVE", 1}, {"DELETED", 2}, {"DISABLED", 3}, {"BANNED", 4}, {"PENDING", 5}};
    const auto found = kStatuses.find(asciiUpper(text));
    if (found == kStatuses.end()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Unknown entitlement status[{}]", text);
        return 0;
    }
    return found->second;
}

// In the order of the fields' table: which error a malformed item raises depends on it.
OstrelEntitlement readItem(const json& item) {
    OstrelEntitlement entitlement;
    entitlement.entId = std::stoull(item.at("id").get<std::string>(), nullptr, 10);
    entitlement.offerId = OfferId(optionalText(item, "productId"));
    entitlement.entTag = asciiLower(item.at("entitlementTag").get<std::string>());
    entitlement.externalType = parseExternalType(requiredText(item, "externalType"));
    entitlement.entitlementType = requiredText(item, "entitlementType");
    entitlement.groupName = requiredText(item, "groupName");
    entitlement.useCount = requiredInt32(item, "useCount", 0);
    entitlement.version = requiredInt32(item, "version", 0);
    entitlement.terminationDate = requiredDate(item, "terminationDate");
    entitlement.grantDate = requiredDate(item, "grantDate");
    entitlement.lastModifiedDate = requiredDate(item, "lastModifiedDate");
    entitlement.trialTimeRemainingSeconds = requiredInt32(item, "trialTimeRemainingSeconds", -1);
    const bool expired = item.at("isSubscriptionExpired").get<bool>();
    entitlement.subscriptionStatusReason = expired ? 1 : 0;
    entitlement.isEntitledFromSubscription = expired || vel::domain::model::ownership::isSubscriptionVaultType(
                                                                static_cast<ExternalType>(entitlement.externalType));
    entitlement.permission = parsePermission(item.at("ambrelPermissions").get<std::string>());
    entitlement.isPreOrder = entitlement.entTag == "ambrel_preorder";
    entitlement.serialKey = requiredText(item, "cdKey");
    entitlement.statusReasonCode = optionalText(item, "statusReasonCode");
    entitlement.status = parseEntitlementLifetimeStatus(optionalText(item, "status"));
    return entitlement;
}

}  // namespace

int parseExternalType(const std::string& text) {
    const auto type = vel::domain::model::content::externalTypeFromString(asciiUpper(text));
    return type.isOk() ? static_cast<int>(type.peekUnchecked()) : 0;
}

void applyOverrides(OstrelEntitlement& entitlement) {
    // A test hook: no configuration file reaches it in a release build.
    if constexpr (!vel::isConfigurableBuild) {
        return;
    } else {
        const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
        if (config == nullptr) return;
        const std::string key = fmt::format("qa.{}.overrideExternalType", entitlement.offerId.get());
        const std::string value = config->get<std::string>(key, "", false);
        if (value.empty()) return;
        entitlement.externalType = parseExternalType(value);
        VEL_LOG(DEBUG, "*** Override offer [{}] externalType=[{}] (deduced from from overrideExternalType=[{}])",
                entitlement.offerId, entitlement.externalType, value);
    }
}

bool readLegacyEntitlementsPage(const nlohmann::json& answer, OstrelQueryResult& result) {
    static const json::json_pointer kPointer("/data/me/legacyEntitlements");
    const json* page = nullptr;
    if (answer.contains(kPointer)) page = &answer.at(kPointer);
    if (page == nullptr || !page->is_object()) {
        result.next.clear();
        return false;
    }
    const auto items = page->find("items");
    if (items != page->end() && items->is_array()) {
        for (const json& item : *items) {
            OstrelEntitlement entitlement = readItem(item);
            applyOverrides(entitlement);
            result.entitlements.push_back(std::move(entitlement));
        }
    }
    const auto next = page->find("next");
    result.next = (next != page->end() && next->is_string()) ? next->get<std::string>() : std::string();
    return true;
}

}  // namespace vel::components::contentLibrary
