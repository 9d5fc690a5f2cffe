// UTF-8 to UTF-16 and 32-bit text on every conversion path (character loop, ASCII runs, checked
// blocks) against Python's codecs and ICU, on valid and invalid text of every sequence length
// placed at every alignment; and the block path never reads past the page of the terminator.
#include <quarn/stdc/StringConvert.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace Quarn::StdC;

namespace {

// Texts of random characters of every length with, in half of them, one broken sequence of a
// kind picked at random; each is written with Python's UTF-16 and UTF-32 of its valid prefix
// and the offset of the first byte Python refuses (-1 for none).
constexpr const char* kScript = R"PY(
import random, struct, sys
out = sys.argv[1]
rng = random.Random(20261229)
def char():
    r = rng.random()
    if r < 0.35: return chr(rng.randint(1, 0x7F))
    if r < 0.55: return chr(rng.randint(0x80, 0x7FF))
    if r < 0.8: return chr(rng.choice([rng.randint(0x800, 0xD7FF), rng.randint(0xE000, 0xFFFF)]))
    return chr(rng.randint(0x10000, 0x10FFFF))
bad = [b'\x80', b'\xBF', b'\xC0\xAF', b'\xC1\xBF', b'\xE0\x80\xAF', b'\xE0\x9F\xBF', b'\xED\xA0\x80',
       b'\xED\xBF\xBF', b'\xF0\x80\x80\xAF', b'\xF0\x8F\xBF\xBF', b'\xF4\x90\x80\x80', b'\xF5\x80\x80\x80',
       b'\xF8\x88\x80\x80\x80', b'\xFF', b'\xFE', b'\xC2', b'\xE2\x82', b'\xF0\x9F\x98', b'\xC2\x41',
       b'\xE2\x41\x82', b'\xF0\x9F\x41\x80', b'\xC2\xC2\x80', b'\xE2\x82\xAC\xAC']
with open(out + '/cases', 'wb') as f:
    for i in range(3000):
        n = rng.choice([rng.randint(0, 8), rng.randint(0, 40), rng.randint(30, 140)])
        text = ''.join(char() for _ in range(n)).encode('utf-8')
        if i % 2:
            cut = rng.randint(0, len(text))
            while cut < len(text) and (text[cut] & 0xC0) == 0x80: cut += 1
            text = text[:cut] + rng.choice(bad) + text[cut:]
        try:
            good = text.decode('utf-8'); start = -1
        except UnicodeDecodeError as e:
            good = text[:e.start].decode('utf-8'); start = e.start
        u16, u32 = good.encode('utf-16-le'), good.encode('utf-32-le')
        f.write(struct.pack('<iiii', len(text), start, len(u16) // 2, len(u32) // 4) + text + u16 + u32)
)PY";

struct Case {
    std::string text;
    bool valid;
    std::u16string u16;
    std::u32string u32;
};

std::vector<Case> LoadCases() {
    const Quarn::Test::TempDir tmp("quarn-utf8-block");
    if (!Quarn::Test::RunPython(kScript, {tmp.path()}).ok()) return {};
    const std::string all = Quarn::Test::ReadFile(tmp.path() + "/cases");
    std::vector<Case> cases;
    for (size_t at = 0; at + 16 <= all.size();) {
        int32_t head[4];
        std::memcpy(head, all.data() + at, 16);
        at += 16;
        Case c;
        c.text = all.substr(at, size_t(head[0]));
        at += size_t(head[0]);
        c.valid = head[1] < 0;
        c.u16.resize(size_t(head[2]));
        std::memcpy(c.u16.data(), all.data() + at, c.u16.size() * 2);
        at += c.u16.size() * 2;
        c.u32.resize(size_t(head[3]));
        std::memcpy(c.u32.data(), all.data() + at, c.u32.size() * 4);
        at += c.u32.size() * 4;
        cases.push_back(std::move(c));
    }
    return cases;
}

template <typename D>
const std::basic_string<D> Want(const Case& c) {
    if constexpr (sizeof(D) == 2) return c.u16;
    else return std::basic_string<D>(c.u32.begin(), c.u32.end());
}

// Runs body on each block width the processor has, then restores the default.
template <typename Body>
void OnEachWidth(Body body) {
    const int best = GetUtf8BlockWidth();
    for (int width : {0, 16, 32}) {
        if (!SetUtf8BlockWidth(width)) continue;
        SCOPED_TRACE("block width " + std::to_string(width));
        body();
    }
    SetUtf8BlockWidth(best);
}

// The whole destination array (also past the terminator) and the result of one conversion.
template <typename D>
struct Outcome {
    int result;
    std::vector<D> buffer;
    bool operator==(const Outcome& o) const { return result == o.result && buffer == o.buffer; }
};

template <typename D>
Outcome<D> Run(const char* src, size_t cap, size_t length, size_t room) {
    Outcome<D> o{0, std::vector<D>(room, D(0x5A5A))};
    o.result = Strlcpy(o.buffer.data(), src, cap, length);
    return o;
}

template <typename D>
void CheckAgainstPython(const std::vector<Case>& cases) {
    std::vector<char> store(1024 + 64);
    std::mt19937_64 rng(sizeof(D) * 31);
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const std::basic_string<D> want = Want<D>(c);
        const size_t off = k % 64;  // every alignment
        std::memcpy(store.data() + off, c.text.c_str(), c.text.size() + 1);
        const char* src = store.data() + off;
        SCOPED_TRACE("case " + std::to_string(k) + " at " + std::to_string(off));
        for (bool bounded : {false, true}) {
            const size_t length = bounded ? c.text.size() : (size_t)-1;
            const Outcome<D> full = Run<D>(src, want.size() + 9, length, want.size() + 9);
            ASSERT_EQ(full.result, c.valid ? int(want.size()) : -1);
            ASSERT_EQ(std::basic_string<D>(full.buffer.data()), want);
            // Counting without a destination, and a cut at a random capacity, as the reference.
            ASSERT_EQ(Strlcpy(static_cast<D*>(nullptr), src, 0, length), full.result);
            const size_t cap = rng() % (want.size() + 2);
            const int best = GetUtf8BlockWidth();
            SetUtf8BlockWidth(0);
            const Outcome<D> reference = Run<D>(src, cap, length, want.size() + 9);
            SetUtf8BlockWidth(best);
            ASSERT_EQ(Run<D>(src, cap, length, want.size() + 9), reference) << "capacity " << cap;
        }
        std::vector<D> cat(want.size() + 4, D(0));
        cat[0] = D('z');
        ASSERT_EQ(Strlcat(cat.data(), src, cat.size()), c.valid ? want.size() + 1 : 1 + want.size());
        ASSERT_EQ(std::basic_string<D>(cat.data()), std::basic_string<D>(1, D('z')) + want);
    }
}

}  // namespace

