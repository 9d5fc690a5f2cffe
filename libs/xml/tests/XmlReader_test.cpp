/*
 * Exercises XmlReader from single bytes up to whole documents: decoding, positions, the input
 * stack, streams, long tokens, grammar, namespaces and memory. The decoding tests step through
 * characters with Chars and Decode and never call Read, while the parsing tests loop over Read and
 * flatten the nodes into one string, through Parse or XmlTest::DumpNodes, to compare with a
 * literal. End of input and failure both end such a loop, so the result code has to be checked
 * afterwards to tell them apart. TestStream and FailingAllocator make a read or an allocation fail
 * at a chosen count. The tests share no state.
 */
#include <quarn/io/StreamNull.h>
#include <quarn/xml/XmlReader.h>
#include <quarn/test/TestAllocator.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "XmlTestSupport.h"

using Quarn::XML::XmlReader;
using namespace Quarn::XML;
using XmlTest::Bytes;

namespace {
// The characters of an input as the parser sees them, and the result that ended them.
std::vector<int32_t> Chars(XmlReader& reader, uint32_t* result = nullptr) {
    std::vector<int32_t> chars;
    // Adding an input already makes its first character current, so the loop takes a character
    // before it moves on. A negative value means either the end or an error.
    while (reader.GetCurrentChar() >= 0) {
        chars.push_back(reader.GetCurrentChar());
        reader.NextChar();
    }
    // Read only after the loop, because a bad sequence is found when the reader reaches it and not
    // when the input is added, unless it comes first.
    if (result) *result = reader.GetResult();
    return chars;
}

// The reader borrows the bytes of data, which the caller keeps alive for the whole call.
std::vector<int32_t> Decode(const std::string& data, int32_t encoding, uint32_t* result) {
    XmlReader reader;
    reader.AddInputBuffer(data.data(), data.size(), encoding);
    return Chars(reader, result);
}

// A stream over a string that can fail its reads and delivers at most a few bytes at a time.
class TestStream : public Quarn::IO::StreamTmpl<0x7E570002> {
public:
    // Small chunks make multi-byte characters straddle reads. In the document of
    // StreamInputRefillsAndFails the euro sign takes bytes 10 to 12, so full reads of 3 would end
    // after its second byte.
    explicit TestStream(std::string data, size_t chunk = 3) : mData(std::move(data)), mChunk(chunk) {}
    uint32_t GetAccessFlags() const override { return Quarn::IO::kAccessRead; }
    int32_t GetState() const override { return 0; }
    bool Close() override { return true; }
    Quarn::IO::size_type GetSize() const override { return mData.size(); }
    bool SetSize(Quarn::IO::size_type) override { return false; }
    int64_t GetPosition(Quarn::IO::PositionBase) const override { return int64_t(mPos); }
    // Seeking is refused, so the reader has to manage with forward reads alone.
    bool SetPosition(int64_t, Quarn::IO::PositionBase) override { return false; }
    Quarn::IO::size_type GetAvailable() const override { return mData.size() - mPos; }
    Quarn::IO::size_type Read(void* buffer, Quarn::IO::size_type size) override {
        // A negative mFailAfter switches failing off, and the short circuit then leaves mReads
        // alone. With mFailAfter at 1, the first read sees 0 >= 1 and succeeds, the second sees 1
        // >= 1 and fails, and so does every later one.
        if (mFailAfter >= 0 && mReads++ >= mFailAfter) return Quarn::IO::kSizeError;
        // The smallest of the caller's space, the chunk and what is left. At the end of the string
        // this is 0, which is distinct from kSizeError.
        size_t n = std::min<size_t>({size, mChunk, mData.size() - mPos});
        std::memcpy(buffer, mData.data() + mPos, n);
        mPos += n;
        return n;
    }
    bool Flush() override { return true; }
    bool Write(const void*, Quarn::IO::size_type) override { return false; }

    std::string mData;
    size_t mChunk;
    // Never passes mData.size(), since Read caps each step by the remainder. The unsigned
    // subtractions above rely on that.
    size_t mPos = 0;
    // Number of reads that succeed before failures begin; negative means no read fails.
    int mFailAfter = -1;
    int mReads = 0;
};
}  // namespace

// The codes are spelled out as numbers, so a change in numbering shows up here. The last two rows
// are the code just past the end of the range and one far outside it; both get the same text as
// the real "unknown error".
TEST(XmlReaderResult, CodesAndTexts) {
    struct {
        uint32_t code;
        const char* text;
    } table[] = {
            {0, "success"},
            {0x2A7C0001, "unknown error"},
            {0x2A7C0002, "read error"},
            {0x2A7C0003, "out of memory"},
            {0x2A7C0004, "unknown character encoding"},
            {0x2A7C0005, "invalid encoded character"},
            {0x2A7C0006, "incomplete encoded character"},
            {0x2A7C0007, "recursion depth exceeded"},
            {0x2A7C0008, "syntax error"},
            {0x2A7C0009, "invalid token"},
            {0x2A7C000A, "unclosed token"},
            {0x2A7C000B, "undefined entity"},
            {0x2A7C000C, "bad character reference"},
            {0x2A7C000D, "missing semicolon in entity reference"},
            {0x2A7C000E, "can't define entities after document parsing has begin"},
            {0x2A7C000F, "incomplete processing instruction"},
            {0x2A7C0010, "unknown error"},
            {7, "unknown error"},
    };
    for (auto& row : table) EXPECT_STREQ(XmlReader::GetResultString(row.code), row.text) << std::hex << row.code;
}

