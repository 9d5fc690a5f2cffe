/*
 * Turns a stack of byte sources, memory blocks or streams, into one run of code points delivered
 * through mnChar. The Add calls build an InputStream record, settle its encoding and pass it to
 * PushInput, which reads the first character. After that NextChar decodes from mpInputTop and pops
 * an input that runs out, so the text beneath continues. The decoders report trouble as negative
 * codes, which NextChar records in mnResult and leaves in mnChar. Records are linked by mpNext
 * from the top down, and mnInputCount and mpInputLocation must stay in step with that chain.
 */
#include <quarn/io/Stream.h>
#include <quarn/xml/XmlReader.h>

#include <cstring>

#include <quarn/allocator/ICoreAllocator.h>
#include "XmlReaderInternal.h"

namespace Quarn::XML {
namespace {
const char kInputName[] = "OrlixXml/XmlReader/InputStream";
const char kInputBufferName[] = "OrlixXml/XmlReader/InputStream/Buffer";
}  // namespace

const char* XmlReader::GetResultString(uint32_t code) {
    switch (code) {
    case kXmlSuccess: return "success";
    case kXmlErrorRead: return "read error";
    case kXmlErrorOutOfMemory: return "out of memory";
    case kXmlErrorUnknownEncoding: return "unknown character encoding";
    case kXmlErrorInvalidEncodedChar: return "invalid encoded character";
    case kXmlErrorIncompleteEncodedChar: return "incomplete encoded character";
    case kXmlErrorRecursionDepth: return "recursion depth exceeded";
    case kXmlErrorSyntax: return "syntax error";
    case kXmlErrorInvalidToken: return "invalid token";
    case kXmlErrorUnclosedToken: return "unclosed token";
    case kXmlErrorUndefinedEntity: return "undefined entity";
    case kXmlErrorBadCharRef: return "bad character reference";
    case kXmlErrorMissingSemicolon: return "missing semicolon in entity reference";
    case kXmlErrorEntityDefinedLate: return "can't define entities after document parsing has begin";
    case kXmlErrorIncompletePI: return "incomplete processing instruction";
    default: return "unknown error";
    }
}

void* XmlReader::Alloc(size_t size, const char* name) {
    return mpAllocator ? mpAllocator->Alloc(size, name, 0) : nullptr;
}

void XmlReader::Free(void* block, size_t size) {
    if (block && mpAllocator) mpAllocator->Free(block, size);
}

// The first failure sticks: a syntax error that follows a read error leaves kXmlErrorRead in
// place.
void XmlReader::SetResult(uint32_t code) {
    if (mnResult == kXmlSuccess) mnResult = code;
}

// With copy false, or size 0, the record points at the caller's bytes, which must then outlive it.
// The name is kept as a bare pointer in either case. mnBufferSize must equal the allocated size,
// because FreeInput hands it back to the allocator.
XmlReader::InputStream* XmlReader::NewInput(const void* data, size_t size, bool copy, const char* sourceName) {
    void* memory = Alloc(sizeof(InputStream), kInputName);
    if (!memory) {
        SetResult(kXmlErrorOutOfMemory);
        return nullptr;
    }
    InputStream* input = new (memory) InputStream();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (copy && size) {
        uint8_t* buffer = static_cast<uint8_t*>(Alloc(size, kInputBufferName));
        if (!buffer) {
            Free(memory, sizeof(InputStream));
            SetResult(kXmlErrorOutOfMemory);
            return nullptr;
        }
        std::memcpy(buffer, data, size);
        bytes = buffer;
        input->mbOwnsBuffer = true;
    }
    // The const_cast holds because ReadByte refills a buffer only when mpStream is set, and
    // AddInputStream gives such an input a buffer of its own.
    input->mpBufferStart = const_cast<uint8_t*>(bytes);
    input->mpCursor = input->mpBufferStart;
    input->mpDataEnd = input->mpBufferStart + size;
    input->mpBufferEnd = input->mpDataEnd;
    input->mnBufferSize = size;
    input->mpSourceName = sourceName;
    return input;
}

// Meant for a record that is no longer linked or never was, since neither the chain nor
// mpInputLocation is touched here.
void XmlReader::FreeInput(InputStream* input) {
    if (input->mbOwnsBuffer) Free(input->mpBufferStart, input->mnBufferSize);
    if (input->mpStream) input->mpStream->Release();
    input->~InputStream();
    Free(input, sizeof(InputStream));
}

// Picks the named input nearest the top, or the bottom one when none has a name.
void XmlReader::UpdateLocationInput() {
    mpInputLocation = nullptr;
    InputStream* bottom = nullptr;
    for (InputStream* input = mpInputTop; input; input = input->mpNext) {
        if (input->mpSourceName && !mpInputLocation) mpInputLocation = input;
        bottom = input;
    }
    if (!mpInputLocation) mpInputLocation = bottom;
}

void XmlReader::PopInput() {
    InputStream* input = mpInputTop;
    if (!input) return;
    mpInputTop = input->mpNext;
    FreeInput(input);
    --mnInputCount;
    // mpInputLocation may still point at the record just freed, so it is worked out anew.
    UpdateLocationInput();
}

void XmlReader::ReleaseInputs() {
    while (mpInputTop) PopInput();
    mpInputLocation = nullptr;
    mnInputCount = 0;
}

// Looks at up to four bytes and consumes none of them except a byte order mark, which is skipped.
// Returns kEncodingAuto when the bytes settle nothing, as with fewer than two. For "<a>" no
// signature matches and the last test answers UTF-8.
int32_t XmlReader::DetectEncoding(InputStream* input) {
    const uint8_t* p = input->mpCursor;
    const size_t n = size_t(input->mpDataEnd - p);
    if (n < 2) return kEncodingAuto;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        input->mpCursor += 3;
        return kEncodingUTF8;
    }
    if (n >= 4 && p[0] == 0x3C && p[1] == 0x3F && p[2] == 0x78 && p[3] == 0x6D) return kEncodingUTF8;
    if (p[0] == 0xFE && p[1] == 0xFF) {
        input->mpCursor += 2;
        return kEncodingUTF16BE;
    }
    if (n >= 4 && p[0] == 0x00 && p[1] == 0x3C && p[2] == 0x00 && p[3] == 0x3F) return kEncodingUTF16BE;
    if (p[0] == 0xFF && p[1] == 0xFE) {
        input->mpCursor += 2;
        return kEncodingUTF16LE;
    }
    if (n >= 4 && p[0] == 0x3C && p[1] == 0x00 && p[2] == 0x3F && p[3] == 0x00) return kEncodingUTF16LE;
    // These two must come before the ASCII test below: 00 3C 00 lies wholly under 0x80 and would
    // otherwise pass for UTF-8.
    if (p[0] == 0x00 && p[1] == 0x3C) return kEncodingUTF16BE;
    if (p[0] == 0x3C && p[1] == 0x00) return kEncodingUTF16LE;
    if (n >= 3 && !(p[0] & 0x80) && !(p[1] & 0x80) && !(p[2] & 0x80)) return kEncodingUTF8;
    return kEncodingAuto;
}

