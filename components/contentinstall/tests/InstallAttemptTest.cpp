// Whole install attempts through the steps, against nginx serving archives that zip made from a
// tree written here, and the GraphQL stand-in answering the download URL and licence queries.
// unzip, sha256sum and diff say what the install folder must hold.

#include "GraphQLStandIn.h"
#include "ZipTestSupport.h"

#include <vel/components/contentInstall/flow/RunModifyContentFlowSteps.h>
#include <vel/components/contentInstall/steps/GetArchiveInfo.h>
#include <vel/components/contentInstall/steps/InstallFolders.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vel::components::contentInstall {
namespace {

namespace stdfs = std::filesystem;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::WriteFile;
using test::quoted;
using vel::domain::model::ModifyType;
using vel::domain::model::download::ModifyContentFlowStep;

// Runs whole install attempts and judges them by the files on disk, the steps reported and the
// requests the servers saw. The fixture writes a tree, zips it under served/, starts nginx there
// and scripts a GraphQL answer that gives the archive's URL and size. These calls have to come in
// that order, because the answer needs the finished archive and a running nginx. Params, control
// and monitor last for the whole test, so a second run continues from the folders and the command
// the first one left. DiscAttempt reads a split archive from disk instead, one run per disc.
constexpr const char* kJit = "JitUrlRequest";
constexpr const char* kEula = "gameBundleForOffer";

// The fixed seed gives the same bytes on each call, so an archive can be rebuilt identically.
// Random bytes hardly compress, which keeps the amount to transfer close to n.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

// A manifest of the fields these attempts read: the version, the locales, the delete pattern.
std::string manifestXml(bool useGameVersion, const std::vector<std::string>& locales = {}) {
    // An empty list of locales leaves an empty localeFilters element, not a missing one.
    std::string filters;
    for (const auto& locale : locales) filters += "<localeFilter locale=\"" + locale + "\"></localeFilter>";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<contentManifest>\n") +
           "  <gameVersion useGameVersion=\"" + (useGameVersion ? "1" : "0") + "\">3.1.4.1</gameVersion>\n" +
           "  <installManifest><filePath>installManifest.txt</filePath></installManifest>\n" + "  <localeFilters>" +
           filters + "</localeFilters>\n" + "  <metadata><delete>*.old</delete></metadata>\n</contentManifest>\n";
}

class InstallAttempt : public contentlibrary_test::StandInFixture {
protected:
    void SetUp() override {
        // The base fixture comes first, since it prepares the GraphQL server the tests need.
        StandInFixture::SetUp();
        stdfs::create_directories(dir / "served");
        params.offerId = "O";
        params.bundleOfferId = "B";
        params.locale = "en_US";
        params.installDataPath = dir / "cache";
        params.installPath = dir / "install";
        params.serverVersion = "2.0";
        params.installedVersion = "1.0";
        // Runs on whichever thread reports progress, while the tests read from their own, hence
        // the lock around both records.
        monitor.progressChanged.addListener({[this] {
                                                 const auto progress = monitor.getProgress();
                                                 std::lock_guard lock(mStepsMutex);
                                                 // Repeated reports of one step are folded:
                                                 // Downloading three times in a row leaves one entry.
                                                 // A step that comes back after another one is
                                                 // entered again.
                                                 if (mSteps.empty() || mSteps.back() != progress.step)
                                                     mSteps.push_back(progress.step);
                                                 // Shifts by one, so the pair holds the report before
                                                 // the last and then the last.
                                                 mLastTwo = {mLastTwo[1], progress};
                                             },
                                             vel::foundation::Event<>::nextId(),
                                             {}});
    }

