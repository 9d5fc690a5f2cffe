/*
 * Drives the install component through scripted flow results and checks what the job queue, the
 * install store, the client messages and the telemetry hold afterwards. A test puts a game in the
 * entitlement store and a record in the install store, sets a script, and starts the job through
 * the top-job handler. The component's pipeline then plays that script on its flow, and the
 * outcome comes back to the component's queue, where the tests read the state. The fixture's
 * helpers touch component state through onQueue, which blocks until its lambda has run. Probes and
 * recorded telemetry accumulate over a whole test, so checks inside loops compare with counts
 * taken beforehand or look at the last entry.
 */
#include "ContentInstallHostingSupport.h"
#include "InstallQueueTestSupport.h"
#include "ScriptedPipeline.h"

#include <vel/components/contentInstall/FlowOutcomeFiles.h>
#include <vel/domain/messages/auth/RefreshAuth.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/domain/messages/content/DownloadWarningOccurred.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/messages/download/DownloadMessages.h>
#include <vel/domain/model/content/EnvironmentHelpers.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/fs/PathStrings.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using vel::domain::model::InstallQueueJob;
using vel::domain::model::JobStatus;
using vel::domain::model::OfferId;
using vel::domain::model::PauseReason;
using vel::domain::model::Slug;
using vel::domain::model::SoftwareId;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::EntitlementStore;
using vel::domain::model::download::ModifyContentFlowStep;
using vel::foundation::ObjectCache;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;
namespace download = vel::domain::messages::download;

// A base game this client installs.
EntitlementRef baseGame(uint64_t id, const std::string& offer, const std::string& softwareId) {
    // The slug and the install folder are both derived from the software id, and tests rely on the
    // exact form. For "s1" the log lines carry slug-s1, and an install into the games folder ends
    // up in Folders1.app.
    auto made = entitlement(id, offer, softwareId, true, true);
    made->ostrelEntitlement.entTag = "ambrel_download";
    made->catalogIds.slug = Slug("slug-" + softwareId);
    made->catalogDef.defaultInstallFolder = "Folder" + softwareId;
    made->catalogDef.supportedLocales = {"en_US"};
    return made;
}

// The kind picks the request type that jobOf builds. AutoUpdate and UserUpdate differ just in the
// autoUpdate flag and the trigger text, which is enough to change whether an error is reported to
// the user and whether an EULA marker is created or deleted.
enum class Kind { Install, DiscInstall, AutoUpdate, UserUpdate, RepairAndLaunch };

// Builds a started job whose request matches the kind. The install request is prepared up front
// and used by the two install kinds; the update and repair cases put in their own request, set the
// modify type and return early. The path goes into install requests alone, so an update or a
// repair has to find its folder through the stored record.
InstallQueueJob jobOf(Kind kind, const std::string& offer, const std::string& softwareId, const std::string& path) {
    InstallQueueJob made = job(offer, softwareId, true);
    made.status = JobStatus::Started;
    vel::domain::model::InstallContentRequest install;
    install.offerIds = {OfferId(offer)};
    install.installPath = path;
    install.preferredLanguage = "en_US";
    install.trigger = "user";
    switch (kind) {
    case Kind::Install: break;
    case Kind::DiscInstall:
        install.isITD = true;
        install.contentLocation = path;
        // The job stands at disc 2, so a flow that stops for the next disc has to ask for 2 + 1 =
        // 3, which is the number the outcome table expects.
        made.currentDiskNo = 2;
        break;
    case Kind::AutoUpdate:
    case Kind::UserUpdate: {
        vel::domain::model::UpdateContentRequest update;
        update.offerIds = {OfferId(offer)};
        update.autoUpdate = kind == Kind::AutoUpdate;
        update.trigger = update.autoUpdate ? "bgs_automatic" : "user";
        made.request = vel::domain::model::InstallQueueRequest(update);
        made.modifyType = vel::domain::model::ModifyType::Update;
        return made;
    }
    case Kind::RepairAndLaunch: {
        vel::domain::model::RepairContentRequest repair;
        repair.offerId = OfferId(offer);
        repair.launchWhenDone = true;
        made.request = vel::domain::model::InstallQueueRequest(repair);
        made.modifyType = vel::domain::model::ModifyType::Repair;
        return made;
    }
    }
    made.request = vel::domain::model::InstallQueueRequest(install);
    return made;
}

// Copies the matching events in the order they were recorded, so front() is the oldest and back()
// the newest. A taxonomy that was not sent gives an empty vector.
std::vector<TelemetryEvent> eventsNamed(const std::vector<TelemetryEvent>& events, const std::string& taxonomy) {
    std::vector<TelemetryEvent> found;
    for (const auto& event : events) {
        if (event.getTaxonomy() == taxonomy) found.push_back(event);
    }
    return found;
}

