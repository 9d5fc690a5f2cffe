#pragma once

// The path variables of one sync ("%Home%" and the like) and the two conversions between
// variable paths and absolute paths. Built once, read-only afterwards; copyable.

#include <vel/foundation/result/Result.h>

#include <string>
#include <vector>

namespace vel::services::cloudsync {

struct PathVariable {
    std::string name;  // percent signs included
    std::string path;  // absolute, ending in '/'; empty when the platform had no answer

    bool operator==(const PathVariable&) const = default;
};

class PathSubstituter {
public:
    // The user's four folders and, when given, "%InstallDir%". A root service takes the console
    // user's folders; without a console user they stay empty.
    PathSubstituter(const std::string& installFolder, const void* userContext);
    // The given variables, sorted.
    explicit PathSubstituter(std::vector<PathVariable> variables);

    // Longest folder first.
    const std::vector<PathVariable>& variables() const { return mVariables; }

    // A variable at the start (ASCII case ignored) and the character after it become the folder.
    // Refused: no variable fits, its folder is empty, it is not followed by '/' or the end, or the
    // result leaves the folder once normalised. Manifests from the cloud choose these paths.
    vel::Result<std::string, std::string> expand(const std::string& path) const;
    // The longest folder that begins the path (ASCII case ignored) becomes its variable.
    vel::Result<std::string, std::string> shrink(const std::string& path) const;

private:
    std::vector<PathVariable> mVariables;
};

}  // namespace vel::services::cloudsync