// Checks how bytes become characters for each encoding, including detection. A sequence that is
// present but wrong is invalid, while one that the input ends in the middle of is incomplete: E2
// 82 followed by x is the former, E2 82 at the end the latter.
TEST(XmlReaderDecode, EdgeTable) {
    // For the UTF-16 pair D83D DE00 the sum is 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. A lone
    // surrogate is refused in UTF-16, yet the UTF-8 bytes ED A0 80 decode to 0xD800 without an
    // error. In the line-end row 8 bytes give 7 characters, because CR LF folds into one newline
    // and a lone CR becomes one too.
    struct Case {
        const char* what;
        std::string data;
        // Matters for the BOM: with UTF-8 named explicitly it is delivered as the character
        // 0xFEFF, and only detection skips it.
        int32_t encoding;
        // The characters delivered before the input ended or failed; a bad sequence adds none of
        // its own.
        std::vector<int32_t> chars;
        uint32_t result;
    } cases[] = {
            {"two-byte", Bytes({0xC3, 0xA9}), kEncodingUTF8, {0xE9}, 0},
            {"four-byte max", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), kEncodingUTF8, {0x10FFFF}, 0},
            {"overlong 2", Bytes({0xC0, 0x80}), kEncodingUTF8, {}, kXmlErrorInvalidEncodedChar},
            {"overlong 3", Bytes({0xE0, 0x80, 0x80}), kEncodingUTF8, {}, kXmlErrorInvalidEncodedChar},
            {"overlong 4", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), kEncodingUTF8, {}, kXmlErrorInvalidEncodedChar},
            {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), kEncodingUTF8, {}, kXmlErrorInvalidEncodedChar},
            {"lead F5", Bytes({'a', 0xF5, 0x80}), kEncodingUTF8, {'a'}, kXmlErrorInvalidEncodedChar},
            {"lone continuation", Bytes({'a', 0x80}), kEncodingUTF8, {'a'}, kXmlErrorInvalidEncodedChar},
            {"bad continuation", Bytes({0xE2, 0x82, 'x'}), kEncodingUTF8, {}, kXmlErrorInvalidEncodedChar},
            {"surrogate value accepted", Bytes({0xED, 0xA0, 0x80}), kEncodingUTF8, {0xD800}, 0},
            {"cut in 3-byte", Bytes({'a', 0xE2, 0x82}), kEncodingUTF8, {'a'}, kXmlErrorIncompleteEncodedChar},
            {"cut in 4-byte", Bytes({0xF0, 0x9F}), kEncodingUTF8, {}, kXmlErrorIncompleteEncodedChar},
            {"UTF-16LE pair", Bytes({0x3D, 0xD8, 0x00, 0xDE}), kEncodingUTF16LE, {0x1F600}, 0},
            {"UTF-16BE pair", Bytes({0xD8, 0x3D, 0xDE, 0x00}), kEncodingUTF16BE, {0x1F600}, 0},
            {"lone low surrogate", Bytes({0x00, 0xDC}), kEncodingUTF16LE, {}, kXmlErrorInvalidEncodedChar},
            {"high then non-surrogate",
             Bytes({0x3D, 0xD8, 0x41, 0x00}),
             kEncodingUTF16LE,
             {},
             kXmlErrorInvalidEncodedChar},
            {"high then high", Bytes({0x3D, 0xD8, 0x3D, 0xD8}), kEncodingUTF16LE, {}, kXmlErrorInvalidEncodedChar},
            {"odd byte count", Bytes({0x41, 0x00, 0x42}), kEncodingUTF16LE, {'A'}, kXmlErrorIncompleteEncodedChar},
            {"cut inside pair", Bytes({0x3D, 0xD8, 0x00}), kEncodingUTF16LE, {}, kXmlErrorIncompleteEncodedChar},
            {"explicit UTF-8 keeps BOM", Bytes({0xEF, 0xBB, 0xBF, 'a'}), kEncodingUTF8, {0xFEFF, 'a'}, 0},
            {"auto skips BOM", Bytes({0xEF, 0xBB, 0xBF, 'a'}), kEncodingAuto, {'a'}, 0},
            {"auto UTF-16LE BOM", Bytes({0xFF, 0xFE, 'a', 0}), kEncodingAuto, {'a'}, 0},
            {"auto UTF-16BE BOM", Bytes({0xFE, 0xFF, 0, 'a'}), kEncodingAuto, {'a'}, 0},
            {"auto UTF-16BE <?", Bytes({0, '<', 0, '?'}), kEncodingAuto, {'<', '?'}, 0},
            {"auto UTF-16LE <", Bytes({'<', 0, 'a', 0}), kEncodingAuto, {'<', 'a'}, 0},
            {"one byte falls back to UTF-8", "x", kEncodingAuto, {'x'}, 0},
            {"high bytes fall back to UTF-8", Bytes({0xC3, 0xA9, 0xC3, 0xA9}), kEncodingAuto, {0xE9, 0xE9}, 0},
            {"line ends fold", "A\r\nB\rC\nD", kEncodingUTF8, {'A', '\n', 'B', '\n', 'C', '\n', 'D'}, 0},
    };
    for (const Case& c : cases) {
        uint32_t result = 0;
        EXPECT_EQ(Decode(c.data, c.encoding, &result), c.chars) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
    }
}

