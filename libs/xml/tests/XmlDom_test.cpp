// The DOM and the content-handler driver against python's minidom and xml.sax on the
// reader's corpus, and the tree's own rules: copies, lookups, visiting, failed allocations.
#include <quarn/xml/XmlContentHandler.h>
#include <quarn/xml/XmlDom.h>
#include <quarn/xml/XmlReader.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace Quarn::XML;
using Quarn::Test::TestAllocator;

namespace {

// Both the tree and the event dump read with these options, since the Python script prints
// comments, processing instructions and the XML declaration, and their lines would be absent here
// without them.
constexpr uint32_t kOracleOptions =
        XmlReader::kOptionComments | XmlReader::kOptionProcessingInstructions | XmlReader::kOptionXmlDeclaration;

// Keeps each record on one line. The backslash is escaped too, so a line feed (\n) and a literal
// backslash followed by n (\\n) stay distinct. The script's esc replaces the same four characters,
// and the two must change together.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

// The line form both sides print: S name a=v... (attributes sorted), E name, T text
// (adjacent pieces merged, none outside the root), C comment, P target data, X prologue,
// D and d for the document's start and end.
class Printer {
public:
    // Takes the attributes by value because it sorts them. The script drops xmlns attributes while
    // this prints what it is given, so the two agree only where namespace declarations are not
    // among the attributes handed in.
    void Start(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes) {
        Flush();
        std::sort(attributes.begin(), attributes.end());
        std::string line = "S " + name;
        for (auto& [k, v] : attributes) line += " " + k + "=" + Escape(v);
        Line(line);
        // Raised only after the line is written; from here until the matching End, Text keeps what
        // it gets. White space between the prologue and the root arrives at depth 0 and is
        // dropped.
        ++mDepth;
    }
    void End(const std::string& name) {
        Flush();
        Line("E " + name);
        --mDepth;
    }
    void Text(const std::string& text) {
        // Only collects, because the reader and the Python parsers may cut the same text at
        // different points. "a" followed by "b" becomes the single line "T ab" at the next flush.
        if (mDepth > 0) mText += text;
    }
    void Other(const std::string& line) {
        Flush();
        Line(line);
    }
    std::string Result() {
        Flush();
        return mOut;
    }

private:
    // Runs before every other record and before the result is handed out, so pending text lands
    // ahead of the tag or comment that ended it. Empty text gives no line.
    void Flush() {
        if (!mText.empty()) Line("T " + Escape(mText));
        mText.clear();
    }
    void Line(const std::string& line) { mOut += line + "\n"; }

