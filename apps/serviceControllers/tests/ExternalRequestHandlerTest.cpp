// The external request queue: what each action type and source makes of the queue's tests, the
// announcement or hold, the preserved request, the edition-migration rule and the pop.

#include <vel/apps/protocol/PreservedLaunchRequest.h>
#include <vel/apps/serviceControllers/ExternalRequestHandler.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/settings/Mode.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::apps::ExternalRequestHandler;
using vel::apps::PreserveLaunchRequestOwner;
using vel::domain::messages::application::ExternalAction;
using vel::domain::messages::application::ExternalActionType;
using vel::domain::model::ownership::PlatformType;
using vel::domain::model::ownership::RequestSource;
using vel::foundation::utils::Singleton;
namespace update = vel::domain::messages::update;

// Builds the smallest action the tests need; fields not set here keep the defaults of
// ExternalAction. Platform defaults to Quarn and source to None, so a test that names neither
// varies the type alone.
ExternalAction action(ExternalActionType type, RequestSource source = RequestSource::None,
                      PlatformType platform = PlatformType::Quarn) {
    ExternalAction a;
    a.type = type;
    a.requestData.requestSource = source;
    a.platformType = platform;
    a.externalAppId = vel::domain::model::ExternalAppId("570");
    return a;
}

// The handler under test is wired to the test's own variables. As a member it is constructed
// before SetUp creates the ConfigSystem and destroyed after TearDown has removed it, so its
// constructor and destructor run without that singleton. Tests change info or checkCompleted and
// then call the handler.
class ExternalRequestQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // Redirects the application support directory into this test's temporary directory before
        // any request is pushed, so that a preserved request can't leak between tests through a
        // shared location.
        vel::PlatformUtils::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::ApplicationSupport, mData}});
        Singleton<vel::config::ConfigSystem>::create();
        // Sets the mode explicitly for each test, since some tests switch to Tamber mode and that
        // changes what a push does.
        vel::services::settings::setNormalMode();
        // Both callbacks read the members when called, not now, so assigning info or
        // checkCompleted later in a test takes effect at the handler's next question.
        handler.doGetUpdateInfo = [this] { return info; };
        handler.doHasAnUpdateCheckCompleted = [this] { return checkCompleted; };
        // The three listeners write to one vector, so a single comparison checks which events
        // fired, how often, in what order and with which start flag.
        handler.actionRequestAvailableEvent.addListener(
                {[this](bool startClient) { events.push_back(startClient ? "available:true" : "available:false"); },
                 vel::foundation::Event<bool>::nextId(),
                 {}});
        // Stands for a required update. A push held because no check has completed raises none of
        // the three events and leaves the vector empty.
        handler.updateRequiredEvent.addListener(
                {[this] { events.push_back("held"); }, vel::foundation::Event<>::nextId(), {}});
        handler.tamberMigrationEvent.addListener(
                {[this] { events.push_back("migration"); }, vel::foundation::Event<>::nextId(), {}});
    }
    void TearDown() override {
        // The file goes first, while the path override still stands; the override is cleared last.
        vel::apps::tryDeleteLaunchRequestFile(true);
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::PlatformUtils::setSpecialPathOverrides({});
    }

    // Sets just the two fields that the tests vary: how pressing the update is, and where the
    // information came from.
    static update::UpdateInfo updateInfo(update::State state, update::UpdateInfoSource source) {
        update::UpdateInfo i;
        i.state = state;
        i.source = source;
        return i;
    }
    // Asks for a valid record belonging to this owner, which is stricter than the file existing: a
    // record that is too old, or saved for another owner, gives false while the file may still be
    // there.
    bool preserved(PreserveLaunchRequestOwner owner) const {
        return vel::apps::getPreservedLaunchRequestData(owner).has_value();
    }
    // Counts lines whose severity and whole text both match; each comparison adds 0 or 1.
    // Comparing the result with 1u therefore also catches a line logged twice.
    size_t logged(LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }

    Quarn::Test::TempDir root;
    // Initialized from root, so it must stay declared after it.
    std::string mData = root / "data";
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    update::UpdateInfo info = updateInfo(update::State::None, update::UpdateInfoSource::Network);
    bool checkCompleted = true;
    std::vector<std::string> events;
    // Declared last, so it is destroyed first, while the variables its callbacks and listeners
    // refer to still exist.
    ExternalRequestHandler handler;
};

