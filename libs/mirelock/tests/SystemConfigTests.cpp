// The system description's JSON object.
#include <quarn/mirelock/SystemConfig.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace Quarn::Mirelock {
namespace {

std::string Json(const SystemConfig& config, bool production = false) {
    char buffer[SystemConfig::kJsonBufferSize];
    buffer[0] = '\0';
    const size_t length = config.WriteJson(buffer, sizeof buffer, production);
    EXPECT_EQ(length, std::strlen(buffer));
    return buffer;
}

constexpr const char* kEmptyDevice =
        "\"Device Type\": 0,\"Manufacturer\": \"\",\"Model\": \"\",\"Device Sku\": \"\",\"Firmware Version\": \"\","
        "\"Main Control Device\": 0,";

TEST(SystemConfig, DefaultObjectIsTheEmptyForms) {
    EXPECT_EQ(Json(SystemConfig()), std::string("{") + kEmptyDevice + "\"Hardware\": {},\"Operating System\": {}}");
}

TEST(SystemConfig, Rows) {
    const struct {
        const char* name;
        void (*fill)(SystemConfig&);
        bool production;
        std::string expected;
    } cases[] = {
            {"OS type 3 ignores the other text",
             [](SystemConfig& c) {
                 c.OperatingSystem().mOsType = 3;
                 c.OperatingSystem().mOsTypeOther.Set("Linux");
             },
             false,
             std::string("{") + kEmptyDevice +
                     "\"Hardware\": {},\"Operating System\": {\"Command Line\": \"\",\"OS Type\": 3,"
                     "\"OS Type other\": \"\",\"OS Version\": \"\",\"Graphics API\": 0,\"Graphics API Other\": \"\","
                     "\"Graphics API Version\": \"\",\"Ambrel Client Version\": \"\",\"Locale\": \"\","
                     "\"Language\": \"\",\"Distribution\": \"\"}}"},
            {"OS type 6 names the other",
             [](SystemConfig& c) {
                 c.OperatingSystem().mOsType = 6;
                 c.OperatingSystem().mOsTypeOther.Set("Linux");
                 c.OperatingSystem().mGraphicsApi = 6;
                 c.OperatingSystem().mGraphicsApiOther.Set("Vulkan");
             },
             false,
             std::string("{") + kEmptyDevice +
                     "\"Hardware\": {},\"Operating System\": {\"Command Line\": \"\",\"OS Type\": 6,"
                     "\"OS Type other\": \"Linux\",\"OS Version\": \"\",\"Graphics API\": 6,"
                     "\"Graphics API Other\": \"Vulkan\",\"Graphics API Version\": \"\","
                     "\"Ambrel Client Version\": \"\",\"Locale\": \"\",\"Language\": \"\",\"Distribution\": \"\"}}"},
            {"an OS version alone writes the OS type as an empty string",
             [](SystemConfig& c) { c.OperatingSystem().mOsVersion.Set("12"); }, false,
             std::string("{") + kEmptyDevice +
                     "\"Hardware\": {},\"Operating System\": {\"Command Line\": \"\",\"OS Type\": \"\","
                     "\"OS Type other\": \"\",\"OS Version\": \"12\",\"Graphics API\": 0,\"Graphics API Other\": \"\","
                     "\"Graphics API Version\": \"\",\"Ambrel Client Version\": \"\",\"Locale\": \"\","
                     "\"Language\": \"\",\"Distribution\": \"\"}}"},
            {"device sku outside production", [](SystemConfig& c) { c.SetDeviceSku("DS"); }, false,
             "{\"Device Type\": 0,\"Manufacturer\": \"\",\"Model\": \"\",\"Device Sku\": \"DS\","
             "\"Firmware Version\": \"\",\"Main Control Device\": 0,\"Hardware\": {},\"Operating System\": {}}"},
            {"production blanks a set device sku", [](SystemConfig& c) { c.SetDeviceSku("DS"); }, true,
             std::string("{") + kEmptyDevice + "\"Hardware\": {},\"Operating System\": {}}"},
            {"memory total only", [](SystemConfig& c) { c.Hardware().mMemory.mTotal.mPhysical = 16384; }, false,
             std::string("{") + kEmptyDevice +
                     "\"Hardware\": {\"CPU\": {},\"GPU\": {},\"Memory\": {\"Memory Available\": {},"
                     "\"Memory Total\": {\"Physical Memory\": 16384,\"Virtual Memory\": 0}}},"
                     "\"Operating System\": {}}"},
            {"cpu and gpu",
             [](SystemConfig& c) {
                 c.Hardware().mCpu.mCores = 8;
                 c.Hardware().mGpu.mVideoMemoryShared = 2;
                 c.SetDeviceType(4);
                 c.SetMainControlDevice(-1);
             },
             false,
             "{\"Device Type\": 4,\"Manufacturer\": \"\",\"Model\": \"\",\"Device Sku\": \"\","
             "\"Firmware Version\": \"\",\"Main Control Device\": -1,\"Hardware\": {\"CPU\": {\"Id\": \"\","
             "\"Brand\": \"\",\"Frequency\": 0,\"Cores\": 8},\"GPU\": {\"Id\": \"\",\"Name\": \"\",\"Vendor\": \"\","
             "\"Vendor Id\": \"\",\"DirectX Version\": \"\",\"Video Memory Dedicated\": 0,"
             "\"Video Memory System\": 0,\"Video Memory Shared\": 2,\"Driver Version\": \"\","
             "\"Driver Vendor\": \"\"},\"Memory\": {}},\"Operating System\": {}}"},
    };
    for (const auto& c : cases) {
        SystemConfig config;
        c.fill(config);
        EXPECT_EQ(Json(config, c.production), c.expected) << c.name;
    }
}

// Every text at 255 characters, every number set.
SystemConfig FullConfig() {
    SystemConfig config;
    char letter = 'A';
    auto text = [&letter]() {
        static std::string value;
        value.assign(300, letter++);
        return value.c_str();
    };
    config.SetDeviceType(1);
    config.SetManufacturer(text());
    config.SetModel(text());
    config.SetDeviceSku(text());
    config.SetFirmwareVersion(text());
    config.SetMainControlDevice(2);
    SystemHardware& hardware = config.Hardware();
    for (SystemText* t : {&hardware.mCpu.mId, &hardware.mCpu.mBrand, &hardware.mGpu.mId, &hardware.mGpu.mName,
                          &hardware.mGpu.mVendor, &hardware.mGpu.mVendorId, &hardware.mGpu.mDirectXVersion,
                          &hardware.mGpu.mDriverVersion, &hardware.mGpu.mDriverVendor})
        t->Set(text());
    hardware.mCpu.mFrequency = 2147483647;
    hardware.mCpu.mCores = -2147483647 - 1;
    hardware.mGpu.mVideoMemoryDedicated = 3;
    hardware.mGpu.mVideoMemorySystem = 4;
    hardware.mGpu.mVideoMemoryShared = 5;
    hardware.mMemory.mAvailable = {6, 7};
    hardware.mMemory.mTotal = {8, 9};
    SystemOperatingSystem& os = config.OperatingSystem();
    os.mOsType = SystemOperatingSystem::kOther;
    os.mGraphicsApi = SystemOperatingSystem::kOther;
    for (SystemText* t : {&os.mCommandLine, &os.mOsTypeOther, &os.mOsVersion, &os.mGraphicsApiOther,
                          &os.mGraphicsApiVersion, &os.mClientVersion, &os.mLocale, &os.mLanguage, &os.mDistribution})
        t->Set(text());
    return config;
}

// Prints the number of string leaves, their lengths and the document's size.
constexpr const char* kLeaves = R"(
import json, sys
data = open(sys.argv[1], 'rb').read()
doc = json.loads(data)
def leaves(o):
    if isinstance(o, dict):
        for v in o.values(): yield from leaves(v)
    else:
        yield o
strings = [v for v in leaves(doc) if isinstance(v, str)]
print(len(data), len(strings), sorted(set(len(s) for s in strings)))
print(doc['Hardware']['GPU']['Driver Vendor'][:3], doc['Operating System']['Distribution'][:3])
)";

