/*
 * Runs IniFile against real files in temporary directories: bytes are written, an IniFile reads or
 * edits them, and the results are compared with the bytes left on disk. Small helpers turn
 * enumeration callbacks and wide strings into values that can be compared and printed. Checks that
 * lower process limits, change user or measure memory run in a child process, which answers
 * through its exit status or its standard output. Lookups ignore case, so tests often ask for a
 * name in another case than the file has. An object that keeps its file open is closed before its
 * path or stream can be changed.
 */
#include <quarn/io/FileStream.h>
#include <quarn/io/IniFile.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <limits>
#include <malloc.h>
#include <optional>
#include <set>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Quarn::IO::FileStream;
using Quarn::IO::IniFile;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// Started again with QUARN_INI_OPEN_CHILD naming a file, this binary opens it for reading with a
// lock time-out of 100 ms and prints "<result> <milliseconds waited>".
[[maybe_unused]] const bool gOpenChild = [] {
    // Runs while statics are initialised, before main and so before any test. In an ordinary run
    // the variable is unset and start-up goes on; in the child the lambda ends the process and
    // does not return.
    const char* path = std::getenv("QUARN_INI_OPEN_CHILD");
    if (!path) return false;
    // Installed before the first IniFile is built, because main has not run yet and cannot have
    // set anything up.
    Quarn::Test::InstallDefaultTestAllocator();
    IniFile ini(path, true);
    ini.SetOption(IniFile::LockTimeout, 100);
    auto start = std::chrono::steady_clock::now();
    bool ok = ini.Open(1);
    // The cast drops fractions, so a wait of 99.9 ms prints as 99 and a printed 100 means that the
    // full 100 ms went by.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%d %lld\n", ok ? 1 : 0, static_cast<long long>(waited.count()));
    // _Exit skips the flushing of stdio buffers and the destructors of statics. Without this flush
    // the line would be lost whenever standard output is a pipe, which is how the parent reads it.
    std::fflush(stdout);
    std::_Exit(0);
}();

// Gives "<missing>" for a negative result, so an absent key can be told from an empty value, which
// reads as "" with result 0. The raw result is stored on failure too, so callers can check the
// length or the error beside the text.
std::wstring Read(IniFile& ini, const wchar_t* section, const wchar_t* key, int* result = nullptr) {
    quarnstl::basic_string<wchar_t> value;
    int r = ini.ReadEntry(section, key, value);
    if (result) *result = r;
    return r < 0 ? L"<missing>" : std::wstring(value.c_str(), value.size());
}

// Encodes as UTF-8 for messages and comparisons, taking one wchar_t as one whole code point;
// surrogate pairs are not joined. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9; U+1F600
// takes the last branch and gives F0 9F 98 80.
std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) {
        uint32_t u = static_cast<uint32_t>(c);
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            out += char(0xC0 | (u >> 6));
            out += char(0x80 | (u & 63));
        } else if (u < 0x10000) {
            out += char(0xE0 | (u >> 12));
            out += char(0x80 | ((u >> 6) & 63));
            out += char(0x80 | (u & 63));
        } else {
            out += char(0xF0 | (u >> 18));
            out += char(0x80 | ((u >> 12) & 63));
            out += char(0x80 | ((u >> 6) & 63));
            out += char(0x80 | (u & 63));
        }
    }
    return out;
}

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// Serves both EnumSections and EnumEntries; a section arrives with an empty value. The context has
// to point to a Pairs, since the cast cannot check it. Returning true asks for the next item.
bool Collect(const wchar_t* name, const wchar_t* value, void* context) {
    static_cast<Pairs*>(context)->emplace_back(name, value);
    return true;
}

// Stores its item and then stops the enumeration. Tests use it to show that the returned count
// covers the whole list although a single item was delivered.
bool CollectOne(const wchar_t* name, const wchar_t* value, void* context) {
    Collect(name, value, context);
    return false;
}

// Counts the entries of /proc/self/fd without "." and "..". The descriptor that opendir holds is
// counted as well, so the number is useful for comparing two calls, not as an absolute figure.
int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// The output holds the file name after the digest, so two results are comparable only for the same
// path.
std::string Sha256(const std::string& path) { return RunCommand({"sha256sum", path}).out; }

}  // namespace

