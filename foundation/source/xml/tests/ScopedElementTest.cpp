#include <vel/foundation/xml/ScopedElement.h>

#include <quarn/io/FileStream.h>
#include <quarn/xml/XmlWriter.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vel::foundation::xml::ScopedElement;
using namespace Quarn::Test;

// A writer over a file stream, for one document.
struct Document {
    explicit Document(const std::string& path) : file(path.c_str()) {
        opened = file.Open(Quarn::IO::FileStream::kAccessFlagReadWrite, Quarn::IO::FileStream::kCDCreateAlways);
        file.AddRef();  // the writer's reference must not free a stack object
        writer.SetOutputStream(&file, false);
    }
    Quarn::IO::FileStream file;
    Quarn::XML::XmlWriter writer;
    bool opened = false;
};

TEST(ScopedElement, NestedScopesMakeAWellFormedDocument) {
    QUARN_REQUIRE_TOOL("xmllint");
    TempDir dir("scoped");
    const std::string path = dir / "manifest.xml";
    bool failed = true;
    {
        Document doc(path);
        ASSERT_TRUE(doc.opened);
        ScopedElement root(&doc.writer, "saves");
        root.attribute("version", "2").attribute("owner", "Zoë & <co> \"q\" 'a'");
        {
            ScopedElement file(root, "file");
            file.attribute("name", "slot1.sav");
            ScopedElement copy(file, "copy");
            copy.attribute("where", "local").text("a < b > c & \"d\" 'e' — ✓");
        }
        {
            ScopedElement empty(root, "empty");
            empty.close();
            empty.close();
        }
        ScopedElement late(root, "late");
        late.text("t");
        late.attribute("ignored", "x");  // after content: not written
        late.close();
        EXPECT_TRUE(late.failed());
        root.close();
        failed = root.failed();
    }
    EXPECT_TRUE(failed) << "the late attribute was refused, and the root says so";
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("<empty/>"), std::string::npos) << text;
    EXPECT_EQ(text.find("ignored"), std::string::npos) << text;
    EXPECT_EQ(text.find("</empty>"), std::string::npos) << text;
    EXPECT_TRUE(RunCommand({"xmllint", "--noout", path}).ok());
    const auto r = RunPython(R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def walk(e, depth):
    print(depth, e.tag, sorted(e.attrib.items()), repr(e.text))
    for c in e: walk(c, depth + 1)
walk(root, 0)
)",
                             {path});
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out,
              "0 saves [('owner', 'Zoë & <co> \"q\" \\'a\\''), ('version', '2')] None\n"
              "1 file [('name', 'slot1.sav')] None\n"
              "2 copy [('where', 'local')] 'a < b > c & \"d\" \\'e\\' — ✓'\n"
              "1 empty [] None\n"
              "1 late [] 't'\n");
}

TEST(ScopedElement, FailuresReachTheRootScope) {
    {
        Document doc("/dev/full");
        ASSERT_TRUE(doc.opened);
        ScopedElement root(&doc.writer, "saves");
        {
            ScopedElement child(root, "file");
            child.attribute("name", "a").text("body");
        }
        root.close();
        EXPECT_TRUE(root.failed()) << "every write to /dev/full fails";
    }
    TempDir dir("scoped");
    {
        Document doc(dir / "bad.xml");
        ScopedElement root(&doc.writer, "saves");
        {
            ScopedElement child(root, "file");
            child.attribute("name", "\xff\xfe");  // not UTF-8
            EXPECT_TRUE(child.failed());
        }
        root.close();
        EXPECT_TRUE(root.failed());
    }
    {
        Document doc(dir / "good.xml");
        ScopedElement root(&doc.writer, "saves");
        {
            ScopedElement child(root, "file");
            child.attribute("name", "a").text("body");
        }
        root.close();
        EXPECT_FALSE(root.failed());
    }
    Quarn::XML::XmlWriter unattached;
    ScopedElement orphan(&unattached, "x");
    EXPECT_TRUE(orphan.failed()) << "a writer without a stream writes nothing";
}

}  // namespace
