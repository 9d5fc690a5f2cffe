/*
 * Tests the hash table's growth policy, the fixed pool, the intrusive list, the UTF converters,
 * strings, vectors, assertion hooks, the default allocator and the shared-pointer mutex. The hash
 * map test and one string test plug in an allocator with static counters, set the live count to 0
 * first, and expect 0 again once the containers' scope has closed, which shows that each block was
 * returned. The test of hooks and the default allocator changes process-wide state, and leaves no
 * hook and the former allocator in place when it ends.
 */
#include <quarnstl/allocator.h>
#include <quarnstl/assert.h>
#include <quarnstl/fixed_pool.h>
#include <quarnstl/hashtable.h>
#include <quarnstl/internal/thread_support.h>
#include <quarnstl/intrusive_list.h>
#include <quarnstl/string.h>
#include <quarnstl/utf.h>
#include <quarnstl/vector.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace quarnstl;

namespace {

bool IsPrime(uint32_t n) {
    if (n < 2) return false;
    // The 64-bit divisor keeps d * d from wrapping: for 4294967291 the loop ends at 65536, whose
    // square, 4294967296, does not fit in 32 bits.
    for (uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

// An allocator that counts what passes through it, to show where containers allocate.
struct CountingAllocator {
    // Static, because containers store copies of their allocator and the counts must cover them
    // all.
    static inline int live = 0;
    static inline int total = 0;
    void* allocate(size_t n, int = 0) {
        ++live, ++total;
        return std::malloc(n);
    }
    // The aligned form that the string calls; the alignment is dropped, since malloc's default
    // covers wchar_t and int.
    void* allocate(size_t n, size_t, size_t, int = 0) { return allocate(n); }
    void deallocate(void* p, size_t) {
        --live;
        std::free(p);
    }
};

struct IntHash {
    size_t operator()(int v) const { return static_cast<size_t>(v) * 2654435761u; }
};
struct IntEq {
    bool operator()(int a, int b) const { return a == b; }
};

}  // namespace

TEST(PrimeRehashPolicy, TableAndLookups) {
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(IsPrime(gPrimeNumberArray[i])) << gPrimeNumberArray[i];
        if (i) {
            ASSERT_LT(gPrimeNumberArray[i - 1], gPrimeNumberArray[i]);
        }
    }
    EXPECT_EQ(gPrimeNumberArray[24], 97u);
    EXPECT_EQ(gPrimeNumberArray[25], 103u);
    EXPECT_EQ(gPrimeNumberArray[255], 4294967291u);

    prime_rehash_policy p(1.0f, 2.0f);
    EXPECT_EQ(prime_rehash_policy::GetPrevBucketCountOnly(100), 97u);
    EXPECT_EQ(prime_rehash_policy::GetPrevBucketCountOnly(97), 97u);
    // 101 is prime but not in the table, so a request for 100 is answered with 103.
    EXPECT_EQ(p.GetNextBucketCount(100), 103u);
    EXPECT_EQ(p.mnNextResize, 103u);
    EXPECT_EQ(p.GetBucketCount(50), 53u);
    EXPECT_EQ(p.GetNextBucketCount(0xFFFFFFFFu), 4294967291u);

    prime_rehash_policy q(1.0f, 2.0f);
    // The arguments are buckets, elements present and elements to add. 0 + 1 elements need a first
    // growth, to max(2 * 1, 1) = 2; after it, 1 + 1 still fits the limit of 2.
    auto r = q.GetRehashRequired(1, 0, 1);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, 2u);
    EXPECT_EQ(q.mnNextResize, 2u);
    EXPECT_FALSE(q.GetRehashRequired(2, 1, 1).first);
    r = q.GetRehashRequired(2, 2, 1);
    EXPECT_TRUE(r.first);
    EXPECT_EQ(r.second, 5u);  // max(2 * 2, 3) -> 5
}

