/*
 * Gives a test a private file tree and replaces the process-wide services with recorders and
 * fakes. SetUp works in a fixed order: environment variables come first because the folder lookups
 * follow them, then the services, then the report address, which is stored in the configuration. A
 * test typically builds a record, writes it as a hand-over file, creates the logs it lists, runs
 * the code and reads the outcome from the received requests, the log lines or the files on disk.
 * TearDown takes the clock, singletons and stubs back out, since they are reachable from the whole
 * process and would otherwise outlast the fixture.
 */
#pragma once

// The crash reporter's world for its tests: a temporary XDG data home and machine root (the
// user's and the machine's Logs folders, the shared folder, the offline cache), a recording
// logger and telemetry, the process configuration, faked connectivity, a profile path and serial
// number to mask, the crash-service stand-in behind the report address, and a clock whose waits
// only move its time.

#include <vel/apps/crashReporter/CrashFiles.h>
#include <vel/apps/crashReporter/CrashReporterClock.h>
#include <vel/apps/crashReporter/CrashReporterUploader.h>
#include <vel/apps/crashReporter/OfflineCache.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Folders.h>
#include <vel/services/exception/CrashReporterData.h>
#include <vel/services/platform/NetworkState.h>

#include <quarn/mirelock/ServiceUrls.h>
#include <quarn/test/CrashService.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel::apps::test {

using vel::foundation::testing::LogLine;
using vel::foundation::testing::RecordingLogger;
using vel::foundation::testing::RecordingTelemetry;
using vel::foundation::utils::Singleton;
using vel::services::exception::CrashReporterData;

inline constexpr const char kSerialNumber[] = "C02TESTSERIAL";
inline constexpr int64_t kNow = 1709647629;  // 2024-03-05T14-07-09Z
// The same instant as kNow, written with '-' between the time's parts; the two have to change
// together.
inline constexpr const char kNowStamp[] = "2024-03-05T14-07-09Z";

// Available while available is set; availableCalls counts down first when set.
class FakeConnectivity : public vel::services::platform::IFeatureConnectivity {
public:
    bool isNetworkAvailable(vel::domain::model::FeatureArea area) override {
        // Each question is recorded before it is answered, so tests can check how often and for
        // which area the code asked.
        asked.push_back(static_cast<int>(area));
        // The counter wins over available. A value of 2 answers true, true and then false; it
        // keeps falling below zero, so the answer stays false.
        if (availableCalls) return (*availableCalls)-- > 0;
        return available;
    }
    // The callback is dropped, so changing available notifies nobody; the code under test sees it
    // when it asks again.
    uint32_t addNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea,
                                             const std::function<void(bool)>&) override {
        return 0;
    }
    bool removeNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea, uint32_t) override { return false; }
    bool isNetworkingBlocked(vel::domain::model::FeatureArea) override { return false; }

    bool available = true;
    std::optional<int> availableCalls;
    std::vector<int> asked;
};

// Time moves only when the code waits; the wall clock stands at kNow.
class FakeClock : public CrashReporterClock {
public:
    // Starts at the steady clock's epoch, so only differences between two readings mean anything.
    std::chrono::steady_clock::time_point steadyNow() override { return mNow; }
    // Returns at once. The wait is noted in milliseconds and the time moved before onSleep runs,
    // so the callback sees the time after the wait and can change the world as if something had
    // happened meanwhile, such as a log file appearing.
    void sleepFor(std::chrono::milliseconds duration) override {
        waits.push_back(duration.count());
        mNow += duration;
        if (onSleep) onSleep(duration.count());
    }
    int64_t utcSeconds() override { return utc; }

    std::vector<int64_t> waits;
    std::function<void(int64_t)> onSleep;
    // Separate from the steady time: waits do not move it, and a test that needs another date sets
    // it directly.
    int64_t utc = kNow;

private:
    std::chrono::steady_clock::time_point mNow{};
};

