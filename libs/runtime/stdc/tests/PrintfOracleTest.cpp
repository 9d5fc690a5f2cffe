// The engine against real peers: glibc's snprintf and swprintf, and python3.
#include <quarn/stdc/Printf.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::StdC;
using Quarn::Test::RunPython;

namespace {

// Wide enough that no comparison with a peer is cut short, so return value and text describe the
// whole output.
constexpr size_t kBuf = 512;

// Collects differences instead of failing at the first one, because a single fault in a flag can
// break thousands of combinations. compared counts the cases that were not skipped, so a test can
// prove that it did run them.
struct Mismatches {
    std::vector<std::string> lines;
    size_t compared = 0;
    void Add(const std::string& line) {
        // The first 20 lines are kept, the 21st entry is "..." and later ones are dropped. lines
        // is empty exactly when nothing was added.
        if (lines.size() < 20) lines.push_back(line);
        else if (lines.size() == 20) lines.push_back("...");
    }
    std::string Report() const {
        std::string r;
        for (const auto& l : lines) r += l + "\n";
        return r;
    }
};

// Calls f(args...) with the '*' arguments first.
template <typename Fn>
auto WithStars(Fn f, int starWidth, int starPrecision, bool sw, bool sp) {
    // The branches are chosen at run time, so all four calls are compiled: f must accept none, one
    // or two extra ints and return the same type each time. Width comes before precision, as
    // printf reads them.
    if (sw && sp) return f(starWidth, starPrecision);
    if (sw) return f(starWidth);
    if (sp) return f(starPrecision);
    return f();
}

// Narrowed to what the modifier takes, as the unsigned pattern: whether it is zero.
bool NarrowedZero(const std::string& mod, long long v) {
    // The tests need this to know when a value prints as zero though it is not. INT_MIN has zero
    // low bytes, so it is zero for hh and h but not for a plain int, while LLONG_MIN is zero for a
    // plain int too.
    auto u = static_cast<unsigned long long>(v);
    if (mod == "hh") return (u & 0xFF) == 0;
    if (mod == "h") return (u & 0xFFFF) == 0;
    if (mod.empty()) return (u & 0xFFFFFFFF) == 0;
    // The remaining modifiers all take 64 bits here, so nothing is cut off.
    return u == 0;
}

// Splits a script's output and drops empty lines, so a script must print something for every
// record if the line count is to match.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// The limits of the types the modifiers select. Narrowing turns several of them into 0 or -1,
// which is where signed and unsigned conversions part.
const long long kEdgeValues[] = {
        0, 1, -1, 127, 128, 255, INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX, static_cast<long long>(ULLONG_MAX)};

}  // namespace

