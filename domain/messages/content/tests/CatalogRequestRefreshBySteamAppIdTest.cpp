#include <PackedMessage.h>
#include <vel/domain/messages/content/CatalogRequestRefreshBySteamAppId.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vel::domain::messages::content::test {
namespace {

using vel::domain::messagecore::test::packMessage;

TEST(CatalogRequestRefreshBySteamAppId, TheIdPacksAsXxdAndJsonReadIt) {
    const auto packed = packMessage(CatalogRequestRefreshBySteamAppId{"1234567"});
    EXPECT_EQ(packed.typeName, "vel::domain::messages::content::CatalogRequestRefreshBySteamAppId");
    EXPECT_EQ(packed.json, R"({"steamAppId":"1234567"})");
    packed.checkFactories(packed.binary, packed.json);

    QUARN_REQUIRE_TOOL("xxd");
    const auto dump = Quarn::Test::RunCommand({"xxd", "-p", "-c", "64"}, packed.binary);
    ASSERT_TRUE(dump.ok()) << dump.err;
    EXPECT_EQ(dump.out, "070000000000000031323334353637\n");
}

// The id is text the URL gave: kept as it is, whatever it holds.
TEST(CatalogRequestRefreshBySteamAppId, AnyTextKeepsItsBytesInBothForms) {
    for (const std::string& id : {std::string(), std::string(" 0042 "), std::string("a\"b\\c\n\xc3\xbc")}) {
        SCOPED_TRACE(Quarn::Test::ToHex(id));
        const auto packed = packMessage(CatalogRequestRefreshBySteamAppId{id});
        std::string length(8, '\0');
        length[0] = static_cast<char>(id.size());
        EXPECT_EQ(Quarn::Test::ToHex(packed.binary), Quarn::Test::ToHex(length + id));
        const auto read = Quarn::Test::RunPython(
                "import json, sys\nm = json.loads(sys.stdin.read())\n"
                "sys.stdout.write(repr(list(m.keys())) + ' ' + m['steamAppId'].encode().hex())\n",
                {}, packed.json);
        ASSERT_TRUE(read.ok()) << read.err;
        EXPECT_EQ(read.out, "['steamAppId'] " + Quarn::Test::ToHex(id));
        packed.checkFactories(packed.binary, packed.json);
    }
}

}  // namespace
}  // namespace vel::domain::messages::content::test