static bool IsValidEncoding(int32_t encoding) {
    return encoding == kEncodingUTF8 || encoding == kEncodingUTF16LE || encoding == kEncodingUTF16BE;
}

// A memory input with its encoding settled, or null (the result says why). Recognition
// that finds nothing falls back to the top input's encoding, or UTF-8.
XmlReader::InputStream* XmlReader::NewMemoryInput(const void* data, size_t size, int32_t encoding,
                                                  const char* sourceName, bool copy) {
    if (mnInputCount >= kMaxInputDepth) {
        SetResult(kXmlErrorRecursionDepth);
        return nullptr;
    }
    const int32_t fallback = mpInputTop ? mpInputTop->mnEncoding : int32_t(kEncodingUTF8);
    InputStream* input = NewInput(data, size, copy, sourceName);
    if (!input) return nullptr;
    if (encoding == kEncodingAuto) {
        encoding = DetectEncoding(input);
        if (encoding == kEncodingAuto) encoding = fallback;
    }
    if (!IsValidEncoding(encoding)) {
        FreeInput(input);
        SetResult(kXmlErrorUnknownEncoding);
        return nullptr;
    }
    input->mnEncoding = encoding;
    return input;
}

// Links the input on top of the stack and makes its first character current.
void XmlReader::PushInput(InputStream* input) {
    input->mpNext = mpInputTop;
    mpInputTop = input;
    ++mnInputCount;
    if (input->mpSourceName || !mpInputLocation) mpInputLocation = input;
    // Replaces mnChar. The input below has already moved past its current character, so that one
    // is not delivered again when this input ends. An empty input is popped and freed within this
    // call, so the pointer must not be used afterwards.
    NextChar();
}

