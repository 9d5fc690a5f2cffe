// The OpenGL hook mode's window surfaces in a real context, as the overlay frame uses them:
//   zel_gl_surface compat | core | egl  names | names-game | full | draw | draw-nobgra | dump | dump-nobgra
// (the test forces GL 2.1 through Mesa's overrides for a compatibility context of that version).
// The application's screen is the 320 x 240 drawable. Prints one line per step; a pixel count is
// the number of pixels off by more than the step allows. The dumps also write the window's pixels
// to "<XDG_DATA_HOME>/pixels.raw" for the test to compare with the TGA file.
#define GL_GLEXT_PROTOTYPES 1
#include <app/ZelApplication.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLHook.h>
#include <opengl/OGLShader.h>
#include <opengl/OGLSurface.h>
#include <opengl/OGLTextures.h>
#include <vel/platform/glx/GlFunctions.h>
#include <window/ZelWindow.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Last: Xlib's macros.
#include <GlTestContext.h>

namespace {

namespace Glx = Vel::Platform::Glx;
using OGLHook::OGLSurface;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Calls of the texture functions, counted on their way to the driver.
std::map<std::string, int> gCalls;
Glx::GlTable gReal;

void CountTexImage(GLenum a, GLint b, GLint c, GLsizei d, GLsizei e, GLint f, GLenum g, GLenum h, const void* i) {
    ++gCalls["define"];
    gReal.glTexImage2D(a, b, c, d, e, f, g, h, i);
}
void CountTexSubImage(GLenum a, GLint b, GLint c, GLint d, GLsizei e, GLsizei f, GLenum g, GLenum h, const void* i) {
    ++gCalls["replace"];
    gReal.glTexSubImage2D(a, b, c, d, e, f, g, h, i);
}
void CountDelete(GLsizei n, const GLuint* names) {
    ++gCalls["delete"];
    gReal.glDeleteTextures(n, names);
}
void CountGen(GLsizei n, GLuint* names) {
    ++gCalls["gen"];
    gReal.glGenTextures(n, names);
}

std::string Calls() {
    std::string text;
    for (const char* name : {"gen", "delete", "define", "replace"})
        text += std::string(" ") + name + "=" + std::to_string(gCalls[name]);
    gCalls.clear();
    return text;
}

// Blue, green, red, alpha bytes of one colour.
std::vector<uint8_t> Solid(int width, int height, uint32_t bgra) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        for (int b = 0; b < 4; ++b) pixels[i + size_t(b)] = uint8_t(bgra >> (8 * b));
    }
    return pixels;
}

struct Overlay {
    explicit Overlay(const OGLHook::AvailableContext& entry) {
        device.entry = entry;
        device.entry.windowShader = new OGLHook::ZelWindowOGLShader(entry.properties.coreProfile);
        device.entry.backgroundShader = new OGLHook::ZelBackgroundOGLShader(entry.properties.coreProfile);
        // The per-frame projection for a 320 x 240 screen at scale 1.
        device.projection[0] = 2.0f / kWidth;
        device.projection[5] = 2.0f / kHeight;
        device.projection[10] = -2.0f / 9.0f;
        device.projection[14] = 2.0f / 9.0f;
        device.projection[15] = 1.0f;
    }
    ~Overlay() {
        device.EndFrame();
        windows.clear();
        delete device.entry.windowShader;
        delete device.entry.backgroundShader;
    }
    ZelWindow* window(uint32_t id) {
        windows.push_back(std::make_unique<ZelWindow>(id, TelemetryRenderer::OpenGL));
        return windows.back().get();
    }
    void update(ZelWindow* window, int x, int y, int width, int height, const std::vector<uint8_t>* pixels,
                uint32_t flags = 0x3F) {
        device.SetRequiresRendering();
        window->update(&device, false, false, false, 255, x, y, uint32_t(width), uint32_t(height),
                       pixels != nullptr ? pixels->data() : nullptr, pixels != nullptr ? int32_t(pixels->size()) : 0,
                       flags);
    }
    OGLSurface* surface(ZelWindow* window) { return static_cast<OGLSurface*>(window->surface()); }

    OGLHook::DevContext device;
    std::vector<std::unique_ptr<ZelWindow>> windows;
};

