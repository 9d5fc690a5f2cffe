// Red-black tree algorithms and the ordered map and set built on them.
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

enum RBTreeColor : uint8_t { kRBTreeColorRed = 0, kRBTreeColorBlack = 1 };
enum RBTreeSide : int { kRBTreeSideLeft = 0, kRBTreeSideRight = 1 };

// The links and colour shared by value nodes and the anchor. The algorithms below see only this
// part, so they relink nodes and leave values where they are.
struct rbtree_node_base {
    rbtree_node_base* mpNodeRight;
    rbtree_node_base* mpNodeLeft;
    rbtree_node_base* mpNodeParent;
    uint8_t mColor;
};

// The anchor of a tree: right = rightmost, left = leftmost, parent = root.
rbtree_node_base* RBTreeIncrement(const rbtree_node_base* node);
rbtree_node_base* RBTreeDecrement(const rbtree_node_base* node);
size_t RBTreeGetBlackCount(const rbtree_node_base* top, const rbtree_node_base* bottom);
rbtree_node_base* RBTreeRotateLeft(rbtree_node_base* node, rbtree_node_base* root);
rbtree_node_base* RBTreeRotateRight(rbtree_node_base* node, rbtree_node_base* root);
// parent must have no child on side yet; for an empty tree parent is the anchor and side is left.
void RBTreeInsert(rbtree_node_base* node, rbtree_node_base* parent, rbtree_node_base* anchor, RBTreeSide side);
void RBTreeErase(rbtree_node_base* node, rbtree_node_base* anchor);

// Each value lives in its own allocated node, and the anchor is embedded in the tree object and
// doubles as end(). Compare must be a strict weak ordering: two keys count as equal when neither
// sorts before the other.
template <typename Key, typename Value, typename Compare, typename ExtractKey, typename Allocator = allocator>
class rbtree {
public:
    struct node_type : rbtree_node_base {
        Value mValue;
    };

    template <bool Const>
    class iterator_base {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Value;
        using difference_type = ptrdiff_t;
        using reference = std::conditional_t<Const, const Value&, Value&>;
        using pointer = std::conditional_t<Const, const Value*, Value*>;

        iterator_base() = default;
        explicit iterator_base(rbtree_node_base* n) : mpNode(n) {}
        // Converts an iterator to a const_iterator; the condition drops this constructor from
        // iterator itself, and nothing converts the other way.
        template <bool C = Const, typename = std::enable_if_t<C>>
        iterator_base(const iterator_base<false>& o) : mpNode(o.mpNode) {}

        // end() refers to the anchor, which has no mValue, so it must not be dereferenced.
        reference operator*() const { return static_cast<node_type*>(mpNode)->mValue; }
        pointer operator->() const { return &static_cast<node_type*>(mpNode)->mValue; }
        iterator_base& operator++() {
            mpNode = RBTreeIncrement(mpNode);
            return *this;
        }
        iterator_base& operator--() {
            mpNode = RBTreeDecrement(mpNode);
            return *this;
        }
        iterator_base operator++(int) {
            iterator_base old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator_base& a, const iterator_base& b) { return a.mpNode == b.mpNode; }

        rbtree_node_base* mpNode = nullptr;
    };

    using iterator = iterator_base<false>;
    using const_iterator = iterator_base<true>;

    explicit rbtree(const Allocator& a = Allocator(), const Compare& c = Compare()) : mAllocator(a), mCompare(c) {
        reset_anchor();
    }
    // An empty tree's anchor points at itself and the root's parent link points at the anchor, so
    // a memberwise copy would still refer to the other tree.
    rbtree(const rbtree&) = delete;
    rbtree& operator=(const rbtree&) = delete;
    ~rbtree() { clear(); }

    size_t size() const { return mnSize; }
    bool empty() const { return mnSize == 0; }
    rbtree_node_base* anchor() { return &mAnchor; }
    const rbtree_node_base* anchor() const { return &mAnchor; }

    iterator begin() { return iterator(mAnchor.mpNodeLeft); }
    iterator end() { return iterator(&mAnchor); }
    const_iterator begin() const { return const_iterator(const_cast<rbtree_node_base*>(mAnchor.mpNodeLeft)); }
    const_iterator end() const { return const_iterator(const_cast<rbtree_node_base*>(&mAnchor)); }

    // First node whose key is not less than k.
    iterator lower_bound(const Key& k) {
        rbtree_node_base* cur = mAnchor.mpNodeParent;
        // Starts as end(), the answer when every key is less than k; each turn left records a
        // closer candidate.
        rbtree_node_base* result = &mAnchor;
        while (cur) {
            if (!mCompare(key_of(cur), k)) {
                result = cur;
                cur = cur->mpNodeLeft;
            } else {
                cur = cur->mpNodeRight;
            }
        }
        return iterator(result);
    }

