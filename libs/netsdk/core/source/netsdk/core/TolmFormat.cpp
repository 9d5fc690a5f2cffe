#include <netsdk/core/TolmFormat.h>

#include <netsdk/core/SocketAddrText.h>
#include <netsdk/core/TolmInternal.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

// Output sink: writes below size - 1 and counts everything, so a width of
// two billion costs no more than the buffer it fills.
struct Sink {
    char* buffer;
    std::int32_t size;
    std::int64_t length = 0;

    // How many of count units still land in the buffer.
    std::int64_t room(std::int64_t count) const {
        const std::int64_t left = static_cast<std::int64_t>(size) - 1 - length;
        return left <= 0 ? 0 : (count < left ? count : left);
    }
    void put(char c) {
        if (room(1)) buffer[length] = c;
        ++length;
    }
    void put(const char* text, std::int64_t count) {
        if (count <= 0) return;
        if (const std::int64_t n = room(count)) std::memcpy(buffer + length, text, static_cast<size_t>(n));
        length += count;
    }
    void fill(char c, std::int64_t count) {
        if (count <= 0) return;
        if (const std::int64_t n = room(count)) std::memset(buffer + length, c, static_cast<size_t>(n));
        length += count;
    }
};

struct Spec {
    bool left = false;
    bool plus = false;
    bool zero = false;
    // Above INT_MAX only as kBeyondInt: the result is then over-long.
    std::int64_t width = 0;       // below 1: no fill
    std::int64_t precision = -1;  // -1: not given
    bool wide64 = false;
    bool longMod = false;  // 'l': marks a wide string for s
};

// Emits prefix (sign, '$') and body with the fill rules of the formatter.
void emit(Sink& out, const Spec& spec, const char* prefix, std::int64_t prefixLength, const char* body,
          std::int64_t bodyLength) {
    std::int64_t pad = static_cast<std::int64_t>(spec.width) - prefixLength - bodyLength;
    if (pad < 0) pad = 0;
    if (spec.left) {
        out.put(prefix, prefixLength);
        out.put(body, bodyLength);
        out.fill(spec.zero ? '0' : ' ', pad);
    } else if (spec.zero) {
        out.put(prefix, prefixLength);
        out.fill('0', pad);
        out.put(body, bodyLength);
    } else {
        out.fill(' ', pad);
        out.put(prefix, prefixLength);
        out.put(body, bodyLength);
    }
}

void emitText(Sink& out, const Spec& spec, const char* text) {
    emit(out, spec, "", 0, text, static_cast<std::int64_t>(std::strlen(text)));
}

// Digits of value in the given base into the end of buf; returns the start.
char* toDigits(std::uint64_t value, unsigned base, bool upper, char* end) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = digits[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

void emitSigned(Sink& out, const Spec& spec, std::int64_t value) {
    char buf[24];
    char* end = buf + sizeof buf;
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char* start = toDigits(magnitude, 10, false, end);
    const char* sign = value < 0 ? "-" : (spec.plus ? "+" : "");
    emit(out, spec, sign, sign[0] ? 1 : 0, start, end - start);
}

void emitUnsigned(Sink& out, const Spec& spec, std::uint64_t value, unsigned base, bool upper) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* start = toDigits(value, base, upper, end);
    emit(out, spec, "", 0, start, end - start);
}

