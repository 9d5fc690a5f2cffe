/*
 * Runs one QML window from load to destruction: init fills the root context, loads the source
 * named by the delegate's configuration, connects the root's signals to slots and sets up the
 * native window. Requests to show, hide or close then become window state changes and events for
 * subscribers, while input and screen changes reach QML through the event reflector. A context
 * property must be declared before it can be updated, so defaults come first, the delegate's
 * objects second and the source last. Replacing the delegate and destroying the view share one
 * unload step, run while the old delegate still exists.
 */
#include <vel/services/windowing/QmlView.h>

#include <vel/services/qml/BridgedEnums.h>
#include <vel/services/qtUtils/QtText.h>
#include <vel/services/qtUtils/WindowTitle.h>
#include <vel/services/windowing/NativeTitleBar.h>

#include <vel/services/cefQtUtils/CefQmlWindow.h>
#include <vel/services/qtUtils/GraphicsResources.h>
#include <vel/services/qtUtils/INativeEventFilter.h>
#include <vel/services/qtUtils/Screens.h>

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
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QQmlProperty>
#include <QQuickItem>
#include <QScreen>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace vel::services::windowing {

namespace {

namespace bridged = vel::services::qml::bridgedEnums;
namespace connectivity = vel::services::platform::connectivity;
using vel::services::qtUtils::toStdString;

// The 16-bit count wraps from 65535 to 0, so a view number can come back in a long run.
std::atomic<uint16_t> sViewCounter{0};

// With no config system present the default is the answer, so callers need no check of their own.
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

// The variant holds a typed null pointer and therefore counts as valid. That is enough to declare
// a property: the update methods refuse a name whose present value is invalid, and a placeholder
// of this kind passes.
QVariant nullObject() { return QVariant::fromValue(static_cast<QObject*>(nullptr)); }

}  // namespace

uint16_t detail::nextViewNumber() { return sViewCounter.fetch_add(1); }

// Passes the base an empty URL, so no QML is loaded until init. A render control makes the view
// offscreen for its whole life, and the methods that place or show the window branch on that.
QmlView::QmlView(std::unique_ptr<IWindowDelegate> delegate, std::string_view name, QQuickRenderControl* renderControl)
    : QQuickView(QUrl(), renderControl), mDelegate(std::move(delegate)), mOffscreen(renderControl != nullptr) {
    mId = vel::expandFormatToStr("{}: {}", detail::nextViewNumber(), name);
    VEL_LOG(VERBOSE, "Construct view id[{}]", mId);
}

QmlView::~QmlView() {
    VEL_LOG(VERBOSE, "Destruct view id[{}], source[{}], delegate[{}], context[{}]", mId,
            toStdString(source().toString()), address(mDelegate.get()), address(rootContext()));
    // Set before anything is torn down: from here event and nativeEvent answer true without
    // passing anything on, so events caused by the teardown do not reach half-destroyed members.
    mDestroying = true;
    // The QML trees go before the delegate, because their bindings may still refer to objects the
    // delegate supplied.
    unloadQmlTrees();
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[delegate-reset]", mId);
    mDelegate.reset();
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[internal-context-reset], context[{}]", mId, address(rootContext()));
    // The context belongs to the base class and outlives this class's members, so its pointers to
    // the reflector and the cursor provider are cleared before those members are destroyed.
    rootContext()->setContextProperty(QStringLiteral("eventReflector"), static_cast<QObject*>(nullptr));
    rootContext()->setContextProperty(QStringLiteral("mousePosition"), static_cast<QObject*>(nullptr));
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[complete]", mId);
}