    std::string mOut, mText;
    int mDepth = 0;
};

// Turns a walk over the finished tree into the line form. It writes no D or d, because the
// script's minidom dump has none either; those belong to the event form.
class DomPrinter : public IDomContentHandler {
public:
    bool StartDocument(DomDocument*) override { return true; }
    bool StartElement(DomElement* e) override {
        std::vector<std::pair<std::string, std::string>> attributes;
        // The list pointer is tested because an element may have none; the printer then gets an
        // empty vector and writes just the name.
        if (DomAttributeList* list = e->GetAttributeList())
            for (const DomAttribute& a : *list) attributes.emplace_back(a.GetName().c_str(), a.GetValue().c_str());
        mPrinter.Start(e->GetName().c_str(), attributes);
        return true;
    }
    bool EndElement(DomElement* e) override {
        mPrinter.End(e->GetName().c_str());
        return true;
    }
    bool CharacterData(DomCharacterData* n) override {
        // A text node carries its text as its name, as a comment does; a processing instruction
        // has its target there and its data apart.
        mPrinter.Text(std::string(n->GetName().c_str(), n->GetName().size()));
        return true;
    }
    bool Comment(DomComment* n) override {
        mPrinter.Other("C " + Escape(n->GetName().c_str()));
        return true;
    }
    bool ProcessingInstruction(DomProcessingInstruction* n) override {
        mPrinter.Other("P " + std::string(n->GetName().c_str()) + " " + Escape(n->GetData().c_str()));
        return true;
    }
    // Prints the three values the node holds. The script writes "X 1.0 UTF-8 yes" for any
    // declaration, so a match also shows that the tree does not keep what the document declared.
    bool Prologue(DomPrologue* n) override {
        mPrinter.Other("X " + std::string(n->GetVersion().c_str()) + " " + n->GetEncoding().c_str() + " " +
                       n->GetStandalone().c_str());
        return true;
    }
    std::string Result() { return mPrinter.Result(); }

private:
    Printer mPrinter;
};

// Prints the parser's events directly, with no tree between. Each callback answers true, so the
// parse runs to its end, and D and d go through Other, which flushes text first.
class EventPrinter : public IContentHandler {
public:
    void StartDocument() override { mPrinter.Other("D"); }
    void EndDocument() override { mPrinter.Other("d"); }
    bool StartElement(const char* name, const char* const* attributes, size_t count) override {
        std::vector<std::pair<std::string, std::string>> list;
        // The array is flat, name then value, and count is the number of pairs: with count 2 the
        // names are at 0 and 2 and the values at 1 and 3.
        for (size_t i = 0; i < count; ++i) list.emplace_back(attributes[2 * i], attributes[2 * i + 1]);
        mPrinter.Start(name, list);
        return true;
    }
    bool EndElement(const char* name) override {
        mPrinter.End(name);
        return true;
    }
    bool CharacterData(const char* text, size_t length) override {
        // The length decides where the text ends; nothing here relies on a terminator.
        mPrinter.Text(std::string(text, length));
        return true;
    }
    bool Comment(const char* text, size_t length) override {
        mPrinter.Other("C " + Escape(std::string(text, length)));
        return true;
    }
    bool ProcessingInstruction(const char* target, const char* data) override {
        mPrinter.Other("P " + std::string(target) + " " + Escape(data));
        return true;
    }
    std::string Result() { return mPrinter.Result(); }

private:
    Printer mPrinter;
};

// Writes the reader's corpus (NN.xml) with minidom's tree (NN.dom) and xml.sax's events
// (NN.sax) in the printer's form.
const char kOracle[] = R"PY(
import os, sys, xml.sax
from xml.dom import minidom
sys.path.insert(0, sys.argv[1])
import pulldom_corpus as corpus

def esc(t):
    return t.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r').replace('\t', '\\t')

class Printer:
    def __init__(self):
        self.out, self.text, self.depth = [], [], 0
    def flush(self):
        if self.text:
            self.out.append('T ' + esc(''.join(self.text)))
        self.text = []
    def start(self, name, attrs):
        self.flush()
        items = sorted((k, v) for k, v in attrs if k != 'xmlns' and not k.startswith('xmlns:'))
        self.out.append(' '.join(['S ' + name] + ['%s=%s' % (k, esc(v)) for k, v in items]))
        self.depth += 1
    def end(self, name):
        self.flush()
        self.out.append('E ' + name)
        self.depth -= 1
    def chars(self, t):
        if self.depth > 0:
            self.text.append(t)
    def other(self, line):
        self.flush()
        self.out.append(line)
    def result(self):
        self.flush()
        return ''.join(l + '\n' for l in self.out)

def walk(node, p):
    for c in node.childNodes:
        if c.nodeType == c.ELEMENT_NODE:
            p.start(c.tagName, c.attributes.items())
            walk(c, p)
            p.end(c.tagName)
        elif c.nodeType in (c.TEXT_NODE, c.CDATA_SECTION_NODE):
            p.chars(c.data)
        elif c.nodeType == c.COMMENT_NODE:
            p.other('C ' + esc(c.data))
        elif c.nodeType == c.PROCESSING_INSTRUCTION_NODE:
            p.other('P %s %s' % (c.target, esc(c.data)))

def dom(data):
    doc = minidom.parseString(data)
    p = Printer()
    if doc.version is not None:
        p.other('X 1.0 UTF-8 yes')
    walk(doc, p)
    return p.result()

class Sax(xml.sax.handler.ContentHandler, xml.sax.handler.LexicalHandler):
    def __init__(self):
        super().__init__()
        self.p = Printer()
    def startDocument(self): self.p.other('D')
    def endDocument(self): self.p.other('d')
    def startElement(self, name, attrs): self.p.start(name, attrs.items())
    def endElement(self, name): self.p.end(name)
    def characters(self, t): self.p.chars(t)
    def processingInstruction(self, target, data): self.p.other('P %s %s' % (target, esc(data)))
    def comment(self, t): self.p.other('C ' + esc(t))
    def startDTD(self, *a): pass
    def endDTD(self): pass
    def startCDATA(self): pass
    def endCDATA(self): pass

def sax(data):
    h = Sax()
    parser = xml.sax.make_parser()
    parser.setContentHandler(h)
    parser.setProperty(xml.sax.handler.property_lexical_handler, h)
    import io
    parser.parse(io.BytesIO(data))
    return h.p.result()

items = [(t, 'utf8') for t in corpus.DOCS] + [(corpus.DOCS[i], f) for i, f in corpus.VARIANTS]
for n, (text, form) in enumerate(items):
    data = corpus.encode(text, form)
    base = os.path.join(sys.argv[2], '%02d' % n)
    open(base + '.xml', 'wb').write(data)
    open(base + '.dom', 'w', encoding='utf-8', newline='').write(dom(data))
    open(base + '.sax', 'w', encoding='utf-8', newline='').write(sax(data))
)PY";

