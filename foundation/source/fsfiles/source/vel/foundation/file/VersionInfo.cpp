/*
 * Turns version text into the four numbers major, minor, build and rev, and orders the results.
 * fromString is the lenient way in: it logs a failure and returns a default version, while parse
 * and fromLongVersionName demand the full form and return an error text. Reading from a bundle or
 * binary goes through an implementation object that can be swapped at run time; the default one
 * takes the text from the bundle's plist and hands it to fromString. Numbers beyond 32 bits are
 * refused in each form.
 */
#include <vel/foundation/file/VersionInfo.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/plist/Plist.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace vel::foundation::file {

namespace {

// A fixed set of characters, independent of the locale and well defined for negative char values.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal number as the C reader's "%d" takes it: blanks, a sign, then at least one digit.
// pos moves past it. Bounded: a number beyond 32 bits is out of range, not wrapped.
enum class Scan { Ok, NoNumber, OutOfRange };
// pos and value change only on Ok, so a caller can still use the old position after a failure.
// "-12x" gives -12 and leaves pos at 3, on the 'x'.
Scan scanDecimal(std::string_view text, size_t& pos, int32_t& value) {
    size_t i = pos;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t digits = i;
    int64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // The cap at 2147483648 keeps the next step times ten within 64 bits, however many digits
        // follow. That value itself is let through because it is valid after a minus sign.
        if (magnitude > int64_t(std::numeric_limits<int32_t>::max()) + 1) {
            overflow = true;
            magnitude = int64_t(std::numeric_limits<int32_t>::max()) + 1;
        }
    }
    if (i == digits) return Scan::NoNumber;
    const int64_t signedValue = negative ? -magnitude : magnitude;
    // The flag is needed besides the comparison: a capped negative number would otherwise pass as
    // -2147483648.
    if (overflow || signedValue > std::numeric_limits<int32_t>::max()) return Scan::OutOfRange;
    value = static_cast<int32_t>(signedValue);
    pos = i;
    return Scan::Ok;
}

// Succeeds only if the whole text is one number that fits; from_chars reports overflow instead of
// wrapping.
std::optional<int32_t> toInt32(std::string_view digits) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

struct ImplSlot {
    std::mutex mutex;
    // Weak, so whoever installed the replacement owns it; once it is destroyed the default takes
    // over again.
    std::weak_ptr<VersionInfo::Impl> replacement;  // guarded by mutex
};

ImplSlot& implSlot() {
    // Built on first use, so it is ready even for calls made during static initialization.
    static ImplSlot slot;
    return slot;
}

// The returned pointer keeps the implementation alive after the lock is released, so its methods
// run without the mutex held.
std::shared_ptr<VersionInfo::Impl> currentImpl() {
    static const std::shared_ptr<VersionInfo::Impl> defaultImpl = std::make_shared<VersionInfo::Impl>();
    ImplSlot& slot = implSlot();
    std::lock_guard lock(slot.mutex);
    if (auto impl = slot.replacement.lock()) return impl;
    return defaultImpl;
}

}  // namespace

VersionInfo VersionInfo::Impl::fromBinary(const std::string&) { return {}; }

VersionInfo VersionInfo::Impl::fromFile(const std::string& bundlePath) {
    return VersionInfo::fromString(plist::readBundleVersion(fs::joinPath(bundlePath, "Contents/Info.plist")));
}

// Only the number at the start of each part counts: "1.2b.3" gives 1, 2, 3. Missing parts keep
// their defaults and parts after the fourth are ignored, but an empty part as in "1..2" fails the
// whole text.
VersionInfo VersionInfo::fromString(const std::string& text) {
    if (text.empty()) return {};
    // Parts as a line reader cuts them at '.': a trailing '.' adds no empty part.
    std::vector<std::string_view> parts;
    for (size_t start = 0; start < text.size();) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        parts.emplace_back(text.data() + start, end - start);
        // Steps over the dot; for "1.2." this reaches the end of the text, so no third part
        // appears.
        start = end + 1;
    }
    VersionInfo version;
    int32_t* fields[] = {&version.major, &version.minor, &version.build, &version.rev};
    for (size_t i = 0; i < parts.size() && i < 4; ++i) {
        size_t pos = 0;
        if (scanDecimal(parts[i], pos, *fields[i]) != Scan::Ok) {
            VEL_LOG(ERROR, "Failed to parse version info {}", text);
            // Drops the numbers already read, so no half-filled version gets out.
            return {};
        }
    }
    return version;
}

// One to four numbers, and the text has to end with the last of them. "1.2" is accepted; "1.2." is
// not, because the last number ends at 3 of 4 characters, and neither is "1.2.3.4.5".
Result<VersionInfo, std::string> VersionInfo::parse(const std::string& text) {
    if (text.empty()) return makeError(std::string("Version string is empty"));
    // "%d%n.%d%n.%d%n.%d%n": the count is where the last number read ended.
    VersionInfo version;
    int32_t* fields[] = {&version.major, &version.minor, &version.build, &version.rev};
    // Stays -1 if not even the first number could be read.
    int64_t consumed = -1;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') break;
            ++pos;
        }
        const Scan scan = scanDecimal(text, pos, *fields[i]);
        if (scan == Scan::OutOfRange) return makeError(fmt::format("Invalid version[{}]", text));
        if (scan == Scan::NoNumber) break;
        consumed = static_cast<int64_t>(pos);
    }
    if (consumed < 0 || consumed != static_cast<int64_t>(text.size()))
        return makeError(fmt::format("Invalid version[{}]", text));
    return makeOk(version);
}

// Takes the form "1.2.3-4-abc", with 4 going to rev. The hexadecimal tail has to be present but is
// not kept.
Result<VersionInfo, std::string> VersionInfo::fromLongVersionName(const std::string& text) {
    static const RE2 pattern(R"((\d+)\.(\d+)\.(\d+)\-(\d+)\-([a-fA-F0-9]+))");
    std::string groups[4];
    if (!RE2::FullMatch(text, pattern, &groups[0], &groups[1], &groups[2], &groups[3]))
        return makeError(fmt::format("Invalid long version name[{}]", text));
    VersionInfo version;
    int32_t* fields[] = {&version.major, &version.minor, &version.build, &version.rev};
    for (int i = 0; i < 4; ++i) {
        // The pattern admits digits only, so what can fail here is a number too large for 32 bits,
        // such as 99999999999.
        const auto value = toInt32(groups[i]);
        if (!value) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Exception hit while parsing version");
            return makeError(fmt::format("Invalid long version name[{}]", text));
        }
        *fields[i] = *value;
    }
    return makeOk(version);
}

VersionInfo VersionInfo::fromFile(const std::string& bundlePath) { return currentImpl()->fromFile(bundlePath); }

VersionInfo VersionInfo::fromFile(const fs::Path& bundlePath) { return fromFile(bundlePath.string()); }

VersionInfo VersionInfo::fromBinary(const std::string& path) { return currentImpl()->fromBinary(path); }

// Keeps no ownership: the caller has to hold on to impl for as long as it should apply. A null
// pointer brings the default back.
void VersionInfo::setImpl(const std::shared_ptr<Impl>& impl) {
    ImplSlot& slot = implSlot();
    std::lock_guard lock(slot.mutex);
    slot.replacement = impl;
}

bool operator>=(const VersionInfo& a, const VersionInfo& b) {
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    if (a.build != b.build) return a.build > b.build;
    return a.rev >= b.rev;
}

}  // namespace vel::foundation::file
