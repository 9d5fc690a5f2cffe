#include <quarn/stdc/Process.h>
#include <quarn/stdc/StringConvert.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Quarn::StdC {

namespace {

constexpr size_t kPathBuffer = 1024;
constexpr size_t kWideTextBuffer = 260;
constexpr int kMaxWideArguments = 16;

// Wide text as UTF-8 in a 260-byte buffer; false when it does not fit or does not convert.
struct Utf8Text {
    char text[kWideTextBuffer];
    bool ok = false;
    template <typename T>
    explicit Utf8Text(const T* source) {
        text[0] = 0;
        if (!source) return;
        int n = Strlcpy(text, source, sizeof text);
        ok = n >= 0 && static_cast<size_t>(n) < sizeof text;
    }
};

template <typename T>
int32_t Fail(T* out, int32_t capacity) {
    if (out && capacity > 0) out[0] = 0;
    return 0;
}

// The resolved executable path in a 1024-byte buffer; its length, 0 on failure.
size_t ResolvedExecutable(char (&resolved)[kPathBuffer]) {
    char link[kPathBuffer];
    ssize_t n = readlink("/proc/self/exe", link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return 0;
    link[n] = 0;
    char full[PATH_MAX];
    if (!realpath(link, full)) return 0;
    size_t length = std::strlen(full);
    if (length >= sizeof resolved) return 0;
    std::memcpy(resolved, full, length + 1);
    return length;
}

// Copies whole UTF-8 text into the caller's buffer; 0 and empty when it does not fit.
int32_t CopyOut(const char* text, size_t length, char* out, int32_t capacity) {
    if (!out || capacity <= 0 || length >= static_cast<size_t>(capacity)) return Fail(out, capacity);
    std::memcpy(out, text, length + 1);
    return static_cast<int32_t>(length);
}

template <typename T>
int32_t ConvertOut(const char* text, T* out, int32_t capacity) {
    if (!out || capacity <= 0) return 0;
    int n = Strlcpy(out, text, static_cast<size_t>(capacity));
    if (n < 0 || n >= capacity) return Fail(out, capacity);
    return n;
}

int32_t DirectoryOf(char (&path)[kPathBuffer]) {
    char resolved[kPathBuffer];
    size_t length = ResolvedExecutable(resolved);
    if (length == 0) {
        path[0] = 0;
        return 0;
    }
    if (char* slash = std::strrchr(resolved, '/')) slash[1] = 0;
    std::memcpy(path, resolved, std::strlen(resolved) + 1);
    return static_cast<int32_t>(std::strlen(path));
}

// Waits for one child, resuming after signals; -1 when it cannot be waited for.
int WaitFor(pid_t pid, int* status) {
    for (;;) {
        if (waitpid(pid, status, 0) == pid) return 0;
        if (errno != EINTR) return -1;
    }
}

// A child nobody waits for is reaped by a thread of its own when it ends, so it does not stay a
// zombie; when somebody else reaps it first the wait simply fails.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        WaitFor(pid, &status);
    }).detach();
}

