/*
 * Exercises the key-value store from its readers for plain, JSON and TOML-like text to its text
 * forms and files. The large table gives every reader a fresh store with fresh recorders and
 * compares pairs, assert messages and log messages together, so an unexpected complaint fails a
 * row as surely as a wrong pair. The file tests share a fixture with a temporary folder and watch
 * what is left on disk, also after a failed write. Since the order of the pairs is not fixed,
 * texts written from two pairs are accepted in either order.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/KVPs.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vel::KVPs;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

// Reduces the reports to their texts, in order, so that a test can compare the whole list at once;
// the overload below does the same for log lines.
std::vector<std::string> messagesOf(const AssertRecorder& recorder) {
    std::vector<std::string> messages;
    for (const auto& report : recorder.reports()) messages.push_back(report.message);
    return messages;
}

std::vector<std::string> messagesOf(const RecordingServices& services) {
    std::vector<std::string> messages;
    for (const auto& line : services.logger.lines()) messages.push_back(line.message);
    return messages;
}

TEST(KVPs, ReadersOnTheirExamples) {
    struct Case {
        const char* name;
        // A function per row lets each one choose its reader, its arguments and what the store
        // holds beforehand.
        std::function<void(KVPs&)> read;
        KVPs::Pairs expected;
        std::vector<std::string> asserts;
        std::vector<std::string> logs;
    };
    // The hash flag makes '#' a second pair separator: "a=1#frag&b=2" gives a, an empty frag and
    // b, whereas without it a keeps "1#frag". A joint of the wrong length raises an assert but
    // reading goes on: "==" splits "a==b" at the first '=' and leaves "=b" as the value, and an
    // empty pairs joint treats the whole text as one pair.
    const Case cases[] = {
            {"lines",
             [](KVPs& kv) { kv.addFromString("a=1\nb=x=y\n\n# note\n c = 3 \nd", "=", "\n", false); },
             {{"a", "1"}, {"b", "x=y"}, {"c", "3"}, {"d", ""}},
             {},
             {}},
            {"CRLF lines",
             [](KVPs& kv) { kv.addFromString("a=1\r\n b = 2\r\n\r\n", "=", "\n", false); },
             {{"a", "1"}, {"b", "2"}},
             {},
             {}},
            {"hash flag ends a pair",
             [](KVPs& kv) { kv.addFromString("a=1#frag&b=2", "=", "&", true); },
             {{"a", "1"}, {"frag", ""}, {"b", "2"}},
             {},
             {}},
            {"hash flag off keeps '#'",
             [](KVPs& kv) { kv.addFromString("a=1#frag&b=2", "=", "&", false); },
             {{"a", "1#frag"}, {"b", "2"}},
             {},
             {}},
            {"later pair wins",
             [](KVPs& kv) { kv.set("a", "old").addFromString("a=1&a=2", "=", "&", false); },
             {{"a", "2"}},
             {},
             {}},
            {"long kv joint splits at its first character",
             [](KVPs& kv) { kv.addFromString("a==b&c=d", "==", "&", false); },
             {{"a", "=b"}, {"c", "d"}},
             {"Length of key value pair joint should be 1!"},
             {}},
            {"empty pairs joint reads one pair",
             [](KVPs& kv) { kv.addFromString("a=1&b=2", "=", "", false); },
             {{"a", "1&b=2"}},
             {"Length of pairs joint should be 1!"},
             {}},
            {"json flattened",
             [](KVPs& kv) {
                 // Nested names are joined with dots. An array of plain values becomes one
                 // comma-separated value, so l is "1,two,true". An array that holds a container is
                 // walked by index instead, giving m.0.n, and its elements that are not objects,
                 // such as the 5 in m or the [1,2] in nested, add no pair.
                 kv.addFromJsonString(R"({"a":{"b":1,"c":"x"},"l":[1,"two",true],"m":[{"n":1},5],"e":[],)"
                                      R"("z":null,"f":1.5,"nested":[[1,2],{"k":[{"d":"q"}]}],"u":"\u00e9"})");
             },
             {{"a.b", "1"},
              {"a.c", "x"},
              {"l", "1,two,true"},
              {"m.0.n", "1"},
              {"e", ""},
              {"z", "null"},
              {"f", "1.5"},
              {"nested.1.k.0.d", "q"},
              {"u", "\xC3\xA9"}},
             {},
             {}},
            {"json array",
             [](KVPs& kv) { kv.addFromJson(nlohmann::json::parse("[1,2]")); },
             {},
             {},
             {"Invalid JSON: [[1,2]]"}},
            {"json text that does not parse",
             [](KVPs& kv) { kv.set("kept", "1").addFromJsonString("{\"a\":"); },
             {{"kept", "1"}},
             {"Invalid JSON: [<discarded>]"},
             {"Invalid JSON: [<discarded>]"}},
            {"json comments are not allowed",
             [](KVPs& kv) { kv.addFromJsonString("/* c */ {\"a\":1}"); },
             {},
             {"Invalid JSON: [<discarded>]"},
             {"Invalid JSON: [<discarded>]"}},
            {"json constructor",
             [](KVPs& kv) {
                 // The braces build {"a":{"b":true}}. A JSON boolean keeps its word as the value,
                 // unlike the TOML reader, which stores 1 or 0.
                 kv = KVPs(nlohmann::json{{"a", {{"b", true}}}});
             },
             {{"a.b", "true"}},
             {},
             {}},
            {"toml",
             [](KVPs& kv) { kv.addFromTomlString("x = 1\n[sec]\ny = \"v\"\nflag = true\nbad line\nz ="); },
             {{"x", "1"}, {"sec.y", "v"}, {"sec.flag", "1"}},
             {},
             {"Could not parse [bad line] from cfg"}},
            {"toml keeps values whole",
             [](KVPs& kv) { kv.addFromTomlString("[ 's' ]\na = [1, 2] # c\nb = x = y\nc = True"); },
             {{" 's' .a", "[1, 2] # c"}, {" 's' .b", "x = y"}, {" 's' .c", "True"}},
             {},
             {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both recorders must exist before the reader runs, and they are new for each row, so
        // messages of one row cannot show up in the next.
        AssertRecorder recorder;
        RecordingServices services;
        KVPs kv;
        c.read(kv);
        EXPECT_EQ(kv.pairs, c.expected);
        // The lists are compared whole, so an empty list in a row is itself a check that nothing
        // was reported.
        EXPECT_EQ(messagesOf(recorder), c.asserts);
        EXPECT_EQ(messagesOf(services), c.logs);
    }
}

