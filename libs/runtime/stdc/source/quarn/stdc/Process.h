// The running executable's path and folder, environment variables, starting programs, running
// constant shell commands and opening a document or address with the desktop's opener.
//
// The wide forms convert to UTF-8 and back; a wide name, value, command, path or argument
// whose UTF-8 form needs 260 bytes or more fails instead of being cut.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

// Flag bit 0 asks for the enclosing application bundle; there are none here, so it gives the
// executable's own path.
constexpr int32_t kProcessPathFlagBundle = 0x1;

// The program that opens a document or address, looked up on PATH.
inline constexpr const char kOpenFileTool[] = "xdg-open";

// The resolved path of the running executable; its length, or 0 and an empty output when it
// cannot be read or needs capacity units or more.
int32_t GetCurrentProcessPath(char* path, int32_t capacity, int32_t flags = 0);
int32_t GetCurrentProcessPath(char16_t* path, int32_t capacity, int32_t flags = 0);
int32_t GetCurrentProcessPath(char32_t* path, int32_t capacity, int32_t flags = 0);
int32_t GetCurrentProcessPath(wchar_t* path, int32_t capacity, int32_t flags = 0);

// The executable's folder with its trailing '/'; 0 and an empty output on failure.
int32_t GetCurrentProcessDirectory(char* directory, int32_t capacity, int32_t flags = 0);
int32_t GetCurrentProcessDirectory(char16_t* directory, int32_t capacity, int32_t flags = 0);
int32_t GetCurrentProcessDirectory(char32_t* directory, int32_t capacity, int32_t flags = 0);
int32_t GetCurrentProcessDirectory(wchar_t* directory, int32_t capacity, int32_t flags = 0);

// True when the path ends in ".app", ".bundle" or ".plugin", ignoring case.
bool IsBundlePath(const char* path);

// The full length of the value in the output's units (capacity or more: the output was cut,
// still terminated), or (size_t)-1 when the variable is not set (or, for the wide forms, when
// the name does not fit or the value is not valid UTF-8).
size_t GetEnvironmentVariable(const char* name, char* value, size_t capacity);
size_t GetEnvironmentVariable(const char16_t* name, char16_t* value, size_t capacity);
size_t GetEnvironmentVariable(const char32_t* name, char32_t* value, size_t capacity);
size_t GetEnvironmentVariable(const wchar_t* name, wchar_t* value, size_t capacity);

// A null value removes the variable. True on success.
bool SetEnvironmentVariable(const char* name, const char* value);
bool SetEnvironmentVariable(const char16_t* name, const char16_t* value);
bool SetEnvironmentVariable(const char32_t* name, const char32_t* value);
bool SetEnvironmentVariable(const wchar_t* name, const wchar_t* value);

// Starts the program at path (no PATH look-up) with the null-terminated argv. -1 when it could
// not be started (no fork, or exec failed). With wait: -1 when a signal ended it, else its exit
// status. Without wait: 0 once the program runs; it is reaped when it ends. The wide forms pass
// at most 16 arguments.
int Spawn(const char* path, char* const* argv, bool wait);
int Spawn(const char16_t* path, const char16_t* const* argv, bool wait);
int Spawn(const char32_t* path, const char32_t* const* argv, bool wait);
int Spawn(const wchar_t* path, const wchar_t* const* argv, bool wait);

// The C library's system(): for constant command lines only. Text from outside goes through
// Spawn, which passes each argument as it is.
int System(const char* command);
int System(const char16_t* command);
int System(const char32_t* command);
int System(const wchar_t* command);

// Starts the opener on one path or address without waiting for it. False when the opener is
// not on PATH, cannot be started, or the argument is empty or starts with '-' (the opener would
// read it as an option).
bool OpenFile(const char* pathOrAddress);
bool OpenFile(const char16_t* pathOrAddress);
bool OpenFile(const char32_t* pathOrAddress);
bool OpenFile(const wchar_t* pathOrAddress);

}  // namespace Quarn::StdC
