#pragma once

// Makes the entries of a folder durable, as a rename into it needs before it survives a crash.

#include <string>

namespace vel::services::downloader {

// 0, or the errno of the failed open or fsync.
int syncFolder(const std::string& folder);

}  // namespace vel::services::downloader
