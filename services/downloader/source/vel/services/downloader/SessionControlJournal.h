#pragma once

// The session control journal: the "UMD" map journal of a download session's journal folder,
// which keeps across attempts and restarts how often the patch-plan files failed to download and
// whether patch-plan updates are switched off for the session.

#include <cstdint>
#include <optional>
#include <string>

namespace vel::services::downloader {

// The journal's keys as one run read them; an absent key has no value.
struct SessionControlState {
    std::optional<int64_t> encounteredCrcErr;
    std::optional<int64_t> kppDownloadErrCount;
    std::optional<int64_t> kvpRunningState;
    std::optional<int64_t> kpsDownloadErrCount;

    // "kvpRunningState", else the older "encounteredCrcErr", else 0.
    int64_t runningState() const { return kvpRunningState.value_or(encounteredCrcErr.value_or(0)); }
    int64_t kppErrors() const { return kppDownloadErrCount.value_or(0); }
    int64_t kpsErrors() const { return kpsDownloadErrCount.value_or(0); }
};

// What an update of the journal achieved; callers may ignore it.
struct SessionControlUpdate {
    bool loaded = false;
    bool saved = false;

    bool operator==(const SessionControlUpdate&) const = default;
};

// A key and its new value; no value erases the key.
struct SessionControlPair {
    std::string key;
    std::optional<int64_t> value;
};

}  // namespace vel::services::downloader
