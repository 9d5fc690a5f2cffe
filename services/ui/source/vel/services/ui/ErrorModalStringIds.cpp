/*
 * Turns an update error code into the string ids of the error page by a lookup in a fixed table,
 * with no state and no failure path.
 */
#include <vel/services/ui/ErrorModalStringIds.h>

#include <array>

namespace vel::services::ui {

namespace {

// Plain pointers to literals let the table be constexpr; the strings are built when an entry is
// returned.
struct Entry {
    const char* title;
    const char* body;
};

// Indexed by code - 1.
constexpr std::array<Entry, 13> kEntries = {{
        {"", "ERROR_MODAL_BACKGROUND-SERVICES_MANUALLY-DISABLED_BODY"},
        {"ERROR_LAUNCHER_SPLASH-SCREEN_FAILED_TITLE", "ERROR_LAUNCHER_SPLASH-SCREEN_FAILED_BODY"},
        {"ERROR_MODAL_BACKGROUND-SERVICES_CRASH_TITLE", "ERROR_MODAL_BACKGROUND-SERVICES_CRASH_BODY"},
        {"ERROR_MODAL_FAILED-UPDATE_TITLE", "ERROR_MODAL_FAILED-UPDATE_BODY"},
        {"update_flow_download_failed", ""},
        {"update_flow_staging_failed", ""},
        {"update_flow_destaging_failed", ""},
        {"update_flow_launcher_failed_update", ""},
        {"update_flow_launcher_failed_unexpectedly", ""},
        {"update_flow_launcher_ipc_failed", ""},
        {"update_flow_insufficient_disk_space", ""},
        {"ERROR_UPDATE-FLOW_BACKGROUND-SERVICE-FAIL", ""},
        {"ERROR_MODAL_BACKGROUND-SERVICES_CRASH_TITLE", "ERROR_UPDATE-FLOW_STANDALONE-UPDATER_BODY"},
}};

}  // namespace

ErrorModalStringIds getErrorModalStringIds(int errorCode) {
    // The range check comes before the subtraction and cast, so 0 and negative codes never become
    // an index. Code 13 reads kEntries[12], the last entry; 14 gives two empty ids.
    if (errorCode < 1 || errorCode > static_cast<int>(kEntries.size())) return {};
    const Entry& entry = kEntries[static_cast<size_t>(errorCode - 1)];
    return {entry.title, entry.body};
}

}  // namespace vel::services::ui