// The back buffer, top row first, 4 bytes a pixel (red, green, blue, alpha).
std::vector<uint8_t> ReadBack() {
    std::vector<uint8_t> rows(size_t(kWidth) * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    std::vector<uint8_t> flipped(rows.size());
    const size_t row = size_t(kWidth) * 4;
    for (int y = 0; y < kHeight; ++y)
        std::copy_n(rows.begin() + long(size_t(kHeight - 1 - y) * row), row, flipped.begin() + long(size_t(y) * row));
    return flipped;
}

// Pixels off by more than the tolerance: inside the rectangle from the window's colour, outside
// from the game's colour darkened by the background.
std::string Compare(int x0, int y0, int width, int height, uint32_t bgra) {
    const std::vector<uint8_t> pixels = ReadBack();
    const uint8_t game[3] = {51, 153, 204};
    const uint8_t window[3] = {uint8_t(bgra >> 16), uint8_t(bgra >> 8), uint8_t(bgra)};
    int inside = 0, outside = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* p = &pixels[(size_t(y) * kWidth + size_t(x)) * 4];
            const bool in = x >= x0 && x < x0 + width && y >= y0 && y < y0 + height;
            bool off = false;
            for (int c = 0; c < 3; ++c) {
                const double wanted = in ? window[c] : game[c] * (1.0 - 0xAD / 255.0);
                const double slack = in ? 1.0 : 2.0;
                if (p[c] < wanted - slack || p[c] > wanted + slack) off = true;
            }
            if (off && (in ? inside : outside) == 0)
                std::fprintf(stderr, "%s (%d, %d): %d %d %d\n", in ? "inside" : "outside", x, y, p[0], p[1], p[2]);
            if (off) ++(in ? inside : outside);
        }
    }
    return "inside=" + std::to_string(inside) + " outside=" + std::to_string(outside);
}

