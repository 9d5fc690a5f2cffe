#pragma once

// Property-list files as dynamically typed values: a dictionary root loaded once, values read
// and changed at '/'-separated key paths, the whole file written back in the binary format.

#include <vel/foundation/result/Result.h>
#include <vel/platform/plist/Plist.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::foundation::plist {

// Empty, or one value of any type. Property lists take bool, int32_t, double, const char*,
// std::string (UTF-8), std::vector<Value>, std::vector<uint8_t> and ValueMap; reading never
// gives const char*.
using Value = std::any;
using ValueMap = std::unordered_map<std::string, Value>;
using PlatformObject = vel::platform::plist::Object;

// Free space under this makes every write error name it.
inline constexpr uint64_t kLowDiskSpaceThreshold = 41943040;

// None for an empty value, a type that has no list form or a string that is not UTF-8;
// containers leave such elements out.
std::optional<PlatformObject> toPropertyList(const Value& value);
PlatformObject toDictionary(const ValueMap& map);
// Integers come back as int32_t (larger ones wrap); dates and UIDs as empty values.
Value fromPropertyList(const PlatformObject& object);
// Empty when the object is not a dictionary.
ValueMap toValueMap(const PlatformObject& dictionary);

// The object at the key path (parts split at every '/', empty ones kept); null for an empty path
// or a part that is missing or below a non-dictionary. Points into root.
const PlatformObject* findValue(const PlatformObject* root, const std::string& keyPath);
std::string getString(const PlatformObject* object, const std::string& defaultValue);

// Replaces the file with the list in the binary format; a failed write leaves the old file whole.
Result<void, std::string> writePropertyListFile(const std::string& path, const PlatformObject& list);

// A property-list file with a dictionary root, loaded once at construction. One thread at a time.
class PlistFile {
public:
    enum class WriteMode : int32_t { CreateMissing = 0, ExistingOnly = 1 };

    explicit PlistFile(std::string path);

    bool isLoaded() const { return mRoot.has_value(); }
    bool contains(const std::string& keyPath) const;
    // Stores the value (an empty one removes the key) and rewrites the file; every other entry is
    // written back as it was read. A key that exists keeps its type: a value of another held type
    // is refused.
    bool setValue(const std::string& keyPath, const Value& value, WriteMode mode);
    bool removeValue(const std::string& keyPath);
    ValueMap toMap() const;

    const std::string& path() const { return mPath; }
    const PlatformObject* root() const { return mRoot ? &*mRoot : nullptr; }

private:
    std::string mPath;
    std::optional<PlatformObject> mRoot;  // a dictionary
};

// False, with the map untouched, when the file does not load.
bool readFile(const std::string& path, ValueMap& map);
Result<void, std::string> writeFile(const std::string& path, const ValueMap& map);

// The string under "CFBundleVersion" or "CFBundleIdentifier" of an Info.plist file; "" without.
std::string readBundleVersion(const std::string& path);
std::string readBundleIdentifier(const std::string& path);

}  // namespace vel::foundation::plist