TEST(HashMap, GrowsByPrimesAndUsesItsAllocator) {
    CountingAllocator::live = 0;
    {
        hash_map<int, int, IntHash, IntEq, CountingAllocator> m;
        EXPECT_EQ(m.bucket_count(), 1u);
        EXPECT_TRUE(m.begin() == m.end());
        EXPECT_TRUE(m.find(3) == m.end());
        for (int i = 0; i < 5000; ++i) {
            auto r = m.insert(i);
            ASSERT_TRUE(r.second);
            r.first->second = i * 2;
            ASSERT_TRUE(IsPrime(m.bucket_count()));
            ASSERT_LE(m.size(), m.bucket_count());
        }
        // A repeated key is refused and its value stays 7 * 2 = 14.
        EXPECT_FALSE(m.insert(7).second);
        EXPECT_EQ(m.find(7)->second, 14);
        for (int i = 0; i < 5000; i += 2) ASSERT_EQ(m.erase(i), 1u);
        size_t seen = 0;
        for (auto it = m.begin(); !(it == m.end()); ++it) {
            ASSERT_EQ(it->first % 2, 1);
            ++seen;
        }
        EXPECT_EQ(seen, 2500u);
        // 2500 nodes remain, and the bucket array adds at least one more block.
        EXPECT_GT(CountingAllocator::live, 2500);
        m.reset();
        EXPECT_EQ(m.bucket_count(), 1u);
        // Zero blocks with one bucket shows that the empty table needs no allocation.
        EXPECT_EQ(CountingAllocator::live, 0);
        // Leaves an element for the destructor to free, after showing that a reset map can be
        // filled again.
        m.insert(1);
    }
    EXPECT_EQ(CountingAllocator::live, 0);
}

TEST(FixedPool, InitAlignsAndHoldsWholeNodes) {
    alignas(16) unsigned char memory[100];
    fixed_pool_base pool;
    // From memory + 1 the next multiple of 16 is memory + 16, leaving 84 bytes: three nodes of 24
    // use 72 and the last 12 stay unused.
    pool.init(memory + 1, 99, 24, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.mpNext) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(pool.mpNext), memory + 16);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(pool.mpCapacity), memory + 16 + 72);  // 3 whole nodes
    std::vector<void*> got;
    while (void* p = pool.allocate()) got.push_back(p);
    EXPECT_EQ(got.size(), 3u);
    pool.deallocate(got[1]);
    EXPECT_EQ(pool.allocate(), got[1]);
    fixed_pool_base small;
    small.init(memory, 64, 2, 4);
    // A request for 2-byte nodes is raised to 8, the size of a pointer on a 64-bit platform.
    EXPECT_EQ(small.mnNodeSize, 8u);
    fixed_pool_base none;
    none.init(nullptr, 64, 8, 8);
    EXPECT_EQ(none.mpNext, nullptr);
}

TEST(IntrusiveList, ReverseAndValidate) {
    struct Node : intrusive_list_node {
        int v;
    };
    intrusive_list_base list;
    Node n[3];
    for (int i = 0; i < 3; ++i) {
        n[i].v = i + 1;
        list.push_back(&n[i]);
    }
    EXPECT_TRUE(list.validate());
    list.reverse();
    EXPECT_TRUE(list.validate());
    std::vector<int> order;
    for (auto* p = list.anchor()->mpNext; p != list.anchor(); p = p->mpNext) order.push_back(static_cast<Node*>(p)->v);
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    intrusive_list_base empty;
    empty.reverse();
    EXPECT_TRUE(empty.validate());

    auto* saved = n[0].mpPrev;
    n[0].mpPrev = &n[0];  // broken back link
    EXPECT_FALSE(list.validate());
    n[0].mpPrev = saved;
    // A loop between nodes that never returns to the anchor.
    auto* savedNext = n[1].mpNext;
    n[1].mpNext = &n[2];
    auto* savedPrev = n[2].mpPrev;
    n[2].mpPrev = &n[1];
    auto* savedNext2 = n[2].mpNext;
    // Now n[2] and n[1] point at each other, so a walk that waits for the anchor would never end;
    // validate must stop by itself.
    n[2].mpNext = &n[1];
    EXPECT_FALSE(list.validate());
    n[1].mpNext = savedNext, n[2].mpPrev = savedPrev, n[2].mpNext = savedNext2;
}