std::string readFile(const std::string& path) {
    // Binary mode and stream iterators keep NUL bytes and line ends as they are. A file that can't
    // be opened reads as an empty string, so a test comparing two reads should first make sure
    // that at least one of them is not empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    // Truncating an existing file keeps its owner and mode, which lets a test change the bytes of
    // a marker without making it a new file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct stat lstatOf(const std::string& path) {
    // lstat describes a link itself and not its target, so a file that was replaced by a link
    // shows up in the mode. If the call fails, the test records a failure and goes on with a
    // zeroed struct.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

ModifyContentFlowError errorOf(InstallFlowErrorCategory category, uint32_t code) {
    ModifyContentFlowError error;
    error.category = category;
    error.errorCode = code;
    error.message = "scripted failure";
    // The 7 bytes are a marker value. Finding 7 in the job's metrics afterwards proves that the
    // error's metrics were carried over to the queue, since the paused and canceled outcomes in
    // these tests leave the counter at 0.
    error.metrics.counters.bytesDownloaded = 7;
    return error;
}

// Stops at once, counting how often it was asked.
struct CountingStrategy : vel::foundation::IRetryStrategy {
    // Keeps a reference to the caller's counter, so the count can still be read after a temporary
    // strategy is gone. The counter must outlive the strategy.
    explicit CountingStrategy(int& calls) : calls(calls) {}
    vel::foundation::RetryDecision next() override {
        ++calls;
        return {vel::foundation::RetryAction::Stop, std::chrono::milliseconds(0)};
    }
    int& calls;
};

using ScriptOutcome = std::variant<ModifyContentFlowOutcome, ModifyContentFlowError>;

// The component's pipeline plays whichever script the test set last.
struct SwitchablePipeline {
    // The component gets its own copy of the pipeline object, so everything that changes sits
    // behind one shared pointer. That is how a script set through the fixture's copy reaches the
    // copy the component runs.
    struct Shared {
        std::mutex mutex;
        std::optional<ScriptedPipeline> current;
        // Atomic because the tests poll it without taking the mutex while the flow increments it.
        std::atomic<int> runs{0};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    // Asks the stored script, while operator() plays a copy of it. The progress test waits on this
    // number, so copies of a ScriptedPipeline have to share their tick count. Before a script is
    // set the answer is 0.
    int ticksPlayed() const {
        std::lock_guard lock(shared->mutex);
        return shared->current ? shared->current->ticksPlayed() : 0;
    }
    void set(Script script) {
        std::lock_guard lock(shared->mutex);
        shared->current.emplace(std::move(script));
    }
    ModifyContentFlowResult operator()(const ModifyContentFlowParams& params,
                                       const vel::domain::model::auth::AccessToken& token,
                                       ModifyContentControl& control, ModifyContentMonitor& monitor) const {
        // Counted before the script plays, so run() can tell that the flow has reached the
        // pipeline even when the script then blocks on a gate.
        ++shared->runs;
        std::optional<ScriptedPipeline> script;
        {
            // The script is copied under the lock and played outside it. A gated script can block
            // for a long time, and holding the mutex meanwhile would also block set() and
            // ticksPlayed(), which the test may need before it opens the gate. A script must have
            // been set by then, because the optional is dereferenced unchecked.
            std::lock_guard lock(shared->mutex);
            script = shared->current;
        }
        return (*script)(params, token, control, monitor);
    }
};

// The title events: every flow sender but the download start sends a status event first.
std::vector<TelemetryEvent> titleEvents(const std::vector<TelemetryEvent>& events) {
    // Drops the events with the plain "install" taxonomy, which would otherwise sit between the
    // title events and shift the indexes the sender test uses.
    std::vector<TelemetryEvent> found;
    for (const auto& event : events) {
        if (event.getTaxonomy() != "install") found.push_back(event);
    }
    return found;
}

// Calls the telemetry senders directly, without a component or a queue. The events pile up in one
// recorder, so the later checks index past the 11 pause events: canceled is at 11, the two
// finished events at 12 and 13, and the warning at 14.
TEST(InstallFlowSenders, SubgroupsProgressFieldsAndPauseReasons) {
    vel::foundation::testing::RecordingServices services;
    InstallTelemetryParams params;
    params.operation = 1;
    params.offerId = "o1";
    params.locale = "fr_FR";
    // 3 MiB over 2 seconds, so the finished event must report 3 / 2 = 1.5 MiBps.
    params.metrics.counters.bytesDownloaded = 3 * 1048576;
    params.metrics.clocks.transferTime = 2.0f;
    ModifyContentFlowPaused paused;
    paused.step = ModifyContentFlowStep::Downloading;
    paused.cdn = DownloadCdn::Akamai;
    paused.progress = 0.25f;
    paused.isKvp = true;

    // Reasons without a text of their own are sent as "unknown": here Error and GameLaunch share
    // it with Unknown itself.
    const std::pair<PauseReason, const char*> reasons[] = {
            {PauseReason::Manual, "manual"},       {PauseReason::Logout, "logout"},
            {PauseReason::Shutdown, "shutdown"},   {PauseReason::Offline, "offline"},
            {PauseReason::NextDisk, "nextdisk"},   {PauseReason::Unauthenticated, "unauthenticated"},
            {PauseReason::WrongDisk, "wrongdisk"}, {PauseReason::TokenExpired, "tokenexpired"},
            {PauseReason::Error, "unknown"},       {PauseReason::Unknown, "unknown"},
            {PauseReason::GameLaunch, "unknown"},
    };
    for (const auto& [reason, text] : reasons) sendTelemetryOnInstallPaused(params, paused, reason);
    auto events = titleEvents(services.telemetry.events());
    ASSERT_EQ(events.size(), std::size(reasons));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].getTaxonomy(), "title.update.paused");
        EXPECT_EQ(events[i].getParams().at("pause_reason"), reasons[i].second);
    }
    const auto& first = events[0].getParams();
    // The flow keeps progress as a fraction and telemetry sends a percentage, so 0.25 becomes
    // 25.0.
    EXPECT_EQ(first.at("progress"), 25.0);
    EXPECT_EQ(first.at("step"), "Downloading");
    EXPECT_EQ(first.at("cdn"), "Akamai");
    EXPECT_EQ(first.at("download_bytes"), 3 * 1048576);
    EXPECT_EQ(first.at("language"), "fr_FR");
    EXPECT_EQ(first.at("kvp"), true);
    EXPECT_EQ(first.at("inplace"), false);

    sendTelemetryOnInstallCanceled(params, ModifyContentFlowCanceled{});
    ModifyContentFlowFinished finished;
    sendTelemetryOnInstallFinished(params, finished);
    // With no transfer time there is nothing to divide by, and the rate must come out as 0.0
    // rather than infinity. The first finished event keeps its 1.5, as it was built before this
    // change.
    params.metrics.clocks.transferTime = 0;
    sendTelemetryOnInstallFinished(params, finished);
    auto warning = errorOf(InstallFlowErrorCategory::Download, 3);
    sendTelemetryOnInstallWarning(params, warning);
    events = titleEvents(services.telemetry.events());
    ASSERT_EQ(events.size(), std::size(reasons) + 4);
    EXPECT_EQ(events[std::size(reasons)].getTaxonomy(), "title.update.canceled");
    EXPECT_EQ(events[std::size(reasons)].getParams().count("pause_reason"), 0u);
    EXPECT_EQ(events[std::size(reasons) + 1].getTaxonomy(), "title.update.finished");
    EXPECT_DOUBLE_EQ(events[std::size(reasons) + 1].getParams().at("MiBps").get<double>(), 1.5);
    EXPECT_EQ(events[std::size(reasons) + 2].getParams().at("MiBps"), 0.0);
    const auto& warned = events[std::size(reasons) + 3];
    EXPECT_EQ(warned.getTaxonomy(), "title.update.warning");
    EXPECT_EQ(warned.getParams().at("emsg"), "scripted failure");
    EXPECT_EQ(warned.getParams().at("estr"), formatErrorCode(warning));
}

// Fixture for tests that run a whole flow. It owns the entitlement store, the games folder and the
// switchable pipeline that the component works with, and its probes collect the messages the
// component sends to the client side.
class FlowOutcomes : public Hosting {
protected:
    MessageProbe<content::InstallErrorOccurred> installErrors;
    MessageProbe<content::InstallQueueReadiness> readiness;
    MessageProbe<content::InstallCompleted> completions;
    MessageProbe<content::DetectBundles> bundles;
    MessageProbe<content::CatalogRequestRefresh> catalogRefreshes;
    MessageProbe<content::DownloadWarningOccurred> warnings;
    MessageProbe<download::DownloadStateUpdate> downloadStates;
    MessageProbe<download::InsertDisk> insertDisks;
    MessageProbe<download::ModifyContentProgress> progress;
    MessageProbe<vel::domain::messages::auth::RefreshAuth> refreshAuths;
    // Handed to the object cache as a shared pointer. Several tests go on adding games to it after
    // startWithLibrary() and before the job that needs them is run.
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();
    Quarn::Test::TempDir games{"games"};
    SwitchablePipeline pipeline;
    // Scripts that wait on the gate stay blocked until the destructor fulfils this promise. A test
    // must not fulfil it itself: a second set_value() throws, and inside a destructor that ends
    // the process. The promise has to stay declared before the gate, whose initializer uses it.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();

    ~FlowOutcomes() override {
        // The order matters. The gate opens first so that a script still blocked on it can go on;
        // then a flow that has not completed is stopped on the component's queue, and the wait
        // lets its completion be handled there. After that the component is destroyed, while the
        // probes, the stores and the folder it uses still exist. A test that took the component
        // down itself clears "started" to skip the middle part.
        release.set_value();
        if (started) {
            onQueue([&] {
                auto& flow = impl().mModifyContentFlow;
                if (flow.isStarted() && !flow.isCompleted()) flow.stop(true);
            });
            EXPECT_TRUE(waitUntil([&] { return !flowStarted(); }));
        }
        destroy();
    }

