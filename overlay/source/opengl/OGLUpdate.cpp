#include "OGLUpdate.h"

#include "OGLShader.h"
#include "ZelFrameContext.h"

#include <app/ZelApplication.h>
#include <app/ZelFrameRequests.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <input/ZelCursorState.h>
#include <input/ZelInput.h>
#include <input/ZelInputTap.h>
#include <logger/ZelLogger.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/NoDestructor.h>
#include <vel/platform/glx/GlFunctions.h>
#include <view/ZelViewTracking.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)
#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace OGLHook {
std::atomic<bool> SetupCompleted{false};
}  // namespace OGLHook

namespace {

using OGLHook::AvailableContext;
using Quarn::Thread::NoDestructor;
using Vel::Platform::Glx::gl;

// A context last used this many frames ago or more is stale (and not active).
constexpr uint64_t kStaleFrames = 10;

// Held for the whole of each frame's update and for every reset: a context destroyed on another
// thread waits for the frame in flight, which walks the lists below. These, and everything else
// here a game's thread reaches, are never destroyed: a render thread may still present while
// another thread runs the exit handlers.
NoDestructor<Quarn::Thread::Mutex> ContextFutex;
NoDestructor<std::vector<GlContext>> PendingResets;  // guarded by ContextFutex
// A child forked during a frame would find it held for ever (at its first swap): a fork waits
// for the frame in flight, so the child also finds the lists whole. A frame may wait on the game
// (its display's lock) or the server (its grab) while the game forks: then the fork goes on
// without it, and the child, where the overlay does not run, makes it anew.
[[maybe_unused]] const bool kForkHandlers = [] {
    AmbrelZel::ForkHandlers handlers{nullptr, [] { ContextFutex->Unlock(); }, [] { ContextFutex->Unlock(); }};
    handlers.tryPrepare = [](const timespec& deadline) {
        return AmbrelZel::TakeBeforeForkDeadline(
                deadline, [] { return ContextFutex->Lock(Quarn::Thread::kTimeoutImmediate) > 0; });
    };
    handlers.childWithout = [] { new (ContextFutex.get()) Quarn::Thread::Mutex; };
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Frame, handlers);
}();

// Guarded by ContextFutex (the render thread's update, ResetZel).
NoDestructor<std::vector<AvailableContext>> AvailableContexts;
GlContext ContextInUse;
GlContext TextureAllocationContext;
bool WasZelOnWhenChangingContext = false;
uint64_t timeStamp = 0;
bool warnAboutGameOpenGLError = false;
bool wasEnabled = false;
bool zelLostConnection = false;
int32_t connectionCount = 0;
bool gInputHooked = false;
bool gQuitting = false;
bool gWindowedMode = false;
// What a context's version and extensions told, read once: kept until the context is reset (its
// destruction among the reasons), so they are as many as the game's contexts.
struct KnownKind {
    GlContext context;
    // OpenGL ES, which the overlay's desktop shaders cannot draw on.
    bool es = false;
    OGLHook::DebugOutput debugOutput = OGLHook::DebugOutput::Missing;
};
NoDestructor<std::vector<KnownKind>> KnownKinds;

// A reset inside the game's call that ends its context or display (ResetZelInGameCall).
thread_local bool tResetInGameCall = false;

unsigned ThreadNumber() { return unsigned(::gettid()); }

long long Ts(uint64_t value) { return static_cast<long long>(value); }

// The system has no lock of a GL context: a recursive lock of ours per context stands for it.
// Nothing in the overlay takes it, so the table only holds the contexts someone locked.
struct ContextLock {
    ContextLock() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~ContextLock() { pthread_mutex_destroy(&mutex); }
    pthread_mutex_t mutex;
};

using ContextLocks = std::map<std::pair<void*, void*>, std::unique_ptr<ContextLock>>;
std::mutex gContextLocksMutex;
NoDestructor<ContextLocks> gContextLocks;  // guarded by gContextLocksMutex
// The fork handlers take the table's lock, so nothing is allocated or freed under it: a context's
// entry is made beforehand and moved in whole.
[[maybe_unused]] const bool kContextLocksForkHandlers =
        AmbrelZel::RegisterForkLock<gContextLocksMutex>(AmbrelZel::ForkRank::Leaf);

