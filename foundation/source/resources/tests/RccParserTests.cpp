/*
 * Tests RccParser on small hand-made collections, where each offset and node number is known. The
 * RccParsing fixture records what the parser logs, because a constructor cannot return its error:
 * a test builds a parser, then compares parseError with the expected text. Covered are the header
 * checks, the tree walk, names, and reading stored and compressed files. The last two tests work
 * as a pair, one starting the other in a child process to watch its allocations.
 */
#include "RccFixture.h"

#include <vel/foundation/resources/RccParser.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

using rcctest::Collection;
using rcctest::text;
using vel::BytesRef;
using vel::foundation::RccParser;

namespace {

class RccParsing : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger has to be in place before a parser is built, since parsing and logging happen
        // in the constructor.
        vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    }
    void TearDown() override { vel::foundation::utils::Singleton<vel::ILogger>::destroy(); }
    // The one error the parse logged; "" when it logged none.
    std::string parseError() {
        auto& log = static_cast<vel::foundation::testing::RecordingLogger&>(
                vel::foundation::utils::Singleton<vel::ILogger>::getMutable());
        const auto lines = log.lines();
        // Cleared on each call, so the next one sees only what was logged since.
        log.clear();
        if (lines.empty()) return {};
        EXPECT_EQ(lines.size(), 1u);
        const std::string prefix = "Error parsing resources: ";
        EXPECT_EQ(lines[0].message.compare(0, prefix.size(), prefix), 0) << lines[0].message;
        return lines[0].message.substr(prefix.size());
    }
};

std::vector<uint8_t> header(const char* id, uint32_t version, uint32_t tree, uint32_t data, uint32_t names,
                            size_t size) {
    // Takes exactly four characters of id; the resize below pads with zeros after the header, or
    // cuts it if size is under 20.
    std::vector<uint8_t> out(id, id + 4);
    rcctest::put32(out, version);
    rcctest::put32(out, tree);
    rcctest::put32(out, data);
    rcctest::put32(out, names);
    out.resize(size, 0);
    return out;
}

// /config/x.json (stored) and /config/features.json (compressed).
Collection configCollection(uint32_t version) {
    Collection c;
    c.version = version;
    const uint32_t config = c.name("config");
    // Nodes by number: 0 the root, 1 config, 2 x.json, 3 features.json. The root's name offset is
    // checked for range but its name is never read, so 0 will do.
    c.dir(0, 1, 1);
    c.dir(config, 2, 2);
    // name and stored append to different vectors, so it does not matter which argument is
    // evaluated first.
    c.file(c.name("x.json"), 0, c.stored("{\"x\":1}"));
    c.file(c.name("features.json"), 1, c.compressed(rcctest::zlibOf(std::string(5000, 'f')), 5000));
    return c;
}

TEST_F(RccParsing, HeaderErrors) {
    // Each case passes the checks that come before the one it aims at. In the last, the tree is 30
    // - 20 = 10 zero bytes: they read as a file node up to its data offset, which would need bytes
    // 10 to 13, hence 14.
    const struct {
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
            {std::vector<uint8_t>(19, 0), "Resource data is too small[19], needs to be at least [20]"},
            {header("qres", 3, 20, 20, 20, 20), "Resource data is too small[20], needs to be at least [24]"},
            {header("qreS", 1, 20, 20, 20, 40), "File identifier mismatch"},
            {header("qres", 4, 20, 20, 20, 40), "Unkown file version 4"},
            {header("qres", 1, 20, 0, 30, 40), "Invalid offset tree[20] data[0] names[30]"},
            {header("qres", 1, 20, 41, 30, 40), "Resource data is too small[40], needs to be at least [41]"},
            {header("qres", 2, 20, 20, 20, 30), "Resource data is too small[10], needs to be at least [14]"},
    };
    for (const auto& c : cases) {
        RccParser parser{BytesRef(c.bytes)};
        EXPECT_TRUE(parser.getPathIndex().empty());
        EXPECT_EQ(parseError(), c.error);
    }
}

TEST_F(RccParsing, IndexesEveryVersionWithAndWithoutHeader) {
    for (const uint32_t version : {0u, 1u, 2u, 3u}) {
        const Collection c = configCollection(version);
        const auto bytes = c.whole();
        RccParser whole{BytesRef(bytes)};
        RccParser embedded{c.info()};
        // Both parsers were built before the loop, so the first parseError call answers for both.
        for (const RccParser* parser : {&whole, &embedded}) {
            EXPECT_EQ(parseError(), "") << version;
            const auto& index = parser->getPathIndex();
            ASSERT_EQ(index.size(), 2u) << version;
            // The upper-case path checks that lookup ignores case; 2 is the node's place in the
            // tree.
            EXPECT_EQ(index.at("/CONFIG/X.json"), 2u);
            EXPECT_EQ(text(parser->getNodeData(index.at("/config/x.json")).unwrapUnchecked()), "{\"x\":1}");
            EXPECT_EQ(text(parser->getNodeData(3).unwrapUnchecked()), std::string(5000, 'f'));
        }
        EXPECT_EQ(embedded.formatFlags(), 0u);
    }
}

