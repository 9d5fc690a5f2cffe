/*
 * Checks comparing, normalizing, joining, relating, converting and growing path buffers. Small
 * helpers turn ASCII strings into buffers of a chosen unit type and back, so one table of cases
 * can serve narrow and wide units. Fixed tables pin the edge rules, while the oracle tests
 * generate seeded random paths, send them to a Python script as lines and compare its output line
 * by line. The growth test also swaps the library-wide allocator and must put the old one back.
 */
#include <quarn/io/PathString.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>
#include <quarn/test/TestKit.h>

namespace Quarn::IO::Path {
namespace {

// Widens unit by unit without decoding, so only ASCII keeps its meaning. T appears only in the
// return type's buffer, so callers must name it, as in P<char16_t>("a").
template <typename T>
PathBufferT<T> P(const std::string& ascii) {
    PathBufferT<T> path;
    for (const char c : ascii) path.push_back(T(c));
    return path;
}

// Narrows by a plain cast: a unit such as 0x1F600 would come out as 0x00, so this suits only
// results known to be ASCII.
template <typename T>
std::string Ascii(const PathBufferT<T>& path) {
    std::string out;
    for (const T c : path) out.push_back(char(c));
    return out;
}

template <typename T>
class PathAlgebra : public ::testing::Test {};
using Widths = ::testing::Types<char, char16_t, char32_t, wchar_t>;
// Has to come before the suite's first TYPED_TEST; the growth test further down runs over these
// widths as well.
TYPED_TEST_SUITE(PathAlgebra, Widths);

TYPED_TEST(PathAlgebra, Compare) {
    using T = TypeParam;
    struct Case {
        const char* a;
        const char* b;
        // 1 ignores case and 0 compares unit values: "B" against "a" is 1 with folding, but -1
        // without, since 0x42 is below 0x61.
        int caseMode;
        // When true, '/' sorts below every other unit and even below the end of a path, so "a/x"
        // comes before "a", and "a" before "ab". When false it has its plain value, so "a/b"
        // follows "a.b" (0x2F after 0x2E).
        bool separatorFirst;
        int want;
    };
    const Case cases[] = {
            {"a", "A", 1, true, 0},      {"a", "A", 0, true, 1},      {"a/b", "a.b", 1, true, -1},
            {"a/b", "a.b", 1, false, 1}, {"a", "a/x", 1, true, 1},    {"a", "a/x", 1, false, -1},
            {"a/", "a/x", 1, true, -1},  {"a/", "a/x", 1, false, -1}, {"", "", 1, true, 0},
            {"abc", "abd", 0, true, -1}, {"B", "a", 1, true, 1},      {"B", "a", 0, true, -1},
            {"a/x", "a", 0, false, 1},   {"ab", "a", 0, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComparePath(P<T>(c.a), P<T>(c.b), c.caseMode, c.separatorFirst), c.want)
                << c.a << " vs " << c.b << " case " << c.caseMode << " order " << c.separatorFirst;
        // Swapping the arguments must exactly negate the result; a sort that uses ComparePath
        // relies on this symmetry.
        EXPECT_EQ(ComparePath(P<T>(c.b), P<T>(c.a), c.caseMode, c.separatorFirst), -c.want) << c.a << " vs " << c.b;
    }
    // High units: signed bytes order before ASCII, wider units after it.
    PathBufferT<T> high;
    high.push_back(T(0xE9));
    EXPECT_EQ(ComparePath(high, P<T>("a"), 0, true), sizeof(T) == 1 ? -1 : 1);
}

TYPED_TEST(PathAlgebra, RelativePathsAndContainment) {
    using T = TypeParam;
    struct Relative {
        const char* source;
        const char* target;
        const char* want;
    };
    // Whatever follows the last common '/' in the source costs one "../" per component. For
    // "/a/b/" and "/a/c" the common part is "/a/", "b/" becomes "../" and "c" is appended. A
    // source without a final '/' gets no special treatment: "/a/b" to "/a/b/c" shares only "/a/"
    // and yields "../b/c". Case is ignored when matching, and the target is normalized first, so
    // "y/../z" counts as "z".
    const Relative relatives[] = {
            {"/a/b/", "/a/c", "../c"}, {"/a/b/c/", "/a/", "../../"}, {"/a/", "/a/", ""},
            {"a/b/", "/x", "/x"},      {"/A/b/", "/a/b/x", "x"},     {"/a/b", "/a/b/c", "../b/c"},
            {"/a/b/", "/a/b/c", "c"},  {"", "a/b", "a/b"},           {"x/", "y/../z", "../z"},
    };
    for (const Relative& r : relatives) {
        // The old content shows that the result is replaced, not appended to, even where the
        // answer is empty.
        PathBufferT<T> result = P<T>("stale");
        MakeRelative(result, P<T>(r.source), P<T>(r.target));
        EXPECT_EQ(Ascii(result), r.want) << r.source << " -> " << r.target;
    }
    PathBufferT<T> backslashes;
    MakeRelative(backslashes, P<T>("a/"), P<T>("/x\\y/z"));  // an absolute rest is taken whole
    EXPECT_EQ(Ascii(backslashes), "/x/y/z");

    struct Containment {
        const char* directory;
        const char* path;
        bool want;
    };
    // A directory contains longer paths only if it ends in '/', which keeps "/a/b" from claiming a
    // sibling like "/a/bc". Equal paths count as contained, an empty directory contains everything
    // in the table, and case is ignored.
    const Containment containments[] = {
            {"/a/b/", "/a/b/c", true}, {"/a/b", "/a/b/c", false}, {"/a/b/", "/a/b", false},   {"/A/", "/a/x", true},
            {"", "/any/thing", true},  {"/a/b", "/a/b", true},    {"/a/bc/", "/a/b/", false},
    };
    for (const Containment& c : containments)
        EXPECT_EQ(IsInDirectory(P<T>(c.directory), P<T>(c.path)), c.want) << c.directory << " / " << c.path;

    PathBufferT<T> joined = P<T>("a/b");
    // The join supplies the missing separator: "a/b" and "../c" make "a/b/../c", where ".."
    // cancels "b". Joining an empty path adds no trailing '/'.
    EXPECT_EQ(Ascii(JoinNormalized(joined, P<T>("../c"))), "a/c");
    joined = P<T>("a");
    EXPECT_EQ(Ascii(JoinNormalized(joined, P<T>(""))), "a");
}

// A lone surrogate, 0xD800, cannot be converted. Normalize then keeps its argument as it was,
// MakeRelative empties the result instead of keeping "x", and IsInDirectory says no even for the
// empty directory. The last check normalizes the same text without the bad unit, which ties the
// failures to that unit.
TEST(PathAlgebraWide, UnconvertibleUnitsLeaveResultsAlone) {
    PathBufferW bad = P<wchar_t>("a/./b");
    bad.push_back(wchar_t(0xD800));
    const PathBufferW before = bad;
    Normalize(bad);
    EXPECT_EQ(bad, before);
    PathBufferW result = P<wchar_t>("x");
    MakeRelative(result, P<wchar_t>("/a/"), bad);
    EXPECT_TRUE(result.empty());
    EXPECT_FALSE(IsInDirectory(P<wchar_t>(""), bad));
    PathBufferW good = P<wchar_t>("a/./b");
    EXPECT_EQ(Ascii(Normalize(good)), "a/b");
}

std::vector<std::string> PythonLines(const std::string& script, const std::string& input) {
    const Quarn::Test::CommandResult python = Quarn::Test::RunPython(script, {}, input);
    // ASSERT needs a function returning void, so a failed run still returns its lines; callers
    // that index into them must check the count first.
    EXPECT_TRUE(python.ok()) << python.err;
    std::vector<std::string> lines;
    std::istringstream in(python.out);
    // Empty lines in the middle are kept, which matters because an empty string is a valid answer,
    // but the final newline adds no extra entry.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Paths whose every ".." has a real component to cancel and that end in a name.
std::string GeneratedPath(std::mt19937& random) {
    static const char* const kNames[] = {"a", "b", "cd", "x.y", "..a"};
    std::string path = random() % 2 ? "/" : "";
    // Counts the names not yet cancelled. At depth 0 a drawn ".." becomes a name instead, so the
    // path never climbs above its start.
    int depth = 0;
    const int steps = 1 + int(random() % 7);
    for (int i = 0; i < steps; ++i) {
        const int kind = int(random() % 5);
        if (kind == 0) {
            path += ".";
        } else if (kind == 1 && depth > 0) {
            path += "..";
            --depth;
        } else {
            path += kNames[random() % 5];
            ++depth;
        }
        // Runs of one to three slashes make Normalize collapse them. They only follow a component,
        // so a path never begins with "//", which posixpath would keep.
        path += std::string(1 + random() % 3, '/');
    }
    return path + kNames[random() % 5];
}

TEST(PathAlgebraOracle, NormalizeMatchesPosixpathWhereTheRulesAgree) {
    QUARN_REQUIRE_TOOL("python3");
    std::mt19937 random(7);
    std::vector<std::string> inputs;
    std::string text;
    for (int i = 0; i < 300; ++i) {
        inputs.push_back(GeneratedPath(random));
        text += inputs.back() + "\n";
    }
    const auto want = PythonLines(
            "import sys, posixpath\nfor l in sys.stdin.read().splitlines(): "
            "print(posixpath.normpath(l))\n",
            text);
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        PathBuffer8 path(inputs[i].c_str());
        EXPECT_EQ(std::string(Normalize(path).c_str()), want[i]) << inputs[i];
        PathBuffer32 wide = P<char32_t>(inputs[i]);
        EXPECT_EQ(Ascii(Normalize(wide)), want[i]) << inputs[i];
    }

    // Where the rules part ways on purpose.
    struct Case {
        const char* in;
        const char* want;
    };
    // ".." at the root is dropped, but in a relative path with nothing left to cancel it stays: in
    // "a/../../b" the first ".." removes "a" and the second remains. A backslash is part of a name
    // here, so "a\b/../c" gives "c", not "a/c".
    const Case differences[] = {
            {"a/b/..", "a/b/.."},  // a last "." or ".." without '/' stays
            {"a/.", "a/."},       {"./", ""},
            {"a/", "a/"},   // a trailing '/' stays
            {"//a", "/a"},  // posixpath keeps exactly two leading slashes
            {"../a", "../a"},     {"a/../../b", "../b"},
            {"/../b", "/b"},      {"a\\b/../c", "c"},
    };
    for (const Case& c : differences) {
        PathBuffer8 path(c.in);
        EXPECT_EQ(std::string(Normalize(path).c_str()), c.want) << c.in;
    }
}

TEST(PathAlgebraOracle, MakeRelativeMatchesRelpath) {
    QUARN_REQUIRE_TOOL("python3");
    std::mt19937 random(11);
    static const char* const kNames[] = {"a", "b", "c"};
    auto folder = [&](int depth) {
        std::string path = "/";
        for (int i = 0; i < depth; ++i) path += std::string(kNames[random() % 3]) + "/";
        return path;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string text;
    for (int i = 0; i < 200; ++i) {
        const std::string dir = folder(int(random() % 4));
        std::string target = folder(int(random() % 4));
        // Dropping the final '/' turns the folder "/a/b/" into the file "/a/b"; the size check
        // keeps the root from becoming an empty path.
        if (random() % 2 && target.size() > 1) target.pop_back();  // a file target
        // A file target naming one of the folder's own ancestors is the file, not the folder.
        if (dir == target || dir.rfind(target + "/", 0) == 0) continue;
        pairs.emplace_back(dir, target);
        text += dir + "\t" + target + "\n";
    }
    // relpath drops a trailing '/', so the script restores it for folder targets: from "/a/b/" to
    // "/a/" it prints "../", not "..".
    const auto want = PythonLines(
            "import sys, os.path\nfor l in sys.stdin.read().splitlines():\n"
            "    d, t = l.split('\\t')\n"
            "    r = os.path.relpath(t, d)\n"
            "    print('' if r == '.' else r + ('/' if t.endswith('/') else ''))\n",
            text);
    ASSERT_EQ(want.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        PathBuffer8 result;
        MakeRelative(result, PathBuffer8(pairs[i].first.c_str()), PathBuffer8(pairs[i].second.c_str()));
        EXPECT_EQ(std::string(result.c_str()), want[i]) << pairs[i].first << " -> " << pairs[i].second;
    }
}

TEST(PathAlgebraOracle, SortingWithComparePathMatchesPython) {
    QUARN_REQUIRE_TOOL("python3");
    std::mt19937 random(5);
    // '.' and '-' lie just below '/' in ASCII, so a plain unit comparison would order these paths
    // differently from the separator-first rule.
    const std::string alphabet = "ab/.-Z";
    std::vector<std::string> paths;
    std::string text;
    for (int i = 0; i < 300; ++i) {
        std::string p;
        for (size_t n = random() % 6; n > 0; --n) p += alphabet[random() % alphabet.size()];
        paths.push_back(p);
        text += p + "\n";
    }
    // '/' below every unit and below the end of a path.
    const auto want = PythonLines(
            "import sys\nls = sys.stdin.read().split('\\n')[:-1]\n"
            "key = lambda s: [0 if c == '/' else ord(c) + 2 for c in s] + [1]\n"
            "for l in sorted(ls, key=key): print(l)\n",
            text);
    // The text is pure ASCII, so 8-bit and 16-bit buffers must both reproduce the order of
    // Python's key, where '/' is 0, the end is 1 and any other unit is its code plus 2.
    for (const bool wide : {false, true}) {
        std::vector<std::string> sorted = paths;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const std::string& a, const std::string& b) {
            return wide ? ComparePath(P<char16_t>(a), P<char16_t>(b), 0, true) < 0
                        : ComparePath(PathBuffer8(a.c_str()), PathBuffer8(b.c_str()), 0, true) < 0;
        });
        EXPECT_EQ(sorted, want);
    }
}

}  // namespace
}  // namespace Quarn::IO::Path

