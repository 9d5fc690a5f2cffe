#include "ContentInstallHostingSupport.h"
#include "InstallQueueTestSupport.h"
#include "ScriptedPipeline.h"

#include <vel/components/contentInstall/EntitlementFilter.h>
#include <vel/components/contentInstall/InstallLocation.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vel::components::contentInstall::test {
namespace {

using namespace hosting;
using vel::domain::model::InstallContentRequest;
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
using vel::foundation::ObjectCache;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;

// Installable by this client: a base game with the download tag, or a paid add-on of parents.
EntitlementRef game(uint64_t id, const std::string& offer, const std::string& softwareId,
                    std::vector<std::string> parents = {}) {
    auto made = entitlement(id, offer, softwareId, parents.empty(), true);
    if (parents.empty()) {
        made->ostrelEntitlement.entTag = "ambrel_download";
    } else {
        made->catalogDef.isPDLC = true;
        for (const auto& parent : parents) made->parentEntitlements.emplace_back(parent);
    }
    made->catalogIds.slug = Slug("slug-" + softwareId);
    made->catalogDef.defaultInstallFolder = "Folder" + softwareId;
    made->catalogDef.supportedLocales = {"en_US", "fr_FR", "de_DE"};
    return made;
}

InstallQueueJob installJob(const std::string& offer, const std::string& softwareId, const std::string& path,
                           JobStatus status = JobStatus::Started) {
    InstallQueueJob made = job(offer, softwareId, true);
    InstallContentRequest request;
    request.offerIds = {OfferId(offer)};
    request.installPath = path;
    request.preferredLanguage = "en_US";
    request.trigger = "user";
    made.request = vel::domain::model::InstallQueueRequest(std::move(request));
    made.status = status;
    return made;
}

std::vector<TelemetryEvent> eventsNamed(const std::vector<TelemetryEvent>& events, const std::string& taxonomy) {
    std::vector<TelemetryEvent> found;
    for (const auto& event : events) {
        if (event.getTaxonomy() == taxonomy) found.push_back(event);
    }
    return found;
}

TEST(InstallLocation, RequestedFolderAndRefusals) {
    Quarn::Test::TempDir temp("locations");
    const std::string usrLink = temp / "usr-link";
    std::filesystem::create_directory_symlink("/usr", usrLink);
    struct Case {
        std::string path;
        std::string folder;
        std::string expected;  // empty: refused
        std::string error = {};
    };
    const Case cases[] = {
            {"/Games", "Foo", "/Games/Foo.app"},
            {"/Games/Foo", "Foo", "/Games/Foo.app"},
            {"/Games/Foo.app", "Foo", "/Games/Foo.app"},
            {"/Games/", "Foo", "/Games/Foo.app"},
            // "Game" occurs in "/Games" but is not its last component.
            {"/Games", "Game", "/Games/Game.app"},
            {"/Games/x.APP", "", "/Games/x.APP"},
            {"", "Foo", "", "Requested install location may not be empty for base game offerId=[o1]"},
            {"Games/x", "Foo", "", "Install location not allowed [Games/x]"},
            {"/Games/../etc", "Foo", "", "Install location not allowed [/Games/../etc]"},
            {"/Games/./x", "Foo", "", "Install location not allowed [/Games/./x]"},
            {"/", "", "", "Install location not allowed [/]"},
            {"/usr/local", "Foo", "", "Install location not allowed [/usr/local]"},
            {"/lib64", "Foo", "", "Install location not allowed [/lib64]"},
            {usrLink + "/x", "Foo", "", "Install location not allowed [" + usrLink + "/x]"},
            {"/Games", "../x", "", "Install location not allowed [../x]"},
            {"/Games", "a/b", "", "Install location not allowed [a/b]"},
    };
    for (const auto& c : cases) {
        auto result = requestedInstallLocation(c.path, c.folder, "o1");
        if (c.expected.empty()) {
            ASSERT_TRUE(result.isError()) << c.path << " " << c.folder;
            EXPECT_EQ(result.unwrapErrorUnchecked(), c.error);
        } else {
            ASSERT_TRUE(result.isOk()) << c.path << " " << result.peekErrorUnchecked();
            EXPECT_EQ(result.unwrapUnchecked(), c.expected);
        }
    }
    // The machine root is allowed even where it lies in a system folder.
    ::setenv("QUARN_MACHINE_ROOT", "/var/lib/quarn-test-root", 1);
    EXPECT_TRUE(checkInstallLocationAllowed("/var/lib/quarn-test-root/opt/Games").isOk());
    EXPECT_TRUE(checkInstallLocationAllowed("/var/lib/other").isError());
    ::unsetenv("QUARN_MACHINE_ROOT");
    EXPECT_FALSE(std::filesystem::exists("/Games"));
}

TEST(EntitlementFilters, KeyByteEqualWithSoftwareIdAndInstallableKind) {
    auto base = entitlement(1, "Offer", "Soft", true, true);
    auto noSoftware = entitlement(2, "Offer", "", true, true);
    auto neither = entitlement(3, "Offer", "Soft", false, true);
    auto pdlc = entitlement(4, "Offer", "Soft", false, true);
    pdlc->catalogDef.isPDLC = true;
    const OfferId offer("Offer");
    const OfferId otherCase("offer");
    const SoftwareId software("Soft");
    const SoftwareId softwareCase("soft");
    struct Case {
        const char* name;
        EntitlementRef entitlement;
        bool byOffer;
        bool byOfferOtherCase;
        bool bySoftware;
        bool bySoftwareOtherCase;
    };
    const Case cases[] = {
            {"empty software id", noSoftware, false, false, false, false},
            {"neither base game nor PDLC", neither, false, false, false, false},
            {"base game", base, true, false, true, false},
            {"PDLC", pdlc, true, false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EntitlementFilter<OfferId>{&offer}(*c.entitlement), c.byOffer) << c.name;
        EXPECT_EQ(EntitlementFilter<OfferId>{&otherCase}(*c.entitlement), c.byOfferOtherCase) << c.name;
        EXPECT_EQ(EntitlementFilter<SoftwareId>{&software}(*c.entitlement), c.bySoftware) << c.name;
        EXPECT_EQ(EntitlementFilter<SoftwareId>{&softwareCase}(*c.entitlement), c.bySoftwareOtherCase) << c.name;
    }
}

// What the pipeline was started with, then the script.
struct RecordingPipeline {
    ScriptedPipeline scripted;
    std::shared_ptr<std::atomic<int>> firstCommand = std::make_shared<std::atomic<int>>(-1);
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