std::string DomDump(const std::string& data, TestAllocator& allocator) {
    XmlReader reader(&allocator);
    reader.SetOptions(kOracleOptions);
    reader.AddInputBuffer(data.data(), data.size());
    // Constructed without an allocator on purpose: the check after ReadDom shows that the document
    // has taken over the reader's. Being declared after the reader, it is also destroyed before
    // it.
    DomDocument document;
    EXPECT_TRUE(ReadDom(reader, document)) << XmlReader::GetResultString(reader.GetResult());
    EXPECT_EQ(document.GetAllocator(), &allocator);
    DomPrinter printer;
    EXPECT_TRUE(document.Accept(&printer));
    return printer.Result();
}

// Reads the same bytes with the same options as DomDump, but through the parser's callbacks, so a
// difference between the two dumps points at the tree or at the driver rather than at the input.
std::string SaxDump(const std::string& data) {
    XmlParser parser;
    parser.SetOptions(kOracleOptions);
    parser.AddInputBuffer(data.data(), data.size());
    EventPrinter printer;
    EXPECT_TRUE(parser.Parse(&printer));
    return printer.Result();
}

// Nodes made by DomNode::New live in memory of a given allocator, so the smart pointer must end
// them through DestroyNode; a plain delete would go to the wrong heap.
struct Destroy {
    void operator()(DomNode* node) const { DomNode::DestroyNode(node); }
};
using DocPtr = std::unique_ptr<DomDocument, Destroy>;

// The reader ends with this call while the document lives on, so each test that uses the result
// also relies on the tree holding nothing of the reader. The allocator must outlive the returned
// document.
DocPtr Build(const std::string& text, Quarn::Allocator::ICoreAllocator& allocator, uint32_t options = kOracleOptions) {
    XmlReader reader(&allocator);
    reader.SetOptions(options);
    reader.AddInputBuffer(text.data(), text.size());
    DocPtr document(DomNode::New<DomDocument>(&allocator, &allocator, int32_t(XmlReader::kNodeDocumentStart)));
    // New may give null, and the test of document keeps ReadDom from being called on it. The check
    // is not fatal: the document is returned whatever the outcome.
    EXPECT_TRUE(document && ReadDom(reader, *document)) << text;
    return document;
}

// Serves from a TestAllocator and fails one chosen allocation.
class FailOnce : public Quarn::Allocator::ICoreAllocator {
public:
    // Fails the allocation k calls from now (k < 0: none).
    void FailAfter(long k) {
        // The target is an absolute call number. After 7 calls, FailAfter(2) gives 9: calls 7 and
        // 8 are served and call 9 fails, while k = 0 hits the very next one. The count never
        // equals -1, so that value disarms.
        mFailAt = k < 0 ? -1 : mCount + k;
        mTriggered = false;
    }
    bool Triggered() const { return mTriggered; }
    void* Alloc(size_t size, const char* name, unsigned int flags) override {
        return Fail() ? nullptr : mInner.Alloc(size, name, flags);
    }
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset) override {
        return Fail() ? nullptr : mInner.Alloc(size, name, flags, align, alignOffset);
    }
    void Free(void* block, size_t size) override { mInner.Free(block, size); }

    // Public so that the tests can ask how many blocks are outstanding. Refused calls never reach
    // it and therefore do not count as held.
    TestAllocator mInner;

private:
    bool Fail() {
        // The counter moves on for a refused call as well, so the target is passed and later calls
        // are served again. That gives one failure per arming, not a run of them.
        if (mCount++ != mFailAt) return false;
        mTriggered = true;
        return true;
    }
    long mCount = 0;
    long mFailAt = -1;
    bool mTriggered = false;
};

std::string InnerText(const DomNode& node) {
    DomString out(node.GetAllocator());
    // Seeds the string first to prove that GetInnerText replaces the contents: if it appended,
    // "ab" would come back as "staleab".
    EXPECT_TRUE(out.Assign("stale"));
    node.GetInnerText(out);
    return out.c_str();
}

// Gives null when no child has the name. The cast is unchecked, so the name asked for must be that
// of an element and not of a comment or text with the same name.
DomElement* Element(DomNode& parent, const char* name) {
    auto it = parent.FindChild(name);
    return it == parent.GetChildren().end() ? nullptr : static_cast<DomElement*>(*it);
}

}  // namespace