namespace Quarn::IO::Path {
namespace {

class CountingAllocator : public Allocator::ICoreAllocator {
public:
    void* Alloc(size_t size, const char*, unsigned int) override {
        ++allocs;
        lastSize = size;
        return ::operator new(size);
    }
    // Forwards to the shorter overload, so a request is counted once whichever one the buffer
    // calls.
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int, unsigned int) override {
        return Alloc(size, name, flags);
    }
    // Counts every call, even one with a null block, so the balance check at the end also fails if
    // a buffer frees storage it never allocated.
    void Free(void* block, size_t) override {
        ++frees;
        ::operator delete(block);
    }
    int allocs = 0;
    int frees = 0;
    size_t lastSize = 0;
};

// The inline storage holds 95 units, and capacity then doubles to 190 and 380, with one more unit
// allocated for the terminator. The buffer lives in an inner scope so that its last block goes
// back to the counting allocator before the totals are compared and the previous allocator
// returns. The checks are EXPECT because an ASSERT would leave early, with the library still
// pointing at a dead local object.
TYPED_TEST(PathAlgebra, GrowthPastTheInlineUnits) {
    using T = TypeParam;
    CountingAllocator counting;
    Allocator::ICoreAllocator* previous = IO::GetAllocator();
    IO::SetAllocator(&counting);
    {
        PathBufferT<T> path;
        for (int i = 0; i < 95; ++i) path.push_back(T('a'));
        EXPECT_EQ(path.capacity(), 95u);
        EXPECT_EQ(counting.allocs, 0);
        path.push_back(T('b'));
        EXPECT_EQ(path.capacity(), 190u);
        EXPECT_EQ(counting.allocs, 1);
        EXPECT_EQ(counting.lastSize, 191 * sizeof(T));  // the terminator's unit too
        while (path.size() < 191) path.push_back(T('c'));
        EXPECT_EQ(path.capacity(), 380u);
        EXPECT_EQ(counting.allocs, 2);
        EXPECT_EQ(counting.lastSize, 381 * sizeof(T));
        // Only the 191-unit heap block has been released by now; leaving the inline units freed
        // nothing.
        EXPECT_EQ(counting.frees, 1);
    }
    EXPECT_EQ(counting.frees, counting.allocs);
    IO::SetAllocator(previous);
}

}  // namespace
}  // namespace Quarn::IO::Path