TEST(Utf, DecodeAndEncode) {
    // Failing input must yield 0xFFFF and advance one byte, so decoding can resume at the next.
    // The first case adds up as 0x1F << 12 | 0x18 << 6 | 0 = 0x1F600.
    struct Case {
        std::string bytes;
        bool ok;
        uint32_t value;
        size_t advance;
    } cases[] = {
            {"\xF0\x9F\x98\x80", true, 0x1F600, 4},
            {"\xF0\x9F\x98\x41", false, 0xFFFF, 1},
            {"\xC0\x80", false, 0xFFFF, 1},
            {"\xC3\xA9", true, 0xE9, 2},
            {"\xE0\x80\x80", false, 0xFFFF, 1},
            {"\xED\xA0\x80", false, 0xFFFF, 1},  // surrogate
            {"\xF4\x90\x80\x80", false, 0xFFFF, 1},
            {"\xF8\x88\x80\x80\x80", false, 0xFFFF, 1},
            {"\xFC\x84\x80\x80\x80\x80", false, 0xFFFF, 1},
            {"\x80", false, 0xFFFF, 1},
            {"\xFF", false, 0xFFFF, 1},
            {"\xE2\x82", false, 0xFFFF, 1},
            {"A", true, 0x41, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const char* p = c.bytes.data();
        uint32_t v = 0;
        EXPECT_EQ(UTF8ToUCS4(p, c.bytes.data() + c.bytes.size(), v), c.ok);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(size_t(p - c.bytes.data()), c.advance);
    }
    char buf[8];
    char* p = buf;
    // The encoder accepts values the decoder refuses: 0x110000 is just past the Unicode range.
    EXPECT_TRUE(UCS4ToUTF8(0x110000, p));
    EXPECT_EQ(std::string(buf, p), "\xF4\x90\x80\x80");
    p = buf;
    // Five bytes carry 26 bits, up to 0x3FFFFFF, so this is the first value that needs six.
    EXPECT_TRUE(UCS4ToUTF8(0x4000000, p));
    EXPECT_EQ(std::string(buf, p), "\xFC\x84\x80\x80\x80\x80");
    p = buf;
    EXPECT_FALSE(UCS4ToUTF8(0x80000000u, p));
    EXPECT_EQ(std::string(buf, p), "\x01");
}

TEST(Utf, DecodePartJoinsAndSplitsPairs) {
    const char* u8 = "\xC3\xA9\xF0\x9F\x98\x80";
    const char* s = u8;
    char16_t d16[4];
    char16_t* d = d16;
    EXPECT_TRUE(DecodePart(s, u8 + 6, d, d16 + 4));
    EXPECT_EQ(std::u16string(d16, d), u"\u00e9\U0001F600");

    // A pair that does not fit waits for the next call.
    s = u8;
    d = d16;
    // One unit is left after the first character and the pair needs two. Stopping for lack of room
    // still returns true, with the source left at the start of the unread character.
    EXPECT_TRUE(DecodePart(s, u8 + 6, d, d16 + 2));
    EXPECT_EQ(d - d16, 1);
    EXPECT_EQ(s - u8, 2);

    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the two units joined into one character.
    const char16_t pair[] = {u'a', 0xD83D, 0xDE00};
    const char16_t* ps = pair;
    char out[16];
    char* po = out;
    EXPECT_TRUE(DecodePart(ps, pair + 3, po, out + 16));
    EXPECT_EQ(std::string(out, po), "a\xF0\x9F\x98\x80");
    ps = pair;
    char32_t o32[4];
    char32_t* p32 = o32;
    EXPECT_TRUE(DecodePart(ps, pair + 3, p32, o32 + 4));
    EXPECT_EQ(std::u32string(o32, p32), U"a\U0001F600");
    ps = pair;
    p32 = o32;
    EXPECT_FALSE(DecodePart(ps, pair + 2, p32, o32 + 4));  // cut pair

    const char32_t wide[] = {0x1F600, 0x41};
    const char32_t* ws = wide;
    d = d16;
    EXPECT_TRUE(DecodePart(ws, wide + 2, d, d16 + 4));
    EXPECT_EQ(std::u16string(d16, d), u"\U0001F600A");
    const char32_t above[] = {0x41, 0x110000};
    ws = above;
    d = d16;
    EXPECT_FALSE(DecodePart(ws, above + 2, d, d16 + 4));  // never cut to a 16-bit unit
    EXPECT_EQ(d - d16, 1);

    const char* bad = "a\xC3";
    s = bad;
    d = d16;
    EXPECT_FALSE(DecodePart(s, bad + 2, d, d16 + 4));
    EXPECT_EQ(d16[1], 0xFFFF);

    const char copy[] = "abcdef";
    s = copy;
    char small[3];
    char* sd = small;
    EXPECT_TRUE(DecodePart(s, copy + 6, sd, small + 3));
    EXPECT_EQ(s - copy, 3);
}

TEST(String, GrowsInsertsAndStaysTerminated) {
    CountingAllocator::live = 0;
    {
        fixed_string<wchar_t, 31, CountingAllocator> s;
        EXPECT_TRUE(s.is_inline());
        const wchar_t* text = L"0123456789";
        s.assign(text, text + 10);
        s.append(text, text + 10);
        s.append(text, text + 10);
        EXPECT_TRUE(s.is_inline());
        EXPECT_EQ(CountingAllocator::live, 0);
        s.append(text, text + 5);
        EXPECT_FALSE(s.is_inline());
        // max(2 * 31, 35) = 62; the 30 characters before still fitted inline.
        EXPECT_EQ(s.capacity(), 62u);
        EXPECT_EQ(s.size(), 35u);
        EXPECT_EQ(s.c_str()[35], 0);
        s.insert(0, 2, L'x');
        EXPECT_EQ(std::wstring(s.c_str(), 4), L"xx01");
        s.insert(2, text, text + 3);
        EXPECT_EQ(std::wstring(s.c_str(), 6), L"xx0120");
        s.append(s.begin(), s.begin() + 4);  // from itself
        EXPECT_EQ(std::wstring(s.end() - 4, s.end()), L"xx01");
        s.resize(3);
        EXPECT_EQ(std::wstring(s.c_str()), L"xx0");
        s.resize(5);
        EXPECT_EQ(s[4], 0);
        EXPECT_EQ(s.size(), 5u);
        auto copy = s;
        // Equality compares sizes and zeros too, not just the text up to the first 0.
        EXPECT_TRUE(copy == s);
        s.assign(L"abc");
        EXPECT_EQ(std::wstring(s.c_str()), L"abc");
        EXPECT_TRUE(s < copy);
    }
    EXPECT_EQ(CountingAllocator::live, 0);

    basic_string<char> small;
    small.append("x");
    EXPECT_EQ(small.capacity(), 23u);
    basic_string<char> grown(std::string(30, 'y').c_str());
    EXPECT_EQ(grown.size(), 30u);
    // Inline room is 24 - 1 = 23, and 30 characters double it to 46.
    EXPECT_EQ(grown.capacity(), 46u);
}

// A position past the end inserts at the end, for both inline and heap strings.
TEST(String, InsertPastTheEndAppends) {
    const char* xy = "xy";
    basic_string<char> inlined("ab");
    inlined.insert(40, xy, xy + 2);
    inlined.insert(99, 2, 'z');
    EXPECT_STREQ(inlined.c_str(), "abxyzz");
    EXPECT_EQ(inlined.size(), 6u);

    std::string longText(30, 'q');
    basic_string<char> heap(longText.c_str());
    ASSERT_FALSE(heap.is_inline());
    heap.insert(60, xy, xy + 2);
    // Beyond the buffer itself, not just the text: the position must be cut to 32 before an
    // address is formed.
    heap.insert(heap.capacity() + 5, 1, 'z');
    EXPECT_STREQ(heap.c_str(), (longText + "xyz").c_str());
}

TEST(String, ConversionsBetweenEncodings) {
    wstring w;
    // Counts units, not bytes: 1 + 1 + 1 where wchar_t has 32 bits. The 16-bit form below needs
    // two for the last character, hence 4.
    EXPECT_EQ(assign_converted(w, "a\xC3\xA9\xF0\x9F\x98\x80"), 3);
    EXPECT_EQ(std::wstring(w.c_str()), L"a\u00e9\U0001F600");
    string16 u;
    EXPECT_EQ(assign_converted(u, w.c_str()), 4);
    EXPECT_EQ(std::u16string(u.c_str()), u"a\u00e9\U0001F600");
    string s;
    EXPECT_EQ(assign_converted(s, u.c_str(), 2), 3);
    EXPECT_STREQ(s.c_str(), "a\xC3\xA9");
    ensure_trailing_separator(w);
    EXPECT_EQ(w.back(), L'/');
    EXPECT_EQ(w.size(), 4u);
    ensure_trailing_separator(w);
    EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(assign_converted(w, "bad\xC3\x28"), -1);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.c_str()[0], 0);
    ensure_trailing_separator(w);
    EXPECT_EQ(std::wstring(w.c_str()), L"/");
}

