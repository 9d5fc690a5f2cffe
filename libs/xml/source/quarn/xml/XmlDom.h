// In-memory tree of an XML document: nodes of eight classes, elements with attribute
// lists, deep copies and a visitor walk. All memory of a tree comes from one allocator;
// nothing throws: failed allocations show as null, false or missing entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::XML {
class XmlReader;
class IDomContentHandler;

// A NUL-terminated UTF-8 byte string that keeps up to 23 bytes in place and larger texts
// in a block from its allocator. A string without an allocator holds inline texts only.
class DomString {
public:
    static constexpr size_t kInlineCapacity = 23;
    static constexpr size_t kWholeText = size_t(-1);

    explicit DomString(Allocator::ICoreAllocator* allocator = nullptr, uint32_t flags = 0);
    // length kWholeText: up to the NUL.
    DomString(const char* text, size_t length, Allocator::ICoreAllocator* allocator, uint32_t flags = 0);
    // The copy takes the allocator of the string it is made from.
    DomString(const DomString& other);
    // Copies the text; this string keeps its allocator.
    DomString& operator=(const DomString& other);
    ~DomString();

    // False when the block could not be allocated; the string is then left as it was.
    bool Assign(const char* text, size_t length = kWholeText);
    bool Append(const char* text, size_t length = kWholeText);
    bool Append(const DomString& other) { return Append(other.c_str(), other.size()); }
    void Clear();

    const char* c_str() const { return mpData; }
    size_t size() const { return mnSize; }
    bool empty() const { return mnSize == 0; }
    // True after a construction, assignment or append that ran out of memory.
    bool Failed() const { return mbFailed; }

    Allocator::ICoreAllocator* GetAllocator() const { return mpAllocator; }
    uint32_t GetFlags() const { return mnFlags; }
    // Moves the text (if it lives in a block) to the new allocator.
    void SetAllocator(Allocator::ICoreAllocator* allocator, uint32_t flags = 0);

private:
    char* Grow(size_t capacity, size_t& grown);
    void Adopt(char* block, size_t capacity);
    void Release();

    char* mpData;
    size_t mnSize = 0;
    size_t mnCapacity = kInlineCapacity;
    Allocator::ICoreAllocator* mpAllocator;
    uint32_t mnFlags;
    bool mbFailed = false;
    char mInline[kInlineCapacity + 1] = {};
};

// Blocks of list entries (no allocation name).
void* DomListAlloc(Allocator::ICoreAllocator* allocator, size_t size);
void DomListFree(Allocator::ICoreAllocator* allocator, void* block);

// A doubly linked list whose entries ({next, previous, value}) come from its allocator.
template <typename T>
class DomList {
public:
    struct Entry {
        Entry* mpNext;
        Entry* mpPrev;
        T mValue;
    };

    class iterator {
    public:
        iterator() = default;
        explicit iterator(Entry* entry) : mpEntry(entry) {}
        T& operator*() const { return mpEntry->mValue; }
        T* operator->() const { return &mpEntry->mValue; }
        iterator& operator++() {
            mpEntry = mpEntry->mpNext;
            return *this;
        }
        bool operator==(const iterator& other) const { return mpEntry == other.mpEntry; }
        bool operator!=(const iterator& other) const { return mpEntry != other.mpEntry; }

    private:
        Entry* mpEntry = nullptr;
    };

    explicit DomList(Allocator::ICoreAllocator* allocator = nullptr) : mpAllocator(allocator) {}
    DomList(const DomList&) = delete;
    DomList& operator=(const DomList&) = delete;
    ~DomList() { clear(); }

    // Appends a copy of value; false when the entry could not be allocated.
    bool push_back(const T& value);
    // Destroys the entries (what T owns is T's business) and empties the list.
    void clear();

    iterator begin() const { return iterator(mpHead); }
    iterator end() const { return iterator(); }
    size_t size() const { return mnSize; }
    bool empty() const { return mnSize == 0; }
    // The last entry's value; the list must not be empty.
    T& back() const { return mpTail->mValue; }

