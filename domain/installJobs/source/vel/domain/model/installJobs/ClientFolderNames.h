#pragma once

// Names of the client's update folders: a staging folder "<version>-<epoch seconds>" and a
// replaced client moved aside as "outdatedQuarnDesktop-<epoch microseconds>". The clock is the
// process IClock (the system clock when none is installed); any thread.

#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <string>

namespace vel::domain::model {

struct StagingFolderName {
    foundation::file::VersionInfo version;
    int64_t timestamp = 0;  // seconds; 0 when the name has none
};

std::string makeStagingFolderName(const foundation::file::VersionInfo& version);
// Text after the first '-' reads like strtoll (leading blanks, a sign, trailing text ignored).
Result<StagingFolderName, std::string> parseStagingFolderName(const std::string& name);
// A new outdated folder beside clientPath (a trailing separator is not a component).
fs::Path makeOutdatedClientPath(const fs::Path& clientPath);
// Begins with "outdatedQuarnDesktop", ignoring ASCII case.
bool isOutdatedClientFolderName(const std::string& name);

}  // namespace vel::domain::model