    // The tree, zipped into served/<name>; ".bin" entries stored.
    void makeArchive(std::map<std::string, std::string> files, const std::string& name = "content.zip",
                     const std::string& options = "-n .bin") {
        // The tree is named after its archive, so two archives made in one test do not mix their
        // files.
        const std::string tree = dir / ("tree-" + name);
        for (const auto& [path, content] : files) {
            stdfs::create_directories(stdfs::path(tree + "/" + path).parent_path());
            WriteFile(tree + "/" + path, content);
        }
        // zip runs inside the tree so that entry names are relative to it. Stored .bin entries
        // have the same length in the archive as on disk, which makes a download position inside
        // game.bin easy to recognise.
        const auto zipped = RunShell("cd " + test::quoted(tree) + " && zip -q -r " + options + " " +
                                     test::quoted(dir / ("served/" + name)) + " .");
        // A failed ASSERT leaves this helper alone, so the test itself carries on after the
        // recorded failure.
        ASSERT_TRUE(zipped.ok()) << zipped.err;
    }
    // A disc set: the manifest first, so that the first disc holds it.
    void makeDiscArchive(std::map<std::string, std::string> files) {
        const std::string tree = dir / "tree-disc";
        for (const auto& [path, content] : files) {
            stdfs::create_directories(stdfs::path(tree + "/" + path).parent_path());
            WriteFile(tree + "/" + path, content);
        }
        // Splits the set into 64 KiB volumes named content.z01, content.z02 and so on, the last
        // one being content.zip. Naming installerdata.xml before "." puts it at the front of the
        // first volume.
        const auto zipped = RunShell("cd " + test::quoted(tree) + " && zip -q -r -n .bin -s 64k " +
                                     test::quoted(dir / "served/content.zip") + " installerdata.xml .");
        ASSERT_TRUE(zipped.ok()) << zipped.err;
    }
    // Besides the files that must arrive, the tree holds two that must not: stale.old matches the
    // manifest's delete pattern, and base.quarnPatch is a patch package. The size of game.bin sets
    // how long a throttled download lasts.
    std::map<std::string, std::string> standardTree(bool useGameVersion = true, size_t big = 300000) {
        return {{"installerdata.xml", manifestXml(useGameVersion, {"en_US", "en_GB", "fr"})},
                {"game.bin", randomBytes(big, 1)},
                {"docs/readme.txt", std::string(50000, 'r')},
                {"stale.old", "deleted by the manifest"},
                {"base.quarnPatch", "never installed"}};
    }

    // nginx over served/, its log giving each request's URI and Range.
    void serve(const std::string& extraServer = {}) {
        Quarn::Test::NginxOptions options;
        // URI and range have to stay the first two fields, because served() reads them by
        // position. nginx logs "-" for a request without a Range header, so the second field is
        // always there.
        options.logFormat = "$request_uri $http_range $status $body_bytes_sent";
        options.http = "  default_type application/octet-stream;\n";
        options.server = extraServer;
        nginx = std::make_unique<Quarn::Test::Nginx>(dir / "served", options);
        ASSERT_NE(nginx->port(), 0);
    }
    // The extra text goes in directly after the archive size, so it has to begin with a comma and
    // form valid JSON members.
    void answerJit(const std::string& name = "content.zip", int delayMs = 0, const std::string& extra = {}) {
        const auto size = stdfs::file_size(dir / ("served/" + name));
        standIn.setRoute(kJit, {{200,
                                 R"({"data":{"jitUrl":{"url":")" + nginx->url("/" + name) + R"(","archiveSize":)" +
                                         std::to_string(size) + extra + "}}}",
                                 {},
                                 delayMs}});
    }
    struct Served {
        std::string uri;
        std::string range;
    };
    // Parses the access log anew on each call, in the order nginx logged the requests. Tests use
    // its length as a marker to tell one run's requests from those of an earlier one.
    std::vector<Served> served() const {
        std::vector<Served> out;
        for (const auto& line : Quarn::Test::Lines(nginx->accessLog())) {
            std::istringstream in(line);
            Served s;
            in >> s.uri >> s.range;
            out.push_back(s);
        }
        return out;
    }

    // Uses the control as it stands: after a paused run, a test has to set RUN before it calls
    // this again.
    ModifyContentFlowResult run() { return RunModifyContentFlowSteps(params, token, control, monitor); }
    std::vector<ModifyContentFlowStep> steps() const {
        std::lock_guard lock(mStepsMutex);
        return mSteps;
    }