    ModifyContentFlowResult operator()(const ModifyContentFlowParams& params,
                                       const vel::domain::model::auth::AccessToken& token,
                                       ModifyContentControl& control, ModifyContentMonitor& monitor) const {
        firstCommand->store(static_cast<int>(control.getCommand()));
        ++*runs;
        return scripted(params, token, control, monitor);
    }
};

using FlowParamsFor = ContentInstallComponent::Impl::FlowParamsResult;

class JobStart : public Hosting {
protected:
    MessageProbe<content::InstallErrorOccurred> installErrors;
    MessageProbe<content::InstallQueueReadiness> readiness;
    MessageProbe<content::InstallCompleted> completions;
    MessageProbe<content::ReloadEntitlements> reloads;
    std::shared_ptr<EntitlementStore> entitlements = std::make_shared<EntitlementStore>();
    Quarn::Test::TempDir games{"games"};
    std::promise<void> release;
    RecordingPipeline pipeline{ScriptedPipeline(Script{{ScriptTick{.gate = release.get_future().share()}}})};
    std::vector<pid_t> children;

    ~JobStart() override {
        release.set_value();
        // The flow ends and is reset on the component's queue before the component stops: a run
        // that ends during onPostTerm would be reset twice, there and by its own hook.
        if (started) {
            onQueue([&] {
                auto& flow = impl().mModifyContentFlow;
                if (flow.isStarted() && !flow.isCompleted()) flow.stop(true);
            });
            EXPECT_TRUE(waitUntil([&] { return !flowStarted(); }));
        }
        destroy();
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    void startWithLibrary() {
        const size_t before = added.count();
        preInit(ModifyContentFlow::Pipeline(pipeline));
        ASSERT_TRUE(waitUntil([&] { return added.count() == before + 1; }));
        uint64_t entitlementsId = 0, key = 0;
        Singleton<ObjectCache>::getMutable().addObject(entitlements, "allUsersGenericId", entitlementsId, key);
        deliver(content::EntitlementDataLoaded{entitlementsId});
    }
    // An install record of the software.
    void record(const std::string& offer, const std::string& softwareId,
                ContentInstallStatus status = ContentInstallStatus::NotInstalled, const std::string& path = {}) {
        auto info = std::make_shared<ContentInstallInfo>();
        info->offerId = OfferId(offer);
        info->softwareId = SoftwareId(softwareId);
        info->detailedState.installStatus = status;
        info->baseInstallPath = path;
        info->installedLocale = status == ContentInstallStatus::Installed ? "fr_FR" : "";
        // An installed record's files are there: reconciliation finds them at the folder.
        if (status == ContentInstallStatus::Installed && !path.empty()) {
            info->installCheck = vel::domain::model::RegistryFilePath("bundle.id.unregistered", "installed.txt");
            std::filesystem::create_directories(path);
            Quarn::Test::WriteFile(path + "/installed.txt", "");
        }
        onQueue([&] { impl().mInstallStore->updateInfo(SoftwareId(softwareId), info); });
    }
    void add(const InstallQueueJob& made) {
        onQueue([&] {
            impl().mInstallQueue.mGroups.push_back({});
            impl().mInstallQueue.mGroups.back().jobs.push_back(made);
        });
    }
    std::optional<InstallQueueJob> find(const std::string& offer) {
        std::optional<InstallQueueJob> found;
        onQueue([&] { found = impl().mInstallQueue.findJobByOfferId(OfferId(offer)); });
        return found;
    }
    FlowParamsFor paramsFor(const InstallQueueJob& made) {
        std::optional<ContentInstallComponent::Impl::FlowParamsResult> result;
        onQueue([&] { result.emplace(impl().getModifyContentFlowParams(made)); });
        return std::move(*result);
    }
    void handle(const std::string& offer) {
        onQueue([&] {
            if (auto top = impl().mInstallQueue.findJobByOfferId(OfferId(offer))) impl().handleTopJob(*top);
        });
    }
    bool flowStarted() {
        bool isStarted = false;
        onQueue([&] { isStarted = impl().mModifyContentFlow.isStarted(); });
        return isStarted;
    }
    // Runs a copy of /bin/sleep from the folder.
    void runGameFrom(const std::string& folder) {
        std::filesystem::create_directories(folder);
        const std::string copy = folder + "/game";
        std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(copy.c_str(), "game", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children.push_back(child);
        // Until the exec has replaced the forked image.
        ASSERT_TRUE(waitUntil([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == copy;
        }));
    }
    void killGames() {
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        children.clear();
    }
};

TEST_F(JobStart, ParametersOfBaseGamesAndAddOns) {
    // The base game is installed: its install check names a registered bundle.
    const std::string bundle = games / "Base.app";
    std::filesystem::create_directories(bundle + "/Contents");
    ASSERT_EQ(vel::platform::registerBundle(bundle, "bundle.base"), 0);
    auto base = game(1, "base", "sBase");
    Quarn::Test::WriteFile(bundle + "/Contents/Info.plist", "");
    base->catalogDef.noOverrideInstallCheck = vel::domain::model::RegistryFilePath("[bundle.base]Contents/Info.plist");
    entitlements->addEntitlement(base);
    entitlements->addEntitlement(game(2, "dlc", "sDlc", {"base"}));
    entitlements->addEntitlement(game(3, "orphan", "sOrphan", {"missing"}));
    startWithLibrary();
    record("base", "sBase", ContentInstallStatus::Installed, bundle);
    record("dlc", "sDlc");
    record("orphan", "sOrphan");
    record("fresh", "sFresh");

    // A DLC: under its base game's folder, its working folder beside the base game's.
    auto dlcJob = installJob("dlc", "sDlc", "/ignored");
    auto dlc = paramsFor(dlcJob);
    ASSERT_TRUE(dlc.isOk()) << toString(dlc.peekErrorUnchecked());
    const auto dlcParams = dlc.unwrapUnchecked();
    EXPECT_EQ(dlcParams.baseInstallPath, bundle);
    EXPECT_EQ(dlcParams.dlcSubPath, "FoldersDlc");
    EXPECT_EQ(dlcParams.installPath, bundle + "/FoldersDlc");
    EXPECT_EQ(dlcParams.installDataPath.rfind(env.root.path(), 0), 0u) << dlcParams.installDataPath;
    EXPECT_TRUE(dlcParams.installDataPath.ends_with("/InstallData/FoldersBase/dlc-sDlc")) << dlcParams.installDataPath;
    EXPECT_EQ(dlcParams.locale, "fr_FR");  // the base game's
    // Defaults without configuration.
    EXPECT_EQ(dlcParams.maxRetryCount, 6);
    EXPECT_EQ(dlcParams.preferredCdn, DownloadCdn::Unspecified);
    EXPECT_EQ(dlcParams.updateMethodOverride, 0);
    EXPECT_EQ(dlcParams.bundleOfferId, "dlc");
    EXPECT_TRUE(dlcParams.isFreshStart);

    // Installed already; a DLC whose base game is not installed.
    auto already = paramsFor(installJob("base", "sBase", games.path()));
    ASSERT_TRUE(already.isError());
    EXPECT_EQ(already.peekErrorUnchecked().errorCode, PrepareErrorCode::AlreadyInstalled);
    EXPECT_EQ(already.peekErrorUnchecked().errorDetail, "Content already installed");
    auto orphan = paramsFor(installJob("orphan", "sOrphan", games.path()));
    ASSERT_TRUE(orphan.isError());
    EXPECT_EQ(orphan.peekErrorUnchecked().errorCode, PrepareErrorCode::MissingInstalledBase);
    EXPECT_EQ(orphan.peekErrorUnchecked().errorDetail,
              "Unable to locate installed base game entitlement for DLC offerId [orphan] having parents [missing]");
}

TEST_F(JobStart, ParametersFollowConfigurationAndRefuseOutsideLocations) {
    entitlements->addEntitlement(game(1, "fresh", "sFresh"));
    auto traversal = game(2, "evil", "sEvil");
    traversal->catalogDef.defaultInstallFolder = "../x";
    entitlements->addEntitlement(traversal);
    startWithLibrary();
    record("fresh", "sFresh");
    record("evil", "sEvil");
    const std::string usrLink = games / "usr";
    std::filesystem::create_directory_symlink("/usr", usrLink);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string language;
        std::string path;
        DownloadCdn cdn = DownloadCdn::Unspecified;
        std::string locale = "en_US";
    };
    const Case cases[] = {
            {"capitals are not akamai", {{"qa.cdnOverride", "AKAMAI"}}, "en_US", games.path()},
            {"akamai exactly", {{"qa.cdnOverride", "akamai"}}, "en_US", games.path(), DownloadCdn::Akamai},
            {"cloudflare in any case",
             {{"qa.cdnOverride", "cLoUdFlArE"}},
             "en_US",
             games.path(),
             DownloadCdn::CloudFlare},
            {"forced akamai", {{"flags.installForceAkamai", "true"}}, "en_US", games.path(), DownloadCdn::Akamai},
            {"ranked: listed", {{"flags.grayMarketEnabled", "true"}}, "DE_de", games.path(), {}, "de_DE"},
            {"ranked: its language", {{"flags.grayMarketEnabled", "true"}}, "fr_BE", games.path(), {}, "fr_FR"},
            {"ranked: the first", {{"flags.grayMarketEnabled", "true"}}, "ja_JP", games.path(), {}, "en_US"},
            {"matched without the flag", {}, "fr_BE", games.path(), {}, "fr_FR"},
            {"unmatched without the flag", {}, "ja_JP", games.path(), {}, "ja_JP"},
            {"language override", {{"qa.fresh.overrideInstallLanguage", "de_DE"}}, "en_US", games.path(), {}, "de_DE"},
    };
    for (const auto& c : cases) {
        for (const auto& [key, value] : c.settings) env.config.set(key, value);
        auto made = installJob("fresh", "sFresh", c.path);
        auto request = made.request.getAsInstall();
        request.preferredLanguage = c.language;
        made.request = vel::domain::model::InstallQueueRequest(request);
        auto result = paramsFor(made);
        for (const auto& [key, value] : c.settings) env.config.set(key, "");
        ASSERT_TRUE(result.isOk()) << c.name << ": " << toString(result.peekErrorUnchecked());
        const auto params = result.unwrapUnchecked();
        // The "qa." keys are test hooks: a release build reads none of them.
        const bool qaKey = !c.settings.empty() && c.settings.front().first.rfind("qa.", 0) == 0;
        const bool applies = vel::isConfigurableBuild || !qaKey;
        EXPECT_EQ(params.preferredCdn, applies ? c.cdn : DownloadCdn::Unspecified) << c.name;
        EXPECT_EQ(params.locale, applies ? c.locale : c.language) << c.name;
        EXPECT_EQ(params.installPath, games / "FoldersFresh.app") << c.name;
    }

    struct Refused {
        std::string offer;
        std::string path;
        PrepareErrorCode code;
        std::string detail;
    };
    const Refused refused[] = {
            {"fresh", "Games/x", PrepareErrorCode::InvalidRequest, "Install location not allowed [Games/x]"},
            {"fresh", "/Games/../etc", PrepareErrorCode::InvalidRequest,
             "Install location not allowed [/Games/../etc]"},
            {"fresh", usrLink + "/x", PrepareErrorCode::InvalidRequest,
             "Install location not allowed [" + usrLink + "/x]"},
            // The catalog folder is refused where it first goes into a path: the working folder.
            {"evil", games.path(), PrepareErrorCode::InternalError,
             "Unable to get cache path, error=[Install location not allowed [../x]]"},
    };
    for (const auto& r : refused) {
        auto result = paramsFor(installJob(r.offer, r.offer == "evil" ? "sEvil" : "sFresh", r.path));
        ASSERT_TRUE(result.isError()) << r.path;
        EXPECT_EQ(result.peekErrorUnchecked().errorCode, r.code) << r.path;
        EXPECT_EQ(result.peekErrorUnchecked().errorDetail, r.detail);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(games.path()), {}), 1);  // only the link
}

TEST_F(JobStart, TopJobIsPreparedAndStarted) {
    entitlements->addEntitlement(game(1, "real", "s1"));
    startWithLibrary();
    record("real", "s1");
    // A pending job is never prepared.
    auto pending = installJob("old", "s1", games.path(), JobStatus::Pending);
    bool prepared = true;
    onQueue([&] { prepared = impl().prepareJob(pending); });
    EXPECT_FALSE(prepared);

    // No entitlement of the offer: it starts under the offer of its software id.
    add(installJob("old", "s1", games.path()));
    handle("old");
    ASSERT_TRUE(flowStarted());
    EXPECT_FALSE(find("old"));
    const auto started = find("real");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->metrics.counters.startCount, 1u);
    onQueue([&] {
        EXPECT_EQ(impl().mModifyContentFlow.getParams().offerId, "real");
        const auto info = impl().mInstallStore->getInfo(SoftwareId("s1"));
        EXPECT_EQ(info->detailedState.installStatus, ContentInstallStatus::Active);
        EXPECT_EQ(info->installedLocale, "en_US");
    });
    ASSERT_TRUE(waitUntil([&] { return pipeline.runs->load() == 1; }));
    EXPECT_EQ(pipeline.firstCommand->load(), static_cast<int>(AsyncCommand::RUN));
    EXPECT_EQ(readiness.seen(), std::vector<content::InstallQueueReadiness>{{true}});
    EXPECT_EQ(eventsNamed(env.services.telemetry.events(), "title.install.started").size(), 1u);