// One file gathers the odd cases. Keys before the first header belong to no section, a repeated
// [Main] does not override the first Name, and text after the closing bracket is ignored. Spaces
// inside the brackets are part of the name. "[]" and a lone "[" end the section before them
// without opening one, which is why hidden is not found in Tail nor hidden2 in Cut.
TEST(IniFileRead, FormatRulesForSectionsKeysAndValues) {
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFile(path,
              "top = 0\n[Main]\n  Name = Alpha Beta  \n;x = 1\nflag\n=5\na=b=c\nnote = value ; \"q\"\n"
              "[ Spaced ]\nin = 1\n[Main]\nName = second\n[Tail] junk\nk = 1\n[]\nhidden = 1\n[Open\n"
              "[Cut]\nk2 = v\n[\nhidden2 = 1\n[U]\nv = h\xC3\xA9ll\n");
    IniFile ini(path.c_str());
    int r = 0;
    EXPECT_EQ(Read(ini, L"main", L"NAME", &r), L"Alpha Beta");
    // The result is the length without a terminator, counted after the spaces around the value are
    // trimmed: "Alpha Beta" is 10.
    EXPECT_EQ(r, 10);
    // The rows cover a commented-out key, a line without "=", and an empty key, none of which make
    // an entry. The value starts after the first "=", so "a=b=c" gives "b=c", and a semicolon or
    // quotes inside a value stay in it.
    struct Case {
        const wchar_t *section, *key, *value;
    } cases[] = {
            {L"Main", L"x", L"<missing>"},
            {L"Main", L"flag", L"<missing>"},
            {L"Main", L"", L"<missing>"},
            {L"", L"a", L"<missing>"},
            {L"Main", L"a", L"b=c"},
            {L"Main", L"note", L"value ; \"q\""},
            {L"main", L"in", L"<missing>"},
            {L" spaced ", L"in", L"1"},
            {L"tail", L"k", L"1"},
            {L"Tail", L"hidden", L"<missing>"},
            {L"cut", L"hidden2", L"<missing>"},
            {L"cut", L"k2", L"v"},
            {L"open", L"hidden", L"<missing>"},
            {L"main", L"top", L"<missing>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Read(ini, c.section, c.key), c.value) << Narrow(c.section) << "/" << Narrow(c.key);
    EXPECT_EQ(Read(ini, L"u", L"v", &r), L"h\u00e9ll");
    // Lengths are in units of the caller's character type: the same value is 4 as wchar_t, 5 as
    // UTF-8, where the accented letter takes two bytes, and 4 as UTF-16 further down.
    EXPECT_EQ(r, 4);

    wchar_t small[4];
    // A short buffer gets 3 characters and a terminator, while the result is still the full
    // length. A result of 10 against a size of 4 is how the caller learns that the text was cut.
    EXPECT_EQ(ini.ReadEntry(L"main", L"name", small, 4), 10);
    EXPECT_EQ(std::wstring(small), L"Alp");

    quarnstl::basic_string<char> narrow;
    EXPECT_EQ(ini.ReadEntry("U", "V", narrow), 5);
    EXPECT_EQ(std::string(narrow.c_str()), "h\xC3\xA9ll");
    quarnstl::basic_string<char16_t> utf16;
    EXPECT_EQ(ini.ReadEntry(u"U", u"V", utf16), 4);
}

// Sections come sorted without regard to case, so alpha precedes Zeta although 'Z' is the smaller
// code; entries keep their file order. The comment line and the line with an empty key are not
// counted, which leaves 2 entries.
TEST(IniFileRead, EnumerationOrderAndCounts) {
    TempDir dir;
    const std::string path = dir / "e.ini";
    WriteFile(path, "[Zeta]\nB = 2\n  a=1\n;c=3\n = skipped\n[alpha]\n");
    IniFile ini(path.c_str());
    Pairs got;
    EXPECT_EQ(ini.EnumSections(Collect, &got), 2);
    EXPECT_EQ(got, (Pairs{{L"alpha", L""}, {L"Zeta", L""}}));
    got.clear();
    EXPECT_EQ(ini.EnumSections(CollectOne, &got), 2);
    EXPECT_EQ(got.size(), 1u);
    got.clear();
    EXPECT_EQ(ini.EnumEntries(L"zeta", Collect, &got), 2);
    EXPECT_EQ(got, (Pairs{{L"B", L"2"}, {L"a", L"1"}}));
    got.clear();
    EXPECT_EQ(ini.EnumEntries(L"zeta", CollectOne, &got), 2);
    // An unknown section in a readable file counts 0 entries. The value -1 is what EnumSections
    // gives when the file cannot be read at all.
    EXPECT_EQ(ini.EnumEntries(L"missing", Collect, &got), 0);
    EXPECT_TRUE(ini.SectionExists(L"ZETA"));
    EXPECT_FALSE(ini.SectionExists(L"beta"));
}

// A lone carriage return ends a line just as "\n" and "\r\n" do, and runs of line ends are
// skipped. The mark at the front must not become part of the first line, or "[Main]" would not be
// seen as a header. The value of 700 characters is long enough to need several reads.
TEST(IniFileRead, LineEndsByteOrderMarksAndLongLines) {
    TempDir dir;
    const std::string path = dir / "l.ini";
    std::string longValue(700, 'v');
    WriteFile(path, "\xEF\xBB\xBF[Main]\r\n\r\n\r\na = 1\rb = 2\n\n\nc = " + longValue + "\n");
    IniFile ini(path.c_str(), true);
    EXPECT_EQ(Read(ini, L"main", L"a"), L"1");
    EXPECT_EQ(Read(ini, L"main", L"b"), L"2");
    EXPECT_EQ(Read(ini, L"main", L"c"), std::wstring(700, L'v'));

    // A file that starts with a line end gives one empty first line, then the next line.
    WriteFile(dir / "s.ini", "\n\nfirst\nsecond");
    IniFile start((dir / "s.ini").c_str(), true);
    // ReadLine works on the open stream and moves through it, so the file is opened for reading
    // first and the calls below depend on their order.
    ASSERT_TRUE(start.Open(1));
    quarnstl::basic_string<wchar_t> line;
    ASSERT_TRUE(start.ReadLine(line));
    EXPECT_EQ(line.size(), 0u);
    ASSERT_TRUE(start.ReadLine(line));
    EXPECT_EQ(std::wstring(line.c_str()), L"first");
    // The last line has no line end and still counts as a line; the call after it reports the end
    // of the file by returning false.
    ASSERT_TRUE(start.ReadLine(line));
    EXPECT_EQ(std::wstring(line.c_str()), L"second");
    EXPECT_FALSE(start.ReadLine(line));
}

// A byte order mark decides when there is one; otherwise the places of the zero bytes do. For
// "A\0B\0" the zeros are at odd offsets, which means UTF-16LE, at even offsets UTF-16BE, and three
// zeros in four bytes mean UTF-32. Text without zeros, even a single byte, is UTF-8. The unmarked
// rows give their length, since a string built from a plain literal ends at its first zero byte.
TEST(IniFileRead, DetectsEncodings) {
    TempDir dir;
    struct Case {
        std::string bytes;
        int encoding;
    } cases[] = {
            {"[A]\nk=1\n", IniFile::UTF8},
            {"x", IniFile::UTF8},
            {"\xFF\xFE[\0", IniFile::UTF16LE},
            {"\xFE\xFF\0[", IniFile::UTF16BE},
            {"\xEF\xBB\xBF[A]", IniFile::UTF8},
            {std::string("A\0B\0C\0D\0", 8), IniFile::UTF16LE},
            {std::string("\0A\0B\0C\0D", 8), IniFile::UTF16BE},
            {std::string("A\0\0\0B\0\0\0", 8), IniFile::UTF32LE},
            {std::string("\0\0\0A\0\0\0B", 8), IniFile::UTF32BE},
            {"h\xC3\xA9llo w\xC3\xB6rld", IniFile::UTF8},
    };
    for (const auto& c : cases) {
        WriteFile(dir / "d.ini", c.bytes);
        // A new object per row, so nothing detected for the previous content of the same path can
        // carry over.
        IniFile ini((dir / "d.ini").c_str(), true);
        ASSERT_TRUE(ini.Open(1));
        EXPECT_EQ(ini.DetectEncoding(), c.encoding) << Quarn::Test::ToHex(c.bytes);
    }
}

TEST(IniFileRead, BinaryAndFormattedValues) {
    TempDir dir;
    const std::string path = dir / "b.ini";
    WriteFile(path, "[B]\nbin = 0A1bZZ\nodd = ABC\nlong = " + std::string(600, 'f') + "\nn = 42 17 word\n");
    IniFile ini(path.c_str());
    uint8_t bytes[400] = {};
    // Digits are taken in pairs. "0A1bZZ" gives 0a, 1b and, for a pair that is not hexadecimal, 00
    // rather than an error; "ABC" gives one byte because the half pair at the end is dropped.
    EXPECT_EQ(ini.ReadBinary(L"b", L"bin", bytes, sizeof bytes), 3);
    EXPECT_EQ(Quarn::Test::ToHex(bytes, 3), "0a1b00");
    EXPECT_EQ(ini.ReadBinary(L"b", L"odd", bytes, sizeof bytes), 1);
    // 600 digits make 300 bytes, below the 400 of the buffer. The zero at bytes[300] shows that
    // nothing was stored past the count returned.
    EXPECT_EQ(ini.ReadBinary(L"b", L"long", bytes, sizeof bytes), 300);
    EXPECT_EQ(bytes[299], 0xFF);
    EXPECT_EQ(bytes[300], 0x00);
    EXPECT_EQ(ini.ReadBinary(L"b", L"missing", bytes, sizeof bytes), -1);

    int a = 0, b = 0;
    // Counts conversions stored, as sscanf does, so skipped ones such as "%*d" add nothing. A
    // missing key gives 0, while a refused format gives -1. The width in "%7s" leaves one of the 8
    // elements for the terminator.
    EXPECT_EQ(ini.ReadEntryFormatted("b", "n", "%d %d", &a, &b), 2);
    EXPECT_EQ(a, 42);
    EXPECT_EQ(b, 17);
    char word[8] = {};
    EXPECT_EQ(ini.ReadEntryFormatted("b", "n", "%*d %*d %7s", word), 1);
    EXPECT_STREQ(word, "word");
    EXPECT_EQ(ini.ReadEntryFormatted("b", "missing", "%d", &a), 0);
    // The file's text must never decide how much goes into the caller's buffer.
    for (const char* unbounded : {"%*d %*d %s", "%[a-z]", "%ls", "%2$s"})
        EXPECT_EQ(ini.ReadEntryFormatted("b", "n", unbounded, word), -1) << unbounded;
    // The width rule holds for wide formats too: "%S" alone is refused, and "%7S" fits the 8 wide
    // characters with their terminator.
    wchar_t wide[8] = {};
    EXPECT_EQ(ini.ReadEntryFormatted(L"b", L"n", L"%S", wide), -1);
    EXPECT_EQ(ini.ReadEntryFormatted(L"b", L"n", L"%*d %*d %7S", wide), 1);
}

TEST(IniFileRead, Utf16SurrogatePairsAndTrailingHalfUnit) {
    TempDir dir;
    const std::string path = dir / "s.ini";
    // "[A]\nk = \U0001F600\n" in UTF-16LE with a mark, plus a stray byte at the end.
    std::u16string text = u"\uFEFF[A]\nk = \U0001F600\n";
    // The units are copied in the host's byte order, so the bytes are UTF-16LE on a little-endian
    // machine. U+1F600 is stored as the pair D83D DE00 and has to come back as one wchar_t, hence
    // the result 1. The extra "x" makes the length odd, and that half unit must not disturb the
    // lines before it.
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    WriteFile(path, bytes + "x");
    IniFile ini(path.c_str());
    int r = 0;
    EXPECT_EQ(Read(ini, L"a", L"k", &r), L"\U0001F600");
    EXPECT_EQ(r, 1);
}

// Uses Python's parser as an independent judge. Its options are narrowed to the rules IniFile
// follows: "=" as the sole delimiter, ";" for comment lines, no inline comments, no interpolation
// and key case kept. The fixed seed makes a failure repeatable, and the "\r\n" joins cover that
// line end as well.
TEST(IniFileRead, MatchesPythonConfigparser) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    TempDir dir;
    const std::string path = dir / "gen.ini";
    // Writes a random file and prints configparser's view of it: section, key, value per line,
    // tab-separated, keys in file order.
    auto run = RunPython(R"(
import configparser, random, sys
rnd = random.Random(7)
alphabet = 'abcXYZ 019;"=#_-.'
lines = []
for s in range(12):
    lines.append('[sec%d]' % s)
    for k in range(rnd.randint(0, 6)):
        key = 'Key%d_%d' % (s, k)
        value = ''.join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 20))).strip()
        lines.append('%s%s=%s%s' % (key, ' ' * rnd.randint(0, 2), ' ' * rnd.randint(0, 2), value))
        if rnd.random() < 0.3: lines.append(';comment = %d' % k)
        if rnd.random() < 0.2: lines.append('')
