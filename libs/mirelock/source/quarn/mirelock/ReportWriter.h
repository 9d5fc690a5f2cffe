#pragma once
// Where the pieces of a report go. The generators hand every piece to an
// IReportWriter: into a fixed buffer, only counted, or base64-encoded into another
// writer. Writers are short-lived stack objects, own nothing and are used by one
// thread.
#include <cstdint>

namespace Quarn::Mirelock {

class IReportWriter {
public:
    virtual ~IReportWriter() = default;
    // Takes all length bytes or none; a length of 0 or less is refused.
    virtual bool Write(const void* data, int32_t length) = 0;
    // The next byte the writer will fill, or null when it has no memory of its own.
    virtual uint8_t* GetWritePosition() = 0;
};

// Fills a buffer it does not own.
class ReportMemoryWriter : public IReportWriter {
public:
    ReportMemoryWriter(void* buffer, int32_t capacity);
    // Copies the bytes when all of them fit, else refuses them and keeps what it holds.
    bool Write(const void* data, int32_t length) override;
    uint8_t* GetWritePosition() override { return mpBuffer ? mpBuffer + mUsed : nullptr; }
    int32_t GetUsed() const { return mUsed; }

private:
    uint8_t* mpBuffer;
    int32_t mCapacity;
    int32_t mUsed = 0;
};

// Counts the bytes offered to it, whatever the pointer; sizes a report.
class ReportMemoryStatsWriter : public IReportWriter {
public:
    ReportMemoryStatsWriter() = default;
    // The total stops at the largest 32-bit count.
    bool Write(const void* data, int32_t length) override;
    uint8_t* GetWritePosition() override { return nullptr; }
    int32_t GetTotal() const { return mTotal; }

private:
    int32_t mTotal = 0;
};

// Standard base64 (RFC 4648 alphabet) into a target writer, one four-character write
// per group of three bytes, no line breaks. The last one or two bytes go out only when
// the encoder is destroyed, padded with zero bits and without "=": destroy it before
// relying on the output.
class Base64EncoderWriter : public IReportWriter {
public:
    explicit Base64EncoderWriter(IReportWriter* target) : mpTarget(target) {}
    ~Base64EncoderWriter() override;
    Base64EncoderWriter(const Base64EncoderWriter&) = delete;
    Base64EncoderWriter& operator=(const Base64EncoderWriter&) = delete;

    // False for a null pointer, a length of 0 or less, or a refused group (whose bytes
    // are lost).
    bool Write(const void* data, int32_t length) override;
    uint8_t* GetWritePosition() override { return nullptr; }

private:
    bool WriteGroup(const uint8_t* group);
    void Flush();

    IReportWriter* mpTarget;
    uint8_t mPending[3] = {};
    int32_t mPendingCount = 0;
};

}  // namespace Quarn::Mirelock
