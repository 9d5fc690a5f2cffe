#include <vel/services/cefUtils/AppHandler.h>
#include <vel/services/cefUtils/ProfileCachePath.h>

#include <vel/apps/InternalUser.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>

#include <cef/CefApp.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::services::cefUtils;
using vel::LogSeverity;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::testing::LogLine;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;

constexpr int64_t kSecond = 1'000'000'000;
constexpr const char kProgram[] = "/opt/quarn/QuarnLaunchHelper";
const std::vector<std::string> kGpuArgv = {kProgram, "--type=gpu-process", "--lang=en"};

using cefstandin::argvOf;

std::vector<LogLine> linesAt(const RecordingServices& services, LogSeverity severity) {
    std::vector<LogLine> out;
    for (const LogLine& line : services.logger.lines()) {
        if (line.severity == severity) out.push_back(line);
    }
    return out;
}

class AppHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        services = std::make_unique<RecordingServices>();
        config = &Singleton<ConfigSystem>::create();
        cefstandin::clearCrlSetsFiles();
        setProfileCachePath("");
    }
    void TearDown() override {
        setProfileCachePath("");
        vel::apps::setInternalUser(false);
        vel::gDeveloperMode = false;
        Singleton<ConfigSystem>::destroy();
        services.reset();
    }

    void set(const std::string& key, const std::string& value) { config->set(key, value, ConfigScope::App); }

    std::unique_ptr<RecordingServices> services;
    ConfigSystem* config = nullptr;
};

TEST(AppendSwitchListItem, MergesIntoTheCurrentValue) {
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    };
    const Case cases[] = {
            {{kProgram}, "EstablishGpuChannelAsync"},
            {{kProgram, "--enable-features="}, "EstablishGpuChannelAsync"},
            {{kProgram, "--enable-features"}, "EstablishGpuChannelAsync"},
            {{kProgram, "--enable-features=A"}, "A,EstablishGpuChannelAsync"},
            {{kProgram, "--enable-features=A,B"}, "A,B,EstablishGpuChannelAsync"},
    };
    for (const Case& c : cases) {
        CefRefPtr<CefCommandLine> commandLine = cefstandin::processCommandLine(nullptr, c.argv, "");
        appendSwitchListItem(commandLine, "enable-features", "EstablishGpuChannelAsync");
        EXPECT_EQ(commandLine->GetSwitchValue("enable-features").ToString(), c.expected) << c.argv.back();
        // Set once, not added beside the old value.
        EXPECT_EQ(argvOf(commandLine).size(), 2u) << c.argv.back();
    }
}

TEST_F(AppHandlerTest, BrowserProcessSwitchesInOrder) {
    const std::string portKey = "app." + vel::foundation::getExecutableName() + ".webDebugPort";
    const std::string keychain = "--keychain-service-name=Quarn app Safe Storage";
    const std::string ignoreCerts = "--ignore-certificate-errors";
    struct Case {
        const char* name;
        std::function<void()> settings;
        std::vector<std::string> argv;
        std::vector<std::string> expected;  // ignoreCerts only in a configurable build
    };
    auto everything = [&] {
        set("cef.useMockKeychain", "true");
        set("cef.ignoreCertErrors", "true");
        set("cef.mediaRouterEnabled", "true");
        set("qt.webDebugEnabled", "true");
        set(portKey, "9222");
        vel::apps::setInternalUser(true);
        vel::gDeveloperMode = true;
    };
    const Case cases[] = {
            {"defaults",
             [] {},
             {kProgram},
             {kProgram, keychain, "--enable-features=EstablishGpuChannelAsync", "--disable-features=MediaRouter",
              "--disable-back-forward-cache"}},
            {"every key set",
             everything,
             {kProgram},
             {kProgram, "--use-mock-keychain", keychain, ignoreCerts, "--enable-features=EstablishGpuChannelAsync",
              "--remote-allow-origins=http://localhost:9222", "--disable-back-forward-cache"}},
            {"lists merged where they stand",
             [] {},
             {kProgram, "--enable-features=A,B", "--disable-features=X", "page"},
             {kProgram, "--enable-features=A,B,EstablishGpuChannelAsync", "--disable-features=X,MediaRouter", keychain,
              "--disable-back-forward-cache", "page"}},
            {"false keys",
             [&] {
                 set("cef.useMockKeychain", "false");
                 set("cef.ignoreCertErrors", "0");
                 set("cef.mediaRouterEnabled", "false");
             },
             {kProgram},
             {kProgram, keychain, "--enable-features=EstablishGpuChannelAsync", "--disable-features=MediaRouter",
              "--disable-back-forward-cache"}},
            {"a port without the developer mode",
             [&] {
                 everything();
                 vel::gDeveloperMode = false;
             },
             {kProgram},
             {kProgram, "--use-mock-keychain", keychain, ignoreCerts, "--enable-features=EstablishGpuChannelAsync",
              "--disable-back-forward-cache"}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        c.settings();
        CefRefPtr<AppHandler> app = new AppHandler;
        std::vector<std::string> expected;
        for (const std::string& item : c.expected) {
            if (item != ignoreCerts || vel::isConfigurableBuild) expected.push_back(item);
        }
        EXPECT_EQ(argvOf(cefstandin::processCommandLine(app.get(), c.argv, "")), expected) << c.name;

        bool warned = false;
        for (const LogLine& line : linesAt(*services, LogSeverity::WARN)) {
            warned = warned || line.message.find("cef.ignoreCertErrors") != std::string::npos;
        }
        const bool asked = std::find(c.expected.begin(), c.expected.end(), ignoreCerts) != c.expected.end();
        EXPECT_EQ(warned, asked && vel::isConfigurableBuild) << c.name;

        // Other processes keep their command line whatever the keys say.
        for (const char* type : {"renderer", "gpu-process", "utility"}) {
            const std::vector<std::string> child = {kProgram, std::string("--type=") + type, "--enable-features=A"};
            EXPECT_EQ(argvOf(cefstandin::processCommandLine(app.get(), child, type)), child) << c.name << " " << type;
        }
    }
}

TEST_F(AppHandlerTest, RegistersTheResourceSchemesAndHandsOutItsProcessHandler) {
    CefRefPtr<AppHandler> app = new AppHandler;
    const std::vector<cefstandin::RegisteredScheme> expected = {{"qrc", 0x58}, {"quarnlogin", 0x58}};
    EXPECT_EQ(cefstandin::registerCustomSchemes(app.get()), expected);

    CefRefPtr<CefBrowserProcessHandler> first = app->GetBrowserProcessHandler();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, app->GetBrowserProcessHandler());
    // The handler stays the app's: dropping the caller's reference leaves it alive.
    CefBrowserProcessHandler* raw = first.get();
    first = nullptr;
    EXPECT_TRUE(raw->HasAtLeastOneRef());
    EXPECT_TRUE(raw->HasOneRef());
    EXPECT_FALSE(app->GetResourceBundleHandler());
    EXPECT_FALSE(app->GetRenderProcessHandler());
    EXPECT_FALSE(app->GetBrowserProcessHandler()->GetDefaultClient());
    EXPECT_FALSE(app->GetBrowserProcessHandler()->GetDefaultRequestContextHandler());
    EXPECT_FALSE(
            app->GetBrowserProcessHandler()->OnAlreadyRunningAppRelaunch(CefCommandLine::CreateCommandLine(), "/tmp"));
}