    void startWithLibrary() {
        // The count is taken before preInit, so the wait sees exactly the one message that preInit
        // causes. The library is delivered after that. ASSERT leaves just this helper when it
        // fails, and the calling test runs on.
        const size_t before = added.count();
        preInit(ModifyContentFlow::Pipeline(pipeline));
        ASSERT_TRUE(waitUntil([&] { return added.count() == before + 1; }));
        // addObject fills in the id, and the message carries that id rather than the store, so the
        // store has to be in the cache before the message is delivered.
        uint64_t entitlementsId = 0, key = 0;
        Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
        deliver(content::EntitlementDataLoaded{entitlementsId});
    }
    // Puts a record for the game straight into the install store, on the component's queue. An
    // Installed record with a path also gets a real folder with its check file; an empty path
    // leaves the disk alone.
    void record(const std::string& offer, const std::string& softwareId, ContentInstallStatus status,
                const std::string& path) {
        auto info = std::make_shared<ContentInstallInfo>();
        info->offerId = OfferId(offer);
        info->softwareId = SoftwareId(softwareId);
        info->baseSlug = Slug("slug-" + softwareId);
        info->detailedState.installStatus = status;
        info->baseInstallPath = path;
        if (status == ContentInstallStatus::Installed) info->installedLocale = "en_US";
        // An installed record's files are there: reconciliation finds them at the folder.
        if (status == ContentInstallStatus::Installed && !path.empty()) {
            info->installCheck = vel::domain::model::RegistryFilePath("bundle.id.unregistered", "installed.txt");
            std::filesystem::create_directories(path);
            Quarn::Test::WriteFile(path + "/installed.txt", "");
        }
        onQueue([&] { impl().mInstallStore->updateInfo(SoftwareId(softwareId), info); });
    }
    // A base game whose installed check file is installed.txt, where the install puts the game.
    void checkedGame(uint64_t id, const std::string& offer, const std::string& softwareId) {
        auto made = baseGame(id, offer, softwareId);
        made->catalogDef.noOverrideInstallCheck =
                vel::domain::model::RegistryFilePath("bundle.id.unregistered", "installed.txt");
        entitlements->addEntitlement(made);
    }
    // A job alone in the queue, started through the top-job handler; returns once its outcome
    // has been applied (or, with a gated script, once the flow runs).
    void run(const InstallQueueJob& made, Script script, bool waitForOutcome = true) {
        pipeline.set(std::move(script));
        onQueue([&] {
            // Jobs left paused by an earlier row are thrown away, so the new job is the sole one
            // in the queue and its outcome can't be mixed up with another's.
            impl().mInstallQueue.mGroups.clear();
            impl().mInstallQueue.mGroups.push_back({});
            impl().mInstallQueue.mGroups.back().jobs.push_back(made);
        });
        // Read before the job is started. Read afterwards, it might already include the new run,
        // and the wait for runs + 1 would then time out.
        const int runs = pipeline.shared->runs.load();
        onQueue([&] { impl().handleTopJob(made); });
        ASSERT_TRUE(waitUntil([&] { return pipeline.shared->runs.load() == runs + 1; })) << errorText();
        if (waitForOutcome) {
            // The flow counts as started until its completion has been handled on the queue. Once
            // it is not, the queue, the store and the messages reflect the outcome, and the test
            // can check them without further waiting.
            ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));
        }
    }
    // Returns a copy of the job taken on the component's queue, or nothing if the offer has no job
    // there. Since it is a copy, later changes to the queue don't show in it.
    std::optional<InstallQueueJob> find(const std::string& offer) {
        std::optional<InstallQueueJob> found;
        onQueue([&] { found = impl().mInstallQueue.findJobByOfferId(OfferId(offer)); });
        return found;
    }
    bool flowStarted() {
        bool isStarted = false;
        onQueue([&] { isStarted = impl().mModifyContentFlow.isStarted(); });
        return isStarted;
    }
    // Every log line, for failure messages.
    std::string allLines() const {
        std::string text;
        for (const auto& line : env.services.logger.lines()) text += line.message + "\n";
        return text;
    }
};

