#include <vel/services/windowing/QmlView.h>

#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/qtUtils/QtText.h>
#include <vel/services/qtUtils/WindowTitle.h>
#include <vel/services/windowing/NativeTitleBar.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/EnumNames.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/settings/Mode.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQmlFileSelector>
#include <QQmlProperty>
#include <QQuickItem>
#include <QScreen>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <utility>
#include <vector>

namespace vel::services::windowing {

namespace {

namespace bridged = vel::services::qml::bridgedEnums;
namespace connectivity = vel::services::platform::connectivity;
using vel::services::qtUtils::toStdString;

std::atomic<uint16_t> sViewCounter{0};

template <class T>
T configValue(const std::string& key, const T& defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, defaultValue) : defaultValue;
}

bool configFlag(const std::string& key, bool defaultValue) { return configValue<bool>(key, defaultValue); }

// A test hook: false outside a configurable build.
bool qaFlag(const std::string& key) { return vel::isConfigurableBuild && configFlag(key, false); }

std::string address(const void* pointer) { return vel::expandFormatToStr("{}", pointer); }

// The environment the core recorded; empty when none is.
std::string recordedEnvironment() {
    const auto* environment = vel::foundation::utils::Singleton<vel::foundation::Environment>::getMutableUnchecked();
    return environment != nullptr ? vel::foundation::toString(*environment) : std::string();
}

using Properties = std::vector<std::pair<const char*, QVariant>>;

void setAll(QQmlContext& context, const Properties& properties) {
    for (const auto& [name, value] : properties) context.setContextProperty(QString::fromUtf8(name), value);
}

QVariant nullObject() { return QVariant::fromValue(static_cast<QObject*>(nullptr)); }

}  // namespace

uint16_t detail::nextViewNumber() { return sViewCounter.fetch_add(1); }

QmlView::QmlView(std::unique_ptr<IWindowDelegate> delegate, std::string_view name, QQuickRenderControl* renderControl)
    : QQuickView(QUrl(), renderControl), mDelegate(std::move(delegate)), mOffscreen(renderControl != nullptr) {
    mId = vel::expandFormatToStr("{}: {}", detail::nextViewNumber(), name);
    VEL_LOG(VERBOSE, "Construct view id[{}]", mId);
}

QmlView::~QmlView() {
    VEL_LOG(VERBOSE, "Destruct view id[{}], source[{}], delegate[{}], context[{}]", mId,
            toStdString(source().toString()), address(mDelegate.get()), address(rootContext()));
    mDestroying = true;
    unloadQmlTrees();
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[delegate-reset]", mId);
    mDelegate.reset();
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[internal-context-reset], context[{}]", mId, address(rootContext()));
    rootContext()->setContextProperty(QStringLiteral("eventReflector"), static_cast<QObject*>(nullptr));
    rootContext()->setContextProperty(QStringLiteral("mousePosition"), static_cast<QObject*>(nullptr));
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[complete]", mId);
}

