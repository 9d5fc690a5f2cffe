#pragma once

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::PlatformUtils {

// Names the calling thread for the system, which keeps the first 15 bytes of the name; the
// rest is dropped.
void setCurrentThreadName(std::string_view name);

// The calling thread's system error number (errno) and its text.
int32_t getLastError();
void setLastError(int32_t code);
std::string getLastErrorAsString();
// The same texts as the en_US locale gives them, whatever the process locale.
std::string getLastErrorAsStringEnUs();
std::string getErrorAsStringEnUs(int32_t code);

// The running executable's path; "" when it cannot be read.
std::string getExecutablePath();
// The user's home folder (the password database, else $HOME); "" when neither has one.
std::string getUserProfilePath();

// The machine's serial number (on Linux the machine id), read once per process; "" when the
// machine has none.
std::string getMachineSerialNumber();

// The first entry directly inside the user's Applications folder, then the machine's, whose
// Contents/Info.plist has the identifier as its "CFBundleIdentifier" (entries in name order);
// paths holding ".trash", ".backupdb" or ".sparsebundle" (any case) are passed over. The path
// is normalised, without a trailing '/'. Error: "unable to locate bundle with id=[<id>]".
Result<std::string, std::string> findAppByBundleId(const std::string& bundleId);

}  // namespace vel::PlatformUtils