namespace Quarn::IO::Path {
namespace {

TEST(PathConversion, ConvertsBetweenWidthsAndEmptiesOnInvalidText) {
    PathBuffer32 wide;
    AssignConverted(wide, "/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80");
    // Seven characters from eleven bytes: the two accented letters take two bytes each and the
    // last character four.
    EXPECT_EQ(wide.size(), 7u);
    EXPECT_EQ(wide[2], char32_t(0xE9));
    EXPECT_EQ(wide[6], char32_t(0x1F600));
    PathBuffer16 utf16;
    AssignConverted(utf16, wide);
    EXPECT_EQ(utf16.size(), 8u);  // the last character takes a surrogate pair
    PathBuffer8 utf8;
    AssignConverted(utf8, utf16);
    EXPECT_EQ(std::string(utf8.c_str()), "/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80");
    PathBufferW fromWide;
    AssignConverted(fromWide, wide);
    // Seven units means wchar_t holds the last character whole, as a 4-byte wchar_t does.
    EXPECT_EQ(fromWide.size(), 7u);

    // A long text leaves the inline units and arrives whole.
    const std::string longText(300, 'x');
    AssignConverted(utf16, longText.c_str());
    EXPECT_EQ(utf16.size(), 300u);

    // A byte that UTF-8 never uses, a lead byte without its continuation, and a surrogate encoded
    // in three bytes.
    const char* const invalid[] = {"a\xFF", "\xC3", "\xED\xA0\x80"};
    for (const char* text : invalid) {
        PathBuffer32 path;
        // Filling the path first proves that failure clears it; the valid "a" before the bad byte
        // is not kept either.
        AssignConverted(path, "old");
        AssignConverted(path, text);
        EXPECT_TRUE(path.empty()) << text;
        EXPECT_EQ(path.c_str()[0], U'\0');
    }
    PathBuffer8 fromBad;
    const char16_t lone[] = {u'a', char16_t(0xD800), 0};
    AssignConverted(fromBad, lone);
    EXPECT_TRUE(fromBad.empty());
}

}  // namespace
}  // namespace Quarn::IO::Path