TEST(XmlDom, TreeAndEventsMatchMinidomAndSax) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    Quarn::Test::TempDir dir("xmldom");
    // The script takes the directory of the corpus module as its first argument and the output
    // directory as its second, and writes three files for each document.
    const auto run = Quarn::Test::RunPython(kOracle, {QUARN_XML_TEST_DIR, dir.path()});
    ASSERT_TRUE(run.ok()) << run.err;
    TestAllocator allocator;
    int documents = 0;
    for (int n = 0;; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d", n);
        const std::string base = dir / name;
        // The files are numbered without gaps, so the first number that cannot be read ends the
        // loop.
        if (access((base + ".xml").c_str(), R_OK) != 0) break;
        const std::string data = Quarn::Test::ReadFile(base + ".xml");
        EXPECT_EQ(DomDump(data, allocator), Quarn::Test::ReadFile(base + ".dom")) << base << ".xml";
        EXPECT_EQ(SaxDump(data), Quarn::Test::ReadFile(base + ".sax")) << base << ".xml";
        ++documents;
    }
    // If the script wrote nothing, the loop would end at once and every comparison be skipped;
    // this floor keeps such a run from passing.
    EXPECT_GE(documents, 50);
    // One allocator serves all documents, so a single block left behind by any of the trees shows
    // here.
    EXPECT_EQ(allocator.Outstanding(), 0);
    // The tagged counts show that these node types take their memory from the reader's allocator
    // under their own names, and that the corpus really contains them.
    EXPECT_GT(allocator.AllocationsTagged(DomElement::kAllocationName), 0);
    EXPECT_GT(allocator.AllocationsTagged(DomPrologue::kAllocationName), 0);
    EXPECT_GT(allocator.AllocationsTagged(DomAttributeList::kAllocationName), 0);
}

TEST(XmlDom, BuilderKeepsStructureAndFixedPrologue) {
    TestAllocator allocator;
    {
        const auto doc =
                Build("<?xml version='1.1' encoding='utf-8' standalone='no'?>"
                      "<r><e/><f a='1' B='2'>t</f><?pi data?><!--c--></r>",
                      allocator);
        ASSERT_EQ(doc->GetChildren().size(), 2u);
        auto* prologue = static_cast<DomPrologue*>(*doc->ChildAt(0));
        ASSERT_EQ(prologue->GetType(), XmlReader::kNodeXmlDeclaration);
        EXPECT_STREQ(prologue->GetName().c_str(), "xml");
        // The document said 1.1, utf-8 and no. The node reports the same fixed three values
        // regardless, which is also what the script's X line assumes.
        EXPECT_STREQ(prologue->GetVersion().c_str(), "1.0");
        EXPECT_STREQ(prologue->GetEncoding().c_str(), "UTF-8");
        EXPECT_STREQ(prologue->GetStandalone().c_str(), "yes");

        // Asks for "R" although the element is "r": child look-up ignores case.
        DomElement* r = Element(*doc, "R");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->GetParent(), doc.get());
        // The empty element stays childless and its follower is its sibling.
        ASSERT_EQ(r->GetChildren().size(), 4u);
        DomElement* e = Element(*r, "e");
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->GetChildren().empty());
        DomElement* f = Element(*r, "f");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->GetParent(), r);
        // Negative positions are one off from the usual count: among these four children -3 is the
        // first, e, whereas counting with -1 as the last would give the second.
        EXPECT_EQ(*r->ChildAt(-3), e);
        EXPECT_EQ(*r->ChildAt(1), f);
        // A position past the last child and a name that fits none both answer with the list's
        // end, so callers must compare with end() before dereferencing.
        EXPECT_EQ(r->ChildAt(4), r->GetChildren().end());
        EXPECT_EQ(r->FindChild("ef"), r->GetChildren().end());
        EXPECT_EQ(r->FindChild(""), r->GetChildren().end());

        // Attribute names are matched without regard to case as well, so "b" finds B. A position
        // counts from 0 in document order, and past the last attribute the answer is null.
        EXPECT_STREQ(f->GetAttributeValue("b"), "2");
        EXPECT_STREQ(f->GetAttributeValue(0), "1");
        EXPECT_EQ(f->GetAttributeValue(2), nullptr);
        // Whole names are compared: "a1" does not find the attribute a although it begins with it.
        EXPECT_EQ(f->GetAttribute("a1"), nullptr);
        EXPECT_STREQ(f->GetAttribute(1)->GetName().c_str(), "B");
        // An element without attributes answers null too, so there is no need to ask for the list
        // first.
        EXPECT_EQ(e->GetAttribute(0), nullptr);

        auto* pi = static_cast<DomProcessingInstruction*>(*r->ChildAt(2));
        EXPECT_STREQ(pi->GetName().c_str(), "pi");
        EXPECT_STREQ(pi->GetData().c_str(), "data");
        auto* text = static_cast<DomCharacterData*>(*f->ChildAt(0));
        EXPECT_FALSE(text->GetFirstFlag());
        EXPECT_TRUE(text->GetSecondFlag());
    }
    {
        const uint32_t options = XmlReader::kOptionDoctype | XmlReader::kOptionDeclarations;
        // The declarations become children of the document, in source order and as siblings ahead
        // of the root element, which is why four nodes are expected.
        const auto doc = Build("<!DOCTYPE r><!ELEMENT r ANY><!ATTLIST r a CDATA #IMPLIED><r/>", allocator, options);
        std::vector<std::pair<int32_t, std::string>> seen;
        for (DomNode* n : doc->GetChildren()) seen.emplace_back(n->GetType(), n->GetName().c_str());
        // Fatal, because the lines below index up to seen[3].
        ASSERT_EQ(seen.size(), 4u);
        EXPECT_EQ(seen[0].first, XmlReader::kNodeDoctype);
        EXPECT_EQ(seen[1].first, XmlReader::kNodeElementDeclaration);
        EXPECT_EQ(seen[2].first, XmlReader::kNodeAttlistDeclaration);
        EXPECT_EQ(seen[3], std::make_pair(int32_t(XmlReader::kNodeElementStart), std::string("r")));
        // Only element and attribute-list declarations give their keyword as value.
        EXPECT_STREQ((*doc->ChildAt(0))->GetValue().c_str(), "");
        EXPECT_STREQ((*doc->ChildAt(1))->GetValue().c_str(), (*doc->ChildAt(1))->GetName().c_str());
        EXPECT_FALSE((*doc->ChildAt(1))->GetValue().empty());
    }
    {
        // An entity the reader leaves to its caller becomes a node of its own.
        const auto doc = Build("<r>a&ext;b</r>", allocator, XmlReader::kOptionEntityReferences);
        DomElement* r = Element(*doc, "r");
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->GetChildren().size(), 3u);
        EXPECT_EQ((*r->ChildAt(1))->GetType(), XmlReader::kNodeEntityReference);
        EXPECT_STREQ((*r->ChildAt(1))->GetName().c_str(), "ext");
        // The reference node sits between the two texts, yet its name adds nothing; the result is
        // "ab", not "aextb".
        EXPECT_EQ(InnerText(*r), "ab");
    }
    EXPECT_EQ(allocator.Outstanding(), 0);

    // A reader failure is reported; the nodes read before it stay and are released.
    XmlReader reader(&allocator);
    // The 13 bytes are the whole literal without its terminator. Input ends inside the second
    // start tag, after a has been closed, so r and a are already in the tree when the reader
    // fails.
    reader.AddInputBuffer("<r><a>x</a><b", 13);
    DomDocument doc;
    EXPECT_FALSE(ReadDom(reader, doc));
    ASSERT_NE(Element(doc, "r"), nullptr);
    EXPECT_NE(Element(*Element(doc, "r"), "a"), nullptr);
}

