#pragma once

// The machine id (40 lower-case hex digits: SHA-1 of the hardware fingerprint) and the machine
// bucket (1 to 100, drawn from a generator seeded by the serial number). Both are computed once
// per process on first use and never change; stores and the backend key data by them, so every
// byte of the fingerprint and every step of the draw is fixed.

#include <vel/platform/EthernetInterfaces.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::systemInfo {

inline constexpr unsigned kFingerprintBufferSize = 1620;

const std::string& getMachineId();
int getMachineBucket();

// The fingerprint text, NUL-terminated, cut at size - 1 bytes.
void buildMachineFingerprint(char* buffer, unsigned size);
// The built-in interfaces' addresses XORed, as "xx-xx-xx-xx-xx-xx " (all "00" without any); false
// when the interfaces cannot be enumerated.
bool getBuiltinMacAddress(char* buffer, unsigned size);
std::string toHex(const uint8_t* first, const uint8_t* last);

namespace detail {
// The pieces above on given inputs.
std::string serialField(std::string_view serialNumber);
bool formatMacAddress(const std::optional<std::vector<vel::platform::HardwareAddress>>& interfaces, char* buffer,
                      unsigned size);
// hostName is used only by the fallback, when interfaces is empty.
void buildMachineFingerprint(std::string_view serialNumber, std::string_view hostName,
                             const std::optional<std::vector<vel::platform::HardwareAddress>>& interfaces, char* buffer,
                             unsigned size);
std::string machineIdOf(const char* fingerprint);
int machineBucketOf(std::string_view serialNumber);
}  // namespace detail

}  // namespace vel::services::systemInfo
