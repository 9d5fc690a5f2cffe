// The light XML reader: path lookups against python's ElementTree over the
// kinds of documents the SDK reads, and its converters on small fixtures.
#include <netsdk/core/TolmDate.h>
#include <netsdk/core/TolmXml.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <quarn/test/TestKit.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Here the envelope elements carry prefixes while the leaf has none. A path must spell the
// difference out, with "%*:" on the prefixed steps only.
const char kSoap[] = R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
  <s:Body>
    <u:GetExternalIPAddressResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">
      <NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>
    </u:GetExternalIPAddressResponse>
  </s:Body>
</s:Envelope>
)";

// Gathers what could derail a scanner that only looks for angle brackets: a document type with its
// own brackets, a comment holding tags, CDATA, entities and a self-closing element. The same
// element names return at three depths, so a lookup that strayed from its level would give another
// device's type or URL.
const char kDevice[] = R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE root [ <!ENTITY x "y"> ]>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <!-- a comment with <tags> in it -->
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <friendlyName>  Home &amp; Garden &lt;Router&gt; &#233;&#x20AC;  </friendlyName>
    <manufacturer><![CDATA[Acme <Networks>]]></manufacturer>
    <modelNumber>R-100</modelNumber>
    <empty/>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
        <controlURL>/ctl/L3F</controlURL>
      </service>
    </serviceList>
    <deviceList>
      <device>
        <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
        <deviceList>
          <device>
            <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
            <serviceList>
              <service>
                <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
                <controlURL>/ctl/IPConn</controlURL>
              </service>
            </serviceList>
          </device>
        </deviceList>
      </device>
    </deviceList>
  </device>
</root>
)";

// The list and its entries share one tag name, so only the level tells them apart. One entry ends
// with a line break before its closing tag and the other doesn't; trimming has to make both end
// alike.
const char kCaAnswer[] = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<cacertificate version="1">
  <certificatelist>
    <certificatelist id="1">-----BEGIN CERTIFICATE-----
MIIBszCCAVmgAwIBAgIUQ0E=
-----END CERTIFICATE-----
</certificatelist>
    <certificatelist id="2">-----BEGIN CERTIFICATE-----
MIIBtDCCAVqgAwIBAgIUQ0I=
-----END CERTIFICATE-----</certificatelist>
  </certificatelist>
</cacertificate>
)";

std::string contentText(const char* element) {
    char out[1024];
    const std::int32_t n = TolmXmlContentText(element, out, sizeof out, "<default>");
    return n < 0 ? "<none>" : std::string(out, static_cast<std::size_t>(n));
}

// Follows a path the way our reader does (a "%*:" prefix of a component
// stands for any namespace), and answers the trimmed text of every match of
// its last step in document order within the first matches of the earlier
// steps; empty when nothing matches.
const char* kElementTreeScript = R"PY(
import json, sys
import xml.etree.ElementTree as ET
def local(tag):
    return tag.split("}", 1)[-1]
def matches(pattern, tag, prefixed):
    if pattern.startswith("%*:"):
        return prefixed and local(tag) == pattern[3:]
    return local(tag) == pattern and not prefixed
cases = json.loads(sys.stdin.read())
answers = []
for case in cases:
    text = case["doc"]
    root = ET.fromstring(text.encode("utf-8"))
    # ElementTree drops prefixes; a tag written with one has a namespace
    # other than the default one.
    default = root.tag[1:].split("}")[0] if root.tag.startswith("{") and " xmlns=" in text else None
    def prefixed(e):
        return e.tag.startswith("{") and e.tag[1:].split("}")[0] != default
    steps = case["path"].split(".")
    level = [root] if matches(steps[0], root.tag, prefixed(root)) else []
    for step in steps[1:]:
        if not level: break
        level = [c for c in level[0] if matches(step, c.tag, prefixed(c))]
    answers.append([(e.text or "").strip() for e in level])
print(json.dumps(answers))
)PY";

