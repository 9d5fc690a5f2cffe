// Anchor of a circular doubly linked intrusive list.
#pragma once

namespace quarnstl {

struct intrusive_list_node {
    intrusive_list_node* mpNext;
    intrusive_list_node* mpPrev;
};

// The anchor stands at both ends of the circle, so linking and unlinking need no null checks or
// end cases. The caller owns the nodes, which must outlive their membership.
class intrusive_list_base {
public:
    intrusive_list_base() { mAnchor.mpNext = mAnchor.mpPrev = &mAnchor; }
    intrusive_list_base(const intrusive_list_base&) = delete;
    intrusive_list_base& operator=(const intrusive_list_base&) = delete;

    bool empty() const { return mAnchor.mpNext == &mAnchor; }
    intrusive_list_node* anchor() { return &mAnchor; }

    void push_back(intrusive_list_node* n) { insert(&mAnchor, n); }
    void push_front(intrusive_list_node* n) { insert(mAnchor.mpNext, n); }

    // Links n in front of position.
    static void insert(intrusive_list_node* position, intrusive_list_node* n) {
        // n takes both its links while position still names its old predecessor; setting
        // position->mpPrev earlier would lose that node.
        n->mpNext = position;
        n->mpPrev = position->mpPrev;
        position->mpPrev->mpNext = n;
        position->mpPrev = n;
    }

    // n keeps its own links, so it still points into the list afterwards and must not be removed
    // twice.
    static void remove(intrusive_list_node* n) {
        n->mpPrev->mpNext = n->mpNext;
        n->mpNext->mpPrev = n->mpPrev;
    }

    void reverse();
    bool validate() const;

protected:
    intrusive_list_node mAnchor;
};

}  // namespace quarnstl
