// What the Mirelock tests share: a writer into a string, a configuration and records
// with fixed identity texts, and the masking of the clock's texts.
#pragma once

#include <quarn/mirelock/MirelockConfig.h>
#include <quarn/mirelock/ReportGenerators.h>
#include <quarn/mirelock/ReportRecords.h>
#include <quarn/mirelock/ReportWriter.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace Quarn::Mirelock::Kit {

inline constexpr const char* kSku = "SKU-1";
inline constexpr const char* kBuildSignature = "BUILD-7";
inline constexpr const char* kSessionId = "0123456789abcdef01234567";

// Keeps everything written to it.
class StringWriter : public IReportWriter {
public:
    bool Write(const void* data, int32_t length) override {
        if (data == nullptr || length <= 0) return false;
        text.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    uint8_t* GetWritePosition() override { return nullptr; }

    std::string text;
};

// Records every write made to it; from the write numbered refuseFrom (0 the first) on it
// refuses them all.
class WriteLog : public IReportWriter {
public:
    bool Write(const void* data, int32_t length) override {
        if (refuseFrom >= 0 && static_cast<int>(writes.size()) >= refuseFrom) return false;
        writes.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return true;
    }
    uint8_t* GetWritePosition() override { return nullptr; }
    std::string Joined() const {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }

    std::vector<std::string> writes;
    int refuseFrom = -1;
};

// A test-mode configuration with the fixed sku and build signature.
inline MirelockConfig MakeConfig() {
    MirelockConfig config;
    config.mMode = kModeTest;
    config.mSku = kSku;
    config.mBuildSignature = kBuildSignature;
    config.SetHashedDeviceId("device-hash");
    config.SetHashedUserId("user-hash");
    return config;
}

template <typename Record>
Record MakeRecord() {
    return Record(kBuildSignature, kSku, kSessionId);
}

struct Generated {
    bool ok = false;
    std::string text;
};

inline Generated GenerateXml(ReportGenerator& generator, BugData& record, const MirelockConfig& config,
                             bool full = true) {
    StringWriter writer;
    Generated out;
    out.ok = generator.GenerateXml(&writer, &record, &config, full);
    out.text = writer.text;
    return out;
}

inline Generated GenerateJson(ReportGenerator& generator, BugData& record, const MirelockConfig& config) {
    StringWriter writer;
    Generated out;
    out.ok = generator.GenerateJson(&writer, &record, &config);
    out.text = writer.text;
    return out;
}

// The frame size a baseline JPEG's SOF0 segment gives; {0, 0} without one.
inline std::pair<int, int> Sof0Size(const std::string& jpeg) {
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(jpeg[i])); };
    if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return {0, 0};
    for (size_t i = 2; i + 4 <= jpeg.size();) {
        if (byte(i) != 0xFF) return {0, 0};
        const unsigned marker = byte(i + 1);
        const size_t length = byte(i + 2) << 8 | byte(i + 3);
        if (marker == 0xC0 && i + 9 <= jpeg.size())
            return {static_cast<int>(byte(i + 7) << 8 | byte(i + 8)), static_cast<int>(byte(i + 5) << 8 | byte(i + 6))};
        i += 2 + length;
    }
    return {0, 0};
}

// The createtime text replaced by "T" once its form is checked.
inline std::string MaskCreateTime(const std::string& xml) {
    static const std::regex time("<createtime>[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}</createtime>");
    return std::regex_replace(xml, time, "<createtime>T</createtime>");
}

// Each "ts_post" and "ts_event" value replaced by "T" once its form is checked.
inline std::string MaskTimestamps(const std::string& json) {
    static const std::regex time("\"(ts_post|ts_event)\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"");
    return std::regex_replace(json, time, "\"$1\":\"T\"");
}

}  // namespace Quarn::Mirelock::Kit
