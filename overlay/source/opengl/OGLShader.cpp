/*
 * Builds the overlay's two GLSL programs and draws one quad with each. A constructor compiles a
 * vertex and a fragment source, fixes attribute 0, links, looks up the uniforms and uploads the
 * quad; a failure at one of these steps clears mValid, and from then on the derived classes'
 * drawing calls return without touching GL. To draw, Apply comes first, since it makes the program
 * current and binds the quad; the uniform setters follow, then Render. The setters skip values
 * they have already sent, a memory that Apply resets. GL is called through the table that gl()
 * returns.
 */
#include "OGLShader.h"

#include "OGLHook.h"

#include <logger/ZelLogger.h>
#include <vel/platform/glx/GlFunctions.h>

#include <cmath>

// A macro because __FILE__ and __LINE__ must expand at the call, so that the log names the place
// of the warning.
#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace AmbrelZel {

void MultMatrix(float* out, const float* a, const float* b) {
    // The product is gathered in a local array, so out may be the same array as a or b; written
    // directly, out[0] would change an input still needed for out[1] = a[0]*b[1] + a[1]*b[5] +
    // a[2]*b[9] + a[3]*b[13].
    float result[16];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[4 * i + k] * b[4 * k + j];
            result[4 * i + j] = sum;
        }
    }
    for (int i = 0; i < 16; ++i) out[i] = result[i];
}

}  // namespace AmbrelZel

namespace OGLHook {

namespace {

using Vel::Platform::Glx::gl;

// Returns the shader's id whether or not the source compiled. A GLSL compile error raises no GL
// error, so it shows only later, as the failed link status in Link.
GLuint Compile(GLenum type, const char* source) {
    auto& t = gl();
    const GLuint shader = t.glCreateShader(type);
    t.glShaderSource(shader, 1, &source, nullptr);
    t.glCompileShader(shader);
    return shader;
}

// Fills a new array buffer with the vertices and binds back the one bound before; 0 on failure.
GLuint MakeVertexBuffer(const float* vertices, GLsizeiptr size) {
    auto& t = gl();
    GLuint buffer = 0;
    t.glGenBuffers(1, &buffer);
    if (buffer == 0) return 0;
    // The binding is global to the context, so it is read before the upload and put back after it.
    GLint previous = 0;
    t.glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous);
    t.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    t.glBufferData(GL_ARRAY_BUFFER, size, vertices, GL_STATIC_DRAW);
    t.glBindBuffer(GL_ARRAY_BUFFER, GLuint(previous));
    return buffer;
}

// The vertex buffer and element buffer 0 bound, attribute 0 reading `components` floats.
void BindVertices(GLuint buffer, GLint components, GLsizei stride) {
    auto& t = gl();
    // Framebuffer 0 is the default one, so the quad goes to the window's surface even if an
    // offscreen target was bound. The earlier bindings are not saved here.
    t.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    t.glBindBuffer(GL_ARRAY_BUFFER, buffer);
    t.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    t.glEnableVertexAttribArray(0);
    // The attribute takes the buffer bound to GL_ARRAY_BUFFER at this call, so the bind above has
    // to come first; the null pointer is then byte offset 0 in that buffer.
    t.glVertexAttribPointer(0, components, GL_FLOAT, GL_FALSE, stride, nullptr);
}

}  // namespace

OGLShader::OGLShader(const char* vertexSource, const char* fragmentSource) {
    auto& t = gl();
    // Takes away an error left by earlier GL calls, which the check after Compile would otherwise
    // report as a shader failure.
    t.glGetError();
    mVertexShader = Compile(GL_VERTEX_SHADER, vertexSource);
    if (const GLenum error = t.glGetError(); error != GL_NO_ERROR) {
        ZEL_WARN("Failed to create vertex shader (%d)", int(error));
        Clean();
        return;
    }
    mFragmentShader = Compile(GL_FRAGMENT_SHADER, fragmentSource);
    if (const GLenum error = t.glGetError(); error != GL_NO_ERROR) {
        ZEL_WARN("Failed to create fragment shader (%d)", int(error));
        Clean();
        return;
    }
    mProgram = t.glCreateProgram();
    t.glAttachShader(mProgram, mVertexShader);
    t.glAttachShader(mProgram, mFragmentShader);
}

OGLShader::~OGLShader() { Clean(); }

