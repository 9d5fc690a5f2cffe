#include <netsdk/core/TolmString.h>
#include <netsdk/http/HttpText.h>

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>

const char kHttpTextMethods[kHttpTextMethodCount][16] = {"HEAD",   "GET",     "POST",  "PUT",
                                                         "DELETE", "OPTIONS", "PATCH", "CONNECT"};

namespace {

constexpr bool isAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Characters below '!' (controls and space).
constexpr bool isBlank(unsigned char c) { return c != 0 && c < '!'; }

struct SafeTable {
    char entries[256];
    constexpr SafeTable() : entries() {
        for (int c = 0; c < 256; ++c) entries[c] = isAlnum(static_cast<unsigned char>(c)) ? 1 : 0;
    }
};
constexpr SafeTable kSafe;

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Writes one byte at *position when it fits; the position always counts.
void put(char* buffer, std::int32_t size, std::int32_t* position, char c) {
    if (*position < size) buffer[*position] = c;
    ++*position;
}

std::int32_t appendEncoded(char* buffer, std::int32_t size, const char* prefix, const char* value, const char* table) {
    if (buffer == nullptr || size <= 0) return 0;
    std::int32_t position = static_cast<std::int32_t>(TolmStrnlen(buffer, size));
    for (const char* p = prefix != nullptr ? prefix : ""; *p != '\0'; ++p) put(buffer, size, &position, *p);
    static const char kHex[] = "0123456789ABCDEF";
    for (const char* p = value != nullptr ? value : ""; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (table[c] != 0) {
            put(buffer, size, &position, static_cast<char>(c));
        } else {
            put(buffer, size, &position, '%');
            put(buffer, size, &position, kHex[c >> 4]);
            put(buffer, size, &position, kHex[c & 15]);
        }
    }
    buffer[position < size - 1 ? position : size - 1] = '\0';
    return position;
}

}  // namespace

char* HttpTextAgent(char* buffer, std::int32_t size, std::int32_t version) {
    if (buffer == nullptr || size <= 0) return buffer;
    std::snprintf(buffer, static_cast<std::size_t>(size), "NetHttp %d.%d/TS %d.%d.%d (%s)", (version >> 8) & 0xff,
                  version & 0xff, kHttpTextSdkMajor, kHttpTextSdkMinor, kHttpTextSdkPatch, kHttpTextAgentPlatform);
    return buffer;
}

const char* HttpTextSplitUrl(const char* url, char* scheme, std::int32_t schemeSize, char* host, std::int32_t hostSize,
                             std::int32_t* port, std::int32_t* secure, std::int32_t* portGiven) {
    if (scheme != nullptr && schemeSize > 0) scheme[0] = '\0';
    if (host != nullptr && hostSize > 0) host[0] = '\0';
    if (url == nullptr) url = "";
    const char* p = url;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    const char* run = p;
    while (isAlnum(static_cast<unsigned char>(*run)) || *run == '-' || *run == '.' || *run == '+') ++run;
    std::int32_t isSecure = 0;
    if (*run == ':' && run > p) {
        const std::int32_t length = static_cast<std::int32_t>(run - p) < 31 ? static_cast<std::int32_t>(run - p) : 31;
        char text[32];
        TolmStrSubCopy(text, sizeof text, p, length);
        if (scheme != nullptr) TolmStrCopy(scheme, text, schemeSize);
        isSecure = TolmStricmp(text, "https") == 0 ? 1 : 0;
        p = run + 1;
    }
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    if (p[0] == '/' && p[1] == '/') p += 2;
    const char* start = p;
    while (*p != '\0' && !isBlank(static_cast<unsigned char>(*p)) && *p != '/' && *p != ':' && *p != '?') ++p;
    if (host != nullptr) TolmStrSubCopy(host, hostSize, start, static_cast<std::int32_t>(p - start));
    std::int64_t number = 0;
    std::int32_t given = 0;
    if (p[0] == ':' && isDigit(static_cast<unsigned char>(p[1]))) {
        ++p;
        given = 1;
        for (; isDigit(static_cast<unsigned char>(*p)); ++p) {
            number = number * 10 + (*p - '0');
            if (number > INT_MAX) number = INT_MAX;
        }
    }
    if (number == 0) {
        given = 0;
        number = isSecure ? 443 : 80;
    }
    if (port != nullptr) *port = static_cast<std::int32_t>(number);
    if (secure != nullptr) *secure = isSecure;
    if (portGiven != nullptr) *portGiven = given;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    return p;
}