// Runs one job for each table row through the same component and compares everything the outcome
// touches. The finished outcomes come after the table, because they check the store, the completed
// jobs and the detected bundle instead of a pause or a removal.
TEST_F(FlowOutcomes, EachOutcomeAppliedToQueueStoreAndClient) {
    ModifyContentFlowPaused dependencyCanceled;
    dependencyCanceled.dependencyInstallCanceled = true;
    ModifyContentFlowPaused discDone;
    discDone.stoppedWithoutPauseCommand = true;
    auto unauthenticated = errorOf(InstallFlowErrorCategory::Prepare, 12);
    auto wrongDisk = errorOf(InstallFlowErrorCategory::Download, 14);
    // Disc 3 travels in the error data, and the paused job must then expect disc 3.
    wrongDisk.errorData.value = vel::domain::messages::content::ModifyContentErrorData::WrongDiskInserted{3};
    auto other = errorOf(InstallFlowErrorCategory::Download, 3);
    auto canceledError = errorOf(InstallFlowErrorCategory::Download, 3);
    // The error is the same as in the "other error" rows, but it arrived under a cancel. The job
    // is therefore removed like a canceled one and no error is reported, while telemetry still
    // sends the error event.
    canceledError.command = AsyncCommand::CANCEL;

    // What one outcome must leave behind. The counts are increases over the row's start, and the
    // defaults stand for "nothing sent". An empty debugLine means that no log line is checked.
    struct Row {
        const char* name;
        Kind kind;
        ScriptOutcome outcome;
        std::optional<JobStatus> status;  // none: removed
        PauseReason reason = PauseReason::Unknown;
        int32_t downloadState = 0;  // 0: none sent
        size_t errorReports = 0;
        size_t refreshAuths = 0;
        std::optional<uint32_t> insertDisk = std::nullopt;
        std::string telemetry = {};
        std::string debugLine = {};
    };
    // The pairs of rows show what decides. The same error with code 3 gives no report for an
    // automatic update and one for a user's update. A wrong disc is reported even for an automatic
    // update, since someone has to change the disc. A failed sign-in during preparation gives no
    // report but one request to refresh the authentication.
    const Row rows[] = {
            {"paused, dependency cancelled", Kind::Install, ModifyContentFlowOutcome(dependencyCanceled),
             JobStatus::Paused, PauseReason::Manual, 3, 0, 0, std::nullopt, "title.install.paused"},
            {"paused, next disc", Kind::DiscInstall, ModifyContentFlowOutcome(discDone), JobStatus::Paused,
             PauseReason::NextDisk, 3, 0, 0, 3u, "title.install.paused"},
            {"canceled", Kind::Install, ModifyContentFlowOutcome(ModifyContentFlowCanceled{}), std::nullopt,
             PauseReason::Unknown, 4, 0, 0, std::nullopt, "title.install.canceled"},
            {"unauthenticated preparation", Kind::Install, unauthenticated, JobStatus::Paused,
             PauseReason::Unauthenticated, 3, 0, 1, std::nullopt, "title.install.paused",
             "Do not report a flow error but pause queue"},
            {"wrong disc, automatic", Kind::AutoUpdate, wrongDisk, JobStatus::Paused, PauseReason::WrongDisk, 3, 1, 0,
             std::nullopt, "title.update.paused", "Do not report a flow error for an automatic action"},
            {"other error, automatic", Kind::AutoUpdate, other, JobStatus::Paused, PauseReason::Error, 3, 0, 0,
             std::nullopt, "title.update.error", "Do not report a flow error for an automatic action"},
            {"other error, user", Kind::UserUpdate, other, JobStatus::Paused, PauseReason::Error, 3, 1, 0, std::nullopt,
             "title.update.error"},
            {"error under cancel", Kind::Install, canceledError, std::nullopt, PauseReason::Unknown, 4, 0, 0,
             std::nullopt, "title.install.error", "Do not report a flow error for cancel action"},
    };
    startWithLibrary();
    uint64_t id = 1;
    for (const auto& row : rows) {
        const std::string offer = "o" + std::to_string(id);
        const std::string softwareId = "s" + std::to_string(id);
        entitlements->addEntitlement(baseGame(id++, offer, softwareId));
        // Updates need a game that is already there, so their record is Installed with files in
        // the games folder. Installs start from a record that is not installed and has no path.
        const bool update = row.kind == Kind::AutoUpdate || row.kind == Kind::UserUpdate;
        record(offer, softwareId, update ? ContentInstallStatus::Installed : ContentInstallStatus::NotInstalled,
               update ? games.path() : "");
        // The probes keep what earlier rows produced, so the counts are noted here and the checks
        // below look at the difference.
        const size_t errors = installErrors.count(), auths = refreshAuths.count(), states = downloadStates.count();
        const size_t disks = insertDisks.count(), readies = readiness.count();
        const size_t events = eventsNamed(env.services.telemetry.events(), row.telemetry).size();
        const size_t debugLines = env.linesOf(row.debugLine).size();

        run(jobOf(row.kind, offer, softwareId, games.path()), Script{{}, row.outcome});

        const auto found = find(offer);
        EXPECT_EQ(found.has_value(), row.status.has_value()) << row.name;
        if (found && row.status) {
            EXPECT_EQ(found->status, *row.status) << row.name;
            EXPECT_EQ(found->pauseReason, row.reason) << row.name;
            EXPECT_EQ(found->metrics.counters.bytesDownloaded,
                      std::holds_alternative<ModifyContentFlowError>(row.outcome) ? 7u : 0u)
                    << row.name;
        }
        // Asserted rather than expected, because the next line reads the last message and would
        // otherwise look at an earlier row's, or at none.
        ASSERT_EQ(downloadStates.count(), states + 1) << row.name;
        const auto state = downloadStates.seen().back().downloadStateupdates;
        ASSERT_EQ(state.size(), 1u);
        EXPECT_EQ(state[0].state, row.downloadState) << row.name;
        EXPECT_EQ(state[0].offerId, OfferId(offer));
        EXPECT_EQ(installErrors.count() - errors, row.errorReports) << row.name;
        EXPECT_EQ(refreshAuths.count() - auths, row.refreshAuths) << row.name;
        if (row.refreshAuths) {
            // The refresh is an ordinary one, not a forced one.
            EXPECT_FALSE(refreshAuths.seen().back().force);
        }
        EXPECT_EQ(insertDisks.count() - disks, row.insertDisk ? 1u : 0u) << row.name;
        if (row.insertDisk) {
            EXPECT_EQ(insertDisks.seen().back().diskNo, *row.insertDisk);
            EXPECT_EQ(found->expectingDiskNo, *row.insertDisk);
        }
        if (row.reason == PauseReason::WrongDisk) {
            EXPECT_EQ(found->expectingDiskNo, 3u);
        }
        EXPECT_EQ(eventsNamed(env.services.telemetry.events(), row.telemetry).size(), events + 1) << row.name;
        if (!row.debugLine.empty()) {
            EXPECT_EQ(env.linesOf(row.debugLine).size(), debugLines + 1) << row.name;
        }
        EXPECT_EQ(readiness.count(), readies + 2) << row.name;  // the start's, then the outcome's
        EXPECT_EQ(env.linesOf("Completed install flow: slug=[slug-" + softwareId + "], offerId=[" + offer + "]").size(),
                  1u);
    }
    // Nobody signed in: the pause telemetry says so.
    const auto paused = eventsNamed(env.services.telemetry.events(), "title.install.paused");
    ASSERT_FALSE(paused.empty());
    // The oldest pause event belongs to the row with the canceled dependency. Its job was paused
    // as Manual in the queue, yet telemetry says "unauthenticated", so the missing sign-in
    // outranks the job's own reason there.
    EXPECT_EQ(paused.front().getParams().at("pause_reason"), "unauthenticated");

    // Finished: an install and a repair that asks for the launch.
    for (const Kind kind : {Kind::Install, Kind::RepairAndLaunch}) {
        const std::string offer = "o" + std::to_string(id);
        const std::string softwareId = "s" + std::to_string(id);
        checkedGame(id++, offer, softwareId);
        // The check file is laid down in both places a game may end up: the games folder, where
        // the repair's record points, and the .app folder, where a fresh install goes. Without it
        // the finished game could not be found as installed.
        for (const std::string& folder : {games.path(), games / ("Folder" + softwareId + ".app")}) {
            std::filesystem::create_directories(folder);
            Quarn::Test::WriteFile(folder + "/installed.txt", "");
        }
        const bool repair = kind == Kind::RepairAndLaunch;
        record(offer, softwareId, repair ? ContentInstallStatus::Installed : ContentInstallStatus::NotInstalled,
               repair ? games.path() : "");
        ModifyContentFlowFinished finished;
        finished.version = "1.2.3.4";
        run(jobOf(kind, offer, softwareId, games.path()), Script{{}, ModifyContentFlowOutcome(finished)});

        ASSERT_EQ(completions.seen().back().offerId, OfferId(offer));
        const auto completed = completions.seen().back();
        EXPECT_TRUE(completed.groupFinished);
        EXPECT_TRUE(completed.groupHasBaseGame);
        // The launch request comes from launchWhenDone, which jobOf sets for the repair alone.
        EXPECT_EQ(completed.shouldLaunchGame, repair);
        const auto detected = bundles.seen().back().bundles;
        ASSERT_EQ(detected.size(), 1u);
        EXPECT_EQ(detected[0].softwareId, SoftwareId(softwareId));
        EXPECT_EQ(catalogRefreshes.seen().back().offerIds, std::vector<OfferId>{OfferId(offer)});
        EXPECT_FALSE(find(offer));
        onQueue([&] {
            ASSERT_FALSE(impl().mInstallQueue.mCompleteJobs.empty());
            // The finished job has left its group and stands at the front of the completed jobs.
            // On the second pass the front must be the repair, so a newer job goes before an older
            // one.
            EXPECT_EQ(impl().mInstallQueue.mCompleteJobs.front().offerId, OfferId(offer));
            const auto info = impl().mInstallStore->getInfo(SoftwareId(softwareId));
            EXPECT_EQ(info->detailedState.installStatus, ContentInstallStatus::Installed) << info->baseInstallPath;
            EXPECT_EQ(info->installedVersion, "1.2.3.4");
            ASSERT_FALSE(detected[0].bundlePath.empty());
            if (!repair) {
                EXPECT_EQ(detected[0].bundlePath, games / ("Folder" + softwareId + ".app"));
            }
            // The store keeps the folder with exactly one separator at the end, whatever form the
            // detected bundle path had. Normalizing first avoids a doubled one.
            EXPECT_EQ(info->baseInstallPath, vel::fs::normalizePathNoTrailingSeparator(detected[0].bundlePath) + "/");
            EXPECT_EQ(impl().mModifiedSoftwareIds.count(SoftwareId(softwareId)), 1u);
        });
    }
    EXPECT_EQ(eventsNamed(env.services.telemetry.events(), "title.install.finished").size(), 1u);
    EXPECT_EQ(eventsNamed(env.services.telemetry.events(), "title.repair.finished").size(), 1u);
    // The id was advanced after its last use. The eight table rows and the install took s1 to s9,
    // so id - 1 names s10, the repair, whose finish must not touch an EULA marker.
    EXPECT_EQ(env.linesOf("Ignoring pending eula for softwareId=[s" + std::to_string(id - 1) + "]").size(), 1u);
}