// Asks both readers for all matches of each path and compares the lists, so that the order and the
// number of matches count as well as the text. Paths without a match must give an empty list on
// both sides; the unprefixed envelope path is one, because a plain name doesn't match a prefixed
// tag.
TEST(TolmXmlOracle, PathLookupsMatchElementTree) {
    const struct {
        const char* document;
        const char* path;
    } cases[] = {
            {kSoap, "%*:Envelope.%*:Body.%*:GetExternalIPAddressResponse.NewExternalIPAddress"},
            {kSoap, "Envelope.Body"},
            {kDevice, "root.device.deviceType"},
            {kDevice, "root.device.friendlyName"},
            {kDevice, "root.device.manufacturer"},
            {kDevice, "root.specVersion.minor"},
            {kDevice, "root.device.serviceList.service.controlURL"},
            {kDevice, "root.device.deviceList.device.deviceList.device.serviceList.service.serviceType"},
            {kDevice, "root.device.empty"},
            {kDevice, "root.device.missing"},
            {kCaAnswer, "cacertificate.certificatelist.certificatelist"},
    };
    nlohmann::json input = nlohmann::json::array();
    for (const auto& c : cases) input.push_back({{"doc", c.document}, {"path", c.path}});
    // All cases travel in one JSON array over standard input, so python starts once and its
    // answers come back in the same order.
    const auto run = Quarn::Test::RunPython(kElementTreeScript, {}, input.dump());
    ASSERT_TRUE(run.ok()) << run.err;
    const auto answers = nlohmann::json::parse(run.out);
    // The count has to agree before the loop, which indexes the answers by case number.
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path);
        std::vector<std::string> ours;
        // Find gives the first match and NextSame moves on to the following siblings of the same
        // name. For the certificate list this yields two texts.
        for (const char* e = TolmXmlFind(cases[i].document, cases[i].path); e != nullptr; e = TolmXmlNextSame(e)) {
            char out[1024];
            // With an empty default, an element without content gives length 0 and not -1. That
            // keeps the cast to an unsigned size valid and matches the script, which turns a
            // missing text into an empty one.
            const std::int32_t n = TolmXmlContentText(e, out, sizeof out, "");
            ours.emplace_back(out, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(ours, answers[i].get<std::vector<std::string>>());
    }
}

TEST(TolmXml, RelativePathsAndContentPositions) {
    const char* device = TolmXmlFind(kDevice, "root.device");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(std::strncmp(device, "<device>", 8), 0);
    // A leading dot looks among the children of the reference. Without it, as in the modelNumber
    // lookup below, the search runs over the reference and the siblings behind it.
    const char* type = TolmXmlFind(device, ".deviceType");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(contentText(type), "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    EXPECT_EQ(contentText(TolmXmlFind(type, "modelNumber")), "R-100") << "a sibling after the reference";
    EXPECT_EQ(TolmXmlFind(type, "specVersion"), nullptr) << "siblings before the reference are not searched";
    // A trailing dot asks for the content of the element, so the pointer lies behind the start tag
    // and no longer at its angle bracket.
    const char* after = TolmXmlFind(kDevice, "root.device.modelNumber.");
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::strncmp(after, "R-100<", 6), 0);
    EXPECT_EQ(TolmXmlFind(device, ".device"), nullptr) << "its own tag does not match";
    EXPECT_EQ(TolmXmlFind(kDevice, "root.device.empty.x"), nullptr) << "a self-closing element has no children";
    // The "%*:" stands for any prefix but demands that there is one; the plain tag fails and the
    // soap one passes.
    EXPECT_EQ(TolmXmlFind("<Envelope><Body/></Envelope>", "%*:Envelope"), nullptr) << "%*: needs a prefix";
    EXPECT_NE(TolmXmlFind("<soap:Envelope/>", "%*:Envelope"), nullptr);
    EXPECT_EQ(std::string(TolmXmlContentStart("<a b='1'>text</a>")), "text</a>");
}

TEST(TolmXml, NextSameStaysInsideItsParent) {
    const char text[] = "<r><a><x>1</x><y/><x>2</x></a><x>3</x></r>";
    const char* first = TolmXmlFind(text, "r.a.x");
    ASSERT_NE(first, nullptr);
    // The walk steps over the y element between the two matches, then ends at the closing tag of
    // a. The third x sits one level up, and returning it would mix the children of two parents.
    const char* second = TolmXmlNextSame(first);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(contentText(second), "2");
    EXPECT_EQ(TolmXmlNextSame(second), nullptr) << "the x after </a> belongs to another parent";
    EXPECT_EQ(TolmXmlNextSame(TolmXmlFind("<r><xy/><x/></r>", "r.x")), nullptr);
}

