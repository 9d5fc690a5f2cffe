/*
 * Hands out texture names: a core context's come from GL, a compatibility context's from a table
 * that remembers the names it gave. GenTexture prefers a released name and otherwise tries the
 * next number in the range; DeleteTexture marks a name released but keeps its slot. The GL calls
 * go to the current context, while the table is one for the whole process and is read and changed
 * under sLock.
 */
#include "OGLTextures.h"

#include "OGLHook.h"

#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <logger/ZelLogger.h>
#include <vel/platform/glx/GlFunctions.h>

#include <new>

#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace OGLHook {

namespace {

using Vel::Platform::Glx::gl;

constexpr uint32_t kInUse = 1;

}  // namespace

OpenGLTextures* OpenGLTextures::sInstance = nullptr;
Quarn::Thread::NoDestructor<Quarn::Thread::Mutex> OpenGLTextures::sLock;

namespace {
// Held for the names' checks on the current context, inside frames and resets.
[[maybe_unused]] const bool kForkHandlers = [] {
    AmbrelZel::ForkHandlers handlers{nullptr, &OpenGLTextures::ForkAfter, &OpenGLTextures::ForkAfter};
    handlers.tryPrepare = &OpenGLTextures::ForkPrepare;
    handlers.childWithout = &OpenGLTextures::ForkChildWithout;
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Textures, handlers);
}();
}  // namespace

bool OpenGLTextures::ForkPrepare(const timespec& deadline) {
    return AmbrelZel::TakeBeforeForkDeadline(deadline,
                                             [] { return sLock->Lock(Quarn::Thread::kTimeoutImmediate) > 0; });
}

void OpenGLTextures::ForkAfter() { sLock->Unlock(); }

// Built in place over the old mutex, whose holder does not exist in the child and so could never
// unlock it.
void OpenGLTextures::ForkChildWithout() { new (sLock.get()) Quarn::Thread::Mutex; }

OpenGLTextures* OpenGLTextures::instance() {
    Ambrel::MutexLock lock(*sLock);
    if (sInstance == nullptr) sInstance = new OpenGLTextures();
    return sInstance;
}

uint32_t OpenGLTextures::GenTexture(bool coreProfile) {
    auto& t = gl();
    if (coreProfile) {
        GLuint name = 0;
        t.glGenTextures(1, &name);
        return name;
    }
    Ambrel::MutexLock lock(*sLock);
    int32_t freeSlot = -1;
    for (int32_t i = 0; i < mSlotCount; ++i) {
        const uint32_t slot = mSlots[i];
        if (slot == 0) {
            freeSlot = i;
        } else if ((slot & kInUse) == 0) {
            const uint32_t name = slot >> 8;
            if (t.glIsTexture(name) == GL_FALSE) {
                mSlots[i] = slot | kInUse;
                return name;
            }
            // The game took the name meanwhile.
            mSlots[i] = 0;
            freeSlot = i;
        }
    }
    if (mSlotCount >= kSlots && freeSlot < 0) {
        ZEL_WARN("No more slot to allocate new texture id");
        return 0;
    }
    // The counter never goes back, so a number found taken is skipped for good; the range holds
    // 47999 - 45678 + 1 = 2322 names.
    while (mNextName <= kLastName) {
        const uint32_t name = mNextName++;
        if (t.glIsTexture(name) != GL_FALSE) continue;
        if (freeSlot < 0) freeSlot = mSlotCount++;
        // Name 45678 is stored as 45678 * 256 + 1 = 11693569, and as 11693568 once released.
        mSlots[freeSlot] = name << 8 | kInUse;
        return name;
    }
    ZEL_WARN("UNABLE TO FIND AVAILABLE TEXTURE ID");
    return 0;
}

void OpenGLTextures::DeleteTexture(uint32_t name, bool coreProfile) {
    const GLuint texture = name;
    // GL deletes the texture before the slot is marked, as GenTexture drops a released name that
    // glIsTexture still knows.
    if (!ForgetGLObjects::active()) gl().glDeleteTextures(1, &texture);
    if (coreProfile) return;
    Ambrel::MutexLock lock(*sLock);
    bool found = false;
    for (int32_t i = 0; i < mSlotCount; ++i) {
        // The in-use bit is part of the match, so a second deletion of a name finds nothing here
        // and is logged.
        if (mSlots[i] == (name << 8 | kInUse)) {
            mSlots[i] = name << 8;
            found = true;
        }
    }
    if (!found) ZEL_WARN("Unable to release texture id=%d", int(name));
}

}  // namespace OGLHook