    // The archive as unzip extracts it, less what the manifest deletes and the patch packages.
    void expectInstalledAsUnzipped(const std::string& name = "content.zip") {
        const std::string ref = dir / "ref";
        // Clears an earlier extraction, whose leftover files would otherwise show up as
        // differences.
        stdfs::remove_all(ref);
        const auto unzipped = RunCommand({"unzip", "-q", "-d", ref, dir / ("served/" + name)});
        ASSERT_TRUE(unzipped.ok()) << unzipped.err;
        expectInstalledAs(ref);
    }
    // Removes the two files that must not be installed from the reference itself, so the folder
    // passed in is changed by the comparison.
    void expectInstalledAs(const std::string& ref) {
        stdfs::remove(ref + "/stale.old");
        stdfs::remove(ref + "/base.quarnPatch");
        // Compares both ways: a file missing from the install folder and one too many in it are
        // both differences.
        const auto diff = RunCommand({"diff", "-r", ref, params.installPath});
        EXPECT_TRUE(diff.ok()) << diff.out << diff.err;
        // The checksums are listed with paths relative to the reference, so the same list can be
        // checked from inside the install folder.
        const auto sums = RunShell("cd " + test::quoted(ref) + " && find . -type f -exec sha256sum {} + > " +
                                   test::quoted(dir / "sums") + " && cd " + test::quoted(params.installPath) +
                                   " && sha256sum --quiet -c " + test::quoted(dir / "sums"));
        EXPECT_TRUE(sums.ok()) << sums.out << sums.err;
    }
    // After a finished install the two marker files and the cached directory must be gone, and no
    // staged name may be left anywhere in the tree. The install folder has to exist, or the
    // directory iterator throws.
    void expectNoLeftovers() {
        for (const char* name : {kCacheCreatedMarker, kDestCreatedMarker, kCdCacheFileName}) {
            EXPECT_FALSE(stdfs::exists(params.installDataPath + "/" + name)) << name;
        }
        for (const auto& entry : stdfs::recursive_directory_iterator(params.installPath)) {
            EXPECT_EQ(entry.path().string().find("_DiP_Staged"), std::string::npos) << entry.path();
        }
    }
    // Returns true once part of the download is reported as done, and false if that takes longer
    // than two minutes. A command sent after it therefore meets a download in progress.
    bool waitForDownloadBytes() {
        return contentlibrary_test::waitUntil(
                [&] {
                    const auto progress = monitor.getProgress();
                    return progress.step == ModifyContentFlowStep::Downloading && progress.done > 0;
                },
                std::chrono::seconds(120));
    }

    // Declared before nginx, so it is destroyed after it and the server does not lose its folder
    // while running.
    Quarn::Test::TempDir dir{"quarn-attempt"};
    std::unique_ptr<Quarn::Test::Nginx> nginx;
    ModifyContentFlowParams params;
    vel::domain::model::auth::AccessToken token{"T"};
    ModifyContentControl control;
    ModifyContentMonitor monitor;

    std::array<ModifyContentMonitor::Progress, 2> lastTwoProgress() const {
        std::lock_guard lock(mStepsMutex);
        return mLastTwo;
    }

private:
    // Guards mSteps and mLastTwo. It is mutable because the const accessors have to lock it as
    // well.
    mutable std::mutex mStepsMutex;
    std::vector<ModifyContentFlowStep> mSteps;
    std::array<ModifyContentMonitor::Progress, 2> mLastTwo;
};

// Returns a pointer into the result that was passed in, or null after recording a failure that
// names the error or the other outcome. The pointer is valid as long as that result lives, so
// calls on the temporary returned by run() may compare it with null and nothing more.
template <class T>
const T* outcomeAs(const ModifyContentFlowResult& result) {
    if (!result.isOk()) {
        ADD_FAILURE() << "error: " << toString(result.peekErrorUnchecked());
        return nullptr;
    }
    const T* outcome = std::get_if<T>(&result.peekUnchecked());
    if (outcome == nullptr) ADD_FAILURE() << "another outcome: " << result.peekUnchecked().index();
    return outcome;
}

// The reference run of the pipeline: the later tests vary this one by a command, a manifest
// setting or another source.
TEST_F(InstallAttempt, AFreshInstallFinishesWithTheArchivesTree) {
    makeArchive(standardTree());
    serve();
    answerJit();
    const auto result = run();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(result);
    ASSERT_NE(finished, nullptr);
    EXPECT_FLOAT_EQ(finished->progress, 1.0f);
    EXPECT_EQ(finished->version, "3.1.4.1");  // the manifest's own
    EXPECT_TRUE(finished->hasPendingEula);    // no query for an install
    EXPECT_EQ(finished->step, ModifyContentFlowStep::SetQuarnAccessKeys);
    EXPECT_GT(finished->metrics.clocks.prepareTime, 0.0f);
    EXPECT_GT(finished->metrics.clocks.downloadPhaseTime, 0.0f);
    EXPECT_GT(finished->metrics.clocks.finalizeTime, 0.0f);
    EXPECT_GT(finished->metrics.counters.bytesDownloaded, 0u);
    expectInstalledAsUnzipped();
    expectNoLeftovers();
    EXPECT_TRUE(standIn.requests(kEula).empty());

    // Each step reports in the pipeline's order.
    const std::vector<ModifyContentFlowStep> order{
            ModifyContentFlowStep::GetDownloadUrl,     ModifyContentFlowStep::GetArchiveInfo,
            ModifyContentFlowStep::GetContentManifest, ModifyContentFlowStep::FilterArchiveFiles,
            ModifyContentFlowStep::Downloading,        ModifyContentFlowStep::SetFilePermissions,
            ModifyContentFlowStep::SetQuarnAccessKeys};
    const auto seen = steps();
    // Notes where each expected step first appears. Ascending positions prove the order while
    // allowing other steps in between and steps that repeat later.
    std::vector<size_t> firstAt;
    for (const auto step : order) {
        const auto it = std::find(seen.begin(), seen.end(), step);
        ASSERT_NE(it, seen.end()) << toString(step);
        firstAt.push_back(static_cast<size_t>(it - seen.begin()));
    }
    EXPECT_TRUE(std::is_sorted(firstAt.begin(), firstAt.end()));
    EXPECT_EQ(seen.back(), ModifyContentFlowStep::SetQuarnAccessKeys);
    // The last step reports 0 of 1 and then 1 of 1, and nothing follows it, so an owner sees
    // progress end on a complete step.
    const std::array<ModifyContentMonitor::Progress, 2> accessKeys{
            {{ModifyContentFlowStep::SetQuarnAccessKeys, 0, 1}, {ModifyContentFlowStep::SetQuarnAccessKeys, 1, 1}}};
    EXPECT_EQ(lastTwoProgress(), accessKeys);
}

// The install folder as an application bundle: its Info.plist names the identifier.
std::string infoPlist(const std::string& identifier) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string></dict></plist>\n";
}