TEST(KVPs, LookupsNeverInsertButSubscriptDoes) {
    KVPs kv{{"zero", "0"}, {"false", "false"}, {"FALSE", "FALSE"}, {"no", "no"},
            {"two", "2"},  {"empty", ""},      {"zero", "1"}};
    EXPECT_EQ(kv.get("zero", "d"), "1");  // the later duplicate won
    // Puts the zero back that the duplicate in the initialiser replaced, because the table below
    // needs it to read as false.
    kv.set("zero", "0");
    // Each key is read with both defaults. Equal columns mean the stored text decides, as for
    // "no", which counts as true; different columns mean the default decides, which happens for an
    // empty value and a missing key.
    const struct {
        const char* key;
        bool withTrue, withFalse;
    } bools[] = {{"zero", false, false}, {"false", false, false}, {"FALSE", true, true},   {"no", true, true},
                 {"two", true, true},    {"empty", true, false},  {"missing", true, false}};
    for (const auto& b : bools) {
        EXPECT_EQ(kv.getBool(b.key, true), b.withTrue) << b.key;
        EXPECT_EQ(kv.getBool(b.key, false), b.withFalse) << b.key;
    }
    EXPECT_EQ(kv.get("missing", std::string("dflt")), "dflt");
    // Comes after the lookups with get and getBool, so it proves that none of them inserted the
    // key they missed.
    EXPECT_FALSE(kv.contains("missing"));
    // The subscript adds a missing key with an empty value and gives access to the stored string,
    // which the assignment below relies on.
    EXPECT_EQ(kv["missing"], "");
    EXPECT_TRUE(kv.contains("missing"));
    kv["missing"] = "now";
    EXPECT_EQ(kv.get("missing", ""), "now");
}

