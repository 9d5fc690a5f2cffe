#include <vel/domain/model/Connectivity.h>
#include <vel/domain/model/FeatureArea.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace {

using vel::domain::model::Connectivity;
using vel::domain::model::FeatureArea;

TEST(Connectivity, FitsOneLockFreeWord) {
    static_assert(sizeof(Connectivity) == 8);
    EXPECT_TRUE(std::atomic<Connectivity>{}.is_lock_free());
    const Connectivity initial;
    EXPECT_EQ(initial.system, Connectivity::System::Connected);
    EXPECT_EQ(initial.user, Connectivity::User::Default);
}

TEST(FeatureArea, UserSensitiveAreasAreTheFixedSet) {
    const std::set<int32_t> sensitive = {15, 16, 18, 20, 22, 23, 24};
    for (int32_t value = -2; value <= 40; ++value) {
        EXPECT_EQ(vel::domain::model::isUserSensitive(FeatureArea{value}), sensitive.count(value) == 1) << value;
    }
}

}  // namespace