// Without a touch-up, a base game's folder is registered all the same, so that its install check
// finds it; an add-on in a folder of its base game is not.
TEST_F(InstallAttempt, ABaseGameWithoutATouchUpIsRegisteredByItsBundleIdentifierAnAddOnIsNot) {
    // Points the machine root, the home and the data folder into the temporary directory for this
    // test, so that the registry it reads and writes is not the user's own.
    const Quarn::Test::ScopedEnv root("QUARN_MACHINE_ROOT", dir / "machine");
    const Quarn::Test::ScopedEnv home("HOME", dir / "home");
    const Quarn::Test::ScopedEnv data("XDG_DATA_HOME", dir / "home/.local/share");
    auto tree = standardTree();
    tree["Contents/Info.plist"] = infoPlist("com.quarn.test.attempt");
    makeArchive(tree);
    auto addOn = standardTree();
    addOn["Contents/Info.plist"] = infoPlist("com.quarn.test.addon");
    makeArchive(addOn, "addon.zip");
    serve();
    answerJit();
    // The bracketed identifier is resolved through the bundle registry to the folder registered
    // for it. Hence the path does not exist before the install, and does as soon as the folder is
    // registered.
    const vel::domain::model::RegistryFilePath check("[com.quarn.test.attempt]game.bin");
    EXPECT_FALSE(check.exists());
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(run()), nullptr);
    const std::vector<std::pair<std::string, std::string>> base = {{"com.quarn.test.attempt", params.installPath}};
    EXPECT_EQ(vel::platform::readBundleRegistry(vel::platform::bundleRegistryPath()), base);
    EXPECT_TRUE(check.exists());

    // The second attempt installs inside the base game's folder with dlcSubPath set. It reports
    // success like the first, but the registry must still hold the one base entry.
    params.dlcSubPath = "AddOn";
    params.installPath = dir / "install/AddOn";
    // A data folder of its own keeps the add-on's cache apart from the base game's.
    params.installDataPath = dir / "cache-addon";
    answerJit("addon.zip");
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(run()), nullptr);
    EXPECT_EQ(vel::platform::readBundleRegistry(vel::platform::bundleRegistryPath()), base);
}

// A pause that is already set when the flow starts ends it before any work: no folder is made, no
// URL is asked for, and the metrics keep their defaults.
TEST_F(InstallAttempt, StartedPausedEndsAtOnce) {
    control.setCommand(AsyncCommand::PAUSE);
    const auto result = run();
    const auto* paused = outcomeAs<ModifyContentFlowPaused>(result);
    ASSERT_NE(paused, nullptr);
    EXPECT_FALSE(paused->stoppedWithoutPauseCommand);
    EXPECT_FALSE(paused->dependencyInstallCanceled);
    EXPECT_EQ(paused->metrics, vel::domain::model::InstallMetrics{});
    EXPECT_FALSE(stdfs::exists(params.installPath));
    EXPECT_TRUE(standIn.requests(kJit).empty());
}

TEST_F(InstallAttempt, APauseDuringAHeldUrlAnswerEndsPaused) {
    makeArchive(standardTree());
    serve();
    // Held past any wait of the test: only the pause ends it.
    answerJit("content.zip", 240000);
    // Waits for the URL request to reach the server, so the pause lands in the first step's open
    // query.
    std::thread pauser([&] {
        EXPECT_TRUE(standIn.waitForRequests(kJit, 1, Quarn::Test::kEventWait));
        control.setCommand(AsyncCommand::PAUSE);
    });
    const auto result = run();
    // Joined before any assertion can leave the test with the thread still running.
    pauser.join();
    const auto* paused = outcomeAs<ModifyContentFlowPaused>(result);
    ASSERT_NE(paused, nullptr);
    EXPECT_FALSE(paused->stoppedWithoutPauseCommand);
    EXPECT_EQ(paused->step, ModifyContentFlowStep::GetDownloadUrl);
    // The install folder already exists when the URL is being asked for, and a pause leaves it in
    // place for the next attempt.
    EXPECT_TRUE(stdfs::exists(params.installPath));
}

