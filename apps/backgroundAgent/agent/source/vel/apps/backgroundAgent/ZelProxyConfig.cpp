/*
 * Builds the configuration of the overlay IPC proxy and decides which processes it accepts as
 * peers. makeZelProxyConfig wires the two verifiers in as callbacks: the host is judged by its
 * executable path, a client by whether its pid is in the list passed with the call. Neither
 * verifier keeps state between calls, and both answer false unless a match is found.
 */
#include <vel/apps/backgroundAgent/ZelProxyConfig.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace vel::apps {

namespace {

constexpr size_t kListedIdsLogged = 256;

// Both spellings of a path name one file when their texts agree after normalising, or when
// both resolve to the same file (a linked install prefix).
bool samePath(const std::string& actual, const std::string& expected) {
    // Equal texts are accepted without touching the file system.
    if (actual == expected) return true;
    char a[PATH_MAX], b[PATH_MAX];
    // realpath fails for a path that does not exist, so an unresolvable side means no match.
    return ::realpath(actual.c_str(), a) != nullptr && ::realpath(expected.c_str(), b) != nullptr &&
           std::string(a) == std::string(b);
}

// The range form: "{1, 2, 3}"; past 256 ids the text ends with " ... <other elements>".
std::string listText(const std::vector<pid_t>& ids) {
    // No ids give "{}"; 257 ids give the first 256 and the ending without a closing brace.
    std::string text = "{";
    for (size_t i = 0; i < ids.size() && i < kListedIdsLogged; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(ids[i]);
    }
    if (ids.size() > kListedIdsLogged) return text + " ... <other elements>";
    return text + "}";
}

}  // namespace

ZelIPCProxyConfig makeZelProxyConfig() {
    ZelIPCProxyConfig config;
    config.serviceName = kZelServiceName;
    config.hostVerifier = [](pid_t pid) { return verifyZelIpcProxyHost(pid); };
    config.clientVerifier = [](pid_t pid, const std::vector<pid_t>& allowed) {
        return verifyZelIpcProxyClient(pid, allowed);
    };
    // The line goes in as an argument, so braces inside it are not read as format fields.
    config.warningLog = [](const std::string& line) { VEL_LOG(WARN, "{}", line); };
    return config;
}

bool verifyZelIpcProxyHost(const pid_t pid) {
    // Doubles as the verdict: each failing step fills it, and only an empty reason lets the host
    // through.
    std::string reason;
    auto info = foundation::process::getProcessInfo(pid);
    if (info.isError()) {
        reason = fmt::format("failed to get process info for pid={}, error: {}", pid, info.unwrapErrorUnchecked());
    } else {
        auto path = foundation::process::getProcessPath(info.unwrapUnchecked());
        if (path.isError()) {
            reason = fmt::format("failed to get path for pid={}, error: {}", pid, path.unwrapErrorUnchecked());
        } else {
            const std::string actual = fs::normalizePath(path.unwrapUnchecked(), false);
            const std::string bundle = fs::joinPath(getAppDirectoryFor("desktop", "QuarnDesktop"), "QuarnDesktop");
            // Both paths are normalised with the same flag, so samePath can compare their texts
            // before it resolves files.
            const std::string expected = fs::normalizePath(vel::platform::installedExecutable(bundle), false);
            if (!samePath(actual, expected))
                reason = fmt::format("process path [{}] does not match expected [{}]", actual, expected);
        }
    }
    if (!reason.empty()) {
        VEL_LOG(DEBUG, "Zel IPC proxy: host verification for pid={}: {}", pid, reason);
        return false;
    }
    VEL_LOG(INFO, "Zel IPC proxy: host verified pid={}", pid);
    return true;
}

bool verifyZelIpcProxyClient(const pid_t pid, const std::vector<pid_t>& allowedPids) {
    VEL_LOG(DEBUG, "Zel IPC proxy: client verification for pid={}, allowedPids={}", pid, listText(allowedPids));
    // An empty list verifies nobody. A refusal gets no log line of its own; the DEBUG line above
    // already holds the pid and the list.
    for (const pid_t allowed : allowedPids) {
        if (allowed == pid) {
            VEL_LOG(INFO, "Zel IPC proxy: client verified pid={}", pid);
            return true;
        }
    }
    return false;
}

}  // namespace vel::apps