    Allocator::ICoreAllocator* GetAllocator() const { return mpAllocator; }
    void SetAllocator(Allocator::ICoreAllocator* allocator) { mpAllocator = allocator; }

private:
    Entry* mpHead = nullptr;
    Entry* mpTail = nullptr;
    Allocator::ICoreAllocator* mpAllocator;
    size_t mnSize = 0;
};

class DomAttribute {
public:
    explicit DomAttribute(Allocator::ICoreAllocator* allocator = nullptr);
    DomAttribute(const char* name, const char* value, Allocator::ICoreAllocator* allocator);
    // Both strings of the copy take the allocator of the source's name.
    DomAttribute(const DomAttribute& other);
    DomAttribute& operator=(const DomAttribute& other);

    const DomString& GetName() const { return mName; }
    const DomString& GetValue() const { return mValue; }
    DomString& GetName() { return mName; }
    DomString& GetValue() { return mValue; }
    void SetAllocator(Allocator::ICoreAllocator* allocator);
    bool Failed() const { return mName.Failed() || mValue.Failed(); }

private:
    DomString mName;
    DomString mValue;
};

class DomAttributeList : public DomList<DomAttribute> {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomAttributeList";
    explicit DomAttributeList(Allocator::ICoreAllocator* allocator, uint32_t flags = 0)
        : DomList<DomAttribute>(allocator), mnFlags(flags) {}
    uint32_t GetFlags() const { return mnFlags; }

private:
    uint32_t mnFlags;
};

class DomNode {
public:
    using ChildList = DomList<DomNode*>;
    using ChildIterator = ChildList::iterator;
    static constexpr ptrdiff_t kWholeName = -1;

    // nameLength kWholeName: up to the NUL.
    DomNode(int32_t type, const char* name, ptrdiff_t nameLength, DomNode* parent,
            Allocator::ICoreAllocator* allocator);
    // A deep copy without a parent, on the source's allocator.
    DomNode(const DomNode& other);
    // Takes the type and name and appends copies of other's children to this node's.
    DomNode& operator=(const DomNode& other);
    virtual ~DomNode();

    // Nodes live in blocks of their own allocator: delete frees them there.
    void operator delete(DomNode* node, std::destroying_delete_t);
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void* operator new(size_t) = delete;

    // A copy in a block of this node's allocator, null when an allocation fails.
    virtual DomNode* Clone() const = 0;
    virtual void DeleteChildren();
    virtual const DomString& GetName() const { return mName; }
    // The name for comments, character data, processing instructions, the prologue and
    // element and attribute-list declarations; empty for the others.
    virtual const DomString& GetValue() const;
    // The values of this node and of every node below it, in document order.
    virtual void GetInnerText(DomString& out) const;
    virtual bool Accept(IDomContentHandler* handler) = 0;

    int32_t GetType() const { return mnType; }
    DomNode* GetParent() const { return mpParent; }
    void SetParent(DomNode* parent) { mpParent = parent; }
    ChildList& GetChildren() { return mChildren; }
    const ChildList& GetChildren() const { return mChildren; }
    Allocator::ICoreAllocator* GetAllocator() const { return mName.GetAllocator(); }

    DomNode* GetRoot();
    // index 0 or less: the first child; the end position when there are fewer children.
    ChildIterator ChildAt(int index) const;
    // The first child whose name equals name ignoring ASCII case.
    ChildIterator FindChild(const char* name) const;
    // Appends a copy of each of source's children; false at the first that fails.
    bool CopyChildren(const DomNode& source);
    static void DestroyNode(DomNode* node);
    // For a node that holds nothing yet: its name and children list use allocator.
    void SetAllocator(Allocator::ICoreAllocator* allocator);