void XmlReader::AddInputBuffer(const void* data, size_t size, int32_t encoding, const char* sourceName, bool copy) {
    if (InputStream* input = NewMemoryInput(data, size, encoding, sourceName, copy)) PushInput(input);
}

// Places the input under all the others, to be read once they are used up, and leaves mnChar
// alone. With no input left it acts as AddInputBuffer, because a first character has to be read.
void XmlReader::AppendInputBuffer(const void* data, size_t size, int32_t encoding, const char* sourceName, bool copy) {
    if (!mpInputTop) {
        AddInputBuffer(data, size, encoding, sourceName, copy);
        return;
    }
    InputStream* input = NewMemoryInput(data, size, encoding, sourceName, copy);
    if (!input) return;
    InputStream* bottom = mpInputTop;
    while (bottom->mpNext) bottom = bottom->mpNext;
    bottom->mpNext = input;
    ++mnInputCount;
    UpdateLocationInput();
}

// Takes its own reference on the stream, which FreeInput releases, also on the failure paths. A
// bufferSize of 0 or less means mnBlockSize. Detection has no fallback here: an encoding still
// unsettled ends in kXmlErrorUnknownEncoding.
void XmlReader::AddInputStream(IO::IStream* stream, int32_t encoding, const char* sourceName, int64_t bufferSize) {
    if (mnInputCount >= kMaxInputDepth) {
        SetResult(kXmlErrorRecursionDepth);
        return;
    }
    if (!stream) {
        SetResult(kXmlErrorRead);
        return;
    }
    InputStream* input = NewInput(nullptr, 0, false, sourceName);
    if (!input) return;
    stream->AddRef();
    input->mpStream = stream;
    const size_t size = bufferSize > 0 ? size_t(bufferSize) : mnBlockSize;
    uint8_t* buffer = static_cast<uint8_t*>(Alloc(size, kInputBufferName));
    if (!buffer) {
        FreeInput(input);
        SetResult(kXmlErrorOutOfMemory);
        return;
    }
    input->mbOwnsBuffer = true;
    input->mpBufferStart = input->mpCursor = input->mpDataEnd = buffer;
    input->mpBufferEnd = buffer + size;
    input->mnBufferSize = size;
    // The first block is read before decoding starts, because DetectEncoding sees only bytes
    // already in the buffer.
    const IO::size_type count = stream->Read(buffer, size);
    if (count == IO::kSizeError || count > size) {
        FreeInput(input);
        SetResult(kXmlErrorRead);
        return;
    }
    input->mpDataEnd = buffer + count;
    if (encoding == kEncodingAuto) encoding = DetectEncoding(input);
    if (!IsValidEncoding(encoding)) {
        FreeInput(input);
        SetResult(kXmlErrorUnknownEncoding);
        return;
    }
    input->mnEncoding = encoding;
    PushInput(input);
}

// The pointer returned is the one given when the input was added, not a copy.
const char* XmlReader::GetCurrentInputName() const {
    for (InputStream* input = mpInputTop; input; input = input->mpNext)
        if (input->mpSourceName) return input->mpSourceName;
    return nullptr;
}

// One byte of the input: 0-255, -1 at its end, -2 when the stream fails.
int32_t XmlReader::ReadByte(InputStream* input) {
    if (input->mpCursor >= input->mpDataEnd) {
        if (!input->mpStream) return -1;
        // Both pointers go back to the start first, so after a failed or empty read the buffer
        // counts as empty and old bytes are not delivered twice.
        input->mpCursor = input->mpDataEnd = input->mpBufferStart;
        const IO::size_type count = input->mpStream->Read(input->mpBufferStart, input->mnBufferSize);
        if (count == IO::kSizeError || count > input->mnBufferSize) return -2;
        if (count == 0) return -1;
        input->mpDataEnd = input->mpBufferStart + count;
    }
    ++input->mnBytePosition;
    return *input->mpCursor++;
}

