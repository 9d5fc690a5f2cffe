/*
 * Reads XML one node at a time: Read drives a state machine that looks at one current character,
 * mnChar, gathers names and text in a token buffer, and publishes a node whose strings last until
 * the next Read. Names pass through a newest-first list of namespace declarations, with a hashed
 * index of the visible prefixes and optional aliases that rewrite names. An element's declarations
 * are dropped only by the Read after its end, so the end node can still be queried. Attributes lie
 * as name and value pairs in one array, which markup declarations reuse as a plain token list. An
 * error in mnResult stops further Reads until Reset.
 */
#include <quarn/xml/XmlReader.h>

#include <quarn/stdc/HexDigit.h>
#include <quarn/stdc/String.h>

#include <cstring>

#include <quarn/allocator/ICoreAllocator.h>
#include "XmlCharacters.h"
#include "XmlReaderInternal.h"

namespace Quarn::XML {
namespace {
const char kStrDupName[] = "OrlixXml/XmlReader/StrDup";
const char kDeclarationName[] = "OrlixXml/XmlReader/NSDeclaration";
const char kPrefixIndexName[] = "OrlixXml/XmlReader/PrefixIndex";
const char kAliasName[] = "OrlixXml/XmlReader/NSAlias";
const char kEntityName[] = "OrlixXml/XmlReader/Entity";
const char kAttributesName[] = "OrlixXml/XmlReader/Attributes";
const char kEmpty[] = "";

// Both ends belong to the range. The 16-bit fields hold nothing above 0xFFFF, so callers turn away
// larger characters before searching.
struct CharRange {
    uint16_t mFirst;
    uint16_t mLast;
};

#include "XmlNameChars.inc"

// Binary search over the half-open index range from lo to hi. The table must be sorted upward
// without overlaps, or the half that holds the character may be thrown away. With N = 4 the first
// probe is index 2; a character below that range sets hi = 2, and index 1 is probed next.
template <size_t N>
bool InRanges(const CharRange (&ranges)[N], int32_t c) {
    size_t lo = 0, hi = N;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (c < ranges[mid].mFirst) hi = mid;
        else if (c > ranges[mid].mLast) lo = mid + 1;
        else return true;
    }
    return false;
}

bool IsWhitespace(int32_t c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D; }

// Cuts at the first colon: "a:b" gives "b", and a name without a colon comes back unchanged. The
// result points into the argument and lives only as long as it does.
const char* AfterColon(const char* name) {
    const char* colon = StdC::Strchr(name, ':');
    return colon ? colon + 1 : name;
}

// Results of the markup steps: a node is ready, the step failed, or it was
// parsed and skipped.
enum { kStepFailed = 0, kStepNode = 1, kStepSkipped = 2 };
}  // namespace

int XmlReader::FailStep(uint32_t code) {
    SetResult(code);
    return kStepFailed;
}

// A negative mnChar marks the end of input; refusing it here is what ends the name loops there.
// The colon counts as a name character, so ReadName takes a qualified name whole and the prefix is
// split off later.
bool XmlReader::IsNameStartChar(int32_t c) {
    if (c == '_' || c == ':') return true;
    if (c < 0 || c > 0xFFFF) return false;
    return InRanges(kLetterRanges, c);
}

bool XmlReader::IsNameChar(int32_t c) {
    if (IsNameStartChar(c) || c == '.' || c == '-') return true;
    if (c < 0 || c > 0xFFFF) return false;
    return InRanges(kNameExtraRanges, c);
}

// mTokens is built from mpAllocator and mnBlockSize, so the class must declare those two before
// it: members are initialised in declaration order, not in the order written here. A failed
// attribute array is not an error yet, because with capacity 0 PushAttribute tries the allocation
// again.
XmlReader::XmlReader(Allocator::ICoreAllocator* allocator, size_t blockSize)
    : mpAllocator(allocator ? allocator : Allocator::GetDefaultAllocator()),
      mnBlockSize(blockSize ? blockSize : 4096),
      mTokens(mpAllocator, mnBlockSize) {
    InitEntities();
    mpAttributes = static_cast<const char**>(Alloc(16 * sizeof(const char*), kAttributesName));
    mnAttributeCapacity = mpAttributes ? 16 : 0;
}

XmlReader::~XmlReader() {
    ReleaseInputs();
    FreeNamespaces();
    FreeAliases();
    FreeEntities();
    FreeStr(mpPendingEntityName);
    Free(mpAttributes, mnAttributeCapacity * sizeof(const char*));
    mTokens.FreeAll();
}

