/*
 * Answers questions about the process and the machine from /proc, /sys and a few system queries,
 * working in stack buffers and the caller's memory. Text sources go through ReadSmallFile and are
 * scanned in place; folders go through ForEachNumberedEntry, which hands each numeric name to a
 * lambda that stores it or follows its link. The functions share no state, so they can be called
 * in any order. A source that cannot be read gives false, 0 or -1, and text too long for its
 * buffer is cut.
 */
#include <vel/platform/hostinfo/HostInfo.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vel::platform::hostinfo {

namespace {

// Reads at most capacity - 1 bytes of a small file, terminated; the count, -1 on failure.
ssize_t ReadSmallFile(const char* path, char* buffer, size_t capacity) {
    if (capacity == 0) return -1;
    buffer[0] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t used = 0;
    // One read may return less than the whole file, so reading goes on until end of file or a full
    // buffer. The spare byte holds the terminator: a capacity of 64 takes at most 63 bytes.
    while (used + 1 < capacity) {
        const ssize_t got = read(fd, buffer + used, capacity - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        // An error ends the loop just as end of file does and keeps what was read. The count may
        // thus be 0, which is why callers test for <= 0.
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    close(fd);
    buffer[used] = '\0';
    return static_cast<ssize_t>(used);
}

// Works in place and may leave an empty string, which model and thermalZone0 report as false.
void TrimLineEnd(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = '\0';
}

// Cuts text that does not fit and still terminates it: "Linux" with a capacity of 3 becomes "Li".
// With a capacity of 0 the buffer is not touched.
void Copy(char* buffer, size_t capacity, const char* text) {
    if (capacity == 0) return;
    size_t n = std::strlen(text);
    if (n >= capacity) n = capacity - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// The whole text must be digits: "123" gives 123, while "self", "..", "12a" and an empty text are
// refused. After a refusal value may hold a partial number, so it counts only on true.
bool ParseNumber(const char* text, long& value) {
    if (*text < '0' || *text > '9') return false;
    value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
    return *text == '\0';
}

// Layout of the records that getdents64 writes. The name runs on past its declared single char up
// to a terminator, so sizeof says nothing about a record's length; reclen does.
struct LinuxDirent {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls visit(name) for each entry of the folder open at fd whose name is a decimal number.
template <typename Visit>
bool ForEachNumberedEntry(int fd, Visit visit) {
    // The records start with 64-bit fields and are read in place, hence the alignment.
    alignas(8) char buffer[4096];
    for (;;) {
        // The raw call fills this stack buffer, whereas opendir would allocate its stream on the
        // heap. Each call returns a batch of whole records, and 0 marks the end of the folder.
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer + at);
            at += entry->reclen;
            long number = 0;
            // A visitor that returns false stops the listing early, and that still counts as
            // success.
            if (ParseNumber(entry->name, number) && !visit(number)) return true;
        }
    }
}

// The number after a "Key:" line of a status-like text; false when absent.
bool FieldNumber(const char* text, const char* key, long& value) {
    const size_t keyLength = std::strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        // The key is compared at line starts only, so the same text inside another line's value
        // does not match. With the key "TracerPid:", the line "TracerPid:\t42" skips the tab and
        // gives 42.
        if (std::strncmp(line, key, keyLength) == 0) {
            const char* p = line + keyLength;
            while (*p == ' ' || *p == '\t') ++p;
            value = 0;
            if (*p < '0' || *p > '9') return false;
            for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
            return true;
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return false;
}

}  // namespace

// Returns string literals, so the result outlives the object. Other letters, and the initial '?',
// give null, which a caller must test before printing.
const char* ThreadInfo::stateText() const {
    switch (state) {
    case 'R': return "running";
    case 'S': return "waiting";
    case 'D': return "uninterruptible";
    case 'T': return "stopped";
    case 'Z': return "halted";
    default: return nullptr;
    }
}

// An unreadable status file or an absent field also answers false.
bool isDebuggerPresent() {
    char status[4096];
    if (ReadSmallFile("/proc/self/status", status, sizeof status) <= 0) return false;
    long tracer = 0;
    return FieldNumber(status, "TracerPid:", tracer) && tracer != 0;
}

size_t listThreads(pid_t* threads, size_t capacity) {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t count = 0;
    ForEachNumberedEntry(fd, [&](long id) {
        // Counting goes on past the capacity, so a caller can see that its array was too small:
        // five threads with a capacity of 1 store one id and return 5.
        if (count < capacity) threads[count] = static_cast<pid_t>(id);
        ++count;
        return true;
    });
    close(fd);
    return count;
}

bool readThreadInfo(pid_t thread, ThreadInfo& info) {
    // Resets the result first, so a failed call leaves the default values and nothing of an
    // earlier thread.
    info = ThreadInfo{};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
    char stat[1024];
    if (ReadSmallFile(path, stat, sizeof stat) <= 0) return false;
    // "tid (comm) S ppid ..." : comm may hold blanks and parentheses, the last ')' ends it.
    const char* open = std::strchr(stat, '(');
    const char* close = std::strrchr(stat, ')');
    if (open == nullptr || close == nullptr || close < open) return false;
    // For "77 (hostinfo (x) 1) S 1 ..." the outer parentheses enclose 14 bytes, the full name. A
    // name longer than the field is cut to 31.
    size_t nameLength = static_cast<size_t>(close - open - 1);
    if (nameLength >= sizeof info.name) nameLength = sizeof info.name - 1;
    std::memcpy(info.name, open + 1, nameLength);
    info.name[nameLength] = '\0';
    const char* p = close + 1;
    while (*p == ' ') ++p;
    info.state = *p;
    // Fields after the state: 4 ppid ... 18 priority; the state is field 3.
    for (int field = 3; field < 18 && *p != '\0'; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return true;
        ++p;
    }
    long sign = 1;
    // The kernel's priority can be negative, as it is for real-time threads.
    if (*p == '-') {
        sign = -1;
        ++p;
    }
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    info.priority = static_cast<int>(sign * value);
    return true;
}

size_t listProcesses(pid_t* processes, size_t capacity) {
    const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t count = 0;
    ForEachNumberedEntry(fd, [&](long id) {
        // Tested before storing, so the listing stops at the first id that does not fit and the
        // result never exceeds the capacity.
        if (count >= capacity) return false;
        processes[count++] = static_cast<pid_t>(id);
        return true;
    });
    close(fd);
    return count;
}

size_t processPath(pid_t process, char* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    buffer[0] = '\0';
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(process));
    // readlink does not terminate its result, so one byte is held back for that. A longer path is
    // cut without notice, and the length returned is that of the cut text.
    const ssize_t n = readlink(link, buffer, capacity - 1);
    if (n <= 0) return 0;
    buffer[n] = '\0';
    return static_cast<size_t>(n);
}

int forEachOpenFile(OpenFileVisitor visit, void* context) {
    const int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int visited = 0;
    ForEachNumberedEntry(fd, [&](long number) {
        const int entry = static_cast<int>(number);
        // The listing's own descriptor appears in the folder too; it is skipped and not counted.
        if (entry == fd) return true;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", entry);
        char target[1024];
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n < 0) return true;  // closed meanwhile
        target[n] = '\0';
        struct stat st {};
        // Asking the descriptor, not the path, also works for a file that has been deleted or
        // renamed since it was opened.
        const uint64_t size = fstat(entry, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // target lives on this stack frame, so the visitor must copy the path if it wants to keep
        // it.
        visit(entry, target, size, context);
        ++visited;
        return true;
    });
    close(fd);
    return visited;
}

bool osType(char* buffer, size_t capacity) {
    utsname name{};
    if (uname(&name) != 0) return false;
    Copy(buffer, capacity, name.sysname);
    return true;
}

bool osRelease(char* buffer, size_t capacity) {
    utsname name{};
    if (uname(&name) != 0) return false;
    Copy(buffer, capacity, name.release);
    return true;
}

bool machine(char* buffer, size_t capacity) {
    utsname name{};
    if (uname(&name) != 0) return false;
    Copy(buffer, capacity, name.machine);
    return true;
}

bool model(char* buffer, size_t capacity) {
    if (ReadSmallFile("/sys/devices/virtual/dmi/id/product_name", buffer, capacity) <= 0) return false;
    TrimLineEnd(buffer);
    return buffer[0] != '\0';
}

bool cpuBrand(char* buffer, size_t capacity) {
    // The file is read into a separate buffer, so the caller's has to be emptied here for the
    // failing returns.
    if (capacity != 0) buffer[0] = '\0';
    char info[8192];
    if (ReadSmallFile("/proc/cpuinfo", info, sizeof info) <= 0) return false;
    for (const char* line = info; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            const char* end = std::strchr(line, '\n');
            // The colon must lie on this same line; one found further down belongs to another
            // field.
            if (colon == nullptr || (end != nullptr && colon > end)) return false;
            const char* value = colon + 1;
            while (*value == ' ' || *value == '\t') ++value;
            // Without a line end, the text stops at the end of what was read, and the rest of it
            // is the value. The first matching line decides, so later processors are not looked
            // at.
            size_t n = end != nullptr ? static_cast<size_t>(end - value) : std::strlen(value);
            if (capacity == 0) return false;
            if (n >= capacity) n = capacity - 1;
            std::memcpy(buffer, value, n);
            buffer[n] = '\0';
            return true;
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return false;
}

bool thermalZone0(char* buffer, size_t capacity) {
    if (ReadSmallFile("/sys/class/thermal/thermal_zone0/temp", buffer, capacity) <= 0) return false;
    TrimLineEnd(buffer);
    return buffer[0] != '\0';
}

int cpuCount() {
    const int count = get_nprocs_conf();
    return count > 0 ? count : 0;
}

uint64_t physicalMemory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 make 17179869184 bytes. The
    // cast comes first so that the product is formed in 64 bits.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace vel::platform::hostinfo
