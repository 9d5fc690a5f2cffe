/*
 * Holds an XML document as a tree of nodes and builds that tree from a pull reader. ReadDom takes
 * one event after another, and AddNode turns it into a node under the current parent, going down
 * at an element's start and back up at its end. A node owns its children and an element its
 * attribute list, with memory from the allocators that callers pass in. The tree is read back by
 * visiting: Accept calls the handler for a node and then goes on to its children. Running out of
 * memory shows as a false or null result, or as a flag where a constructor has no result to give.
 */
#include <quarn/xml/XmlDom.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/xml/XmlContentHandler.h>
#include <quarn/xml/XmlReader.h>

#include <cstring>

namespace Quarn::XML {
namespace {

// Null text counts as empty whatever length comes with it, so callers need no null test. The
// kWholeText marker asks for the length up to the NUL.
size_t TextLength(const char* text, size_t length) {
    if (!text) return 0;
    return length == DomString::kWholeText ? std::strlen(text) : length;
}

// Folds A to Z only, whatever the locale; other bytes have to match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Null matches nothing, not even an empty string. The lengths are compared first, so text with a
// NUL inside cannot match a C string that ends there.
bool EqualsNoCase(const DomString& a, const char* b) {
    if (!b) return false;
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(a.c_str()[i]) != Lower(b[i])) return false;
    return true;
}

// GetValue returns a reference, so node types without a value need an object that outlives the
// call.
const DomString kEmptyString;

}  // namespace

// DomString

DomString::DomString(Allocator::ICoreAllocator* allocator, uint32_t flags)
    : mpData(mInline), mpAllocator(allocator), mnFlags(flags) {}

// The result of Assign is lost here, so a failed allocation shows only in mbFailed.
DomString::DomString(const char* text, size_t length, Allocator::ICoreAllocator* allocator, uint32_t flags)
    : DomString(allocator, flags) {
    Assign(text, length);
}

DomString::DomString(const DomString& other) : DomString(other.mpAllocator, other.mnFlags) {
    Assign(other.c_str(), other.size());
}

// Only the text is taken over; the string keeps its own allocator and flags, whereas the copy
// constructor takes those of the source.
DomString& DomString::operator=(const DomString& other) {
    if (this != &other) Assign(other.c_str(), other.size());
    return *this;
}

DomString::~DomString() { Release(); }

// Leaves mnSize and the text as they are, so a caller that goes on using the string has to set
// them. The size given to Free counts the byte for the NUL, as Grow did.
void DomString::Release() {
    if (mpData != mInline) mpAllocator->Free(mpData, mnCapacity + 1);
    mpData = mInline;
    mnCapacity = kInlineCapacity;
}

// A block for at least capacity bytes (and the NUL), or null; the old one stays until
// the caller has copied what it needs, since the new text may lie inside it.
char* DomString::Grow(size_t capacity, size_t& grown) {
    // At least doubles, so that a run of appends does not allocate each time: from a capacity of
    // 20, a request for 25 gives 40 and one for 100 gives 100. The extra byte in the allocation is
    // for the NUL and is not part of grown.
    grown = capacity > 2 * mnCapacity ? capacity : 2 * mnCapacity;
    char* block = mpAllocator ? static_cast<char*>(mpAllocator->Alloc(grown + 1, nullptr, mnFlags)) : nullptr;
    if (!block) mbFailed = true;
    return block;
}

// The block must already be filled, and capacity must leave out the NUL byte, which Release adds
// back when it frees.
void DomString::Adopt(char* block, size_t capacity) {
    Release();
    mpData = block;
    mnCapacity = capacity;
}

// On failure the old text stays and mbFailed is set; a success clears an earlier failure.
bool DomString::Assign(const char* text, size_t length) {
    length = TextLength(text, length);
    if (length > mnCapacity) {
        size_t grown;
        char* block = Grow(length, grown);
        if (!block) return false;
        std::memcpy(block, text, length);
        Adopt(block, grown);
    } else if (length) {
        // The source may be part of this string, as in s.Assign(s.c_str() + 2), so the ranges can
        // overlap and memcpy would not do.
        std::memmove(mpData, text, length);
    }
    mnSize = length;
    mpData[length] = 0;
    mbFailed = false;
    return true;
}