// Returns null without memory and sets no result itself; the callers report the failure.
char* XmlReader::StrDup(const char* text) {
    const size_t n = StdC::Strlen(text) + 1;
    char* copy = static_cast<char*>(Alloc(n, kStrDupName));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// The size given to Free is worked out again from the text, so a string from StrDup must keep its
// length while it lives: "abc" was allocated as 4 bytes and must still measure 4 here.
void XmlReader::FreeStr(char* text) {
    if (text) Free(text, StdC::Strlen(text) + 1);
}

bool XmlReader::InitEntities() {
    static const char* const kPredefined[][2] = {
            {"amp", "&"}, {"apos", "'"}, {"quot", "\""}, {"lt", "<"}, {"gt", ">"},
    };
    // The pairs are string literals, so they go in as not owned and FreeEntityTexts leaves them
    // alone.
    for (const auto& pair : kPredefined)
        if (!AddEntity(pair[0], pair[1], false)) return false;
    return true;
}

// Puts a record at the head of the list without copying the strings. With owned set, the list
// frees them later, but only if this call succeeded; after a failure they still belong to the
// caller.
bool XmlReader::AddEntity(const char* name, const char* text, bool owned) {
    Entity* entity = static_cast<Entity*>(Alloc(sizeof(Entity), kEntityName));
    if (!entity) return Fail(kXmlErrorOutOfMemory);
    *entity = Entity{name, text, owned, mpEntities};
    mpEntities = entity;
    return true;
}

void XmlReader::FreeEntityTexts(Entity* entity) {
    if (entity->mbOwned) {
        FreeStr(const_cast<char*>(entity->mpName));
        FreeStr(const_cast<char*>(entity->mpText));
    }
}

void XmlReader::FreeEntities() {
    while (mpEntities) {
        Entity* next = mpEntities->mpNext;
        FreeEntityTexts(mpEntities);
        Free(mpEntities, sizeof(Entity));
        mpEntities = next;
    }
}

const XmlReader::Entity* XmlReader::FindEntity(const char* name) const {
    for (const Entity* entity = mpEntities; entity; entity = entity->mpNext)
        if (StdC::Strcmp(entity->mpName, name) == 0) return entity;
    return nullptr;
}

// Works only while mnDepth is 0. That still holds when the root's start node is current, since the
// depth grows at the Read after it. A null or empty name, or a null text, returns false without
// setting a result.
bool XmlReader::DefineEntity(const char* name, const char* text) {
    if (mnDepth != 0) return Fail(kXmlErrorEntityDefinedLate);
    if (!name || !*name || !text) return false;
    // Both copies exist before an old entry is touched, so running out of memory leaves the
    // earlier definition in place.
    char* nameCopy = StrDup(name);
    char* textCopy = StrDup(text);
    if (!nameCopy || !textCopy) {
        FreeStr(nameCopy);
        FreeStr(textCopy);
        return Fail(kXmlErrorOutOfMemory);
    }
    // A known name, a predefined one included, is replaced in place, which keeps names unique in
    // the list. The flag mbOwned must turn true, because a predefined entry held literals until
    // now and the new strings have to be freed.
    for (Entity* entity = mpEntities; entity; entity = entity->mpNext) {
        if (StdC::Strcmp(entity->mpName, name) == 0) {
            FreeEntityTexts(entity);
            entity->mpName = nameCopy;
            entity->mpText = textCopy;
            entity->mbOwned = true;
            return true;
        }
    }
    if (AddEntity(nameCopy, textCopy, true)) return true;
    FreeStr(nameCopy);
    FreeStr(textCopy);
    return false;
}

// The newest declaration goes: the one it hid is visible again.
void XmlReader::PopDeclaration() {
    // The list must not be empty. The index is put right first, while the prefix text is still
    // there to be compared, and the strings are freed last.
    NSDeclaration* d = mpDeclarations;
    if (!*d->mpPrefix) {
        mpDefaultDeclaration = d->mpShadowed;
    } else if (mpPrefixIndex) {
        NSDeclaration** link = FindBucketLink(d->mpPrefix, StdC::Strlen(d->mpPrefix), d->mnHash);
        if (*link == d) {
            if (d->mpShadowed) {
                // The hidden declaration was not in the bucket chain, so its own mpBucketNext may
                // be out of date; it takes over the successor of the one that leaves. The prefix
                // stays visible, so mnVisiblePrefixes does not change.
                d->mpShadowed->mpBucketNext = d->mpBucketNext;
                *link = d->mpShadowed;
            } else {
                *link = d->mpBucketNext;
                --mnVisiblePrefixes;
            }
        }
    }
    mpDeclarations = d->mpNext;
    FreeStr(d->mpPrefix);
    FreeStr(d->mpURI);
    Free(d, sizeof(NSDeclaration));
}

void XmlReader::FreeNamespaces() {
    while (mpDeclarations) PopDeclaration();
    Free(mpPrefixIndex, mnPrefixIndexSize * sizeof(NSDeclaration*));
    mpPrefixIndex = nullptr;
    mnPrefixIndexSize = 0;
    mnVisiblePrefixes = 0;
    mpDefaultDeclaration = nullptr;
    // This may still point at a declaration freed by the loop above.
    mpElementDeclaration = nullptr;
}

// Declarations borrow their mpAlias text from these records, so FreeNamespaces has to run first,
// as it does in Reset and in the destructor.
void XmlReader::FreeAliases() {
    while (mpAliases) {
        NSAlias* next = mpAliases->mpNext;
        if (mpAliases->mbOwnsStrings) {
            FreeStr(const_cast<char*>(mpAliases->mpURI));
            FreeStr(const_cast<char*>(mpAliases->mpAlias));
        }
        Free(mpAliases, sizeof(NSAlias));
        mpAliases = next;
    }
}

// Drops the node but not the attribute array, which is kept for reuse with a count of 0.
void XmlReader::ClearNode() {
    mnNodeType = kNodeNone;
    mbEmptyElement = false;
    mbCData = false;
    mpName = kEmpty;
    mpValue = nullptr;
    mnValueLength = 0;
    mnAttributeCount = 0;
    mpElementDeclaration = nullptr;
}

// Brings the reader back to its state before any input. Entities and aliases added by the caller
// are dropped too and must be added again, while mnOptions is not assigned here. The attribute
// array stays allocated.
void XmlReader::Reset() {
    ReleaseInputs();
    FreeNamespaces();
    FreeAliases();
    FreeEntities();
    FreeStr(mpPendingEntityName);
    mpPendingEntityName = nullptr;
    mbEntityMark = false;
    ClearNode();
    mTokens.FreeAll();
    mnChar = -1;
    mnResult = kXmlSuccess;
    mnDepth = 0;
    mnState = kStateContent;
    mVersion[0] = 0;
    mEncoding[0] = 0;
    mbStandalone = true;
    mbAnythingRead = false;
    mbDocumentStartReported = false;
    mbDocumentEndReported = false;
    mpDoctypeRoot = mpDoctypeSystemId = mpDoctypePublicId = nullptr;
    mnLine = mnColumn = 0;
    mnBytePosition = -1;
    // Comes after mnResult was set to success, so that a failed allocation in here is still on
    // record when Reset returns.
    InitEntities();
}

bool XmlReader::Consume(int32_t c) {
    if (mnChar != c) return false;
    NextChar();
    return true;
}

bool XmlReader::SkipWhitespace() {
    bool any = false;
    while (IsWhitespace(mnChar)) {
        NextChar();
        any = true;
    }
    return any;
}

// Appends a name to the current token; false when no name starts here.
bool XmlReader::ReadName() {
    // There are two kinds of failure: no name starts here, which sets no result, and lack of
    // memory, which does. ParseTag and ParseMarkup therefore test mnResult before they set a code
    // of their own. On success the token is still open, and the caller ends it.
    if (!IsNameStartChar(mnChar)) return false;
    do {
        if (!mTokens.AppendChar(mnChar)) return Fail(kXmlErrorOutOfMemory);
        NextChar();
    } while (IsNameChar(mnChar));
    return true;
}

void XmlReader::SetNode(int32_t type, const char* name, const char* value, size_t length) {
    mnNodeType = type;
    mpName = name ? name : kEmpty;
    mpValue = value;
    mnValueLength = length;
    // The document start node is made up by Read and stands for no input. If it counted, a "<?xml"
    // right after it would no longer be taken for the XML declaration.
    if (type != kNodeDocumentStart) mbAnythingRead = true;
}

bool XmlReader::ReportChars(bool cdata) {
    // The length belongs to the open token, so it is taken before EndToken closes it.
    const size_t length = mTokens.GetTokenLength();
    const char* text = mTokens.EndToken();
    if (!text) return Fail(kXmlErrorOutOfMemory);
    SetNode(kNodeCharacterData, kEmpty, text, length);
    mbCData = cdata;
    return true;
}

// Adds one string, so an attribute takes two calls, name first. Only the pointer is stored. The
// capacity goes 16, 32, 64 and so on; the old array is freed after its entries were copied, and a
// failed allocation leaves it in use.
bool XmlReader::PushAttribute(const char* text) {
    if (mnAttributeCount == mnAttributeCapacity) {
        const size_t capacity = mnAttributeCapacity ? mnAttributeCapacity * 2 : 16;
        const char** grown = static_cast<const char**>(Alloc(capacity * sizeof(const char*), kAttributesName));
        if (!grown) return Fail(kXmlErrorOutOfMemory);
        if (mnAttributeCount) std::memcpy(grown, mpAttributes, mnAttributeCount * sizeof(const char*));
        Free(mpAttributes, mnAttributeCapacity * sizeof(const char*));
        mpAttributes = grown;
        mnAttributeCapacity = capacity;
    }
    mpAttributes[mnAttributeCount++] = text;
    return true;
}

bool XmlReader::ReadCharacterReference() {
    // After "&#". Values outside what XML allows in a document (NUL, other
    // control characters, surrogates, U+FFFE, U+FFFF, above U+10FFFF) are refused.
    int64_t value = 0;
    // Digits are counted apart from the value, so that "&#;" and "&#x;" can be told from a
    // reference to zero. For "&#x41;" the value goes 4, then 4 * 16 + 1 = 65, and "A" is appended.
    int digits = 0;
    const bool hex = mnChar == 'x' || mnChar == 'X';
    if (hex) NextChar();
    for (;;) {
        const int digit = hex ? StdC::HexDigitValue(mnChar) : (mnChar >= '0' && mnChar <= '9' ? mnChar - '0' : -1);
        if (digit < 0) break;
        // Leading zeros count as well, so a reference of more than 64 digits is refused whatever
        // its value.
        if (++digits > 64) return Fail(kXmlErrorBadCharRef);
        const int base = hex ? 16 : 10;
        // Tests for overflow before multiplying, as signed overflow is undefined. A value that
        // would not fit sticks at INT64_MAX, where it stays for all further digits and is refused
        // by the range check below.
        if (value <= (INT64_MAX - digit) / base) value = value * base + digit;
        else value = INT64_MAX;
        NextChar();
    }
    if (digits == 0) return Fail(kXmlErrorBadCharRef);
    if (mnChar != ';') return Fail(kXmlErrorMissingSemicolon);
    NextChar();
    // Checked at full width before the cast to 32 bits; the other way round, a huge number could
    // be cut down to a valid character.
    if (!Internal::IsXmlChar(value)) return Fail(kXmlErrorBadCharRef);
    if (!mTokens.AppendChar(int32_t(value))) return Fail(kXmlErrorOutOfMemory);
    return true;
}

// Resolves one reference into the token being built or turns it into a node. With inAttribute an
// unknown entity is an error. With startsNode no text comes before the reference, so the entity
// node can be published at once. On kRefFailed the result is already set.
XmlReader::RefOutcome XmlReader::ReadReference(bool inAttribute, bool startsNode) {
    // After "&".
    if (mnChar == '#') {
        NextChar();
        return ReadCharacterReference() ? kRefAppended : kRefFailed;
    }
    if (!IsNameStartChar(mnChar)) {
        Fail(kXmlErrorSyntax);
        return kRefFailed;
    }
    // The text or attribute value read so far is still an open token. The mark sets it aside so
    // that the name can become a token of its own, and each way out must pop the mark or, for a
    // node, leave that to the next Read.
    if (!mTokens.PushMark()) {
        Fail(kXmlErrorOutOfMemory);
        return kRefFailed;
    }
    if (!ReadName()) {
        mTokens.PopMark();
        return kRefFailed;
    }
    const char* name = mTokens.EndToken();
    if (!name) {
        mTokens.PopMark();
        Fail(kXmlErrorOutOfMemory);
        return kRefFailed;
    }
    if (mnChar != ';') {
        mTokens.PopMark();
        Fail(kXmlErrorMissingSemicolon);
        return kRefFailed;
    }
    NextChar();
    if (const Entity* entity = FindEntity(name)) {
        // With the name dropped, the interrupted token is current again and receives the
        // replacement. The text is added as plain characters and not parsed, so "&lt;" gives a
        // literal "<" and cannot open a tag.
        mTokens.PopMark();
        if (!mTokens.Append(entity->mpText, StdC::Strlen(entity->mpText))) {
            Fail(kXmlErrorOutOfMemory);
            return kRefFailed;
        }
        return kRefAppended;
    }
    if (!(mnOptions & kOptionEntityReferences) || inAttribute) {
        mTokens.PopMark();
        Fail(kXmlErrorUndefinedEntity);
        return kRefFailed;
    }
    if (startsNode) {
        // The name stays under its mark until the next Read.
        mbEntityMark = true;
        SetNode(kNodeEntityReference, name, nullptr, 0);
        return kRefNode;
    }
    // The text before the reference has to be reported first, so the name waits for the next Read.
    // It is copied before PopMark, because it lies under the mark. With entity nodes on and foo
    // undefined, "a&foo;b" gives the text "a", the reference "foo", then the text "b".
    FreeStr(mpPendingEntityName);
    mpPendingEntityName = StrDup(name);
    mTokens.PopMark();
    if (!mpPendingEntityName) {
        Fail(kXmlErrorOutOfMemory);
        return kRefFailed;
    }
    mnState = kStatePendingReference;
    return kRefPending;
}

// Moves to the next node. False means the end of input or a failure, and mnResult tells which.
// Strings of the previous node must not be used after this call.
bool XmlReader::Read() {
    if (mnResult != kXmlSuccess) {
        mnNodeType = kNodeNone;
        return false;
    }
    const int32_t previous = mnNodeType;
    const bool previousText = previous == kNodeCharacterData && !mbCData;
    // Work left over from the previous node. An ended element loses its declarations only now, so
    // its namespace could be queried until this call; a start tag with content raises the depth
    // for whatever follows.
    if (previous == kNodeElementEnd || (previous == kNodeElementStart && mbEmptyElement)) {
        PopNamespaces();
    } else {
        if (previous == kNodeElementStart) ++mnDepth;
        // The previous Read gave the text before this reference. The name stays in
        // mpPendingEntityName while the node is current and is freed by the Read after it.
        if (mnState == kStatePendingReference) {
            mnState = kStateContent;
            ClearNode();
            SetNode(kNodeEntityReference, mpPendingEntityName, nullptr, 0);
            return true;
        }
        FreeStr(mpPendingEntityName);
        mpPendingEntityName = nullptr;
    }
    if (mbEntityMark) {
        mTokens.PopMark();
        mbEntityMark = false;
    }
    ClearNode();
    mbKeepTokens = false;
    if (mpInputLocation) {
        mnLine = mpInputLocation->mnLine;
        mnColumn = mpInputLocation->mnColumn;
        mnBytePosition = mpInputLocation->mnBytePosition;
        // Text that stopped at "<" has already consumed that character, so the node position goes
        // back by one to point at it. A CDATA node ends right behind its "]]>" and needs no such
        // step.
        if (previousText) {
            --mnColumn;
            --mnBytePosition;
        }
    }
    mTokens.Reset();

    for (;;) {
        switch (mnState) {
        case kStateContent:
            if ((mnOptions & kOptionDocumentNodes) && !mbDocumentStartReported) {
                mbDocumentStartReported = true;
                SetNode(kNodeDocumentStart, kEmpty, nullptr, 0);
                return true;
            }
            // A reference at the very start of a node. If it is unknown and entity nodes are on,
            // it is the node; otherwise its characters begin a text node and the text state
            // carries on.
            if (mnChar == '&') {
                NextChar();
                const RefOutcome outcome = ReadReference(false, true);
                if (outcome == kRefFailed) return false;
                if (outcome == kRefNode) return true;
                mnState = kStateText;
                break;
            }
            if (mnChar == '<') {
                NextChar();
                mnState = kStateMarkup;
                break;
            }
            // A negative character also follows an input failure, so the result is looked at
            // before this is taken as the regular end. The document end node is given once, and
            // the next Read returns false.
            if (mnChar < 0) {
                if (mnResult != kXmlSuccess) return false;
                if ((mnOptions & kOptionDocumentNodes) && !mbDocumentEndReported) {
                    mbDocumentEndReported = true;
                    SetNode(kNodeDocumentEnd, kEmpty, nullptr, 0);
                    return true;
                }
                return false;
            }
            mnState = kStateText;
            if (!mTokens.AppendChar(mnChar)) return Fail(kXmlErrorOutOfMemory);
            NextChar();
            break;

        case kStateText:
            for (;;) {
                if (mnChar == '&') {
                    NextChar();
                    const RefOutcome outcome = ReadReference(false, false);
                    if (outcome == kRefFailed) return false;
                    // Leaves mnState as ReadReference set it, so that the next Read delivers the
                    // waiting reference.
                    if (outcome == kRefPending) return ReportChars(false);
                    continue;
                }
                if (mnChar == '<') {
                    NextChar();
                    // The "<" is consumed, and the state tells the next Read to go on right behind
                    // it. Markup always ends a text node, even if it is not reported: with
                    // comments off, "a<!--x-->b" still gives "a" and "b" separately.
                    mnState = kStateMarkup;
                    return ReportChars(false);
                }
                if (mnChar < 0) {
                    // Characters read before the end still become a node. If the input failed
                    // rather than ended, the node is set but false is returned.
                    mnState = kStateContent;
                    if (!ReportChars(false)) return false;
                    return mnResult == kXmlSuccess;
                }
                if (!mTokens.AppendChar(mnChar)) return Fail(kXmlErrorOutOfMemory);
                NextChar();
            }

        case kStateMarkup: {
            const int step = ParseMarkup();
            if (step == kStepFailed) return false;
            if (step == kStepNode) return true;
            // Parsed and not reported: go on with the next node. The document
            // type's names stay in the token buffer until the next Read.
            mbAnythingRead = true;
            mnAttributeCount = 0;
            // A skipped comment or instruction leaves its text as an open token, which would
            // otherwise run into the next node's text.
            mTokens.DiscardToken();
            if (!mbKeepTokens) mTokens.Reset();
            // The node starts behind the skipped markup, so its position is taken anew.
            if (mpInputLocation) {
                mnLine = mpInputLocation->mnLine;
                mnColumn = mpInputLocation->mnColumn;
                mnBytePosition = mpInputLocation->mnBytePosition;
            }
            break;
        }

        case kStateCData: {
            const int step = ParseCData();
            if (step == kStepFailed) return false;
            if (step == kStepNode) return true;
            break;
        }

        default: mnState = kStateContent; break;
        }
    }
}

// Picks the parser from the characters after "<". Each one that succeeds sets mnState back to
// content, because Read would otherwise treat the following text as markup.
int XmlReader::ParseMarkup() {
    // After "<".
    if (mnChar == '?') {
        NextChar();
        return ParseProcessingInstruction();
    }
    if (mnChar != '!') return ParseTag();
    NextChar();
    if (mnChar == '-') {
        NextChar();
        if (mnChar != '-') return FailStep(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorSyntax);
        NextChar();
        return ParseComment();
    }
    if (mnChar == '[') {
        NextChar();
        // "[" is not a name character, so for "<![CDATA[" the name stops after "CDATA" with the
        // second bracket as the current character.
        if (!ReadName()) {
            if (mnResult == kXmlSuccess) Fail(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorInvalidToken);
            return kStepFailed;
        }
        const char* keyword = mTokens.EndToken();
        if (!keyword) return FailStep(kXmlErrorOutOfMemory);
        if (StdC::Strcmp(keyword, "CDATA") != 0 || mnChar != '[') return FailStep(kXmlErrorInvalidToken);
        NextChar();
        // The keyword is done with, and the section's text begins with an empty token.
        mTokens.Reset();
        mnState = kStateCData;
        return ParseCData();
    }
    return ParseDeclaration(false);
}

// Nothing is expanded in here: "&" and "<" are plain characters, and only "]]>" ends the section.
int XmlReader::ParseCData() {
    for (;;) {
        if (mnChar < 0) return FailStep(kXmlErrorUnclosedToken);
        if (mnChar == ']') {
            NextChar();
            if (mnChar != ']') {
                if (!mTokens.AppendChar(']')) return FailStep(kXmlErrorOutOfMemory);
                continue;
            }
            NextChar();
            // Two brackets are held back because they may belong to "]]>". Each further one proves
            // that an earlier one was text. For "]]]>" one "]" is appended and the section ends;
            // for "]]]x" one is appended here and the two held back follow below.
            while (mnChar == ']') {
                if (!mTokens.AppendChar(']')) return FailStep(kXmlErrorOutOfMemory);
                NextChar();
            }
            if (mnChar == '>') {
                NextChar();
                mnState = kStateContent;
                // An empty section gives no node, but it does count as something read.
                if (mTokens.GetTokenLength() == 0) {
                    mbAnythingRead = true;
                    return kStepSkipped;
                }
                return ReportChars(true) ? kStepNode : kStepFailed;
            }
            if (!mTokens.Append("]]", 2)) return FailStep(kXmlErrorOutOfMemory);
            continue;
        }
        if (!mTokens.AppendChar(mnChar)) return FailStep(kXmlErrorOutOfMemory);
        NextChar();
    }
}

// The text is collected even when comments are not reported, since the end has to be found anyway;
// Read then discards it.
int XmlReader::ParseComment() {
    // After "<!--".
    for (;;) {
        if (mnChar < 0) return FailStep(kXmlErrorUnclosedToken);
        if (mnChar == '-') {
            NextChar();
            // Two hyphens may only be followed by ">", so "<!--a--b-->" is a syntax error. A
            // single one, as in "a-b", is put back into the text below.
            if (mnChar == '-') {
                NextChar();
                if (mnChar == '>') {
                    NextChar();
                    break;
                }
                return FailStep(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorSyntax);
            }
            if (!mTokens.AppendChar('-')) return FailStep(kXmlErrorOutOfMemory);
            continue;
        }
        if (!mTokens.AppendChar(mnChar)) return FailStep(kXmlErrorOutOfMemory);
        NextChar();
    }
    mnState = kStateContent;
    if (!(mnOptions & kOptionComments)) return kStepSkipped;
    const size_t length = mTokens.GetTokenLength();
    const char* text = mTokens.EndToken();
    if (!text) return FailStep(kXmlErrorOutOfMemory);
    SetNode(kNodeComment, kEmpty, text, length);
    return kStepNode;
}

// Starts on the opening quote and stops behind the matching closing one. The other kind of quote
// may occur inside, and references are not expanded. The token stays open for the caller to end.
bool XmlReader::AppendQuoted(uint32_t unclosedCode) {
    const int32_t quote = mnChar;
    NextChar();
    while (mnChar != quote) {
        if (mnChar < 0) return Fail(unclosedCode);
        if (!mTokens.AppendChar(mnChar)) return Fail(kXmlErrorOutOfMemory);
        NextChar();
    }
    NextChar();
    return true;
}

int XmlReader::ParseProcessingInstruction() {
    // After "<?".
    if (!ReadName()) return FailStep(mnChar < 0 ? kXmlErrorIncompletePI : kXmlErrorSyntax);
    const char* target = mTokens.EndToken();
    if (!target) return FailStep(kXmlErrorOutOfMemory);
    // "xml" before anything else was read is the XML declaration.
    const bool declaration = StdC::Strcmp(target, "xml") == 0 && !mbAnythingRead;
    mnState = kStateContent;
    if (declaration) {
        mbStandalone = true;
        mnAttributeCount = 0;
    }
    // The form without data, such as "<?go?>". An instruction gets an empty value with length 0
    // here, while a declaration has a null value.
    if (mnChar == '?') {
        NextChar();
        if (mnChar != '>') return FailStep(mnChar < 0 ? kXmlErrorIncompletePI : kXmlErrorSyntax);
        NextChar();
        const uint32_t option = declaration ? kOptionXmlDeclaration : kOptionProcessingInstructions;
        if (!(mnOptions & option)) return kStepSkipped;
        SetNode(declaration ? kNodeXmlDeclaration : kNodeProcessingInstruction, target, declaration ? nullptr : kEmpty,
                0);
        return kStepNode;
    }
    if (!SkipWhitespace()) return FailStep(mnChar < 0 ? kXmlErrorIncompletePI : kXmlErrorSyntax);

    if (!declaration) {
        for (;;) {
            if (mnChar <= 0) return FailStep(kXmlErrorIncompletePI);
            if (mnChar == '?') {
                NextChar();
                if (mnChar == '>') {
                    NextChar();
                    break;
                }
                if (!mTokens.AppendChar('?')) return FailStep(kXmlErrorOutOfMemory);
                continue;
            }
            if (!mTokens.AppendChar(mnChar)) return FailStep(kXmlErrorOutOfMemory);
            NextChar();
        }
        if (!(mnOptions & kOptionProcessingInstructions)) return kStepSkipped;
        const size_t length = mTokens.GetTokenLength();
        const char* data = mTokens.EndToken();
        if (!data) return FailStep(kXmlErrorOutOfMemory);
        SetNode(kNodeProcessingInstruction, target, data, length);
        return kStepNode;
    }

    // Reads name="value" pairs until "?>". They are stored like attributes, so the attribute
    // getters work on a declaration node too.
    for (;;) {
        SkipWhitespace();
        if (mnChar < 0) return FailStep(kXmlErrorIncompletePI);
        if (mnChar == '?') {
            NextChar();
            if (mnChar != '>') return FailStep(mnChar < 0 ? kXmlErrorIncompletePI : kXmlErrorSyntax);
            NextChar();
            break;
        }
        if (!IsNameStartChar(mnChar)) return FailStep(kXmlErrorInvalidToken);
        if (!ReadName()) return kStepFailed;
        const char* name = mTokens.EndToken();
        if (!name) return FailStep(kXmlErrorOutOfMemory);
        SkipWhitespace();
        if (mnChar != '=') continue;  // a name without a value is ignored
        NextChar();
        SkipWhitespace();
        if (mnChar < 0) return FailStep(kXmlErrorIncompletePI);
        if (mnChar != '"' && mnChar != '\'') return FailStep(kXmlErrorInvalidToken);
        if (!AppendQuoted(kXmlErrorIncompletePI)) return kStepFailed;
        const char* value = mTokens.EndToken();
        if (!value) return FailStep(kXmlErrorOutOfMemory);
        if (!PushAttribute(name) || !PushAttribute(value)) return kStepFailed;
        // Version and encoding are copied into fixed arrays and cut to fit, so they outlast the
        // token buffer. Only the exact value "no" clears mbStandalone.
        if (StdC::Strcmp(name, "version") == 0) StdC::Strlcpy(mVersion, value, sizeof mVersion);
        else if (StdC::Strcmp(name, "encoding") == 0) StdC::Strlcpy(mEncoding, value, sizeof mEncoding);
        else if (StdC::Strcmp(name, "standalone") == 0) mbStandalone = StdC::Strcmp(value, "no") != 0;
    }
    if (!(mnOptions & kOptionXmlDeclaration)) return kStepSkipped;
    SetNode(kNodeXmlDeclaration, target, nullptr, 0);
    return kStepNode;
}

// Splits a declaration into tokens and calls itself for each one between "[" and "]" of a document
// type. In a subset call the tokens go behind those of the outer declaration, whose count is
// restored afterwards.
int XmlReader::ParseDeclaration(bool inSubset) {
    // After "<!" when neither a comment nor a CDATA section starts.
    if (!ReadName()) return FailStep(kXmlErrorSyntax);
    const char* keyword = mTokens.EndToken();
    if (!keyword) return FailStep(kXmlErrorOutOfMemory);
    // The order has to match the node types, which are counted up from kNodeDoctype: "ELEMENT" at
    // index 2 becomes kNodeDoctype + 2. Zero stands for an unknown keyword, so none of these types
    // may be 0.
    static const char* const kKeywords[] = {"DOCTYPE", "ENTITY", "ELEMENT", "ATTLIST", "NOTATION"};
    int32_t type = 0;
    for (int i = 0; i < 5; ++i)
        if (StdC::Strcmp(keyword, kKeywords[i]) == 0) type = kNodeDoctype + i;
    if (type == 0 || (inSubset && type == kNodeDoctype)) return FailStep(kXmlErrorSyntax);
    const size_t firstToken = mnAttributeCount;
    if (!inSubset) mnAttributeCount = 0;
    const size_t tokenBase = inSubset ? firstToken : 0;

    for (;;) {
        SkipWhitespace();
        if (mnResult != kXmlSuccess) return kStepFailed;
        if (mnChar <= 0) return FailStep(kXmlErrorUnclosedToken);
        if (mnChar == '>') {
            NextChar();
            break;
        }
        if (mnChar == '"' || mnChar == '\'') {
            if (!AppendQuoted(kXmlErrorUnclosedToken)) return kStepFailed;
        } else if (mnChar == '[' && type == kNodeDoctype) {
            NextChar();
            for (;;) {
                SkipWhitespace();
                // SkipWhitespace reports no errors, so an input failure is caught here before the
                // negative character is taken for an unclosed token.
                if (mnResult != kXmlSuccess) return kStepFailed;
                if (mnChar < 0) return FailStep(kXmlErrorUnclosedToken);
                if (mnChar == ']') {
                    NextChar();
                    break;
                }
                if (mnChar != '<') return FailStep(kXmlErrorSyntax);
                NextChar();
                if (mnChar != '!') return FailStep(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorSyntax);
                NextChar();
                // The declaration is parsed and dropped; nothing in it is acted on.
                const size_t saved = mnAttributeCount;
                if (ParseDeclaration(true) == kStepFailed) return kStepFailed;
                mnAttributeCount = saved;
            }
            continue;
        } else {
            while (mnChar >= 0 && !IsWhitespace(mnChar) && mnChar != '>') {
                if (!mTokens.AppendChar(mnChar)) return FailStep(kXmlErrorOutOfMemory);
                NextChar();
            }
        }
        const char* token = mTokens.EndToken();
        if (!token || !PushAttribute(token)) return FailStep(kXmlErrorOutOfMemory);
    }
    if (inSubset) return kStepSkipped;

    // For <!DOCTYPE note SYSTEM "n.dtd"> there are 3 tokens: the root name at 0, "SYSTEM" at 1 and
    // the system id at 2. "PUBLIC" needs 4, with the public id at 2 and the system id at 3.
    const size_t tokens = mnAttributeCount - tokenBase;
    mnState = kStateContent;
    if (type == kNodeDoctype) {
        if (tokens == 0) return FailStep(kXmlErrorSyntax);
        mpDoctypeRoot = mpAttributes[0];
        // The three pointers lead into the token buffer, and the Read that skips this node must
        // not clear it while it looks for the next one.
        mbKeepTokens = true;
        mpDoctypeSystemId = mpDoctypePublicId = nullptr;
        if (tokens >= 2 && StdC::Strcmp(mpAttributes[1], "SYSTEM") == 0) {
            if (tokens < 3) return FailStep(kXmlErrorSyntax);
            mpDoctypeSystemId = mpAttributes[2];
        } else if (tokens >= 2 && StdC::Strcmp(mpAttributes[1], "PUBLIC") == 0) {
            if (tokens < 4) return FailStep(kXmlErrorSyntax);
            mpDoctypePublicId = mpAttributes[2];
            mpDoctypeSystemId = mpAttributes[3];
        }
        if (!(mnOptions & kOptionDoctype)) return kStepSkipped;
    } else if (!(mnOptions & kOptionDeclarations)) return kStepSkipped;
    // Name and value are both the keyword; the remaining parts are found in the token array.
    SetNode(type, keyword, keyword, StdC::Strlen(keyword));
    return kStepNode;
}

int XmlReader::ParseTag() {
    bool endTag = false;
    if (mnChar == '/') {
        NextChar();
        // With no element open there is nothing to end.
        if (mnDepth == 0) return FailStep(kXmlErrorInvalidToken);
        endTag = true;
    }
    mnAttributeCount = 0;
    mbEmptyElement = false;
    if (!ReadName()) {
        if (mnResult == kXmlSuccess) Fail(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorInvalidToken);
        return kStepFailed;
    }
    const size_t nameLength = mTokens.GetTokenLength();
    const char* name = mTokens.EndToken();
    if (!name) return FailStep(kXmlErrorOutOfMemory);
    if (mnChar < 0) return FailStep(kXmlErrorUnclosedToken);
    SkipWhitespace();

    if (endTag) {
        if (mnChar != '>') return FailStep(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorSyntax);
        NextChar();
        mnState = kStateContent;
        // The depth drops back to that of the start tag, here and not at the next Read. In
        // "<a><b/></a>" both nodes of a have depth 0 and b has 1. PopNamespaces relies on this to
        // find the declarations of a.
        SetNode(kNodeElementEnd, name, name, nameLength);
        ResolveNamespaces();
        --mnDepth;
        return mnResult == kXmlSuccess ? kStepNode : kStepFailed;
    }

    for (;;) {
        if (mnChar == '>') {
            NextChar();
            break;
        }
        if (mnChar == '/') {
            NextChar();
            if (mnChar != '>') return FailStep(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorSyntax);
            NextChar();
            mbEmptyElement = true;
            break;
        }
        if (mnChar < 0) return FailStep(kXmlErrorUnclosedToken);
        if (!ReadName()) {
            if (mnResult == kXmlSuccess) Fail(kXmlErrorInvalidToken);
            return kStepFailed;
        }
        const char* attributeName = mTokens.EndToken();
        if (!attributeName) return FailStep(kXmlErrorOutOfMemory);
        SkipWhitespace();
        if (mnChar != '=') return FailStep(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorSyntax);
        NextChar();
        SkipWhitespace();
        if (mnChar != '"' && mnChar != '\'') return FailStep(mnChar < 0 ? kXmlErrorUnclosedToken : kXmlErrorSyntax);
        const int32_t quote = mnChar;
        // The quote only closes the value in the input where it was opened. The same character met
        // while another input is on top is part of the value.
        const InputStream* quoteInput = mpInputTop;
        NextChar();
        for (;;) {
            if (mnChar == quote && mpInputTop == quoteInput) break;
            if (mnChar < 0) return FailStep(kXmlErrorUnclosedToken);
            if (mnChar == '&') {
                NextChar();
                if (ReadReference(true, false) == kRefFailed) return kStepFailed;
                continue;
            }
            if (!mTokens.AppendChar(mnChar)) return FailStep(kXmlErrorOutOfMemory);
            NextChar();
        }
        NextChar();
        const char* value = mTokens.EndToken();
        if (!value) return FailStep(kXmlErrorOutOfMemory);
        // Namespace declarations are kept apart and do not show up as attributes. In "xmlns:p" the
        // prefix starts at index 6, behind the colon.
        if (StdC::Strncmp(attributeName, "xmlns", 5) == 0) {
            if (attributeName[5] == 0) {
                if (!DeclareNamespace("", value)) return kStepFailed;
            } else if (attributeName[5] == ':') {
                if (!DeclareNamespace(attributeName + 6, value)) return kStepFailed;
            }
        } else if (!PushAttribute(attributeName) || !PushAttribute(value)) return kStepFailed;
        SkipWhitespace();
    }
    mnState = kStateContent;
    const bool empty = mbEmptyElement;
    SetNode(kNodeElementStart, name, name, nameLength);
    mbEmptyElement = empty;
    // Must wait until all attributes are read, because a declaration may stand anywhere in the tag
    // and applies to the element's own name: in <p:a xmlns:p="u"> the prefix is used before it is
    // declared.
    ResolveNamespaces();
    return mnResult == kXmlSuccess ? kStepNode : kStepFailed;
}

// On a start tag with content, reads past the matching end tag to the node behind it; on other
// nodes it is a plain Read.
bool XmlReader::Skip() {
    if (mnNodeType != kNodeElementStart || mbEmptyElement) return Read();
    const int32_t depth = mnDepth;
    while (Read()) {
        // Everything inside the element is deeper than its start tag, so the first node back at
        // this depth has to be its end tag. Another kind of node here sets an error, which makes
        // the next Read return false.
        if (mnDepth == depth) {
            if (mnNodeType == kNodeElementEnd) return Read();
            SetResult(kXmlErrorGeneric);
        }
    }
    return false;
}

const char* XmlReader::GetLocalName() const {
    if (mnNodeType != kNodeElementStart && mnNodeType != kNodeElementEnd) return nullptr;
    return AfterColon(mpName);
}

bool XmlReader::HasValue() const {
    // Tests two spans of the node type enumeration, so reordering or inserting types changes which
    // nodes have a value.
    return (mnNodeType >= kNodeElementStart && mnNodeType <= kNodeProcessingInstruction) ||
           (mnNodeType >= kNodeDoctype && mnNodeType <= kNodeNotationDeclaration);
}

const char* XmlReader::GetValue() const { return HasValue() ? mpValue : nullptr; }

size_t XmlReader::GetValueLength() const { return HasValue() ? mnValueLength : 0; }

const char* XmlReader::GetAttributeName(int index) const {
    // The count is of strings, not pairs: with 4 entries the valid indexes are 0 and 1, found at
    // positions 0 and 2.
    if (index < 0 || size_t(index) >= mnAttributeCount / 2) return nullptr;
    return mpAttributes[index * 2];
}

const char* XmlReader::GetAttributeLocalName(int index) const {
    const char* name = GetAttributeName(index);
    return name ? AfterColon(name) : nullptr;
}

const char* XmlReader::GetAttributeValue(int index) const {
    if (index < 0 || size_t(index) >= mnAttributeCount / 2) return nullptr;
    return mpAttributes[index * 2 + 1];
}

// Compares the full name as it stands after any alias was applied. If a name occurs twice, the
// first one is returned.
const char* XmlReader::GetAttributeValue(const char* name) const {
    if (!name) return nullptr;
    for (size_t i = 0; i + 1 < mnAttributeCount; i += 2)
        if (StdC::Strcmp(mpAttributes[i], name) == 0) return mpAttributes[i + 1];
    return nullptr;
}

// Namespaces.

namespace {
// Takes a length because the prefix is usually the front part of a longer name. Declaring and
// looking up must use this same function; the unsigned product simply wraps.
uint32_t PrefixHash(const char* prefix, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) h = (h ^ uint8_t(prefix[i])) * 16777619u;
    return h;
}

bool SamePrefix(const char* declared, const char* name, size_t length) {
    // The second test rules out longer prefixes: for the name "a:x" with length 1, a declared "ab"
    // matches on its first character but has "b" where the end should be.
    return StdC::Strncmp(declared, name, length) == 0 && declared[length] == 0;
}
}  // namespace

