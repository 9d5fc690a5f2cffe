// The vector scans of the 16- and 32-bit string functions and of ASCII runs in UTF-8:
// nothing read past the page holding the terminator, and the unit-by-unit results
// (values and signs, written units and counts) on random text.
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <gtest/gtest.h>

#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

using namespace Quarn::StdC;

namespace {

template <typename T>
size_t UnitLen(const T* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

template <typename T>
int Sign(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return U(a) < U(b) ? -1 : (U(a) > U(b) ? 1 : 0);
}

// Unit-loop reference: the first differing or terminating unit within n.
template <typename T>
int UnitCmp(const T* a, const T* b, size_t n, bool* stopped) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] || !a[i]) {
            *stopped = true;
            using U = std::make_unsigned_t<T>;
            if constexpr (sizeof(T) == 2) return int(U(a[i])) - int(U(b[i]));
            else return Sign(a[i], b[i]);
        }
    *stopped = false;
    return 0;
}

// Two readable pages followed by an unreadable one.
class PageEnd {
public:
    PageEnd() {
        mPage = size_t(sysconf(_SC_PAGESIZE));
        mBase = static_cast<char*>(
                mmap(nullptr, 3 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mBase != MAP_FAILED) mprotect(mBase + 2 * mPage, mPage, PROT_NONE);
    }
    ~PageEnd() {
        if (mBase != MAP_FAILED) munmap(mBase, 3 * mPage);
    }
    bool Ok() const { return mBase != MAP_FAILED; }
    // A string of len units (terminator included) whose terminator is the last unit readable.
    template <typename T>
    T* StringEndingAtGuard(size_t len, T fill) {
        T* end = reinterpret_cast<T*>(mBase + 2 * mPage);
        T* s = end - len;
        for (size_t i = 0; i + 1 < len; ++i) s[i] = fill;
        s[len - 1] = 0;
        return s;
    }

private:
    size_t mPage = 0;
    char* mBase = static_cast<char*>(MAP_FAILED);
};

template <typename T>
void CheckPageEnd() {
    PageEnd guard;
    ASSERT_TRUE(guard.Ok());
    std::vector<T> other(200, T(0x41));
    for (size_t len = 1; len <= 100; ++len) {
        SCOPED_TRACE("units " + std::to_string(len) + " of size " + std::to_string(sizeof(T)));
        const T* s = guard.StringEndingAtGuard<T>(len, T(0x41));
        EXPECT_EQ(Strlen(s), len - 1);
        // Equal texts elsewhere: the scan runs to the terminator at the guard.
        other.assign(200, T(0x41));
        other[len - 1] = 0;
        EXPECT_EQ(Strcmp(s, other.data()), 0);
        EXPECT_EQ(Strcmp(other.data(), s), 0);
        EXPECT_EQ(Strncmp(s, other.data(), 1000), 0);
        EXPECT_EQ(Strcmp(s, s), 0);
        // A longer other text: ours ends first and is smaller.
        other[len - 1] = T(0x41);
        EXPECT_LT(Strcmp(s, other.data()), 0);
        EXPECT_GT(Strncmp(other.data(), s, 1000), 0);
    }
}

template <typename T>
void CheckRandom(uint32_t maxUnit) {
    std::mt19937_64 rng(sizeof(T) * 77 + maxUnit);
    std::vector<T> a(600), b(600);
    for (int round = 0; round < 3000; ++round) {
        const size_t offA = rng() % 8, offB = rng() % 8;
        const size_t len = rng() % 300;
        // Values near the top of the range check the unsigned order.
        auto unit = [&] {
            const uint32_t v = rng() % 4 ? 1 + uint32_t(rng() % 3) : uint32_t(rng() % maxUnit) + 1;
            return T(v);
        };
        for (size_t i = 0; i < len; ++i) a[offA + i] = unit();
        a[offA + len] = 0;
        // b: a copy with a change at a random place (or none).
        const size_t lenB = rng() % 4 ? len : rng() % 300;
        for (size_t i = 0; i < lenB; ++i) b[offB + i] = i < len ? a[offA + i] : unit();
        b[offB + lenB] = 0;
        if (lenB && rng() % 2) b[offB + rng() % lenB] = unit();
        const T* pa = a.data() + offA;
        const T* pb = b.data() + offB;
        ASSERT_EQ(Strlen(pa), UnitLen(pa));
        bool stopped = false;
        const int expected = UnitCmp(pa, pb, SIZE_MAX, &stopped);
        ASSERT_EQ(Strcmp(pa, pb), expected) << "round " << round;
        const size_t n = rng() % 320;
        ASSERT_EQ(Strncmp(pa, pb, n), UnitCmp(pa, pb, n, &stopped)) << "round " << round << " n " << n;
        ASSERT_EQ(Strncmp(pa, pb, SIZE_MAX), expected);
    }
}

// Texts that start a few units before a page boundary (each at its own distance) and run on
// into the next page: the loops that stop at the nearer page end and go on past it, and the
// length scan that starts on the aligned block around a start near the page end.
template <typename T>
void CheckAcrossPages() {
    constexpr size_t kPage = 4096;
    std::mt19937_64 rng(sizeof(T) * 131);
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> bufA(static_cast<T*>(std::aligned_alloc(kPage, 3 * kPage)));
    std::unique_ptr<T, Free> bufB(static_cast<T*>(std::aligned_alloc(kPage, 3 * kPage)));
    for (int round = 0; round < 3000; ++round) {
        const size_t beforeA = 1 + rng() % 160, beforeB = 1 + rng() % 160;
        T* pa = bufA.get() + kPage / sizeof(T) - beforeA;
        T* pb = bufB.get() + kPage / sizeof(T) - beforeB;
        const size_t len = rng() % 600;
        for (size_t i = 0; i < len; ++i) pa[i] = pb[i] = T(1 + rng() % 0x7000);
        pa[len] = pb[len] = 0;
        if (len && rng() % 3) pb[rng() % len] = T(1 + rng() % 0x7000);
        if (len && rng() % 4 == 0) pa[rng() % len] = 0;
        ASSERT_EQ(Strlen(pa), UnitLen(pa)) << "round " << round;
        bool stopped = false;
        ASSERT_EQ(Strcmp(pa, pb), UnitCmp(pa, pb, SIZE_MAX, &stopped)) << "round " << round;
        const size_t n = rng() % 620;
        ASSERT_EQ(Strncmp(pa, pb, n), UnitCmp(pa, pb, n, &stopped)) << "round " << round << " n " << n;
    }
}

// Runs body once for each scan width the processor has, then restores the default.
template <typename Body>
void OnEachScanWidth(Body body) {
    const int best = GetStringScanWidth();
    for (int width : {0, 16, 32, 64}) {
        if (!SetStringScanWidth(width)) continue;
        SCOPED_TRACE("scan width " + std::to_string(width));
        body();
    }
    SetStringScanWidth(best);
}

}  // namespace

