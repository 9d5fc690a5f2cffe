/*
 * Chooses the directory for temporary files and creates uniquely named files. A process-wide path,
 * kept as UTF-16 behind a mutex, comes before the TMPDIR environment variable, and that comes
 * before /tmp/. Setters for all character types end in SetConfigured, while file creation builds a
 * UTF-8 template and passes it to MakeFile. The wide forms convert on the way in and out and fail
 * if a text does not fit.
 */
#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/TempFile.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::IO {

namespace {

constexpr size_t kConfiguredUnits = 1025;  // 1023 units of path, a '/' and the terminator
constexpr size_t kMaxPathUnits = 1023;
constexpr size_t kWorkBuffer = 1024;

std::mutex gConfiguredMutex;
char16_t gConfigured[kConfiguredUnits] = {};  // guarded by gConfiguredMutex; empty: none set

// Whole text into a 1024-byte UTF-8 buffer; false when it does not convert or fit.
template <typename T>
bool ToUtf8(const T* text, char (&out)[kWorkBuffer]) {
    // The result is the length the whole text needs, so 1024 or more means it was cut, and a
    // negative one means it did not convert.
    int n = StdC::Strlcpy(out, text, sizeof out);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

bool ToUtf8(const char* text, char (&out)[kWorkBuffer]) {
    size_t n = StdC::Strlcpy(out, text, sizeof out);
    return n < sizeof out;
}

template <typename T>
int32_t ConvertOut(const char* text, T* out, int32_t capacity) {
    if (!out || capacity <= 0) return -1;
    int n = StdC::Strlcpy(out, text, static_cast<size_t>(capacity));
    // A cut path is reported as -1 rather than as a length, so it cannot pass for a real one. A
    // path of 10 units needs a capacity of at least 11.
    return n < 0 || n >= capacity ? -1 : n;
}

template <typename T>
int32_t WideGetTempDirectory(T* buffer, int32_t capacity) {
    char path[kWorkBuffer];
    int32_t n = GetTempDirectory(path, sizeof path);
    if (n < 0 || n >= static_cast<int32_t>(sizeof path)) return -1;
    return ConvertOut(path, buffer, capacity);
}

// The file from a whole UTF-8 template ending in XXXXXX and the extension.
bool MakeFile(char* name, size_t extensionBytes) {
    // mkostemps writes the unique characters over the XXXXXX in name and creates the file only if
    // that name is new. It finds them by counting back over the extension, so the count must be in
    // UTF-8 bytes. O_CLOEXEC keeps the descriptor from leaking into a program started by another
    // thread before the close.
    int fd = mkostemps(name, static_cast<int>(extensionBytes), O_CLOEXEC);
    if (fd < 0) return false;
    // Callers get a name, not a descriptor; the empty file stays on disk.
    close(fd);
    return true;
}

// Wide forms: the name is built and made in UTF-8, then handed back; a name the output cannot
// hold takes its file with it.
template <typename T>
bool WideCreateTempFile(T* output, const T* directory, const T* prefix, const T* extension, int32_t capacity,
                        const char* defaultPrefix) {
    char dir[kWorkBuffer], pre[kWorkBuffer], ext[kWorkBuffer], name[kWorkBuffer];
    // A given directory is joined to the prefix as it stands, so it must carry its own trailing
    // slash.
    if (directory) {
        if (!ToUtf8(directory, dir)) return false;
    } else {
        int32_t n = GetTempDirectory(dir, sizeof dir);
        if (n < 0 || n >= static_cast<int32_t>(sizeof dir)) return false;
    }
    if (!(prefix ? ToUtf8(prefix, pre) : ToUtf8(defaultPrefix, pre))) return false;
    if (!(extension ? ToUtf8(extension, ext) : ToUtf8("", ext))) return false;
    int n = StdC::Snprintf(name, sizeof name, "%s%sXXXXXX%s", dir, pre, ext);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return false;
    if (!MakeFile(name, std::strlen(ext))) return false;
    if (ConvertOut(name, output, capacity) <= 0) {
        unlink(name);
        // Leaves an empty string instead of a partly converted name.
        if (output && capacity > 0) output[0] = 0;
        return false;
    }
    return true;
}

// Stores the path once its directory exists or has been created. A failure on the way keeps the
// former setting, and an empty path clears it, so that lookups fall back to the environment.
bool SetConfigured(const char16_t* path) {
    size_t length = StdC::Strlen(path);
    if (length > kMaxPathUnits) return false;
    if (length == 0) {
        std::lock_guard<std::mutex> lock(gConfiguredMutex);
        gConfigured[0] = 0;
        return true;
    }
    // The path is completed and checked in a local copy, so the mutex is not held during file
    // system calls and readers see either the old path or the whole new one.
    char16_t candidate[kConfiguredUnits];
    std::memcpy(candidate, path, length * sizeof(char16_t));
    // "/data" grows from 5 to 6 units. A path of 1023 units grows to 1024, and its terminator
    // takes the last element of the array.
    if (candidate[length - 1] != u'/') candidate[length++] = u'/';
    candidate[length] = 0;

    char utf8[kWorkBuffer];
    // The UTF-8 form, slash included, has to fit in 1023 bytes, which can reject a path that
    // passed the unit limit.
    if (!ToUtf8(candidate, utf8)) return false;
    struct stat st {};
    bool ready = (stat(utf8, &st) == 0 && S_ISDIR(st.st_mode)) || Directory::Create(utf8);
    if (!ready) return false;
    std::lock_guard<std::mutex> lock(gConfiguredMutex);
    std::memcpy(gConfigured, candidate, (length + 1) * sizeof(char16_t));
    return true;
}

template <typename T>
bool SetThroughUtf8(const T* path) {
    if (!path) return false;
    char utf8[kWorkBuffer];
    if (!ToUtf8(path, utf8)) return false;
    return SetTempDirectory(utf8);
}

}  // namespace

int32_t GetTempDirectory(char* buffer, int32_t capacity) {
    if (!buffer || capacity <= 0) return -1;
    {
        std::lock_guard<std::mutex> lock(gConfiguredMutex);
        // Copied under the lock so that a concurrent setter cannot change the text halfway. A
        // result not below the capacity means the path was cut.
        if (gConfigured[0]) return StdC::Strlcpy(buffer, gConfigured, static_cast<size_t>(capacity));
    }
    const char* tmp = std::getenv("TMPDIR");
    // An empty variable counts as unset, so tmp has at least one character and length - 1 below is
    // a valid index.
    if (!tmp || !*tmp) tmp = "/tmp/";
    size_t length = StdC::Strlcpy(buffer, tmp, static_cast<size_t>(capacity));
    // The slash and the terminator both need room: "/var" has length 4 and needs capacity 6. The
    // size test comes first because a cut path has a length beyond the buffer.
    if (length + 2 <= static_cast<size_t>(capacity) && buffer[length - 1] != '/') {
        buffer[length++] = '/';
        buffer[length] = 0;
    }
    return static_cast<int32_t>(length);
}
int32_t GetTempDirectory(char16_t* buffer, int32_t capacity) { return WideGetTempDirectory(buffer, capacity); }
int32_t GetTempDirectory(char32_t* buffer, int32_t capacity) { return WideGetTempDirectory(buffer, capacity); }
int32_t GetTempDirectory(wchar_t* buffer, int32_t capacity) { return WideGetTempDirectory(buffer, capacity); }

bool SetTempDirectory(const char* path) {
    if (!path) return false;
    char16_t wide[kConfiguredUnits];
    int n = StdC::Strlcpy(wide, path, kConfiguredUnits);
    if (n < 0 || static_cast<size_t>(n) > kMaxPathUnits) return false;
    return SetConfigured(wide);
}
bool SetTempDirectory(const char16_t* path) { return path && SetConfigured(path); }
bool SetTempDirectory(const char32_t* path) { return SetThroughUtf8(path); }
bool SetTempDirectory(const wchar_t* path) { return SetThroughUtf8(path); }

bool CreateTempFile(char* output, const char* directory, const char* prefix, const char* extension, int32_t capacity) {
    if (!output || capacity <= 0) return false;
    char dir[kWorkBuffer];
    if (!directory) {
        int32_t n = GetTempDirectory(dir, sizeof dir);
        if (n < 0 || n >= static_cast<int32_t>(sizeof dir)) return false;
        directory = dir;
    }
    if (!prefix) prefix = "temp";
    if (!extension) extension = "";
    // The output buffer is itself the template that MakeFile edits. Directory "/tmp/", no prefix
    // and extension ".txt" give "/tmp/tempXXXXXX.txt".
    int n = StdC::Snprintf(output, static_cast<size_t>(capacity), "%s%sXXXXXX%s", directory, prefix, extension);
    if (n < 0 || n >= capacity) {
        // Keeps a cut template from being taken for a file name.
        output[0] = 0;
        return false;
    }
    return MakeFile(output, std::strlen(extension));
}

bool CreateTempFile(char16_t* output, const char16_t* directory, const char16_t* prefix, const char16_t* extension,
                    int32_t capacity) {
    return WideCreateTempFile(output, directory, prefix, extension, capacity, "tmp");
}
bool CreateTempFile(char32_t* output, const char32_t* directory, const char32_t* prefix, const char32_t* extension,
                    int32_t capacity) {
    return WideCreateTempFile(output, directory, prefix, extension, capacity, "temp");
}
bool CreateTempFile(wchar_t* output, const wchar_t* directory, const wchar_t* prefix, const wchar_t* extension,
                    int32_t capacity) {
    return WideCreateTempFile(output, directory, prefix, extension, capacity, "temp");
}

}  // namespace Quarn::IO
