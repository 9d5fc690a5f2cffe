#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;

struct Base {
    virtual ~Base() = default;
    virtual int value() const { return 1; }
};
struct Derived : Base {
    explicit Derived(int v) : v(v) {}
    int value() const override { return v; }
    int v;
};

TEST(Singleton, LifecycleAndMisuse) {
    AssertRecorder recorder;
    EXPECT_EQ(Singleton<Base>::getMutableUnchecked(), nullptr);
    EXPECT_THROW(
            {
                try {
                    Singleton<Base>::getMutable();
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "attempted to access empty singleton");
                    throw;
                }
            },
            std::logic_error);
    EXPECT_EQ(recorder.count("Attempted to access empty singleton"), 1u);

    Singleton<Base>::createDerived<Derived>(5);
    EXPECT_EQ(Singleton<Base>::getMutable().value(), 5);
    Singleton<Base>::createDerived<Derived>(6);  // reported, replaces
    EXPECT_EQ(recorder.reports().back().condition, "mInstance == nullptr");
    EXPECT_EQ(Singleton<Base>::getMutable().value(), 6);

    Singleton<Base>::destroy();
    EXPECT_EQ(Singleton<Base>::getMutableUnchecked(), nullptr);
    Singleton<Base>::destroy();
    EXPECT_EQ(recorder.reports().back().condition, "mInstance");
    EXPECT_EQ(recorder.reports().back().function, "destroy");
}

}  // namespace
