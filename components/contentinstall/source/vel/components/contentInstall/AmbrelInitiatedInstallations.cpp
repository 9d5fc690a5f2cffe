#include <vel/components/contentInstall/AmbrelInitiatedInstallations.h>

#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <utility>

namespace vel::components::contentInstall::ambrelInitiatedInstallations {

namespace {

namespace content = vel::domain::model::content;
namespace helpers = vel::domain::model::content::entitlementHelpers;
using content::PackageType;

constexpr int32_t kExternalTypeNone = 0;
constexpr int32_t kExternalTypeSubscription = 1;
constexpr std::string_view kOpenMarker = "<quarndvalue:";
constexpr std::string_view kCloseMarker = ":quarndvalue>";
constexpr const char kImportTrigger[] = "legacy_ambrel_import";

// Closes on every path out of a function.
class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) ::close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    void reset(int fd) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Each byte sequence that is not UTF-8 becomes U+FFFD, as a UTF-8 decoder reads it.
std::string asUtf8(std::string bytes) {
    if (vel::foundation::isValidUtf8(bytes)) return bytes;
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t length = 0;
        for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
            if (vel::foundation::isValidUtf8(std::string_view(bytes).substr(i, n))) {
                length = n;
                break;
            }
        }
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, length);
            i += length;
        }
    }
    return out;
}

// Any text that is not a whole decimal number reads as no.
bool readFlag(const std::string& value) {
    if (value.empty()) return false;
    long long number = 0;
    const char* end = value.data() + value.size();
    const auto [rest, error] = std::from_chars(value.data(), end, number);
    return error == std::errc() && rest == end && number != 0;
}

// The manifest is trusted only as a regular file, not a link, owned by the owner of the data
// folder: the service runs as root and reads, then deletes, inside a user's folder.
struct ManifestLocation {
    std::string path;
    std::string folder;  // the folder that holds it
    std::string name;
    uid_t owner = 0;  // of the data folder
};

std::optional<ManifestLocation> locateManifest(const std::string& folderName, const std::string& fileName) {
    const std::string dataFolder = vel::PlatformUtils::getAmbrelDataPath();
    if (dataFolder.empty()) return std::nullopt;
    struct stat folderStat {};
    if (::stat(dataFolder.c_str(), &folderStat) != 0) return std::nullopt;
    auto resolved = vel::fs::resolveInside(dataFolder, vel::fs::joinPath(folderName, fileName));
    if (resolved.isError()) {
        VEL_LOG(WARN, "Legacy manifest [{}] is outside the data folder: {}", vel::fs::joinPath(folderName, fileName),
                resolved.peekErrorUnchecked());
        return std::nullopt;
    }
    ManifestLocation location;
    location.path = resolved.unwrapUnchecked();
    const size_t slash = location.path.find_last_of('/');
    location.folder = slash == 0 ? "/" : location.path.substr(0, slash);
    location.name = location.path.substr(slash + 1);
    location.owner = folderStat.st_uid;
    return location;
}