TEST_F(InstallAttempt, APausedDownloadResumesMidEntryAndFinishesTheSameTree) {
    makeArchive(standardTree(true, 1500000));
    // nginx applies the limit to each connection. At about 200 KB a second, the 1.5 MB entry takes
    // some seven seconds over one connection, which leaves room to pause in the middle of it.
    serve("    limit_rate 200k;\n");
    answerJit();
    std::thread pauser([&] {
        EXPECT_TRUE(waitForDownloadBytes());
        control.setCommand(AsyncCommand::PAUSE);
    });
    const auto first = run();
    pauser.join();
    const auto* paused = outcomeAs<ModifyContentFlowPaused>(first);
    ASSERT_NE(paused, nullptr);
    EXPECT_FALSE(paused->stoppedWithoutPauseCommand);
    EXPECT_GT(paused->metrics.clocks.prepareTime, 0.0f);
    // The cached archive directory survives a pause; the resumed attempt and the cancel tests
    // build on it.
    EXPECT_TRUE(stdfs::exists(params.installDataPath + "/" + kCdCacheFileName));
    // Marks the end of the first attempt in the log, so the range check below looks at the second
    // one alone.
    const size_t servedBefore = served().size();

    control.setCommand(AsyncCommand::RUN);
    const auto second = run();
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(second), nullptr);
    expectInstalledAsUnzipped();
    expectNoLeftovers();

    // The second attempt asked for the big entry from where the first stopped.
    const auto listing = test::listZip(dir / "served/content.zip");
    const auto* big = listing.find("game.bin");
    ASSERT_NE(big, nullptr);
    // One request that starts inside the entry is enough; the resumed attempt may ask for other
    // ranges as well.
    bool midEntry = false;
    const auto log = served();
    for (size_t i = servedBefore; i < log.size(); ++i) {
        // Skips requests for other files and those without a range; rfind with position 0 tests
        // for a prefix.
        if (log[i].uri != "/content.zip" || log[i].range.rfind("bytes=", 0) != 0) continue;
        // stoull stops at the dash: "bytes=700000-799999" gives 700000.
        const uint64_t start = std::stoull(log[i].range.substr(6));
        // The start has to lie strictly after the entry's first data byte. A request that begins
        // exactly there would mean the entry was fetched again from its beginning.
        midEntry |= start > big->data && start < big->data + big->compressedSize;
    }
    EXPECT_TRUE(midEntry) << nginx->accessLog();
}

// Unlike a pause, a cancel of a fresh install takes away both the install folder and the data
// folder with its cache.
TEST_F(InstallAttempt, ACancelDuringAFreshInstallRemovesBothFolders) {
    makeArchive(standardTree(true, 1500000));
    serve("    limit_rate 200k;\n");
    answerJit();
    std::thread canceller([&] {
        EXPECT_TRUE(waitForDownloadBytes());
        control.setCommand(AsyncCommand::CANCEL);
    });
    const auto result = run();
    canceller.join();
    ASSERT_NE(outcomeAs<ModifyContentFlowCanceled>(result), nullptr);
    EXPECT_FALSE(stdfs::exists(params.installPath));
    EXPECT_FALSE(stdfs::exists(params.installDataPath));
}

