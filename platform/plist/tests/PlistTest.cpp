/*
 * Tests the property list readers and the binary writer from two sides. Python's plistlib serves
 * as an independent oracle: it writes samples for our readers and reads back what our writer made.
 * The remaining tests feed handmade input, namely short XML texts, binary lists assembled byte by
 * byte with a chosen flaw, and random mutations of a valid list. Refusals are checked as carefully
 * as successes, including the exact nesting limit.
 */
#include <vel/platform/plist/Plist.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace vel::platform::plist;
using Quarn::Test::kPython;
using Quarn::Test::ReadFile;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// A view without a copy. Passing a temporary string works only within the same full expression, as
// in parse(bytesOf(ReadFile(source))).
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Every kind plistlib writes, nested, with shared scalars (plistlib writes equal values once).
const char kSample[] = R"(
import datetime, plistlib, sys
sample = {
    "flag": True, "off": False, "small": 7, "negative": -5, "min": -2**63, "big": 5000000000,
    "huge": 2**64 - 1, "top63": 2**63 + 5, "pi": 3.25, "tiny": -1e-300,
    "text": "caf\u00e9 \u4e2d\U0001F600", "empty": "", "long": "x" * 300,
    "bytes": bytes(range(256)) * 3, "nobytes": b"",
    "when": datetime.datetime(2024, 2, 29, 23, 59, 58), "past": datetime.datetime(1969, 7, 20, 20, 17, 40),
    "uid": plistlib.UID(70000),
    "list": [1, "1", 1.0, [], {}, [[["deep"]]]] + list(range(40)),
    "nested": {"a": {"b": {"": "empty key", "k/ey": ["same", "same", "same"]}}},
}
)";

}  // namespace

// Each format goes plistlib to our reader to our writer and back to both. An error shared by our
// reader and writer would survive our own round trip, so plistlib has the final word.
TEST(PlistOracle, PythonListsReadAndOurBinaryReadsBackEqual) {
    QUARN_REQUIRE_TOOL(kPython);
    TempDir dir;
    const std::string script = std::string(kSample) + R"(
fmt = plistlib.FMT_XML if sys.argv[2] == "xml" else plistlib.FMT_BINARY
if fmt == plistlib.FMT_XML:
    del sample["uid"]  # XML has no UIDs
with open(sys.argv[1], "wb") as f:
    plistlib.dump(sample, f, fmt=fmt)
)";
    for (const char* format : {"xml", "binary"}) {
        SCOPED_TRACE(format);
        const std::string source = dir / (std::string(format) + ".plist");
        ASSERT_TRUE(RunPython(script, {source, format}).ok());
        std::string error;
        const auto parsed = parse(bytesOf(ReadFile(source)), &error);
        ASSERT_TRUE(parsed) << error;
        const Dictionary* root = parsed->get<Dictionary>();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(*root->at("big").get<Integer>(), Integer(5000000000));
        // The two ends of the accepted integer range, 2^64 - 1 here and -2^63 next; neither a
        // signed nor an unsigned 64-bit type could hold both.
        EXPECT_EQ(*root->at("huge").get<Integer>(), (Integer(1) << 64) - 1);
        EXPECT_EQ(*root->at("min").get<Integer>(), -(Integer(1) << 63));
        // One character each of two, three and four UTF-8 bytes; the last needs a surrogate pair
        // in a binary list.
        EXPECT_EQ(*root->at("text").get<std::string>(), "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80");
        // 8459 days after 2001-01-01 plus 86398 seconds: 730857600 + 86398. The date is a leap
        // day, so it exercises the calendar arithmetic too.
        EXPECT_EQ(root->at("when").get<Date>()->seconds, 730943998.0);
        // The script removes the UID from the XML sample, so at() would throw for that format.
        if (std::string(format) == "binary") {
            EXPECT_EQ(root->at("uid").get<Uid>()->value, 70000u);
        }

        const auto written = writeBinary(*parsed);
        ASSERT_TRUE(written);
        const std::string ours = dir / (std::string(format) + ".ours");
        WriteFile(ours, *written);
        // Written from the parsed object in both rounds, so the XML input is also checked through
        // the binary format.
        EXPECT_EQ(parse(*written), parsed);
        // The sample is rebuilt in Python and compared with what plistlib loads from our file. The
        // header is checked separately, since load() detects the format by itself and equality
        // alone would not prove the file is binary.
        const auto compare = RunPython(std::string(kSample) + R"(
with open(sys.argv[1], "rb") as f:
    head = f.read(8)
    f.seek(0)
    back = plistlib.load(f)
if sys.argv[2] == "xml":
    del sample["uid"]
print(head == b"bplist00" and back == sample)
)",
                                       {ours, format});
        // Output other than True, including none after a Python exception, fails and shows the
        // script's error text.
        EXPECT_EQ(compare.out, "True\n") << compare.err;
    }
}