TEST(XmlReaderDecode, InvalidEncodingIsRefused) {
    XmlReader reader;
    // The value 7 is turned down when the input is added, so there is no current character and the
    // error is there before any Read.
    reader.AddInputBuffer("abc", 3, 7);
    EXPECT_EQ(reader.GetResult(), uint32_t(kXmlErrorUnknownEncoding));
    EXPECT_EQ(reader.GetCurrentChar(), -1);
}

// Lines and columns count from 0, and a node's position is that of its first character. Byte
// positions count the raw input, so both bytes of a CR LF count although they make a single line
// end.
TEST(XmlReaderDecode, LineColumnAndBytePosition) {
    XmlReader reader;
    const std::string data = "A\r\nB\rC\nD";
    reader.AddInputBuffer(data.data(), data.size(), kEncodingUTF8, "doc");
    // One text node, located at its first character.
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(std::string(reader.GetValue(), reader.GetValueLength()), "A\nB\nC\nD");
    EXPECT_EQ(reader.GetLine(), 0);
    EXPECT_EQ(reader.GetColumn(), 0);
    EXPECT_EQ(reader.GetBytePosition(), 0);

    // After A, CR, LF, B, CR, C, LF an element is on line 3, column 0, byte 7.
    XmlReader lines;
    const std::string folded = "A\r\nB\rC\n<D/>";
    lines.AddInputBuffer(folded.data(), folded.size(), kEncodingUTF8);
    // The first Read returns the text in front of the element and the second reaches D.
    ASSERT_TRUE(lines.Read());
    ASSERT_TRUE(lines.Read());
    EXPECT_STREQ(lines.GetName(), "D");
    EXPECT_EQ(lines.GetLine(), 3);
    EXPECT_EQ(lines.GetColumn(), 0);
    EXPECT_EQ(lines.GetBytePosition(), 7);

    XmlReader located;
    std::string doc = "<a>\r\n<b/>\r\n\r\n<c/></a>";
    located.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    std::vector<std::tuple<std::string, int, int, int64_t>> seen;
    while (located.Read())
        if (located.GetNodeType() == XmlReader::kNodeElementStart)
            seen.emplace_back(located.GetName(), located.GetLine(), located.GetColumn(), located.GetBytePosition());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_tuple(std::string("a"), 0, 0, int64_t(0)));
    EXPECT_EQ(seen[1], std::make_tuple(std::string("b"), 1, 0, int64_t(5)));
    EXPECT_EQ(seen[2], std::make_tuple(std::string("c"), 3, 0, int64_t(13)));
}

TEST(XmlReaderInput, StackOrderAndDepthLimit) {
    XmlReader reader;
    reader.AddInputBuffer("C", 1, kEncodingUTF8);
    // Appending puts the input below those already there and leaves the current character alone,
    // whereas AddInputBuffer puts it on top and makes its first character current at once.
    reader.AppendInputBuffer("D", 1, kEncodingUTF8);
    reader.AddInputBuffer("B", 1, kEncodingUTF8, "named");
    EXPECT_STREQ(reader.GetCurrentInputName(), "named");
    // B is read first, then C (the lower input), then the appended D; the
    // character that was current when B was pushed is dropped.
    uint32_t result;
    EXPECT_EQ(Chars(reader, &result), (std::vector<int32_t>{'B', 'D'}));
    EXPECT_EQ(result, 0u);
    // Once all the inputs are used up there is no current one, and the name is null.
    EXPECT_EQ(reader.GetCurrentInputName(), nullptr);

    XmlReader deep;
    char letters[17];
    for (int i = 0; i < 17; ++i) letters[i] = char('a' + i);
    // Sixteen stacked inputs are the limit. Each new one becomes current, so after the sixteenth
    // the current character is 'a' + 15 = 'p'.
    for (int i = 0; i < 16; ++i) deep.AddInputBuffer(&letters[i], 1, kEncodingUTF8);
    EXPECT_EQ(deep.GetResult(), 0u);
    EXPECT_EQ(deep.GetCurrentChar(), 'p');
    // The seventeenth input sets the error but isn't pushed, so 'q' never becomes current.
    deep.AddInputBuffer(&letters[16], 1, kEncodingUTF8);
    EXPECT_EQ(deep.GetResult(), uint32_t(kXmlErrorRecursionDepth));
    EXPECT_EQ(deep.GetCurrentChar(), 'p') << "the refused input changes nothing";
}

TEST(XmlReaderInput, CopiedBufferOutlivesCaller) {
    XmlReader reader;
    {
        std::string doc = "<a>text</a>";
        // The last argument asks the reader for its own copy. Without it the reader would look at
        // bytes that are overwritten on the next line and freed at the end of the block.
        reader.AddInputBuffer(doc.data(), doc.size(), kEncodingAuto, nullptr, true);
        std::fill(doc.begin(), doc.end(), 'x');
    }
    EXPECT_EQ(XmlTest::DumpNodes(reader), "S a {-}\nT text\nE a\n");
}