// Loads the QML on the first call or when reload is true. Otherwise it keeps the loaded tree and
// only rebinds the delegate's objects and applies geometry, title and native settings again. Needs
// a delegate. An early return leaves mInitialized as it was, so after a failed first init the next
// call loads again even with reload false.
void QmlView::init(bool reload) {
    mDelegate->setQmlView(this);
    // The cast gives null for a configuration of another kind. The pointer is kept and used by
    // later methods, so it has to stay valid as long as this delegate is in place.
    mQmlWindowConfig = dynamic_cast<QmlWindowConfiguration*>(mDelegate->getConfiguration());
    if (!VEL_VERIFY(Fatal, mQmlWindowConfig, "Could not obtain qml window configuration for view[{}] init", mId)) {
        return;
    }
    reload = reload || !mInitialized;
    // The defaults declare the names that the delegate's objects are then written to; in the
    // opposite order the update would be refused as a property that doesn't exist.
    if (reload) setDefaultContextProperties();
    if (!applyDelegateObjectBindings(mDelegate->getContextObjects())) return;
    mDelegate->configureBindingsPreCreation();

    if (reload) {
        mLoadStart = std::chrono::steady_clock::now();
        engine()->addImportPath(QStringLiteral("qrc:/"));
        engine()->addImportPath(
                QString::fromStdString(vel::fs::joinPath(vel::PlatformUtils::getResourcePath(), "qml")));
        // The selector is created as a child of the view, so a later reload finds it here instead
        // of adding a second one to the same engine.
        auto* selector = findChild<QQmlFileSelector*>(QString(), Qt::FindDirectChildrenOnly);
        if (selector == nullptr) selector = new QQmlFileSelector(engine(), this);
        selector->setExtraSelectors(QStringList());
        // Once per view: a connection per load would report every later load once more.
        connect(this, &QQuickView::statusChanged, this, &QmlView::onQmlReady, Qt::UniqueConnection);
        setResizeMode(QQuickView::SizeRootObjectToView);
        setQmlSource(mQmlWindowConfig->source);
        const bool override = qaFlag("qa.forceQmlLoadFail");
        // The status is read straight after the source is set, so the load has to finish
        // synchronously: Loading counts as a failure here just as Error does.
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
        // The geometry block further down is skipped for an offscreen view, so its flags are set
        // here, and the native window is created although nothing shows it.
        if (mOffscreen) {
            setFlags(Qt::WindowFlags(mQmlWindowConfig->windowFlags));
            create();
        }
        connectWindowControlSignals();
        bindQmlWindowShortcutSignals();
        connect(this, &QWindow::screenChanged, this, &QmlView::onScreenChanged, Qt::UniqueConnection);
        // The signal reports later changes only, so the screen the window starts on is handled by
        // a direct call; without it there would be no DPI connection until the window moved to
        // another screen.
        onScreenChanged(screen());
    }

    if (!mOffscreen) {
        const QmlWindowConfiguration& config = *mQmlWindowConfig;
        // A negative limit leaves the window's present limit alone, while 0 is applied. Width and
        // height differ: they are applied from 1 upwards, so 0 keeps the present size.
        if (config.minimumWidth >= 0) setMinimumWidth(config.minimumWidth);
        if (config.minimumHeight >= 0) setMinimumHeight(config.minimumHeight);
        if (config.maximumWidth >= 0) setMaximumWidth(config.maximumWidth);
        if (config.maximumHeight >= 0) setMaximumHeight(config.maximumHeight);
        if (config.width > 0) setWidth(config.width);
        if (config.height > 0) setHeight(config.height);
        setFlags(Qt::WindowFlags(config.windowFlags));
        // Read after the limits and flags are set, since it depends on both. Limits of 800x600 for
        // minimum and maximum alike make a window that can't be resized, and so does a frameless
        // flag. The centring below takes the result.
        mResizable = minimumSize() != maximumSize() && !flags().testFlag(Qt::FramelessWindowHint);
        centerWindowOnScreen();
    }
    setTitle(vel::services::qtUtils::getWindowTitle());
    setTitlebarColor(winId(), toStdString(vel::services::qtUtils::getTitleBarColor()));
    setFullScreenAuxiliary(winId());
    // Runs once the root object and the native window exist, unlike the first binding step, which
    // runs before the source is loaded.
    mDelegate->configureBindingsPostCreation();
    mInitialized = true;
    // Lets a view that was closed and initialised again report its next close.
    mCloseNotified = false;
}

// Logs the failure even when no telemetry object exists. With the test override the load itself
// may have succeeded: the report then carries status 1, Ready, with override true and possibly no
// QML errors.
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

// Prefers a backgroundColor property on the QML root and falls back to the configured value when
// the root has none. Needs a loaded root. A property that can't be converted gives an invalid
// colour, not the configured one.
QColor QmlView::backgroundColor() {
    if (qaFlag("qa.ui.ignoreBackgroundColor")) return QColor(Qt::white);
    const QVariant value = QQmlProperty::read(rootObject(), QStringLiteral("backgroundColor"));
    if (!value.isValid()) {
        // The configured value holds red in its lowest byte, then green, blue and alpha.
        // Multiplying by 257 spreads a byte over 16 bits, so 0xFF becomes 65535 exactly. For
        // 0xFF102030 red is 0x30, or 48, which becomes 12336, and alpha is full.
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

// Reports the seconds between the start of the load in init and the Ready status. Other statuses
// are ignored, including the one an unload causes. The signal is connected before the source is
// set, so a synchronous load is reported too.
void QmlView::onQmlReady(QQuickView::Status status) {
    if (status != QQuickView::Ready) return;
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - mLoadStart).count();
    if (auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        vel::foundation::TelemetryEvent event("hwin.qfrm.redy");
        event.setParam("span", span);
        telemetry->logTelemetryEvent(event);
    }
}

// An empty text gives an empty URL, which makes the base class drop the root object;
// unloadQmlTrees relies on this.
void QmlView::setQmlSource(const std::string& url) { setSource(QUrl(QString::fromStdString(url), QUrl::TolerantMode)); }

// Declares the context properties a source expects, chosen by its file name alone. Whatever a
// delegate will later update must be declared here, because updates to unknown names are refused.
void QmlView::setDefaultContextProperties() {
    // A null entry marks a known source that needs only the common properties. A file name absent
    // from the table is an error, so a new QML source needs an entry even when it has no
    // properties of its own.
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

    // The directory and scheme are dropped: "qrc:/views/ModalDialog.qml" is looked up as
    // "ModalDialog.qml". The comparison is case-sensitive.
    const QString key = QUrl(QString::fromStdString(mQmlWindowConfig->source)).fileName(QUrl::FullyDecoded);
    const auto entry = kTable.constFind(key);
    if (entry == kTable.constEnd()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "No default properties defined for QML source[{}], view[{}]", toStdString(key),
                                 mId);
        return;
    }
    if (entry.value() != nullptr) (this->*entry.value())();
}

