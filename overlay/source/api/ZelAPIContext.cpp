/*
 * Keeps a byte copy of the game's rendering record and, for the callback renderer, turns a doZel()
 * call into one overlay frame. The base class owns the copy and the last resize rectangles.
 * CallbackZelAPIContext reads both, passes sizes and window mode to the ZelApplication singleton,
 * and brackets its render() with the game's own beginFrame and endFrame. The singleton is created
 * on demand by doZel() and torn down by resetZel(), the destructor or a pending deletion, so the
 * pointer is fetched anew after steps that may delete it.
 */
#include <api/ZelAPIContext.h>
#include <app/ZelApplication.h>
#include <view/ZelViewTracking.h>

#include <cstring>

namespace AmbrelZelAPI {

namespace {

int32_t widthOf(const AmbrelZelRect& rect) { return rect.right - rect.left; }
int32_t heightOf(const AmbrelZelRect& rect) { return rect.bottom - rect.top; }

}  // namespace

IZelAPIContext::IZelAPIContext(const AmbrelZelRenderingContextT* record, uint64_t size) : mContextSize(size) {
    mContext = static_cast<AmbrelZelRenderingContextT*>(AllocAlignFunc(size, 1));
    if (record != nullptr) {
        std::memcpy(mContext, record, size);
    } else {
        std::memset(mContext, 0, size);
    }
}

IZelAPIContext::~IZelAPIContext() { destroyContext(); }

void IZelAPIContext::destroyContext() {
    FreeAlignFunc(mContext);
    // With the pointer null, valid() is false, update() copies nothing, and doZel() and
    // doCapture() report INIT_CONTEXT_NOT_AVAILABLE.
    mContext = nullptr;
}

bool IZelAPIContext::valid(const AmbrelZelRenderingContextT* record) const {
    return record != nullptr && mContext != nullptr && record->type == mContext->type && record->size == mContext->size;
}

void IZelAPIContext::update(const AmbrelZelRenderingContextT* record) {
    if (record == nullptr) {
        ZEL_API_REPORT(INIT_CONTEXT_NOT_AVAILABLE);
        return;
    }
    // context() hands out the copy itself, so a caller may pass it back; memcpy onto the same
    // block would be undefined.
    if (mContext != nullptr && mContext != record) std::memcpy(mContext, record, mContextSize);
}

uint32_t IZelAPIContext::resizeZel(const AmbrelZelRenderingResizeT* resize) {
    if (resize == nullptr) return ZEL_API_REPORT(INVALID_SCREEN_DIMENSIONS);
    std::memcpy(&mResize, resize, sizeof mResize);
    return 0;
}

uint32_t IZelAPIContext::resetZel(const AmbrelZelRenderingContextT* record) {
    // The application goes before the copy is overwritten, so its windows are cleared while the
    // old renderer is still recorded. The next doZel() creates a new one.
    ZelApplication::deleteInstance();
    update(record);
    return 0;
}

uint32_t IZelAPIContext::doCapture() { return mContext != nullptr ? 0 : ZEL_API_REPORT(INIT_CONTEXT_NOT_AVAILABLE); }

CallbackZelAPIContext::CallbackZelAPIContext(const AmbrelZelRenderingContext_CALLBACK_T* record)
    : IZelAPIContext(&record->header, sizeof(AmbrelZelRenderingContext_CALLBACK_T)) {}

// The windows release their textures through the interface while the record copy still exists.
CallbackZelAPIContext::~CallbackZelAPIContext() { ZelApplication::deleteInstance(); }

uint32_t CallbackZelAPIContext::doZel() {
    if (mContext == nullptr) return ZEL_API_REPORT(INIT_CONTEXT_NOT_AVAILABLE);
    const ZelCallbackRenderer renderer(reinterpret_cast<AmbrelZelRenderingContext_CALLBACK_T*>(mContext)->renderer);
    if (!renderer.exists()) return ZEL_API_REPORT(INIT_CONTEXT_NOT_COMPLETE);
    if (ZelApplication::isPendingDeletion()) {
        // This call only carries out the deletion and draws nothing; the call after it creates a
        // new application.
        ZelApplication::deleteInstance();
        return 0;
    }
    if (ZelApplication::instance() != nullptr) {
        ZelApplication* app = ZelApplication::instance();
        if (app == nullptr) return ZEL_API_REPORT(DX_ERROR);
        const AmbrelZelRect& zel = mResize.zelRect;
        const AmbrelZelRect& screen = mResize.screenRect;
        // mResize starts as zeros, so once the application exists, frames are refused here until
        // resizeZel() has supplied an area.
        if (widthOf(zel) == 0 || heightOf(zel) == 0) return ZEL_API_REPORT(INVALID_SCREEN_DIMENSIONS);
        app->setScreenSize(static_cast<uint32_t>(widthOf(zel)), static_cast<uint32_t>(heightOf(zel)));
        if (gAPIMode.renderingWindow != nullptr) SetMainZelWindow(gAPIMode.renderingWindow);
        // Only sizes are compared, not positions: an overlay area of 1280x720 on a 1920x1080
        // screen is windowed, equal sizes are not.
        const bool windowed = widthOf(zel) != widthOf(screen) || heightOf(zel) != heightOf(screen);
        if (gAPIMode.modeUsage == 1) {
            if (screen.left != zel.left || screen.top != zel.top || screen.right != zel.right ||
                screen.bottom != zel.bottom) {
                reportInfo("Zel Rendering screen position/dimensions do not match the actual screen area!", __FILE__,
                           __LINE__);
            }
            if (!IsWindowContentAreaEqual(gAPIMode.renderingWindow, screen.left, screen.top, screen.right,
                                          screen.bottom)) {
                reportInfo("Zel Rendering screen position/dimensions do not match the actual window client area!",
                           __FILE__, __LINE__);
            }
        }
        app->setWindowedMode(windowed);
        // Comes after setScreenSize() and setWindowedMode(), because it picks its branch by the
        // mode and works from the render size.
        app->setWindowScreenSize(static_cast<uint32_t>(widthOf(screen)), static_cast<uint32_t>(heightOf(screen)));
    } else {
        ZelApplication::createInstance(TelemetryRenderer::Callback, nullptr, nullptr);
    }
    if (ZelApplication* app = ZelApplication::instance(); app != nullptr) {
        app->startTime();
        // A nonzero result from the game skips the drawing and endFrame() as well.
        if (renderer.beginFrame() == 0) {
            app->render(mContext);
            renderer.endFrame();
        }
    }
    // render() may have deleted the application, so the earlier pointer can't be used here.
    if (ZelApplication* app = ZelApplication::instance(); app != nullptr) app->stopTime();
    return 0;
}

uint32_t CallbackZelAPIContext::initStreaming(const void* record) {
    if (record == nullptr) return ZEL_API_REPORT(INIT_CONTEXT_NOT_AVAILABLE);
    return STREAMING_NOT_SUPPORTED;
}

uint32_t CallbackZelAPIContext::endStreaming() { return STREAMING_NOT_SUPPORTED; }

uint32_t CallbackZelAPIContext::submitFrameToEncoder(const void* record) {
    if (record == nullptr) return ZEL_API_REPORT(INIT_CONTEXT_NOT_AVAILABLE);
    return ZEL_API_REPORT(STREAMING_NOT_SUPPORTED);
}

}  // namespace AmbrelZelAPI