pthread_mutex_t* ContextLockOf(const GlContext& ctx) {
    const ContextLocks::key_type key{ctx.handle, ctx.display};
    {
        std::lock_guard lock(gContextLocksMutex);
        if (const auto found = gContextLocks->find(key); found != gContextLocks->end()) return &found->second->mutex;
    }
    ContextLocks made;
    made.emplace(key, std::make_unique<ContextLock>());
    ContextLocks::node_type entry = made.extract(made.begin());
    // Another thread's entry may have come meanwhile: ours then stays in the result, freed here.
    ContextLocks::insert_return_type added;
    {
        std::lock_guard lock(gContextLocksMutex);
        added = gContextLocks->insert(std::move(entry));
    }
    return &added.position->second->mutex;
}

// Reads the current context's kind once.
const KnownKind& KindOf(const GlContext& ctx) {
    for (const KnownKind& known : *KnownKinds) {
        if (known.context == ctx) return known;
    }
    KnownKind kind{ctx};
    const GLubyte* text = gl().glGetString(GL_VERSION);
    kind.es = text != nullptr && std::strncmp(reinterpret_cast<const char*>(text), "OpenGL ES", 9) == 0;
    if (kind.es) ZEL_INFO("OpenGL ES context %p on thread 0x%08x: no overlay on it", ctx.handle, ThreadNumber());
    else kind.debugOutput = OGLHook::ReadDebugOutput();
    KnownKinds->push_back(kind);
    return KnownKinds->back();
}

void LogDisabled(const char* what, const char* allocation, const GlContext& ctx, const OGLHook::DevContext& device,
                 int active) {
    ZEL_INFO(what, ctx.handle, ThreadNumber());
    ZEL_INFO("Shader: %p", static_cast<void*>(device.entry.windowShader));
    ZEL_INFO("Background Shader: %p", static_cast<void*>(device.entry.backgroundShader));
    ZEL_INFO("Timestamp: %lld", Ts(timeStamp));
    ZEL_INFO("Active contexts: %d", active);
    ZEL_INFO(allocation, TextureAllocationContext.handle);
}

}  // namespace

namespace OGLHook {

void ZelProjection(float out[16], uint32_t width, uint32_t height, float scale) {
    std::fill_n(out, 16, 0.0f);
    const float w = float(width != 0 ? width : 1);
    const float h = float(height != 0 ? height : 1);
    out[0] = 2.0f / (w * scale);
    out[5] = 2.0f / (h * scale);
    out[10] = -2.0f / 9.0f;
    out[14] = 2.0f / 9.0f;
    out[15] = 1.0f;
}

std::vector<GlContext> ListedContexts() {
    std::vector<GlContext> listed;
    for (const AvailableContext& entry : *AvailableContexts) listed.push_back(entry.context);
    return listed;
}

GlContext ContextInUse() { return ::ContextInUse; }

GlContext TextureAllocationContext() { return ::TextureAllocationContext; }

bool LockGLContext() {
    Ambrel::MutexLock lock(*ContextFutex);
    if (!::ContextInUse) return false;
    if (const int error = pthread_mutex_lock(ContextLockOf(::ContextInUse)); error != 0) {
        ZEL_WARN("Error when trying to lock context (%d)", error);
        return false;
    }
    return true;
}

void UnlockGLContext() {
    Ambrel::MutexLock lock(*ContextFutex);
    if (!::ContextInUse) {
        ZEL_WARN("TRYING TO UNLOCK AN INVALID CONTEXT!!!!");
        return;
    }
    if (const int error = pthread_mutex_unlock(ContextLockOf(::ContextInUse)); error != 0)
        ZEL_WARN("Error when trying to unlock context (%d)", error);
}

}  // namespace OGLHook

Quarn::Thread::Mutex& ContextLock() { return *ContextFutex; }

