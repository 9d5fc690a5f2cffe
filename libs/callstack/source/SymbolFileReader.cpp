/*
 * Gives symbol readers an allocator, a module's load address and line-by-line file access.
 * LineFile stacks a buffer on a file stream: Open joins them, ReadLine, Seek and Position go
 * through the buffer so that they agree on the place, and Close takes them apart. Until Open
 * succeeds, these calls yield -1, false or 0.
 */
#include <quarn/callstack/SymbolFileReader.h>

#include <quarn/callstack/ModuleInfo.h>
#include <quarn/io/StreamUtil.h>

namespace Quarn::Callstack::detail {

Quarn::Allocator::ICoreAllocator* ReaderAllocator(Quarn::Allocator::ICoreAllocator* given) {
    if (given != nullptr) return given;
    if (Quarn::Allocator::ICoreAllocator* fallback = Quarn::Allocator::GetDefaultAllocator()) return fallback;
    return GetAllocator();
}

uint64_t ModuleBaseForPath(const FixedWString& path) {
    const ModuleHandle handle = GetModuleHandle(path.c_str());
    // The handle's value serves as the load address; a failed look-up becomes ~0.
    return handle == 0 || handle == kModuleHandleInvalid ? kBaseAddressUnknown : handle;
}

bool LineFile::Open(const FixedWString& path, int32_t readBufferSize, Quarn::Allocator::ICoreAllocator* allocator) {
    Close();
    mFile.SetPath(path.c_str());
    if (!mFile.Open(Quarn::IO::FileStream::kAccessFlagRead, Quarn::IO::FileStream::kCDOpenExisting)) return false;
    mBuffer.SetAllocator(allocator);
    mBuffer.SetBufferSizes(readBufferSize < 0 ? 0 : readBufferSize, 0);
    mBuffer.SetStream(&mFile);
    mbOpen = true;
    return true;
}

void LineFile::Close() {
    if (!mbOpen) return;
    // Detached before the file closes, so the buffer keeps no pointer to a closed stream.
    mBuffer.SetStream(nullptr);
    mBuffer.SetBufferSizes(0, 0);
    mFile.Close();
    mbOpen = false;
}

int64_t LineFile::ReadLine(char* buffer, size_t capacity) {
    if (!mbOpen) return -1;
    const Quarn::IO::size_type length = Quarn::IO::ReadLine(&mBuffer, buffer, capacity);
    // End of file and a read error both give -1, so callers can't tell them apart.
    if (length == Quarn::IO::kSizeEnd || length == Quarn::IO::kSizeError) return -1;
    return static_cast<int64_t>(length);
}

uint64_t LineFile::Position() const { return mbOpen ? static_cast<uint64_t>(mBuffer.GetPosition()) : 0; }

bool LineFile::Seek(uint64_t position) {
    // Checked before the cast: 2^63 would turn negative.
    return mbOpen && position <= static_cast<uint64_t>(INT64_MAX) &&
           mBuffer.SetPosition(static_cast<int64_t>(position));
}

uint64_t LineFile::Size() const {
    if (!mbOpen) return 0;
    const Quarn::IO::size_type size = mFile.GetSize();
    return size == Quarn::IO::kSizeError ? 0 : size;
}

}  // namespace Quarn::Callstack::detail
