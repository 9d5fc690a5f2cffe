/*
 * Collects paints into a private page image and hands them over on copyTo. Each paint or popup
 * change goes through notify, which raises the change event at a limited rate; copyTo then clears
 * the changed rectangles and the pending flag, which lets the next paint notify at once.
 */
#include <vel/services/cefQtUtils/BufferAdapter.h>

#include <QPainter>
#include <QtGlobal>

#include <algorithm>

namespace vel::services::cefQtUtils {

namespace {

// Source mode: the region takes exactly the new pixels, translucent ones included, rather than
// blending them over the old frame.
void paintRegion(QImage& target, const QRect& rect, const QImage& source) {
    QPainter painter(&target);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(rect, source, rect);
}

}  // namespace

// Keeps the list free of nested rectangles: one inside a stored one is dropped, and one that
// covers stored ones replaces them. Partly overlapping rectangles both stay.
void BufferAdapter::addChangedRect(const QRect& rect) {
    for (const QRect& stored : mChangedRects) {
        if (stored.contains(rect)) return;
    }
    std::erase_if(mChangedRects, [&](const QRect& stored) { return rect.contains(stored); });
    mChangedRects.push_back(rect);
}

void BufferAdapter::onViewPaint(const QImage& image, const std::vector<CefRect>& rects) {
    // With no rectangles, no earlier image or a new size, a partial update has no valid base, so
    // everything is copied.
    if (rects.empty() || mViewImage.isNull() || mViewImage.size() != image.size()) {
        mViewImage = image.copy();
        addChangedRect(QRect(0, 0, image.width(), image.height()));
    } else {
        for (const CefRect& r : rects) {
            const QRect rect(r.x, r.y, r.width, r.height);
            addChangedRect(rect);
            paintRegion(mViewImage, rect, image);
        }
    }
    notify();
}

void BufferAdapter::onPopupPaint(const QImage& image) {
    mPopupImage = image.copy();
    notify();
}

void BufferAdapter::onPopupPosition(int x, int y) {
    mPopupX = x;
    mPopupY = y;
    notify();
}

void BufferAdapter::onPopupHidden() {
    // Must come before the popup image is cleared, since its size is needed. Marking the area
    // makes the next take repaint the page there. Position 10 at scale 1.5 starts at pixel 15.
    addChangedRect(
            QRect(qRound(mPopupX * mScale), qRound(mPopupY * mScale), mPopupImage.width(), mPopupImage.height()));
    mPopupImage = QImage();
    notify();
}

void BufferAdapter::notify() {
    ++mPaintsSinceTake;
    const auto now = std::chrono::steady_clock::now();
    // The first change after a take notifies at once; later ones wait for the interval to pass.
    if (mPending && now < mNextNotify) return;
    mPending = true;
    mNotifyInterval = std::chrono::microseconds(notifyIntervalUs());
    mNextNotify = now + mNotifyInterval;
    changed.notify();
}

void BufferAdapter::copyTo(QImage& target) {
    if (mStatsActive) {
        mStats.totalPaints += mPaintsSinceTake;
        ++mStats.takes;
        mStats.maximum = std::max(mStats.maximum, mPaintsSinceTake);
        mStats.minimum = std::min(mStats.minimum, mPaintsSinceTake);
    }
    mPaintsSinceTake = 0;
    if (!mPending) return;
    if (mPopupImage.isNull()) {
        // Patching relies on target still holding the picture of the last take.
        if (target.size() == mViewImage.size() && !target.isNull()) {
            for (const QRect& rect : mChangedRects) paintRegion(target, rect, mViewImage);
        } else {
            target = mViewImage.copy();
        }
    } else {
        target = mViewImage.copy();
        QPainter painter(&target);
        painter.drawImage(QPoint(qRound(mPopupX * mScale), qRound(mPopupY * mScale)), mPopupImage);
    }
    mChangedRects.clear();
    mPending = false;
}

bool BufferAdapter::startPaintStats() {
    if (mStatsActive) return false;
    mStatsActive = true;
    mStats = PaintStats{};
    return true;
}

}  // namespace vel::services::cefQtUtils