open(sys.argv[1], 'w', newline='').write('\r\n'.join(lines) + '\n')
cp = configparser.ConfigParser(delimiters=('=',), comment_prefixes=(';',), inline_comment_prefixes=None,
                               interpolation=None, strict=False)
cp.optionxform = str
cp.read(sys.argv[1])
for s in cp.sections():
    print('S\t' + s)
    for k in cp[s]: print('E\t%s\t%s\t%s' % (s, k, cp[s][k]))
)",
                         {path});
    ASSERT_TRUE(run.ok()) << run.err;
    IniFile ini(path.c_str(), true);
    std::map<std::string, std::vector<std::string>> keys;
    size_t sections = 0, entries = 0;
    size_t start = 0;
    // Cuts the output into records; print ends each with a line feed, so the search finds one for
    // the last record too.
    while (start < run.out.size()) {
        size_t end = run.out.find('\n', start);
        std::string line = run.out.substr(start, end - start);
        start = end + 1;
        if (line[0] == 'S') {
            ++sections;
            // Creates an empty list, so a section that has no keys is also compared in the
            // enumeration loop below.
            keys[line.substr(2)];
            continue;
        }
        // For "E\tsec0\tKey0_1\tab" t1 is 6 and t2 is 13, which gives "sec0", "Key0_1" and "ab".
        // The generator's alphabet has no tab, so these separators are unambiguous.
        size_t t1 = line.find('\t', 2), t2 = line.find('\t', t1 + 1);
        std::string s = line.substr(2, t1 - 2), k = line.substr(t1 + 1, t2 - t1 - 1), v = line.substr(t2 + 1);
        keys[s].push_back(k);
        ++entries;
        quarnstl::basic_string<char> value;
        // An empty value has result 0 and is a success; a negative result alone means that the key
        // was not found.
        ASSERT_GE(ini.ReadEntry(s.c_str(), k.c_str(), value), 0) << s << "/" << k;
        EXPECT_EQ(std::string(value.c_str()), v) << s << "/" << k;
    }
    EXPECT_EQ(sections, 12u);
    // Guards against a run in which the generator wrote so little that the comparisons prove
    // nothing.
    EXPECT_GT(entries, 20u);
    for (const auto& [section, expected] : keys) {
        Pairs got;
        // Widening byte by byte is right here because the generated section names are plain ASCII.
        std::wstring wide(section.begin(), section.end());
        ini.EnumEntries(wide.c_str(), Collect, &got);
        std::vector<std::string> names;
        for (const auto& p : got) names.push_back(Narrow(p.first));
        EXPECT_EQ(names, expected) << section;
    }
}