TEST(PrintfOracle, IntegersMatchGlibc) {
    // Some entries pair flags of which one cancels the other, such as "0-" and "-0" forms or a
    // precision that switches zero padding off.
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#0", "+ #", "0-", "'"};
    // "*-" is a marker, not format text: it stands for a '*' whose argument is negative.
    const char* widths[] = {"", "1", "5", "12", "*", "*-"};
    const char* precisions[] = {"", ".0", ".1", ".3", ".10", ".*"};
    const char* mods[] = {"hh", "h", "", "l", "ll", "z", "j", "t"};
    Mismatches bad;
    // The full product is 14 * 6 * 6 * 8 * 7 * 11 = 310464 formats and values, less the skipped
    // ones.
    for (const char* flag : flags)
        for (const char* width : widths)
            for (const char* prec : precisions)
                for (const char* mod : mods)
                    for (char conv : std::string("diuoxXb"))
                        for (long long v : kEdgeValues) {
                            // %'d groups for us always with ','; glibc follows the C locale (no groups).
                            if (std::strchr(flag, '\'') && (conv == 'd' || conv == 'i' || conv == 'u')) continue;
                            // Our '#' puts 0x (0X, 0b) before a zero too, and keeps the digit of %#.0d.
                            if (std::strchr(flag, '#') && NarrowedZero(mod, v) &&
                                (std::strchr("xXb", conv) || std::string(prec) == ".0"))
                                continue;
                            std::string w = width;
                            bool sw = w[0] == '*';
                            // A negative star width means left alignment in the absolute width, so
                            // -9 acts like "-" with 9.
                            int starWidth = w == "*-" ? -9 : 9;
                            if (sw) w = "*";
                            bool sp = std::string(prec) == ".*";
                            // The brackets make leading and trailing padding visible in a reported
                            // mismatch.
                            std::string fmt = std::string("[%") + flag + w + prec + mod + conv + "]";
                            bool wide = std::string(mod) == "l" || std::string(mod) == "ll" ||
                                        std::string(mod) == "z" || std::string(mod) == "j" || std::string(mod) == "t";
                            char ours[kBuf], theirs[kBuf];
                            auto run = [&](auto printer, char* out) {
                                // The argument must have the size the modifier reads from the
                                // argument list: 64 bits for l, ll, z, j and t, an int for hh, h
                                // and none. The value is cut to int here and the conversion
                                // narrows it further.
                                return WithStars(
                                        [&](auto... stars) {
                                            return wide ? printer(out, fmt.c_str(), stars..., v)
                                                        : printer(out, fmt.c_str(), stars..., static_cast<int>(v));
                                        },
                                        starWidth, 4, sw, sp);
                            };
                            int a = run([](char* o, const char* f, auto... x) { return Snprintf(o, kBuf, f, x...); },
                                        ours);
                            int b = run(
                                    [](char* o, const char* f, auto... x) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                                        return std::snprintf(o, kBuf, f, x...);
#pragma GCC diagnostic pop
                                    },
                                    theirs);
                            ++bad.compared;
                            // The return value is compared too, since a wrong length can accompany
                            // a correct text.
                            if (a != b || std::strcmp(ours, theirs) != 0)
                                bad.Add(fmt + " of " + std::to_string(v) + ": ours " + ours + " glibc " + theirs);
                        }
    EXPECT_TRUE(bad.lines.empty()) << bad.Report();
    // An empty mismatch list proves little if the skips swallow the product, so a minimum number
    // of comparisons is demanded.
    EXPECT_GT(bad.compared, 100000u);
}

