/*
 * Exercises the sender registry from both sides: messages marked and looked up again, and messages
 * written back through servers that the test registers itself. The servers are plain lambdas that
 * note each call, so a test sees which one was reached and what the caller got back. The registry
 * is shared by the whole process, so counts are compared with an earlier value and ids only with
 * each other.
 */
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/services/ipc/IpcSender.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vel::services::ipc {
namespace {

struct Probe {
    std::string text;
};

foundation::messaging::MessagePtr makeProbe(std::string text) {
    return std::make_shared<const foundation::messaging::detail::ConcreteMessage<Probe>>(Probe{std::move(text)});
}

TEST(IpcSender, AMarkedMessageCarriesItsSenderWhileTheMarkLivesAndOthersNone) {
    const auto message = makeProbe("from a client");
    const auto inside = makeProbe("made here");
    const IpcSender sender{4, 17, true, 1000, 4242, "desk"};
    // Other marks may exist in the process, so the count is taken as a difference.
    const std::size_t before = senders::markCount();
    {
        senders::SenderMark mark(message.get(), sender);
        EXPECT_EQ(senderOf(message), sender);
        // A copy of the pointer is the same message; an equal record made again is not.
        const foundation::messaging::MessagePtr copy = message;
        EXPECT_EQ(senderOf(copy), sender);
        EXPECT_EQ(senderOf(inside), std::nullopt);
        // Equal text in a new object has another address, and the lookup goes by address.
        EXPECT_EQ(senderOf(makeProbe("from a client")), std::nullopt);
        EXPECT_EQ(senderOf(nullptr), std::nullopt);
        EXPECT_EQ(senders::markCount(), before + 1);
    }
    EXPECT_EQ(senderOf(message), std::nullopt);
    EXPECT_EQ(senders::markCount(), before);
}

TEST(IpcSender, SendToConnectionReachesTheNamedServerAndConnectionUntilTheServerGoes) {
    std::vector<std::pair<uint64_t, std::string>> first;
    std::vector<std::pair<uint64_t, std::string>> second;
    const auto writer = [](std::vector<std::pair<uint64_t, std::string>>& into) {
        // The vector is held by reference, so it must outlive the server's registration.
        return [&into](uint64_t connection, const foundation::messaging::MessagePtr& message) {
            into.emplace_back(connection, message->get<Probe>()->text);
            return connection == 9;  // the one open connection of each
        };
    };
    const uint64_t a = senders::addServer(writer(first));
    const uint64_t b = senders::addServer(writer(second));
    ASSERT_NE(a, 0u);
    ASSERT_NE(a, b);

    EXPECT_TRUE(sendToConnection(IpcSender{a, 9, true, 0, 0, "x"}, makeProbe("one")));
    // The writer is called and notes "two", yet returns false because 8 is not its open
    // connection; that answer is passed through.
    EXPECT_FALSE(sendToConnection(IpcSender{b, 8, true, 0, 0, "x"}, makeProbe("two")));
    EXPECT_FALSE(sendToConnection(IpcSender{a, 9, true, 0, 0, "x"}, nullptr));
    EXPECT_FALSE(sendToConnection(IpcSender{}, makeProbe("no server")));
    // The null message and the sender with server 0 were turned away before any writer ran, so
    // each list holds one entry.
    EXPECT_EQ(first, (std::vector<std::pair<uint64_t, std::string>>{{9, "one"}}));
    EXPECT_EQ(second, (std::vector<std::pair<uint64_t, std::string>>{{8, "two"}}));

    senders::removeServer(a);
    EXPECT_FALSE(sendToConnection(IpcSender{a, 9, true, 0, 0, "x"}, makeProbe("gone")));
    // Still one entry: after the removal the writer is not called at all.
    EXPECT_EQ(first.size(), 1u);
    senders::removeServer(b);
    senders::removeServer(b);  // a second time does nothing
}

TEST(IpcSender, ConnectionNumbersAreNeverGivenTwice) {
    const uint64_t one = senders::nextConnectionNumber();
    const uint64_t two = senders::nextConnectionNumber();
    EXPECT_NE(one, 0u);
    // The numbers rise, but they need not be neighbours, since other code may take some in
    // between.
    EXPECT_LT(one, two);
}

}  // namespace
}  // namespace vel::services::ipc