const char* HttpTextSplitUrlShort(const char* url, char* scheme, std::int32_t schemeSize, char* host,
                                  std::int32_t hostSize, std::int32_t* port, std::int32_t* secure) {
    return HttpTextSplitUrl(url, scheme, schemeSize, host, hostSize, port, secure, nullptr);
}

std::int32_t HttpTextStatusCode(const char* header) {
    if (header == nullptr) return 0;
    const char* p = header;
    while (static_cast<unsigned char>(*p) > ' ') ++p;
    while (*p == ' ' || *p == '\t') ++p;
    // Exactly three digits, then the reason phrase's space or the line end.
    if (!isDigit(static_cast<unsigned char>(p[0])) || !isDigit(static_cast<unsigned char>(p[1])) ||
        !isDigit(static_cast<unsigned char>(p[2])))
        return 0;
    if (p[3] != ' ' && p[3] != '\r' && p[3] != '\n' && p[3] != '\0') return 0;
    const std::int32_t code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    return code >= 100 && code <= 599 ? code : 0;
}

const char* HttpTextFindField(const char* header, const char* name) {
    if (header == nullptr || name == nullptr) return nullptr;
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "\n%s:", name);
    const char* found = TolmStristr(header, pattern);
    if (found == nullptr) return nullptr;
    const char* p = found + std::strlen(pattern);
    while (isBlank(static_cast<unsigned char>(*p)) && *p != '\r') ++p;
    return p;
}

std::int32_t HttpTextCopyValue(const char* value, char* buffer, std::int32_t size, const char** end) {
    std::int32_t length = 0;
    bool fits = true;
    auto emit = [&](char c) {
        if (buffer != nullptr) {
            if (length >= size - 1) fits = false;
            else buffer[length] = c;
        }
        ++length;
    };
    const char* p = value;
    // Whitespace is held back until more text follows, so the value ends
    // trimmed; a fold in the run makes it one space.
    const char* blanks = nullptr;
    bool folded = false;
    while (*p != '\0') {
        if (p[0] == '\r' && p[1] == '\n') {
            if (p[2] != ' ' && p[2] != '\t') break;
            if (blanks == nullptr) blanks = p;
            folded = true;
            p += 2;
            while (*p == ' ' || *p == '\t') ++p;
            continue;
        }
        if (*p == ' ' || *p == '\t') {
            if (blanks == nullptr) blanks = p;
            ++p;
            continue;
        }
        if (blanks != nullptr && length > 0) {
            if (folded) emit(' ');
            else
                for (const char* w = blanks; w < p; ++w) emit(*w);
        }
        blanks = nullptr;
        folded = false;
        emit(*p);
        ++p;
    }
    if (end != nullptr) *end = p;
    if (buffer == nullptr) return length + 1;
    if (!fits || size <= 0) {
        if (size > 0) buffer[0] = '\0';
        return -1;
    }
    buffer[length] = '\0';
    return 0;
}

std::int32_t HttpTextFieldValue(void*, const char* header, const char* name, char* buffer, std::int32_t size,
                                const char** end) {
    const char* value = HttpTextFindField(header, name);
    if (value == nullptr) return -1;
    return HttpTextCopyValue(value, buffer, size, end);
}

