#include <common/ZelFork.h>
#include <input/ZelInputTap.h>
#include <input/ZelXCursor.h>
#include <input/ZelXDisplays.h>
#include <logger/ZelLogger.h>
#include <view/ZelViewTracking.h>
#include <view/ZelWindowSystem.h>

#include <atomic>
#include <mutex>
#include <new>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)

namespace {

std::atomic<uintptr_t> sMainWindow{0};
// Guards sEnabled, sCallback and the work of a presented frame.
std::mutex sRenderLock;
bool sEnabled = false;                       // guarded by sRenderLock
ViewPropertiesCallback sCallback = nullptr;  // guarded by sRenderLock

struct Reported {
    int values[6];
    bool flags[3];
    bool operator==(const Reported&) const = default;
};
// The last geometry reported, for the change line.
std::mutex sReportedLock;
bool sHasReported = false;  // guarded by sReportedLock
Reported sReported{};       // guarded by sReportedLock
// Both are taken around a fork: the change line is logged under the second, which a presented
// frame takes under the first, across the window system's round trip. When they are not free by
// the fork's deadline, neither is taken and the child makes them anew.
bool lockForFork(const timespec& deadline) {
    if (!AmbrelZel::TakeBeforeForkDeadline(deadline, [] { return sRenderLock.try_lock(); })) return false;
    if (AmbrelZel::TakeBeforeForkDeadline(deadline, [] { return sReportedLock.try_lock(); })) return true;
    sRenderLock.unlock();
    return false;
}

void unlockAfterFork() {
    sReportedLock.unlock();
    sRenderLock.unlock();
}

void remakeInChild() {
    new (&sReportedLock) std::mutex;
    new (&sRenderLock) std::mutex;
}

[[maybe_unused]] const bool kForkHandlers = [] {
    AmbrelZel::ForkHandlers handlers{nullptr, &unlockAfterFork, &unlockAfterFork};
    handlers.tryPrepare = &lockForFork;
    handlers.childWithout = &remakeInChild;
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::View, handlers);
}();

void logChange(const Reported& now) {
    std::lock_guard lock(sReportedLock);
    if (sHasReported && now == sReported) return;
    sHasReported = true;
    sReported = now;
    ZEL_INFO("Game view at %d,%d size %dx%d (top-left %d,%d) main=%d key=%d fullscreen=%d", now.values[0],
             now.values[1], now.values[2], now.values[3], now.values[4], now.values[5], now.flags[0], now.flags[1],
             now.flags[2]);
}

// The frame presents the window: it is the main one, and the overlay's selection on it, when one
// waits, is made now (the frame asks the server anyway), as is the cursor records' prune. Not while
// the server cannot answer (the game holds it grabbed): that waits for a frame after, as a refusal
// would read as a window that is gone.
void presented(uintptr_t window) {
    sMainWindow.store(window);
    if (!AmbrelZel::windowSystem().answersNow()) return;
    SelectPresentedWindow(window);
    XCursorAtFrame();
}

// The connection that made the main window closes, and the window with it: the next frame finds
// the window it presents (a later connection may be given the same ids). What the server said of
// the connection's windows is asked again.
void displayClosed(_XDisplay* display) {
    uintptr_t main = sMainWindow.load();
    if (AmbrelZel::MadeBy(display, main)) sMainWindow.compare_exchange_strong(main, 0);
    AmbrelZel::cachedWindowSystem().forget();
}
[[maybe_unused]] const bool kCloseObserver = AmbrelZel::AddGameDisplayCloseObserver(&displayClosed);

}  // namespace

bool SetupRenderHooks(ViewPropertiesCallback viewProperties, MenuActivationCallback) {
    {
        std::lock_guard lock(sRenderLock);
        sCallback = viewProperties;
    }
    AmbrelZel::WatchGameWindowEvents();
    static std::once_flag once;
    std::call_once(once, [] { ZEL_INFO("Menu tracking has no counterpart on X11: not watched"); });
    return true;
}

void EnableRenderHooks(bool enable) {
    std::lock_guard lock(sRenderLock);
    sEnabled = enable;
}

void CleanupRenderHooks() {
    std::lock_guard lock(sRenderLock);
    sCallback = nullptr;
}

void ReportPresentedDrawable(uintptr_t drawable) {
    std::lock_guard lock(sRenderLock);
    if (!sEnabled) return;
    sMainWindow.store(0);
    AmbrelZel::WindowFrame frame;
    if (drawable == 0 || !AmbrelZel::windowSystem().frame(drawable, frame) || !frame.viewable) return;
    presented(drawable);
    if (sCallback != nullptr) CaptureViewProperties(drawable, sCallback);
}

void ExtractCGLContextViewProperties(void*, ViewPropertiesCallback callback) {
    sMainWindow.store(0);
    const uintptr_t drawable = AmbrelZel::windowSystem().currentDrawable();
    AmbrelZel::WindowFrame frame;
    if (drawable == 0 || !AmbrelZel::windowSystem().frame(drawable, frame) || !frame.viewable) return;
    presented(drawable);
    CaptureViewProperties(drawable, callback);
}

void CaptureViewProperties(uintptr_t view, ViewPropertiesCallback callback) {
    AmbrelZel::WindowSystem& system = AmbrelZel::windowSystem();
    AmbrelZel::WindowFrame frame;
    if (callback == nullptr || !system.frame(view, frame)) return;
    const int screenHeight = frame.screenHeight;
    const int x = frame.left;
    const int y = screenHeight - (frame.top + frame.height);
    int width = frame.width;
    int height = frame.height;
    int top = screenHeight - (height + y);
    // A window the size of the screen counts as full screen: Xvfb and some games have no
    // window manager to set the state.
    const bool fullScreen =
            frame.fullScreenState || (frame.width == frame.screenWidth && frame.height == frame.screenHeight);
    if (fullScreen && height > screenHeight) {
        height = screenHeight;
        top = -y;
    }
    const bool isMain = frame.hasTopLevel;
    const bool isKey = system.hasFocus(view);
    logChange(Reported{{x, y, width, height, x, top}, {isMain, isKey, fullScreen}});
    callback(x, y, width, height, x, top, isMain, isKey, fullScreen, 1.0f);
}

void* GetMainZelWindow() { return reinterpret_cast<void*>(sMainWindow.load()); }

void SetMainZelWindow(void* window) { sMainWindow.store(reinterpret_cast<uintptr_t>(window)); }

bool MainZelWindowHasFocus(bool) {
    const uintptr_t window = sMainWindow.load();
    return window != 0 && AmbrelZel::windowSystem().hasFocus(window);
}

bool IsWindowContentAreaEqual(void* window, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    AmbrelZel::WindowFrame frame;
    if (window == nullptr || !AmbrelZel::windowSystem().frame(reinterpret_cast<uintptr_t>(window), frame)) {
        frame = AmbrelZel::WindowFrame{};
    }
    return static_cast<double>(frame.width) == static_cast<double>(right) - left &&
           static_cast<double>(frame.height) == static_cast<double>(bottom) - top;
}

void InitializeCocoa() {
    static std::once_flag once;
    std::call_once(once, [] { ZEL_INFO("No Cocoa application object to start on X11"); });
}
