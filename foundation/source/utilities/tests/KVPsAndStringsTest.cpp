/*
 * Checks the string helpers, the lookups of the key-value store and its reader for TOML-like
 * lines. The reader test feeds one text in as a string, as a file and as a stream, and the later
 * two must give the same pairs as the first. Recording services stand in for the logger, so that
 * the one complaint about a malformed line can be compared word for word.
 */
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace vel::foundation;
using vel::KVPs;

TEST(StringUtils, PrefixSuffixCaseAndTrim) {
    struct Case {
        const char* text;
        const char* part;
        bool startsWith, startsWithIgnoreCase, endsWith;
    };
    // An empty part matches at both ends, and a part longer than the text matches nowhere.
    // Ignoring case is offered for prefixes, while the suffix check tells ".ZIP" from ".zip".
    const Case cases[] = {
            {"abc", "", true, true, true},
            {"ab", "abc", false, false, false},
            {"Config.Key", "config.", false, true, false},
            {"file.ZIP", ".zip", false, false, false},
            {"file.zip", ".zip", false, false, true},
            {"a&", "&", false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startsWith(c.text, c.part), c.startsWith) << c.text << " " << c.part;
        EXPECT_EQ(startsWithIgnoreCase(c.text, c.part), c.startsWithIgnoreCase) << c.text << " " << c.part;
        EXPECT_EQ(endsWith(c.text, c.part), c.endsWith) << c.text << " " << c.part;
    }
    // The byte C4 is a capital letter in Latin-1 but must stay as it is: lowering applies to ASCII
    // letters.
    const std::string mixed("MiXeD\xC4 1");
    EXPECT_EQ(toLower(mixed.data(), mixed.size()), "mixed\xC4 1");
    EXPECT_EQ(trim(" \t\r\nx y\n"), "x y");
    // The vertical tab is not among the trimmed characters, so it stays while the blank at the end
    // goes.
    EXPECT_EQ(trim("\vx "), "\vx");
    EXPECT_EQ(trim(" \t "), "");
}

TEST(KVPs, LookupsAndFilter) {
    KVPs kv;
    kv.set("a", "1").set("empty", "").set("f", "false").set("F", "FALSE");
    EXPECT_TRUE(kv.contains("a"));
    EXPECT_FALSE(kv.contains("A"));
    EXPECT_EQ(kv.get("missing", "d"), "d");
    EXPECT_FALSE(kv.contains("missing"));
    EXPECT_TRUE(kv.getBool("missing", true));
    EXPECT_TRUE(kv.getBool("empty", true));
    EXPECT_FALSE(kv.getBool("f", true));
    // Only the exact spelling "false" is false; "FALSE" is a text like others and reads as true.
    EXPECT_TRUE(kv.getBool("F", false));
    kv.comments.push_back("# c");
    const KVPs lower = kv.filter([](const std::string& key, const std::string&) { return key != "F"; });
    EXPECT_EQ(lower.pairs.size(), 3u);
    // The filter hands on the chosen pairs but not the comments.
    EXPECT_TRUE(lower.comments.empty());
}

TEST(KVPs, TomlLinesFromTextFileAndStream) {
    vel::foundation::testing::RecordingServices services;
    const std::string text =
            "x = 1\n[sec]\ny = \"v\"\nflag = true\noff = false\nbad line\nz =\n# note\n"
            "  q = 'a=b' \r\n[\"quoted\"]\nk=v\n";
    KVPs kv;
    kv.addFromTomlString(text);
    // Keys get the name of the section above them, and x, before any section, gets none. Unquoted
    // true and false become 1 and 0, and "z =", with no value, adds no pair.
    EXPECT_EQ(kv.pairs, (KVPs::Pairs{{"x", "1"},
                                     {"sec.y", "v"},
                                     {"sec.flag", "1"},
                                     {"sec.off", "0"},
                                     {"sec.q", "a=b"},
                                     {"quoted.k", "v"}}));
    EXPECT_EQ(kv.comments, (std::vector<std::string>{"# note"}));
    const auto lines = services.logger.lines();
    // Just the line without a joint is reported; the empty value and the comment pass silently.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message, "Could not parse [bad line] from cfg");

    Quarn::Test::TempDir dir;
    Quarn::Test::WriteFile(dir / "a.cfg", text);
    KVPs fromFile;
    ASSERT_TRUE(KVPs::addFromTomlFile(dir / "a.cfg", fromFile).isOk());
    EXPECT_EQ(fromFile.pairs, kv.pairs);
    std::istringstream in(text);
    KVPs fromStream;
    // Comparing addresses shows that the call returns the target itself, not a copy.
    EXPECT_EQ(&KVPs::addFromTomlStream(in, fromStream), &fromStream);
    EXPECT_EQ(fromStream.pairs, kv.pairs);

    // Unreadable: an error naming the file, and the target keeps what it held.
    for (const std::string& path : {dir / "missing.cfg", dir.path()}) {
        auto result = KVPs::addFromTomlFile(path, fromFile);
        ASSERT_TRUE(result.isError()) << path;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that leaves the system's reason open.
        EXPECT_EQ(result.peekErrorUnchecked().rfind("Unable to open file: [" + path + "] ! ", 0), 0u)
                << result.peekErrorUnchecked();
        EXPECT_EQ(fromFile.pairs, kv.pairs);
    }
}

}  // namespace
