/*
 * Checks which namespace XmlReader gives each element when prefixes are declared again at deeper
 * levels, with Python's expat as the judge. Random nested documents are made from a fixed seed and
 * passed to a short script, which prints one URI per element start. The reader then lists the same
 * for its own elements, once with its default allocator and once with one that refuses the memory
 * of the prefix index. Both lists must equal expat's.
 */
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/test/TestKit.h>
#include <quarn/xml/XmlReader.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace Quarn::XML;

namespace {

// Refuses the allocations of one name, serves the rest from malloc.
class RefusingAllocator : public Quarn::Allocator::ICoreAllocator {
public:
    explicit RefusingAllocator(const char* refused) : mRefused(refused) {}
    void* Alloc(size_t size, const char* name, unsigned int) override {
        // A null name is served, and is tested first because strcmp must not get it.
        return name && std::strcmp(name, mRefused) == 0 ? nullptr : std::malloc(size);
    }
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int, unsigned int) override {
        return Alloc(size, name, flags);
    }
    void Free(void* block, size_t) override { std::free(block); }

private:
    const char* mRefused;
};

// Nested elements that declare, redeclare and use a few prefixes and the
// default namespace, with each declaration's URI unique.
std::string RandomDocument(std::mt19937& rng) {
    static const char* kPrefixes[] = {"a", "b", "c", "d"};
    std::string doc;
    std::vector<std::string> open;
    // Holds one entry more than the stack of open elements, the first being the empty scope
    // outside them, so back() is valid at any depth.
    std::vector<std::vector<std::string>> declared(1);
    int serial = 0;
    for (int step = 0; step < 400; ++step) {
        // Closes about one time in three, and always once 31 elements are open, which bounds the
        // depth.
        if (!open.empty() && (rng() % 3 == 0 || open.size() > 30)) {
            doc += "</" + open.back() + ">";
            open.pop_back();
            declared.pop_back();
            continue;
        }
        std::string declarations;
        std::vector<std::string> inScope = declared.back();
        unsigned used = 0;
        for (int n = rng() % 3; n > 0; --n) {
            const int k = rng() % 5;
            if (used & (1u << k)) continue;  // once per element
            used |= 1u << k;
            // Values 0 to 3 pick a prefix and 4 stands for the default namespace, which is kept
            // out of inScope because a name uses it by having no prefix.
            const std::string prefix = k == 4 ? "" : kPrefixes[k];
            declarations += prefix.empty() ? " xmlns='urn:" : " xmlns:" + prefix + "='urn:";
            declarations += std::to_string(++serial) + "'";
            if (!prefix.empty()) inScope.push_back(prefix);
        }
        std::string name = "e" + std::to_string(step);
        // The list already includes this element's own declarations, so a chosen prefix is always
        // declared and expat accepts the document.
        if (!inScope.empty() && rng() % 3) name = inScope[rng() % inScope.size()] + ":" + name;
        doc += "<" + name + declarations + ">";
        open.push_back(name);
        declared.push_back(inScope);
    }
    while (!open.empty()) {
        doc += "</" + open.back() + ">";
        open.pop_back();
    }
    // The loop may leave several elements side by side, and XML allows a single root.
    return "<root>" + doc + "</root>";
}

// The namespace of every element start, "-" for none.
std::string ReadUris(const std::string& doc, Quarn::Allocator::ICoreAllocator* allocator = nullptr) {
    XmlReader reader(allocator);
    reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    std::string uris;
    while (reader.Read()) {
        if (reader.GetNodeType() != XmlReader::kNodeElementStart) continue;
        const char* uri = reader.GetNamespaceURI();
        uris += (uri && *uri ? uri : "-") + std::string("\n");
    }
    // Read answers false both at the end and on an error; only the result code tells that the
    // whole document was read.
    EXPECT_EQ(reader.GetResult(), 0u);
    return uris;
}

}  // namespace

// The newest declaration of a prefix wins, as expat says, also when the
// index of visible prefixes cannot be had and look-ups walk the declarations.
TEST(XmlReaderNamespaceScope, NewestDeclarationWinsAsExpatSays) {
    std::mt19937 rng(7);
    // The name must equal the one the reader allocates its index under; with any other, nothing is
    // refused and the second comparison repeats the first.
    RefusingAllocator noIndex("OrlixXml/XmlReader/PrefixIndex");
    for (int round = 0; round < 20; ++round) {
        const std::string doc = RandomDocument(rng);
        const auto expat = Quarn::Test::RunPython(R"(
import sys, xml.parsers.expat
p = xml.parsers.expat.ParserCreate(namespace_separator='|')
out = []
p.StartElementHandler = lambda name, attrs: out.append(name.split('|')[0] if '|' in name else '-')
p.Parse(sys.stdin.buffer.read(), True)
sys.stdout.write(''.join(u + '\n' for u in out))
)",
                                                  {}, doc);
        ASSERT_TRUE(expat.ok()) << expat.err;
        EXPECT_EQ(ReadUris(doc), expat.out) << doc;
        EXPECT_EQ(ReadUris(doc, &noIndex), expat.out) << doc;
    }
}
