#pragma once

// The render handler of an off-screen browser: the view's size and the screen's scale and depth
// for the browser, its painted frames into the item's paint buffer, and the item's
// accessibility handler. CEF's UI thread (the Qt main thread).

#include <cef/Cef.h>
#include <cef/CefAccessibilityHandler.h>
#include <cef/CefBrowser.h>
#include <cef/CefPageHandlers.h>

#include <QQuickItem>

namespace vel::services::cefQtUtils {

class BufferAdapter;

namespace detail {
// Whether the ratio moved by more than FLT_EPSILON.
bool scaleChanged(float before, float now);
}  // namespace detail

class RenderHandler : public CefRenderHandler {
public:
    // bufferAdapter and item are not owned and outlive the browser; accessibilityHandler is null
    // while accessibility is off.
    RenderHandler(BufferAdapter* bufferAdapter, QQuickItem* item,
                  CefRefPtr<CefAccessibilityHandler> accessibilityHandler);

    CefRefPtr<CefAccessibilityHandler> GetAccessibilityHandler() override;
    void GetViewRect(CefRefPtr<CefBrowser> browser, CefRect& rect) override;
    bool GetScreenInfo(CefRefPtr<CefBrowser> browser, CefScreenInfo& screenInfo) override;
    void OnPopupShow(CefRefPtr<CefBrowser> browser, bool show) override;
    void OnPopupSize(CefRefPtr<CefBrowser> browser, const CefRect& rect) override;
    void OnPaint(CefRefPtr<CefBrowser> browser, cef_paint_element_type_t type, const RectList& dirtyRects,
                 const void* buffer, int width, int height) override;

    // Reads the item's window's scale and screen depth; a change makes the browser ask again.
    void updateScreenInfo(CefRefPtr<CefBrowser> browser);
    // The item the browser paints into, and its window's scale as last read.
    QQuickItem* item() const { return mItem; }
    float devicePixelRatio() const { return mDevicePixelRatio; }

private:
    BufferAdapter* const mBufferAdapter;
    QQuickItem* const mItem;
    const CefRefPtr<CefAccessibilityHandler> mAccessibilityHandler;
    float mDevicePixelRatio = 1.0f;
    int mScreenDepth = 0;

    IMPLEMENT_REFCOUNTING(RenderHandler);
};

}  // namespace vel::services::cefQtUtils