// Binds the delegate's objects to declared properties and watches each for destruction. The first
// pass only checks for null and collects, so one null object means that none is bound and the old
// monitors stay.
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
    // The monitors of the previous binding go first; otherwise every init would add another
    // connection for the same object.
    clearContextObjectMonitors();
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        const QString name = it.key();
        mMonitoredContextObjects.insert(name);
        // Fires when a bound object dies while the QML still uses it. The trees are unloaded
        // before the failure is raised, so no binding is left to evaluate against the dead object.
        // The view is the connection's context, so the callback ends with the view.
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

// After this the bound objects may be destroyed without raising the failure above, which is why an
// intended unload calls it. The connections are cut before the list is emptied, as the list holds
// the only handles to them.
void QmlView::clearContextObjectMonitors() {
    for (const QMetaObject::Connection& connection : std::as_const(mContextObjectConnections)) disconnect(connection);
    mContextObjectConnections.clear();
    mMonitoredContextObjects.clear();
}

// Replaces the value of a declared property here and in the menu overlay, if there is one. An
// invalid variant is refused, but a null object pointer is a valid value and is the way to detach
// an object. During destruction the update is logged and still carried out.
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

// Works as all or nothing: the first pass checks every value and name, and nothing is written
// until all have passed. With two good entries and one unknown name, the context stays unchanged
// and the result is false.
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

// Swaps the delegate and reloads the QML for it. A null delegate is refused and the present one
// stays in place.
void QmlView::setDelegate(std::unique_ptr<IWindowDelegate> delegate) {
    if (!VEL_VERIFY(Fatal, delegate, "Cannot set a null delegate on view[{}]", mId)) return;
    const QStringList names = delegate->getContextObjects().keys();
    VEL_LOG(VERBOSE, "Replace delegate for view[{}], bindings[{}]", mId, toStdString(names.join(QStringLiteral(", "))));
    // Runs while the old delegate is still the current one, so that it is the one told its window
    // is gone and its objects are no longer monitored.
    unloadQmlTrees();
    std::unique_ptr<IWindowDelegate> old = std::exchange(mDelegate, std::move(delegate));
    init(true);
    // Released only after init has written new values into the context, so the properties don't
    // point at objects that went away with the old delegate.
    old.reset();
}

// Detaches the delegate from its window, then unloads the overlay, the main tree and the monitors.
// Serves the destructor, a delegate change and the loss of a bound object. Calling it again does
// no harm to an already unloaded view: each part is either checked for null or simply empty.
void QmlView::unloadQmlTrees() {
    if (mDelegate) mDelegate->setWindow(nullptr);
    if (mAppMenuOverlay) {
        VEL_LOG(VERBOSE, "Destruct view id[{}], phase[overlay-source-reset]", mId);
        // The overlay's own tree is unloaded before the overlay object is destroyed, and both go
        // before the main tree.
        mAppMenuOverlay->setQmlSource(std::string());
        mAppMenuOverlay.reset();
    }
    VEL_LOG(VERBOSE, "Destruct view id[{}], phase[source-reset]", mId);
    setQmlSource(std::string());
    clearContextObjectMonitors();
}

IWindowConfiguration* QmlView::getWindowConfiguration() { return mDelegate->getConfiguration(); }