TEST_F(RccParsing, DamagedTreesIndexNothing) {
    struct Case {
        const char* what;
        Collection collection;
        std::string error;
    };
    std::vector<Case> cases;
    {
        Collection c;  // the root's children run past the tree
        // The whole is 20 + 28 + 8 + 5 = 61 bytes, so the tree section has 41 and room for 41 / 14
        // = 2 nodes. The root's second child would be node 2, starting at byte 28.
        c.dir(0, 2, 1);
        c.file(c.name("a"), 0, c.stored("a"));
        // Each section runs to the end of the buffer: the tree is the whole rest.
        cases.push_back({"past the end", c, "Resource data is too small[41], needs to be at least [28]"});
    }
    {
        Collection c;  // a directory whose child range holds itself
        c.dir(0, 1, 1);
        // Its children are nodes 1 and 2, and node 1 is this directory, already marked when the
        // walk entered it.
        c.dir(c.name("loop"), 2, 1);
        c.file(c.name("a"), 0, c.stored("a"));
        cases.push_back({"self", c, "Resource tree visits node[1] twice"});
    }
    {
        Collection c;  // a child range that leads back to the root
        c.dir(0, 1, 1);
        c.dir(c.name("up"), 1, 0);
        cases.push_back({"ancestor", c, "Resource tree visits node[0] twice"});
    }
    for (Case& c : cases) {
        const auto bytes = c.collection.whole();
        RccParser parser{BytesRef(bytes)};
        EXPECT_TRUE(parser.getPathIndex().empty()) << c.what;
        EXPECT_EQ(parseError(), c.error) << c.what;
    }
    // Registered sections end where they end: a name cut by the end of the names.
    Collection cut;
    cut.dir(0, 1, 1);
    cut.file(cut.name("abc"), 0, cut.stored("x"));
    // The name takes 2 + 4 + 3 * 2 = 12 bytes, and one is cut off. This needs info: in whole the
    // names section would run on into the data and the read would succeed.
    cut.names.resize(cut.names.size() - 1);
    EXPECT_TRUE(RccParser{cut.info()}.getPathIndex().empty());
    EXPECT_EQ(parseError(), "Resource data is too small[11], needs to be at least [12]");
}

TEST_F(RccParsing, NamesAndDuplicates) {
    Collection c;
    const uint32_t config = c.name("config");
    c.dir(0, 2, 1);
    // The children of config are nodes 3 to 5; the walk visits them before node 2, the root's
    // other child.
    c.dir(config, 3, 3);
    c.file(c.name(u"中é.txt"), 0, c.stored("wide"));
    c.file(c.name("Same"), 0, c.stored("first"));
    // Differs from node 3 in case alone, so both share one key and this later node takes it.
    c.file(c.name("same"), 0, c.stored("second"));
    // A high surrogate without its partner makes the whole name empty, not just the bad unit, so
    // the file is indexed as "/config/".
    c.file(c.name(u"bad\xD800"), 0, c.stored("lone surrogate"));
    const auto bytes = c.whole();
    RccParser parser{BytesRef(bytes)};
    EXPECT_EQ(parseError(), "");
    const auto& index = parser.getPathIndex();
    EXPECT_EQ(index.size(), 3u);
    EXPECT_EQ(index.at("/中é.txt"), 2u);
    EXPECT_EQ(text(parser.getNodeData(index.at("/config/SAME")).unwrapUnchecked()), "second");
    EXPECT_EQ(text(parser.getNodeData(index.at("/config/")).unwrapUnchecked()), "lone surrogate");
    // Directories are not in the path index, so this one is asked for by number.
    auto directory = parser.getNodeData(1);
    ASSERT_TRUE(directory.isError());
    EXPECT_EQ(directory.peekErrorUnchecked(), "Requested node[1] is a directory");
    // With no tree at all, the root's 4-byte name offset is the first read to fail.
    EXPECT_TRUE(RccParser{Collection{}.info()}.getPathIndex().empty());
    EXPECT_EQ(parseError(), "Resource data is too small[0], needs to be at least [4]");

    Collection empty;
    // A root without children is valid: the index is empty and nothing is logged, so an empty
    // index alone does not mean damage.
    empty.dir(0, 0, 0);
    const auto emptyBytes = empty.whole();
    EXPECT_TRUE(RccParser{BytesRef(emptyBytes)}.getPathIndex().empty());
    EXPECT_EQ(parseError(), "");
}

