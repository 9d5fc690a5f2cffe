#pragma once

// The OpenGL hook mode's render context for one frame, and the capabilities read once per
// context that decide between its compatibility-profile and core-profile paths.

#include <vel/platform/glx/GlContext.h>

#include <cstdint>

namespace OGLHook {

class OGLShader;

// One context's limits and version, copied by value into each context entry.
struct OpenGLProperties {
    int32_t maxVertexAttribs = 0;
    // The overlay draws on the last unit.
    int32_t maxTextureImageUnits = 0;
    int32_t thirdLimit = 0;
    // "<GL version>/<GLSL version>", always terminated.
    char version[128] = {};
    bool coreProfile = false;
};

// The context's extensions the overlay uses.
struct ContextExtensions {
    bool bgra = false;
    bool nonPowerOfTwo = false;
    bool purgeable = false;
    bool srgb = false;
    bool vertexAttribDivisor = false;
    bool samplerObjects = false;
    bool separateShaderObjects = false;
    // Below 3.0, in compatibility contexts: each only with its extension.
    bool framebufferObjects = false;
    bool pixelBufferObjects = false;
    bool vertexArrayObjects = false;
};

// What the overlay keeps for one of the game's contexts.
struct AvailableContext {
    uint64_t lastUse = 0;
    Vel::Platform::Glx::GlContext context;
    OGLShader* windowShader = nullptr;
    OGLShader* backgroundShader = nullptr;
    OpenGLProperties properties;
    ContextExtensions extensions;
    // Core profile: the overlay's own vertex array object, made at the first save.
    uint32_t vertexArray = 0;
};

// While one is alive on a thread, the overlay's GL objects are forgotten instead of deleted:
// their context is not current there, and they go with it.
class ForgetGLObjects {
public:
    ForgetGLObjects();
    ~ForgetGLObjects();
    ForgetGLObjects(const ForgetGLObjects&) = delete;
    ForgetGLObjects& operator=(const ForgetGLObjects&) = delete;
    static bool active();
};

// The game's state the overlay changes, read at the first drawing of a frame.
struct SavedRenderState {
    int32_t program = 0;
    int32_t viewport[4] = {};
    int32_t texture2D = 0;
    int32_t drawFramebuffer = 0;
    int32_t readFramebuffer = 0;
    int32_t arrayBuffer = 0;
    int32_t elementArrayBuffer = 0;
    int32_t pixelUnpackBuffer = 0;
    int32_t attribEnabled = 0;
    int32_t attribSize = 0;
    int32_t attribStride = 0;
    int32_t attribType = 0;
    // The buffer attribute 0 reads, and whether it is an integer attribute (GL 3.0).
    int32_t attribBuffer = 0;
    bool attribInteger = false;
    bool attribNormalized = false;
    int32_t attribDivisor = 0;
    void* attribPointer = nullptr;
    int32_t textureUnit = 0;
    int32_t activeTexture = 0;
    int32_t blendEquationRgb = 0;
    int32_t blendSrcRgb = 0;
    int32_t blendDstRgb = 0;
    int32_t blendEquationAlpha = 0;
    int32_t blendSrcAlpha = 0;
    int32_t blendDstAlpha = 0;
    int32_t unpackAlignment = 0;
    int32_t unpackImageHeight = 0;
    int32_t unpackRowLength = 0;
    int32_t unpackSkipImages = 0;
    int32_t unpackSkipPixels = 0;
    int32_t unpackSkipRows = 0;
    bool unpackLsbFirst = false;
    bool unpackSwapBytes = false;
    bool unpackClientStorage = false;
    bool depthTest = false;
    bool cullFace = false;
    bool scissorTest = false;
    bool alphaTest = false;
    bool blend = false;
    bool framebufferSrgb = false;
    bool stencilTest = false;
    bool logicOp = false;
    bool multisample = false;
    bool sampleAlphaToCoverage = false;
    bool sampleAlphaToOne = false;
    bool sampleCoverage = false;
    bool depthWriteMask = false;
    bool colorWriteMask[4] = {};
    int32_t polygonMode[2] = {};
    // With the extensions only: the bound program pipeline, the sampler on the overlay's unit.
    int32_t programPipeline = 0;
    int32_t sampler = 0;
    // The game's vertex array where the context has them; core profile, or a compatibility
    // context without room on the attribute stack: its enabled clip distances (bit i).
    int32_t vertexArray = 0;
    uint32_t clipDistances = 0;
    // Compatibility profile: whether the overlay pushed the attribute stack. Without room, the
    // pixel transfer's scales and biases (red, green, blue, alpha, depth), its colour map flag
    // and the pixel zoom are kept here instead.
    bool pushedAttribs = false;
    float pixelScales[5] = {};
    float pixelBiases[5] = {};
    bool pixelMapColor = false;
    float pixelZoom[2] = {};
};

class DevContext {
public:
    DevContext() = default;
    // Restores the state when it is saved (an early exit from the frame).
    ~DevContext();
    DevContext(const DevContext&) = delete;
    DevContext& operator=(const DevContext&) = delete;