TEST(Utf8Block, EveryPathAgreesWithPythonAndIcu) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const std::vector<Case> cases = LoadCases();
    ASSERT_GT(cases.size(), 2000u);
    for (const Case& c : cases) {
        // ICU's strict conversion refuses the same texts and gives the same units.
        std::vector<UChar> icu(c.text.size() + 1);
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8(icu.data(), int32_t(icu.size()), &length, c.text.data(), int32_t(c.text.size()), &status);
        ASSERT_EQ(U_SUCCESS(status), c.valid) << c.text;
        if (c.valid) {
            ASSERT_EQ(std::u16string(reinterpret_cast<const char16_t*>(icu.data()), size_t(length)), c.u16);
        }
    }
    OnEachWidth([&] {
        CheckAgainstPython<char16_t>(cases);
        CheckAgainstPython<char32_t>(cases);
        CheckAgainstPython<wchar_t>(cases);
    });
}

// Every block length, ending at every byte of a sequence of each length, with the terminator on
// the last readable byte of a page: nothing past it is read on any path.
TEST(Utf8Block, SourceEndingAtAnUnreadablePage) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    char* base =
            static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    OnEachWidth([&] {
        for (size_t len = 0; len <= 100; ++len) {
            for (const std::string& last : pieces) {
                std::string text;
                for (size_t i = 0; text.size() + last.size() < len; ++i) text += pieces[i % 4];
                text += last;
                for (bool broken : {false, true}) {
                    std::string t = broken ? text.substr(0, text.size() - 1) : text;
                    char* s = base + page - t.size() - 1;
                    std::memcpy(s, t.c_str(), t.size() + 1);
                    const int best = GetUtf8BlockWidth();
                    SetUtf8BlockWidth(0);
                    std::vector<char16_t> want16(t.size() + 2);
                    std::vector<char32_t> want32(t.size() + 2);
                    const int r16 = Strlcpy(want16.data(), s, want16.size());
                    const int r32 = Strlcpy(want32.data(), s, want32.size());
                    SetUtf8BlockWidth(best);
                    std::vector<char16_t> out16(t.size() + 2);
                    std::vector<char32_t> out32(t.size() + 2);
                    ASSERT_EQ(Strlcpy(out16.data(), s, out16.size()), r16) << len;
                    ASSERT_EQ(out16, want16);
                    ASSERT_EQ(Strlcpy(out32.data(), s, out32.size()), r32) << len;
                    ASSERT_EQ(out32, want32);
                    ASSERT_EQ(Strlcpy(static_cast<char16_t*>(nullptr), s, 0), r16);
                }
            }
        }
    });
    munmap(base, 2 * page);
}

TEST(Utf8Block, WidthsOutsideTheSetAreRefused) {
    const int best = GetUtf8BlockWidth();
    EXPECT_TRUE(best == 16 || best == 32);
    for (int width : {-1, 1, 8, 64}) EXPECT_FALSE(SetUtf8BlockWidth(width)) << width;
    EXPECT_EQ(GetUtf8BlockWidth(), best);
}
