// Conversion of text between the encodings the XML writer accepts and writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::IO {
class IStream;
}

namespace Quarn::XML {
enum XmlTextEncoding : int32_t {
    kTextUTF8 = 1,
    kTextUCS2 = 2,  // one code point per 16-bit unit, native byte order
    kTextUCS4 = 3,  // one code point per 32-bit unit, native byte order
    kTextLatin1 = 4,
    kTextASCII = 5
};

// Bytes per unit of an encoding (0 for an unknown code).
size_t GetTextUnitSize(int32_t encoding);

// Converts as much of the source as fits. destinationCount holds the capacity
// in units on entry and the units produced on return; a null destination only
// measures. Returns the source units consumed.
size_t TranscodeText(const void* source, size_t sourceCount, int32_t sourceEncoding, void* destination,
                     size_t& destinationCount, int32_t destinationEncoding);

// Convert a whole run and write it; true when every unit was converted and written.
bool WriteText(IO::IStream* stream, const void* source, size_t sourceCount, int32_t sourceEncoding,
               int32_t destinationEncoding);
bool WriteText16(IO::IStream* stream, const char16_t* source, size_t count, int32_t destinationEncoding);
bool WriteText32(IO::IStream* stream, const char32_t* source, size_t count, int32_t destinationEncoding);

// Return the bytes the whole conversion needs, without the terminating NUL.
uint32_t ConvertUCS2ToUTF8(char* destination, const char16_t* source, size_t destinationCapacity, size_t sourceCount);
uint32_t ConvertUCS4ToUTF8(char* destination, const char32_t* source, size_t destinationCapacity, size_t sourceCount);

// Return the characters converted, or 0xFFFFFFFF for an invalid sequence.
uint32_t ConvertUTF8ToUCS2(char16_t* destination, const char* source, size_t destinationCapacity, size_t sourceCount);
uint32_t ConvertUTF8ToUCS4(char32_t* destination, const char* source, size_t destinationCapacity, size_t sourceCount);
}  // namespace Quarn::XML
