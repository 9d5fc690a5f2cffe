#pragma once

// The vocabulary of the desktop client's own update: the kind of update on offer, how far the
// offer has come, where the information came from, the steps and status of an update run, and
// the kinds of error the updater counts persistently. Inside messages each travels as its
// signed 32-bit integer and no loader checks its range; only the text helpers notice a value
// outside the enumeration. All of it is free of state and safe on any thread.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::domain::messages::update {

// How far an offered client update has come, and how urgent it is.
enum class State : int32_t {
    Unknown = 0,    // no valid update information
    None = 1,       // nothing offered (also when updates are off or no information is at hand)
    Available = 2,  // offered, not staged yet
    Staged = 3,     // staged, can be applied
    Required = 4,   // a minimum update whose activation time has not come yet
    Blocking = 5,   // a minimum update whose activation time has passed
};

// Where the update information came from.
enum class UpdateInfoSource : int32_t {
    Unknown = 0,
    Disabled = 1,  // updates are switched off by configuration; nothing was sought
    Cache = 2,     // the persisted information
    Network = 3,   // a fresh answer of the update service
    Offline = 4,   // no information could be had
};

// The status of the client update run.
enum class Status : int32_t {
    UpdateError = 0,
    UpdateCancelled = 1,
    UpdatePaused = 2,
    UpdateIdle = 3,
    UpdateChecking = 4,
    UpdateDownloading = 5,
    UpdateDownloaded = 6,
    UpdateStaging = 7,
    UpdateStaged = 8,
    UpdateDestaging = 9,
    UpdateRestarting = 10,
    UpdateComplete = 11,
    UpdateInsufficientDiskSpace = 12,
};

// A step of the client update run.
enum class Step : int32_t {
    UpdateCheck = 0,
    Download = 1,
    Stage = 2,
    Destage = 3,
};

// The kind of update on offer; Unknown is a default UpdateInfo's and never parsed.
enum class UpdateType : int32_t {
    None = 0,
    Recommended = 1,
    Minimum = 2,  // mandatory from its activation time on
    Unknown = 3,
};

// The failures the updater counts persistently; no message carries it. Its texts end the keys
// of the counters ("machine.updaterErrorCount.{}", "updater.errorCountThreshold.{}").
enum class PersistentUpdaterError : int32_t {
    VededuzivUpgrade = 0,
    VededuzivVersion = 1,
    UpdaterSignature = 2,
};

// The enumerator's name. A value outside the enumeration is reported once at Error level and
// answered with "Invalid".
std::string_view toString(State value);
std::string_view toString(UpdateInfoSource value);
std::string_view toString(Status value);
std::string_view toString(Step value);

// "none", "recommended", "minimum"; "unknown" for every other value, 3 included, without a report.
std::string_view toString(UpdateType value);

// "vededuziv.upgrade", "vededuziv.version", "updater.signature"; any other value is reported at
// Error level and answered with "unknown".
std::string_view toString(PersistentUpdaterError value);

// "none", "recommended" or "minimum" in any letter case; any other text, "unknown" and ""
// included, gives "Unknown update type value [<text>]".
vel::Result<UpdateType, std::string> parseUpdateType(const std::string& text);

}  // namespace vel::domain::messages::update
