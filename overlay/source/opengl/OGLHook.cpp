/*
 * Lets the overlay draw inside a game's OpenGL context and then gives the context back as it was
 * found. Once per context its limits, profile and extensions are read; these decide which queries
 * and calls are valid there. In a frame, DevContext::SetRequiresRendering saves the game's state
 * and sets the overlay's, and EndFrame restores it. The two halves mirror each other: the restore
 * skips a value that the save found already as wanted, so a constant changed in one has to change
 * in the other. Separate scoped objects mute debug output, carry the game's pending errors across
 * the overlay's calls and mark a thread as forgetting GL objects.
 */
#include "OGLHook.h"

#include <app/ZelApplication.h>
#include <logger/ZelLogger.h>
#include <quarn/stdc/String.h>
#include <vel/platform/glx/GlFunctions.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace OGLHook {

namespace {

using Vel::Platform::Glx::gl;

// Render thread only.
char gRendererName[128] = "Unknown";

// A failed glGet leaves its output untouched, so the preset value is what a query the context does
// not know returns: false here, 0 in GetInt.
bool GetBool(GLenum name) {
    GLboolean value = GL_FALSE;
    gl().glGetBooleanv(name, &value);
    return value != GL_FALSE;
}

GLint GetInt(GLenum name) {
    GLint value = 0;
    gl().glGetIntegerv(name, &value);
    return value;
}

// Saves a capability and turns it to `wanted` when it differs.
bool SaveCapability(GLenum name, bool wanted) {
    const bool on = GetBool(name);
    // No GL call is made when the state already fits, and the restore likewise acts just on the
    // values that differed.
    if (on != wanted) {
        if (wanted) gl().glEnable(name);
        else gl().glDisable(name);
    }
    return on;
}

// Saves one unpack parameter and sets it to `wanted` when it differs.
GLint SaveUnpack(GLenum name, GLint wanted) {
    const GLint value = GetInt(name);
    if (value != wanted) gl().glPixelStorei(name, wanted);
    return value;
}

// Reads one parameter of vertex attribute 0 in the vertex array bound at the time, so it has to
// run while the game's is still bound.
GLint GetAttrib0(GLenum name) {
    GLint value = 0;
    gl().glGetVertexAttribiv(0, name, &value);
    return value;
}

// Turns the null that glGetString returns on failure into an empty string, so that callers can
// compare, search and print without a test.
const char* Text(const GLubyte* text) { return text != nullptr ? reinterpret_cast<const char*>(text) : ""; }

// The version number read from the first ASCII digit of the text, 0 without "<digit>.<digit>".
double VersionNumber(const char* version) {
    // "OpenGL ES 3.2" skips to the 3 and gives 3.2. "4.6.0" gives 4.6, as atof stops at the second
    // dot. "10.1" gives 0, because the character after the first digit is not a dot.
    const char* p = version;
    while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    if (*p == '\0' || p[1] != '.' || p[2] < '0' || p[2] > '9') return 0;
    return std::atof(p);
}

// The file and line logged are those of this wrapper, not of its caller, so the text itself has to
// tell where a message comes from.
void Info(const char* format, auto... arguments) {
    ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, format, arguments...);
}

// How many ForgetGLObjects are alive on this thread; a count rather than a flag, so that scopes
// can nest.
thread_local int tForgetting = 0;

void Warn(const char* format, auto... arguments) {
    ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, format, arguments...);
}

// Raises the error with a call that changes nothing, valid in every desktop GL context the
// overlay draws in; false for an error no such call raises.
bool RaiseAgain(GLenum error) {
    auto& t = gl();
    switch (error) {
    case GL_INVALID_ENUM: t.glEnable(GL_NONE); return true;
    case GL_INVALID_VALUE: {
        // An attribute index past every implementation's limit.
        GLint unused = 0;
        t.glGetVertexAttribiv(~GLuint{0}, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &unused);
        return true;
    }
    case GL_INVALID_OPERATION: {
        // 0 never names a query object.
        GLuint unused = 0;
        t.glGetQueryObjectuiv(0, GL_QUERY_RESULT_AVAILABLE, &unused);
        return true;
    }
    // GL_OUT_OF_MEMORY, for one, ends here: no harmless call brings it about on demand.
    default: return false;
    }
}

// The name as a whole word of a space-separated list.
bool Listed(const char* all, const char* name) {
    const size_t length = std::strlen(name);
    for (const char* p = std::strstr(all, name); p != nullptr; p = std::strstr(p + 1, name)) {
        // Looking for "GL_KHR_debug" in "GL_KHR_debug_x GL_KHR_debug": the hit at 0 is followed by
        // an underscore and is refused, while the hit at 15 has a space before it and the end
        // after it and counts.
        if ((p == all || p[-1] == ' ') && (p[length] == '\0' || p[length] == ' ')) return true;
    }
    return false;
}

