/*
 * Holds RccParser against the rcc tool itself. SetUp writes a small source tree, build packs it
 * with the options a test wants, and expectWhole compares the parser's index and file bytes with
 * the mapping rcc reports and the source files on disk. Other tests change or cut the packed
 * bytes, or pack them with Zstd, and check how the parser refuses them. Where rcc is not
 * installed, the tests are skipped.
 */
#include <vel/foundation/resources/RccParser.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using vel::BytesRef;
using vel::foundation::RccParser;

namespace {

// Collections that rcc itself writes, from one .qrc with nested folders, a compressible JSON
// file, an incompressible one and names outside ASCII.
class RccOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (Quarn::Test::FindTool("rcc").empty()) GTEST_SKIP() << "tool required: rcc";
        std::filesystem::create_directories(mDir / "config/env");
        std::filesystem::create_directories(mDir / "lang/中文");
        std::string json = "{\n";
        for (int i = 0; i < 200; ++i) json += "  \"feature" + std::to_string(i) + "\": true,\n";
        WriteFile(mDir / "config/features.json", json + "  \"end\": false\n}\n");
        // A fixed seed gives the same bytes on every run, so a failure can be repeated.
        std::mt19937 random(49);
        std::string noise(4096, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        WriteFile(mDir / "config/env/noise.bin", noise);
        WriteFile(mDir / "lang/中文/Strings_é.xml", "<strings lang=\"zh\">中文 é</strings>\n");
        WriteFile(mDir / "empty.txt", "");
        // Five resources come from four files: the alias puts features.json under
        // /certs/server.pem too. The tests below rely on that count of 5.
        WriteFile(mDir / "res.qrc", R"(<RCC>
  <qresource prefix="/">
    <file>config/features.json</file>
    <file>config/env/noise.bin</file>
    <file>lang/中文/Strings_é.xml</file>
    <file>empty.txt</file>
  </qresource>
  <qresource prefix="/certs">
    <file alias="server.pem">config/features.json</file>
  </qresource>
</RCC>
)");
    }

    std::vector<uint8_t> build(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"rcc", "--binary"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", mDir / "out.rcc", mDir / "res.qrc"});
        const auto r = RunCommand(argv);
        // EXPECT does not stop the test, so after a failed run the caller goes on with an empty
        // collection.
        EXPECT_TRUE(r.ok()) << r.err;
        const std::string bytes = r.ok() ? ReadFile(mDir / "out.rcc") : std::string();
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    // rcc's own index: resource path -> source file.
    std::map<std::string, std::string> mapping() {
        const auto r = RunCommand({"rcc", "--list-mapping", mDir / "res.qrc"});
        EXPECT_TRUE(r.ok()) << r.err;
        std::map<std::string, std::string> result;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // A wanted line is a colon, the path, a tab and the source. For ":/a" and a tab, tab
            // is 3, and substr(1, 2) gives "/a" without the colon.
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || line[0] != ':') continue;
            result[line.substr(1, tab - 1)] = line.substr(tab + 1);
        }
        return result;
    }

    // An ASSERT in here ends this helper but not the calling test, so "what" tells which of
    // several collections failed.
    void expectWhole(const RccParser& parser, const std::string& what) {
        const auto expected = mapping();
        // Guards the comparison itself: an empty mapping would otherwise agree with an empty
        // index.
        ASSERT_EQ(expected.size(), 5u);
        // The copy into a std::map compares paths exactly; a lookup in the parser's own index
        // would let a difference in case pass.
        std::map<std::string, uint32_t> index(parser.getPathIndex().begin(), parser.getPathIndex().end());
        ASSERT_EQ(index.size(), expected.size()) << what;
        for (const auto& [path, source] : expected) {
            ASSERT_EQ(index.count(path), 1u) << what << " " << path;
            auto bytes = parser.getNodeData(index[path]);
            ASSERT_TRUE(bytes.isOk()) << what << " " << path << ": " << bytes.peekErrorUnchecked();
            EXPECT_EQ(std::string(bytes.peekUnchecked().begin(), bytes.peekUnchecked().end()), ReadFile(source))
                    << what << " " << path;
        }
    }

    TempDir mDir;
};

