#pragma once

// The overlay's process-wide application object. So far only what the windows read of it: the
// screen size, the smallest screen the overlay may show on, the requested visibility, the
// debug animation time factor and the bitmap-dump request.

#include <telemetry/TelemetryDispatcher.h>

#include <quarn/thread/Futex.h>

#include <cstdint>

class ZelApplication {
public:
    // Every singleton operation holds mInstanceMutex.
    static ZelApplication* createInstance(TelemetryRenderer renderer, void* unused1, void* unused2);
    static ZelApplication* instance();
    static void deleteInstance();

    ZelApplication(TelemetryRenderer renderer, void* unused, void (*destroyCallback)(void* renderContext));
    ~ZelApplication();
    ZelApplication(const ZelApplication&) = delete;
    ZelApplication& operator=(const ZelApplication&) = delete;

    void setScreenSize(uint32_t width, uint32_t height);
    // The requested visibility.
    bool isActive() const { return mPendingToggleState; }
    void toggleZel();

    TelemetryRenderer renderer() const { return mRenderer; }
    uint32_t screenWidth() const { return mScreenWidth; }
    uint32_t screenHeight() const { return mScreenHeight; }
    uint32_t minWidth() const { return mMinWidth; }
    uint32_t minHeight() const { return mMinHeight; }
    // Window animation durations are multiplied by it: 1.0, or 10.0 by a debug key.
    float animationSpeed() const { return mAnimationSpeed; }
    // The debug request to dump every window's pixels, valid for one frame.
    bool dumpTexturesRequested() const { return mDumpTexturesRequested; }

private:
    friend struct ZelApplicationTestPeer;

    static Quarn::Thread::Futex mInstanceMutex;
    static ZelApplication* mInstance;  // guarded by mInstanceMutex

    void (*mDestroyCallback)(void*) = nullptr;
    void* mRenderContext = nullptr;
    TelemetryRenderer mRenderer;
    bool mPendingToggleState = false;
    bool mDumpTexturesRequested = false;
    uint32_t mScreenWidth = 0;
    uint32_t mScreenHeight = 0;
    uint32_t mMinWidth = 1024;
    uint32_t mMinHeight = 720;
    float mAnimationSpeed = 1.0f;
};
