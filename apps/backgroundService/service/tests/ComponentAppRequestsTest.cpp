// The component's application and debug requests: machine settings through the project's
// IpcClient, the cloud-gaming launch URL and its token, simulated and manual offline, the
// configuration refresh, the game-SDK port line, the override reload, the account pass-through
// and the forced crash.

#include "ComponentHarness.h"

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/backgroundService/BootSessionTelemetry.h>

#include <vel/config/DeveloperMode.h>
#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/platform/Connectivity.h>

#include <fcntl.h>
#include <spawn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Feeds messages to a component built in this process and checks what they leave behind:
// configuration keys, machine.ini, log lines, calls to replaced hooks and telemetry. A message
// comes either from an in-process broadcast or from a real IpcClient connected to the harness's
// front. Either way the work is queued, so a test pumps h.queues with runAll or runUntil before it
// looks at results. Where a handler would touch timers, other queues or offline state, the test
// swaps a hook on h.impl() and records the call. The forced crash cannot run here, so this same
// binary is spawned again with a filter for one disabled test, and the parent judges its wait
// status and log.
extern char** environ;

namespace {

using namespace componenttest;
namespace msg = vel::domain::messages;
using vel::LogSeverity;
using vel::config::ConfigScope;

// Builds the exact text that h.logged counts. Key and value go in raw, so a refused key holding a
// line break is expected in the log with that break in it.
std::string warnLine(const std::string& key, const std::string& value) {
    return "Ignoring invalid request to update machine setting. key[" + key + "], value[" + value + "]";
}

// Developer mode for one test: the settings dump and the override reload act only in it.
class DeveloperMode {
public:
    // exchange sets the new flag and returns the old one in a single step, which lets the
    // destructor put back whatever was there, also when an ASSERT leaves the test early.
    explicit DeveloperMode(bool on) : mWas(vel::gDeveloperMode.exchange(on)) {}
    ~DeveloperMode() { vel::gDeveloperMode.store(mWas); }

private:
    bool mWas;
};

// Notes the application states the service broadcasts.
class StateProbe {
public:
    // The inbox listener passes each message straight to processMessage, so the probe needs no
    // queue of its own. Listener and subscription are both in place before registerMailbox. The
    // lambdas hold this, so a probe must stay where it was built.
    StateProbe() : mMailbox("StateProbe Inbox") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        using Changed = vel::foundation::messaging::detail::ConcreteMessage<msg::application::ApplicationStateChanged>;
        mMailbox.subscribe(Changed::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const MessagePtr& m) {
                                       std::lock_guard lock(mMutex);
                                       mStates.push_back(m->get<msg::application::ApplicationStateChanged>()->state);
                                   },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
        mMailbox.registerMailbox();
    }
    std::vector<int32_t> states() {
        // Returns a copy made under the lock, so the caller compares a fixed list while the
        // handler may go on appending.
        std::lock_guard lock(mMutex);
        return mStates;
    }

private:
    std::mutex mMutex;
    std::vector<int32_t> mStates;
    // Declared last and so destroyed first: the handler uses mMutex and mStates, which must
    // outlive the mailbox.
    vel::foundation::messaging::Mailbox mMailbox;
};

class AppRequests : public ::testing::Test {
protected:
    void SetUp() override { h.makeComponent(); }

    // Broadcast, then everything it queues is run.
    template <class T>
    void send(T value) {
        vel::foundation::messaging::Mailbox::broadcast(message(std::move(value)));
        h.queues.runAll();
    }
    // Reads the file anew on each call, so a before and after pair compares what is really on
    // disk.
    std::string machineIni() const { return Quarn::Test::ReadFile(vel::PlatformUtils::getMachineIniPath()); }

    ComponentHarness h;
};