    // The same offer turned Canceling cancels the running flow.
    onQueue([&] { ASSERT_TRUE(impl().mInstallQueue.cancelJob(started->id).isOk()); });
    handle("real");
    onQueue([&] { EXPECT_TRUE(impl().mModifyContentFlow.isCanceling()); });
}

TEST_F(JobStart, AnotherTopJobStopsTheFlowAndCancelingStartsWithCancel) {
    entitlements->addEntitlement(game(1, "a", "sA"));
    entitlements->addEntitlement(game(2, "b", "sB"));
    startWithLibrary();
    record("a", "sA");
    record("b", "sB");
    add(installJob("b", "sB", games.path()));
    add(installJob("a", "sA", games.path(), JobStatus::Canceling));
    handle("b");
    ASSERT_TRUE(waitUntil([&] { return pipeline.runs->load() == 1; }));
    // Another job on top: the running flow is paused, nothing else starts.
    handle("a");
    EXPECT_EQ(env.linesOf("Requesting pause on install flow: slug=[slug-sB], offerId=[b]").size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));
    EXPECT_EQ(pipeline.runs->load(), 1);

    handle("a");
    ASSERT_TRUE(waitUntil([&] { return pipeline.runs->load() == 2; }));
    EXPECT_EQ(pipeline.firstCommand->load(), static_cast<int>(AsyncCommand::CANCEL));
    EXPECT_EQ(env.linesOf("Canceling paused install flow: offerId=[a] locale=[en_US]").size(), 1u);
    // The record said Canceling while the cancel ran.
    EXPECT_EQ(env.linesOf("Install state updated for software[sA] (offer[a]) from previous[NotInstalled] to "
                          "current[Canceling]")
                      .size(),
              1u);
    // Canceled, the install it never made leaves the record not installed, without an update.
    ASSERT_TRUE(waitUntil([&] { return !flowStarted(); }));
    onQueue([&] {
        EXPECT_EQ(impl().mInstallStore->getInfo(SoftwareId("sA"))->detailedState.installStatus,
                  ContentInstallStatus::NotInstalled);
    });
}