// The root's signals are declared in QML and known only at run time, so they are connected by
// signature text. A root may offer any subset: each signature is looked up first, and one that
// isn't there is skipped without a warning from Qt.
void QmlView::connectWindowControlSignals() {
    QQuickItem* root = rootObject();
    if (root == nullptr) return;
    const QMetaObject* meta = root->metaObject();
    const auto has = [meta](const char* signature) {
        return meta->indexOfSignal(QMetaObject::normalizedSignature(signature).constData()) >= 0;
    };
    // A failed connection of these six goes unreported.
    if (has("minimizeWindow()")) connect(root, SIGNAL(minimizeWindow()), this, SLOT(onMinimizeWindow()));
    if (has("maximizeWindow()")) connect(root, SIGNAL(maximizeWindow()), this, SLOT(onMaximizeWindow()));
    if (has("normalizeWindow()")) connect(root, SIGNAL(normalizeWindow()), this, SLOT(onNormalizeWindow()));
    if (has("raiseWindow()")) connect(root, SIGNAL(raiseWindow()), this, SLOT(onRaiseWindow()));
    if (has("closeWindow()")) connect(root, SIGNAL(closeWindow()), this, SLOT(onCloseWindow()));
    if (has("closeToSystemTray(int)")) {
        connect(root, SIGNAL(closeToSystemTray(int)), this, SLOT(onCloseToSystemTray(int)));
    }
    if (has("show(int)")) {
        VEL_ASSERT(Error, connect(root, SIGNAL(show(int)), this, SLOT(onShow(int))),
                   "Cannot connect root show signal to onshow slot");
    }
    if (has("rootMenuToggled()")) {
        VEL_ASSERT(Error, connect(root, SIGNAL(rootMenuToggled()), this, SLOT(onRootMenuToggled())),
                   "Cannot connect root menu signal to onRootMenuToggled slot");
    }
}

// Applies only to a root that holds a browser item; dialogs without one are left alone. The
// shortcuts arrive through the browser item's signals and end in the same slots as the window's
// own menu and zoom requests.
void QmlView::bindQmlWindowShortcutSignals() {
    QObject* webView = browser();
    if (webView == nullptr) return;
    VEL_ASSERT(Error, connect(webView, SIGNAL(toggleMenuByShortcutKeys()), this, SLOT(onRootMenuToggled())),
               "Cannot connect qmlWindow signal to onRootMenuToggled slot");
    VEL_ASSERT(Error, connect(webView, SIGNAL(zoomInByShortcutKeys()), this, SLOT(onReqZoomIn())),
               "Cannot connect qmlWindow signal to onReqZoomIn slot");
    VEL_ASSERT(Error, connect(webView, SIGNAL(zoomOutByShortcutKeys()), this, SLOT(onReqZoomOut())),
               "Cannot connect qmlWindow signal to onReqZoomOut slot");
    VEL_ASSERT(Error, connect(webView, SIGNAL(zoomActualByShortcutKeys()), this, SLOT(onReqZoomActual())),
               "Cannot connect qmlWindow signal to onReqZoomActual slot");
}

// Looked up afresh on each call, since a reload replaces the root and its browser item. A root
// without the property, or with an object of another type there, gives null, and callers have to
// check for it.
vel::services::cefQtUtils::CefQmlWindow* QmlView::browser() const {
    QQuickItem* root = rootObject();
    if (root == nullptr) return nullptr;
    return qobject_cast<vel::services::cefQtUtils::CefQmlWindow*>(root->property("webEngineView").value<QObject*>());
}

// Leaves the focus alone while the window is inactive, so that it isn't taken from another window,
// and while the menu overlay is open, so that the menu keeps the keyboard.
void QmlView::refocusBrowser() {
    if (!isActive() || (mAppMenuOverlay && mAppMenuOverlay->isVisible())) return;
    if (auto* webView = browser()) webView->focusBrowser();
}

// With the switch on, a window passes only if it was exempted or the test override is set. For
// example, switch on, no override and no exemption gives false, and the show and raise methods
// then return without a notification.
bool QmlView::passesModalGate() const {
    const bool modalsDisabled =
            configFlag("flags.showModalsDisabled", false) && !qaFlag("qa.overrideShowModalsDisabled");
    if (!modalsDisabled || mShowWhenModalsDisabled) return true;
    VEL_LOG(DEBUG, "No dialog mode");
    return false;
}

void QmlView::showWindow() {
    if (!passesModalGate()) return;
    if (!mOffscreen) {
        // The remembered maximised state is used once: the exchange clears it, so a later show
        // without a new request opens the window in its normal state.
        setWindowState(std::exchange(mRestoreMaximized, false) ? Qt::WindowMaximized : Qt::WindowNoState);
        setVisible(true);
        // An exact comparison: a configuration with one further flag set is not raised.
        if (mQmlWindowConfig != nullptr && mQmlWindowConfig->windowFlags == 0x801) raise();
    }
    // Clearing both flags lets a window that is shown again after a close go through the whole
    // close sequence once more.
    mCloseNotified = false;
    mClosing = false;
    shown.notify();
}

