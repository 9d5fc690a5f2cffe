#include <quarn/io/IOSetup.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/stdc/Process.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace Quarn::IO {

namespace {
std::atomic<Allocator::ICoreAllocator*> gpAllocator{nullptr};
}

Allocator::ICoreAllocator* GetAllocator() {
    Allocator::ICoreAllocator* a = gpAllocator.load(std::memory_order_acquire);
    if (!a) {
        a = Allocator::GetDefaultAllocator();
        gpAllocator.store(a, std::memory_order_release);
    }
    return a;
}

void SetAllocator(Allocator::ICoreAllocator* allocator) { gpAllocator.store(allocator, std::memory_order_release); }

namespace {

// Stores UTF-8 text as UTF-16; text that does not fit or does not convert leaves the slot empty.
void Record(char16_t* slot, const std::string& text) {
    int n = StdC::Strlcpy(slot, text.c_str(), kAppDirectoryCapacity);
    if (n < 0 || n >= kAppDirectoryCapacity) slot[0] = 0;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string HomeDirectory() {
    std::string home = Env("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return {};
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: a quoted value, "$HOME/..." or absolute.
std::string DocumentsDirectory(const std::string& home) {
    std::string config = Env("XDG_CONFIG_HOME");
    if (config.empty() || config[0] != '/') config = home.empty() ? std::string() : home + "/.config";
    if (!config.empty()) {
        if (FILE* f = std::fopen((config + "/user-dirs.dirs").c_str(), "re")) {
            char line[2048];
            std::string found;
            while (std::fgets(line, sizeof line, f)) {
                std::string s(line);
                while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
                size_t start = s.find_first_not_of(" \t");
                if (start == std::string::npos || s.compare(start, 18, "XDG_DOCUMENTS_DIR=") != 0) continue;
                std::string v = s.substr(start + 18);
                if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
                v = v.substr(1, v.size() - 2);
                if (v.compare(0, 5, "$HOME") == 0 && (v.size() == 5 || v[5] == '/')) {
                    if (home.empty()) continue;
                    v = home + v.substr(5);
                } else if (v.empty() || v[0] != '/') {
                    continue;
                }
                found = v;
            }
            std::fclose(f);
            if (!found.empty()) return found;
        }
    }
    return home.empty() ? std::string() : home + "/Documents";
}

std::string ExecutablePath() {
    char path[1024];
    return StdC::GetCurrentProcessPath(path, sizeof path, 0) > 0 ? std::string(path) : std::string();
}

struct Directories {
    AppDirectoryTable table;
    Directories() { InitAppDirectories(table); }
};

// Recorded once: at program start, or on an earlier first use from another file's start-up.
const Directories& Recorded() {
    static const Directories d;
    return d;
}

[[maybe_unused]] const bool gRecordedAtStart = (Recorded(), true);

int32_t Copy16(const char16_t* from, char16_t* buffer, int32_t capacity) {
    if (capacity <= 0) return 0;
    int32_t i = 0;
    for (; i < capacity - 1 && from[i]; ++i) buffer[i] = from[i];
    buffer[i] = 0;
    return i;
}

int32_t Copy8(const char16_t* from, char* buffer, int32_t capacity) {
    return StdC::Strlcpy(buffer, from, capacity < 0 ? 0 : static_cast<size_t>(capacity));
}

}  // namespace

namespace Internal {
bool GetPlatformResourceDirectory(char* buffer, size_t capacity) {
    std::string exe = ExecutablePath();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return false;
    std::string dir = exe.substr(0, slash + 1);
    if (dir.size() >= capacity) return false;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return true;
}
}  // namespace Internal

void InitAppDirectories(AppDirectoryTable& table) {
    for (auto& slot : table) slot[0] = 0;

    std::string tmp = Env("TMPDIR");
    Record(table[kAppDirTemp], tmp.empty() ? std::string("/tmp/") : tmp);
    std::string home = HomeDirectory();
    Record(table[kAppDirHome], home);
    Record(table[kAppDirDocuments], DocumentsDirectory(home));
    char resources[1024];
    if (Internal::GetPlatformResourceDirectory(resources, sizeof resources)) Record(table[kAppDirResources], resources);
    std::string exe = ExecutablePath();
    Record(table[kAppDirExecutableName], exe.substr(exe.rfind('/') + 1));
}

#define QUARN_IO_APP_DIRECTORY_GETTERS(Name, Index)                                                                \
    int32_t Name(char16_t* buffer, int32_t capacity) { return Copy16(Recorded().table[Index], buffer, capacity); } \
    int32_t Name(char* buffer, int32_t capacity) { return Copy8(Recorded().table[Index], buffer, capacity); }

QUARN_IO_APP_DIRECTORY_GETTERS(GetAppTempDirectory, kAppDirTemp)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppHomeDirectory, kAppDirHome)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppDocumentsDirectory, kAppDirDocuments)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppExecutableName, kAppDirExecutableName)
QUARN_IO_APP_DIRECTORY_GETTERS(GetAppResourceDirectory, kAppDirResources)

#undef QUARN_IO_APP_DIRECTORY_GETTERS

}  // namespace Quarn::IO
