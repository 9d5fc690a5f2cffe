// Records private to the reader.
#pragma once

#include <quarn/xml/XmlReader.h>

#include <new>

namespace Quarn::XML {
// Unread bytes lie between mpCursor and mpDataEnd. A memory input has a null mpStream and is not
// refilled.
struct XmlReader::InputStream {
    IO::IStream* mpStream = nullptr;
    int32_t mnEncoding = kEncodingAuto;
    uint8_t* mpBufferStart = nullptr;
    uint8_t* mpDataEnd = nullptr;
    uint8_t* mpBufferEnd = nullptr;
    uint8_t* mpCursor = nullptr;
    size_t mnBufferSize = 0;
    bool mbOwnsBuffer = false;
    InputStream* mpNext = nullptr;
    const char* mpSourceName = nullptr;
    int32_t mnLastChar = 0;
    // Zero-based place of the current character; the two counters below already stand at the next
    // one.
    int32_t mnLine = 0;
    int32_t mnColumn = 0;
    int32_t mnLineCounter = 0;
    int32_t mnColumnCounter = 0;
    // Index of the last byte taken by ReadByte, so -1 before the first. A byte order mark skipped
    // by DetectEncoding is not counted.
    int64_t mnBytePosition = -1;
};

struct XmlReader::NSDeclaration {
    char* mpPrefix;
    char* mpURI;
    const char* mpAlias;
    int32_t mnDepth;
    NSDeclaration* mpNext;      // the next older declaration in scope
    NSDeclaration* mpShadowed;  // the older declaration of the same prefix it hides
    NSDeclaration* mpBucketNext;
    uint32_t mnHash;
};

struct XmlReader::NSAlias {
    bool mbOwnsStrings;
    const char* mpURI;
    const char* mpAlias;
    NSAlias* mpNext;
};

struct XmlReader::Entity {
    const char* mpName;
    const char* mpText;
    bool mbOwned;
    Entity* mpNext;
};
}  // namespace Quarn::XML
