/*
 * Checks which context properties a QmlView publishes for each document and the values they start
 * with. Expected tables, chosen by file name, are compared as text that joins type name and value,
 * so a changed type fails as surely as a changed value. One test walks the files and also proves
 * that names of other files are absent, another checks what a forced init restores, and the last
 * changes configuration, mode, flags and connectivity before loading a view. Each test starts the
 * web runtime before it makes a view. Connectivity, environment and developer mode are shared by
 * the process, so the last fixture resets them.
 */
#include "QmlViewTestSupport.h"

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/utilities/EnumNames.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/qtUtils/WindowTitle.h>

#include <QQuickView>
#include <QStringList>

#include <map>
#include <set>

namespace {

using namespace windowingtest;
namespace connectivity = vel::services::platform::connectivity;
using vel::config::ConfigScope;
using vel::foundation::utils::Singleton;

// Type name and value of a context property, pointers as the object they hold.
std::string describe(const QVariant& value) {
    // An invalid variant has no type name and an empty text, so it is described as "<invalid>=".
    std::string text = value.typeName() != nullptr ? value.typeName() : "<invalid>";
    // A pointer to a QObject class is printed as its address in decimal, a null one as 0, which is
    // why the tables can say "QObject*=0". Other values go through their text form.
    if (value.canConvert<QObject*>() && (QMetaType::typeFlags(value.userType()) & QMetaType::PointerToQObject)) {
        return text + "=" + std::to_string(reinterpret_cast<uintptr_t>(value.value<QObject*>()));
    }
    return text + "=" + value.toString().toStdString();
}

using Expected = std::vector<std::pair<QString, std::string>>;

// Must print addresses just as describe() does, since the two strings are compared.
std::string pointer(const void* object) { return std::to_string(reinterpret_cast<uintptr_t>(object)); }

// The values hold for the configuration the test sets before init; ViewType, for one, reads
// ExternalWebView because viewType is 2. The reflector is made by the view, so its address is
// passed in from there and the test checks its type and presence separately.
Expected spaWebView(QmlView& view, const QVariant& reflector) {
    // The cast to QObject* has to come before the type is lost: a view has more than one base, and
    // describe() prints the address of the QObject part.
    const std::string window = "QQuickView*=" + pointer(static_cast<QObject*>(&view));
    return {
            {"AppTitle", "QString=" + vel::services::qtUtils::getWindowTitle().toStdString()},
            {"CefOnscreenRendered", "bool=true"},
            {"EnableAppCacheClear", "bool=false"},
            {"EnableCheckForUpdates", "bool=false"},
            {"EnableGreyOutMenuOptionsOffline", "bool=true"},
            {"EnableNewOfflineExperience", "bool=false"},
            {"EnableOfflineFeature", "bool=false"},
            {"Environment", "QString="},
            {"eventReflector", describe(reflector)},
            {"HasInstalledGames", "bool=false"},
            {"IsMacOs", "bool=true"},
            {"IsLunaMode", "bool=false"},
            {"IsMainWindow", "bool=true"},
            {"ShowMenuBar", "bool=false"},
            {"IsBrowserOwnedPopup", "bool=false"},
            {"BrowserWindowlessFps", "int=30"},
            {"IsOfflineMode", "bool=false"},
            {"languageStr", "QString=en"},
            {"NetworkConnected", "bool=true"},
            {"NetworkConnecting", "bool=false"},
            {"SystemNetworkConnected", "bool=true"},
            {"OfflineLaunchable", "QStringList="},
            {"ShowCloseIcon", "bool=true"},
            {"ShowDebugMenu", "bool=false"},
            {"ShowDevTool", "bool=false"},
            {"ShowFullMenu", "bool=true"},
            {"ShowMinimizeIcon", "bool=true"},
            {"ShowNetworkBoosterBanner", "bool=false"},
            {"ShowOfflineOverlay", "bool=false"},
            {"ShowStopLoadingPageOverlay", "bool=false"},
            {"ShowLoginTimeoutOverlay", "bool=false"},
            {"ShowGoOfflineButton", "bool=false"},
            {"ShowOverlay", "bool=false"},
            {"SpaLoadFailed", "bool=false"},
            {"SpaLoadStalled", "bool=false"},
            {"TitleBarColor", "QString=#000000"},
            {"UnderAgedUser", "bool=false"},
            {"UpdateNotificationInfo", "QObject*=0"},
            {"urlStr", "QString="},
            {"UserStatus", "vel::services::qml::bridgedEnums::UserStatus=Online"},
            {"Version", "QString=" + vel::services::qtUtils::getVersionString().toStdString()},
            {"ViewType", "vel::services::qml::bridgedEnums::ViewType=ExternalWebView"},
            {"Window", window},
    };
}

// Files without a branch get an empty table: SplashModal.qml, RecoveryView.qml and Unknown.qml.
// The first two are still known to the view, as only the last may raise the report about missing
// defaults.
Expected expectedFor(const std::string& file, QmlView& view, const QVariant& reflector) {
    const std::string self = "QQuickView*=" + pointer(static_cast<QObject*>(&view));
    if (file == "SpaWebView.qml") return spaWebView(view, reflector);
    if (file == "ModalDialog.qml") {
        return {{"DialogId", "int=0"},
                {"DialogMessage", "QString="},
                {"DialogTitle", "QString="},
                {"DialogType", "vel::services::qml::bridgedEnums::DialogType=Generic"},
                {"DisplayAsModal", "bool=false"},
                {"SingleButton", "bool=true"},
                {"TitleTextIconColor", "vel::services::qml::bridgedEnums::TitleTextIconColor=ColorNeutral"},
                {"TitleTextIconType", "vel::services::qml::bridgedEnums::TitleTextIconType=None"},
                {"viewInterface", "QObject*=0"},
                {"Window", self}};
    }
    // Names are case sensitive: flowInterface here and FlowInterface for the two reporter dialogs
    // are different properties, and the absence check below treats them so.
    if (file == "InspectSplashScreens.qml" || file == "MinimumUpdate.qml") return {{"flowInterface", "QObject*=0"}};
    if (file == "CrashReporterDialog.qml") {
        return {{"FlowInterface", "QObject*=0"}, {"EnableMultipleInstanceMode", "bool=false"}};
    }
    if (file == "ErrorReporterDialog.qml") {
        return {{"FlowInterface", "QObject*=0"},
                {"QuickView", self},
                {"LearnMoreText", "QString="},
                {"IsMacOs", "bool=true"}};
    }
    if (file == "ContentInstallApp.qml") return {{"ContentInstallAppProxy", "QObject*=0"}, {"QuickView", self}};
    return {};
}

// A name added here needs a document under qrc:/qml/, since the test loads it, and a branch in
// expectedFor() if it has defaults of its own.
const char* const kFiles[] = {
        "SpaWebView.qml",           "ModalDialog.qml",   "SplashModal.qml",         "RecoveryView.qml",
        "InspectSplashScreens.qml", "MinimumUpdate.qml", "CrashReporterDialog.qml", "ErrorReporterDialog.qml",
        "ContentInstallApp.qml",    "Unknown.qml"};

TEST_F(QmlViewTest, EachFileGetsTheBaseAndItsOwnDefaults) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    startWebRuntime();
    std::set<QString> allNames;
    for (const char* file : kFiles) {
        // This view is never initialised. It only supplies the addresses the tables need, and just
        // the names are kept.
        auto view = makeView("qrc:/qml/SpaWebView.qml");
        for (const auto& [name, value] : expectedFor(file, *view, {})) allNames.insert(name);
    }
    // The base properties include an eventReflector for every file, so it can never be expected to
    // be absent.
    allNames.erase("eventReflector");