TEST_F(JobStart, RunningGameBlocksTheStart) {
    entitlements->addEntitlement(game(1, "g", "sG"));
    startWithLibrary();
    const std::string folder = games / "Foo";
    record("g", "sG", ContentInstallStatus::Installed, folder);
    // Installed already would end the start: an update of the installed game.
    auto update = installJob("g", "sG", folder);
    vel::domain::model::UpdateContentRequest request;
    request.offerIds = {OfferId("g")};
    update.request = vel::domain::model::InstallQueueRequest(request);
    update.modifyType = vel::domain::model::ModifyType::Update;
    add(update);

    runGameFrom(folder + "Bar");  // a neighbour sharing the prefix does not block
    runGameFrom(folder);
    handle("g");
    EXPECT_FALSE(flowStarted());
    const auto blocked = linesStartingWith("Game process still running: [");
    EXPECT_EQ(blocked, 1u);
    EXPECT_EQ(env.linesOf("Game process still running: [" + folder + "/game]").size(), 1u) << [&] {
        std::string lines;
        for (const auto& line : env.services.logger.lines()) lines += line.message + "\n";
        return lines;
    }();

    killGames();
    runGameFrom(folder + "Bar");
    handle("g");
    EXPECT_TRUE(flowStarted());
    EXPECT_EQ(linesStartingWith("Game process still running: ["), blocked);
}

