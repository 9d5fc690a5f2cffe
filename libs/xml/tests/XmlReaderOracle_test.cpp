// The reader against real peers: python's pulldom for the node stream and
// xmllint for what a conforming parser rejects.
#include <quarn/test/TestKit.h>
#include <quarn/xml/XmlReader.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "XmlTestSupport.h"

using namespace Quarn::XML;

namespace {
// Processing instructions are reported by default here. The reader is handed the caller's bytes
// without asking for a copy, which is fine because data outlives the local reader.
std::string DumpDocument(const std::string& data, uint32_t options = XmlReader::kOptionProcessingInstructions) {
    XmlReader reader;
    reader.SetOptions(options);
    reader.AddInputBuffer(data.data(), data.size(), kEncodingAuto);
    return XmlTest::DumpNodes(reader);
}

// Every call overwrites the same doc.xml, so one temporary directory serves a whole table. Any run
// that isn't ok counts as a rejection, which is why callers first check that xmllint is installed.
// With --nonet it fetches nothing over the network.
bool XmllintRejects(const std::string& dir, const std::string& data) {
    const std::string path = dir + "/doc.xml";
    Quarn::Test::WriteFile(path, data);
    return !Quarn::Test::RunCommand({"xmllint", "--noout", "--nonet", path}).ok();
}
}  // namespace

// The Python script fills the temporary directory with numbered pairs, NN.xml and NN.expected, and
// each document's dump must equal its partner byte for byte.
TEST(XmlReaderOracle, NodeStreamMatchesPulldom) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const Quarn::Test::TempDir tmp("quarn-xml-pulldom");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    const auto corpus = Quarn::Test::RunCommand({Quarn::Test::kPython, QUARN_XML_TEST_DIR "/pulldom_corpus.py", dir});
    ASSERT_TRUE(corpus.ok()) << corpus.err;
    int documents = 0;
    // The loop has no upper bound and stops at the first number without a readable .xml file, so a
    // gap in the numbering hides everything after it.
    for (int n = 0;; ++n) {
        char name[16];
        // Two digits at least: 7 gives "/07" and 100 gives "/100".
        std::snprintf(name, sizeof name, "/%02d", n);
        const std::string base = dir + name;
        if (access((base + ".xml").c_str(), R_OK) != 0) break;
        const std::string data = Quarn::Test::ReadFile(base + ".xml");
        EXPECT_EQ(DumpDocument(data), Quarn::Test::ReadFile(base + ".expected")) << base << ".xml";
        ++documents;
    }
    // Without this floor, an empty or cut-off corpus would pass with nothing compared.
    EXPECT_GE(documents, 50);
}

