#include <quarn/mirelock/ImageSampler.h>
#include <quarn/mirelock/MirelockImageCompressor.h>
#include <quarn/mirelock/ReportGenerator.h>

#include <quarn/stdc/DateTime.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/TimeFormat.h>

#include <netsdk/core/TolmFormat.h>

#include <cstring>
#include <ctime>
#include <limits>

namespace Quarn::Mirelock {

namespace {
// Writes go out in pieces the writers' 32-bit lengths can hold.
constexpr size_t kMaxPiece = size_t{1} << 30;
}  // namespace

char* FormatAddress(const void* address, char* buffer, size_t capacity) {
    Quarn::StdC::Snprintf(buffer, capacity, "%p", address);
    return buffer;
}

ReportGenerator::Call::Call(ReportGenerator& generator, IReportWriter* writer, BugData* record)
    : mGenerator(generator) {
    mGenerator.mpWriter = writer;
    mGenerator.mpRecord = record;
    mGenerator.mWritten = 0;
    mGenerator.mScreenshotLeftOut = false;
}

ReportGenerator::Call::~Call() {
    mGenerator.mpWriter = nullptr;
    mGenerator.mpRecord = nullptr;
}

bool ReportGenerator::CountingSink::Write(const void* data, int32_t length) {
    return length > 0 && mGenerator.Write(data, static_cast<size_t>(length));
}

uint8_t* ReportGenerator::CountingSink::GetWritePosition() {
    return mGenerator.mpWriter ? mGenerator.mpWriter->GetWritePosition() : nullptr;
}

bool ReportGenerator::Write(const void* data, size_t length) {
    if (mpWriter == nullptr || data == nullptr) return false;
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const size_t n = length < kMaxPiece ? length : kMaxPiece;
        if (!mpWriter->Write(bytes, static_cast<int32_t>(n))) return false;
        mWritten += n;
        bytes += n;
        length -= n;
    }
    return true;
}

bool ReportGenerator::WriteText(const char* text) {
    return text != nullptr && mpWriter != nullptr && Write(text, std::strlen(text));
}

bool ReportGenerator::WriteText(const char* text, size_t maxLength) {
    return text != nullptr && mpWriter != nullptr && Write(text, strnlen(text, maxLength));
}

bool ReportGenerator::WriteStartTag(const char* name) { return WriteText("<") && WriteText(name) && WriteText(">"); }

bool ReportGenerator::WriteEndTag(const char* name) { return WriteText("</") && WriteText(name) && WriteText(">"); }

bool ReportGenerator::WriteElement(const char* name, const char* text) {
    return WriteStartTag(name) && WriteText(text ? text : "") && WriteEndTag(name);
}

bool ReportGenerator::WriteRequiredElement(const char* name, const char* text) {
    return WriteStartTag(name) && WriteText(text) && WriteEndTag(name);
}

bool ReportGenerator::WriteDeclaration() { return WriteText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"); }

bool ReportGenerator::WriteReportHead(const char* type) {
    return WriteDeclaration() && WriteStartTag("report") && WriteVersion() && WriteSdkVersion() && WriteSessionId() &&
           WriteType(type) && WriteSku() && WriteCreateTime() && WriteBuildSignature();
}

bool ReportGenerator::WriteReportEnd() { return WriteEndTag("report") && WriteText("\r\n"); }

bool ReportGenerator::WriteVersion() { return WriteElement("version", "2"); }

bool ReportGenerator::WriteSdkVersion() {
    char text[32];
    TolmSnprintf(text, sizeof text, "%d.%d.%d.%d.%d", 20, 4, 1, 1, 0);
    return WriteElement("sdkversion", text);
}

bool ReportGenerator::WriteSessionId() {
    return mpRecord != nullptr && WriteElement("sessionid", mpRecord->mSessionId.Get());
}

bool ReportGenerator::WriteSku() { return mpRecord != nullptr && WriteRequiredElement("sku", mpRecord->mSku); }

bool ReportGenerator::WriteBuildSignature() {
    return mpRecord != nullptr && WriteRequiredElement("buildsignature", mpRecord->mBuildSignature);
}

bool ReportGenerator::WriteType(const char* type) { return WriteElement("type", type); }

bool ReportGenerator::WriteCreateTime() {
    Quarn::StdC::DateTime now;
    now.SetToNow(Quarn::StdC::kTimeFrameUTC, false);
    tm broken{};
    Quarn::StdC::DateTimeToTm(now, broken, 0);
    char text[64] = {};
    Quarn::StdC::Strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken, nullptr);
    return WriteElement("createtime", text);
}

