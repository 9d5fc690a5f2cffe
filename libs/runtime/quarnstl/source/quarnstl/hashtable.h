// Hash tables with prime bucket counts.
#pragma once

#include <quarnstl/allocator.h>
#include <quarnstl/utility.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace quarnstl {

extern const uint32_t gPrimeNumberArray[256];

struct prime_rehash_policy {
    float mfMaxLoadFactor;
    float mfGrowthFactor;
    mutable uint32_t mnNextResize;

    explicit prime_rehash_policy(float maxLoadFactor = 1.0f, float growthFactor = 2.0f)
        : mfMaxLoadFactor(maxLoadFactor), mfGrowthFactor(growthFactor), mnNextResize(0) {}

    static uint32_t GetPrevBucketCountOnly(uint32_t n);
    uint32_t GetPrevBucketCount(uint32_t n) const;
    uint32_t GetNextBucketCount(uint32_t n) const;
    uint32_t GetBucketCount(uint32_t elementCount) const;
    // (rehash needed, new bucket count)
    std::pair<bool, uint32_t> GetRehashRequired(uint32_t bucketCount, uint32_t elementCount, uint32_t elementAdd) const;
};

namespace internal {
// The shared bucket array of every empty table: one empty bucket and a non-null end marker.
extern void* gpEmptyBucketArray[2];
}  // namespace internal

// A chained hash table. ExtractKey maps a stored value to its key; Hash gives a size_t whose
// remainder by the bucket count is the bucket.
template <typename Value, typename Key, typename ExtractKey, typename Hash, typename Equal,
          typename Allocator = allocator>
class hashtable {
public:
    struct node_type {
        Value mValue;
        node_type* mpNext;
    };

    template <bool Const>
    class iterator_base {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = ptrdiff_t;
        using reference = std::conditional_t<Const, const Value&, Value&>;
        using pointer = std::conditional_t<Const, const Value*, Value*>;

        iterator_base() = default;
        iterator_base(node_type* n, node_type** b) : mpNode(n), mpBucket(b) {}
        template <bool C = Const, typename = std::enable_if_t<C>>
        iterator_base(const iterator_base<false>& o) : mpNode(o.mpNode), mpBucket(o.mpBucket) {}

        reference operator*() const { return mpNode->mValue; }
        pointer operator->() const { return &mpNode->mValue; }
        iterator_base& operator++() {
            mpNode = mpNode->mpNext;
            while (!mpNode) mpNode = *++mpBucket;  // the end marker stops the walk
            return *this;
        }
        iterator_base operator++(int) {
            iterator_base old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator_base& a, const iterator_base& b) { return a.mpNode == b.mpNode; }

        node_type* mpNode = nullptr;
        node_type** mpBucket = nullptr;
    };

    using iterator = iterator_base<false>;
    using const_iterator = iterator_base<true>;
    using size_type = uint32_t;

    explicit hashtable(const Allocator& a = Allocator(), const Hash& h = Hash(), const Equal& e = Equal())
        : mpBucketArray(reinterpret_cast<node_type**>(internal::gpEmptyBucketArray)),
          mnBucketCount(1),
          mnElementCount(0),
          mRehashPolicy(1.0f, 2.0f),
          mAllocator(a),
          mHash(h),
          mEqual(e) {}

    hashtable(const hashtable&) = delete;
    hashtable& operator=(const hashtable&) = delete;

    ~hashtable() {
        clear();
        free_buckets();
    }

    size_type size() const { return mnElementCount; }
    bool empty() const { return mnElementCount == 0; }
    size_type bucket_count() const { return mnBucketCount; }
    Allocator& get_allocator() { return mAllocator; }
    const prime_rehash_policy& rehash_policy() const { return mRehashPolicy; }

    iterator begin() { return first_from(mpBucketArray); }
    iterator end() { return iterator(marker(), mpBucketArray + mnBucketCount); }

    iterator find(const Key& k) {
        size_t b = mHash(k) % mnBucketCount;
        for (node_type* n = mpBucketArray[b]; n; n = n->mpNext)
            if (mEqual(ExtractKey()(n->mValue), k)) return iterator(n, mpBucketArray + b);
        return end();
    }

