#pragma once

// The archive directory step: the zip central directory of the content archive, read by range
// from the CDN or from a local file, and its copy in the install's cache folder. Runs on the
// flow's thread and blocks it while the ranges are read.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vel::components::contentInstall {

// In the cache folder: the archive's bytes from its central directory's first byte to its end.
inline constexpr const char* kCdCacheFileName = "cdinfo.quarncd";

struct CdCacheError {
    std::string message;
    int32_t code = 0;  // errno
};

// The reader's failure as the step's: NetworkError (external) for an I/O failure or a missing
// archive, ZipParseError otherwise; always retryable on another CDN.
ModifyContentFlowError makeArchiveError(const vel::archive::ZipCentralDirectoryError& error);

// Written once: an existing cache file is kept as it is. The bytes go to a temporary file in
// the same folder that is renamed into place, so no partly written cache is ever left.
vel::Result<void, CdCacheError> writeCdCache(const vel::archive::ZipCentralDirectoryBuffer& buffer,
                                             const std::string& path);
// A missing file or a failed removal is ignored.
void deleteCdCache(const std::string& cacheFolder);
// The entries of the directory in the cache folder's cache file; none (and a warning) when it
// is missing or does not parse.
std::vector<vel::archive::ZipFileInfo> readCdCacheEntries(const std::string& cacheFolder);

namespace GetArchiveInfo {

struct Params {
    std::string source;  // http(s) URL or local path
    uint64_t archiveSize = 0;
    // Bytes read from the end to find the end records.
    uint64_t tailLength = 0;
    std::string cacheFolder;
    bool writeCache = false;
    // The source holds nothing but a central directory and its end records (the cache, a
    // disc's directory file): read whole and parsed from its first byte; the offsets it records
    // stay the archive's.
    bool directoryOnly = false;
    // When set with writeCache: a cache that holds another directory (the archive changed at its
    // source: another size, other entries) is replaced, and the staged download of the older
    // archive in this folder goes with its journals in the cache folder.
    std::string stagedFolder{};
};

vel::Result<vel::archive::ZipDirectoryResult, ModifyContentFlowError> Run(const Params& params,
                                                                          ModifyContentMonitor& monitor);
// The directory from the cache file, in one read.
vel::Result<vel::archive::ZipDirectoryResult, ModifyContentFlowError> RunFromCache(const std::string& cacheFolder,
                                                                                   ModifyContentMonitor& monitor);

}  // namespace GetArchiveInfo

}  // namespace vel::components::contentInstall