TEST(StringScan, ReadsNothingPastThePageOfTheTerminator) {
    OnEachScanWidth([] {
        CheckPageEnd<char16_t>();
        CheckPageEnd<char32_t>();
        CheckPageEnd<wchar_t>();
    });
}

TEST(StringScan, RandomTextGivesTheUnitLoopResults) {
    OnEachScanWidth([] {
        CheckRandom<char16_t>(0xFFFF);
        CheckRandom<char32_t>(0xFFFFFFFEu);
        CheckRandom<wchar_t>(0x7FFFFFFE);
    });
}

TEST(StringScan, TextsAcrossAPageBoundaryGiveTheUnitLoopResults) {
    OnEachScanWidth([] {
        CheckAcrossPages<char16_t>();
        CheckAcrossPages<char32_t>();
        CheckAcrossPages<wchar_t>();
    });
}

TEST(StringScan, WidthsOutsideTheSetAreRefused) {
    const int best = GetStringScanWidth();
    EXPECT_TRUE(best == 16 || best == 32 || best == 64);
    for (int width : {-1, 1, 8, 128}) EXPECT_FALSE(SetStringScanWidth(width)) << width;
    // A wider path than the processor's best is refused too.
    for (int width : {32, 64}) {
        if (width > best) {
            EXPECT_FALSE(SetStringScanWidth(width)) << width;
        }
    }
    EXPECT_EQ(GetStringScanWidth(), best);
}

