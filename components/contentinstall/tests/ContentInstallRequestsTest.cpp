/*
 * Checks how install requests are refused, accepted, extended with dependencies and reported
 * through telemetry, log lines and error messages. Tests fill an entitlement store and a catalog
 * store, publish both with startWithLibrary, deliver a request and then compare the queue and the
 * events sent since a count taken beforehand. State inside the component is touched through
 * onQueue, and the queue is replaced between scenarios that share one component. Some expectations
 * depend on whether the build is configurable, because test keys have an effect just there.
 */
#include "ContentInstallHostingSupport.h"
#include "InstallQueueTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::OfferId;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::EntitlementStore;
using vel::foundation::ObjectCache;
using vel::foundation::TelemetryEvent;
using vel::foundation::utils::Singleton;

// Seconds since the epoch, at noon UTC. Adding or subtracting kDay therefore moves a printed date
// by exactly one day, which the expected texts below depend on.
constexpr uint64_t kNow = 1'798'632'000;
constexpr uint64_t kDay = 86'400;

class Catalog : public vel::domain::model::catalog::CatalogStore {
public:
    // Writes straight into the base class's map under the entry's offer id, so a second entry with
    // the same offer id replaces the first.
    void put(const vel::domain::model::catalog::CatalogEntry& entry) { mEntries[entry.catalogIds.offerId] = entry; }
};

// Installable by this client: a base game with the download tag or a paid DLC, opened a day ago.
EntitlementRef game(uint64_t id, const std::string& offer, const std::string& softwareId, bool baseGame) {
    auto made = entitlement(id, offer, softwareId, baseGame, true);
    // The two kinds are made installable by different fields: a base game by its tag, a DLC by the
    // paid flag.
    if (baseGame) {
        made->ostrelEntitlement.entTag = "ambrel_download";
    } else {
        made->catalogDef.isPDLC = true;
    }
    // The slug is built from the software id but the title from the offer id, so offer "later"
    // with software "sLater" reports slug "slug-sLater" and title "Title later".
    made->catalogIds.slug = Slug("slug-" + softwareId);
    made->catalogDef.gameTitle = "Title " + offer;
    made->catalogDef.downloadStartDate = {true, kNow - kDay};
    made->catalogDef.releaseDate = {true, kNow - kDay};
    return made;
}

// An empty offer list is allowed and gives the request that is refused as invalid. The path
// defaults to the root directory, which exists on any host, so tests that are not about volumes
// get no path warning; the volume tests overwrite it.
InstallContentRequest request(std::vector<std::string> offers, const std::string& trigger = "user") {
    InstallContentRequest made;
    for (const auto& offer : offers) made.offerIds.emplace_back(offer);
    made.trigger = trigger;
    made.installPath = "/";
    return made;
}

// Keeps the order in which the events were sent and returns copies, so the result stays valid when
// further events arrive.
std::vector<TelemetryEvent> eventsNamed(const std::vector<TelemetryEvent>& events, const std::string& taxonomy) {
    std::vector<TelemetryEvent> found;
    for (const auto& event : events) {
        if (event.getTaxonomy() == taxonomy) found.push_back(event);
    }
    return found;
}

// Holds the two stores as shared pointers from construction on, so a test can fill them before the
// component starts and hears about them.
class ContentInstallRequests : public Hosting {
protected:
    MessageProbe<content::InstallErrorOccurred> installErrors;
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>();