void QmlView::hideWindow() {
    if (!mOffscreen) hide();
    hidden.notify();
}

// Brings a minimised or full-screen window back. The mask keeps only the maximised bit, so
// minimised and maximised together become maximised, and full screen alone becomes normal.
void QmlView::raiseWindow() {
    if (!passesModalGate()) return;
    setWindowStates(windowStates() & Qt::WindowMaximized);
    setVisible(true);
    if (mEventReflector) emit mEventReflector->visibilityChanged(true);
    raise();
}

void QmlView::onRaiseWindow() {
    // raiseWindow returns nothing, so the gate is asked here as well; otherwise a window that is
    // held back would still request activation.
    if (!passesModalGate()) return;
    raiseWindow();
    requestActivate();
}

// Serves show requests from QML. Subscribers get true for full screen and false for every other
// state. States other than full screen and normal change nothing but visibility.
void QmlView::onShow(int newState) {
    if (!passesModalGate()) return;
    const auto state = static_cast<vel::services::qml::bridgedEnums::WindowState>(newState);
    fullScreenChanged.notify(state == bridged::WindowState::WindowFullScreen);
    if (!mOffscreen) {
        if (state == bridged::WindowState::WindowFullScreen) {
            // Entering full screen replaces the maximised state, so it is noted first. A maximised
            // window that goes to full screen and then to the normal state is maximised again; a
            // second full-screen request in between leaves the note as it is.
            if (isMaximized()) mRestoreMaximized = true;
            // Full screen and active (12); QWindow takes the first alone and warns of the second.
            setWindowStates(Qt::WindowFullScreen);
        } else if (state == bridged::WindowState::WindowNoState) {
            setWindowState(std::exchange(mRestoreMaximized, false) ? Qt::WindowMaximized : Qt::WindowNoState);
        }
    }
    setVisible(true);
    shown.notify();
}

void QmlView::onMinimizeWindow() { minimizeWindow(); }

// Adds the minimised bit and keeps the rest, so raiseWindow can return a maximised window to that
// state.
void QmlView::minimizeWindow() { setWindowStates(windowStates() | Qt::WindowMinimized); }

void QmlView::onMaximizeWindow() { maximizeWindow(); }

void QmlView::maximizeWindow() { setWindowStates(windowStates() | Qt::WindowMaximized); }

// Unlike raiseWindow, this drops the maximised state too.
void QmlView::onNormalizeWindow() {
    setWindowState(Qt::WindowNoState);
    setVisible(true);
    if (mEventReflector) emit mEventReflector->visibilityChanged(true);
}

void QmlView::onCloseToSystemTray(int) { closeToSystemTray(); }

// Minimises the window and tells the QML that it is no longer visible. The count or code that
// comes with the QML signal is not used.
void QmlView::closeToSystemTray() {
    setWindowStates(windowStates() | Qt::WindowMinimized);
    if (mEventReflector) emit mEventReflector->visibilityChanged(false);
}

bool QmlView::isMinimized() const { return windowStates().testFlag(Qt::WindowMinimized); }

bool QmlView::isMaximized() const { return windowStates().testFlag(Qt::WindowMaximized); }

// Asks the browser item and the overlay to close, reports the close and then closes the window
// itself. Repeated calls still reach the browser and the overlay, but subscribers are told once
// and the window is closed once until it is shown again.
void QmlView::onCloseWindow() {
    if (auto* webView = browser()) webView->requestClose();
    if (mAppMenuOverlay) mAppMenuOverlay->close();
    if (!mCloseNotified) {
        closed.notify();
        mCloseNotified = true;
    }
    if (mClosing) return;
    // Set before close, so a request arriving while the window closes stops at the check above,
    // and event can recognise the deferred deletion of a closing window.
    mClosing = true;
    if (mScreenDpiConnection) {
        disconnect(*mScreenDpiConnection);
        mScreenDpiConnection.reset();
    }
    close();
}

void QmlView::onRootMenuToggled() {
    if (!mAppMenuOverlay) return;
    if (mAppMenuOverlay->isVisible()) {
        mAppMenuOverlay->closeMenu();
        // Has to follow closeMenu, because refocusBrowser does nothing while the overlay is
        // visible.
        refocusBrowser();
    } else {
        mAppMenuOverlay->openMenu();
        requestActivate();
    }
}

void QmlView::onWebEngineGoForward() {
    if (auto* webView = browser()) webView->goForward();
}

void QmlView::onWebEngineGoBack() {
    if (auto* webView = browser()) webView->goBack();
}

// The zoom itself is done by a function of this name on the QML root, and the same goes for the
// two methods below. The result is ignored, so a root without the function is left as it is.
void QmlView::onReqZoomIn() { QMetaObject::invokeMethod(rootObject(), "zoomIn"); }