TEST(PlistOracle, XmlVariantsOfPlistlibAndOthers) {
    // The two long integers lie one step outside the range, at 2^64 and -2^63 - 1. Most other
    // refused cases break a single rule, such as a key without a value, a second root or text in a
    // boolean.
    struct Case {
        const char* xml;
        bool ok;
    } cases[] = {
            {"<plist><dict><key>a</key><integer>0x1F</integer></dict></plist>", true},
            {"<dict><key>a</key><string>&lt;&amp;</string></dict>", true},
            {"<plist><array><string/><data></data><real>inf</real><real>-1.5e3</real></array></plist>", true},
            {"<plist><dict><key>a</key></dict></plist>", false},
            {"<plist><dict><string>a</string><string>b</string></dict></plist>", false},
            {"<plist><dict></array></plist>", false},
            {"<plist><dict>", false},
            {"<plist><integer>18446744073709551616</integer></plist>", false},
            {"<plist><integer>-9223372036854775809</integer></plist>", false},
            {"<plist><integer>12a</integer></plist>", false},
            {"<plist><real>1.0x</real></plist>", false},
            {"<plist><date>2024-13-01T00:00:00Z</date></plist>", false},
            {"<plist><data>!!!!</data></plist>", false},
            {"<plist><true>x</true></plist>", false},
            {"<plist><dict>text<key>a</key><true/></dict></plist>", false},
            {"<plist><string>a</string><string>b</string></plist>", false},
            {"<plist/>", false},
            {"<plist><set/></plist>", false},
            {"<plist><true/></plist><plist><true/></plist>", false},
            {"", false},
    };
    for (const Case& c : cases) {
        std::string error;
        // Only acceptance is compared; the reason is printed on a mismatch but is not part of the
        // expectation.
        EXPECT_EQ(parse(bytesOf(c.xml), &error).has_value(), c.ok) << c.xml << " " << error;
    }
    // A prologue like the one real lists carry. The document type names an external DTD, and the
    // list must parse without anything being loaded from there.
    const std::string doctype =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://localhost:1/never.dtd\">\n<plist version=\"1.0\"><integer>-42</integer></plist>\n";
    const auto parsed = parse(bytesOf(doctype));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed->get<Integer>(), -42);
}

namespace {

// A binary list with one array object whose references are given, and a trailer as asked.
struct Trailer {
    // The defaults describe a well-formed list with one-byte offsets and references; a test
    // overrides just the field it wants to break.
    uint8_t offsetSize = 1;
    uint8_t refSize = 1;
    // Zero means "take the number of offsets given", so binaryOf cannot build a trailer that
    // claims no objects.
    uint64_t objects = 0;
    uint64_t top = 0;
    // Zero means "right behind the objects", where the table is really placed.
    uint64_t tableOffset = 0;
};

// Lays out header, objects, offset table and 32-byte trailer. The header takes eight bytes, so the
// first object is at offset 8, and offsets passed in count from the start of the file.
std::string binaryOf(const std::string& objects, const std::vector<uint64_t>& offsets, Trailer trailer) {
    std::string out = "bplist00" + objects;
    if (trailer.objects == 0) trailer.objects = offsets.size();
    if (trailer.tableOffset == 0) trailer.tableOffset = out.size();
    // One byte is written per offset whatever offsetSize says, so offsets must stay below 256.
    for (uint64_t offset : offsets) out.push_back(static_cast<char>(offset));
    std::string tail(32, '\0');
    tail[6] = static_cast<char>(trailer.offsetSize);
    tail[7] = static_cast<char>(trailer.refSize);
    // The three trailer numbers are big-endian: i = 0 stores the top byte with a shift of 56, i =
    // 7 the lowest with a shift of 0.
    for (int i = 0; i < 8; ++i) {
        tail[8 + i] = static_cast<char>(trailer.objects >> (56 - 8 * i));
        tail[16 + i] = static_cast<char>(trailer.top >> (56 - 8 * i));
        tail[24 + i] = static_cast<char>(trailer.tableOffset >> (56 - 8 * i));
    }
    return out + tail;
}

}  // namespace