// The profile folder and the serial number that production reports mask.
class ProfileStub : public vel::foundation::KorvoUtilsImpl {
public:
    explicit ProfileStub(std::string profile) : mProfile(std::move(profile)) {}
    std::string getUserProfilePath() override { return mProfile; }

private:
    std::string mProfile;
};
class SerialStub : public vel::foundation::KorvoUtilsOsxImpl {
public:
    // Returns a reference, so the text has to be a member and not a temporary.
    const std::string& getMachineSerialNumber() override { return mSerial; }

private:
    std::string mSerial = kSerialNumber;
};

// Runs in both SetUp and TearDown, because these addresses belong to the process and not to the
// fixture.
inline void clearServiceUrls() {
    for (int32_t mode : {0, 1, 2}) {
        Quarn::Mirelock::SetReportServiceUrl(mode, nullptr);
        Quarn::Mirelock::SetTelemetryServiceUrl(mode, nullptr);
    }
}

class CrashReporterWorld : public ::testing::Test {
public:
    // The user's profile folder under the test's folder; set before SetUp.
    void setHomeName(std::string name) { mHomeName = std::move(name); }

    void SetUp() override {
        ASSERT_GT(service.port(), 0);
        home = dir / mHomeName;
        machine = dir / "machine";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(machine);
        // The variables have to be in place before ensureSharedFolder() and the folder lookups
        // below, or those would work on the real user's folders. mEnv holds them for the fixture's
        // lifetime.
        mEnv.emplace_back(std::make_unique<Quarn::Test::ScopedEnv>("HOME", home));
        mEnv.emplace_back(std::make_unique<Quarn::Test::ScopedEnv>("XDG_DATA_HOME", home + "/.local/share"));
        mEnv.emplace_back(std::make_unique<Quarn::Test::ScopedEnv>("XDG_CONFIG_HOME", home + "/.config"));
        mEnv.emplace_back(std::make_unique<Quarn::Test::ScopedEnv>("XDG_CACHE_HOME", home + "/.cache"));
        mEnv.emplace_back(std::make_unique<Quarn::Test::ScopedEnv>("QUARN_MACHINE_ROOT", machine));
        ASSERT_EQ(vel::platform::ensureSharedFolder(), 0);

        // The stub reports the same folder as HOME, so paths below the test's home count as the
        // user's profile.
        mProfile = std::make_shared<ProfileStub>(home);
        vel::PlatformUtils::setKorvoUtilsImpl(mProfile);
        mSerial = std::make_shared<SerialStub>();
        vel::PlatformUtils::setKorvoUtilsOsxImpl(mSerial);

        // Created from the logger outwards and destroyed in the reverse order, so the logger is
        // there while the others come and go.
        logger = &Singleton<vel::ILogger>::createDerived<RecordingLogger>();
        telemetry = &Singleton<vel::foundation::ITelemetry>::createDerived<RecordingTelemetry>();
        config = &Singleton<vel::config::ConfigSystem>::create();
        connectivity = &Singleton<vel::services::platform::IFeatureConnectivity>::createDerived<FakeConnectivity>();
        // Hands out the address of a member, which TearDown must take back before the fixture is
        // destroyed.
        setCrashReporterClock(&clock);
        clearServiceUrls();
        // Needs config, so it cannot move above the singletons.
        setReportAddress(service.url());

        userLogs = userLogsFolder();
        machineLogs = machineLogsFolder();
        ASSERT_FALSE(userLogs.empty());
        ASSERT_FALSE(machineLogs.empty());
        std::filesystem::create_directories(userLogs);
        std::filesystem::create_directories(machineLogs);
        // Normalising turns "a//b" and "a/./b" into "a/b" but leaves a trailing slash, which the
        // loops below strip. Helpers append "/" and a name themselves and tests compare paths as
        // text, so one spelling is needed. The size test keeps a bare "/" whole.
        userLogs = std::filesystem::path(userLogs).lexically_normal().string();
        machineLogs = std::filesystem::path(machineLogs).lexically_normal().string();
        while (userLogs.size() > 1 && userLogs.back() == '/') userLogs.pop_back();
        while (machineLogs.size() > 1 && machineLogs.back() == '/') machineLogs.pop_back();
        cache = getCacheFolderPath();
        while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
        ASSERT_FALSE(cache.empty());
        // A folder that is neither under the user's home nor under the machine root.
        elsewhere = dir / "elsewhere";
        std::filesystem::create_directories(elsewhere);
    }

