#include <vel/foundation/utilities/TextConversions.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/services/logging/Log.h>

#include <fmt/args.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace vel::foundation {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kNumberTwo = 2;

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Built on first use; a function-local static makes the first concurrent calls safe.
const std::array<std::string, 256>& percentTable() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> entries;
        for (size_t b = 0; b < entries.size(); ++b) {
            if (isUnreserved(static_cast<unsigned char>(b))) {
                entries[b] = std::string(1, static_cast<char>(b));
            } else {
                entries[b] = {'%', kHexDigits[b >> 4], kHexDigits[b & 15]};
            }
        }
        return entries;
    }();
    return table;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool readBool(const std::string& text) {
    const std::string lower = toLower(text);
    if (lower == "true") return true;
    if (lower == "false") return false;
    VEL_LOG(DEBUG, "Failed to convert string to bool value, returning false by default");
    return false;
}

bool readDouble(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size();
}

int64_t readLong(const char* text) { return std::strtol(text, nullptr, 10); }

int64_t readHexLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 16); }

std::string toHex(uint32_t value) { return fmt::format("{:02x}", value); }

std::string toHexString(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string hex(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        hex[2 * i] = kHexDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return hex;
}

std::vector<uint8_t> hexStringToBytes(std::string_view hex) {
    const size_t hexLength = hex.size();
    VEL_ASSERT(Fatal, (hexLength % kNumberTwo) == 0, "The number of hex characters must be even");
    std::vector<uint8_t> bytes;
    bytes.reserve((hexLength + 1) / 2);
    for (size_t at = 0; at < hexLength; at += 2) {
        const char group[3] = {hex[at], at + 1 < hexLength ? hex[at + 1] : '\0', '\0'};
        bytes.push_back(static_cast<uint8_t>(std::strtol(group, nullptr, 16) & 0xFF));
    }
    return bytes;
}

std::string urlEncode(std::string_view text) {
    const auto& table = percentTable();
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) encoded += table[static_cast<unsigned char>(c)];
    return encoded;
}

std::string urlDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && text.size() - i > 2) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

std::string formatNamed(std::string_view format, const KVPs& values) {
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    for (const auto& [key, value] : values.pairs) args.push_back(fmt::arg(key.c_str(), value.c_str()));
    return fmt::vformat(fmt::string_view(format.data(), format.size()), args);
}

}  // namespace vel::foundation