// Covers a stream's whole life in the reader: refilling, releasing the reference, refused
// detection, and read errors both in the middle and at the start.
TEST(XmlReaderInput, StreamInputRefillsAndFails) {
    const std::string doc = "<r a=\"\xC3\xA9\">\xE2\x82\xAC x</r>";
    TestStream stream(doc, 3);
    // The test holds a reference of its own, so the count of this stack object stays above zero
    // when the reader lets go of its one.
    stream.AddRef();
    {
        XmlReader reader(nullptr, 0);
        reader.AddInputStream(&stream, kEncodingAuto, nullptr, 4);
        EXPECT_EQ(stream.GetRefCount(), 2);
        EXPECT_EQ(XmlTest::DumpNodes(reader), "S r {-} a=\xC3\xA9\nT \xE2\x82\xAC x\nE r\n");
        // The reference is given back as soon as the stream is used up, while the reader itself
        // still exists.
        EXPECT_EQ(stream.GetRefCount(), 1) << "the used-up input drops its reference";
    }

    TestStream one("x");
    one.AddRef();
    XmlReader refused;
    // The edge table reads the same single byte from a buffer as UTF-8, but a stream whose
    // encoding can't be detected is refused. The reader must not keep a reference to it either.
    refused.AddInputStream(&one);
    EXPECT_EQ(refused.GetResult(), uint32_t(kXmlErrorUnknownEncoding)) << "a stream has no fallback encoding";
    EXPECT_EQ(one.GetRefCount(), 1);

    TestStream failing("<a>hello</a>", 4);
    failing.AddRef();
    // The first read delivers at most <a>h and the second fails. The start of a was complete and
    // is reported; the h belongs to a text run that never ended, so it is dropped.
    failing.mFailAfter = 1;
    XmlReader reader;
    reader.AddInputStream(&failing, kEncodingUTF8, nullptr, 4);
    EXPECT_EQ(XmlTest::DumpNodes(reader), "S a {-}\n! read error\n");

    TestStream failFirst("<a/>");
    failFirst.AddRef();
    // Now the very first read fails. Adding a stream reads from it at once, so the error is set
    // without any call to Read, and the reference is already released.
    failFirst.mFailAfter = 0;
    XmlReader early;
    early.AddInputStream(&failFirst, kEncodingUTF8);
    EXPECT_EQ(early.GetResult(), uint32_t(kXmlErrorRead));
    EXPECT_EQ(failFirst.GetRefCount(), 1);
}

TEST(XmlReaderTokens, LongTokenMovesWholeIntoLargerBlock) {
    // Both block sizes are far smaller than the 10000-character tokens, so a token has to move
    // while it is still growing.
    for (size_t blockSize : {size_t(0), size_t(64)}) {
        std::string big(10000, 'x');
        // Every seventh character varies (a at 0, h at 7, o at 14), so a piece that is lost,
        // repeated or shifted during a move changes the string. A run of plain x could hide that.
        for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
        const std::string doc = "<r v=\"" + big + "\">" + big + "&amp;" + big + "<x/></r>";
        XmlReader reader(nullptr, blockSize);
        reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
        ASSERT_TRUE(reader.Read());
        EXPECT_EQ(reader.GetAttributeValue("v"), big);
        ASSERT_TRUE(reader.Read());
        // The entity doesn't split the text: the node is a single value of 10000 + 1 + 10000
        // characters.
        EXPECT_EQ(std::string(reader.GetValue(), reader.GetValueLength()), big + "&" + big);
        ASSERT_TRUE(reader.Read());
        EXPECT_STREQ(reader.GetName(), "x");
    }
}

// Parsing.

namespace {
// Flattens a document into one string, with each node as its type number, a colon, the name and
// optional parts, closed by a bar. An empty element a with x='1' becomes "3:a=a/ x=1|". A failure
// adds "!" and its text, so a clean end and an error at the same place look different.
std::string Parse(const std::string& doc, uint32_t options = 0) {
    XmlReader reader;
    reader.SetOptions(options);
    reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    std::string out;
    while (reader.Read()) {
        // Appending the name directly relies on GetName returning an empty string, not null, for
        // nodes without one, such as text.
        out += std::to_string(reader.GetNodeType()) + ":" + reader.GetName();
        // The value is escaped but attribute values below are not, which is why the table has \\n
        // in text and a real newline in an attribute. For elements the value is the name as
        // written, hence "a=a".
        if (reader.HasValue()) out += "=" + XmlTest::Escape(std::string(reader.GetValue(), reader.GetValueLength()));
        if (reader.IsEmptyElement()) out += "/";
        if (reader.IsCData()) out += "[cdata]";
        for (int i = 0; i < reader.GetAttributeCount(); ++i)
            out += std::string(" ") + reader.GetAttributeName(i) + "=" + reader.GetAttributeValue(i);
        out += "|";
    }
    if (reader.GetResult()) out += std::string("!") + XmlReader::GetResultString(reader.GetResult());
    return out;
}
}  // namespace