TEST(KVPs, TextForm) {
    KVPs one{{"k", "a b"}};
    // A blank is encoded as %20, not as a plus sign.
    EXPECT_EQ(one.toString("=", "&", true), "k=a%20b");
    EXPECT_EQ(one.toEncodedString("=", "&"), "k=a%20b");
    EXPECT_EQ(one.toString("=", "&", false), "k=a b");
    EXPECT_EQ(KVPs().toString("=", "&", false), "");

    KVPs two{{"a", "1"}, {"b", "2"}};
    // Joints may be longer than one character when writing, though the reader asserts that they
    // have length 1.
    const std::string text = two.toString(" := ", "&&", false);
    EXPECT_TRUE(text == "a := 1&&b := 2" || text == "b := 2&&a := 1") << text;
    KVPs back;
    // Reading back works without encoding because no key or value here contains '=' or '&'.
    back.addFromString(two.toString("=", "&", false), "=", "&", false);
    EXPECT_EQ(back.pairs, two.pairs);
}

TEST(KVPs, IndexOfStaysInsideTheText) {
    AssertRecorder recorder;
    // The search covers the positions from start up to but not including stop, and stop is also
    // the answer when nothing is found. With start 2 and stop 3 only the 'b' is looked at, so the
    // 3 returned there is stop, not the '=' that happens to stand at that position.
    EXPECT_EQ(KVPs::indexOf("a=b=c", '=', 0, 5), 1u);
    EXPECT_EQ(KVPs::indexOf("a=b=c", '=', 2, 5), 3u);
    EXPECT_EQ(KVPs::indexOf("a=b=c", '=', 2, 3), 3u);  // not found before stop
    EXPECT_TRUE(recorder.reports().empty());
    // A stop of 9 in a text of three characters is reported and cut to 3, which then serves as the
    // not-found answer.
    EXPECT_EQ(KVPs::indexOf("abc", '=', 0, 9), 3u);
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "stop <= buffer.size()");
    EXPECT_EQ(recorder.reports()[0].message, "The parameter [stop] is outside the buffer range, stop:9, buffer.size:3");
}

TEST(KVPs, JsonTextReadsBackInPython) {
    // The pairs cover what JSON must escape, multi-byte UTF-8 and an empty key. The length given
    // for the control characters sets the size of that string explicitly.
    KVPs kv{{"plain", "v"},
            {"quote\"back\\slash", "line\nbreak\ttab"},
            {"ctl", std::string("\x01\x1f", 2)},
            {"utf8 \xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
            {"", ""},
            {"Z", "upper sorts first"}};
    const std::string text = kv.toJsonString();
    // The line end inside one of the values must appear as an escape, so the text stays on one
    // line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::vector<std::string> args;
    // Arguments alternate between key and value, and the script puts them together again in steps
    // of two. Hex spares quotes, control characters and line ends any treatment on the way.
    for (const auto& [key, value] : kv.pairs) {
        args.push_back(Quarn::Test::ToHex(key));
        args.push_back(Quarn::Test::ToHex(value));
    }
    // The script checks the content first and then the order: python keeps the keys as they stood
    // in the text, so comparing them with their sorted list shows that the output is sorted.
    const auto result = Quarn::Test::RunPython(R"(
import json, sys
text = sys.stdin.read()
got = json.loads(text)
a = sys.argv[1:]
want = {bytes.fromhex(a[i]).decode(): bytes.fromhex(a[i + 1]).decode() for i in range(0, len(a), 2)}
assert got == want, (got, want)
assert list(got) == sorted(got), list(got)
print("ok")
)",
                                               args, text);
    ASSERT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(result.out, "ok\n");
}

// The test framework creates a new fixture object for each test, so each one works in a folder of
// its own.
class KVPsFiles : public ::testing::Test {
protected:
    Quarn::Test::TempDir dir;
};

