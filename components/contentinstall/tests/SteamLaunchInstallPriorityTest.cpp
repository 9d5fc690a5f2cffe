/*
 * Tests how a request coming from the Steam launcher gives one game priority, from the observed
 * actions to the launch of that game. Actions are fed in first and decide whether a single clear
 * request stands; that request's app id then picks an entitlement from a store; last, a run status
 * for the prioritized offer is reported as seen. The state is sticky, so the tests use a new
 * object for each table row and call reset where they check that a fresh start is possible.
 */
#include <vel/components/contentInstall/SteamLaunchInstallPriority.h>
#include <vel/domain/model/content/EntitlementStore.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vel::components::contentInstall {
namespace {

namespace content = vel::domain::model::content;
namespace ownership = vel::domain::model::ownership;
using vel::domain::messages::application::ExternalAction;
using vel::domain::messages::application::ExternalActionType;
using vel::domain::messages::gls::GameRunStatus;
using vel::domain::model::ExternalAppId;
using vel::domain::model::OfferId;
using vel::domain::model::SoftwareId;

// The defaults meet every condition for an eligible request: a link request, Steam as both
// platform and owner, the launcher as source, and an app id. Each test changes one part to see it
// fail.
ExternalAction steamLaunch(const std::string& appId = "480", const std::string& offer = "OFR.1") {
    ExternalAction action;
    action.type = ExternalActionType::Link2QuarnRequest;
    action.externalAppId = ExternalAppId(appId);
    action.platformType = ownership::PlatformType::Steam;
    action.requestData.requestOwner = ownership::PlatformType::Steam;
    action.requestData.requestSource = ownership::RequestSource::SteamLauncher;
    action.offerKey = {OfferId(offer), 2};
    return action;
}

TEST(SteamLaunchInstallPriority, WhichActionSequencesLeaveAnEligibleRequest) {
    ExternalAction pending = steamLaunch();
    pending.type = ExternalActionType::PendingLink2QuarnRequest;
    ExternalAction otherSource = steamLaunch();
    otherSource.requestData.requestSource = ownership::RequestSource::Itd;
    ExternalAction otherPlatform = steamLaunch();
    otherPlatform.platformType = ownership::PlatformType::Epic;
    ExternalAction notSteam = steamLaunch();
    // Changes platform and owner together so that they still agree, which leaves only the platform
    // being something other than Steam.
    notSteam.platformType = notSteam.requestData.requestOwner = ownership::PlatformType::Epic;
    ExternalAction otherType = steamLaunch();
    otherType.type = ExternalActionType::None;
    ExternalAction otherExternalType = steamLaunch();
    otherExternalType.offerKey.externalType = 3;

    // A repeat of the same request is harmless and a pending request is passed over, but a
    // differing app id, offer, external type, source or action type spoils eligibility. The order
    // does not help: a launch after a request from another source is still refused.
    struct Case {
        const char* name;
        std::vector<ExternalAction> actions;
        bool eligible;
    } cases[] = {
            {"nothing", {}, false},
            {"one launch", {steamLaunch()}, true},
            {"the same launch twice", {steamLaunch(), steamLaunch()}, true},
            {"a pending request between two equal ones", {steamLaunch(), pending, steamLaunch()}, true},
            {"a pending request alone", {pending}, false},
            {"two app ids", {steamLaunch("480"), steamLaunch("481")}, false},
            {"two offers", {steamLaunch(), steamLaunch("480", "OFR.2")}, false},
            {"two external types", {steamLaunch(), otherExternalType}, false},
            {"another source", {otherSource}, false},
            {"another source, then a launch", {otherSource, steamLaunch()}, false},
            {"a launch, then any other action", {steamLaunch(), otherType}, false},
            {"platform and owner differ", {otherPlatform}, false},
            {"not Steam", {notSteam}, false},
            {"no app id", {steamLaunch("")}, false},
    };
    for (const auto& c : cases) {
        SteamLaunchInstallPriority priority;
        for (const auto& action : c.actions) priority.observeExternalAction(action);
        EXPECT_EQ(priority.hasEligibleRequest(), c.eligible) << c.name;
    }

    // The first request stays recorded; only reset clears the demand for the full pass.
    SteamLaunchInstallPriority priority;
    priority.observeExternalAction(steamLaunch("480"));
    priority.observeExternalAction(steamLaunch("481"));
    // Conflicts are judged against the first request, 480, even though eligibility is already
    // lost.
    EXPECT_FALSE(priority.conflictsWith(steamLaunch("480")));
    EXPECT_TRUE(priority.conflictsWith(steamLaunch("481")));
    // Repeating the first request does not win eligibility back.
    priority.observeExternalAction(steamLaunch("480"));
    EXPECT_FALSE(priority.hasEligibleRequest());
    priority.reset();
    // With nothing recorded there is nothing to conflict with, so 481 may now become the first
    // request.
    EXPECT_FALSE(priority.conflictsWith(steamLaunch("481")));
    priority.observeExternalAction(steamLaunch("481"));
    EXPECT_TRUE(priority.hasEligibleRequest());

    // A request from another source (8) likewise holds until reset.
    SteamLaunchInstallPriority fromItd;
    fromItd.observeExternalAction(otherSource);
    fromItd.observeExternalAction(steamLaunch());
    EXPECT_FALSE(fromItd.hasEligibleRequest());
    fromItd.reset();
    fromItd.observeExternalAction(steamLaunch());
    EXPECT_TRUE(fromItd.hasEligibleRequest());
}

// One row of a test store, cut down to the fields that the search for an entitlement depends on.
struct Game {
    std::string offer;
    std::string software;
    std::string steamAppId;
    bool installable = true;
    std::vector<std::string> dependencies = {};
};

// Builds a store of active base games with distinct entitlement ids. Their offers are named A or B
// and not OFR.1 as in the observed launch, so a match can only come from the Steam app id.
content::EntitlementStoreRef storeOf(const std::vector<Game>& games) {
    auto store = std::make_shared<content::EntitlementStore>();
    uint64_t id = 1;
    for (const auto& game : games) {
        auto e = std::make_shared<content::Entitlement>();
        e->catalogIds.offerId = OfferId(game.offer);
        e->catalogIds.softwareId = SoftwareId(game.software);
        e->catalogDef.isBaseGame = true;
        e->catalogDef.steamAppId = game.steamAppId;
        for (const auto& d : game.dependencies) e->catalogDef.noOverrideDependentSoftwares.emplace_back(d);
        e->ostrelEntitlement.entId = id++;
        e->ostrelEntitlement.status = content::OstrelEntitlement::kStatusActive;
        e->ostrelEntitlement.externalType = 2;
        // The tag decides whether the entitlement counts as installable; with an empty one the
        // search finds the game but reports it as not installable.
        e->ostrelEntitlement.entTag = game.installable ? "ambrel_download" : "";
        e->ostrelEntitlement.offerId = e->catalogIds.offerId;
        store->addEntitlement(e);
    }
    return store;
}

// Turns either side of the result into one string, so a table can hold expected finds and expected
// error texts alike. The unchecked reads are covered by the test of isError.
std::string outcome(const vel::Result<content::EntitlementConstRef, std::string>& found) {
    if (found.isError()) return found.peekErrorUnchecked();
    return "found " + found.peekUnchecked()->catalogIds.offerId.get();
}

TEST(SteamLaunchInstallPriority, FindingTheEntitlementToReconcileFirst) {
    // Two matches are accepted as one game only if both software id and dependencies agree. So sw
    // with d1 and sw with d2 are ambiguous, while two offers of sw with the same dep resolve.
    const std::string ambiguous = "External app ID [480] maps to multiple installable games or dependencies";
    struct Case {
        const char* name;
        std::vector<Game> games;
        std::string expected;
    } cases[] = {
            {"one game", {{"A", "sw", "480"}}, "found A"},
            {"one entitlement under two offers",
             {{"A", "sw", "480", true, {"dep"}}, {"B", "sw", "480", true, {"dep"}}},
             ""},
            {"two games of one app id", {{"A", "sw1", "480"}, {"B", "sw2", "480"}}, ambiguous},
            {"other dependencies", {{"A", "sw", "480", true, {"d1"}}, {"B", "sw", "480", true, {"d2"}}}, ambiguous},
            {"another app id is no match", {{"A", "sw1", "480"}, {"B", "sw2", "4800"}}, "found A"},
            {"not installable", {{"A", "sw", "480", false}}, "Steam launch entitlement [A] is not installable"},
            {"no game",
             {{"A", "sw", "999"}},
             "Unable to resolve Steam launch entitlement: No active entitlement found for 480"},
    };
    for (const auto& c : cases) {
        SteamLaunchInstallPriority priority;
        priority.observeExternalAction(steamLaunch());
        const auto found = priority.findEntitlement(storeOf(c.games));
        // An empty expected text means that any successful result will do.
        if (c.expected.empty()) {
            // Either entitlement may be the best; what matters is that it resolves.
            EXPECT_TRUE(found.isOk()) << c.name << ": " << outcome(found);
        } else {
            EXPECT_EQ(outcome(found), c.expected) << c.name;
        }
    }

    // Two games whose app ids differ only in case are one app id.
    SteamLaunchInstallPriority priority;
    // App ids are compared without regard to case: abc matches both AbC and aBc, and as their
    // software ids differ the result is ambiguous.
    priority.observeExternalAction(steamLaunch("abc"));
    EXPECT_EQ(outcome(priority.findEntitlement(storeOf({{"A", "sw1", "AbC"}, {"B", "sw2", "aBc"}}))),
              "External app ID [abc] maps to multiple installable games or dependencies");

    const std::string none = "No eligible Steam launcher request available for prioritized reconciliation";
    EXPECT_EQ(outcome(SteamLaunchInstallPriority().findEntitlement(storeOf({{"A", "sw", "480"}}))), none);
    // A missing store gives the same error as a missing request, although the abc request is still
    // eligible here.
    EXPECT_EQ(outcome(priority.findEntitlement(nullptr)), none);
    // A second app id ends eligibility, so the search stops before it looks at the store, which
    // does hold a game for abc.
    priority.observeExternalAction(steamLaunch("def"));
    EXPECT_EQ(outcome(priority.findEntitlement(storeOf({{"A", "sw", "abc"}}))), none);
}

TEST(SteamLaunchInstallPriority, TheLaunchOfThePrioritizedOfferIsSeenOnce) {
    SteamLaunchInstallPriority priority;
    priority.observeExternalAction(steamLaunch());
    GameRunStatus status;
    status.offerKey = {OfferId("OFR.1"), 2};
    status.requestSource = ownership::RequestSource::SteamLauncher;
    // An eligible request is not enough; a launch counts only after setPrioritizedOffer.
    EXPECT_FALSE(priority.observeGameRunStatus(status));  // nothing prioritized yet

    priority.setPrioritizedOffer({OfferId("OFR.1"), 2});
    EXPECT_TRUE(priority.hasPrioritizedOffer());
    GameRunStatus otherSource = status;
    otherSource.requestSource = ownership::RequestSource::Client;
    GameRunStatus otherOffer = status;
    // Offer ids, unlike app ids, are compared with case: ofr.1 is another offer than OFR.1.
    otherOffer.offerKey.offerId = OfferId("ofr.1");
    GameRunStatus otherType = status;
    otherType.offerKey.externalType = 0;
    // Source, offer id and external type must all match. A miss must not use up the one report,
    // which the matching status below still gets.
    for (const auto& miss : {otherSource, otherOffer, otherType}) EXPECT_FALSE(priority.observeGameRunStatus(miss));
    EXPECT_FALSE(priority.launchObserved());
    EXPECT_TRUE(priority.observeGameRunStatus(status));
    EXPECT_TRUE(priority.launchObserved());
    // The same status again returns false, so a caller can act on the true result without acting
    // twice.
    EXPECT_FALSE(priority.observeGameRunStatus(status));

    priority.reset();
    EXPECT_FALSE(priority.hasPrioritizedOffer());
    EXPECT_FALSE(priority.hasEligibleRequest());
    EXPECT_FALSE(priority.launchObserved());
    // After reset the whole sequence works again, which shows that the seen mark was cleared along
    // with the offer.
    priority.observeExternalAction(steamLaunch());
    priority.setPrioritizedOffer({OfferId("OFR.1"), 2});
    EXPECT_TRUE(priority.observeGameRunStatus(status));
}

}  // namespace
}  // namespace vel::components::contentInstall