// The link that points at the visible declaration of the prefix, or the
// bucket's terminating null link.
XmlReader::NSDeclaration** XmlReader::FindBucketLink(const char* prefix, size_t length, uint32_t hash) const {
    // Needs an existing index. The mask only works because the size is a power of two, 16 doubled
    // any number of times: hash 37 with 16 buckets gives 37 & 15 = 5. Returning the link and not
    // the record lets callers insert, replace or remove without searching again.
    NSDeclaration** link = &mpPrefixIndex[hash & (mnPrefixIndexSize - 1)];
    while (*link && !((*link)->mnHash == hash && SamePrefix((*link)->mpPrefix, prefix, length)))
        link = &(*link)->mpBucketNext;
    return link;
}

// A larger index, or the first one, made from the declarations in scope
// (newest first, so each prefix's visible one goes in). False without memory:
// the old index, or walking, goes on serving.
bool XmlReader::GrowPrefixIndex() {
    const uint32_t size = mnPrefixIndexSize ? mnPrefixIndexSize * 2 : 16;
    NSDeclaration** index = static_cast<NSDeclaration**>(Alloc(size * sizeof(NSDeclaration*), kPrefixIndexName));
    // Sets no error, so parsing goes on.
    if (!index) return false;
    for (uint32_t i = 0; i < size; ++i) index[i] = nullptr;
    Free(mpPrefixIndex, mnPrefixIndexSize * sizeof(NSDeclaration*));
    mpPrefixIndex = index;
    mnPrefixIndexSize = size;
    mnVisiblePrefixes = 0;
    for (NSDeclaration* d = mpDeclarations; d; d = d->mpNext) {
        if (!*d->mpPrefix) continue;
        NSDeclaration** link = FindBucketLink(d->mpPrefix, StdC::Strlen(d->mpPrefix), d->mnHash);
        if (*link) continue;  // a newer one of this prefix is in
        d->mpBucketNext = nullptr;
        *link = d;
        ++mnVisiblePrefixes;
    }
    return true;
}

