#include <vel/services/exception/CrashReporterData.h>

#include <quarn/io/FileStream.h>
#include <quarn/io/StreamUtil.h>

#include <fmt/format.h>

#include <algorithm>

namespace vel::services::exception {

namespace {

using Quarn::IO::FileStream;

constexpr const char* kStringReadError = "Failed to read string from file";
constexpr const char* kByteReadError = "Failed to read byte from file";

bool writeText(FileStream& stream, const std::string& text) {
    const size_t length = std::min(text.size(), kCrashReporterTextLimit);
    return Quarn::IO::WriteString(&stream, text.data(), length, Quarn::IO::kByteOrderBig);
}

// The stored length, then at most the limit of it; the rest is skipped so the next value starts
// right after the whole stored text. A body shorter than its length counts as cut short too.
bool readText(FileStream& stream, std::string& out) {
    uint32_t length = 0;
    if (!Quarn::IO::ReadUint32(&stream, length, Quarn::IO::kByteOrderBig)) return false;
    const size_t kept = std::min<size_t>(length, kCrashReporterTextLimit);
    char buffer[kCrashReporterTextLimit];
    if (kept != 0 && stream.Read(buffer, kept) != kept) return false;
    if (length > kept) {
        const int64_t end = stream.GetPosition() + static_cast<int64_t>(length - kept);
        if (end > static_cast<int64_t>(stream.GetSize()) || !stream.SetPosition(end)) return false;
    }
    out.assign(buffer, kept);
    return true;
}

}  // namespace

vel::Result<void, std::string> serializeCrashReporterData(const CrashReporterData& data, const char* path) {
    FileStream stream(path);
    if (!stream.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDCreateAlways, 0,
                     FileStream::kUsageHintNoFollow)) {
        return vel::makeError(fmt::format("Serialization failed, couldn't open file[{}]", path));
    }
    bool written = true;
    for (const std::string* text :
         {&data.crashingAppPath, &data.crashReportPath, &data.configFilePath, &data.bootStrapLogFilePath,
          &data.crashingAppLogFilePath, &data.crashingAppVerboseLogFilePath, &data.sku, &data.buildSignature,
          &data.categoryIdString}) {
        written = writeText(stream, *text) && written;
    }
    written = Quarn::IO::WriteUint8(&stream, data.mirelockMode) && written;
    written = Quarn::IO::WriteUint8(&stream, data.reservedFlag) && written;
    written = writeText(stream, data.appVersion) && written;
    written = Quarn::IO::WriteUint8(&stream, data.shuttingDown ? 1 : 0) && written;
    written = writeText(stream, data.callstackSummary) && written;
    written = writeText(stream, data.diagnosticContext) && written;
    written = stream.Flush() && written;
    stream.Close();
    // A partly written file must not pass for a whole one.
    if (!written) return vel::makeError(fmt::format("Serialization failed, couldn't write file[{}]", path));
    return vel::makeOk();
}

vel::Result<void, std::string> deserializeCrashReporterData(CrashReporterData& out, const char* path) {
    FileStream stream(path);
    if (!stream.Open(FileStream::kAccessFlagRead, FileStream::kCDOpenExisting)) {
        return vel::makeError(fmt::format("Deserialization failed, couldn't open file[{}]", path));
    }
    for (std::string* text :
         {&out.crashingAppPath, &out.crashReportPath, &out.configFilePath, &out.bootStrapLogFilePath,
          &out.crashingAppLogFilePath, &out.crashingAppVerboseLogFilePath, &out.sku, &out.buildSignature,
          &out.categoryIdString}) {
        if (!readText(stream, *text)) return vel::makeError(std::string(kStringReadError));
    }
    if (!Quarn::IO::ReadUint8(&stream, out.mirelockMode) || !Quarn::IO::ReadUint8(&stream, out.reservedFlag)) {
        return vel::makeError(std::string(kByteReadError));
    }
    if (!readText(stream, out.appVersion)) return vel::makeError(std::string(kStringReadError));
    bool shuttingDown = false;
    if (!Quarn::IO::ReadBool(&stream, shuttingDown)) return vel::makeError(std::string(kByteReadError));
    out.shuttingDown = shuttingDown;
    if (!readText(stream, out.callstackSummary) || !readText(stream, out.diagnosticContext)) {
        return vel::makeError(std::string(kStringReadError));
    }
    return vel::makeOk();
}

const char* getModeName(uint8_t mode) {
    switch (mode) {
    case 0: return "Testing";
    case 1: return "Production";
    default: return "Unknown";
    }
}

}  // namespace vel::services::exception
