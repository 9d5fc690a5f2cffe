/*
 * Presents a section of a parent stream as a stream of its own, with positions counted from the
 * start of the section. Open checks the section against the parent's size, and Read and Write
 * translate the child's position by adding mnOffset. The child keeps its own position and moves
 * the parent before a transfer.
 */
#include <quarn/io/StreamChild.h>

namespace Quarn::IO {
StreamChild::StreamChild(IStream* parent, size_type offset, size_type size) {
    if (parent) Open(parent, offset, size);
}

bool StreamChild::Open(IStream* parent, size_type offset, size_type size) {
    if (mnAccessFlags != kAccessNone || !parent || !(parent->GetAccessFlags() & kAccessRead)) return false;
    const size_type parentSize = parent->GetSize();
    // The sum can wrap around for a huge size, giving an end below offset, which the next test
    // refuses. An open child also refuses a second Open until Close is called.
    const size_type end = offset + size;
    if (offset >= parentSize || end < offset || end > parentSize) return false;
    mpStreamParent = parent;
    mnOffset = offset;
    mnSize = size;
    mnPosition = 0;
    mnAccessFlags = kAccessRead;
    return true;
}

bool StreamChild::Close() {
    mnAccessFlags = kAccessNone;
    mpStreamParent = nullptr;
    mnOffset = 0;
    mnPosition = 0;
    mnSize = 0;
    return true;
}

int32_t StreamChild::GetState() const { return mpStreamParent ? mpStreamParent->GetState() : 0; }

int64_t StreamChild::GetPosition(PositionBase base) const {
    switch (base) {
    case kPositionBegin: return static_cast<int64_t>(mnPosition);
    case kPositionEnd: return static_cast<int64_t>(mnPosition - mnSize);
    default: return 0;
    }
}

bool StreamChild::SetPosition(int64_t offset, PositionBase base) {
    if (mnAccessFlags == kAccessNone) return false;
    size_type target;
    switch (base) {
    case kPositionBegin: target = static_cast<size_type>(offset); break;
    case kPositionCurrent: target = mnPosition + static_cast<size_type>(offset); break;
    case kPositionEnd: target = mnSize + static_cast<size_type>(offset); break;
    default: return false;
    }
    // Negative results wrap to huge unsigned values, so this one test refuses both ends. From
    // position 20, an offset of -5 gives 15, while -25 is refused.
    if (target >= mnSize) return false;
    mnPosition = target;
    return true;
}

size_type StreamChild::Read(void* buffer, size_type size) {
    if (mnAccessFlags == kAccessNone || !mpStreamParent) return kSizeError;
    // The parent's position may have been moved by others since the last call, so it is set again
    // here.
    if (!mpStreamParent->SetPosition(static_cast<int64_t>(mnOffset + mnPosition), kPositionBegin)) return kSizeError;
    const size_type available = GetAvailable();
    const size_type count = size < available ? size : available;
    // A short read from the parent counts as an error, and mnPosition then stays where it was.
    if (mpStreamParent->Read(buffer, count) != count) return kSizeError;
    mnPosition += count;
    return count;
}

bool StreamChild::Write(const void* data, size_type size) {
    if (mnAccessFlags == kAccessNone || !mpStreamParent) return false;
    if (!mpStreamParent->SetPosition(static_cast<int64_t>(mnOffset + mnPosition), kPositionBegin)) return false;
    const size_type room = mnSize - mnPosition;
    const size_type count = size < room ? size : room;
    if (!mpStreamParent->Write(data, count)) return false;
    mnPosition += count;
    return true;
}
}  // namespace Quarn::IO