// An update canceled, or ended by an error under its cancel: the game's record is installed again
// as the outcome is applied, before the next update.
TEST_F(FlowOutcomes, ACanceledUpdateLeavesTheGameInstalledAtOnce) {
    auto canceledError = errorOf(InstallFlowErrorCategory::Download, 3);
    canceledError.command = AsyncCommand::CANCEL;
    const std::pair<const char*, ScriptOutcome> rows[] = {
            {"canceled", ModifyContentFlowOutcome(ModifyContentFlowCanceled{})},
            {"error under cancel", canceledError},
    };
    startWithLibrary();
    uint64_t id = 1;
    for (const auto& [name, outcome] : rows) {
        const std::string offer = "o" + std::to_string(id);
        const std::string softwareId = "s" + std::to_string(id);
        // The game needs a check that really passes: the catalog names installed.txt, and the
        // record made next puts that file into the games folder. That is what lets the canceled
        // update go back to Installed.
        checkedGame(id++, offer, softwareId);
        record(offer, softwareId, ContentInstallStatus::Installed, games.path());

        run(jobOf(Kind::UserUpdate, offer, softwareId, games.path()), Script{{}, outcome});

        EXPECT_FALSE(find(offer)) << name;
        onQueue([&] {
            EXPECT_EQ(impl().mInstallStore->getInfo(SoftwareId(softwareId))->detailedState.installStatus,
                      ContentInstallStatus::Installed)
                    << name;
        });
    }
}

// A game whose files went while its update ran, with another job of the game queued: the cancel
// applied in the outcome drops the record to not installed and keeps that job, as the next update
// would (the finished flow is not another job's running flow).
TEST_F(FlowOutcomes, ACanceledUpdateOfAGameWhoseFilesWentKeepsItsOtherJob) {
    // A cancel normally brings the record back to Installed, as the test before this one shows.
    // Here the check file is gone by the time the cancel is applied, so the record must drop to
    // NotInstalled, and that drop must not take the game's other queued job with it.
    startWithLibrary();
    checkedGame(1, "o1", "s1");
    const std::string folder = games / "gone";
    record("o1", "s1", ContentInstallStatus::Installed, folder);
    // A gate of its own, because this test has to open it halfway through, while the fixture's
    // gate stays shut until the destructor.
    std::promise<void> hold;
    run(jobOf(Kind::UserUpdate, "o1", "s1", folder),
        Script{{ScriptTick{.gate = hold.get_future().share()}}, ModifyContentFlowOutcome(ModifyContentFlowCanceled{})},
        false);
    onQueue([&] {
        // The other job has a different offer but the same software id, so both jobs hang on the
        // one store record for s1.
        InstallQueueJob other = jobOf(Kind::UserUpdate, "o1-deluxe", "s1", folder);
        other.status = JobStatus::NotStarted;
        impl().mInstallQueue.mGroups.push_back({});
        impl().mInstallQueue.mGroups.back().jobs.push_back(other);
        impl().mInstallStore->getMutableInfo(SoftwareId("s1"))->detailedState.modifyType =
                vel::domain::model::ModifyType::Update;
    });
    // The files go while the script is still held at its gate. Removed earlier, they would be
    // missing when the update starts; removed after the gate opens, the cancel might be applied
    // while they are still there.
    std::filesystem::remove_all(folder);
    hold.set_value();
    ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));

    EXPECT_FALSE(find("o1"));
    EXPECT_TRUE(find("o1-deluxe"));
    onQueue([&] {
        EXPECT_EQ(impl().mInstallStore->getInfo(SoftwareId("s1"))->detailedState.installStatus,
                  ContentInstallStatus::NotInstalled);
    });
}

TEST_F(FlowOutcomes, PauseTelemetryNamesTheStateThatHolds) {
    // The cases fix the order in which the states win. Shutting down beats an expired token, which
    // beats the job's own reason, and a missing sign-in beats that reason too. With none of these,
    // the reason comes from the queued job after the outcome was applied: a canceled dependency
    // turns Offline into "manual", and a plain pause leaves "offline".
    struct Case {
        const char* name;
        bool shuttingDown;
        bool tokenExpired;
        bool signedIn;
        PauseReason queued;  // what the queue holds for the job before the outcome
        ModifyContentFlowPaused paused;
        std::string expected;
    };
    ModifyContentFlowPaused plain;
    ModifyContentFlowPaused dependencyCanceled;
    dependencyCanceled.dependencyInstallCanceled = true;
    const Case cases[] = {
            {"shutting down", true, true, true, PauseReason::Manual, dependencyCanceled, "shutdown"},
            {"token expired", false, true, true, PauseReason::Manual, dependencyCanceled, "tokenexpired"},
            {"signed in, job paused here", false, false, true, PauseReason::Offline, dependencyCanceled, "manual"},
            {"signed in, job unchanged", false, false, true, PauseReason::Offline, plain, "offline"},
            {"signed out", false, false, false, PauseReason::Manual, dependencyCanceled, "unauthenticated"},
    };
    startWithLibrary();
    uint64_t id = 1;
    for (const auto& c : cases) {
        const std::string offer = "o" + std::to_string(id);
        const std::string softwareId = "s" + std::to_string(id);
        entitlements->addEntitlement(baseGame(id++, offer, softwareId));
        record(offer, softwareId, ContentInstallStatus::NotInstalled, "");
        onQueue([&] {
            // The states are set directly on the component before the job starts, on its own
            // queue. The first case sets both shutdown and token expiry, so that the order between
            // them is tested.
            impl().mIsShuttingDown = c.shuttingDown;
            impl().mAuthTokenExpired = c.tokenExpired;
            impl().mAuthToken = c.signedIn ? std::optional<std::string>("token") : std::nullopt;
        });
        auto made = jobOf(Kind::Install, offer, softwareId, games.path());
        made.pauseReason = c.queued;
        run(made, Script{{}, ModifyContentFlowOutcome(c.paused)});
        const auto paused = eventsNamed(env.services.telemetry.events(), "title.install.paused");
        ASSERT_FALSE(paused.empty()) << c.name;
        // Checking the offer id makes sure that the last pause event is this case's and not one
        // left from the case before.
        EXPECT_EQ(paused.back().getParams().at("offer_id"), offer) << c.name;
        EXPECT_EQ(paused.back().getParams().at("pause_reason"), c.expected) << c.name;
    }
    onQueue([&] { impl().mIsShuttingDown = false; });
}

