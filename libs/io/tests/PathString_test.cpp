/*
 * Pins down the text rules of the Path helpers, the file name and path validators and the
 * byte-to-hex converter with literal inputs and expected results. Many tests walk a table of cases
 * and compare either an offset into the input or the text left in a buffer. Small helpers turn
 * buffers into standard strings and pointers into offsets, so that results can be compared by
 * value. Each test builds its own buffers, so no test relies on another having run.
 */
#include <quarn/io/PathString.h>

#include <gtest/gtest.h>

#include <string>

using namespace Quarn::IO;

namespace {

// Builds the string from the stored size, not from the terminator, so a buffer whose size
// disagrees with its text fails the comparison.
template <typename T>
std::basic_string<T> Str(const Path::PathBufferT<T>& s) {
    return std::basic_string<T>(s.c_str(), s.size());
}

std::u32string Normalized(const char32_t* in) {
    Path::PathBuffer32 s(in);
    return Str(Path::Normalize(s));
}

}  // namespace

TEST(PathString, TrailingSeparator) {
    // Two units are the least that can work for an empty text: one for the '/' and one for the
    // terminator.
    char16_t buffer[2] = {0};
    EXPECT_TRUE(Path::EnsureTrailingSeparator(buffer, 2));
    EXPECT_EQ(std::u16string(buffer), u"/");
    char16_t full[4] = u"abc";
    EXPECT_FALSE(Path::EnsureTrailingSeparator(full, 4));  // length + 2 exceeds the capacity
    EXPECT_EQ(std::u16string(full), u"abc");
    char a[8] = "/a/";
    // The array form returns whether it added a separator. False therefore covers two cases: no
    // room, as with "abc" above, and a separator already present, as here.
    EXPECT_FALSE(Path::EnsureTrailingSeparator(a, 8));
    EXPECT_STREQ(a, "/a/");
    char b[8] = "/a";
    EXPECT_TRUE(Path::EnsureTrailingSeparator(b, 8));
    EXPECT_STREQ(b, "/a/");

    Path::PathBuffer16 s16(u"x");
    EXPECT_EQ(Str(Path::EnsureTrailingSeparator(s16)), u"x/");
    EXPECT_EQ(Str(Path::EnsureTrailingSeparator(s16)), u"x/");
    Path::PathBuffer8 empty;
    EXPECT_EQ(Str(Path::EnsureTrailingSeparator(empty)), "/");
    // Holds because the calls above changed s16 itself; the second of them found "x/" and added
    // nothing.
    EXPECT_TRUE(Path::EndsWithSeparator(s16));
    EXPECT_TRUE(Path::EndsWithSeparator("a/"));
    EXPECT_TRUE(Path::EndsWithSeparator("a/b", 2));  // "a/" within the length
    EXPECT_FALSE(Path::EndsWithSeparator(""));

    char c[8] = "ab//";
    Path::StripTrailingSeparator(c);
    EXPECT_STREQ(c, "ab/");  // one separator only
    Path::PathBuffer8 s8("q/");
    EXPECT_EQ(Str(Path::StripTrailingSeparator(s8)), "q");
}