namespace {

// Random UTF-8: long ASCII runs, multi-byte characters and, in some texts, one bad byte.
std::string RandomUtf8(std::mt19937_64& rng, bool withInvalid) {
    static const char* const pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F", "/"};
    std::string s;
    const size_t parts = rng() % 12;
    for (size_t p = 0; p < parts; ++p) {
        if (rng() % 2) s.append(rng() % 70, char('a' + rng() % 26));
        else s += pieces[rng() % 5];
    }
    if (withInvalid && !s.empty()) s.insert(rng() % s.size(), 1, char(0x80 | (rng() % 0x40)));
    return s;
}

// Character by character (each converted alone, too short for a run): the units of the
// whole valid prefix, the unit count of each character, and whether a bad byte ended it.
template <typename D>
std::vector<D> UnitByUnit(const std::string& s, std::vector<size_t>* charUnits, bool* invalid) {
    std::vector<D> out;
    *invalid = false;
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = uint8_t(s[i]);
        const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        D buf[4];
        const int n = len && i + len <= s.size() ? Strlcpy(buf, s.data() + i, 4, len) : -1;
        if (n < 0) {
            *invalid = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
        charUnits->push_back(size_t(n));
        i += len;
    }
    return out;
}

template <typename D>
void CheckUtf8Runs() {
    std::mt19937_64 rng(sizeof(D));
    std::vector<char> src(1200);
    std::vector<D> dst(1200);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = RandomUtf8(rng, rng() % 4 == 0);
        std::vector<size_t> charUnits;
        bool invalid = false;
        const std::vector<D> full = UnitByUnit<D>(text, &charUnits, &invalid);

        const size_t off = rng() % 16;
        std::memcpy(src.data() + off, text.c_str(), text.size() + 1);
        const size_t cap = rng() % 3 ? full.size() + 1 + rng() % 4 : rng() % (full.size() + 2);
        const bool bounded = rng() % 2;
        std::fill(dst.begin(), dst.end(), D(0x5555));
        const int rc = Strlcpy(dst.data(), src.data() + off, cap, bounded ? text.size() : (size_t)-1);
        SCOPED_TRACE("round " + std::to_string(round) + " cap " + std::to_string(cap));
        ASSERT_EQ(rc, invalid ? -1 : int(full.size()));
        // Whole characters while they fit below the capacity.
        size_t fit = 0;
        for (size_t units : charUnits) {
            if (fit + units >= cap) break;
            fit += units;
        }
        if (cap == 0) {
            ASSERT_EQ(dst[0], D(0x5555));
            continue;
        }
        ASSERT_EQ(std::vector<D>(dst.begin(), dst.begin() + fit), std::vector<D>(full.begin(), full.begin() + fit));
        ASSERT_EQ(dst[fit], D(0));
    }
}

// Random UTF-16: long ASCII runs, BMP characters, pairs and, in some texts, a lone surrogate.
std::u16string RandomUtf16(std::mt19937_64& rng, bool withInvalid) {
    static const char16_t* const pieces[] = {u"\u00E9", u"\u20AC", u"\U0001F600", u"\u007F", u"/"};
    std::u16string s;
    const size_t parts = rng() % 12;
    for (size_t p = 0; p < parts; ++p) {
        if (rng() % 2) s.append(rng() % 40, char16_t('a' + rng() % 26));
        else s += pieces[rng() % 5];
    }
    if (withInvalid && !s.empty()) s.insert(rng() % s.size(), 1, char16_t(0xD800 + rng() % 0x800));
    return s;
}