// One action of each type, alone in the queue, with a completed check and no update: the silent
// and pending tests, whether it is preserved while no check has completed, and the start flag.
TEST_F(ExternalRequestQueue, EachTypeAgainstTheQueueTests) {
    // The type is a plain number, cast in the loop, so the table covers the values 0 to 17 without
    // naming them. The flags are the answers expected while the action is the queue's sole entry.
    struct Row {
        int type;
        bool silent;
        bool pending;
        bool preservable;
    };
    // The three answers are independent. Type 12 asks for a silent start and counts as pending but
    // is not preserved; type 1 is pending and preserved but not silent; types 0, 13, 14 and 17
    // give false for all three.
    const std::vector<Row> rows = {
            {0, false, false, false}, {1, false, true, true},    {2, false, true, true},    {3, true, true, true},
            {4, false, true, true},   {5, false, true, true},    {6, false, true, true},    {7, false, true, true},
            {8, false, true, true},   {9, false, true, true},    {10, false, true, true},   {11, true, true, true},
            {12, true, true, false},  {13, false, false, false}, {14, false, false, false}, {15, true, true, true},
            {16, false, true, true},  {17, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        const auto type = static_cast<ExternalActionType>(row.type);
        // A new handler for each row keeps the queue at one action; with a shared one, an earlier
        // silent or pending type would decide the answer for later rows.
        ExternalRequestHandler probe;
        probe.doGetUpdateInfo = [this] { return info; };
        probe.doHasAnUpdateCheckCompleted = [] { return false; };
        bool startClient = false;
        probe.actionRequestAvailableEvent.addListener(
                {[&](bool start) { startClient = start; }, vel::foundation::Event<bool>::nextId(), {}});

        // The check counts as not completed here, so the push holds the action and writes the file
        // if the type may be preserved. The announcement is tested further down.
        probe.handlePushRequest(action(type));
        EXPECT_EQ(probe.requiresSilentClientStart(), row.silent);
        EXPECT_FALSE(probe.hasSteamLauncherRequest());
        EXPECT_EQ(preserved(PreserveLaunchRequestOwner::Generic), row.preservable);
        // Held until a check completes: the preserved request alone counts as pending then.
        vel::apps::tryDeleteLaunchRequestFile(true);
        // With the file deleted, a true answer has to come from the action in the queue.
        EXPECT_EQ(probe.hasPendingExternalAction(), row.pending);

        // Completing the check announces nothing by itself; the explicit call after it does. The
        // action isn't pushed again, so this also shows that a held action stayed queued.
        probe.doHasAnUpdateCheckCompleted = [] { return true; };
        probe.trySendActionRequestAvailable();
        EXPECT_EQ(startClient, type != ExternalActionType::ClientLaunchMigration);
    }
    // A pending account link is preserved only when it asks for it.
    checkCompleted = false;
    // Uses the fixture's handler, whose check was just marked as not completed. The loop deleted
    // its files, so a record found now comes from this push.
    auto link = action(ExternalActionType::PendingLink2QuarnRequest);
    link.requiresPreservation = true;
    handler.handlePushRequest(link);
    EXPECT_TRUE(preserved(PreserveLaunchRequestOwner::Generic));
}

TEST_F(ExternalRequestQueue, OnlyTheSteamLauncherSourceAsksForTamberMode) {
    // Runs through the source values 0 to 11 with the same StoreOpen action, so a differing answer
    // can come from the source alone. Value 9 is the one expected to give true.
    for (int source = 0; source <= 11; ++source) {
        SCOPED_TRACE(source);
        ExternalRequestHandler probe;
        probe.doGetUpdateInfo = [this] { return info; };
        probe.doHasAnUpdateCheckCompleted = [] { return true; };
        probe.handlePushRequest(action(ExternalActionType::StoreOpen, static_cast<RequestSource>(source)));
        EXPECT_EQ(probe.hasSteamLauncherRequest(), source == 9);
        EXPECT_FALSE(probe.requiresSilentClientStart());
    }
}

// The flag outlives the queue: after the pop nothing is queued, yet both answers stay true.
// StoreOpen by itself doesn't ask for a silent start, so that answer comes from the flag as well.
TEST_F(ExternalRequestQueue, GameLaunchPendingStaysForTheProcess) {
    EXPECT_FALSE(handler.hasPendingExternalAction());
    handler.setGameLaunchPending();
    handler.handlePushRequest(action(ExternalActionType::StoreOpen));
    handler.handlePopRequest();
    EXPECT_TRUE(handler.hasPendingExternalAction());
    EXPECT_TRUE(handler.requiresSilentClientStart());
}

TEST_F(ExternalRequestQueue, AnnouncedOrHeldByTheUpdateInformation) {
    // One combination of update information and check result, with the exact events and the log
    // line expected from a push. An empty event list means the action was held silently.
    struct Row {
        update::State state;
        update::UpdateInfoSource source;
        bool checkCompleted;
        std::vector<std::string> events;
        std::string line;
    };
    // The source is weighed before the state and the check: Blocking from Cache is held, while
    // Blocking from Disabled is announced even though no check has completed. Available doesn't
    // hold an action; Required and Blocking do.
    const std::vector<Row> rows = {
            {update::State::None,
             update::UpdateInfoSource::Network,
             true,
             {"available:true"},
             "Send external action notification, start-client:[true]"},
            {update::State::Available,
             update::UpdateInfoSource::Cache,
             true,
             {"available:true"},
             "Send external action notification, start-client:[true]"},
            {update::State::None,
             update::UpdateInfoSource::Network,
             false,
             {},
             "Hold external action notification, reason: [update check not completed]"},
            {update::State::Required,
             update::UpdateInfoSource::Network,
             true,
             {"held"},
             "Hold external action notification, reason: [update required]"},
            {update::State::Blocking,
             update::UpdateInfoSource::Cache,
             true,
             {"held"},
             "Hold external action notification, reason: [update required]"},
            // Updates off or no information: announced whatever else holds.
            {update::State::Blocking,
             update::UpdateInfoSource::Disabled,
             false,
             {"available:true"},
             "Send external action notification, start-client:[true]"},
            {update::State::Required,
             update::UpdateInfoSource::Offline,
             false,
             {"available:true"},
             "Send external action notification, start-client:[true]"},
    };
    // The rows share the fixture's handler and nothing is popped between them, so the queue grows
    // by one GameInstall per row. The expectations still hold because each push makes its own
    // decision and logs it once.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        info = updateInfo(row.state, row.source);
        checkCompleted = row.checkCompleted;
        // Events and log lines are cleared before the push, so the counts of one below belong to
        // this row.
        events.clear();
        services.logger.clear();
        handler.handlePushRequest(action(ExternalActionType::GameInstall));
        EXPECT_EQ(events, row.events);
        EXPECT_EQ(logged(LogSeverity::DEBUG, row.line), 1u);
        EXPECT_EQ(logged(LogSeverity::DEBUG, "Push external action, type: [GameInstall]"), 1u);
        // A required update preserves the action for after it.
        EXPECT_EQ(preserved(PreserveLaunchRequestOwner::Generic),
                  !row.checkCompleted || static_cast<int>(row.state) >= 4);
        // Without this, a file kept by one row would satisfy or spoil the next row's check.
        // Preservation doesn't follow the announcement: the Disabled and Offline rows are
        // announced, yet expected to leave a record because their check has not completed.
        vel::apps::tryDeleteLaunchRequestFile(true);
    }
    // An empty queue announces nothing.
    handler.handlePopRequest();
    // The pop above emptied the queue. The settings that follow would let an action be announced,
    // so the silence can only come from there being none.
    events.clear();
    checkCompleted = true;
    info = updateInfo(update::State::None, update::UpdateInfoSource::Network);
    handler.trySendActionRequestAvailable();
    EXPECT_TRUE(events.empty());
    // Only migrations queued: announced without a client start.
    handler.handlePushRequest(action(ExternalActionType::ClientLaunchMigration));
    // The flag is false because the migration is alone in the queue; the same settings gave true
    // for GameInstall in the first row.
    EXPECT_EQ(events, std::vector<std::string>{"available:false"});
}

