/*
 * Moves bytes between a caller's buffer and the string, with one position shared by reads and
 * writes. Reading stops at the end of the string, while writing past it makes the string grow.
 */
#include <vel/foundation/QuarnIOStringStream.h>

#include <algorithm>
#include <cstring>

namespace vel::foundation {

Quarn::IO::size_type QuarnIOStringStream::GetSize() const { return mText->size(); }

// Shrinking leaves mPosition where it was, possibly past the new end. Read and GetAvailable then
// give 0, and a Write fills the gap with zero bytes.
bool QuarnIOStringStream::SetSize(Quarn::IO::size_type size) {
    mText->resize(static_cast<size_t>(size), '\0');
    return true;
}

int64_t QuarnIOStringStream::GetPosition(Quarn::IO::PositionBase base) const {
    switch (base) {
    case Quarn::IO::kPositionCurrent: return 0;
    // Relative to the end, so zero or negative inside the text: position 3 of 10 gives -7.
    case Quarn::IO::kPositionEnd: return mPosition - static_cast<int64_t>(mText->size());
    default: return mPosition;
    }
}

// The target is clamped to the text: with length 10, end plus 5 lands on 10. The result tells
// whether the position moved, so seeking to the current place gives false.
bool QuarnIOStringStream::SetPosition(int64_t offset, Quarn::IO::PositionBase base) {
    const auto length = static_cast<int64_t>(mText->size());
    int64_t target = offset;
    if (base == Quarn::IO::kPositionCurrent) target = mPosition + offset;
    if (base == Quarn::IO::kPositionEnd) target = length + offset;
    target = std::clamp<int64_t>(target, 0, length);
    const bool changed = target != mPosition;
    mPosition = target;
    return changed;
}

Quarn::IO::size_type QuarnIOStringStream::GetAvailable() const {
    const auto position = static_cast<Quarn::IO::size_type>(GetPosition(Quarn::IO::kPositionBegin));
    return position < GetSize() ? GetSize() - position : 0;
}

Quarn::IO::size_type QuarnIOStringStream::Read(void* buffer, Quarn::IO::size_type size) {
    const auto length = static_cast<int64_t>(mText->size());
    if (mPosition >= length) return 0;
    const auto count =
            static_cast<size_t>(std::min<Quarn::IO::size_type>(size, static_cast<uint64_t>(length - mPosition)));
    std::memcpy(buffer, mText->data() + mPosition, count);
    mPosition += static_cast<int64_t>(count);
    return count;
}

bool QuarnIOStringStream::Write(const void* data, Quarn::IO::size_type size) {
    const auto end = static_cast<size_t>(mPosition) + static_cast<size_t>(size);
    if (end > mText->size()) mText->resize(end, '\0');
    if (size > 0) std::memcpy(mText->data() + mPosition, data, static_cast<size_t>(size));
    mPosition = static_cast<int64_t>(end);
    return true;
}

}  // namespace vel::foundation