    // Inserts a value built from args unless an equal key is present.
    template <typename... Args>
    std::pair<iterator, bool> try_emplace_key(const Key& k, Args&&... args) {
        iterator it = find(k);
        if (!(it == end())) return {it, false};
        std::pair<bool, uint32_t> rehash = mRehashPolicy.GetRehashRequired(mnBucketCount, mnElementCount, 1);
        if (rehash.first) rehash_to(rehash.second);
        node_type* n = static_cast<node_type*>(mAllocator.allocate(sizeof(node_type), alignof(node_type), 0, 0));
        ::new (&n->mValue) Value(std::forward<Args>(args)...);
        size_t b = mHash(k) % mnBucketCount;
        n->mpNext = mpBucketArray[b];
        mpBucketArray[b] = n;
        ++mnElementCount;
        return {iterator(n, mpBucketArray + b), true};
    }

    std::pair<iterator, bool> insert(const Value& v) { return try_emplace_key(ExtractKey()(v), v); }

    iterator erase(iterator it) {
        iterator next = it;
        ++next;
        node_type** link = it.mpBucket;
        while (*link != it.mpNode) link = &(*link)->mpNext;
        *link = it.mpNode->mpNext;
        destroy_node(it.mpNode);
        --mnElementCount;
        return next;
    }

    size_type erase(const Key& k) {
        iterator it = find(k);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    void clear() {
        if (mnBucketCount == 1) return;  // the shared empty bucket holds nothing
        for (size_type b = 0; b < mnBucketCount; ++b) {
            node_type* n = mpBucketArray[b];
            while (n) {
                node_type* next = n->mpNext;
                destroy_node(n);
                n = next;
            }
            mpBucketArray[b] = nullptr;
        }
        mnElementCount = 0;
    }

    // Frees all nodes and the bucket array and returns to the shared empty bucket.
    void reset() {
        clear();
        free_buckets();
        mpBucketArray = reinterpret_cast<node_type**>(internal::gpEmptyBucketArray);
        mnBucketCount = 1;
        mRehashPolicy.mnNextResize = 0;
    }

private:
    static node_type* marker() { return reinterpret_cast<node_type*>(internal::gpEmptyBucketArray[1]); }

    iterator first_from(node_type** b) {
        node_type** endBucket = mpBucketArray + mnBucketCount;
        for (; b != endBucket; ++b)
            if (*b) return iterator(*b, b);
        return end();
    }

    void destroy_node(node_type* n) {
        n->mValue.~Value();
        mAllocator.deallocate(n, sizeof(node_type));
    }

    void free_buckets() {
        if (mnBucketCount > 1) mAllocator.deallocate(mpBucketArray, (mnBucketCount + 1) * sizeof(node_type*));
    }

    void rehash_to(uint32_t count) {
        auto** fresh = static_cast<node_type**>(
                mAllocator.allocate((count + 1) * sizeof(node_type*), alignof(node_type*), 0, 0));
        for (uint32_t i = 0; i < count; ++i) fresh[i] = nullptr;
        fresh[count] = marker();
        for (uint32_t b = 0; b < mnBucketCount; ++b) {
            node_type* n = mpBucketArray[b];
            while (n) {
                node_type* next = n->mpNext;
                size_t nb = mHash(ExtractKey()(n->mValue)) % count;
                n->mpNext = fresh[nb];
                fresh[nb] = n;
                n = next;
            }
        }
        free_buckets();
        mpBucketArray = fresh;
        mnBucketCount = count;
    }

    node_type** mpBucketArray;
    size_type mnBucketCount;
    size_type mnElementCount;
    prime_rehash_policy mRehashPolicy;
    Allocator mAllocator;
    Hash mHash;
    Equal mEqual;
};

template <typename Key, typename T, typename Hash, typename Equal, typename Allocator = allocator>
class hash_map : public hashtable<pair<const Key, T>, Key, use_first<pair<const Key, T>>, Hash, Equal, Allocator> {
    using base = hashtable<pair<const Key, T>, Key, use_first<pair<const Key, T>>, Hash, Equal, Allocator>;

public:
    using base::base;
    using value_type = pair<const Key, T>;

    std::pair<typename base::iterator, bool> insert(const Key& k) { return base::try_emplace_key(k, k, T()); }
    std::pair<typename base::iterator, bool> insert(const value_type& v) { return base::try_emplace_key(v.first, v); }
};

template <typename Value, typename Hash, typename Equal, typename Allocator = allocator>
class hash_set : public hashtable<Value, Value, use_self<Value>, Hash, Equal, Allocator> {
    using base = hashtable<Value, Value, use_self<Value>, Hash, Equal, Allocator>;

public:
    using base::base;
};

}  // namespace quarnstl
