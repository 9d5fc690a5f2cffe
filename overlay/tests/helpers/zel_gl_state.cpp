// The game's GL state around one overlay frame, in a context of the kind the argument names:
//   zel_gl_state compat | core | corevao | egl
// (the test forces GL 2.1 through Mesa's overrides for a second compatibility context). The game
// sets its state, a frame draws nothing, two frames draw the background layer and a window
// through their surfaces and the overlay's shaders; every value is read back. Prints
// "calls=<calls of the empty frame>", "drawn=<frames whose window reached the framebuffer>", one
// "<name> <before> <after>" line per value that changed, and "error=<glGetError>", after a line
// with the first three characters of the context's version and its profile.
//   zel_gl_state pixels compat | core
// draws the background layer and a window over a grey frame once with GL's initial state and
// once with each state of a table left set by the game, and prints per state
// "<name> window=<RRGGBB> background=<RRGGBB> kept=<the game's state is set after the frame>".
#define GL_GLEXT_PROTOTYPES 1
#include <app/ZelApplication.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLHook.h>
#include <opengl/OGLShader.h>
#include <vel/platform/glx/GlFunctions.h>
#include <window/ZelWindow.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Last: Xlib's macros.
#include <GlTestContext.h>

namespace {

namespace Glx = Vel::Platform::Glx;

// The game's own program, in the GLSL version its profile accepts. Its half-transparent red
// differs from the colours the overlay draws.
GLuint Program(bool core) {
    const char* vertex = core ? "#version 330 core\nlayout(location = 0) in vec2 p;\n"
                                "void main() { gl_Position = vec4(p, 0.0, 1.0); }\n"
                              : "#version 120\nattribute vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const char* fragment = core ? "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0, 0.0, 0.0, 0.5); }\n"
                                : "#version 120\nvoid main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 0.5); }\n";
    const GLuint program = glCreateProgram();
    for (const auto& [type, text] : {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
    }
    // Takes effect only at the next link, so it must stand before glLinkProgram. It ties p to
    // attribute 0, the one GameState sets up; the core shader already fixes this with its layout
    // qualifier.
    glBindAttribLocation(program, 0, "p");
    glLinkProgram(program);
    return program;
}

GLint Int(GLenum name) {
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
}

