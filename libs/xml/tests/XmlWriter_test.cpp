/*
 * Runs XmlWriter into string sinks and compares the result with exact bytes, or with the values
 * that XmlReader or Python's ElementTree reads back. Output and EncodedOutput tie a writer to a
 * sink, so a test makes its calls and then looks at str(). The order of calls carries many of the
 * rules: a start tag stays open for attributes until content or an end closes it, and a refused
 * call returns false and adds nothing to the sink. Expected values in the random and per-encoding
 * tests come from test helpers, not from the library's own conversions.
 */
#include <quarn/io/StreamCpp.h>
#include <quarn/test/TestKit.h>
#include <quarn/xml/XmlReader.h>
#include <quarn/xml/XmlWriter.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "XmlTestSupport.h"

using namespace Quarn::XML;

namespace {
// A writer over a string; the test keeps its own reference to the stream.
struct Output {
    // Members are destroyed in reverse order, so the writer goes first, while the stream it refers
    // to and the sink below that still exist. Keep this order.
    std::ostringstream sink;
    Quarn::IO::StreamCpp stream{nullptr, &sink};
    XmlWriter writer;

    explicit Output(bool pretty = false) : writer(pretty, kTextUTF8) {
        // The stream is a plain member and its count starts at zero. This reference keeps the
        // count at one when the writer gives its own back; without it the count would reach zero
        // on an object that was not made with new.
        stream.AddRef();
        writer.SetOutputStream(&stream, pretty);
    }
    std::string str() const { return sink.str(); }
};
}  // namespace

