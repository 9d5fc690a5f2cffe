/*
 * Turns network addresses into text and back, and orders socket addresses. The strict
 * parseDottedQuad serves plain IPv4 text and the dotted tail of parseIpv6, while the lenient
 * parseAddressAndPorts backs both SocketInetParsePort and SocketInetParse2. IPv4 values stay in
 * host order while they are parsed or formatted and change to network order when stored in a
 * socket address. The code keeps no state between calls; results go to storage the caller
 * provides.
 */
#include <netsdk/core/SocketAddrText.h>

#include <netsdk/core/TolmFormat.h>
#include <netsdk/core/TolmInternal.h>

#include <quarn/stdc/HexDigit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace {

using Quarn::StdC::HexDigitValue;
using tolm::detail::familyOf;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly four decimal octets 0-255 up to *end (set to the first character
// after the fourth octet). Returns false for anything else.
bool parseDottedQuad(const char* text, std::uint32_t& address, const char** end) {
    std::uint32_t value = 0;
    const char* p = text;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (*p != '.') return false;
            ++p;
        }
        if (!isDigit(*p)) return false;
        unsigned part = 0;
        while (isDigit(*p)) {
            part = part * 10 + static_cast<unsigned>(*p - '0');
            // Checking after each digit keeps part from overflowing however long the digit run is.
            // Leading zeros are accepted and read as decimal, so "010" is 10.
            if (part > 255) return false;
            ++p;
        }
        value = (value << 8) | part;
    }
    address = value;
    *end = p;
    return true;
}

// IPv6 text into 16 bytes; the grammar of inet_pton (hex groups of one to
// four digits, one "::" standing for at least one zero group, an optional
// dotted IPv4 tail in the last two groups), nothing after it.
bool parseIpv6(const char* text, unsigned char out[16]) {
    std::uint16_t groups[8] = {};
    int count = 0;
    // Index in groups where "::" stood, or -1 while none has been seen; a second "::" is refused
    // by testing it.
    int gap = -1;
    const char* p = text;
    if (p[0] == ':') {
        if (p[1] != ':') return false;
        gap = 0;
        p += 2;
    }
    while (*p != 0) {
        if (count == 8) return false;
        const char* q = p;
        unsigned value = 0;
        // Reading up to five digits, one more than allowed, lets the length check below reject
        // "12345" instead of splitting it.
        while (HexDigitValue(*q) >= 0 && q - p < 5) {
            value = value * 16 + static_cast<unsigned>(HexDigitValue(*q));
            ++q;
        }
        if (*q == '.') {
            std::uint32_t v4;
            const char* end;
            // The digits just scanned as hex are read again from p as decimal. The tail fills two
            // groups, so at most six may precede it, and it must end the text.
            if (count > 6 || !parseDottedQuad(p, v4, &end) || *end != 0) return false;
            groups[count++] = static_cast<std::uint16_t>(v4 >> 16);
            groups[count++] = static_cast<std::uint16_t>(v4);
            p = end;
            break;
        }
        if (q == p || q - p > 4) return false;
        groups[count++] = static_cast<std::uint16_t>(value);
        p = q;
        if (*p == 0) break;
        if (*p != ':') return false;
        ++p;
        if (*p == ':') {
            if (gap >= 0) return false;
            gap = count;
            ++p;
        } else if (*p == 0) {
            // A single trailing colon, as in "1:", is an error, whereas "1::" has already passed
            // through the branch above.
            return false;
        }
    }
    std::uint16_t full[8] = {};
    if (gap >= 0) {
        // With eight explicit groups there is nothing left for "::" to stand for.
        if (count == 8) return false;
        const int tail = count - gap;
        for (int i = 0; i < gap; ++i) full[i] = groups[i];
        // Groups after the gap are moved to the end. For "1::2:3", gap is 1 and count 3, so tail
        // is 2: full[0] is 1, full[6] is 2, full[7] is 3 and the rest stay zero.
        for (int i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
    } else {
        if (count != 8) return false;
        for (int i = 0; i < 8; ++i) full[i] = groups[i];
    }
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<unsigned char>(full[i] >> 8);
        out[2 * i + 1] = static_cast<unsigned char>(full[i]);
    }
    return true;
}

