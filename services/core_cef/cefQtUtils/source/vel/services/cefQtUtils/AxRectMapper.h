#pragma once

// Places a browser item's accessible nodes on the screen: the browser gives node bounds in the
// device pixels of its off-screen view, Qt wants global logical coordinates. On a handheld whose
// virtual keyboard covers the lower screen, the rectangles can be shifted by a configured offset.
// Qt main thread only.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRect>

#include <string>

namespace vel::services::cefQtUtils {

// The variable as a boolean: "1" true, "0" false; unset, unreadable (longer than 8 characters)
// or any other value gives defaultValue, the last two logged.
bool getEnvVar(const std::string& name, const bool defaultValue);

class AxRectMapper {
public:
    // Decides once whether the handheld shift applies; item is the browser item.
    explicit AxRectMapper(QObject* item);

    // Bounds in the view's device pixels to a global rectangle; the null rectangle while the item
    // has no window (or is gone).
    QRect mapToScreen(double x, double y, double width, double height) const;

    bool workaroundEnabled() const { return mWorkaroundEnabled; }

private:
    QPointer<QQuickItem> mItem;
    bool mWorkaroundEnabled = false;
};

}  // namespace vel::services::cefQtUtils
