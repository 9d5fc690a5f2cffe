#pragma once

// The set of files an installed game owns, read from its install manifest. The load before the
// download keeps the set in the job's cache folder under a key, and a later load with the same key
// reads it back; the load after the install deletes that cache and always reads the manifest.
// Runs on the flow's thread.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

namespace vel::components::contentInstall {

namespace LoadInstallManifest {

using FileSet = std::unordered_set<std::filesystem::path>;

inline constexpr const char kCacheFileName[] = "installManifest.qna";

struct Params {
    std::string cacheKey;
    int32_t isPostInstall = 0;  // non-zero: the load after the install
    std::string installFolder;
    // Below installFolder; a leading root is dropped.
    std::string installManifestPath;
    std::string cacheDirectory;
};

using Results = vel::Result<FileSet, ModifyContentFlowError>;

// The cache file's one record, inside the typed envelope.
struct InstallManifestCache {
    std::string key;
    FileSet files;

    bool operator==(const InstallManifestCache&) const = default;
};

// The envelope's bytes, and the record read back from them; unreadable bytes are an error text.
vel::Result<std::string, std::string> packCache(const InstallManifestCache& cache);
vel::Result<InstallManifestCache, std::string> unpackCache(std::string bytes);

Results Run(const Params& params, ModifyContentMonitor& monitor);

}  // namespace LoadInstallManifest

}  // namespace vel::components::contentInstall
