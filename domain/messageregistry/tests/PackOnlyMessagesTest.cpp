#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messageregistry/RegisteredMessages.h>
#include <vel/domain/messages/content/CatalogRequestRefreshBySteamAppId.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vel::foundation::messaging {
namespace {

namespace msg = vel::domain::messages;

struct PackOnly {
    std::string name;
    std::string mangled;
    MessageId id;
};

template <class M>
PackOnly packOnly() {
    const MessagePtr message = std::make_shared<const detail::ConcreteMessage<M>>(M{});
    EXPECT_TRUE(message->serialize(0).isOk());
    EXPECT_TRUE(message->serialize(1).isOk());
    return {std::string(detail::ConcreteMessage<M>::kTypeName), message->getTypeName(), message->getMessageId()};
}

// Messages that stay inside the service: they pack, and no registry decodes them.
TEST(PackOnlyMessagesCxxfilt, InNoRegistryWithTheirNamesAndIds) {
    const std::vector<PackOnly> messages = {packOnly<msg::content::CatalogRequestRefresh>(),
                                            packOnly<msg::download::InsertDisk>(),
                                            packOnly<msg::content::DownloadWarningOccurred>(),
                                            packOnly<msg::content::CatalogRequestRefreshBySteamAppId>()};
    std::vector<std::string> command = {"c++filt", "-t"};
    std::vector<std::string> names;
    std::string expectedNames;
    std::string expectedIds;
    for (const PackOnly& m : messages) {
        for (const MessageFactoryMap* registry :
             {static_cast<const MessageFactoryMap*>(&getMessageRegistryBinary()),
              static_cast<const MessageFactoryMap*>(&getMessageRegistryJson()),
              static_cast<const MessageFactoryMap*>(&getMessageRegistryJsonExtended())}) {
            EXPECT_EQ(registry->count(m.name), 0u) << m.name;
        }
        command.push_back(m.mangled);
        names.push_back(m.name);
        expectedNames += m.name + "\n";
        expectedIds += std::to_string(m.id) + "\n";
    }
    EXPECT_EQ(names[1], "vel::domain::messages::download::InsertDisk");

    QUARN_REQUIRE_TOOL("c++filt");
    auto demangled = Quarn::Test::RunCommand(command);
    ASSERT_TRUE(demangled.ok()) << demangled.err;
    EXPECT_EQ(demangled.out, expectedNames);
    auto hashes = Quarn::Test::RunPython(
            "import sys\nfor name in sys.argv[1:]:\n    h = 0xcbf29ce484222325\n    for c in name.encode():\n"
            "        h = ((h ^ c) * 0x100000001b3) % 2**64\n    print(h)\n",
            names);
    ASSERT_TRUE(hashes.ok()) << hashes.err;
    EXPECT_EQ(hashes.out, expectedIds);
}

}  // namespace
}  // namespace vel::foundation::messaging
