#include <vel/platform/Proc.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace vel::platform {

bool readProcFile(const std::string& path, std::string& out, int* error) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int failure = n < 0 ? errno : 0;
        ::close(fd);
        if (failure == 0) return true;
        if (error) *error = failure;
        return false;
    }
}

int readProcRecord(int32_t pid, ProcRecord& record) {
    if (pid <= 0) return ENOENT;
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat;
    int error = 0;
    if (!readProcFile(base + "/stat", stat, &error)) return error != 0 ? error : ENOENT;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return EINVAL;
    std::istringstream fields(stat.substr(close + 1));
    ProcRecord read;
    read.pid = pid;
    if (!(fields >> read.state >> read.ppid)) return EINVAL;
    std::string skipped;
    for (int field = 5; field < 22; ++field) {
        if (!(fields >> skipped)) return EINVAL;
    }
    if (!(fields >> read.startTime)) return EINVAL;
    std::string statusText;
    if (!readProcFile(base + "/status", statusText)) return ENOENT;  // ended between the two reads
    std::istringstream status(statusText);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        uint32_t real = 0;
        if (!(ids >> real >> read.uid)) return EINVAL;
        record = read;
        return 0;
    }
    return ENOENT;  // ended between the two reads
}

bool readProcTable(std::vector<ProcRecord>& table) {
    table.clear();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    while (const dirent* entry = ::readdir(proc)) {
        int32_t pid = 0;
        const char* name = entry->d_name;
        const char* end = name + std::strlen(name);
        const auto [at, error] = std::from_chars(name, end, pid);
        if (error != std::errc() || at != end || pid <= 0) continue;
        ProcRecord record;
        if (readProcRecord(pid, record) == 0) table.push_back(record);
    }
    ::closedir(proc);
    return true;
}

std::string procExecutablePath(const ProcRecord& record) {
    const std::string base = "/proc/" + std::to_string(record.pid);
    std::string path(4096, '\0');
    const ssize_t n = ::readlink((base + "/exe").c_str(), path.data(), path.size());
    if (n > 0 && static_cast<size_t>(n) < path.size()) {
        path.resize(static_cast<size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
        return path;
    }
    if (record.uid == 0) {
        std::string cmdline;
        readProcFile(base + "/cmdline", cmdline);
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (!argv0.empty() && argv0.front() == '/') return argv0;
    }
    return {};
}

}  // namespace vel::platform