TEST_F(ExternalRequestQueue, TamberModeMigratesWhatIsNotFromSteam) {
    vel::services::settings::setTamberMode();

    // The platform decides here: Epic in Tamber mode raises the migration event in place of an
    // announcement, and the action is saved for the migration instead of being queued.
    handler.handlePushRequest(action(ExternalActionType::StoreOpen, RequestSource::Client, PlatformType::Epic));
    EXPECT_EQ(events, std::vector<std::string>{"migration"});
    EXPECT_EQ(logged(LogSeverity::INFO,
                     "Tamber migration is needed for action [StoreOpen] on platform [EPIC], because tamber mode is "
                     "enabled and platform is not Steam."),
              1u);
    EXPECT_TRUE(preserved(PreserveLaunchRequestOwner::TamberMigration));
    // Although a record now exists on disk, it belongs to the migration owner and doesn't make an
    // action pending for this client.
    EXPECT_FALSE(handler.hasPendingExternalAction());

    events.clear();
    // Removes the StoreOpen record, so that finding none after the next push shows that InsertDisk
    // wrote nothing.
    vel::apps::tryDeleteLaunchRequestFile(true);
    // An action that can't be preserved still triggers the migration; just its own content is
    // lost.
    handler.handlePushRequest(action(ExternalActionType::InsertDisk, RequestSource::Itd, PlatformType::Null));
    EXPECT_EQ(events, std::vector<std::string>{"migration"});
    EXPECT_EQ(logged(LogSeverity::INFO,
                     "Action [InsertDisk] on platform [NULL] cannot be preserved, so it will be discarded during "
                     "Tamber migration"),
              1u);
    EXPECT_FALSE(preserved(PreserveLaunchRequestOwner::TamberMigration));

    events.clear();
    // The account link is the exception: it is dropped without raising the migration event.
    handler.handlePushRequest(action(ExternalActionType::PendingLink2QuarnRequest));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(logged(LogSeverity::INFO,
                     "Pending Link2Quarn request is discarded during Tamber migration flows as it'll start Quarn app "
                     "only for it to be shutdown during migration"),
              1u);
    // Covers the three pushes so far: none of them reached the queue.
    EXPECT_TRUE(handler.handlePopRequest().empty());

    // From Steam: queued as in any mode.
    handler.handlePushRequest(action(ExternalActionType::StoreOpen, RequestSource::SteamLauncher, PlatformType::Steam));
    EXPECT_EQ(events, std::vector<std::string>{"available:true"});
    EXPECT_EQ(handler.handlePopRequest().size(), 1u);
    // Every push is counted, the discarded ones too.
    size_t pushes = 0;
    // Adds one for each matching telemetry event. The four are StoreOpen, InsertDisk, the account
    // link and the StoreOpen from Steam, of which just the last was queued.
    for (const auto& event : services.telemetry.events()) pushes += event.getTaxonomy() == "extActHandler.push.success";
    EXPECT_EQ(pushes, 4u);
}

