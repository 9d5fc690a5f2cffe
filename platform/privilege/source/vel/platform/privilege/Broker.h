#pragma once

// Runs a shell command as root: `pkexec <sh> -e -c <script>` (the tools come from the launchd
// tool table). pkexec answers 126 when the user dismissed the prompt and 127 when the user is not
// authorised or no agent can ask; the inner shell prints a marker line before the command, so a
// 126 or 127 after the marker is the command's own. The marker is stripped from the output.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform::privilege {

inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusDenied = -60005;
inline constexpr int32_t kStatusCanceled = -60006;
inline constexpr int32_t kStatusInternal = -60008;
inline constexpr int32_t kStatusToolExecuteFailure = -60031;
inline constexpr int32_t kStatusToolEnvironmentError = -60032;

// The text of one of the statuses above; null for any other value.
const char* statusText(int32_t status);

// Stands for the authorization reference: pkexec asks on every run, so there is nothing to hold.
struct Authorization {
    bool created = false;
};

int32_t createAuthorization(Authorization& authorization);
void freeAuthorization(Authorization& authorization);

// A started privileged command: its process and the read end of its output (standard output and
// standard error), or -1.
struct StartedCommand {
    pid_t pid = -1;
    int outputFd = -1;
};

class Broker {
public:
    virtual ~Broker() = default;

    // Starts argv[0] with standard output and error on a new pipe (capture) or /dev/null,
    // standard input from /dev/null. 0 or the errno of the failed start.
    virtual int spawn(const std::vector<std::string>& argv, bool capture, StartedCommand& started);

    // Starts the command (with its " 2>&1" or " &" already appended). Not detached: the caller
    // reads the output, strips the marker (takeMarker) and waits for the process. Detached: waits
    // for pkexec itself, which returns once the shell has put the command in the background.
    // A status above: EAGAIN or ENOMEM of the start is the transient kStatusToolExecuteFailure.
    int32_t execute(const Authorization& authorization, const std::string& command, bool detached,
                    StartedCommand& started);

    // The script the inner shell runs.
    static std::string script(const std::string& command, bool detached);
    // True when line (as read, with its line break) is the marker.
    static bool isMarker(std::string_view line);
    // pkexec's own refusal: its status, or kStatusSuccess when the exit status is the command's.
    static int32_t refusal(int exitStatus, bool markerSeen);
};

// The process broker; the override is held weakly, as the platform holders do.
std::shared_ptr<Broker> broker();
void setBroker(const std::shared_ptr<Broker>& override);

}  // namespace vel::platform::privilege