// Pins both sides of the difference that IntegersMatchGlibc skips. If either column stops holding,
// the skip condition there has to be looked at again. The prefix counts toward the width: %#05x
// gives 0x and three zeros, five characters in all.
TEST(PrintfOracle, AltFormOfZero) {
    struct Case {
        const char* format;
        const char* ours;
        const char* glibc;
    } cases[] = {
            {"%#x", "0x0", "0"},        {"%#X", "0X0", "0"},         {"%#b", "0b0", "0"}, {"%#.0x", "0x0", ""},
            {"%#5x", "  0x0", "    0"}, {"%#05x", "0x000", "00000"}, {"%#o", "0", "0"},   {"%#.0o", "0", "0"},
            {"%#hhx", "0x0", "0"},      {"%#.0d", "0", ""},          {"%#.0u", "0", ""},  {"%#3.0i", "  0", "   "},
    };
    for (const Case& c : cases) {
        char ours[64], theirs[64];
        Snprintf(ours, sizeof ours, c.format, 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        std::snprintf(theirs, sizeof theirs, c.format, 0);
#pragma GCC diagnostic pop
        EXPECT_STREQ(ours, c.ours) << c.format;
        EXPECT_STREQ(theirs, c.glibc) << c.format;  // the difference is deliberate
    }
}

TEST(PrintfOracle, FloatsMatchGlibcAwayFromRoundingBoundaries) {
    // Doubles of at most 12 significant digits; for each, which precisions 0-10 of e, f and g put
    // the exact binary value within 1e-9 (in units of the last digit) of a halfway point, where
    // our digit generators round halves up and glibc rounds the exact value.
    const char* script = R"(
import random
from decimal import Decimal as D, getcontext
getcontext().prec = 1200
random.seed(15)
vals = []
for i in range(300):
    nd = random.randint(1, 12)
    m = random.randint(10 ** (nd - 1), 10 ** nd - 1)
    e = random.randint(-6 - nd + 1, 12 - nd)
    x = float('%de%d' % (m, e))
    vals.append(-x if random.random() < 0.5 else x)
vals += [0.0, 1.0, 0.5, 2.5, 0.125, 1e-05, 0.0001, 100000.0, 999999.5, 9.9999999, 123456789012.0, 0.1, 2.675]
def near(x, unit):
    q = abs(D(x)) / (D(10) ** unit)
    return abs((q - int(q)) - D('0.5')) < D('1e-9')
for x in vals:
    E = D(x).copy_abs().adjusted() if x != 0 else 0
    em = fm = gm = 0
    for p in range(11):
        if near(x, -p): fm |= 1 << p
        if near(x, E - p): em |= 1 << p
        if near(x, E - max(p, 1) + 1): gm |= 1 << p
    print(repr(x), em, fm, gm)
)";
    // Python does the halfway test in decimal arithmetic of 1200 digits, so the binary values are
    // not rounded first. Each output line is a value followed by three masks for e, f and g.
    auto r = RunPython(script);
    ASSERT_TRUE(r.ok()) << r.err;
    // '-' is missing beside '#', so the '#' texts are never padded on the right; the search for a
    // lone point below relies on that.
    const char* flags[] = {"", "-", "+", " ", "0", "#", "+0"};
    const char* widths[] = {"", "14"};
    Mismatches bad;
    size_t skipped = 0;
    for (const std::string& line : Lines(r.out)) {
        std::istringstream in(line);
        std::string repr;
        // Bit p of a mask is set when precision p falls near a halfway point. For 0.125 bit 2 of
        // fm is set: two places lie exactly between 0.12 and 0.13.
        unsigned em, fm, gm;
        in >> repr >> em >> fm >> gm;
        // repr writes enough digits for strtod to return the very same double, so the masks belong
        // to the value being printed.
        double v = std::strtod(repr.c_str(), nullptr);
        for (const char* flag : flags)
            for (const char* width : widths)
                for (int p = -1; p <= 10; ++p)
                    for (char conv : std::string("eEfFgG")) {
                        // p = -1 leaves the precision out of the format, which printf treats as 6,
                        // so bit 6 of the mask applies.
                        int prec = p < 0 ? 6 : p;
                        unsigned mask = conv == 'e' || conv == 'E' ? em : conv == 'f' || conv == 'F' ? fm : gm;
                        if (mask & (1u << prec)) {
                            ++skipped;
                            continue;
                        }
                        std::string fmt =
                                std::string("%") + flag + width + (p < 0 ? "" : "." + std::to_string(p)) + conv;
                        char ours[kBuf], theirs[kBuf];
                        int a = Snprintf(ours, kBuf, fmt.c_str(), v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                        int b = std::snprintf(theirs, kBuf, fmt.c_str(), v);
#pragma GCC diagnostic pop
                        // %#g of zero: ours keeps P fraction digits.
                        if (std::strchr(flag, '#') && v == 0 && (conv == 'g' || conv == 'G')) continue;
                        // The decision is made on glibc's text. A point followed by the end or by
                        // an exponent letter, as in "1.e+00", has no counterpart in ours; a '#'
                        // result with digits after the point is still compared.
                        if (std::strchr(flag, '#')) {
                            // Ours writes no point that no digit follows (%#.0f, %#g of 100000).
                            std::string t = theirs;
                            size_t dot = t.find('.');
                            bool lonePoint =
                                    dot != std::string::npos &&
                                    (dot + 1 == t.size() || !std::isdigit(static_cast<unsigned char>(t[dot + 1])));
                            if (lonePoint) continue;
                        }
                        ++bad.compared;
                        if (a != b || std::strcmp(ours, theirs) != 0)
                            bad.Add(fmt + " of " + repr + ": ours " + ours + " glibc " + theirs);
                    }
    }
    EXPECT_TRUE(bad.lines.empty()) << bad.Report();
    // There are 313 * 7 * 2 * 12 * 6 = 315504 combinations before the skips, so this floor fails
    // if a mask or a condition removes nearly everything.
    EXPECT_GT(bad.compared, 50000u);
    EXPECT_GT(skipped, 0u);  // the ties in the list were found
}

// Python encodes random code points as UTF-8 and UTF-16, and the string conversions must produce
// the same units in every direction tried. The ranges leave out the surrogates, which are not
// characters, and include code points above U+FFFF, which take two UTF-16 units.
TEST(PrintfOracle, UnicodeStringsMatchPython) {
    const char* script = R"(
import random
random.seed(15)
ranges = [(0x20, 0x7e), (0xa0, 0x7ff), (0x800, 0xd7ff), (0xe000, 0xfffd), (0x10000, 0x10ffff)]
for i in range(300):
    n = random.randint(0, 40)
    s = ''.join(chr(random.randint(*random.choice(ranges))) for _ in range(n))
    print(','.join('%x' % ord(c) for c in s) or '-', s.encode('utf-8').hex() or '-', s.encode('utf-16-le').hex() or '-')
)";
    auto r = RunPython(script);
    ASSERT_TRUE(r.ok()) << r.err;
    auto lines = Lines(r.out);
    // The count is checked first, so a script that stopped early cannot pass with fewer strings.
    ASSERT_EQ(lines.size(), 300u);
    for (const std::string& line : lines) {
        std::istringstream in(line);
        // An empty string is written as "-", because >> skips blanks and would take the next field
        // for a missing one.
        std::string points, utf8hex, utf16hex;
        in >> points >> utf8hex >> utf16hex;
        std::u32string u32;
        if (points != "-") {
            std::istringstream p(points);
            for (std::string cp; std::getline(p, cp, ',');) u32 += static_cast<char32_t>(std::stoul(cp, nullptr, 16));
        }
        std::string utf8 = utf8hex == "-" ? "" : Quarn::Test::FromHexString(utf8hex);
        std::string raw16 = utf16hex == "-" ? "" : Quarn::Test::FromHexString(utf16hex);
        std::u16string u16(raw16.size() / 2, 0);
        // The script writes the low byte of each unit first, so a plain copy gives the right units
        // on a little-endian machine.
        std::memcpy(u16.data(), raw16.data(), raw16.size());

        static char out8[1024];
        static char16_t out16[512];
        static char32_t out32[512];
        // The return value counts units of the output type: here UTF-8 bytes, below UTF-16 units
        // and then code points. One character above U+FFFF counts as 4, 2 and 1.
        ASSERT_EQ(Snprintf(out8, sizeof out8, "%ls", u32.c_str()), static_cast<int>(utf8.size()));
        EXPECT_EQ(std::string(out8), utf8);
        ASSERT_EQ(Snprintf(out8, sizeof out8, "%I16s", u16.c_str()), static_cast<int>(utf8.size()));
        EXPECT_EQ(std::string(out8), utf8);
        // In a char16_t format a plain %s takes char32_t text, while %hs takes UTF-8 and %I16s
        // takes UTF-16.
        EXPECT_EQ(Snprintf(out16, 512, u"%s", u32.c_str()), static_cast<int>(u16.size()));
        EXPECT_EQ(std::u16string(out16), u16);
        EXPECT_EQ(Snprintf(out16, 512, u"%hs", utf8.c_str()), static_cast<int>(u16.size()));
        EXPECT_EQ(std::u16string(out16), u16);
        EXPECT_EQ(Snprintf(out32, 512, U"%I16s", u16.c_str()), static_cast<int>(u32.size()));
        EXPECT_EQ(std::u32string(out32), u32);
        EXPECT_EQ(Snprintf(out32, 512, U"%hs", utf8.c_str()), static_cast<int>(u32.size()));
        EXPECT_EQ(std::u32string(out32), u32);
    }
}