TEST_F(ExternalRequestQueue, PopReturnsTheQueueInOrderThenNothing) {
    handler.handlePushRequest(action(ExternalActionType::GameInstall));
    // The platform and source travel inside the braced request data, yet the popped action is
    // expected to carry the platform in its own platformType field.
    handler.pushExternalGameLaunch({}, {vel::domain::model::OfferId("offer-1"), 0}, vel::domain::model::Slug("slug"),
                                   "-windowed", {PlatformType::Epic, RequestSource::EgsLauncher, 0, "", 0, ""},
                                   "epic2quarn://launch");
    handler.handlePushRequest(action(ExternalActionType::PendingLink2QuarnRequest));
    // The last argument, 3, is expected back as param1, with the source set to Itd by the handler,
    // not by the caller.
    handler.pushInsertDisk(vel::domain::model::OfferId("offer-2"), vel::domain::model::Slug("disk"), 3);
    handler.handlePushRequest(action(ExternalActionType::PendingLink2QuarnRequest));
    // Two links are queued, one between other actions and one at the end. Clearing must remove
    // both and keep the order of the remaining three.
    handler.handleClearLink2QuarnPendingReq();

    const auto popped = handler.handlePopRequest();
    ASSERT_EQ(popped.size(), 3u);
    EXPECT_EQ(popped[0].type, ExternalActionType::GameInstall);
    EXPECT_EQ(popped[1].type, ExternalActionType::GameLaunch);
    EXPECT_EQ(popped[1].platformType, PlatformType::Epic);
    EXPECT_EQ(popped[1].cmdParams, "-windowed");
    EXPECT_EQ(popped[1].launchHelperArgument, "epic2quarn://launch");
    EXPECT_EQ(popped[1].offerKey.offerId.get(), "offer-1");
    EXPECT_EQ(popped[2].type, ExternalActionType::InsertDisk);
    EXPECT_EQ(popped[2].requestData.requestSource, RequestSource::Itd);
    EXPECT_EQ(popped[2].requestData.param1, 3);
    EXPECT_EQ(popped[2].offerKey.offerId.get(), "offer-2");
    EXPECT_EQ(logged(LogSeverity::DEBUG, "Pop external action, type: [GameLaunch]"), 1u);

    std::vector<vel::foundation::TelemetryEvent> pops;
    for (const auto& event : services.telemetry.events())
        if (event.getTaxonomy() == "extActHandler.pop.success") pops.push_back(event);
    // One event per action returned: the cleared links are not reported as popped.
    ASSERT_EQ(pops.size(), 3u);
    EXPECT_EQ(pops[1].getParams(),
              (nlohmann::json{{"platform", "EPIC"}, {"ext_content_id", ""}, {"ext_act_type", "GameLaunch"}}));

    EXPECT_TRUE(handler.handlePopRequest().empty());
}