    void TearDown() override {
        // The clock is a member of this fixture; a pointer left behind would dangle in the next
        // test.
        setCrashReporterClock(nullptr);
        clearServiceUrls();
        Singleton<vel::services::platform::IFeatureConnectivity>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        Singleton<vel::foundation::ITelemetry>::destroy();
        Singleton<vel::ILogger>::destroy();
        vel::PlatformUtils::setKorvoUtilsImpl(nullptr);
        vel::PlatformUtils::setKorvoUtilsOsxImpl(nullptr);
    }

    void setReportAddress(const std::string& url) {
        // Goes through the App scope of the configuration, so it works only between SetUp and
        // TearDown. A test may call it again to point the reports elsewhere.
        config->set("crashReporter.reportServiceUrl", url, vel::config::ConfigScope::App);
    }

    // The logs the report of a crashing client lists first, as 44.103 chooses them.
    bool root() const { return ::geteuid() == 0; }
    // Where getLogsPath puts the current user's logs: the machine's folder for root.
    std::string currentLogs() const { return root() ? machineLogs : userLogs; }

    // A record of a crashing client whose report text lies in the user's Logs folder.
    CrashReporterData record(const std::string& crashText = "Crash report of QuarnDesktopHelper\n") {
        CrashReporterData data;
        data.crashingAppPath = "/opt/q/QuarnDesktopHelper";
        // Built from userLogs, so a record can be made only after SetUp.
        data.crashReportPath = userLogs + "/QuarnDesktopHelper.txt";
        // This text opens the report's context data, which is how tests recognise their own
        // report.
        Quarn::Test::WriteFile(data.crashReportPath, crashText);
        data.configFilePath = "configFilePath_unknown";
        data.bootStrapLogFilePath = "bootStrapLogFilePath_unknown";
        // The two log names carry no folder, unlike the full paths above.
        data.crashingAppLogFilePath = "QuarnDesktopHelper.log";
        data.crashingAppVerboseLogFilePath = "QuarnDesktopHelperVerbose.log";
        data.sku = "quarn.vaxo.korvo.OSX_on_x64";
        data.buildSignature = "10.2.3-4567-abcdef0";
        data.categoryIdString = "3F-1a2b";
        data.callstackSummary = "QuarnDesktopHelper+1f00\n";
        data.mirelockMode = 0;
        data.appVersion = "10.2.3-4567-abcdef0";
        return data;
    }

    // A hand-over file of the record in the folder, named as the crash client names it.
    std::string handOver(const CrashReporterData& data, const std::string& folder) {
        std::string path = folder + "/tempXXXXXX";
        // mkstemp replaces the six X in place, so path holds the real name afterwards. It also
        // creates the file, which keeps the name unique.
        const int fd = ::mkstemp(path.data());
        EXPECT_GE(fd, 0) << path;
        // The descriptor is not needed: the record is written by name in the next step.
        if (fd >= 0) ::close(fd);
        auto written = vel::services::exception::serializeCrashReporterData(data, path.c_str());
        EXPECT_TRUE(written.isOk());
        ::chmod(path.c_str(), 0600);
        return path;
    }

    // Each log the record's report lists, so that none is waited for.
    static void writeLogs(const CrashReporterData& data, const std::string& handOverPath) {
        // Asks the uploader for its list, so the helper follows when the listed logs change. Each
        // file holds its own path, which tells the logs apart inside a report.
        for (const std::string& log : vel::CrashReporterUploader::logPaths(data, handOverPath))
            Quarn::Test::WriteFile(log, "log " + log + "\n");
    }

