// Process-wide state of the I/O library: its allocator and the application's start-up folders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::IO {

// The library allocator, unless one was set: the process default allocator its first use finds, or,
// in a program that installed none, the library's own heap over malloc. Kept once taken; a first
// use may come on several threads at once.
Allocator::ICoreAllocator* GetAllocator();
void SetAllocator(Allocator::ICoreAllocator* allocator);

// The five start-up folders, UTF-16, at most 255 units each: temporary, home, documents,
// executable name, resource folder. A value that does not fit is left empty, never cut.
constexpr int kAppDirectoryCount = 5;
constexpr int kAppDirectoryCapacity = 256;
using AppDirectoryTable = char16_t[kAppDirectoryCount][kAppDirectoryCapacity];

enum AppDirectory : int {
    kAppDirTemp = 0,
    kAppDirHome = 1,
    kAppDirDocuments = 2,
    kAppDirExecutableName = 3,
    kAppDirResources = 4,
};

// Fills the table from the environment and the system. The library records its own table once,
// on first use; this fills a caller's table the same way.
void InitAppDirectories(AppDirectoryTable& table);

// UTF-16 forms copy at most capacity - 1 units, always terminate, and return the units written.
// UTF-8 forms return the converting copy's result (the bytes the whole text needs, or -1).
int32_t GetAppTempDirectory(char16_t* buffer, int32_t capacity);
int32_t GetAppTempDirectory(char* buffer, int32_t capacity);
int32_t GetAppHomeDirectory(char16_t* buffer, int32_t capacity);
int32_t GetAppHomeDirectory(char* buffer, int32_t capacity);
int32_t GetAppDocumentsDirectory(char16_t* buffer, int32_t capacity);
int32_t GetAppDocumentsDirectory(char* buffer, int32_t capacity);
int32_t GetAppExecutableName(char16_t* buffer, int32_t capacity);
int32_t GetAppExecutableName(char* buffer, int32_t capacity);
int32_t GetAppResourceDirectory(char16_t* buffer, int32_t capacity);
int32_t GetAppResourceDirectory(char* buffer, int32_t capacity);

namespace Internal {
// The application's resource folder: the folder of the running executable, with a trailing '/'.
// The one place that decides where resources live.
bool GetPlatformResourceDirectory(char* buffer, size_t capacity);
}  // namespace Internal

}  // namespace Quarn::IO
