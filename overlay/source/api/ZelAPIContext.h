#pragma once

// The API mode's rendering contexts: the library's copy of the game's per-frame record, and the
// callback renderer's context, in which the game draws the overlay through a drawing interface
// of its own.

#include <api/ZelAPI.h>

#include <cstdint>

namespace AmbrelZelAPI {

#pragma pack(push, 1)
// The callback renderer's record, 24 bytes: the header, then the game's drawing interface.
struct AmbrelZelRenderingContext_CALLBACK_T {
    AmbrelZelRenderingContextT header;
    void* renderer;
};

// A texture for the game's drawing interface, 36 bytes.
struct ZelCallbackTexture {
    uint64_t size;
    uint32_t textureId;  // 0xFFFFFFFF before the texture exists
    int32_t width;
    int32_t height;
    int64_t byteCount;
    const void* pixels;
};

// One draw, 40 bytes.
struct ZelCallbackDraw {
    uint64_t size;
    uint32_t textureId;
    float x, y, width, height;
    float alpha;   // 0.0 to 1.0
    float custom;  // the window's custom animation value / 10000
    uint32_t background;
};
#pragma pack(pop)
static_assert(sizeof(AmbrelZelRenderingContext_CALLBACK_T) == 24);
static_assert(sizeof(ZelCallbackTexture) == 36);
static_assert(sizeof(ZelCallbackDraw) == 40);

constexpr uint32_t kCallbackContextType = 8;

// The game's drawing interface: an object whose first word points to a table of six functions,
// each taking the object first (the layout of a C++ object with six virtual functions).
class ZelCallbackRenderer {
public:
    explicit ZelCallbackRenderer(void* object) : mObject(object) {}
    bool exists() const { return mObject != nullptr; }
    int beginFrame() const { return slot<int (*)(void*)>(0)(mObject); }
    void endFrame() const { slot<void (*)(void*)>(1)(mObject); }
    uint32_t createTexture(ZelCallbackTexture* texture) const {
        return slot<uint32_t (*)(void*, ZelCallbackTexture*)>(2)(mObject, texture);
    }
    void updateTexture(ZelCallbackTexture* texture) const {
        slot<void (*)(void*, ZelCallbackTexture*)>(3)(mObject, texture);
    }
    void releaseTexture(uint32_t id) const { slot<void (*)(void*, uint32_t)>(4)(mObject, id); }
    void drawTexture(ZelCallbackDraw* draw) const { slot<void (*)(void*, ZelCallbackDraw*)>(5)(mObject, draw); }

private:
    template <typename F>
    F slot(int index) const {
        return reinterpret_cast<F>((*static_cast<void* const* const*>(mObject))[index]);
    }
    void* mObject;
};

class IZelAPIContext {
public:
    // Copies the record, of the context type's size, into memory from AllocAlignFunc.
    IZelAPIContext(const AmbrelZelRenderingContextT* record, uint64_t size);
    virtual ~IZelAPIContext();
    IZelAPIContext(const IZelAPIContext&) = delete;
    IZelAPIContext& operator=(const IZelAPIContext&) = delete;

    virtual uint32_t doZel() = 0;
    virtual uint32_t doCapture();
    virtual uint32_t resizeZel(const AmbrelZelRenderingResizeT* resize);
    virtual uint32_t resetZel(const AmbrelZelRenderingContextT* record);
    // The record is not null and has the copy's type and size.
    virtual bool valid(const AmbrelZelRenderingContextT* record) const;
    // Copies the whole record over the copy.
    virtual void update(const AmbrelZelRenderingContextT* record);

    AmbrelZelRenderingContextT* context() const { return mContext; }
    void destroyContext();
    const AmbrelZelRenderingResizeT& dimensions() const { return mResize; }

protected:
    AmbrelZelRenderingContextT* mContext = nullptr;
    uint64_t mContextSize = 0;
    AmbrelZelRenderingResizeT mResize = {};
};

class CallbackZelAPIContext : public IZelAPIContext {
public:
    explicit CallbackZelAPIContext(const AmbrelZelRenderingContext_CALLBACK_T* record);
    ~CallbackZelAPIContext() override;

    uint32_t doZel() override;

    uint32_t initStreaming(const void* record);
    uint32_t endStreaming();
    uint32_t submitFrameToEncoder(const void* record);

private:
    bool mStreaming[3] = {false, false, false};
};

}  // namespace AmbrelZelAPI
