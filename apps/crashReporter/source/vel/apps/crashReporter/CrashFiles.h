#pragma once

// Where the crash reporter may read and remove files that outside input names. The hand-over
// file's path comes from the command line or the cache index, the report and log paths from the
// hand-over record: each is checked before it is opened or removed.
//
// A hand-over file is read only when it is a regular file (no link), owned by root or by this
// process's user and writable by neither group nor others. It is removed only when it also has
// a hand-over file's name ("temp" and six letters or digits) and lies directly in this user's
// Logs folder or in the shared folder. Report and log files are read only as regular files (no
// link) inside the user's or the machine's Logs folder.

#include <vel/foundation/result/Result.h>
#include <vel/services/exception/CrashReporterData.h>

#include <string>
#include <string_view>
#include <vector>

namespace vel::apps {

// The current user's Logs folder and the machine's, without making them; "" when unknown.
std::string userLogsFolder();
std::string machineLogsFolder();

// "temp" followed by six letters or digits.
bool isHandOverFileName(std::string_view name);
// Named as a hand-over file and directly in the user's Logs folder or in the shared folder.
bool isHandOverFilePlace(const std::string& path);

// Whether the hand-over file opens and passes the read rules, reading none of it; the error says
// why not. It makes and writes nothing, so a program may ask before its start-up does.
vel::Result<void, std::string> checkHandOverFile(const std::string& path);
// Fills out from the hand-over file when the file passes the read rules; the error says why not.
// out is changed only on success.
vel::Result<void, std::string> readHandOverFile(const std::string& path,
                                                vel::services::exception::CrashReporterData& out);
// Removes the hand-over file when the rules allow it; otherwise logs why it stays. True when it
// was removed.
bool removeHandOverFile(const std::string& path);

// Reads the hand-over file into data: INFO and the record's log line on success; on failure
// the ERROR line, and the file is removed as removeHandOverFile allows.
bool fillCrashReporterData(const std::string& path, vel::services::exception::CrashReporterData& data);

// A log name without '/' lies in the crashing program's Logs folder: the machine's when its
// hand-over file lies in the shared folder, else the user's. Other paths stay as they are.
std::string crashingAppLogPath(const std::string& name, const std::string& handOverPath);

// Opening a file that must lie inside one of some folders.
struct ContainedOpen {
    enum class Outcome {
        kOpened,
        kMissing,  // not there (yet): worth another try
        kRefused,  // there, but not a regular file inside the folders
    };
    Outcome outcome = Outcome::kMissing;
    int fd = -1;         // kOpened: read-only, the caller closes it
    int error = 0;       // kMissing: the errno of the failed open
    std::string reason;  // kRefused
};
ContainedOpen openInsideFolders(const std::string& path, const std::vector<std::string>& folders);

// Whether path, resolved, lies inside folder, resolved (folder itself included when allowSelf).
bool isInsideFolder(const std::string& path, const std::string& folder, bool allowSelf = false);

}  // namespace vel::apps
