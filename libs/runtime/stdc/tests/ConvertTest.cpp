/*
 * Checks string conversion between UTF-8, UTF-16, UTF-32 and wchar_t. Python writes random texts
 * in its own encodings, LoadPythonSamples cuts them into Samples, and the Check templates convert
 * them from each form to each other one at every capacity up to the text's length. The later tests
 * fix the results by hand for cut, malformed and out-of-range input, where the return value, the
 * text left in the destination and the counts follow different rules.
 */
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Quarn::StdC;

namespace {

// As a source length this sets no bound, so the copy ends at the terminator.
constexpr size_t kNone = (size_t)-1;

// Random code-point strings written by Python in its own encoders, one file per encoding, strings
// separated by their lengths in a side file.
constexpr const char* kScript = R"PY(
import random, struct, sys
out = sys.argv[1]
rng = random.Random(20261218)
edges = [0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0xD7FF, 0xE000, 0xFFFD]
def cp():
    r = rng.random()
    if r < 0.3: return rng.choice(edges)
    if r < 0.5: return rng.randint(1, 0x7F)
    if r < 0.7: return rng.randint(0x80, 0x7FF)
    if r < 0.85: return rng.choice([rng.randint(0x800, 0xD7FF), rng.randint(0xE000, 0xFFFF)])
    return rng.randint(0x10000, 0x10FFFF)
texts = [''.join(chr(cp()) for _ in range(rng.randint(0, 20))) for _ in range(300)]
texts += [''.join(chr(c) for c in edges)]
with open(out + '/u8', 'wb') as f8, open(out + '/u16', 'wb') as f16, open(out + '/u32', 'wb') as f32, open(out + '/len', 'w') as fl:
    for t in texts:
        a, b, c = t.encode('utf-8'), t.encode('utf-16-le'), t.encode('utf-32-le')
        f8.write(a); f16.write(b); f32.write(c)
        fl.write('%d %d %d\n' % (len(a), len(b) // 2, len(c) // 4))
)PY";

// One text in four encodings. It holds no zero character, since the script draws from 1 up, so
// c_str() carries the whole text.
struct Sample {
    std::string u8;
    std::u16string u16;
    std::u32string u32;
    std::wstring w;
};

// Returns an empty list when Python fails, which the caller's size check turns into a test
// failure.
std::vector<Sample> LoadPythonSamples() {
    const Quarn::Test::TempDir tmp("quarn-convert");
    const std::string dir = tmp.path();
    if (!Quarn::Test::RunPython(kScript, {dir}).ok()) return {};
    std::vector<Sample> samples;
    {
        std::string b8 = Quarn::Test::ReadFile(dir + "/u8"), b16 = Quarn::Test::ReadFile(dir + "/u16"),
                    b32 = Quarn::Test::ReadFile(dir + "/u32");
        std::ifstream lens(dir + "/len");
        // The lengths count units of their encoding, while the offsets o8, o16 and o32 count
        // bytes, hence the factors 2 and 4 below.
        size_t n8, n16, n32, o8 = 0, o16 = 0, o32 = 0;
        while (lens >> n8 >> n16 >> n32) {
            Sample s;
            s.u8 = b8.substr(o8, n8);
            s.u16.resize(n16);
            // Python wrote little-endian units, so this raw copy relies on a little-endian host.
            std::memcpy(s.u16.data(), b16.data() + o16, n16 * 2);
            s.u32.resize(n32);
            std::memcpy(s.u32.data(), b32.data() + o32, n32 * 4);
            // One wchar_t per code point, which needs the 32-bit wchar_t of Linux.
            s.w.assign(s.u32.begin(), s.u32.end());
            o8 += n8;
            o16 += n16 * 2;
            o32 += n32 * 4;
            samples.push_back(std::move(s));
        }
    }
    return samples;
}

template <typename T>
const std::basic_string<T>& Get(const Sample& s) {
    if constexpr (std::is_same_v<T, char>) return s.u8;
    else if constexpr (std::is_same_v<T, char16_t>) return s.u16;
    else if constexpr (std::is_same_v<T, char32_t>) return s.u32;
    else return s.w;
}

// Destination units per character, for the longest-prefix check.
template <typename D>
size_t UnitsOf(char32_t c) {
    // U+10FFFF takes four UTF-8 bytes, two UTF-16 units or one 32-bit unit.
    if constexpr (sizeof(D) == 1) return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    else if constexpr (sizeof(D) == 2) return c < 0x10000 ? 1 : 2;
    else return 1;
}

template <typename D, typename S>
void CheckDirection(const Sample& s) {
    const auto& src = Get<S>(s);
    const auto& want = Get<D>(s);
    // Filled with a non-zero value so that a missing terminator shows up as extra text.
    std::vector<D> buf(want.size() + 8, D(0x55));
    ASSERT_EQ(Strlcpy(buf.data(), src.c_str(), buf.size(), kNone), int(want.size()));
    ASSERT_EQ(std::basic_string<D>(buf.data()), want);
    // A null destination with capacity 0 only measures the result.
    ASSERT_EQ(Strlcpy(static_cast<D*>(nullptr), src.c_str(), 0, kNone), int(want.size()));
    // Bounded by the source length instead of the terminator.
    ASSERT_EQ(Strlcpy(buf.data(), src.c_str(), buf.size(), src.size()), int(want.size()));

    // 99 is longer than any sample's count of characters, so it stands out if a count is never
    // written.
    size_t written = 99, read = 99;
    ASSERT_TRUE(StrlcpyWithCounts(buf.data(), src.c_str(), buf.size(), src.size(), &written, &read));
    ASSERT_EQ(std::basic_string<D>(buf.data()), want);
    if (!src.empty()) {
        ASSERT_EQ(written, want.size());
        ASSERT_EQ(read, src.size());
    }

    // Every smaller capacity gives the longest whole-character prefix.
    for (size_t cap = 0; cap <= want.size(); ++cap) {
        std::fill(buf.begin(), buf.end(), D(0x55));
        // The return value is the full converted length even when the text is cut, so a caller can
        // detect truncation and size a new buffer.
        ASSERT_EQ(Strlcpy(buf.data(), src.c_str(), cap, kNone), int(want.size()));
        if (cap == 0) {
            // With capacity 0 not even a terminator is written.
            ASSERT_EQ(buf[0], D(0x55));
            continue;
        }
        size_t units = 0;
        for (char32_t c : s.u32) {
            // The >= keeps one unit for the terminator: a two-byte character does not fit a
            // capacity of 2, which leaves an empty string.
            if (units + UnitsOf<D>(c) >= cap) break;
            units += UnitsOf<D>(c);
        }
        ASSERT_EQ(std::basic_string<D>(buf.data()), want.substr(0, units)) << "capacity " << cap;
    }
}

template <typename D, typename S>
void CheckAppend(const Sample& s) {
    // Appending is checked only between units of different size, so char32_t with wchar_t is left
    // out as well.
    if constexpr (sizeof(D) != sizeof(S)) {
        const auto& src = Get<S>(s);
        const auto& want = Get<D>(s);
        std::vector<D> buf(want.size() + 8, D(0));
        // Existing text of one unit shows that appending starts at the terminator and that the
        // returned size includes what was there.
        buf[0] = D('z');
        ASSERT_EQ(Strlcat(buf.data(), src.c_str(), buf.size()), want.size() + 1);
        ASSERT_EQ(std::basic_string<D>(buf.data()), std::basic_string<D>(1, D('z')) + want);
    }
}

template <typename D>
void CheckAllSources(const Sample& s) {
    CheckDirection<D, char>(s);
    CheckDirection<D, char16_t>(s);
    CheckDirection<D, char32_t>(s);
    CheckDirection<D, wchar_t>(s);
    CheckAppend<D, char>(s);
    CheckAppend<D, char16_t>(s);
    CheckAppend<D, char32_t>(s);
    CheckAppend<D, wchar_t>(s);
}

}  // namespace

TEST(Convert, AgreesWithPythonEncoders) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    std::vector<Sample> samples = LoadPythonSamples();
    // The script writes 300 random texts and one made of all the edge values, 301 in total.
    ASSERT_GT(samples.size(), 300u);
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        CheckAllSources<char>(samples[i]);
        CheckAllSources<char16_t>(samples[i]);
        CheckAllSources<char32_t>(samples[i]);
        CheckAllSources<wchar_t>(samples[i]);
        // A failed ASSERT leaves only the helper it is in, so the loop has to stop itself or it
        // would repeat the failure for later samples.
        if (HasFatalFailure()) return;
    }
}

