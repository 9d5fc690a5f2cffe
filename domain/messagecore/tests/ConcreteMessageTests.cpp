/*
 * Pins what a ConcreteMessage shows its callers: its id and type names, the exact payload per
 * method, the error texts and the checked access to the record. Ping packs normally, while Pong
 * exists to fail, as its one field throws on save. Both declare their fields through wireFields,
 * so the shared field-list code drives them.
 */
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace vel::domain::messages::test {

struct Ping {
    int value = 0;
    friend constexpr auto wireFields(std::type_identity<Ping>) {
        return vel::serialization::fieldList(vel::serialization::field("value", &Ping::value));
    }
};

// A field that cannot be written.
struct Refusal {};
// Found by argument-dependent lookup for either archive. It throws a plain std::runtime_error, so
// withContext takes its foreign-exception branch and frames the text.
template <class Archive>
void save(Archive&, const Refusal&) {
    throw std::runtime_error("refused");
}
template <class Archive>
void load(Archive&, Refusal&) {}

struct Pong {
    Refusal refusal;
    friend constexpr auto wireFields(std::type_identity<Pong>) {
        return vel::serialization::fieldList(vel::serialization::field("refusal", &Pong::refusal));
    }
};

}  // namespace vel::domain::messages::test

namespace vel::foundation::messaging {
namespace {

using domain::messages::test::Ping;
using domain::messages::test::Pong;
using PingMessage = detail::ConcreteMessage<Ping>;

TEST(ConcreteMessage, IdIsFnv1aOfTheQualifiedName) {
    // Published FNV-1a 64 vectors.
    static_assert(utils::fnv1a64("") == 0xcbf29ce484222325ULL);
    // One round: the byte is xored into the offset basis, then multiplied by the prime. The empty
    // text above runs no round and gives the basis itself.
    static_assert(utils::fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
    static_assert(utils::fnv1a64("foobar") == 0x85944171f73967e8ULL);

    EXPECT_EQ(PingMessage::kTypeName, "vel::domain::messages::test::Ping");
    const MessagePtr message = std::make_shared<const PingMessage>(Ping{7});
    EXPECT_EQ(message->getMessageId(), utils::fnv1a64("vel::domain::messages::test::Ping"));
    EXPECT_NE(message->getMessageId(), detail::ConcreteMessage<Pong>::kPayloadTypeHash);
    // The id hashes the readable name, but this is the mangled one, each part preceded by its
    // length (3vel, 6domain), as the Itanium C++ ABI spells it.
    EXPECT_STREQ(message->getTypeName(), "N3vel6domain8messages4test4PingE");
    EXPECT_EQ(message->getTypeNameView(), "N3vel6domain8messages4test4PingE");
}

TEST(ConcreteMessage, SerializeByMethod) {
    const MessagePtr ping = std::make_shared<const PingMessage>(Ping{42});
    auto binary = ping->serialize(0);
    ASSERT_TRUE(binary.isOk());
    EXPECT_EQ(binary.peekUnchecked().typeName, "vel::domain::messages::test::Ping");
    // 42 is 0x2a, stored as four bytes, lowest first. The explicit length keeps the zero bytes,
    // where a plain literal would end at the first.
    EXPECT_EQ(binary.peekUnchecked().payload, std::string("\x2a\0\0\0", 4));
    auto json = ping->serialize(1);
    ASSERT_TRUE(json.isOk());
    EXPECT_EQ(json.peekUnchecked().payload, "{\"value\":42}");
    auto unknown = ping->serialize(2);
    ASSERT_TRUE(unknown.isError());
    EXPECT_EQ(unknown.peekErrorUnchecked(), "Unknown serialization method");

    const MessagePtr pong = std::make_shared<const detail::ConcreteMessage<Pong>>(Pong{});
    auto failed = pong->serialize(0);
    ASSERT_TRUE(failed.isError());
    // Only one record encloses the failing field, so no " in <...>" part follows.
    EXPECT_EQ(failed.peekErrorUnchecked(), "[][refused]\nWhile processing <vel::domain::messages::test::Pong>");
}

TEST(ConcreteMessage, TypedAccessChecksTheType) {
    testing::AssertRecorder asserts;
    const MessagePtr message = std::make_shared<const PingMessage>(Ping{5});
    const Ping* ping = message->get<Ping>();
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->value, 5);
    EXPECT_TRUE(asserts.reports().empty());

    // A wrong type gives both a null pointer and one fatal report; the matching access above gave
    // none.
    EXPECT_EQ(message->get<Pong>(), nullptr);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "getTypeId() == kPayloadTypeHash");
    EXPECT_EQ(reports[0].function, "get");
    EXPECT_EQ(reports[0].message, "The TypeId is not the type hash");
}

}  // namespace
}  // namespace vel::foundation::messaging
