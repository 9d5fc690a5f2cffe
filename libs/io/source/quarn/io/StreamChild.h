// A read window onto a part of another stream. The parent is not
// reference-counted: the caller keeps it alive while the child uses it.
#pragma once

#include <quarn/io/Stream.h>

namespace Quarn::IO {
class StreamChild : public StreamTmpl<879895354> {
public:
    StreamChild() = default;
    StreamChild(IStream* parent, size_type offset, size_type size);
    ~StreamChild() override = default;

    bool Open(IStream* parent, size_type offset, size_type size);
    IStream* GetStream() const { return mpStreamParent; }
    bool SetStream(IStream* parent) {
        mpStreamParent = parent;
        return true;
    }

    uint32_t GetAccessFlags() const override { return mnAccessFlags; }
    int32_t GetState() const override;
    bool Close() override;
    size_type GetSize() const override { return mnSize; }
    bool SetSize(size_type) override { return false; }
    int64_t GetPosition(PositionBase base = kPositionBegin) const override;
    bool SetPosition(int64_t offset, PositionBase base = kPositionBegin) override;
    size_type GetAvailable() const override { return mnSize - mnPosition; }
    size_type Read(void* buffer, size_type size) override;
    bool Flush() override { return true; }
    bool Write(const void* data, size_type size) override;

protected:
    uint32_t mnAccessFlags = kAccessNone;
    IStream* mpStreamParent = nullptr;
    size_type mnOffset = 0;
    size_type mnPosition = 0;
    size_type mnSize = 0;
};
}  // namespace Quarn::IO
