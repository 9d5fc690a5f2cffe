// Pull reader for XML text: add input, then call Read and inspect one node at
// a time. Every string it hands out lives until the next Read or Reset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::Allocator {
// A declaration is enough here because the header just stores and passes pointers; code that calls
// into the allocator needs its full definition.
class ICoreAllocator;
}

namespace Quarn::IO {
class IStream;
}

namespace Quarn::XML {
enum XmlEncoding : int32_t { kEncodingAuto = 0, kEncodingUTF8 = 1, kEncodingUTF16LE = 2, kEncodingUTF16BE = 3 };

// Zero is success, so a plain nonzero test detects failure. The failures share the upper half
// 0x2A7C and number themselves 1 to 15 in the lower half; for example 0x2A7C000B is entry 11, an
// undefined entity.
enum XmlResult : uint32_t {
    kXmlSuccess = 0,
    kXmlErrorGeneric = 0x2A7C0001,
    kXmlErrorRead = 0x2A7C0002,
    kXmlErrorOutOfMemory = 0x2A7C0003,
    kXmlErrorUnknownEncoding = 0x2A7C0004,
    kXmlErrorInvalidEncodedChar = 0x2A7C0005,
    kXmlErrorIncompleteEncodedChar = 0x2A7C0006,
    kXmlErrorRecursionDepth = 0x2A7C0007,
    kXmlErrorSyntax = 0x2A7C0008,
    kXmlErrorInvalidToken = 0x2A7C0009,
    kXmlErrorUnclosedToken = 0x2A7C000A,
    kXmlErrorUndefinedEntity = 0x2A7C000B,
    kXmlErrorBadCharRef = 0x2A7C000C,
    kXmlErrorMissingSemicolon = 0x2A7C000D,
    kXmlErrorEntityDefinedLate = 0x2A7C000E,
    kXmlErrorIncompletePI = 0x2A7C000F
};

// Token storage of a reader: a chain of blocks; a finished token never moves.
class XmlTokenBuffer {
public:
    XmlTokenBuffer(Allocator::ICoreAllocator* allocator, size_t blockSize);
    ~XmlTokenBuffer();
    // The buffer holds its blocks and marks through raw pointers, so a member-wise copy would
    // leave two objects releasing the same chain.
    XmlTokenBuffer(const XmlTokenBuffer&) = delete;
    XmlTokenBuffer& operator=(const XmlTokenBuffer&) = delete;

    bool Append(const char* data, size_t size);
    bool AppendChar(int32_t c);
    // Ends the current token with a NUL and returns its start, or null when out of memory.
    const char* EndToken();
    // Counts bytes, not characters, of the token under construction. Before the first block exists
    // both pointers are null and the difference is 0.
    size_t GetTokenLength() const { return size_t(mpWrite - mpTokenStart); }
    // Drops the token being built.
    void DiscardToken() { mpWrite = mpTokenStart; }
    bool PushMark();
    void PopMark();
    bool HasMark() const { return mpMark != nullptr; }
    void Reset();
    void FreeAll();

private:
    // Blocks link backwards: mpBlock is the newest one and mpPrev leads to older ones, so a walk
    // has to start at the newest end.
    struct Block {
        Block* mpPrev;
        char* mpData;
        char* mpEnd;
    };
    // A saved position in the buffer. The write pointer alone would not tell which block it lies
    // in or where the unfinished token began, so the three are kept together. Marks chain through
    // mpPrev, which lets them nest, with the innermost one at mpMark.
    struct Mark {
        Mark* mpPrev;
        Block* mpBlock;
        char* mpTokenStart;
        char* mpWrite;
    };

    bool Reserve(size_t extra);
    void FreeBlocksAfter(Block* keep);

