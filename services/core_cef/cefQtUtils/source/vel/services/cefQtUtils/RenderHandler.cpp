#include <vel/services/cefQtUtils/RenderHandler.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/cefQtUtils/BufferAdapter.h>
#include <vel/services/logging/Log.h>

#include <QImage>
#include <QQuickWindow>
#include <QScreen>

#include <cfloat>
#include <cmath>

namespace vel::services::cefQtUtils {

namespace {

// CEF needs a view that is not empty.
constexpr int kEmptyViewSide = 123;

bool isValid(cef_paint_element_type_t type) { return type == PET_VIEW || type == PET_POPUP; }

}  // namespace

bool detail::scaleChanged(float before, float now) { return std::fabs(now - before) > FLT_EPSILON; }

RenderHandler::RenderHandler(BufferAdapter* bufferAdapter, QQuickItem* item,
                             CefRefPtr<CefAccessibilityHandler> accessibilityHandler)
    : mBufferAdapter(bufferAdapter), mItem(item), mAccessibilityHandler(std::move(accessibilityHandler)) {}

CefRefPtr<CefAccessibilityHandler> RenderHandler::GetAccessibilityHandler() { return mAccessibilityHandler; }

void RenderHandler::GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) {
    const QRectF bounds = mItem->boundingRect();
    rect.x = static_cast<int>(bounds.x());
    rect.y = static_cast<int>(bounds.y());
    rect.width = static_cast<int>(bounds.width());
    rect.height = static_cast<int>(bounds.height());
    if (rect.width <= 0 || rect.height <= 0) {
        rect.width = kEmptyViewSide;
        rect.height = kEmptyViewSide;
    }
}

bool RenderHandler::GetScreenInfo(CefRefPtr<CefBrowser>, CefScreenInfo& screenInfo) {
    screenInfo.device_scale_factor = mDevicePixelRatio;
    screenInfo.depth = mScreenDepth;
    return true;
}

void RenderHandler::OnPopupShow(CefRefPtr<CefBrowser>, bool show) {
    // A shown popup appears with its first paint.
    if (!show) mBufferAdapter->onPopupHidden();
}

void RenderHandler::OnPopupSize(CefRefPtr<CefBrowser>, const CefRect& rect) {
    mBufferAdapter->onPopupPosition(rect.x, rect.y);
}

void RenderHandler::OnPaint(CefRefPtr<CefBrowser>, cef_paint_element_type_t type, const RectList& dirtyRects,
                            const void* buffer, int width, int height) {
    VEL_ASSERT(Error, isValid(type), "Unknown PaintElementType");
    // CEF's BGRA buffer, viewed for the call only; the adapter copies what it keeps.
    const QImage image(static_cast<const uchar*>(buffer), width, height, QImage::Format_ARGB32_Premultiplied);
    if (type == PET_POPUP) {
        mBufferAdapter->onPopupPaint(image);
    } else {
        mBufferAdapter->onViewPaint(image, dirtyRects);
    }
}

void RenderHandler::updateScreenInfo(CefRefPtr<CefBrowser> browser) {
    QQuickWindow* window = mItem->window();
    if (window == nullptr) return;
    bool changed = false;
    const float ratio = static_cast<float>(window->devicePixelRatio());
    if (detail::scaleChanged(mDevicePixelRatio, ratio)) {
        VEL_LOG(DEBUG, "Screen dpi: [{}] -> [{}]", mDevicePixelRatio, ratio);
        changed = true;
    }
    mDevicePixelRatio = ratio;
    mBufferAdapter->setScale(ratio);
    if (QScreen* screen = window->screen()) {
        const int depth = screen->depth();
        if (depth != mScreenDepth) {
            VEL_LOG(DEBUG, "Screen depth: [{}] -> [{}]", mScreenDepth, depth);
            changed = true;
        }
        mScreenDepth = depth;
    }
    if (changed && browser) browser->GetHost()->NotifyScreenInfoChanged();
}

}  // namespace vel::services::cefQtUtils