TEST(Convert, BoundedCopyEdges) {
    char16_t d[8];
    // The text needs 'a', a surrogate pair and a terminator, four units. Capacity 3 drops the
    // whole pair rather than half of it, and the result is 3 in both calls.
    EXPECT_EQ(Strlcpy(d, "a\xF0\x9F\x98\x80", 3), 3);
    EXPECT_EQ(std::u16string(d), u"a");
    EXPECT_EQ(Strlcpy(d, "a\xF0\x9F\x98\x80", 4), 3);
    EXPECT_EQ(std::u16string(d), u"a\U0001F600");
    d[0] = u'q';
    EXPECT_EQ(Strlcpy(d, "abc", 0), 3);
    EXPECT_EQ(d[0], u'q');

    char c[8];
    // 0x28 cannot continue a sequence. Malformed input returns -1 and leaves the valid text before
    // it, terminated, in the destination.
    EXPECT_EQ(Strlcpy(c, "\xC3\x28", 8, kNone), -1);
    EXPECT_STREQ(c, "");
    EXPECT_EQ(Strlcpy(c, "ab\xC3", 8, kNone), -1);  // sequence cut by the terminator
    EXPECT_STREQ(c, "ab");
    EXPECT_EQ(Strlcpy(c, "ab\xC3\xA9", 8, 3), -1);  // sequence cut by the source length
    EXPECT_STREQ(c, "ab");

    const char16_t loneHigh[] = {u'a', 0xD800, 0};
    EXPECT_EQ(Strlcpy(c, loneHigh, std::size(c)), -1);
    EXPECT_STREQ(c, "a");
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    // The source length of 1 hides the low unit, so a valid pair counts as a lone high one.
    EXPECT_EQ(Strlcpy(c, pair, 8, 1), -1);  // high unit at the end of the source length
    char32_t u[4];
    EXPECT_EQ(Strlcpy(u, loneHigh, std::size(u)), -1);
    const char16_t loneLow[] = {0xDC00, 0};
    EXPECT_EQ(Strlcpy(u, loneLow, std::size(u)), -1);
    EXPECT_EQ(Strlcpy(u, pair, std::size(u)), 1);
    EXPECT_EQ(u[0], U'\U0001F600');

    // A 32-bit value with no UTF-8 form is replaced by U+FFFD, three bytes, and is not an error.
    const char32_t big[] = {0x200000, 0};
    EXPECT_EQ(Strlcpy(c, big, std::size(c)), 3);
    EXPECT_STREQ(c, "\xEF\xBF\xBD");
    const char32_t ones[] = {U'a', 0xFFFFFFFF, 0};
    EXPECT_EQ(Strlcpy(c, ones, std::size(c)), 4);
    EXPECT_STREQ(c, "a\xEF\xBF\xBD");
    // The same value fails towards UTF-16 and 32-bit units: the replacement is made only for UTF-8
    // output.
    EXPECT_EQ(Strlcpy(d, ones, std::size(d)), -1);
    EXPECT_EQ(std::u16string(d), u"a");
    EXPECT_EQ(Strlcpy(u, ones, std::size(u), kNone), -1);
    wchar_t w[4];
    EXPECT_EQ(Strlcpy(w, ones, std::size(w)), -1);
}