TEST(TolmXml, SkipAndItsCompleteFlag) {
    // Each row gives what follows the skipped element, declaration or document type, with the
    // white space behind it skipped as well. Closing tags inside CDATA or a comment don't count.
    // The first two rows separate the flag: text that breaks off inside b gives 0, but once b is
    // closed it is 1, even though a still lacks its end.
    const struct {
        const char* text;
        const char* rest;  // null: the end of the text
        std::uint8_t complete;
    } cases[] = {
            {"<a><b>text", nullptr, 0},
            {"<a><b>text</b>", nullptr, 1},
            {"<a><b>text</b></a>", nullptr, 1},
            {"<a><b/>x</a>  <c/>", "<c/>", 1},
            {"<a><![CDATA[</a>]]></a>\n<n>", "<n>", 1},
            {"<!DOCTYPE r [<!ENTITY e 'v'>]> <r/>", "<r/>", 1},
            {"<?xml version='1.0'?>\n<r/>", "<r/>", 1},
            {"<a><!-- </a> -->x</a><b>", "<b>", 1},
    };
    for (const auto& c : cases) {
        // Neither 0 nor 1, so a call that forgot to set the flag would fail.
        std::uint8_t complete = 9;
        const char* rest = TolmXmlSkip(c.text, &complete);
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << c.text;
        } else {
            EXPECT_STREQ(rest, c.rest) << c.text;
        }
        EXPECT_EQ(complete, c.complete) << c.text;
    }
    // Text that doesn't begin with a tag has nothing to skip. The flag pointer may be null.
    EXPECT_EQ(TolmXmlSkip("text", nullptr), nullptr);
}

TEST(TolmXml, ContentTextAndEntities) {
    // White space around plain text is trimmed, but blanks inside CDATA are content and stay. An
    // unknown entity keeps its letters and has its ampersand replaced by a tilde, and a character
    // reference to 0 becomes U+FFFD, since a NUL would end the output early. Only text before the
    // first child counts.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
            {"<a>\n  padded text \t\n</a>", "padded text"},
            {"<a>&lt;b&gt;</a>", "<b>"},
            {"<a>&foo;</a>", "~foo;"},
            {"<a>&amp;&apos;&quot;</a>", "&'\""},
            {"<a>&#65;&#x42;&#233;&#x1F600;</a>", "AB\xC3\xA9\xF0\x9F\x98\x80"},
            {"<a>&#0;</a>", "\xEF\xBF\xBD"},
            {"<a> <![CDATA[ <raw> & ]]></a>", " <raw> & "},
            {"<a>before<b>child</b>after</a>", "before"},
            {"<a/>", "<default>"},
            {"<a x='1'/>", "<default>"},
            {"not an element", "<default>"},
    };
    for (const auto& c : cases) EXPECT_EQ(contentText(c.text), c.expected) << c.text;

    char out[4];
    // As with the JSON strings, the result is the stored length, 3 of 6, and the NUL is included
    // in the size.
    EXPECT_EQ(TolmXmlContentText("<a>abcdef</a>", out, sizeof out, nullptr), 3);
    EXPECT_STREQ(out, "abc");
    // Two letters and the NUL leave one byte of the four, and the next character needs two.
    EXPECT_EQ(TolmXmlContentText("<a>ab&#233;</a>", out, sizeof out, nullptr), 2) << "a character is never split";
    EXPECT_EQ(TolmXmlContentText("<a>abc</a>", out, 1, nullptr), 0);
    // With no default, an element without content is told apart from an empty result by -1. A null
    // buffer also gives -1, even with a size of 4, so this call can't be used to measure.
    EXPECT_EQ(TolmXmlContentText("<a/>", out, sizeof out, nullptr), -1);
    EXPECT_EQ(TolmXmlContentText("<a>x</a>", nullptr, 4, nullptr), -1);
}