TEST_F(AppRequests, MachineSettingsFromAnIpcClientStoreOnlyWhatMachineIniCanHold) {
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    h.makeFront();
    // The empty list is the client's subscriptions: this one only sends, and what it caused is
    // read from the log and the file.
    vel::services::ipc::IpcClient desktop(vel::apps::getPipeIpcEndpoint("bgs"), "QuarnDesktop", {},
                                          vel::foundation::messaging::getMessageRegistryBinary());
    ASSERT_TRUE(desktop.connect(kDeadline).isOk());

    // The key is stored in lower case: Machine.Theme with dark becomes the line
    // machine.theme=dark. The refused rows would damage the file's key=value lines: machine.a=b
    // makes the split ambiguous, and the value "light\nmachine.evil=1" would add a second line of
    // its own. app.x lies outside the machine prefix.
    const struct {
        const char* key;
        const char* value;
        const char* stored;  // the line machine.ini then holds; null: refused, the file unchanged
        bool warned;
    } cases[] = {
            {"Machine.Theme", "dark", "machine.theme=dark", false},
            {"app.x", "1", nullptr, true},
            {"machine.a=b", "1", nullptr, true},
            {"machine.theme", "light\nmachine.evil=1", nullptr, true},
            {"machine.cr\r", "1", nullptr, true},
            {"machine.lf\nmachine.evil", "1", nullptr, true},
            {"machine.theme", "dusk\r", nullptr, true},
            // Outside Luna mode the launch URL changes nothing and is not kept either.
            {"machine.lunaProtocol", "link2quarn://launchgame/abc?platform=luna&AUTH_PASSWORD=SECRETTOKEN", nullptr,
             false},
    };
    // The number makes each marker's warning unique. In the third case the wait is for value[3],
    // which the lines of markers 1 and 2 cannot satisfy.
    int marker = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string before = machineIni();
        ASSERT_TRUE(desktop.send(message(msg::application::MachineSettingUpdated{c.key, c.value})).isOk());
        // One client's messages arrive in order: once the marker is refused, the case has run.
        const std::string mark = std::to_string(++marker);
        // app.marker is refused just like app.x, so the marker leaves machine.ini as the case left
        // it.
        ASSERT_TRUE(desktop.send(message(msg::application::MachineSettingUpdated{"app.marker", mark})).isOk());
        ASSERT_TRUE(h.queues.runUntil([&] { return h.logged(LogSeverity::WARN, warnLine("app.marker", mark)) == 1; }));
        const std::string after = machineIni();
        if (c.stored != nullptr) {
            // Line breaks are put around both texts so that only a whole line matches, also the
            // first or last one of the file. A line machine.theme=darker would not pass for
            // machine.theme=dark.
            EXPECT_NE(("\n" + after + "\n").find("\n" + std::string(c.stored) + "\n"), std::string::npos) << after;
        } else {
            EXPECT_EQ(after, before);
        }
        // The launch URL row is the one that is dropped without a warning, so its count is 0
        // although nothing was stored.
        EXPECT_EQ(h.logged(LogSeverity::WARN, warnLine(c.key, c.value)), c.warned ? 1u : 0u);
    }
    // Still the first row's value: the later light and dusk rows were refused whole, not cut at
    // the line break.
    EXPECT_EQ(h.config().get<std::string>("machine.theme", ""), "dark");
    // machine.evil would exist had either injected line got through, and lunalocale had the launch
    // URL been acted on outside Luna mode.
    for (const char* key : {"app.x", "machine.a=b", "machine.evil", "machine.lunaprotocol", "lunalocale"}) {
        EXPECT_FALSE(h.config().hasKey(key)) << key;
    }
    EXPECT_EQ(machineIni().find("SECRETTOKEN"), std::string::npos);
}

