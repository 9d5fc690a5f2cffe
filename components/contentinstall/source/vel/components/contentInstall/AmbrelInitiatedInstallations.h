#pragma once

// The installs that the earlier desktop client left unfinished, found through the small manifest
// files it kept for each offer in its data folder, and turned into install requests that resume
// them. A manifest that yields a request is deleted, so an install is imported once. Runs on the
// caller's thread and blocks it while it reads and deletes files; no state but two constant
// tables built on first use.

#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/domain/model/installJobs/InstallQueueRequest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vel::components::contentInstall::ambrelInitiatedInstallations {

using vel::domain::model::InstallContentRequest;
using vel::domain::model::OfferId;
using vel::domain::model::content::EntitlementConstRef;
using vel::domain::model::content::EntitlementStoreConstRef;
using vel::domain::model::content::InstallStoreConstRef;

inline constexpr uint64_t kMaxManifestSize = 67'108'864;

struct LegacyInstallInfo {
    std::string manifestPath;
    std::string installPath;
    std::string locale;
    bool installDesktopShortCut = false;
    bool installStartMenuShortCut = false;

    bool operator==(const LegacyInstallInfo&) const = default;
};

struct LegacyInstallCandidate {
    InstallContentRequest request;
    OfferId offerId;
};

// Appends a request for each interrupted install; removes nothing from the list. The install
// store may be null: it only supplies a fallback language.
void addInterruptedInstallations(const EntitlementStoreConstRef& entitlementStore,
                                 const InstallStoreConstRef& installStore,
                                 std::vector<InstallContentRequest>& requests);

// "<offer id>.mfst" or "<offer id>@<suffix>.mfst", the offer id without forbidden characters.
// Empty (after a report) for an external type without a row.
std::string ambrelManifestFileName(const EntitlementConstRef& entitlement, int32_t externalType);

// The install that one manifest records, when it is left to resume. The manifest is read only
// inside the data folder, and only as a regular file of that folder's owner.
std::optional<LegacyInstallInfo> getLegacyInstallInfo(const EntitlementConstRef& entitlement,
                                                      const EntitlementConstRef& parentEntitlement,
                                                      int32_t externalType);

// Removes every forbidden file-name character (< > : " / \ | ? * and the copyright, trade mark
// and registered signs).
void sanitizeFileName(std::string& name);
// The game's folder in the data folder: the catalog's install folder, else the cleaned display
// name, else the content id.
std::string legacyFolderName(const EntitlementConstRef& entitlement);

// The pairs after the first '?', by lower-cased key, values as written (still percent-encoded).
// Malformed text ends the scan; what was read before stays.
using ManifestFields = std::unordered_map<std::string, std::string>;
ManifestFields parseLegacyManifest(std::string_view text);
// The decoded value of the key (any case), empty when absent; invalid UTF-8 becomes U+FFFD.
std::string manifestValue(const ManifestFields& fields, std::string_view key);

// The info of a base game, or of a DLC through the first of its parents that has one; its
// manifest is deleted when found.
std::optional<LegacyInstallInfo> findLegacyInstallInfo(const EntitlementConstRef& entitlement,
                                                       const std::vector<EntitlementConstRef>& parents);
// Base games first (in the reverse of the store's order), then DLC in the store's order.
std::vector<LegacyInstallCandidate> collectLegacyInstallCandidates(const EntitlementStoreConstRef& entitlementStore,
                                                                   const InstallStoreConstRef& installStore);

}  // namespace vel::components::contentInstall::ambrelInitiatedInstallations