TEST(TolmXml, ContentConverters) {
    // Signs are consumed one after the other and the minus takes effect. Content without digits
    // counts as 0; the default is used only when there is no content at all.
    EXPECT_EQ(TolmXmlContentInt("<n> +-42</n>", 7), -42);
    EXPECT_EQ(TolmXmlContentInt("<n>x</n>", 7), 0);
    EXPECT_EQ(TolmXmlContentInt("<n/>", 7), 7);
    // 8589934592 is 2 to the power of 33 and would be lost in a 32-bit result.
    EXPECT_EQ(TolmXmlContentInt64("<n>8589934592</n>", 0), 8589934592);
    // The first number of the address lands in the top byte: 192 is C0, 168 is A8, 1 is 01 and 20
    // is 14. An address with parts missing gives the default.
    EXPECT_EQ(TolmXmlContentAddress("<ip>192.168.1.20</ip>", 0), 0xC0A80114u);
    EXPECT_EQ(TolmXmlContentAddress("<ip>192.168</ip>", 5), 5u);
    // The first word supplies the tag, and of more than four letters the last four remain, so
    // abcdef gives cdef. Shorter words are filled with blanks from the left: "ab" is 20 20 61 62.
    // An element holding only a child gives four blanks, not the default.
    EXPECT_EQ(TolmXmlContentTag("<t> abcdef more</t>", 0), TolmXmlTag32("cdef"));
    EXPECT_EQ(TolmXmlContentTag("<t>ab</t>", 0), 0x20206162u);
    EXPECT_EQ(TolmXmlContentTag("<t><x/></t>", 0), 0x20202020u);
    EXPECT_EQ(TolmXmlTag32(""), 0x20202020u);

    unsigned char bytes[4] = {};
    // Without a buffer the call counts the bytes that the digits make; with one it stops at the
    // given size. Six digits are three bytes, and a size of 2 stores the first two.
    EXPECT_EQ(TolmXmlContentHex("<h> 0aFf10 </h>", nullptr, 0), 3);
    EXPECT_EQ(TolmXmlContentHex("<h>0aFf10</h>", bytes, 2), 2);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(TolmXmlContentHex("<h>abc</h>", nullptr, 0), 1) << "a digit without its pair is no byte";

    // The leap second 23:59:60 on the last day of 2016 is accepted and equals midnight of the new
    // year. Month 13, February 31, hour 24 and times before 1970 aren't wrapped into a
    // neighbouring date; they give the default of 9.
    const struct {
        const char* text;
        std::uint32_t expected;
    } dates[] = {
            {"<d>2024-03-01T12:00:00</d>", 1709294400u}, {"<d> 2024.03.01 12:00:30</d>", 1709294430u},
            {"<d>2016-12-31T23:59:60</d>", 1483228800u}, {"<d>2024-13-01T00:00:00</d>", 9u},
            {"<d>1969-12-31T23:59:59</d>", 9u},          {"<d>2024-02-31T00:00:00</d>", 9u},
            {"<d>2024-03-01T24:00:00</d>", 9u},          {"<d/>", 9u},
    };
    for (const auto& d : dates) EXPECT_EQ(TolmXmlContentDate(d.text, 9), d.expected) << d.text;

    std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The parts follow the conventions of struct tm: years count from 1900 and months from 0, so
    // March 2024 comes back as 124 and 2, while the day counts from 1.
    EXPECT_EQ(TolmXmlDateParts(1709294430u, &year, &month, &day, &hour, &minute, &second), 0);
    EXPECT_EQ(std::vector<std::int32_t>({year, month, day, hour, minute, second}),
              std::vector<std::int32_t>({124, 2, 1, 12, 0, 30}));
}