TEST_F(AppRequests, LunaLaunchUrlsSetLocaleAndContentAndTheTokenGoesNowhere) {
    DeveloperMode developer(true);
    // Switches on the launch URL handling that stays idle without this mode.
    h.config().set("app.mode", std::string("luna"), ConfigScope::App);
    // The locale is stored with an underscore, fr-FR as fr_FR, and falls back to en_US when the
    // URL has none. The content id is the last part of the path, and is written only when
    // entitlement_source is SUBSCRIPTION: abc in the first row, nothing for PURCHASE or when the
    // parameter is absent. The platform matches in either case, as LUNA shows, and steam writes
    // neither key.
    const struct {
        const char* url;
        const char* locale;     // "lunaLocale" after; null: not written
        const char* contentId;  // "lunaContentId" after; null: not written
    } cases[] = {
            {"link2quarn://launchgame/abc?platform=LUNA&locale=fr-FR&AUTH_PASSWORD=SECRETTOKEN&entitlement_source="
             "SUBSCRIPTION",
             "fr_FR", "abc"},
            // No question mark: the whole text is the query, and no game id can come of it.
            {"platform=luna&locale=de-DE&AUTH_PASSWORD=SECRETTOKEN", "de_DE", nullptr},
            {"link2quarn://launchgame/xyz?platform=luna&AUTH_PASSWORD=SECRETTOKEN&entitlement_source=SUBSCRIPTION",
             "en_US", "xyz"},
            {"link2quarn://launchgame/def?platform=luna&locale=fr-FR&AUTH_PASSWORD=SECRETTOKEN&entitlement_source="
             "PURCHASE",
             "fr_FR", nullptr},
            // A number sign ends a pair.
            {"link2quarn://launchgame/ghi?platform=luna&locale=es-ES#frag&AUTH_PASSWORD=SECRETTOKEN", "es_ES", nullptr},
            {"link2quarn://launchgame/abc?platform=steam&locale=fr-FR&AUTH_PASSWORD=SECRETTOKEN", nullptr, nullptr},
    };
    // The setting is recognised whatever the case of its key; a spelling that slipped past would
    // be treated as an ordinary machine setting and could put the URL into machine.ini.
    for (const char* key : {"machine.lunaProtocol", "MACHINE.LUNAPROTOCOL", "Machine.LunaProtocol"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " " + c.url);
            // Removes the results of the previous row. Without this, the rows that expect no key
            // would find the one written before them.
            h.config().removeScopeKeysWithPrefix(ConfigScope::App, "luna");
            send(msg::application::MachineSettingUpdated{key, c.url});
            EXPECT_EQ(h.config().hasKey("lunaLocale"), c.locale != nullptr);
            if (c.locale != nullptr) {
                EXPECT_EQ(h.config().get<std::string>("lunaLocale", ""), c.locale);
            }
            EXPECT_EQ(h.config().hasKey("lunaContentId"), c.contentId != nullptr);
            if (c.contentId != nullptr) {
                EXPECT_EQ(h.config().get<std::string>("lunaContentId", ""), c.contentId);
            }
            EXPECT_FALSE(h.config().hasKey("machine.lunaprotocol"));
        }
    }
    // Three key spellings times the five rows for Luna give 15 failed decodes. The steam row is
    // turned away before its token is looked at.
    EXPECT_EQ(h.logged(LogSeverity::ERROR,
                       "Couldn't decode the luna token because of: Couldn't decode Luna token , setting Luna Country "
                       "to CA"),
              3u * 5u);

    // Nothing kept anywhere holds the token: the log, machine.ini and the settings dump.
    {
        // The block closes the stream, which flushes the log to disk before grep reads the folder.
        std::ofstream log(h.dir / "log.txt");
        for (const auto& line : h.services.logger.lines()) log << line.function << " " << line.message << "\n";
        std::ofstream(h.dir / "dump.txt") << h.config().getSettingsDump();
    }
    // An empty dump or a missing machine.ini would let the search below succeed without having
    // searched anything.
    ASSERT_FALSE(h.config().getSettingsDump().empty());
    ASSERT_TRUE(std::filesystem::exists(vel::PlatformUtils::getMachineIniPath()));
    // grep exits with 0 on a match, 1 on none and 2 on an error, so asking for 1 also proves that
    // the search itself worked.
    const auto grep = Quarn::Test::RunCommand({"grep", "-r", "SECRETTOKEN", h.dir.path()});
    EXPECT_EQ(grep.status, 1) << grep.out << grep.err;
}

