// Free-list pool over caller memory, the base of the fixed-size containers.
#pragma once

#include <cstddef>

namespace quarnstl {

struct fixed_pool_base {
    struct link {
        link* next;
    };

    link* mpHead = nullptr;      // free list
    link* mpNext = nullptr;      // first node never handed out
    link* mpCapacity = nullptr;  // end of the usable area
    size_t mnNodeSize = 0;

    void init(void* memory, size_t memorySize, size_t nodeSize, size_t alignment, size_t alignmentOffset = 0);

    bool can_allocate() const { return mpHead || mpNext != mpCapacity; }

    void* allocate() {
        if (link* p = mpHead) {
            mpHead = p->next;
            return p;
        }
        if (mpNext != mpCapacity) {
            link* p = mpNext;
            mpNext = reinterpret_cast<link*>(reinterpret_cast<char*>(mpNext) + mnNodeSize);
            return p;
        }
        return nullptr;
    }

    void deallocate(void* p) {
        link* l = static_cast<link*>(p);
        l->next = mpHead;
        mpHead = l;
    }
};

}  // namespace quarnstl