// Out-of-range UTF-8 is invalid in every form; values above U+10FFFF never become UTF-16 units.
TEST(Convert, OutOfRangeIsInvalidEverywhere) {
    // In order: an overlong form, an overlong zero, a value above U+10FFFF, an encoded surrogate
    // and a five-byte form. The leading x shows that the valid text before them is kept.
    const char* bad[] = {"x\xE0\x80\x80", "x\xC0\x80", "x\xF4\x90\x80\x80", "x\xED\xA0\x80", "x\xF8\x88\x80\x80\x80"};
    for (const char* s : bad) {
        SCOPED_TRACE(s);
        char16_t d16[8];
        char32_t d32[8];
        wchar_t dw[8];
        char d8[8];
        EXPECT_EQ(Strlcpy(d16, s, std::size(d16)), -1);
        EXPECT_EQ(std::u16string(d16), u"x");
        EXPECT_EQ(Strlcpy(d32, s, std::size(d32)), -1);
        EXPECT_EQ(Strlcpy(dw, s, std::size(dw)), -1);
        EXPECT_EQ(Strlcpy(d8, s, 8, kNone), -1);
        EXPECT_STREQ(d8, "x");
        size_t written, read;
        EXPECT_FALSE(StrlcpyWithCounts(d16, s, 8, kNone, &written, &read));
        EXPECT_EQ(written, 1u);
        EXPECT_EQ(read, 1u);
    }
    const char32_t above[] = {U'a', 0x110000, 0};
    char16_t d16[8];
    EXPECT_EQ(Strlcpy(d16, above, std::size(d16)), -1);
    EXPECT_EQ(std::u16string(d16), u"a");
    const wchar_t surrogate[] = {L'a', 0xDC00, 0};
    EXPECT_EQ(Strlcpy(d16, surrogate, std::size(d16)), -1);
    char d8[8];
    EXPECT_EQ(Strlcpy(d8, above, std::size(d8)), 4);  // no UTF-8 form: U+FFFD
    EXPECT_STREQ(d8, "a\xEF\xBF\xBD");
    char32_t d32[4];
    EXPECT_EQ(Strlcpy(d32, above, std::size(d32)), 2);  // 32-bit values are passed on unchanged
    EXPECT_EQ(d32[1], 0x110000u);
}

