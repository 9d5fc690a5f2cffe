// Adapter over standard input and output streams. Neither is owned; sizes and
// positions come from the input stream.
#pragma once

#include <iosfwd>

#include <quarn/io/Stream.h>

namespace Quarn::IO {
// Joins a std::istream and a std::ostream into one stream object, adding only the two pointers to
// its base. Either may be null, which is the default, and SetStreams can replace them later.
// Whoever supplies them must keep them alive while they are in use here.
class StreamCpp : public StreamTmpl<67310031> {
public:
    explicit StreamCpp(std::istream* input = nullptr, std::ostream* output = nullptr)
        : mpStdIstream(input), mpStdOstream(output) {}
    ~StreamCpp() override = default;

    std::istream* GetInput() const { return mpStdIstream; }
    std::ostream* GetOutput() const { return mpStdOstream; }
    // Replaces both pointers without flushing or closing the old streams; to change only the
    // input, pass GetOutput() as the second argument.
    void SetStreams(std::istream* input, std::ostream* output) {
        mpStdIstream = input;
        mpStdOstream = output;
    }
    void ClearError(bool input, bool output);

    uint32_t GetAccessFlags() const override;
    int32_t GetState() const override;
    // Leaves both streams open and attached, and flushes nothing.
    bool Close() override { return true; }
    size_type GetSize() const override;
    bool SetSize(size_type size) override;
    int64_t GetPosition(PositionBase base = kPositionBegin) const override;
    bool SetPosition(int64_t offset, PositionBase base = kPositionBegin) override;
    size_type GetAvailable() const override;
    size_type Read(void* buffer, size_type size) override;
    bool Flush() override;
    bool Write(const void* data, size_type size) override;

protected:
    std::istream* mpStdIstream;
    std::ostream* mpStdOstream;
};
}  // namespace Quarn::IO