// Covers the ways a write can change a file: creating it, appending, inserting into an earlier
// section, replacing, and adding after a last line without an end. The expected bytes are in
// fixture files, so a change of layout shows even where the values would still read correctly.
TEST(IniFileWrite, ShapesMatchFixtures) {
    TempDir dir;
    const std::string fixtures = std::string(IO_TESTS_DIR) + "/ini/";
    struct Case {
        const char *name, *section, *key, *value;
        bool twice;
    } cases[] = {
            {"new", "Main", "Name", "x", false},   {"append", "Main", "Other", "y", false},
            {"insert", "a", "j", "2", false},      {"replace", "A", "k", "9", true},
            {"replacelast", "A", "k", "9", false}, {"noeol-section", "B", "x", "1", false},
            {"noeol-key", "A", "j", "2", false},   {"truncate", "a", "k", "s", false},
    };
    // Both modes must leave identical bytes. The second round starts again from the input because
    // the file of the first round is removed and written anew.
    for (bool keepOpen : {false, true}) {
        for (const auto& c : cases) {
            const std::string path = dir / (std::string(c.name) + ".ini");
            ::unlink(path.c_str());
            if (std::string(c.name) != "new") WriteFile(path, ReadFile(fixtures + c.name + ".input"));
            IniFile ini(path.c_str(), keepOpen);
            EXPECT_TRUE(ini.WriteEntry(c.section, c.key, c.value)) << c.name;
            // Writing the same value again must change nothing further, so both writes share one
            // expected file.
            if (c.twice) {
                EXPECT_TRUE(ini.WriteEntry(c.section, c.key, c.value)) << c.name;
            }
            // Closed before the comparison, since with keepOpen the object would still hold the
            // file.
            ini.Close();
            auto same = RunCommand({"cmp", path, fixtures + c.name + ".expected"});
            EXPECT_TRUE(same.ok()) << c.name << " keepOpen=" << keepOpen << ": " << same.out
                                   << Quarn::Test::ToHex(ReadFile(path));
        }
    }
}

// Mixes narrow, wide and UTF-16 calls on one object; they end up in the same section in call
// order. Bytes are written as upper-case hexadecimal, and a null value is stored as an empty one,
// leaving "null = ".
TEST(IniFileWrite, FormattedAndBinaryValuesRoundTrip) {
    TempDir dir;
    const std::string path = dir / "f.ini";
    IniFile ini(path.c_str(), true);
    EXPECT_TRUE(ini.WriteEntryFormatted("Main", "n", "%d", 42));
    EXPECT_TRUE(ini.WriteEntryFormatted(L"Main", L"w", L"%ls-%02x", L"ab", 10));
    EXPECT_TRUE(ini.WriteEntryFormatted(u"Main", u"u", u"%d", 7));
    const uint8_t data[] = {0x00, 0xAB, 0x7F};
    EXPECT_TRUE(ini.WriteBinary(L"Main", L"bin", data, 3));
    EXPECT_TRUE(ini.WriteEntry(L"Main", L"null", nullptr));
    ini.Close();
    EXPECT_EQ(ReadFile(path), "[Main]\nn = 42\nw = ab-0a\nu = 7\nbin = 00AB7F\nnull = \n");
    uint8_t back[3] = {};
    // Close is not final: the next call opens the file again by itself.
    EXPECT_EQ(ini.ReadBinary(u"main", u"bin", back, 3), 3);
    EXPECT_EQ(Quarn::Test::ToHex(back, 3), "00ab7f");
    // An empty section or key is refused, as the format could not give it back on reading.
    EXPECT_FALSE(ini.WriteEntry(L"", L"k", L"v"));
    EXPECT_FALSE(ini.WriteEntry(L"Main", L"", L"v"));
}

TEST(IniFileWrite, EncodingsStayAndDecode) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    QUARN_REQUIRE_TOOL("iconv");
    TempDir dir;
    // Python writes a mark for "utf-8-sig" and "utf-16" but none for the two UTF-32 codecs, which
    // therefore have to be recognised from their zero bytes. "bom-utf-16-be" is no Python codec;
    // the script puts the mark in front itself.
    const char* codecs[] = {"utf-8", "utf-8-sig", "utf-16", "bom-utf-16-be", "utf-32-le", "utf-32-be"};
    for (const char* codec : codecs) {
        const std::string path = dir / (std::string(codec) + ".ini");
        auto made = RunPython(R"(
import sys
codec, path = sys.argv[1], sys.argv[2]
text = '[Main]\nname = Caf\u00e9 \U0001F600\n\n[Other]\nk = 1\n'
if codec == 'bom-utf-16-be': data = '\ufeff'.encode('utf-16-be') + text.encode('utf-16-be')
else: data = text.encode(codec)
open(path, 'wb').write(data)
)",
                              {codec, path});
        ASSERT_TRUE(made.ok()) << made.err;
        IniFile ini(path.c_str());
        int r = 0;
        EXPECT_EQ(Read(ini, L"main", L"name", &r), L"Caf\u00e9 \U0001F600") << codec;
        EXPECT_EQ(r, 6) << codec;
        // Three kinds of edit follow on one object: replacing a value, adding a key to the last
        // section, and adding a section. The read after them shows that the object does not answer
        // from its state before the writes.
        EXPECT_TRUE(ini.WriteEntry(L"Main", L"name", L"\u00fcber \U0001F601")) << codec;
        EXPECT_TRUE(ini.WriteEntry(L"Other", L"new", L"2")) << codec;
        EXPECT_TRUE(ini.WriteEntry(L"Third", L"z", L"3")) << codec;
        EXPECT_EQ(Read(ini, L"main", L"name"), L"\u00fcber \U0001F601") << codec;
        // Decoding with the codec the file was made with fails if an edit changed the encoding or
        // added text in another one. For the big-endian file the mark is checked first and then
        // stripped, as "utf-16-be" keeps it in the text.
        auto check = RunPython(R"(
import sys
codec, path = sys.argv[1], sys.argv[2]
data = open(path, 'rb').read()
if codec == 'bom-utf-16-be':
    assert data[:2] == b'\xfe\xff'
    codec = 'utf-16-be'
text = data.decode(codec).lstrip('\ufeff')
want = '[Main]\nname = \u00fcber \U0001F601\n\n[Other]\nk = 1\nnew = 2\n[Third]\nz = 3\n'
assert text == want, repr(text)
)",
                               {codec, path});
        EXPECT_TRUE(check.ok()) << codec << ": " << check.err;
        if (std::string(codec) == "bom-utf-16-be") {
            EXPECT_TRUE(RunCommand({"iconv", "-f", "UTF-16BE", "-t", "UTF-8", path}).ok());
        }
    }
}

// Names and values that would read back as something else are refused: a line end in any part, "]"
// in a section, "=" in a key, and a key whose first character after spaces is "[" or ";". Written
// as it stands, the first value would start a section of its own. The digest taken at the end also
// shows that the last row did not leave a [New] header behind.
TEST(IniFileFaults, InjectedLinesAreRefused) {
    TempDir dir;
    const std::string path = dir / "i.ini";
    WriteFile(path, "[Main]\nk = 1\n");
    const std::string before = Sha256(path);
    IniFile ini(path.c_str());
    struct Case {
        const wchar_t *section, *key, *value;
    } cases[] = {
            {L"Main", L"k", L"\n[Evil]\nk = 1"},
            {L"Main", L"k", L"x\ry"},
            {L"Ma\nin", L"k", L"v"},
            {L"Main]", L"k", L"v"},
            {L"Main", L"a=b", L"v"},
            {L"Main", L"  [x", L"v"},
            {L"Main", L"; c", L"v"},
            {L"Main", L"k\n", L"v"},
            {L"New", L"k", L"v\n[Main]"},
    };
    for (const auto& c : cases) EXPECT_FALSE(ini.WriteEntry(c.section, c.key, c.value)) << Narrow(c.value);
    EXPECT_FALSE(ini.WriteEntry("Main", "k", "\n[Evil]\nk = 1"));
    EXPECT_EQ(Sha256(path), before);
}