TEST_F(InstallAttempt, ACancelAtEntryUsesTheCachedDirectoryOrFallsThroughToTheSteps) {
    makeArchive(standardTree(true, 1500000));
    serve("    limit_rate 200k;\n");
    answerJit();
    {
        SCOPED_TRACE("no cache: the steps meet the cancel themselves");
        // The command is set before the run and nothing is cached. The URL is still asked for
        // once, since a cancel does not abandon that query, and the folder is gone at the end.
        control.setCommand(AsyncCommand::CANCEL);
        const auto result = run();
        ASSERT_NE(outcomeAs<ModifyContentFlowCanceled>(result), nullptr);
        EXPECT_EQ(standIn.requests(kJit).size(), 1u);
        EXPECT_FALSE(stdfs::exists(params.installPath));
    }
    {
        SCOPED_TRACE("a paused download leaves the cache, and a cancel then downloads nothing more");
        control.setCommand(AsyncCommand::RUN);
        std::thread pauser([&] {
            EXPECT_TRUE(waitForDownloadBytes());
            control.setCommand(AsyncCommand::PAUSE);
        });
        ASSERT_NE(outcomeAs<ModifyContentFlowPaused>(run()), nullptr);
        pauser.join();
        ASSERT_TRUE(stdfs::exists(params.installDataPath + "/" + kCdCacheFileName));
        // Counts the queries so far, from the first block and the paused run, so that the cancel
        // can be shown to add none.
        const size_t queries = standIn.requests(kJit).size();

        control.setCommand(AsyncCommand::CANCEL);
        // With the archive directory in the cache, the cancel has what it needs to clean up, so it
        // removes both folders without asking for a URL.
        const auto result = run();
        ASSERT_NE(outcomeAs<ModifyContentFlowCanceled>(result), nullptr);
        EXPECT_EQ(standIn.requests(kJit).size(), queries);
        EXPECT_FALSE(stdfs::exists(params.installPath));
        EXPECT_FALSE(stdfs::exists(params.installDataPath));
    }
}

TEST_F(InstallAttempt, AManifestThatCannotBeLoadedStillUpdatesAndRemovesNoOrphan) {
    makeArchive(standardTree(false));
    serve();
    answerJit();
    // The licence query fails on purpose. The attempt must finish all the same, and it reports the
    // licence as pending because it could not find out.
    standIn.setRoute(kEula, {{500, "down"}});
    stdfs::create_directories(params.installPath);
    // A file the archive does not contain. An update could treat it as an orphan, but without a
    // readable install manifest nothing proves that it belongs to the old version, so it has to
    // stay.
    WriteFile(params.installPath + "/orphan.txt", "kept");
    params.modifyType = ModifyType::Update;
    const auto result = run();
    const auto* finished = outcomeAs<ModifyContentFlowFinished>(result);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->version, "2.0");  // the server's: the manifest does not give its own
    EXPECT_TRUE(finished->hasPendingEula);
    EXPECT_TRUE(stdfs::exists(params.installPath + "/orphan.txt"));
    bool warned = false;
    std::string warnings;
    // Taking the warnings empties the monitor, so they are also gathered as text for the failure
    // message.
    for (const auto& warning : monitor.takeWarnings()) {
        warnings += toString(warning) + "\n";
        // Compares the start of the message alone, as the rest may carry details of the failure.
        warned |= warning.message.rfind("Failed to read install manifest", 0) == 0;
    }
    EXPECT_TRUE(warned) << warnings;
    // The failed licence query is reported as one warning in the log, under the bundle's offer id.
    EXPECT_EQ(logLines(vel::LogSeverity::WARN, "GetChangedEula failed for [B], error=[").size(), 1u);
}