TEST(XmlReaderOracle, RejectedByXmllintFailWithTheirCodes) {
    QUARN_REQUIRE_TOOL("xmllint");
    const Quarn::Test::TempDir tmp("quarn-xml-reject");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    // The document is a std::string because the UTF-16 rows contain zero bytes and need explicit
    // lengths: 2 bytes of BOM plus 9 units of 2 bytes make 20. The literal in the first of them is
    // split before "a" because a hex escape would otherwise swallow that letter as another digit.
    struct Case {
        const char* what;
        std::string doc;
        uint32_t result;
    } cases[] = {
            {"cut in start tag", "<r><a b='1'", kXmlErrorUnclosedToken},
            {"cut in element name", "<r><abc", kXmlErrorUnclosedToken},
            {"cut in comment", "<r><!-- never", kXmlErrorUnclosedToken},
            {"cut in declaration", "<?xml version='1.0'", kXmlErrorIncompletePI},
            {"cut in processing instruction", "<r><?pi data", kXmlErrorIncompletePI},
            {"cut in doctype", "<!DOCTYPE r [<!ELEMENT r ANY>", kXmlErrorUnclosedToken},
            {"unclosed CDATA", "<r><![CDATA[data</r>", kXmlErrorUnclosedToken},
            {"cut in UTF-8 sequence", "<r>\xE2\x82", kXmlErrorIncompleteEncodedChar},
            {"invalid UTF-8 lead", "<r>\xFF</r>", kXmlErrorInvalidEncodedChar},
            {"overlong UTF-8", "<r>\xC0\xAF</r>", kXmlErrorInvalidEncodedChar},
            {"UTF-8 above U+10FFFF", "<r>\xF4\x90\x80\x80</r>", kXmlErrorInvalidEncodedChar},
            {"UTF-16 unpaired high surrogate",
             std::string("\xFF\xFE<\0r\0>\0\x3D\xD8"
                         "a\0<\0/\0r\0>\0",
                         20),
             kXmlErrorInvalidEncodedChar},
            {"UTF-16 lone low surrogate", std::string("\xFF\xFE<\0r\0>\0\x00\xDC<\0/\0r\0>\0", 18),
             kXmlErrorInvalidEncodedChar},
            {"undefined entity", "<r>&undefined;</r>", kXmlErrorUndefinedEntity},
            {"undefined entity in attribute", "<r a='&nope;'/>", kXmlErrorUndefinedEntity},
            {"reference to NUL", "<r>&#0;</r>", kXmlErrorBadCharRef},
            {"reference to control", "<r>&#x1B;</r>", kXmlErrorBadCharRef},
            {"reference to surrogate", "<r>&#xDFFF;</r>", kXmlErrorBadCharRef},
            {"reference past Unicode", "<r>&#x110000;</r>", kXmlErrorBadCharRef},
            {"reference wrapping 32 bits", "<r>&#4294967361;</r>", kXmlErrorBadCharRef},
            {"empty reference", "<r>&#;</r>", kXmlErrorBadCharRef},
            {"reference without semicolon", "<r>&#x41 </r>", kXmlErrorMissingSemicolon},
            {"entity without semicolon", "<r>&amp </r>", kXmlErrorMissingSemicolon},
            {"bare ampersand", "<r>a & b</r>", kXmlErrorSyntax},
            {"attribute without value", "<r a></r>", kXmlErrorSyntax},
            {"unquoted attribute", "<r a=1></r>", kXmlErrorSyntax},
            {"double hyphen in comment", "<r><!-- a -- b --></r>", kXmlErrorSyntax},
            {"end tag at top", "</r>", kXmlErrorInvalidToken},
            {"bad name start", "<r><1/></r>", kXmlErrorInvalidToken},
    };
    // Each row is checked from both sides: xmllint must refuse the document, and the reader must
    // stop with exactly the listed code. No options are set, so errors inside comments, processing
    // instructions and the doctype have to surface even though those nodes weren't asked for.
    for (const Case& c : cases) {
        EXPECT_TRUE(XmllintRejects(dir, c.doc)) << c.what;
        XmlReader reader;
        reader.AddInputBuffer(c.doc.data(), c.doc.size(), kEncodingAuto);
        while (reader.Read()) {}
        EXPECT_EQ(reader.GetResult(), c.result) << c.what << ": " << XmlReader::GetResultString(reader.GetResult());
    }
}

