/*
 * Remembers what was asked of each window in one process-wide map, guarded by a single mutex. The
 * setters pass a small change to record(), which applies it under the lock, and windowRequests()
 * hands back a copy.
 */
#include <vel/platform/NativeWindows.h>

#include <mutex>
#include <unordered_map>

namespace vel::platform::appkit {

namespace {

struct Requests {
    std::mutex mutex;  // guards byWindow
    std::unordered_map<NativeWindow, WindowRequests> byWindow;
};

Requests& requests() {
    static Requests r;
    return r;
}

template <class Change>
void record(NativeWindow window, Change change) {
    if (window == 0) return;
    Requests& r = requests();
    std::lock_guard lock(r.mutex);
    // Creates the entry on a window's first request and alters one field, so the other kinds stay
    // as they were. The change runs with the lock held and must not call back into these
    // functions.
    change(r.byWindow[window]);
}

}  // namespace

NativeWindow windowOfView(NativeView view) { return view; }

void setTitlebarAppearsTransparent(NativeWindow window, bool transparent) {
    record(window, [&](WindowRequests& w) { w.titlebarAppearsTransparent = transparent; });
}

void setBackgroundColor(NativeWindow window, const CalibratedColor& colour) {
    record(window, [&](WindowRequests& w) { w.backgroundColor = colour; });
}

void setCollectionBehavior(NativeWindow window, uint64_t behavior) {
    record(window, [&](WindowRequests& w) { w.collectionBehavior = behavior; });
}

WindowRequests windowRequests(NativeWindow window) {
    Requests& r = requests();
    std::lock_guard lock(r.mutex);
    const auto it = r.byWindow.find(window);
    // Looking up with find keeps a query from adding an entry.
    return it != r.byWindow.end() ? it->second : WindowRequests{};
}

}  // namespace vel::platform::appkit