    for (const char* file : kFiles) {
        SCOPED_TRACE(file);
        asserts.clear();
        auto view = makeView(std::string("qrc:/qml/") + file);
        // init() asks the delegate for its configuration, so changes have to be made between
        // construction and init.
        delegate->config().viewType = 2;
        delegate->config().viewFlags = 28;
        view->init(false);
        ASSERT_TRUE(view->isInitialized());
        ASSERT_NE(view->rootObject(), nullptr);

        // Read from the view first, because the expected table repeats this value and could not
        // catch a wrong one. The type and null checks below are what test it.
        const QVariant reflector = view->getContextProperty("eventReflector");
        const bool web = std::string(file) == "SpaWebView.qml";
        // The web view's own "eventReflector" replaces the base one by the reflector pointer type.
        EXPECT_STREQ(reflector.typeName(), web ? "vel::services::qml::EventReflector*" : "QObject*");
        ASSERT_NE(reflector.value<QObject*>(), nullptr);
        // The address is not known beforehand, so only the type in front of it is compared.
        EXPECT_EQ(describe(view->getContextProperty("mousePosition")).rfind("QObject*=", 0), 0u);
        EXPECT_EQ(describe(view->getContextProperty("RefreshOnLanguageChange")), "QString=");

        const Expected expected = expectedFor(file, *view, reflector);
        for (const auto& [name, value] : expected)
            EXPECT_EQ(describe(view->getContextProperty(name)), value) << name.toStdString();

        // A file without defaults still loads and initialises; the gap is reported once and the
        // base properties are there all the same.
        if (std::string(file) == "Unknown.qml") {
            EXPECT_EQ(asserts.count("No default properties defined for QML source[Unknown.qml], view[" + view->id() +
                                    "]"),
                      1u);
        } else {
            EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
        }

        // No name of another file's set.
        std::set<QString> own;
        // Names shared between files, such as Window or IsMacOs, must be skipped for the files
        // that do publish them.
        for (const auto& entry : expected) own.insert(entry.first);
        for (const QString& name : allNames) {
            if (own.count(name) != 0) continue;
            // Cleared for every name, so that exactly one report can be tied to this lookup.
            asserts.clear();
            EXPECT_FALSE(view->getContextProperty(name).isValid()) << name.toStdString();
            ASSERT_EQ(asserts.reports().size(), 1u);
            EXPECT_EQ(asserts.reports()[0].condition, "result.isValid()");
            EXPECT_EQ(asserts.reports()[0].message,
                      "Property[" + name.toStdString() + "] doesn't exist in view[" + view->id() + "]");
        }
    }
}