    // Makes a T in a block of allocator under T's allocation name; null when the block
    // or any of the node's own strings could not be allocated. The node must be made on
    // the same allocator, since it is freed through its own.
    template <typename T, typename... Args>
    static T* New(Allocator::ICoreAllocator* allocator, Args&&... args);

protected:
    template <typename T>
    static DomNode* CloneAs(const T& source) {
        return New<T>(source.GetAllocator(), source);
    }
    // A construction or copy that ran out of memory marks the node.
    virtual bool Incomplete() const { return mbIncomplete || mName.Failed(); }
    void MarkIncomplete() { mbIncomplete = true; }

    // Visits this node and then its children until one answers false.
    template <typename Start, typename End>
    bool AcceptWithChildren(IDomContentHandler* handler, Start start, End end);

private:
    static void* AllocateNode(Allocator::ICoreAllocator* allocator, size_t size, const char* name);
    static void FreeNode(Allocator::ICoreAllocator* allocator, void* block);
    bool AppendClonesOf(const DomNode& source);

    int32_t mnType;
    DomString mName;
    DomNode* mpParent;
    ChildList mChildren;
    bool mbIncomplete = false;
};

class DomDocument : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomDocument";
    // The reader's document-start code unless another is given.
    explicit DomDocument(Allocator::ICoreAllocator* allocator = nullptr, int32_t type = 1);
    DomDocument(const char* name, ptrdiff_t nameLength, DomNode* parent, Allocator::ICoreAllocator* allocator,
                int32_t type);
    DomDocument(const DomDocument& other) = default;
    DomDocument& operator=(const DomDocument&) = delete;
    DomNode* Clone() const override { return CloneAs(*this); }
    bool Accept(IDomContentHandler* handler) override;
};

class DomElement : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomElement";
    using AttributeIterator = DomAttributeList::iterator;

    DomElement(const char* name, ptrdiff_t nameLength, DomNode* parent, Allocator::ICoreAllocator* allocator);
    DomElement(const DomElement& other);
    DomElement& operator=(const DomElement&) = delete;
    ~DomElement() override;

    DomNode* Clone() const override { return CloneAs(*this); }
    void DeleteChildren() override;
    bool Accept(IDomContentHandler* handler) override;

    // The attribute list, made on first use; null when it could not be allocated.
    DomAttributeList* GetAttributeList();
    // Positions in the attribute list; end() of an empty list when there is none.
    AttributeIterator AttributeAt(int index);
    AttributeIterator FindAttribute(const char* name);
    AttributeIterator AttributesEnd() const { return AttributeIterator(); }
    DomAttribute* GetAttribute(int index);
    DomAttribute* GetAttribute(const char* name);
    const char* GetAttributeValue(int index);
    const char* GetAttributeValue(const char* name);

protected:
    bool Incomplete() const override { return mbAttributesFailed || DomNode::Incomplete(); }

private:
    void DestroyAttributes();

    DomAttributeList* mpAttributes = nullptr;
    bool mbAttributesFailed = false;
};

class DomComment : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomComment";
    DomComment(const char* text, ptrdiff_t length, DomNode* parent, Allocator::ICoreAllocator* allocator);
    DomComment(const DomComment& other) = default;
    DomComment& operator=(const DomComment&) = delete;
    DomNode* Clone() const override { return CloneAs(*this); }
    bool Accept(IDomContentHandler* handler) override;
};

class DomCharacterData : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomCharacterData";
    DomCharacterData(const char* text, ptrdiff_t length, DomNode* parent, Allocator::ICoreAllocator* allocator,
                     bool firstFlag);
    DomCharacterData(const DomCharacterData& other) = default;
    DomCharacterData& operator=(const DomCharacterData&) = delete;
    DomNode* Clone() const override { return CloneAs(*this); }
    bool Accept(IDomContentHandler* handler) override;

    // Kept for callers; the tree itself reads neither.
    bool GetFirstFlag() const { return mbFirstFlag; }
    bool GetSecondFlag() const { return mbSecondFlag; }

private:
    bool mbFirstFlag;
    bool mbSecondFlag = true;
};