// Counts from 0 at the front and from -1 at the back. In "a/b/c" the components end at 1, 3 and 5.
// An index past the last one (7) gives the end of the text, and one before the first (-4, -9)
// gives its start.
TEST(PathString, FindComponentEnd) {
    const char16_t* t = u"a/b/c";
    const struct {
        int n;
        int offset;
    } cases[] = {{0, 1}, {1, 3}, {2, 5}, {7, 5}, {-1, 5}, {-2, 3}, {-3, 1}, {-4, 0}, {-9, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(Path::FindComponentEnd(t, nullptr, c.n) - t, c.offset);
        const char* t8 = "a/b/c";
        EXPECT_EQ(Path::FindComponentEnd(t8, nullptr, c.n) - t8, c.offset);
    }
    const char16_t* slashEnd = u"a/b/c/";
    EXPECT_EQ(Path::FindComponentEnd(slashEnd, nullptr, -2) - slashEnd, 3);  // the trailing '/' is not counted
    const char16_t* unc = u"\\\\srv/share/x";
    // Offset 5 is two backslashes plus the three letters of "srv"; the escaped literal shows each
    // backslash twice.
    EXPECT_EQ(Path::FindComponentEnd(unc, nullptr, 0) - unc, 5);  // the backslashes belong to the first
    const char16_t* dslash = u"//srv/share";
    EXPECT_EQ(Path::FindComponentEnd(dslash, nullptr, -3) - dslash, 0);
    const char* root = "/a/b/";
    EXPECT_EQ(Path::FindComponentEnd(root, nullptr, 1) - root, 2);  // "" then "a"
    const char16_t* empty = u"";
    // With no component to find, both counting directions return the input pointer itself.
    EXPECT_EQ(Path::FindComponentEnd(empty, nullptr, 0), empty);
    EXPECT_EQ(Path::FindComponentEnd(empty, nullptr, -2), empty);

    const char16_t* usr = u"/usr/lib/";
    // The trailing '/' does not start an empty last component, so the result is the start of
    // "lib/".
    EXPECT_EQ(Path::FindLastComponent(usr) - usr, 5);
    const char16_t* server = u"//server";
    // The leading double separator belongs to the server component, so the result is offset 0 and
    // not 2.
    EXPECT_EQ(Path::FindLastComponent(server), server);
    const char16_t* plain = u"name";
    EXPECT_EQ(Path::FindLastComponent(plain), plain);
}

TEST(PathString, NormalizeAndJoin) {
    // Separator runs shrink to one and "." components go. A ".." removes the ordinary component
    // before it: in "a/../../b" the first cancels "a" and the second stays, giving "../b", while
    // after a root the surplus is dropped. A final "." or ".." with no separator behind it is
    // kept. Backslashes are rewritten only in the leading run, so "a\\b" stays as it is.
    const struct {
        const char32_t* in;
        const char32_t* out;
    } cases[] = {
            {U"a//b///c", U"a/b/c"},
            {U"\\\\srv/x", U"//srv/x"},
            {U"./a/./b/", U"a/b/"},
            {U"a/b/../c", U"a/c"},
            {U"a/../../b", U"../b"},
            {U"/../a", U"/a"},
            {U"../../a/../b", U"../../b"},
            {U"a/b/..", U"a/b/.."},
            {U"a/.", U"a/."},
            {U"", U""},
            {U"/", U"/"},
            {U"x/y/../../", U""},
            {U"a\\b", U"a\\b"},
    };
    // A failed EXPECT_TRUE does not print the two strings, so the row index is added to identify
    // the case.
    for (const auto& c : cases) EXPECT_TRUE(Normalized(c.in) == c.out) << "case " << (&c - cases);

    Path::PathBufferW p(L"/base");
    const wchar_t* name = L"sub/";
    // The Join calls on p build on each other. This one supplies the missing '/' between "/base"
    // and "sub/"; the next finds a separator at the end and adds no second one.
    EXPECT_EQ(Str(Path::Join(p, name, name + 4)), L"/base/sub/");
    EXPECT_EQ(Str(Path::Join(p, name, name)), L"/base/sub/");  // empty range
    const wchar_t* rooted = L"/other";
    // A piece that starts with a separator replaces what p held instead of being appended.
    EXPECT_EQ(Str(Path::Join(p, rooted, rooted + 6)), L"/other");
    Path::PathBufferW e;
    // An empty buffer gets no separator in front, which would turn a relative name into a rooted
    // one. The range stops after three units, before the '/' of "sub/".
    EXPECT_EQ(Str(Path::Join(e, name, name + 3)), L"sub");
}

TEST(PathString, ValidFileNames) {
    // The kind selects the rules, so one name can change its result: "a:b" passes for 1 and fails
    // for 2, and "..." passes for 8 and fails for 10. A separator fails even for kind 0, which
    // accepts an empty name. Device names match in either case and with an extension or a space
    // before it, as "lpt1 .log" shows, but "com10" is an ordinary name.
    const struct {
        const char16_t* name;
        int kind;
        bool valid;
    } cases[] = {
            {u"a:b", 2, false},    {u"a:b", 1, true},        {u"aux.txt", 4, false},
            {u"...", 10, false},   {u"...", 8, true},        {u"", 0, true},
            {u"", 2, false},       {u"a/b", 0, false},       {u"CON.txt", 2, false},
            {u"Nul", 3, false},    {u"lpt1 .log", 2, false}, {u"com10", 2, true},
            {u"clock$", 2, false}, {u"a\tb", 2, false},      {u"a\tb", 1, true},
            {u"a*b", 11, false},   {u"aux", 11, true},       {u"ok name.txt", 2, true},
            {u". .", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::u16string(c.name).size());
        EXPECT_EQ(IsValidFileName(c.name, c.kind), c.valid);
    }
    EXPECT_TRUE(IsValidFileName("caf\xC3\xA9", 2));
    // 0xC3 opens a two-byte UTF-8 sequence, but the terminator follows it. Even kind 0 refuses
    // such text.
    EXPECT_FALSE(IsValidFileName("bad\xC3", 0));  // does not convert
    EXPECT_FALSE(IsValidFileName(std::string(1024, 'a').c_str(), 0));
    // The longest accepted name is 1023 units, which makes 1024 with the terminator.
    EXPECT_TRUE(IsValidFileName(std::string(1023, 'a').c_str(), 0));
    EXPECT_FALSE(IsValidFileName(U"x?", 2));
    EXPECT_FALSE(IsValidFileName(L"prn", 6));
    EXPECT_FALSE(IsValidFileNameChar('/', 0));
    EXPECT_TRUE(IsValidFileNameChar('\\', 1));
    EXPECT_FALSE(IsValidFileNameChar('\\', 2));
    EXPECT_TRUE(IsReservedDeviceName(u"LPT9"));
    EXPECT_FALSE(IsReservedDeviceName(u"lpt"));
}

TEST(PathString, ValidPaths) {
    // Under kind 2 each component must pass: "C:/con/x" fails for its folder, and an empty
    // component fails in the middle but not after a trailing '/'. After two leading backslashes
    // the server and share names are checked as well, and a server alone is enough. Kind 11 wants
    // a letter, a colon and a separator, so "1:/x" and "C:x" fail. Kind 0 refuses an empty path,
    // although IsValidFileName accepts an empty name for it.
    const struct {
        const char16_t* path;
        int kind;
        bool valid;
    } cases[] = {
            {u"C:/dir/file.txt", 2, true},
            {u"C:/dir//file", 2, false},
            {u"C:/con/x", 2, false},
            {u"C:/a\tb", 2, false},
            {u"C:/a\tb", 11, true},
            {u"", 0, false},
            {u"anything:*?", 0, true},
            {u"x/y", 12, true},
            {u"a//b", 1, true},
            {u"\\\\srv\\share\\dir/f.txt", 2, true},
            {u"\\\\\\share", 2, false},
            {u"\\\\srv\\\\x", 2, false},
            {u"\\\\s<v\\share", 2, false},
            {u"\\\\srv\\aux\\x", 2, false},
            {u"\\\\srv", 2, true},
            {u"rel/dir/", 2, true},
            {u"rel/./x", 2, false},
            {u"rel/a:b", 3, false},
            {u"C:\\x/y", 11, true},
            {u"1:/x", 11, false},
            {u"C:/x*", 11, false},
            {u"C:/", 11, true},
            {u"C:/a//b", 11, false},
            {u"C:x", 11, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " length " << std::u16string(c.path).size());
        EXPECT_EQ(IsValidPath(c.path, c.kind), c.valid);
    }
    // A 16-bit path may have 1024 units and fails at 1025, while a single component of 1024 is
    // already too long where components are checked. The narrow form below fails at 1024 bytes.
    std::u16string longest(1024, u'a');
    EXPECT_FALSE(IsValidPath(longest.c_str(), 1));  // one component of 1024 units
    EXPECT_TRUE(IsValidPath(longest.c_str(), 0));
    EXPECT_FALSE(IsValidPath((longest + u"a").c_str(), 0));
    EXPECT_TRUE(IsValidPath("C:/dir/file.txt", 2));
    EXPECT_FALSE(IsValidPath(std::string(1024, 'a').c_str(), 0));  // does not fit the buffer
    EXPECT_TRUE(IsValidPath(U"C:/x", 2));
    EXPECT_FALSE(IsValidPath(L"C:/con", 2));
}

TEST(PathString, BytesToHexText) {
    const uint8_t bytes[] = {0x0F, 0xA0};
    // Two bytes need five units: four digits, with the leading zero of 0x0F kept, and the
    // terminator.
    char32_t out[8];
    BytesToHexText(bytes, 2, out);
    EXPECT_EQ(std::u32string(out), U"0FA0");
    // The buffer still holds "0FA0", so a zero first unit shows that the terminator is written
    // even for no bytes.
    BytesToHexText(bytes, 0, out);
    EXPECT_EQ(out[0], 0u);
    BytesToHexText(bytes, -3, out);
    EXPECT_EQ(out[0], 0u);
}

namespace {

// Offset of a position from the start, -1 for the end.
template <typename T>
long At(const T* start, const T* p) {
    // The position must point into the text that begins at start. For an empty text the start is
    // also the end, so the result is -1 and not 0.
    const T* end = start;
    while (*end) ++end;
    return p == end ? -1 : static_cast<long>(p - start);
}

}  // namespace

TEST(PathString, ComponentQueries) {
    const char* srv = "\\\\srv/share";
    const char* bare = "\\\\srv";
    // The queries run while the table is built; the loop only compares. A trailing separator is
    // treated differently by direction: in "a/b/" index -1 finds "b" at 2, but counting from the
    // front gives an empty third component, so end 2 is the end of the text. GetExtension takes
    // the last dot of the last component: 7 in "a/b.tar.gz", and none in "a.d/file".
    const struct {
        const char* what;
        long got;
        long expected;
    } cases[] = {
            {"next abc", At("abc", Path::NextComponent("abc")), -1},
            {"next /usr", At("/usr", Path::NextComponent("/usr")), 1},
            {"next server", At(srv, Path::NextComponent(srv)), 6},
            {"next a//b", At("a//b", Path::NextComponent("a//b")), 2},
            {"previous //srv", At("//srv", Path::PreviousComponent("//srv")), 0},
            {"previous /x", At("/x", Path::PreviousComponent("/x")), 1},
            {"find 1 a/b/c", At("a/b/c", Path::FindComponent("a/b/c", nullptr, 1)), 2},
            {"find 5 a/b/c", At("a/b/c", Path::FindComponent("a/b/c", nullptr, 5)), -1},
            {"find -1 a/b/c", At("a/b/c", Path::FindComponent("a/b/c", nullptr, -1)), 4},
            {"find -1 a/b/", At("a/b/", Path::FindComponent("a/b/", nullptr, -1)), 2},
            {"find -5 a/b/c", At("a/b/c", Path::FindComponent("a/b/c", nullptr, -5)), 0},
            {"end 0 a/b", At("a/b", Path::FindComponentEnd("a/b", nullptr, 0)), 1},
            {"end 1 a/b/", At("a/b/", Path::FindComponentEnd("a/b/", nullptr, 1)), 3},
            {"end 2 a/b/", At("a/b/", Path::FindComponentEnd("a/b/", nullptr, 2)), -1},
            {"end -2 a/b/c", At("a/b/c", Path::FindComponentEnd("a/b/c", nullptr, -2)), 3},
            {"file dir/", At("dir/", Path::GetFileName("dir/")), -1},
            {"file bare server", At(bare, Path::GetFileName(bare)), -1},
            {"file c.txt", At("c.txt", Path::GetFileName("c.txt")), 0},
            {"ext a/b.tar.gz", At("a/b.tar.gz", Path::GetExtension("a/b.tar.gz")), 7},
            {"ext a/.profile", At("a/.profile", Path::GetExtension("a/.profile")), 2},
            {"ext a.d/file", At("a.d/file", Path::GetExtension("a.d/file")), -1},
            {"ext dir/", At("dir/", Path::GetExtension("dir/")), -1},
            {"root /usr/x", At("/usr/x", Path::GetLocalRoot("/usr/x")), 0},
            {"root server", At(srv, Path::GetLocalRoot(srv)), 6},
            {"root bare server", At(bare, Path::GetLocalRoot(bare)), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_TRUE(Path::IsRelativePath(""));
    EXPECT_FALSE(Path::IsRelativePath("/x"));
    // Only the single leading '/' makes a path non-relative here; the server form counts as
    // relative.
    EXPECT_TRUE(Path::IsRelativePath(srv));
    // The 32-bit member follows the same rules.
    const char32_t* wide = U"a/b/c";
    EXPECT_EQ(Path::FindComponent(wide, nullptr, -2) - wide, 2);
}

TEST(PathString, TruncateSplitReplace) {
    // The cut removes component n and all after it but keeps the separator before it. "/a/b/c" has
    // an empty component 0, so index 2 is "b" and "/a/" remains.
    const struct {
        const char* in;
        int n;
        const char* out;
    } cuts[] = {{"a/b/c", -1, "a/b/"}, {"a/b/c", 1, "a/"},   {"a/b/c", 0, ""}, {"a", -1, ""},
                {"/a/", -1, "/"},      {"/a/b/c", 2, "/a/"}, {"/", -1, ""}};
    for (const auto& c : cuts) {
        Path::PathBuffer8 p(c.in);
        const char* end = Path::TruncateComponent(p, c.n);
        EXPECT_STREQ(p.c_str(), c.out) << c.in << " " << c.n;
        // The returned pointer is the new end, so the stored size must have shrunk along with the
        // text.
        EXPECT_EQ(end, p.data() + p.size());
    }

    // The outputs start as "x", so an empty result shows that Split wrote it. The parts joined in
    // order give the input back, with the leading '/' in the folder part and not in the root.
    Path::PathBuffer8 root("x"), dir("x"), file("x"), ext("x");
    Path::Split(Path::PathBuffer8("/usr/lib/libz.so"), &root, &dir, &file, &ext);
    EXPECT_STREQ(root.c_str(), "");
    EXPECT_STREQ(dir.c_str(), "/usr/lib/");
    EXPECT_STREQ(file.c_str(), "libz");
    EXPECT_STREQ(ext.c_str(), ".so");
    Path::Split(Path::PathBuffer8("\\\\srv/share/a.b"), &root, &dir, &file, &ext);
    EXPECT_STREQ(root.c_str(), "\\\\srv/");
    EXPECT_STREQ(dir.c_str(), "share/");
    Path::PathBuffer8 untouched("keep");
    // A null output is skipped and the others are still filled; with no file name present the
    // extension is cleared.
    Path::Split(Path::PathBuffer8("dir/"), &root, &dir, static_cast<Path::PathBuffer8*>(nullptr), &untouched);
    EXPECT_STREQ(dir.c_str(), "dir/");
    EXPECT_STREQ(untouched.c_str(), "");

    // Both separators are replaced throughout the text, unlike Normalize, which leaves a backslash
    // inside a path alone.
    Path::PathBuffer8 sep("a\\b/c");
    EXPECT_STREQ(Path::ReplaceSeparators(sep, ':').c_str(), "a:b:c");
}

TEST(PathString, NormalizeServerAndRoot) {
    // A leading run of exactly two separators marks a server and is kept, even when mixed, while
    // three shrink to one. The server name cannot be removed: ".." cancels "share" in the first
    // row but stays when it directly follows "srv".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
            {"\\\\srv/share/../x", "//srv/x"},
            {"\\\\srv/../x", "//srv/../x"},
            {"\\\\srv/a\\b", "//srv/a\\b"},
            {"/../../a", "/a"},
            {"\\/a", "//a"},
            {"\\", "/"},
            {"///a", "/a"},
            {"./", ""},
            {"/a/../", "/"},
    };
    for (const auto& c : cases) {
        Path::PathBuffer8 p(c.in);
        EXPECT_STREQ(Path::Normalize(p).c_str(), c.out) << c.in;
    }
    // Without the rewrite the run stays backslashes and is treated the same way.
    Path::PathBuffer8 kept("\\\\srv/../x");
    EXPECT_STREQ(Path::Normalize(kept, false).c_str(), "\\\\srv/../x");
}