std::int32_t HttpTextNextField(void*, const char* header, char* name, std::int32_t nameSize, char* value,
                               std::int32_t valueSize, const char** next) {
    if (header == nullptr || name == nullptr || nameSize <= 0) return -1;
    const char* p = header;
    if (std::strncmp(p, "HTTP", 4) == 0) {
        while (*p != '\0' && !(p[0] == '\r' && p[1] == '\n')) ++p;
    }
    if (p[0] == '\r' && p[1] == '\n') p += 2;
    const char* start = p;
    while (*p != '\0' && *p != '\r' && (*p != ':' || p == start)) ++p;
    const auto length = static_cast<std::int32_t>(p - start);
    if (length == 0 || length >= nameSize) return -1;
    TolmStrSubCopy(name, nameSize, start, length);
    if (*p != ':') {
        if (value != nullptr && valueSize > 0) value[0] = '\0';
        if (next != nullptr) *next = p;
        return value != nullptr ? 0 : 1;
    }
    ++p;
    while (isBlank(static_cast<unsigned char>(*p)) && *p != '\r') ++p;
    const std::int32_t result = HttpTextCopyValue(p, value, valueSize, next);
    return result;
}

std::int32_t HttpTextAppendIntParam(char* buffer, std::int32_t size, const char* prefix, std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return appendEncoded(buffer, size, prefix, text, kSafe.entries);
}

std::int32_t HttpTextAppendStrParam(char* buffer, std::int32_t size, const char* prefix, const char* value) {
    return appendEncoded(buffer, size, prefix, value, kSafe.entries);
}

std::int32_t HttpTextAppendStrParamWith(char* buffer, std::int32_t size, const char* prefix, const char* value,
                                        const char* table) {
    return appendEncoded(buffer, size, prefix, value, table != nullptr ? table : kSafe.entries);
}

std::int32_t HttpTextUrlDecode(const char* text, char* buffer, std::int32_t size) {
    if (buffer == nullptr || size <= 0) return 0;
    std::int32_t length = 0;
    for (const char* p = text != nullptr ? text : ""; *p != '\0' && length < size - 1; ++length) {
        if (p[0] == '%' && p[1] != '\0' && p[2] != '\0') {
            buffer[length] = static_cast<char>(hexValue(static_cast<unsigned char>(p[1])) << 4 |
                                               hexValue(static_cast<unsigned char>(p[2])));
            p += 3;
        } else {
            buffer[length] = *p++;
        }
    }
    buffer[length] = '\0';
    return 0;
}

std::int32_t HttpTextQueryParam(const char* url, char* name, std::int32_t nameSize, char* value, std::int32_t valueSize,
                                const char** next) {
    if (url == nullptr) return -1;
    const char* p = std::strchr(url, '?');
    p = p != nullptr ? p + 1 : url;
    const char* equals = std::strchr(p, '=');
    if (*p == '\0' || equals == nullptr) return -1;
    if (name != nullptr) TolmStrSubCopy(name, nameSize, p, static_cast<std::int32_t>(equals - p));
    const char* start = equals + 1;
    const char* stop = start + std::strcspn(start, "&");
    if (value != nullptr) TolmStrSubCopy(value, valueSize, start, static_cast<std::int32_t>(stop - start));
    if (next != nullptr) *next = *stop == '&' ? stop + 1 : stop;
    return 0;
}

const char* HttpTextParseRequestLine(const char* request, char* method, std::int32_t methodSize, char* path,
                                     std::int32_t pathSize, char* query, std::int32_t querySize,
                                     std::int32_t* methodIndex, std::int32_t* http10) {
    if (request == nullptr) return nullptr;
    std::int32_t index = -1;
    std::int32_t length = 0;
    for (std::int32_t i = 0; i < kHttpTextMethodCount && index < 0; ++i) {
        length = static_cast<std::int32_t>(std::strlen(kHttpTextMethods[i]));
        if (TolmStrnicmp(request, kHttpTextMethods[i], length) == 0 && request[length] == ' ') index = i;
    }
    if (index < 0) return nullptr;
    const char* lineEnd = std::strstr(request, "\r\n");
    // The target is an origin form: it starts with '/'.
    const char* slash = request + length + 1;
    if (lineEnd == nullptr || slash >= lineEnd || *slash != '/') return nullptr;
    const char* p = slash;
    while (p < lineEnd && *p != '?' && *p != ' ') ++p;
    if (path != nullptr) TolmStrSubCopy(path, pathSize, slash, static_cast<std::int32_t>(p - slash));
    const char* queryStart = p;
    if (*p == '?') {
        while (p < lineEnd && *p != ' ') ++p;
    }
    if (query != nullptr) TolmStrSubCopy(query, querySize, queryStart, static_cast<std::int32_t>(p - queryStart));
    if (method != nullptr) TolmStrCopy(method, kHttpTextMethods[index], methodSize);
    if (methodIndex != nullptr) *methodIndex = index;
    if (http10 != nullptr) {
        *http10 = (*p == ' ' && lineEnd - (p + 1) == 8 && TolmStrnicmp(p + 1, "HTTP/1.0", 8) == 0) ? 1 : 0;
    }
    return lineEnd;
}