// Takes each debug message and does nothing with it; installed in place of the game's callback
// while the overlay draws.
void GLAPIENTRY Dropped(GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar*, const void*) {}

// Entry i here and entry i of kPixelBiases belong to the same channel, and the saved pixelScales
// and pixelBiases use that index too.
constexpr GLenum kPixelScales[5] = {GL_RED_SCALE, GL_GREEN_SCALE, GL_BLUE_SCALE, GL_ALPHA_SCALE, GL_DEPTH_SCALE};
constexpr GLenum kPixelBiases[5] = {GL_RED_BIAS, GL_GREEN_BIAS, GL_BLUE_BIAS, GL_ALPHA_BIAS, GL_DEPTH_BIAS};

GLfloat GetFloat(GLenum name) {
    GLfloat value = 0;
    gl().glGetFloatv(name, &value);
    return value;
}

}  // namespace

// Finds how debug messages can be silenced: by the GL_DEBUG_OUTPUT switch (OpenGL 4.3 or
// GL_KHR_debug), by swapping the callback (GL_ARB_debug_output alone, which has no such switch),
// or not at all. An unreadable version counts as 0 and leads to the single extension string.
DebugOutput ReadDebugOutput() {
    auto& t = gl();
    const char* version = Text(t.glGetString(GL_VERSION));
    if (std::strncmp(version, "OpenGL ES", 9) == 0) return DebugOutput::Missing;
    const double number = VersionNumber(version);
    if (number >= 4.3) return DebugOutput::Switch;
    bool khr = false, arb = false;
    // From 3.0 on the one string may be gone (core and forward-compatible contexts): each name is
    // read by its index.
    if (number >= 3.0 && t.glGetStringi) {
        const GLint count = GetInt(GL_NUM_EXTENSIONS);
        for (GLint i = 0; i < count; ++i) {
            const char* name = Text(t.glGetStringi(GL_EXTENSIONS, GLuint(i)));
            khr = khr || std::strcmp(name, "GL_KHR_debug") == 0;
            arb = arb || std::strcmp(name, "GL_ARB_debug_output") == 0;
        }
    } else {
        const char* all = Text(t.glGetString(GL_EXTENSIONS));
        khr = Listed(all, "GL_KHR_debug");
        arb = Listed(all, "GL_ARB_debug_output");
    }
    if (khr) return DebugOutput::Switch;
    // Having the extension is not enough: both entry points must have been found, since the muting
    // calls them without a further test.
    if (arb && t.glGetPointerv && t.glDebugMessageCallbackARB) return DebugOutput::Callback;
    return DebugOutput::Missing;
}

// Silences debug output from here to the destructor, which has to run with the same context
// current.
MutedDebugOutput::MutedDebugOutput(DebugOutput kind) : mKind(kind) {
    auto& t = gl();
    if (kind == DebugOutput::Switch) {
        // Remembers whether it was on, so that the destructor does not switch on output the game
        // had off.
        mMuted = t.glIsEnabled(GL_DEBUG_OUTPUT) != GL_FALSE;
        if (mMuted) t.glDisable(GL_DEBUG_OUTPUT);
    } else if (kind == DebugOutput::Callback) {
        // Without a callback the messages would go to the game's log.
        t.glGetPointerv(GL_DEBUG_CALLBACK_FUNCTION_ARB, &mCallback);
        t.glGetPointerv(GL_DEBUG_CALLBACK_USER_PARAM_ARB, &mUserParam);
        t.glDebugMessageCallbackARB(Dropped, nullptr);
        // Set even when the game had no callback: the destructor then puts the null back in place
        // of Dropped.
        mMuted = true;
    }
}

MutedDebugOutput::~MutedDebugOutput() {
    if (!mMuted) return;
    auto& t = gl();
    if (mKind == DebugOutput::Switch) {
        t.glEnable(GL_DEBUG_OUTPUT);
    } else {
        GLDEBUGPROCARB callback = nullptr;
        static_assert(sizeof callback == sizeof mCallback);
        // GL hands the callback out as an object pointer; copying the bytes turns it into a
        // function pointer without a cast between the two kinds, and the assertion above makes
        // sure that the sizes agree.
        std::memcpy(&callback, &mCallback, sizeof callback);
        t.glDebugMessageCallbackARB(callback, mUserParam);
    }
}

GameErrors::GameErrors() {
    // An implementation may keep several error flags; glGetError answers and clears one a call.
    auto& t = gl();
    // Takes the game's errors out before the overlay makes calls of its own, so the two cannot be
    // confused later. kMax bounds the array and also ends the loop if glGetError never answers
    // GL_NO_ERROR.
    while (mCount < kMax) {
        const GLenum error = t.glGetError();
        if (error == GL_NO_ERROR) break;
        mPending[mCount++] = error;
    }
}

