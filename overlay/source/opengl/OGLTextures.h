#pragma once

// Texture names for the overlay's windows. A compatibility-profile context lets a game bind names
// it never generated, so there the overlay picks its own from a range a game is unlikely to use
// and checks each against the context; a core-profile context generates them.

#include <quarn/thread/Mutex.h>
#include <quarn/thread/NoDestructor.h>

#include <cstdint>
#include <ctime>

namespace OGLHook {

class OpenGLTextures {
public:
    static constexpr uint32_t kFirstName = 45678;
    static constexpr uint32_t kLastName = 47999;
    static constexpr int32_t kSlots = 256;

    // The process's instance, made on first use.
    static OpenGLTextures* instance();

    // A name for a new texture of the current context, 0 when none is left.
    uint32_t GenTexture(bool coreProfile);
    // Deletes the texture; in a compatibility context its name may be handed out again while the
    // game has not taken it meanwhile.
    void DeleteTexture(uint32_t name, bool coreProfile);

    // Around a fork of the game: the lock is taken before the deadline and given back after, in
    // both processes; a child forked without it makes it anew.
    static bool ForkPrepare(const timespec& deadline);
    static void ForkAfter();
    static void ForkChildWithout();

private:
    OpenGLTextures() = default;

    // 0: free; else name * 256, bit 0 set while in use (clear: released, name remembered).
    uint32_t mSlots[kSlots] = {};     // guarded by sLock
    uint32_t mNextName = kFirstName;  // guarded by sLock; only grows
    int32_t mSlotCount = 0;           // guarded by sLock

    static OpenGLTextures* sInstance;  // guarded by sLock
    // Never destroyed: a render thread may still draw while another runs the exit handlers.
    static Quarn::Thread::NoDestructor<Quarn::Thread::Mutex> sLock;
};

}  // namespace OGLHook