// Calls setContentInfoInstalled directly, without a flow. An empty software id and an id without a
// store record are two different errors: both send a control error event with its own code, and
// the second also raises the assertion counted here.
TEST_F(FlowOutcomes, MarkingInstalledReportsWhatIsMissing) {
    startWithLibrary();
    ModifyContentFlowParams params;
    params.offerId = "o1";
    const ModifyContentFlowFinished finished;
    onQueue([&] { impl().setContentInfoInstalled(params, finished); });
    params.softwareId = "absent";
    {
        AssertRecorder asserts;
        onQueue([&] { impl().setContentInfoInstalled(params, finished); });
        EXPECT_EQ(asserts.count("Unable to find install info to update for software [absent]"), 2u);
    }
    const auto errors = eventsNamed(env.services.telemetry.events(), "title.control.error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].getParams().at("estr"), "EmptySoftwareId");
    EXPECT_EQ(errors[0].getParams().at("emsg"), "SoftwareId is empty");
    EXPECT_EQ(errors[1].getParams().at("estr"), "MissingInstall");
    EXPECT_EQ(errors[1].getParams().at("emsg"),
              "Could not find install info for softwareId [absent]. Failed to set ContentInfoInstalled.");
}

// The counterpart of the wrong-disc row in the outcome table: the same category and code, but
// without a disc number to ask for. The job must be paused with Error instead of WrongDisk, keep 0
// as its expected disc, and reach the user as one ordinary error.
TEST_F(FlowOutcomes, WrongDiscErrorWithoutItsDiscIsReportedAndHandledAsAnError) {
    entitlements->addEntitlement(baseGame(1, "o1", "s1"));
    startWithLibrary();
    record("o1", "s1", ContentInstallStatus::NotInstalled, "");
    auto error = errorOf(InstallFlowErrorCategory::Download, 14);  // errorData holds Invalid
    // Has to be alive before the job runs, so that the fatal assertion raised while the outcome is
    // applied is recorded and can be counted.
    AssertRecorder asserts;
    run(jobOf(Kind::Install, "o1", "s1", games.path()), Script{{}, error});

    size_t fatal = 0;
    for (const auto& report : asserts.reports()) fatal += report.level == vel::foundation::AssertLevel::Fatal;
    EXPECT_EQ(fatal, 1u);
    EXPECT_EQ(asserts.count("wrong-disc error without WrongDiskInserted data"), 1u);
    const auto job = find("o1");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Paused);
    EXPECT_EQ(job->pauseReason, PauseReason::Error);
    EXPECT_EQ(job->expectingDiskNo, 0u);
    ASSERT_EQ(installErrors.count(), 1u);
    EXPECT_EQ(installErrors.seen()[0].errorCode, 14);
    EXPECT_EQ(eventsNamed(env.services.telemetry.events(), "title.install.error").size(), 1u);
    // Still serving its queue.
    EXPECT_FALSE(flowStarted());
    // One more tick shows that the component still works after the fatal assertion.
    tick();
}

TEST_F(FlowOutcomes, InstallerLogIsCopiedOnlyFromARegularFileBelowTheInstall) {
    startWithLibrary();
    const std::string logs = vel::PlatformUtils::getLogsPath("", false);
    ASSERT_FALSE(logs.empty());
    const std::string copied = logs + "/o1_install_log.txt";

    // Through a failed installer, as the flow reports it.
    entitlements->addEntitlement(baseGame(1, "o1", "s1"));
    record("o1", "s1", ContentInstallStatus::NotInstalled, "");
    // This is where the flow looks for the game: the games folder from the job plus "Folder", the
    // software id s1 and ".app".
    const std::string install = games / "Folders1.app";
    std::filesystem::create_directories(install + "/__Installer");
    const std::string source = install + "/__Installer/InstallLog.txt";
    // The explicit length keeps the bytes after the NUL: 17 characters of text, the line end, the
    // NUL, six letters and the literal's own closing NUL make 26. A copy that treated the log as a
    // C string would stop after 18.
    writeFile(source, std::string("installer said no\n\0binary", 26));
    // The setuid and execute bits are there to show that the copy gets a plain mode of its own,
    // 0644, and does not inherit the source's.
    ASSERT_EQ(::chmod(source.c_str(), 04755), 0);
    run(jobOf(Kind::Install, "o1", "s1", games.path()), Script{{}, errorOf(InstallFlowErrorCategory::Finalize, 3)});
    ASSERT_EQ(readFile(copied), readFile(source)) << allLines();
    EXPECT_EQ(lstatOf(copied).st_mode & 07777, 0644u);
    EXPECT_EQ(installErrors.count(), 1u);

    // What a user can plant there is not copied.
    Quarn::Test::TempDir other("elsewhere");
    const std::string secret = other / "secret";
    writeFile(secret, "root only");
    // The target of the planted link is readable by its owner alone. Its mode, owner and bytes are
    // compared at the end, so following the link to read from it or to change it would show.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const struct stat secretBefore = lstatOf(secret);
    struct Case {
        const char* name;
        std::function<void(const std::string& base)> plant;
        int retries = 0;  // a refusal is final; a missing log may yet appear
    };
    const Case cases[] = {
            {"log is a link",
             [&](const std::string& base) {
                 std::filesystem::create_directories(base + "/__Installer");
                 std::filesystem::create_symlink(secret, base + "/__Installer/InstallLog.txt");
             }},
            {"installer folder is a link",
             [&](const std::string& base) {
                 std::filesystem::create_directories(other / "fake");
                 writeFile(other / "fake/InstallLog.txt", "planted");
                 std::filesystem::create_directory_symlink(other / "fake", base + "/__Installer");
             }},
            {"oversized",
             [&](const std::string& base) {
                 std::filesystem::create_directories(base + "/__Installer");
                 writeFile(base + "/__Installer/InstallLog.txt", "");
                 // One byte over the limit. resize_file sets the length without writing that many
                 // bytes, so the case stays cheap.
                 std::filesystem::resize_file(base + "/__Installer/InstallLog.txt", kMaxInstallerLogBytes + 1);
             }},
            {"not a regular file",
             [&](const std::string& base) {
                 std::filesystem::create_directories(base + "/__Installer");
                 // Opening a named pipe for reading normally blocks until a writer comes, and none
                 // does here. The pipe has to be refused without waiting, or the test would hang.
                 ASSERT_EQ(::mkfifo((base + "/__Installer/InstallLog.txt").c_str(), 0644), 0);
             }},
            {"missing", [&](const std::string& base) { std::filesystem::create_directories(base + "/__Installer"); },
             1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter moves on here, so the folder and the offer differ by one: the first case
        // uses folder case0 and offer planted1.
        const std::string base = games / ("case" + std::to_string(n++));
        std::filesystem::create_directories(base);
        c.plant(base);
        const std::string offer = "planted" + std::to_string(n);
        const size_t warnings = linesStartingWith("Installer log [" + base + "/__Installer/InstallLog.txt] not copied");
        int asked = 0;
        // Calls the copy function directly with a strategy that stops at the first question. A
        // refused log must leave the counter at 0; the missing log asks once, is told to stop, and
        // then fails too.
        EXPECT_FALSE(keepInstallerLog(base, offer, logs, CountingStrategy(asked))) << c.name;
        EXPECT_EQ(asked, c.retries) << c.name;
        EXPECT_FALSE(std::filesystem::exists(logs + "/" + offer + "_install_log.txt")) << c.name;
        EXPECT_EQ(linesStartingWith("Installer log [" + base + "/__Installer/InstallLog.txt] not copied"), warnings + 1)
                << c.name << "\n"
                << allLines();
    }
    const struct stat secretAfter = lstatOf(secret);
    EXPECT_EQ(secretAfter.st_mode, secretBefore.st_mode);
    EXPECT_EQ(secretAfter.st_uid, secretBefore.st_uid);
    EXPECT_EQ(readFile(secret), "root only");
    // Only the copy and nothing left half-written beside it.
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        // A leftover temporary copy would have a name that starts with a dot and contains the
        // log's suffix.
        EXPECT_FALSE(name.rfind(".", 0) == 0 && name.find("_install_log.txt") != std::string::npos) << name;
    }
    // Without a user folder the logs go to the temporary folder.
    std::filesystem::remove(copied);
}