TEST(XmlDom, ValuesAndInnerText) {
    TestAllocator allocator;
    const auto doc = Build("<r>a<!--b--><c>c</c><?t d?></r>", allocator);
    DomElement* r = Element(*doc, "r");
    ASSERT_NE(r, nullptr);
    // Comment text and a processing instruction's target count; elements add nothing.
    EXPECT_EQ(InnerText(*r), "abct");
    EXPECT_EQ(InnerText(*doc), "abct");
    // A node without children gives its own text, so the call works on leaves as well as on
    // parents.
    EXPECT_EQ(InnerText(**r->ChildAt(0)), "a");
    EXPECT_EQ(InnerText(**r->ChildAt(3)), "t");
    EXPECT_STREQ(r->GetValue().c_str(), "");
    EXPECT_STREQ((*r->ChildAt(1))->GetValue().c_str(), "b");

    // Texts beyond the inline room live in blocks of the tree's allocator.
    const std::string longText(300, 'x');
    const auto big = Build("<r>" + longText + "<!--" + longText + "--></r>", allocator);
    EXPECT_EQ(InnerText(*big), longText + longText);

    // A text in a block moves with its string to the new allocator.
    TestAllocator other;
    {
        DomString text(longText.c_str(), DomString::kWholeText, &allocator);
        const long held = allocator.Outstanding();
        text.SetAllocator(&other);
        // The string held exactly one block. It must leave the old allocator's count and appear in
        // the new one's, or the block would later be freed to an allocator that never gave it out.
        EXPECT_EQ(allocator.Outstanding(), held - 1);
        EXPECT_EQ(other.Outstanding(), 1);
        EXPECT_EQ(text.c_str(), longText);
        // Growing after the move makes the string replace its block through the new allocator; the
        // count of zero after the scope shows that both the old and the new block went back there.
        EXPECT_TRUE(text.Append(longText.c_str()));
    }
    EXPECT_EQ(other.Outstanding(), 0);
}