TEST(TolmXml, Attributes) {
    const char element[] =
            "<e a=\"1\" flag='TRUE' off=false neg=\"-12\" name=\"R &amp; D\" bare=plain other=x "
            "when=\"2024-03-01T12:00:00\" code='ab' empty=\"\" cut=\"a>b\"/>";
    char out[32];
    EXPECT_EQ(TolmXmlAttrInt(element, "a", 5), 1);
    // Words for truth values are read as numbers, whatever their case: TRUE gives 1 and false
    // gives 0. The default of 5 would reveal an attribute that wasn't found.
    EXPECT_EQ(TolmXmlAttrInt(element, "flag", 5), 1);
    EXPECT_EQ(TolmXmlAttrInt(element, "off", 5), 0);
    EXPECT_EQ(TolmXmlAttrInt32(element, "neg", 5), -12);
    EXPECT_EQ(TolmXmlAttrInt(element, "missing", 5), 5);
    EXPECT_EQ(TolmXmlAttrInt(element, "nam", 5), 5) << "names compare whole";
    // The length is that of the decoded text. The entity shrinks to a single ampersand, which
    // leaves five characters.
    EXPECT_EQ(TolmXmlAttrText(element, "name", out, sizeof out, nullptr), 5);
    EXPECT_STREQ(out, "R & D");
    EXPECT_EQ(TolmXmlAttrText(element, "bare", out, sizeof out, nullptr), 5);
    EXPECT_STREQ(out, "plain") << "an unquoted value ends at a blank";
    EXPECT_EQ(TolmXmlAttrText(element, "cut", out, sizeof out, nullptr), 1);
    EXPECT_STREQ(out, "a");
    // Only a missing attribute falls back to the default, and without a default it gives -1. An
    // attribute that is present but empty counts as found, as the tag of four blanks for "empty"
    // shows.
    EXPECT_EQ(TolmXmlAttrText(element, "missing", out, sizeof out, "dflt"), 4);
    EXPECT_EQ(TolmXmlAttrText(element, "missing", out, sizeof out, nullptr), -1);
    EXPECT_EQ(TolmXmlAttrTag(element, "code", 0), 0x20206162u);
    EXPECT_EQ(TolmXmlAttrTag(element, "empty", 0), 0x20202020u);
    EXPECT_EQ(TolmXmlAttrDate(element, "when", 0), 1709294400u);
    EXPECT_EQ(TolmXmlAttrFind("<e>a=\"1\"</e>", "a"), nullptr) << "content is no attribute";
    // The result points at the opening quote, so the value starts one further. The a=1 inside the
    // quoted value of x must not match, and blanks around the equals sign are allowed.
    EXPECT_EQ(TolmXmlAttrFind("<e x='a=1' a = '2'>", "a")[1], '2');
}

// Integers past the range saturate exactly at its ends, both signs, 64-bit and 32-bit forms alike;
// python's int decides the values.
TEST(TolmXmlOracle, IntegersSaturateLikePython) {
    // The values crowd around the ends of both ranges, where a sum built digit by digit would
    // overflow one step too late. The ones with leading zeros have more digits than the limit but
    // still fit, so counting digits can't decide. -2147483649 stays as it is in 64 bits and
    // becomes -2147483648 in 32.
    const std::vector<std::string> texts = {
            "-9223372036854775808",
            "-9223372036854775809",
            "-9223372036854775807",
            "9223372036854775800",
            "9223372036854775806",
            "9223372036854775807",
            "9223372036854775808",
            "9223372036854775810",
            "18446744073709551616",
            "-18446744073709551616",
            "99999999999999999999999999",
            "-0000009223372036854775808",
            "000009223372036854775807",
            "2147483647",
            "2147483648",
            "-2147483648",
            "-2147483649",
            "0",
            "-0",
            "+17",
    };
    std::string input;
    for (const std::string& text : texts) input += text + "\n";
    // Python's integers have no upper bound, so the true value is known before it is clamped. Each
    // input line comes back as two numbers, the 64-bit and the 32-bit result.
    const auto python = Quarn::Test::RunPython(R"(
import sys
def clamp(v, bits):
    return max(-(1 << (bits - 1)), min((1 << (bits - 1)) - 1, v))
for line in sys.stdin.read().split():
    v = int(line)
    print(clamp(v, 64), clamp(v, 32))
)",
                                               {}, input);
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream lines(python.out);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::int64_t want64 = 0;
        std::int32_t want32 = 0;
        // The answers are read in step with the inputs; a missing line stops the test here, before
        // later values could be compared with the wrong text.
        ASSERT_TRUE(lines >> want64 >> want32);
        const std::string content = "<n>" + text + "</n>";
        // The same number appears once in quotes and once bare. The bare one ends at the slash of
        // the self-closing tag, which must not disturb the conversion.
        const std::string attribute = "<e v=\"" + text + "\" u=" + text + "/>";
        // The default is 1, which is not the expected result for any of the texts, so falling back
        // to it can't go unnoticed.
        EXPECT_EQ(TolmXmlContentInt64(content.c_str(), 1), want64);
        EXPECT_EQ(TolmXmlContentInt(content.c_str(), 1), want32);
        EXPECT_EQ(TolmXmlAttrInt(attribute.c_str(), "v", 1), want64);
        EXPECT_EQ(TolmXmlAttrInt(attribute.c_str(), "u", 1), want64);
        EXPECT_EQ(TolmXmlAttrInt32(attribute.c_str(), "v", 1), want32);
    }
}

}  // namespace
