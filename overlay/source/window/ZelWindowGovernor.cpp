#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLHook.h>
#include <window/ZelWindowGovernor.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#define ZIG_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)
#define ZIG_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace {

// The governor once built; the fork handlers leave a process without one alone. The one whose
// lock a fork's prepare took is given back after it (only the forking thread touches it).
std::atomic<ZelWindowGovernor*> sBuilt{nullptr};
ZelWindowGovernor* sTakenForFork = nullptr;

[[maybe_unused]] const bool kForkHandlers = [] {
    AmbrelZel::ForkHandlers handlers{nullptr, &ZelWindowGovernor::ForkAfter, &ZelWindowGovernor::ForkAfter};
    handlers.tryPrepare = &ZelWindowGovernor::ForkPrepare;
    handlers.childWithout = &ZelWindowGovernor::ForkChildWithout;
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Windows, handlers);
}();

}  // namespace

ZelWindowGovernor::ZelWindowGovernor() { sBuilt.store(this); }

bool ZelWindowGovernor::ForkPrepare(const timespec& deadline) {
    sTakenForFork = sBuilt.load();
    if (sTakenForFork == nullptr) return true;
    if (AmbrelZel::TakeBeforeForkDeadline(deadline, [] { return sTakenForFork->mLock.TryLock(); })) return true;
    sTakenForFork = nullptr;
    return false;
}

void ZelWindowGovernor::ForkAfter() {
    if (sTakenForFork != nullptr) sTakenForFork->mLock.Unlock();
    sTakenForFork = nullptr;
}

void ZelWindowGovernor::ForkChildWithout() {
    if (ZelWindowGovernor* built = sBuilt.load(); built != nullptr) new (&built->mLock) Quarn::Thread::Futex;
}

ZelWindowGovernor& ZelWindowGovernor::instance() {
    static Quarn::Thread::NoDestructor<ZelWindowGovernor> governor;
    return *governor;
}

void ZelWindowGovernor::enter_ZelWindow_guard() {
    if (mLock.TryLock()) return;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "ZelWindowGovernor potential dead lock!");
    }
    mLock.Lock();
}

void ZelWindowGovernor::leave_ZelWindow_guard() { mLock.Unlock(); }

ZelWindow* ZelWindowGovernor::create(uint32_t id, TelemetryRenderer renderer, bool* created) {
    Ambrel::FutexLock lock(mLock);
    if (const auto found = mWindows.find(id); found != mWindows.end()) {
        found->second->setRenderer(renderer);
        if (created != nullptr) *created = false;
        return found->second;
    }
    auto* window = new ZelWindow(id, renderer);
    mWindows.emplace(id, window);
    ZIG_INFO("Create window %d", static_cast<int>(id));
    if (id == 1) {
        mZOrder.push_back(window);
    } else if (id == 0) {
        mZOrder.push_front(window);
    } else if (!mZOrder.empty() && mZOrder.back()->id() == 1) {
        mZOrder.insert(std::prev(mZOrder.end()), window);
    } else {
        mZOrder.push_back(window);
    }
    if (created != nullptr) *created = true;
    return window;
}

void ZelWindowGovernor::move(uint32_t id, uint32_t index) {
    Ambrel::FutexLock lock(mLock);
    const auto found = mWindows.find(id);
    if (found == mWindows.end()) return;
    ZelWindow* const window = found->second;
    const auto at = std::find(mZOrder.begin(), mZOrder.end(), window);
    if (at == mZOrder.end()) {
        ZIG_INFO("Tried to move a dead window (%d).", static_cast<int>(id));
        return;
    }
    mZOrder.erase(at);
    auto place = mZOrder.begin();
    if (id == 0 || id == 1) {
        std::advance(place, std::min<size_t>(index, mZOrder.size()));
    } else {
        // Counting only the windows between the background and the top one, never above 1.
        uint32_t count = 0;
        for (; place != mZOrder.end(); ++place) {
            const uint32_t other = (*place)->id();
            if (other == 1) break;
            if (other == 0) continue;
            if (count == index) break;
            ++count;
        }
    }
    mZOrder.insert(place, window);
    ZIG_INFO("Move window = %d, %d, size = %dx%d", static_cast<int>(id), static_cast<int>(index),
             window->current()[WIDTH], window->current()[HEIGHT]);
}

void ZelWindowGovernor::close(uint32_t id) {
    Ambrel::FutexLock lock(mLock);
    const auto found = mWindows.find(id);
    if (found == mWindows.end()) return;
    ZelWindow* const window = found->second;
    mZOrder.remove(window);
    mWindows.erase(found);
    ZIG_INFO("Close window = %d, size = %dx%d", static_cast<int>(id), window->current()[WIDTH],
             window->current()[HEIGHT]);
    window->prepareForDeletion();
    mClosing.push_back(window);
}

