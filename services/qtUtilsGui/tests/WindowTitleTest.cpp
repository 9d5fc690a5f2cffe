/*
 * Checks the window title, the version string and the title bar colour against set values of
 * configuration, connectivity and translation. The fixture installs a translator and creates a
 * configuration before each test, and its helpers then change one kind of input at a time.
 * Connectivity state and the installed translator outlive a test by themselves, so TearDown puts
 * them back.
 */
#include <vel/apps/BuildVersion.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/qtUtils/WindowTitle.h>

#include <quarn/test/QtGuiApplication.h>

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

// GoogleTest finds this by argument-dependent lookup, so it stands in the global namespace with
// QString and not in the unnamed one below. A failed comparison then prints the text in quotes.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::testing::RecordingServices;
using vel::foundation::utils::Singleton;
using vel::services::qtUtils::getTitleBarColor;
using vel::services::qtUtils::getVersionString;
using vel::services::qtUtils::getWindowTitle;
namespace platform = vel::services::platform;
namespace connectivity = vel::services::platform::connectivity;
using User = connectivity::Connectivity::User;

// The application's texts of the three title keys, in the "QObject" context only.
class TitleTranslator : public QTranslator {
public:
    // No translation file is loaded, so the base class would report itself empty; with false,
    // installTranslator accepts it and announces the language change.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        // A null string means no match: Qt goes on to other translators and in the end returns the
        // key. A title looked up in another context would therefore show its raw key.
        if (std::strcmp(context, "QObject") != 0) return {};
        if (std::strcmp(source, "Client_Window_Title") == 0) return QStringLiteral("Quarn");
        if (std::strcmp(source, "OFFLINE_METADATA_WINDOW_TITLE") == 0) return QStringLiteral("Quarn (offline)");
        if (std::strcmp(source, "NO_INTERNET_METADATA_WINDOW_TITLE") == 0) return QStringLiteral("Quarn (no network)");
        return {};
    }
};

class Reachability : public connectivity::impl::ISysChecker {
public:
    explicit Reachability(bool reachable) : mReachable(reachable) {}
    bool isReachable() const override { return mReachable; }

private:
    bool mReachable;
};

class WindowTitleTest : public Quarn::Test::QtGuiTest {
protected:
    void SetUp() override {
        QtGuiTest::SetUp();
        config = &Singleton<ConfigSystem>::create();
        config->set("experimentSystemStatus", "loaded", ConfigScope::Experiment);
        connectivity::impl::setSysCheckerFactory([] { return std::make_unique<Reachability>(true); });
        QCoreApplication::installTranslator(&translator);
    }
    void TearDown() override {
        QCoreApplication::removeTranslator(&translator);
        connectivity::setUserState({});
        platform::detail::updateSysInternetConnectivity(Reachability(true));
        connectivity::impl::setSysCheckerFactory({});
        Singleton<ConfigSystem>::destroy();
    }

    // A null language leaves the earlier one in force: after a call with "fr",
    // setEnvironment("Production") still gives a title ending in "| fr".
    void setEnvironment(const char* environment, const char* language = nullptr) {
        config->set("app.environment", environment, ConfigScope::App);
        if (language != nullptr) config->set("location.language", language, ConfigScope::User);
    }
    void setFlag(bool on) {
        config->set("features.connectivity_experience_ux", on ? "true" : "false", ConfigScope::Experiment);
    }
    // Goes through the default state first, so each change starts from the same point whatever the
    // previous case left. When the assertion fails it ends this helper, not the calling test.
    void setUser(User user) {
        connectivity::setUserState({});
        connectivity::Connectivity requested;
        requested.user = user;
        connectivity::setUserState(requested);
        ASSERT_EQ(connectivity::getState().user, user);
    }
    void setSystemOnline(bool online) {
        platform::detail::updateSysInternetConnectivity(Reachability(online));
        ASSERT_EQ(platform::isSysOnline(), online);
    }

    RecordingServices services;
    TitleTranslator translator;
    // Points at the singleton, so it is valid from SetUp until TearDown destroys that.
    ConfigSystem* config = nullptr;
};