void ZelUpdate(const GlContext& ctx) {
    if (AmbrelZel::ForkedWithoutState()) return;
    Ambrel::MutexLock lock(*ContextFutex);
    // The overlay's shaders are desktop GLSL: an OpenGL ES context gets no frame at all.
    const KnownKind kind = KindOf(ctx);
    if (kind.es) return;
    // None of the frame's calls, the raising of the game's errors again included, reaches the
    // game's debug output.
    const OGLHook::MutedDebugOutput muted(kind.debugOutput);

    // 1. The game's errors are read first and raised again after the frame (the guard's end,
    // after the render context's restore).
    const OGLHook::GameErrors gameErrors;
    ++timeStamp;
    if (gameErrors.any() && !warnAboutGameOpenGLError) {
        ZEL_INFO("Getting OpenGL error from game itself");
        warnAboutGameOpenGLError = true;
    }
    // 2.
    ZelApplication* application = ZelApplication::instance();
    if (application != nullptr) application->startTime();
    // 3.
    OGLHook::DevContext device;
    // 4.
    for (const AvailableContext& entry : *AvailableContexts) {
        if (timeStamp - entry.lastUse >= kStaleFrames) RequestResetZel(entry.context);
    }
    ProcessResetZelRequests();

    bool contextChanged = false;
    int active = 0;
    if (ctx == ContextInUse) {
        // 5.
        for (AvailableContext& entry : *AvailableContexts) {
            if (timeStamp - entry.lastUse < kStaleFrames) ++active;
            if (entry.context == ctx) {
                entry.lastUse = timeStamp;
                device.entry = entry;
            }
        }
        const bool enable = device.entry.windowShader != nullptr && device.entry.backgroundShader != nullptr &&
                            !zelLostConnection && active == 1;
        if (!TextureAllocationContext) TextureAllocationContext = ctx;
        SetGlobalEnableZel(enable);
        if (enable != wasEnabled) {
            if (enable)
                ZEL_INFO("Zel enabled for current context %p on thread 0x%08x (ts=%lld)", ctx.handle, ThreadNumber(),
                         Ts(device.entry.lastUse));
            else
                LogDisabled("Zel disabled for current context %p on thread 0x%08x", "Allocation context: %p", ctx,
                            device, active);
            wasEnabled = enable;
        }
    } else {
        // 6.
        bool coreListed = false;
        for (AvailableContext& entry : *AvailableContexts) {
            if (timeStamp - entry.lastUse < kStaleFrames) ++active;
            if (entry.properties.coreProfile) coreListed = true;
            if (entry.context == ctx) {
                entry.lastUse = timeStamp;
                device.entry = entry;
                ContextInUse = ctx;
            }
        }
        if (device.entry.windowShader == nullptr) {
            OGLHook::OpenGLProperties properties;
            OGLHook::ExtractOpenGLProperties(properties, ctx.handle);
            if (coreListed && !properties.coreProfile) {
                ZEL_INFO("Ignoring 2.5 ctxt since we detected use of core profile");
                if (application != nullptr) application->stopTime();
                return;
            }
            if (!coreListed && !AvailableContexts->empty() && properties.coreProfile) {
                ZEL_INFO("Detecting new 3.2 core profile -> need to clean up %d old profile contexts",
                         int(AvailableContexts->size()));
                for (const AvailableContext& entry : *AvailableContexts) RequestResetZel(entry.context);
                ProcessResetZelRequests();
                active = 0;
            }
            ZEL_INFO("Setting up new rendering context (old:%p , new:%p)", ContextInUse.handle, ctx.handle);
            ContextInUse = ctx;
            const OGLHook::ContextExtensions extensions = OGLHook::ExtractOpenGLExtensions(properties.coreProfile);
            auto* windowShader = new OGLHook::ZelWindowOGLShader(properties.coreProfile);
            auto* backgroundShader = new OGLHook::ZelBackgroundOGLShader(properties.coreProfile);
            if (windowShader->valid() && backgroundShader->valid()) {
                AvailableContext entry;
                entry.lastUse = timeStamp;
                entry.context = ctx;
                entry.windowShader = windowShader;
                entry.backgroundShader = backgroundShader;
                entry.properties = properties;
                entry.extensions = extensions;
                AvailableContexts->push_back(entry);
                device.entry = entry;
                ++active;
            } else {
                ZEL_INFO("Shader failed - global disable of ZIG");
                delete windowShader;
                delete backgroundShader;
            }
        }
        const bool shaders = device.entry.windowShader != nullptr && device.entry.backgroundShader != nullptr;
        const bool enable = shaders && !zelLostConnection && active == 1;
        if (!TextureAllocationContext && shaders) TextureAllocationContext = ctx;
        SetGlobalEnableZel(enable);
        if (enable) {
            ZEL_INFO("Zel enabled for new context %p on thread 0x%08x (ts=%lld)", ctx.handle, ThreadNumber(),
                     Ts(device.entry.lastUse));
            if (ZelFrameContext* frame = GetZelFrameContext(); frame != nullptr) {
                frame->Reset(ctx.handle);
                contextChanged = true;
            }
        } else {
            LogDisabled("Zel disabled for new context %p on thread 0x%08x", "Allocation ctxt: %p", ctx, device, active);
        }
    }

    // 7.
    ZelFrameContext* frame = GetZelFrameContext();
    if (frame == nullptr) return;
    // 8.
    if (!frame->mGeometryKnown) ExtractCGLContextViewProperties(ctx.handle, SetRenderViewPropertiesCallback);
    // 9.
    const bool focus = application != nullptr && application->isActive() && application->hasFocus();
    frame->Flush(ctx.handle, focus);
    SetInputFrameIdx(frame->mFrameNumber);
    if (contextChanged && WasZelOnWhenChangingContext) SetCursorZelState(true, true, false);
    // 10.
    const uint32_t width = uint32_t(frame->mBackingWidth > 0 ? frame->mBackingWidth : frame->mViewWidth);
    const uint32_t height = uint32_t(frame->mBackingHeight > 0 ? frame->mBackingHeight : frame->mViewHeight);

    if (application == nullptr) {
        // 11. The first frames: nothing is drawn.
        if (!gInputHooked && !gQuitting) {
            gInputHooked = SetupInputTap(AddInputEventCallback);
            if (gInputHooked && IsFrontProcess()) {
                frame->mFocus = true;
                SetCursorFocusState(true);
                SetInputFocusState(true);
            }
        }
        if (ZelApplication::instance() == nullptr)
            ZelApplication::createInstance(TelemetryRenderer::OpenGL, ctx.handle, nullptr);
        if (ZelApplication* created = ZelApplication::instance(); created != nullptr) {
            created->setScreenSize(width, height);
            AmbrelZel::FrameRequests::KeepAsking(created->wantsFrames());
        }
        ZelLogger::instance()->enableLogging(ZelApplication::logSwitchOn());
        return;
    }

    // 12.
    gWindowedMode = frame->mWindowed;
    application->setWindowedMode(gWindowedMode);
    const bool allowed = IsZelAllowed();
    const float scale = frame->mScale;
    application->setScreenSizeAndRenderState(width, height, !allowed, scale);
    application->setWindowScreenSize(uint32_t(frame->mWindowScreenWidth), uint32_t(frame->mWindowScreenHeight));
    if (!zelLostConnection) {
        if (application->checkPipe()) {
            ++connectionCount;
        } else {
            if (application->isActive()) application->toggleZel();
            if (connectionCount != 0) zelLostConnection = true;
        }
    } else if (application->checkPipe()) {
        connectionCount = 0;
        zelLostConnection = false;
    } else if (application->isActive()) {
        // Opened with no host: nothing would draw or close it, and the keys would stay taken.
        application->toggleZel();
    }
    if (contextChanged) application->reset();
    if (device.entry.windowShader != nullptr && device.entry.backgroundShader != nullptr && allowed) {
        OGLHook::ZelProjection(device.projection, application->screenWidth(), application->screenHeight(), scale);
        device.scale = scale;
        application->render(&device);
        // The entry keeps the vertex array the frame may have made.
        for (AvailableContext& entry : *AvailableContexts) {
            if (entry.context == ctx) entry.vertexArray = device.entry.vertexArray;
        }
    } else {
        application->render(nullptr);
    }
    if (application->resetContextRequested()) ResetZel(ctx);

    // 13.
    device.EndFrame();
    application->stopTime();
    if (application->shownUnseen()) {
        AmbrelZel::FrameRequests::AskOnceSeen(!gWindowedMode);
    } else {
        AmbrelZel::FrameRequests::KeepAsking(application->wantsFrames(), application->changing());
    }
}

