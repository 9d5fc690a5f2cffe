#include <logger/ZelLogger.h>
#include <opengl/OGLShader.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>
#include <vel/platform/glx/GlFunctions.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>
#include <string>
#include <vector>

namespace {

// The surfaces' GL programs run under Xvfb with Mesa's llvmpipe, one process per case (the
// texture names are the process's); each test holds one connection, so Xvfb does not reset
// between them.

struct SurfaceRun {
    std::string head;  // the version line
    std::string out;   // the rest
    std::string log;   // the overlay's log
};

// zel_gl_surface in a context of the kind; forced21: compatibility 2.1 through Mesa's overrides.
SurfaceRun Surface(const Quarn::Test::TempDir& dir, const std::string& kind, const std::string& scenario,
                   bool forced21) {
    std::vector<std::string> command{"env", "XDG_DATA_HOME=" + dir.path(), "HOME=" + dir.path(), "LP_NUM_THREADS=0",
                                     Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"};
    if (forced21) command.insert(command.end(), {"MESA_GL_VERSION_OVERRIDE=2.1", "MESA_GLSL_VERSION_OVERRIDE=120"});
    command.insert(command.end(), {ZEL_GL_SURFACE, kind, scenario});
    const auto run = Quarn::Test::RunCommand(command);
    EXPECT_TRUE(run.ok()) << run.status << "\n" << run.out << run.err;
    SurfaceRun result;
    result.head = run.out.substr(0, run.out.find('\n'));
    result.out = run.out.substr(std::min(run.out.size(), result.head.size() + 1));
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(dir / "Ambrel/Logs", error)) {
        if (file.path().filename().string().starts_with("Zel_Log.")) result.log += Quarn::Test::ReadFile(file.path());
    }
    if (!run.ok()) ADD_FAILURE() << run.err;
    return result;
}

// out = b * a in column-major terms: the model's translation comes out scaled by the projection.
TEST(OGLSurface, MultMatrixIsProjectionTimesModel) {
    const float model[16] = {200, 0, 0, 0, 0, 100, 0, 0, 0, 0, 1, 0, -120, 60, 0, 1};
    const float projection[16] = {2.0f / 320, 0, 0, 0, 0, 2.0f / 240, 0, 0, 0, 0, -2.0f / 9, 0, 0, 0, 2.0f / 9, 1};
    float out[16];
    AmbrelZel::MultMatrix(out, model, projection);
    const float expected[16] = {1.25f, 0,         0, 0,      0,    100 * 2.0f / 240, 0, 0, 0,
                                0,     -2.0f / 9, 0, -0.75f, 0.5f, 2.0f / 9,         1};
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
}

namespace Glx = Vel::Platform::Glx;

// A driver that compiles and links everything, with the uniform locations of the map, and counts
// the uniform uploads.
std::map<std::string, GLint> gLocations;
std::map<std::string, int> gUploads;
GLuint FakeCreate(GLenum) { return 1; }
GLuint FakeCreateProgram() { return 2; }
void FakeProgramiv(GLuint, GLenum, GLint* value) { *value = GL_TRUE; }
GLint FakeLocation(GLuint, const GLchar* name) { return gLocations.at(name); }
void FakeGenBuffers(GLsizei, GLuint* names) { *names = 3; }
void FakeUniform1f(GLint, GLfloat) { ++gUploads["alpha"]; }
void FakeUniform1i(GLint, GLint) { ++gUploads["unit"]; }
void FakeUniform4f(GLint, GLfloat, GLfloat, GLfloat, GLfloat) { ++gUploads["params"]; }

class OGLShaderCache : public ::testing::Test {
protected:
    void SetUp() override {
        mSaved = Glx::gl();
        Glx::clear();
        auto& t = Glx::gl();
        t.glCreateShader.fn = FakeCreate;
        t.glCreateProgram.fn = FakeCreateProgram;
        t.glGetProgramiv.fn = FakeProgramiv;
        t.glGetUniformLocation.fn = FakeLocation;
        t.glGenBuffers.fn = FakeGenBuffers;
        t.glUniform1f.fn = FakeUniform1f;
        t.glUniform1i.fn = FakeUniform1i;
        t.glUniform4f.fn = FakeUniform4f;
        gLocations = {{"mvp", 0}, {"alpha", 1}, {"texUnitID", 2}, {"params", 3}};
        gUploads.clear();
    }
    void TearDown() override {
        Glx::gl() = mSaved;
        ZelLogger::setInstance(nullptr);
    }
    Glx::GlTable mSaved;
    Quarn::Test::TempDir mDir{"zel-shader"};
    Quarn::Test::ScopedEnv mHome{"HOME", mDir.path()};
    Quarn::Test::ScopedEnv mData{"XDG_DATA_HOME", mDir / "data"};
};

// A value already set is not uploaded again, except right after Apply (another program may have
// been used in between).
TEST_F(OGLShaderCache, UniformsAreUploadedWhenTheyChangeOrAfterApply) {
    OGLHook::ZelWindowOGLShader window(true);
    ASSERT_TRUE(window.valid());
    window.Apply();
    window.SetAlpha(0.5f);
    window.SetAlpha(0.5f);
    window.SetTextureUnitID(15);
    window.SetTextureUnitID(15);
    EXPECT_EQ(gUploads, (std::map<std::string, int>{{"alpha", 1}, {"unit", 1}}));
    window.SetAlpha(0.25f);
    window.Apply();
    window.SetAlpha(0.25f);
    window.SetTextureUnitID(15);
    EXPECT_EQ(gUploads, (std::map<std::string, int>{{"alpha", 3}, {"unit", 2}}));

    // The background's first parameters always go up, even all zero.
    OGLHook::ZelBackgroundOGLShader background(false);
    ASSERT_TRUE(background.valid());
    background.SetParams(0, 0, 0, 0);
    background.SetParams(0, 0, 0, 0);
    background.Apply();
    background.SetParams(0, 0, 0, 0);
    EXPECT_EQ(gUploads["params"], 2);
}

// A uniform the compiler optimised away (location -1) leaves the shader invalid: it draws and
// uploads nothing.
TEST_F(OGLShaderCache, MissingUniformMakesTheShaderInvalid) {
    for (const char* missing : {"mvp", "alpha", "texUnitID"}) {
        SCOPED_TRACE(missing);
        gLocations[missing] = -1;
        OGLHook::ZelWindowOGLShader window(false);
        EXPECT_FALSE(window.valid());
        const uint64_t calls = Glx::callCount().load();
        window.Apply();
        window.SetAlpha(1.0f);
        window.SetTextureUnitID(3);
        const float matrix[16] = {};
        window.SetMVPMatrix(matrix);
        window.Render();
        EXPECT_EQ(Glx::callCount().load(), calls);
        gLocations[missing] = 0;
    }
    gLocations["params"] = -1;
    EXPECT_FALSE(OGLHook::ZelBackgroundOGLShader(true).valid());
}

// Compatibility contexts take names from 45678 on, past the game's and never one the game took
// after the overlay let it go; core contexts generate them.
TEST(OGLSurfaceXvfb, TextureNames) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Display* held = XOpenDisplay(nullptr);
    ASSERT_NE(held, nullptr);
    struct Case {
        const char* kind;
        const char* scenario;
        bool forced21;
        const char* out;
    };
    const Case cases[] = {
            {"compat", "names", true,
             "first=45678 second=45679\nafter the game took it=45680 released=45680\nerror=0x0\n"},
            {"compat", "names-game", true,
             "first=45679 second=45680\nafter the game took it=45681 released=45681\nerror=0x0\n"},
            {"compat", "names", false,
             "first=45678 second=45679\nafter the game took it=45680 released=45680\nerror=0x0\n"},
            {"core", "names", false, "in range=0 0 textures=1 1\ngen=2 delete=0 define=2 replace=0\nerror=0x0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.scenario + (c.forced21 ? " 2.1" : ""));
        Quarn::Test::TempDir dir("zel-gl-names");
        const SurfaceRun run = Surface(dir, c.kind, c.scenario, c.forced21);
        EXPECT_EQ(run.out, c.out) << run.head;
    }

    // 256 windows hold every slot: the next gets no texture, is not valid and draws nothing.
    Quarn::Test::TempDir dir("zel-gl-full");
    const SurfaceRun full = Surface(dir, "compat", "full", true);
    EXPECT_EQ(full.out, "named=256 last=0 valid=0 calls=0\nerror=0x0\n");
    EXPECT_NE(full.log.find("No more slot to allocate new texture id"), std::string::npos) << full.log;
    XCloseDisplay(held);
}

// A 200 x 100 window of one colour at (40, 60) over the background layer, read back from the
// back buffer: the window's colour in its rectangle, the game's darkened to x (1 - 0xAD/255)
// around it. A resize defines a new texture, new pixels at the same size replace the image.
TEST(OGLSurfaceXvfb, DrawsWindowsOverTheDarkenedGame) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Display* held = XOpenDisplay(nullptr);
    ASSERT_NE(held, nullptr);
    struct Case {
        const char* kind;
        const char* scenario;
        bool forced21;
        const char* head;
    };
    const Case cases[] = {
            {"compat", "draw", true, "version=2.1 core=0 bgra=1"},
            {"compat", "draw", false, " core=0 bgra=1"},
            {"core", "draw", false, " core=1 bgra=1"},
            {"egl", "draw", false, " core=0 bgra=1"},
            // Without the BGRA extension: the same colours.
            {"compat", "draw-nobgra", true, "version=2.1 core=0 bgra=0"},
            {"core", "draw-nobgra", false, " core=1 bgra=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.scenario + (c.forced21 ? " 2.1" : ""));
        Quarn::Test::TempDir dir("zel-gl-draw");
        const SurfaceRun run = Surface(dir, c.kind, c.scenario, c.forced21);
        EXPECT_NE(run.head.find(c.head), std::string::npos) << run.head;
        const std::string gen = std::string(c.kind) == "core" ? "1" : "0";
        EXPECT_EQ(run.out,
                  "shaders=1 1\n"
                  "first inside=0 outside=0\n"
                  "resize gen=" +
                          gen +
                          " delete=1 define=1 replace=0 size=100x50 inside=0 outside=0\n"
                          "replace gen=0 delete=0 define=0 replace=1 same=1 inside=0 outside=0\n"
                          "move gen=0 delete=0 define=0 replace=0\n"
                          "error=0x0\n");
        // The background's stretch is uploaded once, at its first frame.
        EXPECT_NE(run.log.find("Stretch: 0.000000"), std::string::npos);
    }
    XCloseDisplay(held);
}

// A window's dump is a TGA file with the window's own pixels, top row first, whatever the
// upload format.
TEST(OGLSurfaceXvfb, DumpBitmapWritesTheWindowsPixels) {
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, "-screen 0 1280x800x24");
    Display* held = XOpenDisplay(nullptr);
    ASSERT_NE(held, nullptr);
    const std::tuple<const char*, const char*, bool> cases[] = {
            {"compat", "dump", true}, {"compat", "dump-nobgra", true}, {"core", "dump", false}};
    for (const auto& [kind, scenario, forced21] : cases) {
        SCOPED_TRACE(std::string(kind) + " " + scenario);
        Quarn::Test::TempDir dir("zel-gl-dump");
        const SurfaceRun run = Surface(dir, kind, scenario, forced21);
        EXPECT_EQ(run.out, "dumped\nerror=0x0\n");
        const auto python = Quarn::Test::RunPython(R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
raw = open(sys.argv[2], 'rb').read()
(idlen, cmap, kind, first, length, entry, x, y, w, h, bpp, desc) = struct.unpack('<BBBHHBHHHHBB', data[:18])
assert (idlen, cmap, kind, bpp) == (0, 0, 2, 32), (idlen, cmap, kind, bpp)
rows = [data[18 + r * w * 4:18 + (r + 1) * w * 4] for r in range(h)]
if not desc & 0x20:
    rows.reverse()
print(w, h, b''.join(rows) == raw, len(data) == 18 + w * h * 4)
)PY",
                                                   {dir / "Ambrel/Logs/ZelWindow_9.tga", dir / "pixels.raw"});
        ASSERT_TRUE(python.ok()) << python.err;
        EXPECT_EQ(python.out, "16 8 True True\n");
    }
    XCloseDisplay(held);
}

}  // namespace