void QmlView::init(bool reload) {
    mDelegate->setQmlView(this);
    mQmlWindowConfig = dynamic_cast<QmlWindowConfiguration*>(mDelegate->getConfiguration());
    if (!VEL_VERIFY(Fatal, mQmlWindowConfig, "Could not obtain qml window configuration for view[{}] init", mId)) {
        return;
    }
    reload = reload || !mInitialized;
    if (reload) setDefaultContextProperties();
    if (!applyDelegateObjectBindings(mDelegate->getContextObjects())) return;
    mDelegate->configureBindingsPreCreation();

    if (reload) {
        mLoadStart = std::chrono::steady_clock::now();
        engine()->addImportPath(QStringLiteral("qrc:/"));
        engine()->addImportPath(
                QString::fromStdString(vel::fs::joinPath(vel::PlatformUtils::getResourcePath(), "qml")));
        auto* selector = findChild<QQmlFileSelector*>(QString(), Qt::FindDirectChildrenOnly);
        if (selector == nullptr) selector = new QQmlFileSelector(engine(), this);
        selector->setExtraSelectors(QStringList());
        // Once per view: a connection per load would report every later load once more.
        connect(this, &QQuickView::statusChanged, this, &QmlView::onQmlReady, Qt::UniqueConnection);
        setResizeMode(QQuickView::SizeRootObjectToView);
        setQmlSource(mQmlWindowConfig->source);
        const bool override = qaFlag("qa.forceQmlLoadFail");
        if (status() != QQuickView::Ready || override) {
            reportLoadFailure(override);
            return;
        }
        if (rootObject() == nullptr) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Missing QML root after successful load, view[{}], source[{}]", mId,
                                     mQmlWindowConfig->source);
            return;
        }
        setColor(backgroundColor());
        if (mOffscreen) {
            setFlags(Qt::WindowFlags(mQmlWindowConfig->windowFlags));
            create();
        }
        connectWindowControlSignals();
        bindQmlWindowShortcutSignals();
        connect(this, &QWindow::screenChanged, this, &QmlView::onScreenChanged, Qt::UniqueConnection);
        onScreenChanged(screen());
    }

    if (!mOffscreen) {
        const QmlWindowConfiguration& config = *mQmlWindowConfig;
        if (config.minimumWidth >= 0) setMinimumWidth(config.minimumWidth);
        if (config.minimumHeight >= 0) setMinimumHeight(config.minimumHeight);
        if (config.maximumWidth >= 0) setMaximumWidth(config.maximumWidth);
        if (config.maximumHeight >= 0) setMaximumHeight(config.maximumHeight);
        if (config.width > 0) setWidth(config.width);
        if (config.height > 0) setHeight(config.height);
        setFlags(Qt::WindowFlags(config.windowFlags));
        mResizable = minimumSize() != maximumSize() && !flags().testFlag(Qt::FramelessWindowHint);
        centerWindowOnScreen();
    }
    setTitle(vel::services::qtUtils::getWindowTitle());
    setTitlebarColor(winId(), toStdString(vel::services::qtUtils::getTitleBarColor()));
    setFullScreenAuxiliary(winId());
    mDelegate->configureBindingsPostCreation();
    mInitialized = true;
    mCloseNotified = false;
}

void QmlView::reportLoadFailure(bool override) {
    const int code = static_cast<int>(status());
    std::string message = vel::expandFormatToStr("Qml load failed, view[{}], source[{}], status[{}], override[{}]. ",
                                                 mId, mQmlWindowConfig->source, code, override);
    for (const QQmlError& error : errors()) message += toStdString(error.toString());
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event("hwin.qfrm.fail");
        event.setParam("qml_url", mQmlWindowConfig->source);
        event.setParam("qml_status", code);
        event.setParam("override_flag", override);
        event.setParam("emsg", message);
        telemetry->logTelemetryEvent(event);
    }
    VEL_LOG(ERROR, "{}", message);
}

QColor QmlView::backgroundColor() {
    if (qaFlag("qa.ui.ignoreBackgroundColor")) return QColor(Qt::white);
    const QVariant value = QQmlProperty::read(rootObject(), QStringLiteral("backgroundColor"));
    if (!value.isValid()) {
        const uint32_t colour = mQmlWindowConfig->backgroundColor;
        QColor result;
        result.setRgba64(QRgba64::fromRgba64(static_cast<quint16>((colour & 0xFFu) * 257),
                                             static_cast<quint16>(((colour >> 8) & 0xFFu) * 257),
                                             static_cast<quint16>(((colour >> 16) & 0xFFu) * 257),
                                             static_cast<quint16>(((colour >> 24) & 0xFFu) * 257)));
        return result;
    }
    if (value.userType() == QMetaType::QColor) return value.value<QColor>();
    return value.canConvert<QColor>() ? value.value<QColor>() : QColor();
}

void QmlView::onQmlReady(QQuickView::Status status) {
    if (status != QQuickView::Ready) return;
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - mLoadStart).count();
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event("hwin.qfrm.redy");
        event.setParam("span", span);
        telemetry->logTelemetryEvent(event);
    }
}

void QmlView::setQmlSource(const std::string& url) { setSource(QUrl(QString::fromStdString(url), QUrl::TolerantMode)); }