TEST(PlistBinary, MalformedListsAreRefused) {
    using namespace std::string_literals;
    // The first case is the control: it shows that binaryOf yields an acceptable list, so the
    // refusals come from the planted flaw. In an object's first byte the high half is the type and
    // the low half a count, so A1 is an array of one reference. The extreme counts and offsets are
    // there to catch checks whose arithmetic could wrap. Literals containing zero bytes need the s
    // suffix, or they would end at the first zero.
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    } cases[] = {
            {"one true", binaryOf("\x09", {8}, {}), true},
            {"array of itself", binaryOf("\xA1\x00"s, {8}, {}), false},
            {"two arrays holding each other", binaryOf("\xA1\x01\xA1\x00"s, {8, 10}, {}), false},
            {"reference past the table", binaryOf("\xA1\x05"s, {8}, {}), false},
            {"offset past the objects", binaryOf("\x09", {40}, {}), false},
            {"offset into the header", binaryOf("\x09", {2}, {}), false},
            {"top outside", binaryOf("\x09", {8}, {.top = 1}), false},
            {"count beyond the table", binaryOf("\x09", {8}, {.objects = uint64_t(1) << 62}), false},
            {"table offset past the end", binaryOf("\x09", {8}, {.tableOffset = ~uint64_t(0)}), false},
            {"offset size 0", binaryOf("\x09", {8}, {.offsetSize = 0}), false},
            {"ref size 9", binaryOf("\x09", {8}, {.refSize = 9}), false},
            {"string longer than the file", binaryOf("\x5F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", {8}, {}), false},
            {"array count of 2^63", binaryOf("\xAF\x13\x80\x00\x00\x00\x00\x00\x00\x00"s, {8}, {}), false},
            {"data length runs into the table", binaryOf("\x44\x01\x02"s, {8}, {}), false},
            {"utf-16 lone surrogate", binaryOf("\x61\xD8\x00"s, {8}, {}), false},
            {"ascii with high byte", binaryOf("\x51\xE9"s, {8}, {}), false},
            {"dictionary key not a string", binaryOf("\xD1\x01\x01\x09"s, {8, 11}, {}), false},
            {"128-bit integer out of range",
             binaryOf("\x14\x00\x00\x00\x00\x00\x00\x00\x01" + std::string(8, '\0'), {8}, {}), false},
            {"null object", binaryOf("\x00"s, {8}, {}), false},
            {"set", binaryOf("\xC0"s, {8}, {}), false},
            {"short file", "bplist00\x09", false},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(parse(bytesOf(c.bytes), &error).has_value(), c.ok) << c.what << ": " << error;
    }
}

