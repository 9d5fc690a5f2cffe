#include <quarn/callstack/ModuleInfo.h>

#include <quarn/io/PathString.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <vel/platform/dyld/ImageList.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace Quarn::Callstack {

namespace {

using vel::platform::dyld::Image;

constexpr size_t kPathBufferSize = 1024;

bool SameIgnoringCase(const FixedString& a, const FixedString& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

void Fill(const Image& image, ModuleInfo& record) {
    record.mModuleHandle = image.header;
    record.mBaseAddress = image.header;
    record.mSize = image.size;
    record.mPath.assign(image.path);
    record.mName.assign(Quarn::IO::Path::GetFileName(image.path));
}

// Visits images until the callable returns false.
template <typename F>
void EachImage(F&& f) {
    vel::platform::dyld::forEachImage(
            [](const Image& image, void* context) { return (*static_cast<F*>(context))(image); }, &f);
}

ModuleHandle FirstImageHeader() {
    ModuleHandle handle = kModuleHandleInvalid;
    EachImage([&](const Image& image) {
        handle = image.header;
        return false;
    });
    return handle;
}

}  // namespace

ModuleInfo::ModuleInfo()
    : mModuleHandle(kModuleHandleInvalid),
      mPath(CallstackAllocator("QuarnCallstack/QuarnCallstack/ModuleInfo")),
      mName(CallstackAllocator("QuarnCallstack/QuarnCallstack/ModuleInfo")),
      mModuleId(CallstackAllocator("QuarnCallstack/QuarnCallstack/ModuleInfo")),
      mBaseAddress(0),
      mSize(0) {}

void ModuleInfo::Clear() {
    mModuleHandle = kModuleHandleInvalid;
    mPath.clear();
    mName.clear();
    mBaseAddress = 0;
    mSize = 0;
}

bool operator==(const ModuleInfo& a, const ModuleInfo& b) {
    return a.mBaseAddress == b.mBaseAddress && a.mSize == b.mSize && SameIgnoringCase(a.mName, b.mName) &&
           SameIgnoringCase(a.mPath, b.mPath);
}

ModuleInfoApple::ModuleInfoApple() : mSegmentName{}, mPermissions{} {}

ModuleHandle GetModuleHandleFromAddress(const void* address) {
    const uint64_t base = GetModuleBaseAddress(address);
    return base == 0 ? kModuleHandleInvalid : base;
}

ModuleHandle GetModuleHandle(const char* path) {
    if (path == nullptr) path = "";
    const char* file = Quarn::IO::Path::GetFileName(path);
    const char* extension = Quarn::IO::Path::GetExtension(path);
    char stem[kPathBufferSize] = {};
    const size_t length = static_cast<size_t>(extension - file);
    if (Quarn::StdC::Strlen(file) < kPathBufferSize) std::memcpy(stem, file, length);
    ModuleHandle found = 0;
    EachImage([&](const Image& image) {
        if (Quarn::StdC::StrstrNoCase(image.path, stem) == nullptr) return true;
        found = image.header;
        return false;
    });
    return found;
}

ModuleHandle GetModuleHandle(const wchar_t* path) {
    if (path == nullptr || path[0] == 0) {
        const ModuleHandle first = FirstImageHeader();
        return first == kModuleHandleInvalid ? 0 : first;
    }
    char utf8[kPathBufferSize];
    const int needed = Quarn::StdC::Strlcpy(utf8, path, sizeof utf8);
    if (needed < 0 || static_cast<size_t>(needed) >= sizeof utf8) return 0;
    return GetModuleHandle(utf8);
}

ModuleHandle GetMainModuleHandle() { return FirstImageHeader(); }

ModuleHandle ResolveModuleHandle(ModuleHandle handle) {
    if (handle != kModuleHandleInvalid) return handle;
    const ModuleHandle first = FirstImageHeader();
    return first == kModuleHandleInvalid ? 0 : first;
}

size_t GetModuleHandleList(ModuleHandle* handles, size_t capacity) {
    size_t count = 0;
    EachImage([&](const Image& image) {
        if (handles == nullptr) {
            ++count;
            return true;
        }
        if (count == capacity) return false;
        handles[count++] = image.header;
        return true;
    });
    return count;
}

size_t GetModuleInfo(ModuleInfo* records, size_t capacity) {
    size_t count = 0;
    EachImage([&](const Image& image) {
        if (records == nullptr) {
            ++count;
            return true;
        }
        if (count == capacity) return false;
        Fill(image, records[count++]);
        return true;
    });
    return count;
}

bool GetModuleInfo(ModuleHandle handle, ModuleInfo& record) {
    bool found = false;
    EachImage([&](const Image& image) {
        if (image.header != handle) return true;
        Fill(image, record);
        found = true;
        return false;
    });
    return found;
}

bool FindModuleInfoByName(const char* name, ModuleInfo& out, const ModuleInfo* records, size_t count) {
    if (name == nullptr || records == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (Quarn::StdC::StrstrNoCase(records[i].mName.c_str(), name) != nullptr) {
            out = records[i];
            return true;
        }
    }
    return false;
}

bool FindModuleInfoByHandle(ModuleHandle handle, ModuleInfo& out, const ModuleInfo* records, size_t count) {
    if (records == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (records[i].mModuleHandle == handle) {
            out = records[i];
            return true;
        }
    }
    return false;
}

bool FindModuleInfoByAddress(uint64_t address, ModuleInfo& out, const ModuleInfo* records, size_t count) {
    if (records == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (records[i].mBaseAddress <= address && address - records[i].mBaseAddress < records[i].mSize) {
            out = records[i];
            return true;
        }
    }
    return false;
}

size_t GetModuleInfoApple(ModuleInfoAppleVector& records, const char* segmentFilter) {
    const size_t filterLength = segmentFilter != nullptr ? std::min<size_t>(std::strlen(segmentFilter), 17) : 0;
    EachImage([&](const Image& image) {
        if (image.path[0] == '\0') return true;
        vel::platform::dyld::Segment segments[32];
        const size_t n = std::min<size_t>(vel::platform::dyld::listSegments(image, segments, 32), 32);
        for (size_t i = 0; i < n; ++i) {
            char name[17] = {};
            std::memcpy(name, segments[i].name, 16);
            // A prefix up to 16 characters; a longer filter meets the name's terminator.
            if (segmentFilter != nullptr && Quarn::StdC::Strncmp(name, segmentFilter, filterLength) != 0) continue;
            ModuleInfoApple& record = records.emplace_back();
            Fill(image, record);
            std::memcpy(record.mSegmentName, name, sizeof name);
            const char* rights = segments[i].permissions;
            std::memcpy(record.mPermissions, rights, 3);
            record.mPermissions[3] = '/';
            std::memcpy(record.mPermissions + 4, rights, 3);
            record.mPermissions[7] = '\0';
        }
        return true;
    });
    return records.size();
}

size_t GetFileNameWithoutExtension(char* buffer, size_t capacity, const char* path) {
    if (path == nullptr) path = "";
    const char* file = Quarn::IO::Path::GetFileName(path);
    const char* extension = Quarn::IO::Path::GetExtension(path);
    const auto length = static_cast<size_t>(extension - file);
    if (buffer == nullptr) return length;
    if (length >= capacity) {
        if (capacity != 0) buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, file, length);
    buffer[length] = '\0';
    return length;
}

size_t GetFileName(char* buffer, size_t capacity, const char* path) {
    if (path == nullptr) path = "";
    const char* file = Quarn::IO::Path::GetFileName(path);
    const size_t length = std::strlen(file);
    if (buffer == nullptr) return length;
    if (length >= capacity) {
        if (capacity != 0) buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, file, length + 1);
    return length;
}

bool FileNamesMatch(const wchar_t* pathA, const wchar_t* pathB) {
    if (pathA == nullptr || pathB == nullptr) return false;
    const wchar_t* a = Quarn::IO::Path::GetFileName(pathA);
    const wchar_t* aEnd = Quarn::IO::Path::GetExtension(pathA);
    const wchar_t* b = Quarn::IO::Path::GetFileName(pathB);
    const wchar_t* bEnd = Quarn::IO::Path::GetExtension(pathB);
    if (aEnd - a != bEnd - b) return false;
    const auto lower = [](wchar_t c) -> wchar_t {
        if (c <= 255 && ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))) return c + 32;
        return c;
    };
    for (; a != aEnd; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return true;
}

}  // namespace Quarn::Callstack
