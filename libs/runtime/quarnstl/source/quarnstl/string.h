// A NUL-terminated string with inline room for InlineCount characters, growing onto the heap of
// the allocator it stores.
#pragma once

#include <quarnstl/allocator.h>

#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quarnstl {

// mpBegin points either at mInline or at a heap buffer, and is_inline() tells which.
// mpBegin[mnSize] is kept at 0, and buffers hold one more character than mnCapacity for it. The
// default InlineCount fills 24 bytes: 23 char or 11 char16_t plus the terminator.
template <typename T, typename Allocator = allocator, size_t InlineCount = (24 / sizeof(T)) - 1>
class basic_string {
public:
    using value_type = T;
    using size_type = size_t;
    using iterator = T*;
    using const_iterator = const T*;
    static constexpr size_t npos = (size_t)-1;

    explicit basic_string(const Allocator& a = Allocator()) : mAllocator(a) { init(); }
    basic_string(const T* first, const T* last, const Allocator& a = Allocator()) : mAllocator(a) {
        init();
        append(first, last);
    }
    basic_string(const T* s, const Allocator& a = Allocator()) : mAllocator(a) {
        init();
        append(s, s + length_of(s));
    }
    basic_string(const basic_string& o) : mAllocator(o.mAllocator) {
        init();
        append(o.begin(), o.end());
    }
    // Takes over the other string's heap buffer or copies its inline characters; the source is
    // left empty and inline.
    basic_string(basic_string&& o) noexcept : mAllocator(o.mAllocator) {
        init();
        swap_in(o);
    }
    basic_string& operator=(const basic_string& o) {
        // Only the characters are copied; the target keeps its own allocator, unlike the copy
        // constructor.
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    basic_string& operator=(basic_string&& o) noexcept {
        if (this != &o) {
            release();
            init();
            swap_in(o);
        }
        return *this;
    }
    basic_string& operator=(const T* s) { return assign(s, s + length_of(s)); }
    ~basic_string() { release(); }

    size_t size() const { return mnSize; }
    size_t length() const { return mnSize; }
    size_t capacity() const { return mnCapacity; }
    bool empty() const { return mnSize == 0; }
    bool is_inline() const { return mpBegin == mInline; }
    const T* c_str() const { return mpBegin; }
    const T* data() const { return mpBegin; }
    T* data() { return mpBegin; }
    T* begin() { return mpBegin; }
    T* end() { return mpBegin + mnSize; }
    const T* begin() const { return mpBegin; }
    const T* end() const { return mpBegin + mnSize; }
    T& operator[](size_t i) { return mpBegin[i]; }
    const T& operator[](size_t i) const { return mpBegin[i]; }
    T& back() { return mpBegin[mnSize - 1]; }
    Allocator& get_allocator() { return mAllocator; }

    // Assignment empties the string first.
    basic_string& assign(const T* first, const T* last) {
        // A range inside this string is copied out first, as clear() overwrites the first
        // character.
        if (overlaps(first)) {
            basic_string tmp(first, last, mAllocator);
            return assign(tmp.begin(), tmp.end());
        }
        clear();
        return append(first, last);
    }
    basic_string& assign(const T* s) { return assign(s, s + length_of(s)); }

    basic_string& append(const T* first, const T* last) { return insert(mnSize, first, last); }
    basic_string& append(const T* s) { return append(s, s + length_of(s)); }
    basic_string& append(size_t n, T c) { return insert(mnSize, n, c); }
    void push_back(T c) { append(1, c); }
    basic_string& operator+=(const T* s) { return append(s); }
    basic_string& operator+=(T c) { return append(1, c); }
    basic_string& operator+=(const basic_string& s) { return append(s.begin(), s.end()); }

    basic_string& insert(size_t pos, const T* first, const T* last) {
        // Opening the gap may shift or free the buffer the range points into, so such a range is
        // copied first.
        if (overlaps(first)) {
            basic_string tmp(first, last, mAllocator);
            return insert(pos, tmp.begin(), tmp.end());
        }
        size_t n = static_cast<size_t>(last - first);
        pos = open_gap(pos, n);
        std::memcpy(mpBegin + pos, first, n * sizeof(T));
        return *this;
    }

    basic_string& insert(size_t pos, size_t n, T c) {
        pos = open_gap(pos, n);
        for (size_t i = 0; i < n; ++i) mpBegin[pos + i] = c;
        return *this;
    }

    basic_string& erase(size_t pos, size_t n = npos) {
        if (pos > mnSize) return *this;
        // Testing against the characters left avoids pos + n, which would wrap for npos.
        if (n > mnSize - pos) n = mnSize - pos;
        // The extra 1 carries the terminator: erasing 2 at 1 from "abcdef" moves 4 characters,
        // "def" and the 0.
        std::memmove(mpBegin + pos, mpBegin + pos + n, (mnSize - pos - n + 1) * sizeof(T));
        mnSize -= n;
        return *this;
    }

    // New characters are 0.
    void resize(size_t n) {
        if (n > mnSize) {
            insert(mnSize, n - mnSize, T(0));
        } else {
            // Shrinking keeps the buffer and capacity.
            mnSize = n;
            mpBegin[n] = 0;
        }
    }

    void reserve(size_t n) {
        if (n > mnCapacity) grow(n);
    }

    void clear() {
        mnSize = 0;
        mpBegin[0] = 0;
    }

    // Compares code units as unsigned, so char 0xC3 sorts after 'a' even where char is signed. On
    // a common prefix the shorter string is less; zeros inside count like other characters.
    int compare(const basic_string& o) const {
        size_t n = mnSize < o.mnSize ? mnSize : o.mnSize;
        for (size_t i = 0; i < n; ++i) {
            auto a = static_cast<std::make_unsigned_t<T>>(mpBegin[i]);
            auto b = static_cast<std::make_unsigned_t<T>>(o.mpBegin[i]);
            if (a != b) return a < b ? -1 : 1;
        }
        return mnSize < o.mnSize ? -1 : (mnSize > o.mnSize ? 1 : 0);
    }

    friend bool operator==(const basic_string& a, const basic_string& b) { return a.compare(b) == 0; }
    friend bool operator<(const basic_string& a, const basic_string& b) { return a.compare(b) < 0; }

    static size_t length_of(const T* s) { return Quarn::StdC::Strlen(s); }

private:
    void init() {
        // Does not free: a heap buffer must be released or handed over before this runs.
        mpBegin = mInline;
        mnSize = 0;
        mnCapacity = InlineCount;
        mInline[0] = 0;
    }

    bool overlaps(const T* p) const { return p >= mpBegin && p <= mpBegin + mnCapacity; }

    // Opens n characters at pos (past the end: at the end); returns the gap's position.
    size_t open_gap(size_t pos, size_t n) {
        if (pos > mnSize) pos = mnSize;
        // Growth comes after pos is clamped and before anything moves; pos is an index, so it
        // stays valid across the new buffer.
        if (mnSize + n > mnCapacity) grow(mnSize + n);
        // The tail moves with its terminator. Inserting 2 at 1 in "abc" moves 3 characters from 1
        // to 3.
        std::memmove(mpBegin + pos + n, mpBegin + pos, (mnSize - pos + 1) * sizeof(T));
        mnSize += n;
        return pos;
    }

    void grow(size_t n) {
        // Doubling keeps repeated appends cheap; a larger request wins. Leaving 31 inline
        // characters for 35 gives 62, while a 3-character inline string that needs 4 goes to 10.
        size_t cap = mnCapacity * 2;
        if (is_inline() && cap < 10) cap = 10;
        if (cap < n) cap = n;
        T* fresh = static_cast<T*>(mAllocator.allocate((cap + 1) * sizeof(T), alignof(T), 0, 0));
        std::memcpy(fresh, mpBegin, (mnSize + 1) * sizeof(T));
        // The old buffer is freed only after its characters and terminator are copied, and with
        // the old mnCapacity, so both members change afterwards.
        release();
        mpBegin = fresh;
        mnCapacity = cap;
    }

    void release() {
        if (!is_inline()) mAllocator.deallocate(mpBegin, (mnCapacity + 1) * sizeof(T));
    }

    void swap_in(basic_string& o) {
        // *this must be fresh from init(). Inline characters have to be copied, as o.mpBegin would
        // point into o itself; a heap buffer just changes owner, and o.init() then makes o forget
        // it without freeing.
        if (o.is_inline()) {
            std::memcpy(mInline, o.mInline, (o.mnSize + 1) * sizeof(T));
            mnSize = o.mnSize;
        } else {
            mpBegin = o.mpBegin;
            mnSize = o.mnSize;
            mnCapacity = o.mnCapacity;
        }
        o.init();
    }

    T* mpBegin;
    size_t mnSize;
    size_t mnCapacity;  // characters, terminator excluded
    T mInline[InlineCount + 1];
    Allocator mAllocator;
};

template <typename T, size_t InlineCount, typename Allocator = allocator>
using fixed_string = basic_string<T, Allocator, InlineCount>;

using string = basic_string<char>;
using wstring = basic_string<wchar_t>;
using string16 = basic_string<char16_t>;
using string32 = basic_string<char32_t>;

// Replaces out with text converted from another encoding (sourceLength (size_t)-1: up to the
// terminator). Returns the converted length, or -1 with out emptied when the text does not convert.
template <typename D, typename A, size_t N, typename S>
int assign_converted(basic_string<D, A, N>& out, const S* source, size_t sourceLength = (size_t)-1) {
    out.clear();
    // A null destination of size 0 just measures. The text is then written into a string resized
    // to fit, with needed + 1 making room for the terminator. source must not point into out,
    // which has already been cleared.
    int needed = Quarn::StdC::Strlcpy(static_cast<D*>(nullptr), source, 0, sourceLength);
    if (needed < 0) return -1;
    out.resize(static_cast<size_t>(needed));
    Quarn::StdC::Strlcpy(out.data(), source, static_cast<size_t>(needed) + 1, sourceLength);
    return needed;
}

// Appends '/' unless the string already ends in one; an empty string becomes "/".
template <typename T, typename A, size_t N>
basic_string<T, A, N>& ensure_trailing_separator(basic_string<T, A, N>& s) {
    // back() needs at least one character, so emptiness is tested first.
    if (s.empty() || s.back() != T('/')) s.push_back(T('/'));
    return s;
}

}  // namespace quarnstl