TEST(Convert, CopyWithCounts) {
    char d[8];
    size_t w = 9, r = 9;
    EXPECT_TRUE(StrlcpyWithCounts(d, u"ab", 3, 2, &w, &r));
    EXPECT_STREQ(d, "ab");
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(r, 2u);
    // Cut for lack of room, yet true: with no space left, 'b' is not read and the counts stay at
    // 1.
    EXPECT_TRUE(StrlcpyWithCounts(d, u"ab", 2, 2, &w, &r));
    EXPECT_STREQ(d, "a");
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(r, 1u);
    // Here one byte of room is left, so the character is read but its two bytes do not fit: the
    // result is false, with one unit read and none written.
    EXPECT_FALSE(StrlcpyWithCounts(d, u"\u00e9", 2, 1, &w, &r));
    EXPECT_STREQ(d, "");
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(r, 1u);
    // Capacity 0 is not an error here either.
    EXPECT_TRUE(StrlcpyWithCounts(d, u"ab", 0, 2, &w, &r));
    EXPECT_EQ(w, 0u);
    EXPECT_TRUE(StrlcpyWithCounts(d, u"ab", 8, 0, &w, &r));
    EXPECT_STREQ(d, "");
    // Stopping at the terminator reports the whole bounded length as read.
    EXPECT_TRUE(StrlcpyWithCounts(d, U"ab", 8, 5, &w, &r));
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(r, 5u);
    const char32_t ones[] = {U'a', 0xFFFFFFFF, 0};
    // Unlike Strlcpy, this form refuses the value instead of writing U+FFFD, and counts it as
    // read.
    EXPECT_FALSE(StrlcpyWithCounts(d, ones, 8, 3, &w, &r));
    EXPECT_STREQ(d, "a");
    EXPECT_EQ(r, 2u);
    char16_t d16[8];
    // A sequence cut short in UTF-8 is not counted as read, so the count points at its first byte.
    EXPECT_FALSE(StrlcpyWithCounts(d16, "a\xC3", 8, 2, &w, &r));
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(r, 1u);
    // Same encoding: units copied without decoding, never false.
    char16_t c16[3];
    const char16_t lone[] = {0xD800, u'x', u'y', 0};
    EXPECT_TRUE(StrlcpyWithCounts(c16, lone, 3, 3, &w, &r));
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(r, 2u);
}

TEST(Convert, AppendReturnsWholeResultSize) {
    char d[8] = "\xC3\xA9";
    // The result counts destination units: two bytes already there plus two appended.
    EXPECT_EQ(Strlcat(d, u"xy", 8), 4u);
    EXPECT_STREQ(d, "\xC3\xA9xy");
    char16_t e[8] = u"ab";
    EXPECT_EQ(Strlcat(e, "\xF0\x9F\x98\x80z", 8), 5u);
    EXPECT_EQ(std::u16string(e), u"ab\U0001F600z");
    char16_t full[3] = u"ab";
    // The size returned is still that of the uncut text, 2 + 2, so a result at or above the
    // capacity means truncation.
    EXPECT_EQ(Strlcat(full, "cd", 2), 4u);  // existing text fills the capacity: nothing appended
    EXPECT_EQ(std::u16string(full), u"ab");
    char16_t cut[5] = u"ab";
    EXPECT_EQ(Strlcat(cut, "c\xF0\x9F\x98\x80", 5), 5u);  // the pair does not fit: cut before it
    EXPECT_EQ(std::u16string(cut), u"abc");
    char32_t bad[8] = U"a";
    // Malformed input gives no -1 here: the valid part is appended and the size of the text now
    // held is returned.
    EXPECT_EQ(Strlcat(bad, "b\xC3\x28", 8), 2u);
    EXPECT_EQ(std::u32string(bad), U"ab");
}
