#pragma once

// The GL, GLX and EGL entry points the overlay calls, resolved at run time. Each entry counts
// the calls made through it, so a caller can prove a stretch of code made none; an entry that
// did not resolve calls nothing and answers zero.

#include <GL/gl.h>
#include <GL/glext.h>
#include <vel/platform/glx/GlContext.h>

#include <atomic>
#include <cstdint>

// The window systems' handle types, without their headers' macros.
struct _XDisplay;
struct __GLXcontextRec;
struct __GLXFBConfigRec;

namespace Vel::Platform::Glx {

using Display = ::_XDisplay;
using GLXContext = ::__GLXcontextRec*;
using GLXFBConfig = ::__GLXFBConfigRec*;
using GLXDrawable = unsigned long;
using EGLDisplay = void*;
using EGLSurface = void*;
using EGLContext = void*;
using EGLConfig = void*;
using EGLint = int32_t;
using EGLBoolean = unsigned int;

// Calls made through any entry since the process started.
std::atomic<uint64_t>& callCount();

template <class F>
struct Entry;

// The function is atomic: an entry a window-system library loaded later fills (resolveMissing)
// may be read by a frame on another thread meanwhile. Relaxed: the library's code was mapped
// before its address could be looked up.
template <class R, class... A>
struct Entry<R (*)(A...)> {
    using Function = R (*)(A...);
    std::atomic<Function> fn{nullptr};
    Entry() = default;
    Entry(const Entry& other) : fn(other.fn.load(std::memory_order_relaxed)) {}
    Entry& operator=(const Entry& other) {
        fn.store(other.fn.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    explicit operator bool() const { return fn.load(std::memory_order_relaxed) != nullptr; }
    R operator()(A... args) const {
        callCount().fetch_add(1, std::memory_order_relaxed);
        const Function function = fn.load(std::memory_order_relaxed);
        if (function == nullptr) return R();
        return function(args...);
    }
};

// X(name, type)
#define VEL_GL_ENTRIES(X)                                                                                    \
    X(glGetError, GLenum (*)())                                                                              \
    X(glGetString, const GLubyte* (*)(GLenum))                                                               \
    X(glGetStringi, const GLubyte* (*)(GLenum, GLuint))                                                      \
    X(glGetIntegerv, void (*)(GLenum, GLint*))                                                               \
    X(glGetBooleanv, void (*)(GLenum, GLboolean*))                                                           \
    X(glIsEnabled, GLboolean (*)(GLenum))                                                                    \
    X(glEnable, void (*)(GLenum))                                                                            \
    X(glDisable, void (*)(GLenum))                                                                           \
    X(glViewport, void (*)(GLint, GLint, GLsizei, GLsizei))                                                  \
    X(glUseProgram, void (*)(GLuint))                                                                        \
    X(glBlendFunc, void (*)(GLenum, GLenum))                                                                 \
    X(glBlendFuncSeparate, void (*)(GLenum, GLenum, GLenum, GLenum))                                         \
    X(glBlendEquation, void (*)(GLenum))                                                                     \
    X(glBlendEquationSeparate, void (*)(GLenum, GLenum))                                                     \
    X(glColorMask, void (*)(GLboolean, GLboolean, GLboolean, GLboolean))                                     \
    X(glDepthMask, void (*)(GLboolean))                                                                      \
    X(glPolygonMode, void (*)(GLenum, GLenum))                                                               \
    X(glActiveTexture, void (*)(GLenum))                                                                     \
    X(glPushAttrib, void (*)(GLbitfield))                                                                    \
    X(glPopAttrib, void (*)())                                                                               \
    X(glBindTexture, void (*)(GLenum, GLuint))                                                               \
    X(glBindFramebuffer, void (*)(GLenum, GLuint))                                                           \
    X(glBindBuffer, void (*)(GLenum, GLuint))                                                                \
    X(glBindVertexArray, void (*)(GLuint))                                                                   \
    X(glGenVertexArrays, void (*)(GLsizei, GLuint*))                                                         \
    X(glDeleteVertexArrays, void (*)(GLsizei, const GLuint*))                                                \
    X(glGetVertexAttribiv, void (*)(GLuint, GLenum, GLint*))                                                 \
    X(glGetVertexAttribPointerv, void (*)(GLuint, GLenum, void**))                                           \
    X(glVertexAttribPointer, void (*)(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*))               \
    X(glVertexAttribIPointer, void (*)(GLuint, GLint, GLenum, GLsizei, const void*))                         \
    X(glVertexAttribDivisorARB, void (*)(GLuint, GLuint))                                                    \
    X(glEnableVertexAttribArray, void (*)(GLuint))                                                           \
    X(glDisableVertexAttribArray, void (*)(GLuint))                                                          \
    X(glPixelStorei, void (*)(GLenum, GLint))                                                                \
    X(glPixelTransferf, void (*)(GLenum, GLfloat))                                                           \
    X(glPixelTransferi, void (*)(GLenum, GLint))                                                             \
    X(glPixelZoom, void (*)(GLfloat, GLfloat))                                                               \
    X(glBindProgramPipeline, void (*)(GLuint))                                                               \
    X(glBindSampler, void (*)(GLuint, GLuint))                                                               \
    X(glReadPixels, void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*))                         \
    X(glGenTextures, void (*)(GLsizei, GLuint*))                                                             \
    X(glDeleteTextures, void (*)(GLsizei, const GLuint*))                                                    \
    X(glIsTexture, GLboolean (*)(GLuint))                                                                    \
    X(glTexParameteri, void (*)(GLenum, GLenum, GLint))                                                      \
    X(glTexImage2D, void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*))    \
    X(glTexSubImage2D, void (*)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*)) \
    X(glGetTexLevelParameteriv, void (*)(GLenum, GLint, GLenum, GLint*))                                     \
    X(glGetTexImage, void (*)(GLenum, GLint, GLenum, GLenum, void*))                                         \
    X(glCreateShader, GLuint (*)(GLenum))                                                                    \
    X(glShaderSource, void (*)(GLuint, GLsizei, const GLchar* const*, const GLint*))                         \
    X(glCompileShader, void (*)(GLuint))                                                                     \
    X(glDeleteShader, void (*)(GLuint))                                                                      \
    X(glCreateProgram, GLuint (*)())                                                                         \
    X(glDeleteProgram, void (*)(GLuint))                                                                     \
    X(glAttachShader, void (*)(GLuint, GLuint))                                                              \
    X(glDetachShader, void (*)(GLuint, GLuint))                                                              \
    X(glBindAttribLocation, void (*)(GLuint, GLuint, const GLchar*))                                         \
    X(glLinkProgram, void (*)(GLuint))                                                                       \
    X(glValidateProgram, void (*)(GLuint))                                                                   \
    X(glGetProgramiv, void (*)(GLuint, GLenum, GLint*))                                                      \
    X(glGetUniformLocation, GLint (*)(GLuint, const GLchar*))                                                \
    X(glUniform1f, void (*)(GLint, GLfloat))                                                                 \
    X(glUniform1i, void (*)(GLint, GLint))                                                                   \
    X(glUniform4f, void (*)(GLint, GLfloat, GLfloat, GLfloat, GLfloat))                                      \
    X(glUniformMatrix4fv, void (*)(GLint, GLsizei, GLboolean, const GLfloat*))                               \
    X(glGenBuffers, void (*)(GLsizei, GLuint*))                                                              \
    X(glDeleteBuffers, void (*)(GLsizei, const GLuint*))                                                     \
    X(glBufferData, void (*)(GLenum, GLsizeiptr, const void*, GLenum))                                       \
    X(glDrawArrays, void (*)(GLenum, GLint, GLsizei))                                                        \
    X(glGetQueryObjectuiv, void (*)(GLuint, GLenum, GLuint*))                                                \
    X(glGetFloatv, void (*)(GLenum, GLfloat*))                                                               \
    X(glGetPointerv, void (*)(GLenum, void**))                                                               \
    X(glDebugMessageCallbackARB, void (*)(GLDEBUGPROCARB, const void*))                                      \
    X(glXGetCurrentContext, GLXContext (*)())                                                                \
    X(glXGetCurrentDisplay, Display* (*)())                                                                  \
    X(glXGetCurrentDrawable, GLXDrawable (*)())                                                              \
    X(glXQueryDrawable, void (*)(Display*, GLXDrawable, int, unsigned int*))                                 \
    X(glXQueryContext, int (*)(Display*, GLXContext, int, int*))                                             \
    X(glXChooseFBConfig, GLXFBConfig* (*)(Display*, int, const int*, int*))                                  \
    X(glXGetFBConfigAttrib, int (*)(Display*, GLXFBConfig, int, int*))                                       \
    X(glXFree, void (*)(void*))                                                                              \
    X(eglGetCurrentContext, EGLContext (*)())                                                                \
    X(eglGetCurrentDisplay, EGLDisplay (*)())                                                                \
    X(eglGetCurrentSurface, EGLSurface (*)(EGLint))                                                          \
    X(eglQuerySurface, EGLBoolean (*)(EGLDisplay, EGLSurface, EGLint, EGLint*))                              \
    X(eglChooseConfig, EGLBoolean (*)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*))               \
    X(eglGetConfigAttrib, EGLBoolean (*)(EGLDisplay, EGLConfig, EGLint, EGLint*))

