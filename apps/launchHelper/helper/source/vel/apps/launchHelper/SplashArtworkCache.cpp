/*
 * Finds an image in two steps: the hash of an id names an alias file, whose content is the key
 * that starts the image's file name. store writes in the opposite direction, image first and
 * aliases after, so an alias is published only once its image is in place. Lookups treat whatever
 * they cannot read as not cached, while store reports failures as text. The locked functions share
 * find, which takes no lock itself.
 */
#include <vel/apps/launchHelper/SplashArtworkCache.h>

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <span>

namespace vel::apps::splashArtwork {

namespace {

constexpr const char kCacheSubFolder[] = "Quarnworks/Quarn Desktop/SplashArtwork";
constexpr uint64_t kMaxAliasFileSize = 67'108'864;
constexpr size_t kKeyLength = 64;
constexpr const char kJpg[] = ".jpg";
constexpr const char kPng[] = ".png";

// The mutex is not recursive: resolve, isFresh, touch and store hold it and must not call one
// another. They go through find, which expects no lock.
std::mutex& cacheMutex() {
    static std::mutex mutex;
    return mutex;
}

// An id reaches a file name only through this hash, so a '/' or other special character in it
// cannot alter the path.
std::string hashOf(const std::string& id) { return foundation::computeHash(id.data(), id.size()); }

// An alias's content becomes part of a file name, so only a key as store writes it is taken.
bool isKey(const std::string& text) {
    // Upper-case digits, a trailing line break or 63 characters all fail, and keyOf then falls
    // back to the id's own hash.
    return text.size() == kKeyLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A missing, unreadable or malformed alias leads to the id's own hash, which is also the key store
// uses for a canonical id. An empty id gives an empty key; find then looks for names such as
// "-hero.jpg", which store does not write because it refuses an empty canonical id.
std::string keyOf(const std::string& id) {
    if (id.empty()) return {};
    auto alias = foundation::file::readFile(aliasPath(id, false), kMaxAliasFileSize);
    if (alias.isOk()) {
        const auto& bytes = alias.peekUnchecked();
        std::string key(bytes.begin(), bytes.end());
        if (isKey(key)) return key;
    }
    return hashOf(id);
}

// A failed lookup counts as absent.
bool existsFile(const std::string& path) {
    auto found = fs::exists(path);
    return found.isOk() && found.peekUnchecked();
}

// Uses the clock of the file times, so the result can be compared with lastWriteTime and written
// back by touch.
fs::FileTime fileClockNow() { return fs::toFileTime(std::filesystem::file_time_type::clock::now()); }

}  // namespace

std::string cacheDirectory(bool create) {
    return PlatformUtils::getSpecialPath(foundation::SpecialDirectory::ApplicationSupport, kCacheSubFolder, nullptr,
                                         create, {}, false);
}

// Builds the name without touching the disk: key "ab12", kind 0 and ".png" give "ab12-hero.png" in
// the cache folder.
std::string artworkPath(const std::string& key, int32_t kind, const std::string& extension) {
    return fs::joinPath(cacheDirectory(false), key + (kind == kKeyArt ? "-hero" : "-logo") + extension);
}

// create concerns the folder; the alias file itself is not made here.
std::string aliasPath(const std::string& id, bool create) {
    return fs::joinPath(cacheDirectory(create), hashOf(id) + ".alias");
}

std::string find(const std::string& id, int32_t kind) {
    const std::string key = keyOf(id);
    for (const char* extension : {kJpg, kPng}) {
        std::string candidate = artworkPath(key, kind, extension);
        if (existsFile(candidate)) return candidate;
    }
    return {};
}

ArtworkPaths resolve(const std::vector<domain::model::AnyCatalogId>& ids) {
    std::lock_guard lock(cacheMutex());
    ArtworkPaths paths;
    for (const auto& id : ids) {
        const std::string text = id.toString();
        // The order of ids is the order of preference, applied to each image separately: if the
        // first id has a logo alone and the second has both, the logo comes from the first and the
        // key art from the second.
        if (paths.keyArtPath.empty()) paths.keyArtPath = find(text, kKeyArt);
        if (paths.logoPath.empty()) paths.logoPath = find(text, kLogo);
        if (!paths.keyArtPath.empty() && !paths.logoPath.empty()) break;
    }
    return paths;
}

bool isFresh(const std::string& id, int32_t kind, uint64_t maxAgeSeconds) {
    std::lock_guard lock(cacheMutex());
    const std::string path = find(id, kind);
    if (path.empty()) return false;
    auto written = fs::lastWriteTime(path);
    if (written.isError()) return false;
    // File times count nanoseconds, so 3600 s becomes 3'600'000'000'000. The comparison is strict:
    // an image exactly maxAgeSeconds old is no longer fresh.
    const fs::FileTime maxAge = static_cast<fs::FileTime>(maxAgeSeconds) * 1'000'000'000;
    return written.peekUnchecked() > fileClockNow() - maxAge;
}

void touch(const std::string& id, int32_t kind) {
    std::lock_guard lock(cacheMutex());
    const std::string path = find(id, kind);
    // A failure is ignored, as the image then just keeps its older time and goes stale sooner.
    if (!path.empty()) (void)fs::setLastWriteTime(path, fileClockNow());
}

vel::Result<std::string, std::string> store(const std::string& canonicalId, const std::vector<std::string>& aliasIds,
                                            int32_t kind, const std::string& extension, const uint8_t* data,
                                            size_t size) {
    std::lock_guard lock(cacheMutex());
    // Input is checked before the folder is created, so a refused call leaves nothing on disk. The
    // extension has to match exactly: "jpg" and ".JPG" are refused.
    if (canonicalId.empty() || size == 0 || data == nullptr)
        return makeError(std::string("Splash artwork requires a canonical ID and non-empty image data"));
    if (extension != kJpg && extension != kPng)
        return makeError(fmt::format("Unsupported splash artwork extension [{}]", extension));
    if (cacheDirectory(true).empty())
        return makeError(std::string("Unable to create the splash artwork cache directory"));

    // Hashes the canonical id directly and not through keyOf, so an alias left by an earlier store
    // cannot redirect the image to another key.
    const std::string key = hashOf(canonicalId);
    std::string imagePath = artworkPath(key, kind, extension);
    // The other extension's file goes only after the new image is written. If an old ".jpg" stayed
    // beside a new ".png", find would keep returning the ".jpg", which it tries first.
    if (auto written = writeCacheFile(imagePath, data, size); written.isError())
        return makeError(written.unwrapErrorUnchecked());
    (void)fs::remove(artworkPath(key, kind, extension == kJpg ? kPng : kJpg));

    std::vector<std::string> ids = aliasIds;
    // The canonical id needs an alias too: if an earlier store made it an alias of another id,
    // keyOf would still follow that old key.
    ids.push_back(canonicalId);
    for (const auto& id : ids) {
        if (id.empty()) continue;
        auto written = writeCacheFile(aliasPath(id, true), reinterpret_cast<const uint8_t*>(key.data()), key.size());
        if (written.isError())
            return makeError(
                    fmt::format("Unable to write splash artwork alias [{}]: {}", id, written.unwrapErrorUnchecked()));
    }
    return makeOk(std::move(imagePath));
}

vel::Result<void, std::string> writeCacheFile(const std::string& path, const uint8_t* data, size_t size) {
    // The process id keeps two processes that write the same path from sharing a temporary file.
    const std::string temporary = fmt::format("{}.{}.tmp", path, foundation::process::getCurrentProcessId());
    {
        // The block ends the stream's life before the rename; the file is opened with no sharing,
        // and some platforms refuse to rename an open file.
        auto opened =
                fs::openFile(temporary, fs::Access::Write, fs::CreateDisposition::CreateAlways, fs::Sharing::None);
        if (opened.isError())
            return makeError(fmt::format("Unable to open temporary cache file [{}], errorCode=[{}]", temporary,
                                         opened.peekErrorUnchecked()));
        auto stream = opened.unwrapUnchecked();
        if (auto written = stream->write(std::span<const uint8_t>(data, size)); written.isError())
            return makeError(fmt::format("Unable to write temporary cache file [{}], errorCode=[{}]", temporary,
                                         written.peekErrorUnchecked()));
    }
    (void)fs::remove(path);
    // A failed rename also drops the temporary, so failed attempts do not pile up in the cache
    // folder.
    if (auto renamed = fs::rename(temporary, path); renamed.isError()) {
        (void)fs::remove(temporary);
        return makeError(
                fmt::format("Unable to publish cache file [{}], errorCode=[{}]", path, renamed.peekErrorUnchecked()));
    }
    return makeOk();
}

}  // namespace vel::apps::splashArtwork