TEST_F(AppRequests, SimulatedLossOfNetworkIsAnOverrideWrittenOnceAndLoggedEachTime) {
    namespace platform = vel::services::platform;
    // A system check that succeeds each time, so an offline result below can come only from the
    // override.
    struct Reachable : platform::connectivity::impl::ISysChecker {
        bool isReachable() const override { return true; }
    } reachable;
    // The order matters: the system's state is refreshed first, the application's state is then
    // worked out from it, and runAll delivers the reports this queued.
    const auto evaluate = [&] {
        platform::detail::updateSysInternetConnectivity(reachable);
        platform::detail::updateAppInternetConnectivity();
        h.queues.runAll();
    };
    // A known starting value of false, so that the first simulated loss is a real change of the
    // key.
    h.config().set("qa.reportNoInternet", false, ConfigScope::App);
    evaluate();
    ASSERT_TRUE(platform::isAppOnline());
    // The service's reports of the application's connectivity, as onPreInit starts them.
    StateProbe probe;
    uint64_t offlineCount = 0;
    // The callback holds offlineCount by reference, so it is taken off again by this id before the
    // test returns.
    const uint32_t reports = vel::apps::startAppConnectivityReports(
            vel::apps::platformAppConnectivity(), h.queues.kernel(),
            [&](bool online) { vel::apps::onAppConnectivityChanged(online, offlineCount); });
    h.queues.runAll();
    // The monitor thread is not running here: adding the callback is reported, and done.
    h.asserts.clear();
    EXPECT_EQ(probe.states(), (std::vector<int32_t>{1}));

    // The second identical request finds the override already set: it is logged again, but raises
    // no change event. Hence two log lines against one change.
    size_t changes = 0;
    const uint32_t listener =
            h.config().onChanged().addListener({[&](ConfigScope scope, const std::string& key) {
                                                    if (key == "qa.reportNoInternet" && scope == ConfigScope::App)
                                                        ++changes;
                                                },
                                                vel::config::ConfigSystem::ChangedEvent::nextId(),
                                                {}});
    send(msg::application::SimulateNoNetwork{true});
    send(msg::application::SimulateNoNetwork{true});
    h.config().onChanged().remove(listener);
    EXPECT_EQ(changes, 1u);
    EXPECT_EQ(h.logged(LogSeverity::INFO, "Setting override to [disable] network connectivity"), 2u);
    EXPECT_TRUE(h.config().hasOverride("qa.reportNoInternet"));
    EXPECT_TRUE(h.config().get<bool>("qa.reportNoInternet", false));

    // The next evaluation reports the internet as unreachable, the machine's answer aside. A
    // release build never reads the key.
    evaluate();
    EXPECT_EQ(probe.states(), vel::isConfigurableBuild ? (std::vector<int32_t>{1, 2}) : (std::vector<int32_t>{1}));

    send(msg::application::SimulateNoNetwork{false});
    EXPECT_EQ(h.logged(LogSeverity::INFO, "Setting override to [re-enable] network connectivity"), 1u);
    evaluate();
    EXPECT_TRUE(platform::isAppOnline());
    // Holds for both kinds of build: a configurable one has gone back from 2 to 1, and a release
    // build has not left 1.
    EXPECT_EQ(probe.states().back(), 1);
    platform::removeAppNetworkStateChangedCb(reports);
}

TEST_F(AppRequests, ManualOfflineReleasesTheForcedStateFirstUnlessForced) {
    std::vector<std::string> calls;
    // Both hooks write into one list, so the comparison checks the order of the calls and not just
    // that they happened.
    h.impl().mSetForcedOffline = [&](bool on) { calls.push_back(on ? "forced on" : "forced off"); };
    h.impl().mSetManualOffline = [&](bool on) { calls.push_back(on ? "manual on" : "manual off"); };
    using Cause = msg::application::OfflineCause;
    // The message's first flag is on or off and its last is forced. Unforced {true, 0, false}
    // releases the forced state and then sets the manual one. A forced message touches the forced
    // state alone, so {false, 3, true} gives just "forced off", whatever the cause.
    const struct {
        msg::application::ManualOfflineStatusChanged message;
        std::vector<std::string> calls;
    } cases[] = {
            {{true, Cause{0}, false}, {"forced off", "manual on"}},
            {{false, Cause{0}, false}, {"forced off", "manual off"}},
            {{true, Cause{0}, true}, {"forced on"}},
            {{false, Cause{3}, true}, {"forced off"}},
    };
    for (const auto& c : cases) {
        calls.clear();
        send(c.message);
        EXPECT_EQ(calls, c.calls);
    }
    calls.clear();
    // This request must reach neither of the two offline hooks.
    send(msg::application::ChangeComServerStatusRequest{});
    EXPECT_TRUE(calls.empty());
}

// What reached one IPC client.
struct Replies {
    // Guards succeeded, which the client's callback appends to while the test's wait conditions
    // read it.
    std::mutex mutex;
    std::vector<bool> succeeded;
};

