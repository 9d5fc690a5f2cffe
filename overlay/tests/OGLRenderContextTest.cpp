#include <logger/ZelLogger.h>
#include <opengl/OGLHook.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>
#include <vel/platform/glx/GlFunctions.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

namespace Glx = Vel::Platform::Glx;

// A context made of answers: the table's entries replaced by these fakes.
struct FakeContext {
    std::map<GLenum, std::string> strings;
    std::map<GLenum, GLint> integers;
    std::vector<std::string> extensions;
    std::vector<GLenum> activeTextures;
    // The error flags, the oldest first, as an implementation keeping several would.
    std::deque<GLenum> errors;
    // The debug output's switch and ARB callback, and the calls that changed them.
    bool debugOutput = false;
    void* callback = nullptr;
    void* userParam = nullptr;
    std::vector<std::string> debugCalls;
};
FakeContext* gFake = nullptr;

const GLubyte* FakeGetString(GLenum name) {
    auto found = gFake->strings.find(name);
    return found == gFake->strings.end() ? nullptr : reinterpret_cast<const GLubyte*>(found->second.c_str());
}
const GLubyte* FakeGetStringi(GLenum, GLuint index) {
    return reinterpret_cast<const GLubyte*>(gFake->extensions.at(index).c_str());
}
void FakeGetIntegerv(GLenum name, GLint* value) {
    if (name == GL_NUM_EXTENSIONS) {
        *value = GLint(gFake->extensions.size());
        return;
    }
    if (auto found = gFake->integers.find(name); found != gFake->integers.end()) *value = found->second;
}
void FakeActiveTexture(GLenum unit) { gFake->activeTextures.push_back(unit); }
GLenum FakeGetError() {
    if (gFake->errors.empty()) return GL_NO_ERROR;
    const GLenum error = gFake->errors.front();
    gFake->errors.pop_front();
    return error;
}
// What GL answers to the calls that raise an error: invalid enum, value, operation.
void FakeEnable(GLenum cap) {
    if (cap == GL_NONE) gFake->errors.push_back(GL_INVALID_ENUM);
    if (cap == GL_DEBUG_OUTPUT) gFake->debugOutput = true, gFake->debugCalls.push_back("enable");
}
void FakeDisable(GLenum cap) {
    if (cap == GL_DEBUG_OUTPUT) gFake->debugOutput = false, gFake->debugCalls.push_back("disable");
}
GLboolean FakeIsEnabled(GLenum cap) { return cap == GL_DEBUG_OUTPUT && gFake->debugOutput ? GL_TRUE : GL_FALSE; }
void FakeGetPointerv(GLenum name, void** value) {
    if (name == GL_DEBUG_CALLBACK_FUNCTION_ARB) *value = gFake->callback;
    if (name == GL_DEBUG_CALLBACK_USER_PARAM_ARB) *value = gFake->userParam;
}
void FakeDebugMessageCallbackARB(GLDEBUGPROCARB callback, const void* user) {
    std::memcpy(&gFake->callback, &callback, sizeof callback);
    gFake->userParam = const_cast<void*>(user);
    gFake->debugCalls.push_back("callback");
}
void GLAPIENTRY GamesCallback(GLenum, GLenum, GLuint, GLenum, GLsizei, const GLchar*, const void*) {}
void FakeGetVertexAttribiv(GLuint index, GLenum, GLint*) {
    if (index >= 16) gFake->errors.push_back(GL_INVALID_VALUE);
}
void FakeGetQueryObjectuiv(GLuint id, GLenum, GLuint*) {
    if (id == 0) gFake->errors.push_back(GL_INVALID_OPERATION);
}

std::string ExecutableName() {
    const std::string self = Quarn::Test::SelfPath();
    return self.substr(self.rfind('/') + 1);
}