GameErrors::~GameErrors() {
    auto& t = gl();
    static std::atomic<bool> ownLogged{false}, lostLogged{false};
    // The overlay's own errors are cleared first. In the other order this loop would swallow the
    // errors just raised for the game, and a flag that is still set would not record a new one.
    for (int i = 0; i < kMax; ++i) {
        const GLenum own = t.glGetError();
        if (own == GL_NO_ERROR) break;
        // exchange returns the old value, so just the first such error in the process is logged,
        // even with several threads drawing.
        if (!ownLogged.exchange(true)) {
            Warn("OpenGL error 0x%04X of the overlay's frame, not left to the game", unsigned(own));
        }
    }
    for (int i = 0; i < mCount; ++i) {
        // The flag is touched only when raising failed; an error that was raised again does not
        // use up the one message.
        if (!RaiseAgain(GLenum(mPending[i])) && !lostLogged.exchange(true)) {
            Info("The game's OpenGL error 0x%04X cannot be raised again after the overlay's frame",
                 unsigned(mPending[i]));
        }
    }
}

// The count belongs to the thread, so the object has to be destroyed on the thread that made it.
// With two nested scopes it goes 1, 2, 1, 0, and active() stays true until the outer one ends.
ForgetGLObjects::ForgetGLObjects() { ++tForgetting; }
ForgetGLObjects::~ForgetGLObjects() { --tForgetting; }
bool ForgetGLObjects::active() { return tForgetting > 0; }

// Gives the game its state back if a frame is still open, which takes GL calls and so needs the
// context current; without an open frame it does nothing.
DevContext::~DevContext() { EndFrame(); }

// Points into a buffer shared by all contexts: "Unknown" until ExtractOpenGLProperties has run,
// then the renderer of the context read last.
const char* DevContext::rendererName() { return gRendererName; }

// Opens the frame on first need; further calls before EndFrame return at once. Saving twice would
// record the overlay's own state as the game's. entry.properties and entry.extensions must be
// filled by now and stay unchanged until EndFrame, as the restore takes its branches from them
// again.
void DevContext::SetRequiresRendering() {
    if (mSaved) return;
    SaveRenderState(entry.properties);
    // The program in use at this point is still the game's, so no shader of the overlay counts as
    // current.
    currentShader = nullptr;
    textureUnit = mSavedState.textureUnit;
    mSaved = true;
}

void DevContext::EndFrame() {
    if (!mSaved) return;
    RestoreRenderState(entry.properties);
    mSaved = false;
}

