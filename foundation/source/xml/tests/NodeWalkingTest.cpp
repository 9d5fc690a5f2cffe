#include <vel/foundation/xml/NodeWalking.h>

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/xml/XmlReader.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

namespace {

using Quarn::XML::XmlReader;
using vel::foundation::testing::RecordingServices;
using namespace vel::foundation::xml;

// A reader over the text, standing on the first element start; options as the reader takes them.
struct Doc {
    explicit Doc(std::string xml, uint32_t options = 0) : text(std::move(xml)) {
        reader.SetOptions(options);
        reader.AddInputBuffer(text.data(), text.size(), Quarn::XML::kEncodingUTF8, nullptr, false);
        while (reader.Read() && reader.GetNodeType() != XmlReader::kNodeElementStart) {}
    }
    std::string text;
    XmlReader reader;
};

size_t warnings(const RecordingServices& services, const std::string& text) {
    size_t n = 0;
    for (const auto& line : services.logger.lines()) {
        n += line.severity == vel::LogSeverity::WARN && line.message == text;
    }
    return n;
}

struct WalkCase {
    const char* label;
    const char* xml;
    const char* endName;
    std::vector<std::string> mapped;
    bool result;
    std::string trace;  // "name=value;" for each handler call, value through getNodeValue
    uint32_t options = 0;
};

TEST(NodeWalking, WalksElementsToTheFirstEndNodeOfTheName) {
    const std::vector<WalkCase> cases = {
            {"document order", "<a><b>1</b><c>2</c></a>", "a", {"b", "c"}, true, "b=1;c=2;"},
            {"mapped inside unmapped",
             "<a><x><y><b>deep</b></y></x><c>2</c></a>",
             "a",
             {"b", "c"},
             true,
             "b=deep;c=2;"},
            {"prefixed names by local name", "<p:a xmlns:p='u'><p:b>1</p:b></p:a>", "a", {"b"}, true, "b=1;"},
            {"nested end name ends the walk", "<a><x><a>in</a></x><b>late</b></a>", "a", {"b"}, true, ""},
            {"cdata text", "<a><b><![CDATA[<i>&amp;</i>]]></b></a>", "a", {"b"}, true, "b=<i>&amp;</i>;"},
            {"comment first gives empty text",
             "<a><b><!-- c -->text</b><c>2</c></a>",
             "a",
             {"b", "c"},
             true,
             "b=;c=2;",
             XmlReader::kOptionComments},
            {"child first gives empty text", "<a><b><i>x</i>tail</b></a>", "a", {"b"}, true, "b=;"},
            {"empty child element", "<a><b/><c>2</c></a>", "a", {"b", "c"}, true, "b=;c=2;"},
            {"missing end", "<a><b>1</b>", "a", {"b"}, false, "b=1;"},
            {"broken input", "<a><b>1</b><c 2</c></a>", "a", {"b", "c"}, false, "b=1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingServices services;
        Doc doc(c.xml, c.options);
        std::string trace;
        NodeMap map;
        for (const auto& name : c.mapped) {
            map[name] = [&trace, name](XmlReader& reader) { trace += name + "=" + getNodeValue(reader) + ";"; };
        }
        EXPECT_EQ(processNodes(doc.reader, c.endName, map), c.result);
        EXPECT_EQ(trace, c.trace);
        EXPECT_EQ(warnings(services, std::string("Failed to find end node for <") + c.endName + ">"),
                  c.result ? 0u : 1u);
    }
}

TEST(NodeWalking, AnEmptyElementStartIsNotReadPast) {
    RecordingServices services;
    Doc doc("<a/><b>1</b>");  // two roots: the reader reports b after a all the same
    int calls = 0;
    EXPECT_TRUE(processNodes(doc.reader, "a", {{"b", [&](XmlReader&) { ++calls; }}}));
    EXPECT_STREQ(getNodeValue(doc.reader), "");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(doc.reader.GetNodeType(), XmlReader::kNodeElementStart);
    EXPECT_STREQ(doc.reader.GetName(), "a");
}

TEST(NodeWalking, AHandlerCanWalkItsOwnElementAndTheOuterWalkGoesOn) {
    RecordingServices services;
    Doc doc("<a><list><item>1</item><item>2</item></list><item>out</item><b>3</b></a>");
    std::string trace;
    NodeMap inner = {{"item", [&](XmlReader& r) { trace += std::string("i") + getNodeValue(r); }}};
    NodeMap outer = {{"list", [&](XmlReader& r) { EXPECT_TRUE(processNodes(r, "list", inner)); }},
                     {"b", [&](XmlReader& r) { trace += std::string("b") + getNodeValue(r); }}};
    EXPECT_TRUE(processNodes(doc.reader, "a", outer));
    EXPECT_EQ(trace, "i1i2b3");
}

TEST(NodeWalking, AnEmptyHandlerThrowsWhenItsElementIsMet) {
    RecordingServices services;
    Doc doc("<a><x>1</x><b>2</b></a>");
    NodeMap map = {{"b", {}}, {"x", [](XmlReader&) {}}};
    EXPECT_THROW(processNodes(doc.reader, "a", map), std::bad_function_call);
}

TEST(NodeWalking, AFailedValueReadAssertsAndGivesEmptyText) {
    RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    Doc doc("<a>");
    EXPECT_STREQ(getNodeValue(doc.reader), "");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Error);
    EXPECT_EQ(reports[0].condition, "reader.Read()");
    EXPECT_EQ(reports[0].function, "getNodeValue");
    EXPECT_EQ(reports[0].message.rfind("Failed to read node (", 0), 0u);
}

}  // namespace