// The region is the part of the locale after the underscore: en_GB asks for GB. "fr" has none and
// falls back to US. A null licence in the answer means nothing is pending, and an object means
// there is one to accept.
TEST_F(InstallAttempt, TheLicenceQueryAsksForTheRegionOfTheChosenLanguage) {
    makeArchive(standardTree(false));
    serve();
    answerJit();
    params.modifyType = ModifyType::Update;
    struct Row {
        std::string locale;
        std::string region;
        std::string eula;
        bool pending;
    };
    const Row rows[] = {{"en_GB", "GB", "null", false}, {"fr", "US", R"({"name":"Terms"})", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        standIn.setRoute(kEula, {{200, R"({"data":{"gameBundleForOffer":[{"offerId":"B","additionalEula":)" + row.eula +
                                               "}]}}"}});
        params.locale = row.locale;
        // Both rows update the same install folder, so the second attempt runs over the result of
        // the first.
        const auto result = run();
        const auto* finished = outcomeAs<ModifyContentFlowFinished>(result);
        ASSERT_NE(finished, nullptr);
        EXPECT_EQ(finished->hasPendingEula, row.pending);
        const auto sent = standIn.requests(kEula);
        // The row's position gives the number of queries expected so far, 1 and then 2, which
        // proves that each attempt asks once. It relies on iterating by reference, since a copied
        // row would have no position in the array.
        ASSERT_EQ(sent.size(), static_cast<size_t>(&row - rows + 1));
        EXPECT_EQ(nlohmann::json::parse(sent.back().body)["variables"],
                  nlohmann::json({{"offerId", "B"}, {"upgradeFrom", "1.0"}, {"region", row.region}}));
    }
}

TEST_F(InstallAttempt, TheSyncDirectoryIsReadOnlyWithoutAPatchPlanToFollow) {
    makeArchive(standardTree(false));
    makeArchive({{"sync/new.txt", "new"}}, "sync.zip");
    serve();
    standIn.setRoute(kEula, {{500, "down"}});
    params.modifyType = ModifyType::Update;
    const auto syncSize = stdfs::file_size(dir / "served/sync.zip");
    // Begins with a comma because answerJit appends it after the archive size.
    const std::string sync =
            R"(,"syncUrl":")" + nginx->url("/sync.zip") + R"(","syncArchiveSize":)" + std::to_string(syncSize);
    // Counts range requests for the sync archive since nginx started. Each comparison adds 0 or 1.
    const auto syncReads = [&] {
        size_t n = 0;
        for (const auto& s : served()) n += s.uri == "/sync.zip" && s.range.rfind("bytes=", 0) == 0;
        return n;
    };
    {
        SCOPED_TRACE("patching on with a plan: not read");
        // The plan's URL names a file that is not served. How the attempt ends is therefore left
        // open, and the checks look at which requests and steps took place.
        answerJit("content.zip", 0,
                  sync + R"(,"knownVersionUpdateInfo":{"planUrl":")" + nginx->url("/missing.plan") +
                          R"(","planArchiveSize":10})");
        (void)run();
        // The attempt went past the language filter, where the sync directory would be read.
        const auto seen = steps();
        // Without this check, a count of 0 could simply mean that the attempt stopped before the
        // point where it would read the sync archive.
        EXPECT_NE(std::find(seen.begin(), seen.end(), ModifyContentFlowStep::FilterArchiveFiles), seen.end());
        EXPECT_EQ(syncReads(), 0u);
    }
    {
        SCOPED_TRACE("patching off: read");
        // The answer from the block above is still in force, plan included, so this flag is the
        // one thing that changes. The count was 0 before, which means any sync read now comes from
        // this run.
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked()->set(
                "flags.installKnownVersionPatching", false, vel::config::ConfigScope::App);
        (void)run();
        EXPECT_GE(syncReads(), 1u) << nginx->accessLog();
    }
}

}  // namespace
}  // namespace vel::components::contentInstall

namespace vel::components::contentInstall {
namespace {

// Installs from a split archive on disk, so no nginx is started and no URL answer is set. The
// fixture makes the set once, and each call of runDisc stands for one inserted disc, counted from
// 0.
class DiscAttempt : public InstallAttempt {
protected:
    void SetUp() override {
        InstallAttempt::SetUp();
        // game.bin is stored, so its 150000 bytes alone exceed two volumes of 65536 bytes, 131072
        // in all, and spill into a third. The tests depend on exactly three: z01, z02 and zip.
        makeDiscArchive(standardTree(true, 150000));
        params.isItd = true;
        params.contentLocation = disc("zip");
    }
    std::string disc(const std::string& extension) const { return dir / ("served/content." + extension); }
    ModifyContentFlowResult runDisc(uint32_t no) {
        params.currentDiskNo = no;
        return run();
    }
    // The directory alone, as a disc's ".cd" file holds it: from its first byte to the end.
    void writeDirectoryFile(const std::string& path) const {
        const std::string last = ReadFile(disc("zip"));
        // Goes through uint8_t because char may be signed: a byte of 0x90 would otherwise widen to
        // 0xffffff90 and spoil the offset.
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(last[i])); };
        // The zip end record is 22 bytes long when it has no comment, so it starts that far before
        // the end of the file.
        const size_t end = last.size() - 22;  // no archive comment
        // The directory's offset sits 16 bytes into that record with its low byte first: 10 27 00
        // 00 in hex gives 0x2710, or 10000. It counts from the start of the volume where the
        // directory begins, so this works as long as the whole directory fits in the last one.
        const uint32_t start = byte(end + 16) | byte(end + 17) << 8 | byte(end + 18) << 16 | byte(end + 19) << 24;
        WriteFile(path, last.substr(start));
    }
};

// Discs count from 0 while the volume names count from 1, so disc 0 is z01 and disc 1 is z02. The
// last disc, here number 2, is the file with the plain zip extension.
TEST_F(DiscAttempt, EachDiscHasItsFile) {
    struct Row {
        uint32_t no;
        std::string extension;
    };
    for (const Row& row : {Row{0, "z01"}, Row{1, "z02"}, Row{2, "zip"}}) {
        SCOPED_TRACE(row.no);
        const auto info = readDiskFileInfoForDiskNo(disc("zip"), row.no, 2);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(*info, (DiskFileInfo{stdfs::file_size(disc(row.extension)), static_cast<uint8_t>(row.no), 2,
                                       disc(row.extension)}));
        // The archive's own extension does not matter.
        EXPECT_EQ(readDiskFileInfoForDiskNo(disc("cd"), row.no, 2)->filePath, disc(row.extension));
    }
    // With 4 as the last disc, number 3 is an ordinary volume and maps to z04. That file does not
    // exist, so the result is empty and the log names the path that was tried.
    EXPECT_FALSE(readDiskFileInfoForDiskNo(disc("zip"), 3, 4).has_value());
    EXPECT_EQ(logLines(vel::LogSeverity::ERROR, "Failed to find file [" + disc("z04") + "] on disk[3]").size(), 1u);
}

