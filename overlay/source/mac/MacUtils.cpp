#include <mac/MacUtils.h>

#include <vel/platform/Folders.h>
#include <vel/platform/x11/X11Display.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace Ambrel::Mac {

namespace {

// The longest input-source name the hash takes.
constexpr size_t kInputSourceNameLimit = 255;

bool isFolder(const char* path) {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Copies a text that fits (with its terminator) into the buffer.
bool copyFitting(const char* text, size_t length, char* buffer, size_t size) {
    if (length >= size) return false;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int32_t hashOfGroupName(const std::string& name) { return GetHashCode(name.substr(0, kInputSourceNameLimit).c_str()); }

}  // namespace

void LogMessage(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ::vsyslog(LOG_NOTICE, format, arguments);
    va_end(arguments);
}

void LogError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ::vsyslog(LOG_ERR, format, arguments);
    va_end(arguments);
}

Semaphore::Semaphore(int32_t initialCount) : mCount(initialCount) {
    const int mutexResult = ::pthread_mutex_init(&mMutex, nullptr);
    mHasMutex = mutexResult == 0;
    pthread_condattr_t attributes;
    int conditionResult = ::pthread_condattr_init(&attributes);
    if (conditionResult == 0) {
        conditionResult = ::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        if (conditionResult == 0) conditionResult = ::pthread_cond_init(&mCondition, &attributes);
        ::pthread_condattr_destroy(&attributes);
    }
    mHasCondition = conditionResult == 0;
    mError = mutexResult | conditionResult;
}

Semaphore::~Semaphore() {
    if (mHasCondition) ::pthread_cond_destroy(&mCondition);
    if (mHasMutex) ::pthread_mutex_destroy(&mMutex);
}

void Semaphore::AbandonAfterFork() {
    mHasCondition = false;
    mHasMutex = false;
    mError = -1;
}

void Semaphore::ResetAfterFork(int32_t count) { new (this) Semaphore(count); }

void Semaphore::Signal() {
    if (!IsValid()) return;
    ::pthread_mutex_lock(&mMutex);
    if (mCount++ >= 0) ::pthread_cond_broadcast(&mCondition);
    ::pthread_mutex_unlock(&mMutex);
}

void Semaphore::Wait() {
    if (!IsValid()) return;
    ::pthread_mutex_lock(&mMutex);
    while (mCount <= 0) ::pthread_cond_wait(&mCondition, &mMutex);
    --mCount;
    ::pthread_mutex_unlock(&mMutex);
}

bool Semaphore::Wait(uint32_t milliseconds) {
    if (!IsValid()) return false;
    timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    ::pthread_mutex_lock(&mMutex);
    bool taken = true;
    while (mCount <= 0) {
        if (::pthread_cond_timedwait(&mCondition, &mMutex, &deadline) == ETIMEDOUT && mCount <= 0) {
            taken = false;
            break;
        }
    }
    if (taken) --mCount;
    ::pthread_mutex_unlock(&mMutex);
    return taken;
}

int GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return -1;
    if (const char* home = std::getenv("HOME")) {
        if (!copyFitting(home, std::strlen(home), buffer, size)) return -1;
        if (isFolder(buffer)) return 0;
    }
    const std::string recorded = vel::platform::homeOfUser(::getuid());
    if (!recorded.empty() && copyFitting(recorded.c_str(), recorded.size(), buffer, size) && isFolder(buffer)) {
        return 0;
    }
    buffer[0] = '\0';
    return -1;
}

bool GetModuleFileName(const void* address, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return false;
    if (address != nullptr) {
        Dl_info info{};
        link_map* image = nullptr;
        if (::dladdr1(address, &info, reinterpret_cast<void**>(&image), RTLD_DL_LINKMAP) == 0) return false;
        // The main program's entry has no name of its own (dladdr gives argv[0] for it).
        const bool mainProgram = image != nullptr && (image->l_name == nullptr || image->l_name[0] == '\0');
        if (!mainProgram) {
            if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return false;
            return copyFitting(info.dli_fname, std::strlen(info.dli_fname), buffer, size);
        }
    }
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return false;
    return copyFitting(path, static_cast<size_t>(length), buffer, size);
}

std::string MakeLogFolder(const char* home) {
    const std::string folder = vel::platform::xdgDataHome(home) + "/Ambrel/Logs";
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) break;
    }
    return folder;
}

void SaveRawRGBAToTGA(const char* path, uint32_t width, uint32_t height, const void* pixels, bool overwrite) {
    if (path == nullptr || *path == '\0') return;
    const uint64_t pixelBytes = uint64_t(width) * height * 4;
    if (pixels == nullptr && pixelBytes != 0) return;
    if (!overwrite) {
        struct stat info;
        // Present, or not examinable for another reason than its absence: left alone.
        if (::lstat(path, &info) == 0 || errno != ENOENT) return;
    }
    const uint8_t header[18] = {
            0,
            0,
            2,  // no id, no colour map, uncompressed true colour
            0,
            0,
            0,
            0,  // colour-map first entry and length
            0,  // colour-map entry size
            0,
            0,
            0,
            0,  // x and y offsets
            uint8_t(width),
            uint8_t(width >> 8),
            uint8_t(height),
            uint8_t(height >> 8),
            32,    // bits per pixel
            0x28,  // 8 attribute bits, first row at the top
    };
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return;
    ::fchmod(fd, 0644);
    const bool written = writeAll(fd, header, sizeof header) && writeAll(fd, pixels, pixelBytes);
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path) != 0) ::unlink(temporary.c_str());
}

int32_t GetHashCode(const char* text) {
    if (text == nullptr) return -1;
    uint32_t h = 1537;
    for (const char* p = text; *p != '\0'; ++p) {
        const int32_t c = static_cast<int8_t>(*p);
        h = 2u * (h + 31u * static_cast<uint32_t>(c));
    }
    return static_cast<int32_t>(h);
}

int32_t CurrentInputSource() {
    const std::vector<std::string> names = vel::platform::x11::keyboardGroupNames();
    const int group = vel::platform::x11::currentKeyboardGroup();
    if (group < 0 || static_cast<size_t>(group) >= names.size() || names[group].empty()) return -1;
    return hashOfGroupName(names[group]);
}

bool SetInputSource(int32_t hash) {
    if (hash == -1) return false;
    const std::vector<std::string> names = vel::platform::x11::keyboardGroupNames();
    for (size_t group = 0; group < names.size(); ++group) {
        if (!names[group].empty() && hashOfGroupName(names[group]) == hash) {
            return vel::platform::x11::lockKeyboardGroup(static_cast<int>(group));
        }
    }
    return false;
}

}  // namespace Ambrel::Mac