    iterator find(const Key& k) {
        iterator it = lower_bound(k);
        // lower_bound may stop at a greater key: with 10 and 20 stored, find(15) reaches 20, and
        // 15 < 20 turns that into end().
        if (it == end() || mCompare(k, key_of(it.mpNode))) return end();
        return it;
    }

    // Inserts unless an equal key is present; an existing entry is never replaced.
    template <typename... Args>
    std::pair<iterator, bool> try_emplace_key(const Key& k, Args&&... args) {
        // Descends to an empty child slot, going right on equal keys, so an equal key can only be
        // the slot's in-order predecessor. With 20 at the root and 30 to its right, inserting 20
        // goes right, then left under 30; stepping back from 30 finds the stored 20 and no node is
        // allocated.
        rbtree_node_base* cur = mAnchor.mpNodeParent;
        rbtree_node_base* parent = &mAnchor;
        bool goLeft = true;
        while (cur) {
            parent = cur;
            goLeft = mCompare(k, key_of(cur));
            cur = goLeft ? cur->mpNodeLeft : cur->mpNodeRight;
        }
        iterator candidate(parent);
        if (goLeft) {
            // A slot left of the leftmost node, or in an empty tree, has no predecessor to compare
            // with.
            if (parent == mAnchor.mpNodeLeft || parent == &mAnchor)
                return {insert_at(parent, kRBTreeSideLeft, std::forward<Args>(args)...), true};
            --candidate;
        }
        // The predecessor is not greater than k, so if it is also not less, the keys are equal.
        if (mCompare(key_of(candidate.mpNode), k))
            return {insert_at(parent, goLeft ? kRBTreeSideLeft : kRBTreeSideRight, std::forward<Args>(args)...), true};
        return {candidate, false};
    }

    iterator erase(iterator it) {
        iterator next = it;
        // The successor is found while the node is still linked; the node is unlinked and freed
        // next. it must not be end().
        ++next;
        RBTreeErase(it.mpNode, &mAnchor);
        destroy_node(static_cast<node_type*>(it.mpNode));
        --mnSize;
        return next;
    }

    size_t erase(const Key& k) {
        iterator it = find(k);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    void clear() {
        destroy_subtree(mAnchor.mpNodeParent);
        reset_anchor();
    }

private:
    const Key& key_of(const rbtree_node_base* n) const {
        return ExtractKey()(static_cast<const node_type*>(n)->mValue);
    }

    template <typename... Args>
    iterator insert_at(rbtree_node_base* parent, RBTreeSide side, Args&&... args) {
        node_type* n = static_cast<node_type*>(mAllocator.allocate(sizeof(node_type), alignof(node_type), 0, 0));
        ::new (&n->mValue) Value(std::forward<Args>(args)...);
        RBTreeInsert(n, parent, &mAnchor, side);
        ++mnSize;
        return iterator(n);
    }

    void destroy_node(node_type* n) {
        n->mValue.~Value();
        mAllocator.deallocate(n, sizeof(node_type));
    }

    // Recurses to the right and loops to the left, with no rebalancing, so stack depth stays
    // within the tree's height. The left link is read before its node is freed.
    void destroy_subtree(rbtree_node_base* n) {
        while (n) {
            destroy_subtree(n->mpNodeRight);
            rbtree_node_base* left = n->mpNodeLeft;
            destroy_node(static_cast<node_type*>(n));
            n = left;
        }
    }

    void reset_anchor() {
        // With left pointing at the anchor, begin() equals end() in an empty tree, and a null root
        // ends a descent at once.
        mAnchor.mpNodeRight = &mAnchor;
        mAnchor.mpNodeLeft = &mAnchor;
        mAnchor.mpNodeParent = nullptr;
        mAnchor.mColor = kRBTreeColorRed;
        mnSize = 0;
    }

    rbtree_node_base mAnchor;
    size_t mnSize = 0;
    Allocator mAllocator;
    Compare mCompare;
};

template <typename Key, typename T, typename Compare = less<Key>, typename Allocator = allocator>
class map : public rbtree<Key, pair<const Key, T>, Compare, use_first<pair<const Key, T>>, Allocator> {
    using base = rbtree<Key, pair<const Key, T>, Compare, use_first<pair<const Key, T>>, Allocator>;

public:
    using base::base;
    using value_type = pair<const Key, T>;

    // The key is passed first for the search; the rest builds the pair, and only when the key is
    // new.
    std::pair<typename base::iterator, bool> insert(const value_type& v) { return base::try_emplace_key(v.first, v); }
    std::pair<typename base::iterator, bool> insert(const Key& k, const T& v) { return base::try_emplace_key(k, k, v); }
};

template <typename Key, typename Compare = less<Key>, typename Allocator = allocator>
class set : public rbtree<Key, Key, Compare, use_self<Key>, Allocator> {
    using base = rbtree<Key, Key, Compare, use_self<Key>, Allocator>;

public:
    using base::base;

    std::pair<typename base::iterator, bool> insert(const Key& k) { return base::try_emplace_key(k, k); }
};

}  // namespace quarnstl
