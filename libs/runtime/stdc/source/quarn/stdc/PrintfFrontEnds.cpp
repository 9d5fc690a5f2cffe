/*
 * Supplies the callable printf family for each unit type by pairing FormatToWriter with a sink: a
 * FILE stream, a bounded buffer or fputs on stdout. The variadic functions open a va_list, pass it
 * on and close it again. A sink returns -1 to stop the formatting; a full buffer returns a smaller
 * count instead, so the formatter runs on and can count the whole text. Sinks also receive calls
 * with a count of zero, for which they do nothing.
 */
#include <quarn/stdc/Printf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Quarn::StdC {
namespace {

// Bytes of the whole UTF-8 characters at the front of s[0, n) that fit in room; a four-byte lead
// (0xF0 and above) ends the prefix.
size_t Utf8Prefix(const char* s, size_t n, size_t room) {
    // Walks from lead byte to lead byte, so the cut falls between characters: with room 2, an a
    // followed by a two-byte character keeps just the a, as 1 + 2 is over the room.
    size_t used = 0;
    while (used < n) {
        auto b = static_cast<unsigned char>(s[used]);
        // Bytes below 0xC2, stray continuation bytes among them, count as one unit each, so
        // malformed text still moves forward.
        size_t k = b < 0xC2 ? 1 : b < 0xE0 ? 2 : b <= 0xEF ? 3 : 0;
        if (!k || used + k > room) break;
        used += k;
    }
    // A lead byte near the end may claim more bytes than are there, so the sum is cut back to n.
    return std::min(used, n);
}

// Stores what fits and returns how much that was. used never passes capacity, because n is limited
// to what is left. The capacity excludes the terminator: the front ends that take a size pass size
// - 1.
template <typename T>
ptrdiff_t Buffer(const T* units, size_t count, void* context, PrintfWriterState) {
    auto* c = static_cast<BufferSinkContext<T>*>(context);
    // Once a piece has been cut, later ones are dropped even if they would fit, or the buffer
    // would hold text with a gap in it. Returning 0 rather than -1 keeps the formatter counting.
    if (count == 0 || c->overflowed) return 0;
    size_t left = c->capacity - c->used;
    size_t n = count;
    // With 3 units left, hello is stored as hel. For char the cut may fall earlier, at the end of
    // a whole character.
    if (count > left) {
        c->overflowed = true;
        if constexpr (std::is_same_v<T, char>) n = units ? Utf8Prefix(units, count, left) : 0;
        else n = left;
    }
    // With a null buffer nothing is copied, but used still advances by what would have fitted.
    if (n && c->buffer && units) std::memcpy(c->buffer + c->used, units, n * sizeof(T));
    c->used += n;
    return static_cast<ptrdiff_t>(n);
}

// Writes the units as raw memory, so wide text reaches the file in its in-memory form and not as
// multibyte text. A short write becomes -1, which makes the whole print call return -1.
template <typename T>
ptrdiff_t Stream(const T* units, size_t count, void* file, PrintfWriterState) {
    // The formatter's begin and end calls arrive here with null units and a count of 0.
    if (count == 0) return 0;
    return std::fwrite(units, sizeof(T), count, static_cast<FILE*>(file)) == count ? static_cast<ptrdiff_t>(count) : -1;
}

template <typename T>
int ToBuffer(T* buffer, size_t capacity, bool terminate, const T* format, va_list args) {
    // FormatToWriter is overloaded, so it is wrapped in a lambda whose parameter types pick the
    // one for T.
    return detail::PrintToBuffer(
            [](PrintfWriter<T> w, void* c, const T* f, va_list a) { return FormatToWriter(w, c, f, a); }, buffer,
            capacity, terminate, format, args);
}

constexpr size_t kUnlimited = detail::kPrintfUnlimited;
constexpr size_t kSprintfLimit = detail::kSprintfLimit;

}  // namespace

