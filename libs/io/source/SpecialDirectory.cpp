#include <quarn/io/IOSetup.h>
#include <quarn/io/SpecialDirectory.h>
#include <quarn/io/TempFile.h>
#include <quarn/stdc/Process.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <vel/platform/Folders.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace Quarn::IO {

namespace {

constexpr size_t kWorkBuffer = 1024;
using Kind = SpecialDirectory;
using vel::platform::UserFolder;

// Fixed or per-user paths of the table; empty for kinds it does not hold. perUser tells the
// caller that a missing home folder makes the kind fail.
std::string MappedPath(Kind kind, bool& perUser) {
    perUser = false;
    switch (kind) {
    case Kind::OperatingSystem: return vel::platform::operatingSystemFolder();
    case Kind::OperatingSystemFonts: return vel::platform::kSystemFontsFolder;
    case Kind::commonDesktop: return vel::platform::sharedFolder() + "/Desktop";
    case Kind::commonApplicationData: return vel::platform::sharedFolder() + "/Library";
    case Kind::commonDocuments: return vel::platform::sharedFolder() + "/Documents";
    case Kind::commonMusic: return vel::platform::sharedFolder() + "/Music";
    case Kind::commonProgramsShortcuts: return vel::platform::applicationsFolder();
    default: break;
    }
    perUser = true;
    std::string home = vel::platform::homeFolder();
    if (home.empty()) return {};
    switch (kind) {
    case Kind::OperatingSystemTrash: return vel::platform::trashFolder(home);
    case Kind::userDesktop: return vel::platform::userFolder(UserFolder::Desktop, home);
    case Kind::userDocuments:
    case Kind::downloadData: return vel::platform::userFolder(UserFolder::Documents, home);
    case Kind::userMusic: return vel::platform::userFolder(UserFolder::Music, home);
    case Kind::userProgramsShortcuts: return vel::platform::userApplicationsFolder(home);
    case Kind::userPictures: return vel::platform::userFolder(UserFolder::Pictures, home);
    case Kind::userMovies: return vel::platform::userFolder(UserFolder::Videos, home);
    case Kind::userCache: return vel::platform::xdgCacheHome(home);
    default: return {};
    }
}

int32_t EmptyAndFail(char* output, int32_t capacity) {
    if (output && capacity > 0) output[0] = 0;
    return -1;
}

template <typename T>
int32_t WideSpecialDirectory(int32_t kind, T* output, int32_t capacity) {
    char path[kWorkBuffer];
    int32_t n = GetSpecialDirectory(kind, path, 0, sizeof path);
    int32_t result = -1;
    if (n > 0 && n < static_cast<int32_t>(sizeof path) && output && capacity > 0) {
        int converted = StdC::Strlcpy(output, path, static_cast<size_t>(capacity));
        if (converted > 0 && converted < capacity) result = converted;
    }
    if (result < 0 && output && capacity > 0) output[0] = 0;
    return result;
}

// Appends '/' when missing and the length plus 2 fits; the new length.
template <typename T>
int32_t WithSlash(T* output, int32_t length, int32_t capacity) {
    if (length > 0 && output[length - 1] != '/' && length + 2 <= capacity) {
        output[length++] = '/';
        output[length] = 0;
    }
    return length;
}

template <typename T>
int32_t WideCurrentDirectory(T* output, int32_t capacity) {
    if (!output || capacity <= 0) return 0;
    char path[kWorkBuffer];
    if (!getcwd(path, sizeof path)) {
        output[0] = 0;
        return 0;
    }
    int n = StdC::Strlcpy(output, path, static_cast<size_t>(capacity));
    if (n <= 0 || n >= capacity) {
        output[0] = 0;
        return 0;
    }
    return WithSlash(output, n, capacity);
}

template <typename T>
bool WideSetCurrentDirectory(const T* path) {
    if (!path || !path[0]) return false;
    char utf8[kWorkBuffer];
    int n = StdC::Strlcpy(utf8, path, sizeof utf8);
    if (n <= 0 || n >= static_cast<int>(sizeof utf8)) return false;
    return chdir(utf8) == 0;
}

template <typename T>
int32_t PathDrive(const T* path, T* output, int32_t capacity) {
    int32_t count = 0;
    if (path && path[0]) {
        count = 1;
        if (path[1] != '/')
            while (path[count] && path[count] != '/') ++count;
    }
    if (output && capacity > 0) {
        int32_t n = count < capacity - 1 ? count : capacity - 1;
        for (int32_t i = 0; i < n; ++i) output[i] = path[i];
        output[n] = 0;
    }
    return count;
}

template <typename T>
int32_t EmptyText(T* output, int32_t capacity) {
    if (output && capacity > 0) output[0] = 0;
    return 0;
}

template <typename T>
int32_t CopiedText(const T* path, T* output, int32_t capacity) {
    static const T kEmpty[1] = {};
    if (output && capacity > 0) StdC::Strlcpy(output, path ? path : kEmpty, size_t(capacity));
    return 0;
}

}  // namespace

