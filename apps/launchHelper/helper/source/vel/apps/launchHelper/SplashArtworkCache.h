#pragma once

// The per-user cache of splash artwork: a game's key art and logo under the SHA-256 of its
// canonical catalog id, and alias files that map its other ids to that key. Writers publish each
// file through a temporary file named after their process id and a rename, so a reader in another
// process sees the old file, no file, or the whole new one. resolve, isFresh, store and touch
// exclude each other within the process through one mutex; find and the path helpers take no lock.

#include <vel/domain/model/AnyCatalogId.h>
#include <vel/foundation/result/Result.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vel::apps::splashArtwork {

inline constexpr int32_t kKeyArt = 0;  // any other kind is the logo
inline constexpr int32_t kLogo = 1;

struct ArtworkPaths {
    std::string keyArtPath;  // empty: none cached
    std::string logoPath;
};

// Each image from the first id that has it; the two may come from different ids.
ArtworkPaths resolve(const std::vector<domain::model::AnyCatalogId>& ids);
// The cached ".jpg" of the id's key, else its ".png", else empty.
std::string find(const std::string& id, int32_t kind);
// Cached and written less than maxAgeSeconds ago.
bool isFresh(const std::string& id, int32_t kind, uint64_t maxAgeSeconds);
// Stores the image under the canonical id's key, removes the other extension's file, and writes
// the alias file of every alias id and of the canonical id. The stored image's path.
vel::Result<std::string, std::string> store(const std::string& canonicalId, const std::vector<std::string>& aliasIds,
                                            int32_t kind, const std::string& extension, const uint8_t* data,
                                            size_t size);
// Marks the cached artwork as written now; nothing when none is cached.
void touch(const std::string& id, int32_t kind);

std::string artworkPath(const std::string& key, int32_t kind, const std::string& extension);
std::string aliasPath(const std::string& id, bool create);
// "" when the folder cannot be found (or, with create, made).
std::string cacheDirectory(bool create);
vel::Result<void, std::string> writeCacheFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace vel::apps::splashArtwork
