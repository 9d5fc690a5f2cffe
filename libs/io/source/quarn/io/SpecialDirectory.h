// The system's well-known folders, the working directory, and the drive queries, which have
// fixed answers on this platform. Folder paths end in '/'.
#pragma once

#include <cstdint>

namespace Quarn::IO {

enum class SpecialDirectory : int32_t {
    none = 0,
    temp = 1,
    OperatingSystem = 2,
    OperatingSystemTrash = 3,
    OperatingSystemFonts = 4,
    currentApplication = 5,
    userDesktop = 6,
    commonDesktop = 7,
    userApplicationData = 8,
    commonApplicationData = 9,
    userApplicationDataAlias = 10,
    userDocuments = 11,
    commonDocuments = 12,
    userMusic = 13,
    commonMusic = 14,
    userProgramsShortcuts = 15,
    commonProgramsShortcuts = 16,
    userPictures = 17,
    userMovies = 18,
    devScratch = 19,
    downloadData = 20,
    userCache = 21,
};

// The folder of a kind (see platform/folders for where each lies on Linux). -1 for a kind
// outside the table, for a per-user kind when there is no home folder, and for the running
// program's folder when it does not fit. The char form otherwise returns the length the whole
// path needs (capacity or more: the output was cut); the wide forms return the units written,
// or -1 (output emptied) when the path does not fit. reserved is ignored (callers pass 0).
int32_t GetSpecialDirectory(int32_t kind, char* output, int32_t reserved, int32_t capacity);
int32_t GetSpecialDirectory(int32_t kind, char16_t* output, int32_t reserved, int32_t capacity);
int32_t GetSpecialDirectory(int32_t kind, char32_t* output, int32_t reserved, int32_t capacity);
int32_t GetSpecialDirectory(int32_t kind, wchar_t* output, int32_t reserved, int32_t capacity);
template <typename T>
int32_t GetSpecialDirectory(SpecialDirectory kind, T* output, int32_t reserved, int32_t capacity) {
    return GetSpecialDirectory(static_cast<int32_t>(kind), output, reserved, capacity);
}

// The working directory with a trailing '/' when there is room for it; its length, or 0 and an
// empty output when it cannot be read or does not fit.
int32_t GetCurrentDirectory(char* output, int32_t capacity);
int32_t GetCurrentDirectory(char16_t* output, int32_t capacity);
int32_t GetCurrentDirectory(char32_t* output, int32_t capacity);
int32_t GetCurrentDirectory(wchar_t* output, int32_t capacity);

// chdir; the wide forms refuse an empty path or one of 1024 UTF-8 bytes or more.
bool SetCurrentDirectory(const char* path);
bool SetCurrentDirectory(const char16_t* path);
bool SetCurrentDirectory(const char32_t* path);
bool SetCurrentDirectory(const wchar_t* path);

// The path's leading component: the first character alone when a '/' follows it, else up to the
// next '/' (C:/x gives C:, /Volumes/Disk/x gives /Volumes). Returns its length; the output takes
// at most capacity - 1 units of it and is terminated.
int32_t GetPathDrive(const char* path, char* output, int32_t capacity);
int32_t GetPathDrive(const char16_t* path, char16_t* output, int32_t capacity);
int32_t GetPathDrive(const char32_t* path, char32_t* output, int32_t capacity);
int32_t GetPathDrive(const wchar_t* path, wchar_t* output, int32_t capacity);

// No drive letters here: the char and UTF-16 forms write an empty text, the 32-bit forms a copy
// of the path; always 0.
int32_t GetDriveText(const char* path, char* output, int32_t capacity);
int32_t GetDriveText(const char16_t* path, char16_t* output, int32_t capacity);
int32_t GetDriveText(const char32_t* path, char32_t* output, int32_t capacity);
int32_t GetDriveText(const wchar_t* path, wchar_t* output, int32_t capacity);

// Always true.
bool CheckDrive(const char* path);
bool CheckDrive(const char16_t* path);
bool CheckDrive(const char32_t* path);
bool CheckDrive(const wchar_t* path);

// No drives: 0, and the output is not touched.
int32_t ListDrives(void* drives = nullptr);

}  // namespace Quarn::IO