TEST(PrintfOracle, GroupedIntegersMatchPython) {
    std::vector<long long> values = {0, 1, -1, 999, 1000, -1000, 999999, 1000000, 123456789, LLONG_MIN, LLONG_MAX};
    std::mt19937_64 rng(15);
    // The shift by 0 to 62 bits spreads the values over all lengths; unshifted 64-bit numbers
    // would nearly all have 18 or 19 digits. Shifting the signed value keeps negative ones
    // negative.
    for (int i = 0; i < 200; ++i) values.push_back(static_cast<long long>(rng()) >> (rng() % 63));
    // All values go to one Python process through its standard input, so the results come back in
    // the same order, one per line.
    std::string args;
    for (long long v : values) args += std::to_string(v) + "\n";
    auto r = RunPython("import sys\nfor l in sys.stdin.read().split():\n    print(format(int(l), ','))\n", {}, args);
    ASSERT_TRUE(r.ok()) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // The longest result is LLONG_MIN: 19 digits, 6 commas and the sign, 26 characters.
        char out[64];
        Snprintf(out, sizeof out, "%'lld", values[i]);
        EXPECT_EQ(std::string(out), lines[i]);
    }
}

TEST(PrintfOracle, WideIntegersMatchSwprintf) {
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-#"};
    const char* widths[] = {"", "5", "12"};
    const char* precisions[] = {"", ".0", ".3"};
    const char* mods[] = {"hh", "", "ll"};
    Mismatches bad;
    for (const char* flag : flags)
        for (const char* width : widths)
            for (const char* prec : precisions)
                for (const char* mod : mods)
                    for (char conv : std::string("diuoxX"))
                        for (long long v : kEdgeValues) {
                            // The same deliberate difference for zero as in the narrow test. The
                            // list of conversions has no 'b', so only x and X need the prefix
                            // check.
                            if (std::strchr(flag, '#') && NarrowedZero(mod, v) &&
                                (std::strchr("xX", conv) || std::string(prec) == ".0"))
                                continue;
                            std::string narrow = std::string("<%") + flag + width + prec + mod + conv + ">";
                            // The format is plain ASCII, so widening it character by character is
                            // correct.
                            std::wstring fmt(narrow.begin(), narrow.end());
                            wchar_t ours[kBuf], theirs[kBuf];
                            bool wide = std::string(mod) == "ll";
                            int a = wide ? Snprintf(ours, kBuf, fmt.c_str(), v)
                                         : Snprintf(ours, kBuf, fmt.c_str(), static_cast<int>(v));
                            // swprintf returns a negative number when the buffer is too small, not
                            // the needed length. The returns are comparable only because kBuf
                            // holds every result.
                            int b = wide ? std::swprintf(theirs, kBuf, fmt.c_str(), v)
                                         : std::swprintf(theirs, kBuf, fmt.c_str(), static_cast<int>(v));
                            ++bad.compared;
                            if (a != b || std::wcscmp(ours, theirs) != 0) bad.Add(narrow + " of " + std::to_string(v));
                        }
    EXPECT_TRUE(bad.lines.empty()) << bad.Report();
}

