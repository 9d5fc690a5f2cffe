#pragma once

// vel::KVPs: the general string-to-string dictionary (byte-exact keys, no
// order) with the comment lines its text readers keep. Not synchronised.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel {

class KVPs {
public:
    using Pairs = std::unordered_map<std::string, std::string>;

    // The length both joints of addFromString must have.
    static constexpr size_t kSeparatorLength = 1;

    KVPs() = default;
    // In list order: a later duplicate key wins.
    KVPs(std::initializer_list<std::pair<std::string, std::string>> list);
    explicit KVPs(const nlohmann::json& json);

    bool contains(const std::string& key) const;
    // Inserts the key with an empty value when absent.
    std::string& operator[](std::string key);
    // The stored value, else the default; never inserts.
    std::string get(const std::string& key, std::string_view defaultValue) const;
    // Absent or empty: the default; exactly "0" or "false": false; else true.
    bool getBool(const std::string& key, bool defaultValue) const;
    KVPs& set(std::string key, std::string value);

    // Every pair as key + kvJoint + value, pairsJoint between pairs (none at the end); encode
    // percent-encodes keys and values.
    std::string toString(const std::string& kvJoint, const std::string& pairsJoint, bool encode) const;
    std::string toEncodedString(const std::string& kvJoint, const std::string& pairsJoint) const;
    // Compact JSON object text, members in sorted order.
    std::string toJsonString() const;

    // Pairs split at pairsJoint, key and value at the first kvJoint, both trimmed; a pair whose
    // key is empty or starts with '#' is skipped. With hashFlag a '#' also ends a pair. Both
    // joints must be one character long. No percent-decoding.
    KVPs& addFromString(std::string_view text, const std::string& kvJoint, const std::string& pairsJoint,
                        bool hashFlag);
    // Flattens an object: nested members as "a.b", objects in arrays as "a.0.b", arrays of
    // other values as their comma-joined texts. Anything but an object is logged and adds nothing.
    KVPs& addFromJson(const nlohmann::json& json);
    KVPs& addFromJsonString(const std::string& text);

    // Flat TOML-like lines: "# comment", "[section]" (prefixes the keys that
    // follow with "section."), "key = value". Other lines are logged and skipped.
    KVPs& addFromTomlString(const std::string& text);

    // The pairs the predicate accepts; comments are not copied.
    KVPs filter(const std::function<bool(const std::string& key, const std::string& value)>& predicate) const;

    // The first position in [start, stop) holding the character, else stop. A stop beyond the
    // text is reported and searched up to the text's end only (not found: the text's length).
    static size_t indexOf(std::string_view buffer, char character, size_t start, size_t stop);

    // The file forms. Reading: an unopenable file is an error and leaves target unchanged; what
    // the content holds never makes the result an error.
    // One pair per line, split at kvJoint.
    static vel::Result<void, std::string> addFromFile(const std::string& fileName, KVPs& target,
                                                      const std::string& kvJoint);
    static void addFromStream(std::istream& in, KVPs& target, const std::string& kvJoint);
    static vel::Result<void, std::string> addFromTomlFile(const std::string& fileName, KVPs& target);
    // Reads the rest of the stream into target.
    static KVPs& addFromTomlStream(std::istream& in, KVPs& target);
    static vel::Result<void, std::string> addFromJsonFile(const std::string& fileName, KVPs& target);
    // The pairs one a line, then the comment lines. The file is replaced whole or not at all:
    // written beside the target and renamed over it. Creates missing folders.
    static vel::Result<void, std::string> saveToFile(const std::string& fileName, const KVPs& source,
                                                     const std::string& kvJoint);
    static void writeToStream(std::ostream& out, const KVPs& source, const std::string& kvJoint);

    Pairs pairs;
    std::vector<std::string> comments;
};

}  // namespace vel
