/*
 * Tests the ordered set and map through their public interface and by inspecting the links under
 * them. One helper walks a set's nodes recursively and another adds the checks on the anchor,
 * returning an empty string for a sound tree. The random test runs that check after each operation
 * and compares results with std::set; the other tests cover ordered insertion, erasing while
 * iterating, duplicate keys and keys that allocate.
 */
#include <quarnstl/rbtree.h>
#include <quarnstl/string.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace quarnstl;

namespace {

using IntSet = quarnstl::set<int>;

// Returns the black height of the subtree, checking order, links and colours on the way.
int CheckSubtree(const rbtree_node_base* n, const rbtree_node_base* parent, const int* lo, const int* hi,
                 std::string& error) {
    // A null child counts as one black node, so a lone black node has height 2 and a lone red one
    // 1.
    if (!n) return 1;
    int key = static_cast<const IntSet::node_type*>(n)->mValue;
    if (n->mpNodeParent != parent) error = "parent link";
    // Bounds are exclusive and null where open. They come from all ancestors, so a key on the
    // wrong side of a distant one is caught too.
    if ((lo && key <= *lo) || (hi && key >= *hi)) error = "order";
    if (n->mColor == kRBTreeColorRed && ((n->mpNodeLeft && n->mpNodeLeft->mColor == kRBTreeColorRed) ||
                                         (n->mpNodeRight && n->mpNodeRight->mColor == kRBTreeColorRed)))
        error = "red node with a red child";
    int l = CheckSubtree(n->mpNodeLeft, n, lo, &key, error);
    int r = CheckSubtree(n->mpNodeRight, n, &key, hi, error);
    if (l != r) error = "black heights differ";
    return l + (n->mColor == kRBTreeColorBlack ? 1 : 0);
}

std::string CheckTree(const IntSet& t) {
    std::string error;
    const rbtree_node_base* a = t.anchor();
    const rbtree_node_base* root = a->mpNodeParent;
    if (!root) {
        if (a->mpNodeLeft != a || a->mpNodeRight != a || t.size() != 0) return "empty anchor";
        return "";
    }
    if (root->mColor != kRBTreeColorBlack) return "red root";
    int height = CheckSubtree(root, a, nullptr, nullptr, error);
    if (!error.empty()) return error;
    const rbtree_node_base* lm = root;
    while (lm->mpNodeLeft) lm = lm->mpNodeLeft;
    const rbtree_node_base* rm = root;
    while (rm->mpNodeRight) rm = rm->mpNodeRight;
    if (a->mpNodeLeft != lm || a->mpNodeRight != rm) return "leftmost or rightmost";
    // height includes the null leaf and the count does not: a single black root gives 1 + 1 = 2.
    if (RBTreeGetBlackCount(root, lm) + 1 != size_t(height)) return "black count";
    return "";
}

}  // namespace

TEST(RBTree, RandomOperationsAgainstStdSet) {
    std::mt19937 rng(99);
    IntSet tree;
    std::set<int> ref;
    for (int op = 0; op < 200000; ++op) {
        // With 512 possible keys, inserts often meet duplicates and erases often find their key;
        // the fixed seed makes a failure repeatable.
        int key = int(rng() % 512);
        if (rng() % 2) {
            bool inserted = tree.insert(key).second;
            ASSERT_EQ(inserted, ref.insert(key).second);
        } else {
            ASSERT_EQ(tree.erase(key), ref.erase(key));
        }
        ASSERT_EQ(tree.size(), ref.size());
        std::string error = CheckTree(tree);
        ASSERT_EQ(error, "") << "after operation " << op;
        if (op % 97 == 0) {
            std::vector<int> forward(tree.begin(), tree.end());
            ASSERT_EQ(forward, std::vector<int>(ref.begin(), ref.end()));
            std::vector<int> backward;
            // Starts by stepping back from end(), which must reach the largest key.
            for (auto it = tree.end(); !(it == tree.begin());) backward.push_back(*--it);
            ASSERT_EQ(backward, std::vector<int>(ref.rbegin(), ref.rend()));
        }
    }
    tree.clear();
    EXPECT_EQ(CheckTree(tree), "");
}

TEST(RBTree, OrderedInsertsAndEraseByIterator) {
    IntSet tree;
    for (int i = 0; i < 1000; ++i) tree.insert(i);
    // Descends from 2000 to 1001 after the ascending run to 999; 1000 itself is never inserted.
    for (int i = 2000; i > 1000; --i) tree.insert(i);
    EXPECT_EQ(CheckTree(tree), "");
    EXPECT_EQ(*tree.begin(), 0);
    EXPECT_EQ(*--tree.end(), 2000);
    // erase returns the next position, so the loop never steps from a freed node.
    for (auto it = tree.begin(); !(it == tree.end());) it = (*it % 3) ? tree.erase(it) : ++it;
    EXPECT_EQ(CheckTree(tree), "");
    // The multiples of 3 from 0 to 1998: 1998 / 3 + 1 = 667.
    EXPECT_EQ(tree.size(), 667u);
    EXPECT_TRUE(tree.find(3) != tree.end());
    EXPECT_TRUE(tree.find(4) == tree.end());
}

TEST(RBTree, MapNeverReplaces) {
    quarnstl::map<int, std::string> m;
    EXPECT_TRUE(m.insert(1, "one").second);
    // The returned iterator leads to the entry already there.
    auto again = m.insert(1, "uno");
    EXPECT_FALSE(again.second);
    EXPECT_EQ(again.first->second, "one");
    EXPECT_TRUE(m.find(2) == m.end());
}

TEST(RBTree, MapKeyedByWideStrings) {
    using Key = quarnstl::fixed_string<wchar_t, 31>;
    quarnstl::map<Key, int64_t> index;
    EXPECT_TRUE(index.insert(Key(L"section"), 10).second);
    EXPECT_TRUE(index.insert(Key(L"sect"), 20).second);  // a prefix sorts first
    EXPECT_TRUE(index.insert(Key(L"Zeta"), 30).second);  // by character code: 'Z' before 's'
    EXPECT_FALSE(index.insert(Key(L"sect"), 99).second);
    std::vector<int64_t> order;
    for (const auto& entry : index) order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int64_t>{30, 20, 10}));
    EXPECT_EQ(index.find(Key(L"sect"))->second, 20);
    EXPECT_TRUE(index.find(Key(L"sec")) == index.end());
    Key longKey(std::wstring(100, L'k').c_str());  // a key beyond the inline room
    EXPECT_TRUE(index.insert(longKey, 40).second);
    EXPECT_EQ(index.find(longKey)->second, 40);
    index.clear();
    EXPECT_EQ(index.size(), 0u);
}
