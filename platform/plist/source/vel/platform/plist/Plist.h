#pragma once

// Property lists: a small object model with the XML and binary ("bplist00") readers and the
// binary 1.0 writer. Readers take untrusted bytes: every offset, reference, count and length is
// checked against the data, and a malformed list gives no object at all.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vel::platform::plist {

// An integer of either format: anything in [-2^63, 2^64).
using Integer = __int128;
using Data = std::vector<uint8_t>;

// Seconds since 2001-01-01T00:00:00Z.
struct Date {
    double seconds = 0;
    bool operator==(const Date&) const = default;
};

// A keyed-archive reference; binary lists only.
struct Uid {
    uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

class Object;
using Array = std::vector<Object>;
using Dictionary = std::map<std::string, Object>;

class Object {
public:
    // Strings are UTF-8.
    using Value = std::variant<bool, Integer, double, std::string, Data, Date, Uid, Array, Dictionary>;

    // An empty dictionary.
    Object() : mValue(Dictionary{}) {}
    template <class T>
    requires std::is_constructible_v<Value, T&&> Object(T&& value) : mValue(std::forward<T>(value)) {}

    template <class T>
    const T* get() const {
        return std::get_if<T>(&mValue);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&mValue);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(mValue);
    }
    const Value& value() const { return mValue; }

    bool operator==(const Object& other) const { return mValue == other.mValue; }

private:
    Value mValue;
};

enum class Format { Xml, Binary };

// Either format, told apart by the "bplist00" header. error, when given, receives why a list was
// refused.
std::optional<Object> parse(std::span<const uint8_t> bytes, std::string* error = nullptr);
std::optional<Object> parseBinary(std::span<const uint8_t> bytes, std::string* error = nullptr);
std::optional<Object> parseXml(std::span<const uint8_t> bytes, std::string* error = nullptr);

// The binary format, version 1.0. None when a string is not valid UTF-8 or the list nests
// deeper than the readers accept.
std::optional<std::vector<uint8_t>> writeBinary(const Object& root);

// Containers nested deeper than this are refused by the readers and the writer.
inline constexpr int kMaxDepth = 512;

// True when the text is valid UTF-8 (no surrogates, no overlong forms).
bool isValidUtf8(std::string_view text);

}  // namespace vel::platform::plist