TEST_F(KVPsFiles, SaveAndReadBack) {
    KVPs source{{"a", "1"}, {"b", "2"}};
    // Neither of the two folders exists yet, so the save has to create them both.
    const std::string path = dir / "new/deeper/machine.ini";
    ASSERT_TRUE(KVPs::saveToFile(path, source, "=").isOk());
    const std::string written = Quarn::Test::ReadFile(path);
    EXPECT_TRUE(written == "a=1\nb=2\n" || written == "b=2\na=1\n") << written;

    source.comments = {"# one", "# two"};
    // With one pair left the file has just one possible text, so it can be compared exactly. The
    // comments follow the pairs.
    source.pairs.erase("b");
    ASSERT_TRUE(KVPs::saveToFile(path, source, "=").isOk());
    EXPECT_EQ(Quarn::Test::ReadFile(path), "a=1\n# one\n# two\n");  // replaced, not appended

    KVPs back;
    ASSERT_TRUE(KVPs::addFromFile(path, back, "=").isOk());
    // The comment lines in the file must not come back as pairs.
    EXPECT_EQ(back.pairs, source.pairs);

    std::ostringstream out;
    KVPs::writeToStream(out, source, ":");
    EXPECT_EQ(out.str(), "a:1\n# one\n# two\n");
    // The blank after the joint is trimmed, and a line without a joint becomes a key with an empty
    // value.
    std::istringstream in("x: 1\ny\n");
    KVPs streamed;
    KVPs::addFromStream(in, streamed, ":");
    EXPECT_EQ(streamed.pairs, (KVPs::Pairs{{"x", "1"}, {"y", ""}}));

    // No temporary file stays beside the target.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "new/deeper")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(KVPsFiles, LineEndsAndContentThatAddsNothing) {
    const std::string lf = "a=1\nb = two words \n#c=3\nflag\nurl=x#y\n";
    std::string crlf;
    // Derives the second text from the first, so that the two differ in their line ends and
    // nothing else.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Quarn::Test::WriteFile(dir / "lf.ini", lf);
    Quarn::Test::WriteFile(dir / "crlf.ini", crlf);
    KVPs fromLf, fromCrlf;
    ASSERT_TRUE(KVPs::addFromFile(dir / "lf.ini", fromLf, "=").isOk());
    ASSERT_TRUE(KVPs::addFromFile(dir / "crlf.ini", fromCrlf, "=").isOk());
    // A '#' makes a comment only at the start of a line: "#c=3" adds nothing despite its joint,
    // while "x#y" stays whole.
    EXPECT_EQ(fromLf.pairs, (KVPs::Pairs{{"a", "1"}, {"b", "two words"}, {"flag", ""}, {"url", "x#y"}}));
    EXPECT_EQ(fromCrlf.pairs, fromLf.pairs);

    RecordingServices services;
    Quarn::Test::WriteFile(dir / "comments.ini", "# only\n\n   \n#more\n");
    Quarn::Test::WriteFile(dir / "bad.json", "not json");
    Quarn::Test::WriteFile(dir / "good.json", R"({"a":{"b":[1,2]}})");
    KVPs target{{"kept", "1"}};
    EXPECT_TRUE(KVPs::addFromFile(dir / "comments.ini", target, "=").isOk());
    // The result tells whether the file could be read, not whether its content was usable. Bad
    // JSON is therefore ok here, leaves the target alone and shows up only in the log.
    EXPECT_TRUE(KVPs::addFromJsonFile(dir / "bad.json", target).isOk());
    EXPECT_EQ(target.pairs, (KVPs::Pairs{{"kept", "1"}}));
    // One message in total, so the file of comments and blank lines was not complained about.
    EXPECT_EQ(messagesOf(services), std::vector<std::string>{"Invalid JSON: [<discarded>]"});
    EXPECT_TRUE(KVPs::addFromJsonFile(dir / "good.json", target).isOk());
    EXPECT_EQ(target.get("a.b", ""), "1,2");
}

