#include <vel/services/systemInfo/MachineSignature.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/crypto/Aes.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/EnumNames.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/foundation/testing/FixedClock.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>

namespace si = vel::services::systemInfo;
namespace qt = Quarn::Test;
using vel::foundation::Environment;
using vel::foundation::testing::FixedClock;
using vel::foundation::utils::Singleton;

namespace {

// Holds a serial with a byte above 0x7F ("é" is C3 A9).
const std::string kSerial = "C02\xC3\xA9XYZ";

class SerialOsxImpl : public vel::foundation::KorvoUtilsOsxImpl {
public:
    const std::string& getMachineSerialNumber() override { return kSerial; }
};

std::vector<uint8_t> randomBytes(size_t n) {
    static std::mt19937_64 engine{std::random_device{}()};
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(engine());
    return bytes;
}

// Plain signing keys of both sets and the key file that holds them encrypted.
struct KeyFile {
    std::vector<uint8_t> kek = randomBytes(32);
    std::vector<uint8_t> iv = randomBytes(16);
    std::map<std::string, std::vector<uint8_t>> plain;  // "production.v1" .. "test.v4"

    KeyFile() {
        for (const char* name : {"production.v1", "production.v2", "test.v1", "test.v2", "test.v3", "test.v4"}) {
            plain[name] = randomBytes(32);
        }
    }
    std::string text() const {
        std::string out = "# machine signature keys\n";
        for (const auto& [name, key] : plain) {
            auto encrypted = vel::foundation::aesCbcEncrypt(std::span<const uint8_t>(key), kek, iv,
                                                            vel::foundation::AesPadding::None);
            out += name + " " + qt::ToHex(encrypted.unwrapUnchecked()) + "\n";
        }
        return out + "kek " + qt::ToHex(kek) + "\niv " + qt::ToHex(iv) + "\n";
    }
};

class MachineSignature : public ::testing::Test {
public:
    void SetUp() override {
        Singleton<vel::config::ConfigSystem>::create();
        clock = &Singleton<vel::IClock>::createDerived<FixedClock>(1'795'824'000'000'000);
        Singleton<Environment>::create(Environment::Production);
        vel::PlatformUtils::setKorvoUtilsOsxImpl(osx);
        writeKeyFile(keys.text());
    }
    void TearDown() override {
        vel::PlatformUtils::setKorvoUtilsOsxImpl(nullptr);
        Singleton<Environment>::destroy();
        Singleton<vel::IClock>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
    }
    void writeKeyFile(const std::string& text, mode_t mode = 0600) {
        qt::WriteFile(keyPath, text);
        ASSERT_EQ(::chmod(keyPath.c_str(), mode), 0);
        config().set(si::kPcSignKeyFileSetting, keyPath.c_str(), vel::config::ConfigScope::App);
    }
    static vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    static void setEnvironment(Environment e) { Singleton<Environment>::getMutable() = e; }
    std::vector<vel::foundation::testing::LogLine> errors() const {
        std::vector<vel::foundation::testing::LogLine> out;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == vel::LogSeverity::ERROR) out.push_back(line);
        }
        return out;
    }

    vel::foundation::testing::RecordingServices services;
    std::shared_ptr<SerialOsxImpl> osx = std::make_shared<SerialOsxImpl>();
    FixedClock* clock = nullptr;
    qt::TempDir dir{"pcsign"};
    std::string keyPath = dir / "pcsign.keys";
    KeyFile keys;
};

nlohmann::ordered_json payloadOf(const std::string& signature) {
    const auto dot = signature.find('.');
    auto decoded = vel::foundation::base64UrlDecode(signature.substr(0, dot));
    return nlohmann::ordered_json::parse(decoded.unwrapUnchecked());
}

}  // namespace

TEST_F(MachineSignature, PythonAndOpensslReproduceThePayloadAndTheMac) {
    setEnvironment(Environment::Dev);
    const std::string signature = si::generatePcSign();
    ASSERT_FALSE(signature.empty());
    const std::string stored = keys.text();
    const auto result = qt::RunPython(R"(
import base64, json, subprocess, sys
sig, mid_hex, serial_hex, keyfile = sys.argv[1:5]
head, tail = sig.split('.')
payload = base64.urlsafe_b64decode(head + '=' * (-len(head) % 4))
obj = json.loads(payload)
assert list(obj) == ['av', 'gid', 'mac', 'mid', 'sv', 'ts'], list(obj)
assert payload == json.dumps(obj, separators=(',', ':'), ensure_ascii=False).encode(), payload
assert obj['gid'] == 0 and type(obj['gid']) is int, obj['gid']
assert obj['av'] == 'v1' and obj['sv'] in ('v1', 'v2', 'v3', 'v4')
serial = bytes.fromhex(serial_hex)
assert obj['mac'].encode() == serial
h = 0xcbf29ce484222325
for b in bytes.fromhex(mid_hex) + serial:
    h ^= (b - 256 if b >= 128 else b) & 0xffffffffffffffff
    h = (h * 0x100000001b3) & 0xffffffffffffffff
assert obj['mid'] == str(h), (obj['mid'], h)
entries = dict(line.split() for line in open(keyfile) if line.strip() and not line.startswith('#'))
enc = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-nopad', '-K', entries['kek'], '-iv', entries['iv']],
                     input=bytes.fromhex(entries['test.' + obj['sv']]), capture_output=True, check=True).stdout
mac = subprocess.run(['openssl', 'dgst', '-sha256', '-mac', 'HMAC', '-macopt', 'hexkey:' + enc.hex()],
                     input=head.encode(), capture_output=True, check=True).stdout.decode().split()[-1]
assert len(tail) == 43, tail
assert base64.urlsafe_b64decode(tail + '=') == bytes.fromhex(mac), (tail, mac)
print('ok')
)",
                                      {signature, qt::ToHex(si::getMachineId()), qt::ToHex(kSerial), keyPath});
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    EXPECT_EQ(result.out, "ok\n");
}