// Adds a declaration for the element being read, at the current depth, with its own copies of both
// strings. An empty prefix stands for the default namespace, which is kept outside the index.
bool XmlReader::DeclareNamespace(const char* prefix, const char* uri) {
    NSDeclaration* declaration = static_cast<NSDeclaration*>(Alloc(sizeof(NSDeclaration), kDeclarationName));
    char* prefixCopy = StrDup(prefix);
    char* uriCopy = StrDup(uri);
    if (!declaration || !prefixCopy || !uriCopy) {
        Free(declaration, sizeof(NSDeclaration));
        FreeStr(prefixCopy);
        FreeStr(uriCopy);
        return Fail(kXmlErrorOutOfMemory);
    }
    // The alias is chosen once, at this point, so one added later does not affect declarations
    // already in scope. The pointer is borrowed from the alias record.
    const char* alias = nullptr;
    for (const NSAlias* a = mpAliases; a; a = a->mpNext) {
        if (StdC::Strcmp(a->mpURI, uri) == 0) {
            alias = a->mpAlias;
            break;
        }
    }
    const size_t length = StdC::Strlen(prefix);
    *declaration = NSDeclaration{prefixCopy,     uriCopy, alias,   mnDepth,
                                 mpDeclarations, nullptr, nullptr, PrefixHash(prefix, length)};
    // Looked up before the new record enters the list or the index; afterwards the search would
    // find the record itself.
    declaration->mpShadowed = const_cast<NSDeclaration*>(FindDeclaration(prefix, length, *prefix != 0));
    if (!*prefix) {
        mpDefaultDeclaration = declaration;
    } else if (mpPrefixIndex) {
        NSDeclaration** link = FindBucketLink(prefix, length, declaration->mnHash);
        if (*link) {
            // The new record takes the place of the hidden one in the chain, so a bucket holds one
            // entry for each visible prefix. PopDeclaration undoes this through mpShadowed.
            declaration->mpBucketNext = (*link)->mpBucketNext;
        } else {
            ++mnVisiblePrefixes;
        }
        *link = declaration;
    }
    mpDeclarations = declaration;
    // Growing is best effort: a full index still answers, with longer chains.
    if (*prefix && (!mpPrefixIndex || mnVisiblePrefixes > mnPrefixIndexSize)) GrowPrefixIndex();
    return true;
}

