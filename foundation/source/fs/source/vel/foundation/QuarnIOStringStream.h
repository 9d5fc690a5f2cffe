/*
 * Lets code that expects a Quarn stream read and write a std::string in memory. The object holds
 * just a pointer and a position, so changes go straight into the caller's string.
 */
#pragma once

#include <quarn/io/Stream.h>

#include <cstdint>
#include <string>

namespace vel::foundation {

// The I/O library's stream interface over a borrowed string; the string must outlive the stream.
// Never fails.
class QuarnIOStringStream : public Quarn::IO::IStream {
public:
    static constexpr uint32_t kTypeStringStream = 0x02700001;

    // The pointer must not be null; the size, read and write methods use it without a check.
    explicit QuarnIOStringStream(std::string* text) : mText(text) {}

    // No references are counted: Release never deletes the stream, whose lifetime stays with
    // whoever created it.
    int32_t AddRef() override { return 0; }
    int32_t Release() override { return 0; }
    uint32_t GetType() const override { return kTypeStringStream; }
    uint32_t GetAccessFlags() const override { return Quarn::IO::kAccessReadWrite; }
    int32_t GetState() const override { return Quarn::IO::kStateSuccess; }
    bool Close() override { return true; }
    Quarn::IO::size_type GetSize() const override;
    bool SetSize(Quarn::IO::size_type size) override;
    int64_t GetPosition(Quarn::IO::PositionBase base = Quarn::IO::kPositionBegin) const override;
    bool SetPosition(int64_t offset, Quarn::IO::PositionBase base = Quarn::IO::kPositionBegin) override;
    Quarn::IO::size_type GetAvailable() const override;
    Quarn::IO::size_type Read(void* buffer, Quarn::IO::size_type size) override;
    bool Flush() override { return true; }
    bool Write(const void* data, Quarn::IO::size_type size) override;

private:
    std::string* mText;
    // Byte offset from the start, advanced by both Read and Write.
    int64_t mPosition = 0;
};

}  // namespace vel::foundation