TEST_F(KVPsFiles, ErrorsNameTheFileAndTouchNothing) {
    KVPs target{{"kept", "1"}};
    const std::string missing = dir / "missing.ini";
    using Reader = std::function<vel::Result<void, std::string>(const std::string&)>;
    // The wrappers give three readers with different parameters one signature. They share the same
    // target, so a change made by one of them would show in the checks that follow.
    const Reader readers[] = {
            [&](const std::string& p) { return KVPs::addFromFile(p, target, "="); },
            [&](const std::string& p) { return KVPs::addFromTomlFile(p, target); },
            [&](const std::string& p) { return KVPs::addFromJsonFile(p, target); },
    };
    for (const Reader& read : readers) {
        auto result = read(missing);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.peekErrorUnchecked(), "Unable to open file: [" + missing + "] ! No such file or directory");
        EXPECT_EQ(target.pairs, (KVPs::Pairs{{"kept", "1"}}));
    }

    // An empty name has an error text of its own, without the name of a file or a reason from the
    // system.
    auto empty = KVPs::saveToFile("", target, "=");
    ASSERT_TRUE(empty.isError());
    EXPECT_EQ(empty.peekErrorUnchecked(), "fileName must not be empty");

    // The folder cannot be made where a file stands.
    Quarn::Test::WriteFile(dir / "file", "x");
    const std::string below = dir / "file/machine.ini";
    auto blocked = KVPs::saveToFile(below, target, "=");
    ASSERT_TRUE(blocked.isError());
    EXPECT_EQ(blocked.peekErrorUnchecked(), "Unable to open file: [" + below + "] ! Not a directory");
    // The file that stood in the way must not have been replaced by a folder.
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "file"), "x");
}

// Lowers the file-size limit for its life; a write past it fails with EFBIG, not SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Must come before the limit is lowered, since the default action of SIGXFSZ ends the
        // process. The limit and the handler hold for the whole process, so an object of this
        // class should live no longer than the write under test.
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &mOld);
        rlimit lower = mOld;
        // Lowers the soft limit and keeps the hard one, because a process without privileges may
        // raise its soft limit again only up to the hard one.
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        // Undoes the steps in reverse order, so the signal stays ignored until the old limit is
        // back.
        setrlimit(RLIMIT_FSIZE, &mOld);
        std::signal(SIGXFSZ, mOldHandler);
    }

private:
    rlimit mOld{};
    void (*mOldHandler)(int) = nullptr;
};

TEST_F(KVPsFiles, FailedWriteKeepsTheOldFileWhole) {
    const std::string path = dir / "machine.ini";
    const std::string old = "old=value\nother=1\n";
    Quarn::Test::WriteFile(path, old);
    KVPs big;
    // Each line takes 46 to 48 bytes, 9490 in all, so the write is bound to cross a limit of 1024.
    for (int i = 0; i < 200; ++i) big.set("key" + std::to_string(i), std::string(40, 'v'));
    RecordingServices services;
    // Declared outside the block so that the outcome outlives the limit; the checks and their
    // output then run with the old limit in force again.
    vel::Result<void, std::string> result;
    {
        FileSizeLimit limit(1024);
        result = KVPs::saveToFile(path, big, "=");
    }
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked(), "Unable to write file: [" + path + "] ! File too large");
    // The old content must survive complete, neither cut short nor mixed with new lines, so a
    // failed save may not touch the target.
    EXPECT_EQ(Quarn::Test::ReadFile(path), old);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    // Nothing but the target may be left, so the partly written data has to be removed on failure
    // too.
    EXPECT_EQ(entries, 1u);

    // The same data saves once the limit is gone, which shows that the limit caused the failure
    // and that the failed attempt does not hinder a later one.
    ASSERT_TRUE(KVPs::saveToFile(path, big, "=").isOk());
    KVPs back;
    ASSERT_TRUE(KVPs::addFromFile(path, back, "=").isOk());
    EXPECT_EQ(back.pairs, big.pairs);
}

}  // namespace