const XmlReader::NSDeclaration* XmlReader::FindDeclaration(const char* name, size_t prefixLength,
                                                           bool hasPrefix) const {
    if (!hasPrefix) return mpDefaultDeclaration;
    if (mpPrefixIndex) return *FindBucketLink(name, prefixLength, PrefixHash(name, prefixLength));
    // Without an index the list is walked; newest first means that an inner declaration wins over
    // an outer one.
    for (const NSDeclaration* d = mpDeclarations; d; d = d->mpNext)
        if (SamePrefix(d->mpPrefix, name, prefixLength)) return d;
    return nullptr;
}

// Puts the alias in place of the prefix: with alias "s", "soap:Body" becomes "s:Body". Without one
// the same pointer comes back. On lack of memory the old name is returned and the error is left in
// mnResult, which ParseTag checks.
const char* XmlReader::RewriteName(const char* name, const NSDeclaration* declaration) {
    if (!declaration || !declaration->mpAlias || !*declaration->mpAlias) return name;
    const char* local = AfterColon(name);
    if (!mTokens.Append(declaration->mpAlias, StdC::Strlen(declaration->mpAlias)) || !mTokens.Append(":", 1) ||
        !mTokens.Append(local, StdC::Strlen(local))) {
        Fail(kXmlErrorOutOfMemory);
        return name;
    }
    const char* rewritten = mTokens.EndToken();
    if (!rewritten) {
        Fail(kXmlErrorOutOfMemory);
        return name;
    }
    return rewritten;
}