void QmlView::setDefaultContextProperties() {
    static const QHash<QString, DefaultProperties> kTable = {
            {QStringLiteral("SpaWebView.qml"), &QmlView::setSpaWebViewProperties},
            {QStringLiteral("ModalDialog.qml"), &QmlView::setModalDialogProperties},
            {QStringLiteral("SplashModal.qml"), nullptr},
            {QStringLiteral("InspectSplashScreens.qml"), &QmlView::setFlowInterfaceProperties},
            {QStringLiteral("MinimumUpdate.qml"), &QmlView::setFlowInterfaceProperties},
            {QStringLiteral("RecoveryView.qml"), nullptr},
            {QStringLiteral("CrashReporterDialog.qml"), &QmlView::setCrashReporterDialogProperties},
            {QStringLiteral("ContentInstallApp.qml"), &QmlView::setContentInstallAppProperties},
            {QStringLiteral("ErrorReporterDialog.qml"), &QmlView::setErrorReporterDialogProperties},
    };
    mEventReflector = std::make_unique<vel::services::qml::EventReflector>();
    QQmlContext* context = rootContext();
    context->setContextProperty(QStringLiteral("mousePosition"), &mCursorPosProvider);
    context->setContextProperty(QStringLiteral("eventReflector"), mEventReflector.get());
    context->setContextProperty(QStringLiteral("RefreshOnLanguageChange"), QString(QLatin1String("")));

    const QString key = QUrl(QString::fromStdString(mQmlWindowConfig->source)).fileName(QUrl::FullyDecoded);
    const auto entry = kTable.constFind(key);
    if (entry == kTable.constEnd()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "No default properties defined for QML source[{}], view[{}]", toStdString(key),
                                 mId);
        return;
    }
    if (entry.value() != nullptr) (this->*entry.value())();
}

bool QmlView::applyDelegateObjectBindings(const QHash<QString, QObject*>& objects) {
    QHash<QString, QVariant> values;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if (it.value() == nullptr) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Delegate declared null QML context object[{}] for view[{}]",
                                     toStdString(it.key()), mId);
            return false;
        }
        values.insert(it.key(), QVariant::fromValue(it.value()));
    }
    if (!values.isEmpty() && !updateContextProperties(values)) return false;
    clearContextObjectMonitors();
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        const QString name = it.key();
        mMonitoredContextObjects.insert(name);
        QMetaObject::Connection connection = connect(it.value(), &QObject::destroyed, this, [this, name] {
            VEL_ASSERT(Fatal, QThread::currentThread() == thread(),
                       "QML context object destruction callback ran on the wrong thread");
            unloadQmlTrees();
            VEL_ASSERT_UNCONDITIONAL(Fatal, "QML context object[{}] was destroyed while view[{}] was loaded",
                                     toStdString(name), mId);
        });
        VEL_ASSERT(Fatal, static_cast<bool>(connection), "Failed to monitor QML context object[{}] for view[{}]",
                   toStdString(name), mId);
        mContextObjectConnections.insert(name, connection);
    }
    return true;
}

void QmlView::clearContextObjectMonitors() {
    for (const QMetaObject::Connection& connection : std::as_const(mContextObjectConnections)) disconnect(connection);
    mContextObjectConnections.clear();
    mMonitoredContextObjects.clear();
}

bool QmlView::updateContextProperty(const QString& name, const QVariant& value) {
    if (mDestroying) {
        VEL_LOG(VERBOSE, "Destruct view id[{}], phase[delegate-context-reset], property[{}], context[{}]", mId,
                toStdString(name), address(rootContext()));
    }
    if (!value.isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid value, failed to update property[{}], view[{}]", toStdString(name),
                                 mId);
        return false;
    }
    if (!rootContext()->contextProperty(name).isValid()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Property[{}] doesn't exist in view[{}]", toStdString(name), mId);
        return false;
    }
    rootContext()->setContextProperty(name, value);
    if (mAppMenuOverlay) mAppMenuOverlay->updateContextProperty(name, value);
    return true;
}

