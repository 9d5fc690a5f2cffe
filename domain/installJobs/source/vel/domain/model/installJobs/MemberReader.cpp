/*
 * Reads typed members of one JSON object and remembers the first failure. The strict reads pass
 * each lookup through keep, which stores an error and gives nothing from then on. The reads with a
 * fallback neither look at that error nor set one. A caller can thus read many members in a row
 * and ask for failure once at the end.
 */
#include <vel/domain/model/installJobs/MemberReader.h>

#include <vel/foundation/utilities/Json.h>

#include <fmt/format.h>

namespace vel::domain::model::detail {

namespace fj = foundation::json;

std::optional<float> floatFromNumber(const nlohmann::json& number) {
    if (!number.is_number()) return std::nullopt;
    const double value = number.get<double>();
    // Written as a negated test so that NaN, which compares false, is refused too. 1e39 exceeds
    // the largest float and is refused before the cast, which is undefined out of range.
    if (!(std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max()))) return std::nullopt;
    return static_cast<float>(value);
}

// A member holding null counts as present.
bool MemberReader::has(const char* key) const { return mObject.is_object() && mObject.find(key) != mObject.end(); }

std::optional<nlohmann::json> MemberReader::keep(vel::Result<nlohmann::json, std::string> result) {
    // Keeps a later error from replacing the first.
    if (failed()) return std::nullopt;
    if (result.isError()) {
        mError = result.unwrapErrorUnchecked();
        return std::nullopt;
    }
    return result.unwrapUnchecked();
}

std::optional<nlohmann::json> MemberReader::value(const char* key) {
    if (failed()) return std::nullopt;
    return keep(fj::getValue(mObject, key));
}

std::optional<nlohmann::json> MemberReader::object(const char* key) {
    if (failed()) return std::nullopt;
    return keep(fj::getObject(mObject, key));
}

std::optional<nlohmann::json> MemberReader::array(const char* key) {
    if (failed()) return std::nullopt;
    return keep(fj::getArray(mObject, key));
}

std::optional<std::string> MemberReader::string(const char* key) {
    if (failed()) return std::nullopt;
    auto found = keep(fj::getString(mObject, key));
    if (!found) return std::nullopt;
    return found->get<std::string>();
}

std::optional<bool> MemberReader::boolean(const char* key) {
    if (failed()) return std::nullopt;
    auto found = keep(fj::getBool(mObject, key));
    if (!found) return std::nullopt;
    return found->get<bool>();
}

std::optional<nlohmann::json> MemberReader::numberAt(const char* key) {
    if (failed()) return std::nullopt;
    return keep(fj::getNumber(mObject, key));
}

std::optional<float> MemberReader::real(const char* key) {
    auto number = numberAt(key);
    if (!number) return std::nullopt;
    auto converted = floatFromNumber(*number);
    // The lookup succeeded, so the failure has to be noted here.
    if (!converted) outOfRange(key);
    return converted;
}

void MemberReader::outOfRange(const char* key) { fail(fmt::format("number out of range at key [{}]", key)); }

std::optional<nlohmann::json> MemberReader::lenientNumber(const char* key) const {
    auto found = fj::getNumber(mObject, key);
    if (found.isError()) return std::nullopt;
    return found.unwrapUnchecked();
}

// Answers even after a failure; callers that must stop then test failed() first.
std::string MemberReader::stringOr(const char* key, std::string fallback) const {
    auto found = fj::getString(mObject, key);
    if (found.isError()) return fallback;
    return found.peekUnchecked().get<std::string>();
}

bool MemberReader::booleanOr(const char* key, bool fallback) const {
    auto found = fj::getBool(mObject, key);
    if (found.isError()) return fallback;
    return found.peekUnchecked().get<bool>();
}

float MemberReader::realOr(const char* key, float fallback) const {
    const auto number = lenientNumber(key);
    if (!number) return fallback;
    // A number beyond float's range gives the fallback as well: 1e39 with fallback 0 gives 0.
    return floatFromNumber(*number).value_or(fallback);
}

}  // namespace vel::domain::model::detail