TEST_F(AppRequests, RefreshPostsTheReloadToMainAndRegistersTheSchemesByTheTable) {
    QUARN_REQUIRE_ROOT_FOR_SUITE_CLIENTS();
    QUARN_REQUIRE_TOOL("sh");
    h.makeFront();
    // An xdg-mime of ours first on PATH: it notes its calls, and fails when told to. From root it
    // runs as the console user, here user 65534, which may write only its own folder.
    std::filesystem::create_directories(h.dir / "bin");
    std::filesystem::create_directories(h.dir / "calls");
    // Puts the default session source back on every way out of the test, also when an ASSERT
    // returns early.
    struct ConsoleGuard {
        ~ConsoleGuard() { vel::apps::setConsoleSessionSource({}); }
    } console;
    if (::geteuid() == 0) {
        ::chmod(h.dir.path().c_str(), 0755);
        // The fake tool runs as user 65534 and could not append to a file in a folder owned by
        // root; the mode 0755 above lets it pass through the parent folder.
        ASSERT_EQ(::chown((h.dir / "calls").c_str(), 65534, 65534), 0);
        vel::apps::setConsoleSessionSource([] {
            vel::platform::ConsoleSession session;
            session.state = vel::platform::ConsoleSession::State::User;
            session.uid = session.gid = 65534;
            session.name = "nobody";
            return session;
        });
    }
    const std::string calls = h.dir / "calls/xdg-calls.txt";
    // It names the client as the handler it is asked for.
    Quarn::Test::WriteFile(
            h.dir / "bin/xdg-mime",
            "#!/bin/sh\n[ \"$1\" = query ] && exec echo com.quarn.mac.quarnapp.desktop\necho \"$@\" >> '" + calls +
                    "'\n[ -e '" + (h.dir / "fail") + "' ] && exit 4\nexit 0\n");
    ::chmod((h.dir / "bin/xdg-mime").c_str(), 0755);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. The
    // old path stays behind our folder, so the shell still finds its other tools.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (h.dir / "bin:" + path).c_str(), 1);
    struct PathGuard {
        std::string path;
        ~PathGuard() { ::setenv("PATH", path.c_str(), 1); }
    } restore{path};

    std::vector<std::string> posted;
    std::vector<vel::foundation::WrappedTask<void()>> registrations;
    // Stands in for the real posting. Each task is noted as queue name and function; global-io
    // tasks are kept so the test can choose when they run, and others, such as the reload on main,
    // are dropped without running.
    h.impl().mPostTask = [&](vel::foundation::WorkQueueHandle queue, vel::foundation::WrappedTask<void()>&& task) {
        posted.push_back(queue.getName() + " " + task.location().function);
        if (queue.getName() == "global-io") registrations.push_back(std::move(task));
    };
    // Declared before the client so that it is destroyed after it: the client's callback writes
    // here.
    Replies replies;
    vel::services::ipc::IpcClient desktop(vel::apps::getPipeIpcEndpoint("bgs"), "QuarnDesktop",
                                          {typeName<msg::application::SystemConfigRefreshed>()},
                                          vel::foundation::messaging::getMessageRegistryBinary());
    desktop.messageReceived.addListener({[&](const MessagePtr& m) {
                                             // Seen before the posted reload could run: the test never runs it.
                                             if (const auto* reply =
                                                         m->get<msg::application::SystemConfigRefreshed>()) {
                                                 std::lock_guard lock(replies.mutex);
                                                 replies.succeeded.push_back(reply->succeeded);
                                             }
                                         },
                                         vel::foundation::Event<const MessagePtr&>::nextId(),
                                         {}});
    ASSERT_TRUE(desktop.connect(kDeadline).isOk());
    // Waits until the one subscription is in place, since a reply sent before that could miss this
    // client.
    ASSERT_TRUE(h.queues.runUntil([&] { return desktop.querySubscriptions().size() == 1; }));

    // The reply goes out once the refresh has started: true, also for a registration that fails.
    const struct {
        // Type 0 registers the schemes, 1 reloads the configuration, 2 does both, and 3 does
        // neither. The unknown value -1 also does neither, yet it is answered like the rest.
        int32_t type;
        bool fails;
        bool reload;
        bool registers;
    } cases[] = {
            {0, false, false, true},   {1, false, true, false}, {2, false, true, true},  {3, false, false, false},
            {-1, false, false, false}, {0, true, false, true},  {3, true, false, false},
    };
    size_t replied = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(vel::expandFormatToStr("type {} fails {}", c.type, c.fails));
        // What an earlier row posted, logged or wrote is cleared first, because the checks below
        // compare whole lists and exact counts.
        posted.clear();
        registrations.clear();
        h.services.logger.clear();
        std::filesystem::remove(calls);
        if (c.fails) Quarn::Test::WriteFile(h.dir / "fail", "");
        else std::filesystem::remove(h.dir / "fail");
        vel::foundation::messaging::Mailbox::broadcast(message(
                msg::application::RefreshSystemConfig{static_cast<msg::application::SystemConfigType>(c.type)}));
        ASSERT_TRUE(h.queues.runUntil([&] {
            std::lock_guard lock(replies.mutex);
            return replies.succeeded.size() > replied;
        }));
        {
            std::lock_guard lock(replies.mutex);
            // Exactly one more reply than before: a second answer to the same refresh would fail
            // here.
            ASSERT_EQ(replies.succeeded.size(), replied + 1);
            EXPECT_TRUE(replies.succeeded.back());
        }
        ++replied;
        // For type 2 the order is part of the check: the reload is posted to main before the
        // registration goes to global-io.
        std::vector<std::string> expected;
        if (c.reload) expected.push_back("main handleMessage");
        if (c.registers) expected.push_back("global-io requestUrlSchemeRegistration");
        EXPECT_EQ(posted, expected);
        // Nothing ran on the component's queue; the registration's result is logged as it ends.
        EXPECT_FALSE(std::filesystem::exists(calls));
        // Running the kept task also ends the registration. Left pending, it would be shared by
        // the next row that registers, which would then post nothing.
        for (auto& task : registrations) task();
        EXPECT_EQ(h.logged(LogSeverity::INFO, vel::expandFormatToStr("URL scheme handler registration ended, "
                                                                     "succeeded[{}]",
                                                                     !c.fails)),
                  c.registers ? 1u : 0u);
        // The script notes a call before it looks for the fail file, and leaves out queries. So
        // the failing type 0 row still lists all three schemes: one failed scheme does not stop
        // the next.
        const std::string registered = std::filesystem::exists(calls) ? Quarn::Test::ReadFile(calls) : "";
        EXPECT_EQ(registered, c.registers ? "default com.quarn.mac.quarnapp.desktop x-scheme-handler/ambrel2\n"
                                            "default com.quarn.mac.quarnapp.desktop x-scheme-handler/ambrel\n"
                                            "default com.quarn.mac.quarnapp.desktop x-scheme-handler/quarndm\n"
                                          : "");
    }

    // Refreshes asked before the posted registration starts are all answered and share it; one
    // asked once it ended posts the next.
    posted.clear();
    registrations.clear();
    h.services.logger.clear();
    // The types sent are 0, 2, 0. The first posts the registration, the second adds only its
    // reload and the third adds nothing, which is why global-io comes before main here, unlike in
    // the type 2 row.
    for (int i = 0; i < 3; ++i) {
        vel::foundation::messaging::Mailbox::broadcast(message(msg::application::RefreshSystemConfig{
                static_cast<msg::application::SystemConfigType>(i == 1 ? 2 : 0)}));
    }
    ASSERT_TRUE(h.queues.runUntil([&] {
        std::lock_guard lock(replies.mutex);
        return replies.succeeded.size() == replied + 3;
    }));
    EXPECT_EQ(posted, (std::vector<std::string>{"global-io requestUrlSchemeRegistration", "main handleMessage"}));
    ASSERT_EQ(registrations.size(), 1u);
    registrations[0]();
    // The last row of the table left the fail file in place, so this shared registration ends in
    // failure. A failed one must still make way for the next.
    EXPECT_EQ(h.logged(LogSeverity::INFO, "URL scheme handler registration ended, succeeded[false]"), 1u);
    send(msg::application::RefreshSystemConfig{msg::application::SystemConfigType{0}});
    EXPECT_EQ(registrations.size(), 2u);
}