// Fixed-point output taken straight from the bits of the double: the integer
// part exactly, the fraction digit by digit from an exact binary fraction.
void emitFloat(Sink& out, const Spec& spec, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent;  // value = mantissa * 2^exponent
    if (biased == 0x7ff) {
        emitText(out, spec, "(BIG)");
        return;
    }
    if (biased == 0) {
        exponent = -1074;
    } else {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    if (mantissa != 0 && exponent >= 12) {  // 2^52 * 2^12 = 2^64
        emitText(out, spec, "(BIG)");
        return;
    }

    std::uint64_t integer = 0;
    // Fraction as a binary fraction in 32-bit words, most significant first,
    // the binary point above words[0]. At most 1074 fraction bits.
    constexpr int kWords = 35;
    std::uint32_t words[kWords] = {};
    int used = 0;
    if (exponent >= 0) {
        integer = mantissa << exponent;
    } else {
        const int fractionBits = -exponent;
        std::uint64_t fraction;
        if (fractionBits >= 64) {
            integer = 0;
            fraction = mantissa;
        } else {
            integer = mantissa >> fractionBits;
            fraction = mantissa & ((std::uint64_t{1} << fractionBits) - 1);
        }
        // Place the fraction's lowest bit at position fractionBits below the
        // point: bit b of fraction (value 2^(b - fractionBits)).
        used = (fractionBits + 31) / 32;
        const int shift = used * 32 - fractionBits;  // left shift into the word grid
        for (int b = 0; b < 64; ++b) {
            if (((fraction >> b) & 1) == 0) continue;
            const int pos = b + shift;  // bit position counted from the bottom of the grid
            const int word = used - 1 - pos / 32;
            words[word] |= std::uint32_t{1} << (pos % 32);
        }
    }

    auto fractionZero = [&]() {
        for (int i = 0; i < used; ++i)
            if (words[i] != 0) return false;
        return true;
    };
    auto nextDigit = [&]() -> int {
        std::uint64_t carry = 0;
        for (int i = used - 1; i >= 0; --i) {
            const std::uint64_t product = static_cast<std::uint64_t>(words[i]) * 10 + carry;
            words[i] = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        return static_cast<int>(carry);
    };

    const std::int64_t places = spec.precision < 0 ? 6 : spec.precision;
    // Every significant fraction digit fits (a double has at most 1074);
    // later places are zeros.
    constexpr int kMaxDigits = 1080;
    char fractionDigits[kMaxDigits];
    const int stored = static_cast<int>(places < kMaxDigits ? places : kMaxDigits);
    bool exact = false;
    for (int i = 0; i < stored; ++i) {
        if (!exact && fractionZero()) exact = true;
        fractionDigits[i] = exact ? '0' : static_cast<char>('0' + nextDigit());
    }
    if (!exact && !fractionZero() && nextDigit() >= 5) {
        int i = stored - 1;
        for (; i >= 0; --i) {
            if (fractionDigits[i] == '9') {
                fractionDigits[i] = '0';
            } else {
                ++fractionDigits[i];
                break;
            }
        }
        if (i < 0) ++integer;  // below 2^64 - 2048, so this cannot wrap
    }

    char intBuf[24];
    char* intEnd = intBuf + sizeof intBuf;
    char* intStart = toDigits(integer, 10, false, intEnd);
    const std::int64_t intLength = intEnd - intStart;
    const std::int64_t bodyLength = intLength + (places > 0 ? 1 + static_cast<std::int64_t>(places) : 0);
    const char* sign = negative ? "-" : (spec.plus ? "+" : "");
    const std::int64_t signLength = sign[0] ? 1 : 0;

    std::int64_t pad = static_cast<std::int64_t>(spec.width) - signLength - bodyLength;
    if (pad < 0) pad = 0;
    auto body = [&]() {
        out.put(intStart, intLength);
        if (places > 0) {
            out.put('.');
            out.put(fractionDigits, stored);
            out.fill('0', static_cast<std::int64_t>(places) - stored);
        }
    };
    if (spec.left) {
        out.put(sign, signLength);
        body();
        out.fill(spec.zero ? '0' : ' ', pad);
    } else if (spec.zero) {
        out.put(sign, signLength);
        out.fill('0', pad);
        body();
    } else {
        out.fill(' ', pad);
        out.put(sign, signLength);
        body();
    }
}

void emitPointer(Sink& out, const Spec& spec, const void* pointer) {
    if (pointer == nullptr) {
        emitText(out, spec, "(null)");
        return;
    }
    Spec fixed = spec;
    fixed.width = 17;
    fixed.zero = true;
    char buf[24];
    char* end = buf + sizeof buf;
    char* start = toDigits(reinterpret_cast<std::uintptr_t>(pointer), 16, false, end);
    emit(out, fixed, "$", 1, start, end - start);
}

void emitFourCc(Sink& out, const Spec& spec, std::uint32_t code) {
    char text[4];
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(code >> (24 - 8 * i));
        text[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '*';
    }
    emit(out, spec, "", 0, text, 4);
}

void emitSocketAddress(Sink& out, const Spec& spec, const struct sockaddr* address) {
    if (address == nullptr) {
        emitText(out, spec, "(null)");
        return;
    }
    char text[64];
    const char* addressText = SocketAddrText(address, text, sizeof text);
    const sa_family_t family = tolm::detail::familyOf(address);
    std::uint16_t port = 0;
    if (family == AF_INET) {
        std::memcpy(&port, reinterpret_cast<const char*>(address) + offsetof(struct sockaddr_in, sin_port),
                    sizeof port);
    } else if (family == AF_INET6) {
        std::memcpy(&port, reinterpret_cast<const char*>(address) + offsetof(struct sockaddr_in6, sin6_port),
                    sizeof port);
    }
    port = SocketNtohs(port);
    char result[96];
    if (port != 0) TolmSnprintf(result, sizeof result, "[%s]:%d", addressText, static_cast<int>(port));
    else TolmSnprintf(result, sizeof result, "[%s]", addressText);
    emitText(out, spec, result);
}

template <typename Unit>
void emitWideString(Sink& out, const Spec& spec, const Unit* text) {
    if (text == nullptr) {
        emitText(out, spec, "(null)");
        return;
    }
    std::int64_t length = 0;
    while (text[length] != 0) ++length;
    std::int64_t pad = static_cast<std::int64_t>(spec.width) - length;
    if (pad < 0) pad = 0;
    if (!spec.left) out.fill(spec.zero ? '0' : ' ', pad);
    for (std::int64_t i = 0; i < length; ++i) out.put(static_cast<char>(text[i] & 0xff));
    if (spec.left) out.fill(spec.zero ? '0' : ' ', pad);
}

constexpr std::int64_t kBeyondInt = std::int64_t{INT_MAX} + 1;

// Digits up to INT_MAX count exactly; more stand as kBeyondInt.
std::int64_t readNumber(const char*& p) {
    std::int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > kBeyondInt) value = kBeyondInt;
        ++p;
    }
    return value;
}

}  // namespace