    // Stores in the object cache, then announced, as the content library does.
    void startWithLibrary() {
        // The component has to be running before the two announcements are delivered. addObject
        // fills in the ids, and the messages carry those ids rather than the stores themselves.
        start();
        uint64_t entitlementsId = 0, catalogId = 0, key = 0;
        Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
        // The cast makes addObject see the base type CatalogStore instead of the test's own
        // subclass, so the object is registered under the type that production code knows.
        Singleton<ObjectCache>::getMutable().addObject(
                std::shared_ptr<vel::domain::model::catalog::CatalogStore>(catalog), "allUsersGenericId", catalogId,
                key);
        deliver(content::EntitlementDataLoaded{entitlementsId});
        deliver(content::CatalogStoreAdded{catalogId});
    }
    void install(const InstallContentRequest& made) { deliver(content::InstallContentRequestMsg{made}); }
    std::vector<TelemetryEvent> events() const { return env.services.telemetry.events(); }
    // The events sent since the count was taken.
    std::vector<TelemetryEvent> eventsSince(size_t count) const {
        // The count must come from an earlier call to events() on the same history. A count larger
        // than the present number of events would put the first iterator past the end.
        auto all = events();
        return std::vector<TelemetryEvent>(all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
    }
    bool queued(const std::string& offer) {
        bool found = false;
        // The answer is written through a captured reference, so this depends on onQueue having
        // run the lambda by the time it returns.
        onQueue([&] { found = impl().mInstallQueue.findJobByOfferId(OfferId(offer)).has_value(); });
        return found;
    }
};

TEST(InstallTelemetry, FrustrationByRefusalCodeAndControlProblem) {
    // The codes fall into four levels: 2 for refusals that come from the state of the game, the
    // entitlement or its dates, 4 for clashes with the queue or an absent update, 0 for codes not
    // counted as frustrating, and 6 for the three broken requests or devices listed last.
    const std::pair<PrepareErrorCode, int32_t> codes[] = {
            {PrepareErrorCode::ExternallyManaged, 2},
            {PrepareErrorCode::WrongDiskInserted, 2},
            {PrepareErrorCode::AlreadyInstalled, 2},
            {PrepareErrorCode::GameIsRunning, 2},
            {PrepareErrorCode::InactiveEntitlement, 2},
            {PrepareErrorCode::SubscriptionExpired, 2},
            {PrepareErrorCode::DownloadStartDateInFuture, 2},
            {PrepareErrorCode::AlreadyInQueueForSameModifyType, 4},
            {PrepareErrorCode::AlreadyInQueue, 4},
            {PrepareErrorCode::CancelInProgress, 4},
            {PrepareErrorCode::NoUpdateAvailable, 4},
            {PrepareErrorCode::None, 0},
            {PrepareErrorCode::EntitlementNotFoundAfterRefreshDiffUser, 0},
            {PrepareErrorCode::ExpiredTrialOffer, 0},
            {PrepareErrorCode::SilentError, 0},
            {PrepareErrorCode::InvalidRequest, 6},
            {PrepareErrorCode::EmptySoftwareId, 6},
            {PrepareErrorCode::DeviceNotFound, 6},
    };
    for (const auto& [code, frustration] : codes) EXPECT_EQ(frustrationOf(code), frustration) << toString(code);
    // The overload for control problems uses the same scale: a refused job counts as 0, like
    // SilentError, while a missing parent counts as 6.
    EXPECT_EQ(frustrationOf(ControlProblem::AddJobFailed), 0);
    EXPECT_EQ(frustrationOf(ControlProblem::MissingParentEntitlement), 6);
}

// Runs each case twice, once as a user action and once as an automatic one. Both must produce the
// same telemetry and log line; the difference is that the automatic run sends no
// InstallErrorOccurred.
TEST_F(ContentInstallRequests, RefusalsAreReportedOnceWithTheirCodeTextAndTelemetry) {
    entitlements->addEntitlement(game(1, "base", "sBase", true));
    entitlements->addEntitlement(game(2, "dlc", "sDlc", false));
    auto steam = game(3, "steam", "sSteam", true);
    // Apart from its ids and title, this value is all that sets the offer apart from the ordinary
    // base game, so the externally managed refusal hangs on it.
    steam->ostrelEntitlement.externalType = 2;
    entitlements->addEntitlement(steam);
    auto later = game(4, "later", "sLater", true);
    later->catalogDef.downloadStartDate = {true, kNow + kDay};
    entitlements->addEntitlement(later);
    auto laterDlc = game(5, "laterDlc", "sLaterDlc", false);
    // Opens a day after "later" does. When both are requested the report still names "later", the
    // base game that comes first in the request.
    laterDlc->catalogDef.downloadStartDate = {true, kNow + 2 * kDay};
    entitlements->addEntitlement(laterDlc);
    // This offer has a catalog entry but no entitlement. Its software id is filled in, yet the
    // expected code is EmptySoftwareId, so the refusal follows from isPULC, which is also what the
    // text reports as true.
    vel::domain::model::catalog::CatalogEntry pulc;
    pulc.catalogIds.offerId = OfferId("pulc");
    pulc.catalogIds.softwareId = SoftwareId("sPulc");
    pulc.catalogIds.slug = Slug("slug-pulc");
    pulc.catalogDef.isPULC = true;
    catalog->put(pulc);
    startWithLibrary();

    // The start date is kNow plus one day and the release date kNow minus one day, hence the two
    // days between them in the text.
    const std::string laterText =
            "Download date starts in the future for offerId=[later] gameTitle=[Title later] startDate=[2026-12-31] "
            "releaseDate=[2026-12-29]";
    // The fields from code to text describe the reported error, those from event to frustration
    // its telemetry. They are separate because a SilentError is sent as a control warning with its
    // own estr. An empty "before" means no extra set-up.
    struct Case {
        const char* name;
        InstallContentRequest request;
        PrepareErrorCode code;
        std::string offerId;  // of the report
        std::string slug;
        std::string text;
        const char* event;  // the refusal's telemetry
        std::string estr;
        int32_t frustration;
        std::function<void()> before;
    };
    // In "the base game opens later" the DLC itself is already open, but the closed base game
    // refuses the whole request. The externally managed case expects an empty slug although its
    // entitlement has one. The last case queues "base" in advance, so the single job of the
    // request is turned down, which gives 1/1 in the text.
    const Case cases[] = {
            {"no offers",
             request({}),
             PrepareErrorCode::InvalidRequest,
             "",
             "",
             "install content request must specify an offer id",
             "title.install.rejected",
             "InvalidRequest",
             6,
             {}},
            {"an ingame unlock",
             request({"pulc"}),
             PrepareErrorCode::EmptySoftwareId,
             "pulc",
             "slug-pulc",
             "Attempted to install something without a softwareId or is it an ingame unlock=[true]",
             "title.install.rejected",
             "EmptySoftwareId",
             6,
             {}},
            {"externally managed",
             request({"steam"}),
             PrepareErrorCode::ExternallyManaged,
             "steam",
             "",
             "install content request includes externally managed offer",
             "title.install.rejected",
             "ExternallyManaged",
             2,
             {}},
            {"every offer opens later",
             request({"later", "laterDlc"}),
             PrepareErrorCode::DownloadStartDateInFuture,
             "later",
             "slug-sLater",
             laterText,
             "title.install.rejected",
             "DownloadStartDateInFuture",
             2,
             {}},
            {"the base game opens later",
             request({"later", "dlc"}),
             PrepareErrorCode::DownloadStartDateInFuture,
             "later",
             "slug-sLater",
             laterText,
             "title.install.rejected",
             "DownloadStartDateInFuture",
             2,
             {}},
            {"every job refused", request({"base"}), PrepareErrorCode::SilentError, "base", "",
             "failed to add 1/1 install jobs, errors: [[{\"emsg\":\"job already exists, "
             "offerId=[base]\",\"offerId\":\"base\"}]]",
             "title.control.warning", "AddJobFailed", 0,
             [&] { onQueue([&] { impl().mInstallQueue.addJob(test::job("base")); }); }},
    };
    for (const bool automatic : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (automatic ? ", automatic" : ""));
            // The queue is emptied before the case's own set-up runs. In the other order the job
            // placed by the last case would be lost, and without the reset that job would still be
            // there in the next round.
            onQueue([&] { impl().mInstallQueue = InstallQueue(); });
            if (c.before) c.before();
            InstallContentRequest made = c.request;
            made.trigger = automatic ? "bgs_automatic" : "user";
            // Both counts are taken after the set-up and right before the request, so anything the
            // set-up sends is left out. The log is cleared at the same point, which lets the
            // checks below demand exactly one line.
            const size_t eventsBefore = events().size();
            const size_t errorsBefore = installErrors.count();
            env.services.logger.clear();
            install(made);

            const auto sent = eventsSince(eventsBefore);
            // An assertion rather than an expectation, because the next lines index the first two
            // events. These are sent even for a request that is then refused.
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(sent[0].getTaxonomy(), "title.install.requested");
            EXPECT_EQ(sent[1].getTaxonomy(), "game_download");
            const auto refusals = eventsNamed(sent, c.event);
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(refusals.front().getParams()["estr"], c.estr);
            EXPECT_EQ(refusals.front().getParams()["emsg"], c.text);
            // The control warning is not checked for frustration or trigger parameters; for that
            // case the level is compared through the code itself, where SilentError gives 0.
            if (std::string(c.event) == "title.install.rejected") {
                EXPECT_EQ(refusals.front().getParams()["frustration"], c.frustration);
                EXPECT_EQ(refusals.front().getParams()["trigger"], made.trigger);
            } else {
                EXPECT_EQ(frustrationOf(c.code), c.frustration);
            }
            // Built from the expected values, then turned into text by the same toString as the
            // component's report. One object thus serves both the log line and the errorDetail of
            // the message.
            const PrepareFlowError reported{c.offerId, c.slug, made.trigger, c.code, c.text};
            EXPECT_EQ(env.linesOf("Prepare flow failed, error=[" + toString(reported) + "]").size(), 1u);
            if (automatic) {
                // The failure is still logged and counted in telemetry; what an automatic action
                // suppresses is the message, and a log line says so.
                EXPECT_EQ(installErrors.count(), errorsBefore);
                EXPECT_EQ(env.linesOf("Do not report a prepare flow error for an automatic action").size(), 1u);
            } else {
                ASSERT_EQ(installErrors.count(), errorsBefore + 1);
                const auto occurred = installErrors.seen().back();
                EXPECT_EQ(occurred.offerId, c.offerId);
                EXPECT_EQ(occurred.slug, c.slug);
                EXPECT_EQ(occurred.errorCategory, 0);
                // The code travels as a single byte, so the enum value is narrowed the same way
                // before it is compared.
                EXPECT_EQ(occurred.errorCode, static_cast<uint8_t>(c.code));
                EXPECT_EQ(occurred.errorDetail, toString(reported));
                EXPECT_EQ(occurred.errorData, content::ModifyContentErrorData{});
            }
            onQueue([&] {
                // In the SilentError case the job added during set-up is still queued, so an empty
                // queue can be demanded just for the other codes.
                if (c.code != PrepareErrorCode::SilentError) {
                    EXPECT_TRUE(impl().mInstallQueue.mGroups.empty());
                }
            });
        }
    }
}

