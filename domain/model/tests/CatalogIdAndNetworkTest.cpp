#include <vel/domain/model/AnyCatalogId.h>
#include <vel/domain/model/NetworkAvailability.h>

#include <gtest/gtest.h>

#include <string>

using namespace vel::domain::model;

namespace {

template <class T>
std::string errorOf(const AnyCatalogId& id) {
    auto result = id.template get<T>();
    return result.isError() ? result.unwrapErrorUnchecked() : "ok";
}

}  // namespace

TEST(NetworkAvailability, RuleByStateAndArea) {
    using System = Connectivity::System;
    using User = Connectivity::User;
    const struct {
        System system;
        User user;
        int area;
        bool available;
    } cases[] = {
            {System::Unstable, User::ManualOffline, 6, true},   {System::Unstable, User::ManualOffline, 15, false},
            {System::Connected, User::Default, 15, true},       {System::Connected, User::ForcedOffline, 24, false},
            {System::Connected, User::ForcedOffline, 25, true}, {System::Unstable, User::Default, 22, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isNetworkAvailable(Connectivity{c.system, c.user}, FeatureArea{c.area}), c.available)
                << int(c.system) << "/" << int(c.user) << " area " << c.area;
    }
    // Disconnected: no area, whatever the user chose.
    for (User user : {User::Default, User::ManualOffline, User::ForcedOffline}) {
        for (int area = 0; area <= 40; ++area) {
            EXPECT_FALSE(isNetworkAvailable(Connectivity{System::Disconnected, user}, FeatureArea{area})) << area;
        }
    }
    // Only the user-sensitive areas heed the user's choice.
    for (int area = 0; area <= 40; ++area) {
        EXPECT_EQ(isNetworkAvailable(Connectivity{System::Connected, User::ManualOffline}, FeatureArea{area}),
                  !isUserSensitive(FeatureArea{area}))
                << area;
    }
}

TEST(AnyCatalogId, KindsTextsAndAccess) {
    const struct {
        AnyCatalogId id;
        size_t type;
        std::string text;
    } cases[] = {
            {AnyCatalogId(), 0, ""},
            {AnyCatalogId(std::string("raw")), 1, "raw"},
            {AnyCatalogId(OfferId("Origin.OFR.1")), 2, "Origin.OFR.1"},
            {AnyCatalogId(ContentId("content")), 3, "content"},
            {AnyCatalogId(MasterTitleId("4711")), 4, "4711"},
            {AnyCatalogId(Slug("abc")), 5, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.id.type(), c.type);
        EXPECT_EQ(c.id.toString(), c.text);
        const std::string wrong = "invalid type [" + std::to_string(c.type) + "]";
        EXPECT_EQ(errorOf<std::string>(c.id), c.type == 1 ? "ok" : wrong);
        EXPECT_EQ(errorOf<OfferId>(c.id), c.type == 2 ? "ok" : wrong);
        EXPECT_EQ(errorOf<ContentId>(c.id), c.type == 3 ? "ok" : wrong);
        EXPECT_EQ(errorOf<MasterTitleId>(c.id), c.type == 4 ? "ok" : wrong);
        EXPECT_EQ(errorOf<Slug>(c.id), c.type == 5 ? "ok" : wrong);
        EXPECT_EQ(c.id, c.id);
    }
    EXPECT_EQ(AnyCatalogId(Slug("abc")).get<Slug>().unwrapUnchecked(), Slug("abc"));
    EXPECT_EQ(AnyCatalogId(OfferId("o")).get<OfferId>().unwrapUnchecked(), OfferId("o"));

    // Equal needs the same kind and the same text.
    EXPECT_NE(AnyCatalogId(OfferId("x")), AnyCatalogId(std::string("x")));
    EXPECT_NE(AnyCatalogId(Slug("x")), AnyCatalogId(Slug("y")));
    EXPECT_EQ(AnyCatalogId(Slug("x")), AnyCatalogId(Slug("x")));
    EXPECT_EQ(AnyCatalogId(), AnyCatalogId());
    EXPECT_NE(AnyCatalogId(), AnyCatalogId(std::string()));
}