OGLHook::DebugOutput GameDebugOutput(const GlContext& ctx) {
    if (AmbrelZel::ForkedWithoutState()) return OGLHook::DebugOutput::Missing;
    Ambrel::MutexLock lock(*ContextFutex);
    return KindOf(ctx).debugOutput;
}

void ResetZelInGameCall(const GlContext& ctx) {
    const bool was = tResetInGameCall;
    tResetInGameCall = true;
    ResetZel(ctx);
    tResetInGameCall = was;
}

void ResetZel(const GlContext& ctx) {
    if (!OGLHook::SetupCompleted || AmbrelZel::ForkedWithoutState()) return;
    Ambrel::MutexLock lock(*ContextFutex);
    ZEL_WARN("Resetting for %p", ctx.handle);
    // The deletions on the current context reach the game's debug output no more than a frame does.
    const bool current = Vel::Platform::Glx::isCurrent(ctx);
    std::optional<OGLHook::MutedDebugOutput> muted;
    if (current) muted.emplace(KindOf(ctx).debugOutput);
    std::erase_if(*KnownKinds, [&](const KnownKind& known) { return known.context == ctx; });
    const auto entry = std::find_if(AvailableContexts->begin(), AvailableContexts->end(),
                                    [&](const AvailableContext& e) { return e.context == ctx; });
    if (entry == AvailableContexts->end()) {
        ZEL_INFO("Unable to find context %p in our available list", ctx.handle);
    } else {
        ZEL_INFO("Found context %p to reset", ctx.handle);
        // Another thread's context cannot be made current here (GLX needs its drawable, which the
        // game's thread may hold): its objects are forgotten and go with the context.
        std::unique_ptr<OGLHook::ForgetGLObjects> forget;
        if (!current) forget = std::make_unique<OGLHook::ForgetGLObjects>();
        if (ctx == TextureAllocationContext) {
            if (ZelApplication* application = ZelApplication::instance(); application != nullptr) {
                ZEL_INFO("Resetting textures since on correct context %p (current=%p)", ctx.handle,
                         Vel::Platform::Glx::currentContext().handle);
                application->clearWindows(nullptr);
                TextureAllocationContext = GlContext();
            }
        }
        delete entry->windowShader;
        delete entry->backgroundShader;
        if (current && entry->vertexArray != 0) gl().glDeleteVertexArrays(1, &entry->vertexArray);
        AvailableContexts->erase(entry);
    }
    if (ContextInUse) {
        WasZelOnWhenChangingContext = IsZelEnabled();
        if (WasZelOnWhenChangingContext && !tResetInGameCall) SetCursorZelState(false, true, false);
        ContextInUse = GlContext();
    }
    if (ZelFrameContext* frame = GetZelFrameContext(); frame != nullptr) frame->mGeometryKnown = false;
}

