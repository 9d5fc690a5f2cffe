/*
 * Gives callers on other threads a way to drive a widget that lives on the GUI thread. start
 * builds a new widget with its task queue and a new RunState; the setters wrap their arguments in
 * a task and hand it to Impl::post, which runs it at once on the GUI thread or queues it. Impl's
 * mutex ties widget, queue and state together, so they are swapped in one step. Ending a run marks
 * its state stopped, which turns tasks still queued for it into no-ops. Images come from encoded
 * bytes if there are some, else from a path.
 */
#include <vel/services/launcherSupport/SplashWidget.h>
#include <vel/services/launcherSupport/SplashWindow.h>
#include <vel/services/launcherSupport/Translate.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <deque>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace vel::services::launcherSupport {

// The GUI thread's end of the posts: tasks wait here under our own lock and a queued call with no
// state of its own runs them, so the handover of each task is one a race detector can follow.
// A child of the widget: it goes with it, on the GUI thread.
class PostedTasks : public QObject {
    Q_OBJECT

public:
    explicit PostedTasks(QObject* parent) : QObject(parent) {}

    // Any thread.
    void push(std::function<void()> task) {
        {
            // Held only for the append: run takes the same lock, and the event is posted after its
            // release.
            std::lock_guard lock(mMutex);
            mTasks.push_back(std::move(task));
        }
        QMetaObject::invokeMethod(this, "run", Qt::QueuedConnection);
    }

    // Takes the whole batch at once, so one call can serve several pushes. With three pushes
    // before the event loop gets control, the first run executes all three in order and the other
    // two find an empty queue. Tasks execute outside the lock, so a task may push again without
    // deadlock; that new task waits for its own queued call.
    Q_INVOKABLE void run() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mMutex);
            tasks.swap(mTasks);
        }
        for (auto& task : tasks) task();
    }

private:
    std::mutex mMutex;
    std::deque<std::function<void()>> mTasks;  // guarded by mMutex
};

struct SplashWindow::Impl {
    struct RunState {
        // Cleared by stop or by the widget's stopRequested signal. In the second case the widget
        // stays in place and still accepts posts until stop or the next start releases it.
        std::atomic<bool> running{false};
        std::atomic<bool> stopped{false};  // set once the run that owns it is over; never cleared
    };

    // Guards widget and runState. A post reads the widget, checks the run and hands the task to
    // Qt under it, and stop resets the widget under it, so no post reaches a widget stop released.
    mutable std::mutex mutex;
    SplashWidget* widget = nullptr;
    PostedTasks* tasks = nullptr;  // the widget's child
    std::shared_ptr<RunState> runState = std::make_shared<RunState>();

    // Owner's thread only (start, stop, the destructor and the stored-option setters).
    bool fillScreen = true;
    bool fitToHeight = false;
    float artworkScale = 0;
    bool hasArtworkScale = false;
    std::string artworkPath;
    std::string logoPath;
    std::vector<uint8_t> artworkData;
    std::vector<uint8_t> logoData;
    std::vector<uint8_t> errorIconData;  // guarded by mutex: setArtwork's task reads a copy

    // Runs task(widget) on the GUI thread unless the run ended first. Called from the GUI
    // thread it runs at once, outside the lock: there the widget cannot be deleted meanwhile.
    void post(std::function<void(SplashWidget&)> task) {
        std::unique_lock lock(mutex);
        if (widget == nullptr) return;
        SplashWidget* target = widget;
        std::shared_ptr<RunState> state = runState;
        // Captures the widget and the run state rather than Impl, so a queued task stays valid
        // after the SplashWindow is destroyed.
        auto functor = [target, state, task = std::move(task)] {
            // Checked when the task executes, not when it is posted: a progress update queued just
            // before stop finds the flag set here and leaves the released widget alone.
            if (state->stopped.load()) return;
            task(*target);
        };
        // A call on the GUI thread overtakes tasks that other threads have queued but that have
        // not run yet. The lock is dropped first because the task may call back into this class,
        // which takes the same non-recursive mutex.
        if (QThread::currentThread() == target->thread()) {
            lock.unlock();
            functor();
            return;
        }
        tasks->push(std::move(functor));
    }
};