// Takes the component down while its flow is held at the gate. The flow must end as paused with
// the reason "shutdown", but the files on disk must stay byte for byte as they were saved before.
TEST_F(FlowOutcomes, ShutdownAppliesThePausedFlowInMemoryOnly) {
    entitlements->addEntitlement(baseGame(1, "o1", "s1"));
    startWithLibrary();
    record("o1", "s1", ContentInstallStatus::NotInstalled, "");
    run(jobOf(Kind::Install, "o1", "s1", games.path()),
        Script{{ScriptTick{.progress = ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 5, 10},
                           .gate = gate}}},
        false);
    ASSERT_TRUE(flowStarted());
    // What a tick saves, without its gate: nothing here lets content be modified yet.
    onQueue([&] {
        // Saved by hand so that both files hold this job and this record before the shutdown. The
        // later comparison would mean little with empty files, which is why the bytes are also
        // checked for being there.
        impl().saveModifiedContentInfo();
        impl().publishInstallQueue(false);
    });
    settle();
    const std::string queuePath = storedPath("IQ");
    const std::string storePath = storedPath("IS");
    const std::string queueBytes = readFile(queuePath);
    const std::string storeBytes = readFile(storePath);
    ASSERT_FALSE(queueBytes.empty());
    ASSERT_FALSE(storeBytes.empty());

    // The kernel's order: onPreTerm on its thread, the thread stops, onPostTerm with broadcasts
    // forbidden.
    env.component->hold();
    component->onPreTerm();
    env.component.reset();
    {
        // Ending the flow tries to send messages at a time when that is forbidden. At least one
        // such assertion is expected, and the total must match, so an assertion about anything
        // else fails the test.
        AssertRecorder asserts;
        vel::foundation::messaging::ScopedBroadcastProhibition prohibition;
        component->onPostTerm();
        EXPECT_GE(asserts.countContaining("may not be broadcast"), 1u);
        EXPECT_EQ(asserts.countContaining("may not be broadcast"), asserts.reports().size());
    }
    // The component's thread is gone, so the destructor must not try to run the stop on its queue.
    // For the same reason the next line reads the flow directly instead of through onQueue.
    started = false;
    EXPECT_FALSE(impl().mModifyContentFlow.isStarted());
    const auto paused = eventsNamed(env.services.telemetry.events(), "title.install.paused");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].getParams().at("pause_reason"), "shutdown");
    EXPECT_EQ(paused[0].getParams().at("step"), "Downloading");
    EXPECT_EQ(env.linesOf("Install flow paused: slug=[slug-s1], offerId=[o1]").size(), 1u);
    EXPECT_EQ(readFile(queuePath), queueBytes);
    EXPECT_EQ(readFile(storePath), storeBytes);
    component.reset();
    // The completion the flow posted finds the component gone.
    vel::foundation::WorkItem item;
    while (env.queue.pop(item, std::chrono::milliseconds(10))) item.execute();
}

// Steps through the throttle with a clock the test moves itself. The first notice goes out at
// once; 200 comes 500 ms later and is held back; 300 comes at 1100 ms and is sent, so the client
// sees 100 and then 300. A change of step goes out without waiting.
TEST_F(FlowOutcomes, ProgressIsThrottledOnTheInjectedClock) {
    entitlements->addEntitlement(baseGame(1, "o1", "s1"));
    startWithLibrary();
    record("o1", "s1", ContentInstallStatus::NotInstalled, "");

    // Not started: a progress notice is ignored.
    std::thread([&] { impl().mModifyContentFlow.progressChanged.notify(); }).join();
    onQueue([] {});
    EXPECT_EQ(progress.count(), 0u);

    // One gate per tick, so the test decides when the next progress value is reported and can move
    // the clock in between.
    std::promise<void> steps[3];
    const auto at = [](ModifyContentFlowStep step, int64_t done) {
        return ModifyContentMonitor::Progress{step, done, 1000};
    };
    Script script{
            {ScriptTick{.progress = at(ModifyContentFlowStep::Downloading, 100), .gate = steps[0].get_future().share()},
             ScriptTick{.progress = at(ModifyContentFlowStep::Downloading, 200), .gate = steps[1].get_future().share()},
             ScriptTick{.progress = at(ModifyContentFlowStep::Downloading, 300), .gate = steps[2].get_future().share()},
             ScriptTick{.progress = at(ModifyContentFlowStep::Verifying, 1), .gate = gate}}};
    run(jobOf(Kind::Install, "o1", "s1", games.path()), std::move(script), false);
    ASSERT_TRUE(waitUntil([&] { return progress.count() == 1; }));
    // A rate needs two samples, so the first notice, and later the first one of a new step,
    // carries 0.
    EXPECT_EQ(progress.seen()[0].bandwidthBps, 0.0f);
    EXPECT_EQ(progress.seen()[0].numerator, 100u);

    // Started, not completed: a completion notice is ignored.
    std::thread([&] { impl().mModifyContentFlow.completed.notify(); }).join();
    onQueue([] {});
    EXPECT_TRUE(flowStarted());
    EXPECT_EQ(completions.count() + downloadStates.count(), 0u);

    clock.advance(std::chrono::milliseconds(500));
    // The clock is moved before the gate opens. The other way round, the next tick could be
    // measured against the old time.
    steps[0].set_value();
    // The tick is counted after its notice was posted.
    ASSERT_TRUE(waitUntil([&] { return pipeline.ticksPlayed() >= 2; }));
    onQueue([] {});
    // The 200 was handled, as the wait and the empty queue call prove, but it fell within the
    // throttle interval and produced no message.
    EXPECT_EQ(progress.count(), 1u);

    clock.advance(std::chrono::milliseconds(600));
    steps[1].set_value();
    ASSERT_TRUE(waitUntil([&] { return progress.count() == 2; }));
    EXPECT_EQ(progress.seen()[1].numerator, 300u);
    EXPECT_GT(progress.seen()[1].bandwidthBps, 0.0f);

    // A new phase at once, its rate not yet known.
    steps[2].set_value();
    ASSERT_TRUE(waitUntil([&] { return progress.count() == 3; }));
    EXPECT_EQ(progress.seen()[2].step, ModifyContentFlowStep::Verifying);
    EXPECT_EQ(progress.seen()[2].bandwidthBps, 0.0f);
}