// Records each value before changing it. What is changed ahead of glPushAttrib has to be restored
// by hand after the pop; what is changed after it can be left to the pop where the attribute stack
// covers it.
void DevContext::SaveRenderState(const OpenGLProperties& properties) {
    auto& t = gl();
    SavedRenderState& s = mSavedState;
    // The flags that follow guard queries and calls: asking a context for something it lacks
    // raises an OpenGL error, and the value would stay at its preset.
    const bool core = properties.coreProfile;
    // What the context has: compatibility contexts below 3.0 only with the extensions.
    const bool gl30 = core || VersionNumber(properties.version) >= 3.0;
    const bool framebuffers = gl30 || entry.extensions.framebufferObjects;
    const bool srgb = gl30 || entry.extensions.srgb;
    const bool pixelBuffers = gl30 || VersionNumber(properties.version) >= 2.1 || entry.extensions.pixelBufferObjects;
    // Reads as (gl30 || extension) ? query : 0, since || binds tighter than the conditional.
    s.vertexArray = gl30 || entry.extensions.vertexArrayObjects ? GetInt(GL_VERTEX_ARRAY_BINDING) : 0;
    // Core profile: the overlay draws with a vertex array of its own, so the game's attribute 0
    // and element-array binding, which live in the game's, are neither read nor set.
    const bool attribState = !core;

    t.glGetIntegerv(GL_VIEWPORT, s.viewport);
    s.program = GetInt(GL_CURRENT_PROGRAM);
    // Without an application object both stay 0, and the empty viewport lets no triangles through.
    // Otherwise the size is scaled: a width of 1280 with a scale of 1.5 gives 1920.
    float width = 0, height = 0;
    if (const ZelApplication* application = ZelApplication::instance(); application != nullptr) {
        width = float(application->screenWidth());
        height = float(application->screenHeight());
    }
    t.glViewport(0, 0, GLsizei(width * scale), GLsizei(height * scale));

    s.depthTest = SaveCapability(GL_DEPTH_TEST, false);
    s.cullFace = SaveCapability(GL_CULL_FACE, false);
    s.scissorTest = SaveCapability(GL_SCISSOR_TEST, false);
    // The core profile has no alpha test, so even asking for it would be an error there.
    s.alphaTest = core ? false : SaveCapability(GL_ALPHA_TEST, false);
    s.blend = SaveCapability(GL_BLEND, true);
    // With this on, colours written to an sRGB framebuffer would be encoded once more and come out
    // changed.
    s.framebufferSrgb = srgb && SaveCapability(GL_FRAMEBUFFER_SRGB, false);

    // OpenGL's own initial values, kept if a query fails.
    s.blendSrcRgb = GL_ONE;
    s.blendDstRgb = GL_ZERO;
    s.blendSrcAlpha = GL_ONE;
    s.blendDstAlpha = GL_ZERO;
    t.glGetIntegerv(GL_BLEND_SRC_RGB, &s.blendSrcRgb);
    t.glGetIntegerv(GL_BLEND_DST_RGB, &s.blendDstRgb);
    t.glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.blendSrcAlpha);
    t.glGetIntegerv(GL_BLEND_DST_ALPHA, &s.blendDstAlpha);
    // glBlendFunc sets the colour and the alpha factors together, so one differing value of the
    // four is reason enough to call it. The restore makes the same comparison with the same
    // constants.
    if (s.blendSrcRgb != GL_SRC_ALPHA || s.blendDstRgb != GL_ONE_MINUS_SRC_ALPHA || s.blendSrcAlpha != GL_SRC_ALPHA ||
        s.blendDstAlpha != GL_ONE_MINUS_SRC_ALPHA)
        t.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    s.blendEquationRgb = GL_FUNC_ADD;
    s.blendEquationAlpha = GL_FUNC_ADD;
    t.glGetIntegerv(GL_BLEND_EQUATION_RGB, &s.blendEquationRgb);
    t.glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &s.blendEquationAlpha);
    if (s.blendEquationRgb != GL_FUNC_ADD || s.blendEquationAlpha != GL_FUNC_ADD) t.glBlendEquation(GL_FUNC_ADD);

    s.stencilTest = SaveCapability(GL_STENCIL_TEST, false);
    // A logic op replaces blending; sample coverage would thin the overlay out on a multisampled
    // window.
    s.logicOp = SaveCapability(GL_COLOR_LOGIC_OP, false);
    s.multisample = SaveCapability(GL_MULTISAMPLE, true);
    s.sampleAlphaToCoverage = SaveCapability(GL_SAMPLE_ALPHA_TO_COVERAGE, false);
    s.sampleAlphaToOne = SaveCapability(GL_SAMPLE_ALPHA_TO_ONE, false);
    s.sampleCoverage = SaveCapability(GL_SAMPLE_COVERAGE, false);
    GLboolean mask[4] = {GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE};
    t.glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    for (int i = 0; i < 4; ++i) s.colorWriteMask[i] = mask[i] != GL_FALSE;
    if (!(s.colorWriteMask[0] && s.colorWriteMask[1] && s.colorWriteMask[2] && s.colorWriteMask[3]))
        t.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    s.depthWriteMask = GetBool(GL_DEPTH_WRITEMASK);
    if (s.depthWriteMask) t.glDepthMask(GL_FALSE);

    // Set before glPushAttrib, so its pop would leave fill: saved in either profile.
    t.glGetIntegerv(GL_POLYGON_MODE, s.polygonMode);
    t.glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    // The last unit: with 16 units it is number 15, and with 1, or 0 from a failed query, it is
    // number 0.
    s.textureUnit = properties.maxTextureImageUnits > 1 ? properties.maxTextureImageUnits - 1 : 0;
    s.activeTexture = GL_TEXTURE0;
    t.glGetIntegerv(GL_ACTIVE_TEXTURE, &s.activeTexture);
    // Has to come before the sampler and texture bindings are read, because both queries answer
    // for the active unit.
    t.glActiveTexture(GLenum(GL_TEXTURE0 + s.textureUnit));
    // A sampler bound to the unit overrides the texture's own filters and wrapping.
    s.sampler = entry.extensions.samplerObjects ? GetInt(GL_SAMPLER_BINDING) : 0;
    if (s.sampler != 0) t.glBindSampler(GLuint(s.textureUnit), 0);
    // Only drawn with when no program is in use, but the game's is given back as it was.
    s.programPipeline = entry.extensions.separateShaderObjects ? GetInt(GL_PROGRAM_PIPELINE_BINDING) : 0;
    if (s.programPipeline != 0) t.glBindProgramPipeline(0);

    // A full attribute stack would overflow, and the pop would take the game's top entry: without
    // room, what the overlay changes under the push is kept and set back one by one.
    s.pushedAttribs = !core && GetInt(GL_ATTRIB_STACK_DEPTH) < GetInt(GL_MAX_ATTRIB_STACK_DEPTH);
    if (s.pushedAttribs) {
        t.glPushAttrib(GL_ALL_ATTRIB_BITS);
        // The uploads go through the pixel transfer; the pop gives the game's back. Mesa returns
        // early from a value that is already set.
        for (GLenum scale : kPixelScales) t.glPixelTransferf(scale, 1.0f);
        for (GLenum bias : kPixelBiases) t.glPixelTransferf(bias, 0.0f);
        t.glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
        t.glPixelZoom(1.0f, 1.0f);
    } else if (!core) {
        static std::atomic<bool> fullLogged{false};
        if (!fullLogged.exchange(true))
            Info("The game's attribute stack is full: the overlay keeps its state without it");
        // These fields are filled in this branch alone, and the restore reads them under the same
        // condition.
        for (int i = 0; i < 5; ++i) {
            s.pixelScales[i] = GetFloat(kPixelScales[i]);
            if (s.pixelScales[i] != 1.0f) t.glPixelTransferf(kPixelScales[i], 1.0f);
            s.pixelBiases[i] = GetFloat(kPixelBiases[i]);
            if (s.pixelBiases[i] != 0.0f) t.glPixelTransferf(kPixelBiases[i], 0.0f);
        }
        s.pixelMapColor = GetBool(GL_MAP_COLOR);
        if (s.pixelMapColor) t.glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
        s.pixelZoom[0] = GetFloat(GL_ZOOM_X);
        s.pixelZoom[1] = GetFloat(GL_ZOOM_Y);
        if (s.pixelZoom[0] != 1.0f || s.pixelZoom[1] != 1.0f) t.glPixelZoom(1.0f, 1.0f);
    }

    const GLint clipPlanes = GetInt(GL_MAX_CLIP_PLANES);
    const bool keepClipPlanes = !s.pushedAttribs;
    s.clipDistances = 0;
    for (GLint i = 0; i < clipPlanes; ++i) {
        // One bit for each plane: planes 0 and 3 on give 1 + 8 = 9. The bound of 32 keeps the
        // shift within the width of the mask. After a push nothing is recorded, as the pop brings
        // the enables back.
        if (keepClipPlanes && i < 32 && t.glIsEnabled(GLenum(GL_CLIP_PLANE0 + i))) s.clipDistances |= 1u << i;
        t.glDisable(GLenum(GL_CLIP_PLANE0 + i));
    }

    s.texture2D = GetInt(GL_TEXTURE_BINDING_2D);

    s.drawFramebuffer = framebuffers ? GetInt(GL_DRAW_FRAMEBUFFER_BINDING) : 0;
    s.readFramebuffer = framebuffers ? GetInt(GL_READ_FRAMEBUFFER_BINDING) : 0;
    // GL_FRAMEBUFFER binds the window for drawing and reading at once; the game may have had two
    // different ones, so both names are kept.
    if (s.drawFramebuffer != 0 || s.readFramebuffer != 0) t.glBindFramebuffer(GL_FRAMEBUFFER, 0);

    s.arrayBuffer = GetInt(GL_ARRAY_BUFFER_BINDING);
    s.elementArrayBuffer = attribState ? GetInt(GL_ELEMENT_ARRAY_BUFFER_BINDING) : 0;

    s.attribEnabled = s.attribSize = s.attribStride = s.attribType = s.attribDivisor = s.attribBuffer = 0;
    s.attribNormalized = s.attribInteger = false;
    s.attribPointer = nullptr;
    if (attribState) {
        s.attribEnabled = GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_ENABLED);
        s.attribSize = GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_SIZE);
        s.attribStride = GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_STRIDE);
        s.attribType = GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_TYPE);
        s.attribNormalized = GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_NORMALIZED) != 0;
        s.attribBuffer = GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING);
        // The integer query exists from OpenGL 3.0 on. The answer matters because the restore has
        // to set such an attribute with glVertexAttribIPointer, or the shader would get converted
        // floats.
        s.attribInteger = gl30 && GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_INTEGER) != 0;
        if (entry.extensions.vertexAttribDivisor) {
            s.attribDivisor = GetAttrib0(GL_VERTEX_ATTRIB_ARRAY_DIVISOR);
            // With a divisor other than 0 the attribute would advance by instance and not by
            // vertex.
            t.glVertexAttribDivisorARB(0, 0);
        }
        t.glGetVertexAttribPointerv(0, GL_VERTEX_ATTRIB_ARRAY_POINTER, &s.attribPointer);
    }

    s.pixelUnpackBuffer = pixelBuffers ? GetInt(GL_PIXEL_UNPACK_BUFFER_BINDING) : 0;
    // While a buffer is bound here, the pointer given to a texture upload is taken as an offset
    // into it, not as an address in memory.
    if (s.pixelUnpackBuffer != 0) t.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    // 4 and the zeros below are OpenGL's initial values: rows padded to four bytes, nothing
    // skipped or swapped. The restore compares with these same numbers.
    s.unpackAlignment = SaveUnpack(GL_UNPACK_ALIGNMENT, 4);
    s.unpackImageHeight = SaveUnpack(GL_UNPACK_IMAGE_HEIGHT, 0);
    s.unpackLsbFirst = SaveUnpack(GL_UNPACK_LSB_FIRST, 0) != 0;
    s.unpackRowLength = SaveUnpack(GL_UNPACK_ROW_LENGTH, 0);
    s.unpackSkipImages = SaveUnpack(GL_UNPACK_SKIP_IMAGES, 0);
    s.unpackSkipPixels = SaveUnpack(GL_UNPACK_SKIP_PIXELS, 0);
    s.unpackSkipRows = SaveUnpack(GL_UNPACK_SKIP_ROWS, 0);
    s.unpackSwapBytes = SaveUnpack(GL_UNPACK_SWAP_BYTES, 0) != 0;
    // No client storage outside macOS.
    s.unpackClientStorage = false;

    // Core profile: the overlay draws with a vertex array of its own, never the game's (whose
    // attribute 0 it would change) nor none (where drawing is an invalid operation).
    if (core) {
        // Made on first use and kept in the entry for later frames. Binding it comes last, after
        // the game's vertex array has been read.
        if (entry.vertexArray == 0) t.glGenVertexArrays(1, &entry.vertexArray);
        t.glBindVertexArray(entry.vertexArray);
    }
}