// The pending account link pushed by the handler itself, the resume of an action preserved for
// the edition migration, and the pop's stale-file rule, over a clock the test moves.
TEST_F(ExternalRequestQueue, PendingLinkResumedMigrationAndTheStaleFileRule) {
    enum class Act { PushPendingLink, Resume, Pop };
    // One scenario: optionally save a record at minute 0, move the clock, perform one act, then
    // compare events, queue, log and file. An empty owner means that no record is saved.
    struct Row {
        const char* name;
        bool tamber;
        std::optional<PreserveLaunchRequestOwner> preserved;  // an Epic StoreOpen, saved at minute 0
        int actAtMinute;
        Act act;
        std::vector<std::string> events;
        std::vector<ExternalActionType> queued;
        const char* infoLine;
        bool fileAfter;
        // Whether the row's owner still finds a valid record at minute 70: only a new save keeps it.
        bool validAtMinute70;
    };
    const char* kMigration =
            "Tamber migration is needed for action [StoreOpen] on platform [EPIC], because tamber mode is enabled and "
            "platform is not Steam.";
    // The ages matter. Resuming in Tamber mode at minute 30 saves the record anew, so at minute 70
    // it is 40 minutes old and valid; the generic record from minute 0 is then 70 minutes old and
    // isn't. A pop at minute 120 deletes the file, one at minute 10 leaves it.
    const std::vector<Row> rows = {
            {"pending link",
             false,
             {},
             0,
             Act::PushPendingLink,
             {"available:true"},
             {ExternalActionType::PendingLink2QuarnRequest},
             nullptr,
             false,
             false},
            {"pending link in Tamber mode",
             true,
             {},
             0,
             Act::PushPendingLink,
             {},
             {},
             "Pending Link2Quarn request is discarded during Tamber migration flows as it'll start Quarn app only for "
             "it to be shutdown during migration",
             false,
             false},
            {"nothing preserved", true, {}, 0, Act::Resume, {}, {}, nullptr, false, false},
            {"still in Tamber mode",
             true,
             PreserveLaunchRequestOwner::TamberMigration,
             30,
             Act::Resume,
             {"migration"},
             {},
             kMigration,
             true,
             true},
            {"out of Tamber mode",
             false,
             PreserveLaunchRequestOwner::TamberMigration,
             30,
             Act::Resume,
             {"available:true"},
             {ExternalActionType::StoreOpen},
             "Resuming preserved launch request from previous installer flow",
             false,
             false},
            {"a generic record for the client is no migration",
             false,
             PreserveLaunchRequestOwner::Generic,
             30,
             Act::Resume,
             {},
             {},
             nullptr,
             true,
             false},
            {"pop, two hours old",
             false,
             PreserveLaunchRequestOwner::Generic,
             120,
             Act::Pop,
             {},
             {},
             nullptr,
             false,
             false},
            {"pop, fresh", false, PreserveLaunchRequestOwner::Generic, 10, Act::Pop, {}, {}, nullptr, true, false},
    };
    // Held in 64 bits because the product passed to the clock below, 1'767'000'000 times
    // 1'000'000, is far beyond a 32-bit range.
    constexpr int64_t kStart = 1'767'000'000;
    auto& clock = Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(kStart * 1'000'000);
    // Sets an absolute time counted from the start, so at(30) is the start plus 1800 seconds
    // whatever was set before. The clock can also go backwards, as from minute 120 to 70 in the
    // old pop row.
    const auto at = [&](int minutes) {
        clock.time = vel::SystemTimePoint(std::chrono::seconds(kStart + minutes * 60));
    };
    const std::string file = vel::apps::getLaunchRequestFilePath();
    ASSERT_FALSE(file.empty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vel::apps::tryDeleteLaunchRequestFile(true);
        events.clear();
        services.logger.clear();
        row.tamber ? vel::services::settings::setTamberMode() : vel::services::settings::setNormalMode();
        // The clock must be back at minute 0 before the save, since the age of the record is what
        // the later steps depend on.
        at(0);
        if (row.preserved) {
            vel::apps::savePreserveLaunchRequestData(
                    vel::apps::buildPreserveLaunchRequestData(
                            action(ExternalActionType::StoreOpen, RequestSource::Client, PlatformType::Epic)),
                    *row.preserved);
        }
        at(row.actAtMinute);
        switch (row.act) {
        case Act::PushPendingLink: handler.pushPendingLink2QuarnRequest(); break;
        case Act::Resume: handler.resumePreservedTamberAction(); break;
        // Nothing is queued at this point, so the pop returns nothing and its effect on the file
        // is what the row tests.
        case Act::Pop: EXPECT_TRUE(handler.handlePopRequest().empty()); break;
        }
        EXPECT_EQ(events, row.events);
        // A null line means the log isn't checked for that row, not that it has to be empty.
        if (row.infoLine != nullptr) {
            EXPECT_EQ(logged(LogSeverity::INFO, row.infoLine), 1u);
        }
        // Tests bare existence, whatever the owner or age. It has to come before the pop below,
        // which applies the stale-file rule itself and could remove the file.
        EXPECT_EQ(::access(file.c_str(), F_OK) == 0, row.fileAfter);

        std::vector<ExternalActionType> queued;
        // Also drains the handler shared by the rows, so an action resumed in one row can't show
        // up in the next.
        for (const auto& popped : handler.handlePopRequest()) queued.push_back(popped.type);
        EXPECT_EQ(queued, row.queued);
        at(70);
        // Rows without a record ask for the generic owner, and expect to find nothing.
        EXPECT_EQ(preserved(row.preserved.value_or(PreserveLaunchRequestOwner::Generic)), row.validAtMinute70);
    }
    vel::services::settings::setNormalMode();
    // Ends the fixed time before TearDown; the clock reference taken above must not be used after
    // this.
    Singleton<vel::IClock>::destroy();
}

