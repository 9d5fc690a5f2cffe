/*
 * Implements reading and writing over an owned Quarn stream, with readAll and readLines built on
 * top of the basic read, size and position calls. Failures come back as int32_t codes; for reads,
 * the code and position are also kept for lastReadError, which readAll consults.
 */
#include <vel/fs/FileStream.h>

#include <vel/foundation/assert/Assert.h>

#include <quarn/io/FileStream.h>

#include <cerrno>

namespace vel::fs {

namespace {

// The cast relies on both enums using the same numbers 0 to 2. Any other value is asserted and
// falls back to the beginning.
Quarn::IO::PositionBase toQuarnIOPosition(SeekFrom from) {
    const auto value = static_cast<int32_t>(from);
    if (value < 0 || value > 2) {
        VEL_ASSERT_UNCONDITIONAL(Error, "FS to QuarnIO position map not found for {}", value);
        return Quarn::IO::kPositionBegin;
    }
    return static_cast<Quarn::IO::PositionBase>(value);
}

}  // namespace

Result<std::vector<uint8_t>, int32_t> BasicFileStream::readAll() {
    const uint64_t size = this->size();
    const int64_t position = this->position();
    if (position < 0) return makeError(kTooLarge);
    // Reading starts at the current position: size 100 at position 40 leaves 60. A position past
    // the end leaves 0, where a plain subtraction would wrap to a huge number.
    const uint64_t remaining = size < static_cast<uint64_t>(position) ? 0 : size - static_cast<uint64_t>(position);
    if (remaining > kReadAllLimit) return makeError(kTooLarge);

    // Read until the bytes arrive or the file ends: a file that shrank gives what it still holds.
    std::vector<uint8_t> bytes(remaining);
    size_t got = 0;
    while (got < bytes.size()) {
        const auto n = read(std::span<uint8_t>(bytes).subspan(got));
        if (!n) {
            const auto error = lastReadError();
            return makeError(error ? error->error : kReadFailed);
        }
        if (*n == 0) break;
        got += static_cast<size_t>(*n);
    }
    bytes.resize(got);
    return makeOk(std::move(bytes));
}

// Accepts "\n", "\r" and "\r\n" as line ends, also mixed. "a\r\nb\n\nc" gives "a", "b", "" and
// "c"; a line end at the very end adds no empty line, and no bytes give no lines.
Result<std::vector<std::string>, int32_t> BasicFileStream::readLines() {
    auto all = readAll();
    if (all.isError()) return makeError(all.unwrapErrorUnchecked());
    const std::vector<uint8_t> bytes = all.unwrapUnchecked();
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
        lines.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(end));
        if (end == bytes.size()) break;
        size_t next = end + 1;
        if (bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n') ++next;
        at = next;
    }
    return makeOk(std::move(lines));
}

DefaultFileStream::DefaultFileStream(std::unique_ptr<Quarn::IO::FileStream> stream) : mStream(std::move(stream)) {}

// Deleting the owned stream needs its complete type, which is included here.
DefaultFileStream::~DefaultFileStream() = default;

std::optional<uint64_t> DefaultFileStream::read(std::span<uint8_t> buffer) {
    errno = 0;
    const uint64_t n = mStream->Read(buffer.data(), buffer.size());
    if (n != Quarn::IO::kSizeError && n > 0 && n <= buffer.size()) return n;
    // Saved first, because the position and size calls below may change errno.
    const int32_t error = errno;
    const int64_t at = position();
    // A read that brought nothing counts as the end only when the position equals the size;
    // anywhere else it is a failure. The recorded error stays until the next failure replaces it.
    if (at >= 0 && static_cast<uint64_t>(at) == size()) return uint64_t{0};
    mLastReadError = ReadError{static_cast<uint64_t>(at), error};
    return std::nullopt;
}

Result<void, int32_t> DefaultFileStream::write(std::span<const uint8_t> bytes) {
    errno = 0;
    if (mStream->Write(bytes.data(), bytes.size())) return makeOk();
    const int32_t state = mStream->GetState();
    // Falls back from errno to a positive stream state and then to EIO, so a failed write never
    // reports 0.
    return makeError(errno != 0 ? errno : state > 0 ? state : EIO);
}

std::optional<ReadError> DefaultFileStream::lastReadError() const { return mLastReadError; }

int64_t DefaultFileStream::position() const { return mStream->GetPosition(Quarn::IO::kPositionBegin); }

Result<void, int32_t> DefaultFileStream::setPosition(int64_t offset, SeekFrom from) {
    const Quarn::IO::PositionBase base = toQuarnIOPosition(from);
    errno = 0;
    if (mStream->SetPosition(offset, base)) return makeOk();
    return makeError(static_cast<int32_t>(errno));
}

uint64_t DefaultFileStream::size() const { return mStream->GetSize(); }

}  // namespace vel::fs
