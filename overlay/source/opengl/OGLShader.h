#pragma once

// The overlay's two GL programs: textured windows, and the background layer (window 0) that
// darkens the game's picture behind the overlay. Each context entry owns one of each; all of
// them run on the render thread with the context current.

#include <cstdint>

namespace AmbrelZel {

// out[4i + j] = sum over k of a[4i + k] * b[4k + j]: with column-major GL matrices out = b * a.
void MultMatrix(float* out, const float* a, const float* b);

}  // namespace AmbrelZel

namespace OGLHook {

class OGLShader {
public:
    // Compiles both sources and attaches them to a new program; link with Link.
    OGLShader(const char* vertexSource, const char* fragmentSource);
    virtual ~OGLShader();
    OGLShader(const OGLShader&) = delete;
    OGLShader& operator=(const OGLShader&) = delete;

    virtual void Apply();
    virtual void Render() = 0;
    virtual void SetMVPMatrix(const float* matrix) = 0;

    void Link();
    // Deletes the shaders and the program; the shader is invalid afterwards.
    void Clean();
    bool valid() const { return mValid; }
    uint32_t program() const { return mProgram; }

protected:
    uint32_t mProgram = 0;
    uint32_t mVertexShader = 0;
    uint32_t mFragmentShader = 0;
    bool mValid = true;
};

class ZelWindowOGLShader : public OGLShader {
public:
    explicit ZelWindowOGLShader(bool coreProfile);
    ~ZelWindowOGLShader() override;

    void Apply() override;
    void Render() override;
    void SetMVPMatrix(const float* matrix) override;
    void SetAlpha(float alpha);
    void SetTextureUnitID(int32_t unit);

    static const char* const VertexShaderPost3_2;
    static const char* const FragmentShaderPost3_2;
    static const char* const VertexShaderPre3_2;
    static const char* const FragmentShaderPre3_2;
    // x, y, u, v of a 4-vertex triangle strip.
    static const float Vertices[16];

private:
    float mAlpha = -1.0f;
    int32_t mTextureUnit = -1;
    int32_t mMvpLocation = -1;
    int32_t mAlphaLocation = -1;
    int32_t mTextureUnitLocation = -1;
    uint32_t mVertexBuffer = 0;
};

class ZelBackgroundOGLShader : public OGLShader {
public:
    explicit ZelBackgroundOGLShader(bool coreProfile);
    ~ZelBackgroundOGLShader() override;

    void Apply() override;
    void Render() override;
    void SetMVPMatrix(const float* matrix) override;
    // Screen width, screen height, stretch, alpha.
    void SetParams(float x, float y, float z, float w);

    static const char* const VertexShaderPost3_2;
    static const char* const FragmentShaderPost3_2;
    static const char* const VertexShaderPre3_2;
    static const char* const FragmentShaderPre3_2;
    // x, y of a 4-vertex triangle strip.
    static const float Vertices[8];

private:
    // The last is a NaN at first, so that the first SetParams always uploads.
    float mParams[4];
    int32_t mMvpLocation = -1;
    int32_t mParamsLocation = -1;
    uint32_t mVertexBuffer = 0;
};

}  // namespace OGLHook
