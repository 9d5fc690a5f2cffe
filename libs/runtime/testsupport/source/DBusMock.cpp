/*
 * Runs a private D-Bus daemon with a python-dbusmock service on it, for as long as a DBusMock
 * lives. The constructor checks the tools, starts the daemon on a socket in its own folder, then
 * starts the mock against that address and waits until the wanted name has an owner. A step that
 * fails leaves its reason in mUnavailable and ends the construction there. Scripts given to
 * python() run with `bus` already connected to that daemon.
 */
#include <quarn/test/DBusMock.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quarn::Test {
namespace {

// Started by fork and exec so that the child dies with the test process if the test crashes.
pid_t Start(const std::vector<std::string>& argv, const std::string& busAddress, const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    // The parent leaves here, also with -1 when fork failed; Stop and Running ignore such a pid.
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The daemon is started without an address; the mock gets it under both names, so a system or
    // a session client lands on the same private bus.
    if (!busAddress.empty()) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    }
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    execvp(args[0], args.data());
    _exit(127);
}

void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    pid = -1;
}

// Whether the process still runs; one that ended is reaped and forgotten.
bool Running(pid_t& pid) {
    if (pid <= 0) return false;
    if (waitpid(pid, nullptr, WNOHANG) != pid) return true;
    // The pid was reaped and may be reused, so -1 keeps a later Stop from signalling a stranger.
    pid = -1;
    return false;
}

const char* const kPrelude = R"(
import dbus, sys
bus = dbus.bus.BusConnection(sys.argv[1])
)";

}  // namespace

DBusMock::DBusMock(const std::vector<std::string>& mockArguments, const std::string& busName) {
    if (FindTool("dbus-daemon").empty()) {
        mUnavailable = "tool required: dbus-daemon";
        return;
    }
    if (!RunPython("import dbusmock, dbus").ok()) {
        mUnavailable = "python3-dbusmock required";
        return;
    }
    const std::string socket = mDir / "bus";
    mAddress = "unix:path=" + socket;
    mDaemon = Start({"dbus-daemon", "--session", "--nofork", "--address=" + mAddress}, {}, mDir / "daemon.log");
    // Each waits until it serves or ends; the bound is for a hang only.
    WaitUntil([&] { return std::filesystem::exists(socket) || !Running(mDaemon); });
    if (!std::filesystem::exists(socket)) {
        mUnavailable = "dbus-daemon did not start: " + ReadFile(mDir / "daemon.log");
        return;
    }
    std::vector<std::string> argv{kPython, "-m", "dbusmock"};
    argv.insert(argv.end(), mockArguments.begin(), mockArguments.end());
    mMock = Start(argv, mAddress, mDir / "mock.log");
    bool serves = false;
    WaitUntil([&] {
        serves = python("sys.exit(0 if bus.name_has_owner('" + busName + "') else 1)").ok();
        return serves || !Running(mMock);
    });
    if (serves) return;
    mUnavailable = "the dbusmock of " + busName + " did not start: " + ReadFile(mDir / "mock.log");
}

DBusMock::~DBusMock() {
    // The mock goes first, while the bus it is connected to still runs.
    Stop(mMock);
    Stop(mDaemon);
}

CommandResult DBusMock::python(const std::string& body) const {
    return RunPython(std::string(kPrelude) + body, {mAddress});
}

}  // namespace Quarn::Test