TEST_F(AppHandlerTest, ContextInitializedLoadsTheRevocationListFromTheResources) {
    CefRefPtr<AppHandler> app = new AppHandler;
    app->GetBrowserProcessHandler()->OnContextInitialized();
    std::string resources = vel::PlatformUtils::getResourcePath();
    while (resources.size() > 1 && resources.back() == '/') resources.pop_back();
    const std::string path = resources + "/crl-set";
    EXPECT_EQ(cefstandin::crlSetsFiles(), std::vector<std::string>{path});
    const auto info = linesAt(*services, LogSeverity::INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].message, "Requested CEF CRLSet load from [" + path + "]");
}

TEST_F(AppHandlerTest, ChildSwitchesComeBeforeTheLineWithTheWholeCommandLine) {
    set("qt.webSmoothScrollingEnabled", "true");
    set("cef.angleBackend", "metal");
    CefRefPtr<AppHandler> app = new AppHandler;
    CefRefPtr<CefCommandLine> child = cefstandin::launchChildProcess(app.get(), {kProgram, "--type=renderer"});
    const std::vector<std::string> expected = {kProgram, "--type=renderer", "--enable-smooth-scrolling",
                                               "--use-angle=metal"};
    EXPECT_EQ(argvOf(child), expected);
    const auto debug = linesAt(*services, LogSeverity::DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].message, std::string("Create CEF process: [") + kProgram +
                                        " --type=renderer --enable-smooth-scrolling --use-angle=metal]");
    EXPECT_NE(debug[0].thread, std::this_thread::get_id()) << "logged on the launcher thread";

    // Without the keys nothing is added.
    TearDown();
    SetUp();
    app = new AppHandler;
    EXPECT_EQ(argvOf(cefstandin::launchChildProcess(app.get(), {kProgram, "--type=utility"})),
              (std::vector<std::string>{kProgram, "--type=utility"}));
}

// Launches GPU processes at the given seconds of a fake clock.
class GpuCrashLoop : public AppHandlerTest {
protected:
    void SetUp() override {
        AppHandlerTest::SetUp();
        now = std::make_shared<std::atomic<int64_t>>(0);
        app = new AppHandler([clock = now] { return clock->load(); });
    }

    void launchAt(int64_t ns, const std::vector<std::string>& argv = kGpuArgv) {
        now->store(ns);
        cefstandin::launchChildProcess(app.get(), argv);
    }

    std::vector<vel::foundation::TelemetryEvent> crashEvents() const {
        std::vector<vel::foundation::TelemetryEvent> out;
        for (const auto& event : services->telemetry.events()) {
            if (event.getTaxonomy() == "cef.gpu.cras") out.push_back(event);
        }
        return out;
    }

    std::shared_ptr<std::atomic<int64_t>> now;
    CefRefPtr<AppHandler> app;
};