    Allocator::ICoreAllocator* mpAllocator;
    size_t mnBlockSize;
    Block* mpBlock = nullptr;
    char* mpTokenStart = nullptr;
    char* mpWrite = nullptr;
    Mark* mpMark = nullptr;
};

class XmlReader {
public:
    enum NodeType : int32_t {
        kNodeNone = 0,
        kNodeDocumentStart = 1,
        kNodeDocumentEnd = 2,
        kNodeElementStart = 3,
        kNodeElementEnd = 4,
        kNodeComment = 5,
        kNodeCharacterData = 6,
        kNodeProcessingInstruction = 7,
        kNodeXmlDeclaration = 8,
        kNodeEntityReference = 9,
        kNodeDoctype = 10,
        kNodeEntityDeclaration = 11,
        kNodeElementDeclaration = 12,
        kNodeAttlistDeclaration = 13,
        kNodeNotationDeclaration = 14
    };

    // Independent bits to be combined with |, for example 0x05 for comments plus the document
    // type. The value 0x40 has no enumerator.
    enum Option : uint32_t {
        kOptionComments = 0x01,
        kOptionProcessingInstructions = 0x02,
        kOptionDoctype = 0x04,
        kOptionDocumentNodes = 0x08,
        kOptionXmlDeclaration = 0x10,
        kOptionDeclarations = 0x20,
        kOptionEntityReferences = 0x80
    };

    static constexpr int kMaxInputDepth = 16;

    // Left incomplete in this header, so it can be used through pointers here and its layout can
    // change without touching code that includes the header.
    struct InputStream;

    // Being explicit keeps an allocator pointer from turning silently into a reader.
    explicit XmlReader(Allocator::ICoreAllocator* allocator = nullptr, size_t blockSize = 0);
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // Input.
    void AddInputBuffer(const void* data, size_t size, int32_t encoding = kEncodingAuto,
                        const char* sourceName = nullptr, bool copy = false);
    void AddInputStream(IO::IStream* stream, int32_t encoding = kEncodingAuto, const char* sourceName = nullptr,
                        int64_t bufferSize = 0);
    void AppendInputBuffer(const void* data, size_t size, int32_t encoding = kEncodingAuto,
                           const char* sourceName = nullptr, bool copy = false);
    const char* GetCurrentInputName() const;
    // Static, so a stored code can be turned into text after the reader that produced it is gone.
    static const char* GetResultString(uint32_t code);

    Allocator::ICoreAllocator* GetAllocator() const { return mpAllocator; }

    // Options.
    uint32_t GetOptions() const { return mnOptions; }
    // Replaces the whole mask, so options left out of the argument are switched off; SetOption
    // leaves the others as they are.
    void SetOptions(uint32_t options) { mnOptions = options; }
    // The option may hold several bits. With options at 0x05, disabling 0x04 computes 0x05 & ~0x04
    // and leaves 0x01; disabling a bit that is not set changes nothing.
    void SetOption(uint32_t option, bool enabled) {
        mnOptions = enabled ? (mnOptions | option) : (mnOptions & ~option);
    }

    // Reading.
    bool Read();
    bool Skip();
    void Reset();
    bool DefineEntity(const char* name, const char* text);

    // Current node.
    int32_t GetNodeType() const { return mnNodeType; }
    bool IsEmptyElement() const { return mbEmptyElement; }
    bool IsCData() const { return mbCData; }
    int32_t GetDepth() const { return mnDepth; }
    uint32_t GetResult() const { return mnResult; }
    const char* GetName() const { return mpName; }
    const char* GetLocalName() const;
    const char* GetNamespaceURI() const;
    bool HasValue() const;
    const char* GetValue() const;
    size_t GetValueLength() const;
    // The stored count is of strings, with a name and a value for each attribute, so 6 entries are
    // 3 attributes. Attribute i has its name at 2 * i and its value at 2 * i + 1 in the array.
    int GetAttributeCount() const { return int(mnAttributeCount / 2); }
    // Names and values alternately, GetAttributeCount() pairs.
    const char* const* GetAttributeArray() const { return mpAttributes; }
    const char* GetAttributeName(int index) const;
    const char* GetAttributeLocalName(int index) const;
    const char* GetAttributeValue(int index) const;
    const char* GetAttributeValue(const char* name) const;