namespace {

// A file stream whose reads of other sizes than the line reader's and the detector's fail.
class FailingTailStream : public FileStream {
public:
    using FileStream::FileStream;
    bool failTail = false;
    Quarn::IO::size_type Read(void* buffer, Quarn::IO::size_type size) override {
        // Lets reads of 1, 64 and 128 bytes through, so the file can still be indexed and the
        // entry found, while a read of, say, 10 bytes fails. If the sizes used by the line reader
        // or the detector change, this list has to follow, or the failure would strike before the
        // tail is reached.
        if (failTail && size != 1 && size != 64 && size != 128) return Quarn::IO::kSizeError;
        return FileStream::Read(buffer, size);
    }
};

}  // namespace

TEST(IniFileFaults, CallerStreamWithUnreadableTailIsLeftAlone) {
    TempDir dir;
    const std::string path = dir / "t.ini";
    WriteFile(path, "[A]\nk = 1\n[B]\nm = 2\n");
    const std::string before = ReadFile(path);
    {
        // Declared before the IniFile that points to it, so it outlives that object. The enclosing
        // block destroys both before the final bytes are read.
        FailingTailStream stream(path.c_str());
        ASSERT_TRUE(stream.Open(3, FileStream::kCDOpenExisting));
        IniFile ini(&stream);
        EXPECT_EQ(Read(ini, L"b", L"m"), L"2");
        stream.failTail = true;
        // An edit in place moves what follows the entry, so that part has to be read before
        // anything is written. When the read fails, both a replacement and an insertion must give
        // up with the file unchanged and the stream still open for reading and writing.
        EXPECT_FALSE(ini.WriteEntry(L"A", L"k", L"changed"));
        EXPECT_FALSE(ini.WriteEntry(L"A", L"j", L"new"));
        EXPECT_EQ(stream.GetAccessFlags(), 3u);
        EXPECT_EQ(ReadFile(path), before);
        stream.failTail = false;
        // A caller's stream is edited in place.
        EXPECT_TRUE(ini.WriteEntry(L"A", L"k", L"3"));
    }
    // A replaced entry is followed by an empty line when it had none, hence the blank line before
    // [B].
    EXPECT_EQ(ReadFile(path), "[A]\nk = 3\n\n[B]\nm = 2\n");
}

TEST(IniFileFaults, SetStreamNeverClosesCallersStream) {
    TempDir dir;
    WriteFile(dir / "a.ini", "[A]\nk = 1\n");
    WriteFile(dir / "b.ini", "[B]\nk = 2\n");
    FileStream first((dir / "a.ini").c_str()), second((dir / "b.ini").c_str());
    ASSERT_TRUE(first.Open(1, FileStream::kCDOpenExisting));
    ASSERT_TRUE(second.Open(1, FileStream::kCDOpenExisting));
    IniFile ini(&first);
    // Looking up a section builds the index, and that is what makes the next call refuse another
    // stream.
    EXPECT_TRUE(ini.SectionExists(L"a"));
    EXPECT_FALSE(ini.SetStream(&second));  // the index is valid: refused
    ini.Close();
    EXPECT_TRUE(ini.SetStream(&second));
    // Close dropped the index but left the caller's stream open: its access flags are still 1,
    // reading.
    EXPECT_EQ(first.GetAccessFlags(), 1u);
    EXPECT_EQ(Read(ini, L"b", L"k"), L"2");
    // A caller's stream opened for reading only is never written.
    EXPECT_FALSE(ini.WriteEntry(L"B", L"k", L"3"));
    EXPECT_EQ(ReadFile(dir / "b.ini"), "[B]\nk = 2\n");
}

// Access flag 1 is reading and 3 is reading and writing. A second Open that asks for more than the
// object's own stream has must raise its access, or the write after it would fail.
TEST(IniFileFaults, OpenGainsWriteAccessOnReadOnlyOwnStream) {
    TempDir dir;
    const std::string path = dir / "o.ini";
    WriteFile(path, "[A]\nk = 1\n");
    IniFile ini(path.c_str(), true);
    ASSERT_TRUE(ini.Open(1));
    EXPECT_EQ(ini.GetStream()->GetAccessFlags(), 1u);
    ASSERT_TRUE(ini.Open(3));
    EXPECT_EQ(ini.GetStream()->GetAccessFlags(), 3u);
    EXPECT_TRUE(ini.WriteEntry(L"A", L"j", L"2"));
    ini.Close();
    EXPECT_EQ(ReadFile(path), "[A]\nk = 1\nj = 2\n");
}

