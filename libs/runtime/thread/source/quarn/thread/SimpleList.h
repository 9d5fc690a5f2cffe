// A small doubly linked list whose nodes and two sentinels come from the
// thread library's allocator.
#pragma once

#include <quarn/thread/ThreadBase.h>

#include <cstddef>
#include <new>
#include <utility>

namespace Quarn::Thread {

namespace details {
template <typename T>
struct ListDefaultAllocatorImpl {
    static void* Allocate(size_t size) { return detail::Allocate(size, nullptr); }
    static void Free(void* memory) { detail::Free(memory); }
};
}  // namespace details

template <typename T, typename Allocator = details::ListDefaultAllocatorImpl<T>>
class simple_list {
    struct Node {
        T mValue;
        Node* mpPrev = nullptr;
        Node* mpNext = nullptr;
        Node() = default;
        explicit Node(const T& value) : mValue(value) {}
    };

public:
    class iterator {
    public:
        explicit iterator(Node* node = nullptr) : mpNode(node) {}
        T& operator*() const { return mpNode->mValue; }
        T* operator->() const { return &mpNode->mValue; }
        iterator& operator++() {
            mpNode = mpNode->mpNext;
            return *this;
        }
        bool operator==(const iterator& other) const { return mpNode == other.mpNode; }
        bool operator!=(const iterator& other) const { return mpNode != other.mpNode; }

    private:
        friend class simple_list;
        Node* mpNode;
    };

    simple_list() {
        mpHead = NewNode();
        mpTail = NewNode();
        mpHead->mpNext = mpTail;
        mpTail->mpPrev = mpHead;
    }
    ~simple_list() {
        clear();
        DeleteNode(mpHead);
        DeleteNode(mpTail);
    }
    simple_list(const simple_list&) = delete;
    simple_list& operator=(const simple_list&) = delete;

    iterator begin() { return iterator(mpHead->mpNext); }
    iterator end() { return iterator(mpTail); }
    bool empty() const { return mnSize == 0; }
    size_t size() const { return mnSize; }
    T& front() { return mpHead->mpNext->mValue; }

    // False when no memory was available for the node.
    bool push_back(const T& value) {
        Node* node = NewNode(value);
        if (!node) return false;
        node->mpPrev = mpTail->mpPrev;
        node->mpNext = mpTail;
        mpTail->mpPrev->mpNext = node;
        mpTail->mpPrev = node;
        ++mnSize;
        return true;
    }
    void pop_front() {
        if (!empty()) erase(begin());
    }
    // Returns the iterator after the erased element.
    iterator erase(iterator position) {
        Node* node = position.mpNode;
        Node* next = node->mpNext;
        node->mpPrev->mpNext = next;
        next->mpPrev = node->mpPrev;
        DeleteNode(node);
        --mnSize;
        return iterator(next);
    }
    iterator find(const T& value) {
        for (iterator it = begin(); it != end(); ++it)
            if (*it == value) return it;
        return end();
    }
    void clear() {
        while (!empty()) erase(begin());
    }

private:
    template <typename... Args>
    static Node* NewNode(Args&&... args) {
        void* memory = Allocator::Allocate(sizeof(Node));
        return memory ? new (memory) Node(std::forward<Args>(args)...) : nullptr;
    }
    static void DeleteNode(Node* node) {
        node->~Node();
        Allocator::Free(node);
    }

    Node* mpHead;
    Node* mpTail;
    size_t mnSize = 0;
};

}  // namespace Quarn::Thread