// No cycle and only 40 levels, far below the depth limit, so neither of those checks can stop this
// list. Only a bound on the total expansion does.
TEST(PlistBinary, SharedReferencesExpandWithinLimits) {
    // Forty arrays each holding the next one twice: 2^40 nodes from a few hundred bytes.
    std::string objects;
    std::vector<uint64_t> offsets;
    for (int i = 0; i < 40; ++i) {
        // Each array takes three bytes, so offsets run 8, 11, 14 and so on; the final object is at
        // 128, which still fits the one-byte table.
        offsets.push_back(8 + objects.size());
        objects += "\xA2";
        // Both references name the next object, doubling the number of expanded nodes at each
        // level.
        objects.push_back(static_cast<char>(i + 1));
        objects.push_back(static_cast<char>(i + 1));
    }
    offsets.push_back(8 + objects.size());
    // The leaf that ends the chain, object 40.
    objects += "\x09";
    std::string error;
    EXPECT_FALSE(parse(bytesOf(binaryOf(objects, offsets, {})), &error));
    // The exact text matters: a refusal for another reason would mean the handmade list is broken
    // and the limit was never reached.
    EXPECT_EQ(error, "list expands beyond its limits");
}

// Checks both sides of the limit: too many levels are refused by the writer and the XML reader,
// and the deepest permitted list survives a full round trip.
TEST(PlistBinary, DeepNestingIsRefusedByReadersAndWriter) {
    Object deep = Object(true);
    const auto wrap = [](Object inner) {
        Array array;
        array.push_back(std::move(inner));
        return Object(std::move(array));
    };
    // Runs 514 times, which puts the innermost array at depth 513, one too deep. Moving avoids
    // copying the whole tree at every step.
    for (int i = 0; i <= kMaxDepth + 1; ++i) deep = wrap(std::move(deep));
    EXPECT_FALSE(writeBinary(deep));
    std::string xml;
    // The last start tag sees 513 open elements and still passes the check in parseXml, so it is
    // the converter that refuses depth 513.
    for (int i = 0; i <= kMaxDepth + 1; ++i) xml += "<array>";
    for (int i = 0; i <= kMaxDepth + 1; ++i) xml += "</array>";
    EXPECT_FALSE(parse(bytesOf(xml)));
    Object fine = Object(true);
    // Exactly 512 arrays, so the boolean inside sits at depth 512, the last one accepted.
    for (int i = 0; i < kMaxDepth; ++i) fine = wrap(std::move(fine));
    const auto written = writeBinary(fine);
    ASSERT_TRUE(written);
    EXPECT_EQ(parse(*written), fine);
}

// A value and a key are tried separately. C3 is a lead byte with nothing after it; ED A0 80 spells
// the surrogate U+D800, which UTF-8 does not allow.
TEST(PlistBinary, WriterRefusesInvalidUtf8) {
    EXPECT_FALSE(writeBinary(Object(Dictionary{{"k", Object(std::string("\xC3"))}})));
    EXPECT_FALSE(writeBinary(Object(Dictionary{{"\xED\xA0\x80", Object(true)}})));
}

TEST(PlistBinary, MutatedListsNeverCrash) {
    // Bounded: twenty thousand mutants of one rich list, each parsed under the sanitizers.
    Dictionary sample{
            {"a", Object(Array{Object(Integer(1) << 40), Object(2.5), Object(std::string("\xC3\xA9t\xC3\xA9"))})},
            {"b", Object(Dictionary{{"c", Object(Data(40, 7))}, {"d", Object(Date{1.0})}})},
            {"e", Object(Uid{3})},
            {"f", Object(std::string(20, 'x'))}};
    // The sample mixes nested containers with several scalar types, so that mutations can land in
    // many kinds of object.
    const auto written = writeBinary(Object(sample));
    ASSERT_TRUE(written);
    // A fixed seed makes each run use the same mutants, so a failure can be reproduced.
    std::mt19937 random(45);
    size_t parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> mutant = *written;
        // One to four bytes are overwritten. A position may repeat or receive its old value, so a
        // mutant can equal the original.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) mutant[random() % mutant.size()] = static_cast<uint8_t>(random());
        // Every tenth mutant is also cut to a shorter length, possibly zero, which moves the place
        // where a trailer would be read.
        if (round % 10 == 0) mutant.resize(random() % mutant.size());
        // Either outcome is fine for a single mutant; what counts is that parse returns.
        parsed += parse(mutant).has_value();
    }
    // If nothing parsed, the mutants would probably be failing at the first checks and the deeper
    // code would go untested.
    EXPECT_GT(parsed, 0u);
}