// UTF-16 to UTF-8 through glibc's iconv; empty optional when it refuses the text.
std::optional<std::string> IconvUtf8(const std::u16string& s) {
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    if (cd == iconv_t(-1)) return std::nullopt;
    std::string out(s.size() * 3 + 1, '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(s.data()));
    size_t inLeft = s.size() * 2, outLeft = out.size();
    char* o = out.data();
    const size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (rc == size_t(-1)) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

TEST(StringScan, Utf16AsciiRunsGiveTheCharacterByCharacterResults) {
    std::mt19937_64 rng(16);
    std::vector<char16_t> src(600);
    std::vector<char> dst(1800);
    for (int round = 0; round < 2000; ++round) {
        const std::u16string text = RandomUtf16(rng, rng() % 4 == 0);
        // Character by character, each too short for a run.
        std::string full;
        std::vector<size_t> charBytes;
        bool invalid = false;
        for (size_t i = 0; i < text.size();) {
            const size_t len = text[i] >= 0xD800 && text[i] <= 0xDBFF ? 2 : 1;
            char buf[8];
            const int n = i + len <= text.size() ? Strlcpy(buf, text.data() + i, 8, len) : -1;
            if (n < 0) {
                invalid = true;
                break;
            }
            full.append(buf, size_t(n));
            charBytes.push_back(size_t(n));
            i += len;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const auto peer = IconvUtf8(text);
        ASSERT_EQ(peer.has_value(), !invalid);
        if (peer) {
            ASSERT_EQ(*peer, full);
        }

        const size_t off = rng() % 8;
        std::copy(text.begin(), text.end(), src.begin() + off);
        src[off + text.size()] = 0;
        const size_t cap = rng() % 3 ? full.size() + 1 + rng() % 4 : rng() % (full.size() + 2);
        const bool bounded = rng() % 2;
        std::fill(dst.begin(), dst.end(), 'Z');
        const int rc = Strlcpy(dst.data(), src.data() + off, cap, bounded ? text.size() : (size_t)-1);
        ASSERT_EQ(rc, invalid ? -1 : int(full.size())) << "cap " << cap;
        if (cap == 0) {
            ASSERT_EQ(dst[0], 'Z');
            continue;
        }
        size_t fit = 0;
        for (size_t bytes : charBytes) {
            if (fit + bytes >= cap) break;
            fit += bytes;
        }
        ASSERT_EQ(std::string(dst.data(), fit), full.substr(0, fit)) << "cap " << cap;
        ASSERT_EQ(dst[fit], '\0');
    }
}

TEST(StringScan, Utf16SourceEndingAtAnUnreadablePage) {
    PageEnd guard;
    ASSERT_TRUE(guard.Ok());
    for (size_t len = 1; len <= 40; ++len) {
        const char16_t* s = guard.StringEndingAtGuard<char16_t>(len, u'a');
        char out[64];
        EXPECT_EQ(Strlcpy(out, s, 64), int(len - 1));
        EXPECT_EQ(std::string(out), std::string(len - 1, 'a'));
    }
}

TEST(StringScan, Utf8AsciiRunsGiveTheCharacterByCharacterResults) {
    CheckUtf8Runs<char16_t>();
    CheckUtf8Runs<char32_t>();
}

TEST(StringScan, Utf8SourceEndingAtAnUnreadablePage) {
    PageEnd guard;
    ASSERT_TRUE(guard.Ok());
    for (size_t len = 1; len <= 40; ++len) {
        const char* s = guard.StringEndingAtGuard<char>(len, 'a');
        char16_t out[64];
        EXPECT_EQ(Strlcpy(out, s, 64), int(len - 1));
        EXPECT_EQ(std::u16string(out), std::u16string(len - 1, u'a'));
        EXPECT_EQ(Strlcpy(static_cast<char16_t*>(nullptr), s, 0), int(len - 1));
    }
}
