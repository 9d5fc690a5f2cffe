/*
 * Adapts a standard istream, a standard ostream or both to the stream interface. Size and position
 * are taken from the input side, so without an istream they report an error or refuse. The
 * standard error flags drive the results: most checks look at badbit, while seeking also minds
 * failbit.
 */
#include <quarn/io/StreamCpp.h>

#include <istream>
#include <ostream>

namespace Quarn::IO {
// This drops the end-of-file and fail flags as well as badbit. It matters after a read that ran
// into the end: until failbit is cleared, tellg gives -1 and size and position can't be found.
void StreamCpp::ClearError(bool input, bool output) {
    if (input && mpStdIstream) mpStdIstream->clear();
    if (output && mpStdOstream) mpStdOstream->clear();
}

// Reaching the end sets eofbit and failbit but not badbit, so the access flags survive it.
uint32_t StreamCpp::GetAccessFlags() const {
    uint32_t flags = kAccessNone;
    if (mpStdIstream && !mpStdIstream->bad()) flags |= kAccessRead;
    if (mpStdOstream && !mpStdOstream->bad()) flags |= kAccessWrite;
    return flags;
}

int32_t StreamCpp::GetState() const {
    if ((mpStdIstream && mpStdIstream->bad()) || (mpStdOstream && mpStdOstream->bad())) return kStateError;
    return kStateSuccess;
}

// The size is found by seeking to the end and back, so the istream's position moves for a moment
// even though the method is const. The first tellg must succeed, or there would be no place to
// return to.
size_type StreamCpp::GetSize() const {
    if (!mpStdIstream) return kSizeError;
    const std::streampos saved = mpStdIstream->tellg();
    if (saved == std::streampos(-1)) return kSizeError;
    mpStdIstream->seekg(0, std::ios::end);
    const std::streampos end = mpStdIstream->tellg();
    mpStdIstream->seekg(saved);
    if (end == std::streampos(-1)) return kSizeError;
    return static_cast<size_type>(static_cast<std::streamoff>(end));
}

bool StreamCpp::SetSize(size_type size) {
    if (!mpStdOstream) return false;
    std::ostream::sentry sentry(*mpStdOstream);
    if (sentry && !mpStdOstream->bad() && !mpStdOstream->fail()) {
        const std::streampos result =
                mpStdOstream->rdbuf()->pubseekpos(static_cast<std::streamoff>(size), std::ios::out);
        if (result == std::streampos(-1)) mpStdOstream->setstate(std::ios::failbit);
    }
    return !mpStdOstream->bad() && !mpStdOstream->fail();
}

int64_t StreamCpp::GetPosition(PositionBase base) const {
    if (!mpStdIstream) return static_cast<int64_t>(kSizeError);
    switch (base) {
    case kPositionBegin: return static_cast<int64_t>(static_cast<std::streamoff>(mpStdIstream->tellg()));
    case kPositionEnd: {
        const std::streampos pos = mpStdIstream->tellg();
        if (pos == std::streampos(-1)) return static_cast<int64_t>(kSizeError);
        const size_type size = GetSize();
        if (size == kSizeError) return static_cast<int64_t>(kSizeError);
        return static_cast<int64_t>(static_cast<std::streamoff>(pos)) - static_cast<int64_t>(size);
    }
    default: return 0;
    }
}

bool StreamCpp::SetPosition(int64_t offset, PositionBase base) {
    if (!mpStdIstream) return false;
    switch (base) {
    case kPositionBegin: break;
    case kPositionCurrent: {
        const std::streampos pos = mpStdIstream->tellg();
        if (pos == std::streampos(-1)) return false;
        // Relative offsets are turned into absolute ones before the common range check: at 40, an
        // offset of -10 becomes 30.
        offset += static_cast<int64_t>(static_cast<std::streamoff>(pos));
        break;
    }
    case kPositionEnd: {
        const size_type size = GetSize();
        if (size == kSizeError) return false;
        offset += static_cast<int64_t>(size);
        break;
    }
    default: return false;
    }
    if (offset < 0) return false;
    mpStdIstream->seekg(static_cast<std::streamoff>(offset));
    return !mpStdIstream->bad() && !mpStdIstream->fail();
}

size_type StreamCpp::GetAvailable() const {
    const size_type size = GetSize();
    if (size == kSizeError) return kSizeError;
    const int64_t pos = GetPosition(kPositionBegin);
    // This keeps the unsigned subtraction below from wrapping.
    if (pos < 0 || static_cast<size_type>(pos) > size) return kSizeError;
    return size - static_cast<size_type>(pos);
}

size_type StreamCpp::Read(void* buffer, size_type size) {
    if (!mpStdIstream) return kSizeError;
    // After the end was hit tellg also gives -1, so eof is let through and the read then returns 0
    // instead of an error.
    if (mpStdIstream->tellg() < 0 && !mpStdIstream->eof()) return kSizeError;
    mpStdIstream->read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    if (mpStdIstream->bad()) return kSizeError;
    // gcount tells how much really came: asking for 100 bytes with 30 left returns 30.
    return static_cast<size_type>(mpStdIstream->gcount());
}

bool StreamCpp::Flush() {
    if (mpStdOstream) mpStdOstream->flush();
    return true;
}

bool StreamCpp::Write(const void* data, size_type size) {
    if (!mpStdOstream) return false;
    mpStdOstream->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return !mpStdOstream->bad();
}
}  // namespace Quarn::IO