TEST_F(QmlViewTest, AReloadPutsTheDefaultsBack) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    startWebRuntime();
    auto view = makeView("qrc:/qml/SpaWebView.qml");
    view->init(false);
    // Kept to compare addresses and never dereferenced, as the reload below replaces the
    // reflector.
    const QObject* firstReflector = view->getContextProperty("eventReflector").value<QObject*>();
    ASSERT_TRUE(view->updateContextProperty("urlStr", QVariant(QStringLiteral("https://example.invalid/"))));
    EXPECT_EQ(view->getContextProperty("urlStr").toString(), "https://example.invalid/");

    // Without a reload the update stays, and so does the reflector.
    view->init(false);
    EXPECT_EQ(view->getContextProperty("urlStr").toString(), "https://example.invalid/");
    EXPECT_EQ(view->getContextProperty("eventReflector").value<QObject*>(), firstReflector);

    // The forced init sets the defaults anew: urlStr loses the address given above and a new
    // reflector takes the place of the first.
    view->init(true);
    EXPECT_EQ(describe(view->getContextProperty("urlStr")), "QString=");
    EXPECT_NE(view->getContextProperty("eventReflector").value<QObject*>(), firstReflector);
    EXPECT_TRUE(asserts.reports().empty());
}

// Loads a new web view for every question, so a value read reflects the settings at that moment
// and not those of an earlier load.
class ComputedDefaults : public QmlViewTest {
protected:
    void TearDown() override {
        // The user part and the system part of connectivity are put back by separate calls; Keep
        // in the second leaves the user part as the first set it.
        connectivity::setUserState({});
        connectivity::impl::updateState(connectivity::Connectivity::System::Connected,
                                        connectivity::impl::UserMode::Keep);
        // The environment exists only if the test got as far as creating it, so a test that
        // stopped earlier must not destroy it.
        if (Singleton<vel::foundation::Environment>::getMutableUnchecked() != nullptr) {
            Singleton<vel::foundation::Environment>::destroy();
        }
        // A plain global: left true, it would turn ShowDevTool on in tests that run later.
        vel::gDeveloperMode = false;
        QmlViewTest::TearDown();
    }

    // A full load of the web view; the named properties as "name=value".
    std::map<std::string, std::string> load(const std::vector<const char*>& names) {
        // Settings must be made before the call, since defaults are worked out during the load.
        // The view ends with this function, which is why values are returned as text. A misspelt
        // name would give an empty string and a report, which the test's last line catches.
        auto view = makeView("qrc:/qml/SpaWebView.qml");
        view->init(true);
        std::map<std::string, std::string> values;
        for (const char* name : names) values[name] = view->getContextProperty(name).toString().toStdString();
        return values;
    }
    void setUser(connectivity::Connectivity::User user) {
        connectivity::Connectivity requested;
        // The other members keep the values of a default-constructed state; only the user's choice
        // is requested.
        requested.user = user;
        connectivity::setUserState(requested);
    }
};

