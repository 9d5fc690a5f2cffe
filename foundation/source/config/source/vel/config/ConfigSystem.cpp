/*
 * Keeps configuration as text in two layers, base values and overrides, under lowercased keys, and
 * lookups try the overrides first. Typed reads parse the stored text on each call, while writes
 * turn the value into text, note the key under its scope and notify when the effective value
 * changes. Loaders parse TOML into a temporary set of pairs and feed it through setAll, which uses
 * set for each pair. Public methods call one another with mMutex already held, so the mutex must
 * allow the same thread to lock it again.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace vel::config {

namespace {

using vel::foundation::toLower;

// Keys must pass through here before touching a layer or a scope set; "Width" and "WIDTH" then
// name the same entry.
std::string lower(const std::string& key) { return toLower(key.data(), key.size()); }

bool validScope(ConfigScope scope, size_t count) {
    // A negative scope turns into a huge unsigned index, so the single upper-bound comparison
    // rejects it too.
    const auto index = static_cast<size_t>(static_cast<int32_t>(scope));
    VEL_ASSERT(Error, index < count, "invalid configuration scope {}", static_cast<int32_t>(scope));
    return index < count;
}

// Digits from the start (after a '-' for signed types); the rest is ignored.
// No leading digit, or a number outside the type, reads as 0.
template <class T>
T toInteger(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // The sign is skipped only for the digit check. "-7" passes for int32_t, but for uint32_t the
    // '-' is itself the character tested, giving 0. A lone "-" leaves no digits and also gives 0.
    const char* digits = (std::is_signed_v<T> && begin != end && *begin == '-') ? begin + 1 : begin;
    if (digits == end || *digits < '0' || *digits > '9') {
        return 0;
    }
    T value = 0;
    // Parsing restarts at begin so that the sign counts. "42abc" gives 42, while "3000000000" read
    // as int32_t reports a range error and becomes 0.
    const auto [ptr, error] = std::from_chars(begin, end, value, 10);
    (void)ptr;
    return error == std::errc() ? value : 0;
}

// As std::stod reads it; a text that does not convert reads as 0.
double toDouble(const std::string& text) {
    // std::stod throws invalid_argument for "abc" and out_of_range for "1e999". Both derive from
    // logic_error, so both read as 0.
    try {
        return std::stod(text);
    } catch (const std::logic_error&) {
        return 0.0;
    }
}

// The default matters only for an empty bool. An empty text read as a number gives 0, not the
// caller's default.
template <class T>
T convert(const std::string& text, const T& defaultValue) {
    if constexpr (std::is_same_v<T, std::string>) {
        return text;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (text.empty()) {
            return defaultValue;
        }
        // The match is exact and case-sensitive: "0" and "false" are false, while "False", "no"
        // and "00" are true.
        return !(text == "0" || text == "false");
    } else if constexpr (std::is_integral_v<T>) {
        return toInteger<T>(text);
    } else if constexpr (std::is_same_v<T, float>) {
        // Parsed as double first, so "1e39" is still finite here and becomes infinity below.
        // Casting it straight to float would be undefined, being outside float's range.
        const double value = toDouble(text);
        // Narrowed without leaving float's range.
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
            return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        }
        return static_cast<float>(value);
    } else {
        static_assert(std::is_same_v<T, double>, "unsupported configuration type");
        return toDouble(text);
    }
}

// Produces text that convert reads back to the same value, such as "1" and "0" for bool. A null
// const char* is stored as empty text.
template <class T>
std::string toText(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, const char*>) {
        return value != nullptr ? std::string(value) : std::string();
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "1" : "0";
    } else {
        static_assert(std::is_integral_v<T>, "unsupported configuration type");
        return std::to_string(value);
    }
}

// Pieces between delimiters, each trimmed; a delimiter at the very end adds
// no piece. Nothing, after a report, without a delimiter.
std::optional<std::vector<std::string>> toArray(const std::string& text, const char* customDelimiter) {
    VEL_ASSERT(Fatal, customDelimiter);
    if (customDelimiter == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        // Only the first character of the delimiter counts. With ',' the text "a, b,," gives "a",
        // "b" and an empty piece; start then equals the size, 6, and the loop ends.
        size_t end = text.find(customDelimiter[0], start);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.push_back(vel::foundation::trim(text.substr(start, end - start)));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

// Expects an already lowercased key and a caller holding mMutex. The result points into a layer,
// so use it before changing that layer; null means neither layer has the key.
const vel::KVPs::Pairs::value_type* ConfigSystem::findEffective(const std::string& lowerKey) const {
    if (const auto it = mOverrides.pairs.find(lowerKey); it != mOverrides.pairs.end()) {
        return &*it;
    }
    if (const auto it = mValues.pairs.find(lowerKey); it != mValues.pairs.end()) {
        return &*it;
    }
    return nullptr;
}

template <class T>
T ConfigSystem::get(const std::string& key, const T& defaultValue, bool requireCloudConfig) const {
    std::lock_guard lock(mMutex);
    if (requireCloudConfig) {
        VEL_ASSERT(Fatal, mCloudConfigLoaded, "Cloud config is not loaded");
    }
    const auto* pair = findEffective(lower(key));
    // The default covers a missing key only; a stored number that does not parse gives 0.
    return pair == nullptr ? defaultValue : convert<T>(pair->second, defaultValue);
}

// The template body lives in this source file, so other files can link only against the types
// listed here. A new type needs a line here and a branch in convert.
template std::string ConfigSystem::get<std::string>(const std::string&, const std::string&, bool) const;
template bool ConfigSystem::get<bool>(const std::string&, const bool&, bool) const;
template int32_t ConfigSystem::get<int32_t>(const std::string&, const int32_t&, bool) const;
template uint32_t ConfigSystem::get<uint32_t>(const std::string&, const uint32_t&, bool) const;
template int64_t ConfigSystem::get<int64_t>(const std::string&, const int64_t&, bool) const;
template uint64_t ConfigSystem::get<uint64_t>(const std::string&, const uint64_t&, bool) const;
template float ConfigSystem::get<float>(const std::string&, const float&, bool) const;
template double ConfigSystem::get<double>(const std::string&, const double&, bool) const;

std::vector<std::string> ConfigSystem::get(const std::string& key, const std::vector<std::string>& defaultValue,
                                           const char* delimiter) const {
    // Held across the nested get, which locks again.
    std::lock_guard lock(mMutex);
    const std::string text = get<std::string>(key, std::string());
    // A key stored with empty text is treated like a missing one. A null delimiter also ends in
    // the default.
    if (text.empty()) {
        return defaultValue;
    }
    auto pieces = toArray(text, delimiter);
    return pieces ? std::move(*pieces) : defaultValue;
}

// The default is lowercased as well when it is used.
std::string ConfigSystem::getLowerCase(const std::string& key, const std::string& defaultValue) const {
    const std::string value = get<std::string>(key, defaultValue);
    return toLower(value.data(), value.size());
}

template <class T>
void ConfigSystem::set(const std::string& key, const T& value, ConfigScope scope, bool overrideLayer) {
    std::lock_guard lock(mMutex);
    // Checked before anything is modified, because the scope indexes mScopeKeys just below.
    if (!validScope(scope, kScopeCount)) {
        return;
    }
    const std::string k = lower(key);
    // One set per scope serves both layers, and a key stays listed under every scope that has set
    // it.
    mScopeKeys[static_cast<size_t>(scope)].insert(k);
    std::string text = toText(value);
    addSettingsDumpLine(key, text);

    // Compared in T with the effective value: "042" equals 42, and a base
    // write under an override compares with the override.
    bool changed = true;
    // Must run before the store below, which would replace the old value and move text away. A key
    // in neither layer counts as changed.
    if (const auto* pair = findEffective(k)) {
        if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, std::string>) {
            changed = pair->second != text;
        } else {
            // Stored "yes" equals true, so setting true rewrites the text to "1" without a
            // notification.
            changed = convert<T>(pair->second, value) != value;
        }
    }
    (overrideLayer ? mOverrides : mValues).set(k, std::move(text));
    if (changed) {
        // Passes the key as the caller spelled it, not lowercased, and mMutex is still held during
        // the call.
        mOnChanged.notify(scope, key);
    }
}

// No float or double here, since toText accepts only strings, bool and integers.
template void ConfigSystem::set<std::string>(const std::string&, const std::string&, ConfigScope, bool);
template void ConfigSystem::set<const char*>(const std::string&, const char* const&, ConfigScope, bool);
template void ConfigSystem::set<bool>(const std::string&, const bool&, ConfigScope, bool);
template void ConfigSystem::set<int32_t>(const std::string&, const int32_t&, ConfigScope, bool);
template void ConfigSystem::set<uint32_t>(const std::string&, const uint32_t&, ConfigScope, bool);
template void ConfigSystem::set<int64_t>(const std::string&, const int64_t&, ConfigScope, bool);
template void ConfigSystem::set<uint64_t>(const std::string&, const uint64_t&, ConfigScope, bool);

void ConfigSystem::setAll(const vel::KVPs& pairs, ConfigScope scope, bool overrideLayer) {
    // Held over the whole loop, so other threads cannot read a half-applied set.
    std::lock_guard lock(mMutex);
    for (const auto& [key, value] : pairs.pairs) {
        set<std::string>(key, value, scope, overrideLayer);
    }
    // Set even when pairs is empty; this is what get checks for requireCloudConfig.
    if (scope == ConfigScope::Cloud) {
        mCloudConfigLoaded = true;
    }
}

vel::Result<void, std::string> ConfigSystem::loadFile(const std::string& path, bool overrideLayer, ConfigScope scope) {
    vel::KVPs pairs;
    auto loaded = vel::KVPs::addFromTomlFile(path, pairs);
    // Parsing went into a local set, so a failed load leaves the stored settings as they were.
    if (loaded.isError()) {
        return vel::makeError(loaded.unwrapErrorUnchecked());
    }
    // Comes before setAll so that the dump lines written by set follow their heading.
    addSettingsDumpHeader(path);
    setAll(pairs, scope, overrideLayer);
    return vel::makeOk();
}

void ConfigSystem::loadStream(std::istream& in) {
    vel::KVPs pairs;
    vel::KVPs::addFromTomlStream(in, pairs);
    setAll(pairs, ConfigScope::App, false);
}

bool ConfigSystem::hasKey(const std::string& key) const {
    std::lock_guard lock(mMutex);
    return findEffective(lower(key)) != nullptr;
}

bool ConfigSystem::hasOverride(const std::string& key) const {
    std::lock_guard lock(mMutex);
    return mOverrides.contains(lower(key));
}

std::vector<std::string> ConfigSystem::getKeysStartingWith(const std::string& prefix) const {
    // Stored keys are lowercase, so the prefix must be too; the returned keys are lowercase as
    // well.
    const std::string p = lower(prefix);
    const vel::KVPs matching =
            filter([&](const std::string& key, const std::string&) { return vel::foundation::startsWith(key, p); });
    std::vector<std::string> keys;
    keys.reserve(matching.pairs.size());
    for (const auto& pair : matching.pairs) {
        keys.push_back(pair.first);
    }
    return keys;
}

// The predicate sees each layer's own value, and a matching override replaces the base entry. A
// predicate that looks only at keys therefore yields effective values. It runs with mMutex held.
vel::KVPs ConfigSystem::filter(const std::function<bool(const std::string&, const std::string&)>& predicate) const {
    std::lock_guard lock(mMutex);
    vel::KVPs result = mValues.filter(predicate);
    for (const auto& [key, value] : mOverrides.pairs) {
        if (predicate(key, value)) {
            result.set(key, value);
        }
    }
    return result;
}

vel::KVPs ConfigSystem::filterByScope(ConfigScope scope) const {
    std::lock_guard lock(mMutex);
    if (!validScope(scope, kScopeCount)) {
        return {};
    }
    const std::unordered_set<std::string> keys = mScopeKeys[static_cast<size_t>(scope)];
    // Values are the effective ones, even if another scope wrote them last.
    return filter([&](const std::string& key, const std::string&) { return keys.count(key) != 0; });
}

void ConfigSystem::removeScopeKeysWithPrefix(ConfigScope scope, const std::string& prefix) {
    std::lock_guard lock(mMutex);
    if (!validScope(scope, kScopeCount)) {
        return;
    }
    const std::string p = lower(prefix);
    auto& keys = mScopeKeys[static_cast<size_t>(scope)];
    for (auto it = keys.begin(); it != keys.end();) {
        if (vel::foundation::startsWith(*it, p)) {
            // Removes the key from both layers, whichever scope wrote the value, and sends no
            // notification. The set entry goes last because *it is the key being erased with.
            mValues.pairs.erase(*it);
            mOverrides.pairs.erase(*it);
            it = keys.erase(it);
        } else {
            ++it;
        }
    }
}

// Base values show through again, without a notification. Scope sets keep their keys, but
// filterByScope lists only those still in a layer.
void ConfigSystem::clearOverrides() {
    std::lock_guard lock(mMutex);
    mOverrides.pairs.clear();
}

void ConfigSystem::addSettingsDumpHeader(const std::string& source) {
    if (!gDeveloperMode.load()) {
        return;
    }
    std::lock_guard lock(mMutex);
    mSettingsDump.push_back("\nSettings from: " + source + "\n" + std::string(48, '=') + "\n");
}

void ConfigSystem::addSettingsDumpLine(const std::string& key, const std::string& value) {
    if (!gDeveloperMode.load()) {
        return;
    }
    std::lock_guard lock(mMutex);
    mSettingsDump.push_back(key + " = " + value + "\n");
}

std::string ConfigSystem::getSettingsDump() const {
    std::lock_guard lock(mMutex);
    std::string dump;
    // A guess of 64 characters per entry, so 10 entries reserve 640; longer text just makes the
    // string grow.
    dump.reserve(64 * mSettingsDump.size());
    for (const std::string& entry : mSettingsDump) {
        dump += entry;
    }
    return dump;
}

}  // namespace vel::config