std::int32_t HttpTextUrlUnsafe(const char* url) {
    for (const char* p = url; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c == 0x7f) return 1;
    }
    std::int32_t port = 0, secure = 0, given = 0;
    char host[256];
    HttpTextSplitUrl(url, nullptr, 0, host, sizeof host, &port, &secure, &given);
    return given != 0 && (port < 1 || port > 65535) ? 1 : 0;
}

void HttpTextWriter::add(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::int32_t room = space - length;
    const int wrote = std::vsnprintf(room > 0 ? out + length : nullptr, room > 0 ? static_cast<std::size_t>(room) : 0,
                                     format, args);
    va_end(args);
    if (wrote < 0) return;
    if (wrote >= room) overflow = true;
    length += wrote;
}

namespace {

constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The parts of a URI reference; a null authority or query is one the
// reference does not have. The fragment is not kept.
struct UriParts {
    const char* scheme = nullptr;
    std::int32_t schemeLength = 0;
    const char* authority = nullptr;
    std::int32_t authorityLength = 0;
    const char* path = "";
    std::int32_t pathLength = 0;
    const char* query = nullptr;
    std::int32_t queryLength = 0;
};

void splitReference(const char* text, std::int32_t length, UriParts* out) {
    const char* p = text;
    const char* stop = text + length;
    if (p < stop && isAlpha(static_cast<unsigned char>(*p))) {
        const char* s = p + 1;
        while (s < stop && (isAlnum(static_cast<unsigned char>(*s)) || *s == '+' || *s == '-' || *s == '.')) ++s;
        if (s < stop && *s == ':') {
            out->scheme = p;
            out->schemeLength = static_cast<std::int32_t>(s - p);
            p = s + 1;
        }
    }
    if (stop - p >= 2 && p[0] == '/' && p[1] == '/') {
        p += 2;
        out->authority = p;
        while (p < stop && *p != '/' && *p != '?' && *p != '#') ++p;
        out->authorityLength = static_cast<std::int32_t>(p - out->authority);
    }
    out->path = p;
    while (p < stop && *p != '?' && *p != '#') ++p;
    out->pathLength = static_cast<std::int32_t>(p - out->path);
    if (p < stop && *p == '?') {
        out->query = ++p;
        while (p < stop && *p != '#') ++p;
        out->queryLength = static_cast<std::int32_t>(p - out->query);
    }
}

// Bytes written within the size; the position always counts.
struct Output {
    char* buffer;
    std::int32_t size;
    std::int32_t position = 0;
    void add(const char* text, std::int32_t length) {
        for (std::int32_t i = 0; i < length; ++i, ++position)
            if (buffer != nullptr && position < size) buffer[position] = text[i];
    }
    void add(const char* text) { add(text, static_cast<std::int32_t>(std::strlen(text))); }
};

// Removes "." and ".." segments in place; the new length. The output never
// runs ahead of the input, so one buffer serves both.
std::int32_t removeDotSegments(char* s, std::int32_t n) {
    std::int32_t in = 0;
    std::int32_t out = 0;
    auto startsWith = [&](const char* text, std::int32_t length) {
        return n - in >= length && std::memcmp(s + in, text, static_cast<std::size_t>(length)) == 0;
    };
    auto isRest = [&](const char* text, std::int32_t length) { return n - in == length && startsWith(text, length); };
    auto dropLastSegment = [&] {
        while (out > 0 && s[out - 1] != '/') --out;
        if (out > 0) --out;
    };
    while (in < n) {
        if (startsWith("../", 3)) {
            in += 3;
        } else if (startsWith("./", 2) || startsWith("/./", 3)) {
            in += 2;
        } else if (isRest("/.", 2)) {
            s[++in] = '/';
        } else if (startsWith("/../", 4)) {
            in += 3;
            dropLastSegment();
        } else if (isRest("/..", 3)) {
            in += 2;
            s[in] = '/';
            dropLastSegment();
        } else if (isRest(".", 1) || isRest("..", 2)) {
            in = n;
        } else {
            if (s[in] == '/') s[out++] = s[in++];
            while (in < n && s[in] != '/') s[out++] = s[in++];
        }
    }
    return out;
}

}  // namespace

