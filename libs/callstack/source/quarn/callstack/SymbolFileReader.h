#pragma once
// What the map and program-database readers share: the stored path, the base
// taken from the loaded module, and a buffered line reader over a file that
// can return to recorded positions.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/io/FileStream.h>
#include <quarn/io/StreamBuffer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace Quarn::Callstack::detail {

// Copies path into stored unless it is null or the stored text itself.
inline void StorePath(FixedWString& stored, const wchar_t* path) {
    if (path != nullptr && path != stored.c_str()) stored.assign(path);
}

// The given allocator, else the process default one, else the library's.
Quarn::Allocator::ICoreAllocator* ReaderAllocator(Quarn::Allocator::ICoreAllocator* given);

// The load address of the module matching the path (the first image for an
// empty path); ~0 when there is none.
uint64_t ModuleBaseForPath(const FixedWString& path);

// An empty container of the same type over the given allocator, in place of
// the old one (whose items go back to the allocator they came from).
template <typename Container>
void Renew(Container& container, const CallstackAllocator& allocator) {
    container.~Container();
    new (&container) Container(allocator);
}

// The options every map reader takes; the others are ignored.
struct MapReaderOptions {
    bool mbLazyLoad = false;
    bool mbNoAutoBaseAddress = false;
    int32_t mReadBufferSize = 4096;

    void Set(int option, int value) {
        switch (option) {
        case kOptionLazyLoad: mbLazyLoad = value != 0; break;
        case kOptionReadBufferSize: mReadBufferSize = value; break;
        case kOptionNoAutoBaseAddress: mbNoAutoBaseAddress = value != 0; break;
        default: break;
        }
    }
};

inline bool BeginsWith(const char* text, size_t length, const char* word) {
    const size_t n = std::strlen(word);
    return length >= n && std::memcmp(text, word, n) == 0;
}

inline bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads a text file line by line through a read buffer; positions are byte
// offsets of the file.
class LineFile {
public:
    // The buffer holds a reference to the file stream; ours keeps it alive.
    LineFile() { mFile.AddRef(); }
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    ~LineFile() { Close(); }

    bool Open(const FixedWString& path, int32_t readBufferSize, Quarn::Allocator::ICoreAllocator* allocator);
    void Close();
    bool IsOpen() const { return mbOpen; }
    // The line's length (it may be longer than what the buffer kept), or -1 at
    // the end of the file or on a read error.
    int64_t ReadLine(char* buffer, size_t capacity);
    uint64_t Position() const;
    bool Seek(uint64_t position);
    uint64_t Size() const;

private:
    Quarn::IO::FileStream mFile;
    Quarn::IO::StreamBuffer mBuffer{0, 0};
    bool mbOpen = false;
};

}  // namespace Quarn::Callstack::detail
