#include <quarn/test/LogindMock.h>

#include <csignal>
#include <fcntl.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Quarn::Test {
namespace {

// Started by fork and exec so that the child dies with the test process if the test crashes.
pid_t Start(const std::vector<std::string>& argv, const std::string& busAddress, const std::string& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!busAddress.empty()) setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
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

const char* const kPrelude = R"(
import dbus, sys
bus = dbus.bus.BusConnection(sys.argv[1])
obj = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
MANAGER = 'org.freedesktop.login1.Manager'
)";

}  // namespace

LogindMock::LogindMock(const std::string& parameters) {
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
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i) usleep(10000);
    if (!std::filesystem::exists(socket)) {
        mUnavailable = "dbus-daemon did not start: " + ReadFile(mDir / "daemon.log");
        return;
    }
    mMock = Start({kPython, "-m", "dbusmock", "--system", "--template", "logind", "--parameters", parameters}, mAddress,
                  mDir / "mock.log");
    for (int i = 0; i < 1000; ++i) {
        if (python("sys.exit(0 if bus.name_has_owner('org.freedesktop.login1') else 1)").ok()) return;
        usleep(10000);
    }
    mUnavailable = "the logind mock did not start: " + ReadFile(mDir / "mock.log");
}

LogindMock::~LogindMock() {
    Stop(mMock);
    Stop(mDaemon);
}

CommandResult LogindMock::python(const std::string& body) const {
    return RunPython(std::string(kPrelude) + body, {mAddress});
}

std::string LogindMock::inhibitors() const {
    return python("for i in obj.ListInhibitors(dbus_interface=MANAGER): print('|'.join(str(x) for x in i[:4]))").out;
}

bool LogindMock::emitPrepareForSleep(bool start) const {
    return python(std::string("obj.EmitSignal(MANAGER, 'PrepareForSleep', 'b', [") + (start ? "True" : "False") +
                  "], dbus_interface='org.freedesktop.DBus.Mock')")
            .ok();
}

bool LogindMock::setProperty(const std::string& name, const std::string& pythonValue) const {
    return python("obj.Set(MANAGER, '" + name + "', " + pythonValue +
                  ", dbus_interface='org.freedesktop.DBus.Properties')")
            .ok();
}

}  // namespace Quarn::Test