// Several requests share one component, with a new queue before each later one, so that a job left
// from an earlier request can't cause a refusal or make queued() true by accident.
TEST_F(ContentInstallRequests, AcceptedRequestsQueueTheirOffersWithTheirWarnings) {
    entitlements->addEntitlement(game(1, "base", "sBase", true));
    // Has no parent entitlement, whereas "child" below names "base". The warning must therefore
    // list [orphan] alone.
    auto orphan = game(2, "orphan", "sOrphan", false);
    entitlements->addEntitlement(orphan);
    auto child = game(3, "child", "sChild", false);
    child->parentEntitlements = {OfferId("base")};
    entitlements->addEntitlement(child);
    entitlements->addEntitlement(game(4, "other", "sOther", true));
    auto permitted = game(5, "permitted", "sPermitted", true);
    // The start date lies a day ahead, just as for the refused offer in the previous test. The
    // permission value is what lets this one through.
    permitted->ostrelEntitlement.permission = 2;
    permitted->catalogDef.downloadStartDate = {true, kNow + kDay};
    entitlements->addEntitlement(permitted);
    startWithLibrary();

    size_t before = events().size();
    install(request({"base", "orphan", "child"}));
    // The missing parent is reported as a control error, but it does not hold the DLC back: all
    // three offers are queued.
    EXPECT_TRUE(queued("base") && queued("orphan") && queued("child"));
    auto controlErrors = eventsNamed(eventsSince(before), "title.control.error");
    ASSERT_EQ(controlErrors.size(), 1u);
    EXPECT_EQ(controlErrors.front().getParams()["estr"], "MissingParentEntitlement");
    EXPECT_EQ(controlErrors.front().getParams()["emsg"],
              "install content request includes DLCs [orphan] missing the parent base game offer [base]");
    EXPECT_EQ(controlErrors.front().getParams()["frustration"], 6);

    onQueue([&] { impl().mInstallQueue = InstallQueue(); });
    install(request({"base", "other"}));
    EXPECT_TRUE(queued("base") && queued("other"));
    // The first base game of the request serves as the reference. The second is mentioned in the
    // log because it isn't a child of the first, and it is queued all the same.
    EXPECT_EQ(env.linesOf("Install request contains multiple pieces base software [other] is not a child of [base]")
                      .size(),
              1u);

    // Entitlements may arrive later: an offer without one yet is queued.
    onQueue([&] { impl().mInstallQueue = InstallQueue(); });
    install(request({"unknown"}));
    EXPECT_TRUE(queued("unknown"));

    // The date only matters without a permission to download early.
    onQueue([&] { impl().mInstallQueue = InstallQueue(); });
    install(request({"permitted"}));
    EXPECT_TRUE(queued("permitted"));

    // A DLC held back by its test key leaves only itself out.
    onQueue([&] { impl().mInstallQueue = InstallQueue(); });
    // The entitlement of "child" has already opened; the key alone makes it count as not yet open,
    // and it has that effect in configurable builds only.
    env.config.set("qa.child.downloadStartDateInFuture", "1");
    before = events().size();
    install(request({"base", "child"}));
    EXPECT_TRUE(queued("base"));
    // Both build kinds are covered: a configurable build leaves the DLC out and sends one install
    // error, any other ignores the key, queues the DLC and sends none.
    EXPECT_EQ(queued("child"), !vel::isConfigurableBuild);
    const auto flowErrors = eventsNamed(eventsSince(before), "title.install.error");
    EXPECT_EQ(flowErrors.size(), vel::isConfigurableBuild ? 1u : 0u);
    if (!flowErrors.empty()) {
        // The text prints the entitlement's real start date, which is in the past, because the key
        // changes the decision and not the stored date.
        EXPECT_EQ(flowErrors.front().getParams()["emsg"],
                  "Download date starts in the future for offerId=[child] gameTitle=[Title child] "
                  "startDate=[2026-12-29] releaseDate=[2026-12-29]");
        // Here the code name carries a prefix, unlike in the rejected event, because the request
        // as a whole goes on and one offer is reported.
        EXPECT_EQ(flowErrors.front().getParams()["estr"], "Prepare Error - DownloadStartDateInFuture");
    }
}

