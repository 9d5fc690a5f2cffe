#include <vel/apps/launchHelper/GameLaunchTelemetry.h>

#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vel::domain::model::AnyCatalogId;
using vel::domain::model::ownership::PlatformType;
using vel::domain::model::ownership::RequestData;
using vel::domain::model::ownership::RequestSource;

TEST(GameLaunchTelemetry, LabelsAndNamesOfSourceAndOwner) {
    struct Case {
        int32_t source;
        int32_t owner;
        std::string label;
        std::string sourceName;
        std::string ownerName;
    };
    const std::vector<Case> cases = {
            {2, 1, "rtp_launch", "RTP", "QUARN"},
            {5, 2, "client_steam", "Link2Quarn", "STEAM"},
            {5, 3, "client_epic", "Link2Quarn", "EPIC"},
            {2, 4, "rtp_launch_xboxwinapp", "RTP", "MICROSOFT"},
            {0, 2, "steam", "None", "STEAM"},
            {3, 1, "", "QuarnConnectMicrosoft", "QUARN"},
            {0, 0, "", "None", "NULL"},
            {1, 5, "client_luna", "Client", "LUNA"},
            {4, 1, "quarnlocalhostsvc", "QuarnLocalHostSvc", "QUARN"},
            {6, 0, "sdk", "GameSDK", "NULL"},
            {7, 2, "social_sdk_steam", "SocialSDK", "STEAM"},
            {8, 1, "install_through_disk", "ITD", "QUARN"},
            {9, 1, "client", "SteamLauncher", "QUARN"},
            {10, 3, "client_epic", "EgsLauncher", "EPIC"},
            {11, 4, "client_xboxwinapp", "XboxLauncher", "MICROSOFT"},
            // Values outside the tables: no label, the name "NULL".
            {99, 5, "luna", "NULL", "LUNA"},
            {-1, 6, "", "NULL", "NULL"},
            {2, 42, "rtp_launch", "RTP", "NULL"},
    };
    vel::foundation::testing::AssertRecorder asserts;  // the out-of-table names are reported
    vel::foundation::testing::RecordingServices services;
    for (const auto& c : cases) {
        RequestData data;
        data.requestSource = static_cast<RequestSource>(c.source);
        data.requestOwner = static_cast<PlatformType>(c.owner);
        EXPECT_EQ(vel::apps::titleLaunchSource(data), c.label) << c.source << " " << c.owner;
        vel::apps::sendGameLaunchStartTelemetry({AnyCatalogId(std::string("Origin.OFR.1"))}, data);
        const auto events = services.telemetry.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().getTaxonomy(), "game.launch.strt");
        EXPECT_EQ(events.back().getParams(), (nlohmann::json{{"id_list", "Origin.OFR.1"},
                                                             {"title_launch_source", c.label},
                                                             {"request_source", c.sourceName},
                                                             {"request_owner", c.ownerName}}))
                << c.source << " " << c.owner;
    }
    EXPECT_EQ(services.telemetry.events().size(), cases.size());
}

TEST(GameLaunchTelemetry, IdListKeepsOrderAndAnEmptyListStillSends) {
    vel::foundation::testing::RecordingServices services;
    RequestData data;
    data.requestSource = RequestSource::Rtp;
    data.requestOwner = PlatformType::Quarn;
    vel::apps::sendGameLaunchStartTelemetry(
            {AnyCatalogId(vel::domain::model::OfferId("OFR.2")), AnyCatalogId(std::string("untyped")),
             AnyCatalogId(vel::domain::model::Slug("the-slug"))},
            data);
    vel::apps::sendGameLaunchStartTelemetry({}, data);
    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].getParams().at("id_list"), "OFR.2,untyped,the-slug");
    EXPECT_EQ(events[1].getParams().at("id_list"), "");
    EXPECT_EQ(events[1].getParams().at("title_launch_source"), "rtp_launch");
}

}  // namespace