namespace {

bool onGuiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

// Non-empty data wins outright: bytes that fail to decode give a null image, with no fallback to
// the path. No data and no path also gives a null image.
QImage loadImage(const std::vector<uint8_t>& data, const std::string& path) {
    QImage image;
    if (!data.empty()) {
        image.loadFromData(data.data(), static_cast<int>(data.size()));
        return image;
    }
    if (path.empty()) return image;
    // An absolute path is used as it is; a relative one is appended to executableDir() with no
    // separator added in between.
    const std::string resolved = path.front() == '/' ? path : foundation::executableDir() + path;
    return QImage(QString::fromStdString(resolved));
}

std::vector<SplashWidget::Button> toWidgetButtons(std::vector<SplashButton> buttons) {
    std::vector<SplashWidget::Button> converted;
    converted.reserve(buttons.size());
    for (SplashButton& button : buttons) {
        converted.push_back({QString::fromStdString(button.text), std::move(button.action), QRect()});
    }
    return converted;
}

// The explicit length matters because a string_view need not end in a zero byte. The text is
// copied, so the caller's buffer may go away once the posting call returns.
QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace

SplashWindow::SplashWindow() : mImpl(std::make_unique<Impl>()) {}

SplashWindow::~SplashWindow() {
    stop();
    mImpl.reset();
}

bool SplashWindow::start(const std::string& artworkPath, bool fillScreen, bool fitToHeight,
                         const std::string& logoPath) {
    {
        std::lock_guard lock(mImpl->mutex);
        if (mImpl->runState->running.load()) {
            VEL_LOG(WARN, "Splash window already running");
            return false;
        }
    }
    if (QCoreApplication::instance() == nullptr) {
        VEL_LOG(ERROR, "Cannot start splash window before QApplication is created");
        return false;
    }
    if (!onGuiThread()) {
        VEL_LOG(ERROR, "SplashWindow::start must be called on the GUI thread");
        return false;
    }
    mImpl->artworkPath = fs::Path(artworkPath).string();
    mImpl->logoPath = fs::Path(logoPath).string();
    mImpl->fillScreen = fillScreen;
    mImpl->fitToHeight = fitToHeight;

    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    const bool showTiming = config != nullptr && config->get<bool>("machine.TamberModeSplashShowTiming", false);

    // Each run gets its own state instead of a reset of the old one. Tasks left from an earlier
    // run keep pointing at that run's state, where stopped stays true, so a restart cannot revive
    // them.
    auto state = std::make_shared<Impl::RunState>();
    auto* widget = new SplashWidget();
    SplashWidget* previous = nullptr;
    std::vector<uint8_t> errorIconData;
    {
        std::lock_guard lock(mImpl->mutex);
        mImpl->runState->stopped.store(true);
        mImpl->runState = state;
        // Non-null when the last run ended through stopRequested without a call to stop. From here
        // other threads can already post to the new widget, but their tasks wait until this
        // function gives the GUI thread back to the event loop, after the options and images are
        // set.
        previous = std::exchange(mImpl->widget, widget);
        mImpl->tasks = new PostedTasks(widget);
        errorIconData = mImpl->errorIconData;
    }
    if (previous != nullptr) previous->deleteLater();

    widget->setOptions(fillScreen, fitToHeight, showTiming, mImpl->artworkScale, mImpl->hasArtworkScale);
    widget->setImages(loadImage(mImpl->artworkData, mImpl->artworkPath), loadImage(mImpl->logoData, mImpl->logoPath),
                      loadImage(errorIconData, {}));
    // Holds this run's state by value, so a late signal from an old widget clears only its own run
    // and never a newer one.
    QObject::connect(widget, &SplashWidget::stopRequested, widget, [state] { state->running.store(false); });

    state->running.store(true);
    widget->setShown(true);
    // Paints synchronously, so the first frame does not depend on the caller returning to the
    // event loop soon.
    widget->repaint();
    VEL_LOG(INFO, "Splash window started");
    return true;
}

// May be called repeatedly and from a button's own action: the widget is only scheduled for
// deletion, so the handler that led here can still return through it. The log line appears only if
// this call ended the run, not if stopRequested had already done so.
void SplashWindow::stop() {
    if (!mImpl) return;
    bool wasRunning = false;
    {
        std::lock_guard lock(mImpl->mutex);
        mImpl->runState->stopped.store(true);
        wasRunning = mImpl->runState->running.exchange(false);
        // The hide task goes straight to the queue, because one sent through post would see the
        // stopped flag set above and do nothing.
        if (SplashWidget* widget = std::exchange(mImpl->widget, nullptr)) {
            // Posted events run in order: the window is hidden before it is deleted.
            std::exchange(mImpl->tasks, nullptr)->push([widget] { widget->hide(); });
            widget->deleteLater();
        }
    }
    if (wasRunning) VEL_LOG(INFO, "Splash window stopped");
}

bool SplashWindow::isRunning() const {
    if (!mImpl) return false;
    std::lock_guard lock(mImpl->mutex);
    return mImpl->runState->running.load();
}

SplashWidget* SplashWindow::widgetForTests() const {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->widget;
}

void SplashWindow::setProgress(float value) {
    mImpl->post([value](SplashWidget& widget) { widget.setProgress(value); });
}

void SplashWindow::setStatusText(std::string_view text) {
    mImpl->post([text = fromUtf8(text)](SplashWidget& widget) { widget.setStatusText(text); });
}

void SplashWindow::startStopTimer(int milliseconds) {
    mImpl->post([milliseconds](SplashWidget& widget) { widget.startStopTimer(milliseconds); });
}

void SplashWindow::startHideTimer(int milliseconds) {
    mImpl->post([milliseconds](SplashWidget& widget) { widget.startHideTimer(milliseconds); });
}

void SplashWindow::stopTimers() {
    mImpl->post([](SplashWidget& widget) { widget.stopTimers(); });
}

void SplashWindow::setKeepOnTop(bool on) {
    mImpl->post([on](SplashWidget& widget) { widget.setKeepOnTop(on); });
}

void SplashWindow::setShown(bool show) {
    mImpl->post([show](SplashWidget& widget) { widget.setShown(show); });
}

void SplashWindow::clearError() {
    mImpl->post([](SplashWidget& widget) { widget.clearError(); });
}

void SplashWindow::showError(std::string_view title, std::string_view body, std::vector<SplashButton> buttons) {
    // Held by a shared pointer so that the task stays copyable; it runs at most once.
    auto converted = std::make_shared<std::vector<SplashWidget::Button>>(toWidgetButtons(std::move(buttons)));
    mImpl->post([title = fromUtf8(title), body = fromUtf8(body), converted](SplashWidget& widget) {
        // Makes a splash hidden earlier visible again, so that the error can be seen and answered.
        widget.setShown(true);
        widget.setError(title, body, std::move(*converted));
    });
}

void SplashWindow::showError(std::string_view body, std::vector<SplashButton> buttons) {
    showError({}, body, std::move(buttons));
}

// Replaces the images of the current widget only. The paths are not stored, so the next start uses
// its own arguments, and bytes given to setArtworkData are not consulted here. Files are read and
// decoded inside the task, on the GUI thread.
void SplashWindow::setArtwork(const fs::Path& artwork, const fs::Path& logo) {
    std::vector<uint8_t> errorIconData;
    {
        std::lock_guard lock(mImpl->mutex);
        errorIconData = mImpl->errorIconData;
    }
    mImpl->post([artwork = artwork.string(), logo = logo.string(),
                 errorIconData = std::move(errorIconData)](SplashWidget& widget) {
        widget.setImages(loadImage({}, artwork), loadImage({}, logo), loadImage(errorIconData, {}));
    });
}

// Takes no lock, so it belongs on the owner's thread like start, which reads these bytes. They
// stay in force for later starts; passing empty vectors returns to the paths.
void SplashWindow::setArtworkData(std::vector<uint8_t> artwork, std::vector<uint8_t> logo) {
    mImpl->artworkData = std::move(artwork);
    mImpl->logoData = std::move(logo);
}

void SplashWindow::setErrorIconData(std::vector<uint8_t> errorIcon) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->errorIconData = std::move(errorIcon);
}