TEST_F(JobStart, PreparationErrorsDisposeOfTheJobByCode) {
    const std::string bundle = games / "Done.app";
    std::filesystem::create_directories(bundle + "/Contents");
    ASSERT_EQ(vel::platform::registerBundle(bundle, "bundle.done"), 0);
    auto done = game(1, "done", "sDone");
    done->catalogDef.noOverrideInstallCheck = vel::domain::model::RegistryFilePath("[bundle.done]");
    entitlements->addEntitlement(done);
    auto steam = game(2, "steam", "sSteam");
    steam->ostrelEntitlement.externalType = 2;
    entitlements->addEntitlement(steam);
    entitlements->addEntitlement(game(3, "orphan", "sOrphan", {"missing"}));
    entitlements->addEntitlement(game(4, "nolang", "sNoLang"));
    startWithLibrary();
    for (const auto& [offer, sw] : std::vector<std::pair<std::string, std::string>>{
                 {"done", "sDone"}, {"steam", "sSteam"}, {"orphan", "sOrphan"}, {"nolang", "sNoLang"}}) {
        record(offer, sw);
    }

    struct Case {
        std::string offer;
        std::string softwareId;
        bool queuedAfter;
        size_t reports;
        size_t completions;
    };
    const Case cases[] = {
            {"steam", "sSteam", false, 0, 0},
            {"done", "sDone", false, 0, 1},
            {"orphan", "sOrphan", false, 1, 0},
            {"nolang", "sNoLang", true, 1, 0},
    };
    size_t readies = 0;
    for (const auto& c : cases) {
        auto made = installJob(c.offer, c.softwareId, games.path());
        if (c.offer == "nolang") {
            auto request = made.request.getAsInstall();
            request.preferredLanguage.clear();
            made.request = vel::domain::model::InstallQueueRequest(request);
        }
        const size_t errorsBefore = installErrors.count();
        const size_t completedBefore = completions.count();
        add(made);
        handle(c.offer);
        EXPECT_FALSE(flowStarted()) << c.offer;
        EXPECT_EQ(find(c.offer).has_value(), c.queuedAfter) << c.offer;
        EXPECT_EQ(installErrors.count() - errorsBefore, c.reports) << c.offer;
        EXPECT_EQ(completions.count() - completedBefore, c.completions) << c.offer;
        EXPECT_EQ(readiness.count(), ++readies) << c.offer;
        EXPECT_EQ(readiness.seen().back().ready, true);
    }
    const auto finished = completions.seen().at(0);
    EXPECT_EQ(finished.offerId, OfferId("done"));
    EXPECT_FALSE(finished.shouldLaunchGame);
    EXPECT_TRUE(finished.groupHasBaseGame);
    const auto paused = find("nolang");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->status, JobStatus::Paused);
    EXPECT_EQ(paused->pauseReason, PauseReason::Error);
    EXPECT_EQ(installErrors.seen().back().errorCode, static_cast<uint8_t>(PrepareErrorCode::InvalidRequest));
}