void ipv6Text(const unsigned char bytes[16], char* buffer, std::int32_t size) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);

    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                        groups[5] == 0xffff;
    const bool nat64 = groups[0] == 0x0064 && groups[1] == 0xff9b;
    const bool dotted = mapped || nat64;
    const int hexGroups = dotted ? 6 : 8;

    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < hexGroups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < hexGroups && groups[j] == 0) ++j;
        // The strict comparison makes the first of two equally long runs win: 1:0:0:2:0:0:3:4
        // becomes "1::2:0:0:3:4".
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    // A lone zero group is written as "0"; "::" is used for two or more.
    if (bestLength < 2) bestStart = -1;

    // Large enough for the longest result: six four-digit groups with separators and a full dotted
    // tail take 45 characters. The append helper does no bounds check and relies on this.
    char text[64];
    int n = 0;
    auto append = [&](const char* piece) {
        while (*piece) text[n++] = *piece++;
    };
    // Set right after "::", which already ends in a colon, so the next group or the dotted tail
    // adds no separator of its own.
    bool endsWithGap = false;
    for (int i = 0; i < hexGroups;) {
        if (i == bestStart) {
            append("::");
            i += bestLength;
            endsWithGap = true;
            continue;
        }
        if (i > 0 && !endsWithGap) append(":");
        char group[8];
        TolmSnprintf(group, sizeof group, "%x", groups[i]);
        append(group);
        endsWithGap = false;
        ++i;
    }
    if (dotted) {
        if (!endsWithGap) append(":");
        char v4[16];
        SocketInetText(static_cast<std::uint32_t>(groups[6]) << 16 | groups[7], v4);
        append(v4);
    }
    text[n] = 0;
    TolmSnprintf(buffer, size, "%s", text);
}

// Address and ports of "address[:port[:port]]" with the SDK's short-address
// rule. Returns false for an octet above 255, a fifth octet or a port above
// 65535.
bool parseAddressAndPorts(const char* text, std::uint32_t& address, bool& hasPort, std::uint32_t& port, bool& hasSecond,
                          std::uint32_t& second) {
    address = 0;
    hasPort = hasSecond = false;
    port = second = 0;
    if (text == nullptr) return true;
    const char* p = text;
    while (*p > 0 && *p <= ' ') ++p;
    std::uint32_t value = 0;
    int dots = 0;
    for (; isDigit(*p) || *p == '.'; ++p) {
        if (*p == '.') {
            if (++dots > 3) return false;
            // Each dot shifts the octets read so far up by one byte, so a short address ends in
            // the low bytes: "10.1" goes from 10 to 2560 to 2561, which is 0.0.10.1.
            value <<= 8;
        } else {
            const std::uint32_t low = (value & 0xff) * 10 + static_cast<std::uint32_t>(*p - '0');
            if (low > 255) return false;
            value = (value & ~std::uint32_t{0xff}) | low;
        }
    }
    address = value;
    // Returns 1 for a port, 0 when no digit is present (out is untouched) and -1 above 65535.
    auto readPort = [](const char*& q, std::uint32_t& out) {
        if (!isDigit(*q)) return 0;
        std::uint32_t v = 0;
        while (isDigit(*q)) {
            v = v * 10 + static_cast<std::uint32_t>(*q - '0');
            if (v > 65535) return -1;
            ++q;
        }
        out = v;
        return 1;
    };
    // Whatever stands between the address and the first colon is skipped, so "abc:80" yields
    // address 0 with port 80. Without a colon the text counts as a bare address.
    const char* colon = std::strchr(p, ':');
    if (colon == nullptr) return true;
    p = colon + 1;
    const int first = readPort(p, port);
    if (first < 0) return false;
    hasPort = first > 0;
    if (hasPort && *p == ':') {
        ++p;
        const int r = readPort(p, second);
        if (r < 0) return false;
        hasSecond = r > 0;
    }
    return true;
}

}  // namespace

char* SocketInetText(std::uint32_t address, char* buffer) {
    TolmSnprintf(buffer, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                 address & 0xff);
    return buffer;
}

char* SocketAddrText(const struct sockaddr* address, char* buffer, std::int32_t size) {
    if (address == nullptr || buffer == nullptr || size <= 0) return nullptr;
    const sa_family_t family = familyOf(address);
    if (family == AF_INET) {
        struct sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        // Formatted locally first because SocketInetText assumes 16 bytes, while the caller's
        // buffer may be smaller and then receives cut text.
        char text[16];
        SocketInetText(ntohl(in.sin_addr.s_addr), text);
        TolmSnprintf(buffer, size, "%s", text);
        return buffer;
    }
    if (family == AF_INET6) {
        struct sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        ipv6Text(in6.sin6_addr.s6_addr, buffer, size);
        return buffer;
    }
    return nullptr;
}

