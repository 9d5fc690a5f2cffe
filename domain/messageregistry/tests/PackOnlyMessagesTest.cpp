#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messageregistry/RegisteredMessages.h>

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
    const std::vector<PackOnly> messages = {
            packOnly<msg::content::CatalogRequestRefresh>(), packOnly<msg::download::InsertDisk>(),
            packOnly<msg::content::DownloadWarningOccurred>(), packOnly<msg::content::InstallStoreAdded>(),
            packOnly<msg::download::DownloadStateUpdate>()};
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
    EXPECT_EQ(names[4], "vel::domain::messages::download::DownloadStateUpdate");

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

const MessageFactoryMap& binaryRegistry() { return getMessageRegistryBinary(); }
const MessageFactoryMap& jsonRegistry() { return getMessageRegistryJson(); }
const MessageFactoryMap& extendedRegistry() { return getMessageRegistryJsonExtended(); }

// Where the install-state messages resolve, and that a registry hands a missing key's error on
// as the record's load made it.
TEST(InstallStateMessages, ResolveWhereRegisteredAndKeepTheLoadError) {
    const std::string ns = "vel::domain::messages::";
    struct Case {
        std::string name;
        bool binary, json, extended;
    };
    const std::vector<Case> cases = {
            {ns + "content::InstallStoreAdded", false, false, false},
            {ns + "download::DownloadStateUpdate", false, false, false},
            {ns + "application::GeneralErrorMessage", true, true, true},
            {ns + "content::ContentInstallStateChanged", false, false, true},
            {ns + "content::RefreshInstallStateCompleted", true, true, true},
            {ns + "content::InstallQueueUpdated", true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(binaryRegistry().count(c.name), c.binary ? 1u : 0u) << c.name;
        EXPECT_EQ(jsonRegistry().count(c.name), c.json ? 1u : 0u) << c.name;
        EXPECT_EQ(extendedRegistry().count(c.name), c.extended ? 1u : 0u) << c.name;
    }

    const auto error = [](const MessageFactoryMap& registry, const std::string& name, const std::string& payload) {
        auto made = registry.at(name)(payload);
        return made.isError() ? made.peekErrorUnchecked() : std::string("made");
    };
    const std::string general = ns + "application::GeneralErrorMessage";
    const std::string changed = ns + "content::ContentInstallStateChanged";
    const std::string refreshed = ns + "content::RefreshInstallStateCompleted";
    const auto missing = [](const char* key, const std::string& context) {
        return std::string("[][JSON Parsing failed - provided NVP (") + key + ") not found]\nWhile processing <" +
               context + ">";
    };
    EXPECT_EQ(error(jsonRegistry(), general, R"({"errorMessage":"x"})"), missing("errorMsg", general));
    EXPECT_EQ(error(extendedRegistry(), changed, R"({"installStoreCacheId":1,"softwareIds":[]})"),
              missing("offerKeys", changed));
    EXPECT_EQ(error(jsonRegistry(), refreshed, R"({"softwareIds":[]})"), missing("installStateChanged", refreshed));
    EXPECT_EQ(error(binaryRegistry(), general, std::string("\x05\0\0\0\0\0\0\0abc", 11)),
              "[][Binary input declares 5 bytes with only 3 bytes remaining]\nWhile processing <" + general + ">");

    auto made = binaryRegistry().at(general)(std::string("\x12\0\0\0\0\0\0\0OfflineCacheFailed", 26));
    ASSERT_TRUE(made.isOk()) << made.peekErrorUnchecked();
    EXPECT_EQ(made.peekUnchecked()->serialize(1).peekUnchecked().payload, R"({"errorMsg":"OfflineCacheFailed"})");
}

}  // namespace
}  // namespace vel::foundation::messaging