class DomProcessingInstruction : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomProcessingInstruction";
    DomProcessingInstruction(const char* target, ptrdiff_t targetLength, const char* data, DomNode* parent,
                             Allocator::ICoreAllocator* allocator);
    DomProcessingInstruction(const DomProcessingInstruction& other) = default;
    DomProcessingInstruction& operator=(const DomProcessingInstruction&) = delete;
    DomNode* Clone() const override { return CloneAs(*this); }
    bool Accept(IDomContentHandler* handler) override;
    const DomString& GetData() const { return mData; }

protected:
    bool Incomplete() const override { return mData.Failed() || DomNode::Incomplete(); }

private:
    DomString mData;
};

class DomPrologue : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomPrologue";
    // Named "xml".
    DomPrologue(const char* version, const char* encoding, const char* standalone, DomNode* parent,
                Allocator::ICoreAllocator* allocator);
    DomPrologue(const DomPrologue& other) = default;
    DomPrologue& operator=(const DomPrologue&) = delete;
    DomNode* Clone() const override { return CloneAs(*this); }
    bool Accept(IDomContentHandler* handler) override;
    const DomString& GetVersion() const { return mVersion; }
    const DomString& GetEncoding() const { return mEncoding; }
    const DomString& GetStandalone() const { return mStandalone; }

protected:
    bool Incomplete() const override {
        return mVersion.Failed() || mEncoding.Failed() || mStandalone.Failed() || DomNode::Incomplete();
    }

private:
    DomString mVersion;
    DomString mEncoding;
    DomString mStandalone;
};

class DomEntityRef : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomEntityRef";
    DomEntityRef(const char* name, ptrdiff_t nameLength, DomNode* parent, Allocator::ICoreAllocator* allocator);
    DomEntityRef(const DomEntityRef& other) = default;
    DomEntityRef& operator=(const DomEntityRef&) = delete;
    DomNode* Clone() const override { return CloneAs(*this); }
    bool Accept(IDomContentHandler* handler) override;
};

// A document-type declaration (types 10 to 14), named after its keyword.
class DomDeclaration : public DomNode {
public:
    static constexpr const char* kAllocationName = "OrlixXml/DomDeclaration";
    DomDeclaration(const char* name, ptrdiff_t nameLength, DomNode* parent, Allocator::ICoreAllocator* allocator,
                   int32_t type);
    DomDeclaration(const DomDeclaration& other) = default;
    DomDeclaration& operator=(const DomDeclaration&) = delete;
    DomNode* Clone() const override { return CloneAs(*this); }
    bool Accept(IDomContentHandler* handler) override;
};

// Fills root (normally a DomDocument) from the reader's remaining nodes, on root's
// allocator (the reader's when root has none). True when the reader finished without
// failure; false on a reader failure or when memory ran out (what was built stays).
bool ReadDom(XmlReader& reader, DomNode& root);

template <typename T>
bool DomList<T>::push_back(const T& value) {
    if (!mpAllocator) return false;
    void* block = DomListAlloc(mpAllocator, sizeof(Entry));
    if (!block) return false;
    Entry* entry = new (block) Entry{nullptr, mpTail, value};
    if (mpTail) mpTail->mpNext = entry;
    else mpHead = entry;
    mpTail = entry;
    ++mnSize;
    return true;
}

template <typename T>
void DomList<T>::clear() {
    Entry* entry = mpHead;
    while (entry) {
        Entry* next = entry->mpNext;
        entry->~Entry();
        DomListFree(mpAllocator, entry);
        entry = next;
    }
    mpHead = mpTail = nullptr;
    mnSize = 0;
}

template <typename T, typename... Args>
T* DomNode::New(Allocator::ICoreAllocator* allocator, Args&&... args) {
    void* block = AllocateNode(allocator, sizeof(T), T::kAllocationName);
    if (!block) return nullptr;
    T* node = new (block) T(std::forward<Args>(args)...);
    if (static_cast<DomNode*>(node)->Incomplete()) {
        delete node;
        return nullptr;
    }
    return node;
}

}  // namespace Quarn::XML