std::int32_t SocketAddrParse(struct sockaddr* address, const char* text) {
    if (address == nullptr) return -1;
    const sa_family_t family = familyOf(address);
    char* base = reinterpret_cast<char*>(address);
    if (family == AF_INET) {
        std::uint32_t value = 0;
        const char* end;
        const bool ok = text != nullptr && parseDottedQuad(text, value, &end) && !isDigit(*end);
        const std::uint32_t network = ok ? htonl(value) : 0;
        std::memcpy(base + offsetof(struct sockaddr_in, sin_addr), &network, sizeof network);
        return ok ? 0 : -1;
    }
    if (family == AF_INET6) {
        unsigned char bytes[16] = {};
        const bool ok = text != nullptr && parseIpv6(text, bytes);
        if (!ok) std::memset(bytes, 0, sizeof bytes);
        std::memcpy(base + offsetof(struct sockaddr_in6, sin6_addr), bytes, sizeof bytes);
        return ok ? 0 : -1;
    }
    return -1;
}

std::uint32_t SocketInetParse(const char* text) {
    if (text == nullptr) return 0;
    std::uint32_t value = 0;
    const char* end;
    if (!parseDottedQuad(text, value, &end) || *end != 0) return 0;
    return value;
}

std::int32_t SocketInetParsePort(struct sockaddr* address, const char* text) {
    if (address == nullptr) return -1;
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    std::uint32_t value, port, second;
    bool hasPort, hasSecond;
    // A second port is parsed and dropped, but one above 65535 still fails the call.
    const bool ok = parseAddressAndPorts(text, value, hasPort, port, hasSecond, second);
    if (ok) {
        in.sin_addr.s_addr = htonl(value);
        in.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    std::memcpy(address, &in, sizeof in);
    if (!ok) return -1;
    return (value != 0 ? 1 : 0) | (hasPort ? 2 : 0);
}

std::int32_t SocketInetParse2(std::uint32_t* address, std::uint16_t* port, std::uint16_t* secondPort,
                              const char* text) {
    std::uint32_t value, first, second;
    bool hasPort, hasSecond;
    const bool ok = parseAddressAndPorts(text, value, hasPort, first, hasSecond, second);
    if (!ok) value = first = second = 0;
    if (address) *address = value;
    if (port) *port = static_cast<std::uint16_t>(first);
    if (secondPort) *secondPort = static_cast<std::uint16_t>(second);
    if (!ok) return -1;
    return (value != 0 ? 1 : 0) | (hasPort ? 2 : 0) | (secondPort && hasSecond ? 4 : 0);
}

std::int32_t SocketAddrCompare(const struct sockaddr* a, const struct sockaddr* b) {
    const int familyA = familyOf(a), familyB = familyOf(b);
    if (familyA != familyB) return familyA - familyB;
    // Unsigned byte comparison of network-order fields gives numeric order; the result is the
    // difference of the first unequal bytes.
    auto compareBytes = [](const char* x, const char* y, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const int d = static_cast<unsigned char>(x[i]) - static_cast<unsigned char>(y[i]);
            if (d != 0) return d;
        }
        return 0;
    };
    const char* x = reinterpret_cast<const char*>(a);
    const char* y = reinterpret_cast<const char*>(b);
    if (familyA == AF_INET) {
        static_assert(offsetof(struct sockaddr_in, sin_addr) == offsetof(struct sockaddr_in, sin_port) + 2);
        // Six bytes cover the port and the address behind it, so the port decides first. The
        // assertion guards that adjacency.
        return compareBytes(x + offsetof(struct sockaddr_in, sin_port), y + offsetof(struct sockaddr_in, sin_port), 6);
    }
    if (familyA == AF_INET6) {
        constexpr std::size_t start = offsetof(struct sockaddr_in6, sin6_port);
        // The range stops after the address, so addresses differing only in scope id compare
        // equal.
        constexpr std::size_t end = offsetof(struct sockaddr_in6, sin6_addr) + sizeof(struct in6_addr);
        return compareBytes(x + start, y + start, end - start);
    }
    // Even two identical addresses of another family do not compare equal.
    return -1;
}

// On a little-endian host 0x1234 becomes 0x3412; on a big-endian one these four return the value
// unchanged.
std::uint16_t SocketHtons(std::uint16_t value) { return htons(value); }
std::uint16_t SocketNtohs(std::uint16_t value) { return ntohs(value); }
std::uint32_t SocketHtonl(std::uint32_t value) { return htonl(value); }
std::uint32_t SocketNtohl(std::uint32_t value) { return ntohl(value); }
