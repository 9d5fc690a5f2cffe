#include <vel/services/systemInfo/MachineIdentity.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <grp.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace si = vel::services::systemInfo;
using vel::platform::HardwareAddress;

std::string fingerprintOf(const std::string& serial, const std::optional<std::vector<HardwareAddress>>& interfaces,
                          const std::string& host = "build-host") {
    char buffer[si::kFingerprintBufferSize];
    std::memset(buffer, 'x', sizeof buffer);
    si::detail::buildMachineFingerprint(serial, host, interfaces, buffer, sizeof buffer);
    return buffer;
}

// The reference: the serial as little-endian UTF-32 in 64 bytes with the byte at (count - 1)
// cleared, up to its NUL; the XOR of the addresses; SHA-1; djb2 over signed bytes seeding the
// 48271 generator; the draw of 0..99 from its low seven bits.
constexpr const char kReference[] = R"(
import hashlib, json, sys
def field(serial):
    try:
        text = serial.decode('utf-8')
    except UnicodeDecodeError:
        return b''
    buf = bytearray(64)
    data = text.encode('utf-32-le')[:64]
    buf[:len(data)] = data
    if text and len(text) - 1 < 64:
        buf[len(text) - 1] = 0
    return bytes(buf).split(b'\0')[0]
def bucket(serial):
    seed = 5381
    if serial:
        h = 5381
        for b in serial:
            h = (h * 33 + (b - 256 if b >= 128 else b)) & 0xFFFFFFFF
        seed = h % 2147483647 or 1
    state = seed
    while True:
        while True:
            state = state * 48271 % 2147483647
            x = state - 1
            if x < 2147483520:
                break
        v = x & 127
        if v < 100:
            return v + 1
out = []
for case in json.load(sys.stdin):
    serial = bytes.fromhex(case['serial'])
    acc = bytearray(6)
    for a in case['interfaces']:
        for i, b in enumerate(bytes.fromhex(a)):
            acc[i] ^= b
    mac = '-'.join('%02x' % b for b in acc) + ' '
    fp = field(serial) + b';' + mac.encode() + b';'
    out.append({'fingerprint': fp.hex(), 'id': hashlib.sha1(fp).hexdigest(), 'bucket': bucket(serial)})
print(json.dumps(out))
)";

TEST(MachineIdentity, FingerprintIdAndBucketMatchPython) {
    const std::vector<std::string> serials = {"abc",
                                              "ABC",
                                              "",
                                              std::string("\xC3"),
                                              "C02XK1ZZJG5H",
                                              "a",
                                              "0123456789abcdef0123456789abcdef",
                                              "\xC3\xA9t\xC3\xA9"};
    const HardwareAddress a{0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
    const HardwareAddress b{0xa4, 0x83, 0xe7, 0x01, 0xff, 0x80};
    const std::vector<std::vector<HardwareAddress>> interfaceSets = {{}, {a}, {a, b}};
    nlohmann::json cases = nlohmann::json::array();
    std::vector<nlohmann::json> ours;
    for (const std::string& serial : serials) {
        for (const auto& interfaces : interfaceSets) {
            nlohmann::json c{{"serial", Quarn::Test::ToHex(serial)}, {"interfaces", nlohmann::json::array()}};
            for (const auto& address : interfaces) {
                c["interfaces"].push_back(Quarn::Test::ToHex(address.data(), address.size()));
            }
            cases.push_back(c);
            const std::string fingerprint = fingerprintOf(serial, interfaces);
            ours.push_back({{"fingerprint", Quarn::Test::ToHex(fingerprint)},
                            {"id", si::detail::machineIdOf(fingerprint.c_str())},
                            {"bucket", si::detail::machineBucketOf(serial)}});
        }
    }
    const auto result = Quarn::Test::RunPython(kReference, {}, cases.dump());
    ASSERT_TRUE(result.ok()) << result.err;
    const nlohmann::json reference = nlohmann::json::parse(result.out);
    ASSERT_EQ(reference.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], reference[i]) << cases[i].dump();
    }
}

TEST(MachineIdentity, KnownBucketsAndFields) {
    EXPECT_EQ(si::detail::machineBucketOf("abc"), 34);
    EXPECT_EQ(si::detail::machineBucketOf("ABC"), 1);
    EXPECT_EQ(si::detail::machineBucketOf(""), 75);
    EXPECT_EQ(si::detail::serialField("C02XK1"), "C");
    EXPECT_EQ(si::detail::serialField("C"), "");
    EXPECT_EQ(si::detail::serialField(""), "");

    EXPECT_EQ(fingerprintOf("abc", std::vector<HardwareAddress>{}), "a;00-00-00-00-00-00 ;");
    EXPECT_EQ(fingerprintOf("abc", std::vector<HardwareAddress>{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0xff}}),
              "a;0a-1b-2c-3d-4e-ff ;");
    // The digest of no bytes is still an id.
    EXPECT_EQ(si::detail::machineIdOf(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(si::toHex(bytes, bytes + 4), "000fa0ff");
}

TEST(MachineIdentity, FallbackWithoutInterfaces) {
    const std::string fingerprint = fingerprintOf("abc", std::nullopt, "myhost");
    const std::string label = "TODO:Port To OSX";
    ASSERT_EQ(fingerprint.rfind("myhost;" + label + ";", 0), 0u) << fingerprint;
    ASSERT_EQ(fingerprint.substr(fingerprint.size() - label.size()), label);
    // The vendor text is the processor's own, as the kernel reports it.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string vendor;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("vendor_id", 0) == 0) {
            vendor = line.substr(line.find(':') + 2);
            break;
        }
    }
    if (!vendor.empty()) {
        EXPECT_EQ(fingerprint.substr(7 + label.size() + 1, vendor.size()), vendor);
    }
    // The cut: the buffer ends in NUL.
    char small[12];
    si::detail::buildMachineFingerprint("abc", "a-very-long-host-name", std::nullopt, small, sizeof small);
    EXPECT_EQ(std::string(small), "a-very-long");
}

TEST(MachineIdentity, ProcessValuesAreStableAndWellFormed) {
    const std::string& id = si::getMachineId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{40}"))) << id;
    EXPECT_EQ(&si::getMachineId(), &id);
    const int bucket = si::getMachineBucket();
    EXPECT_GE(bucket, 1);
    EXPECT_LE(bucket, 100);
    EXPECT_EQ(si::getMachineBucket(), bucket);
    char mac[100];
    ASSERT_TRUE(si::getBuiltinMacAddress(mac, sizeof mac));
    EXPECT_TRUE(std::regex_match(std::string(mac), std::regex("([0-9a-f]{2}-){5}[0-9a-f]{2} ")));
}

// Computes the id and bucket in a child that runs as nobody, fresh: nothing computed before fork.
TEST(MachineIdentity, SameForAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(10);
        }
        const std::string text = si::getMachineId() + " " + std::to_string(si::getMachineBucket());
        const bool written = write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 11);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, si::getMachineId() + " " + std::to_string(si::getMachineBucket()));
}

}  // namespace