void XmlReader::ResolveNamespaces() {
    const char* colon = StdC::Strchr(mpName, ':');
    // Set even when there are no aliases, since GetNamespaceURI depends on it. Only mpName is
    // rewritten below; mpValue keeps the element name as it was written.
    mpElementDeclaration = FindDeclaration(mpName, colon ? size_t(colon - mpName) : 0, colon != nullptr);
    if (!mpAliases) return;
    mpName = RewriteName(mpName, mpElementDeclaration);
    for (size_t i = 0; i + 1 < mnAttributeCount; i += 2) {
        const char* name = mpAttributes[i];
        const char* c = StdC::Strchr(name, ':');
        mpAttributes[i] = RewriteName(name, FindDeclaration(name, c ? size_t(c - name) : 0, c != nullptr));
    }
}

// Relies on mnDepth being that of the element that ended. Its declarations carry the same depth,
// and those of the elements around it a smaller one, so the loop stops at the first that must
// stay.
void XmlReader::PopNamespaces() {
    while (mpDeclarations && mpDeclarations->mnDepth >= mnDepth) PopDeclaration();
}

const char* XmlReader::GetNamespaceURI() const {
    if (mnNodeType != kNodeElementStart && mnNodeType != kNodeElementEnd) return nullptr;
    // Null means that no declaration applies, whereas xmlns="" gives an empty string.
    return mpElementDeclaration ? mpElementDeclaration->mpURI : nullptr;
}

