// The process's temporary directory and uniquely named temporary files.
#pragma once

#include <cstdint>

namespace Quarn::IO {

// The configured directory when one is set, else TMPDIR (an empty value counts as unset), else
// "/tmp/"; always ending in '/' when there is room. char: the length the whole path needs (the
// output is cut when that reaches the capacity). Wide forms: the units written, or -1 when the
// path does not convert or does not fit.
int32_t GetTempDirectory(char* buffer, int32_t capacity);
int32_t GetTempDirectory(char16_t* buffer, int32_t capacity);
int32_t GetTempDirectory(char32_t* buffer, int32_t capacity);
int32_t GetTempDirectory(wchar_t* buffer, int32_t capacity);

// Configures the directory (a trailing '/' is added), creating it with its missing levels.
// True when it exists or was made; otherwise the earlier setting stays. An empty path returns
// to the TMPDIR rule. A path of more than 1023 units is refused.
bool SetTempDirectory(const char* path);
bool SetTempDirectory(const char16_t* path);
bool SetTempDirectory(const char32_t* path);
bool SetTempDirectory(const wchar_t* path);

// Creates a new empty file (mode 0600) named directory + prefix + six unique characters +
// extension and writes its path into the output. A null directory is GetTempDirectory's (the
// directory given is used as it stands: it must end in '/'); a null prefix is "temp" ("tmp" in
// the UTF-16 form); a null extension is none. False when the name does not fit the output (no
// file is left behind) or the file cannot be made.
bool CreateTempFile(char* output, const char* directory, const char* prefix, const char* extension, int32_t capacity);
bool CreateTempFile(char16_t* output, const char16_t* directory, const char16_t* prefix, const char16_t* extension,
                    int32_t capacity);
bool CreateTempFile(char32_t* output, const char32_t* directory, const char32_t* prefix, const char32_t* extension,
                    int32_t capacity);
bool CreateTempFile(wchar_t* output, const wchar_t* directory, const wchar_t* prefix, const wchar_t* extension,
                    int32_t capacity);

}  // namespace Quarn::IO