struct GlTable {
#define VEL_GL_FIELD(name, type) Entry<type> name;
    VEL_GL_ENTRIES(VEL_GL_FIELD)
#undef VEL_GL_FIELD
};

// The process's table, resolved on first use. Tests may replace entries.
GlTable& gl();
// Resolves every entry again from the libraries loaded now (libGLX.so.0 and libEGL.so.1 as
// already loaded, else the default scope). Render thread only.
void resolve();
// Fills the entries that did not resolve from the libraries loaded now (a window-system library
// the game loaded since), leaving every resolved one as it is; any thread.
void resolveMissing();
// Calls visit with each resolved entry's function (the libraries they lie in stay loaded).
void forEachResolved(void (*visit)(const void* function));
// A null function for every entry: nothing resolves, nothing is called.
void clear();

// The current context's drawable questions.
// A GL context is current on this thread (GLX or EGL).
bool hasCurrentContext();
// The current context draws to a drawable.
bool hasDrawable();
// The current drawable's size in pixels; false without one.
bool backingSize(int& width, int& height);
// The current drawable configuration's colour buffer size in bits; 0 without one.
int colorSize();
// At version 3.2 and above the context's profile mask decides; below it is compatibility.
bool isCoreProfile(double version);
// The current drawable's buffering: 1 double-buffered, 0 single-buffered, -1 unknown (no
// context or drawable, or the query failed). GLX: the current framebuffer's GL_DOUBLEBUFFER; EGL:
// the draw surface's EGL_RENDER_BUFFER.
int doubleBuffered();

// The window-system libraries the process has loaded (never loading them).
bool glxLoaded();
bool eglLoaded();
// One entry point by name, as the table takes it: the loaded libraries' glXGetProcAddressARB or
// eglGetProcAddress, else the default scope; null when none knows it.
void* lookup(const char* name);

}  // namespace Vel::Platform::Glx
