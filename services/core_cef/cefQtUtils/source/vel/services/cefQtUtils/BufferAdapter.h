#pragma once

// The off-screen browser's paint buffer: a private copy of the page and popup pictures, the
// rectangles changed since the item last took the picture, a rate-limited change event and the
// count of paints between two takes. Qt main thread (copyTo while it is blocked by the scene
// graph's synchronisation); no lock of its own.

#include <vel/foundation/event/Event.h>

#include <cef/Cef.h>

#include <QImage>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <vector>

namespace vel::services::cefQtUtils {

struct PaintStats {
    uint32_t maximum = 0;
    uint32_t minimum = 0xFFFFFFFF;
    uint32_t takes = 0;
    uint32_t totalPaints = 0;
    friend bool operator==(const PaintStats&, const PaintStats&) = default;
};

class BufferAdapter {
public:
    BufferAdapter() = default;
    virtual ~BufferAdapter() = default;
    BufferAdapter(const BufferAdapter&) = delete;
    BufferAdapter& operator=(const BufferAdapter&) = delete;

    // image: premultiplied ARGB32, valid during the call only; rects in device pixels.
    virtual void onViewPaint(const QImage& image, const std::vector<CefRect>& rects);
    virtual void onPopupPaint(const QImage& image);
    virtual void onPopupPosition(int x, int y);
    virtual void onPopupHidden();
    // The least time between two change events while the picture is not taken.
    virtual int64_t notifyIntervalUs() const { return 250000; }

    void setScale(float scale) { mScale = scale; }
    float scale() const { return mScale; }

    // Brings target up to date with the picture.
    void copyTo(QImage& target);

    bool startPaintStats();
    void stopPaintStats() { mStatsActive = false; }
    PaintStats paintStats() const { return mStats; }

    // Regions of the view image changed since the last take.
    const std::vector<QRect>& changedRects() const { return mChangedRects; }
    const QImage& viewImage() const { return mViewImage; }
    const QImage& popupImage() const { return mPopupImage; }

    vel::foundation::Event<> changed;

private:
    void addChangedRect(const QRect& rect);
    void notify();

    QImage mViewImage;
    std::vector<QRect> mChangedRects;
    QImage mPopupImage;
    int mPopupX = 0;
    int mPopupY = 0;
    float mScale = 1.0f;
    bool mPending = false;
    std::chrono::nanoseconds mNotifyInterval{0};
    std::chrono::steady_clock::time_point mNextNotify = std::chrono::steady_clock::time_point::max();
    bool mStatsActive = false;
    uint32_t mPaintsSinceTake = 0;
    PaintStats mStats;
};

}  // namespace vel::services::cefQtUtils
