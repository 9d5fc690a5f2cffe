#include "ZelFrameContext.h"

#include <app/IntervalKeeper.h>
#include <app/ZelApplication.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <input/ZelCursorState.h>
#include <input/ZelInput.h>
#include <input/ZelInputTap.h>
#include <logger/ZelLogger.h>
#include <mac/MacUtils.h>
#include <view/ZelViewTracking.h>
#include <vel/platform/glx/GlFunctions.h>

#include <ZelIPCMessage.h>

#include <limits.h>
#include <sched.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)
#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace {

using Vel::Platform::Glx::gl;
namespace Glx = Vel::Platform::Glx;

std::atomic<ZelFrameContext*> gFrameContext{nullptr};
// The one whose lock a fork's prepare took (only the forking thread touches it).
ZelFrameContext* gTakenForFork = nullptr;

[[maybe_unused]] const bool kForkHandlers = [] {
    return AmbrelZel::RegisterForkHandlers(
            AmbrelZel::ForkRank::Leaf,
            {&ZelFrameContext::ForkPrepare, &ZelFrameContext::ForkAfter, &ZelFrameContext::ForkAfter});
}();

// Handed to the input tap and the view tracking as they are.
static_assert(std::is_same_v<decltype(&AddInputEventCallback), AmbrelZel::InputTapCallback>);
static_assert(std::is_same_v<decltype(&SetRenderViewPropertiesCallback), ViewPropertiesCallback>);
static_assert(std::is_same_v<decltype(&MainMenuActivationCallback), MenuActivationCallback>);

// The tap answers -1 while it is not installed: no location either.
bool IsLocation(uint64_t location) { return location != ZelFrameContext::kNoLocation && location != ~uint64_t{0}; }

ZelIPC::InputEvent MoveAt(uint64_t location, uint64_t timeNs) {
    ZelIPC::InputEvent move;
    move.type = ZelIPC::MouseMove;
    move.x = static_cast<int32_t>(static_cast<uint32_t>(location >> 32));
    move.y = static_cast<int32_t>(static_cast<uint32_t>(location));
    move.data1 = static_cast<int32_t>(static_cast<uint32_t>(timeNs));
    move.data2 = static_cast<int32_t>(static_cast<uint32_t>(timeNs >> 32));
    return move;
}

GLint GetInt(GLenum name) {
    GLint value = 0;
    gl().glGetIntegerv(name, &value);
    return value;
}

// The pack state glReadPixels obeys, set to tightly packed rows into client memory for the
// scope: a game's row length or skips would make the read write past the buffer, and its bound
// pack buffer would take the pixels instead. The read framebuffer is the drawable's own.
class DefaultPackState {
public:
    DefaultPackState()
        : mRowLength(GetInt(GL_PACK_ROW_LENGTH)),
          mSkipPixels(GetInt(GL_PACK_SKIP_PIXELS)),
          mSkipRows(GetInt(GL_PACK_SKIP_ROWS)),
          mAlignment(GetInt(GL_PACK_ALIGNMENT)),
          mPackBuffer(GetInt(GL_PIXEL_PACK_BUFFER_BINDING)),
          mReadFramebuffer(GetInt(GL_READ_FRAMEBUFFER_BINDING)) {
        gl().glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        gl().glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
        gl().glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        gl().glPixelStorei(GL_PACK_ALIGNMENT, 4);
        if (mPackBuffer != 0) gl().glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        if (mReadFramebuffer != 0) gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    ~DefaultPackState() {
        gl().glPixelStorei(GL_PACK_ROW_LENGTH, mRowLength);
        gl().glPixelStorei(GL_PACK_SKIP_PIXELS, mSkipPixels);
        gl().glPixelStorei(GL_PACK_SKIP_ROWS, mSkipRows);
        gl().glPixelStorei(GL_PACK_ALIGNMENT, mAlignment);
        if (mPackBuffer != 0) gl().glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(mPackBuffer));
        if (mReadFramebuffer != 0) gl().glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(mReadFramebuffer));
    }
    DefaultPackState(const DefaultPackState&) = delete;
    DefaultPackState& operator=(const DefaultPackState&) = delete;

private:
    GLint mRowLength, mSkipPixels, mSkipRows, mAlignment, mPackBuffer, mReadFramebuffer;
};

}  // namespace