TEST_F(MachineSignature, VersionsAndKeySetFollowTheEnvironment) {
    struct Case {
        Environment environment;
        std::string set;
        std::set<std::string> versions;
    };
    const std::vector<Case> cases{
            {Environment::Production, "production", {"v1", "v2"}},
            {Environment::Preview, "production", {"v1", "v2"}},
            {Environment::Dev, "test", {"v1", "v2", "v3", "v4"}},
            {Environment::Integration, "test", {"v1", "v2", "v3", "v4"}},
            {Environment::Load, "test", {"v1", "v2"}},
    };
    for (const auto& c : cases) {
        setEnvironment(c.environment);
        std::set<std::string> seen;
        for (int i = 0; i < 1000; ++i) {
            const std::string signature = si::generatePcSign();
            const auto dot = signature.find('.');
            ASSERT_NE(dot, std::string::npos);
            const std::string head = signature.substr(0, dot);
            const std::string version = payloadOf(signature)["sv"];
            seen.insert(version);
            const auto& key = keys.plain.at(c.set + "." + version);
            const auto mac = vel::foundation::hmacSha256(head.data(), head.size(), key.data(), key.size());
            ASSERT_EQ(signature.substr(dot + 1),
                      vel::foundation::base64Encode(std::span<const uint8_t>(mac),
                                                    vel::foundation::kBase64UrlSafe | vel::foundation::kBase64NoPad))
                    << vel::foundation::toString(c.environment) << " " << version;
        }
        EXPECT_EQ(seen, c.versions) << vel::foundation::toString(c.environment);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(MachineSignature, MissingOrMalformedKeysGiveNoSignatureAndOneError) {
    struct Case {
        std::string name;
        std::function<void(MachineSignature&)> prepare;
    };
    const auto withLine = [](const std::string& name, const std::string& hex) {
        return [name, hex](MachineSignature& t) {
            std::string text;
            std::istringstream lines(t.keys.text());
            for (std::string line; std::getline(lines, line);) {
                text += line.rfind(name + " ", 0) == 0 ? name + " " + hex + "\n" : line + "\n";
            }
            t.writeKeyFile(text);
        };
    };
    std::string shortKeys;
    for (const char* name : {"production.v1", "production.v2"}) {
        shortKeys += std::string(name) + " " + qt::ToHex(randomBytes(20)) + "\n";
    }
    shortKeys += "kek " + qt::ToHex(keys.kek) + "\niv " + qt::ToHex(keys.iv) + "\n";
    const std::vector<Case> cases{
            {"no setting",
             [](MachineSignature&) { config().set(si::kPcSignKeyFileSetting, "", vel::config::ConfigScope::App); }},
            {"no file", [](MachineSignature& t) { ::unlink(t.keyPath.c_str()); }},
            {"readable by others", [](MachineSignature& t) { t.writeKeyFile(t.keys.text(), 0644); }},
            {"empty file", [](MachineSignature& t) { t.writeKeyFile(""); }},
            {"keys of 20 bytes", [shortKeys](MachineSignature& t) { t.writeKeyFile(shortKeys); }},
            {"short kek", withLine("kek", qt::ToHex(randomBytes(16)))},
            {"bad hex", withLine("iv", "zz")},
    };
    for (const auto& c : cases) {
        writeKeyFile(keys.text());
        services.logger.clear();
        c.prepare(*this);
        EXPECT_EQ(si::generatePcSign(), "") << c.name;
        const auto lines = errors();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].message.find("Cannot sign the machine signature"), std::string::npos) << c.name;
        for (const auto& [name, key] : keys.plain) {
            EXPECT_EQ(lines[0].message.find(qt::ToHex(key)), std::string::npos) << c.name;
        }
    }
    writeKeyFile(keys.text());
    EXPECT_FALSE(si::generatePcSign().empty());
}

TEST_F(MachineSignature, LoginTimestampAndTheExpiredOverride) {
    // 2025-03-03 09:07:05.042 UTC
    clock->time = vel::SystemTimePoint(std::chrono::microseconds(1'740'992'825'042'000));
    EXPECT_EQ(si::formatLoginTimestamp(), "2025-3-3 9:7:5:42");

    // Test settings: a release build keeps the clock's time.
    const char* expired = vel::isConfigurableBuild ? "2025-3-2 21:7:5:42" : "2025-3-3 9:7:5:42";
    config().set("qa.login.forceExpiredPcSign", true, vel::config::ConfigScope::App);
    EXPECT_EQ(si::formatLoginTimestamp(), expired);
    EXPECT_EQ(si::formatLoginTimestamp(), "2025-3-3 9:7:5:42");
    EXPECT_EQ(payloadOf(si::generatePcSign())["ts"], "2025-3-3 9:7:5:42");

    config().set("qa.login.forceExpiredPcSign.once", false, vel::config::ConfigScope::App);
    EXPECT_EQ(si::formatLoginTimestamp(), expired);
    EXPECT_EQ(payloadOf(si::generatePcSign())["ts"], expired);

    int forced = 0;
    for (const auto& line : services.logger.lines()) {
        if (line.message == "Forcing generation of already expired pc_sign for login (using timestamp 12 hours ago)") {
            EXPECT_EQ(line.severity, vel::LogSeverity::DEBUG);
            ++forced;
        }
    }
    EXPECT_EQ(forced, vel::isConfigurableBuild ? 3 : 0);
}
