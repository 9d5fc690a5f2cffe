// Operations on single files. Every path form (UTF-8 char, UTF-16 char16_t, 32-bit char32_t and
// wchar_t) reaches the system as UTF-8; a path that does not convert, or does not fit where a
// form has a fixed buffer, is refused.
#pragma once

#include <quarn/io/LibraryAllocator.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::IO {

enum FileAttribute : uint32_t {
    kAttributeNone = 0,
    kAttributeReadable = 1,    // owner read
    kAttributeWritable = 2,    // owner write
    kAttributeExecutable = 4,  // owner execute
    kAttributeDirectory = 8,
    kAttributeAlias = 16,
    kAttributeAll = 31
};

enum FileTimeKind : uint32_t {
    kFileTimeNone = 0,
    kFileTimeCreation = 1,  // status-change time; cannot be set
    kFileTimeLastModification = 2,
    kFileTimeLastAccess = 4,
    kFileTimeAll = 7
};

struct FileInfo {
    uint32_t mValidMask = 0;  // 1 creation, 2 modification, 4 access, 0x100 size
    int64_t mCreationTime = 0;
    int64_t mModificationTime = 0;
    int64_t mAccessTime = 0;
    uint64_t mSize = 0;
};

constexpr uint32_t kFileInfoValidAll = 0x107;

namespace File {

#define QUARN_IO_FILE_DECLS(T)                                                  \
    bool Create(const T* path, bool truncate = false);                          \
    bool Exists(const T* path);                                                 \
    bool ExistsByPattern(const T* path);                                        \
    bool IsWritable(const T* path);                                             \
    uint32_t GetAttributes(const T* path);                                      \
    bool SetAttributes(const T* path, uint32_t attributes, bool enable);        \
    bool Remove(const T* path);                                                 \
    bool Rename(const T* source, const T* destination, bool overwrite = false); \
    bool Copy(const T* source, const T* destination, bool overwrite = false);   \
    bool GetInfo(const T* path, FileInfo& info);                                \
    uint64_t GetSize(const T* path);                                            \
    int64_t GetTime(const T* path, uint32_t timeKind);                          \
    bool SetTime(const T* path, uint32_t timeKinds, int64_t seconds);           \
    bool ResolveAlias(const T* path, T* output, size_t capacity);               \
    bool CreateAlias(const T* destination, const T* target, const T* description, const T* arguments);

QUARN_IO_FILE_DECLS(char)
QUARN_IO_FILE_DECLS(char16_t)
QUARN_IO_FILE_DECLS(char32_t)
QUARN_IO_FILE_DECLS(wchar_t)
#undef QUARN_IO_FILE_DECLS

}  // namespace File

// A stack of up to 8 (handler, context) pairs for the process.
using FileHandler = intptr_t (*)(uint64_t context);

struct FileHandlerEntry {
    FileHandler mpHandler;
    uint64_t mContext;
};

bool PushHandler(FileHandler handler, uint64_t context);
bool RemoveHandler(FileHandler handler, uint64_t context);
// The most recent pair, or a built-in handler returning 0 with context 0.
FileHandlerEntry GetHandler();

// An element of the drive list: a value and a name.
struct DriveInfo {
    using NameString = quarnstl::basic_string<wchar_t, LibraryAllocator, 19>;

    DriveInfo(const char* name = nullptr, uint32_t type = 0);
    DriveInfo(const char16_t* name, uint32_t type = 0);
    DriveInfo(const char32_t* name, uint32_t type = 0);
    DriveInfo(const wchar_t* name, uint32_t type = 0);

    uint32_t mType;
    NameString mName;
};

}  // namespace Quarn::IO