TEST_F(RccOracle, EveryFormatVersionReadsAsRccMapsIt) {
    for (const char* version : {"1", "2", "3"}) {
        // The buffer needs a name of its own, because the parser only borrows it and must not
        // outlive it.
        const auto bytes = build({"--format-version", version});
        RccParser parser{BytesRef(bytes)};
        EXPECT_EQ(parser.version(), uint32_t(std::stoi(version)));
        expectWhole(parser, std::string("version ") + version);
    }
    // Uncompressed and compressed at the highest level read alike.
    for (const char* option : {"--no-compress", "--compress=9"}) {
        const auto bytes = build({option});
        expectWhole(RccParser{BytesRef(bytes)}, option);
    }
}

TEST_F(RccOracle, PatchedVersions) {
    auto bytes = build({"--format-version", "1"});
    // The version is stored high byte first in bytes 4 to 7, so byte 7 alone turns 1 into 0.
    // Versions 0 and 1 share the 20-byte header and the 14-byte node, so the rest still fits.
    bytes[7] = 0;
    expectWhole(RccParser{BytesRef(bytes)}, "version 0");

    vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    bytes[7] = 4;
    RccParser four{BytesRef(bytes)};
    // The lines are copied out before the logger is destroyed, so the checks below can still read
    // them.
    const auto lines = static_cast<vel::foundation::testing::RecordingLogger&>(
                               vel::foundation::utils::Singleton<vel::ILogger>::getMutable())
                               .lines();
    vel::foundation::utils::Singleton<vel::ILogger>::destroy();
    EXPECT_TRUE(four.getPathIndex().empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Error parsing resources: Unkown file version 4");
}

TEST_F(RccOracle, ZstdFilesAreRefused) {
    // Run directly and not through build, which would count an rcc without Zstd support as a test
    // failure.
    const auto probe =
            RunCommand({"rcc", "--binary", "--compress-algo", "zstd", "-o", mDir / "z.rcc", mDir / "res.qrc"});
    if (!probe.ok()) GTEST_SKIP() << "this rcc cannot write zstd: " << probe.err;
    const std::string text = ReadFile(mDir / "z.rcc");
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    RccParser parser{BytesRef(bytes)};
    // The collection indexes as usual, since flags matter to the walk only for directories; the
    // refusal comes when the file is read.
    auto json = parser.getNodeData(parser.getPathIndex().at("/config/features.json"));
    ASSERT_TRUE(json.isError());
    EXPECT_EQ(json.peekErrorUnchecked(), "Zstd compression not supported");
}

// Under the sanitizers: a cut collection never reads out of bounds, and indexes all or nothing.
TEST_F(RccOracle, EveryPrefixIndexesAllOrNothing) {
    // These two cover both node sizes, 14 and 22 bytes, and both header sizes, 20 and 24.
    for (const char* version : {"1", "3"}) {
        const auto bytes = build({"--format-version", version});
        const size_t full = RccParser{BytesRef(bytes)}.getPathIndex().size();
        ASSERT_EQ(full, 5u);
        for (size_t n = 0; n < bytes.size(); ++n) {
            // A copy of exactly n bytes, so that a read past it is a heap overflow.
            const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
            RccParser parser{BytesRef(prefix)};
            const size_t size = parser.getPathIndex().size();
            ASSERT_TRUE(size == 0 || size == full) << version << " " << n;
            // A cut may spare the tree and the names but take file bytes, so a read is allowed to
            // fail here. The call is made for its memory accesses, and its result is dropped.
            for (const auto& [path, node] : parser.getPathIndex()) (void)parser.getNodeData(node);
        }
    }
}

}  // namespace