TEST_F(AppRequests, ThePortLineIsPrintedOnceAndOnlyUnderMultipleInstances) {
    // Standard output into a file for the test.
    const std::string out = h.dir / "stdout.txt";
    // Text still buffered from before would otherwise be flushed into the file and spoil the exact
    // comparison.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ::dup2(file, 1);
    ::close(file);
    // 4100 arrives while the setting is off: it is not printed, and it does not use up the single
    // print either. 4101 is then the first one allowed, and 4102 comes too late.
    send(msg::application::ClientPemxPort{4100});
    h.config().set("app.multipleInstances", true, ConfigScope::App);
    send(msg::application::ClientPemxPort{4101});
    send(msg::application::ClientPemxPort{4102});
    // Flushed while descriptor 1 still points to the file; after the switch back the line would go
    // to the real output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(Quarn::Test::ReadFile(out), "PemxPort: 4101\n");
}

TEST_F(AppRequests, TheOverrideReloadLiftsASimulatedLossInDeveloperModeAndRearmsTheUpdateCheck) {
    size_t rearmed = 0;
    h.impl().mStartUpdateCheckTimer = [&] { ++rearmed; };
    const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
    ASSERT_FALSE(file.empty());
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    Quarn::Test::WriteFile(file, "qa.fromFile=first\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    // The pass without developer mode comes first. There the reload leaves the simulated loss
    // alone and does not read the file, so qa.fromFile stays empty. The second pass drops the
    // override and takes the value second from the file.
    for (const bool developer : {false, true}) {
        SCOPED_TRACE(developer ? "developer mode" : "not developer mode");
        DeveloperMode mode(developer);
        send(msg::application::SimulateNoNetwork{true});
        Quarn::Test::WriteFile(file, "qa.fromFile=second\n");
        send(msg::debug::ReloadOverridesCfg{});
        EXPECT_EQ(h.config().hasOverride("qa.reportNoInternet"), !developer);
        EXPECT_EQ(h.config().get<std::string>("qa.fromFile", ""), developer ? "second" : "");
        // The count runs over both passes: the timer is armed again in either mode, giving 1 and
        // then 2.
        EXPECT_EQ(rearmed, developer ? 2u : 1u);
    }
    EXPECT_EQ(h.logged(LogSeverity::DEBUG, "Reloading overrides.cfg"), 2u);
}

TEST_F(AppRequests, AccountAndPersonaNoticesReachTheUserSession) {
    using vel::domain::model::auth::AuthInfo;
    auto& session = h.impl().mUserSessionController;
    msg::auth::AccountAuthUpdate update;
    update.reason = 0;
    update.authInfo.authenticated = true;
    update.authInfo.accessToken = vel::domain::model::auth::AccessToken("offline");
    update.authInfo.userId = "user.1";
    update.authInfo.sessionId = "session.1";
    send(update);
    const auto signedIn = h.cache().getObject<AuthInfo>(session.authInfoCacheId()).lock();
    ASSERT_NE(signedIn, nullptr);
    EXPECT_EQ(signedIn->userId, "user.1");

    msg::auth::AccountAuthUpdateReplay replay;
    // The replay wraps an update with no sign-in data filled in, so it works as a sign-out and has
    // to pass through the same path as a direct update.
    replay.authUpdate.reason = 1;
    send(replay);
    // signedIn still holds the old object, so a null here means the cache entry itself is gone,
    // not merely that its object has expired.
    EXPECT_EQ(h.cache().getObject<AuthInfo>(session.authInfoCacheId()).lock(), nullptr);

    msg::personae::PersonaeInfo info;
    // A different user from the one who signed in, so the telemetry values can come only from this
    // message and not from the earlier session.
    info.userId = "user.3";
    info.quarnPersonaId = "persona.3";
    info.correlationId = "corr";
    send(info);
    EXPECT_EQ(h.services.telemetry.sessionIds(), std::vector<std::string>{"session.1"});
    EXPECT_EQ(h.services.telemetry.correlationIds(), std::vector<std::string>{"corr"});
    const auto personae = h.services.telemetry.personaeInfos();
    ASSERT_EQ(personae.size(), 1u);
    EXPECT_EQ(personae[0].userId, "user.3");
    EXPECT_EQ(personae[0].personaId, "persona.3");
}

// The child of the crash test: the component in this process, its log lines appended to
// QUARN_TEST_LOG, and with QUARN_TEST_CRASH_HANDLING set the crash handling the application core
// installs; then a forced crash.
TEST(AppRequestsChild, DISABLED_CrashBgs) {
    // The DISABLED_ prefix keeps this out of ordinary runs. Started by hand without the two
    // variables, it fails here instead of crashing.
    const char* log = std::getenv("QUARN_TEST_LOG");
    const char* root = std::getenv("QUARN_TEST_ROOT");
    ASSERT_TRUE(log != nullptr && root != nullptr);
    ComponentHarness h;
    // Nothing of this process's own folder would be removed after the crash.
    ::setenv("QUARN_MACHINE_ROOT", (std::string(root) + "/machine").c_str(), 1);
    ::setenv("HOME", (std::string(root) + "/home").c_str(), 1);
    std::filesystem::remove_all(h.dir.path());
    const std::string logFile = log;
    // Opens, appends and closes the file for each line, so the lines before the crash are on disk;
    // a buffer still open would be lost with the process.
    h.services.logger.onLog = [&h, logFile] {
        const auto line = h.services.logger.lines().back();
        std::ofstream(logFile, std::ios::app) << line.message << "\n";
    };
    vel::apps::AppCore core;
    // Installed before the component exists and only on request. Without it the signal keeps its
    // default action, which is what the parent's first case relies on.
    if (std::getenv("QUARN_TEST_CRASH_HANDLING") != nullptr) core.startCrashHandling(Quarn::Test::SelfPath());
    h.makeComponent();
    vel::foundation::messaging::Mailbox::broadcast(message(msg::application::CrashBgs{}));
    h.queues.runAll();
    // Reached only if nothing trapped. The child then ends as a failed test run, which the parent
    // tells apart from both outcomes it expects.
    ADD_FAILURE() << "the handler returned";
}

// The child's wait status; its log in <root>/log.txt.
int runCrashChild(const Quarn::Test::TempDir& root, bool crashHandling) {
    // Without the variables set below: the first of two entries of a name is the one read.
    const auto setBelow = [](std::string_view entry) {
        // The equals sign is part of each name, so only the exact variable is dropped and not a
        // longer one that begins the same way.
        for (std::string_view name : {"QUARN_TEST_LOG=", "QUARN_TEST_ROOT=", "XDG_DATA_HOME=",
                                      "QUARN_TEST_CRASH_HANDLING=", "ASAN_OPTIONS=", "TSAN_OPTIONS="})
            if (entry.substr(0, name.size()) == name) return true;
        return false;
    };
    std::vector<std::string> environment;
    for (char** at = environ; *at != nullptr; ++at)
        if (!setBelow(*at)) environment.emplace_back(*at);
    environment.push_back("QUARN_TEST_LOG=" + root / "log.txt");
    environment.push_back("QUARN_TEST_ROOT=" + root.path());
    environment.push_back("XDG_DATA_HOME=" + root / "data");
    if (crashHandling) environment.push_back("QUARN_TEST_CRASH_HANDLING=1");
    // The sanitizers leave the signals to the crash handling.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* existing = std::getenv(name);
        // Our flags go after those already set, because the sanitizers let the later of two
        // settings of a flag win.
        environment.push_back(std::string(name) + "=" +
                              (existing != nullptr && existing[0] != '\0' ? std::string(existing) + ":" : "") +
                              "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0");
    }
    // Built only after the last push_back: growing the vector may move the strings and leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = Quarn::Test::SelfPath();
    std::string all = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=AppRequestsChild.DISABLED_CrashBgs";
    char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
    pid_t pid = -1;
    // The -1 for a failed spawn reads as neither signalled nor exited, so both cases of the parent
    // test fail on it.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    // A signal arriving in the parent can interrupt the wait; without the retry, status would stay
    // 0 and look like a normal exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

TEST(AppRequestsCrash, CrashBgsTrapsAfterTheForcedCrashLineAndTheHandlingReportsIt) {
    {
        // Nothing handles the trap: the process ends by SIGILL.
        Quarn::Test::TempDir root("quarn-bgs-crash");
        const int status = runCrashChild(root, false);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGILL);
        const std::string log = Quarn::Test::ReadFile(root / "log.txt");
        // The second search starts from this position, so the handler's line must come before the
        // forced crash line.
        const size_t handling = log.find("handling Crash BGS request...\n");
        ASSERT_NE(handling, std::string::npos) << log;
        EXPECT_NE(log.find("Forced Crash Requested\n", handling), std::string::npos) << log;
    }
    {
        // The crash handling of the application core writes the report of the illegal instruction.
        Quarn::Test::TempDir root("quarn-bgs-crash");
        const int status = runCrashChild(root, true);
        // The crash handling catches the signal and ends the process itself, so the child exits
        // normally with 255. A gtest run that merely failed returns 1.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        const std::string log = Quarn::Test::ReadFile(root / "log.txt");
        const size_t forced = log.find("Forced Crash Requested\n");
        ASSERT_NE(forced, std::string::npos) << log;
        EXPECT_NE(log.find("CRASH DETECTED", forced), std::string::npos) << log;
        std::string report;
        std::error_code error;
        // The report's name and folder are not assumed: the text of each .txt file below the root,
        // apart from the child's log, is joined and searched. The error code keeps a folder that
        // cannot be opened from throwing.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path(), error)) {
            if (entry.path().extension() == ".txt" && entry.path().filename() != "log.txt")
                report += Quarn::Test::ReadFile(entry.path());
        }
        EXPECT_NE(report.find("EXC_BAD_INSTRUCTION"), std::string::npos) << report;
    }
}

}  // namespace