void QmlView::onReqZoomOut() { QMetaObject::invokeMethod(rootObject(), "zoomOut"); }

void QmlView::onReqZoomActual() { QMetaObject::invokeMethod(rootObject(), "zoomActual"); }

// Finds the caption bar by its object name anywhere below the root. A source without one is normal
// and is passed over silently; a caption bar that lacks the function is an error.
void QmlView::setRootMenuState(bool active) {
    QQuickItem* root = rootObject();
    if (root == nullptr) return;
    QObject* captionBar = root->findChild<QObject*>(QStringLiteral("captionbar"));
    if (captionBar == nullptr) return;
    VEL_ASSERT(Error, QMetaObject::invokeMethod(captionBar, "setRootMenuState", Q_ARG(QVariant, QVariant(active))));
}

void QmlView::centerWindowOnScreen() {
    QScreen* current = screen();
    if (current == nullptr) {
        VEL_LOG(WARN, "Can't center window with no screen");
        return;
    }
    vel::services::qtUtils::centerOnScreen(*current, *this, mResizable);
}

// Applies the configured flags again and returns whether the window can be resized. The stored
// value is worked out anew because the flags can add or remove the frame.
bool QmlView::applyWindowFlags() {
    if (mQmlWindowConfig != nullptr) setFlags(Qt::WindowFlags(mQmlWindowConfig->windowFlags));
    mResizable = minimumSize() != maximumSize() && !flags().testFlag(Qt::FramelessWindowHint);
    return mResizable;
}

WindowPlacement QmlView::getWindowPlacement() {
    WindowPlacement placement;
    const QRect frame = geometry();
    placement.x = frame.x();
    placement.y = frame.y();
    placement.height = frame.height();
    placement.width = frame.width();
    QScreen* current = screen();
    // When the window has no screen, or one not in the list, the screen fields keep the defaults
    // of the placement.
    const int index = current != nullptr ? QGuiApplication::screens().indexOf(current) : -1;
    if (index >= 0) {
        placement.screenIndex = index;
        placement.availableHeight = current->availableSize().height();
        placement.availableWidth = current->availableSize().width();
        placement.devicePixelRatio = static_cast<float>(current->devicePixelRatio());
    }
    return placement;
}

