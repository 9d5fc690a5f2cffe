#pragma once

// The crash hand-over file: everything the crash reporter needs about one handled crash, in one
// small file whose path is the reporter's only argument. The reporter reads it back with
// deserializeCrashReporterData.

#include <vel/foundation/result/Result.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vel::services::exception {

struct CrashReporterData {
    std::string crashingAppPath;
    std::string crashReportPath;
    std::string configFilePath;
    std::string bootStrapLogFilePath;
    std::string crashingAppLogFilePath;
    std::string crashingAppVerboseLogFilePath;
    std::string sku;
    std::string buildSignature;
    std::string categoryIdString;
    std::string callstackSummary;
    std::string diagnosticContext;
    uint8_t mirelockMode = 0;  // 0 test, 1 production
    uint8_t reservedFlag = 0;
    std::string appVersion;
    bool shuttingDown = false;
};

// Every text is stored and read back cut to this many bytes.
inline constexpr size_t kCrashReporterTextLimit = 1023;

// File order: the nine texts from crashingAppPath to categoryIdString, mirelockMode, reservedFlag,
// appVersion, shuttingDown, callstackSummary, diagnosticContext. A text is its length as a
// big-endian 32-bit number and its bytes; a byte is one byte. Creates the file (0644 before the
// umask) or truncates it; a link at the path is never followed.
vel::Result<void, std::string> serializeCrashReporterData(const CrashReporterData& data, const char* path);
// Reads the fields in file order; a value that is cut short ends reading with an error and leaves
// the later fields as they were.
vel::Result<void, std::string> deserializeCrashReporterData(CrashReporterData& out, const char* path);

// "Testing" for 0, "Production" for 1, else "Unknown".
const char* getModeName(uint8_t mode);

}  // namespace vel::services::exception