int32_t GetSpecialDirectory(int32_t kindValue, char* output, int32_t, int32_t capacity) {
    if (!output || capacity <= 0) return -1;
    Kind kind = static_cast<Kind>(kindValue);
    switch (kind) {
    case Kind::temp:
    case Kind::devScratch: return GetTempDirectory(output, capacity);
    case Kind::userApplicationData:
    case Kind::userApplicationDataAlias: {
        int32_t n = GetAppDocumentsDirectory(output, capacity);
        if (n <= 0) return EmptyAndFail(output, capacity);
        if (n < capacity) return WithSlash(output, n, capacity);
        return n;
    }
    case Kind::currentApplication: {
        char directory[kWorkBuffer];
        int32_t n = StdC::GetCurrentProcessDirectory(directory, sizeof directory, 0);
        if (n <= 0 || n >= capacity) return EmptyAndFail(output, capacity);
        std::memcpy(output, directory, static_cast<size_t>(n) + 1);
        return n;
    }
    default: break;
    }
    if (kindValue <= static_cast<int32_t>(Kind::none) || kindValue > static_cast<int32_t>(Kind::userCache)) return -1;
    bool perUser = false;
    std::string path = MappedPath(kind, perUser);
    if (path.empty()) return perUser ? EmptyAndFail(output, capacity) : -1;
    path += '/';
    return static_cast<int32_t>(StdC::Strlcpy(output, path.c_str(), static_cast<size_t>(capacity)));
}
int32_t GetSpecialDirectory(int32_t kind, char16_t* output, int32_t, int32_t capacity) {
    return WideSpecialDirectory(kind, output, capacity);
}
int32_t GetSpecialDirectory(int32_t kind, char32_t* output, int32_t, int32_t capacity) {
    return WideSpecialDirectory(kind, output, capacity);
}
int32_t GetSpecialDirectory(int32_t kind, wchar_t* output, int32_t, int32_t capacity) {
    return WideSpecialDirectory(kind, output, capacity);
}

int32_t GetCurrentDirectory(char* output, int32_t capacity) {
    if (!output || capacity <= 0) return 0;
    if (!getcwd(output, static_cast<size_t>(capacity))) {
        output[0] = 0;
        return 0;
    }
    return WithSlash(output, static_cast<int32_t>(std::strlen(output)), capacity);
}
int32_t GetCurrentDirectory(char16_t* output, int32_t capacity) { return WideCurrentDirectory(output, capacity); }
int32_t GetCurrentDirectory(char32_t* output, int32_t capacity) { return WideCurrentDirectory(output, capacity); }
int32_t GetCurrentDirectory(wchar_t* output, int32_t capacity) { return WideCurrentDirectory(output, capacity); }

bool SetCurrentDirectory(const char* path) { return path && chdir(path) == 0; }
bool SetCurrentDirectory(const char16_t* path) { return WideSetCurrentDirectory(path); }
bool SetCurrentDirectory(const char32_t* path) { return WideSetCurrentDirectory(path); }
bool SetCurrentDirectory(const wchar_t* path) { return WideSetCurrentDirectory(path); }

int32_t GetPathDrive(const char* path, char* output, int32_t capacity) { return PathDrive(path, output, capacity); }
int32_t GetPathDrive(const char16_t* path, char16_t* output, int32_t capacity) {
    return PathDrive(path, output, capacity);
}
int32_t GetPathDrive(const char32_t* path, char32_t* output, int32_t capacity) {
    return PathDrive(path, output, capacity);
}
int32_t GetPathDrive(const wchar_t* path, wchar_t* output, int32_t capacity) {
    return PathDrive(path, output, capacity);
}

int32_t GetDriveText(const char*, char* output, int32_t capacity) { return EmptyText(output, capacity); }
int32_t GetDriveText(const char16_t*, char16_t* output, int32_t capacity) { return EmptyText(output, capacity); }
int32_t GetDriveText(const char32_t* path, char32_t* output, int32_t capacity) {
    return CopiedText(path, output, capacity);
}
int32_t GetDriveText(const wchar_t* path, wchar_t* output, int32_t capacity) {
    return CopiedText(path, output, capacity);
}

bool CheckDrive(const char*) { return true; }
bool CheckDrive(const char16_t*) { return true; }
bool CheckDrive(const char32_t*) { return true; }
bool CheckDrive(const wchar_t*) { return true; }

int32_t ListDrives(void*) { return 0; }

}  // namespace Quarn::IO