void OGLShader::Link() {
    if (!mValid) return;
    auto& t = gl();
    t.glLinkProgram(mProgram);
    t.glValidateProgram(mProgram);
    GLint linked = GL_FALSE;
    t.glGetProgramiv(mProgram, GL_LINK_STATUS, &linked);
    if (linked == GL_FALSE) {
        ZEL_WARN("Shader couldn't compile properly...");
        Clean();
        return;
    }
    // A linked program keeps its own executable, so the shader objects can go. A shader deleted
    // while attached would live on until it is detached, hence the order; the zeroed ids keep
    // Clean from deleting them again.
    t.glDetachShader(mProgram, mVertexShader);
    t.glDetachShader(mProgram, mFragmentShader);
    t.glDeleteShader(mVertexShader);
    t.glDeleteShader(mFragmentShader);
    mVertexShader = mFragmentShader = 0;
}

// Can be called repeatedly, as after a failed Link and again from the destructor: each id is
// zeroed once released, and zero ids are skipped.
void OGLShader::Clean() {
    auto& t = gl();
    mValid = false;
    // While ForgetGLObjects is active the ids are dropped without being deleted; being zero, they
    // make the rest of the function pass over its GL calls.
    if (ForgetGLObjects::active()) mVertexShader = mFragmentShader = mProgram = 0;
    for (uint32_t* shader : {&mVertexShader, &mFragmentShader}) {
        if (*shader == 0) continue;
        if (mProgram != 0) t.glDetachShader(mProgram, *shader);
        t.glDeleteShader(*shader);
        *shader = 0;
    }
    if (mProgram != 0) t.glDeleteProgram(mProgram);
    mProgram = 0;
}

void OGLShader::Apply() { gl().glUseProgram(mProgram); }

// The core sources break the line after #version: a directive runs to the end of its line, so
// on one line GLSL compilers reject the whole shader.
const char* const ZelWindowOGLShader::VertexShaderPost3_2 =
        "#version 150 core\n"
        "in vec4 xyAnduv; out vec2 texCoords; uniform mat4 mvp; void main() { texCoords = "
        "xyAnduv.zw; vec4 vertex = vec4(xyAnduv.x, xyAnduv.y, 0.0, 1.0); gl_Position = mvp * vertex; }";
// Only the texel's alpha is scaled: with alpha 0.5, a texel of alpha 0.8 comes out at 0.4 with its
// colour unchanged. Texels with alpha below 0.1 are discarded and write nothing.
const char* const ZelWindowOGLShader::FragmentShaderPost3_2 =
        "#version 150 core\n"
        "in vec2 texCoords; out vec4 fragColor; uniform float alpha; uniform sampler2D texUnitID; "
        "void main() { vec4 color = vec4(1.0, 1.0, 1.0, alpha); vec4 texel = texture(texUnitID, texCoords); if "
        "(texel.w < 0.1) discard; fragColor = texel * color; }";
// Without a #version line GLSL takes version 1.10, which has the attribute keyword, gl_TexCoord
// and gl_FragColor that these two sources use.
const char* const ZelWindowOGLShader::VertexShaderPre3_2 =
        "attribute vec4 xyAnduv; uniform mat4 mvp; void main() { gl_TexCoord[0].xy = xyAnduv.zw; vec4 vertex = "
        "vec4(xyAnduv.x, xyAnduv.y, 0.0, 1.0); gl_Position = mvp * vertex; }";
const char* const ZelWindowOGLShader::FragmentShaderPre3_2 =
        "uniform float alpha; uniform sampler2D texUnitID; void main() { vec4 color = vec4(1.0, 1.0, 1.0, alpha); "
        "gl_FragColor = texture2D(texUnitID, gl_TexCoord[0].st) * color; }";

// A unit quad from y = -1 to y = 0, with v running the other way: the vertex (0, -1) has v = 1 and
// (0, 0) has v = 0.
const float ZelWindowOGLShader::Vertices[16] = {0, -1, 0, 1, 0, 0, 0, 0, 1, -1, 1, 1, 1, 0, 1, 0};

