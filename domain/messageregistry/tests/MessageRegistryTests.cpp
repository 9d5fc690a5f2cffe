/*
 * Tests the registries' basic promises: one build per getter, one entry per name, and decoding by
 * exact name. A small Probe message defined here is registered by hand into local registries, so
 * those tests do not change the shared ones. Payloads are packed with packBinary and decoded
 * through decodeAnyMessage, which covers the path from name lookup to factory.
 */
#include <vel/domain/messageregistry/MessageRegistry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vel::domain::messages::test {

// A message of the tests' own, registered by hand.
struct Probe {
    std::string url;
    friend constexpr auto wireFields(std::type_identity<Probe>) {
        // Ties the wire name to the member; serialization finds this function through the Probe
        // type argument.
        return vel::serialization::fieldList(vel::serialization::field("url", &Probe::url));
    }
};

}  // namespace vel::domain::messages::test

namespace vel::foundation::messaging {
namespace {

using domain::messages::test::Probe;
// Must match the type's qualified name exactly, since it is the key that registration is expected
// to use.
constexpr const char* kName = "vel::domain::messages::test::Probe";

// Registry is named by the caller, while the getter's type is deduced.
template <class Registry, class Getter>
void buildOnceFromManyThreads(Getter getter) {
    std::atomic<bool> go{false};
    // One slot per thread, sized up front: the vector never reallocates and no two threads write
    // the same element, so no lock is needed.
    std::vector<const Registry*> seen(32, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; the rest outlives
        // the threads and is captured by reference.
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = &getter();
        });
    }
    // Opens the gate for the waiting threads together, making it likely that their first calls
    // overlap.
    go = true;
    // Joining comes before reading the slots, so every write is finished and visible.
    for (auto& t : threads) t.join();
    for (const Registry* registry : seen) EXPECT_EQ(registry, seen[0]);
    EXPECT_EQ(detail::registryBuilds(seen[0]), 1u);
    EXPECT_EQ(&getter(), seen[0]);
}

TEST(MessageRegistry, EachGetterBuildsOnceUnderConcurrentFirstCalls) {
    buildOnceFromManyThreads<MessageRegistryBinary>(getMessageRegistryBinary);
    buildOnceFromManyThreads<MessageRegistryJson>(getMessageRegistryJson);
    buildOnceFromManyThreads<MessageRegistryJsonExtended>(getMessageRegistryJsonExtended);
}

TEST(MessageRegistry, RepeatedRegistrationsLeaveOneEntry) {
    MessageRegistryBinary registry;
    // The size is measured instead of assumed to be zero, so the check holds whatever a new
    // registry contains.
    const size_t before = registry.size();
    for (int i = 0; i < 4; ++i) registerBinaryMessage<Probe>(registry);
    EXPECT_EQ(registry.size(), before + 1);
    ASSERT_EQ(registry.count(kName), 1u);
    // The entry must be the factory function itself, not a wrapper around it.
    EXPECT_EQ(registry.at(kName), &makeMessageFromBinary<Probe>);

    MessageRegistryJson json;
    registerJsonMessage<Probe>(json);
    registerJsonMessage<Probe>(json);
    EXPECT_EQ(json.at(kName), &makeMessageFromJson<Probe>);
}

TEST(MessageRegistry, DecodesByExactName) {
    MessageRegistryBinary registry;
    registerBinaryMessage<Probe>(registry);
    auto packed = packBinary(Probe{"quarn://launch"});
    ASSERT_TRUE(packed.isOk());
    const std::string payload = packed.unwrapUnchecked();

    auto decoded = decodeAnyMessage(registry, AnyMessage{kName, payload});
    ASSERT_TRUE(decoded.isOk()) << decoded.peekErrorUnchecked();
    const MessagePtr message = decoded.unwrapUnchecked();
    ASSERT_NE(message->get<Probe>(), nullptr);
    EXPECT_EQ(message->get<Probe>()->url, "quarn://launch");

    // The payload stays valid throughout, so only the name can cause the miss: wrong case, leading
    // colons, another message's name, and an empty name.
    for (const std::string name : {"vel::domain::messages::test::probe", "::vel::domain::messages::test::Probe",
                                   "vel::domain::messages::ui::HideMainWindow", ""}) {
        auto missed = decodeAnyMessage(registry, AnyMessage{name, payload});
        ASSERT_TRUE(missed.isError()) << name;
        EXPECT_EQ(missed.peekErrorUnchecked(),
                  "No registered unpacker for requested type, did you add it in gIpcMessageRegistry*?");
    }

    // A factory's error comes back unchanged.
    auto broken = decodeAnyMessage(registry, AnyMessage{kName, payload.substr(0, 3)});
    // The payload was cut to 3 bytes, so a read needing 8 fails; the name is registered, and the
    // error is the factory's own and names the type.
    ASSERT_TRUE(broken.isError());
    EXPECT_EQ(broken.peekErrorUnchecked(),
              "[][Binary input declares 8 bytes with only 3 bytes remaining]\nWhile processing "
              "<vel::domain::messages::test::Probe>");
}

}  // namespace
}  // namespace vel::foundation::messaging