// The folder's descriptor, and the manifest's status read without following a link. Nothing,
// silently, when no file is there; nothing with one WARN when what is there is not trusted.
bool checkManifest(const ManifestLocation& location, Fd& folder, struct stat& status) {
    folder.reset(::open(location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return false;
    if (::fstatat(folder.get(), location.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(status.st_mode)) return false;
    if (!S_ISREG(status.st_mode) || status.st_uid != location.owner) {
        VEL_LOG(WARN, "Legacy manifest [{}] is not a regular file of the data folder's owner", location.path);
        return false;
    }
    return true;
}

std::optional<std::string> readManifest(const ManifestLocation& location) {
    Fd folder;
    struct stat status {};
    if (!checkManifest(location, folder, status)) return std::nullopt;
    const Fd file(::openat(folder.get(), location.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) VEL_LOG(WARN, "Legacy manifest [{}] is a link", location.path);
        return std::nullopt;
    }
    // The file opened must be the one checked.
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino ||
        !S_ISREG(opened.st_mode) || opened.st_uid != location.owner) {
        VEL_LOG(WARN, "Legacy manifest [{}] changed while it was opened", location.path);
        return std::nullopt;
    }
    if (opened.st_size <= 0 || static_cast<uint64_t>(opened.st_size) > kMaxManifestSize) return std::nullopt;

    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (bytes.size() + static_cast<size_t>(got) > kMaxManifestSize) return std::nullopt;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// The same checks as the read, then the name is unlinked in the folder that was checked.
void removeManifest(const std::string& manifestPath) {
    const size_t slash = manifestPath.find_last_of('/');
    if (slash == std::string::npos) return;
    const std::string dataFolder = vel::PlatformUtils::getAmbrelDataPath();
    struct stat folderStat {};
    if (dataFolder.empty() || ::stat(dataFolder.c_str(), &folderStat) != 0) return;
    ManifestLocation location;
    location.path = manifestPath;
    location.folder = slash == 0 ? "/" : manifestPath.substr(0, slash);
    location.name = manifestPath.substr(slash + 1);
    location.owner = folderStat.st_uid;
    Fd folder;
    struct stat status {};
    if (!checkManifest(location, folder, status)) return;
    ::unlinkat(folder.get(), location.name.c_str(), 0);
}

const std::map<int32_t, std::string_view>& suffixTable() {
    static const std::map<int32_t, std::string_view> sLookup{
            {0, ""},
            {1, "subscription"},
            {2, "steam"},
            {3, "steam_subscription"},
            {4, "steam_vault_game"},
            {5, "epic"},
            {6, "gifting"},
            {7, "extra_content_trial"},
            {8, ""},
            {11, ""},
            {12, ""},
            {13, ""},
    };
    return sLookup;
}

bool isBaseGame(const EntitlementConstRef& entitlement) { return entitlement->catalogDef.isBaseGame; }

// The attempt with the type, then, for a subscription grant, with the plain file name.
std::optional<LegacyInstallInfo> probe(const EntitlementConstRef& entitlement, const EntitlementConstRef& parent) {
    const int32_t type = entitlement->ostrelEntitlement.externalType;
    auto info = getLegacyInstallInfo(entitlement, parent, type);
    if (!info && type == kExternalTypeSubscription) info = getLegacyInstallInfo(entitlement, parent, kExternalTypeNone);
    return info;
}

}  // namespace

void sanitizeFileName(std::string& name) {
    static const std::array<std::string_view, 12> kForbidden{"<", ">", ":",        "\"",           "/",       "\\", "|",
                                                             "?", "*", "\xC2\xA9", "\xE2\x84\xA2", "\xC2\xAE"};
    std::string clean;
    clean.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto hit = std::find_if(kForbidden.begin(), kForbidden.end(), [&](std::string_view forbidden) {
            return std::string_view(name).substr(i, forbidden.size()) == forbidden;
        });
        if (hit != kForbidden.end()) {
            i += hit->size();
        } else {
            clean += name[i++];
        }
    }
    name = std::move(clean);
}

std::string legacyFolderName(const EntitlementConstRef& entitlement) {
    const std::string& folder = entitlement->catalogDef.defaultInstallFolder;
    if (!folder.empty() && folder != "\\" && folder != "/") return folder;

    std::string name = entitlement->catalogDef.unmaskedDisplayName;
    sanitizeFileName(name);
    std::string printable;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '?') continue;
        if (c == ' ' && !printable.empty() && printable.back() == ' ') continue;
        printable += c;
    }
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!printable.empty() && space(printable.back())) printable.pop_back();
    const auto first = std::find_if_not(printable.begin(), printable.end(), space);
    printable.erase(printable.begin(), first);
    if (printable.empty()) return entitlement->catalogIds.contentId;
    return printable;
}

std::string ambrelManifestFileName(const EntitlementConstRef& entitlement, int32_t externalType) {
    const auto& sLookup = suffixTable();
    const auto iter = sLookup.find(externalType);
    VEL_ASSERT(Fatal, iter != sLookup.cend(), "external type missing [{}]", externalType);
    if (iter == sLookup.cend()) return {};
    std::string offerId = entitlement->catalogIds.offerId.get();
    sanitizeFileName(offerId);
    if (iter->second.empty()) return offerId + ".mfst";
    return offerId + "@" + std::string(iter->second) + ".mfst";
}

ManifestFields parseLegacyManifest(std::string_view text) {
    ManifestFields fields;
    const size_t question = text.find('?');
    if (question == std::string_view::npos) return fields;
    size_t pos = question + 1;
    while (pos < text.size()) {
        const size_t equals = text.find('=', pos);
        if (equals == std::string_view::npos) break;
        const std::string_view key = text.substr(pos, equals - pos);
        pos = equals + 1;
        if (key.empty()) continue;
        std::string_view value;
        if (pos >= text.size() || text[pos] == '&') {
            ++pos;
        } else if (text.substr(pos, kOpenMarker.size()) == kOpenMarker) {
            pos += kOpenMarker.size();
            const size_t close = text.find(kCloseMarker, pos);
            if (close == std::string_view::npos) break;
            value = text.substr(pos, close - pos);
            pos = close + kCloseMarker.size() + 1;
        } else {
            const size_t amp = text.find('&', pos);
            if (amp == std::string_view::npos) {
                value = text.substr(pos);
                pos = text.size();
            } else {
                value = text.substr(pos, amp - pos);
                pos = amp + 1;
            }
        }
        fields.insert_or_assign(lowerAscii(key), std::string(value));
    }
    return fields;
}

std::string manifestValue(const ManifestFields& fields, std::string_view key) {
    const auto found = fields.find(lowerAscii(key));
    if (found == fields.end()) return {};
    return asUtf8(vel::foundation::urlDecode(found->second));
}

