/*
 * Answers a request listing bundles, by reporting where an installed one sits or by registering a
 * named folder with launch services. detectBundles runs the entry's install check first, and that
 * result together with the entry's own path picks the branch. Before registering, checkBundlePath
 * tests the path against the root from bundleInstallRoot and returns the resolved form, which is
 * what gets registered. A failed entry becomes a log line and the loop goes on.
 */
#include <vel/apps/backgroundAgent/BundleDetection.h>

#include <vel/config/ConfiguredValue.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/plist/Plist.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

namespace vel::apps {

namespace {

namespace content = vel::domain::messages::content;
using Checked = vel::Result<std::string, std::string>;

// The size guard keeps a lone "/" intact, while "/Games//" becomes "/Games".
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Every component from the top, the last included, by lstat: the first link, or a missing one.
std::string firstLinkOrMissing(const std::string& path, bool& link) {
    std::string walked;
    // Starts past the leading slash, so the path must be absolute.
    size_t at = 1;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        // Skips empty components, so "/a//b" is walked as "/a" and then "/a/b".
        if (end > at) {
            walked += "/" + path.substr(at, end - at);
            struct stat entry {};
            // Any lstat failure counts as missing, a denied lookup included.
            if (::lstat(walked.c_str(), &entry) != 0) {
                link = false;
                return walked;
            }
            if (S_ISLNK(entry.st_mode)) {
                link = true;
                return walked;
            }
        }
        at = end + 1;
    }
    // link keeps its earlier value here, so callers test for an empty result before trusting it.
    return {};
}

}  // namespace

std::string bundleInstallRoot() {
    const std::string configured = vel::config::configuredValue<std::string>("machine.downloadInPlaceDir", "");
    return withoutTrailingSeparators(configured.empty() ? vel::PlatformUtils::getDefaultGamesPath() : configured);
}

Checked checkBundlePath(const std::string& bundlePath, const std::string& identifier, const std::string& root) {
    if (bundlePath.empty() || bundlePath.front() != '/')
        return vel::makeError(fmt::format("Bundle path [{}] is not absolute", bundlePath));
    const std::string base = withoutTrailingSeparators(root);
    // Refuses "/" as well as an empty root, since every absolute path lies under "/".
    if (base.size() < 2 || base.front() != '/') return vel::makeError(std::string("No install folder is known"));
    const std::string_view path(bundlePath);
    // With base "/Games", "/Games/A.app" passes and leaves "A.app" to resolve. "/GamesOld/A.app"
    // fails because index 6 holds "O" instead of a slash, and "/Games/" fails because nothing
    // follows the slash.
    if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/')
        return vel::makeError(fmt::format("Bundle path [{}] is outside the install folder [{}]", bundlePath, base));
    auto inside = vel::fs::resolveInside(base, path.substr(base.size() + 1));
    if (inside.isError()) {
        return vel::makeError(fmt::format("Bundle path [{}] is outside the install folder [{}]: {}", bundlePath, base,
                                          inside.peekErrorUnchecked()));
    }
    const std::string resolved = inside.unwrapUnchecked();
    const std::string plist = resolved + "/Contents/Info.plist";
    bool link = false;
    if (const std::string at = firstLinkOrMissing(resolved, link); !at.empty()) {
        return vel::makeError(link ? fmt::format("Bundle path [{}] passes through the link [{}]", bundlePath, at)
                                   : fmt::format("Bundle path does not exists [{}]", resolved));
    }
    struct stat entry {};
    if (::lstat(resolved.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode))
        return vel::makeError(fmt::format("Bundle path [{}] is no folder", bundlePath));
    // Only a link ends the check here; a missing plist goes on to the identifier comparison.
    if (const std::string at = firstLinkOrMissing(plist, link); !at.empty() && link)
        return vel::makeError(fmt::format("Bundle path [{}] passes through the link [{}]", bundlePath, at));
    const std::string found = vel::foundation::plist::readBundleIdentifier(plist);
    // An empty expected identifier is refused outright, or it would match a plist read that yields
    // an empty one.
    if (identifier.empty() || found != identifier) {
        return vel::makeError(
                fmt::format("Bundle [{}] is identified as [{}], not [{}]", bundlePath, found, identifier));
    }
    return vel::makeOk(resolved);
}

content::VerifyDetectedBundles detectBundles(const content::DetectBundles& request) {
    content::VerifyDetectedBundles answer;
    std::string root;
    bool rootRead = false;
    for (const auto& entry : request.bundles) {
        const bool noBundlePath = entry.bundlePath.empty();
        auto located = entry.installCheck.resolveKey();
        const std::string resolved = located.isOk() ? located.unwrapUnchecked() : std::string();
        const std::string& softwareId = entry.softwareId.get();
        // An entry with both a found bundle and a named path, or with neither, matches no branch
        // and leaves no trace in the answer. A failed resolveKey counts as not found.
        if (!resolved.empty() && noBundlePath) {
            VEL_LOG(DEBUG, "Detected bundle software=[{}]. {}", softwareId, resolved);
            answer.detectedBundles.push_back({entry.softwareId, resolved});
        } else if (!noBundlePath && resolved.empty()) {
            VEL_LOG(INFO, "Detected bundle [{}] for softwareId=[{}]. Registering with launch services.",
                    entry.bundlePath, softwareId);
            // The root is looked up on the first entry that needs it and reused for the rest of
            // the request.
            if (!rootRead) {
                root = bundleInstallRoot();
                rootRead = true;
            }
            auto checked = checkBundlePath(entry.bundlePath, entry.installCheck.registryKey(), root);
            // A failed check is rewrapped as Result<void, std::string>, so it shares the error log
            // below with a failed registration.
            auto registered =
                    checked.isOk()
                            ? vel::PlatformUtils::registerBundlePath(checked.peekUnchecked())
                            : vel::Result<void, std::string>(vel::makeError(std::string(checked.peekErrorUnchecked())));
            if (registered.isError()) {
                VEL_LOG(ERROR, "Could not register bundle for softwareId=[{}]. {}", softwareId,
                        registered.peekErrorUnchecked());
            } else {
                VEL_LOG(INFO, "Succesfully registered softwareId=[{}] with launch services.", softwareId);
            }
        }
    }
    return answer;
}

}  // namespace vel::apps