// Puts the window on the screen given by its index, fitted to that screen's available area. An
// index outside the list leaves the window where it is, though a placement without a size has by
// then been filled from the configuration.
void QmlView::setWindowPlacement(WindowPlacement& placement) {
    if (placement.width < 0 && placement.height < 0 && mQmlWindowConfig != nullptr) {
        placement.x = mQmlWindowConfig->x;
        placement.y = mQmlWindowConfig->y;
        placement.width = mQmlWindowConfig->width;
        placement.height = mQmlWindowConfig->height;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (placement.screenIndex < 0 || placement.screenIndex >= screens.size()) return;
    QScreen* target = screens.at(placement.screenIndex);
    // The size is compared with the available size recorded in the placement, not with that of the
    // target screen. A web view window saved at 1440x875 with 1440x875 available therefore counts
    // as filling its screen even if the target is larger.
    const bool fill = placement.width == placement.availableWidth && placement.height == placement.availableHeight &&
                      mQmlWindowConfig != nullptr &&
                      mQmlWindowConfig->viewType == static_cast<int>(bridged::ViewType::SpaWebView);
    const vel::services::qtUtils::FitResult fit =
            vel::services::qtUtils::fitGeometry(QRect(placement.x, placement.y, placement.width, placement.height),
                                                target->availableGeometry(), {minimumSize(), fill});
    if (target == vel::services::qtUtils::getPrimaryScreen()) {
        setGeometry(fit.x, fit.y, fit.width, fit.height);
        if (mEventReflector) emit mEventReflector->endResize(true);
        // Only noted here; the next showWindow applies it.
        mRestoreMaximized = fit.maximized;
        return;
    }
    setScreen(target);
    setPosition(fit.x, fit.y);
    // Position first, size later: the resize waits for the event loop, so the window's move to the
    // other screen is requested before the size is set. The view is the context object, so the
    // call is dropped if the view is destroyed first.
    QMetaObject::invokeMethod(
            this,
            [this, fit] {
                resize(fit.width, fit.height);
                if (mEventReflector) emit mEventReflector->endResize(true);
                if (fit.maximized) {
                    mRestoreMaximized = true;
                    // The remembered state takes effect only in showWindow, so it is called here;
                    // this also makes the window visible and notifies subscribers.
                    showWindow();
                }
            },
            Qt::QueuedConnection);
}

// Keeps at most one DPI connection, to the current screen. The old one is cut first, so changes on
// a screen the window has left are not reported. A null screen leaves the view without a
// connection.
void QmlView::onScreenChanged(QScreen* current) {
    if (mScreenDpiConnection) {
        disconnect(*mScreenDpiConnection);
        mScreenDpiConnection.reset();
    }
    if (current == nullptr) return;
    queueScreenInfoUpdate();
    mScreenDpiConnection =
            connect(current, &QScreen::logicalDotsPerInchChanged, this, [this] { queueScreenInfoUpdate(); });
}

// Puts the update off until control returns to the event loop, after the screen change has been
// handled. Calls are not merged: two in a row give two updates.
void QmlView::queueScreenInfoUpdate() {
    QMetaObject::invokeMethod(
            this, [this] { updateScreenInfo(); }, Qt::QueuedConnection);
}

void QmlView::updateScreenInfo() {
    if (mEventReflector) emit mEventReflector->screenInfoChanged();
    QQuickItem* content = contentItem();
    if (content == nullptr) return;
    // 2^-23: a float's step at 1.0.
    constexpr double kTolerance = 1.1920928955078125e-07;
    // Resizes the content only when it has drifted from the window, so an unchanged size causes no
    // new layout. Content 800 wide in a window of 801 is corrected.
    if (std::abs(content->width() - width()) > kTolerance || std::abs(content->height() - height()) > kTolerance) {
        content->setSize(QSizeF(size()));
    }
}

void QmlView::keyPressEvent(QKeyEvent* event) {
    // Becomes true for Alt pressed with nothing else and false for the next other key. Alt then F
    // leaves it false, so releasing the keys doesn't count as a tap on Alt; a repeated Alt press
    // keeps it true.
    mAltPressedAlone = event->modifiers().testFlag(Qt::AltModifier) && event->key() == Qt::Key_Alt;
    if (mAppMenuOverlay && mAppMenuOverlay->isVisible() && !event->isAutoRepeat()) {
        // The overlay gets a copy, because a posted event is owned and deleted by Qt's queue while
        // the original belongs to the caller. Auto-repeats are not copied.
        QCoreApplication::postEvent(mAppMenuOverlay.get(),
                                    new QKeyEvent(event->type(), event->key(), event->modifiers(), event->text(),
                                                  event->isAutoRepeat(), static_cast<ushort>(event->count())));
    }
    QQuickView::keyPressEvent(event);
}

void QmlView::keyReleaseEvent(QKeyEvent* event) {
    // A lone Alt is reported on release, once no modifier is held any more.
    if (mAltPressedAlone && event->modifiers() == Qt::NoModifier && mEventReflector) {
        emit mEventReflector->altKeyPressed();
    }
    mAltPressedAlone = false;
    QQuickView::keyReleaseEvent(event);
}

void QmlView::focusOutEvent(QFocusEvent* event) {
    // The release of Alt may go to another window, so a press begun here must not count when the
    // focus returns.
    mAltPressedAlone = false;
    if (!mAppMenuOverlay && mEventReflector) emit mEventReflector->closeRootMenu();
    QQuickWindow::focusOutEvent(event);
}

// Middle clicks are dropped unless the configuration enables them. Press, double click and release
// all ask this, so the scene never sees a release without its press.
bool QmlView::middleClickDropped(const QMouseEvent& event) const {
    return event.button() == Qt::MiddleButton && !configFlag("app.enableMouseMiddleClick", false);
}

void QmlView::mousePressEvent(QMouseEvent* event) {
    if (middleClickDropped(*event)) return;
    QQuickView::mousePressEvent(event);
}

void QmlView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (middleClickDropped(*event)) return;
    QQuickWindow::mouseDoubleClickEvent(event);
}

void QmlView::mouseReleaseEvent(QMouseEvent* event) {
    if (middleClickDropped(*event)) return;
    if (mEventReflector) {
        // The side buttons are reported on release and the event still goes on to the scene.
        if (event->button() == Qt::BackButton) emit mEventReflector->mouseBackButtonPressed();
        if (event->button() == Qt::ForwardButton) emit mEventReflector->mouseForwardButtonPressed();
    }
    QQuickView::mouseReleaseEvent(event);
}

void QmlView::showEvent(QShowEvent* event) { QQuickWindow::showEvent(event); }

namespace {

// Gives an empty text for types without a name in the enum, such as those an application registers
// itself.
std::string eventTypeName(QEvent::Type type) {
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    const char* key = types.valueToKey(static_cast<int>(type));
    return key != nullptr ? std::string(key) : std::string();
}

}  // namespace