// Reads the state by name so that two snapshots can be compared key by key. The same two flags
// must be passed each time, or the keys differ and the lookups with at() in main throw.
std::map<std::string, intptr_t> Snapshot(bool core, bool attribState) {
    std::map<std::string, intptr_t> s;
    s["blend"] = glIsEnabled(GL_BLEND);
    s["depth"] = glIsEnabled(GL_DEPTH_TEST);
    s["scissor"] = glIsEnabled(GL_SCISSOR_TEST);
    s["cull"] = glIsEnabled(GL_CULL_FACE);
    s["stencil"] = glIsEnabled(GL_STENCIL_TEST);
    // GL_CLIP_PLANE0 has the same value as the core profile's GL_CLIP_DISTANCE0, so this query is
    // valid in both profiles.
    s["clip0"] = glIsEnabled(GL_CLIP_PLANE0);
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    for (int i = 0; i < 4; ++i) s["viewport" + std::to_string(i)] = viewport[i];
    // Two values, because a compatibility context reports the front and the back mode separately;
    // only the front one is kept.
    GLint mode[2] = {};
    glGetIntegerv(GL_POLYGON_MODE, mode);
    s["polygonMode"] = mode[0];
    for (GLenum name :
         {GL_UNPACK_ROW_LENGTH, GL_UNPACK_ALIGNMENT, GL_CURRENT_PROGRAM, GL_ACTIVE_TEXTURE, GL_ARRAY_BUFFER_BINDING,
          GL_DRAW_FRAMEBUFFER_BINDING, GL_READ_FRAMEBUFFER_BINDING, GL_BLEND_SRC_RGB, GL_BLEND_DST_RGB,
          GL_BLEND_SRC_ALPHA, GL_BLEND_DST_ALPHA, GL_BLEND_EQUATION_RGB, GL_BLEND_EQUATION_ALPHA, GL_DEPTH_WRITEMASK,
          GL_TEXTURE_BINDING_2D, GL_PIXEL_UNPACK_BUFFER_BINDING})
        s["0x" + std::to_string(name)] = Int(name);
    // GL_TEXTURE_BINDING_2D reports the active unit only. GameState leaves unit 2 active but binds
    // its texture on unit 15, so that unit is read separately, and the active unit is put back to
    // keep the snapshot from changing what it measures.
    const GLint active = Int(GL_ACTIVE_TEXTURE);
    glActiveTexture(GL_TEXTURE15);
    s["unit15"] = Int(GL_TEXTURE_BINDING_2D);
    glActiveTexture(GLenum(active));
    // A core context keeps its attribute setup in vertex array objects, so the binding itself is
    // part of the game's state there.
    if (core) s["vertexArray"] = Int(GL_VERTEX_ARRAY_BINDING);
    // The element buffer and the attributes belong to the bound vertex array. A core context with
    // none bound has nothing to read and would raise an error.
    if (attribState) {
        s["elementBuffer"] = Int(GL_ELEMENT_ARRAY_BUFFER_BINDING);
        for (GLenum name : {GL_VERTEX_ATTRIB_ARRAY_ENABLED, GL_VERTEX_ATTRIB_ARRAY_SIZE, GL_VERTEX_ATTRIB_ARRAY_STRIDE,
                            GL_VERTEX_ATTRIB_ARRAY_TYPE, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING}) {
            GLint value = 0;
            glGetVertexAttribiv(0, name, &value);
            s["attrib0x" + std::to_string(name)] = value;
        }
        void* pointer = nullptr;
        glGetVertexAttribPointerv(0, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
        // Held as an integer to fit the map; after GameState it is the byte offset 4.
        s["attribPointer"] = reinterpret_cast<intptr_t>(pointer);
    }
    return s;
}

// What a game leaves set in the middle of its frame.
void GameState(bool core, bool vao) {
    // Bound before the attribute calls below, which are recorded in whichever array is bound at
    // that moment.
    if (vao) {
        GLuint array = 0;
        glGenVertexArrays(1, &array);
        glBindVertexArray(array);
    }
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    // Unlike the 320 x 240 screen in both origin and size, so a frame that changes the viewport
    // without restoring it shows up in the comparison.
    glViewport(10, 10, 300, 200);
    // In pixels, and it applies to every later upload. Left in force, a 40-pixel-wide RGBA upload
    // would step 512 * 4 = 2048 bytes per row through its source instead of 160.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 512);
    glUseProgram(Program(core));
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glActiveTexture(GL_TEXTURE15);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Leaves a unit active that is neither the first one nor the one with the texture, so a frame
    // that assumes unit 0 or forgets to switch back is noticed.
    glActiveTexture(GL_TEXTURE2);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    // Must be bound before glVertexAttribPointer, which stores the current array buffer together
    // with the offset and the stride.
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
    // A core context without a vertex array rejects attribute calls, so plain core mode skips
    // them, matching the attribState flag in main.
    if (!core || vao) {
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<void*>(4));
        glEnableVertexAttribArray(0);
    }
    GLuint framebuffer = 0, renderbuffer = 0;
    glGenRenderbuffers(1, &renderbuffer);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 64, 64);
    glGenFramebuffers(1, &framebuffer);
    // Binds both the draw and the read target, so the overlay starts its frame on a 64 x 64
    // offscreen image and not on the window.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glEnable(GL_CLIP_PLANE0);
}

// The overlay's shaders of one context entry and two windows drawn with them: the background
// layer and a 40 x 30 window at (20, 20) of the 320 x 240 screen.
struct OverlayWindows {
    // Writes the shaders into the caller's entry. A DevContext copies that entry, so it has to be
    // filled after this constructor has run, and the entry has to outlive this object because the
    // destructor goes through mEntry.
    explicit OverlayWindows(OGLHook::AvailableContext& entry)
        : background(0, TelemetryRenderer::OpenGL), window(5, TelemetryRenderer::OpenGL) {
        entry.windowShader = new OGLHook::ZelWindowOGLShader(entry.properties.coreProfile);
        entry.backgroundShader = new OGLHook::ZelBackgroundOGLShader(entry.properties.coreProfile);
        mEntry = &entry;
    }
    ~OverlayWindows() {
        // The windows give up their surfaces before the shaders go. The entry's shader pointers
        // are not cleared, so it must not be drawn with afterwards.
        background.dealloc(nullptr);
        window.dealloc(nullptr);
        delete mEntry->windowShader;
        delete mEntry->backgroundShader;
    }
    OverlayWindows(const OverlayWindows&) = delete;
    OverlayWindows& operator=(const OverlayWindows&) = delete;

