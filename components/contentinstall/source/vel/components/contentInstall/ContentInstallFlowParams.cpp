/*
 * Turns a queued job into the parameters a modify-content flow runs with, or into a
 * PrepareFlowError that says why it cannot run. getModifyContentFlowParams does this in numbered
 * steps and returns at the first failure, so later steps rely on what earlier ones have
 * established, such as the parent of a paid add-on. The helpers ahead of it decide which install
 * locations are allowed, which CDN is preferred and how settings are read. Settings read through
 * readQa count only in a configurable build; those read through readConfig count in every build.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/components/contentInstall/InstallLocation.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/content/LocaleMatching.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::model::content;
namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::content::ContentInstallInfoConstRef;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::Entitlement;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::ModifyType;

// May be null when no configuration system is set up; readConfig turns that into the fallback, so
// its callers need no check of their own.
vel::config::ConfigSystem* config() {
    return vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
}

template <class T>
T readConfig(const std::string& key, const T& fallback) {
    const auto* store = config();
    return store != nullptr ? store->get<T>(key, fallback) : fallback;
}

// Test hooks: read only in a configurable build.
template <class T>
T readQa(const std::string& key, const T& fallback) {
    // Outside a configurable build the stored value is not even looked up, so the fallback must be
    // the value normal operation wants.
    if constexpr (!vel::isConfigurableBuild) return fallback;
    return readConfig<T>(key, fallback);
}

// Builds a key for one offer: the offer id "X1" and the name "overrideDownloadPath" give
// "qa.X1.overrideDownloadPath".
std::string qaKey(const std::string& offerId, const char* name) { return fmt::format("qa.{}.{}", offerId, name); }

bool isPaidDlc(const Entitlement& entitlement) { return entitlement.catalogDef.isPDLC; }

// A name that goes into a path as one component.
bool isOneComponent(const std::string& name) {
    // A slash would add levels, "." and ".." would stay or climb, and a null character would cut
    // the path short once it is passed on as a C string. An empty name is refused because joining
    // it would leave the parent folder itself.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Compares text by whole components: "/usr/local" is under "/usr", but "/usrdata" is not. It
// follows no links, so callers pass paths that are already resolved.
bool isUnder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    if (path == folder) return true;
    // A folder that already ends in a slash, such as "/", must not get a second one, or no path
    // would match.
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return path.rfind(prefix, 0) == 0;
}

// The path with its longest existing part resolved (links followed) and the rest appended.
std::string resolveExistingPart(const std::filesystem::path& path) {
    // The error_code overload reports failure without throwing. If resolving fails, for instance
    // on a folder that may not be read, the path is only tidied as text and its links stay
    // unresolved.
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal().string() : resolved.lexically_normal().string();
}

// Expects a resolved path. The root and an empty path count as system folders as well, so neither
// can be an install location.
bool isSystemFolder(const std::string& resolved) {
    static const char* const kFolders[] = {"/bin", "/boot", "/dev", "/etc", "/proc",
                                           "/run", "/sbin", "/sys", "/usr", "/var"};
    if (resolved == "/" || resolved.empty()) return true;
    for (const char* folder : kFolders) {
        if (isUnder(resolved, folder)) return true;
    }
    // /lib, /lib32, /lib64, /libx32 and the like.
    return resolved.rfind("/lib", 0) == 0;
}

std::string notAllowed(const std::string& path) { return fmt::format("Install location not allowed [{}]", path); }

}  // namespace

// Two checks work together: the text must be absolute and free of "." and "..", and the place it
// really leads to must be inside the machine root or outside the system folders. On success the
// path is returned as it was given, not in its resolved form.
vel::Result<std::string, std::string> checkInstallLocationAllowed(const std::string& path) {
    if (path.empty() || path.front() != '/') return vel::makeError(notAllowed(path));
    size_t start = 1;
    // For "/a/../b" the loop sees "a", then "..", and refuses. Empty components pass, so "/a/" and
    // "/a//b" are accepted; the final round for "/a/" starts at the end of the string and reads an
    // empty component.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component(path.data() + start, end - start);
        if (component == "." || component == "..") return vel::makeError(notAllowed(path));
        start = end + 1;
    }
    // Resolving shows where a link leads. If "/games/x" is a link to "/etc", the text alone looks
    // harmless while the resolved path is refused below.
    const std::string resolved = resolveExistingPart(path);
    std::string root = vel::platform::machineRoot();
    // The root is resolved as well, because isUnder compares text and both sides must be in the
    // same form.
    if (!root.empty()) root = resolveExistingPart(root);
    // Tested before the system folders, so a machine root that itself lies below one of them, such
    // as under "/var", can still be installed to. A root of "/" is left out: every absolute path
    // is under it, and the system folder check would be skipped.
    if (!root.empty() && root != "/" && isUnder(resolved, root)) return vel::makeOk(path);
    if (isSystemFolder(resolved)) return vel::makeError(notAllowed(path));
    return vel::makeOk(path);
}

// Turns the folder that was asked for into the final ".app" folder. With the default folder "Foo",
// "/games" becomes "/games/Foo.app", "/games/Foo" becomes "/games/Foo.app", and "/games/Foo.app"
// stays as it is.
vel::Result<std::string, std::string> requestedInstallLocation(const std::string& requested,
                                                               const std::string& defaultInstallFolder,
                                                               const std::string& offerId) {
    if (requested.empty()) {
        return vel::makeError(
                fmt::format("Requested install location may not be empty for base game offerId=[{}]", offerId));
    }
    auto allowed = checkInstallLocationAllowed(requested);
    if (allowed.isError()) return allowed;
    // An empty default folder is accepted and means that no component is added. Any other value is
    // joined to the path, so it must be a single plain name.
    if (!defaultInstallFolder.empty() && !isOneComponent(defaultInstallFolder)) {
        return vel::makeError(notAllowed(defaultInstallFolder));
    }
    std::string location = vel::fs::normalizePathNoTrailingSeparator(requested);
    if (location.empty()) location = "/";
    if (!defaultInstallFolder.empty()) {
        const size_t slash = location.find_last_of('/');
        const std::string last = slash == std::string::npos ? location : location.substr(slash + 1);
        // Keeps the folder from being added twice when the request already names it, with or
        // without the ending.
        if (last != defaultInstallFolder && last != defaultInstallFolder + ".app") {
            location = vel::fs::normalizePathNoTrailingSeparator(vel::fs::joinPath(location, defaultInstallFolder));
        }
    }
    if (!vel::foundation::endsWithIgnoreCase(location, ".app")) location += ".app";
    // Checked again because the path has grown. "/games" may be fine while "/games/Foo.app"
    // already exists as a link into "/usr".
    return checkInstallLocationAllowed(location);
}

// An empty setting means no override, so the language passes through unchanged. A value that is
// set replaces it as it stands.
std::string applyInstallLanguageOverride(const vel::domain::model::OfferId& offerId, const std::string& language) {
    const auto value = readQa<std::string>(qaKey(offerId.get(), "overrideInstallLanguage"), "");
    if (value.empty()) return language;
    VEL_LOG(DEBUG, "Override offer [{}] install language set to [{}].", offerId.get(), value);
    return value;
}

DownloadCdn chooseCdn() {
    const auto override = readQa<std::string>("qa.cdnOverride", "");
    // Akamai is decided first, so the force flag wins even when the override names CloudFlare. The
    // flag is read in every build, the override only in a configurable one.
    if (override == "akamai" || readConfig<bool>("flags.installForceAkamai", false)) return DownloadCdn::Akamai;
    if (vel::foundation::equalsIgnoreCase(override, "CloudFlare")) return DownloadCdn::CloudFlare;
    return DownloadCdn::Unspecified;
}

vel::Result<bool, std::string> ContentInstallComponent::Impl::checkRegistryKeyAccess(
        const std::string& registryPath) const {
    auto queried = vel::PlatformUtils::queryRegistryKey(registryPath);
    if (queried.isError()) {
        sendTelemetryOnRegistryKeyError({vel::domain::model::content::RegistryErrorType::KeyNotFound,
                                         queried.unwrapErrorUnchecked(), registryPath});
    }
    return vel::makeOk(true);
}

// On success the parameters are complete and the flow need not look at the job again for them. On
// failure the error carries offer, slug, trigger, code and a text. Apart from filling parameters,
// the call also reconciles the install records of the content and of its base game, so the store
// can change even when it fails.
ContentInstallComponent::Impl::FlowParamsResult ContentInstallComponent::Impl::getModifyContentFlowParams(
        const InstallQueueJob& job) {
    const std::string offerId = job.offerId.get();
    const std::string trigger = job.getTrigger();
    // Offer and trigger are the same for every failure and are captured; the slug is passed in
    // because it is not known in the first steps, which give an empty one.
    const auto fail = [&](PrepareErrorCode code, const std::string& slug, std::string detail) -> FlowParamsResult {
        return vel::makeError(PrepareFlowError{offerId, slug, trigger, code, std::move(detail)});
    };

    // 1. The store.
    if (!mEntitlementStore) {
        return fail(PrepareErrorCode::InternalError, "",
                    fmt::format("Entitlement store not loaded, cannot start download for offerId [{}]", offerId));
    }

    // 2. The installable entitlement.
    const EntitlementRef entitlement = entitlementHelpers::findInstallable(mEntitlementStore, job.offerId, true);
    if (!entitlement) {
        // This second, wider lookup does not rescue the job. It only picks the error: no
        // entitlement at all, one that is managed elsewhere, or one that cannot be installed here.
        const EntitlementRef any = entitlementHelpers::findAnyByOfferId(mEntitlementStore, job.offerId);
        if (!any) {
            return fail(
                    PrepareErrorCode::EntitlementNotFound, "",
                    fmt::format("Cannot get install parameters for offerId [{}] due to missing entitlement", offerId));
        }
        const std::string externalType =
                content::toString(static_cast<content::ExternalType>(any->ostrelEntitlement.externalType));
        if (any->isExternallyManaged()) {
            return fail(PrepareErrorCode::ExternallyManaged, any->catalogIds.slug.get(),
                        fmt::format("Skipping [{}] because it is externally managed entitlement externalType=[{}]",
                                    offerId, externalType));
        }
        return fail(PrepareErrorCode::InternalError, any->catalogIds.slug.get(),
                    fmt::format("Internal error, skipping [{}] because it is not internally installable entitlement "
                                "(externalType=[{}])",
                                offerId, externalType));
    }
    const Entitlement& e = *entitlement;

    // 3. The slug.
    std::string slug;
    // The job's own catalog data is preferred. When it is absent the entitlement's slug stands in,
    // the oddity is reported, and the preparation goes on.
    if (job.catalogData) {
        slug = job.catalogData->slug.get();
    } else {
        slug = e.catalogIds.slug.get();
        const std::string text = fmt::format("Job missing catalog data [{}]", offerId);
        VEL_ASSERT_UNCONDITIONAL(Error, "{}", text);
        sendTelemetryOnControlWarning(ControlProblem::InvalidState, text, job.offerId);
    }

    // 4. The base game of a paid add-on.
    EntitlementRef parent;
    // From here on a non-null parent means a paid add-on and a null one means anything else, since
    // an add-on without an installed base game returns here. The later steps test parent and rely
    // on this.
    if (isPaidDlc(e)) {
        parent = entitlementHelpers::findInstalledParent(mEntitlementStore, e);
        if (!parent) {
            std::string parents;
            // Joins the ids with commas and no leading one: A and B give "A,B".
            for (const auto& id : e.parentEntitlements) parents += (parents.empty() ? "" : ",") + id.get();
            VEL_LOG(ERROR,
                    "Failed to find installed base game for for DLC offerId [{}] slug [{}] (entitlement [{}]) having "
                    "parents=[{}]",
                    offerId, e.catalogIds.slug.get(), e.ostrelEntitlement.entId, parents);
            return fail(PrepareErrorCode::MissingInstalledBase, e.catalogIds.slug.get(),
                        fmt::format("Unable to locate installed base game entitlement for DLC offerId [{}] having "
                                    "parents [{}]",
                                    offerId, parents));
        }
        // Picks the first id that is empty, or null when both are present. The softwareId matters
        // most, as step 8 uses it to find the base game's install record.
        const char* problem = parent->catalogIds.offerId.get().empty()      ? "Empty offerId"
                              : parent->catalogIds.softwareId.get().empty() ? "Empty softwareId"
                                                                            : nullptr;
        if (problem != nullptr) {
            return fail(PrepareErrorCode::EntitlementNotFound, "",
                        fmt::format("Unable to verify base game entitlement for DLC offerId [{}], error: [{}]", offerId,
                                    problem));
        }
    }

    // 5. The install record exists.
    reconcileContentInstallInfo(entitlement);

    // 6. The install record.
    const std::string softwareId = e.catalogIds.softwareId.get();
    if (softwareId.empty()) {
        return fail(PrepareErrorCode::EmptySoftwareId, slug,
                    fmt::format("The softwareId is empty for offerId [{}]", offerId));
    }
    // Has to follow the reconcile in step 5, which is what brings the record into line before it
    // is read.
    const ContentInstallInfoConstRef record = mInstallStore->getInfo(e.catalogIds.softwareId);
    if (!record) {
        return fail(
                PrepareErrorCode::MissingInstall, slug,
                fmt::format("Unable to locate install info for offerId [{}], softwareId=[{}]", offerId, softwareId));
    }
    if (job.modifyType == ModifyType::Install) {
        // A fresh install is refused when the install check already finds the content. The check
        // is built from the entitlement and not read from the record, which may have no details
        // yet.
        if (content::getInstallCheck(e).exists()) {
            return fail(PrepareErrorCode::AlreadyInstalled, slug, "Content already installed");
        }
    } else {
        // Only a job tied to a volume carries volumeInfo. Testing the device first gives
        // DeviceNotFound for a drive that is not attached, instead of the less helpful
        // MissingInstall.
        if (job.volumeInfo) {
            auto device = getVolumeInfoForPath(job.volumeInfo->devicePath, true);
            if (device.isError()) {
                return fail(PrepareErrorCode::DeviceNotFound, slug,
                            fmt::format("Unable to locate installation for offerId [{}] error=[{}]", offerId,
                                        device.unwrapErrorUnchecked()));
            }
        }
        if (record->baseInstallPath.empty()) {
            return fail(PrepareErrorCode::MissingInstall, slug,
                        fmt::format("Unable to determine install path for offerId [{}]. baseInstallPath is empty",
                                    offerId));
        }
        if (job.modifyType == ModifyType::Update && !record->installCheck.exists()) {
            auto access = checkRegistryKeyAccess(record->installCheck.toString());
            if (access.isError()) {
                return fail(PrepareErrorCode::MissingInstall, slug,
                            fmt::format("Error accessing registry key for offerId [{}] error [{}]", offerId,
                                        access.unwrapErrorUnchecked()));
            }
        }
    }

    // 7. Files another store manages.
    if (e.isExternallyManaged() || (!isPaidDlc(e) && record->isOwnedBySteamOrXbox())) {
        // The owner kept in the install record counts only for content that is not a paid add-on;
        // an add-on reaches this point through its own entitlement alone.
        const auto requestData = job.getRequestData();
        return fail(PrepareErrorCode::ExternallyManaged, slug,
                    fmt::format("Modify operation [{}] attempted on externally managed files by [{}] for offerId=[{}]",
                                content::getString(job.modifyType),
                                vel::domain::model::ownership::toString(requestData.requestSource), offerId));
    }

    // 8. The base game's install record.
    ContentInstallInfoConstRef parentRecord;
    if (parent) {
        // Reconciled before it is read, so that the status tested below is current and not left
        // over from an earlier look.
        reconcileContentInstallInfo(parent);
        parentRecord = mInstallStore->getInfo(parent->catalogIds.softwareId);
        if (!parentRecord) {
            return fail(PrepareErrorCode::MissingInstall, slug,
                        fmt::format("Unable to locate install info for offerId [{}]", offerId));
        }
        const auto status = parentRecord->detailedState.installStatus;
        // Only an Installed base game lets an add-on through, and it must have a location too,
        // since the add-on goes inside its folder. A game being uninstalled gives InvalidRequest,
        // and every other status gives MissingInstall.
        if (status == ContentInstallStatus::Installed) {
            auto location = parentRecord->getInstallLocation();
            if (location.isError()) {
                return fail(PrepareErrorCode::MissingInstall, slug,
                            fmt::format("Attempt to queue a DLC install request without a located parent install "
                                        "folder: offerId=[{}]. Error [{}]",
                                        offerId, location.unwrapErrorUnchecked()));
            }
        } else if (status == ContentInstallStatus::Uninstalling) {
            return fail(PrepareErrorCode::InvalidRequest, slug,
                        fmt::format("Uninstalling parent game for DLC offerId [{}]", offerId));
        } else {
            return fail(PrepareErrorCode::MissingInstall, slug,
                        fmt::format("Parent game is not installed for DLC offerId [{}], state: [{}]", offerId,
                                    content::getString(status)));
        }
    }

    // 9. The working folder.
    std::string installDataPath;
    {
        const std::string common = vel::PlatformUtils::getCommonAppPath("InstallData", "", false);
        std::string problem;
        std::string dataPath;
        if (common.empty()) {
            problem = "Empty common app path";
        } else {
            // An add-on works inside its base game's folder under its own id. With the folder
            // "Foo", a game with softwareId 12 gets "Foo/base-12" and its add-on with softwareId
            // 34 gets "Foo/dlc-34", so the two do not mix their working data.
            const std::string& folder =
                    parent ? parent->catalogDef.defaultInstallFolder : e.catalogDef.defaultInstallFolder;
            const std::string leaf = (parent ? "dlc-" : "base-") + softwareId;
            // Both names come from catalog data and are joined to a path, so a slash or ".." in
            // either would lead out of the common folder.
            if (!isOneComponent(folder) || !isOneComponent(leaf)) {
                problem = notAllowed(folder);
            } else {
                dataPath = vel::fs::joinPath(vel::fs::joinPath(common, folder), leaf);
            }
        }
        if (!problem.empty()) {
            return fail(PrepareErrorCode::InternalError, slug,
                        fmt::format("Unable to get cache path, error=[{}]", problem));
        }
        installDataPath = std::move(dataPath);
    }

    // 10. The locale.
    std::string language;
    {
        const auto& request = job.request;
        const char* problem = nullptr;
        // The parent is tested before the kind of request: an add-on follows the language of its
        // installed game, whatever the request asks for.
        if (parent) {
            language = parentRecord->installedLocale;
            if (language.empty()) problem = "DLC missing parent install language";
        } else if (request.isChangeLanguage()) {
            // The request record carries no language: the change is recorded on the install
            // record before the job is queued.
            language = record->installedLocale;
            if (language.empty()) problem = "Got an change language request without a language";
        } else if (request.isInstall()) {
            // Only a fresh install brings a language of its own; updates and repairs keep the one
            // recorded at install time.
            language = request.getAsInstall().preferredLanguage;
            if (language.empty()) problem = "Got an install request without a language";
        } else {
            language = record->installedLocale;
            if (language.empty()) problem = "Failed to get already installed language";
        }
        if (problem != nullptr) return fail(PrepareErrorCode::InvalidRequest, slug, problem);
    }
    const auto& supported = e.catalogDef.supportedLocales;
    std::string locale;
    // The flag chooses between two ways of matching the language to the supported locales. In the
    // second, a language that matches nothing is passed on unchanged and is not treated as a
    // failure.
    if (readConfig<bool>("flags.grayMarketEnabled", false)) {
        locale = content::chooseRankedLocale(language, supported);
    } else {
        locale = content::matchSupportedLocale(language, supported).value_or(language);
    }
    // Applied last, so an override is not matched against the supported locales.
    locale = applyInstallLanguageOverride(job.offerId, locale);

    // 11. Where it goes.
    std::string baseInstallPath;
    std::string dlcSubPath;
    std::string installPath;
    if (parent) {
        // The folder must have a name here, because the add-on's files would otherwise go straight
        // into the game's own folder.
        if (!isOneComponent(e.catalogDef.defaultInstallFolder)) {
            return fail(PrepareErrorCode::InvalidRequest, slug, notAllowed(e.catalogDef.defaultInstallFolder));
        }
        // With the game in "/games/Foo.app" and the folder "Map1", installPath is
        // "/games/Foo.app/Map1", while the base path stays the game's. Both parts are kept because
        // the install record stores them separately.
        baseInstallPath = parentRecord->baseInstallPath;
        dlcSubPath = e.catalogDef.defaultInstallFolder;
        installPath = vel::fs::joinPath(baseInstallPath, dlcSubPath);
    } else if (job.request.isInstall()) {
        // The only branch that takes a path from the request, and therefore the one that goes
        // through the location checks.
        auto location = requestedInstallLocation(job.request.getAsInstall().installPath,
                                                 e.catalogDef.defaultInstallFolder, offerId);
        if (location.isError()) return fail(PrepareErrorCode::InvalidRequest, slug, location.unwrapErrorUnchecked());
        baseInstallPath = location.unwrapUnchecked();
        installPath = baseInstallPath;
    } else {
        // Existing content is changed where it already lies, so the location comes from the record
        // and the request has no say in it.
        auto location = record->getInstallLocation();
        if (location.isError()) {
            std::string detail =
                    fmt::format("Attempting to update offerId [{}] but could not find install location. Error [{}]",
                                offerId, location.unwrapErrorUnchecked());
            // The device is asked for again so that a drive that went away after step 6 is named
            // as the cause, with both errors in the text.
            if (job.volumeInfo) {
                auto device = getVolumeInfoForPath(job.volumeInfo->devicePath, true);
                if (device.isError()) {
                    detail += fmt::format(" Device missing error [{}]", device.unwrapErrorUnchecked());
                    return fail(PrepareErrorCode::DeviceNotFound, slug, detail);
                }
            }
            return fail(PrepareErrorCode::MissingInstall, slug, detail);
        }
        baseInstallPath = location.unwrapUnchecked();
        installPath = baseInstallPath;
    }

    // 12. The parameters.
    ModifyContentFlowParams params;
    params.installDataPath = std::move(installDataPath);
    params.jobId = job.id.get();
    params.offerId = offerId;
    params.softwareId = softwareId;
    params.slug = slug;
    params.modifyType = job.modifyType;
    params.locale = locale;
    // The unmasked name is preferred, and the game title is used when it is empty.
    params.displayName =
            e.catalogDef.unmaskedDisplayName.empty() ? e.catalogDef.gameTitle : e.catalogDef.unmaskedDisplayName;
    params.contentId = e.catalogIds.contentId;
    params.baseInstallPath = baseInstallPath;
    params.dlcSubPath = dlcSubPath;
    params.installPath = installPath;
    params.installCheck = content::getInstallCheck(e);
    params.dipManifestRelativePath = e.catalogDef.dipManifestRelativePath;
    params.installerPath = e.catalogDef.installerPath;
    // The two branches fill different fields. The installed version is set only for existing
    // content; onFlowFinished later sends it as the previous version.
    if (job.request.isInstall()) {
        const auto install = job.request.getAsInstall();
        params.touchupArgument = install.touchupArgument;
        params.contentLocation = install.contentLocation;
        params.isItd = install.isITD;
        // For an install from disc the content location is also the download path. This must come
        // before the override below, which uses the current downloadPath as its fallback.
        if (install.isITD) params.downloadPath = install.contentLocation;
    } else {
        params.installedVersion = record->installedVersion;
    }
    // The disc numbers live on the job between flows. onFlowPaused and onFlowError change them in
    // the queue, and the next flow picks them up here.
    params.currentDiskNo = job.currentDiskNo;
    params.expectingDiskNo = job.expectingDiskNo;
    params.clientUserName = mClientUserName;
    const auto version = content::getServerVersion(e);
    params.serverVersion = fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
    params.volumeInfo = job.volumeInfo;
    params.bundleOfferId = offerId;

    // The overrides for testing one offer begin here. Outside a configurable build each one yields
    // its fallback: an empty string, false, or the value already in the parameters.
    params.buildIdentifierOverride = readQa<std::string>(qaKey(offerId, "overrideBuildIdentifier"), "");
    params.downloadPath = readQa<std::string>(qaKey(offerId, "overrideDownloadPath"), params.downloadPath);
    params.downloadSyncPackagePath = readQa<std::string>(qaKey(offerId, "overrideDownloadSyncPackagePath"), "");
    params.kvpPatchPlanUrl = readQa<std::string>(qaKey(offerId, "overrideKvpPatchPlanUrl"), "");
    params.kvpPatchStreamUrl = readQa<std::string>(qaKey(offerId, "overrideKvpPatchStreamUrl"), "");
    params.kvpPatchStreamLocaleUrl = readQa<std::string>(qaKey(offerId, "overrideKvpPatchStreamLocaleUrl"), "");
    params.updateMethodOverride = readQa<int32_t>(qaKey(offerId, "overrideUpdateMethod"), params.updateMethodOverride);
    params.forceNullFileSizeVAZQuery = readQa<bool>(qaKey(offerId, "forceNullFileSizeVAZQuery"), false);
    // Read in every build, with 6 as the value when nothing is configured.
    params.maxRetryCount = readConfig<int32_t>("app.installFlow.maxRetryCount", 6);
    params.preferredCdn = chooseCdn();

    // All three conditions are needed to tell a first start from a resume. A job that was paused
    // and continued comes from another status, and one with a startCount of 1 has run before; both
    // give false.
    params.isFreshStart = job.previousStatus == vel::domain::model::JobStatus::NotStarted &&
                          job.status == vel::domain::model::JobStatus::Started && job.metrics.counters.startCount == 0;
    // Uses the same rule as isAutomatic in the outcome handling, so the flow and its error
    // reporting agree on which jobs are automatic.
    params.isAutoUpdate = job.request.isUpdate() && job.request.getAsUpdate().autoUpdate;
    return vel::makeOk(std::move(params));
}

}  // namespace vel::components::contentInstall