TEST(PrintfOracle, SnprintfPrefixAtEverySize) {
    struct Out {
        int r;
        std::string text;
    };
    auto both = [](size_t size, const char* fmt, auto... args) {
        // Both buffers have one byte more than the size passed on and start out as '#'. Comparing
        // them whole checks the text, the terminator, the byte beyond the size and that nothing is
        // written behind the terminator.
        std::vector<char> a(size + 1, '#'), b(size + 1, '#');
        // Size 0 goes with a null pointer, the usual way to ask for the length alone.
        int ra = Snprintf(size ? a.data() : nullptr, size, fmt, args...);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int rb = std::snprintf(size ? b.data() : nullptr, size, fmt, args...);
#pragma GCC diagnostic pop
        EXPECT_EQ(ra, rb) << fmt << " size " << size;
        EXPECT_EQ(a, b) << fmt << " size " << size;
        return ra;
    };
    // Runs from 0 to n + 1, the first size that holds the text and its terminator. Every cut is
    // tried that way, also inside padding and an exponent.
    for (size_t size = 0;; ++size) {
        int n = both(size, "%s-%05d|%x|%-6s|%+.3e|%c", "hello", 42, 255u, "ab", 1234.5678, 'z');
        if (size > static_cast<size_t>(n)) break;
    }
    // The full text is ten characters and a percent sign, so size 12 is the first without a cut.
    for (size_t size = 0; size <= 12; ++size) both(size, "%10.4f%%", 3.14159);
    // Non-null buffer of size 0: nothing written.
    char b[4] = "xyz";
    // The return is the full length, 6, although nothing could be stored.
    EXPECT_EQ(Snprintf(b, 0, "%d", 123456), 6);
    EXPECT_STREQ(b, "xyz");
}

TEST(PrintfSafety, LongConversionsStayInsideTheirBuffers) {
    // Exactly sized heap buffers: any write past them is a sanitizer report.
    auto exact = [](const char* fmt, auto arg) {
        // The first call only measures. Its result sizes the buffer for Sprintf, which knows no
        // limit, so a measured length that is too small would become a write past the end.
        int n = Snprintf(static_cast<char*>(nullptr), 0, fmt, arg);
        EXPECT_GT(n, 0);
        std::vector<char> full(static_cast<size_t>(n) + 1);
        EXPECT_EQ(Sprintf(full.data(), fmt, arg), n);
        // Size 1 has room for the terminator only, and size n is one short, so exactly the last
        // character is lost.
        for (size_t size : {size_t{1}, size_t{7}, static_cast<size_t>(n)}) {
            std::vector<char> cut(size);
            EXPECT_EQ(Snprintf(cut.data(), size, fmt, arg), n);
            // A cut text must fill its buffer up to the terminator. The shortest result here has 6
            // characters, which just fills size 7.
            EXPECT_EQ(std::strlen(cut.data()), size - 1);
        }
        return std::string(full.data());
    };
    // A conversion beyond the limits is not carried out; its format text is copied to the output
    // instead. Width 4097 is refused and 4096 accepted.
    EXPECT_EQ(exact("%.4096f", 1e308), "%.4096f");
    EXPECT_EQ(exact("%4097d", 5), "%4097d");
    EXPECT_EQ(exact("%4096d", 5).size(), 4096u);
    // The precision counts digits only: the minus adds one to 4096, and the prefix 0b in the next
    // line adds two.
    EXPECT_EQ(exact("%.4096d", -5).size(), 4097u);
    EXPECT_EQ(exact("%#.4096b", 5).size(), 4098u);
    std::string big(9000, 's');
    // The precision of a string may exceed 4096, since it only limits how much of the argument is
    // taken.
    EXPECT_EQ(exact("%.5000s", big.c_str()).size(), 5000u);
    std::u32string wide(9000, U'w');
    EXPECT_EQ(exact("%.5000ls", wide.c_str()).size(), 5000u);
    EXPECT_EQ(exact("%4096.330f", -1e9).size(), 4096u);
}

