#pragma once

// JSON objects of the content model's records, keyed by the records' field names. Writers never
// fail; readers take every key as required with its exact JSON kind and range, and throw
// std::runtime_error naming the key otherwise. The document readers turn a throw into false.

#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/CatalogDefinition.h>
#include <vel/domain/model/content/ContentInstallInfo.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/foundation/file/VersionInfo.h>

#include <nlohmann/json.hpp>

namespace vel::domain::serialize::content {

void to_json(nlohmann::json& json, const foundation::file::VersionInfo& value);
void from_json(const nlohmann::json& json, foundation::file::VersionInfo& value);
void to_json(nlohmann::json& json, const model::RegistryFilePath& value);
void from_json(const nlohmann::json& json, model::RegistryFilePath& value);

void to_json(nlohmann::json& json, const model::content::Launcher& value);
void from_json(const nlohmann::json& json, model::content::Launcher& value);
void to_json(nlohmann::json& json, const model::content::LocalInstallProperties& value);
void from_json(const nlohmann::json& json, model::content::LocalInstallProperties& value);
void to_json(nlohmann::json& json, const model::content::LocalUninstallProperties& value);
void from_json(const nlohmann::json& json, model::content::LocalUninstallProperties& value);
void to_json(nlohmann::json& json, const model::content::ContentInstallState& value);
void from_json(const nlohmann::json& json, model::content::ContentInstallState& value);
void to_json(nlohmann::json& json, const model::content::ContentInstallInfo& value);
void from_json(const nlohmann::json& json, model::content::ContentInstallInfo& value);

void to_json(nlohmann::json& json, const model::content::OptionalDate& value);
void from_json(const nlohmann::json& json, model::content::OptionalDate& value);
void to_json(nlohmann::json& json, const model::content::CatalogDefinition::BuildMetaData& value);
void from_json(const nlohmann::json& json, model::content::CatalogDefinition::BuildMetaData& value);
// The 39 keys of the catalog's wire form plus "isTimedTrial" and "isFreeTrial".
void to_json(nlohmann::json& json, const model::content::CatalogDefinition& value);
void from_json(const nlohmann::json& json, model::content::CatalogDefinition& value);
void to_json(nlohmann::json& json, const model::content::CatalogIds& value);
void from_json(const nlohmann::json& json, model::content::CatalogIds& value);
// {"catalogDef": ..., "catalogIds": ...}
void to_json(nlohmann::json& json, const model::catalog::CatalogEntry& value);
void from_json(const nlohmann::json& json, model::catalog::CatalogEntry& value);

void to_json(nlohmann::json& json, const model::content::OstrelEntitlement& value);
void from_json(const nlohmann::json& json, model::content::OstrelEntitlement& value);
void to_json(nlohmann::json& json, const model::content::OfferKey& value);
void from_json(const nlohmann::json& json, model::content::OfferKey& value);
void to_json(nlohmann::json& json, const model::content::DetectedBundle& value);
void from_json(const nlohmann::json& json, model::content::DetectedBundle& value);

}  // namespace vel::domain::serialize::content
