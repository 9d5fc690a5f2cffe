#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/platform/LaunchServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

using vel::foundation::testing::RecordingServices;

size_t errorLines(const RecordingServices& services, const std::string& message) {
    size_t n = 0;
    for (const auto& line : services.logger.lines())
        n += line.severity == vel::LogSeverity::ERROR && line.message == message ? 1 : 0;
    return n;
}

TEST(ErrorTexts, CurrentLocaleTextsAndUnknownCodes) {
    RecordingServices services;
    for (int code : {1, 2, 13, 22, 28, 110}) EXPECT_EQ(vel::PlatformUtils::getErrorAsString(code), std::strerror(code));
    EXPECT_TRUE(services.logger.lines().empty());

    errno = EBUSY;
    EXPECT_EQ(vel::PlatformUtils::getErrorAsString(99999), "Unknown error 99999");
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(errorLines(services, "Unable to retrieve error string. Error code 22"), 1u);
    EXPECT_EQ(services.logger.lines().size(), 1u);

    vel::PlatformUtils::setLastError(EACCES);
    EXPECT_EQ(vel::PlatformUtils::getLastErrorAsString(), std::strerror(EACCES));
}

TEST(ErrorTexts, NamedLocaleChangesNoProcessState) {
    RecordingServices services;
    const std::string before = std::setlocale(LC_ALL, nullptr);
    EXPECT_EQ(vel::PlatformUtils::getErrorAsString(ENOENT, "C"), "No such file or directory");
    EXPECT_EQ(vel::PlatformUtils::getErrorAsString(ENOENT, "xx_NOPE.UTF-8"), "");
    EXPECT_EQ(errorLines(services, "Failed to establish locale [xx_NOPE.UTF-8]"), 1u);
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
    EXPECT_EQ(vel::PlatformUtils::getErrorAsStringEnUs(ENOENT), "No such file or directory");
}

TEST(ErrorTexts, SmallConstants) {
    EXPECT_EQ(vel::PlatformUtils::getDefaultFileErrorCode(), ENXIO);
    EXPECT_FALSE(vel::PlatformUtils::isRunningUnderWine());
    EXPECT_EQ(vel::PlatformUtils::getUnimplementedValue().unwrapErrorUnchecked(), "unimplemented");
}

TEST(MacUtils, EnvironmentBlockIsTheSortedProcessEnvironment) {
    EXPECT_EQ(vel::PlatformUtils::createEnvironmentBlock("").unwrapErrorUnchecked(), "invalid user name");
    ::setenv("QUARN_MAC_B", "2", 1);
    ::setenv("QUARN_MAC_A", "1", 1);
    auto result = vel::PlatformUtils::createEnvironmentBlock("anyone");
    ASSERT_TRUE(result.isOk());
    const std::string block = result.unwrapUnchecked();
    ASSERT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::string(2, '\0'));
    std::string previous;
    size_t a = std::string::npos, b = std::string::npos;
    for (size_t at = 0; block[at] != 0; at = block.find('\0', at) + 1) {
        const std::string entry = block.c_str() + at;
        const std::string name = entry.substr(0, entry.find('=', 1));
        EXPECT_LT(previous, name);
        previous = name;
        if (entry == "QUARN_MAC_A=1") a = at;
        if (entry == "QUARN_MAC_B=2") b = at;
    }
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
}

TEST(MacUtils, LocaleCodesFromTheMessageVariables) {
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        const char* language;
        const char* country;
    };
    const Case cases[] = {
            {nullptr, nullptr, "de_AT.UTF-8@euro", "de", "AT"},
            {"fr_CA.UTF-8", "de_DE", "en_US", "fr", "CA"},
            {"", "pt_BR", "en_US", "pt", "BR"},
            {nullptr, nullptr, "C", "", ""},
            {nullptr, nullptr, "POSIX", "", ""},
            {nullptr, nullptr, "ja", "ja", ""},
            {nullptr, nullptr, nullptr, "", ""},
    };
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i)
        if (const char* v = std::getenv(names[i])) saved[i] = v;
    for (const Case& c : cases) {
        const char* values[] = {c.all, c.messages, c.lang};
        for (int i = 0; i < 3; ++i) values[i] ? ::setenv(names[i], values[i], 1) : ::unsetenv(names[i]);
        EXPECT_EQ(vel::PlatformUtils::getLanguageCode(), c.language) << (c.lang ? c.lang : "-");
        EXPECT_EQ(vel::PlatformUtils::getCountryCode(), c.country) << (c.lang ? c.lang : "-");
    }
    for (int i = 0; i < 3; ++i) saved[i] ? ::setenv(names[i], saved[i]->c_str(), 1) : ::unsetenv(names[i]);
}

TEST(MacUtils, FileAccessChecks) {
    Quarn::Test::TempDir dir;
    const std::string file = dir / "f";
    Quarn::Test::WriteFile(file, "x");
    EXPECT_TRUE(vel::PlatformUtils::isReadableFile(file));
    EXPECT_TRUE(vel::PlatformUtils::isWritableFile(file));
    EXPECT_FALSE(vel::PlatformUtils::isExecutableFile(file));
    EXPECT_TRUE(vel::PlatformUtils::isDeletableFile(file));
    EXPECT_FALSE(vel::PlatformUtils::isDeletableFile(dir / "missing"));
    EXPECT_FALSE(vel::PlatformUtils::isReadableFile(dir / "missing"));
}

TEST(MacUtils, AlertGoesToTheInstalledPresenter) {
    struct Recorder : vel::IAlertPresenter {
        std::string seen;
        void present(const std::string& m, const std::string& i, const std::string& b) override {
            seen = m + "|" + i + "|" + b;
        }
    } recorder;
    vel::PlatformUtils::setAlertPresenter(&recorder);
    vel::PlatformUtils::showModalAlert("m", "i", "");
    vel::PlatformUtils::setAlertPresenter(nullptr);
    EXPECT_EQ(recorder.seen, "m|i|");
}

}  // namespace

namespace {

TEST(MacUtils, RegisterBundlePathRecordsTheIdentifier) {
    Quarn::Test::TempDir dir;
    ::setenv("QUARN_MACHINE_ROOT", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    const std::string bundle = dir / "Tool.app";
    std::filesystem::create_directories(bundle + "/Contents");
    Quarn::Test::WriteFile(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                           "<string>com.example.tool</string></dict></plist>");
    const std::string plain = dir / "plain";
    Quarn::Test::WriteFile(plain, "");
    std::filesystem::create_directories(dir / "Bare.app");

    EXPECT_EQ(vel::PlatformUtils::registerBundlePath("").unwrapErrorUnchecked(), "Empty path");
    EXPECT_EQ(vel::PlatformUtils::registerBundlePath(plain + "/").unwrapErrorUnchecked(),
              "Bundle path does not exists [" + plain + "]");
    EXPECT_EQ(vel::PlatformUtils::registerBundlePath(dir / "Bare.app").unwrapErrorUnchecked(),
              "Could not register bundle path [" + (dir / "Bare.app") + "]. Invalid argument");
    EXPECT_TRUE(vel::PlatformUtils::registerBundlePath(dir.path() + "/x/../Tool.app/").isOk());
    const auto entries = vel::platform::readBundleRegistry(vel::platform::bundleRegistryPath());
    ::unsetenv("QUARN_MACHINE_ROOT");
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"com.example.tool", bundle}));
}

}  // namespace
