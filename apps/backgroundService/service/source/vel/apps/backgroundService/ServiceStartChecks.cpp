/*
 * Checks, before the service starts, that its machine root can be used and that its IPC endpoint
 * is free. Each check returns nothing on success or a sentence that names the obstacle and the way
 * out. prepareMachineRoot also creates folders, while the endpoint checks only look: a pipe's
 * owner is found through the lock beside its socket, a TCP port's owner through the kernel's
 * socket table. Both then use describeProcess to name the process.
 */
#include <vel/apps/backgroundService/ServiceStartChecks.h>

#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Proc.h>
#include <vel/platform/ProcNetTcp.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vel::apps {
namespace {

// "/var/lib" gives "/var", while "/var" and a name without a slash give "/". Repeated calls on an
// absolute path therefore end at "/", which the loops and the recursion below rely on.
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The path itself or its nearest ancestor that exists.
std::string nearestExisting(std::string path) {
    struct stat info {};
    while (::lstat(path.c_str(), &info) != 0 && path != "/") path = parentOf(path);
    return path;
}

// Makes the folder and its missing parents (0755), the folder itself with mode whatever the
// umask; 0 or the errno of the failed step. A folder that is there is left alone.
int makeFolder(const std::string& path, mode_t mode) {
    struct stat info {};
    // lstat looks at the entry itself, so a link counts as ENOTDIR even when it points to a
    // folder. This test also ends the recursion, at the first ancestor that exists.
    if (::lstat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (const int parent = makeFolder(parentOf(path), 0755); parent != 0) return parent;
    // EEXIST means that another process made the entry after the lstat above, which counts as
    // success. The chmod is needed because mkdir applies the umask: 01777 under umask 022 would
    // come out as 01755.
    if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST ? 0 : errno;
    // Made here just now: the mode is set on what was made, not through a link.
    return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

std::string whatToDo() {
    return "start the service as root (it makes the machine root), or point QUARN_MACHINE_ROOT at a folder of "
           "this user's own (scripts/run does)";
}

// "/path" of "pipe:/path".
std::string socketPathOf(const std::string& url) {
    constexpr std::string_view kScheme = "pipe:";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Any other scheme gives an empty path.
    return url.rfind(kScheme, 0) == 0 ? url.substr(kScheme.size()) : std::string();
}

}  // namespace

const std::vector<MachineRootFolder>& machineRootFolders() {
    static const std::vector<MachineRootFolder> kFolders = {
            {"etc", 0755},
            {"etc/systemd/system", 0755},
            {"etc/systemd/user", 0755},
            {"opt", 0755},
            {"System", 0755},
            {"tmp", 0755},
            {"var/lib", 0755},
            {"var/lib/shared", 01777},
    };
    return kFolders;
}

std::optional<std::string> prepareMachineRoot() {
    const std::string root = vel::platform::machineRoot();
    const auto user = static_cast<unsigned>(::geteuid());
    struct stat info {};
    const bool present = ::stat(root.c_str(), &info) == 0;
    if (present && !S_ISDIR(info.st_mode))
        return vel::expandFormatToStr("The machine root [{}] is not a folder: {}", root, whatToDo());
    if (!present) {
        if (const int error = makeFolder(root, 0755); error != 0) {
            return vel::expandFormatToStr("The machine root [{}] is missing and user [{}] cannot make it ({}): {}",
                                          root, user, std::strerror(error), whatToDo());
        }
    }
    // The folders are made where this user may; one that cannot be made is named below only
    // when the service needs to write there.
    for (const MachineRootFolder& folder : machineRootFolders())
        (void)makeFolder(root + "/" + folder.path, folder.mode);

    const std::string portFolder = parentOf(vel::PlatformUtils::getCommonAppPath(nullptr, kBgsPortFile, false));
    for (const std::string& needed : {bgsSocketFolder(), portFolder}) {
        // The folder may still be missing if it could not be made above. Its nearest existing
        // ancestor is then the place where the service would have to create something, so that one
        // is tested.
        const std::string existing = nearestExisting(needed);
        // Creating an entry in a folder needs both write and search permission on it.
        if (::access(existing.c_str(), W_OK | X_OK) != 0) {
            // Saved at once, because the calls that build the message may change errno.
            const int error = errno;
            return vel::expandFormatToStr(
                    "The machine root [{}] is not writable for this service: user [{}] cannot write [{}] ({}), "
                    "where it keeps [{}]: {}",
                    root, user, existing, std::strerror(error), needed, whatToDo());
        }
    }
    return std::nullopt;
}

std::string describeProcess(pid_t pid) {
    vel::platform::ProcRecord record;
    // A process that has ended or cannot be read is still named by its number.
    if (vel::platform::readProcRecord(pid, record) != 0) return vel::expandFormatToStr("pid {}", pid);
    std::string program = vel::platform::procExecutablePath(record);
    if (program.empty()) {
        std::string comm;
        // The fallback when the executable's path cannot be read. The kernel ends comm with a
        // newline, which would otherwise split the message.
        if (vel::platform::readProcFile("/proc/" + std::to_string(pid) + "/comm", comm)) {
            while (!comm.empty() && comm.back() == '\n') comm.pop_back();
            program = comm;
        }
    }
    if (program.empty()) program = "its program cannot be read";
    return vel::expandFormatToStr("pid {} ({}, user {})", pid, program, record.uid);
}

pid_t flockHolder(const std::string& path) {
    // /proc/locks names files by device and inode, not by path, so the path is turned into that
    // pair first.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    std::string text;
    if (!vel::platform::readProcFile("/proc/locks", text)) return 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:2e:5678 0 EOF"; a waiter's line has "->" after the number.
        std::istringstream fields(line);
        std::string number, kind, advisory, access, device;
        long pid = 0;
        // On a waiter's line the second field is "->" and not "FLOCK", so this test drops waiters
        // along with the other kinds of lock.
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;
        if (!(fields >> advisory >> access >> pid >> device) || pid <= 0) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The device numbers are hexadecimal and the inode is decimal: "00:2e:5678" reads as major
        // 0, minor 46, inode 5678.
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (major == ::major(info.st_dev) && minor == ::minor(info.st_dev) && inode == info.st_ino)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

std::optional<std::string> unusableEndpoint(const FixedIpcTarget& target) {
    if (!target.isPipe()) return std::nullopt;
    const auto problem = pipeSocketPathProblem(getPipeIpcEndpoint("bgs"));
    if (!problem) return std::nullopt;
    return *problem + ": give the service a shorter machine root (QUARN_MACHINE_ROOT)";
}

std::optional<std::string> findListenHolder(const FixedIpcTarget& target) {
    if (target.isPipe()) {
        const std::string socket = socketPathOf(getPipeIpcEndpoint("bgs").url);
        if (socket.empty()) return std::nullopt;
        const std::string lock = socket + ".lock";
        const pid_t holder = flockHolder(lock);
        // A lock held by this very process is no obstacle, so it is not reported.
        if (holder <= 0 || holder == ::getpid()) return std::nullopt;
        return vel::expandFormatToStr(
                "Another service holds the IPC socket [{}]: its lock [{}] is held by {}; stop that one first, or "
                "give this one a machine root of its own (QUARN_MACHINE_ROOT)",
                socket, lock, describeProcess(holder));
    }
    const uint16_t port = target.port().value();
    // With port 0 the system picks a free port, so nobody can be holding it yet.
    if (port == 0) return std::nullopt;
    std::vector<vel::platform::TcpSocketEntry> table;
    if (!vel::platform::readProcNetTcp(table)) return std::nullopt;
    const auto listeners = vel::platform::loopbackListenersOnPort(table, port);
    if (listeners.empty()) return std::nullopt;
    // The owner of a socket may not be discoverable, for instance when it belongs to another user.
    // The message then falls back to the uid from the socket table.
    const int32_t holder = vel::platform::processHoldingSocket(listeners.front().inode);
    const std::string who = holder > 0 ? describeProcess(holder)
                                       : vel::expandFormatToStr("a process of user {}", listeners.front().uid);
    return vel::expandFormatToStr(
            "Another process listens on the IPC port [{}]: {}; stop it first, or set \"app.bgsIpcPort\" to another "
            "port",
            port, who);
}

}  // namespace vel::apps