// The expected strings also pin the node type numbers: 3 and 4 are element start and end, 5 a
// comment, 6 text, 7 a processing instruction, 8 the XML declaration, 9 an entity reference, 10
// the doctype and 11 a declaration.
TEST(XmlReaderParse, GrammarTable) {
    // With every one of these switched on, declarations inside a doctype's internal subset still
    // produce no nodes; only the doctype itself is reported.
    const uint32_t all = XmlReader::kOptionComments | XmlReader::kOptionProcessingInstructions |
                         XmlReader::kOptionXmlDeclaration | XmlReader::kOptionDoctype | XmlReader::kOptionDeclarations;
    // The large references guard against overflow: 4294967361 is 2^32 + 65 and 0x100000041 is 2^32
    // + 0x41, so 32-bit arithmetic would turn both into a harmless A. In the CDATA rows only the
    // last two brackets before > close the section, so <&]]]]> leaves <&]] as the value, and an
    // empty section adds no node.
    struct Case {
        const char* doc;
        // Options decide what is reported, not what is checked: a double hyphen in a comment fails
        // with options 0 as well. The entity reference option covers text only, so an unknown
        // entity in an attribute value remains an error.
        uint32_t options;
        const char* nodes;
    } cases[] = {
            {"<a x='1' y='2'/>", 0, "3:a=a/ x=1 y=2|"},
            {"<a>b&amp;c&lt;d</a>", 0, "3:a=a|6:=b&c<d|4:a=a|"},
            {"<?xml version='1.0'?>\n<a/>\n", 0, "6:=\\n|3:a=a/|6:=\\n|"},
            {"<a>&#65536;&#x10FFFF;&#x41;&#97;</a>", 0,
             "3:a=a|6:=\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"
             "Aa|4:a=a|"},
            {"<a>&#65537;</a>", 0, "3:a=a|6:=\xF0\x90\x80\x81|4:a=a|"},
            {"<a>&#x110000;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#4294967361;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#x100000041;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#0;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#x0;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#xD800;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#xFFFE;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#1;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#9;&#10;&#13;</a>", 0, "3:a=a|6:=\\t\\n\\r|4:a=a|"},
            {"<a>&#x;</a>", 0, "3:a=a|!bad character reference"},
            {"<a>&#x41</a>", 0, "3:a=a|!missing semicolon in entity reference"},
            {"<a>&#65 </a>", 0, "3:a=a|!missing semicolon in entity reference"},
            {"<a>&amp</a>", 0, "3:a=a|!missing semicolon in entity reference"},
            {"<a>&nope;</a>", 0, "3:a=a|!undefined entity"},
            {"<a>& b</a>", 0, "3:a=a|!syntax error"},
            {"<a>x&nope;y</a>", XmlReader::kOptionEntityReferences, "3:a=a|6:=x|9:nope|6:=y|4:a=a|"},
            {"<a>&nope;y</a>", XmlReader::kOptionEntityReferences, "3:a=a|9:nope|6:=y|4:a=a|"},
            {"<a v='&nope;'/>", XmlReader::kOptionEntityReferences, "!undefined entity"},
            {"<a v=\"&lt;&quot;&apos;\" w='<\n\t'/>", 0, "3:a=a/ v=<\"' w=<\n\t|"},
            {"</a>", 0, "!invalid token"},
            {"<a></b>", 0, "3:a=a|4:b=b|"},
            {"<a/><b/>text", 0, "3:a=a/|3:b=b/|6:=text|"},
            {"<a><!--x-y--><![CDATA[]]><![CDATA[z]]]></a>", XmlReader::kOptionComments,
             "3:a=a|5:=x-y|6:=z][cdata]|4:a=a|"},
            {"<a><![CDATA[<&]]]]></a>", 0, "3:a=a|6:=<&]][cdata]|4:a=a|"},
            {"<a><!--x--y--></a>", 0, "3:a=a|!syntax error"},
            {"<a><![CDATA[x", 0, "3:a=a|!unclosed token"},
            {"<a><![CDAT[x]]></a>", 0, "3:a=a|!invalid token"},
            {"<a><!--x", 0, "3:a=a|!unclosed token"},
            {"<a", 0, "!unclosed token"},
            {"<a b='1'", 0, "!unclosed token"},
            {"<a b='1", 0, "!unclosed token"},
            {"<a b>", 0, "!syntax error"},
            {"<a b=1>", 0, "!syntax error"},
            {"<a 1='x'>", 0, "!invalid token"},
            {"<1/>", 0, "!invalid token"},
            {"<?xml version='1.0' encoding='UTF-8' standalone='no'?><a/>", 0, "3:a=a/|"},
            {"<?xml version='1.0'?><a/>", XmlReader::kOptionXmlDeclaration, "8:xml version=1.0|3:a=a/|"},
            {"<?xml version='1.0'", 0, "!incomplete processing instruction"},
            {"<?xml version='1.0' ?", 0, "!incomplete processing instruction"},
            {"<?pi?><?pi a?b?><a/>", XmlReader::kOptionProcessingInstructions, "7:pi=|7:pi=a?b|3:a=a/|"},
            {"<?pi data", XmlReader::kOptionProcessingInstructions, "!incomplete processing instruction"},
            {"<?", 0, "!incomplete processing instruction"},
            {"<?pi%?>", 0, "!syntax error"},
            {"<a/><?xml version='1.0'?>", XmlReader::kOptionProcessingInstructions, "3:a=a/|7:xml=version='1.0'|"},
            {"<!DOCTYPE r SYSTEM>", 0, "!syntax error"},
            {"<!DOCTYPE>", 0, "!syntax error"},
            {"<!DOCTYPE r SYSTEM 'r.dtd'><r/>", XmlReader::kOptionDoctype, "10:DOCTYPE=DOCTYPE r=SYSTEM|3:r=r/|"},
            {"<!DOCTYPE r [<!ENTITY e 'x>y'><!ELEMENT r ANY>]><r/>", all, "10:DOCTYPE=DOCTYPE|3:r=r/|"},
            {"<!DOCTYPE r [<!DOCTYPE q>]><r/>", 0, "!syntax error"},
            {"<!DOCTYPE r [<!-- c -->]><r/>", 0, "!syntax error"},
            {"<!DOCTYPE r [<!ENTITY e 'x'>", 0, "!unclosed token"},
            {"<!ENTITY e 'x'><r/>", XmlReader::kOptionDeclarations, "11:ENTITY=ENTITY e=x|3:r=r/|"},
            {"<!FOO x><r/>", 0, "!syntax error"},
            {"<!-x>", 0, "!syntax error"},
    };
    for (const Case& c : cases) EXPECT_EQ(Parse(c.doc, c.options), c.nodes) << c.doc;
}