// Resolves against the declarations in scope at the current node, not those where the name came
// from.
const char* XmlReader::GetNamespaceURI(const char* qualifiedName) const {
    if (!qualifiedName) return nullptr;
    const char* colon = StdC::Strchr(qualifiedName, ':');
    const NSDeclaration* d =
            FindDeclaration(qualifiedName, colon ? size_t(colon - qualifiedName) : 0, colon != nullptr);
    return d ? d->mpURI : nullptr;
}

// Without copy the record keeps the caller's pointers, which must then stay valid until Reset or
// destruction. New records go in front, so the latest alias for a URI is the one DeclareNamespace
// finds.
bool XmlReader::AddNamespaceAlias(const char* alias, const char* uri, bool copy) {
    if (!alias || !uri) return false;
    NSAlias* record = static_cast<NSAlias*>(Alloc(sizeof(NSAlias), kAliasName));
    if (!record) return Fail(kXmlErrorOutOfMemory);
    const char* aliasText = alias;
    const char* uriText = uri;
    if (copy) {
        char* a = StrDup(alias);
        char* u = StrDup(uri);
        if (!a || !u) {
            FreeStr(a);
            FreeStr(u);
            Free(record, sizeof(NSAlias));
            return Fail(kXmlErrorOutOfMemory);
        }
        aliasText = a;
        uriText = u;
    }
    *record = NSAlias{copy, uriText, aliasText, mpAliases};
    mpAliases = record;
    return true;
}

