/*
 * Builds the table of path variables for a sync and uses it to turn "%Home%/x" into an absolute
 * path and back. The constructor fills the table from the folders of the user, or of the console
 * user when the process runs as root, and sorts it by length. expand searches it by name and
 * shrink by folder, and both stop at the first fit. After construction the table is not changed,
 * so the two conversions need no lock.
 */
#include <vel/services/cloudsync/PathSubstituter.h>

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::foundation::SpecialDirectory;

// An empty path stays empty: a slash added to it would turn "no answer" into the root folder.
std::string withTrailingSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

// The machine's Applications folder is never made here: a sync only reads below it.
std::string specialPath(SpecialDirectory directory, bool create) {
    return vel::PlatformUtils::getSpecialPath(directory, nullptr, nullptr, create, {}, false);
}

// A root service works on the console user's saves, never on root's own folders; nothing is
// created in that user's home.
std::vector<PathVariable> consoleUserFolders() {
    // The positions matter: the assignments below fill entries 0, 2 and 3 by index. Entries left
    // empty stay in the table, and expand refuses them.
    std::vector<PathVariable> found{{"%ApplicationSupport%", ""},
                                    {"%Applications%", specialPath(SpecialDirectory::Applications, false)},
                                    {"%Home%", ""},
                                    {"%Library%", ""}};
    const auto uid = vel::PlatformUtils::getConsoleUserId();
    if (!uid.isOk()) {
        VEL_LOG(WARN, "[CloudSync] No console user for the path variables: {}", uid.peekErrorUnchecked());
        return found;
    }
    const std::string home = withTrailingSlash(vel::platform::homeOfUser(uid.peekUnchecked()));
    // A relative home would make the paths depend on the working directory, so it counts as no
    // home at all.
    if (home.empty() || home.front() != '/') {
        VEL_LOG(WARN, "[CloudSync] No home folder for the console user [{}]", uid.peekUnchecked());
        return found;
    }
    found[0].path = home + ".local/share/";
    found[2].path = home;
    found[3].path = home + ".config/";
    return found;
}

std::vector<PathVariable> ownFolders() {
    return {{"%ApplicationSupport%", specialPath(SpecialDirectory::ApplicationSupport, true)},
            {"%Applications%", specialPath(SpecialDirectory::Applications, false)},
            {"%Home%", specialPath(SpecialDirectory::Home, true)},
            {"%Library%", specialPath(SpecialDirectory::Library, true)}};
}

std::string expandError(const std::string& path) { return "Failed to expand path variable in the given path: " + path; }

}  // namespace

PathSubstituter::PathSubstituter(const std::string& installFolder, const void* /*userContext*/)
    : PathSubstituter([&] {
          std::vector<PathVariable> variables = ::geteuid() == 0 ? consoleUserFolders() : ownFolders();
          // Taken as given, so installFolder has to end in '/': expand appends the rest directly
          // to it, and shrink counts on that last character.
          if (!installFolder.empty()) variables.push_back({"%InstallDir%", installFolder});
          return variables;
      }()) {}

PathSubstituter::PathSubstituter(std::vector<PathVariable> variables) : mVariables(std::move(variables)) {
    // Nested folders need the longest first: "/home/u/.config/app" has to meet "/home/u/.config/"
    // before "/home/u/", or it would shrink to the home variable. Equal lengths keep their given
    // order, and empty folders go last.
    std::stable_sort(mVariables.begin(), mVariables.end(),
                     [](const PathVariable& a, const PathVariable& b) { return a.path.size() > b.path.size(); });
}

vel::Result<std::string, std::string> PathSubstituter::expand(const std::string& path) const {
    for (const PathVariable& variable : mVariables) {
        if (!vel::foundation::startsWithIgnoreCase(path, variable.name)) continue;
        const size_t cut = variable.name.size();
        // The name has matched, so this refusal is final and no other variable is tried. "%Home%x"
        // is refused here because a character other than '/' follows the name.
        if (variable.path.empty() || (path.size() > cut && path[cut] != '/')) return vel::makeError(expandError(path));
        const std::string folder = vel::fs::normalizePath(variable.path, true);
        std::string expanded =
                vel::fs::normalizePath(variable.path + path.substr(std::min(cut + 1, path.size())), false);
        // "%Home%/../x" must not name a file outside the user's folder; a ".." that normalising
        // left at either end of the rest would.
        bool inside = expanded.compare(0, folder.size(), folder) == 0 || expanded + "/" == folder;
        if (inside && expanded.size() > folder.size()) {
            // The added slashes let one search find ".." at the start, in the middle or at the
            // end: "a/.." becomes "/a/../". A name such as "..a" is not caught.
            const std::string rest = "/" + expanded.substr(folder.size()) + "/";
            inside = rest.find("/../") == std::string::npos;
        }
        if (!inside) return vel::makeError(expandError(path));
        return vel::makeOk(std::move(expanded));
    }
    return vel::makeError(expandError(path));
}

vel::Result<std::string, std::string> PathSubstituter::shrink(const std::string& path) const {
    for (const PathVariable& variable : mVariables) {
        // An empty folder would begin every path, so it is passed over. As folders end in '/',
        // "/home/user/" does not fit "/home/user2/a".
        if (variable.path.empty() || !vel::foundation::startsWithIgnoreCase(path, variable.path)) continue;
        // Starts one character early to keep the folder's final slash: with "/home/u/" the path
        // "/home/u/a" is cut at 7, and "%Home%" plus "/a" gives "%Home%/a".
        const std::string shrunk = vel::fs::normalizePath(variable.name + path.substr(variable.path.size() - 1), false);
        return vel::makeOk(vel::fs::replacePathSeparators(shrunk, '/'));
    }
    return vel::makeError("Failed to replace given path with path variable: " + path);
}

}  // namespace vel::services::cloudsync
