#pragma once

// Writing and removing save files as a root service: a path is used only inside one of the
// criteria's root folders, and every folder below the root is opened without following a link,
// so a link the user plants in a save folder never sends a write or a removal elsewhere.

#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>

#include <string>

namespace vel::services::cloudsync {

// A save file's place: the root that holds it and its path below that root.
struct SaveFilePlace {
    std::string root;      // ends in '/'
    std::string relative;  // no "." or "..", never empty
};

// The reason as text when the path lies in no root (vel::fs::resolveInside decides).
vel::Result<SaveFilePlace, std::string> placeInRoots(const SaveFileCriteria& criteria, const std::string& path);

// The folder that holds the place's file, opened from the root one real folder at a time (the
// root itself may be a link, nothing below it); leaf is the file's name in it. The descriptor,
// or -1 with errno.
int openSaveFolder(const SaveFilePlace& place, std::string& leaf);
// A new regular file named name in the open folder (never an existing one, never through a
// link), opened for reading and writing; a root process gives it the owner and group of the
// folder. Its descriptor, or -1 with errno.
int createFileInFolder(int folder, const std::string& name);
enum class SaveFileRemoval { Removed, Refused, Failed };
// Removes a regular file. Removed also when nothing is there; Refused (not worth a retry) for a
// link or anything else that is not a regular file, at the place or on the way to it; Failed
// with errno otherwise.
SaveFileRemoval removeSaveFile(const SaveFilePlace& place);

}  // namespace vel::services::cloudsync
