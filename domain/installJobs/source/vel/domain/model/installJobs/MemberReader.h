#pragma once

// Reads the members of one JSON object in the caller's order and keeps the first failure's text.
// Once a step failed every later step does nothing and gives nothing, so a reader written as a
// straight line of steps stops where the first one failed.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace vel::domain::model::detail {

// The number cut toward zero to T, or nothing when the cut value does not fit in T (the plain
// conversion of such a double is undefined).
template <class T>
std::optional<T> integerFromNumber(const nlohmann::json& number) {
    if (number.is_number_unsigned()) {
        const auto value = number.get<uint64_t>();
        if (!std::in_range<T>(value)) return std::nullopt;
        return static_cast<T>(value);
    }
    if (number.is_number_integer()) {
        const auto value = number.get<int64_t>();
        if (!std::in_range<T>(value)) return std::nullopt;
        return static_cast<T>(value);
    }
    if (!number.is_number_float()) return std::nullopt;
    const double cut = std::trunc(number.get<double>());
    constexpr double kLow = static_cast<double>(std::numeric_limits<T>::min());
    // 2^digits, the first value past T's range; exact as a double for every width.
    constexpr double kHigh = 2.0 * static_cast<double>(T{1} << (std::numeric_limits<T>::digits - 1));
    if (!(cut >= kLow && cut < kHigh)) return std::nullopt;
    return static_cast<T>(cut);
}

// The number as a float, or nothing beyond float's finite range.
std::optional<float> floatFromNumber(const nlohmann::json& number);

class MemberReader {
public:
    explicit MemberReader(const nlohmann::json& object) : mObject(object) {}

    bool failed() const { return mError.has_value(); }
    // The first failure's text; only after failed().
    std::string takeError() { return std::move(*mError); }

    // The object has a member of that name, whatever its value.
    bool has(const char* key) const;

    // Required members: the getter's error when missing or of another kind.
    std::optional<nlohmann::json> value(const char* key);
    std::optional<nlohmann::json> object(const char* key);
    std::optional<nlohmann::json> array(const char* key);
    std::optional<std::string> string(const char* key);
    std::optional<bool> boolean(const char* key);
    std::optional<float> real(const char* key);
    template <class T>
    std::optional<T> integer(const char* key) {
        auto number = numberAt(key);
        if (!number) return std::nullopt;
        auto converted = integerFromNumber<T>(*number);
        if (!converted) outOfRange(key);
        return converted;
    }
    // A required number without conversion (the caller judges its range).
    std::optional<nlohmann::json> number(const char* key) { return numberAt(key); }

    // Lenient members: the default when missing, of another kind or out of range.
    std::string stringOr(const char* key, std::string fallback) const;
    bool booleanOr(const char* key, bool fallback) const;
    float realOr(const char* key, float fallback) const;
    template <class T>
    T integerOr(const char* key, T fallback) const {
        const auto number = lenientNumber(key);
        if (!number) return fallback;
        return integerFromNumber<T>(*number).value_or(fallback);
    }

    // A nested reader's result; its error becomes this reader's failure.
    template <class T>
    std::optional<T> take(vel::Result<T, std::string> result) {
        if (failed()) return std::nullopt;
        if (result.isError()) {
            mError = result.unwrapErrorUnchecked();
            return std::nullopt;
        }
        return result.unwrapUnchecked();
    }
    void fail(std::string error) {
        if (!failed()) mError = std::move(error);
    }

private:
    std::optional<nlohmann::json> numberAt(const char* key);
    std::optional<nlohmann::json> lenientNumber(const char* key) const;
    void outOfRange(const char* key);
    std::optional<nlohmann::json> keep(vel::Result<nlohmann::json, std::string> result);

    const nlohmann::json& mObject;
    std::optional<std::string> mError;
};

}  // namespace vel::domain::model::detail