TEST_F(JobStart, FlowHooksRecordTheUpdateMethodOnTheQueue) {
    entitlements->addEntitlement(game(1, "g", "sG"));
    startWithLibrary();
    record("g", "sG");
    add(installJob("g", "sG", games.path()));
    handle("g");
    ASSERT_TRUE(flowStarted());
    const auto id = find("g")->id;
    const size_t announced = queueUpdates.count();
    // Fired where the flow fires them: off the component's queue.
    const auto fire = [&](auto f) {
        std::thread(f).join();
        onQueue([] {});
    };
    fire([&] {
        impl().mModifyContentFlow.updateMethodDecided.notify(vel::domain::model::download::DecidedUpdateMethod::InPlace,
                                                             3);
    });
    EXPECT_TRUE(find("g")->isInPlaceUpdate);
    EXPECT_EQ(queueUpdates.count(), announced + 1);
    auto started = eventsNamed(env.services.telemetry.events(), "title.install.downloadStarted");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].getParams().at("start_count"), 3);
    EXPECT_EQ(started[0].getParams().at("kvp"), true);
    EXPECT_EQ(started[0].getParams().at("inplace"), true);

    fire([&] {
        impl().mModifyContentFlow.updateMethodDecided.notify(vel::domain::model::download::DecidedUpdateMethod::Normal,
                                                             1);
    });
    EXPECT_FALSE(find("g")->isInPlaceUpdate);
    started = eventsNamed(env.services.telemetry.events(), "title.install.downloadStarted");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].getParams().at("inplace"), false);

    fire([&] { impl().mModifyContentFlow.kvpDecided.notify(true); });
    EXPECT_TRUE(find("g")->isKvp);
    fire([&] { impl().mModifyContentFlow.kvpDecided.notify(false); });
    EXPECT_FALSE(find("g")->isKvp);

    // The job gone: one fatal report, the queue still announced.
    onQueue([&] { impl().mInstallQueue.mGroups.clear(); });
    {
        AssertRecorder asserts;
        const size_t before = queueUpdates.count();
        fire([&] {
            impl().mModifyContentFlow.updateMethodDecided.notify(
                    vel::domain::model::download::DecidedUpdateMethod::InPlace, 2);
        });
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, "setIsInPlaceUpdateResult.isOk()");
        EXPECT_EQ(reports[0].message, "job not found");
        EXPECT_EQ(queueUpdates.count(), before + 1);
    }

    // After the component is gone a handler posted earlier finds its lifetime ended. The kernel
    // thread is held, so the notice waits in the queue until this test runs it.
    onQueue([&] { impl().mInstallQueue.mGroups.push_back({{installJob("g", "sG", games.path())}}); });
    env.component->hold();
    std::thread([&] {
        impl().mModifyContentFlow.updateMethodDecided.notify(vel::domain::model::download::DecidedUpdateMethod::InPlace,
                                                             4);
    }).join();
    component->onPreTerm();
    env.component.reset();
    component->onPostTerm();
    Hosting::started = false;
    component.reset();
    const size_t before = queueUpdates.count();
    const size_t downloadsBefore = eventsNamed(env.services.telemetry.events(), "title.install.downloadStarted").size();
    size_t ran = 0;
    vel::foundation::WorkItem item;
    while (env.queue.pop(item, std::chrono::milliseconds(10))) {
        item.execute();
        ++ran;
    }
    EXPECT_GE(ran, 1u);
    EXPECT_EQ(queueUpdates.count(), before);
    EXPECT_EQ(eventsNamed(env.services.telemetry.events(), "title.install.downloadStarted").size(), downloadsBefore);
}