bool QmlView::updateContextProperty(const QString& name, QObject* object) {
    return updateContextProperty(name, QVariant::fromValue(object));
}

bool QmlView::updateContextProperties(const QHash<QString, QVariant>& values) {
    std::vector<std::pair<QString, QVariant>> kept;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!it.value().isValid()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid value, failed to update property[{}], view[{}]",
                                     toStdString(it.key()), mId);
            return false;
        }
        if (!rootContext()->contextProperty(it.key()).isValid()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Property[{}] doesn't exist in view[{}]", toStdString(it.key()), mId);
            return false;
        }
        kept.emplace_back(it.key(), it.value());
    }
    for (const auto& [name, value] : kept) rootContext()->setContextProperty(name, value);
    if (mAppMenuOverlay) mAppMenuOverlay->updateContextProperties(values);
    return true;
}

QVariant QmlView::getContextProperty(const QString& name) {
    QVariant result = rootContext()->contextProperty(name);
    VEL_ASSERT(Fatal, result.isValid(), "Property[{}] doesn't exist in view[{}]", toStdString(name), mId);
    return result;
}

void QmlView::setDelegate(std::unique_ptr<IWindowDelegate> delegate) {
    if (!VEL_VERIFY(Fatal, delegate, "Cannot set a null delegate on view[{}]", mId)) return;
    const QStringList names = delegate->getContextObjects().keys();
    VEL_LOG(VERBOSE, "Replace delegate for view[{}], bindings[{}]", mId, toStdString(names.join(QStringLiteral(", "))));
    unloadQmlTrees();
    std::unique_ptr<IWindowDelegate> old = std::exchange(mDelegate, std::move(delegate));
    init(true);
    old.reset();
}

void QmlView::unloadQmlTrees() {
    if (mDelegate) mDelegate->setWindow(nullptr);
    if (mAppMenuOverlay) {
        VEL_LOG(VERBOSE, "Destruct view id[{}], phase[overlay-source-reset]", mId);
        mAppMenuOverlay->setQmlSource(std::string());
        mAppMenuOverlay.reset();
    }
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[source-reset]", mId);
    setQmlSource(std::string());
    clearContextObjectMonitors();
}

IWindowConfiguration* QmlView::getWindowConfiguration() { return mDelegate->getConfiguration(); }

// The window control's parts; they take effect with the window control itself.
void QmlView::connectWindowControlSignals() {}
void QmlView::bindQmlWindowShortcutSignals() {}
void QmlView::onScreenChanged(QScreen*) {}
void QmlView::centerWindowOnScreen() {}