// Undoes SaveRenderState in the same context. The order matters: the attribute stack is popped
// first, then the values changed before the push are set one by one, because the pop brings those
// back as the overlay had set them.
void DevContext::RestoreRenderState(const OpenGLProperties& properties) {
    auto& t = gl();
    const SavedRenderState& s = mSavedState;
    const bool core = properties.coreProfile;
    const bool attribState = !core;
    if (core) t.glBindVertexArray(GLuint(s.vertexArray));

    t.glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
    t.glUseProgram(GLuint(s.program));

    if (attribState) {
        // Attribute 0 reads its own buffer, which need not be the one bound to GL_ARRAY_BUFFER.
        // In a vertex array of the game's, an attribute whose buffer was deleted keeps an offset
        // that no call can set again without a buffer: it gets none.
        const void* pointer = s.attribBuffer == 0 && s.vertexArray != 0 ? nullptr : s.attribPointer;
        // The pointer call ties the attribute to the buffer bound to GL_ARRAY_BUFFER at that
        // moment, so the attribute's buffer is bound for it first, and the game's own binding
        // follows after this block.
        t.glBindBuffer(GL_ARRAY_BUFFER, GLuint(s.attribBuffer));
        if (s.attribInteger) t.glVertexAttribIPointer(0, s.attribSize, GLenum(s.attribType), s.attribStride, pointer);
        else
            t.glVertexAttribPointer(0, s.attribSize, GLenum(s.attribType), s.attribNormalized ? GL_TRUE : GL_FALSE,
                                    s.attribStride, pointer);
        if (entry.extensions.vertexAttribDivisor) t.glVertexAttribDivisorARB(0, GLuint(s.attribDivisor));
        if (s.attribEnabled == 0) t.glDisableVertexAttribArray(0);
        t.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, GLuint(s.elementArrayBuffer));
    }
    t.glBindBuffer(GL_ARRAY_BUFFER, GLuint(s.arrayBuffer));

    if (s.pixelUnpackBuffer != 0) t.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(s.pixelUnpackBuffer));

    // Each condition is the reverse of the save's: a value equal to the overlay's was never
    // changed and needs no call.
    if (s.unpackAlignment != 4) t.glPixelStorei(GL_UNPACK_ALIGNMENT, s.unpackAlignment);
    if (s.unpackImageHeight != 0) t.glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, s.unpackImageHeight);
    if (s.unpackRowLength != 0) t.glPixelStorei(GL_UNPACK_ROW_LENGTH, s.unpackRowLength);
    if (s.unpackSkipImages != 0) t.glPixelStorei(GL_UNPACK_SKIP_IMAGES, s.unpackSkipImages);
    if (s.unpackSkipPixels != 0) t.glPixelStorei(GL_UNPACK_SKIP_PIXELS, s.unpackSkipPixels);
    if (s.unpackSkipRows != 0) t.glPixelStorei(GL_UNPACK_SKIP_ROWS, s.unpackSkipRows);
    if (s.unpackLsbFirst) t.glPixelStorei(GL_UNPACK_LSB_FIRST, GL_TRUE);
    if (s.unpackSwapBytes) t.glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_TRUE);

    // Binds on the active unit, so the overlay's unit must still be the active one; the game's
    // unit comes back further down.
    t.glBindTexture(GL_TEXTURE_2D, GLuint(s.texture2D));

    if (s.pushedAttribs) {
        t.glPopAttrib();
        // The pop brings back the viewport the save had set before its push.
        t.glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
    } else if (!core) {
        for (int i = 0; i < 5; ++i) {
            if (s.pixelScales[i] != 1.0f) t.glPixelTransferf(kPixelScales[i], s.pixelScales[i]);
            if (s.pixelBiases[i] != 0.0f) t.glPixelTransferf(kPixelBiases[i], s.pixelBiases[i]);
        }
        if (s.pixelMapColor) t.glPixelTransferi(GL_MAP_COLOR, GL_TRUE);
        if (s.pixelZoom[0] != 1.0f || s.pixelZoom[1] != 1.0f) t.glPixelZoom(s.pixelZoom[0], s.pixelZoom[1]);
    }
    if (s.sampler != 0) t.glBindSampler(GLuint(s.textureUnit), GLuint(s.sampler));
    if (s.programPipeline != 0) t.glBindProgramPipeline(GLuint(s.programPipeline));
    // Has to follow the pop, which makes the unit active at the time of the push, the overlay's,
    // active again.
    t.glActiveTexture(GLenum(s.activeTexture));

    // From here on come the values set before the push. Moved above the pop, they would be
    // overwritten with the overlay's.
    if (s.depthWriteMask) t.glDepthMask(GL_TRUE);
    if (!(s.colorWriteMask[0] && s.colorWriteMask[1] && s.colorWriteMask[2] && s.colorWriteMask[3]))
        t.glColorMask(s.colorWriteMask[0], s.colorWriteMask[1], s.colorWriteMask[2], s.colorWriteMask[3]);

    if (s.stencilTest) t.glEnable(GL_STENCIL_TEST);
    if (s.logicOp) t.glEnable(GL_COLOR_LOGIC_OP);
    if (!s.multisample) t.glDisable(GL_MULTISAMPLE);
    if (s.sampleAlphaToCoverage) t.glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    if (s.sampleAlphaToOne) t.glEnable(GL_SAMPLE_ALPHA_TO_ONE);
    if (s.sampleCoverage) t.glEnable(GL_SAMPLE_COVERAGE);

    // Set separately because the game may blend colour and alpha by different factors.
    if (s.blendSrcRgb != GL_SRC_ALPHA || s.blendDstRgb != GL_ONE_MINUS_SRC_ALPHA || s.blendSrcAlpha != GL_SRC_ALPHA ||
        s.blendDstAlpha != GL_ONE_MINUS_SRC_ALPHA)
        t.glBlendFuncSeparate(GLenum(s.blendSrcRgb), GLenum(s.blendDstRgb), GLenum(s.blendSrcAlpha),
                              GLenum(s.blendDstAlpha));
    if (s.blendEquationRgb != GL_FUNC_ADD || s.blendEquationAlpha != GL_FUNC_ADD)
        t.glBlendEquationSeparate(GLenum(s.blendEquationRgb), GLenum(s.blendEquationAlpha));

    if (s.framebufferSrgb) t.glEnable(GL_FRAMEBUFFER_SRGB);
    if (!s.blend) t.glDisable(GL_BLEND);
    if (s.alphaTest) t.glEnable(GL_ALPHA_TEST);
    if (s.scissorTest) t.glEnable(GL_SCISSOR_TEST);
    if (s.cullFace) t.glEnable(GL_CULL_FACE);
    if (s.depthTest) t.glEnable(GL_DEPTH_TEST);

    // The game's framebuffers, which the save replaced with the window's.
    if (s.drawFramebuffer != 0 || s.readFramebuffer != 0) {
        t.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(s.drawFramebuffer));
        t.glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(s.readFramebuffer));
    }
    if (s.polygonMode[0] != GL_FILL) t.glPolygonMode(GL_FRONT_AND_BACK, GLenum(s.polygonMode[0]));
    // Compatibility profile: glPopAttrib puts the clip planes back when it was pushed.
    if (!s.pushedAttribs) {
        for (int i = 0; i < 32; ++i) {
            if ((s.clipDistances & (1u << i)) != 0) t.glEnable(GLenum(GL_CLIP_PLANE0 + i));
        }
    }
}

