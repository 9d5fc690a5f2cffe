// A sink that takes every write and an endless source that delivers nothing.
#pragma once

#include <quarn/io/Stream.h>

namespace Quarn::IO {
// Answers its stream calls from constants or the arguments and keeps no position or size, so no
// read, write or seek changes what a later one returns.
class StreamNull : public StreamTmpl<39623603> {
public:
    StreamNull() = default;
    StreamNull(const StreamNull& other) : StreamTmpl(other) {}
    // Copies nothing, so the target's base-class state stays as it was.
    StreamNull& operator=(const StreamNull&) { return *this; }
    ~StreamNull() override = default;

    uint32_t GetAccessFlags() const override { return kAccessReadWrite; }
    int32_t GetState() const override { return 0; }
    bool Close() override { return true; }
    size_type GetSize() const override { return 0; }
    bool SetSize(size_type) override { return true; }
    int64_t GetPosition(PositionBase = kPositionBegin) const override { return 0; }
    bool SetPosition(int64_t, PositionBase = kPositionBegin) override { return true; }
    size_type GetAvailable() const override { return 0x0FFFFFFF; }
    // Reports the full size but leaves the buffer untouched: asking for 10 bytes returns 10 and
    // the old contents remain.
    size_type Read(void*, size_type size) override { return size; }
    bool Flush() override { return true; }
    bool Write(const void*, size_type) override { return true; }
};
}  // namespace Quarn::IO