// Unlike Assign, a success here does not clear mbFailed. After a failed append the text lacks a
// piece, and the flag keeps telling so until Assign or Clear, which lets a run of appends be
// checked once at the end.
bool DomString::Append(const char* text, size_t length) {
    length = TextLength(text, length);
    if (length == 0) return true;
    if (mnSize + length > mnCapacity) {
        size_t grown;
        char* block = Grow(mnSize + length, grown);
        if (!block) return false;
        std::memcpy(block, mpData, mnSize);
        std::memcpy(block + mnSize, text, length);
        Adopt(block, grown);
    } else {
        std::memmove(mpData + mnSize, text, length);
    }
    mnSize += length;
    mpData[mnSize] = 0;
    return true;
}

// Keeps the block, so a string that is filled again and again need not allocate each time.
void DomString::Clear() {
    mnSize = 0;
    mpData[0] = 0;
    mbFailed = false;
}

// Heap text is copied to the new allocator's block first, and Release must run before mpAllocator
// changes, since it frees through it. On failure the text, allocator and flags stay as they were
// and mbFailed is set. Inline text needs no move, and only then can the allocator become null.
void DomString::SetAllocator(Allocator::ICoreAllocator* allocator, uint32_t flags) {
    if (mpData != mInline) {
        char* block = allocator ? static_cast<char*>(allocator->Alloc(mnSize + 1, nullptr, flags)) : nullptr;
        if (!block) {
            mbFailed = true;
            return;
        }
        std::memcpy(block, mpData, mnSize + 1);
        Release();
        mpData = block;
        mnCapacity = mnSize;
    }
    mpAllocator = allocator;
    mnFlags = flags;
}

// Lists

void* DomListAlloc(Allocator::ICoreAllocator* allocator, size_t size) {
    return allocator ? allocator->Alloc(size, nullptr, 0) : nullptr;
}

void DomListFree(Allocator::ICoreAllocator* allocator, void* block) {
    // With the null test first, a list that has no block can be freed without an allocator.
    if (block) allocator->Free(block, 0);
}

// DomAttribute

DomAttribute::DomAttribute(Allocator::ICoreAllocator* allocator) : mName(allocator), mValue(allocator) {}

DomAttribute::DomAttribute(const char* name, const char* value, Allocator::ICoreAllocator* allocator)
    : mName(name, DomString::kWholeText, allocator), mValue(value, DomString::kWholeText, allocator) {}

// The value is built with the name's allocator and flags, so both halves of the copy share them
// even where the source's differ.
DomAttribute::DomAttribute(const DomAttribute& other)
    : mName(other.mName.c_str(), other.mName.size(), other.mName.GetAllocator(), other.mName.GetFlags()),
      mValue(other.mValue.c_str(), other.mValue.size(), other.mName.GetAllocator(), other.mName.GetFlags()) {}

DomAttribute& DomAttribute::operator=(const DomAttribute& other) {
    mName = other.mName;
    mValue = other.mValue;
    return *this;
}

void DomAttribute::SetAllocator(Allocator::ICoreAllocator* allocator) {
    mName.SetAllocator(allocator);
    mValue.SetAllocator(allocator);
}

// DomNode

DomNode::DomNode(int32_t type, const char* name, ptrdiff_t nameLength, DomNode* parent,
                 Allocator::ICoreAllocator* allocator)
    : mnType(type),
      mName(name, nameLength < 0 ? DomString::kWholeText : size_t(nameLength), allocator),
      mpParent(parent),
      mChildren(allocator) {}

// The copy is a tree of its own without a parent, which whoever links it has to set. If a child
// cannot be cloned, those made so far stay and the node is marked incomplete.
DomNode::DomNode(const DomNode& other)
    : mnType(other.mnType), mName(other.mName), mpParent(nullptr), mChildren(other.GetAllocator()) {
    if (!AppendClonesOf(other)) mbIncomplete = true;
}

