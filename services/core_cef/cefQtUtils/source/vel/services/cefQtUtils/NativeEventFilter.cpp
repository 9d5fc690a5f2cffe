#include <vel/services/cefQtUtils/NativeEventFilter.h>

#include <vel/foundation/assert/Assert.h>

#include <QKeyEvent>

#include <cstring>

namespace vel::services::cefQtUtils {

namespace {
// X11 core event codes.
constexpr uint8_t kKeyPress = 2;
constexpr uint8_t kKeyRelease = 3;
}  // namespace

struct NativeEventFilter::Impl {
    CefQmlItem* item = nullptr;  // not owned
    std::optional<NativeEvent> lastEvent;
};

NativeEventFilter::NativeEventFilter(CefQmlItem* item) : mImpl(std::make_unique<Impl>()) { mImpl->item = item; }

NativeEventFilter::NativeEventFilter(CefQmlItem* item, CefRefPtr<CefClient>) : NativeEventFilter(item) {}

NativeEventFilter::~NativeEventFilter() = default;

bool NativeEventFilter::nativeEvent(const QByteArray& eventType, void* message, long*) {
    if (message == nullptr || eventType != "xcb_generic_event_t") return false;
    NativeEvent event;
    std::memcpy(event.bytes.data(), message, event.bytes.size());
    mImpl->lastEvent = event;
    return false;
}

bool NativeEventFilter::matchesLastEvent(const QKeyEvent* keyEvent) const {
    VEL_ASSERT(Fatal, keyEvent);
    if (keyEvent == nullptr || !mImpl->lastEvent) return false;
    const NativeEvent& event = *mImpl->lastEvent;
    return (event.type() == kKeyPress || event.type() == kKeyRelease) && event.detail() == keyEvent->nativeScanCode();
}

const NativeEvent* NativeEventFilter::lastEvent() const { return mImpl->lastEvent ? &*mImpl->lastEvent : nullptr; }

}  // namespace vel::services::cefQtUtils