    // Draws both; true when the window's colour reached the overlay's framebuffer.
    bool draw(OGLHook::DevContext& device) {
        // Transparent black for the whole screen, 320 * 240 * 4 = 307200 bytes; static, so it is
        // built once for all frames and settings.
        static const std::vector<uint8_t> black(320 * 240 * 4, 0);
        std::vector<uint8_t> pixels(40 * 30 * 4);
        // The bytes are in blue, green, red, alpha order: 10 80 F0 FF is the colour that the RGBA
        // readback below expects as F0 80 10.
        for (size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = 0x10;
            pixels[i + 1] = 0x80;
            pixels[i + 2] = 0xF0;
            pixels[i + 3] = 0xFF;
        }
        // Scales the screen onto GL's clip range, which is 2 wide: 320 units give 2.0, and the
        // 40-unit window gives 40 * 2 / 320 = 0.25.
        device.projection[0] = 2.0f / 320;
        device.projection[5] = 2.0f / 240;
        device.projection[10] = -2.0f / 9;
        device.projection[14] = 2.0f / 9;
        device.projection[15] = 1;
        // Needed here for Pixels, which does not make the call itself. The state run has already
        // made it before draw, to check for errors separately.
        device.SetRequiresRendering();
        background.update(&device, false, false, false, 255, 0, 0, 320, 240, black.data(), int32_t(black.size()), 0x3F);
        window.update(&device, false, false, false, 255, 20, 20, 40, 30, pixels.data(), int32_t(pixels.size()), 0x3F);
        // Drawn first so that the window lands on top of it.
        background.renderZel(&device, ZelApplication::instance(), 0);
        window.renderZel(&device, ZelApplication::instance(), 0);
        uint8_t drawn[4] = {};
        // GL counts rows from the bottom. The window covers columns 20 to 59 and rows 20 to 49
        // from the top, so column 40 with 35 taken from the height of 240 (row 205) lies inside
        // it. Read before EndFrame, while the overlay's own framebuffer is the target; the game's
        // 64 x 64 one has no such pixel.
        glReadPixels(40, 240 - 35, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, drawn);
        return drawn[0] == 0xF0 && drawn[1] == 0x80 && drawn[2] == 0x10;
    }

    ZelWindow background;
    ZelWindow window;

private:
    // Not owned; only the two shaders stored in it are created and deleted here.
    OGLHook::AvailableContext* mEntry;
};

// A state a game may leave set that changes how the overlay's drawing lands; compatibility
// only when marked.
struct GameSetting {
    // One case of the pixels run: set makes the state, kept asks GL whether it is still there
    // after the frame, and undo returns to GL's initial values so that the next case starts from
    // them. The members are plain function pointers, so the lambdas cannot capture anything.
    const char* name;
    bool compatibilityOnly;
    void (*set)();
    bool (*kept)();
    void (*undo)();
};

// Global because set, kept and undo share the name but cannot capture it.
GLuint gSampler = 0;
GLuint gPipeline = 0;

// The settings that the overlay sets back by hand when the game's attribute stack is full.
constexpr const char* kBesideTheStack[] = {"pixelTransfer", "pixelMapColor", "pixelZoom", "clipPlane"};
// Declared ahead because the last entry of the table calls it while its body reads the table.
const GameSetting& Named(const char* name);