// The two warnings follow each other without a gate, so the second can arrive before the first has
// been handled. Both must still get through, in order, to the client and to telemetry.
TEST_F(FlowOutcomes, WarningsReachClientAndTelemetryInOrder) {
    entitlements->addEntitlement(baseGame(1, "o1", "s1"));
    startWithLibrary();
    record("o1", "s1", ContentInstallStatus::NotInstalled, "");
    auto first = errorOf(InstallFlowErrorCategory::Download, 3);
    first.message = "first";
    auto second = first;
    second.message = "second";
    run(jobOf(Kind::Install, "o1", "s1", games.path()),
        Script{{ScriptTick{.warning = first}, ScriptTick{.warning = second}},
               ModifyContentFlowOutcome(ModifyContentFlowFinished{})});
    const auto seen = warnings.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].details, "first");
    EXPECT_EQ(seen[1].details, "second");
    EXPECT_EQ(seen[1].offerId, OfferId("o1"));
    const auto events = eventsNamed(env.services.telemetry.events(), "title.install.warning");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].getParams().at("emsg"), "first");
    EXPECT_EQ(events[1].getParams().at("emsg"), "second");
}

// Adds the paths of the marker folder and the marker file for one installed game, s1, and a
// shortcut to the EULA handler that needs no flow.
class PendingEulaMarkers : public FlowOutcomes {
protected:
    void SetUp() override {
        // The tests expect markers owned by uid 0 and give a file to another user, neither of
        // which works without root. The skip comes before the component is started, so the
        // destructor finds nothing to stop.
        if (::geteuid() != 0) GTEST_SKIP() << "the markers are made by root in a folder all users write";
        entitlements->addEntitlement(baseGame(1, "o1", "s1"));
        startWithLibrary();
        record("o1", "s1", ContentInstallStatus::Installed, games.path());
        ContentInstallInfo info;
        info.softwareId = SoftwareId("s1");
        namespace environmentHelpers = vel::domain::model::content::environmentHelpers;
        // The paths come from the same helpers for the software id instead of being spelled out.
        // The trailing separator is removed because lstat on a path that ends in one would follow
        // a link, and the folder itself is replaced by a link in one test.
        folder = vel::fs::normalizePathNoTrailingSeparator(
                environmentHelpers::getPendingEulaFolder(info).unwrapUnchecked());
        marker = environmentHelpers::getPendingEulaFile(info).unwrapUnchecked();
    }
    // Calls handleEula on the component's queue with a job made for s1. The flag for the base game
    // is set on the job's catalog data, which lets a test act as if the job were for a DLC.
    void eula(Kind kind, bool pending, bool baseGameJob = true) {
        auto made = jobOf(kind, "o1", "s1", games.path());
        made.catalogData->isBaseGame = baseGameJob;
        onQueue([&] { impl().handleEula(made, pending); });
    }
    std::string folder;
    std::string marker;
};

TEST_F(PendingEulaMarkers, AutomaticUpdateCreatesAndUserUpdateDeletes) {
    // Through the finished flow of an automatic update.
    ModifyContentFlowFinished finished;
    // The finished outcome brings the pending EULA along, and for an automatic update that must
    // create the marker.
    finished.hasPendingEula = true;
    run(jobOf(Kind::AutoUpdate, "o1", "s1", games.path()), Script{{}, ModifyContentFlowOutcome(finished)});
    const struct stat made = lstatOf(marker);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0666u);
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_size, 0);
    // The folder is writable for all users, and the sticky bit keeps them from deleting or
    // renaming files that belong to others.
    EXPECT_EQ(lstatOf(folder).st_mode & 07777, 01777u);
    EXPECT_EQ(env.linesOf("Created pending eula 'marker' file [" + marker + "]").size(), 1u) << allLines();

    // Again: kept, not truncated.
    writeFile(marker, "kept");
    eula(Kind::AutoUpdate, true);
    EXPECT_EQ(readFile(marker), "kept");
    EXPECT_EQ(env.linesOf("Created pending eula 'marker' file [" + marker + "]").size(), 2u);

    // An install, and an update of a DLC, leave it.
    eula(Kind::Install, false);
    eula(Kind::AutoUpdate, false, false);
    EXPECT_EQ(env.linesOf("Ignoring pending eula for softwareId=[s1]").size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(marker));

    // A user's update deletes the marker even though the outcome says that an EULA is pending.
    eula(Kind::UserUpdate, true);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(env.linesOf("Deleted file [" + marker + "]").size(), 1u);
    // Nothing there: nothing logged.
    eula(Kind::UserUpdate, false);
    EXPECT_EQ(env.linesOf("Deleted file [" + marker + "]").size(), 1u);
}

// Something already stands where the marker or its folder should go. Creating the marker must then
// fail with a log line and leave the mode, the owner and the bytes of what is there unchanged.
TEST_F(PendingEulaMarkers, WhatOthersPlantIsLeftAlone) {
    Quarn::Test::TempDir other("elsewhere");
    const std::string secret = other / "secret";
    writeFile(secret, "root only");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    std::filesystem::create_directories(folder);

    struct Case {
        const char* name;
        std::function<void()> plant;
        // For the link this is its target, because that is what a create or a chmod through the
        // link would change. For the other user's file it is the marker itself.
        std::string watched;  // the file whose mode, owner and bytes must not change
    };
    const Case cases[] = {
            {"a link to a root-only file", [&] { std::filesystem::create_symlink(secret, marker); }, secret},
            {"another user's file",
             [&] {
                 writeFile(marker, "theirs");
                 ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
                 ASSERT_EQ(::chmod(marker.c_str(), 0600), 0);
             },
             marker},
    };
    for (const auto& c : cases) {
        // Clears what the case before left. Removing a link removes the link and not its target,
        // so the secret file stays for the check after the loop.
        std::filesystem::remove(marker);
        c.plant();
        const struct stat before = lstatOf(c.watched);
        const std::string bytes = readFile(c.watched);
        const size_t failures = env.linesOf("Failed to create pending eula 'marker' file [" + marker + "]").size();
        eula(Kind::AutoUpdate, true);
        const struct stat after = lstatOf(c.watched);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
        EXPECT_EQ(readFile(c.watched), bytes) << c.name;
        EXPECT_EQ(env.linesOf("Failed to create pending eula 'marker' file [" + marker + "]").size(), failures + 1)
                << c.name;
    }
    EXPECT_EQ(readFile(secret), "root only");
    std::filesystem::remove(marker);

    // The folder itself a link: nothing is made where it points.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory_symlink(other.path(), folder);
    // Setting the folder's permissions through the link would change the directory it points to,
    // so that directory's mode is noted first and must be the same afterwards.
    const mode_t otherMode = lstatOf(other.path()).st_mode;
    eula(Kind::AutoUpdate, true);
    EXPECT_EQ(
            env.linesOf("Failed to setup pending EULA folder path. Failed to set permissions for EULA folder.").size(),
            1u)
            << allLines();
    EXPECT_FALSE(std::filesystem::exists(other / "s1PendingEULAs"));
    EXPECT_EQ(lstatOf(other.path()).st_mode, otherMode);
}

}  // namespace
}  // namespace vel::components::contentInstall::test