// Sums the raw bytes in base 64, then takes off all marker bits at once. For C3 A9, 0xC3 * 64 +
// 0xA9 is 0x3169, and less 0x3080 that is 0xE9. Negative results are -1 for the end ahead of a
// lead byte, -2 for a failed read, -3 for an end inside a character and -4 for malformed bytes.
int32_t XmlReader::DecodeUTF8(InputStream* input) {
    const int32_t lead = ReadByte(input);
    if (lead < 0x80) return lead;
    int length;
    int32_t offset;
    int32_t minimum, limit;
    if (lead < 0xC2) return -4;
    else if (lead < 0xE0) length = 2, offset = 0x3080, minimum = 0x80, limit = 0x800;
    else if (lead < 0xF0) length = 3, offset = 0xE2080, minimum = 0x800, limit = 0x10000;
    else if (lead < 0xF5) length = 4, offset = 0x3C82080, minimum = 0x10000, limit = 0x110000;
    else return -4;
    int32_t value = lead;
    for (int i = 1; i < length; ++i) {
        const int32_t next = ReadByte(input);
        if (next == -1) return -3;
        if (next == -2) return -2;
        if ((next & 0xC0) != 0x80) return -4;
        value = value * 64 + next;
    }
    value -= offset;
    // Rejects overlong forms and values past U+10FFFF: E0 80 80 comes to 0, below 0x800, and F4 90
    // 80 80 comes to 0x110000.
    if (value < minimum || value >= limit) return -4;
    return value;
}

int32_t XmlReader::DecodeUTF16(InputStream* input, bool bigEndian) {
    // An end is clean (-1) only ahead of a character's first byte; after an odd byte or a lone
    // high surrogate it becomes -3.
    auto unit = [&](bool first) -> int32_t {
        const int32_t a = ReadByte(input);
        if (a < 0) return a == -1 && !first ? -3 : a;
        const int32_t b = ReadByte(input);
        if (b < 0) return b == -1 ? -3 : b;
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    const int32_t first = unit(true);
    if (first < 0) return first;
    if (first >= 0xDC00 && first <= 0xDFFF) return -4;
    if (first < 0xD800 || first > 0xDBFF) return first;
    const int32_t second = unit(false);
    if (second < 0) return second;
    // A high surrogate must be followed by a low one.
    if (second < 0xDC00 || second > 0xDFFF) return -4;
    // D83D DE00 gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600.
    const int32_t value = 0x10000 + (first - 0xD800) * 1024 + (second - 0xDC00);
    if (value >= 0x110000) return -4;
    return value;
}

// Leaves in mnChar a code point, -1 once all inputs are used up, or -2 to -4 for an error, which
// keeps the input on the stack. CR, LF and CR LF each arrive as a single 0x0A.
void XmlReader::NextChar() {
    for (;;) {
        InputStream* input = mpInputTop;
        if (!input) {
            mnChar = -1;
            return;
        }
        const int32_t c = input->mnEncoding == kEncodingUTF8
                                  ? DecodeUTF8(input)
                                  : DecodeUTF16(input, input->mnEncoding == kEncodingUTF16BE);
        if (c >= 0) {
            const int32_t last = input->mnLastChar;
            input->mnLastChar = c;
            // mnLastChar is already LF by now, so in CR LF LF the second LF still counts as a line
            // end. It is kept per input, so a CR that ends one input does not swallow an LF that
            // starts the next.
            if (c == 0x0A && last == 0x0D) continue;
            // The counters hold the place of the character to come, the saved pair that of the
            // current one. For "a", LF, "b" the pairs are 0:0, 0:1 and 1:0.
            input->mnLine = input->mnLineCounter;
            input->mnColumn = input->mnColumnCounter;
            if (c == 0x0D || c == 0x0A) {
                ++input->mnLineCounter;
                input->mnColumnCounter = 0;
                mnChar = 0x0A;
            } else {
                ++input->mnColumnCounter;
                mnChar = c;
            }
            return;
        }
        if (c == -1) {
            PopInput();
            continue;
        }
        switch (c) {
        case -4: SetResult(kXmlErrorInvalidEncodedChar); break;
        case -3: SetResult(kXmlErrorIncompleteEncodedChar); break;
        case -2: SetResult(kXmlErrorRead); break;
        default: SetResult(kXmlErrorGeneric); break;
        }
        mnChar = c;
        return;
    }
}
}  // namespace Quarn::XML
