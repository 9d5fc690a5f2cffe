#pragma once

// A GL context of the game's: a GLX or EGL context with its display. Compared by value; the
// empty record stands for no context.

namespace Vel::Platform::Glx {

struct GlContext {
    void* handle = nullptr;
    void* display = nullptr;
    bool egl = false;

    explicit operator bool() const { return handle != nullptr; }
    bool operator==(const GlContext&) const = default;
};

// The context current on the calling thread (GLX first, then EGL); empty without one.
GlContext currentContext();
// The context is current on the calling thread.
bool isCurrent(const GlContext& context);

}  // namespace Vel::Platform::Glx
