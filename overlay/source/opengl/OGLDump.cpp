/*
 * Puts a pass-through hook on a fixed list of OpenGL functions. One list macro is expanded twice,
 * into an enum of indexes and into a table of names and hook addresses, so an index means the same
 * function throughout. Constructing an OGLDump walks the table and hands the hook engine each
 * name, its hook and the slot of the same index. A call that reaches a hook reads that slot and
 * goes on to the address found there, with the arguments and the result passed through as they
 * are.
 */
#include "OGLInit.h"

#include <hook/HookAPI.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>

namespace OGLHook {

namespace {

// X(name, type): the GL functions the tracer hooks.
#define ZEL_DUMPED(X)                                                                                    \
    X(glActiveTexture, void(GLenum))                                                                     \
    X(glPixelStorei, void(GLenum, GLint))                                                                \
    X(glColorMask, void(GLboolean, GLboolean, GLboolean, GLboolean))                                     \
    X(glPolygonMode, void(GLenum, GLenum))                                                               \
    X(glBindBuffer, void(GLenum, GLuint))                                                                \
    X(glBindTexture, void(GLenum, GLuint))                                                               \
    X(glBlendFunc, void(GLenum, GLenum))                                                                 \
    X(glCullFace, void(GLenum))                                                                          \
    X(glDeleteTextures, void(GLsizei, const GLuint*))                                                    \
    X(glDepthFunc, void(GLenum))                                                                         \
    X(glDepthMask, void(GLboolean))                                                                      \
    X(glDepthRange, void(GLdouble, GLdouble))                                                            \
    X(glDisable, void(GLenum))                                                                           \
    X(glPopAttrib, void())                                                                               \
    X(glPopClientAttrib, void())                                                                         \
    X(glPushAttrib, void(GLbitfield))                                                                    \
    X(glPushClientAttrib, void(GLbitfield))                                                              \
    X(glDrawArrays, void(GLenum, GLint, GLsizei))                                                        \
    X(glEnable, void(GLenum))                                                                            \
    X(glFinish, void())                                                                                  \
    X(glGenTextures, void(GLsizei, GLuint*))                                                             \
    X(glGetBooleanv, void(GLenum, GLboolean*))                                                           \
    X(glGetError, GLenum())                                                                              \
    X(glGetIntegerv, void(GLenum, GLint*))                                                               \
    X(glGetString, const GLubyte*(GLenum))                                                               \
    X(glGetTexImage, void(GLenum, GLint, GLenum, GLenum, void*))                                         \
    X(glGetTexLevelParameteriv, void(GLenum, GLint, GLenum, GLint*))                                     \
    X(glIsTexture, GLboolean(GLuint))                                                                    \
    X(glTexImage2D, void(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*))    \
    X(glTexParameteri, void(GLenum, GLenum, GLint))                                                      \
    X(glTexSubImage2D, void(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*)) \
    X(glUseProgram, void(GLuint))                                                                        \
    X(glViewport, void(GLint, GLint, GLsizei, GLsizei))                                                  \
    X(glCreateShader, GLuint(GLenum))                                                                    \
    X(glShaderSource, void(GLuint, GLsizei, const GLchar* const*, const GLint*))                         \
    X(glCompileShader, void(GLuint))                                                                     \
    X(glGetShaderInfoLog, void(GLuint, GLsizei, GLsizei*, GLchar*))                                      \
    X(glCreateProgram, GLuint())                                                                         \
    X(glAttachShader, void(GLuint, GLuint))                                                              \
    X(glLinkProgram, void(GLuint))                                                                       \
    X(glGetProgramiv, void(GLuint, GLenum, GLint*))                                                      \
    X(glGetProgramInfoLog, void(GLuint, GLsizei, GLsizei*, GLchar*))                                     \
    X(glDetachShader, void(GLuint, GLuint))                                                              \
    X(glDeleteProgram, void(GLuint))                                                                     \
    X(glDeleteShader, void(GLuint))                                                                      \
    X(glValidateProgram, void(GLuint))                                                                   \
    X(glGetUniformLocation, GLint(GLuint, const GLchar*))                                                \
    X(glUniform1f, void(GLint, GLfloat))                                                                 \
    X(glUniform1i, void(GLint, GLint))                                                                   \
    X(glUniformMatrix4fv, void(GLint, GLsizei, GLboolean, const GLfloat*))                               \
    X(glGetAttribLocation, GLint(GLuint, const GLchar*))                                                 \
    X(glBindAttribLocation, void(GLuint, GLuint, const GLchar*))                                         \
    X(glVertexAttribPointer, void(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*))               \
    X(glGetVertexAttribiv, void(GLuint, GLenum, GLint*))                                                 \
    X(glGetVertexAttribPointerv, void(GLuint, GLenum, void**))                                           \
    X(glEnableVertexAttribArray, void(GLuint))                                                           \
    X(glDisableVertexAttribArray, void(GLuint))                                                          \
    X(glGenBuffers, void(GLsizei, GLuint*))                                                              \
    X(glDeleteBuffers, void(GLsizei, const GLuint*))                                                     \
    X(glBufferData, void(GLenum, GLsizeiptr, const void*, GLenum))                                       \
    X(glBindFramebuffer, void(GLenum, GLuint))                                                           \
    X(glBlendEquation, void(GLenum))                                                                     \
    X(glBlendFuncSeparate, void(GLenum, GLenum, GLenum, GLenum))                                         \
    X(glBlendEquationSeparate, void(GLenum, GLenum))

// The position of each function in the list, counted from 0: glActiveTexture is 0, glPixelStorei
// 1, glColorMask 2. The same value picks the row in kDumped, the slot in gDumpNext and the
// instance of DumpHook, so the three stay in step when the list is reordered.
enum Dumped {
// The type is not used here but has to be accepted, since the list passes two arguments to
// whichever macro it is given. Commas inside a signature's parentheses do not split it:
// void(GLenum, GLint) arrives as one argument.
#define ZEL_DUMPED_INDEX(name, type) k_##name,
    // Each entry ends in a comma, which lets kDumpedCount follow as one past the last index.
    ZEL_DUMPED(ZEL_DUMPED_INDEX)
#undef ZEL_DUMPED_INDEX
            kDumpedCount
};
// Adding or removing a list entry stops the build until this number is changed with it.
static_assert(kDumpedCount == 64);

// Filled (atomically) by the engine before each patch makes its hook reachable.
void* gDumpNext[kDumpedCount];

template <size_t I, class F>
struct DumpHook;

// Calls the system function with the arguments unchanged.
template <size_t I, class R, class... A>
struct DumpHook<I, R(A...)> {
    // Static, so that its address is a plain function pointer with no hidden object argument. The
    // signature comes straight from the list and has to match the real prototype: the compiler
    // cannot check it here, and a wrong type would misplace arguments or cut the result short.
    static R call(A... arguments) {
        // The slot is read on every call, and the acquire order makes what was written before the
        // slot was stored visible here. There is no test for null, so a hook must not be reachable
        // before its slot is filled. Returning the call's value is also valid where R is void.
        return reinterpret_cast<R (*)(A...)>(__atomic_load_n(&gDumpNext[I], __ATOMIC_ACQUIRE))(arguments...);
    }
};

// One function to hook; its slot is not stored, because the row's own index gives it.
struct DumpRow {
    // A string literal made from the list entry, so it lives as long as the process.
    const char* name;
    // Untyped, so that hooks of different signatures fit in one table.
    const void* hook;
};

// Rows follow the enum's order. Row 2, for example, holds "glColorMask" and the address of
// DumpHook<2, void(GLboolean, GLboolean, GLboolean, GLboolean)>::call. Taking the address is also
// what makes the compiler generate that hook.
const DumpRow kDumped[kDumpedCount] = {
#define ZEL_DUMPED_ROW(name, type) {#name, reinterpret_cast<const void*>(&DumpHook<k_##name, type>::call)},
        ZEL_DUMPED(ZEL_DUMPED_ROW)
#undef ZEL_DUMPED_ROW
};

}  // namespace

// Works on file-wide data alone, so a second OGLDump would hand the engine the same names, hooks
// and slots again.
OGLDump::OGLDump() {
    // The engine gets the address of a slot, not its value; gDumpNext has static storage, so that
    // address holds for the whole run. No result is looked at, and the loop goes on to the next
    // name.
    for (size_t i = 0; i < kDumpedCount; ++i)
        AmbrelZel::HookAPI(nullptr, kDumped[i].name, kDumped[i].hook, &gDumpNext[i]);
}

}  // namespace OGLHook