TEST_F(ExternalRequestQueue, EmptyPredicateIsReportedAndDropsNothing) {
    handler.handlePushRequest(action(ExternalActionType::GameInstall));
    // An empty function can't be called, so the handler reports a failed assertion, which the
    // recorder collects, and returns with the queue unchanged.
    handler.dropRequestBy({});
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "predicate");
    EXPECT_EQ(handler.handlePopRequest().size(), 1u);
}

}  // namespace

namespace {

// An action with a mark of its own, to tell the popped ones apart.
ExternalAction marked(const std::string& mark) {
    // The auth code is derived from the mark, so "a1" carries "code-of-a1". Comparing both after a
    // pop shows that the user data stayed with its own action.
    auto a = action(ExternalActionType::GameLaunch);
    a.trackingId = mark;
    a.userInfo.authCode = "code-of-" + mark;
    return a;
}

// Keeps the order of the actions. An action pushed without a tracking id shows up as an empty
// string.
std::vector<std::string> marksOf(const std::vector<ExternalAction>& actions) {
    std::vector<std::string> marks;
    for (const auto& a : actions) marks.push_back(a.trackingId);
    return marks;
}

// Queues actions of two users, one without a user and one from an unknown sender, interleaved so
// that a pop has to pick from the middle of the queue.
TEST_F(ExternalRequestQueue, APopTakesOnlyTheAskersOwnActionsAndTheServices) {
    handler.handlePushRequest(marked("a1"), 65534u);
    // Pushed without a user, which makes it the service's: whichever named user pops first
    // receives it, here 65533.
    handler.handlePushRequest(marked("service"));
    handler.handlePushRequest(marked("b1"), 65533u);
    handler.handlePushRequest(marked("unknown"), ExternalRequestHandler::kUnknownUser);
    // The last argument names the user, so this path obeys the same ownership rule. It takes no
    // mark, hence the empty string expected between "a1" and "a2".
    handler.pushExternalGameLaunch({}, {}, vel::domain::model::Slug("s"), "", {}, "", 65534u);
    handler.handlePushRequest(marked("a2"), 65534u);

    // Another user gets its own and the service's; the rest stay queued, in order.
    EXPECT_EQ(marksOf(handler.handlePopRequest(65533u)), (std::vector<std::string>{"service", "b1"}));
    const auto own = handler.handlePopRequest(65534u);
    EXPECT_EQ(marksOf(own), (std::vector<std::string>{"a1", "", "a2"}));
    EXPECT_EQ(own[0].userInfo.authCode, "code-of-a1");
    // Identifies the unmarked action by its slug, since its tracking id is empty.
    EXPECT_EQ(own[1].slug, vel::domain::model::Slug("s"));
    // Taken once; no pop reaches an action whose sender was not named, not even one without a user.
    EXPECT_TRUE(handler.handlePopRequest(65534u).empty());
    EXPECT_TRUE(handler.handlePopRequest(std::nullopt).empty());
    // Tries the number next to the unknown-user value, an ordinary user who owns nothing here; the
    // action from the unknown sender must stay out of reach.
    EXPECT_TRUE(handler.handlePopRequest(ExternalRequestHandler::kUnknownUser - 1).empty());
}

}  // namespace