TEST_F(GpuCrashLoop, FifthLaunchWithinTenSecondsClearsTheCacheOnce) {
    Quarn::Test::TempDir profile("gpu-profile");
    Quarn::Test::TempDir outside("gpu-outside");
    const std::string cache = profile / "GPUCache";
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((cache + "/index-dir").c_str(), 0700), 0);
    Quarn::Test::WriteFile(cache + "/data_0", "cache");
    Quarn::Test::WriteFile(cache + "/index-dir/the-real-index", "index");
    Quarn::Test::WriteFile(outside / "keep.bin", "not the cache's");
    ASSERT_EQ(::symlink((outside / "keep.bin").c_str(), (cache + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (cache + "/folder-link").c_str()), 0);
    setProfileCachePath(profile.path());

    for (int64_t second : {0, 2, 4, 6}) launchAt(second * kSecond);
    EXPECT_TRUE(crashEvents().empty());
    EXPECT_TRUE(linesAt(*services, LogSeverity::WARN).empty());
    EXPECT_EQ(::access(cache.c_str(), F_OK), 0);

    // The first launch lies exactly at the cut-off and still counts.
    launchAt(10 * kSecond);
    const auto warn = linesAt(*services, LogSeverity::WARN);
    ASSERT_EQ(warn.size(), 2u);
    EXPECT_EQ(warn[0].message, "GPU process crash-loop detected: [5] launches in [10]s");
    EXPECT_EQ(warn[1].message, "GPU cache cleared for crash-loop recovery: [" + cache + "]");
    EXPECT_NE(::access(cache.c_str(), F_OK), 0);
    EXPECT_EQ(Quarn::Test::ReadFile(outside / "keep.bin"), "not the cache's");
    auto events = crashEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getParams(), (nlohmann::json{{"type", "loop_detected"}, {"dur", 10000}, {"ecod", 0}}));

    // Once per process: later launches, however close, do nothing.
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    for (int64_t second : {11, 11, 12, 12, 12}) launchAt(second * kSecond);
    EXPECT_EQ(crashEvents().size(), 1u);
    EXPECT_EQ(linesAt(*services, LogSeverity::WARN).size(), 2u);
    EXPECT_EQ(::access(cache.c_str(), F_OK), 0);
}

TEST_F(GpuCrashLoop, LaunchesOutsideTheWindowNeverAddUp) {
    setProfileCachePath("/nonexistent-profile");
    // Just past the cut-off the oldest is dropped, leaving four.
    for (int64_t ns : {int64_t{0}, 2 * kSecond, 4 * kSecond, 6 * kSecond, 10 * kSecond + 1}) launchAt(ns);
    for (int i = 1; i <= 10; ++i) launchAt(10 * kSecond + 1 + i * 11 * kSecond);
    // Other processes are never counted.
    for (int i = 0; i < 6; ++i) launchAt(200 * kSecond, {kProgram, "--type=renderer"});
    EXPECT_TRUE(crashEvents().empty());
    EXPECT_TRUE(linesAt(*services, LogSeverity::WARN).empty());
}

// The disk as it is, but removal is refused as for a folder the user may not change.
class RefusingRemoval : public vel::fs::Filesystem {
public:
    vel::Result<bool, int32_t> removeAll(const vel::fs::Path&, bool) override { return vel::makeError(EACCES); }
};

TEST_F(GpuCrashLoop, OutcomeCodes) {
    Quarn::Test::TempDir empty("gpu-profile");
    Quarn::Test::TempDir withCache("gpu-profile");
    const std::string cache = withCache / "GPUCache";
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    RefusingRemoval refusing;
    struct Case {
        const char* name;
        std::string profilePath;
        vel::fs::IFilesystem* filesystem;
        int ecod;
        std::string error;  // the ERROR line, if any
    };
    const Case cases[] = {
            {"no profile path yet", "", nullptr, -1,
             "Cannot clear GPU cache for crash-loop recovery: the browser profile cache path is not resolved yet"},
            {"no GPUCache folder", empty.path(), nullptr, 0, ""},
            {"removal refused", withCache.path(), &refusing, EACCES,
             "Failed to clear GPU cache: [" + cache + "], error: [" + std::to_string(EACCES) + "]"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        setProfileCachePath(c.profilePath);
        vel::fs::setFilesystem(c.filesystem);
        for (int64_t second : {1, 2, 3, 4, 5}) launchAt(second * kSecond);
        vel::fs::setFilesystem(nullptr);
        const auto events = crashEvents();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].getParams(), (nlohmann::json{{"type", "loop_detected"}, {"dur", 4000}, {"ecod", c.ecod}}))
                << c.name;
        const auto errors = linesAt(*services, LogSeverity::ERROR);
        if (!c.error.empty()) {
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_EQ(errors[0].message, c.error);
        } else {
            EXPECT_TRUE(errors.empty()) << c.name;
        }
        // Only the detection line: nothing was cleared.
        EXPECT_EQ(linesAt(*services, LogSeverity::WARN).size(), 1u) << c.name;
    }
}

}  // namespace