DomNode& DomNode::operator=(const DomNode& other) {
    if (this == &other) return *this;
    mnType = other.mnType;
    mName = other.mName;
    if (!AppendClonesOf(other)) mbIncomplete = true;
    return *this;
}

// Names the base version outright: an element's own part, attributes included, is already
// destroyed when this runs.
DomNode::~DomNode() { DomNode::DeleteChildren(); }

// As a destroying delete it gets the node still alive and has to run the destructor itself. The
// allocator is read first because it goes with the node.
void DomNode::operator delete(DomNode* node, std::destroying_delete_t) {
    Allocator::ICoreAllocator* allocator = node->GetAllocator();
    node->~DomNode();
    FreeNode(allocator, node);
}

void* DomNode::AllocateNode(Allocator::ICoreAllocator* allocator, size_t size, const char* name) {
    return allocator ? allocator->Alloc(size, name, 0) : nullptr;
}

void DomNode::FreeNode(Allocator::ICoreAllocator* allocator, void* block) { allocator->Free(block, 0); }

// The null test is needed: the language leaves open whether operator delete is called for a null
// pointer, and the one above reads the node at once.
void DomNode::DestroyNode(DomNode* node) {
    if (node) delete node;
}

// Clones in order and stops at the first failure, keeping what was added. The caller decides what
// false means: the copy constructor marks the node, CopyChildren passes it on.
bool DomNode::AppendClonesOf(const DomNode& source) {
    for (DomNode* child : source.mChildren) {
        DomNode* copy = child->Clone();
        if (!copy) return false;
        copy->mpParent = this;
        if (!mChildren.push_back(copy)) {
            // The list did not take the copy, so DeleteChildren would not find it later.
            DestroyNode(copy);
            return false;
        }
    }
    return true;
}

// The list holds bare pointers, so clearing it alone would leave the nodes allocated.
void DomNode::DeleteChildren() {
    for (DomNode* child : mChildren) DestroyNode(child);
    mChildren.clear();
}

// These types keep their text in mName, so their value is their name. For a processing instruction
// that is the target; its data is held apart in mData.
const DomString& DomNode::GetValue() const {
    switch (mnType) {
    case XmlReader::kNodeComment:
    case XmlReader::kNodeCharacterData:
    case XmlReader::kNodeProcessingInstruction:
    case XmlReader::kNodeXmlDeclaration:
    case XmlReader::kNodeElementDeclaration:
    case XmlReader::kNodeAttlistDeclaration: return mName;
    default: return kEmptyString;
    }
}

void DomNode::GetInnerText(DomString& out) const {
    out.Clear();
    InnerTextGenerator generator(&out);
    // Visiting does not change the tree.
    const_cast<DomNode*>(this)->Accept(&generator);
}

DomNode* DomNode::GetRoot() {
    DomNode* node = this;
    while (node->mpParent) node = node->mpParent;
    return node;
}

// Walks from the front, so the cost grows with the index. An index past the last child gives the
// end.
DomNode::ChildIterator DomNode::ChildAt(int index) const {
    ChildIterator it = mChildren.begin();
    for (int n = 0; n < index && it != mChildren.end(); ++n) ++it;
    return it;
}

DomNode::ChildIterator DomNode::FindChild(const char* name) const {
    for (ChildIterator it = mChildren.begin(); it != mChildren.end(); ++it)
        if (EqualsNoCase((*it)->GetName(), name)) return it;
    return mChildren.end();
}

// Refuses itself as the source, because AppendClonesOf would be walking the same list it adds to.
bool DomNode::CopyChildren(const DomNode& source) {
    if (&source == this) return false;
    return AppendClonesOf(source);
}

// Does not go down into the children, which keep their own allocators. ReadDom calls it before
// adding nodes, since a new node is allocated from its parent's allocator.
void DomNode::SetAllocator(Allocator::ICoreAllocator* allocator) {
    mName.SetAllocator(allocator);
    mChildren.SetAllocator(allocator);
}