TEST(XmlWriter, PrettyExamplesAreByteExact) {
    {
        // With nothing else set, pretty output ends lines with CR LF and indents by two spaces a
        // level. No line break follows the last end tag.
        Output out(true);
        EXPECT_TRUE(out.writer.BeginElement("a"));
        EXPECT_TRUE(out.writer.BeginElement("b"));
        EXPECT_TRUE(out.writer.EndElement("b"));
        EXPECT_TRUE(out.writer.EndElement("a"));
        EXPECT_EQ(out.str(), "<a>\r\n  <b/>\r\n</a>");
    }
    {
        Output out(true);
        EXPECT_TRUE(out.writer.BeginElement("a"));
        // Text keeps the end tag on the same line, since white space added there would become part
        // of the content.
        EXPECT_TRUE(out.writer.WriteCharData("t"));
        EXPECT_TRUE(out.writer.EndElement("a"));
        EXPECT_EQ(out.str(), "<a>t</a>");
    }
    {
        Output out(true);
        // Both settings are made before the first write. With four spaces a level, c lands at
        // eight, inside a and b.
        out.writer.SetIndentSpaces(4);
        out.writer.SetLineEnd(kXmlLineEndLf);
        EXPECT_TRUE(out.writer.WriteXmlDeclaration());
        EXPECT_TRUE(out.writer.BeginElement("a"));
        EXPECT_TRUE(out.writer.BeginElement("b"));
        EXPECT_TRUE(out.writer.BeginElement("c"));
        EXPECT_TRUE(out.writer.WriteCharData("x"));
        EXPECT_TRUE(out.writer.EndElement("c"));
        EXPECT_TRUE(out.writer.EndElement("b"));
        // The comment starts after five spaces: four for its level inside a, and one more from the
        // last argument.
        EXPECT_TRUE(out.writer.WriteComment("note", true, false, 1));
        EXPECT_TRUE(out.writer.EndElement("a"));
        EXPECT_EQ(out.str(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\n    <b>\n        <c>x</c>\n    </b>\n"
                  "     <!-- note -->\n</a>");
    }
    {
        // Without pretty output no white space is added, not even after the declaration.
        Output out(false);
        EXPECT_TRUE(out.writer.WriteXmlDeclaration());
        EXPECT_TRUE(out.writer.BeginElement("requests"));
        EXPECT_TRUE(out.writer.BeginElement("request"));
        EXPECT_TRUE(out.writer.AppendAttribute("id", "7"));
        EXPECT_TRUE(out.writer.EndElement("request"));
        EXPECT_TRUE(out.writer.EndElement("requests"));
        EXPECT_EQ(out.str(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><requests><request id=\"7\"/></requests>");
    }
}

TEST(XmlWriter, ConstructsAndTheirRules) {
    Output out;
    XmlWriter& w = out.writer;
    EXPECT_TRUE(w.BeginElement("e"));
    // All five special characters are escaped, both kinds of quote included, although the value is
    // written in double quotes.
    EXPECT_TRUE(w.AppendAttribute("v", "\"&'<>"));
    EXPECT_TRUE(w.AppendAttribute("empty", ""));
    EXPECT_TRUE(w.AppendAttribute("u16", u"\u00e9\U0001F600"));
    EXPECT_TRUE(w.AppendAttribute("u32", U"\u4e2d"));
    EXPECT_TRUE(w.AppendAttributeFormatted("n", "%d-%s", 42, "x"));
    EXPECT_TRUE(w.AppendAttributeFormatted("w", u"%d", 5));
    // The width pads the number to 300 characters. The refused attribute leaves no trace in the
    // expected text, where the tag ends right after w.
    EXPECT_FALSE(w.AppendAttributeFormatted("long", "%300d", 1)) << "more than 255 characters";
    EXPECT_TRUE(w.WriteCharData("a<b", 2));  // the length cuts the text
    EXPECT_FALSE(w.AppendAttribute("late", "x")) << "the start tag is closed";
    EXPECT_TRUE(w.WriteCDataSection("one"));
    // Consecutive CDATA calls share one section, even when one passes 8-bit and the other 16-bit
    // text, so the output holds a single onetwo.
    EXPECT_TRUE(w.WriteCDataSection(u"two"));
    EXPECT_TRUE(w.BeginProcessingInstruction("pi"));
    // An open processing instruction takes attributes as well, although the start tag of e is
    // closed by now.
    EXPECT_TRUE(w.AppendAttribute("k", "v"));
    EXPECT_FALSE(w.EndElement("e")) << "a processing instruction is open";
    EXPECT_TRUE(w.EndProcessingInstruction());
    EXPECT_FALSE(w.EndProcessingInstruction());
    EXPECT_TRUE(w.EndElement("e"));
    EXPECT_EQ(out.str(),
              "<e v=\"&quot;&amp;&apos;&lt;&gt;\" empty=\"\" u16=\"\xC3\xA9\xF0\x9F\x98\x80\" "
              "u32=\"\xE4\xB8\xAD\" n=\"42-x\" w=\"5\">a&lt;<![CDATA[onetwo]]><?pi k=\"v\"?></e>");

    // No stream was ever set on this writer, so its calls report failure.
    XmlWriter unattached;
    EXPECT_FALSE(unattached.BeginElement("a"));
    EXPECT_FALSE(unattached.WriteCharData("a"));
}

TEST(XmlWriter, NeverWritesIllFormedXml) {
    // One row of the table, run inside an open element r. Accepted rows show how awkward text is
    // rewritten so that a parser gets it back: the CDATA end mark is divided over two sections,
    // and a CR in CDATA moves out into a character reference between two sections, because a
    // parser would turn a plain CR LF into LF.
    struct Case {
        const char* what;
        std::function<bool(XmlWriter&)> call;
        bool ok;
        // Comments have no escapes, so their text does change: a space goes in after a dash that
        // is followed by another dash or by the end. Two dashes come out as dash, space, dash.
        const char* output;  // the whole document; a refused call leaves "<r" to end as "<r/>"
    } cases[] = {
            {"]]> in CDATA", [](XmlWriter& w) { return w.WriteCDataSection("a]]>b"); }, true,
             "<r><![CDATA[a]]]]><![CDATA[>b]]></r>"},
            {"]]> across CDATA calls",
             [](XmlWriter& w) {
                 // The end mark is spread over three calls, so the writer has to remember trailing
                 // brackets from one call to the next. The section is split at the third call,
                 // just before its last character.
                 return w.WriteCDataSection("x]") && w.WriteCDataSection("]") && w.WriteCDataSection(">");
             },
             true, "<r><![CDATA[x]]]]><![CDATA[>]]></r>"},
            {"CR in CDATA", [](XmlWriter& w) { return w.WriteCDataSection("a\r\nb"); }, true,
             "<r><![CDATA[a]]>&#13;<![CDATA[\nb]]></r>"},
            {"line ends in attribute",
             [](XmlWriter& w) {
                 // CR, LF and tab become character references, since a parser turns the plain
                 // characters into spaces inside an attribute value.
                 return w.BeginElement("a") && w.AppendAttribute("v", "1\r\n2\t3") && w.EndElement("a");
             },
             true, "<r><a v=\"1&#13;&#10;2&#9;3\"/></r>"},
            {"CR in text", [](XmlWriter& w) { return w.WriteCharData("a\r\nb\tc"); }, true, "<r>a&#13;\nb\tc</r>"},
            {"]]> in text", [](XmlWriter& w) { return w.WriteCharData("]]>"); }, true, "<r>]]&gt;</r>"},
            {"-- in comment", [](XmlWriter& w) { return w.WriteComment("a--b---c-"); }, true,
             "<r><!-- a- -b- - -c- --></r>"},
            {"NUL in text", [](XmlWriter& w) { return w.WriteCharData("a\0b", 3); }, false, "<r/>"},
            {"control in attribute", [](XmlWriter& w) { return w.BeginElement("a") && w.AppendAttribute("v", "\x1B"); },
             false, "<r><a/>"},
            {"U+FFFE in CDATA", [](XmlWriter& w) { return w.WriteCDataSection(U"\uFFFE"); }, false, "<r/>"},
            {"lone surrogate", [](XmlWriter& w) { return w.WriteCharData(u"\xD800x"); }, false, "<r/>"},
            {"invalid UTF-8", [](XmlWriter& w) { return w.WriteCharData("\xC3("); }, false, "<r/>"},
            {"UTF-8 surrogate", [](XmlWriter& w) { return w.WriteCharData("\xED\xA0\x80"); }, false, "<r/>"},
            {"control in comment", [](XmlWriter& w) { return w.WriteComment("\x01"); }, false, "<r/>"},
            {"bad element name", [](XmlWriter& w) { return w.BeginElement("a b"); }, false, "<r/>"},
            {"empty element name", [](XmlWriter& w) { return w.BeginElement(""); }, false, "<r/>"},
            {"bad attribute name", [](XmlWriter& w) { return w.BeginElement("a") && w.AppendAttribute("1x", "v"); },
             false, "<r><a/>"},
            {"bad target", [](XmlWriter& w) { return w.BeginProcessingInstruction("?x"); }, false, "<r/>"},
            {"pair in 16-bit text", [](XmlWriter& w) { return w.WriteCharData(u"\U0001F600&"); }, true,
             "<r>\xF0\x9F\x98\x80&amp;</r>"},
    };
    for (const Case& c : cases) {
        // A fresh writer for each row keeps one row's open tags and remembered brackets out of the
        // next.
        Output out;
        ASSERT_TRUE(out.writer.BeginElement("r"));
        EXPECT_EQ(c.call(out.writer), c.ok) << c.what;
        // The result is not checked. In the two rows where an attribute of a is refused, a is
        // still the innermost element, so this call closes a and the expected text has no end for
        // r.
        out.writer.EndElement("r");
        EXPECT_EQ(out.str(), c.output) << c.what;
    }
}

TEST(XmlWriter, OtherOutputEncodings) {
    {
        std::ostringstream sink;
        Quarn::IO::StreamCpp stream(nullptr, &sink);
        stream.AddRef();
        // Text given as 8-bit and 16-bit units goes into the same 16-bit document below, so both
        // have to be converted or copied to one form.
        XmlWriter writer(false, kTextUCS2);
        writer.SetOutputStream(&stream, false);
        EXPECT_TRUE(writer.WriteXmlDeclaration());
        EXPECT_TRUE(writer.BeginElement("a"));
        EXPECT_TRUE(writer.AppendAttribute("v", "\xC3\xA9&"));
        EXPECT_TRUE(writer.WriteCharData(u"\U0001F600\u4e2d"));
        EXPECT_TRUE(writer.EndElement("a"));
        // Read back as UTF-16LE, the declaration's encoding.
        const std::string bytes = sink.str();
        XmlReader reader;
        reader.AddInputBuffer(bytes.data(), bytes.size(), kEncodingAuto);
        // With this option the first Read stops at the declaration and gives its encoding as an
        // attribute. The next two reach the start tag and the text.
        reader.SetOptions(XmlReader::kOptionXmlDeclaration);
        ASSERT_TRUE(reader.Read());
        EXPECT_STREQ(reader.GetAttributeValue("encoding"), "UTF-16LE");
        ASSERT_TRUE(reader.Read());
        EXPECT_STREQ(reader.GetAttributeValue("v"), "\xC3\xA9&");
        ASSERT_TRUE(reader.Read());
        EXPECT_STREQ(reader.GetValue(), "\xF0\x9F\x98\x80\xE4\xB8\xAD");
    }
    {
        std::ostringstream sink;
        Quarn::IO::StreamCpp stream(nullptr, &sink);
        stream.AddRef();
        XmlWriter writer(false, kTextASCII);
        writer.SetOutputStream(&stream, false);
        EXPECT_TRUE(writer.WriteXmlDeclaration());
        EXPECT_TRUE(writer.BeginElement("a"));
        EXPECT_FALSE(writer.WriteCharData("\xC3\xA9")) << "US-ASCII cannot hold it";
        // The output encoding limits names as well as values. Neither refusal stops the writer:
        // the plain text and the end tag that follow still go out.
        EXPECT_FALSE(writer.AppendAttribute("\xC3\xA9", "x"));
        EXPECT_TRUE(writer.WriteCharData(U"plain"));
        EXPECT_TRUE(writer.EndElement("a"));
        EXPECT_EQ(sink.str(), "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>plain</a>");
    }
}

TEST(XmlWriter, StreamReferenceAndWriteFailure) {
    std::ostringstream sink;
    Quarn::IO::StreamCpp stream(nullptr, &sink);
    stream.AddRef();
    {
        XmlWriter writer;
        writer.SetOutputStream(&stream, false);
        EXPECT_EQ(stream.GetRefCount(), 2);
        // Setting the same stream again must not add a reference, or one would be left over when
        // the writer is gone.
        writer.SetOutputStream(&stream, false);
        EXPECT_EQ(stream.GetRefCount(), 2);
        // With badbit set the sink takes no more output, and that failure has to come back through
        // the stream and the writer as the result of BeginElement.
        sink.setstate(std::ios::badbit);
        EXPECT_FALSE(writer.BeginElement("a"));
    }
    // The writer has left its scope and given its reference back, failed write or not, so only the
    // test's own is left.
    EXPECT_EQ(stream.GetRefCount(), 1);
}

namespace {
std::string RandomName(std::mt19937& rng) {
    // The first piece comes from characters that may start an XML name. Digits, the dot, the dash
    // and the combining mark U+0300 may only follow, so they stand in the second list alone.
    static const std::vector<std::string> first = {"a", "B", "_", "z", "\xC3\xA9", "\xE4\xB8\xAD", "item", "Q"};
    static const std::vector<std::string> rest = {"a", "9", ".", "-", "_", "x", "\xC3\xA9", "\xCC\x80"};
    std::string name = first[rng() % first.size()];
    for (int n = rng() % 6; n > 0; --n) name += rest[rng() % rest.size()];
    return name;
}

std::string RandomValue(std::mt19937& rng) {
    // The pieces are chosen to collide with markup and with a parser's line end and white space
    // handling. Joined at random they also form sequences across a border, such as a single
    // bracket followed by a piece that starts with two. The value may be empty, as zero pieces can
    // be drawn.
    static const std::vector<std::string> pieces = {
            "&",     "<",    ">",  "\"",           "'", "\r", "\n",   "\t",       "]]>",          "--",
            "-",     "]",    "]]", "\r\n",         " ", "x",  "text", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
            "&amp;", "<!--", "?>", "\xEF\xBF\xBD",
    };
    std::string value;
    for (int n = rng() % 8; n > 0; --n) value += pieces[rng() % pieces.size()];
    return value;
}
}  // namespace

TEST(XmlWriter, RandomDocumentsRoundTripThroughXmllintAndElementTree) {
    QUARN_REQUIRE_TOOL("xmllint");
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const Quarn::Test::TempDir tmp("quarn-xml-writer");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    // The seed is fixed and the standard defines the sequence of mt19937, so a failing document
    // comes back on the next run. Adding or removing a draw changes the documents that follow.
    std::mt19937 rng(20261218);
    for (int round = 0; round < 8; ++round) {
        // Odd rounds are pretty printed and even ones are not. Both must give the same kind of
        // result, so indentation may not end up in the text of an item.
        Output out(round % 2 == 1);
        std::string expected;
        ASSERT_TRUE(out.writer.WriteXmlDeclaration());
        ASSERT_TRUE(out.writer.BeginElement("root"));
        for (int item = 0; item < 12; ++item) {
            const std::string tag = RandomName(rng);
            ASSERT_TRUE(out.writer.BeginElement(tag.c_str())) << tag;
            std::map<std::string, std::string> attributes;
            for (int n = rng() % 4; n > 0; --n) {
                const std::string name = RandomName(rng);
                // A name drawn twice is skipped, because the writer refuses to repeat an attribute
                // within an element. An item can thus have fewer attributes than were drawn.
                if (attributes.count(name)) continue;
                attributes[name] = RandomValue(rng);
                ASSERT_TRUE(out.writer.AppendAttribute(name.c_str(), attributes[name].c_str()));
            }
            std::string text;
            for (int n = rng() % 5; n > 0; --n) {
                const std::string piece = RandomValue(rng);
                switch (rng() % 3) {
                case 0:
                    // Character data and CDATA add to the same expected text, as a parser reports
                    // no difference between them.
                    ASSERT_TRUE(out.writer.WriteCharData(piece.c_str()));
                    text += piece;
                    break;
                case 1:
                    ASSERT_TRUE(out.writer.WriteCDataSection(piece.c_str()));
                    text += piece;
                    break;
                // A comment adds nothing to the expected text, and pieces on either side of it are
                // expected to join up.
                default: ASSERT_TRUE(out.writer.WriteComment(piece.c_str())); break;
                }
            }
            ASSERT_TRUE(out.writer.EndElement(tag.c_str()));
            // The lines follow what etree_dump.py is expected to print: the tag with its sorted
            // attributes, then a text line that is there even when the text is empty.
            expected += "S " + tag;
            for (auto& [name, value] : attributes) expected += " " + name + "=" + XmlTest::Escape(value);
            expected += "\nT " + XmlTest::Escape(text) + "\n";
        }
        ASSERT_TRUE(out.writer.EndElement("root"));

        const std::string path = dir + "/doc.xml";
        Quarn::Test::WriteFile(path, out.str());
        const auto lint = Quarn::Test::RunCommand({"xmllint", "--noout", path});
        // This check does not end the test, so ElementTree still gets to parse the document after
        // a complaint from xmllint.
        EXPECT_TRUE(lint.ok()) << lint.out << lint.err << out.str();
        const auto parsed = Quarn::Test::RunCommand({Quarn::Test::kPython, QUARN_XML_TEST_DIR "/etree_dump.py", path});
        ASSERT_TRUE(parsed.ok()) << parsed.err;
        // Python sorts attribute names by code point, as std::map sorts the UTF-8 bytes.
        EXPECT_EQ(parsed.out, expected) << out.str();
    }
}

namespace {
// One writer per output encoding, over a string.
struct EncodedOutput {
    std::ostringstream sink;
    Quarn::IO::StreamCpp stream{nullptr, &sink};
    XmlWriter writer;
    explicit EncodedOutput(int32_t encoding) : writer(false, encoding) {
        // The writer's reference comes on top of this one, for the same reason as in Output.
        stream.AddRef();
        writer.SetOutputStream(&stream, false);
    }
    std::string str() const { return sink.str(); }
};

std::u16string ToUtf16(const std::u32string& s) {
    std::u16string out;
    for (char32_t c : s) {
        if (c > 0xFFFF) {
            // Splits the 20 bits left after subtracting 0x10000 into two halves of ten. For
            // U+1F600 that leaves 0xF600, whose upper bits 0x3D give 0xD83D and whose lower bits
            // 0x200 give 0xDE00.
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string ToUtf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        // n is the length of the sequence and also the index of its lead byte mark. U+4E2D takes
        // three bytes: 0xE0 with the top bits 4 is 0xE4, then six bits at a time give 0xB8 and
        // 0xAD.
        const int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        static const unsigned char kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        out += char(n == 1 ? c : (kLead[n] | (c >> (6 * (n - 1)))));
        for (int k = n - 2; k >= 0; --k) out += char(0x80 | ((c >> (6 * k)) & 0x3F));
    }
    return out;
}
}  // namespace

// Every call either writes a document expat reads back to the same values, or
// is refused with the output exactly as it was before the call.
TEST(XmlWriter, EachEncodingAndWidthWritesWholeCallsOrNothing) {
    // The second part of each pair is the Python codec that decodes the output, and it also starts
    // the key for the outcome. Five encodings, three input widths and four texts make 60
    // documents.
    const std::vector<std::pair<int32_t, const char*>> encodings = {{kTextUTF8, "utf-8"},
                                                                    {kTextUCS2, "utf-16-le"},
                                                                    {kTextUCS4, "utf-32-le"},
                                                                    {kTextLatin1, "latin-1"},
                                                                    {kTextASCII, "ascii"}};
    const std::vector<std::u32string> texts = {U"plain &<>\"'", U"caf\u00e9", U"\u4e2d\u6587", U"x\U0001F600y"};
    // Keys have the form codec/width/text, with the text in UTF-8. Indexing an absent key yields
    // false, so the lookups at the end must spell a key just as it is built in the loop.
    std::map<std::string, bool> outcome;
    for (const auto& [encoding, codec] : encodings) {
        for (int width : {8, 16, 32}) {
            for (const std::u32string& text : texts) {
                const std::string utf8 = ToUtf8(text);
                const std::u16string utf16 = ToUtf16(text);
                auto attribute = [&](XmlWriter& w) {
                    return width == 8    ? w.AppendAttribute("v", utf8.c_str())
                           : width == 16 ? w.AppendAttribute("v", utf16.c_str())
                                         : w.AppendAttribute("v", text.c_str());
                };
                auto chars = [&](XmlWriter& w) {
                    return width == 8    ? w.WriteCharData(utf8.c_str())
                           : width == 16 ? w.WriteCharData(utf16.c_str())
                                         : w.WriteCharData(text.c_str());
                };
                const std::string what = std::string(codec) + "/" + std::to_string(width) + "/" + utf8;
                EncodedOutput out(encoding);
                ASSERT_TRUE(out.writer.WriteXmlDeclaration());
                ASSERT_TRUE(out.writer.BeginElement("r"));
                // Taken after BeginElement, so the comparison shows that a refused attribute adds
                // not even its name or a space to the open tag.
                std::string before = out.str();
                const bool attributeOk = attribute(out.writer);
                if (!attributeOk) {
                    EXPECT_EQ(out.str(), before) << what;
                }
                // The snapshot is renewed because an accepted attribute has changed the output
                // since the first one.
                before = out.str();
                const bool textOk = chars(out.writer);
                if (!textOk) {
                    EXPECT_EQ(out.str(), before) << what;
                }
                ASSERT_TRUE(out.writer.EndElement("r"));
                // Whether a text can be written depends on encoding, width and characters, not on
                // where it goes. The check of the Python output relies on this, as it uses
                // attributeOk for both values.
                EXPECT_EQ(attributeOk, textOk) << what;
                outcome[what] = textOk;
                // The script decodes the bytes itself, cuts off the declaration and encodes the
                // rest as UTF-8, so the declared encoding cannot disagree with what the parser is
                // given. A byte order mark would fail the startswith check. Values are printed in
                // hex, which keeps line ends and the console's encoding out of the comparison.
                const auto r = Quarn::Test::RunPython(R"(
import sys, xml.etree.ElementTree as ET
data = sys.stdin.buffer.read().decode(sys.argv[1])
assert data.startswith('<?xml version="1.0" encoding="'), data
root = ET.fromstring(data[data.index('?>') + 2:].encode('utf-8'))
print(root.get('v', '<none>').encode('utf-8').hex())
print((root.text or '').encode('utf-8').hex())
)",
                                                      {codec}, out.str());
                ASSERT_TRUE(r.ok()) << what << ": " << r.err;
                const std::string hex = Quarn::Test::ToHex(utf8);
                // When both calls were refused, the attribute line holds the hex of the default
                // value and the text line is empty.
                EXPECT_EQ(r.out, attributeOk ? hex + "\n" + hex + "\n" : Quarn::Test::ToHex("<none>") + "\n\n") << what;
            }
        }
    }
    // Characters above U+FFFF reach a UTF-16 document as pairs, from every width it takes.
    EXPECT_TRUE(outcome["utf-16-le/8/x\xF0\x9F\x98\x80y"]);
    EXPECT_TRUE(outcome["utf-16-le/16/x\xF0\x9F\x98\x80y"]);
    // What the outputs cannot carry is refused whole.
    EXPECT_FALSE(outcome["utf-16-le/32/plain &<>\"'"]);
    // This text is plain ASCII, so the refusal comes from the pairing of input width and output
    // encoding, not from a character that does not fit.
    EXPECT_FALSE(outcome["utf-32-le/16/plain &<>\"'"]);
    EXPECT_FALSE(outcome["latin-1/16/plain &<>\"'"]);
    // Here the width is accepted and the character is the reason: U+00E9 lies above the 7-bit
    // range.
    EXPECT_FALSE(outcome["ascii/8/caf\xC3\xA9"]);
}

TEST(XmlWriter, ReservedTargetsAndRepeatedAttributesAreRefused) {
    // XML reserves this target in any mix of upper and lower case. The refusal leaves the start
    // tag of r open, so it still ends as an empty element.
    for (const char* target : {"xml", "XML", "xMl"}) {
        Output out;
        ASSERT_TRUE(out.writer.BeginElement("r"));
        EXPECT_FALSE(out.writer.BeginProcessingInstruction(target)) << target;
        out.writer.EndElement("r");
        EXPECT_EQ(out.str(), "<r/>") << target;
    }
    {
        Output out;
        // Only the whole name is reserved, so a longer target that begins with it is accepted. It
        // is also written here with no element open.
        EXPECT_TRUE(out.writer.BeginProcessingInstruction("xml-stylesheet"));
        EXPECT_TRUE(out.writer.EndProcessingInstruction());
        EXPECT_EQ(out.str(), "<?xml-stylesheet?>");
    }
    // One entry for each input width of the plain and the formatted call. The first attribute is
    // always added through the 8-bit call, so a repeat has to be found across widths.
    const std::vector<std::function<bool(XmlWriter&)>> repeats = {
            [](XmlWriter& w) { return w.AppendAttribute("a", "2"); },
            [](XmlWriter& w) { return w.AppendAttribute("a", u"2"); },
            [](XmlWriter& w) { return w.AppendAttribute("a", U"2"); },
            [](XmlWriter& w) { return w.AppendAttributeFormatted("a", "%d", 2); },
            [](XmlWriter& w) { return w.AppendAttributeFormatted("a", u"%d", 2); },
            [](XmlWriter& w) { return w.AppendAttributeFormatted("a", U"%d", 2); },
    };
    for (size_t i = 0; i < repeats.size(); ++i) {
        Output out;
        ASSERT_TRUE(out.writer.BeginElement("e"));
        ASSERT_TRUE(out.writer.AppendAttribute("a", "1"));
        EXPECT_FALSE(repeats[i](out.writer)) << i;
        // The refused repeat leaves the tag open and the first value in place, so another name can
        // still be added.
        EXPECT_TRUE(out.writer.AppendAttribute("b", "1"));
        // Starting f closes the tag of e and clears the names seen so far. The call refused a
        // moment ago is now accepted and writes its 2.
        ASSERT_TRUE(out.writer.BeginElement("f"));
        EXPECT_TRUE(repeats[i](out.writer)) << "a new element starts afresh";
        out.writer.EndElement("f");
        out.writer.EndElement("e");
        EXPECT_EQ(out.str(), "<e a=\"1\" b=\"1\"><f a=\"2\"/></e>") << i;
    }
}