TEST(XmlDom, ClonesOutliveTheirSources) {
    TestAllocator allocator;
    auto doc =
            Build("<r><e a='first attribute value, long enough for a block' b='2'>"
                  "<x>one</x><y/><z>three</z></e></r>",
                  allocator);
    DomElement* source = Element(*Element(*doc, "r"), "e");
    ASSERT_NE(source, nullptr);
    const long elementsBefore = allocator.AllocationsTagged(DomElement::kAllocationName);
    DomElement* copy = static_cast<DomElement*>(source->Clone());
    ASSERT_NE(copy, nullptr);
    // Four elements are copied: e itself, x, y and z. The texts are nodes of another type and do
    // not carry this tag.
    EXPECT_EQ(allocator.AllocationsTagged(DomElement::kAllocationName) - elementsBefore, 4);
    // A clone is the root of its own tree. Nothing else owns it, so the caller must release it
    // with DestroyNode.
    EXPECT_EQ(copy->GetParent(), nullptr);
    doc.reset();  // the source goes with its tree

    EXPECT_STREQ(copy->GetName().c_str(), "e");
    // A value this long would dangle now if the clone had shared the source's block instead of
    // copying it.
    EXPECT_STREQ(copy->GetAttributeValue("a"), "first attribute value, long enough for a block");
    EXPECT_STREQ(copy->GetAttributeValue("B"), "2");
    ASSERT_EQ(copy->GetChildren().size(), 3u);
    for (DomNode* child : copy->GetChildren()) {
        EXPECT_EQ(child->GetParent(), copy);
        EXPECT_EQ(child->GetRoot(), copy);
        for (DomNode* grandchild : child->GetChildren()) EXPECT_EQ(grandchild->GetRoot(), copy);
    }
    EXPECT_EQ(InnerText(*copy), "onethree");

    // CopyChildren and assignment append copies after what is there.
    DomElement target("t", DomNode::kWholeName, nullptr, &allocator);
    ASSERT_TRUE(target.CopyChildren(*copy));
    ASSERT_TRUE(target.CopyChildren(*copy));
    // Two calls with three children each give six: the second neither replaces the first set nor
    // skips names already there.
    EXPECT_EQ(target.GetChildren().size(), 6u);
    EXPECT_FALSE(target.CopyChildren(target));  // would append to the list it walks
    EXPECT_EQ(target.GetChildren().size(), 6u);
    DomDocument other(&allocator);
    // The reference selects the base class's assignment, which accepts any node as source. Name
    // and type are taken over with the children, so this DomDocument afterwards reports the type
    // of an element.
    static_cast<DomNode&>(other) = *copy;
    EXPECT_STREQ(other.GetName().c_str(), "e");
    EXPECT_EQ(other.GetType(), XmlReader::kNodeElementStart);
    EXPECT_EQ(other.GetChildren().size(), 3u);
    EXPECT_EQ((*other.ChildAt(0))->GetParent(), &other);
    // Self-assignment must change nothing; appending the children once more would give six.
    static_cast<DomNode&>(other) = other;
    EXPECT_EQ(other.GetChildren().size(), 3u);

    DomNode::DestroyNode(copy);
    // The two targets are locals that live until the test ends. Their children are released now
    // because the leak count below is taken while both still exist.
    target.DeleteChildren();
    other.DeleteChildren();
    EXPECT_TRUE(target.GetChildren().empty());
    EXPECT_EQ(allocator.Outstanding(), 0);
}