// Fills in what the save and restore later branch on, so it has to run with the new context
// current and before the first frame is drawn in it.
void ExtractOpenGLProperties(OpenGLProperties& properties, void* context) {
    auto& t = gl();
    // Shared by all contexts, so a missing glGetStringi is reported once and not for each context.
    static bool checked = false;
    if (!checked) {
        checked = true;
        if (!t.glGetStringi)
            ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                                     "Missing OpenGL function: glGetStringi");
    }
    properties.maxVertexAttribs = GetInt(GL_MAX_VERTEX_ATTRIBS);
    properties.maxTextureImageUnits = GetInt(GL_MAX_TEXTURE_IMAGE_UNITS);
    properties.thirdLimit = GetInt(GL_MAX_VERTEX_ATTRIBS);
    const char* vendor = Text(t.glGetString(GL_VENDOR));
    const char* renderer = Text(t.glGetString(GL_RENDERER));
    const char* version = Text(t.glGetString(GL_VERSION));
    const char* glsl = Text(t.glGetString(GL_SHADING_LANGUAGE_VERSION));
    // The OpenGL version comes first, so VersionNumber, applied to this text by the save, finds it
    // and not the shading language's: "4.6/4.60" gives 4.6. snprintf cuts a longer text to the
    // array's size.
    std::snprintf(properties.version, sizeof properties.version, "%s/%s", version, glsl);
    Quarn::StdC::Strlcpy(gRendererName, renderer, sizeof gRendererName);

    Info("New ctxt %p on thread 0x%08x", context, unsigned(::gettid()));
    Info("OpenGL info:\nVendor: %s\nRenderer: %s\nVersion: %s\nGLSL Version: %s", vendor, renderer, version, glsl);

    const double number = VersionNumber(version);
    // OpenGL ES has none of the compatibility profile's calls; desktop GL's profile mask decides.
    if (std::strncmp(version, "OpenGL ES", 9) == 0) properties.coreProfile = number >= 3.2;
    else properties.coreProfile = Vel::Platform::Glx::isCoreProfile(number);
    Info("UseCoreImpl = %d", properties.coreProfile ? 1 : 0);
}

