// The frame dump in a context of the kind the argument names, under an X display:
//   zel_gl_dump glx | egl | glx24 <pixels>
// (glx24: a colour buffer without alpha, which the dump refuses). Clears the back buffer's four quarters to known colours, leaves a game's pack state and read
// framebuffer in place, dumps the frame through the frame context, and writes what glReadPixels
// gives for the back buffer (GL_BGRA, first row at the bottom) to <pixels>. Prints the pack state
// after the dump ("pack=<row length> <alignment> <pack buffer> <read framebuffer>") and
// "error=<glGetError>".
#define GL_GLEXT_PROTOTYPES 1
#include <logger/ZelLogger.h>
#include <opengl/ZelFrameContext.h>
#include <vel/platform/glx/GlFunctions.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdio>
#include <string>
#include <vector>

// Last: Xlib's macros.
#include <GlTestContext.h>

namespace {

constexpr int kWidth = 160, kHeight = 120;

void Quarter(int x, int y, int r, int g, int b) {
    glScissor(x, y, kWidth / 2, kHeight / 2);
    glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

GLint Int(GLenum name) {
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    GlTest::Context context(mode == "egl" ? GlTest::Kind::Egl : GlTest::Kind::Glx, kWidth, kHeight, mode != "glx24");
    if (!context.ok()) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 3;
    }
    auto* logger = new ZelLogger("Zel");
    logger->enableLogging(true);
    ZelLogger::setInstance(logger);
    logger->startAsyncMode();
    Vel::Platform::Glx::resolve();

    glEnable(GL_SCISSOR_TEST);
    Quarter(0, 0, 200, 40, 40);
    Quarter(kWidth / 2, 0, 40, 200, 40);
    Quarter(0, kHeight / 2, 40, 40, 200);
    Quarter(kWidth / 2, kHeight / 2, 200, 200, 40);
    glDisable(GL_SCISSOR_TEST);

    // What a game may leave bound: rows wider than the frame, a pack buffer, a framebuffer of
    // its own (cleared to another colour) for reading.
    GLuint buffer = 0, framebuffer = 0, texture = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, 16, nullptr, GL_STREAM_READ);
    glPixelStorei(GL_PACK_ROW_LENGTH, 3 * kWidth);
    glPixelStorei(GL_PACK_ALIGNMENT, 8);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    GLenum error = glGetError();

    ZelFrameContext frame;
    frame.Reset(nullptr);
    frame.dumpBuffer(nullptr);
    if (error == GL_NO_ERROR) error = glGetError();
    std::printf("pack=%d %d %d %d\n", Int(GL_PACK_ROW_LENGTH), Int(GL_PACK_ALIGNMENT),
                Int(GL_PIXEL_PACK_BUFFER_BINDING) == GLint(buffer) ? 1 : 0,
                Int(GL_READ_FRAMEBUFFER_BINDING) == GLint(framebuffer) ? 1 : 0);

    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    std::vector<unsigned char> pixels(size_t(kWidth) * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    if (error == GL_NO_ERROR) error = glGetError();
    std::printf("error=0x%x\n", error);
    if (FILE* out = std::fopen(argv[2], "wb")) {
        std::fwrite(pixels.data(), 1, pixels.size(), out);
        std::fclose(out);
    }
    ZelLogger::setInstance(nullptr);
    return 0;
}