TEST(SystemConfigOracle, EveryTextAt255FitsWholeAndParses) {
    const SystemConfig config = FullConfig();
    // An exactly sized heap block: any write past the object is an ASan report.
    auto buffer = std::make_unique<char[]>(SystemConfig::kJsonBufferSize);
    buffer[0] = '\0';
    const size_t length = config.WriteJson(buffer.get(), SystemConfig::kJsonBufferSize, false);
    EXPECT_LT(length, SystemConfig::kJsonBufferSize);
    EXPECT_EQ(buffer[length], '\0');

    Quarn::Test::TempDir dir("mirelock-sysconf");
    Quarn::Test::WriteFile(dir / "system.json", std::string(buffer.get(), length));
    const auto result = Quarn::Test::RunPython(kLeaves, {dir / "system.json"});
    ASSERT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(result.out, std::to_string(length) + " 22 [255]\nMMM VVV\n");
}

TEST(SystemConfigOracle, TextsAreEscapedAndReadBack) {
    SystemConfig config;
    const std::string awkward = "a \"quoted\" C:\\path\nline\ttab";
    config.OperatingSystem().mCommandLine.Set(awkward.c_str());
    // Escaping doubles this text; the piece still closes its quote.
    config.SetModel(std::string(255, '"').c_str());
    Quarn::Test::TempDir dir("mirelock-sysconf");
    Quarn::Test::WriteFile(dir / "system.json", Json(config));
    const auto result = Quarn::Test::RunPython(R"(
import json, sys
doc = json.load(open(sys.argv[1]))
sys.stdout.write(doc['Operating System']['Command Line'] + '|' + str(len(doc['Model'])))
)",
                                               {dir / "system.json"});
    ASSERT_TRUE(result.ok()) << result.err;
    // "Model": "..." leaves 275 bytes of its 287 for the text: 137 escaped quotes.
    EXPECT_EQ(result.out, awkward + "|137");
}

TEST(SystemConfig, ASmallBufferNeverOverflowsAndDropsWholePieces) {
    const SystemConfig config = FullConfig();
    for (size_t capacity : {size_t{1}, size_t{2}, size_t{50}, size_t{300}, size_t{4000}}) {
        auto buffer = std::make_unique<char[]>(capacity);
        buffer[0] = '\0';
        const size_t length = config.WriteJson(buffer.get(), capacity, false);
        EXPECT_LT(length, capacity);
        EXPECT_EQ(std::strlen(buffer.get()), length);
    }
    // Appends to what the buffer holds.
    char buffer[64] = "x";
    const size_t length = SystemConfig().WriteJson(buffer, sizeof buffer, false);
    EXPECT_EQ(std::string(buffer).rfind("x{\"Device Type\": 0,\"Manufacturer\": \"\",", 0), 0u);
    EXPECT_EQ(length, std::strlen(buffer));
    EXPECT_EQ(buffer[length - 1], '}');
}

}  // namespace
}  // namespace Quarn::Mirelock