TEST_F(JobStart, StopFlowByJobState) {
    entitlements->addEntitlement(game(1, "g", "sG"));
    startWithLibrary();
    record("g", "sG");
    struct Case {
        const char* name;
        std::optional<JobStatus> status;  // none: the job is gone
        bool unloaded;
        bool pause;
        std::string controlError;  // the "emsg" of "title.control.error", empty for none
    };
    const Case cases[] = {
            {"store unloaded", JobStatus::Canceling, true, true, ""},
            {"no job", std::nullopt, false, true, "Pausing flow for missing job: slug=[slug-sG], offerId=[g]"},
            {"started", JobStatus::Started, false, true, ""},
            {"paused", JobStatus::Paused, false, true, ""},
            {"canceling", JobStatus::Canceling, false, false, ""},
            {"not started", JobStatus::NotStarted, false, false, "Unexpected request state. Canceling jobStatus=[0]"},
    };
    for (const auto& c : cases) {
        onQueue([&] { impl().mInstallQueue.mGroups.clear(); });
        add(installJob("g", "sG", games.path()));
        handle("g");
        ASSERT_TRUE(flowStarted()) << c.name;
        const size_t errorsBefore = eventsNamed(env.services.telemetry.events(), "title.control.error").size();
        const auto saved = impl().mEntitlementStore;
        onQueue([&] {
            if (!c.status) {
                impl().mInstallQueue.mGroups.clear();
            } else {
                impl().mInstallQueue.mGroups.front().jobs.front().status = *c.status;
            }
            if (c.unloaded) impl().mEntitlementStore = nullptr;
            impl().stopFlow();
            EXPECT_EQ(impl().mModifyContentFlow.isPaused(), c.pause) << c.name;
            EXPECT_EQ(impl().mModifyContentFlow.isCanceling(), !c.pause) << c.name;
            impl().mEntitlementStore = saved;
        });
        const auto errors = eventsNamed(env.services.telemetry.events(), "title.control.error");
        if (c.controlError.empty()) {
            EXPECT_EQ(errors.size(), errorsBefore) << c.name;
        } else {
            ASSERT_EQ(errors.size(), errorsBefore + 1) << c.name;
            EXPECT_EQ(errors.back().getParams().at("emsg"), c.controlError) << c.name;
        }
        // The scripted run ends on the new command; the flow is reset for the next row.
        onQueue([&] { impl().mModifyContentFlow.waitForCompletion(); });
        ASSERT_TRUE(waitUntil([&] { return !flowStarted(); })) << c.name;
    }
}

