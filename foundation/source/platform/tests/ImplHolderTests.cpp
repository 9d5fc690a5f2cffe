#include <vel/foundation/platform/ImplHolder.h>
#include <vel/foundation/platform/MacUtilsImpl.h>

#include <gtest/gtest.h>

namespace {

struct Probe {
    explicit Probe(int v = 0) : value(v) {}
    int value;
};

TEST(ImplHolder, OverrideIsBorrowedAndFallsBackWhenItsOwnerLetsGo) {
    vel::foundation::ImplHolder<Probe> holder(std::make_shared<Probe>(1));
    EXPECT_EQ(holder.get()->value, 1);

    auto replacement = std::make_shared<Probe>(2);
    holder.set(replacement);
    EXPECT_EQ(holder.get()->value, 2);
    EXPECT_EQ(replacement.use_count(), 1);  // the holder keeps no strong reference

    // A call in flight keeps the override alive after its owner drops it.
    std::shared_ptr<Probe> inFlight = holder.get();
    replacement.reset();
    EXPECT_EQ(inFlight->value, 2);
    EXPECT_EQ(holder.get()->value, 2);
    inFlight.reset();
    EXPECT_EQ(holder.get()->value, 1);

    auto other = std::make_shared<Probe>(3);
    holder.set(other);
    holder.set(nullptr);
    EXPECT_EQ(holder.get()->value, 1);
}

struct FixedLocale : vel::MacUtilsImpl {
    std::string getCountryCode() override { return "XX"; }
};

TEST(ImplHolder, FacadeForwardsToTheInstalledOverride) {
    auto fixed = std::make_shared<FixedLocale>();
    vel::PlatformUtils::setMacUtilsImpl(fixed);
    EXPECT_EQ(vel::PlatformUtils::getCountryCode(), "XX");
    fixed.reset();
    EXPECT_NE(vel::PlatformUtils::getCountryCode(), "XX");
}

}  // namespace