TEST_F(WindowTitleTest, VersionStringHasTheBuildsFourNumbers) {
    const auto version = vel::apps::getBuildVersion();
    EXPECT_EQ(getVersionString().toStdString(), std::to_string(version.major) + "." + std::to_string(version.minor) +
                                                        "." + std::to_string(version.build) + "." +
                                                        std::to_string(version.rev));
}

TEST_F(WindowTitleTest, OutsideProductionTheTitleCarriesVersionEnvironmentAndLanguage) {
    const QString version = getVersionString();
    setEnvironment("production", "fr");
    EXPECT_EQ(getWindowTitle(), QStringLiteral("Quarn"));

    setEnvironment("dev", "fr");
    EXPECT_EQ(getWindowTitle(), QStringLiteral("Quarn ") + version + QStringLiteral(" dev | fr"));

    // "Production" is not "production"; an empty environment is not either.
    setEnvironment("Production");
    EXPECT_EQ(getWindowTitle(), QStringLiteral("Quarn ") + version + QStringLiteral(" Production | fr"));
    setEnvironment("");
    // The separators stay when the environment is empty, hence two spaces before the bar.
    EXPECT_EQ(getWindowTitle(), QStringLiteral("Quarn ") + version + QStringLiteral("  | fr"));

    // One substitution: a "%1" the environment or language brings stays as written.
    setEnvironment("%1-%3", "%2");
    // With chained QString::arg calls a later argument would fill the "%1" that the environment
    // brings in; this expects both values unchanged.
    EXPECT_EQ(getWindowTitle(), QStringLiteral("Quarn ") + version + QStringLiteral(" %1-%3 | %2"));
}

// No language is set here, and an "fr" from another test cannot remain, because the configuration
// is destroyed after each one.
TEST_F(WindowTitleTest, TheLanguageDefaultsToEnglish) {
    setEnvironment("integration");
    EXPECT_EQ(getWindowTitle(), QStringLiteral("Quarn ") + getVersionString() + QStringLiteral(" integration | en"));
}

TEST_F(WindowTitleTest, TheKeyFollowsConnectivity) {
    setEnvironment("production");
    // In the rows with ManualOffline or ForcedOffline the offline title appears whatever the flag
    // and the network say. For a Default user a lost network shows while the flag is off: {false,
    // Default, false} gives "Quarn (no network)", but {true, Default, false} gives plain "Quarn".
    const struct {
        bool flag;
        User user;
        bool systemOnline;
        const char* title;
    } cases[] = {
            {false, User::Default, true, "Quarn"},
            {false, User::ManualOffline, true, "Quarn (offline)"},
            {false, User::ForcedOffline, true, "Quarn (offline)"},
            {false, User::Default, false, "Quarn (no network)"},
            {false, User::ForcedOffline, false, "Quarn (offline)"},
            {true, User::Default, true, "Quarn"},
            {true, User::Default, false, "Quarn"},
            {true, User::ManualOffline, true, "Quarn (offline)"},
            {true, User::ForcedOffline, false, "Quarn (offline)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.flag << ", user " << connectivity::toString(c.user)
                                        << ", system online " << c.systemOnline);
        // All three inputs are set for each row, so rows can be added or reordered freely.
        setFlag(c.flag);
        setUser(c.user);
        setSystemOnline(c.systemOnline);
        EXPECT_EQ(getWindowTitle(), QString::fromUtf8(c.title));
    }
}

TEST_F(WindowTitleTest, WithoutTranslationTheKeyIsTheTitle) {
    QCoreApplication::removeTranslator(&translator);
    setEnvironment("production");
    setUser(User::ForcedOffline);
    EXPECT_EQ(getWindowTitle(), QStringLiteral("OFFLINE_METADATA_WINDOW_TITLE"));
}

// With nothing configured the result is "#000000". Configured text is passed on without a check,
// so a caller can receive a value that is no colour.
TEST_F(WindowTitleTest, TitleBarColourIsTheConfiguredText) {
    EXPECT_EQ(getTitleBarColor(), QStringLiteral("#000000"));
    config->set("app.ui.titlebar.bgcolor", "#1A2B3C", ConfigScope::App);
    EXPECT_EQ(getTitleBarColor(), QStringLiteral("#1A2B3C"));
    config->set("app.ui.titlebar.bgcolor", "not a colour", ConfigScope::App);
    EXPECT_EQ(getTitleBarColor(), QStringLiteral("not a colour"));
}

}  // namespace
