/*
 * Supplies the small value types the containers are parameterised with: a pair for entries,
 * functors that take the key out of a stored value, and a default ordering by operator<.
 */
#pragma once

#include <utility>

namespace quarnstl {

template <typename T1, typename T2>
struct pair {
    T1 first;
    T2 second;

    pair() : first(), second() {}
    pair(const T1& a, const T2& b) : first(a), second(b) {}
    template <typename A, typename B>
    pair(A&& a, B&& b) : first(std::forward<A>(a)), second(std::forward<B>(b)) {}
    pair(const pair&) = default;
    pair(pair&&) = default;
};

template <typename Pair>
struct use_first {
    // Pair::first may already be const, as map's key is.
    const typename std::remove_const_t<decltype(Pair::first)>& operator()(const Pair& p) const { return p.first; }
};

template <typename T>
struct use_self {
    const T& operator()(const T& v) const { return v; }
};

template <typename T>
struct less {
    bool operator()(const T& a, const T& b) const { return a < b; }
};

}  // namespace quarnstl