TEST_F(ComputedDefaults, ValuesComeFromConfigurationModeFlagsAndConnectivity) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);
    startWebRuntime();
    // Nothing has set a language yet, so this is the fallback; the next load follows the user's
    // setting.
    EXPECT_EQ(load({"languageStr"})["languageStr"], "en");
    config->set("location.language", "fr", ConfigScope::User);
    EXPECT_EQ(load({"languageStr"})["languageStr"], "fr");

    // Luna mode, with and without the top bar of a test build.
    const struct {
        const char* mode;
        const char* topBar;
        const char* expected;
    } luna[] = {
            {"normal", "false", "false"},
            {"normal", "true", "false"},
            {"luna", "false", "true"},
            {"luna", "true", vel::isConfigurableBuild ? "false" : "true"},
    };
    // The top bar key counts in a configurable build only. With mode luna and the key true, such a
    // build expects "false", while a release build ignores the key and expects "true".
    for (const auto& c : luna) {
        config->set("app.mode", c.mode, ConfigScope::App);
        config->set("qa.enableLunaModeTopBar", c.topBar, ConfigScope::App);
        EXPECT_EQ(load({"IsLunaMode"})["IsLunaMode"], c.expected) << c.mode << " top bar " << c.topBar;
    }

    // Greying out the menu offline gives way to the new offline experience.
    const struct {
        const char* key;  // nullptr: unset
        bool flag;
        const char* greyOut;
        const char* newExperience;
    } greyOut[] = {
            {nullptr, true, "false", "true"},
            {nullptr, false, "true", "false"},
            {"false", false, "false", "false"},
    };
    for (const auto& c : greyOut) {
        // Nothing here unsets the key again, so the rows that need it unset have to come before
        // the one that sets it. With the key unset and the flag off, greying out is on; the last
        // row turns it off without turning the new experience on.
        if (c.key != nullptr) config->set("flags.enableGreyOutMenuOptions", c.key, ConfigScope::App);
        config->set("features.connectivity_experience_ux", c.flag ? "true" : "false", ConfigScope::Experiment);
        auto values = load({"EnableGreyOutMenuOptionsOffline", "EnableNewOfflineExperience"});
        EXPECT_EQ(values["EnableGreyOutMenuOptionsOffline"], c.greyOut) << "flag " << c.flag;
        EXPECT_EQ(values["EnableNewOfflineExperience"], c.newExperience) << "flag " << c.flag;
    }

    const std::vector<const char*> network = {"IsOfflineMode", "NetworkConnected", "SystemNetworkConnected"};
    // The user's choice alone takes the application offline: NetworkConnected becomes false while
    // SystemNetworkConnected stays true.
    setUser(connectivity::Connectivity::User::ManualOffline);
    EXPECT_EQ(load(network),
              (std::map<std::string, std::string>{
                      {"IsOfflineMode", "true"}, {"NetworkConnected", "false"}, {"SystemNetworkConnected", "true"}}));
    setUser(connectivity::Connectivity::User::Default);
    connectivity::impl::updateState(connectivity::Connectivity::System::Unstable, connectivity::impl::UserMode::Keep);
    // An unstable system connection still counts as connected; only Disconnected turns the
    // property false.
    EXPECT_EQ(load(network)["SystemNetworkConnected"], "true");
    connectivity::impl::updateState(connectivity::Connectivity::System::Disconnected,
                                    connectivity::impl::UserMode::Keep);
    EXPECT_EQ(load(network)["SystemNetworkConnected"], "false");

    // Has to be read before the singleton is created: without an environment the property is an
    // empty string, not a missing one.
    EXPECT_EQ(load({"Environment"})["Environment"], "");
    Singleton<vel::foundation::Environment>::create(vel::foundation::Environment::Dev);
    EXPECT_EQ(load({"Environment"})["Environment"], "dev");

    EXPECT_EQ(load({"ShowDevTool"})["ShowDevTool"], "false");
    vel::gDeveloperMode = true;
    // The flag is read during the load, so a view loaded before the change would not show it.
    EXPECT_EQ(load({"ShowDevTool"})["ShowDevTool"], "true");
    EXPECT_TRUE(asserts.reports().empty()) << asserts.reports().front().message;
}

}  // namespace
