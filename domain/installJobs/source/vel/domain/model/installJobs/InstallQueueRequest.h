#pragma once

// What was asked of the install queue: install offers, update them, repair one or change one's
// language. The variant's indexes are stored with the request, so they never change.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/installJobs/JsonForm.h>
#include <vel/domain/model/ownership/Ownership.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vel::domain::model {

struct InstallContentRequest {
    std::vector<OfferId> offerIds;
    Slug slug;
    std::string installPath;
    std::string preferredLanguage;
    bool keepUpToDate = false;
    std::string touchupArgument;
    std::string trigger;
    ownership::RequestData requestData;
    bool isITD = false;  // install through disc
    std::string contentLocation;

    bool operator==(const InstallContentRequest&) const = default;
};

struct UpdateContentRequest {
    std::vector<OfferId> offerIds;
    Slug slug;
    bool autoUpdate = false;
    bool skipDlcDiscovery = false;
    ownership::RequestData requestData;
    std::string trigger;

    bool operator==(const UpdateContentRequest&) const = default;
};

struct RepairContentRequest {
    OfferId offerId;
    Slug slug;
    std::string trigger;
    ownership::RequestData requestData;
    bool launchWhenDone = false;

    bool operator==(const RepairContentRequest&) const = default;
};

struct ChangeLanguageContentRequest {
    OfferId offerId;
    Slug slug;
    std::string trigger;
    ownership::RequestData requestData;

    bool operator==(const ChangeLanguageContentRequest&) const = default;
};

class InstallQueueRequest {
public:
    struct InvalidContentRequest {
        bool operator==(const InvalidContentRequest&) const = default;
    };
    // Indexes 0 to 4, as stored.
    using Value = std::variant<InvalidContentRequest, InstallContentRequest, UpdateContentRequest, RepairContentRequest,
                               ChangeLanguageContentRequest>;

    InstallQueueRequest() = default;
    InstallQueueRequest(InstallContentRequest request) : mValue(std::move(request)) {}
    InstallQueueRequest(UpdateContentRequest request) : mValue(std::move(request)) {}
    InstallQueueRequest(RepairContentRequest request) : mValue(std::move(request)) {}
    InstallQueueRequest(ChangeLanguageContentRequest request) : mValue(std::move(request)) {}

    size_t index() const { return mValue.index(); }
    const Value& value() const { return mValue; }

    bool isInstall() const { return std::holds_alternative<InstallContentRequest>(mValue); }
    bool isUpdate() const { return std::holds_alternative<UpdateContentRequest>(mValue); }
    bool isRepair() const { return std::holds_alternative<RepairContentRequest>(mValue); }
    bool isChangeLanguage() const { return std::holds_alternative<ChangeLanguageContentRequest>(mValue); }

    // On another kind: an error-level report, then std::bad_variant_access. Test the kind first.
    InstallContentRequest getAsInstall() const;
    UpdateContentRequest getAsUpdate() const;
    RepairContentRequest getAsRepair() const;
    ChangeLanguageContentRequest getAsChangeLanguage() const;

    // Of the held request; default or empty for an invalid one.
    ownership::RequestData getRequestData() const;
    std::string getTrigger() const;
    Slug getSlug() const;
    // Only an update that was started automatically.
    bool isAutoUpdate() const;

    bool operator==(const InstallQueueRequest&) const = default;

private:
    Value mValue;
};

nlohmann::json toJson(const InstallContentRequest& request);
// Also "offerId", the first offer ("" without any), and "externalType" 0.
nlohmann::json toJson(const UpdateContentRequest& request);
nlohmann::json toJson(const RepairContentRequest& request);
nlohmann::json toJson(const ChangeLanguageContentRequest& request);
// "index", and "value" for indexes 1 to 4.
nlohmann::json toJson(const InstallQueueRequest& request);

template <>
vel::Result<InstallContentRequest, std::string> fromJson<InstallContentRequest>(const nlohmann::json& json);
template <>
vel::Result<UpdateContentRequest, std::string> fromJson<UpdateContentRequest>(const nlohmann::json& json);
template <>
vel::Result<RepairContentRequest, std::string> fromJson<RepairContentRequest>(const nlohmann::json& json);
template <>
vel::Result<ChangeLanguageContentRequest, std::string> fromJson<ChangeLanguageContentRequest>(
        const nlohmann::json& json);
// "value" must be an object for every index, 0 included; an index outside 0 to 4 is refused.
template <>
vel::Result<InstallQueueRequest, std::string> fromJson<InstallQueueRequest>(const nlohmann::json& json);

}  // namespace vel::domain::model