TEST_F(ContentInstallRequests, MissingDependenciesAreAppendedOnceAndACycleEndsWithOneWarning) {
    auto base = game(1, "base", "sBase", true);
    // Three dependencies, of which one is already queued and one already installed. That leaves
    // sRuntime as the only one to append.
    base->catalogDef.noOverrideDependentSoftwares = {SoftwareId("sRuntime"), SoftwareId("sQueued"),
                                                     SoftwareId("sInstalled")};
    entitlements->addEntitlement(base);
    entitlements->addEntitlement(game(2, "runtime", "sRuntime", true));
    entitlements->addEntitlement(game(3, "queuedDep", "sQueued", true));
    entitlements->addEntitlement(game(4, "installedDep", "sInstalled", true));
    entitlements->addEntitlement(game(5, "a", "sA", true));
    entitlements->addEntitlement(game(6, "b", "sB", true));
    startWithLibrary();
    onQueue([&] {
        // The job must carry the software id as well as the offer id, since dependencies are
        // listed by software id.
        impl().mInstallQueue.addJob(test::job("queuedDep", "sQueued", true));
        auto installed = std::make_shared<vel::domain::model::content::ContentInstallInfo>();
        installed->softwareId = SoftwareId("sInstalled");
        installed->detailedState.installStatus = vel::domain::model::content::ContentInstallStatus::Installed;
        impl().mInstallStore->updateInfo(installed->softwareId, installed);
    });

    std::vector<std::string> found;
    onQueue([&] {
        // Called directly on the queue to see the list itself; the request delivered afterwards
        // shows that the same offer ends up queued next to "base".
        for (const auto& e : impl().collectMissingDependencies(request({"base"}), false)) {
            found.push_back(e->catalogIds.offerId.get());
        }
    });
    EXPECT_EQ(found, std::vector<std::string>{"runtime"});
    install(request({"base"}));
    EXPECT_TRUE(queued("base") && queued("runtime"));
    EXPECT_FALSE(queued("installedDep"));

    // Each of the two games now depends on the other: "a" needs sB and "b" needs sA. The walk has
    // to stop when it gets back to where it began.
    env.config.set("qa.a.dependentSoftwareIds", "sB");
    env.config.set("qa.b.dependentSoftwareIds", "sA");
    env.services.logger.clear();
    found.clear();
    onQueue([&] {
        for (const auto& e : impl().collectMissingDependencies(request({"a"}), false)) {
            found.push_back(e->catalogIds.offerId.get());
        }
    });
    size_t warnings = 0;
    for (const auto& line : env.services.logger.lines()) {
        // Adds one for a line that has WARN severity and begins with the given words; rfind with
        // position 0 can match just at the start of the message.
        warnings += line.severity == vel::LogSeverity::WARN && line.message.rfind("Dependency cycle", 0) == 0;
    }
    EXPECT_EQ(warnings, vel::isConfigurableBuild ? 1u : 0u);
    // "b" is appended once, and "a" is not returned because it is already in the request. In a
    // build that ignores the keys neither game has a dependency, so there is no warning and
    // nothing is found.
    EXPECT_EQ(found, vel::isConfigurableBuild ? std::vector<std::string>{"b"} : std::vector<std::string>{});
}