// Each disc but the last ends its run as paused without a pause command, which is how the flow
// asks for the next disc. The cache has to be there after each of them, because the next run
// depends on it.
TEST_F(DiscAttempt, ThreeDiscsInstallTheTreeTheLaterOnesFromTheCachedDirectory) {
    for (const uint32_t no : {0u, 1u}) {
        SCOPED_TRACE(no);
        // The second disc needs nothing of the last one's file: its directory comes from the cache.
        if (no == 1) stdfs::rename(disc("zip"), disc("away"));
        const auto result = runDisc(no);
        const auto* paused = outcomeAs<ModifyContentFlowPaused>(result);
        ASSERT_NE(paused, nullptr);
        EXPECT_TRUE(paused->stoppedWithoutPauseCommand);
        EXPECT_TRUE(stdfs::exists(params.installDataPath + "/" + kCdCacheFileName));
    }
    // The last volume holds its own share of the file data, so it has to be back before the final
    // disc runs.
    stdfs::rename(disc("away"), disc("zip"));
    ASSERT_NE(outcomeAs<ModifyContentFlowFinished>(runDisc(2)), nullptr);
    // unzip reads no split set, so the tree it was made from is the reference.
    expectInstalledAs(dir / "tree-disc");
    expectNoLeftovers();
}

// The content location may name a file that holds the archive directory alone. It is then cached
// byte for byte, while the file data still comes from the numbered volumes.
TEST_F(DiscAttempt, AFirstDiscGivenAsADirectoryFileIsReadWhole) {
    writeDirectoryFile(disc("cd"));
    params.contentLocation = disc("cd");
    const auto result = runDisc(0);
    const auto* paused = outcomeAs<ModifyContentFlowPaused>(result);
    ASSERT_NE(paused, nullptr);
    EXPECT_TRUE(paused->stoppedWithoutPauseCommand);
    EXPECT_EQ(ReadFile(params.installDataPath + "/" + kCdCacheFileName), ReadFile(disc("cd")));
}

// The same missing file is reported in two ways. On the first run it is a prepare error about
// reading the disc; once an earlier disc has been installed, it is a download error that asks for
// the right disc.
TEST_F(DiscAttempt, AMissingDiscFileIsAReadErrorFirstAndAWrongDiscLater) {
    stdfs::rename(disc("z01"), disc("gone"));
    auto first = runDisc(0);
    ASSERT_TRUE(first.isError());
    const auto readError = first.unwrapErrorUnchecked();
    EXPECT_EQ(readError.category, InstallFlowErrorCategory::Prepare);
    EXPECT_EQ(readError.errorCode, static_cast<uint32_t>(PrepareErrorCode::DiskReadError));
    EXPECT_EQ(readError.message, "Could not find disk info for currentDiskNo = 0");

    stdfs::rename(disc("gone"), disc("z01"));
    // A good first disc has to succeed here, because it leaves the state that makes the next run a
    // continuation.
    ASSERT_NE(outcomeAs<ModifyContentFlowPaused>(runDisc(0)), nullptr);
    stdfs::remove(disc("z02"));
    auto later = runDisc(1);
    ASSERT_TRUE(later.isError());
    const auto wrongDisc = later.unwrapErrorUnchecked();
    EXPECT_EQ(wrongDisc.category, InstallFlowErrorCategory::Download);
    EXPECT_EQ(wrongDisc.errorCode, static_cast<uint32_t>(DownloadErrorCode::WrongDiskInserted));
    EXPECT_EQ(wrongDisc.message, "Could not find disk info for currentDiskNo = 1");
    // The context begins with a space, which is part of the expected text.
    EXPECT_EQ(wrongDisc.extraContext, " installPath=[" + params.installPath + "]");
    using ErrorData = vel::domain::messages::content::ModifyContentErrorData;
    // The expected disc is numbered from 0 like currentDiskNo, so 1 means the second disc. Code
    // that shows it to a user has to allow for that.
    EXPECT_EQ(std::get<ErrorData::WrongDiskInserted>(wrongDisc.errorData.value).expectingDiskNo, 1u);
}

}  // namespace
}  // namespace vel::components::contentInstall
