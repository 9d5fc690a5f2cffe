// The entry points of the formatted-input engine and their readers.
#include <quarn/stdc/Scanf.h>

#include <cwchar>
#include <type_traits>

namespace Quarn::StdC {

// Reads a zero-terminated string for the engine one unit at a time, keeping all its state in the
// caller's StringSourceContext. Position moves only on a successful read, and endReached records
// that the last read met the terminator.
template <typename T>
int StringSource(int action, int, void* context) {
    auto* source = static_cast<StringSourceContext<T>*>(context);
    switch (action) {
    case kReaderRead: {
        // The unsigned step keeps a narrow unit from turning negative. Where plain char is signed,
        // the byte 0xFF would otherwise come back as -1 and look like the end of the text.
        auto unit = static_cast<std::make_unsigned_t<T>>(*source->position);
        if (!unit) {
            source->endReached = 1;  // the position stays on the terminator
            return -1;
        }
        ++source->position;
        return static_cast<int>(unit);
    }
    // Undoing a read of the terminator clears only the flag, since that read never advanced the
    // position. With "7", reading '7' moves position to 1, the next read sets the flag, and the
    // unread leaves position at 1. Stepping back there would deliver '7' a second time.
    case kReaderUnread:
        // The engine pushes back only the unit it read last, so the value is not needed.
        if (source->endReached) source->endReached = 0;
        else --source->position;
        return 0;
    // Like feof, this turns true only after a read has met the terminator, not when the last real
    // unit has been handed out.
    case kReaderAtEnd: return source->endReached;
    default: return 0;
    }
}

// The template body lives in this source file, so other translation units can link only against
// the widths instantiated here.
template int StringSource<char>(int, int, void*);
template int StringSource<char16_t>(int, int, void*);
template int StringSource<char32_t>(int, int, void*);
template int StringSource<wchar_t>(int, int, void*);

// Serves the same actions as StringSource, but the state stays in the FILE itself. A unit pushed
// back here is therefore the first one the next reader of the stream sees.
int StreamSource(int action, int value, void* file) {
    auto* stream = static_cast<FILE*>(file);
    // fwide cannot change an orientation that is already set, so kReaderBegin gives 1 for a byte
    // stream and 0 for one that was already wide.
    switch (action) {
    // Every width reads the stream with fgetc, and glibc's fgetc gives only EOF on a stream made
    // wide-oriented, so the stream is made byte-oriented whatever the engine's unit size.
    case kReaderBegin: return std::fwide(stream, -1) < 0;
    // fgetc gives 0 to 255 or EOF, which is -1 in glibc and so matches the end value of
    // StringSource. Each byte is one unit, with no multibyte decoding even when the format is
    // wide.
    case kReaderRead: return std::fgetc(stream);
    // Unlike the string reader, this one needs the value. The C standard guarantees a single
    // pushed-back byte, so a caller must read again before it unreads again.
    case kReaderUnread: std::ungetc(value, stream); return 0;  // ungetc(EOF) leaves the stream alone
    case kReaderAtEnd: return std::feof(stream);
    case kReaderError: return std::ferror(stream);
    default: return 0;
    }
}

// Defines the overloads for one unit type T. A variadic function cannot pass its "..." on, so each
// one opens its own va_list and keeps the result in r until va_end has run. The va_list forms
// leave va_end to their caller. The string forms put the source context on the stack, so it lasts
// exactly as long as the scan. Format and string text share the width T, while streams deliver
// bytes for every T.
#define QUARN_STDC_SCANF_FRONT_END_DEFS(T)                                                        \
    int VreaderScanf(ScanfReader reader, void* context, const T* format, va_list arguments) {     \
        return ScanFromReader(reader, &ScanfReadString<T>, context, format, arguments);           \
    }                                                                                             \
    int ReaderScanf(ScanfReader reader, void* context, const T* format, ...) {                    \
        va_list a;                                                                                \
        va_start(a, format);                                                                      \
        int r = ScanFromReader(reader, &ScanfReadString<T>, context, format, a);                  \
        va_end(a);                                                                                \
        return r;                                                                                 \
    }                                                                                             \
    int Vfscanf(FILE* file, const T* format, va_list arguments) {                                 \
        return ScanFromReader(&StreamSource, &ScanfReadString<T>, file, format, arguments);       \
    }                                                                                             \
    int Fscanf(FILE* file, const T* format, ...) {                                                \
        va_list a;                                                                                \
        va_start(a, format);                                                                      \
        int r = ScanFromReader(&StreamSource, &ScanfReadString<T>, file, format, a);              \
        va_end(a);                                                                                \
        return r;                                                                                 \
    }                                                                                             \
    int Vscanf(const T* format, va_list arguments) {                                              \
        return ScanFromReader(&StreamSource, &ScanfReadString<T>, stdin, format, arguments);      \
    }                                                                                             \
    int Scanf(const T* format, ...) {                                                             \
        va_list a;                                                                                \
        va_start(a, format);                                                                      \
        int r = ScanFromReader(&StreamSource, &ScanfReadString<T>, stdin, format, a);             \
        va_end(a);                                                                                \
        return r;                                                                                 \
    }                                                                                             \
    int Vsscanf(const T* text, const T* format, va_list arguments) {                              \
        StringSourceContext<T> source{text, 0};                                                   \
        return ScanFromReader(&StringSource<T>, &ScanfReadString<T>, &source, format, arguments); \
    }                                                                                             \
    int Sscanf(const T* text, const T* format, ...) {                                             \
        StringSourceContext<T> source{text, 0};                                                   \
        va_list a;                                                                                \
        va_start(a, format);                                                                      \
        int r = ScanFromReader(&StringSource<T>, &ScanfReadString<T>, &source, format, a);        \
        va_end(a);                                                                                \
        return r;                                                                                 \
    }

// The format pointer's type picks the overload. The string forms use StringSource<T>, so a new
// width needs an instance of that reader too.
QUARN_STDC_SCANF_FRONT_END_DEFS(char)
QUARN_STDC_SCANF_FRONT_END_DEFS(char16_t)
QUARN_STDC_SCANF_FRONT_END_DEFS(char32_t)
QUARN_STDC_SCANF_FRONT_END_DEFS(wchar_t)

#undef QUARN_STDC_SCANF_FRONT_END_DEFS

}  // namespace Quarn::StdC