void SplashWindow::setArtworkScale(float scale) {
    mImpl->artworkScale = scale;
    // A separate flag lets a scale of 0 count as a set value. It is not cleared, so the scale
    // applies to all later starts.
    mImpl->hasArtworkScale = true;
}

void SplashWindow::setErrorAndQuit(std::string_view title, std::string_view body, std::string_view buttonText) {
    if (!isRunning()) return;
    SplashButton button;
    button.text = buttonText.empty() ? translate("CONFIRM_DIALOG_OK") : std::string(buttonText);
    // Captures this, so the SplashWindow has to outlive the error panel's button.
    button.action = [this] { stop(); };
    std::vector<SplashButton> buttons;
    buttons.push_back(std::move(button));
    showError(title, body, std::move(buttons));
    // Blocking the GUI thread would keep the button from ever being clicked, so a nested event
    // loop runs here. It sleeps between events; a stop from another thread wakes it because stop
    // posts to this thread. Other threads poll instead and return up to about 50 ms after the run
    // ends, relying on the GUI thread to process events meanwhile.
    if (onGuiThread()) {
        QEventLoop loop;
        while (isRunning()) loop.processEvents(QEventLoop::WaitForMoreEvents);
        return;
    }
    while (isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void SplashWindow::setGenericErrorAndQuit() {
    // The empty button text selects the translated default label.
    setErrorAndQuit(translate("Generic_Error_Title"), translate("GENERIC_ERROR_BODY"), {});
}

}  // namespace vel::services::launcherSupport

#include "SplashWindow.moc"