TEST_F(JobStart, EntitlementReloadWaitsTwoToTheCounterCapped) {
    startWithLibrary();
    const auto intervalAt = [&](int32_t counter) {
        std::chrono::milliseconds interval{};
        onQueue([&] {
            auto& gate = impl().mPendingEntitlementUpdateGate;
            gate.running = false;
            gate.reloadCounter = counter;
            impl().requestEntitlementRefresh();
            interval = gate.timer->getInterval();
            EXPECT_TRUE(gate.running);
        });
        return interval.count();
    };
    EXPECT_EQ(intervalAt(0), 1000);
    EXPECT_EQ(intervalAt(1), 2000);
    EXPECT_EQ(intervalAt(2), 4000);
    // The cap: 2^16 seconds.
    const int64_t cap = int64_t{1000} << ContentInstallComponent::Impl::kMaxReloadDelayExponent;
    EXPECT_EQ(cap, 65'536'000);
    EXPECT_EQ(intervalAt(100), cap);
    EXPECT_EQ(intervalAt(INT_MAX), cap);
    EXPECT_EQ(intervalAt(-5), 1000);

    // A second request while one runs changes nothing.
    onQueue([&] {
        auto& gate = impl().mPendingEntitlementUpdateGate;
        gate.reset();
        impl().requestEntitlementRefresh();
        const auto timer = gate.timer;
        impl().requestEntitlementRefresh();
        EXPECT_EQ(gate.timer, timer);
        EXPECT_EQ(gate.reloadCounter, 1);
        // Fired here rather than waited for.
        gate.timer->fire();
    });
    EXPECT_EQ(env.linesOf("Requesting to reload entitlements for pending install "
                          "(mPendingEntitlementUpdateGate.reloadCounter=[1])")
                      .size(),
              1u);
    ASSERT_TRUE(waitUntil([&] { return reloads.count() == 1; }));
    const auto reload = reloads.seen().front();
    EXPECT_EQ(reload.trigger, vel::domain::model::content::EntitlementLoadTrigger::PendingInstall);
    EXPECT_TRUE(reload.forceRefreshExternalEntitlements);
    EXPECT_TRUE(reload.contentId.get().empty());
}

TEST_F(JobStart, MissingEntitlementIsRefreshedThenCancelled) {
    startWithLibrary();
    env.config.set("app.maxRetryLoadEntitlementAttempts", "2");
    auto lost = installJob("lost", "sLost", games.path());
    add(lost);
    handle("lost");
    onQueue([&] { EXPECT_EQ(impl().mPendingEntitlementUpdateGate.reloadCounter, 1); });
    onQueue([&] {
        impl().mPendingEntitlementUpdateGate.running = false;
        impl().mPendingEntitlementUpdateGate.reloadCounter = 2;
    });
    const size_t snapshots = queueUpdates.count();
    handle("lost");
    EXPECT_FALSE(find("lost"));
    ASSERT_EQ(installErrors.count(), 1u);
    EXPECT_EQ(installErrors.seen()[0].errorCode,
              static_cast<uint8_t>(PrepareErrorCode::EntitlementNotFoundAfterRefresh));
    EXPECT_EQ(env.linesOf("Entitlement not found after reload retries., we will cancel this job and report error.")
                      .size(),
              1u);
    ASSERT_TRUE(waitUntil([&] { return queueUpdates.count() == snapshots + 1; }));
    onQueue([&] { EXPECT_EQ(impl().mPendingEntitlementUpdateGate.reloadCounter, 0); });

    // Asked for by another user than the signed-in one.
    auto other = installJob("other", "sOther", games.path());
    auto request = other.request.getAsInstall();
    request.requestData.userId = "u1";
    other.request = vel::domain::model::InstallQueueRequest(request);
    add(other);
    onQueue([&] { impl().mPendingEntitlementUpdateGate.reloadCounter = 2; });
    handle("other");
    ASSERT_EQ(installErrors.count(), 2u);
    EXPECT_EQ(installErrors.seen()[1].errorCode,
              static_cast<uint8_t>(PrepareErrorCode::EntitlementNotFoundAfterRefreshDiffUser));
}

}  // namespace
}  // namespace vel::components::contentInstall::test