    // Location of the current node's first character, counted from 0.
    int32_t GetLine() const { return mnLine; }
    int32_t GetColumn() const { return mnColumn; }
    // This is -1 in a new reader, whereas line and column start at 0, so those two cannot show
    // that no location has been recorded yet.
    int64_t GetBytePosition() const { return mnBytePosition; }

    // Declaration and document type.
    const char* GetDeclaredVersion() const { return mVersion; }
    // Points into an array inside the reader, not into token storage. The pointer dies with the
    // reader, and the text behind it changes when the array is rewritten. It is an empty string,
    // not null, in a new reader.
    const char* GetDeclaredEncoding() const { return mEncoding; }
    bool IsStandalone() const { return mbStandalone; }
    // Null in a new reader, as are the system and public identifiers, so test before using it as a
    // string.
    const char* GetDoctypeRootName() const { return mpDoctypeRoot; }
    const char* GetDoctypeSystemId() const { return mpDoctypeSystemId; }
    const char* GetDoctypePublicId() const { return mpDoctypePublicId; }

    // Namespaces.
    bool AddNamespaceAlias(const char* alias, const char* uri, bool copy);
    const char* GetNamespaceAliasURI(const char* alias) const;
    const char* GetNamespaceURI(const char* qualifiedName) const;
    int GetNamespaceDeclarationCount() const;
    const char* GetNamespaceDeclaration(int index, const char** uri) const;

    static bool IsNameStartChar(int32_t c);
    static bool IsNameChar(int32_t c);

    // The character the parser looks at: -1 at the end of input, another
    // negative value after a decoding failure.
    int32_t GetCurrentChar() const { return mnChar; }
    void NextChar();

private:
    enum State : int32_t { kStateContent, kStateText, kStateMarkup, kStateCData, kStatePendingReference };
    enum RefOutcome { kRefFailed, kRefAppended, kRefNode, kRefPending };
    struct NSDeclaration;
    struct NSAlias;
    struct Entity;

    void* Alloc(size_t size, const char* name);
    // The size goes back with the block, so code that allocates an array has to remember its
    // length; the capacity fields below serve that need.
    void Free(void* block, size_t size);
    char* StrDup(const char* text);
    void FreeStr(char* text);
    void SetResult(uint32_t code);
    // Lets a bool step record its error and leave in one statement, as in return
    // Fail(kXmlErrorSyntax).
    bool Fail(uint32_t code) {
        SetResult(code);
        return false;
    }
    // The same for a markup step: records the code and returns the failed step.
    int FailStep(uint32_t code);
    // Appends a quoted literal (the current character is its quote) to the
    // token buffer and steps past the closing quote; fails with the given code
    // at the end of input.
    bool AppendQuoted(uint32_t unclosedCode);

    // Input stack.
    InputStream* NewInput(const void* data, size_t size, bool copy, const char* sourceName);
    InputStream* NewMemoryInput(const void* data, size_t size, int32_t encoding, const char* sourceName, bool copy);
    void PushInput(InputStream* input);
    void FreeInput(InputStream* input);
    void PopInput();
    void UpdateLocationInput();
    static int32_t DetectEncoding(InputStream* input);
    int32_t ReadByte(InputStream* input);
    int32_t DecodeUTF8(InputStream* input);
    // The byte order decides the unit: the bytes 00 41 are U+0041 in big-endian order but U+4100
    // in little-endian order.
    int32_t DecodeUTF16(InputStream* input, bool bigEndian);
    void ReleaseInputs();

