#include <vel/services/systemInfo/MachineIdentity.h>

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/platform/IoKit.h>

#include <quarn/trace/MarkedText.h>

#include <cpuid.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

namespace vel::services::systemInfo {

namespace {

// Restored once at start-up, as the registry class name and the fallback label always were.
const std::string kPlatformExpertClass =
        Quarn::Trace::UnwrapMarkedText("**OB_START**IOPlatformExpertDevice***OB_END***");
const std::string kFallbackLabel = Quarn::Trace::UnwrapMarkedText("**OB_START**TODO:Port To OSX***OB_END***");

constexpr size_t kSerialFieldSize = 64;
constexpr size_t kHostNameSize = 256;
constexpr unsigned kMacTextSize = 100;
constexpr size_t kLabelSize = 1024;

// Appends up to the source's end; a full buffer ends in NUL.
void append(char* buffer, unsigned size, std::string_view text) {
    size_t length = std::strlen(buffer);
    for (const char c : text) {
        if (c == 0) break;
        if (length + 1 >= size) {
            buffer[size - 1] = 0;
            return;
        }
        buffer[length++] = c;
        buffer[length] = 0;
    }
}

// The code points of UTF-8 text; nothing when it is not valid UTF-8 (no string can be made of it).
std::optional<std::vector<uint32_t>> decodeUtf8(std::string_view text) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t count = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
        if (count == 0 || i + count > text.size()) return std::nullopt;
        uint32_t point = count == 1 ? lead : lead & (0x7F >> count);
        for (size_t k = 1; k < count; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            point = (point << 6) | (next & 0x3F);
        }
        points.push_back(point);
        i += count;
    }
    return points;
}

}  // namespace

std::string toHex(const uint8_t* first, const uint8_t* last) {
    std::string text;
    for (; first != last; ++first) text += fmt::format("{:02x}", *first);
    return text;
}

namespace detail {

// The serial number converted to little-endian UTF-32 into a 64-byte buffer, the byte at
// (character count - 1) cleared, read as a C string: for an ASCII serial its first character.
std::string serialField(std::string_view serialNumber) {
    const auto points = decodeUtf8(serialNumber);
    if (!points) return {};
    char field[kSerialFieldSize] = {};
    size_t at = 0;
    for (const uint32_t point : *points) {
        for (int b = 0; b < 4 && at < sizeof field; ++b) field[at++] = static_cast<char>((point >> (8 * b)) & 0xFF);
    }
    if (!points->empty() && points->size() - 1 < sizeof field) field[points->size() - 1] = 0;
    return std::string(field, strnlen(field, sizeof field));
}

bool formatMacAddress(const std::optional<std::vector<vel::platform::HardwareAddress>>& interfaces, char* buffer,
                      unsigned size) {
    if (!interfaces) return false;
    vel::platform::HardwareAddress sum{};
    for (const auto& address : *interfaces) {
        for (size_t i = 0; i < sum.size(); ++i) sum[i] ^= address[i];
    }
    const std::string text =
            fmt::format("{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x} ", sum[0], sum[1], sum[2], sum[3], sum[4], sum[5]);
    if (size == 0) return true;
    buffer[0] = 0;
    append(buffer, size, text);
    return true;
}

void buildMachineFingerprint(std::string_view serialNumber, std::string_view hostName,
                             const std::optional<std::vector<vel::platform::HardwareAddress>>& interfaces, char* buffer,
                             unsigned size) {
    if (size == 0) return;
    buffer[0] = 0;
    const std::string field = serialField(serialNumber);
    char macText[kMacTextSize] = {};
    if (formatMacAddress(interfaces, macText, sizeof macText)) {
        append(buffer, size, field);
        append(buffer, size, ";");
        append(buffer, size, macText);
        append(buffer, size, ";");
        return;
    }
    const std::string label = kFallbackLabel.substr(0, kLabelSize - 1);
    unsigned a = 0, b = 0, c = 0, d = 0;
    char vendor[13] = {};
    __cpuid(0, a, b, c, d);
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    __cpuid(1, a, b, c, d);
    const auto features = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(d)));
    const std::string featureText = features == 0 ? std::string() : fmt::format("{:x}", features);
    __cpuid(0x80000001, a, b, c, d);
    const int64_t extended = static_cast<int64_t>((static_cast<uint64_t>(d) << 32) +
                                                  static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c))));
    if (label.empty() || vendor[0] == 0 || featureText.empty()) return;
    append(buffer, size, hostName);
    append(buffer, size, ";");
    append(buffer, size, label);
    append(buffer, size, ";");
    append(buffer, size, vendor);
    append(buffer, size, featureText);
    append(buffer, size, fmt::format("{}", extended));
    append(buffer, size, label);
}

std::string machineIdOf(const char* fingerprint) {
    const auto digest =
            vel::foundation::hashBytes(vel::foundation::HashType::SHA1, fingerprint, std::strlen(fingerprint));
    return toHex(digest.data(), digest.data() + digest.size());
}

int machineBucketOf(std::string_view serialNumber) {
    constexpr uint64_t kModulus = 2'147'483'647;
    uint64_t seed = 5381;
    if (!serialNumber.empty()) {
        uint32_t h = 5381;
        for (const char c : serialNumber) {
            h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
        }
        seed = h % kModulus;
        if (seed == 0) seed = 1;
    }
    // The minimal-standard generator (48271) and a uniform draw of 0..99 from its low bits.
    uint64_t state = seed;
    uint64_t v = 0;
    do {
        uint64_t x = 0;
        do {
            state = state * 48'271 % kModulus;
            x = state - 1;
        } while (x >= 2'147'483'520);
        v = x & 127;
    } while (v >= 100);
    return static_cast<int>(v) + 1;
}

}  // namespace detail

bool getBuiltinMacAddress(char* buffer, unsigned size) {
    return detail::formatMacAddress(vel::platform::builtinEthernetAddresses(), buffer, size);
}

void buildMachineFingerprint(char* buffer, unsigned size) {
    (void)kPlatformExpertClass;  // the registry class; Linux has one serial source
    char hostName[kHostNameSize] = {};
    if (::gethostname(hostName, sizeof hostName - 1) != 0) hostName[0] = 0;
    detail::buildMachineFingerprint(vel::platform::platformSerialNumber(), hostName,
                                    vel::platform::builtinEthernetAddresses(), buffer, size);
}

const std::string& getMachineId() {
    static const std::string id = [] {
        char fingerprint[kFingerprintBufferSize] = {};
        buildMachineFingerprint(fingerprint, sizeof fingerprint);
        return detail::machineIdOf(fingerprint);
    }();
    return id;
}

int getMachineBucket() {
    static const int bucket = detail::machineBucketOf(vel::PlatformUtils::getMachineSerialNumber());
    return bucket;
}

}  // namespace vel::services::systemInfo
