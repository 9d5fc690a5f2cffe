#pragma once

// vel::KVPs: the general string-to-string dictionary (byte-exact keys, no
// order) with the comment lines its text readers keep. Not synchronised.

#include <vel/foundation/result/Result.h>

#include <functional>
#include <initializer_list>
#include <istream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel {

class KVPs {
public:
    using Pairs = std::unordered_map<std::string, std::string>;

    KVPs() = default;
    // In list order: a later duplicate key wins.
    KVPs(std::initializer_list<std::pair<std::string, std::string>> list);

    bool contains(const std::string& key) const;
    // The stored value, else the default; never inserts.
    std::string get(const std::string& key, const std::string& defaultValue) const;
    // Absent or empty: the default; exactly "0" or "false": false; else true.
    bool getBool(const std::string& key, bool defaultValue) const;
    KVPs& set(std::string key, std::string value);

    // The pairs the predicate accepts; comments are not copied.
    KVPs filter(const std::function<bool(const std::string& key, const std::string& value)>& predicate) const;

    // Flat TOML-like lines: "# comment", "[section]" (prefixes the keys that
    // follow with "section."), "key = value". Other lines are logged and skipped.
    KVPs& addFromTomlString(const std::string& text);

    // Reads the whole file into target; an unopenable file is an error and
    // leaves target unchanged.
    static vel::Result<void, std::string> addFromTomlFile(const std::string& path, KVPs& target);
    // Reads the rest of the stream into target.
    static KVPs& addFromTomlStream(std::istream& in, KVPs& target);

    Pairs pairs;
    std::vector<std::string> comments;
};

}  // namespace vel