bool ReportGenerator::WriteSystemConfig(const MirelockConfig& config) {
    char json[SystemConfig::kJsonBufferSize];
    json[0] = '\0';
    config.GetSystemConfig().WriteJson(json, sizeof json, config.mMode == kModeProduction);
    return WriteElement("systemconfig", json);
}

bool ReportGenerator::WriteScreenshot(const MirelockConfig& config, bool kindScreenshotFlag) {
    if (mpRecord == nullptr || !WriteStartTag("screenshot")) return false;
    if (kindScreenshotFlag && config.mpAllocator != nullptr && config.GetOptIn() &&
        mpRecord->mScreenshot.mpPixels != nullptr && !WriteScreenshotImage(config))
        return false;
    return WriteEndTag("screenshot");
}

// The image goes in as base64 of its JPEG form, counted like every other piece. An image
// the compressor refuses before writing anything (a size libjpeg or the row buffer cannot
// take) leaves the element empty and the report goes on; a compression that failed once
// bytes were out (the writer refused them) fails the report.
bool ReportGenerator::WriteScreenshotImage(const MirelockConfig& config) {
    const uint64_t before = mWritten;
    bool compressed;
    {
        CountingSink sink(*this);
        MirelockImageCompressor compressor(config.mpAllocator);
        ImageSampler sampler(mpRecord->mScreenshot);
        // Destroyed first: its last group goes out while the sink still counts.
        Base64EncoderWriter encoder(&sink);
        compressed = compressor.Compress(sampler, &encoder);
    }
    if (!compressed && mWritten == before) mScreenshotLeftOut = true;
    return compressed || mWritten == before;
}

bool ReportGenerator::WriteOptInState(const MirelockConfig& config) {
    return WriteElement("optinstate", config.GetOptIn() ? "true" : "false");
}

bool ReportGenerator::WriteUniqueIdentifiers(const MirelockConfig& config) {
    return WriteStartTag("uniqueidentifiers") && WriteElement("hasheddeviceid", config.GetHashedDeviceId()) &&
           WriteElement("hasheduserid", config.GetOptIn() ? config.GetHashedUserId() : "") &&
           WriteEndTag("uniqueidentifiers");
}

bool ReportGenerator::WriteStack(const char* name, void* const* addresses, int32_t count) {
    if (!WriteStartTag(name)) return false;
    if (count > kMaxStackAddresses) count = kMaxStackAddresses;
    for (int32_t i = 0; i < count; ++i) {
        char text[32];
        if (!WriteText(" 0x") || !WriteText(FormatAddress(addresses[i], text, sizeof text))) return false;
    }
    return WriteEndTag(name);
}

bool ReportGenerator::WriteModuleInfo(const MirelockConfig& config) {
    return WriteElement("moduleinfo", config.GetModuleInfo());
}

bool ReportGenerator::WriteContextData(const char* name, const char* text, const MirelockConfig& config, bool full) {
    const bool present = config.GetOptIn() && text != nullptr && text[0] != '\0';
    if (!WriteStartTag(name)) return false;
    if (full) {
        if (present && !WriteText(text)) return false;
    } else {
        // The uploader inserts the text here while it sends the report.
        mContextDataOffset = present && mWritten <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                     ? static_cast<int32_t>(mWritten)
                                     : 0;
    }
    return WriteEndTag(name);
}

}  // namespace Quarn::Mirelock