// Collects the optional features the save and restore ask about. The profile must have been
// determined first, since it decides how the names are listed.
ContextExtensions ExtractOpenGLExtensions(bool coreProfile) {
    auto& t = gl();
    ContextExtensions found;
    if (coreProfile) {
        // These became part of OpenGL by version 3.0, and core profiles start at 3.2, so they are
        // set without looking for their names.
        found.bgra = found.nonPowerOfTwo = found.srgb = true;
        found.framebufferObjects = found.pixelBufferObjects = found.vertexArrayObjects = true;
        const GLint count = GetInt(GL_NUM_EXTENSIONS);
        for (GLint i = 0; i < count; ++i) {
            const char* name = Text(t.glGetStringi(GL_EXTENSIONS, GLuint(i)));
            if (std::strstr(name, "GL_APPLE_object_purgeable") != nullptr) found.purgeable = true;
            if (std::strstr(name, "GL_ARB_instanced_arrays") != nullptr) found.vertexAttribDivisor = true;
            if (std::strcmp(name, "GL_ARB_sampler_objects") == 0) found.samplerObjects = true;
            if (std::strcmp(name, "GL_ARB_separate_shader_objects") == 0) found.separateShaderObjects = true;
        }
    } else if (const GLubyte* text = t.glGetString(GL_EXTENSIONS); text != nullptr) {
        const char* all = reinterpret_cast<const char*>(text);
        found.bgra = std::strstr(all, "GL_EXT_bgra") != nullptr;
        found.nonPowerOfTwo = std::strstr(all, "GL_ARB_texture_non_power_of_two") != nullptr;
        found.purgeable = std::strstr(all, "GL_APPLE_object_purgeable") != nullptr;
        found.srgb = std::strstr(all, "GL_EXT_framebuffer_sRGB") != nullptr;
        found.vertexAttribDivisor = std::strstr(all, "GL_ARB_instanced_arrays") != nullptr;
        found.samplerObjects = std::strstr(all, "GL_ARB_sampler_objects") != nullptr;
        found.separateShaderObjects = std::strstr(all, "GL_ARB_separate_shader_objects") != nullptr;
        // Below OpenGL 3.0 this and the next two decide whether the save may ask for the matching
        // bindings; from 3.0 on the version is enough.
        found.framebufferObjects = std::strstr(all, "GL_ARB_framebuffer_object") != nullptr;
        found.pixelBufferObjects = std::strstr(all, "GL_ARB_pixel_buffer_object") != nullptr;
        found.vertexArrayObjects = std::strstr(all, "GL_ARB_vertex_array_object") != nullptr;
    }
    // The log covers some of the flags: framebuffer, pixel-buffer, vertex-array, sampler and
    // separate-shader support are found but get no entry.
    Info("Supported extensions:\n");
    if (found.bgra) Info(" - BRGA");
    if (found.purgeable) Info(" - Purgeable");
    if (found.nonPowerOfTwo) Info(" - NPOT");
    if (found.srgb) Info(" - sRGB");
    if (found.vertexAttribDivisor) Info(" - VertexArrayDivisor");
    return found;
}

}  // namespace OGLHook
