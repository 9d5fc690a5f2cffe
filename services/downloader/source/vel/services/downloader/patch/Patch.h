#pragma once

// A changed file that can be rebuilt from its installed copy and a diff instead of being
// downloaded whole.

#include <vel/archive/ZipCentralDirectory.h>

#include <quarn/patch/BuiltFileInfo.h>

#include <cstdint>
#include <vector>

namespace vel::services::downloader::patch {

// Valid while the job's parameters live and are not changed.
using ArchiveIterator = std::vector<archive::ZipFileInfo>::const_iterator;

struct Patch {
    ArchiveIterator mFile;      // the entry in the content archive; its name is the file's path
    ArchiveIterator mSyncFile;  // the new file's entry in the sync archive
    ArchiveIterator mDiffFile;  // the diff's entry in the sync archive: the name + ".quarnPatchDiff"
    Quarn::Patch::BuiltFileInfo mBuiltFileInfo;
    int64_t mLocalFileSize = 0;  // the installed file's size when collected
    bool mFullDownload = false;  // given up: the file is downloaded whole instead
};

}  // namespace vel::services::downloader::patch