// The XML declaration isn't reported here, but its fields can be read once the reader has passed
// it.
TEST(XmlReaderParse, DeclarationFieldsAndDoctypeIds) {
    XmlReader reader;
    const std::string doc =
            "<?xml version='1.0-and-a-very-long-version' encoding='UTF-8' standalone='no'?>"
            "<!DOCTYPE root PUBLIC '-//X//DTD//EN' 'http://example.invalid/x.dtd'><root/>";
    reader.SetOptions(XmlReader::kOptionDoctype);
    reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetNodeType(), XmlReader::kNodeDoctype);
    // The version is cut to 15 characters: 27 come in and "long-version" is lost, without an
    // error.
    EXPECT_STREQ(reader.GetDeclaredVersion(), "1.0-and-a-very-");
    EXPECT_STREQ(reader.GetDeclaredEncoding(), "UTF-8");
    EXPECT_FALSE(reader.IsStandalone());
    EXPECT_STREQ(reader.GetDoctypeRootName(), "root");
    EXPECT_STREQ(reader.GetDoctypePublicId(), "-//X//DTD//EN");
    EXPECT_STREQ(reader.GetDoctypeSystemId(), "http://example.invalid/x.dtd");

    // Unreported, the document type's names still last until the next Read.
    XmlReader quiet;
    const std::string skipped = "<!DOCTYPE root SYSTEM 'sys.dtd'><!-- c --><?p d?><root><a/></root>";
    quiet.AddInputBuffer(skipped.data(), skipped.size(), kEncodingUTF8);
    // A single Read passes over the doctype, the comment and the processing instruction, none of
    // which were asked for, and stops at the root element.
    ASSERT_TRUE(quiet.Read());
    EXPECT_STREQ(quiet.GetName(), "root");
    EXPECT_STREQ(quiet.GetDoctypeRootName(), "root");
    EXPECT_STREQ(quiet.GetDoctypeSystemId(), "sys.dtd");
    // A doctype with only a system identifier has a null public one, not an empty string.
    EXPECT_EQ(quiet.GetDoctypePublicId(), nullptr);
}

// Follows the order in which entities may be defined, then Skip, the closing document nodes and
// Reset.
TEST(XmlReaderParse, DocumentNodesSkipAndDefineEntity) {
    XmlReader reader;
    reader.SetOptions(XmlReader::kOptionDocumentNodes);
    const std::string doc = "<r><a><b>x</b><c/></a><d>&e;</d></r>";
    reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetNodeType(), XmlReader::kNodeDocumentStart);
    ASSERT_TRUE(reader.Read());
    EXPECT_STREQ(reader.GetName(), "r");
    // Defining is still allowed while the root's start is the current node. After the next Read it
    // is refused, and the refusal also sets the reader's error, not just the return value.
    EXPECT_TRUE(reader.DefineEntity("e", "<not markup>"));
    ASSERT_TRUE(reader.Read());
    EXPECT_STREQ(reader.GetName(), "a");
    EXPECT_FALSE(reader.DefineEntity("f", "y"));
    EXPECT_EQ(reader.GetResult(), uint32_t(kXmlErrorEntityDefinedLate));

    XmlReader skipper;
    skipper.SetOptions(XmlReader::kOptionDocumentNodes);
    skipper.DefineEntity("e", "<not markup>");
    skipper.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    ASSERT_TRUE(skipper.Read());
    ASSERT_TRUE(skipper.Read());
    ASSERT_TRUE(skipper.Read());
    ASSERT_STREQ(skipper.GetName(), "a");
    // On an element start, Skip passes the whole subtree. From a it goes over b, its text, c and
    // the end of a, and leaves d as the current node.
    ASSERT_TRUE(skipper.Skip());
    EXPECT_STREQ(skipper.GetName(), "d");
    ASSERT_TRUE(skipper.Read());
    // The replacement is delivered as plain text; its angle brackets are not parsed as a tag.
    EXPECT_STREQ(skipper.GetValue(), "<not markup>");
    ASSERT_TRUE(skipper.Skip());  // text: one Read
    EXPECT_EQ(skipper.GetNodeType(), XmlReader::kNodeElementEnd);
    ASSERT_TRUE(skipper.Read());
    EXPECT_EQ(skipper.GetNodeType(), XmlReader::kNodeElementEnd);
    ASSERT_TRUE(skipper.Read());
    EXPECT_EQ(skipper.GetNodeType(), XmlReader::kNodeDocumentEnd);
    // The document end is a node of its own, so one more Read is needed before the reader returns
    // false, and then with result 0.
    EXPECT_FALSE(skipper.Read());
    EXPECT_EQ(skipper.GetNodeType(), XmlReader::kNodeNone);
    EXPECT_EQ(skipper.GetResult(), 0u);

    // Reset keeps the options and forgets defined entities.
    skipper.Reset();
    EXPECT_EQ(skipper.GetOptions(), uint32_t(XmlReader::kOptionDocumentNodes));
    const std::string again = "<r>&e;</r>";
    skipper.AddInputBuffer(again.data(), again.size(), kEncodingUTF8);
    // The entity e worked before the Reset and is undefined now. The document start node is still
    // switched on but doesn't appear in the dump.
    std::string dump = XmlTest::DumpNodes(skipper);
    EXPECT_EQ(dump, "S r {-}\n! undefined entity\n");
}