void GameClears() {
    glClearColor(51 / 255.0f, 153 / 255.0f, 204 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// One frame: the game's picture, the background layer, then the window.
std::string Frame(Overlay& overlay, ZelWindow* background, ZelWindow* window, int x, int y, int width, int height,
                  uint32_t bgra) {
    GameClears();
    overlay.device.SetRequiresRendering();
    background->renderZel(&overlay.device, ZelApplication::instance(), 0);
    window->renderZel(&overlay.device, ZelApplication::instance(), 0);
    overlay.device.EndFrame();
    return Compare(x, y, width, height, bgra);
}

void Draw(const OGLHook::AvailableContext& entry) {
    Overlay overlay(entry);
    std::printf("shaders=%d %d\n", overlay.device.entry.windowShader->valid() ? 1 : 0,
                overlay.device.entry.backgroundShader->valid() ? 1 : 0);
    ZelWindow* background = overlay.window(0);
    const auto clear = Solid(kWidth, kHeight, 0);
    overlay.update(background, 0, 0, kWidth, kHeight, &clear);
    ZelWindow* window = overlay.window(7);
    const uint32_t orange = 0xFFE08020;
    const auto pixels = Solid(200, 100, orange);
    overlay.update(window, 40, 60, 200, 100, &pixels);
    overlay.device.EndFrame();
    Calls();
    std::printf("first %s\n", Frame(overlay, background, window, 40, 60, 200, 100, orange).c_str());

    // A resize: the old texture goes, a new one of the new size is defined.
    const uint32_t green = 0xFF10C040;
    const auto smaller = Solid(100, 50, green);
    overlay.update(window, 40, 60, 100, 50, &smaller);
    overlay.device.EndFrame();
    std::printf("resize%s size=%dx%d %s\n", Calls().c_str(), overlay.surface(window)->textureWidth(),
                overlay.surface(window)->textureHeight(),
                Frame(overlay, background, window, 40, 60, 100, 50, green).c_str());

    // New pixels at the same size replace the image of the same texture.
    const uint32_t blue = 0xFFF02010;
    const auto bluer = Solid(100, 50, blue);
    const uint32_t resized = overlay.surface(window)->textureName();
    overlay.update(window, 40, 60, 100, 50, &bluer);
    overlay.device.EndFrame();
    std::printf("replace%s same=%d %s\n", Calls().c_str(), overlay.surface(window)->textureName() == resized ? 1 : 0,
                Frame(overlay, background, window, 40, 60, 100, 50, blue).c_str());
    // Without the pixel flag nothing is uploaded.
    overlay.update(window, 40, 60, 100, 50, &pixels, 0x1F);
    overlay.device.EndFrame();
    std::printf("move%s\n", Calls().c_str());
}

void Dump(const OGLHook::AvailableContext& entry) {
    Overlay overlay(entry);
    ZelWindow* window = overlay.window(9);
    std::vector<uint8_t> pixels(16 * 8 * 4);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = &pixels[size_t(y * 16 + x) * 4];
            p[0] = uint8_t(x * 16);
            p[1] = uint8_t(y * 32);
            p[2] = uint8_t(255 - x * 16);
            p[3] = uint8_t(128 + y);
        }
    }
    overlay.update(window, 0, 0, 16, 8, &pixels);
    overlay.surface(window)->dumpBitmap(&overlay.device);
    overlay.device.EndFrame();
    std::ofstream(std::string(std::getenv("XDG_DATA_HOME")) + "/pixels.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(pixels.data()), long(pixels.size()));
    std::printf("dumped\n");
}

// gameFirst: the game binds the first name of the range before the overlay takes any.
void Names(const OGLHook::AvailableContext& entry, bool gameFirst) {
    Overlay overlay(entry);
    const auto pixels = Solid(4, 4, 0xFFFFFFFF);
    auto name = [&](ZelWindow* window) {
        OGLSurface* surface = overlay.surface(window);
        return surface != nullptr ? surface->textureName() : 0;
    };
    if (gameFirst) glBindTexture(GL_TEXTURE_2D, OGLHook::OpenGLTextures::kFirstName);
    ZelWindow* a = overlay.window(1);
    overlay.update(a, 0, 0, 4, 4, &pixels);
    ZelWindow* b = overlay.window(2);
    overlay.update(b, 0, 0, 4, 4, &pixels);
    if (entry.properties.coreProfile) {
        auto inRange = [](uint32_t n) { return n >= OGLHook::OpenGLTextures::kFirstName ? 1 : 0; };
        std::printf("in range=%d %d textures=%d %d\n", inRange(name(a)), inRange(name(b)), glIsTexture(name(a)),
                    glIsTexture(name(b)));
        overlay.device.EndFrame();
        std::printf("%s\n", Calls().c_str() + 1);
        return;
    }
    std::printf("first=%u second=%u\n", name(a), name(b));
    // A released name the game has taken since stays the game's: the next window goes on.
    const GLuint released = name(a);
    a->dealloc(&overlay.device);
    glBindTexture(GL_TEXTURE_2D, released);
    ZelWindow* c = overlay.window(3);
    overlay.update(c, 0, 0, 4, 4, &pixels);
    const uint32_t next = name(c);
    // One the game left alone comes back.
    c->dealloc(&overlay.device);
    ZelWindow* d = overlay.window(4);
    overlay.update(d, 0, 0, 4, 4, &pixels);
    std::printf("after the game took it=%u released=%u\n", next, name(d));
    overlay.device.EndFrame();
}

// With every slot in use the surface keeps no texture and draws nothing.
void Full(const OGLHook::AvailableContext& entry) {
    Overlay overlay(entry);
    const auto pixels = Solid(1, 1, 0xFFFFFFFF);
    int named = 0;
    for (uint32_t id = 1; id <= uint32_t(OGLHook::OpenGLTextures::kSlots); ++id) {
        ZelWindow* window = overlay.window(id);
        overlay.update(window, 0, 0, 1, 1, &pixels);
        if (overlay.surface(window)->isValid()) ++named;
    }
    ZelWindow* last = overlay.window(1000);
    overlay.update(last, 0, 0, 1, 1, &pixels);
    const uint64_t calls = Glx::callCount().load();
    last->renderZel(&overlay.device, ZelApplication::instance(), 0);
    std::printf("named=%d last=%u valid=%d calls=%llu\n", named, overlay.surface(last)->textureName(),
                overlay.surface(last)->isValid() ? 1 : 0,
                static_cast<unsigned long long>(Glx::callCount().load() - calls));
    overlay.device.EndFrame();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string kindName = argv[1], scenario = argv[2];
    const GlTest::Kind kind = kindName == "egl"    ? GlTest::Kind::Egl
                              : kindName == "core" ? GlTest::Kind::GlxCore
                                                   : GlTest::Kind::Glx;
    GlTest::Context context(kind, kWidth, kHeight);
    if (!context.ok()) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 3;
    }
    auto* logger = new ZelLogger("Zel");
    logger->enableLogging(true);
    ZelLogger::setInstance(logger);
    logger->startAsyncMode();

    Glx::resolve();
    gReal = Glx::gl();
    Glx::gl().glTexImage2D.fn = CountTexImage;
    Glx::gl().glTexSubImage2D.fn = CountTexSubImage;
    Glx::gl().glDeleteTextures.fn = CountDelete;
    Glx::gl().glGenTextures.fn = CountGen;

    OGLHook::AvailableContext entry;
    OGLHook::ExtractOpenGLProperties(entry.properties, nullptr);
    entry.extensions = OGLHook::ExtractOpenGLExtensions(entry.properties.coreProfile);
    if (scenario.ends_with("-nobgra")) entry.extensions.bgra = false;
    std::printf("version=%.3s core=%d bgra=%d\n", entry.properties.version, entry.properties.coreProfile ? 1 : 0,
                entry.extensions.bgra ? 1 : 0);

    ZelApplication::createInstance(TelemetryRenderer::OpenGL, nullptr, nullptr);
    ZelApplication::instance()->setScreenSize(kWidth, kHeight);
    if (scenario.starts_with("draw")) Draw(entry);
    else if (scenario.starts_with("dump")) Dump(entry);
    else if (scenario.starts_with("names")) Names(entry, scenario == "names-game");
    else if (scenario == "full") Full(entry);
    else return 2;
    std::printf("error=0x%x\n", glGetError());
    ZelApplication::deleteInstance();
    ZelLogger::setInstance(nullptr);
    return 0;
}
