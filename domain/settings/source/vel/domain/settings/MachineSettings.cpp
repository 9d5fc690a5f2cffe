#include <vel/domain/settings/MachineSettings.h>

#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/FileDescriptor.h>
#include <vel/services/logging/Log.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::domain::settings::machine {

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;

constexpr uint64_t kMaxFileSize = 64ull * 1024 * 1024;
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kMachinePrefix = "machine.";

std::string machineIniPath() { return vel::PlatformUtils::getMachineIniPath(); }

// The file layer's error kind of a system error number.
int32_t errorKind(int error) {
    switch (error) {
    case EPERM:
    case EACCES: return 1;
    case ENXIO:
    case ENODEV: return 4;
    case ENOSPC: return 5;
    case EROFS: return 6;
    default: return 0;
    }
}

void logPermissionFailure(const std::string& path, int error, const std::string& why) {
    VEL_LOG(ERROR, "Failed to set permissions for [{}] with errorCode=[{}]. {}", path, error, why);
}

// Root's hold on the file: root's own, 0644, changed through the descriptor only, so a link or a
// file swapped in by another user is never what gets the rights. Every user may create entries
// in the shared folder, and root acts on what the file says.
void makeRootsOwn(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        logPermissionFailure(path, errno, std::strerror(errno));
        return;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        logPermissionFailure(path, EPERM, "Not a regular file with a single link");
        return;
    }
    if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) {
        logPermissionFailure(path, errno, std::strerror(errno));
        return;
    }
    if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0)
        logPermissionFailure(path, errno, std::strerror(errno));
}

// The existing file, never through a link; O_NONBLOCK so that a FIFO in its place cannot stall us.
int openExisting(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

void fixRootsFile(const std::string& path) {
    vel::fs::FileDescriptor fd(openExisting(path));
    if (fd.get() < 0) {
        logPermissionFailure(path, errno, std::strerror(errno));
        return;
    }
    makeRootsOwn(fd.get(), path);
}

void logCreateFailure(const std::string& path, int64_t error, int32_t kind) {
    VEL_LOG(ERROR, "Failed to create machine.ini file, folder=[{}] errorcode=[{}] errortype=[{}]", path, error, kind);
}

// Lines the file cannot hold: a CR or LF would end the pair early and start another at load.
bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string printable(std::string_view text) {
    return vel::foundation::replaceAll(vel::foundation::replaceAll(text, "\r", "\\r"), "\n", "\\n");
}

}  // namespace

void createMachineSettingsFile() {
    // The folder above the file; the shared folder's own checks refuse links on the way.
    (void)vel::PlatformUtils::getSharedPath("", nullptr, true);
    const std::string path = machineIniPath();
    if (!vel::foundation::process::isRunningAsRoot()) {
        auto created = vel::foundation::directory::createFile(path);
        if (created.isError()) {
            const auto& error = created.peekErrorUnchecked();
            logCreateFailure(path, error.code, static_cast<int32_t>(error.type));
        }
        return;
    }
    // New files only with O_EXCL, existing ones only without following a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno == EEXIST) fd = openExisting(path);
    if (fd < 0) {
        const int error = errno;
        logCreateFailure(path, error, errorKind(error));
        return;
    }
    vel::fs::FileDescriptor held(fd);
    makeRootsOwn(held.get(), path);
}

void saveMachineSettingsToFile(const vel::KVPs& settings) {
    const vel::KVPs writable = settings.filter([](const std::string& key, const std::string& value) {
        if (!holdsLineBreak(key) && !holdsLineBreak(value)) return true;
        VEL_LOG(ERROR, "Machine setting [{}] holds a line break and is not saved", printable(key));
        return false;
    });
    const std::string path = machineIniPath();
    const bool root = vel::foundation::process::isRunningAsRoot();
    // The replacement takes the old file's bits: make them 0644 before they are copied.
    if (root && ::access(path.c_str(), F_OK) == 0) fixRootsFile(path);

    auto written = vel::foundation::file::writeFile(path, writable.toString("=", "\n", false));
    if (written.isError()) {
        const auto& error = written.peekErrorUnchecked();
        VEL_LOG(ERROR, "Failed to write machine.ini file, error[{}] attr=[{}]", error.errorCode, error.attr);
        return;
    }
    if (root) fixRootsFile(path);
    VEL_LOG(DEBUG, "Successful write to machine.ini file");
}

vel::KVPs loadMachineSettingsFromFile() {
    auto read = vel::foundation::file::readFile(machineIniPath(), kMaxFileSize);
    if (read.isError()) {
        VEL_LOG(ERROR, "Failed to load machine ini file, error[{}]",
                vel::foundation::file::toString(read.peekErrorUnchecked()));
        return {};
    }
    const std::vector<uint8_t>& bytes = read.peekUnchecked();
    vel::KVPs settings;
    settings.addFromString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "=", "\n",
                           false);
    return settings;
}

void loadMachineSettingsToConfigSys() {
    const vel::KVPs settings = loadMachineSettingsFromFile();
    if (settings.pairs.empty()) {
        VEL_LOG(INFO, "No machine settings are loaded");
        return;
    }
    ConfigSystem* config = vel::foundation::utils::Singleton<ConfigSystem>::getMutableUnchecked();
    if (config == nullptr) return;
    const vel::KVPs machineKeys = settings.filter([](const std::string& key, const std::string&) {
        return vel::foundation::startsWith(key, kMachinePrefix);
    });
    config->setAll(machineKeys, ConfigScope::Machine, false);
}

void saveOnMachineScopeChange(ConfigScope scope, const std::string&) {
    if (scope != ConfigScope::Machine) return;
    ConfigSystem* config = vel::foundation::utils::Singleton<ConfigSystem>::getMutableUnchecked();
    if (config == nullptr) return;
    saveMachineSettingsToFile(config->filterByScope(ConfigScope::Machine));
}

}  // namespace vel::domain::settings::machine