void QmlView::setSpaWebViewProperties() {
    const QmlWindowConfiguration& config = *mQmlWindowConfig;
    const bool newOfflineExperience =
            vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false);
    const bool greyOut = configFlag("flags.enableGreyOutMenuOptions", true) &&
                         !vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false);
    const bool lunaMode = vel::services::settings::isLunaMode() && !qaFlag("qa.enableLunaModeTopBar");
    const Properties properties = {
            {"AppTitle", vel::services::qtUtils::getWindowTitle()},
            {"CefOnscreenRendered", true},
            {"EnableAppCacheClear", configFlag("flags.enableAppCacheClearing", false)},
            {"EnableCheckForUpdates", configFlag("flags.enableCheckForUpdates", false)},
            {"EnableGreyOutMenuOptionsOffline", greyOut},
            {"EnableNewOfflineExperience", newOfflineExperience},
            {"EnableOfflineFeature", false},
            {"Environment", QString::fromStdString(recordedEnvironment())},
            {"eventReflector", QVariant::fromValue(mEventReflector.get())},
            {"HasInstalledGames", false},
            {"IsMacOs", true},
            {"IsLunaMode", lunaMode},
            {"IsMainWindow", (config.viewFlags & 4) != 0},
            {"ShowMenuBar", (config.viewFlags & 32) != 0},
            {"IsBrowserOwnedPopup", false},
            {"BrowserWindowlessFps", configValue<int>("app.fps", 30)},
            {"IsOfflineMode", !connectivity::isUserOnline()},
            {"languageStr", QString::fromStdString(configValue<std::string>("location.language", "en"))},
            {"NetworkConnected", connectivity::isUserOnline()},
            {"NetworkConnecting", false},
            {"SystemNetworkConnected", connectivity::isSystemOnline(false)},
            {"OfflineLaunchable", QStringList()},
            {"ShowCloseIcon", (config.viewFlags & 16) != 0},
            {"ShowDebugMenu", configFlag("flags.debugmenu", false)},
            {"ShowDevTool", vel::gDeveloperMode.load()},
            {"ShowFullMenu", true},
            {"ShowMinimizeIcon", (config.viewFlags & 8) != 0},
            {"ShowNetworkBoosterBanner", false},
            {"ShowOfflineOverlay", false},
            {"ShowStopLoadingPageOverlay", false},
            {"ShowLoginTimeoutOverlay", false},
            {"ShowGoOfflineButton", configFlag("flags.enableGoOfflineButton", false)},
            {"ShowOverlay", false},
            {"SpaLoadFailed", false},
            {"SpaLoadStalled", false},
            {"TitleBarColor", vel::services::qtUtils::getTitleBarColor()},
            {"UnderAgedUser", false},
            {"UpdateNotificationInfo", nullObject()},
            {"urlStr", QString(QLatin1String(""))},
            {"UserStatus", QVariant::fromValue(bridged::UserStatus::Online)},
            {"Version", vel::services::qtUtils::getVersionString()},
            {"ViewType", QVariant::fromValue(static_cast<bridged::ViewType>(config.viewType))},
            {"Window", QVariant::fromValue(static_cast<QQuickView*>(this))},
    };
    setAll(*rootContext(), properties);
}

void QmlView::setModalDialogProperties() {
    const Properties properties = {
            {"DialogId", 0},
            {"DialogMessage", QString(QLatin1String(""))},
            {"DialogTitle", QString(QLatin1String(""))},
            {"DialogType", QVariant::fromValue(bridged::DialogType::Generic)},
            {"DisplayAsModal", false},
            {"SingleButton", true},
            {"TitleTextIconColor", QVariant::fromValue(bridged::TitleTextIconColor::ColorNeutral)},
            {"TitleTextIconType", QVariant::fromValue(bridged::TitleTextIconType::None)},
            {"viewInterface", nullObject()},
            {"Window", QVariant::fromValue(static_cast<QQuickView*>(this))},
    };
    setAll(*rootContext(), properties);
}

void QmlView::setFlowInterfaceProperties() {
    rootContext()->setContextProperty(QStringLiteral("flowInterface"), static_cast<QObject*>(nullptr));
}

void QmlView::setCrashReporterDialogProperties() {
    const Properties properties = {
            {"FlowInterface", nullObject()},
            {"EnableMultipleInstanceMode", configFlag("app.multipleInstances", false)},
    };
    setAll(*rootContext(), properties);
}

void QmlView::setErrorReporterDialogProperties() {
    const Properties properties = {
            {"FlowInterface", nullObject()},
            {"QuickView", QVariant::fromValue(static_cast<QQuickView*>(this))},
            {"LearnMoreText", QString(QLatin1String(""))},
            {"IsMacOs", true},
    };
    setAll(*rootContext(), properties);
}

void QmlView::setContentInstallAppProperties() {
    const Properties properties = {
            {"ContentInstallAppProxy", nullObject()},
            {"QuickView", QVariant::fromValue(static_cast<QQuickView*>(this))},
    };
    setAll(*rootContext(), properties);
}

std::unique_ptr<QmlView> createQmlView(std::unique_ptr<IWindowDelegate> delegate, std::string_view name,
                                       QQuickRenderControl* renderControl) {
    if (renderControl != nullptr) {
        VEL_LOG(INFO, "Creating offscreen rendered Qml view [{}]", name);
    } else {
        VEL_LOG(INFO, "Creating Qml view [{}]", name);
    }
    return std::make_unique<QmlView>(std::move(delegate), name, renderControl);
}

}  // namespace vel::services::windowing
