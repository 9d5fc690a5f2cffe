/*
 * Finds app bundles by searching path text, finds the nearest existing folder by asking the file
 * system, and rounds byte counts up to whole blocks. Both bundle searches filter their hits
 * through one component check and hand the final position, or npos, to a shared function that
 * builds the answer or the error.
 */
#include <vel/foundation/file/PathUtils.h>

#include <vel/fs/Filesystem.h>

#include <quarn/io/PathString.h>

#include <fmt/format.h>

#include <limits>

namespace vel::foundation::file {

namespace {

constexpr std::string_view kBundleSuffix = ".app";

// ".app" only where it ends a component: "my.apple" names no bundle.
bool endsComponent(const std::string& path, size_t at) {
    // `path[end]` is read only when `end` is not the path's size; a hit from find or rfind can't
    // reach past it.
    const size_t end = at + kBundleSuffix.size();
    return end == path.size() || path[end] == '/';
}

Result<std::string, std::string> bundleAt(const std::string& path, size_t at) {
    if (at == std::string::npos) return makeError(fmt::format("No app bundle in provided path, {}", path));
    return makeOk(path.substr(0, at + kBundleSuffix.size()));
}

}  // namespace

Result<std::string, std::string> findOuterAppBundle(const std::string& path) {
    size_t at = path.find(kBundleSuffix);
    while (at != std::string::npos && !endsComponent(path, at)) at = path.find(kBundleSuffix, at + 1);
    return bundleAt(path, at);
}

Result<std::string, std::string> findInnerAppBundle(const std::string& path) {
    // "/A.app/x/B.app/y" gives "/A.app/x/B.app" here, and "/A.app" from the outer search.
    size_t at = path.rfind(kBundleSuffix);
    // A rejected hit at 0 has to end the search, since `at - 1` would wrap and start again from
    // the end.
    while (at != std::string::npos && !endsComponent(path, at))
        at = at == 0 ? std::string::npos : path.rfind(kBundleSuffix, at - 1);
    return bundleAt(path, at);
}

std::optional<std::string> findExistingPath(const std::string& path) {
    Quarn::IO::Path::PathBuffer8 candidate(path.c_str());
    Quarn::IO::Path::EnsureTrailingSeparator(candidate);
    while (!candidate.empty()) {
        auto found = fs::exists(std::string(candidate.c_str()));
        if (found.isOk() && found.peekUnchecked()) return std::string(candidate.c_str());
        const size_t before = candidate.size();
        Quarn::IO::Path::TruncateComponent(candidate, -1);
        // When truncating no longer shortens the path, the loop would test the same candidate
        // forever.
        if (candidate.size() == before) break;
    }
    return std::nullopt;
}

uint64_t alignToBlockSize(const DiskSpace& space, uint64_t n) {
    const uint64_t block = space.blockSize == 0 ? 1 : space.blockSize;
    const uint64_t rest = n % block;
    if (rest == 0) return n;
    // With blocks of 4096, n = 4097 leaves rest 1 and room 4095, so the answer is 8192.
    const uint64_t room = block - rest;
    // (n + b - 1) would wrap here and answer with a tiny figure.
    if (n > std::numeric_limits<uint64_t>::max() - room) return std::numeric_limits<uint64_t>::max();
    return n + room;
}

}  // namespace vel::foundation::file