ZelWindowOGLShader::ZelWindowOGLShader(bool coreProfile)
    : OGLShader(coreProfile ? VertexShaderPost3_2 : VertexShaderPre3_2,
                coreProfile ? FragmentShaderPost3_2 : FragmentShaderPre3_2) {
    auto& t = gl();
    // An attribute binding takes effect only at the next link, so it must precede Link. Location 0
    // is the one BindVertices feeds.
    if (mValid) t.glBindAttribLocation(mProgram, 0, "xyAnduv");
    Link();
    if (!mValid) return;
    mMvpLocation = t.glGetUniformLocation(mProgram, "mvp");
    mAlphaLocation = t.glGetUniformLocation(mProgram, "alpha");
    mTextureUnitLocation = t.glGetUniformLocation(mProgram, "texUnitID");
    // A location is -1 when the linked program has no such active uniform. The program stays
    // allocated in that case, and the base destructor deletes it.
    if (mMvpLocation < 0 || mAlphaLocation < 0 || mTextureUnitLocation < 0) mValid = false;
    mVertexBuffer = MakeVertexBuffer(Vertices, sizeof Vertices);
    if (mVertexBuffer == 0) mValid = false;
}

ZelWindowOGLShader::~ZelWindowOGLShader() {
    if (mVertexBuffer != 0 && !ForgetGLObjects::active()) gl().glDeleteBuffers(1, &mVertexBuffer);
}

void ZelWindowOGLShader::Apply() {
    if (!mValid) return;
    // Resets the remembered values to -1, so the first SetAlpha and SetTextureUnitID after Apply
    // upload unless they are given -1 itself.
    mAlpha = -1.0f;
    mTextureUnit = -1;
    OGLShader::Apply();
    // Four floats per vertex, x, y, u and v, make the stride of 16 bytes.
    BindVertices(mVertexBuffer, 4, 16);
}

void ZelWindowOGLShader::SetAlpha(float alpha) {
    if (!mValid || alpha == mAlpha) return;
    // glUniform calls write to the program in use, so Apply must have run before the setters.
    gl().glUniform1f(mAlphaLocation, alpha);
    mAlpha = alpha;
}

void ZelWindowOGLShader::SetTextureUnitID(int32_t unit) {
    if (!mValid || unit == mTextureUnit) return;
    gl().glUniform1i(mTextureUnitLocation, unit);
    mTextureUnit = unit;
}

void ZelWindowOGLShader::SetMVPMatrix(const float* matrix) {
    if (mValid) gl().glUniformMatrix4fv(mMvpLocation, 1, GL_FALSE, matrix);
}