TEST(IniFileFaults, RewriteCutShortLeavesOldFileWhole) {
    TempDir dir;
    const std::string path = dir / "r.ini";
    // The file is over 64 KiB and the limit below is 16 KiB, so a full rewrite is bound to run
    // into the limit partway.
    const std::string old = "[A]\nk = 1\n[B]\n" + std::string(64 * 1024, 'x') + "\n";
    WriteFile(path, old);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    WriteFile(dir / "old.ini", old);
    // The signal's default action kills the child in the middle of the write; with the signal
    // ignored the write fails and WriteEntry returns false, which the child reports as 3. The old
    // file has to survive both.
    for (bool ignoreSignal : {false, true}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ignoreSignal) signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit are lowered together in the child, where they cannot affect
            // later tests. _Exit keeps the forked copy from carrying on with the test run.
            rlimit limit{16 * 1024, 16 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
            IniFile ini(path.c_str());
            bool ok = ini.WriteEntry(L"A", L"k", L"2");
            std::_Exit(ok ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (ignoreSignal) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        else EXPECT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_TRUE(RunCommand({"cmp", path, dir / "old.ini"}).ok());
    }
    // A killed child had no chance to clean up, so this write has to succeed beside whatever it
    // left. The mode 0640 must carry over to the rewritten file.
    IniFile ini(path.c_str());
    EXPECT_TRUE(ini.WriteEntry(L"A", L"k", L"2"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Read(ini, L"a", L"k"), L"2");
}

TEST(IniFileFaults, SectionBehindInvalidUtf8LineIsFoundAndKeptOnce) {
    TempDir dir;
    const std::string path = dir / "u.ini";
    // C3 needs a continuation byte and 28 is none, and FF cannot occur in UTF-8 at all. The line
    // has to be passed over with its bytes kept, and [B] behind it still found; otherwise each
    // write would add another [B].
    WriteFile(path, "[A]\nbad = \xC3\x28\xFF\n[B]\nk = 1\n");
    IniFile ini(path.c_str());
    EXPECT_EQ(Read(ini, L"b", L"k"), L"1");
    // Repeated so that anything that piles up would show: after three rounds there is one [B], one
    // line per key and a single empty line after each replaced entry.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ini.WriteEntry(L"B", L"k", L"2"));
        EXPECT_TRUE(ini.WriteEntry(L"B", L"j", L"3"));
    }
    EXPECT_EQ(ReadFile(path), "[A]\nbad = \xC3\x28\xFF\n[B]\nk = 2\n\nj = 3\n\n");
}

TEST(IniFileFaults, NoDescriptorStaysOpenWithoutKeepOpen) {
    TempDir dir;
    const std::string path = dir / "d.ini";
    IniFile ini(path.c_str());
    const int before = OpenDescriptors();
    for (int i = 0; i < 50; ++i) {
        // Seven keys over 50 rounds: the first seven writes add a key, the later ones replace one,
        // so both ways of writing are covered besides the reads.
        std::wstring key = L"k" + std::to_wstring(i % 7);
        EXPECT_TRUE(ini.WriteEntry(L"S", key.c_str(), L"v"));
        Read(ini, L"s", key.c_str());
        ini.SectionExists(L"s");
        Pairs got;
        ini.EnumEntries(L"s", Collect, &got);
        ini.EnumSections(Collect, &got);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(IniFileOpen, OptionsPathAndMissingFile) {
    TempDir dir;
    const std::string path = dir / "p.ini";
    WriteFile(path, "[A]\n");
    IniFile ini(path.c_str(), true);
    ini.SetOption(IniFile::LockTimeout, 500);
    // The time-out reads back as 0 even right after 500 was set, while KeepOpen gives the
    // constructor's argument.
    EXPECT_EQ(ini.GetOption(IniFile::LockTimeout), 0);
    EXPECT_EQ(ini.GetOption(IniFile::KeepOpen), 1);
    EXPECT_TRUE(ini.SectionExists(L"a"));
    // The lookup has left the file indexed, so a new path is refused until Close.
    EXPECT_FALSE(ini.SetPath(L"/elsewhere.ini"));
    ini.Close();
    const std::string missing = dir / "missing.ini";
    EXPECT_TRUE(ini.SetPath(missing.c_str()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ini.Open(1));
    // A missing file is reported at once. 40 ms is far below the 500 ms set above, so a wait for
    // the lock time-out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_FALSE(ini.SectionExists(L"a"));
}

TEST(IniFileOpen, UnopenableFileIsRetriedUntilTheLockTimeOut) {
    Quarn::Test::AnotherUser nobody;
    // Root may open a file of mode 0, so the refusal has to be seen by another user.
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    TempDir dir;
    // The other user must be able to enter the folder; the refusal is then due to the file's own
    // mode.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "locked.ini";
    WriteFile(path, "[A]\n");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto result = nobody.Run({"env", "QUARN_INI_OPEN_CHILD=" + path, nobody.program()});
    ASSERT_TRUE(result.ok()) << result.err;
    int ok = -1;
    long long waited = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %lld", &ok, &waited), 2) << result.out;
    EXPECT_EQ(ok, 0);
    // No upper bound is checked, as a busy machine can stretch the wait.
    EXPECT_GE(waited, 100);
}

namespace {

// Every value the file holds ("section/key=value", sections in index order) and what the given key
// reads.
std::vector<std::string> Values(const std::string& path, const wchar_t* section, const wchar_t* key) {
    IniFile ini(path.c_str(), true);
    std::vector<std::string> out;
    Pairs sections;
    // A file that cannot be read adds no sections, which leaves just the "asked" line. Values are
    // read by name rather than taken from the enumeration, so both ways to an entry have to work.
    ini.EnumSections(Collect, &sections);
    for (const auto& s : sections) {
        Pairs entries;
        ini.EnumEntries(s.first.c_str(), Collect, &entries);
        for (const auto& e : entries)
            out.push_back(Narrow(s.first + L"/" + e.first + L"=" + Read(ini, s.first.c_str(), e.first.c_str())));
    }
    out.push_back("asked: " + Narrow(Read(ini, section, key)));
    return out;
}

// "-A" lists names that start with a dot too, so a leftover temporary file shows under such a name
// as well.
std::string Listing(const TempDir& dir) { return RunCommand({"ls", "-A", dir.path()}).out; }

std::string Utf16(const std::u16string& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

}  // namespace

// Under a file size limit (SIGXFSZ ignored, so the write fails with EFBIG), a write that cannot
// finish leaves the file as it was: an append is cut back, a rewrite's temporary file goes.
TEST(IniFileFaults, FailedWritesUnderAFileSizeLimitLoseNothing) {
    TempDir dir;
    const std::string twoSections = "[A]\nk = 1\nm = 2\n[B]\nn = 3\n";
    struct Case {
        const char* name;
        std::optional<std::string> input;  // none: the file is missing
        const wchar_t *section, *key, *value;
    } cases[] = {
            {"append", "[A]\nk = 1\n", L"A", L"j", L"123456"},
            {"append after a last line without end", "[A]\nk = 1", L"a", L"j", L"22"},
            {"append a section", "[A]\nk = 1\n", L"B", L"x", L"42"},
            {"create", std::nullopt, L"A", L"k", L"1"},
            {"replace", twoSections, L"A", L"k", L"a longer value"},
            {"replace the last key", twoSections, L"b", L"N", L"4"},
            {"insert", twoSections, L"a", L"j", L"2"},
            {"append in UTF-16", Utf16(u"\uFEFF[A]\nk = 1\n"), L"A", L"j", L"123"},
            {"replace in UTF-16", Utf16(u"\uFEFF[A]\nk = 1\n[B]\n"), L"A", L"k", L"99"},
    };
    const std::string path = dir / "limit.ini";
    bool keepOpen = false;
    for (const Case& c : cases) {
        // Alternates from case to case, which covers both modes without running the whole table
        // twice.
        keepOpen = !keepOpen;
        auto reset = [&] {
            ::unlink(path.c_str());
            if (c.input) WriteFile(path, *c.input);
        };
        // The child's exit status is 1 for a write that succeeded, 0 for one that failed and 2 if
        // the limit could not be set, so a broken set-up cannot pass for a refused write.
        auto writeUnder = [&](rlim_t limit) {
            return Quarn::Test::RunInChild([&] {
                signal(SIGXFSZ, SIG_IGN);
                rlimit r{limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 2;
                IniFile ini(path.c_str(), keepOpen);
                return ini.WriteEntry(c.section, c.key, c.value) ? 1 : 0;
            });
        };
        reset();
        const std::vector<std::string> before = Values(path, c.section, c.key);
        const std::string listing = Listing(dir);
        {
            // Writes once without a limit to learn the size of the finished file, from which the
            // limits to try are worked out.
            IniFile ini(path.c_str());
            ASSERT_TRUE(ini.WriteEntry(c.section, c.key, c.value)) << c.name;
        }
        const size_t oldSize = c.input ? c.input->size() : 0, newSize = ReadFile(path).size();
        ASSERT_GT(newSize, oldSize) << c.name;
        // Besides very small limits, each size from the old one up to one byte short of the new
        // one is tried. Appending "j = 123456\n" to 10 bytes gives 21, so the limits are 0, 1, 5
        // and 10 to 20, which cuts the added line at each of its bytes.
        std::set<rlim_t> limits = {0, 1, oldSize / 2};
        for (size_t n = oldSize; n < newSize; ++n) limits.insert(n);
        for (rlim_t limit : limits) {
            reset();
            const int status = writeUnder(limit);
            ASSERT_TRUE(WIFEXITED(status)) << c.name << " " << status;
            EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " under " << limit << " bytes";
            EXPECT_EQ(Values(path, c.section, c.key), before) << c.name << " under " << limit << " bytes";
            EXPECT_EQ(ReadFile(path).size(), oldSize) << c.name << " under " << limit << " bytes";
            // Where there was no file, the size and the values are compared but not the listing,
            // so an empty file may have been created.
            if (c.input) {
                EXPECT_EQ(ReadFile(path), *c.input) << c.name << " under " << limit << " bytes";
                EXPECT_EQ(Listing(dir), listing) << c.name << " under " << limit << " bytes";
            }
        }
        // With room for the whole result the same write goes through.
        reset();
        // A file may grow up to the limit itself, so a limit of exactly newSize has to be enough.
        const int status = writeUnder(newSize);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name << " " << status;
        IniFile ini(path.c_str());
        EXPECT_EQ(Read(ini, c.section, c.key), c.value) << c.name;
    }
}

TEST(IniFileWrite, RewriteKeepsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TempDir dir;
    const std::string path = dir / "theirs.ini";
    WriteFile(path, "[A]\nk = 1\n[B]\nm = 2\n");
    // Owner and group differ from root's, so a rewritten file that merely belonged to the writing
    // process would be noticed.
    ASSERT_EQ(::chown(path.c_str(), 65534, 4242), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    IniFile ini(path.c_str());
    struct stat st {};
    for (const wchar_t* key : {L"k", L"j", L"x"}) {  // replace, insert, append
        ASSERT_TRUE(ini.WriteEntry(L"A", key, L"9")) << Narrow(key);
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << Narrow(key);
        EXPECT_EQ(st.st_gid, 4242u) << Narrow(key);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << Narrow(key);
        EXPECT_EQ(Read(ini, L"a", key), L"9");
    }
    EXPECT_EQ(Read(ini, L"b", L"m"), L"2");

    // That user cannot give a file back to root: its rewrite is written all the same, as its own.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string roots = dir / "roots.ini";
    WriteFile(roots, "[A]\nk = 1\n");
    ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
    const int status = Quarn::Test::RunInChild([&] {
        // Groups go first and the user last: once the process has given up root it may no longer
        // change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 2;
        IniFile theirs(roots.c_str());
        return theirs.WriteEntry(L"A", L"k", L"2") ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(::lstat(roots.c_str(), &st), 0);
    // The new owner shows that the file was replaced and not edited in place, while its mode 0666
    // was kept.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    IniFile check(roots.c_str());
    EXPECT_EQ(Read(check, L"a", L"k"), L"2");
}

// A write through a link replaces the link with a regular file (the mode of what it named) and
// never changes the file it named; a link to nothing is not followed to create one.
TEST(IniFileWrite, LinkAtThePathIsReplacedNeverWrittenThrough) {
    TempDir dir;
    const std::string target = dir / "target.ini", link = dir / "link.ini";
    const std::string original = "[A]\nk = 1\n[B]\nm = 2\n";
    struct Case {
        const wchar_t *section, *key;
    } cases[] = {{L"A", L"k"}, {L"A", L"j"}, {L"B", L"x"}, {L"C", L"y"}};  // replace, insert, append, new section
    for (const Case& c : cases) {
        WriteFile(target, original);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        ::unlink(link.c_str());
        // The link's target is relative, so it is looked up in the folder of the link.
        ASSERT_EQ(::symlink("target.ini", link.c_str()), 0);
        IniFile ini(link.c_str(), true);
        // This read opens the target through the link and, with keepOpen, holds it. The writes
        // that follow must not use that stream, or they would change the target.
        EXPECT_EQ(Read(ini, L"b", L"m"), L"2");
        EXPECT_TRUE(ini.WriteEntry(c.section, c.key, L"9")) << Narrow(c.key);
        // By now the path names a regular file; a second write has to edit that one and keep the
        // first change.
        EXPECT_TRUE(ini.WriteEntry(L"B", L"z", L"0")) << Narrow(c.key);
        EXPECT_EQ(ReadFile(target), original) << Narrow(c.key);
        struct stat st {};
        // lstat looks at the path itself, where stat would follow a link that was still there and
        // report the target.
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << Narrow(c.key);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(Read(ini, c.section, c.key), L"9") << Narrow(c.key);
        EXPECT_EQ(Read(ini, L"a", L"k"), std::wstring(c.key) == L"k" ? L"9" : L"1");
        EXPECT_EQ(Read(ini, L"b", L"z"), L"0");
    }
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("nothing.ini", link.c_str()), 0);
    IniFile dangling(link.c_str());
    EXPECT_FALSE(dangling.WriteEntry(L"A", L"k", L"1"));
    EXPECT_NE(::access((dir / "nothing.ini").c_str(), F_OK), 0);
}

TEST(IniFileWrite, LongestFileNamesAreRewritten) {
    TempDir dir;
    // 251 characters and ".ini" make 255, the longest name common Linux file systems allow. A
    // temporary file named by adding to this name could not be created.
    const std::string path = dir / (std::string(251, 'n') + ".ini");
    IniFile ini(path.c_str());
    EXPECT_TRUE(ini.WriteEntry(L"A", L"k", L"1"));  // create
    EXPECT_TRUE(ini.WriteEntry(L"B", L"m", L"2"));  // append
    EXPECT_TRUE(ini.WriteEntry(L"A", L"k", L"3"));  // replace
    EXPECT_TRUE(ini.WriteEntry(L"A", L"j", L"4"));  // insert
    // The empty line after k comes from its replacement, and j is then inserted at the end of [A],
    // ahead of [B].
    EXPECT_EQ(ReadFile(path), "[A]\nk = 3\n\nj = 4\n[B]\nm = 2\n");
    EXPECT_EQ(Listing(dir), std::string(251, 'n') + ".ini\n");
}

// A path that does not fit is refused whole, never cut to the file its first characters name.
TEST(IniFileOpen, PathThatDoesNotFitIsRefused) {
    TempDir dir;
    std::string folder = dir.path();
    // Each step adds 101 characters and the loop ends at 873 or more. Starting below that, the
    // folder is at most 973 long, so the file name below has between 49 and 149 characters, a
    // valid length.
    while (folder.size() < 1023 - 150) {
        folder += "/" + std::string(100, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    const std::string cut = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
    ASSERT_EQ(cut.size(), 1023u);
    // 1,100 characters in all. The last name stays below 255, so the system itself would accept
    // this path, and a refusal comes from IniFile. Cut to 1,023 characters it would name the
    // existing file.
    const std::string full = cut + std::string(77, 'x');
    WriteFile(cut, "[A]\nk = 1\n");
    struct stat before {};
    ASSERT_EQ(::stat(cut.c_str(), &before), 0);

    // Tries reading, looking up, replacing, adding a section and opening, since any of these could
    // reach the shorter path by itself.
    auto refusesEverything = [&](IniFile& ini, const char* what) {
        EXPECT_EQ(Read(ini, L"a", L"k"), L"<missing>") << what;
        EXPECT_FALSE(ini.SectionExists(L"a")) << what;
        EXPECT_FALSE(ini.WriteEntry(L"A", L"k", L"2")) << what;
        EXPECT_FALSE(ini.WriteEntry(L"New", L"x", L"1")) << what;
        EXPECT_FALSE(ini.Open(3)) << what;
    };
    IniFile fromConstructor(full.c_str());
    refusesEverything(fromConstructor, "constructor");
    IniFile reset(cut.c_str());
    EXPECT_EQ(Read(reset, L"a", L"k"), L"1");  // 1,023 characters fit
    EXPECT_FALSE(reset.SetPath(full.c_str()));
    // The refused path does not leave the earlier one in force; the object has no usable path
    // afterwards, even though it read the file a moment ago.
    refusesEverything(reset, "SetPath");
    // Too long once in UTF-8, and a path that is no UTF-8.
    IniFile wide((std::wstring(600, L'\u00e9') + L".ini").c_str());
    // 604 characters, but each accented letter takes two bytes in UTF-8, which makes 1,204 and is
    // over the limit.
    refusesEverything(wide, "UTF-8 length");
    IniFile invalid(cut.c_str());
    EXPECT_FALSE(invalid.SetPath("\xFF.ini"));
    refusesEverything(invalid, "invalid UTF-8");

    struct stat after {};
    ASSERT_EQ(::stat(cut.c_str(), &after), 0);
    EXPECT_EQ(ReadFile(cut), "[A]\nk = 1\n");
    // A rewrite would give the file another inode and an edit in place another modification time,
    // so together they rule out a write that happened to leave the same text.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(Listing(dir), std::string(100, 'd') + "\n");
    EXPECT_NE(::access(full.c_str(), F_OK), 0);
}

// Neither a FIFO without a writer, a device, a folder nor a socket is opened, waited on or read.
TEST(IniFileOpen, NonRegularFilesAreRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir / "fifo.ini", folder = dir / "folder.ini", socketPath = dir / "socket.ini",
                      link = dir / "link.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("fifo.ini", link.c_str()), 0);
    // bind creates the socket file; nothing listens on it, as its presence at the path is what
    // matters.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller, because the copy below takes the terminator along.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), folder, socketPath, link}) {
        const auto start = std::chrono::steady_clock::now();
        IniFile ini(path.c_str(), true);
        // With 5 seconds set and 1 second allowed for all five calls, waiting out the time-out
        // even once would fail the test. So would opening the FIFO for reading in the ordinary
        // way, which blocks until there is a writer.
        ini.SetOption(IniFile::LockTimeout, 5000);
        EXPECT_EQ(Read(ini, L"a", L"k"), L"<missing>") << path;
        EXPECT_FALSE(ini.SectionExists(L"a")) << path;
        Pairs got;
        EXPECT_EQ(ini.EnumSections(Collect, &got), -1) << path;
        EXPECT_FALSE(ini.WriteEntry(L"A", L"k", L"1")) << path;
        EXPECT_FALSE(ini.Open(1)) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << path;
    }
    ::close(listener);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    // The refused write must not have replaced the FIFO with a regular file either.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A line longer than the bound is an error, and reading it holds a bounded amount of memory; a
// long line within the bound reads whole.
TEST(IniFileRead, OverlongLineIsAnErrorWithBoundedMemory) {
    TempDir dir;
    const std::string path = dir / "long.ini";
    // ASCII first (the encoding detector's sample), then a value of 256 MiB of NUL bytes without
    // a line end, sparse on the disk.
    WriteFile(path, "; " + std::string(124, 'p') + "\n[A]\nk = 1\n[B]\nv = ");
    // Extends the file without writing data; the added range reads as zero bytes, so the value of
    // v goes on to the end of the file.
    ASSERT_EQ(::truncate(path.c_str(), off_t{256} << 20), 0);
    const std::string before = Sha256(path);
    // Finds the field by name and returns its number; atol skips the blanks before it and stops at
    // the unit. A field that is absent gives -1, which the child turns into 255.
    auto rssKiB = [](const char* field) {
        std::string status = ReadFile("/proc/self/status");
        size_t at = status.find(field);
        return at == std::string::npos ? -1L : std::atol(status.c_str() + at + std::strlen(field));
    };
    // The child's peak starts at its size when forked; it answers its growth in MiB, or 255.
    // Freed blocks stay resident (as the sanitizers keep them), so the peak is not missed when a
    // block goes back to the system before it is read.
    const int status = Quarn::Test::RunInChild([&] {
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        const long start = rssKiB("VmRSS:");
        IniFile ini(path.c_str());
        // The key stands before the overlong line and is still not returned, since the error
        // spoils the reading of the file as a whole. A value here is reported as 255.
        if (Read(ini, L"a", L"k") != L"<missing>") return 255;
        const long peak = rssKiB("VmHWM:");
        // An exit status holds 8 bits, so the growth is capped at 254 to keep it apart from the
        // error value: 40,960 KiB is reported as 40, and 300 MiB as 254.
        return start < 0 || peak < 0 ? 255 : static_cast<int>(std::min(254L, (peak - start) / 1024));
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 255);
    // The line's bytes as they are read, their string's growth and what the sanitizers keep of
    // freed blocks.
    EXPECT_LT(WEXITSTATUS(status), 128) << "MiB more at the peak";
    std::printf("peak growth reading past a 16 MiB line: %d MiB\n", WEXITSTATUS(status));
    IniFile ini(path.c_str(), true);
    // A file that cannot be read to its end is not rewritten either, as the part behind the
    // overlong line would be lost.
    EXPECT_FALSE(ini.WriteEntry(L"A", L"k", L"2"));
    EXPECT_EQ(Sha256(path), before);

    const std::string fits = dir / "fits.ini";
    WriteFile(fits, "[A]\nv = " + std::string(1 << 20, 'w') + "\n[B]\nk = 1\n");
    IniFile fitting(fits.c_str());
    // A value of 1 MiB comes back whole, and the read after it shows that the section behind it is
    // found as well.
    EXPECT_EQ(Read(fitting, L"a", L"v").size(), size_t{1} << 20);
    EXPECT_EQ(Read(fitting, L"b", L"k"), L"1");
}