std::int32_t HttpTextResolveReference(const char* base, const char* reference, std::int32_t length, char* buffer,
                                      std::int32_t size, char** end) {
    if (base == nullptr || reference == nullptr || length < 0) return -1;
    UriParts b;
    UriParts r;
    splitReference(base, static_cast<std::int32_t>(std::strlen(base)), &b);
    splitReference(reference, length, &r);
    if (b.scheme == nullptr) return -1;
    const bool measure = buffer == nullptr && size == 0;
    if (!measure && (buffer == nullptr || size <= 0)) return -1;
    Output out{buffer, size};
    const UriParts& schemeFrom = r.scheme != nullptr ? r : b;
    const UriParts& authorityFrom = r.scheme != nullptr || r.authority != nullptr ? r : b;
    out.add(schemeFrom.scheme, schemeFrom.schemeLength);
    out.add(":");
    if (authorityFrom.authority != nullptr) {
        out.add("//");
        out.add(authorityFrom.authority, authorityFrom.authorityLength);
    }
    const UriParts* query = &r;
    const std::int32_t pathStart = out.position;
    bool dots = true;
    if (&authorityFrom == &r) {
        out.add(r.path, r.pathLength);
    } else if (r.pathLength == 0) {
        out.add(b.path, b.pathLength);
        dots = false;
        if (r.query == nullptr) query = &b;
    } else if (r.path[0] == '/') {
        out.add(r.path, r.pathLength);
    } else {
        // Merge: the base path up to its last "/", or "/" for an authority
        // with an empty path.
        if (b.authority != nullptr && b.pathLength == 0) {
            out.add("/");
        } else {
            std::int32_t keep = b.pathLength;
            while (keep > 0 && b.path[keep - 1] != '/') --keep;
            out.add(b.path, keep);
        }
        out.add(r.path, r.pathLength);
    }
    if (dots && buffer != nullptr && out.position <= size) {
        out.position = pathStart + removeDotSegments(buffer + pathStart, out.position - pathStart);
    }
    if (query->query != nullptr) {
        out.add("?");
        out.add(query->query, query->queryLength);
    }
    // Measuring gives a length that suffices: dot segments are still in it.
    if (measure) return out.position + 1;
    if (out.position >= size) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[out.position] = '\0';
    if (end != nullptr) *end = buffer + out.position;
    return 0;
}

std::int32_t HttpTextResolveLocation(const char* header, const char* base, char* buffer, std::int32_t size,
                                     char** end) {
    const char* value = HttpTextFindField(header, "location");
    if (value == nullptr) return -1;
    const char* stop = nullptr;
    HttpTextCopyValue(value, nullptr, 0, &stop);
    // Folds and blanks around the reference are not part of it; one inside
    // it makes it no URI reference at all.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (value < stop && blank(*value)) ++value;
    while (stop > value && blank(stop[-1])) --stop;
    for (const char* p = value; p < stop; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7f) return -1;
    }
    return HttpTextResolveReference(base, value, static_cast<std::int32_t>(stop - value), buffer, size, end);
}