// fork and execv with exec failure reported back through a close-on-exec pipe. The child
// ends with _exit(127) when execv returns. -1 when no program started, else the child's pid.
pid_t StartChild(const char* path, char* const* argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        execv(path, argv);
        int error = errno;
        ssize_t ignored = write(fds[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(fds[1]);
    int error = 0;
    ssize_t n;
    do {
        n = read(fds[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n > 0) {
        int status = 0;
        WaitFor(pid, &status);
        return -1;
    }
    return pid;
}

// The opener's full path from PATH; empty when it is not there.
std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string list = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

template <typename T>
int32_t WidePath(T* out, int32_t capacity) {
    char resolved[kPathBuffer];
    if (ResolvedExecutable(resolved) == 0) return Fail(out, capacity);
    return ConvertOut(resolved, out, capacity);
}

template <typename T>
int32_t WideDirectory(T* out, int32_t capacity) {
    char directory[kPathBuffer];
    if (DirectoryOf(directory) == 0) return Fail(out, capacity);
    return ConvertOut(directory, out, capacity);
}

template <typename T>
size_t WideGetEnvironmentVariable(const T* name, T* value, size_t capacity) {
    Utf8Text utf8Name(name);
    if (!utf8Name.ok) return static_cast<size_t>(-1);
    const char* found = std::getenv(utf8Name.text);
    if (!found) return static_cast<size_t>(-1);
    // Straight from the environment: a long value is cut at the capacity, never left out.
    int n = Strlcpy(value, found, value ? capacity : 0);
    return n < 0 ? static_cast<size_t>(-1) : static_cast<size_t>(n);
}

template <typename T>
bool WideSetEnvironmentVariable(const T* name, const T* value) {
    Utf8Text utf8Name(name);
    if (!utf8Name.ok) return false;
    if (!value) return SetEnvironmentVariable(utf8Name.text, nullptr);
    Utf8Text utf8Value(value);
    return utf8Value.ok && SetEnvironmentVariable(utf8Name.text, utf8Value.text);
}

template <typename T>
int WideSpawn(const T* path, const T* const* argv, bool wait) {
    Utf8Text utf8Path(path);
    if (!utf8Path.ok) return -1;
    char texts[kMaxWideArguments][kWideTextBuffer];
    char* list[kMaxWideArguments + 1] = {};
    for (int i = 0; argv && i < kMaxWideArguments && argv[i]; ++i) {
        int n = Strlcpy(texts[i], argv[i], kWideTextBuffer);
        if (n < 0 || static_cast<size_t>(n) >= kWideTextBuffer) return -1;
        list[i] = texts[i];
    }
    int result = Spawn(utf8Path.text, list, wait);
    return result;
}

template <typename T>
int WideSystem(const T* command) {
    Utf8Text utf8(command);
    return utf8.ok ? System(utf8.text) : -1;
}

template <typename T>
bool WideOpenFile(const T* pathOrAddress) {
    Utf8Text utf8(pathOrAddress);
    return utf8.ok && OpenFile(utf8.text);
}

}  // namespace

int32_t GetCurrentProcessPath(char* path, int32_t capacity, int32_t) {
    char resolved[kPathBuffer];
    size_t length = ResolvedExecutable(resolved);
    if (length == 0) return Fail(path, capacity);
    return CopyOut(resolved, length, path, capacity);
}
int32_t GetCurrentProcessPath(char16_t* path, int32_t capacity, int32_t) { return WidePath(path, capacity); }
int32_t GetCurrentProcessPath(char32_t* path, int32_t capacity, int32_t) { return WidePath(path, capacity); }
int32_t GetCurrentProcessPath(wchar_t* path, int32_t capacity, int32_t) { return WidePath(path, capacity); }

int32_t GetCurrentProcessDirectory(char* directory, int32_t capacity, int32_t) {
    char found[kPathBuffer];
    int32_t length = DirectoryOf(found);
    if (length == 0) return Fail(directory, capacity);
    return CopyOut(found, static_cast<size_t>(length), directory, capacity);
}
int32_t GetCurrentProcessDirectory(char16_t* directory, int32_t capacity, int32_t) {
    return WideDirectory(directory, capacity);
}
int32_t GetCurrentProcessDirectory(char32_t* directory, int32_t capacity, int32_t) {
    return WideDirectory(directory, capacity);
}
int32_t GetCurrentProcessDirectory(wchar_t* directory, int32_t capacity, int32_t) {
    return WideDirectory(directory, capacity);
}

bool IsBundlePath(const char* path) {
    if (!path) return false;
    size_t length = std::strlen(path);
    for (const char* suffix : {".app", ".bundle", ".plugin"}) {
        size_t n = std::strlen(suffix);
        if (length >= n && strcasecmp(path + length - n, suffix) == 0) return true;
    }
    return false;
}

size_t GetEnvironmentVariable(const char* name, char* value, size_t capacity) {
    const char* found = name ? std::getenv(name) : nullptr;
    if (!found) return static_cast<size_t>(-1);
    size_t length = std::strlen(found);
    if (value && capacity > 0) {
        size_t n = length < capacity - 1 ? length : capacity - 1;
        std::memcpy(value, found, n);
        value[n] = 0;
    }
    return length;
}
size_t GetEnvironmentVariable(const char16_t* name, char16_t* value, size_t capacity) {
    return WideGetEnvironmentVariable(name, value, capacity);
}
size_t GetEnvironmentVariable(const char32_t* name, char32_t* value, size_t capacity) {
    return WideGetEnvironmentVariable(name, value, capacity);
}
size_t GetEnvironmentVariable(const wchar_t* name, wchar_t* value, size_t capacity) {
    return WideGetEnvironmentVariable(name, value, capacity);
}

bool SetEnvironmentVariable(const char* name, const char* value) {
    if (!name) return false;
    return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
}
bool SetEnvironmentVariable(const char16_t* name, const char16_t* value) {
    return WideSetEnvironmentVariable(name, value);
}
bool SetEnvironmentVariable(const char32_t* name, const char32_t* value) {
    return WideSetEnvironmentVariable(name, value);
}
bool SetEnvironmentVariable(const wchar_t* name, const wchar_t* value) {
    return WideSetEnvironmentVariable(name, value);
}

int Spawn(const char* path, char* const* argv, bool wait) {
    if (!path || !argv) return -1;
    pid_t pid = StartChild(path, argv);
    if (pid < 0) return -1;
    if (!wait) {
        ReapLater(pid);
        return 0;
    }
    int status = 0;
    if (WaitFor(pid, &status) != 0) return -1;
    if (WIFSIGNALED(status)) return -1;
    return WEXITSTATUS(status);
}
int Spawn(const char16_t* path, const char16_t* const* argv, bool wait) { return WideSpawn(path, argv, wait); }
int Spawn(const char32_t* path, const char32_t* const* argv, bool wait) { return WideSpawn(path, argv, wait); }
int Spawn(const wchar_t* path, const wchar_t* const* argv, bool wait) { return WideSpawn(path, argv, wait); }

int System(const char* command) { return std::system(command); }
int System(const char16_t* command) { return WideSystem(command); }
int System(const char32_t* command) { return WideSystem(command); }
int System(const wchar_t* command) { return WideSystem(command); }

bool OpenFile(const char* pathOrAddress) {
    if (!pathOrAddress || !*pathOrAddress || pathOrAddress[0] == '-') return false;
    std::string opener = FindOnPath(kOpenFileTool);
    if (opener.empty()) return false;
    char* argv[] = {const_cast<char*>(kOpenFileTool), const_cast<char*>(pathOrAddress), nullptr};
    pid_t pid = StartChild(opener.c_str(), argv);
    if (pid < 0) return false;
    ReapLater(pid);
    return true;
}
bool OpenFile(const char16_t* pathOrAddress) { return WideOpenFile(pathOrAddress); }
bool OpenFile(const char32_t* pathOrAddress) { return WideOpenFile(pathOrAddress); }
bool OpenFile(const wchar_t* pathOrAddress) { return WideOpenFile(pathOrAddress); }

}  // namespace Quarn::StdC
