// The vector scans of the 16- and 32-bit string functions: nothing read past the page
// holding the terminator, and the unit-by-unit results (values and signs) on random text.
#include <quarn/stdc/String.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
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
    for (size_t len = 1; len <= 40; ++len) {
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

}  // namespace

TEST(StringScan, ReadsNothingPastThePageOfTheTerminator) {
    CheckPageEnd<char16_t>();
    CheckPageEnd<char32_t>();
    CheckPageEnd<wchar_t>();
}

TEST(StringScan, RandomTextGivesTheUnitLoopResults) {
    CheckRandom<char16_t>(0xFFFF);
    CheckRandom<char32_t>(0xFFFFFFFEu);
    CheckRandom<wchar_t>(0x7FFFFFFE);
}
