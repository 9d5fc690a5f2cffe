/*
 * Checks which message types belong to the extra group and that a failed build of the extended
 * JSON registry can be retried. The first test fills a separate map, the twin, with the group's
 * binary factories and compares its names with the three shared registries, then sends packed
 * messages through lookup and decoding. The second runs in a child process, since it needs a
 * registry that has not been built yet.
 */
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messageregistry/RegisteredMessages.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vel::foundation::messaging {
namespace {

namespace ui = vel::domain::messages::ui;
namespace debug = vel::domain::messages::debug;

const std::string kShutdownClient = "vel::domain::messages::application::ShutdownClient";

// Wraps the value as a message and serializes it to the type name and payload that
// decodeAnyMessage takes. EXPECT is used because the fatal ASSERT macros work only in functions
// returning void.
template <class M>
AnyMessage packed(const M& value) {
    auto any = std::make_shared<const detail::ConcreteMessage<M>>(value)->serialize(0);
    EXPECT_TRUE(any.isOk());
    return any.peekUnchecked();
}

TEST(ExtraGroup, OnlyTheExtendedJsonRegistryAndTheUnusedTwinHoldIt) {
    const auto& binary = getMessageRegistryBinary();
    const auto& json = getMessageRegistryJson();
    const auto& extended = getMessageRegistryJsonExtended();
    MessageFactoryMap twin;
    registerExtraBinaryMessages(twin);
    ASSERT_EQ(twin.size(), 9u);
    // The twin has 9 names, but ShutdownClient is already in the JSON registry, so the group adds
    // 9 - 1 = 8.
    EXPECT_EQ(extended.size(), json.size() + 8);
    // Compares function pointers: the shared name must keep the same JSON factory in both
    // registries.
    EXPECT_EQ(extended.at(kShutdownClient), json.at(kShutdownClient));
    EXPECT_EQ(binary.count(kShutdownClient), 1u);
    for (const auto& [name, factory] : twin) {
        EXPECT_EQ(extended.count(name), 1u) << name;
        // The one overlapping name is skipped because the two checks below would fail for it.
        if (name == kShutdownClient) continue;
        EXPECT_EQ(binary.count(name), 0u) << name;
        EXPECT_EQ(json.count(name), 0u) << name;
    }

    // Over IPC a window request misses; the twin's factory would have decoded it.
    const AnyMessage hide = packed(ui::HideMainWindow{true});
    auto missed = decodeAnyMessage(binary, hide);
    ASSERT_TRUE(missed.isError());
    EXPECT_EQ(missed.peekErrorUnchecked(), kNoRegisteredUnpacker);
    // Calls the factory directly, without the registry lookup, which shows that the miss above
    // comes from the missing entry and not from a bad payload.
    auto fromTwin = twin.at(hide.typeName)(hide.payload);
    ASSERT_TRUE(fromTwin.isOk()) << fromTwin.peekErrorUnchecked();
    EXPECT_TRUE(fromTwin.peekUnchecked()->get<ui::HideMainWindow>()->hideIfOriginallyMinimized);
    const AnyMessage assertion = packed(debug::TriggerAssert{"boom"});
    EXPECT_EQ(decodeAnyMessage(binary, assertion).peekErrorUnchecked(), kNoRegisteredUnpacker);

    // The three that do cross IPC.
    auto interacting = decodeAnyMessage(binary, packed(ui::UserInteracting{-5}));
    ASSERT_TRUE(interacting.isOk()) << interacting.peekErrorUnchecked();
    // A negative level also shows that the sign survives the round trip.
    EXPECT_EQ(interacting.peekUnchecked()->get<ui::UserInteracting>()->engagementLevel, -5);
    auto profiler = decodeAnyMessage(binary, packed(debug::ProfilerControlRequest{true}));
    ASSERT_TRUE(profiler.isOk()) << profiler.peekErrorUnchecked();
    EXPECT_TRUE(profiler.peekUnchecked()->get<debug::ProfilerControlRequest>()->setActive);
    auto reload = decodeAnyMessage(binary, packed(debug::ReloadOverridesCfg{{vel::domain::model::OfferId("o")}}));
    ASSERT_TRUE(reload.isOk()) << reload.peekErrorUnchecked();
    EXPECT_EQ(reload.peekUnchecked()->get<debug::ReloadOverridesCfg>()->offerIds.size(), 1u);
}

std::atomic<int> sProbeCalls{0};

// The counter goes up before the test, so call 1 throws and later calls return normally.
void throwOnFirstBuild() {
    if (++sProbeCalls == 1) throw std::runtime_error("injected");
}

// Runs in a fresh process of its own, where the registry is not built yet.
int buildAfterAThrow() {
    // Prints the reason and yields 1, which becomes the child's exit code and fails the parent's
    // expectation.
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        return 1;
    };
    // Only the pointer's type matters here; it selects the registry whose builds are counted
    // without building it.
    const auto* none = static_cast<const MessageRegistryJsonExtended*>(nullptr);
    if (detail::registryBuilds(none) != 0) return fail("built before the test");
    detail::setExtendedRegistryBuildProbe(&throwOnFirstBuild);
    try {
        (void)getMessageRegistryJsonExtended();
        return fail("the injected throw did not reach the caller");
    } catch (const std::runtime_error&) {}
    // A build that threw must not be counted.
    if (detail::registryBuilds(none) != 0) return fail("counted a failed build");
    const auto* first = &getMessageRegistryJsonExtended();
    const auto* again = &getMessageRegistryJsonExtended();
    detail::setExtendedRegistryBuildProbe(nullptr);
    if (first != again) return fail("two registries");
    // The probe ran for the failed build and for the successful one, giving 2 calls but 1 counted
    // build; fetching the registry again ran neither.
    if (sProbeCalls != 2 || detail::registryBuilds(none) != 1) return fail("not built exactly once after the throw");
    if (first->size() != getMessageRegistryJson().size() + 8) return fail("a partial registry");
    return 0;
}

TEST(ExtraGroup, AThrowDuringTheBuildLeavesItUnbuiltForTheNextCall) {
    // The threadsafe style starts the test program anew for the child, so registries built by
    // earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child at once with the returned code, skipping static destructors and exit
    // handlers.
    EXPECT_EXIT(std::_Exit(buildAfterAThrow()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vel::foundation::messaging