// Handles focus, state and close events before passing them to the base class. Exceptions are
// stopped here because they must not travel through Qt's event loop; an event that threw counts as
// handled.
bool QmlView::event(QEvent* event) {
    if (event == nullptr) return false;
    if (mDestroying) return true;
    if (mClosing && event->type() == QEvent::DeferredDelete) {
        // Past QQuickWindow: a closing window must not render or deliver on its way out.
        try {
            return QObject::event(event);
        } catch (const std::exception& e) {
            VEL_ASSERT_UNCONDITIONAL(Error, "QmlView[{}] threw[{}] handling QObject::event eventType[{}]", mId,
                                     e.what(), eventTypeName(event->type()));
        } catch (...) {
            VEL_ASSERT_UNCONDITIONAL(Error, "QmlView[{}] threw handling QObject::event eventType[{}]", mId,
                                     eventTypeName(event->type()));
        }
        return true;
    }
    try {
        switch (event->type()) {
        case QEvent::FocusIn: refocusBrowser(); break;
        case QEvent::WindowStateChange:
            // Any change that leaves the window unminimised is reported as visible, going from
            // normal to maximised included.
            if (!windowStates().testFlag(Qt::WindowMinimized) && mEventReflector) {
                emit mEventReflector->visibilityChanged(true);
            }
            break;
        case QEvent::Close:
            // Covers closes that don't come through onCloseWindow, such as the window's close
            // button. The flag is shared with that method, so one close gives one notification,
            // and it is set first so that a subscriber that closes the window again is not
            // notified twice.
            if (!mCloseNotified) {
                mCloseNotified = true;
                closed.notify();
            }
            break;
        default: break;
        }
        return QQuickWindow::event(event);
    } catch (const std::exception& e) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "QmlView[{}] threw[{}] handling eventType[{}]", mId, e.what(),
                                 eventTypeName(event->type()));
    } catch (...) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "QmlView[{}] threw handling eventType[{}]", mId, eventTypeName(event->type()));
    }
    return true;
}

// An installed handler sees the event first and ends its handling by returning true; otherwise the
// base class gets it.
bool QmlView::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    if (mDestroying) return true;
    if (mNativeEventHandler != nullptr && mNativeEventHandler->nativeEvent(eventType, message, result)) return true;
    return QQuickView::nativeEvent(eventType, message, result);
}

// Passes a null result pointer, so an installed handler has to cope with having nowhere to write a
// result.
bool QmlView::forwardNativeEvent(const QByteArray& eventType, void* message) {
    return nativeEvent(eventType, message, nullptr);
}

// Does nothing for a window on screen, whose visibility is reported by the state and show methods.
void QmlView::reflectVisibility(bool visible) {
    if (mOffscreen && mEventReflector) emit mEventReflector->visibilityChanged(visible);
}

// Swallows only the release of the right button; the press and all other events go on as usual.
bool DisableRightClickEventFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Declares every name the web view source may read or have updated later. Network and settings
// values are those at the time of loading and don't follow changes by themselves.
void QmlView::setSpaWebViewProperties() {
    const QmlWindowConfiguration& config = *mQmlWindowConfig;
    const bool newOfflineExperience =
            vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false);
    // True only when the config flag is on and the new connectivity experience is off, so this and
    // the new experience are never enabled together.
    const bool greyOut = configFlag("flags.enableGreyOutMenuOptions", true) &&
                         !vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false);
    const bool lunaMode = vel::services::settings::isLunaMode() && !qaFlag("qa.enableLunaModeTopBar");
    // The icons and bars come from single bits of the view flags. A value of 44 is 32 + 8 + 4 and
    // gives the menu bar, the minimise icon and the main window mark, but no close icon, which
    // needs 16.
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

// The dialog starts as an empty generic one with a single button; the real content has to come
// through property updates after this.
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

// The name begins with a small letter, unlike the one the two reporter dialogs use. QML names are
// case-sensitive, so the two are separate properties.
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

// The view itself is handed over under the name QuickView here, while the web view and modal
// sources get it as Window.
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

// Returns a view with nothing loaded; init is still up to the caller. Graphics persistence is
// switched off only when both the mode and the feature flag ask for it, and it is otherwise left
// untouched.
std::unique_ptr<QmlView> createQmlView(std::unique_ptr<IWindowDelegate> delegate, std::string_view name,
                                       QQuickRenderControl* renderControl) {
    if (renderControl != nullptr) {
        VEL_LOG(INFO, "Creating offscreen rendered Qml view [{}]", name);
    } else {
        VEL_LOG(INFO, "Creating Qml view [{}]", name);
    }
    auto view = std::make_unique<QmlView>(std::move(delegate), name, renderControl);
    if (vel::services::settings::isTamberMode() &&
        vel::services::featureFlags::isFeatureEnabled("tamber_qt_disable_persistence", false)) {
        vel::services::qtUtils::setPersistentGraphics(*view, false);
    }
    return view;
}

}  // namespace vel::services::windowing