TEST(XmlReaderOracle, LenientAcceptances) {
    // xmllint rejects these; the reader accepts them as its grammar says.
    const bool lint = !Quarn::Test::FindTool("xmllint").empty();
    const Quarn::Test::TempDir tmp("quarn-xml-lenient");
    const std::string& dir = tmp.path();
    struct Case {
        const char* what;
        const char* doc;
        const char* nodes;
    } cases[] = {
            {"mismatched end tag", "<a><b>t</c></a>", "S a {-}\nS b {-}\nT t\nE c\nE a\n"},
            {"several roots", "<a/><b>x</b>", "S a {-}\nE a\nS b {-}\nT x\nE b\n"},
            {"text outside the root", "lead<a>in</a>tail", "S a {-}\nT in\nE a\n"},
            {"duplicate attribute", "<a x='1' x='2'/>", "S a {-} x=1 x=2\nE a\n"},
            {"no space between attributes", "<a x='1'y='2'/>", "S a {-} x=1 y=2\nE a\n"},
            {"raw less-than in attribute", "<a x='<'/>", "S a {-} x=<\nE a\n"},
            {"unclosed root", "<a><b/>", "S a {-}\nS b {-}\nE b\n"},
    };
    for (const Case& c : cases) {
        // xmllint is optional in this test. Without it the comparison is skipped, but the reader's
        // own node streams are still checked.
        if (lint) {
            EXPECT_TRUE(XmllintRejects(dir, c.doc)) << c.what;
        }
        EXPECT_EQ(DumpDocument(c.doc), c.nodes) << c.what;
    }
    // Text outside the root is reported as character data.
    XmlReader reader;
    // The dump leaves out text at the top level, as the "text outside the root" row shows, so this
    // part looks at the node itself. The length 12 is 4 for lead, 4 for the element and 4 for
    // tail.
    reader.AddInputBuffer("lead<a/>tail", 12, kEncodingUTF8);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetNodeType(), XmlReader::kNodeCharacterData);
    EXPECT_STREQ(reader.GetValue(), "lead");
}

// The doctype names a real file on disk and declares nested entities, and the reader must neither
// open the file nor expand the entities. An inotify watch on the file supplies the evidence for
// the first half.
TEST(XmlReaderOracle, ExternalIdentifierAndEntityDeclarationsAreInert) {
    const Quarn::Test::TempDir tmp("quarn-xml-inert");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    const std::string target = dir + "/secret.dtd";
    // The entity leak is declared only in this file, so it could be known only to a reader that
    // had loaded it.
    Quarn::Test::WriteFile(target, "<!ENTITY leak 'secret'>");

    std::string subset = "<!ENTITY lol0 'lol'>";
    // Each level refers ten times to the one below, so a full expansion of lol9 would be 10^9
    // copies of lol, about 3 billion characters.
    for (int i = 1; i <= 9; ++i) {
        subset += "<!ENTITY lol" + std::to_string(i) + " '";
        for (int j = 0; j < 10; ++j) subset += "&lol" + std::to_string(i - 1) + ";";
        subset += "'>";
    }
    const std::string prolog = "<!DOCTYPE r SYSTEM 'file://" + target + "' [" + subset + "]>";

    // Non-blocking mode matters for the read at the end: with no event queued, a blocking
    // descriptor would hang the test exactly when the reader behaves.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after WriteFile, whose own open would otherwise be recorded, and before the
    // first reader exists.
    ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_ACCESS), 0);

    XmlReader reader;
    reader.SetOptions(XmlReader::kOptionDoctype);
    const std::string plain = prolog + "<r>text</r>";
    reader.AddInputBuffer(plain.data(), plain.size(), kEncodingUTF8);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetNodeType(), XmlReader::kNodeDoctype);
    EXPECT_EQ(reader.GetDoctypeSystemId(), "file://" + target);
    // The dump carries on from the current node, so the doctype already read isn't in it.
    std::string rest = XmlTest::DumpNodes(reader);
    EXPECT_EQ(rest, "S r {-}\nT text\nE r\n");

    // The first name is declared in the internal subset and the second in the external file. Both
    // must come out as undefined, since neither kind of declaration defines an entity for this
    // reader.
    for (const char* name : {"lol9", "leak"}) {
        XmlReader expanding;
        const std::string doc = prolog + "<r>&" + name + ";</r>";
        expanding.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
        EXPECT_EQ(XmlTest::DumpNodes(expanding), "S r {-}\n! undefined entity\n") << name;
    }

    char events[4096];
    // This runs after all the readers have finished. An empty queue gives -1 with EAGAIN, while a
    // recorded open or access would give a positive byte count.
    const ssize_t n = read(watch, events, sizeof events);
    EXPECT_TRUE(n < 0 && errno == EAGAIN) << "the file named by the system identifier was opened";
    close(watch);
}