// The visit shared by documents and elements. A false from start skips the children, and a false
// from one child skips the siblings after it. In both cases end is still called, so starts and
// ends pair up, and its answer alone is returned: to stop the levels above as well, a handler has
// to return false from end too.
template <typename Start, typename End>
bool DomNode::AcceptWithChildren(IDomContentHandler* handler, Start start, End end) {
    if (!handler) return false;
    if (start()) {
        for (DomNode* child : mChildren)
            if (!child->Accept(handler)) break;
    }
    return end();
}

// Concrete nodes

DomDocument::DomDocument(Allocator::ICoreAllocator* allocator, int32_t type)
    : DomNode(type, "", 0, nullptr, allocator) {}

DomDocument::DomDocument(const char* name, ptrdiff_t nameLength, DomNode* parent, Allocator::ICoreAllocator* allocator,
                         int32_t type)
    : DomNode(type, name, nameLength, parent, allocator) {}

bool DomDocument::Accept(IDomContentHandler* handler) {
    return AcceptWithChildren(
            handler, [&] { return handler->StartDocument(this); }, [&] { return handler->EndDocument(this); });
}

DomElement::DomElement(const char* name, ptrdiff_t nameLength, DomNode* parent, Allocator::ICoreAllocator* allocator)
    : DomNode(XmlReader::kNodeElementStart, name, nameLength, parent, allocator) {}

// An element without attributes is copied without making a list. If memory runs out, the copy
// keeps the attributes it has so far and mbAttributesFailed is set.
DomElement::DomElement(const DomElement& other) : DomNode(other) {
    if (!other.mpAttributes) return;
    DomAttributeList* list = GetAttributeList();
    if (!list) {
        mbAttributesFailed = true;
        return;
    }
    for (const DomAttribute& attribute : *other.mpAttributes) {
        // push_back can succeed while the entry's own copy of the text fails, so the new entry is
        // checked too.
        if (!list->push_back(attribute) || list->back().Failed()) {
            mbAttributesFailed = true;
            return;
        }
    }
}

DomElement::~DomElement() { DestroyAttributes(); }

// The list was built in place in an allocated block, so its destructor is called by hand. The
// allocator is kept in the list and must be read before that. Null afterwards lets
// GetAttributeList make a new list.
void DomElement::DestroyAttributes() {
    if (!mpAttributes) return;
    Allocator::ICoreAllocator* allocator = mpAttributes->GetAllocator();
    mpAttributes->~DomAttributeList();
    allocator->Free(mpAttributes, sizeof(DomAttributeList));
    mpAttributes = nullptr;
}

// An element loses its attributes here as well as its children, so pointers got from GetAttribute
// end with it.
void DomElement::DeleteChildren() {
    DomNode::DeleteChildren();
    DestroyAttributes();
}

bool DomElement::Accept(IDomContentHandler* handler) {
    return AcceptWithChildren(
            handler, [&] { return handler->StartElement(this); }, [&] { return handler->EndElement(this); });
}

// Made on first demand, so even a look-up in an element without attributes allocates a list. The
// result is null without an allocator or when the allocation fails, and callers have to check it.
DomAttributeList* DomElement::GetAttributeList() {
    if (!mpAttributes) {
        Allocator::ICoreAllocator* allocator = GetAllocator();
        void* block =
                allocator ? allocator->Alloc(sizeof(DomAttributeList), DomAttributeList::kAllocationName, 0) : nullptr;
        if (block) mpAttributes = new (block) DomAttributeList(allocator);
    }
    return mpAttributes;
}

// A negative index gives the end, and so does one past the last: with three attributes, index 3
// takes three steps and stops there.
DomElement::AttributeIterator DomElement::AttributeAt(int index) {
    DomAttributeList* list = GetAttributeList();
    if (!list || index < 0) return AttributesEnd();
    AttributeIterator it = list->begin();
    for (int n = 0; n < index && it != list->end(); ++n) ++it;
    return it;
}