    // Called by all code about to draw with this context: the first call of the frame saves the
    // game's state and applies the overlay's; later calls do nothing.
    void SetRequiresRendering();
    // The end of the frame: puts the game's state back once, when it was saved.
    void EndFrame();
    void SaveRenderState(const OpenGLProperties& properties);
    void RestoreRenderState(const OpenGLProperties& properties);
    bool isSaved() const { return mSaved; }
    const SavedRenderState& savedState() const { return mSavedState; }

    // The GL renderer's name, as the last context read ("Unknown" before). Render thread only.
    static const char* rendererName();

    // Copied from the context's entry for the frame; the entry takes back `entry.vertexArray`.
    AvailableContext entry;
    // The shader applied last in this frame; null after the state is saved. Not owned.
    OGLShader* currentShader = nullptr;
    int32_t textureUnit = 0;
    float projection[16] = {};
    float scale = 1.0f;

private:
    SavedRenderState mSavedState;
    bool mSaved = false;
};

// The game's GL errors around the overlay's part of a frame, with the game's desktop GL context
// current: those pending at the start are read, those the overlay's calls raise are read and
// dropped at the end, and then the game's are raised again in their order, so that the game's
// glGetError reads what it would have read without the overlay. An error that no call can raise
// without changing state (out of memory, an invalid framebuffer operation, a stack's, a lost
// context) is not raised again: one INFO line says so.
class GameErrors {
public:
    GameErrors();
    ~GameErrors();
    GameErrors(const GameErrors&) = delete;
    GameErrors& operator=(const GameErrors&) = delete;
    bool any() const { return mCount > 0; }

private:
    static constexpr int kMax = 8;
    uint32_t mPending[kMax] = {};
    int mCount = 0;
};

// How the current context's debug messages can be kept from the game: `Switch` with KHR_debug
// (or GL 4.3), whose GL_DEBUG_OUTPUT can be off; `Callback` with ARB_debug_output alone, which has
// no such switch.
enum class DebugOutput : uint8_t { Missing, Switch, Callback };
// Read from the current desktop GL context with calls that raise no error.
DebugOutput ReadDebugOutput();

// While one is alive, none of the overlay's calls reaches the game's debug callback or message
// log: GL_DEBUG_OUTPUT is off when the game had it on, or the game's ARB callback is replaced by
// one that drops every message. At its end the game's switch, callback and user parameter are as
// it set them; a context without debug output gets no call at all.
class MutedDebugOutput {
public:
    explicit MutedDebugOutput(DebugOutput kind);
    ~MutedDebugOutput();
    MutedDebugOutput(const MutedDebugOutput&) = delete;
    MutedDebugOutput& operator=(const MutedDebugOutput&) = delete;

private:
    DebugOutput mKind;
    bool mMuted = false;
    void* mCallback = nullptr;
    void* mUserParam = nullptr;
};

// Fills `properties` for the current context; `context` is only logged.
void ExtractOpenGLProperties(OpenGLProperties& properties, void* context);
// The current context's extensions.
ContextExtensions ExtractOpenGLExtensions(bool coreProfile);

}  // namespace OGLHook