TEST_F(RccParsing, FileData) {
    const std::string body(3000, 'z');
    const auto stream = rcctest::zlibOf(body);
    Collection c;
    c.dir(0, 5, 1);
    c.file(c.name("stored"), 0, c.stored("plain bytes"));
    // The expected size of 10 is far below the real 3000, yet the file must come out whole, as the
    // field only guides the reservation.
    c.file(c.name("small-prefix"), 1, c.compressed(stream, 10));
    c.file(c.name("zstd"), 4, c.stored("zstd bytes"));
    // Flags 5 are Compressed and CompressedZstd together; zlib is tried first and the stream is
    // zlib.
    c.file(c.name("both"), 5, c.compressed(stream, 3000));
    const uint32_t cutAt = c.compressed(stream, 3000);
    c.file(c.name("cut"), 1, cutAt);
    auto bytes = c.whole();
    RccParser parser{BytesRef(bytes)};
    const auto& index = parser.getPathIndex();
    ASSERT_EQ(index.size(), 5u);

    const BytesRef stored = parser.getNodeData(index.at("/stored")).unwrapUnchecked();
    EXPECT_EQ(text(stored), "plain bytes");
    // The pointer lies inside the collection's buffer, which shows that stored files are not
    // copied.
    EXPECT_TRUE(stored.data() > bytes.data() && stored.data() < bytes.data() + bytes.size());

    const BytesRef first = parser.getNodeData(index.at("/small-prefix")).unwrapUnchecked();
    const BytesRef again = parser.getNodeData(index.at("/small-prefix")).unwrapUnchecked();
    EXPECT_EQ(text(first), body);
    // The same address twice shows that the second request came from the cache.
    EXPECT_EQ(first.data(), again.data());
    EXPECT_EQ(text(parser.getNodeData(index.at("/both")).unwrapUnchecked()), body);
    auto zstd = parser.getNodeData(index.at("/zstd"));
    ASSERT_TRUE(zstd.isError());
    EXPECT_EQ(zstd.peekErrorUnchecked(), "Zstd compression not supported");

    // A cut stream fails and stores nothing: once the entry is whole, the next request inflates.
    const size_t lengthAt = bytes.size() - c.data.size() + cutAt;
    // whole puts the data last, so the entry's length field is found by counting back from the
    // end. The parser views this very buffer and sees the change without being built again.
    auto setLength = [&](uint32_t length) {
        for (int i = 0; i < 4; ++i) bytes[lengthAt + i] = uint8_t(length >> (24 - 8 * i));
    };
    // Four bytes for the expected size plus half of the stream.
    setLength(uint32_t(4 + stream.size() / 2));
    // The second failure shows that the first attempt left no partial result in the cache.
    for (int i = 0; i < 2; ++i) {
        auto failed = parser.getNodeData(index.at("/cut"));
        ASSERT_TRUE(failed.isError());
        EXPECT_EQ(failed.peekErrorUnchecked(), "zlib inflate failed: -5");  // Z_BUF_ERROR: input ran out
    }
    setLength(uint32_t(4 + stream.size()));
    auto whole = parser.getNodeData(index.at("/cut"));
    ASSERT_TRUE(whole.isOk()) << whole.peekErrorUnchecked();
    EXPECT_EQ(text(whole.peekUnchecked()), body);
}

// Run by RccParsing.ExpectedSizeReservationIsCapped in a process of its own, whose stderr shows
// every allocation of a gigabyte or more (the test allocator reports them).
TEST(RccReservationChild, HugeExpectedSize) {
    // In an ordinary run the variable is unset and this test skips; it does its work only in the
    // child process started below.
    if (std::getenv("QUARN_RCC_CHILD") == nullptr) GTEST_SKIP() << "run by RccReservation.ExpectedSizeIsCapped";
    Collection c;
    c.dir(0, 1, 1);
    // Claims 4294967295 bytes for a stream of a few bytes. The reservation must stay at 1032 times
    // the stream's size, far below a gigabyte.
    c.file(c.name("big"), 1, c.compressed(rcctest::zlibOf("small"), 0xFFFFFFFFu));
    const auto bytes = c.whole();
    RccParser parser{BytesRef(bytes)};
    EXPECT_EQ(text(parser.getNodeData(1).unwrapUnchecked()), "small");
}

TEST(RccReservation, ExpectedSizeIsCapped) {
    // The link is resolved here, in this process: passed on as it is, /proc/self/exe would mean
    // env's own binary when env opens it.
    const auto child = Quarn::Test::RunCommand({"env", "QUARN_RCC_CHILD=1",
                                                std::filesystem::read_symlink("/proc/self/exe").string(),
                                                "--gtest_filter=RccReservationChild.HugeExpectedSize"});
    ASSERT_TRUE(child.ok()) << child.out << child.err;
    // A clean exit is not enough, since a child that skipped its test would exit the same way; the
    // count shows that the test ran.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    EXPECT_EQ(child.err.find("Allocating a large section of memory"), std::string::npos) << child.err;
}

}  // namespace
