#include <vel/platform/EthernetInterfaces.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using vel::platform::HardwareAddress;

// One interface folder as the kernel shows it; device is where its "device" link leads ("" for
// none, as for virtual interfaces).
void addInterface(const TempDir& root, const std::string& name, const std::string& device, const char* type,
                  const char* assign, const char* address) {
    const std::string folder = root / ("net/" + name);
    std::filesystem::create_directories(folder);
    if (!device.empty()) {
        std::filesystem::create_directories(root / device);
        std::filesystem::create_symlink(root / device, folder + "/device");
    }
    WriteFile(folder + "/type", std::string(type) + "\n");
    WriteFile(folder + "/addr_assign_type", std::string(assign) + "\n");
    WriteFile(folder + "/address", std::string(address) + "\n");
}

TEST(EthernetInterfaces, OnlyBuiltinEthernetWithPermanentAddresses) {
    TempDir root;
    addInterface(root, "enp0s31f6", "devices/pci0000:00/0000:00:1f.6", "1", "0", "00:1b:21:3c:4d:5e");
    addInterface(root, "eno2", "devices/pci0000:00/0000:00:1c.0", "1", "0", "A4:83:E7:01:FF:80");
    addInterface(root, "enx0", "devices/pci0000:00/usb2/2-1/2-1:1.0", "1", "0", "11:11:11:11:11:11");
    addInterface(root, "lo", "", "772", "0", "00:00:00:00:00:00");
    addInterface(root, "veth0", "", "1", "3", "22:22:22:22:22:22");
    addInterface(root, "wlp2s0", "devices/pci0000:00/0000:02:00.0", "1", "3", "33:33:33:33:33:33");
    addInterface(root, "ib0", "devices/pci0000:00/0000:03:00.0", "32", "0", "44:44:44:44:44:44");
    addInterface(root, "bad0", "devices/pci0000:00/0000:04:00.0", "1", "0", "not-an-address");
    const auto addresses = vel::platform::builtinEthernetAddresses((root / "net").c_str());
    ASSERT_TRUE(addresses.has_value());
    const std::vector<HardwareAddress> expected = {{0xa4, 0x83, 0xe7, 0x01, 0xff, 0x80},
                                                   {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e}};
    EXPECT_EQ(*addresses, expected);  // in name order: eno2, enp0s31f6
}

TEST(EthernetInterfaces, AFolderThatCannotBeListedAnswersNothing) {
    TempDir root;
    EXPECT_FALSE(vel::platform::builtinEthernetAddresses((root / "missing").c_str()).has_value());
    std::filesystem::create_directories(root / "empty");
    const auto none = vel::platform::builtinEthernetAddresses((root / "empty").c_str());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

}  // namespace