void ZelWindowOGLShader::Render() {
    if (mValid) gl().glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Lays a square of side height * (stretch + 0.8) over the quad and passes on the position in it
// and its centre; the width in params.x is not used. With height 1000 and stretch 0 the side is
// 800, the centre (400, 400) and smoothStepLimit 1000^4 * 0.04 = 4e10.
const char* const ZelBackgroundOGLShader::VertexShaderPost3_2 =
        "#version 150 core\n"
        "in vec2 xy; out vec4 screenCoord; out float smoothStepLimit; uniform mat4 mvp; uniform "
        "vec4 params; void main() {     /* float screenRatio = params.y / params.x; */     float screenAnimStretch = "
        "params.z + 0.8;     vec4 resizedDims = vec4(/* params.x * screenRatio */ params.y * screenAnimStretch, "
        "-params.y * screenAnimStretch, params.y, params.y);     screenCoord.xy = xy * resizedDims.xy;     "
        "screenCoord.zw = resizedDims.xy * vec2(0.5, -0.5);     vec2 tmp = resizedDims.zw * resizedDims.zw;     "
        "smoothStepLimit = tmp.x * tmp.y * 0.04;     vec4 vertex = vec4(xy.x, xy.y, 0.0, 1.0);     gl_Position = "
        "mvp * vertex; }";
// Darkness grows from the centre with the sum of the fourth powers of the distances, which gives a
// rounded square. With stretch 0 the alpha is a flat 0.68 * params.w. With height 1000 and stretch
// 0.2 a corner gives 2 * 500^4 = 1.25e11, above the limit of 4e10, so alpha is (0.68 + 0.64) *
// params.w.
const char* const ZelBackgroundOGLShader::FragmentShaderPost3_2 =
        "#version 150 core\n"
        "in vec4 screenCoord; in float smoothStepLimit; out vec4 fragColor; uniform vec4 params; "
        "void main() {     vec2 diff = abs(screenCoord.xy - screenCoord.zw);     vec2 diff2 = diff * diff;     vec2 "
        "diff4 = diff2 * diff2;     float radius2 = diff4.x + diff4.y;     float alpha = 0.68 + smoothstep(0.0, "
        "smoothStepLimit, radius2) * 3.2 * params.z;     alpha *= params.w;     fragColor = vec4(0.0, 0.0, 0.0, "
        "alpha); }";
// Same arithmetic as the core variant, with the position carried in gl_TexCoord[0].st and the
// centre in .pq.
const char* const ZelBackgroundOGLShader::VertexShaderPre3_2 =
        "attribute vec2 xy; uniform mat4 mvp; uniform vec4 params; varying float smoothStepLimit; void main() {     "
        "/* float screenRatio = params.y / params.x; */     float screenAnimStretch = params.z + 0.8;     vec4 "
        "resizedDims = vec4(/* params.x * screenRatio */ params.y * screenAnimStretch, -params.y * "
        "screenAnimStretch, params.y, params.y);     gl_TexCoord[0].st = xy * resizedDims.xy;     "
        "gl_TexCoord[0].pq = resizedDims.xy * vec2(0.5, -0.5);     vec2 tmp = resizedDims.zw * resizedDims.zw;     "
        "smoothStepLimit = tmp.x * tmp.y * 0.04;     vec4 vertex = vec4(xy.x, xy.y, 0.0, 1.0);     gl_Position = "
        "mvp * vertex; }";
const char* const ZelBackgroundOGLShader::FragmentShaderPre3_2 =
        "uniform vec4 params; varying float smoothStepLimit; void main() {     vec2 diff = abs(gl_TexCoord[0].st - "
        "gl_TexCoord[0].pq);     vec2 diff2 = diff * diff;     vec2 diff4 = diff2 * diff2;     float radius2 = "
        "diff4.x + diff4.y;     float alpha = 0.68 + smoothstep(0.0, smoothStepLimit, radius2) * 3.2 * params.z;  "
        "   alpha *= params.w;     gl_FragColor = vec4(0.0, 0.0, 0.0, alpha); }";

const float ZelBackgroundOGLShader::Vertices[8] = {0, -1, 0, 0, 1, -1, 1, 0};

ZelBackgroundOGLShader::ZelBackgroundOGLShader(bool coreProfile)
    : OGLShader(coreProfile ? VertexShaderPost3_2 : VertexShaderPre3_2,
                coreProfile ? FragmentShaderPost3_2 : FragmentShaderPre3_2),
      mParams{0, 0, 0, std::nanf("")} {
    auto& t = gl();
    if (mValid) t.glBindAttribLocation(mProgram, 0, "xy");
    Link();
    if (!mValid) return;
    mMvpLocation = t.glGetUniformLocation(mProgram, "mvp");
    mParamsLocation = t.glGetUniformLocation(mProgram, "params");
    if (mMvpLocation < 0 || mParamsLocation < 0) mValid = false;
    mVertexBuffer = MakeVertexBuffer(Vertices, sizeof Vertices);
    if (mVertexBuffer == 0) mValid = false;
}

ZelBackgroundOGLShader::~ZelBackgroundOGLShader() {
    if (mVertexBuffer != 0 && !ForgetGLObjects::active()) gl().glDeleteBuffers(1, &mVertexBuffer);
}

void ZelBackgroundOGLShader::Apply() {
    if (!mValid) return;
    // Changing one remembered value is enough, as SetParams compares all four: the next call
    // uploads for every w other than -1.
    mParams[3] = -1.0f;
    OGLShader::Apply();
    // Stride 0 means tightly packed, here two floats for each vertex.
    BindVertices(mVertexBuffer, 2, 0);
}

void ZelBackgroundOGLShader::SetParams(float x, float y, float z, float w) {
    if (!mValid) return;
    // The params are uploaded and logged only when one of them changed; a NaN equals nothing, so
    // it always counts as a change.
    if (x == mParams[0] && y == mParams[1] && z == mParams[2] && w == mParams[3]) return;
    ZEL_WARN("Stretch: %f", double(z));
    gl().glUniform4f(mParamsLocation, x, y, z, w);
    mParams[0] = x;
    mParams[1] = y;
    mParams[2] = z;
    mParams[3] = w;
}

void ZelBackgroundOGLShader::SetMVPMatrix(const float* matrix) {
    if (mValid) gl().glUniformMatrix4fv(mMvpLocation, 1, GL_FALSE, matrix);
}

void ZelBackgroundOGLShader::Render() {
    // Four strip vertices make two triangles, read through the attribute state that Apply set.
    if (mValid) gl().glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

}  // namespace OGLHook