ZelFrameContext::ZelFrameContext() : mFocusAsked(InputFocusChanges()) {
    // Reserved whole: nothing is allocated on the tap's thread. The moves the context queues
    // itself count too (they come first).
    for (int i = 0; i < 2; ++i) {
        mEvents[i].reserve(kMaxEvents);
        mEventData[i].reserve(kEventDataBytes);
    }
}

void ZelFrameContext::Reset(void*) {
    mBackingWidth = mBackingHeight = 0;
    mBackingViewWidth = mViewWidth;
    mBackingViewHeight = mViewHeight;
    int width = 0, height = 0;
    if (!Glx::backingSize(width, height)) {
        ZEL_INFO("No backing size available (%d/%s)", -1, "no current drawable");
        return;
    }
    if (width < 1 || height < 1) {
        ZEL_INFO("Invalid backing store dims");
        return;
    }
    mBackingWidth = width;
    mBackingHeight = height;
    ZEL_INFO("Backing store dims (%d/%d)", width, height);
}

void ZelFrameContext::Flush(void* context, bool focus) {
    mWindowed = !mFullScreen;
    // Geometry. A captured display (source 1) has no X11 counterpart.
    if (!mCallbackGeometry) {
        GLint viewport[4] = {};
        gl().glGetIntegerv(GL_VIEWPORT, viewport);
        mViewX = mViewY = 0;
        if (viewport[2] != 0 && viewport[3] != 0) {
            mViewWidth = viewport[2];
            mViewHeight = viewport[3];
            mSource = kViewport;
        } else {
            mViewWidth = 1024;
            mViewHeight = 768;
            mSource = kDefaults;
        }
        mViewLeft = mViewTop = 0;
    }
    mWindowScreenWidth = mViewWidth;
    mWindowScreenHeight = mViewHeight;
    // The drawable follows its window: its size is read again when the view's changes (a resize,
    // full screen), or the overlay would be laid out for the first size.
    if (mBackingWidth > 0 && (mViewWidth != mBackingViewWidth || mViewHeight != mBackingViewHeight)) Reset(context);

    const int32_t view[6] = {mViewX, mViewY, mViewWidth, mViewHeight, mViewLeft, mViewTop};
    if (mSource != mPreviousSource) {
        std::memcpy(mLoggedView, view, sizeof view);
        const char* format = nullptr;
        switch (mSource) {
        case kCapturedDisplay: format = "Using captured fullscreen for view properties (%d, %d, %d, %d, %d, %d)"; break;
        case kViewCallback: format = "Using swizzle callback for view properties (%d, %d, %d, %d, %d, %d)"; break;
        case kViewport:
            format = "Using viewport parameters for view properties - Not good (%d, %d, %d, %d, %d, %d)";
            break;
        case kDefaults: format = "Using defaults for view properties - Not good! (%d, %d, %d, %d, %d, %d)"; break;
        default: break;
        }
        if (format != nullptr) ZEL_INFO(format, view[0], view[1], view[2], view[3], view[4], view[5]);
    } else if (std::memcmp(mLoggedView, view, sizeof view) != 0) {
        std::memcpy(mLoggedView, view, sizeof view);
        ZEL_INFO("New view properties: (%d, %d, %d, %d, %d, %d)", view[0], view[1], view[2], view[3], view[4], view[5]);
    }

    bool focused = mFocus;
    if (!mWindowed) focused = mFocus = true;
    SetCursorFocusState(focused);
    SetInputFocusStateAsOf(mFocus, mFocusAsked);
    SetInputFullscreenState(!mWindowed);

    FlushEvents(focus);

    ++mFrameNumber;
    mKeyWindow = false;
    mFocusAsked = InputFocusChanges();
    mGeometryKnown = false;
    mPreviousSource = mSource;
}

void ZelFrameContext::QueueLastMove(uint64_t timeNs) {
    const uint64_t location = GetLastMoveLocation();
    if (!IsLocation(location)) return;
    mLastMoveLocation = location;
    mEvents[mWriteIndex].push_back(MoveAt(location, timeNs));
}