class OGLRenderContext : public ::testing::Test {
protected:
    void SetUp() override {
        mSaved = Glx::gl();
        Glx::clear();
        Glx::gl().glGetString.fn = FakeGetString;
        Glx::gl().glGetStringi.fn = FakeGetStringi;
        Glx::gl().glGetIntegerv.fn = FakeGetIntegerv;
        Glx::gl().glActiveTexture.fn = FakeActiveTexture;
        Glx::gl().glGetError.fn = FakeGetError;
        Glx::gl().glEnable.fn = FakeEnable;
        Glx::gl().glGetVertexAttribiv.fn = FakeGetVertexAttribiv;
        Glx::gl().glGetQueryObjectuiv.fn = FakeGetQueryObjectuiv;
        Glx::gl().glDisable.fn = FakeDisable;
        Glx::gl().glIsEnabled.fn = FakeIsEnabled;
        Glx::gl().glGetPointerv.fn = FakeGetPointerv;
        Glx::gl().glDebugMessageCallbackARB.fn = FakeDebugMessageCallbackARB;
        gFake = &mFake;
        auto* logger = new ZelLogger("Zel");
        logger->enableLogging(true);
        ZelLogger::setInstance(logger);
        logger->startAsyncMode();
    }
    void TearDown() override {
        ZelLogger::setInstance(nullptr);
        gFake = nullptr;
        Glx::gl() = mSaved;
    }
    std::string log() {
        ZelLogger::setInstance(nullptr);
        return Quarn::Test::ReadFile(
                mDir / ("data/Ambrel/Logs/Zel_Log." + ExecutableName() + "_" + std::to_string(::getpid()) + ".txt"));
    }

    Glx::GlTable mSaved;
    FakeContext mFake;
    Quarn::Test::TempDir mDir{"zel-ogl"};
    Quarn::Test::ScopedEnv mHome{"HOME", mDir.path()};
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mDir / "data"};
};