// Input that stops between tokens ends cleanly even with elements open, unlike input cut inside a
// tag. A caller who needs balanced elements has to look at the depth, which stays at 2 here.
TEST(XmlReaderParse, UnclosedElementsEndWithoutFailure) {
    XmlReader reader;
    const std::string doc = "<a><b>";
    reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    EXPECT_TRUE(reader.Read());
    EXPECT_TRUE(reader.Read());
    EXPECT_FALSE(reader.Read());
    EXPECT_EQ(reader.GetResult(), 0u);
    EXPECT_EQ(reader.GetDepth(), 2);
}

// Walks through nested scopes with the reader's own prefixes, then reads the same document again
// with an alias in place.
TEST(XmlReaderNamespaces, ScopesDefaultsAndAliases) {
    XmlReader reader;
    const std::string doc =
            "<r xmlns='urn:d' xmlns:p='urn:p' xmlnsx='dropped'>"
            "<p:a p:k='1' k='2'><b xmlns='urn:e'/><c/></p:a></r>";
    reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    ASSERT_TRUE(reader.Read());
    EXPECT_STREQ(reader.GetNamespaceURI(), "urn:d");
    // Namespace declarations are taken out of the attribute list. The name xmlnsx goes with them
    // because of how it begins, yet it declares nothing, so it shows up in neither count.
    EXPECT_EQ(reader.GetAttributeCount(), 0);
    ASSERT_EQ(reader.GetNamespaceDeclarationCount(), 2);
    const char* uri = nullptr;
    // The declarations come back latest first: p, then the default one, whose prefix is an empty
    // string. An index past the end gives null.
    EXPECT_STREQ(reader.GetNamespaceDeclaration(0, &uri), "p");
    EXPECT_STREQ(uri, "urn:p");
    EXPECT_STREQ(reader.GetNamespaceDeclaration(1, &uri), "");
    EXPECT_STREQ(uri, "urn:d");
    EXPECT_EQ(reader.GetNamespaceDeclaration(2, &uri), nullptr);
    ASSERT_TRUE(reader.Read());
    EXPECT_STREQ(reader.GetLocalName(), "a");
    EXPECT_STREQ(reader.GetNamespaceURI(), "urn:p");
    EXPECT_STREQ(reader.GetAttributeLocalName(0), "k");
    // Only the current element's own declarations are counted; those inherited from r still
    // resolve but aren't listed.
    EXPECT_EQ(reader.GetNamespaceDeclarationCount(), 0);
    ASSERT_TRUE(reader.Read());
    EXPECT_STREQ(reader.GetName(), "b");
    EXPECT_STREQ(reader.GetNamespaceURI(), "urn:e");
    // The empty element b has no end node, so its default namespace has to be dropped on the way
    // to c.
    ASSERT_TRUE(reader.Read());
    EXPECT_STREQ(reader.GetName(), "c");
    EXPECT_STREQ(reader.GetNamespaceURI(), "urn:d") << "the inner default went out of scope";
    // Looks up a prefix in the scopes open at the current node. The local part needn't occur in
    // the document, and an unknown prefix gives null.
    EXPECT_STREQ(reader.GetNamespaceURI("p:z"), "urn:p");
    EXPECT_EQ(reader.GetNamespaceURI("q:z"), nullptr);
    ASSERT_TRUE(reader.Read());
    EXPECT_STREQ(reader.GetNamespaceURI(), "urn:p");
    ASSERT_TRUE(reader.Read());
    ASSERT_FALSE(reader.Read());
    EXPECT_EQ(reader.GetResult(), 0u);

    XmlReader aliased;
    // Names in urn:p are now reported with the prefix q, whatever prefix the document uses.
    // GetValue still gives the name as written, attribute lookup accepts only the aliased name,
    // and the unprefixed k is left alone.
    aliased.AddNamespaceAlias("q", "urn:p", true);
    EXPECT_STREQ(aliased.GetNamespaceAliasURI("q"), "urn:p");
    aliased.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    ASSERT_TRUE(aliased.Read());
    ASSERT_TRUE(aliased.Read());
    EXPECT_STREQ(aliased.GetName(), "q:a");
    EXPECT_STREQ(aliased.GetValue(), "p:a");
    EXPECT_STREQ(aliased.GetAttributeName(0), "q:k");
    EXPECT_STREQ(aliased.GetAttributeValue("q:k"), "1");
    EXPECT_EQ(aliased.GetAttributeValue("p:k"), nullptr);
    EXPECT_STREQ(aliased.GetAttributeValue("k"), "2");
}