void ZelWindowGovernor::refresh(TelemetryRenderer renderer, std::vector<uint32_t>& ids) {
    Ambrel::FutexLock lock(mLock);
    ZIG_INFO("Refresh Zel windows");
    ids.insert(ids.begin(), 0);
    ids.push_back(1);
    std::unordered_map<uint32_t, ZelWindow*> windows;
    std::list<ZelWindow*> zOrder;
    for (const uint32_t id : ids) {
        // An id listed twice keeps its first place: a window is in the order once.
        if (windows.count(id) != 0) continue;
        const auto found = mWindows.find(id);
        ZelWindow* const window = found != mWindows.end() ? found->second : new ZelWindow(id, renderer);
        windows.emplace(id, window);
        zOrder.push_back(window);
    }
    for (ZelWindow* window : mZOrder) {
        if (windows.count(window->id()) != 0) continue;
        window->prepareForDeletion();
        mClosing.push_back(window);
    }
    mWindows.swap(windows);
    mZOrder.swap(zOrder);
}

void ZelWindowGovernor::clear(void* context) {
    Ambrel::FutexLock lock(mLock);
    ZIG_INFO("Clear all Zel windows");
    const bool complete = mCompleteCleanup.load();
    for (const auto& [id, window] : mWindows) {
        window->dealloc(context);
        if (complete) delete window;
    }
    for (ZelWindow* window : mClosing) {
        window->dealloc(context);
        delete window;
    }
    if (complete) {
        mWindows.clear();
        mZOrder.clear();
    }
    mClosing.clear();
    mCompleteCleanup.store(false);
}

void ZelWindowGovernor::render(void* context, const ZelApplication* application, const AppContext& appContext) {
    Ambrel::FutexLock lock(mLock);
    for (auto at = mClosing.begin(); at != mClosing.end();) {
        if (!(*at)->readyForDeletion()) {
            ++at;
            continue;
        }
        (*at)->dealloc(context);
        delete *at;
        at = mClosing.erase(at);
    }
    if (!appContext.hasFocus) {
        for (ZelWindow* window : mZOrder) window->forceCloseAnim();
        mAnimating.store(false, std::memory_order_relaxed);
        return;
    }
    if (appContext.active != mWasActive) {
        mWasActive = appContext.active;
        for (ZelWindow* window : mZOrder) {
            if (appContext.active) {
                window->startOpenAnim();
            } else {
                window->startCloseAnim();
            }
        }
    }
    const bool anyAnimationRunning =
            std::any_of(mZOrder.begin(), mZOrder.end(), [](const ZelWindow* window) { return window->animRunning(); });
    mAnimating.store(anyAnimationRunning, std::memory_order_relaxed);
    if (gIsZelAPIInUse) {
        if (appContext.screenWidth < appContext.minWidth || appContext.screenHeight < appContext.minHeight) return;
        for (const std::list<ZelWindow*>* list : {&mZOrder, &mClosing}) {
            for (ZelWindow* window : *list) {
                if (window->checkDirty(application, anyAnimationRunning)) {
                    window->renderZel(context, application, appContext.frameTimeMs);
                }
            }
        }
        return;
    }
    auto* const device = static_cast<OGLHook::DevContext*>(context);
    for (ZelWindow* window : mZOrder) {
        if (application != nullptr && application->dumpTexturesRequested()) {
            if (device != nullptr) device->SetRequiresRendering();
            window->dumpBitmap(context, application);
        }
        if (window->checkDirty(application, anyAnimationRunning)) {
            if (device != nullptr) device->SetRequiresRendering();
            window->renderZel(context, application, appContext.frameTimeMs);
        }
    }
}

void ZelWindowGovernor::unrender(void* context, const ZelApplication* application) {
    Ambrel::FutexLock lock(mLock);
    for (ZelWindow* window : mZOrder) window->unrenderZel(context, application);
}

uint64_t ZelWindowGovernor::windowCount() {
    Ambrel::FutexLock lock(mLock);
    return mWindows.size();
}

uint64_t ZelWindowGovernor::textureSize() {
    Ambrel::FutexLock lock(mLock);
    uint64_t bytes = 0;
    const auto add = [&bytes](const ZelWindow* window) {
        bytes += static_cast<uint64_t>(static_cast<uint32_t>(window->current()[WIDTH])) *
                 static_cast<uint32_t>(window->current()[HEIGHT]) * 4;
    };
    for (const auto& [id, window] : mWindows) add(window);
    for (const ZelWindow* window : mClosing) add(window);
    return bytes;
}

bool ZelWindowGovernor::getWindowIDs(char* buffer, uint64_t size) {
    // The lock is recursive, so the render thread may ask from inside an operation; another
    // thread asking waits instead of reading the list while it changes.
    if (buffer == nullptr || size == 0) return true;
    Ambrel::FutexLock lock(mLock);
    size_t length = std::strlen(buffer);
    for (const ZelWindow* window : mZOrder) {
        char item[16];
        const int itemLength = std::snprintf(item, sizeof item, "%d ", static_cast<int>(window->id()));
        if (length + static_cast<size_t>(itemLength) + 1 >= size) break;
        std::memcpy(buffer + length, item, static_cast<size_t>(itemLength) + 1);
        length += static_cast<size_t>(itemLength);
    }
    return true;
}

void ZelWindowGovernor::dumpStats() {
    Ambrel::FutexLock lock(mLock);
    ZIG_WARN("ZIG Stats: %d windows\n", static_cast<int>(mZOrder.size()));
    int number = 1;
    for (const auto& [id, window] : mWindows) {
        char info[255];
        window->dumpInfo(info, sizeof info);
        ZIG_WARN("  - %d. %s\n", number++, info);
    }
}