TEST(PrintfSafety, RandomFormatsWithOneIntAndOneDouble) {
    // Formats whose valid conversions take exactly one int, then one double; invalid ones take none.
    std::mt19937 rng(15);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    const std::vector<std::string> flags = {"", "-", "+", " ", "#", "0", "'", "-0", "+ #0'"};
    // The widths stand on both sides of the 4096 limit, so accepted and refused conversions mix in
    // one format.
    const std::vector<std::string> widths = {"", "1", "9", "40", "4096", "4097", "99999"};
    // The last precision does not fit in 32 bits, so reading it must not overflow into a small,
    // valid-looking number.
    const std::vector<std::string> precs = {"",     ".",    ".0",    ".7",    ".30",
                                            ".340", ".400", ".4096", ".4097", ".99999999999"};
    const std::vector<std::string> intMods = {"", "hh", "h", "I8", "I16", "I32", "I5"};
    const std::vector<std::string> floatMods = {"", "l", "I"};
    // Plain text, literal percent signs, invalid conversions and multi-byte characters, placed
    // before, between and after the two real conversions.
    const std::vector<std::string> junk = {"", "x", "%%", "%q", "%lls", "\xc3\xa9", "%5%", "\xf0\x9f\x98\x80"};
    // Includes both zeros, the smallest subnormal double, infinity and NaN.
    const double doubles[] = {0.0, -0.0, 1.5, -1e308, 1e-300, 123456.789, 4.9e-324, 1.0 / 0.0, 0.0 / 0.0};
    const int ints[] = {0, -1, INT_MIN, INT_MAX, 255, 4096};
    std::vector<char> out(64);
    for (int i = 0; i < 3000; ++i) {
        std::string fmt = pick(junk) + "%" + pick(flags) + pick(widths) + pick(precs) + pick(intMods) +
                          "diuoxXbc"[rng() % 8] + pick(junk) + "%" + pick(flags) + pick(widths) + pick(precs) +
                          pick(floatMods) + "eEfFgGaA"[rng() % 8] + pick(junk);
        // fmt holds at least a percent sign and a conversion letter, so the modulus is never 0.
        // The cut may leave a lone '%', half a modifier or half a multi-byte character at the end.
        if (rng() % 4 == 0) fmt.resize(rng() % fmt.size());  // cut short anywhere
        int iv = ints[rng() % 6];
        double dv = doubles[rng() % 9];
        int n = Snprintf(static_cast<char*>(nullptr), 0, fmt.c_str(), iv, dv);
        ASSERT_GE(n, 0) << fmt;
        size_t size = rng() % 64;
        std::vector<char> cut(size);
        // The result must not depend on the room given, so measuring and cut writing have to agree
        // for any format.
        EXPECT_EQ(Snprintf(size ? cut.data() : nullptr, size, fmt.c_str(), iv, dv), n) << fmt;
        if (size) {
            // A length below size proves that the terminator lies inside the buffer. Size 0 has no
            // buffer to read.
            EXPECT_LT(std::strlen(cut.data()), size);
        }
        char16_t wide[128];
        // Each byte becomes a unit of its own, so the multi-byte characters turn into unrelated
        // units, such as 0xFFC3 where char is signed. Only a non-negative return is required of
        // the wide form.
        std::u16string wfmt(fmt.begin(), fmt.end());
        EXPECT_GE(Snprintf(wide, 128, wfmt.c_str(), iv, dv), 0);
    }
}
