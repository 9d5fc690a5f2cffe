/*
 * Splits the bracketed text form into a key and a relative sub-folder, and joins that sub-folder,
 * or another relative path, below a folder. Both constructors store their parts first and assert
 * on them afterwards, so a malformed value can exist. For that reason the joins go through one
 * helper that tests for ".." again instead of relying on construction. Path building that starts
 * from the key first asks the platform for its folder, and failures travel back as error texts
 * until a bool or plain string result drops them.
 */
#include <vel/domain/model/RegistryFilePath.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>

#include <fmt/format.h>

#include <utility>

namespace vel::domain::model {

namespace {

struct Parts {
    std::string key;
    std::string subFolder;
};

std::string withoutLeadingSeparators(const std::string& text) {
    const size_t first = text.find_first_not_of("\\/");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// For "[abc]/x/y" the brackets are at 0 and 4, so the key is "abc"; the rest starts at 3 + 2 = 5,
// and "/x/y" loses its separator to become "x/y". With no closing bracket the key stays empty.
Parts parse(const std::string& text) {
    Parts parts;
    const size_t open = text.find('[');
    const size_t close = open == std::string::npos ? std::string::npos : text.find(']', open + 1);
    if (close != std::string::npos) parts.key = text.substr(open + 1, close - open - 1);
    // substr throws when its start lies past the end, which an empty text would cause here.
    if (text.size() >= parts.key.size() + 2)
        parts.subFolder = withoutLeadingSeparators(text.substr(parts.key.size() + 2));
    return parts;
}

// A ".." component (between '/' or '\') would climb out of the folder it is joined below.
bool climbsOut(const std::string& relative) {
    // Walks the components: "a/../b" yields "a", then ".." at 2 to 4, and stops with true. A name
    // such as "a..b" is a single component and passes.
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find_first_of("/\\", start);
        // The last component has no separator after it. Left at npos, end + 1 would wrap to 0 and
        // the loop would start over without end.
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// The same rule as empty() || valid(), applied to bare parts so that isValidText can answer
// without constructing a value and raising its assertion.
bool wellFormed(const Parts& parts) {
    if (parts.key.empty() && parts.subFolder.empty()) return true;
    return !parts.key.empty() && !parts.subFolder.empty() && !climbsOut(parts.subFolder);
}

std::string climbError(const std::string& relative) { return fmt::format("Sub-path [{}] leaves its folder", relative); }

// The test comes before the join, so a climbing path never reaches the filesystem helper.
Result<std::string, std::string> joinBelow(const std::string& folder, const std::string& relative) {
    if (climbsOut(relative)) return makeError(climbError(relative));
    return makeOk(fs::joinRelativePath(folder, relative, false));
}

}  // namespace

RegistryFilePath::RegistryFilePath(const std::string& text) {
    Parts parts = parse(text);
    mRegistryKey = std::move(parts.key);
    mSubFolder = std::move(parts.subFolder);
    // empty() and valid() read the members, so both must be assigned before this line.
    VEL_ASSERT(Fatal, empty() || valid(), "Unable to parse registry file path from [{}]", text);
}

RegistryFilePath::RegistryFilePath(const std::string& registryKey, const std::string& subFolder)
    : mRegistryKey(registryKey), mSubFolder(withoutLeadingSeparators(subFolder)) {
    VEL_ASSERT(Fatal, empty() || valid(), "Unable to parse registry file path from registryKey[{}], subFolder[{}]",
               registryKey, subFolder);
}

bool RegistryFilePath::isValidText(const std::string& text) { return wellFormed(parse(text)); }

bool RegistryFilePath::valid() const { return !mRegistryKey.empty() && !mSubFolder.empty() && !climbsOut(mSubFolder); }

// Writes the form that parse reads: key "k" and sub-folder "a/b" give "[k]a/b".
std::string RegistryFilePath::toString() const { return fmt::format("[{}]{}", mRegistryKey, mSubFolder); }

// The platform is asked on each call and nothing is kept in the value, so two calls can give
// different folders.
Result<std::string, std::string> RegistryFilePath::resolveKey() const {
    auto folder = PlatformUtils::findAppByBundleId(mRegistryKey);
    if (folder.isError()) return makeError(folder.unwrapErrorUnchecked());
    return makeOk(fs::normalizePath(folder.unwrapUnchecked(), true));
}

Result<std::string, std::string> RegistryFilePath::toPath() const {
    auto folder = resolveKey();
    if (folder.isError()) return folder;
    return joinBelow(folder.unwrapUnchecked(), mSubFolder);
}

std::string RegistryFilePath::toPathFromBase(const std::string& base) const {
    auto joined = joinBelow(base, mSubFolder);
    return joined.isOk() ? joined.unwrapUnchecked() : std::string();
}

Result<std::string, std::string> RegistryFilePath::makePath(const std::string& subPath) const {
    if (subPath.empty()) return makeError(std::string("Cannot make path with empty subpath"));
    // Tested ahead of the key lookup, so a bad subPath is refused with its own error even when the
    // key would not resolve.
    if (climbsOut(subPath)) return makeError(climbError(subPath));
    auto folder = resolveKey();
    if (folder.isError()) return folder;
    return joinBelow(folder.unwrapUnchecked(), subPath);
}

// Ok(false) means the path was looked up and not found; an error means the question could not be
// answered. Callers that need the difference should use this instead of exists().
Result<bool, std::string> RegistryFilePath::existsInBase(const std::string& base) const {
    auto joined = joinBelow(base, mSubFolder);
    if (joined.isError()) return makeError(joined.unwrapErrorUnchecked());
    const std::string path = joined.unwrapUnchecked();
    if (path.empty()) return makeError(fmt::format("Could not make path [{}]", base));
    auto found = fs::exists(path);
    if (found.isError())
        return makeError(fmt::format("Failed to check existence err=[{}]", found.unwrapErrorUnchecked()));
    return makeOk(found.unwrapUnchecked());
}

bool RegistryFilePath::exists() const {
    auto folder = resolveKey();
    if (folder.isError()) return false;
    auto found = existsInBase(folder.unwrapUnchecked());
    return found.isOk() && found.unwrapUnchecked();
}

}  // namespace vel::domain::model
