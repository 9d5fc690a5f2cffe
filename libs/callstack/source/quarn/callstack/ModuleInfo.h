#pragma once
// Which loaded module (the executable, a shared library, the loader, the vDSO)
// an address belongs to, where modules are loaded, how large they are and which
// segments they have. A module handle is the address of the module's ELF
// header, also its base address; ~0 is the invalid handle. Nothing is cached:
// every call reads the loader's list as it is.
#include <quarn/callstack/Callstack.h>
#include <quarn/callstack/CallstackAllocator.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Callstack {

using ModuleHandle = uint64_t;
inline constexpr ModuleHandle kModuleHandleInvalid = ~uint64_t(0);

// One loaded module.
struct ModuleInfo {
    ModuleInfo();

    // Back to the values of a new record, except that mModuleId keeps its text.
    void Clear();

    // Equal base, size, and name and path ignoring ASCII case.
    friend bool operator==(const ModuleInfo& a, const ModuleInfo& b);

    ModuleHandle mModuleHandle;  // ~0 when empty
    FixedString mPath;           // as the loader reports it
    FixedString mName;           // the part after the last '/'
    FixedString mModuleId;       // nothing fills it here
    uint64_t mBaseAddress;       // 0 when empty
    uint64_t mSize;              // 0 when unknown
};

// One segment of one loaded module, with the module's own fields.
struct ModuleInfoApple : ModuleInfo {
    ModuleInfoApple();

    char mSegmentName[32];  // "__TEXT", "__DATA" or "__RODATA"
    char mPermissions[16];  // initial and maximum rights, "r-x/r-x"
};

using ModuleInfoAppleVector = Vector<ModuleInfoApple>;

// dladdr's base for the address, or ~0 for a null address or one in no module.
ModuleHandle GetModuleHandleFromAddress(const void* address);
// The first module (loader order) whose path contains the file-name stem of
// path, ignoring case; an empty stem (or a file name of 1024 bytes or more)
// matches the first module; 0 when none matches.
ModuleHandle GetModuleHandle(const char* path);
// An empty path gives the first module (0 when there is none); otherwise the
// path in UTF-8 (0 when that needs 1024 bytes or more) as above.
ModuleHandle GetModuleHandle(const wchar_t* path);
// The main executable, ~0 when the loader reports none.
ModuleHandle GetMainModuleHandle();
// ~0 becomes the main executable's handle (0 when there is none); anything else stays.
ModuleHandle ResolveModuleHandle(ModuleHandle handle);

// With null handles or records: the number of loaded modules; otherwise fills
// the first min(modules, capacity) and returns that number.
size_t GetModuleHandleList(ModuleHandle* handles, size_t capacity);
size_t GetModuleInfo(ModuleInfo* records, size_t capacity);
// The record of the module with that handle; false when none has it.
bool GetModuleInfo(ModuleHandle handle, ModuleInfo& record);

// Copy the first matching record: by a name part (ignoring case), by handle,
// or by base <= address < base + size. False for a count of 0 or no match.
bool FindModuleInfoByName(const char* name, ModuleInfo& out, const ModuleInfo* records, size_t count);
bool FindModuleInfoByHandle(ModuleHandle handle, ModuleInfo& out, const ModuleInfo* records, size_t count);
bool FindModuleInfoByAddress(uint64_t address, ModuleInfo& out, const ModuleInfo* records, size_t count);

// Appends one record per segment of every module whose name begins with the
// filter (compared over the filter's length, at most 17 bytes; null: every
// segment). Returns the number of records in the vector.
size_t GetModuleInfoApple(ModuleInfoAppleVector& records, const char* segmentFilter);

// The file-name part of the path without its extension (or with it). A null
// buffer gives the length; a buffer too small for it is emptied and gives 0.
size_t GetFileNameWithoutExtension(char* buffer, size_t capacity, const char* path);
size_t GetFileName(char* buffer, size_t capacity, const char* path);

// True when both file names without their extensions are equal, code points
// up to 255 compared in lower case.
bool FileNamesMatch(const wchar_t* pathA, const wchar_t* pathB);

}  // namespace Quarn::Callstack