    std::vector<LogLine> lines(vel::LogSeverity severity) const {
        std::vector<LogLine> found;
        for (const LogLine& line : logger->lines())
            if (line.severity == severity) found.push_back(line);
        return found;
    }
    // Counts lines whose whole message equals the text; countContaining accepts it anywhere in the
    // message.
    size_t count(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const LogLine& line : lines(severity)) n += line.message == text;
        return n;
    }
    size_t countContaining(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const LogLine& line : lines(severity)) n += line.message.find(text) != std::string::npos;
        return n;
    }

    // The decoded context data of a report POST (coreutils' base64 decodes it).
    static std::string contextOf(const Quarn::Test::CrashService::Request& request) {
        return decodedElement(request.body, "contextdata");
    }
    // Takes the text between the first opening tag and the first closing tag. In "<a>xy</a>" they
    // start at 0 and 5, so 5 - 0 - 3 = 2 characters are taken from position 3. A missing tag, or a
    // closing tag that comes first, gives an empty string; a tag with attributes is not found.
    static std::string elementOf(const std::string& body, const std::string& name) {
        const std::string open = "<" + name + ">";
        const size_t start = body.find(open);
        const size_t end = body.find("</" + name + ">");
        if (start == std::string::npos || end == std::string::npos || end < start) return {};
        return body.substr(start + open.size(), end - start - open.size());
    }
    static std::string decodedElement(const std::string& body, const std::string& name) {
        // Padding may be missing, and base64 wants groups of four: "YQ" becomes "YQ==" and decodes
        // to "a". An empty or missing element needs no padding and decodes to an empty string.
        std::string text = elementOf(body, name);
        while (text.size() % 4 != 0) text += '=';
        Quarn::Test::CommandResult decoded = Quarn::Test::RunCommand({"base64", "-d"}, text);
        EXPECT_TRUE(decoded.ok()) << decoded.err;
        return decoded.out;
    }
    // The report POSTs the stand-in received (the JSON event is off).
    std::vector<Quarn::Test::CrashService::Request> reports() const {
        std::vector<Quarn::Test::CrashService::Request> found;
        // Requests to other paths are skipped, so they do not disturb the counts tests make.
        for (auto& request : service.Requests())
            if (request.path == "/submit/") found.push_back(request);
        return found;
    }

    std::vector<std::string> indexLines() const {
        const std::string path = cache + "/" + kCacheIndexName;
        // No index file gives the same empty list as an index without lines.
        if (::access(path.c_str(), F_OK) != 0) return {};
        return Quarn::Test::Lines(Quarn::Test::ReadFile(path));
    }
    // Every file below the folder (links included), by path, with its content.
    static std::map<std::string, std::string> filesBelow(const std::string& folder) {
        // A map keeps the paths sorted, so two snapshots of a folder can be compared whole. The
        // folder has to exist, or the iterator throws.
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            // Links are tested first because is_regular_file() follows them: a link to a file
            // would otherwise be listed as the file itself. A link is stored as "-> " and its
            // target.
            if (entry.is_symlink()) files[entry.path()] = "-> " + std::filesystem::read_symlink(entry.path()).string();
            else if (entry.is_regular_file()) files[entry.path()] = Quarn::Test::ReadFile(entry.path());
        }
        return files;
    }

    // Declared first and so destroyed last: the variables and the service that use these paths go
    // before the folder does.
    Quarn::Test::TempDir dir{"quarn-crash"};
    std::string home, machine, userLogs, machineLogs, cache, elsewhere;
    Quarn::Test::CrashService service;
    // Process-wide: the I/O library keeps the default allocator it first sees.
    Quarn::Test::TestAllocator& allocator = Quarn::Test::InstallDefaultTestAllocator();
    FakeClock clock;
    // These four point at objects the singletons own; they are valid from SetUp until TearDown
    // destroys them.
    RecordingLogger* logger = nullptr;
    RecordingTelemetry* telemetry = nullptr;
    vel::config::ConfigSystem* config = nullptr;
    FakeConnectivity* connectivity = nullptr;

private:
    std::string mHomeName = "home/alice";
    std::vector<std::unique_ptr<Quarn::Test::ScopedEnv>> mEnv;
    std::shared_ptr<ProfileStub> mProfile;
    std::shared_ptr<SerialStub> mSerial;
};

}  // namespace vel::apps::test
