#pragma once

// A location named by a registry key (on this platform an application's bundle identifier) and
// a sub-folder below the folder the key resolves to. Text form "[<key>]<sub-folder>", "[]" when
// empty. Catalog records carry these, so the sub-folder is outside input: one with a ".."
// component is malformed, and no join ever leaves the key's folder.

#include <vel/foundation/result/Result.h>

#include <string>

namespace vel::domain::model {

class RegistryFilePath {
public:
    RegistryFilePath() = default;
    // Malformed text (exactly one part empty, or a ".." in the sub-folder) raises a fatal-level
    // assertion; the value keeps what was parsed.
    explicit RegistryFilePath(const std::string& text);
    // Leading '\' and '/' of the sub-folder are dropped.
    RegistryFilePath(const std::string& registryKey, const std::string& subFolder);

    // True when the text parses to an empty or a valid value.
    static bool isValidText(const std::string& text);

    bool empty() const { return mRegistryKey.empty() && mSubFolder.empty(); }
    bool valid() const;
    std::string toString() const;

    const std::string& registryKey() const { return mRegistryKey; }
    const std::string& subFolder() const { return mSubFolder; }

    // The key's folder, normalised, ending in one '/'; the platform's error unchanged.
    Result<std::string, std::string> resolveKey() const;
    // The key's folder joined with the sub-folder.
    Result<std::string, std::string> toPath() const;
    // base joined with the sub-folder, no resolution; "" for a malformed sub-folder.
    std::string toPathFromBase(const std::string& base) const;
    // The key's folder joined with subPath (not the sub-folder).
    Result<std::string, std::string> makePath(const std::string& subPath) const;
    Result<bool, std::string> existsInBase(const std::string& base) const;
    // False on any failure.
    bool exists() const;

    bool operator==(const RegistryFilePath&) const = default;

private:
    std::string mRegistryKey;
    std::string mSubFolder;  // never starts with '\' or '/'
};

}  // namespace vel::domain::model
