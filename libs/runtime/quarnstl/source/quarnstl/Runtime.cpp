#include <quarnstl/allocator.h>
#include <quarnstl/assert.h>
#include <quarnstl/fixed_pool.h>
#include <quarnstl/hashtable.h>
#include <quarnstl/internal/thread_support.h>
#include <quarnstl/intrusive_list.h>
#include <quarnstl/rbtree.h>
#include <quarnstl/utf.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <new>
#include <utility>

namespace quarnstl {

// Allocator

void* allocator::allocate(size_t n, int) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocator::allocate(size_t n, size_t alignment, size_t, int) {
    if (alignment <= alignof(std::max_align_t)) return allocate(n, 0);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, n ? n : 1) != 0) throw std::bad_alloc();
    return p;
}

void allocator::deallocate(void* p, size_t) { std::free(p); }

namespace {
allocator gDefaultAllocator;
}
allocator* gpDefaultAllocator = &gDefaultAllocator;

allocator* GetDefaultAllocator() { return gpDefaultAllocator; }

allocator* SetDefaultAllocator(allocator* a) {
    allocator* previous = gpDefaultAllocator;
    gpDefaultAllocator = a;
    return previous;
}

// Assertions

void AssertionFailureFunctionDefault(void*, const char*, void*) {
    // Asks for a debugger; without one the signal is ignored.
    static const bool ignored = [] { return std::signal(SIGTRAP, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    std::raise(SIGTRAP);
}

void AssertionFailureFunctionDefault(const char* expression, void* context) {
    AssertionFailureFunctionDefault(nullptr, expression, context);
}

AssertionFailureFunction gpAssertionFailureFunction = &AssertionFailureFunctionDefault;
void* gpAssertionFailureFunctionContext = nullptr;

namespace {
AssertionFailureFunction2 gpAssertionFailureFunction2 = nullptr;

void ForwardAssertion(void*, const char* expression, void* context) {
    if (gpAssertionFailureFunction2) gpAssertionFailureFunction2(expression, context);
}
}  // namespace

void SetAssertionFailureFunction(AssertionFailureFunction f, void* context) {
    gpAssertionFailureFunction = f;
    gpAssertionFailureFunctionContext = context;
}

void SetAssertionFailureFunction(AssertionFailureFunction2 f, void* context) {
    gpAssertionFailureFunction2 = f;
    gpAssertionFailureFunctionContext = context;
    gpAssertionFailureFunction = &ForwardAssertion;
}

void AssertionFailure(const char* expression) {
    if (gpAssertionFailureFunction) gpAssertionFailureFunction(nullptr, expression, gpAssertionFailureFunctionContext);
}

void AssertionFailure(void* user, const char* expression) {
    if (gpAssertionFailureFunction) gpAssertionFailureFunction(user, expression, gpAssertionFailureFunctionContext);
}

namespace internal {
void QuarnstlCompilerBarrierDataDependencyFunc(void*) {}
void (*volatile gCompilerBarrierDataDependencyFunc)(void*) = &QuarnstlCompilerBarrierDataDependencyFunc;

void* gpEmptyBucketArray[2] = {nullptr, reinterpret_cast<void*>(~uintptr_t(0))};
}  // namespace internal

namespace Internal {
constinit std::mutex gSharedPtrMutex;
}

// Fixed pool

void fixed_pool_base::init(void* memory, size_t memorySize, size_t nodeSize, size_t alignment, size_t) {
    if (!memory) return;
    uintptr_t a = alignment ? alignment - 1 : 0;
    uintptr_t start = reinterpret_cast<uintptr_t>(memory);
    uintptr_t first = (start + a) & ~a;
    mnNodeSize = nodeSize >= sizeof(link) ? nodeSize : ((sizeof(link) + a) & ~a);
    uintptr_t end = start + memorySize;
    uintptr_t usable = end > first ? end - (end - first) % mnNodeSize : first;
    mpHead = nullptr;
    mpNext = reinterpret_cast<link*>(first);
    mpCapacity = reinterpret_cast<link*>(usable);
}

// Prime rehash policy

const uint32_t gPrimeNumberArray[256] = {
        2u,          3u,          5u,          7u,          11u,         13u,         17u,         19u,
        23u,         29u,         31u,         37u,         41u,         43u,         47u,         53u,
        59u,         61u,         67u,         71u,         73u,         79u,         83u,         89u,
        97u,         103u,        109u,        113u,        127u,        139u,        149u,        163u,
        179u,        191u,        211u,        223u,        239u,        257u,        277u,        307u,
        331u,        349u,        379u,        409u,        439u,        467u,        503u,        547u,
        587u,        641u,        683u,        739u,        797u,        859u,        929u,        1009u,
        1087u,       1171u,       1259u,       1361u,       1471u,       1579u,       1709u,       1847u,
        1987u,       2143u,       2311u,       2503u,       2693u,       2909u,       3137u,       3389u,
        3659u,       3943u,       4253u,       4591u,       4957u,       5347u,       5779u,       6229u,
        6719u,       7253u,       7829u,       8447u,       9127u,       9839u,       10627u,      11467u,
        12373u,      13367u,      14401u,      15541u,      16787u,      18119u,      19541u,      21089u,
        22751u,      24571u,      26497u,      28597u,      30869u,      33311u,      35951u,      38791u,
        41863u,      45179u,      48761u,      52627u,      56807u,      61291u,      66161u,      71387u,
        77041u,      83177u,      89753u,      96847u,      104513u,     112787u,     121721u,     131357u,
        141761u,     152989u,     165133u,     178187u,     192307u,     207541u,     223999u,     241727u,
        260873u,     281531u,     303839u,     327917u,     353879u,     381911u,     412157u,     444811u,
        480043u,     518083u,     559123u,     603401u,     651193u,     702787u,     758449u,     818561u,
        883391u,     953341u,     1028873u,    1110367u,    1198321u,    1293247u,    1395697u,    1506257u,
        1625573u,    1754359u,    1893299u,    2043277u,    2205139u,    2379851u,    2568331u,    2771789u,
        2991353u,    3228341u,    3484037u,    3760027u,    4057871u,    4379327u,    4726237u,    5100611u,
        5504647u,    5940743u,    6411289u,    6919177u,    7467259u,    8058779u,    8697163u,    9386101u,
        10129621u,   10932041u,   11797997u,   12732583u,   13741183u,   14829691u,   16004419u,   17272201u,
        18640421u,   20117023u,   21710603u,   23430377u,   25286411u,   27289463u,   29451217u,   31784167u,
        34301959u,   37019161u,   39951641u,   43116413u,   46531831u,   50217841u,   54195833u,   58488943u,
        63278561u,   68358833u,   73846943u,   79775659u,   86180351u,   93099277u,   100573621u,  108648083u,
        117370751u,  126793739u,  136973231u,  147970003u,  159849587u,  172682953u,  186546611u,  201523297u,
        217702393u,  235180367u,  254061571u,  274458631u,  296493257u,  320296883u,  346011559u,  373790719u,
        403800107u,  436218773u,  471240113u,  509073127u,  549943507u,  594095101u,  641791387u,  693316919u,
        748979111u,  809110109u,  874068659u,  944242301u,  1020049711u, 1101943289u, 1190411609u, 1285982521u,
        1389226229u, 1500758771u, 1621245529u, 1751405473u, 1892015227u, 2043913537u, 2208006991u, 2385274387u,
        2576773523u, 2783646979u, 3007129057u, 3248553163u, 3509359729u, 3791104843u, 4101556399u, 4294967291u,
};

namespace {
constexpr const uint32_t* kPrimeEnd = gPrimeNumberArray + 256;

// Smallest table prime not below n; the largest one for n above the table.
uint32_t PrimeNotBelow(uint32_t n) {
    const uint32_t* p = std::lower_bound(gPrimeNumberArray, kPrimeEnd, n);
    return p == kPrimeEnd ? kPrimeEnd[-1] : *p;
}

uint32_t ResizeAt(uint32_t buckets, float maxLoad) {
    double v = std::ceil(static_cast<double>(buckets) * maxLoad);
    return v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
}  // namespace

uint32_t prime_rehash_policy::GetPrevBucketCountOnly(uint32_t n) {
    // Largest table prime not above n; 2 for n below 2.
    const uint32_t* p = std::upper_bound(gPrimeNumberArray, kPrimeEnd, n);
    return p == gPrimeNumberArray ? gPrimeNumberArray[0] : p[-1];
}

uint32_t prime_rehash_policy::GetPrevBucketCount(uint32_t n) const {
    uint32_t p = GetPrevBucketCountOnly(n);
    mnNextResize = ResizeAt(p, mfMaxLoadFactor);
    return p;
}

uint32_t prime_rehash_policy::GetNextBucketCount(uint32_t n) const {
    uint32_t p = PrimeNotBelow(n);
    mnNextResize = ResizeAt(p, mfMaxLoadFactor);
    return p;
}

uint32_t prime_rehash_policy::GetBucketCount(uint32_t elementCount) const {
    double m = std::floor(static_cast<double>(elementCount) / mfMaxLoadFactor);
    return GetNextBucketCount(m >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(m));
}

std::pair<bool, uint32_t> prime_rehash_policy::GetRehashRequired(uint32_t bucketCount, uint32_t elementCount,
                                                                 uint32_t elementAdd) const {
    uint64_t total = uint64_t(elementCount) + elementAdd;
    if (total <= mnNextResize) return {false, 0};
    float b = bucketCount == 1 ? 0.0f : static_cast<float>(bucketCount);
    float m = static_cast<float>(total) / mfMaxLoadFactor;
    if (m > b) {
        float n = std::max(b * mfGrowthFactor, m);
        uint32_t want = n >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
        uint32_t p = PrimeNotBelow(want);
        mnNextResize = ResizeAt(p, mfMaxLoadFactor);
        return {true, p};
    }
    mnNextResize = ResizeAt(static_cast<uint32_t>(b), mfMaxLoadFactor);
    return {false, 0};
}

// Intrusive list

void intrusive_list_base::reverse() {
    intrusive_list_node* n = &mAnchor;
    do {
        std::swap(n->mpNext, n->mpPrev);
        n = n->mpPrev;  // the old next
    } while (n != &mAnchor);
}

bool intrusive_list_base::validate() const {
    const intrusive_list_node* slow = &mAnchor;
    const intrusive_list_node* fast = &mAnchor;
    for (bool step = false;; step = !step) {
        const intrusive_list_node* next = fast->mpNext;
        if (!next || next->mpPrev != fast) return false;
        fast = next;
        if (fast == &mAnchor) return true;
        if (step) slow = slow->mpNext;
        if (fast == slow) return false;  // a loop that does not pass the anchor
    }
}

// Red-black tree

rbtree_node_base* RBTreeIncrement(const rbtree_node_base* node) {
    if (node->mpNodeRight) {
        node = node->mpNodeRight;
        while (node->mpNodeLeft) node = node->mpNodeLeft;
        return const_cast<rbtree_node_base*>(node);
    }
    const rbtree_node_base* up = node->mpNodeParent;
    while (node == up->mpNodeRight) {
        node = up;
        up = up->mpNodeParent;
    }
    if (node->mpNodeRight != up) node = up;
    return const_cast<rbtree_node_base*>(node);
}

rbtree_node_base* RBTreeDecrement(const rbtree_node_base* node) {
    if (node->mColor == kRBTreeColorRed && node->mpNodeParent && node->mpNodeParent->mpNodeParent == node)
        return node->mpNodeRight;  // the anchor: its predecessor is the rightmost node
    if (node->mpNodeLeft) {
        node = node->mpNodeLeft;
        while (node->mpNodeRight) node = node->mpNodeRight;
        return const_cast<rbtree_node_base*>(node);
    }
    const rbtree_node_base* up = node->mpNodeParent;
    while (node == up->mpNodeLeft) {
        node = up;
        up = up->mpNodeParent;
    }
    return const_cast<rbtree_node_base*>(up);
}

size_t RBTreeGetBlackCount(const rbtree_node_base* top, const rbtree_node_base* bottom) {
    size_t count = 0;
    for (; bottom; bottom = bottom->mpNodeParent) {
        if (bottom->mColor == kRBTreeColorBlack) ++count;
        if (bottom == top) break;
    }
    return count;
}

rbtree_node_base* RBTreeRotateLeft(rbtree_node_base* x, rbtree_node_base* root) {
    rbtree_node_base* y = x->mpNodeRight;
    x->mpNodeRight = y->mpNodeLeft;
    if (y->mpNodeLeft) y->mpNodeLeft->mpNodeParent = x;
    y->mpNodeParent = x->mpNodeParent;
    if (x == root) root = y;
    else if (x == x->mpNodeParent->mpNodeLeft) x->mpNodeParent->mpNodeLeft = y;
    else x->mpNodeParent->mpNodeRight = y;
    y->mpNodeLeft = x;
    x->mpNodeParent = y;
    return root;
}

rbtree_node_base* RBTreeRotateRight(rbtree_node_base* x, rbtree_node_base* root) {
    rbtree_node_base* y = x->mpNodeLeft;
    x->mpNodeLeft = y->mpNodeRight;
    if (y->mpNodeRight) y->mpNodeRight->mpNodeParent = x;
    y->mpNodeParent = x->mpNodeParent;
    if (x == root) root = y;
    else if (x == x->mpNodeParent->mpNodeRight) x->mpNodeParent->mpNodeRight = y;
    else x->mpNodeParent->mpNodeLeft = y;
    y->mpNodeRight = x;
    x->mpNodeParent = y;
    return root;
}

namespace {
inline bool IsBlack(const rbtree_node_base* n) { return !n || n->mColor == kRBTreeColorBlack; }
}  // namespace

void RBTreeInsert(rbtree_node_base* node, rbtree_node_base* parent, rbtree_node_base* anchor, RBTreeSide side) {
    node->mpNodeParent = parent;
    node->mpNodeRight = nullptr;
    node->mpNodeLeft = nullptr;
    node->mColor = kRBTreeColorRed;
    if (side == kRBTreeSideRight) {
        parent->mpNodeRight = node;
        if (parent == anchor->mpNodeRight) anchor->mpNodeRight = node;
    } else {
        parent->mpNodeLeft = node;
        if (parent == anchor) {
            anchor->mpNodeParent = node;
            anchor->mpNodeRight = node;
        } else if (parent == anchor->mpNodeLeft) {
            anchor->mpNodeLeft = node;
        }
    }

    rbtree_node_base* root = anchor->mpNodeParent;
    rbtree_node_base* x = node;
    while (x != root && x->mpNodeParent->mColor == kRBTreeColorRed) {
        rbtree_node_base* xp = x->mpNodeParent;
        rbtree_node_base* xpp = xp->mpNodeParent;
        if (xp == xpp->mpNodeLeft) {
            rbtree_node_base* uncle = xpp->mpNodeRight;
            if (uncle && uncle->mColor == kRBTreeColorRed) {
                xp->mColor = kRBTreeColorBlack;
                uncle->mColor = kRBTreeColorBlack;
                xpp->mColor = kRBTreeColorRed;
                x = xpp;
            } else {
                if (x == xp->mpNodeRight) {
                    x = xp;
                    root = RBTreeRotateLeft(x, root);
                }
                x->mpNodeParent->mColor = kRBTreeColorBlack;
                xpp->mColor = kRBTreeColorRed;
                root = RBTreeRotateRight(xpp, root);
            }
        } else {
            rbtree_node_base* uncle = xpp->mpNodeLeft;
            if (uncle && uncle->mColor == kRBTreeColorRed) {
                xp->mColor = kRBTreeColorBlack;
                uncle->mColor = kRBTreeColorBlack;
                xpp->mColor = kRBTreeColorRed;
                x = xpp;
            } else {
                if (x == xp->mpNodeLeft) {
                    x = xp;
                    root = RBTreeRotateRight(x, root);
                }
                x->mpNodeParent->mColor = kRBTreeColorBlack;
                xpp->mColor = kRBTreeColorRed;
                root = RBTreeRotateLeft(xpp, root);
            }
        }
    }
    root->mColor = kRBTreeColorBlack;
    anchor->mpNodeParent = root;
}

void RBTreeErase(rbtree_node_base* z, rbtree_node_base* anchor) {
    rbtree_node_base* root = anchor->mpNodeParent;
    rbtree_node_base* y = z;
    rbtree_node_base* x = nullptr;
    rbtree_node_base* xParent = nullptr;

    if (!y->mpNodeLeft) {
        x = y->mpNodeRight;
    } else if (!y->mpNodeRight) {
        x = y->mpNodeLeft;
    } else {
        y = y->mpNodeRight;
        while (y->mpNodeLeft) y = y->mpNodeLeft;
        x = y->mpNodeRight;
    }

    if (y != z) {
        // The successor y takes z's place and colour.
        z->mpNodeLeft->mpNodeParent = y;
        y->mpNodeLeft = z->mpNodeLeft;
        if (y != z->mpNodeRight) {
            xParent = y->mpNodeParent;
            if (x) x->mpNodeParent = y->mpNodeParent;
            y->mpNodeParent->mpNodeLeft = x;
            y->mpNodeRight = z->mpNodeRight;
            z->mpNodeRight->mpNodeParent = y;
        } else {
            xParent = y;
        }
        if (root == z) root = y;
        else if (z->mpNodeParent->mpNodeLeft == z) z->mpNodeParent->mpNodeLeft = y;
        else z->mpNodeParent->mpNodeRight = y;
        y->mpNodeParent = z->mpNodeParent;
        std::swap(y->mColor, z->mColor);
        y = z;
    } else {
        xParent = y->mpNodeParent;
        if (x) x->mpNodeParent = y->mpNodeParent;
        if (root == z) root = x;
        else if (z->mpNodeParent->mpNodeLeft == z) z->mpNodeParent->mpNodeLeft = x;
        else z->mpNodeParent->mpNodeRight = x;

        if (anchor->mpNodeLeft == z) {
            if (!z->mpNodeRight) {
                anchor->mpNodeLeft = z->mpNodeParent;
            } else {
                rbtree_node_base* m = x;
                while (m->mpNodeLeft) m = m->mpNodeLeft;
                anchor->mpNodeLeft = m;
            }
        }
        if (anchor->mpNodeRight == z) {
            if (!z->mpNodeLeft) {
                anchor->mpNodeRight = z->mpNodeParent;
            } else {
                rbtree_node_base* m = x;
                while (m->mpNodeRight) m = m->mpNodeRight;
                anchor->mpNodeRight = m;
            }
        }
    }

    if (y->mColor != kRBTreeColorRed) {
        while (x != root && IsBlack(x)) {
            if (x == xParent->mpNodeLeft) {
                rbtree_node_base* w = xParent->mpNodeRight;
                if (w->mColor == kRBTreeColorRed) {
                    w->mColor = kRBTreeColorBlack;
                    xParent->mColor = kRBTreeColorRed;
                    root = RBTreeRotateLeft(xParent, root);
                    w = xParent->mpNodeRight;
                }
                if (IsBlack(w->mpNodeLeft) && IsBlack(w->mpNodeRight)) {
                    w->mColor = kRBTreeColorRed;
                    x = xParent;
                    xParent = xParent->mpNodeParent;
                } else {
                    if (IsBlack(w->mpNodeRight)) {
                        w->mpNodeLeft->mColor = kRBTreeColorBlack;
                        w->mColor = kRBTreeColorRed;
                        root = RBTreeRotateRight(w, root);
                        w = xParent->mpNodeRight;
                    }
                    w->mColor = xParent->mColor;
                    xParent->mColor = kRBTreeColorBlack;
                    if (w->mpNodeRight) w->mpNodeRight->mColor = kRBTreeColorBlack;
                    root = RBTreeRotateLeft(xParent, root);
                    break;
                }
            } else {
                rbtree_node_base* w = xParent->mpNodeLeft;
                if (w->mColor == kRBTreeColorRed) {
                    w->mColor = kRBTreeColorBlack;
                    xParent->mColor = kRBTreeColorRed;
                    root = RBTreeRotateRight(xParent, root);
                    w = xParent->mpNodeLeft;
                }
                if (IsBlack(w->mpNodeRight) && IsBlack(w->mpNodeLeft)) {
                    w->mColor = kRBTreeColorRed;
                    x = xParent;
                    xParent = xParent->mpNodeParent;
                } else {
                    if (IsBlack(w->mpNodeLeft)) {
                        w->mpNodeRight->mColor = kRBTreeColorBlack;
                        w->mColor = kRBTreeColorRed;
                        root = RBTreeRotateLeft(w, root);
                        w = xParent->mpNodeLeft;
                    }
                    w->mColor = xParent->mColor;
                    xParent->mColor = kRBTreeColorBlack;
                    if (w->mpNodeLeft) w->mpNodeLeft->mColor = kRBTreeColorBlack;
                    root = RBTreeRotateRight(xParent, root);
                    break;
                }
            }
        }
        if (x) x->mColor = kRBTreeColorBlack;
    }
    anchor->mpNodeParent = root;
}

}  // namespace quarnstl