// Every allocation in turn fails once: nothing crashes or leaks, Clone gives null and
// ReadDom false, and a partial tree is released with its root.
TEST(XmlDom, FailedAllocationsLeaveValidTrees) {
    // Mixes a declaration, an attribute, text, a comment, a processing instruction and an empty
    // element, so that the failing allocation falls into the making of different node types as k
    // grows.
    const std::string text = "<?xml version='1.0'?><r k='" + std::string(40, 'v') + "'><a x='1'>" +
                             std::string(50, 't') + "</a><!--c--><?p q?><b/></r>";
    FailOnce allocator;
    {
        const DocPtr doc = Build(text, allocator);
        DomElement* r = Element(*doc, "r");
        ASSERT_NE(r, nullptr);
        // The blocks of the source tree alone. After each failed clone the count must be back at
        // this number, which shows that the nodes copied before the failure were released.
        const long held = allocator.mInner.Outstanding();
        for (long k = 0;; ++k) {
            allocator.FailAfter(k);
            DomNode* copy = r->Clone();
            // Not triggered means the clone finished with at most k allocations, so each earlier
            // one has had its turn and the loop can end.
            if (!allocator.Triggered()) {
                ASSERT_NE(copy, nullptr);
                // The failure is still armed for a later call. InnerText builds its string with
                // the same allocator and could run into it, so it is switched off first.
                allocator.FailAfter(-1);
                EXPECT_EQ(InnerText(*copy), std::string(50, 't') + "cp");
                DomNode::DestroyNode(copy);
                // Here k is the number of allocations a full clone makes; the floor shows that the
                // loop really tried several failure points.
                EXPECT_GT(k, 5);
                break;
            }
            EXPECT_EQ(copy, nullptr) << k;
            EXPECT_EQ(allocator.mInner.Outstanding(), held) << k;
        }
    }
    EXPECT_EQ(allocator.mInner.Outstanding(), 0);

    for (long k = 0;; ++k) {
        FailOnce failing;
        // Declared outside the block so that they survive it: the document and the reader must
        // both be gone before the leak count is read.
        bool ok, triggered;
        {
            XmlReader reader(&failing);
            reader.SetOptions(kOracleOptions);
            reader.AddInputBuffer(text.data(), text.size());
            // Armed only after the input is set up, so k counts from the document's construction
            // and the reading, not from the reader's preparation.
            failing.FailAfter(k);
            DomDocument doc(&failing);
            ok = ReadDom(reader, doc);
            // Must be read before the next line, since FailAfter also clears the flag.
            triggered = failing.Triggered();
            failing.FailAfter(-1);
            DomPrinter printer;
            doc.Accept(&printer);  // a partial tree is still a valid one
        }
        EXPECT_EQ(failing.mInner.Outstanding(), 0) << k;
        if (!triggered) {
            EXPECT_TRUE(ok);
            break;
        }
        EXPECT_FALSE(ok) << k;
    }
}

namespace {

// Records a walk; refuses where told.
class Recorder : public IDomContentHandler {
public:
    std::string refuseStart, refuseEnd;
    bool refuseText = false, refuseEndDocument = false;
    // Each event is added before the answer is worked out, so a refused call still shows in the
    // record: refusing the start of a leaves "Sa" in it.
    std::string events;

    bool StartDocument(DomDocument*) override { return Add("SD"); }
    bool EndDocument(DomDocument*) override { return Add("ED") && !refuseEndDocument; }
    // With refuseStart empty nothing is refused, because an element's name is not empty.
    bool StartElement(DomElement* e) override { return Add("S" + Name(e)) && Name(e) != refuseStart; }
    bool EndElement(DomElement* e) override { return Add("E" + Name(e)) && Name(e) != refuseEnd; }
    bool CharacterData(DomCharacterData* n) override { return Add("T" + Name(n)) && !refuseText; }

private:
    static std::string Name(DomNode* n) { return n->GetName().c_str(); }
    bool Add(const std::string& event) {
        events += event + " ";
        return true;
    }
};

class EventRecorder : public IContentHandler {
public:
    int refuseStartNumber = 0;  // 1-based; 0: none
    std::string events;

    void StartDocument() override { events += "D "; }
    void EndDocument() override { events += "d "; }
    bool StartPrologue() override {
        events += "X ";
        return true;
    }
    bool StartElement(const char* name, const char* const*, size_t count) override {
        // The attribute count appears only when it is not zero: <r k='v'> gives "Sr+1" and <e>
        // gives "Se".
        events += "S" + std::string(name) + (count ? "+" + std::to_string(count) : "") + " ";
        // The number runs on over several Parse calls with the same recorder, so once start 2 has
        // been refused, a resumed parse accepts start 3.
        return ++mStarts != refuseStartNumber;
    }
    bool EndElement(const char* name) override {
        events += "E" + std::string(name) + " ";
        return true;
    }
    bool CharacterData(const char* text, size_t length) override {
        events += "T" + std::string(text, length) + " ";
        return true;
    }
    bool EntityRef(const char* name) override {
        events += "R" + std::string(name) + " ";
        return true;
    }

private:
    int mStarts = 0;
};

// The recorder is a copy, so callers can pass a temporary and keep their own unchanged; the events
// come back as the return value.
std::string Walk(const std::string& text, Recorder recorder, bool* result = nullptr) {
    TestAllocator allocator;
    const DocPtr doc = Build(text, allocator);
    const bool accepted = doc->Accept(&recorder);
    if (result) *result = accepted;
    return recorder.events;
}

// Takes the recorder by reference so that the caller's own object gets the events. Options default
// to 0, so optional node types are reported only in the cases that ask for them.
std::string ParseEvents(const std::string& text, EventRecorder& recorder, bool* result = nullptr,
                        uint32_t options = 0) {
    XmlParser parser;
    parser.SetOptions(options);
    parser.AddInputBuffer(text.data(), text.size());
    const bool ok = parser.Parse(&recorder);
    if (result) *result = ok;
    return recorder.events;
}

}  // namespace

