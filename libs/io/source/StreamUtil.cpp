/*
 * Converts between the bytes of an IStream and bools, numbers, strings and text lines, in the byte
 * order the caller names. Most public functions are thin overloads that pick an element type and
 * hand over to the templates in the unnamed namespace, where swapping and failures are handled.
 * Those templates copy memory directly and swap whenever the order is not kByteOrderLittle, so
 * they rest on a little-endian host. The stream's position carries over from call to call, and the
 * string and line readers put it back when they are asked only for a length.
 */
#include <quarn/io/StreamUtil.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace Quarn::IO {
namespace {

// Reverses the value's bytes through an array, because memcpy lets one template serve integers,
// floats and character types without breaking the aliasing rules. A uint32_t of 0x11223344 becomes
// 0x44332211, and a second call restores it.
template <typename T>
T Swapped(T value) {
    if constexpr (sizeof(T) == 1) {
        return value;
    } else {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        std::reverse(bytes, bytes + sizeof(T));
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
}

template <typename T>
void SwapInPlace(T& value) {
    value = Swapped(value);
}

// The test is for equality, so a short read fails too. Bytes taken before the shortfall stay
// consumed; a caller that needs the old position has to restore it.
bool ReadExact(IStream* stream, void* buffer, size_type size) { return stream->Read(buffer, size) == size; }

// Integers are read straight into the caller's variable.
template <typename T>
bool ReadInteger(IStream* stream, T& value, ByteOrder order) {
    // After a failure the variable may already hold some of the new bytes, so its content means
    // nothing once this returns false.
    if (!ReadExact(stream, &value, sizeof(T))) return false;
    if (order != kByteOrderLittle) SwapInPlace(value);
    return true;
}

// Floats and booleans are stored only after a complete read.
template <typename T>
bool ReadStaged(IStream* stream, T& value, ByteOrder order) {
    T staged;
    if (!ReadExact(stream, &staged, sizeof(T))) return false;
    if (order != kByteOrderLittle) SwapInPlace(staged);
    value = staged;
    return true;
}

template <typename T>
bool ReadArray(IStream* stream, T* values, size_type count, ByteOrder order) {
    // One Read fetches the whole array and the swap follows in place, so a failed read can leave
    // elements still in stream order.
    if (!ReadExact(stream, values, count * sizeof(T))) return false;
    if (order != kByteOrderLittle && sizeof(T) > 1) {
        for (size_type i = 0; i < count; ++i) SwapInPlace(values[i]);
    }
    return true;
}

template <typename T>
bool WriteValue(IStream* stream, T value, ByteOrder order) {
    // The parameter is a copy, so swapping it does not touch the caller's variable.
    if (order != kByteOrderLittle) value = Swapped(value);
    return stream->Write(&value, sizeof(T));
}

template <typename T>
bool WriteArray(IStream* stream, const T* values, size_type count, ByteOrder order) {
    if (order == kByteOrderLittle || sizeof(T) == 1) return stream->Write(values, count * sizeof(T));
    // The input is const, so each element is swapped in a local and written singly. A failure
    // midway leaves the earlier elements in the stream.
    for (size_type i = 0; i < count; ++i) {
        const T swapped = Swapped(values[i]);
        if (!stream->Write(&swapped, sizeof(T))) return false;
    }
    return true;
}

template <typename C>
size_type TextLength(const C* text) {
    // Counts code units, not characters: a surrogate pair in char16_t text adds 2. The text must
    // be non-null and end in a zero unit.
    size_type length = 0;
    while (text[length] != C(0)) ++length;
    return length;
}

// The stored form is a uint32_t count of code units, then the units, with no terminator. The
// result is that count even if the buffer holds less: a count of 10 with capacity 4 stores 3 units
// and a terminator and returns 10. kSizeError means that the count itself could not be read.
template <typename C>
size_type ReadStringT(IStream* stream, C* buffer, size_type capacity, ByteOrder order) {
    // Taken before the count is read, since both seeks below are measured from here.
    const int64_t start = stream->GetPosition(kPositionBegin);
    uint32_t length = 0;
    if (!ReadInteger(stream, length, order)) return kSizeError;
    // A null buffer asks for the length only. The rewind lets a second call, with room for the
    // result plus one, read the same string.
    if (buffer == nullptr) {
        stream->SetPosition(start, kPositionBegin);
        return length;
    }
    size_type stored = 0;
    // With capacity 0 nothing is written, not even a terminator, and capacity - 1 is never formed
    // from zero.
    if (capacity > 0) {
        const size_type wanted = std::min<size_type>(length, capacity - 1);
        for (; stored < wanted; ++stored) {
            C c;
            // If the stream ends early, the loop stops and the terminator goes after the units
            // that did arrive.
            if (!ReadExact(stream, &c, sizeof(C))) break;
            if (order != kByteOrderLittle) SwapInPlace(c);
            buffer[stored] = c;
        }
        buffer[stored] = C(0);
    }
    // Moves past the whole string even if only part of it was stored, so the next read starts on
    // the following item. From start 100, 10 units of char16_t give 100 + 4 + 20 = 124; the 4 is
    // the size of the count.
    stream->SetPosition(start + 4 + int64_t(length) * int64_t(sizeof(C)), kPositionBegin);
    return length;
}

template <typename C>
bool WriteStringT(IStream* stream, const C* text, size_type length, ByteOrder order) {
    // kSizeError as the length asks for it to be measured. Another length is taken as given, so
    // the text may hold zero units and needs no terminator.
    if (length == kSizeError) length = TextLength(text);
    if (!WriteValue(stream, uint32_t(length), order)) return false;
    // Only the zero count is stored for empty text, and the pointer is not read.
    if (length == 0) return true;
    return WriteArray(stream, text, length, order);
}

// A line ends at LF, CR or CR LF, which is consumed but not stored. The result is the full length:
// "abcdef" with capacity 4 stores "abc" and returns 6. kSizeEnd is returned when not a single unit
// could be read, which sets the end of the stream apart from an empty line, whose length is 0.
template <typename C>
size_type ReadLineT(IStream* stream, C* buffer, size_type capacity, ByteOrder order) {
    int64_t start = 0;
    // Only a length query has to return to the start, so an ordinary read does not ask for the
    // position.
    if (buffer == nullptr) start = stream->GetPosition(kPositionBegin);
    // The break characters are put into stream order once, so raw units can be compared without
    // swapping each one.
    const C lf = order == kByteOrderLittle ? C('\n') : Swapped(C('\n'));
    const C cr = order == kByteOrderLittle ? C('\r') : Swapped(C('\r'));
    const size_type room = capacity > 0 ? capacity - 1 : 0;

    size_type length = 0;
    bool any = false;
    for (;;) {
        C c;
        if (!ReadExact(stream, &c, sizeof(C))) break;
        any = true;
        if (c == lf) break;
        if (c == cr) {
            C next;
            // The unit after a CR is read to see whether it is the LF of a pair. Another unit
            // belongs to the next line and is put back: from "a\rb" the first call returns 1 and
            // the next one starts at b. This needs a stream that can seek backwards.
            if (ReadExact(stream, &next, sizeof(C)) && next != lf)
                stream->SetPosition(-int64_t(sizeof(C)), kPositionCurrent);
            break;
        }
        // Units beyond the room are counted but not stored, which keeps the result equal to the
        // real line length.
        if (buffer != nullptr && length < room) buffer[length] = order == kByteOrderLittle ? c : Swapped(c);
        ++length;
    }
    if (buffer != nullptr) {
        if (capacity > 0) buffer[std::min(length, room)] = C(0);
    } else {
        stream->SetPosition(start, kPositionBegin);
    }
    return any ? length : kSizeEnd;
}

template <typename C>
bool WriteLineT(IStream* stream, const C* text, size_type length, LineEndKind kind, ByteOrder order) {
    if (length == kSizeError) length = TextLength(text);
    if (length > 0 && !WriteArray(stream, text, length, order)) return false;
    // A lone CR counts as a break too, so kLineEndIfMissing adds nothing to "abc\r". Empty text
    // has no last unit to look at and therefore gets an LF.
    const bool endsInBreak = length > 0 && (text[length - 1] == C('\n') || text[length - 1] == C('\r'));
    // Both endings come from this array: starting at index 1 with count 1 writes just the LF.
    // WriteArray puts the units into the requested byte order.
    const C crlf[2] = {C('\r'), C('\n')};
    switch (kind) {
    case kLineEndIfMissing:
        if (endsInBreak) return true;
        [[fallthrough]];
    case kLineEndLf: return WriteArray(stream, crlf + 1, 1, order);
    case kLineEndCrLf: return WriteArray(stream, crlf, 2, order);
    default: return true;
    }
}

}  // namespace

bool ReadBool(IStream* stream, bool& value) {
    // Read as a byte and then compared, because a bool object must not hold an arbitrary bit
    // pattern. Every nonzero byte gives true.
    uint8_t byte;
    if (!ReadExact(stream, &byte, 1)) return false;
    value = byte != 0;
    return true;
}
bool ReadBool(IStream* stream, bool* values, size_type count) { return ReadExact(stream, values, count); }
bool ReadUint8(IStream* stream, uint8_t& value) { return ReadExact(stream, &value, 1); }
bool ReadUint8(IStream* stream, uint8_t* values, size_type count) { return ReadExact(stream, values, count); }
bool ReadInt8(IStream* stream, int8_t& value) { return ReadExact(stream, &value, 1); }
bool ReadInt8(IStream* stream, int8_t* values, size_type count) { return ReadExact(stream, values, count); }
bool ReadUint16(IStream* s, uint16_t& v, ByteOrder o) { return ReadInteger(s, v, o); }
bool ReadUint16(IStream* s, uint16_t* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }
bool ReadInt16(IStream* s, int16_t& v, ByteOrder o) { return ReadInteger(s, v, o); }
bool ReadInt16(IStream* s, int16_t* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }
bool ReadUint32(IStream* s, uint32_t& v, ByteOrder o) { return ReadInteger(s, v, o); }
bool ReadUint32(IStream* s, uint32_t* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }
bool ReadInt32(IStream* s, int32_t& v, ByteOrder o) { return ReadInteger(s, v, o); }
bool ReadInt32(IStream* s, int32_t* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }
bool ReadUint64(IStream* s, uint64_t& v, ByteOrder o) { return ReadInteger(s, v, o); }
bool ReadUint64(IStream* s, uint64_t* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }
bool ReadInt64(IStream* s, int64_t& v, ByteOrder o) { return ReadInteger(s, v, o); }
bool ReadInt64(IStream* s, int64_t* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }
bool ReadFloat(IStream* s, float& v, ByteOrder o) { return ReadStaged(s, v, o); }
bool ReadFloat(IStream* s, float* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }
bool ReadDouble(IStream* s, double& v, ByteOrder o) { return ReadStaged(s, v, o); }
bool ReadDouble(IStream* s, double* v, size_type n, ByteOrder o) { return ReadArray(s, v, n, o); }

bool WriteBool(IStream* stream, bool value) {
    const uint8_t byte = value ? 1 : 0;
    return stream->Write(&byte, 1);
}
bool WriteBool(IStream* stream, const bool* values, size_type count) { return stream->Write(values, count); }
bool WriteUint8(IStream* stream, uint8_t value) { return stream->Write(&value, 1); }
bool WriteUint8(IStream* stream, const uint8_t* values, size_type count) { return stream->Write(values, count); }
bool WriteInt8(IStream* stream, int8_t value) { return stream->Write(&value, 1); }
bool WriteInt8(IStream* stream, const int8_t* values, size_type count) { return stream->Write(values, count); }
bool WriteUint16(IStream* s, uint16_t v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteUint16(IStream* s, const uint16_t* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }
bool WriteInt16(IStream* s, int16_t v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteInt16(IStream* s, const int16_t* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }
bool WriteUint32(IStream* s, uint32_t v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteUint32(IStream* s, const uint32_t* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }
bool WriteInt32(IStream* s, int32_t v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteInt32(IStream* s, const int32_t* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }
bool WriteUint64(IStream* s, uint64_t v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteUint64(IStream* s, const uint64_t* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }
bool WriteInt64(IStream* s, int64_t v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteInt64(IStream* s, const int64_t* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }
bool WriteFloat(IStream* s, float v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteFloat(IStream* s, const float* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }
bool WriteDouble(IStream* s, double v, ByteOrder o) { return WriteValue(s, v, o); }
bool WriteDouble(IStream* s, const double* v, size_type n, ByteOrder o) { return WriteArray(s, v, n, o); }

// For char text the byte order affects only the 32-bit count, as single bytes have nothing to
// swap.
size_type ReadString(IStream* s, char* b, size_type c, ByteOrder o) { return ReadStringT(s, b, c, o); }
size_type ReadString(IStream* s, char16_t* b, size_type c, ByteOrder o) { return ReadStringT(s, b, c, o); }
size_type ReadString(IStream* s, char32_t* b, size_type c, ByteOrder o) { return ReadStringT(s, b, c, o); }
bool WriteString(IStream* s, const char* t, size_type n, ByteOrder o) { return WriteStringT(s, t, n, o); }
bool WriteString(IStream* s, const char16_t* t, size_type n, ByteOrder o) { return WriteStringT(s, t, n, o); }
bool WriteString(IStream* s, const char32_t* t, size_type n, ByteOrder o) { return WriteStringT(s, t, n, o); }

// Single-byte units look the same in either order, so little-endian is passed to skip the swaps.
size_type ReadLine(IStream* s, char* b, size_type c) { return ReadLineT(s, b, c, kByteOrderLittle); }
size_type ReadLine(IStream* s, char16_t* b, size_type c, ByteOrder o) { return ReadLineT(s, b, c, o); }
size_type ReadLine(IStream* s, char32_t* b, size_type c, ByteOrder o) { return ReadLineT(s, b, c, o); }
bool WriteLine(IStream* s, const char* t, size_type n, LineEndKind k) {
    return WriteLineT(s, t, n, k, kByteOrderLittle);
}
bool WriteLine(IStream* s, const char16_t* t, size_type n, LineEndKind k, ByteOrder o) {
    return WriteLineT(s, t, n, k, o);
}
bool WriteLine(IStream* s, const char32_t* t, size_type n, LineEndKind k, ByteOrder o) {
    return WriteLineT(s, t, n, k, o);
}

// Copies from the current position of both streams through a stack buffer. kSizeError reports a
// failed read or write; whatever was written before it stays in the destination.
size_type CopyStream(IStream* source, IStream* destination, size_type count) {
    const size_type sourceSize = source->GetSize();
    if (sourceSize == kSizeError) count = kSizeError;
    else if (sourceSize < count) count = sourceSize;
    if (count == 0) return 0;

    unsigned char buffer[2048];
    size_type copied = 0;
    size_type remaining = count;
    while (remaining > 0) {
        // Limiting each request to what remains keeps bytes after the range unread in the source.
        // A count of 5000 is requested as 2048, 2048 and 904 when every read is full.
        const size_type got = source->Read(buffer, std::min<size_type>(remaining, sizeof buffer));
        if (got == kSizeError) return kSizeError;
        // A source that ends early is not an error; the result is the number of bytes really
        // copied.
        if (got == 0) return copied;
        if (!destination->Write(buffer, got)) return kSizeError;
        copied += got;
        remaining -= got;
    }
    return count;
}

// Tells whether count elements fit between the current position and the end of the stream. A
// failed check clears mbGood and a passed one leaves it alone, so an earlier failure is not
// forgotten here.
bool StreamReader::HasRemaining(uint32_t elementSize, uint32_t count) {
    const size_type position = size_type(mpStream->GetPosition(kPositionBegin));
    const size_type size = mpStream->GetSize();
    // Checked first because size - position would wrap to a huge value and pass the test below.
    if (size < position) {
        mbGood = false;
        return false;
    }
    // At position 90 of 100 bytes, 10 remain: two elements of 4 bytes pass and three, needing 12,
    // do not.
    const bool enough = size - position >= size_type(elementSize) * count;
    if (!enough) mbGood = false;
    return enough;
}

}  // namespace Quarn::IO
