/*
 * Ties two QML pages to C++ through names looked up at run time: properties pushed into the page,
 * and page signals connected to slots. Each constructor registers the page resources and fills the
 * window configuration, which has to be complete before the window is built from it.
 * configureBindingsPostCreation comes after that, because it needs the view's root object. Artwork
 * paths stay in members, so a setArtwork call that finds no view yet still takes effect when the
 * bindings are made.
 */
#include <vel/apps/launchHelper/ModalViewDelegate.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickView>
#include <QString>
#include <QUrl>
#include <Qt>

// Outside any namespace, as Q_INIT_RESOURCE needs: the pages live in this static library, whose
// resource object the linker would otherwise leave out.
static void initLaunchHelperPages() { Q_INIT_RESOURCE(launchhelper); }

namespace vel {

namespace {

// The function-local static runs the registration once per process, however many delegates are
// built, and the language guards that first run against concurrent callers.
void initPages() {
    static const bool done = [] {
        initLaunchHelperPages();
        return true;
    }();
    (void)done;
}

// Gives the page a "file:" URL. fromLocalFile keeps characters such as '#' as part of the path, so
// "/tmp/a#b.jpg" is not cut at the '#'.
QUrl localFile(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

}  // namespace

ModalViewDelegate::ModalViewDelegate(std::function<void()> callback, std::string artworkPath, std::string logoPath)
    : mCallback(std::move(callback)), mArtworkPath(std::move(artworkPath)), mLogoPath(std::move(logoPath)) {
    initPages();
    auto& config = mWindowConfiguration;
    // Minimum, maximum and actual size are equal, which leaves no range for resizing.
    config.minimumWidth = config.maximumWidth = config.width = 396;
    config.minimumHeight = config.maximumHeight = config.height = 142;
    config.windowFlags = Qt::Window | Qt::FramelessWindowHint;
    config.source = "qrc:/qml/SplashModal.qml";
    config.titleId = "LINK2QUARN_CONNECTING_MODAL_DESC";
}

void ModalViewDelegate::configureBindingsPostCreation() {
    QObject* root = mQuickView != nullptr ? mQuickView->rootObject() : nullptr;
    // The string form of connect is matched at run time, so a page without a
    // windowDragged(int,int) signal shows up here and not at build time. A null root makes connect
    // return false as well.
    VEL_ASSERT(Error, QObject::connect(root, SIGNAL(windowDragged(int, int)), this, SLOT(onWindowDragged(int, int))));
    if (root == nullptr) return;
    if (!mArtworkPath.empty()) root->setProperty("artworkSource", localFile(mArtworkPath));
    if (!mLogoPath.empty()) root->setProperty("logoSource", localFile(mLogoPath));
}

void ModalViewDelegate::notifyDelegate() {
    if (mCallback) mCallback();
}

void ModalViewDelegate::setArtwork(std::string artworkPath, std::string logoPath) {
    mArtworkPath = std::move(artworkPath);
    mLogoPath = std::move(logoPath);
    // Runs at once when the caller is on this object's thread and is queued otherwise. With this
    // as the context object, a queued call is dropped if the delegate is destroyed first.
    QMetaObject::invokeMethod(this, [this] {
        QObject* root = mQuickView != nullptr ? mQuickView->rootObject() : nullptr;
        if (root == nullptr) return;
        root->setProperty("artworkSource", mArtworkPath.empty() ? QUrl(QStringLiteral("qrc:/background/fallback.jpg"))
                                                                : localFile(mArtworkPath));
        // An empty URL clears the logo; unlike the artwork, it has no fallback picture.
        root->setProperty("logoSource", mLogoPath.empty() ? QUrl() : localFile(mLogoPath));
    });
}

void ModalViewDelegate::onWindowDragged(int deltaX, int deltaY) {
    if (mQuickView == nullptr) return;
    // The deltas are relative to the current position: at x 100, a deltaX of -15 moves the window
    // to 85.
    mQuickView->setX(mQuickView->geometry().x() + deltaX);
    mQuickView->setY(mQuickView->geometry().y() + deltaY);
}

RecoveryViewDelegate::RecoveryViewDelegate() {
    initPages();
    auto& config = mWindowConfiguration;
    config.windowFlags = Qt::Window | Qt::FramelessWindowHint;
    config.source = "qrc:/qml/launch/RecoveryView.qml";
    config.titleId = "Client_Window_Title";
}

void RecoveryViewDelegate::configureBindingsPostCreation() {
    QObject* root = mQuickView != nullptr ? mQuickView->rootObject() : nullptr;
    // Both answers of the user arrive as signals of the root object, so without it there is
    // nothing to connect.
    if (root == nullptr) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "root");
        return;
    }
    QObject::connect(root, SIGNAL(confirmCacheClear()), this, SLOT(confirmCacheClear()));
    QObject::connect(root, SIGNAL(closeWindow()), this, SLOT(closeWindow()));
}

void RecoveryViewDelegate::confirmCacheClear() {
    VEL_LOG(DEBUG, "User confirmed app cache clear");
    mConfirmEvent.notify();
}

void RecoveryViewDelegate::closeWindow() { mCloseEvent.notify(); }

}  // namespace vel