TEST(Vector, GrowsAndKeepsElements) {
    vector<std::string> v;
    v.reserve(2);
    EXPECT_EQ(v.capacity(), 2u);
    for (int i = 0; i < 100; ++i) v.push_back(std::to_string(i));
    v.push_back(v[0]);  // an element of itself across a growth
    EXPECT_EQ(v.size(), 101u);
    EXPECT_EQ(v[99], "99");
    EXPECT_EQ(v.back(), "0");
    vector<std::string> c = v;
    EXPECT_EQ(c[50], "50");
}

TEST(Runtime, AssertionHooksAndDefaultAllocator) {
    static std::string seen;
    static const char* bang = "!";
    // ctx comes back as registered, here the address of bang, hence the double pointer. Lambdas
    // converted to function pointers cannot capture, so results go to statics.
    SetAssertionFailureFunction(
            [](const char* e, void* ctx) { seen = std::string(e) + *static_cast<const char**>(ctx); }, &bang);
    AssertionFailure("x > 0");
    EXPECT_EQ(seen, "x > 0!");
    static void* seenUser = nullptr;
    SetAssertionFailureFunction([](void* user, const char*, void*) { seenUser = user; }, nullptr);
    int marker;
    AssertionFailure(&marker, "e");
    EXPECT_EQ(seenUser, &marker);
    // The cast picks one overload, as a bare nullptr would fit both. With no hook set, the call
    // must simply return.
    SetAssertionFailureFunction(static_cast<AssertionFailureFunction>(nullptr), nullptr);
    AssertionFailure("ignored");

    allocator* def = GetDefaultAllocator();
    ASSERT_NE(def, nullptr);
    allocator other("other");
    EXPECT_EQ(SetDefaultAllocator(&other), def);
    EXPECT_EQ(GetDefaultAllocator(), &other);
    // other is a local, so the default must be put back before the test returns.
    SetDefaultAllocator(def);
    void* p = def->allocate(100, 64, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    def->deallocate(p, 100);
}

TEST(Runtime, SharedPtrMutexSerialises) {
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The address is ignored and one mutex serves all; without it, unsynchronised
                // increments could be lost and the total fall short of 4 * 10000.
                Internal::shared_ptr_auto_mutex lock(&counter);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}