DomElement::AttributeIterator DomElement::FindAttribute(const char* name) {
    DomAttributeList* list = GetAttributeList();
    if (!list) return AttributesEnd();
    for (AttributeIterator it = list->begin(); it != list->end(); ++it)
        if (EqualsNoCase(it->GetName(), name)) return it;
    return AttributesEnd();
}

// The pointer leads into the list itself, so a change made through it changes the element.
DomAttribute* DomElement::GetAttribute(int index) {
    AttributeIterator it = AttributeAt(index);
    return it == AttributesEnd() ? nullptr : &*it;
}

DomAttribute* DomElement::GetAttribute(const char* name) {
    AttributeIterator it = FindAttribute(name);
    return it == AttributesEnd() ? nullptr : &*it;
}

// Null means that there is no such attribute; one with an empty value gives an empty string.
const char* DomElement::GetAttributeValue(int index) {
    DomAttribute* attribute = GetAttribute(index);
    return attribute ? attribute->GetValue().c_str() : nullptr;
}

const char* DomElement::GetAttributeValue(const char* name) {
    DomAttribute* attribute = GetAttribute(name);
    return attribute ? attribute->GetValue().c_str() : nullptr;
}

DomComment::DomComment(const char* text, ptrdiff_t length, DomNode* parent, Allocator::ICoreAllocator* allocator)
    : DomNode(XmlReader::kNodeComment, text, length, parent, allocator) {}

// A leaf gets a single call with no matching end, and its answer decides whether the parent goes
// on to the next child. A null handler gives false.
bool DomComment::Accept(IDomContentHandler* handler) { return handler && handler->Comment(this); }

DomCharacterData::DomCharacterData(const char* text, ptrdiff_t length, DomNode* parent,
                                   Allocator::ICoreAllocator* allocator, bool firstFlag)
    : DomNode(XmlReader::kNodeCharacterData, text, length, parent, allocator), mbFirstFlag(firstFlag) {}

bool DomCharacterData::Accept(IDomContentHandler* handler) { return handler && handler->CharacterData(this); }

DomProcessingInstruction::DomProcessingInstruction(const char* target, ptrdiff_t targetLength, const char* data,
                                                   DomNode* parent, Allocator::ICoreAllocator* allocator)
    : DomNode(XmlReader::kNodeProcessingInstruction, target, targetLength, parent, allocator),
      mData(data, DomString::kWholeText, allocator) {}

bool DomProcessingInstruction::Accept(IDomContentHandler* handler) {
    return handler && handler->ProcessingInstruction(this);
}

// A null text is stored as empty, through TextLength.
DomPrologue::DomPrologue(const char* version, const char* encoding, const char* standalone, DomNode* parent,
                         Allocator::ICoreAllocator* allocator)
    : DomNode(XmlReader::kNodeXmlDeclaration, "xml", 3, parent, allocator),
      mVersion(version, DomString::kWholeText, allocator),
      mEncoding(encoding, DomString::kWholeText, allocator),
      mStandalone(standalone, DomString::kWholeText, allocator) {}

bool DomPrologue::Accept(IDomContentHandler* handler) { return handler && handler->Prologue(this); }

DomEntityRef::DomEntityRef(const char* name, ptrdiff_t nameLength, DomNode* parent,
                           Allocator::ICoreAllocator* allocator)
    : DomNode(XmlReader::kNodeEntityReference, name, nameLength, parent, allocator) {}

bool DomEntityRef::Accept(IDomContentHandler* handler) { return handler && handler->EntityRef(this); }

// One class stands for several kinds of declaration; the type tells them apart and decides whether
// GetValue gives the name.
DomDeclaration::DomDeclaration(const char* name, ptrdiff_t nameLength, DomNode* parent,
                               Allocator::ICoreAllocator* allocator, int32_t type)
    : DomNode(type, name, nameLength, parent, allocator) {}

bool DomDeclaration::Accept(IDomContentHandler* handler) { return handler && handler->Declaration(this); }

// Builder