int TolmVsnprintf(char* buffer, std::int32_t size, const char* format, va_list args) {
    if (buffer == nullptr) size = 0;
    if (size < 0) size = 0;
    Sink out{buffer, size};
    va_list ap;
    va_copy(ap, args);
    const char* p = format ? format : "";
    while (*p != 0) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        if (*p == 0) break;
        if (*p == '%') {
            out.put('%');
            ++p;
            continue;
        }
        Spec spec;
        if (*p == '-') {
            spec.left = true;
            ++p;
        }
        if (*p == '+') {
            spec.plus = true;
            ++p;
        }
        if (*p == '#') {
            ++p;
        }
        if (*p == '0') {
            spec.zero = true;
            ++p;
        }
        if (*p == '*') {
            spec.width = va_arg(ap, int);
            ++p;
        } else {
            spec.width = readNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                const int precision = va_arg(ap, int);
                spec.precision = precision < 0 ? -1 : precision;
                ++p;
            } else {
                spec.precision = readNumber(p);
            }
        }
        switch (*p) {
        case 'h':
            ++p;
            if (*p == 'h') ++p;
            break;
        case 'l':
            ++p;
            if (*p == 'l') {
                spec.wide64 = true;
                ++p;
            } else {
                spec.longMod = true;
            }
            break;
        case 'q':
            spec.wide64 = true;
            ++p;
            break;
        case 'j':
        case 'z':
        case 't':
        case 'L': ++p; break;
        case 'I':
            ++p;
            if (p[0] == '6' && p[1] == '4') spec.wide64 = true;
            for (int i = 0; i < 2 && *p != 0; ++i) ++p;
            break;
        default: break;
        }
        const char conversion = *p;
        if (conversion == 0) break;
        ++p;
        switch (conversion) {
        case 'd':
        case 'i':
            if (spec.wide64) emitSigned(out, spec, va_arg(ap, long long));
            else emitSigned(out, spec, va_arg(ap, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            const std::uint64_t value = spec.wide64 ? va_arg(ap, unsigned long long) : va_arg(ap, unsigned int);
            const unsigned base = conversion == 'u' ? 10 : (conversion == 'o' ? 8 : 16);
            emitUnsigned(out, spec, value, base, conversion == 'X');
            break;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(ap, int));
            emit(out, spec, "", 0, &c, 1);
            break;
        }
        case 's':
            if (spec.longMod) {
                emitWideString(out, spec, va_arg(ap, const char32_t*));
            } else {
                const char* text = va_arg(ap, const char*);
                emitText(out, spec, text ? text : "(null)");
            }
            break;
        case 'S': emitWideString(out, spec, va_arg(ap, const char32_t*)); break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': emitFloat(out, spec, va_arg(ap, double)); break;
        case 'p': emitPointer(out, spec, va_arg(ap, const void*)); break;
        case 'n': {
            int* target = va_arg(ap, int*);
            if (target) *target = static_cast<int>(out.length);
            break;
        }
        case 'a': {
            char text[16];
            emitText(out, spec, SocketInetText(va_arg(ap, unsigned int), text));
            break;
        }
        case 'A': emitSocketAddress(out, spec, va_arg(ap, const struct sockaddr*)); break;
        case 'C': emitFourCc(out, spec, va_arg(ap, unsigned int)); break;
        default: break;  // unknown conversion: consumed, prints nothing
        }
    }
    va_end(ap);
    if (size >= 1) {
        const std::int64_t end = out.length < size - 1 ? out.length : size - 1;
        buffer[end] = 0;
    }
    return out.length > INT_MAX ? INT_MAX : static_cast<int>(out.length);
}

int TolmSnprintf(char* buffer, std::int32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = TolmVsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

std::int32_t TolmStrnlen(const char* text, std::int32_t limit) {
    if (text == nullptr || limit <= 0) return 0;
    std::int32_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}