// Run from top to bottom on one context, so each undo must remove everything its set changed. The
// first entry changes nothing and gives the colours to compare the others with.
const GameSetting kSettings[] = {
        {"clean", false, [] {}, [] { return true; }, [] {}},
        {"logicOp", false,
         [] {
             // GL_SET turns every written bit on, so a fragment drawn with it still enabled would
             // come out white, FFFFFF, whatever the overlay's colour.
             glEnable(GL_COLOR_LOGIC_OP);
             glLogicOp(GL_SET);
         },
         [] { return glIsEnabled(GL_COLOR_LOGIC_OP) == GL_TRUE && Int(GL_LOGIC_OP_MODE) == GL_SET; },
         [] {
             glDisable(GL_COLOR_LOGIC_OP);
             glLogicOp(GL_COPY);
         }},
        {"pixelTransfer", true,
         [] {
             // Applies to pixel transfers such as texture uploads. The window's F08010 would
             // become 3CFF00: red 240 * 0.25 = 60, green 128 plus half the range clamped to 255,
             // and blue 0.
             glPixelTransferf(GL_BLUE_SCALE, 0.0f);
             glPixelTransferf(GL_GREEN_BIAS, 0.5f);
             glPixelTransferf(GL_RED_SCALE, 0.25f);
         },
         [] {
             // The defaults are 1 and 0, so a frame that resets the transfer settings without
             // putting the game's back fails this check.
             GLfloat blue = 1, green = 0;
             glGetFloatv(GL_BLUE_SCALE, &blue);
             glGetFloatv(GL_GREEN_BIAS, &green);
             return blue == 0.0f && green == 0.5f;
         },
         [] {
             glPixelTransferf(GL_BLUE_SCALE, 1.0f);
             glPixelTransferf(GL_GREEN_BIAS, 0.0f);
             glPixelTransferf(GL_RED_SCALE, 1.0f);
         }},
        {"pixelMapColor", true,
         [] {
             // One entry maps every blue value to 0. GL's initial maps for the other components
             // are also a single zero, so pixels uploaded with the mapping on would come out
             // entirely zero.
             const GLfloat zero = 0;
             glPixelMapfv(GL_PIXEL_MAP_B_TO_B, 1, &zero);
             glPixelTransferi(GL_MAP_COLOR, GL_TRUE);
         },
         [] { return Int(GL_MAP_COLOR) == GL_TRUE; }, [] { glPixelTransferi(GL_MAP_COLOR, GL_FALSE); }},
        {"pixelZoom", true, [] { glPixelZoom(2.0f, -3.0f); },
         [] {
             // Started at 0, a value the setting never uses, so a query that writes nothing cannot
             // pass for a kept zoom.
             GLfloat x = 0, y = 0;
             glGetFloatv(GL_ZOOM_X, &x);
             glGetFloatv(GL_ZOOM_Y, &y);
             return x == 2.0f && y == -3.0f;
         },
         [] { glPixelZoom(1.0f, 1.0f); }},
        {"colorMask", false, [] { glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE); },
         [] {
             // Only green and alpha may be written under this setting. Left in force, the window's
             // F08010 over the 404040 grey would read 408040.
             GLboolean mask[4] = {};
             glGetBooleanv(GL_COLOR_WRITEMASK, mask);
             return !mask[0] && mask[1] && !mask[2] && mask[3];
         },
         [] { glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE); }},
        {"stencilTest", false,
         [] {
             // With GL_NEVER no fragment passes, so an overlay drawn under this test would leave
             // the grey untouched.
             glEnable(GL_STENCIL_TEST);
             glStencilFunc(GL_NEVER, 0, 0xFF);
         },
         [] { return glIsEnabled(GL_STENCIL_TEST) == GL_TRUE; },
         [] {
             glDisable(GL_STENCIL_TEST);
             glStencilFunc(GL_ALWAYS, 0, 0xFF);
         }},
        {"depthTest", false,
         [] {
             // Depth testing with GL_NEVER rejects everything, even right after the depth buffer
             // was cleared.
             glEnable(GL_DEPTH_TEST);
             glDepthFunc(GL_NEVER);
         },
         [] { return glIsEnabled(GL_DEPTH_TEST) == GL_TRUE; },
         [] {
             glDisable(GL_DEPTH_TEST);
             glDepthFunc(GL_LESS);
         }},
        {"framebufferSrgb", false, [] { glEnable(GL_FRAMEBUFFER_SRGB); },
         [] { return glIsEnabled(GL_FRAMEBUFFER_SRGB) == GL_TRUE; }, [] { glDisable(GL_FRAMEBUFFER_SRGB); }},
        {"multisample", false,
         [] {
             // Multisampling is on in GL's initial state, so this also asks the frame to give back
             // something that is off. A coverage of 0 would drop every sample if the overlay drew
             // multisampled with it still in force.
             glDisable(GL_MULTISAMPLE);
             glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
             glEnable(GL_SAMPLE_COVERAGE);
             glSampleCoverage(0.0f, GL_FALSE);
         },
         [] {
             return glIsEnabled(GL_MULTISAMPLE) == GL_FALSE && glIsEnabled(GL_SAMPLE_ALPHA_TO_COVERAGE) == GL_TRUE &&
                    glIsEnabled(GL_SAMPLE_COVERAGE) == GL_TRUE;
         },
         [] {
             glEnable(GL_MULTISAMPLE);
             glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
             glDisable(GL_SAMPLE_COVERAGE);
             glSampleCoverage(1.0f, GL_FALSE);
         }},
        {"clipPlane", true,
         [] {
             // Keeps nothing: -w >= 0 holds for no vertex.
             const GLdouble plane[4] = {0, 0, 0, -1};
             glClipPlane(GL_CLIP_PLANE0, plane);
             glEnable(GL_CLIP_PLANE0);
         },
         [] { return glIsEnabled(GL_CLIP_PLANE0) == GL_TRUE; }, [] { glDisable(GL_CLIP_PLANE0); }},
        {"programPipeline", false,
         [] {
             // A bound pipeline supplies the shaders only while no program is in use. The check
             // below also asks for a non-zero name, because an ungenerated pipeline would
             // otherwise equal the unbound value 0.
             glGenProgramPipelines(1, &gPipeline);
             glBindProgramPipeline(gPipeline);
         },
         [] { return gPipeline != 0 && Int(GL_PROGRAM_PIPELINE_BINDING) == GLint(gPipeline); },
         [] {
             glBindProgramPipeline(0);
             glDeleteProgramPipelines(1, &gPipeline);
         }},
        {"sampler", false,
         [] {
             // A shadow map's sampler, on every unit (the overlay's among them).
             glGenSamplers(1, &gSampler);
             // A sampler object overrides the parameters of the texture on its unit, so the border
             // wrap, the mipmap level limit and the depth comparison would all replace what the
             // overlay chose for its own textures.
             glSamplerParameteri(gSampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
             glSamplerParameteri(gSampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
             glSamplerParameteri(gSampler, GL_TEXTURE_MIN_LOD, 1000);
             glSamplerParameteri(gSampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
             glSamplerParameteri(gSampler, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
             // The limit comes from GL, so the loop covers exactly the fragment stage's units:
             // with a limit of 16, units 0 to 15.
             for (GLuint unit = 0; unit < GLuint(Int(GL_MAX_TEXTURE_IMAGE_UNITS)); ++unit)
                 glBindSampler(unit, gSampler);
         },
         [] {
             GLint bound = 0;
             const GLint active = Int(GL_ACTIVE_TEXTURE);
             // Checks the highest unit as a sample of them all, then returns to the unit that was
             // active.
             glActiveTexture(GLenum(GL_TEXTURE0 + Int(GL_MAX_TEXTURE_IMAGE_UNITS) - 1));
             bound = Int(GL_SAMPLER_BINDING);
             glActiveTexture(GLenum(active));
             return gSampler != 0 && bound == GLint(gSampler);
         },
         [] {
             // Taken off each unit before the object is deleted, so the next setting starts with
             // no sampler bound.
             for (GLuint unit = 0; unit < GLuint(Int(GL_MAX_TEXTURE_IMAGE_UNITS)); ++unit) glBindSampler(unit, 0);
             glDeleteSamplers(1, &gSampler);
         }},
        {"fullAttribStack", true,
         [] {
             while (Int(GL_ATTRIB_STACK_DEPTH) < Int(GL_MAX_ATTRIB_STACK_DEPTH)) glPushAttrib(GL_ALL_ATTRIB_BITS);
             // Applied after the pushes, so these are the live values and not a saved level. With
             // the stack full, another glPushAttrib fails with an overflow error, so the overlay
             // cannot save them that way.
             for (const char* name : kBesideTheStack) Named(name).set();
         },
         [] {
             // The depth is compared as well: a frame that pops without a successful push would
             // leave the stack lower and drop one of the game's levels.
             bool kept = Int(GL_ATTRIB_STACK_DEPTH) == Int(GL_MAX_ATTRIB_STACK_DEPTH);
             for (const char* name : kBesideTheStack) kept = kept && Named(name).kept();
             return kept;
         },
         [] {
             // The four settings are undone while they are still the live values; the pops that
             // follow empty the stack level by level down to 0.
             for (const char* name : kBesideTheStack) Named(name).undo();
             while (Int(GL_ATTRIB_STACK_DEPTH) > 0) glPopAttrib();
         }},
};

// Aborts on a name the table lacks, so renaming an entry without updating kBesideTheStack ends the
// run instead of quietly testing less.
const GameSetting& Named(const char* name) {
    for (const GameSetting& setting : kSettings) {
        if (std::strcmp(setting.name, name) == 0) return setting;
    }
    std::abort();
}

std::string Hex(const uint8_t* pixel) {
    // Six digits and the terminating null fit in the eight bytes; the fourth byte of the pixel is
    // not read.
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", pixel[0], pixel[1], pixel[2]);
    return text;
}

int Pixels(const OGLHook::AvailableContext& entry) {
    const bool core = entry.properties.coreProfile;
    ZelApplication::createInstance(TelemetryRenderer::OpenGL, nullptr, nullptr);
    ZelApplication::instance()->setScreenSize(320, 240);
    for (const GameSetting& setting : kSettings) {
        // These settings use calls that a core context rejects, and the errors would spoil the
        // final error line.
        if (core && setting.compatibilityOnly) continue;
        // Cleared before the setting is applied, so a colour mask cannot affect the grey. 0.25 *
        // 255 rounds to 64, so a pixel the overlay never reaches reads 404040.
        glClearColor(0.25f, 0.25f, 0.25f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        setting.set();
        bool kept = false;
        {
            // A fresh copy per setting: OverlayWindows stores its shaders in it and deletes them
            // at the end of this block, so no pointer carries over to the next setting.
            OGLHook::AvailableContext frameEntry = entry;
            // Built after the setting is applied, so creating the shaders also happens under the
            // game's state.
            OverlayWindows overlay(frameEntry);
            OGLHook::DevContext device;
            // Copied after OverlayWindows has filled the entry; taken earlier, the device would
            // have no shaders.
            device.entry = frameEntry;
            overlay.draw(device);
            // Ends the frame before the kept check, which is about what the game finds afterwards.
            device.EndFrame();
            // An array made during the frame is recorded in the device's copy only. The next
            // setting starts again from the original entry, so it is deleted here or one would be
            // left behind per setting.
            if (device.entry.vertexArray != 0) glDeleteVertexArrays(1, &device.entry.vertexArray);
            kept = setting.kept();
            // Undone before the pixels are read, because settings such as the pixel transfer
            // scales also change what glReadPixels returns.
            setting.undo();
        }
        uint8_t window[4] = {}, background[4] = {};
        glReadPixels(40, 240 - 35, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, window);
        // Column 200, row 120 is outside the window, so it shows the background layer alone over
        // the grey.
        glReadPixels(200, 120, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, background);
        std::printf("%s window=%s background=%s kept=%d\n", setting.name, Hex(window).c_str(), Hex(background).c_str(),
                    kept ? 1 : 0);
    }
    std::printf("error=0x%x\n", glGetError());
    ZelApplication::deleteInstance();
    ZelLogger::setInstance(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "pixels") {
        // Any second word other than "core" gives a compatibility context.
        GlTest::Context context(std::string(argv[2]) == "core" ? GlTest::Kind::GlxCore : GlTest::Kind::Glx, 320, 240);
        if (!context.ok()) {
            std::fprintf(stderr, "%s\n", context.error().c_str());
            return 3;
        }
        Glx::resolve();
        OGLHook::AvailableContext entry;
        OGLHook::ExtractOpenGLProperties(entry.properties, nullptr);
        entry.extensions = OGLHook::ExtractOpenGLExtensions(entry.properties.coreProfile);
        return Pixels(entry);
    }
    if (argc != 2) return 2;
    const std::string mode = argv[1];
    // A mode not named here, "compat" among them, falls through to a GLX compatibility context.
    const GlTest::Kind kind = mode == "egl"                         ? GlTest::Kind::Egl
                              : mode == "core" || mode == "corevao" ? GlTest::Kind::GlxCore
                                                                    : GlTest::Kind::Glx;
    GlTest::Context context(kind, 320, 240);
    if (!context.ok()) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 3;
    }
    Glx::resolve();
    OGLHook::AvailableContext entry;
    OGLHook::ExtractOpenGLProperties(entry.properties, nullptr);
    entry.extensions = OGLHook::ExtractOpenGLExtensions(entry.properties.coreProfile);
    const bool core = entry.properties.coreProfile;
    const bool vao = mode == "corevao";
    std::printf("version=%.3s core=%d\n", entry.properties.version, core ? 1 : 0);

    GameState(core, vao);
    // A compatibility context always has attribute state, a core one only with a vertex array
    // bound, which GameState does for corevao.
    const bool attribState = !core || vao;
    const auto before = Snapshot(core, attribState);
    // Picks up errors from the game's own setup. glGetError clears what it returns, so later
    // checks query it only while this is still GL_NO_ERROR, and the first error found is the one
    // printed.
    GLenum error = glGetError();

    // The counter runs for the whole process, so the frame's cost is the difference. The block
    // below ends before the second reading, so work done when the device is destroyed counts as
    // well.
    const uint64_t calls = Glx::callCount().load();
    {
        OGLHook::DevContext device;
        device.entry = entry;
        device.EndFrame();
    }
    std::printf("calls=%llu\n", static_cast<unsigned long long>(Glx::callCount().load() - calls));

    ZelApplication::createInstance(TelemetryRenderer::OpenGL, nullptr, nullptr);
    ZelApplication::instance()->setScreenSize(320, 240);
    {
        OverlayWindows overlay(entry);
        // The shaders are made outside the frame, as the context's entry makes them.
        if (error == GL_NO_ERROR) error = glGetError();
        // Compared apart from the frames, so a value changed by making the shaders is printed with
        // its own prefix and not mistaken for a change made by drawing.
        const auto made = Snapshot(core, attribState);
        for (const auto& [name, value] : before) {
            if (made.at(name) != value)
                std::printf("shaders: %s %lld %lld\n", name.c_str(), (long long)value, (long long)made.at(name));
        }
        int drawn = 0;
        // Two frames, so that both the first one and one that finds the vertex array already made
        // are covered.
        for (int frame = 0; frame < 2; ++frame) {
            OGLHook::DevContext device;
            device.entry = entry;
            device.SetRequiresRendering();
            // Errors are checked on both sides of draw, so that an earlier one is not overwritten
            // by a later one.
            if (error == GL_NO_ERROR) error = glGetError();
            if (overlay.draw(device)) ++drawn;
            if (error == GL_NO_ERROR) error = glGetError();
            device.EndFrame();
            // The device works on a copy of the entry, so an array made in the first frame must be
            // carried back for the second to reuse.
            entry.vertexArray = device.entry.vertexArray;
        }
        std::printf("drawn=%d\n", drawn);
    }
    // Taken after the block has destroyed the windows and shaders, so state changed by their
    // clean-up is compared too.
    const auto after = Snapshot(core, attribState);
    for (const auto& [name, value] : before) {
        if (after.at(name) != value)
            std::printf("%s %lld %lld\n", name.c_str(), (long long)value, (long long)after.at(name));
    }
    if (error == GL_NO_ERROR) error = glGetError();
    std::printf("error=0x%x\n", error);
    ZelApplication::deleteInstance();
    ZelLogger::setInstance(nullptr);
    return 0;
}
