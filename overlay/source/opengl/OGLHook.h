#pragma once

// The OpenGL hook mode's render context for one frame.

namespace OGLHook {

class DevContext {
public:
    // Called by all code about to draw with this context. The GL state save arrives
    // with the hook mode; until then nothing is saved.
    void SetRequiresRendering() {}
    // The GL renderer's name; known once the hook mode reads it.
    static const char* rendererName() { return "Unknown"; }
};

}  // namespace OGLHook
