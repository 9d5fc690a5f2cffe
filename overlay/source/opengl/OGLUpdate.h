#pragma once

// The OpenGL hook mode's frame: ZelUpdate runs on the game's render thread with the game's
// context current, just before the frame is presented. It keeps the contexts the overlay is set
// up on (each with its shaders), draws only while exactly one of them is active and the pipe to
// the service is up, and drops a context's overlay state at once (ResetZel) or at the next frame
// (RequestResetZel, from any thread).

#include "OGLHook.h"

#include <quarn/thread/Mutex.h>
#include <vel/platform/glx/GlContext.h>

#include <atomic>
#include <cstdint>
#include <vector>

using GlContext = Vel::Platform::Glx::GlContext;

// The context lock: held by ZelUpdate and every reset, and by the frame entries around a frame's
// whole overlay part (the presented drawable's report, the update, the dump), which another
// thread's frame or reset must not overlap. Recursive.
Quarn::Thread::Mutex& ContextLock();
void ZelUpdate(const GlContext& ctx);
// Drops the context's overlay state; nothing before the installation completed. Its GL objects
// are deleted only when it is current on the calling thread; otherwise they go with the context.
void ResetZel(const GlContext& ctx);
// As ResetZel, inside the game's call that ends the context (its destruction): an overlay shown
// on it leaves the cursor as it has it for the next context's frame, which shows the overlay
// again, so that no request waits for the server inside the game's call.
void ResetZelInGameCall(const GlContext& ctx);
void RequestResetZel(const GlContext& ctx);
// The display closes (an X display for GLX, an EGL display whose X display closes): every context
// of it the overlay keeps, listed or known or waiting for a reset, is reset now (as inside the
// game's call), so that a later context given the same address and display is a new one.
void ResetContextsOn(const void* display, bool egl);
// How the current context's debug output is kept from the overlay's calls, read once per context.
OGLHook::DebugOutput GameDebugOutput(const GlContext& ctx);
void ProcessResetZelRequests();

namespace OGLHook {

// Set by the installation of the hook mode; the resets do nothing before. Read on any thread.
extern std::atomic<bool> SetupCompleted;

// Lock and unlock the context in use with its context lock; nothing in the overlay calls them.
bool LockGLContext();
void UnlockGLContext();

// The overlay's projection: column-major, (0, 0) at the screen's centre, y up. A width or height
// of 0 counts as 1.
void ZelProjection(float out[16], uint32_t width, uint32_t height, float scale);

// Read by tests on the render thread.
std::vector<GlContext> ListedContexts();
GlContext ContextInUse();
GlContext TextureAllocationContext();

}  // namespace OGLHook