const char* XmlReader::GetNamespaceAliasURI(const char* alias) const {
    for (const NSAlias* a = mpAliases; a; a = a->mpNext)
        if (StdC::Strcmp(a->mpAlias, alias) == 0) return a->mpURI;
    return nullptr;
}

// Counts what the current element itself declares. The list never has a deeper record behind a
// shallower one, so the walk can stop at the first other depth. On text inside the element the
// depth is already one higher and the count is 0.
int XmlReader::GetNamespaceDeclarationCount() const {
    int count = 0;
    for (const NSDeclaration* d = mpDeclarations; d && d->mnDepth == mnDepth; d = d->mpNext) ++count;
    return count;
}

// Index 0 is the declaration written last: for <a xmlns:p="1" xmlns:q="2"> it is q, and p is 1. If
// the index is out of range, *uri is left unchanged.
const char* XmlReader::GetNamespaceDeclaration(int index, const char** uri) const {
    if (index < 0) return nullptr;
    int i = 0;
    for (const NSDeclaration* d = mpDeclarations; d && d->mnDepth == mnDepth; d = d->mpNext, ++i) {
        if (i == index) {
            if (uri) *uri = d->mpURI;
            return d->mpPrefix;
        }
    }
    return nullptr;
}
}  // namespace Quarn::XML
