#pragma once

// A handler of a window's native events, asked before the window itself (QWindow::nativeEvent's
// arguments). Qt main thread.

#include <QByteArray>

namespace vel::services::qtUtils {

class INativeEventFilter {
public:
    virtual ~INativeEventFilter() = default;
    // True: the event was handled and goes no further.
    virtual bool nativeEvent(const QByteArray& eventType, void* message, long* result) = 0;
};

}  // namespace vel::services::qtUtils
