/*
 * Ties a QML view and an optional web view into one window. Operations run down through liveView,
 * which yields null once release has emptied mQmlView, so they check it before use. Events run up
 * through listeners that init adds to the view and release takes off by their stored ids. A web
 * view has to be set before init to load along with the view, and both release and the destructor
 * end it before the view it points to.
 */
#include <vel/services/windowing/QmlWindow.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/services/logging/Log.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace vel::services::windowing {

namespace {

// The type_identity_t keeps callback out of template deduction: Args come from the event alone, so
// a lambda can be passed and converts to the std::function. The returned id is needed later to
// remove the listener.
template <class... Args>
uint32_t listen(vel::foundation::Event<Args...>& event, std::type_identity_t<std::function<void(Args...)>> callback) {
    using Event = vel::foundation::Event<Args...>;
    return event.addListener(typename Event::Listener{std::move(callback), Event::nextId(), VEL_SOURCE_LOCATION});
}

}  // namespace

QmlWindow::QmlWindow(std::unique_ptr<QmlView> view, const GraphicsResourcesPtr& resources) {
    if (view == nullptr) {
        VEL_ASSERT(Fatal, mQmlView);
    } else {
        mId = view->id();
    }
    mGraphicsResources = resources;
    mQmlView = std::move(view);
    mLifetime.emplace();
    VEL_LOG(VERBOSE, "Construct window id[{}]", mId);
}

QmlWindow::~QmlWindow() {
    VEL_LOG(VERBOSE, "Destruct window id[{}]", mId);
    // Ends before the view does, so the closed callback that init wrapped with it belongs to a
    // finished lifetime while the other members go.
    mLifetime.reset();
    // The rest in reverse declaration order: web view, view, graphics resources, identifier.
}

void QmlWindow::init(bool reload) {
    if (mQmlView == nullptr) return;
    mQmlView->init(reload);
    // A view that failed to load gets no web view setup and no listeners, and mInitialized stays
    // false; createWebWindow detects the failure by that.
    if (!mQmlView->isInitialized()) return;
    if (mWebView) mWebView->init(reload);

    QmlView& view = *mQmlView;
    mClosedListener = listen(view.closed, mLifetime->guardedCall([this] { closed.notify(); }));
    mSecondEventListener = listen(view.secondEvent, [this] { secondEvent.notify(); });
    mShownListener = listen(view.shown, [this] { shown.notify(); });
    mHiddenListener = listen(view.hidden, [this] { hidden.notify(); });
    mFullScreenChangedListener =
            listen(view.fullScreenChanged, [this](bool fullScreen) { fullScreenChanged.notify(fullScreen); });
    mInitialized = true;
}

void QmlWindow::release() {
    // The web view keeps a bare pointer to the view, so it has to go first.
    mWebView.reset();
    // Empties mQmlView before the teardown, so calls arriving from here on find no view and a
    // second release returns below.
    std::unique_ptr<QmlView> view = std::move(mQmlView);
    if (view == nullptr) return;
    // The listeners capture this window, but the view lives on until the event loop deletes it;
    // left in place, they could run on a destroyed window.
    view->closed.remove(mClosedListener);
    view->secondEvent.remove(mSecondEventListener);
    view->shown.remove(mShownListener);
    view->hidden.remove(mHiddenListener);
    view->fullScreenChanged.remove(mFullScreenChangedListener);
    view.release()->deleteLater();
}

void QmlWindow::setDelegate(std::unique_ptr<IWindowDelegate> delegate) {
    QmlView* view = liveView();
    if (view == nullptr) return;
    view->setDelegate(std::move(delegate));
    // Forced, because the view has reloaded: the web view must connect to the new root and browser
    // item, not keep its earlier ones.
    if (mWebView) mWebView->init(true);
}

// Null after release without a report, unlike the operations that go through liveView.
IWindowDelegate* QmlWindow::getDelegate() { return mQmlView ? mQmlView->delegate() : nullptr; }

QmlView* QmlWindow::liveView() {
    if (mQmlView == nullptr) VEL_ASSERT_UNCONDITIONAL(Error, "window [{}] used after release", mId);
    return mQmlView.get();
}

void QmlWindow::show() {
    if (QmlView* view = liveView()) view->showWindow();
}

void QmlWindow::hide() {
    if (QmlView* view = liveView()) view->hideWindow();
}

WindowPlacement QmlWindow::getPlacement() {
    QmlView* view = liveView();
    return view != nullptr ? view->getWindowPlacement() : WindowPlacement{};
}

void QmlWindow::setPlacement(WindowPlacement& placement) {
    if (QmlView* view = liveView()) view->setWindowPlacement(placement);
}

void QmlWindow::close() {
    if (QmlView* view = liveView()) view->onCloseWindow();
}

void QmlWindow::minimize() {
    if (QmlView* view = liveView()) view->minimizeWindow();
}

void QmlWindow::maximize() {
    if (QmlView* view = liveView()) view->maximizeWindow();
}

bool QmlWindow::isMinimized() {
    QmlView* view = liveView();
    return view != nullptr && view->isMinimized();
}

bool QmlWindow::isVisible() {
    QmlView* view = liveView();
    // Qualified so that the answer is QWindow's own, whatever isVisible the view's other types
    // declare.
    return view != nullptr && view->QWindow::isVisible();
}

void QmlWindow::raise() {
    if (QmlView* view = liveView()) view->raiseWindow();
}

void QmlWindow::closeToSystemTray() {
    if (QmlView* view = liveView()) view->closeToSystemTray();
}

void QmlWindow::normalize() {
    if (QmlView* view = liveView()) view->onNormalizeWindow();
}

void QmlWindow::allowShowWhenModalsDisabled() {
    if (QmlView* view = liveView()) view->allowShowWhenModalsDisabled();
}

bool QmlWindow::applyWindowFlags() {
    QmlView* view = liveView();
    return view != nullptr && view->applyWindowFlags();
}

// Only stores the web view; the next init or setDelegate loads it.
void QmlWindow::setWebView(std::unique_ptr<IWebView> webView) { mWebView = std::move(webView); }

IWindowConfiguration* QmlWindow::getWindowConfiguration() {
    return mQmlView ? mQmlView->getWindowConfiguration() : nullptr;
}

}  // namespace vel::services::windowing