TEST(XmlContentHandler, VisitorAnswersSteerTheWalk) {
    const std::string doc = "<r><a><x/></a><b>t<y/></b><c/></r>";
    EXPECT_EQ(Walk(doc, Recorder{}), "SD Sr Sa Sx Ex Ea Sb Tt Sy Ey Eb Sc Ec Er ED ");
    Recorder skip;
    skip.refuseStart = "a";  // children skipped, the end still reported
    EXPECT_EQ(Walk(doc, skip), "SD Sr Sa Ea Sb Tt Sy Ey Eb Sc Ec Er ED ");
    Recorder stopText;
    stopText.refuseText = true;  // the text's later siblings are not visited
    EXPECT_EQ(Walk(doc, stopText), "SD Sr Sa Sx Ex Ea Sb Tt Eb Sc Ec Er ED ");
    Recorder stopEnd;
    // Refusing an end drops the later siblings b and c, but the parent's end and the document's
    // end still follow.
    stopEnd.refuseEnd = "a";
    EXPECT_EQ(Walk(doc, stopEnd), "SD Sr Sa Sx Ex Ea Er ED ");
    Recorder lastWord;
    lastWord.refuseEndDocument = true;
    // Starts as the opposite of what is expected, so the check cannot pass unless Walk stores the
    // answer. It shows that a refusal by EndDocument reaches Accept's caller.
    bool result = true;
    Walk(doc, lastWord, &result);
    EXPECT_FALSE(result);

    // The defaults visit everything and answer true.
    TestAllocator allocator;
    IDomContentHandler defaults;
    EXPECT_TRUE(Build(doc, allocator)->Accept(&defaults));
}

TEST(XmlContentHandler, ParseDeliversEventsAndStopsOnRequest) {
    {
        EventRecorder r;
        bool ok = false;
        // An empty element gets its end right after its start; the declaration is not passed on.
        EXPECT_EQ(ParseEvents("<?xml version='1.0'?><r k='v'><e/>t</r>", r, &ok), "D Sr+1 Se Ee Tt Er d ");
        EXPECT_TRUE(ok);
    }
    {
        EventRecorder r;
        r.refuseStartNumber = 2;
        bool ok = false;
        // Stopping is not an error: Parse answers true and the document end is still delivered.
        // The refused a gets no end event, and nothing after it is reported.
        EXPECT_EQ(ParseEvents("<r><a/><b><c/></b></r>", r, &ok), "D Sr Sa d ");
        EXPECT_TRUE(ok);
    }
    {
        EventRecorder r;
        bool ok = true;
        // A failure of the reader ends differently from a stop: the events before it stand, but no
        // document end follows and Parse answers false.
        EXPECT_EQ(ParseEvents("<r><a>x</a>&bogus;</r>", r, &ok), "D Sr Sa Tx Ea ");
        EXPECT_FALSE(ok);
    }
    {
        EventRecorder r;
        // With this option the start and the end of the document arrive twice, so a handler used
        // with it must bear repeated calls.
        EXPECT_EQ(ParseEvents("<r/>", r, nullptr, XmlReader::kOptionDocumentNodes), "D D Sr Er d d ");
    }
    {
        EventRecorder r;
        EXPECT_EQ(ParseEvents("<r>a&ext;b</r>", r, nullptr, XmlReader::kOptionEntityReferences),
                  "D Sr Ta Rext Tb Er d ");
    }

    // Without a handler the document is read and only its outcome told.
    for (const auto& [text, good] :
         {std::pair<std::string, bool>{"<r><a/>text</r>", true}, {"<r>&bogus;</r>", false}}) {
        XmlParser parser;
        parser.AddInputBuffer(text.data(), text.size());
        EXPECT_EQ(parser.Parse(nullptr), good) << text;
        // Parse has used up the input in both cases, the good and the failed one, so a further
        // Read finds nothing.
        EXPECT_FALSE(parser.Read());
    }

    // A null handler means the one given last time: the second call reads on.
    XmlParser parser;
    const std::string text = "<r><a/><b/></r>";
    parser.AddInputBuffer(text.data(), text.size());
    EventRecorder r;
    r.refuseStartNumber = 2;
    EXPECT_TRUE(parser.Parse(&r));
    EXPECT_TRUE(parser.Parse());
    // The second call opens with its own D and goes on at b. The end of a is in neither part,
    // because the refusal at its start dropped it.
    EXPECT_EQ(r.events, "D Sr Sa d D Sb Eb Er d ");
}