// Defines the whole set for one unit type; the type of format selects the matching FormatToWriter
// and StreamSink. Sizes given to Vsnprintf and Snprintf include the terminator: 10 leaves 9 units
// for text, and 0 leaves no room even for the terminator, so none is asked for. Vsprintf and
// Sprintf take no size, so the caller must supply a buffer that holds the text and its terminator.
// VprintfCount passes no buffer and a capacity of 0.
#define QUARN_STDC_FRONT_END_DEFS(T, SPRINTF_LIMIT)                                                                    \
    ptrdiff_t StreamSink(const T* units, size_t count, void* file, PrintfWriterState state) {                          \
        return Stream(units, count, file, state);                                                                      \
    }                                                                                                                  \
    ptrdiff_t BufferSink(const T* units, size_t count, void* context, PrintfWriterState state) {                       \
        return Buffer(units, count, context, state);                                                                   \
    }                                                                                                                  \
    int VwriterPrintf(PrintfWriter<T> writer, void* context, const T* format, va_list arguments) {                     \
        return FormatToWriter(writer, context, format, arguments);                                                     \
    }                                                                                                                  \
    int WriterPrintf(PrintfWriter<T> writer, void* context, const T* format, ...) {                                    \
        va_list a;                                                                                                     \
        va_start(a, format);                                                                                           \
        int r = FormatToWriter(writer, context, format, a);                                                            \
        va_end(a);                                                                                                     \
        return r;                                                                                                      \
    }                                                                                                                  \
    int Vfprintf(FILE* file, const T* format, va_list arguments) {                                                     \
        return FormatToWriter(&StreamSink, file, format, arguments);                                                   \
    }                                                                                                                  \
    int Fprintf(FILE* file, const T* format, ...) {                                                                    \
        va_list a;                                                                                                     \
        va_start(a, format);                                                                                           \
        int r = FormatToWriter(&StreamSink, file, format, a);                                                          \
        va_end(a);                                                                                                     \
        return r;                                                                                                      \
    }                                                                                                                  \
    int Vprintf(const T* format, va_list arguments) { return FormatToWriter(&StreamSink, stdout, format, arguments); } \
    int Printf(const T* format, ...) {                                                                                 \
        va_list a;                                                                                                     \
        va_start(a, format);                                                                                           \
        int r = FormatToWriter(&StreamSink, stdout, format, a);                                                        \
        va_end(a);                                                                                                     \
        return r;                                                                                                      \
    }                                                                                                                  \
    int Vsprintf(T* buffer, const T* format, va_list arguments) {                                                      \
        return ToBuffer(buffer, kUnlimited, true, format, arguments);                                                  \
    }                                                                                                                  \
    int Sprintf(T* buffer, const T* format, ...) {                                                                     \
        va_list a;                                                                                                     \
        va_start(a, format);                                                                                           \
        int r = ToBuffer(buffer, SPRINTF_LIMIT, true, format, a);                                                      \
        va_end(a);                                                                                                     \
        return r;                                                                                                      \
    }                                                                                                                  \
    int Vsnprintf(T* buffer, size_t size, const T* format, va_list arguments) {                                        \
        return ToBuffer(buffer, size ? size - 1 : 0, size != 0, format, arguments);                                    \
    }                                                                                                                  \
    int Snprintf(T* buffer, size_t size, const T* format, ...) {                                                       \
        va_list a;                                                                                                     \
        va_start(a, format);                                                                                           \
        int r = ToBuffer(buffer, size ? size - 1 : 0, size != 0, format, a);                                           \
        va_end(a);                                                                                                     \
        return r;                                                                                                      \
    }                                                                                                                  \
    int VprintfCount(const T* format, va_list arguments) {                                                             \
        return ToBuffer(static_cast<T*>(nullptr), 0, false, format, arguments);                                        \
    }

// The second argument is the capacity that Sprintf passes on. The wchar_t set gets kUnlimited
// there, the value Vsprintf uses for all four types.
QUARN_STDC_FRONT_END_DEFS(char, kSprintfLimit)
QUARN_STDC_FRONT_END_DEFS(char16_t, kSprintfLimit)
QUARN_STDC_FRONT_END_DEFS(char32_t, kSprintfLimit)
QUARN_STDC_FRONT_END_DEFS(wchar_t, kUnlimited)

#undef QUARN_STDC_FRONT_END_DEFS

ptrdiff_t PutsSink(const char* units, size_t count, void*, PrintfWriterState) {
    // Always through a terminated local slice: the unit after a piece need not be readable.
    char slice[512];
    // A piece of 1200 bytes goes out as 511, 511 and 178. With a count of 0 the loop does not run,
    // so null units are not touched.
    for (size_t done = 0; done < count;) {
        // One byte of the slice is kept for the terminator, which fputs needs to find the end.
        size_t n = std::min<size_t>(count - done, sizeof slice - 1);
        std::memcpy(slice, units + done, n);
        slice[n] = 0;
        std::fputs(slice, stdout);
        done += n;
    }
    // The result is the full count whatever fputs reports, so formatting through this sink does
    // not end with -1.
    return static_cast<ptrdiff_t>(count);
}

// The sink ignores its context, so null is passed. fputs adds no newline, so the output is just
// the formatted text.
int VprintfPuts(const char* format, va_list arguments) { return FormatToWriter(&PutsSink, nullptr, format, arguments); }

// The list started here must be ended here too. The formatter works on its own copy, so a stays
// valid until va_end.
int PrintfPuts(const char* format, ...) {
    va_list a;
    va_start(a, format);
    int r = FormatToWriter(&PutsSink, nullptr, format, a);
    va_end(a);
    return r;
}

}  // namespace Quarn::StdC