void ResetContextsOn(const void* display, bool egl) {
    if (AmbrelZel::ForkedWithoutState()) return;
    Ambrel::MutexLock lock(*ContextFutex);
    const auto on = [&](const GlContext& ctx) { return ctx && ctx.display == display && ctx.egl == egl; };
    std::vector<GlContext> gone;
    const auto add = [&](const GlContext& ctx) {
        if (on(ctx) && std::find(gone.begin(), gone.end(), ctx) == gone.end()) gone.push_back(ctx);
    };
    for (const AvailableContext& entry : *AvailableContexts) add(entry.context);
    for (const KnownKind& known : *KnownKinds) add(known.context);
    for (const GlContext& pending : *PendingResets) add(pending);
    add(ContextInUse);
    add(TextureAllocationContext);
    std::erase_if(*PendingResets, on);
    for (const GlContext& ctx : gone) ResetZelInGameCall(ctx);
    // Their context locks, which nothing of the overlay takes.
    std::lock_guard locks(gContextLocksMutex);
    std::erase_if(*gContextLocks, [&](const auto& entry) { return entry.first.second == display; });
}

void RequestResetZel(const GlContext& ctx) {
    if (AmbrelZel::ForkedWithoutState()) return;
    Ambrel::MutexLock lock(*ContextFutex);
    if (std::find(PendingResets->begin(), PendingResets->end(), ctx) == PendingResets->end())
        PendingResets->push_back(ctx);
}

void ProcessResetZelRequests() {
    if (AmbrelZel::ForkedWithoutState()) return;
    Ambrel::MutexLock lock(*ContextFutex);
    // ResetZel may queue nothing itself, but copy first all the same.
    const std::vector<GlContext> queued = std::move(*PendingResets);
    PendingResets->clear();
    for (const GlContext& ctx : queued) ResetZel(ctx);
}
