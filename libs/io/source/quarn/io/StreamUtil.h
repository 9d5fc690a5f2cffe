// Typed, byte-order, string and line reading and writing on any stream, and stream copying.
#pragma once

#include <cstdint>

#include <quarn/io/Stream.h>

namespace Quarn::IO {

// Little is the machine's own order here; every other value reverses each value's bytes.
enum ByteOrder : int32_t { kByteOrderBig = 0, kByteOrderLittle = 1 };

enum LineEndKind : int32_t { kLineEndNone = 0, kLineEndIfMissing = 1, kLineEndLf = 2, kLineEndCrLf = 3 };

// Readers return true when the whole value or array arrived; writers when everything was written.
bool ReadBool(IStream* stream, bool& value);
bool ReadBool(IStream* stream, bool* values, size_type count);
bool ReadUint8(IStream* stream, uint8_t& value);
bool ReadUint8(IStream* stream, uint8_t* values, size_type count);
bool ReadInt8(IStream* stream, int8_t& value);
bool ReadInt8(IStream* stream, int8_t* values, size_type count);
bool ReadUint16(IStream* stream, uint16_t& value, ByteOrder order);
bool ReadUint16(IStream* stream, uint16_t* values, size_type count, ByteOrder order);
bool ReadInt16(IStream* stream, int16_t& value, ByteOrder order);
bool ReadInt16(IStream* stream, int16_t* values, size_type count, ByteOrder order);
bool ReadUint32(IStream* stream, uint32_t& value, ByteOrder order);
bool ReadUint32(IStream* stream, uint32_t* values, size_type count, ByteOrder order);
bool ReadInt32(IStream* stream, int32_t& value, ByteOrder order);
bool ReadInt32(IStream* stream, int32_t* values, size_type count, ByteOrder order);
bool ReadUint64(IStream* stream, uint64_t& value, ByteOrder order);
bool ReadUint64(IStream* stream, uint64_t* values, size_type count, ByteOrder order);
bool ReadInt64(IStream* stream, int64_t& value, ByteOrder order);
bool ReadInt64(IStream* stream, int64_t* values, size_type count, ByteOrder order);
bool ReadFloat(IStream* stream, float& value, ByteOrder order);
bool ReadFloat(IStream* stream, float* values, size_type count, ByteOrder order);
bool ReadDouble(IStream* stream, double& value, ByteOrder order);
bool ReadDouble(IStream* stream, double* values, size_type count, ByteOrder order);

bool WriteBool(IStream* stream, bool value);
bool WriteBool(IStream* stream, const bool* values, size_type count);
bool WriteUint8(IStream* stream, uint8_t value);
bool WriteUint8(IStream* stream, const uint8_t* values, size_type count);
bool WriteInt8(IStream* stream, int8_t value);
bool WriteInt8(IStream* stream, const int8_t* values, size_type count);
bool WriteUint16(IStream* stream, uint16_t value, ByteOrder order);
bool WriteUint16(IStream* stream, const uint16_t* values, size_type count, ByteOrder order);
bool WriteInt16(IStream* stream, int16_t value, ByteOrder order);
bool WriteInt16(IStream* stream, const int16_t* values, size_type count, ByteOrder order);
bool WriteUint32(IStream* stream, uint32_t value, ByteOrder order);
bool WriteUint32(IStream* stream, const uint32_t* values, size_type count, ByteOrder order);
bool WriteInt32(IStream* stream, int32_t value, ByteOrder order);
bool WriteInt32(IStream* stream, const int32_t* values, size_type count, ByteOrder order);
bool WriteUint64(IStream* stream, uint64_t value, ByteOrder order);
bool WriteUint64(IStream* stream, const uint64_t* values, size_type count, ByteOrder order);
bool WriteInt64(IStream* stream, int64_t value, ByteOrder order);
bool WriteInt64(IStream* stream, const int64_t* values, size_type count, ByteOrder order);
bool WriteFloat(IStream* stream, float value, ByteOrder order);
bool WriteFloat(IStream* stream, const float* values, size_type count, ByteOrder order);
bool WriteDouble(IStream* stream, double value, ByteOrder order);
bool WriteDouble(IStream* stream, const double* values, size_type count, ByteOrder order);

// A 32-bit character count in the byte order, then the characters. Returns the stored length
// (the whole length, also when the capacity cut it), or kSizeError. A null buffer only measures
// and leaves the position; capacity counts the terminator, and 0 stores nothing.
size_type ReadString(IStream* stream, char* buffer, size_type capacity, ByteOrder order);
size_type ReadString(IStream* stream, char16_t* buffer, size_type capacity, ByteOrder order);
size_type ReadString(IStream* stream, char32_t* buffer, size_type capacity, ByteOrder order);
// length kSizeError (-1): up to the terminator.
bool WriteString(IStream* stream, const char* text, size_type length, ByteOrder order);
bool WriteString(IStream* stream, const char16_t* text, size_type length, ByteOrder order);
bool WriteString(IStream* stream, const char32_t* text, size_type length, ByteOrder order);

// A line ends at LF, CR or CR LF. Returns its length without the line end (counted in full when
// the buffer was too small), or kSizeEnd at the stream's end. A null buffer only measures.
size_type ReadLine(IStream* stream, char* buffer, size_type capacity);
size_type ReadLine(IStream* stream, char16_t* buffer, size_type capacity, ByteOrder order);
size_type ReadLine(IStream* stream, char32_t* buffer, size_type capacity, ByteOrder order);
bool WriteLine(IStream* stream, const char* text, size_type length, LineEndKind kind);
bool WriteLine(IStream* stream, const char16_t* text, size_type length, LineEndKind kind, ByteOrder order);
bool WriteLine(IStream* stream, const char32_t* text, size_type length, LineEndKind kind, ByteOrder order);

// Copies up to count bytes from the source's position; returns the bytes copied or kSizeError.
size_type CopyStream(IStream* source, IStream* destination, size_type count);

// A reader that remembers whether everything it needed was there.
struct StreamReader {
    IStream* mpStream = nullptr;
    bool mbGood = true;

    // Whether count elements of elementSize bytes remain after the position; clears the good
    // flag when not.
    bool HasRemaining(uint32_t elementSize, uint32_t count);
};

}  // namespace Quarn::IO