// The unusable path leads to a log line and a warning event with DeviceNotFound, not to a refusal.
// The job is queued with no volume information, so code that reads volumeInfo has to allow for its
// absence.
TEST_F(ContentInstallRequests, AnEmptyInstallPathQueuesWithoutAVolume) {
    entitlements->addEntitlement(game(1, "base", "sBase", true));
    startWithLibrary();
    auto made = request({"base"});
    made.installPath.clear();
    const size_t before = events().size();
    install(made);
    EXPECT_EQ(env.linesOf("Failed to get device info for the install request to path[]. Error: Could not get parent "
                          "path for: []")
                      .size(),
              1u);
    const auto warnings = eventsNamed(eventsSince(before), "title.install.warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.front().getParams()["estr"], "DeviceNotFound");
    onQueue([&] {
        const auto job = impl().mInstallQueue.findJobByOfferId(OfferId("base"));
        ASSERT_TRUE(job);
        EXPECT_FALSE(job->volumeInfo);
    });
}

// Runs in two passes. The outer pass checks for root, findmnt and a working unshare, then starts
// the test again in a mount namespace of its own and returns; the inner pass finds InRerun true
// and does the actual work.
TEST_F(ContentInstallRequests, ATmpfsInstallPathGivesTheJobItsMount) {
    if (!Quarn::Test::InRerun()) {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        QUARN_REQUIRE_TOOL("findmnt");
        const auto probe = Quarn::Test::RunCommand({"unshare", "-m", "true"});
        if (!probe.ok()) GTEST_SKIP() << "unshare -m refused: " << probe.err;
        // With private propagation the tmpfs mounted below stays inside the new namespace and
        // doesn't appear in the host's mount table.
        QUARN_RERUN_THROUGH({"unshare", "-m", "--propagation", "private"});
        return;
    }
    const std::string point = env.root / "volume";
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    ASSERT_EQ(::mount("quarn-test", point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    // The install path is a directory below the mount point, so the component has to find the
    // mount that contains the path and can't just return the path itself.
    const std::string path = point + "/Games";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // findmnt gives an independent answer to compare with. Its output ends in a newline, which is
    // why one is added to devicePath in the comparison.
    const auto named = Quarn::Test::RunCommand({"findmnt", "-no", "TARGET", "--target", path});
    ASSERT_TRUE(named.ok()) << named.err;

    entitlements->addEntitlement(game(1, "base", "sBase", true));
    startWithLibrary();
    auto made = request({"base"});
    made.installPath = path;
    install(made);
    onQueue([&] {
        const auto job = impl().mInstallQueue.findJobByOfferId(OfferId("base"));
        ASSERT_TRUE(job);
        ASSERT_TRUE(job->volumeInfo);
        EXPECT_EQ(job->volumeInfo->devicePath + "\n", named.out);
    });
    // The component goes first, because an unmount without flags fails with EBUSY while something
    // still uses the file system.
    destroy();
    EXPECT_EQ(::umount2(point.c_str(), 0), 0) << std::strerror(errno);
}

// Covers reporting when the queue holds no matching job, then when it does, and last two request
// types that have no install job behind them.
TEST_F(ContentInstallRequests, TelemetryLookUpsAndControlReportsWithoutAJob) {
    entitlements->addEntitlement(game(1, "base", "sBase", true));
    startWithLibrary();
    onQueue([&] {
        // "base" has an entitlement but was never queued, so an entitlement alone is not enough
        // for the parameters. Both overloads return an error instead of partial values.
        auto byOffer = impl().getTelemetryParams(OfferId("base"));
        ASSERT_TRUE(byOffer.isError());
        EXPECT_EQ(byOffer.peekErrorUnchecked(), "Missing InstallJob for offerid[base]");
        auto bySoftware = impl().getTelemetryParams(SoftwareId("sNone"));
        ASSERT_TRUE(bySoftware.isError());
        EXPECT_EQ(bySoftware.peekErrorUnchecked(), "Missing InstallJobInfo for softwareId[sNone]");
    });

    size_t before = events().size();
    env.services.logger.clear();
    {
        vel::foundation::testing::AssertRecorder asserts;
        onQueue([&] { impl().sendTelemetryOnControlError(ControlProblem::MissingJob, "no job", SoftwareId("sNone")); });
        // An unknown but non-empty software id is an ordinary failure, so it must not trigger an
        // assertion; the empty id further down does.
        EXPECT_EQ(asserts.reports().size(), 0u);
    }
    auto sent = eventsSince(before);
    // The failed look-up is reported first as a warning of its own, then the control error follows
    // without the software attributes. A failure to gather details must not swallow the error
    // being reported.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].getTaxonomy(), "title.control.warning");
    EXPECT_EQ(sent[0].getParams()["estr"], "GatheringInfoFailed");
    EXPECT_EQ(sent[1].getTaxonomy(), "title.control.error");
    EXPECT_EQ(sent[1].getParams()["estr"], "MissingJob");
    EXPECT_FALSE(sent[1].getParams().contains("software_id"));
    EXPECT_EQ(env.linesOf("Failed to get telemetry parameters, softwareId=[sNone], error=[Missing InstallJobInfo for "
                          "softwareId[sNone]]")
                      .size(),
              1u);
    EXPECT_EQ(errorLines(), 2u);  // that line and the control error's own

    before = events().size();
    {
        vel::foundation::testing::AssertRecorder asserts;
        onQueue([&] { impl().sendTelemetryOnControlError(ControlProblem::EmptySoftwareId, "empty", SoftwareId("")); });
        // The recorder catches the assertion so that the test can count it. The control error is
        // still sent once, even with an invalid id.
        EXPECT_EQ(asserts.count("Invalid softwareId"), 1u);
    }
    EXPECT_EQ(eventsNamed(eventsSince(before), "title.control.error").size(), 1u);

    // With a job the install attributes come along.
    onQueue([&] { impl().mInstallQueue.addJob(test::job("base", "sBase", true)); });
    // Counted after the job is added, so that the one event expected below is the control error
    // and no GatheringInfoFailed warning comes before it.
    before = events().size();
    onQueue([&] { impl().sendTelemetryOnControlError(ControlProblem::MissingJob, "again", OfferId("base")); });
    sent = eventsSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getParams()["offer_id"], "base");
    EXPECT_EQ(sent[0].getParams()["install_id"], "id-base");

    before = events().size();
    onQueue([&] {
        // A default request has no offer or versions. The rejected event must still contain those
        // parameters as empty strings, and the request type decides the "update" part of its name.
        impl().sendTelemetryOnRequestError(vel::domain::model::UpdateContentRequest{}, PrepareErrorCode::NetworkError,
                                           "offline");
    });
    sent = eventsSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getTaxonomy(), "title.update.rejected");
    EXPECT_EQ(sent[0].getParams()["offer_id"], "");
    EXPECT_EQ(sent[0].getParams()["content_version"], "");
    EXPECT_EQ(sent[0].getParams()["original_version"], "");
    {
        vel::foundation::testing::AssertRecorder asserts;
        before = events().size();
        onQueue([&] {
            // This request type has no rejected event, so the call asserts and sends nothing; the
            // unchanged event count proves the second half.
            impl().sendTelemetryOnRequestError(vel::domain::model::InstallQueueRequest{}, PrepareErrorCode::None, "");
        });
        EXPECT_EQ(asserts.count("invalid request, telemetry not sent"), 1u);
        EXPECT_EQ(events().size(), before);
    }
}

// First checks the conversion to JSON by itself, then a request where some jobs are refused and
// others accepted.
TEST_F(ContentInstallRequests, QueueErrorsAsJsonAndTheWarningOfAPartlyRefusedRequest) {
    std::vector<InstallQueue::AddResult> results;
    results.push_back(vel::makeError(InstallQueue::QueueErrorInfo{"job already exists, offerId=[A]", OfferId("A")}));
    // A successful result between two errors: three results go in, and the array has two entries
    // in their original order.
    results.push_back(vel::makeOk(vel::domain::model::Uuid("b")));
    results.push_back(vel::makeError(InstallQueue::QueueErrorInfo{"job already exists, offerId=[C]", OfferId("C")}));
    EXPECT_EQ(queueErrorsToJson(results).dump(), R"([{"emsg":"job already exists, offerId=[A]","offerId":"A"},)"
                                                 R"({"emsg":"job already exists, offerId=[C]","offerId":"C"}])");

    entitlements->addEntitlement(game(1, "A", "sA", true));
    entitlements->addEntitlement(game(2, "B", "sB", true));
    entitlements->addEntitlement(game(3, "C", "sC", true));
    startWithLibrary();
    onQueue([&] {
        // A and C are queued in advance, so of the three jobs requested two are refused and B goes
        // in, which gives the "2/3" in the warning.
        impl().mInstallQueue.addJob(test::job("A"));
        impl().mInstallQueue.addJob(test::job("C"));
    });
    const size_t before = events().size();
    const size_t errorsBefore = installErrors.count();
    install(request({"A", "B", "C"}));
    EXPECT_TRUE(queued("B"));
    const auto warnings = eventsNamed(eventsSince(before), "title.control.warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.front().getParams()["estr"], "AddJobFailed");
    // Just the start of the text is compared; the list of errors after the bracket has the format
    // checked above.
    EXPECT_EQ(warnings.front().getParams()["emsg"].get<std::string>().rfind("failed to add 2/3 install jobs, errors: [",
                                                                            0),
              0u);
    // No error message reaches the user, because part of the request succeeded. When every job is
    // refused, as in the 1/1 case of the refusal test, a user request does get one.
    EXPECT_EQ(installErrors.count(), errorsBefore);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