// An index outside the range or an unknown attribute gives null. On a text node the local name and
// the namespace are null too, but the name is an empty string.
TEST(XmlReaderParse, AccessorsOutOfRange) {
    XmlReader reader;
    const std::string doc = "<a x='1'>t</a>";
    reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetAttributeName(-1), nullptr);
    EXPECT_EQ(reader.GetAttributeValue(1), nullptr);
    EXPECT_EQ(reader.GetAttributeValue("y"), nullptr);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetLocalName(), nullptr);
    EXPECT_EQ(reader.GetNamespaceURI(), nullptr);
    EXPECT_STREQ(reader.GetName(), "");
    EXPECT_TRUE(XmlReader::IsNameStartChar(0x4E00));
    EXPECT_FALSE(XmlReader::IsNameStartChar('1'));
    EXPECT_TRUE(XmlReader::IsNameChar('1'));
    EXPECT_TRUE(XmlReader::IsNameChar(0x0300));
    // Characters above 0xFFFF are not accepted at the start of a name.
    EXPECT_FALSE(XmlReader::IsNameStartChar(0x10000));
}

// The reader lives in an inner block so that its destructor has run before the outstanding
// allocations are counted.
TEST(XmlReaderMemory, EverythingGoesThroughTheAllocatorAndIsReturned) {
    Quarn::Test::TestAllocator allocator;
    std::string big(3000, 'z');
    const std::string doc = "<r xmlns:p='urn:p'><p:a k='" + big + "'>x&unknown;y</p:a></r>";
    {
        XmlReader reader(&allocator, 1024);
        reader.SetOptions(XmlReader::kOptionEntityReferences);
        reader.AddNamespaceAlias("q", "urn:p", true);
        reader.DefineEntity("e", "text");
        reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8, nullptr, true);
        // Comparing with == inside EXPECT_TRUE keeps the 3000-character attribute out of a failure
        // message.
        EXPECT_TRUE(XmlTest::DumpNodes(reader) == "S r {-}\nS p:a {urn:p} k=" + big + "\nT xy\nE p:a\nE r\n");
        // The attribute alone is larger than the 1024-byte block, so there must be more than one
        // token buffer. The other counts are exact: one input record, one copy of its bytes, one
        // namespace declaration and one alias.
        EXPECT_GT(allocator.AllocationsTagged("OrlixXml/XmlTokenBuffer"), 1);
        EXPECT_EQ(allocator.AllocationsTagged("OrlixXml/XmlReader/InputStream"), 1);
        EXPECT_EQ(allocator.AllocationsTagged("OrlixXml/XmlReader/InputStream/Buffer"), 1);
        EXPECT_EQ(allocator.AllocationsTagged("OrlixXml/XmlReader/NSDeclaration"), 1);
        EXPECT_EQ(allocator.AllocationsTagged("OrlixXml/XmlReader/NSAlias"), 1);
        reader.Reset();
        // The second pass stops after two Reads, so the reader is destroyed with elements, a
        // namespace and an input still open, and must give all of that back.
        reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
        reader.Read();
        reader.Read();
    }
    EXPECT_EQ(allocator.Outstanding(), 0);
}

namespace {
// Fails the allocation with the given number (counted from 0) and serves the rest.
class FailingAllocator : public Quarn::Test::TestAllocator {
public:
    explicit FailingAllocator(long failAt) : mFailAt(failAt) {}
    void* Alloc(size_t size, const char* name, unsigned int flags) override {
        // The counter goes up on every request, so exactly one fails: with mFailAt at 2, requests
        // 0 and 1 are served, 2 gets null and 3 onwards are served again. The failed one never
        // reaches the base class and so can't upset its balance.
        if (mCount++ == mFailAt) return nullptr;
        return TestAllocator::Alloc(size, name, flags);
    }
    long mFailAt;
    long mCount = 0;
};
}  // namespace

// Repeats one document while moving a single failed allocation forward step by step. Each run must
// either report the failure or produce the same dump as an undisturbed reader; a shortened dump
// with result 0 would be a silent loss.
TEST(XmlReaderMemory, AllocationFailureIsReportedAtEveryStep) {
    const std::string doc = "<r xmlns='urn:d' a='1'><b>text &amp; more</b><!--c--><?p d?></r>";
    XmlReader plain;
    plain.SetOptions(XmlReader::kOptionComments | XmlReader::kOptionProcessingInstructions);
    plain.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8);
    const std::string expected = XmlTest::DumpNodes(plain);
    int failures = 0;
    // Once failAt is beyond the last allocation the reader makes, nothing fails and the run has to
    // match the expected dump.
    for (long failAt = 0; failAt < 60; ++failAt) {
        FailingAllocator allocator(failAt);
        {
            // Blocks of 16 bytes force many small allocations, which gives the loop more places to
            // fail.
            XmlReader reader(&allocator, 16);
            reader.SetOptions(XmlReader::kOptionComments | XmlReader::kOptionProcessingInstructions);
            reader.AddInputBuffer(doc.data(), doc.size(), kEncodingUTF8, nullptr, true);
            const std::string dump = XmlTest::DumpNodes(reader);
            // Either the reader did without the failed block (the reserved
            // attribute array grows later) or it reports the failure.
            if (reader.GetResult() != 0) {
                ++failures;
                EXPECT_NE(dump.find("! "), std::string::npos);
            } else {
                EXPECT_EQ(dump, expected) << failAt;
            }
        }
        // Checked after the reader is gone: an abandoned parse must return all its memory too.
        EXPECT_EQ(allocator.Outstanding(), 0) << failAt;
    }
    // Makes sure the loop really hit failures, since runs without any would satisfy the checks
    // above.
    EXPECT_GT(failures, 10);
}