// The game's pending errors are what it reads after the overlay's part of a frame, in their
// order, whatever errors the overlay's calls raised meanwhile; one that no call raises without
// changing state is said once in the log.
TEST_F(OGLRenderContext, TheGameReadsItsOwnErrorsAfterTheFrame) {
    struct Case {
        const char* name;
        std::deque<GLenum> game;
        std::deque<GLenum> overlay;
        std::deque<GLenum> after;
    };
    const Case cases[] = {
            {"none", {}, {}, {}},
            {"the overlay's only", {}, {GL_INVALID_OPERATION, GL_INVALID_VALUE}, {}},
            {"enum", {GL_INVALID_ENUM}, {GL_INVALID_OPERATION}, {GL_INVALID_ENUM}},
            {"value", {GL_INVALID_VALUE}, {}, {GL_INVALID_VALUE}},
            {"operation", {GL_INVALID_OPERATION}, {GL_INVALID_ENUM}, {GL_INVALID_OPERATION}},
            {"three flags",
             {GL_INVALID_OPERATION, GL_INVALID_ENUM, GL_INVALID_VALUE},
             {GL_INVALID_VALUE},
             {GL_INVALID_OPERATION, GL_INVALID_ENUM, GL_INVALID_VALUE}},
            {"out of memory", {GL_OUT_OF_MEMORY, GL_INVALID_VALUE}, {}, {GL_INVALID_VALUE}},
            {"a framebuffer's", {GL_INVALID_FRAMEBUFFER_OPERATION}, {GL_INVALID_ENUM}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mFake.errors = c.game;
        {
            const OGLHook::GameErrors errors;
            EXPECT_EQ(errors.any(), !c.game.empty());
            EXPECT_TRUE(mFake.errors.empty());
            mFake.errors = c.overlay;
        }
        EXPECT_EQ(mFake.errors, c.after);
    }
    const std::string text = log();
    EXPECT_NE(text.find("The game's OpenGL error 0x0505 cannot be raised again after the overlay's frame"),
              std::string::npos)
            << text;
    EXPECT_NE(text.find("OpenGL error 0x0502 of the overlay's frame, not left to the game"), std::string::npos) << text;
}

// A context's debug output is kept from the overlay by the switch of KHR_debug (or GL 4.3), by a
// callback of the overlay's with ARB_debug_output alone, or not at all; the game's switch, callback
// and user parameter are as it set them afterwards, and a switch the game left off is not touched.
TEST_F(OGLRenderContext, TheGamesDebugOutputIsMutedAndSetBackAsItWas) {
    using OGLHook::DebugOutput;
    struct Case {
        const char* version;
        GLint mask;
        // From 3.0 by glGetStringi, else the one string.
        std::vector<std::string> extensions;
        const char* extensionText;
        DebugOutput kind;
    };
    const Case cases[] = {
            {"4.5 (Compatibility Profile) Mesa 22.3.6",
             GL_CONTEXT_COMPATIBILITY_PROFILE_BIT,
             {},
             "",
             DebugOutput::Switch},
            {"4.3.0 NVIDIA", GL_CONTEXT_CORE_PROFILE_BIT, {}, "", DebugOutput::Switch},
            {"3.3 (Core Profile) Mesa",
             GL_CONTEXT_CORE_PROFILE_BIT,
             {"GL_ARB_debug_output", "GL_KHR_debug"},
             "",
             DebugOutput::Switch},
            {"3.3 (Core Profile) Mesa",
             GL_CONTEXT_CORE_PROFILE_BIT,
             {"GL_ARB_debug_output"},
             "",
             DebugOutput::Callback},
            {"3.3 (Core Profile) Mesa", GL_CONTEXT_CORE_PROFILE_BIT, {"GL_EXT_bgra"}, "", DebugOutput::Missing},
            {"3.1 Mesa", 0, {"GL_ARB_debug_output"}, "GL_KHR_debug", DebugOutput::Callback},
            {"2.1 Mesa", 0, {}, "GL_EXT_bgra GL_KHR_debug GL_ARB_debug_output", DebugOutput::Switch},
            {"2.1 Mesa", 0, {}, "GL_ARB_debug_output", DebugOutput::Callback},
            {"2.1 Mesa", 0, {}, "GL_KHR_debug_other GL_ARB_debug_outputs", DebugOutput::Missing},
            {"OpenGL ES 3.2 Mesa", 0, {}, "GL_KHR_debug", DebugOutput::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.extensionText);
        mFake.strings = {{GL_VERSION, c.version}, {GL_EXTENSIONS, c.extensionText}};
        mFake.integers = {{GL_CONTEXT_PROFILE_MASK, c.mask}};
        mFake.extensions = c.extensions;
        EXPECT_EQ(OGLHook::ReadDebugOutput(), c.kind);
    }

    const GLDEBUGPROCARB games = GamesCallback;
    int user = 0;
    struct Muting {
        DebugOutput kind;
        bool on;
        bool callback;
        std::vector<std::string> calls;
    };
    const Muting mutings[] = {
            {DebugOutput::Switch, true, true, {"disable", "enable"}},
            {DebugOutput::Switch, false, true, {}},
            {DebugOutput::Callback, true, true, {"callback", "callback"}},
            {DebugOutput::Callback, true, false, {"callback", "callback"}},
            {DebugOutput::Missing, true, true, {}},
    };
    for (const Muting& m : mutings) {
        SCOPED_TRACE(int(m.kind) * 10 + (m.on ? 2 : 0) + (m.callback ? 1 : 0));
        mFake.debugOutput = m.on;
        mFake.callback = nullptr;
        mFake.userParam = m.callback ? &user : nullptr;
        if (m.callback) std::memcpy(&mFake.callback, &games, sizeof games);
        const void* const callback = mFake.callback;
        mFake.debugCalls.clear();
        {
            const OGLHook::MutedDebugOutput muted(m.kind);
            // Nothing of the game's sees a message meanwhile.
            if (m.kind == DebugOutput::Switch) {
                EXPECT_FALSE(mFake.debugOutput);
            }
            if (m.kind == DebugOutput::Callback) {
                EXPECT_NE(mFake.callback, nullptr);
                EXPECT_NE(mFake.callback, callback);
                EXPECT_EQ(mFake.userParam, nullptr);
            }
        }
        EXPECT_EQ(mFake.debugCalls, m.calls);
        EXPECT_EQ(mFake.debugOutput, m.on);
        EXPECT_EQ(mFake.callback, callback);
        EXPECT_EQ(mFake.userParam, m.callback ? &user : nullptr);
    }
}

// The profile: the version's number from its first digit, then at 3.2 and above the profile
// mask (OpenGL ES has no compatibility profile).
TEST_F(OGLRenderContext, PropertiesFromTheVersionTextAndTheProfileMask) {
    struct Case {
        const char* version;
        GLint mask;
        bool core;
    };
    const Case cases[] = {
            {"4.1 Metal - 76.3", GL_CONTEXT_CORE_PROFILE_BIT, true},
            {"4.5 (Compatibility Profile) Mesa 22.3.6", GL_CONTEXT_COMPATIBILITY_PROFILE_BIT, false},
            {"4.5 (Core Profile) Mesa 22.3.6", GL_CONTEXT_CORE_PROFILE_BIT, true},
            {"2.1 Mesa 22.3.6", GL_CONTEXT_CORE_PROFILE_BIT, false},
            {"3.1 Mesa 22.3.6", GL_CONTEXT_CORE_PROFILE_BIT, false},
            {"3.2.0 NVIDIA", GL_CONTEXT_CORE_PROFILE_BIT, true},
            {"OpenGL ES 3.2 Mesa 22.3.6", 0, true},
            {"OpenGL ES 3.1 Mesa 22.3.6", 0, false},
            {"Version 4.6 build 7", GL_CONTEXT_CORE_PROFILE_BIT, true},
            {"Version 4 build", GL_CONTEXT_CORE_PROFILE_BIT, false},
            {"no number", GL_CONTEXT_CORE_PROFILE_BIT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        mFake.strings = {{GL_VERSION, c.version}, {GL_SHADING_LANGUAGE_VERSION, "1.20"}};
        mFake.integers = {
                {GL_CONTEXT_PROFILE_MASK, c.mask}, {GL_MAX_VERTEX_ATTRIBS, 16}, {GL_MAX_TEXTURE_IMAGE_UNITS, 32}};
        OGLHook::OpenGLProperties properties;
        OGLHook::ExtractOpenGLProperties(properties, nullptr);
        EXPECT_EQ(properties.coreProfile, c.core);
        EXPECT_EQ(std::string(properties.version), std::string(c.version) + "/1.20");
        EXPECT_EQ(properties.maxVertexAttribs, 16);
        EXPECT_EQ(properties.maxTextureImageUnits, 32);
        EXPECT_EQ(properties.thirdLimit, 16);
    }
    // A missing string reads as empty and the text stays terminated within its 128 bytes.
    mFake.strings = {{GL_VERSION, std::string(200, '9')}};
    OGLHook::OpenGLProperties properties;
    OGLHook::ExtractOpenGLProperties(properties, nullptr);
    EXPECT_EQ(std::string(properties.version), std::string(127, '9'));
    EXPECT_FALSE(properties.coreProfile);
}

TEST_F(OGLRenderContext, PropertiesAndExtensionsAreLogged) {
    mFake.strings = {{GL_VENDOR, "Mesa"},
                     {GL_RENDERER, "llvmpipe"},
                     {GL_VERSION, "2.1 Mesa"},
                     {GL_SHADING_LANGUAGE_VERSION, "1.20"},
                     {GL_EXTENSIONS, "GL_ARB_multitexture GL_EXT_bgra GL_EXT_framebuffer_sRGB"}};
    OGLHook::OpenGLProperties properties;
    OGLHook::ExtractOpenGLProperties(properties, reinterpret_cast<void*>(0x1234));
    const OGLHook::ContextExtensions compat = OGLHook::ExtractOpenGLExtensions(false);
    EXPECT_TRUE(compat.bgra);
    EXPECT_TRUE(compat.srgb);
    EXPECT_FALSE(compat.nonPowerOfTwo || compat.purgeable || compat.vertexAttribDivisor);
    EXPECT_STREQ(OGLHook::DevContext::rendererName(), "llvmpipe");

    // Core: three flags without a query, the others from the numbered names.
    mFake.extensions = {"GL_ARB_debug_output", "GL_ARB_instanced_arrays"};
    const OGLHook::ContextExtensions core = OGLHook::ExtractOpenGLExtensions(true);
    EXPECT_TRUE(core.bgra && core.nonPowerOfTwo && core.srgb && core.vertexAttribDivisor);
    EXPECT_FALSE(core.purgeable);
    // No extension string: nothing.
    mFake.strings.erase(GL_EXTENSIONS);
    const OGLHook::ContextExtensions none = OGLHook::ExtractOpenGLExtensions(false);
    EXPECT_FALSE(none.bgra || none.nonPowerOfTwo || none.purgeable || none.srgb || none.vertexAttribDivisor);

    const std::string text = log();
    for (const char* line : {"New ctxt 1234 on thread 0x",
                             "OpenGL info:\nVendor: Mesa\nRenderer: llvmpipe\nVersion: 2.1 Mesa\nGLSL Version: 1.20",
                             "UseCoreImpl = 0", "Supported extensions:\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // One line for each flag that is set, in their order: two for the compatibility context,
    // four for the core one.
    ASSERT_NE(text.find("Supported extensions:"), std::string::npos);
    const std::string lines = text.substr(text.find("Supported extensions:"));
    std::vector<std::string> flags;
    for (size_t at = lines.find(" - "); at != std::string::npos; at = lines.find(" - ", at + 3))
        flags.push_back(lines.substr(at, lines.find('\n', at) - at));
    EXPECT_EQ(flags, (std::vector<std::string>{" - BRGA", " - sRGB", " - BRGA", " - NPOT", " - sRGB",
                                               " - VertexArrayDivisor"}));
}

// The overlay draws on the last texture unit, unit 0 when the context reports none.
TEST_F(OGLRenderContext, TextureUnitIsTheLast) {
    for (const auto& [units, unit] : {std::pair{16, 15}, std::pair{1, 0}, std::pair{0, 0}}) {
        SCOPED_TRACE(units);
        mFake.activeTextures.clear();
        OGLHook::DevContext device;
        device.entry.properties.maxTextureImageUnits = units;
        device.SetRequiresRendering();
        device.SetRequiresRendering();
        EXPECT_TRUE(device.isSaved());
        EXPECT_EQ(device.textureUnit, unit);
        device.EndFrame();
        EXPECT_FALSE(device.isSaved());
        // Selected at the save, the game's unit selected back at the restore.
        EXPECT_EQ(mFake.activeTextures, (std::vector<GLenum>{GLenum(GL_TEXTURE0 + unit), GL_TEXTURE0}));
    }
}

// The game's state, set as a game leaves it, reads back equal after overlay frames that draw the
// background layer and a window through their surfaces (the window's colour seen in the overlay's
// framebuffer), in each kind of context a game makes; a frame that draws nothing calls no GL.
TEST(OGLRenderContextXvfb, GameStateRoundTripUnderXvfb) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    struct Case {
        const char* mode;
        bool forced21;
        const char* head;
    };
    const Case cases[] = {
            {"compat", true, "version=2.1 core=0"}, {"compat", false, " core=0"}, {"core", false, " core=1"},
            {"corevao", false, " core=1"},          {"egl", false, " core=0"},
    };
    // Xvfb resets when its last client leaves; one connection held keeps it up between programs.
    Display* held = XOpenDisplay(nullptr);
    ASSERT_NE(held, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.forced21 ? " 2.1" : ""));
        Quarn::Test::TempDir dir("zel-gl-state");
        std::vector<std::string> command{"env", "XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path(), "LP_NUM_THREADS=0",
                                         Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"};
        if (c.forced21)
            command.insert(command.end(), {"MESA_GL_VERSION_OVERRIDE=2.1", "MESA_GLSL_VERSION_OVERRIDE=120"});
        command.insert(command.end(), {ZEL_GL_STATE, c.mode});
        const auto run = Quarn::Test::RunCommand(command);
        ASSERT_TRUE(run.ok()) << run.status << "\n" << run.out << run.err;
        // Mesa answers a 3.3 core request with its highest core version.
        const std::string head = run.out.substr(0, run.out.find('\n'));
        EXPECT_NE(head.find(c.head), std::string::npos) << head;
        EXPECT_EQ(run.out.substr(head.size()), "\ncalls=0\ndrawn=2\nerror=0x0\n");
    }
    XCloseDisplay(held);
}

// A game leaving a state set that the overlay's drawing reads: the window's colour in its
// rectangle and the darkened background are those of a frame with GL's initial state, and the
// game's state is set again after the frame. With the game's attribute stack full the overlay
// pushes nothing, and the states only the stack kept are set back all the same.
TEST(OGLRenderContextXvfb, OverlayPixelsWhateverStateTheGameLeaves) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Display* held = XOpenDisplay(nullptr);
    ASSERT_NE(held, nullptr);
    const std::map<std::string, std::vector<std::string>> expected = {
            {"compat",
             {"logicOp", "pixelTransfer", "pixelMapColor", "pixelZoom", "colorMask", "stencilTest", "depthTest",
              "framebufferSrgb", "multisample", "clipPlane", "programPipeline", "sampler", "fullAttribStack"}},
            {"core",
             {"logicOp", "colorMask", "stencilTest", "depthTest", "framebufferSrgb", "multisample", "programPipeline",
              "sampler"}},
    };
    for (const auto& [mode, states] : expected) {
        SCOPED_TRACE(mode);
        Quarn::Test::TempDir dir("zel-gl-pixels");
        const auto run = Quarn::Test::RunCommand(
                {"env", "XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path(), "LP_NUM_THREADS=0",
                 Quarn::Test::lenientAsanOptions() + ":detect_leaks=0", ZEL_GL_STATE, "pixels", mode});
        ASSERT_TRUE(run.ok()) << run.status << "\n" << run.out << run.err;
        std::map<std::string, std::string> drawn;
        for (const std::string& line : Quarn::Test::Lines(run.out)) {
            const size_t space = line.find(' ');
            if (space != std::string::npos) drawn[line.substr(0, space)] = line.substr(space + 1);
        }
        ASSERT_EQ(drawn["clean"], "window=F08010 background=151515 kept=1") << run.out;
        for (const std::string& state : states) EXPECT_EQ(drawn[state], drawn["clean"]) << state;
        EXPECT_EQ(drawn.size(), states.size() + 1) << run.out;
        EXPECT_NE(run.out.find("\nerror=0x0\n"), std::string::npos) << run.out;
    }
    XCloseDisplay(held);
}

}  // namespace