namespace {

// Appends a new node to parent's children; false (the node destroyed) when the node or
// its list entry could not be allocated.
template <typename T, typename... Args>
bool AppendNew(DomNode* parent, T** made, Args&&... args) {
    // The block comes from the parent's allocator, but the constructor gets its parent and
    // allocator through args, so callers name the parent twice.
    T* node = DomNode::New<T>(parent->GetAllocator(), std::forward<Args>(args)...);
    if (!node) return false;
    if (!parent->GetChildren().push_back(node)) {
        DomNode::DestroyNode(node);
        return false;
    }
    if (made) *made = node;
    return true;
}

// current is the element still open and is moved here for the next call. For <a><b/></a>, a is
// added and becomes current, b is added under it without becoming current, and the end of a brings
// current back to the root. On false, nodes already in the tree stay there.
bool AddNode(XmlReader& reader, DomNode& root, DomNode*& current) {
    Allocator::ICoreAllocator* allocator = root.GetAllocator();
    const ptrdiff_t valueLength = ptrdiff_t(reader.GetValueLength());
    switch (reader.GetNodeType()) {
    case XmlReader::kNodeElementStart: {
        DomElement* element = nullptr;
        if (!AppendNew(current, &element, reader.GetValue(), valueLength, current, allocator)) return false;
        if (reader.GetAttributeCount() > 0) {
            DomAttributeList* list = element->GetAttributeList();
            if (!list) return false;
            for (int i = 0; i < reader.GetAttributeCount(); ++i) {
                DomAttribute attribute(reader.GetAttributeName(i), reader.GetAttributeValue(i), allocator);
                if (attribute.Failed() || !list->push_back(attribute) || list->back().Failed()) return false;
            }
        }
        // Stepping into an empty element such as <b/> would put what follows it under b.
        if (!reader.IsEmptyElement()) current = element;
        return true;
    }
    // Falls back on the root when there is no parent, so current does not become null.
    case XmlReader::kNodeElementEnd: current = current->GetParent() ? current->GetParent() : &root; return true;
    case XmlReader::kNodeComment:
        return AppendNew<DomComment>(current, nullptr, reader.GetValue(), valueLength, current, allocator);
    case XmlReader::kNodeCharacterData:
        return AppendNew<DomCharacterData>(current, nullptr, reader.GetValue(), valueLength, current, allocator, false);
    case XmlReader::kNodeProcessingInstruction:
        // valueLength belongs to the value, so the name is read up to its NUL.
        return AppendNew<DomProcessingInstruction>(current, nullptr, reader.GetName(), DomNode::kWholeName,
                                                   reader.GetValue(), current, allocator);
    case XmlReader::kNodeXmlDeclaration:
        // The declared texts are not kept.
        return AppendNew<DomPrologue>(current, nullptr, "1.0", "UTF-8", "yes", current, allocator);
    case XmlReader::kNodeEntityReference:
        return AppendNew<DomEntityRef>(current, nullptr, reader.GetName(), DomNode::kWholeName, current, allocator);
    case XmlReader::kNodeDoctype:
    case XmlReader::kNodeEntityDeclaration:
    case XmlReader::kNodeElementDeclaration:
    case XmlReader::kNodeAttlistDeclaration:
    case XmlReader::kNodeNotationDeclaration:
        return AppendNew<DomDeclaration>(current, nullptr, reader.GetName(), DomNode::kWholeName, current, allocator,
                                         reader.GetNodeType());
    default: return true;
    }
}

}  // namespace

// A root without an allocator takes the reader's, as no node can be made without one. Read gives
// false both at the end and on an error, so the reader's result tells them apart. False can thus
// mean a failed allocation or a reader error, and the nodes built until then stay under the root.
bool ReadDom(XmlReader& reader, DomNode& root) {
    if (!root.GetAllocator()) root.SetAllocator(reader.GetAllocator());
    DomNode* current = &root;
    while (reader.Read())
        if (!AddNode(reader, root, current)) return false;
    return reader.GetResult() == kXmlSuccess;
}

}  // namespace Quarn::XML