void ZelFrameContext::FlushEvents(bool focus) {
    SetInputWindowInfo(mViewX, mViewY, mViewWidth, mViewHeight, mKeyWindow, mFocusAsked);
    SetCursorWindowInfo(mViewX, mViewY, mViewWidth, mViewHeight);
    GetKeyboardState(gZelKeyboardData, false);

    uint32_t readIndex;
    size_t dropped = 0;
    {
        Ambrel::SpinGuard guard(mLock);
        if (focus && mFocus && !mEventsSeen) QueueLastMove(AmbrelZel::UptimeNanoseconds());
        readIndex = mWriteIndex;
        mWriteIndex ^= 1;
        mEvents[mWriteIndex].clear();
        mEventData[mWriteIndex].clear();
        mEventsSeen = false;
        // Dropping ends with a frame that held all its events, not with the next frame's first.
        if (!std::exchange(mFrameDropped, false)) dropped = std::exchange(mDroppedEvents, 0);
    }
    if (dropped != 0) ZEL_INFO("Full frame queues dropped %zu input events", dropped);
    // The tap writes the other queue now; this one is the render thread's until the next swap.
    SendEvents(mEvents[readIndex], mEventData[readIndex]);
}

void ZelFrameContext::SendEvents(const std::vector<ZelIPC::InputEvent>& events, const std::vector<uint8_t>& data) {
    ZelApplication* app = ZelApplication::instance();
    if (app == nullptr || mViewWidth <= 0 || mViewHeight <= 0) return;
    ZelIPC* const ipc = ZelIPC::instance();
    float sx = 1.0f, sy = 1.0f;
    if (app->renderWidth() != 0 && app->screenWidth() != 0)
        sx = static_cast<float>(app->renderWidth()) / static_cast<float>(app->screenWidth());
    if (app->renderHeight() != 0 && app->screenHeight() != 0)
        sy = static_cast<float>(app->renderHeight()) / static_cast<float>(app->screenHeight());
    size_t position = 0;
    for (const ZelIPC::InputEvent& event : events) {
        if (event.type == ZelIPC::KeyboardData) {
            const size_t count = static_cast<size_t>(event.x);
            if (event.x < 0 || count > data.size() - position) continue;
            app->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgKeyboardEvent(data.data() + position, count)));
            position += count;
            continue;
        }
        ZelIPC::InputEvent message = event;
        // y turned to point down from the top of the view.
        const int64_t x = int64_t{event.x} - mViewX;
        const int64_t y = int64_t{mViewY} + mViewHeight - event.y;
        message.x = static_cast<int32_t>(static_cast<float>(x) * sx) + app->offsetX();
        message.y = static_cast<int32_t>(static_cast<float>(y) * sy) + app->offsetY();
        if (event.type == ZelIPC::MouseMove) {
            message.data1 = mViewLeft;
            message.data2 = mViewTop;
            const uint64_t time =
                    (uint64_t{static_cast<uint32_t>(event.data2)} << 32) | static_cast<uint32_t>(event.data1);
            app->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgInputEvent(message, sx, sy, time)));
        } else {
            app->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgInputEvent(message, 0.0f, 0.0f, 0)));
        }
    }
}

int ZelFrameContext::AddEvent(const ZelIPC::InputEvent& event, const uint8_t* data) {
    bool started = false;
    {
        Ambrel::SpinGuard guard(mLock);
        std::vector<ZelIPC::InputEvent>& queue = mEvents[mWriteIndex];
        std::vector<uint8_t>& bytes = mEventData[mWriteIndex];
        const bool keyboardData = event.type == ZelIPC::KeyboardData;
        // A key event's bytes must be queued whole, or every later one would be read from the wrong place.
        if (keyboardData && (data == nullptr || event.x < 0)) return 0;
        if (queue.size() >= kMaxEvents ||
            (keyboardData && static_cast<size_t>(event.x) > kEventDataBytes - bytes.size())) {
            mFrameDropped = true;
            started = mDroppedEvents++ == 0;
        } else {
            if (event.type == ZelIPC::MouseMove) {
                mEventsSeen = true;
            } else if (!mEventsSeen) {
                mEventsSeen = true;
                QueueLastMove(0);
            }
            queue.push_back(event);
            if (keyboardData) bytes.insert(bytes.end(), data, data + event.x);
        }
    }
    // Outside the spin lock; the count follows at the first frame that holds all its events.
    if (started)
        ZEL_WARN("A frame's input queue is full (%zu events, %zu bytes of key data): events are dropped", kMaxEvents,
                 kEventDataBytes);
    return 0;
}

