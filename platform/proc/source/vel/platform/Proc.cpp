#include <vel/platform/Proc.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace vel::platform {

namespace {

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int readProcRecord(int32_t pid, ProcRecord& record) {
    if (pid <= 0) return ENOENT;
    const std::string base = "/proc/" + std::to_string(pid);
    errno = 0;
    std::ifstream statFile(base + "/stat");
    if (!statFile) return errno != 0 ? errno : ENOENT;
    const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return EINVAL;
    std::istringstream fields(stat.substr(close + 1));
    ProcRecord read;
    read.pid = pid;
    if (!(fields >> read.state >> read.ppid)) return EINVAL;
    std::ifstream status(base + "/status");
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
        const std::string cmdline = readWhole(base + "/cmdline");
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (!argv0.empty() && argv0.front() == '/') return argv0;
    }
    return {};
}

}  // namespace vel::platform