    // Parsing.
    bool Consume(int32_t c);
    bool SkipWhitespace();
    bool ReadName();
    void SetNode(int32_t type, const char* name, const char* value, size_t length);
    bool ReportChars(bool cdata);
    RefOutcome ReadReference(bool inAttribute, bool startsNode);
    bool ReadCharacterReference();
    int ParseMarkup();
    int ParseTag();
    int ParseComment();
    int ParseCData();
    int ParseProcessingInstruction();
    int ParseDeclaration(bool inSubset);
    bool PushAttribute(const char* text);
    bool DeclareNamespace(const char* prefix, const char* uri);
    void ResolveNamespaces();
    // Taking a length lets a prefix be looked up inside a qualified name without copying it out:
    // for "a:b" the prefix is the first 1 character.
    const NSDeclaration* FindDeclaration(const char* name, size_t prefixLength, bool hasPrefix) const;
    const char* RewriteName(const char* name, const NSDeclaration* declaration);
    void PopNamespaces();
    void PopDeclaration();
    // Returns the address of a link instead of an entry, so a caller can insert or unlink with one
    // assignment, whether the entry is first in its bucket or further along.
    NSDeclaration** FindBucketLink(const char* prefix, size_t length, uint32_t hash) const;
    bool GrowPrefixIndex();
    void FreeNamespaces();
    void FreeAliases();
    void FreeEntities();
    bool InitEntities();
    bool AddEntity(const char* name, const char* text, bool owned);
    void FreeEntityTexts(Entity* entity);
    const Entity* FindEntity(const char* name) const;
    void ClearNode();

    // Keep the allocator and block size ahead of mTokens. Members are initialised in declaration
    // order, so constructing the token buffer from these two fields works only while they come
    // first.
    Allocator::ICoreAllocator* mpAllocator;
    size_t mnBlockSize;
    XmlTokenBuffer mTokens;

    InputStream* mpInputTop = nullptr;
    InputStream* mpInputLocation = nullptr;
    int32_t mnInputCount = 0;
    // One character of look-ahead. It starts as -1, the end-of-input value, because a new reader
    // has no input.
    int32_t mnChar = -1;
    uint32_t mnResult = kXmlSuccess;

    uint32_t mnOptions = 0;
    int32_t mnState = kStateContent;
    int32_t mnNodeType = kNodeNone;
    bool mbEmptyElement = false;
    bool mbCData = false;
    bool mbAnythingRead = false;
    bool mbDocumentStartReported = false;
    bool mbDocumentEndReported = false;
    bool mbStandalone = true;
    // Starts as an empty string while mpValue starts null, so in a new reader the name can be read
    // without a test but the value cannot.
    const char* mpName = "";
    const char* mpValue = nullptr;
    size_t mnValueLength = 0;
    const char** mpAttributes = nullptr;
    // Counts strings, two per attribute, and so does not compare directly with an attribute index.
    size_t mnAttributeCount = 0;
    size_t mnAttributeCapacity = 0;
    char* mpPendingEntityName = nullptr;
    bool mbEntityMark = false;
    bool mbKeepTokens = false;

    int32_t mnLine = 0;
    int32_t mnColumn = 0;
    int64_t mnBytePosition = -1;

    int32_t mnDepth = 0;
    // Room for 15 characters and the terminating NUL, as in mEncoding; anything that fills these
    // arrays has to stay within that.
    char mVersion[16] = {};
    char mEncoding[16] = {};
    const char* mpDoctypeRoot = nullptr;
    const char* mpDoctypeSystemId = nullptr;
    const char* mpDoctypePublicId = nullptr;

    Entity* mpEntities = nullptr;
    NSDeclaration* mpDeclarations = nullptr;
    // Refers to a declaration without keeping it alive, like mpElementDeclaration, so it must be
    // redirected or cleared before that declaration is freed.
    const NSDeclaration* mpDefaultDeclaration = nullptr;
    // The visible declaration of each prefix, hashed, so a look-up does not
    // walk every declaration in scope; without it (no memory) look-ups walk.
    NSDeclaration** mpPrefixIndex = nullptr;
    // Zero goes together with a null index. Test the index before reducing a hash by this size,
    // since a modulo by zero is undefined.
    uint32_t mnPrefixIndexSize = 0;
    uint32_t mnVisiblePrefixes = 0;
    const NSDeclaration* mpElementDeclaration = nullptr;
    // Kept on a separate list from the declarations, with a release function of its own, so
    // popping declarations need not touch aliases.
    NSAlias* mpAliases = nullptr;
};
}  // namespace Quarn::XML