void ZelFrameContext::dumpBuffer(void* context) {
    char home[PATH_MAX];
    if (Ambrel::Mac::GetHomeDirectory(home, sizeof home) != 0) {
        ZEL_WARN("Unable to access home directory");
        return;
    }
    if (!Glx::hasDrawable()) {
        ZEL_WARN("Unable to access pixel format for ctxt=%p", context);
        return;
    }
    const int colorSize = Glx::colorSize();
    if (colorSize == 0) {
        ZEL_WARN("Unable to get bytes per pixel for ctxt=%p", context);
        return;
    }
    ZEL_INFO("Draw buffer uses %d bytes per pixel", colorSize);
    if (colorSize != 32) {
        ZEL_WARN("Unsupported pixel format for ctxt=%p", context);
        return;
    }
    const int32_t width = mBackingWidth >= 1 ? mBackingWidth : mViewWidth;
    const int32_t height = mBackingHeight >= 1 ? mBackingHeight : mViewHeight;
    if (width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF) return;
    const size_t row = static_cast<size_t>(width) * 4;
    std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[row * static_cast<size_t>(height) * 2]);
    if (!pixels) return;
    uint8_t* const read = pixels.get();
    uint8_t* const image = read + row * static_cast<size_t>(height);
    {
        DefaultPackState pack;
        gl().glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, read);
    }
    // GL's first row is the bottom one; the file's is the top one.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(image + row * static_cast<size_t>(y), read + row * static_cast<size_t>(height - 1 - y), row);
    const std::string folder = Ambrel::Mac::MakeLogFolder(home);
    Ambrel::Mac::SaveRawRGBAToTGA((folder + "/Framebuffer.tga").c_str(), static_cast<uint32_t>(width),
                                  static_cast<uint32_t>(height), image, true);
}

void ZelFrameContext::SetViewProperties(int x, int y, int width, int height, int left, int top, bool focus,
                                        bool keyWindow, bool fullScreen, float scale) {
    mViewX = x;
    mViewY = y;
    mViewWidth = width;
    mViewHeight = height;
    mViewLeft = left;
    mViewTop = top;
    mFocus = focus;
    mKeyWindow = keyWindow;
    mFullScreen = fullScreen;
    mScale = scale;
    mCallbackGeometry = true;
    mGeometryKnown = true;
    mSource = kViewCallback;
}

void ZelFrameContext::FocusChanged(bool focus) {
    mFocus = focus;
    SetCursorFocusState(focus);
    SetInputFocusState(focus);
}

ZelFrameContext* GetZelFrameContext() { return gFrameContext.load(std::memory_order_acquire); }

void ZelFrameContext::ForkPrepare() {
    gTakenForFork = GetZelFrameContext();
    if (gTakenForFork == nullptr) return;
    while (gTakenForFork->mLock.test_and_set(std::memory_order_acquire)) sched_yield();
}

void ZelFrameContext::ForkAfter() {
    if (gTakenForFork != nullptr) gTakenForFork->mLock.clear(std::memory_order_release);
    gTakenForFork = nullptr;
}

void SetZelFrameContext(ZelFrameContext* context) { gFrameContext.store(context, std::memory_order_release); }

int AddInputEventCallback(const ZelIPC::InputEvent& event, const uint8_t* data) {
    ZelFrameContext* context = GetZelFrameContext();
    return context != nullptr ? context->AddEvent(event, data) : 0;
}

void SetRenderViewPropertiesCallback(int x, int y, int width, int height, int left, int top, bool focus, bool keyWindow,
                                     bool fullScreen, float scale) {
    if (ZelFrameContext* context = GetZelFrameContext(); context != nullptr)
        context->SetViewProperties(x, y, width, height, left, top, focus, keyWindow, fullScreen, scale);
}

void MainMenuActivationCallback(bool active) { SetInputEnableFiltering(!active); }

void FocusChanged(bool focus) {
    if (ZelFrameContext* context = GetZelFrameContext(); context != nullptr) context->FocusChanged(focus);
}