std::optional<LegacyInstallInfo> getLegacyInstallInfo(const EntitlementConstRef& entitlement,
                                                      const EntitlementConstRef& parentEntitlement,
                                                      int32_t externalType) {
    VEL_ASSERT(Fatal, entitlement->catalogDef.isBaseGame || parentEntitlement, "DLCs must have a parent entitlement");
    // A DLC's folder is its parent's: without one there is no folder to look in.
    if (!isBaseGame(entitlement) && !parentEntitlement) return std::nullopt;

    const std::string fileName = ambrelManifestFileName(entitlement, externalType);
    if (fileName.empty()) return std::nullopt;
    const std::string folderName = legacyFolderName(isBaseGame(entitlement) ? entitlement : parentEntitlement);
    const auto location = locateManifest(folderName, fileName);
    if (!location) return std::nullopt;
    auto bytes = readManifest(*location);
    if (!bytes) return std::nullopt;

    // Up to the first NUL, one character a byte.
    const std::string_view text(bytes->data(), std::min(bytes->find('\0'), bytes->size()));
    const ManifestFields fields = parseLegacyManifest(text);
    const std::string state = manifestValue(fields, "currentstate");
    if (state.empty() || state == "kInvalid" || state == "kCompleted" || state == "kReadyToStart") return std::nullopt;
    LegacyInstallInfo info;
    info.installPath = manifestValue(fields, "dipInstallPath");
    if (info.installPath.empty()) return std::nullopt;
    info.manifestPath = location->path;
    info.locale = manifestValue(fields, "locale");
    info.installDesktopShortCut = readFlag(manifestValue(fields, "installDesktopShortCut"));
    info.installStartMenuShortCut = readFlag(manifestValue(fields, "installStartMenuShortCut"));
    return info;
}

std::optional<LegacyInstallInfo> findLegacyInstallInfo(const EntitlementConstRef& entitlement,
                                                       const std::vector<EntitlementConstRef>& parents) {
    std::optional<LegacyInstallInfo> info;
    if (isBaseGame(entitlement)) {
        info = probe(entitlement, nullptr);
    } else {
        for (const auto& parent : parents) {
            info = probe(entitlement, parent);
            if (info) break;
        }
    }
    if (info) removeManifest(info->manifestPath);
    return info;
}

std::vector<LegacyInstallCandidate> collectLegacyInstallCandidates(const EntitlementStoreConstRef& entitlementStore,
                                                                   const InstallStoreConstRef& installStore) {
    // Listed first, so that no file is touched under the store's mutex.
    const auto entitlements = helpers::findAll(entitlementStore, [](const content::Entitlement& e) {
        const PackageType type = e.catalogDef.packageType;
        return (e.catalogDef.isBaseGame || e.catalogDef.isPDLC) &&
               (type == PackageType::DownloadInPlace || type == PackageType::AmbrelPlugin);
    });
    std::vector<LegacyInstallCandidate> candidates;
    for (const auto& entitlement : entitlements) {
        const auto parentRefs = helpers::findAllByOfferIds(entitlementStore, entitlement->parentEntitlements);
        const std::vector<EntitlementConstRef> parents(parentRefs.begin(), parentRefs.end());
        const auto info = findLegacyInstallInfo(entitlement, parents);
        if (!info) continue;

        LegacyInstallCandidate candidate;
        candidate.offerId = entitlement->catalogIds.offerId;
        InstallContentRequest& request = candidate.request;
        request.offerIds = {entitlement->catalogIds.offerId};
        request.installPath = info->installPath;
        request.preferredLanguage = info->locale;
        if (request.preferredLanguage.empty() && installStore) {
            if (const auto installed = installStore->getInfo(entitlement->catalogIds.softwareId)) {
                request.preferredLanguage = installed->installedLocale;
            }
        }
        request.keepUpToDate = true;
        if (info->installDesktopShortCut) request.touchupArgument = "-desktopIcon=1";
        if (info->installStartMenuShortCut) {
            if (!request.touchupArgument.empty()) request.touchupArgument += " ";
            request.touchupArgument += "-startmenuIcon=1";
        }
        request.trigger = kImportTrigger;
        request.isITD = false;

        if (entitlement->catalogDef.isBaseGame) {
            candidates.insert(candidates.begin(), std::move(candidate));
        } else {
            candidates.push_back(std::move(candidate));
        }
    }
    return candidates;
}

void addInterruptedInstallations(const EntitlementStoreConstRef& entitlementStore,
                                 const InstallStoreConstRef& installStore,
                                 std::vector<InstallContentRequest>& requests) {
    if (!VEL_VERIFY(Fatal, entitlementStore)) {
        VEL_LOG(ERROR, "entitlement store is nullptr.");
        return;
    }
    for (auto& candidate : collectLegacyInstallCandidates(entitlementStore, installStore)) {
        if (helpers::findAnyInternallyManagedByOfferId(entitlementStore, candidate.offerId)) {
            requests.push_back(std::move(candidate.request));
        }
    }
}

}  // namespace vel::components::contentInstall::ambrelInitiatedInstallations
