#pragma once
// Stateless HTTP text routines shared by the SDK's HTTP clients: method
// names, the User-Agent text, URL splitting, header fields (HTTP/1.1 form:
// "name: value" lines ending in CR LF, folded values, zero-terminated),
// URL encoding and decoding, query parameters and a request-line reader.
// Every copy is bounded by its buffer size and zero-terminated; field names
// compare ignoring ASCII case.
#include <cstdint>
#include <cstring>

// Indexed by the NetHttp request type.
constexpr std::int32_t kHttpTextMethodCount = 8;
extern const char kHttpTextMethods[kHttpTextMethodCount][16];

// The platform text the backend expects in the User-Agent.
constexpr const char* kHttpTextAgentPlatform = "AppleOSX";
constexpr std::int32_t kHttpTextSdkMajor = 18;
constexpr std::int32_t kHttpTextSdkMinor = 0;
constexpr std::int32_t kHttpTextSdkPatch = 0;

// "NetHttp %d.%d/TS %d.%d.%d (AppleOSX)": version 0x104 gives "1.4".
char* HttpTextAgent(char* buffer, std::int32_t size, std::int32_t version);

// Splits scheme, host and port off a URL; returns the rest (path and query).
// A port of 0 or none gives 443 for https and 80 otherwise with *portGiven
// 0. A port with more digits than fit is answered as 0x7fffffff (given).
const char* HttpTextSplitUrl(const char* url, char* scheme, std::int32_t schemeSize, char* host, std::int32_t hostSize,
                             std::int32_t* port, std::int32_t* secure, std::int32_t* portGiven);
const char* HttpTextSplitUrlShort(const char* url, char* scheme, std::int32_t schemeSize, char* host,
                                  std::int32_t hostSize, std::int32_t* port, std::int32_t* secure);

// 1 for a URL that could change a request's text: a control character,
// space or DEL anywhere, or a given port outside 1..65535; else 0.
std::int32_t HttpTextUrlUnsafe(const char* url);

// Status code of the first line: exactly three digits from 100 to 599
// followed by a space or the line end; 0 for anything else.
std::int32_t HttpTextStatusCode(const char* header);
// The start of a field's value (only on a line after the first), or null.
const char* HttpTextFindField(const char* header, const char* name);
// 0 with the value copied: each fold (with the blanks around it) becomes
// one space and blanks at the end are dropped; with no buffer the value
// length plus one; -1 when the field is missing (buffer untouched) or the value does
// not fit (buffer emptied). *end: where copying stopped.
std::int32_t HttpTextFieldValue(void* context, const char* header, const char* name, char* buffer, std::int32_t size,
                                const char** end);
std::int32_t HttpTextCopyValue(const char* value, char* buffer, std::int32_t size, const char** end);
// One field of a header walk: 0 with name and value copied (with no value
// buffer the value length plus one); -1 at the end of the header or when
// the name or value does not fit. *next is the CR LF ending the field.
std::int32_t HttpTextNextField(void* context, const char* header, char* name, std::int32_t nameSize, char* value,
                               std::int32_t valueSize, const char** next);

// Append the prefix unchanged and the value URL-encoded; the new length.
std::int32_t HttpTextAppendIntParam(char* buffer, std::int32_t size, const char* prefix, std::int32_t value);
std::int32_t HttpTextAppendStrParam(char* buffer, std::int32_t size, const char* prefix, const char* value);
// table: 256 entries, 0 means "encode". HttpTextAppendStrParam passes
// exactly the ASCII letters and digits.
std::int32_t HttpTextAppendStrParamWith(char* buffer, std::int32_t size, const char* prefix, const char* value,
                                        const char* table);

std::int32_t HttpTextUrlDecode(const char* text, char* buffer, std::int32_t size);
// 0 with the first pair of a URL or query; -1 when empty or without '='.
std::int32_t HttpTextQueryParam(const char* url, char* name, std::int32_t nameSize, char* value, std::int32_t valueSize,
                                const char** next);
// The CR LF ending the request line, or null for an unknown method or a
// malformed line.
const char* HttpTextParseRequestLine(const char* request, char* method, std::int32_t methodSize, char* path,
                                     std::int32_t pathSize, char* query, std::int32_t querySize,
                                     std::int32_t* methodIndex, std::int32_t* http10);

// Resolves a URI reference (length bytes) against an absolute base URI:
// merge, dot-segment removal, authority-relative and query-only references;
// the fragment is left out. With no buffer and size 0 a length with the
// terminator that suffices; otherwise 0, or -1 when the base has no scheme
// or the result does not fit (buffer emptied). *end (when given) is the
// result's terminator.
std::int32_t HttpTextResolveReference(const char* base, const char* reference, std::int32_t length, char* buffer,
                                      std::int32_t size, char** end);
// The "location" field of a response header resolved against the request's
// URL (base), as HttpTextResolveReference; -1 also when the field is
// missing or its value holds blanks or controls inside it.
std::int32_t HttpTextResolveLocation(const char* header, const char* base, char* buffer, std::int32_t size, char** end);

// Appends formatted text within the space; remembers when it did not fit.
struct HttpTextWriter {
    char* out;
    std::int32_t space;
    std::int32_t length = 0;
    bool overflow = false;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Sets the header text appended to every request ('apnd'): null or empty
// clears it; a missing final CR LF is added. The text lives in *append
// (capacity in *capacity), grown through allocate and freed through release.
// 0, or -1 when the memory can't be had.
template <class Allocate, class Release>
std::int32_t HttpTextSetAppend(char** append, std::int32_t* capacity, const char* text, Allocate allocate,
                               Release release) {
    if (text == nullptr || text[0] == '\0') {
        release(*append);
        *append = nullptr;
        *capacity = 0;
        return 0;
    }
    const auto length = static_cast<std::int32_t>(std::strlen(text));
    if (*append != nullptr && std::strcmp(*append, text) == 0) return 0;
    if (*append == nullptr || *capacity < length + 3) {
        auto* grown = static_cast<char*>(allocate(length + 3));
        if (grown == nullptr) return -1;
        release(*append);
        *append = grown;
        *capacity = length + 3;
    }
    std::memcpy(*append, text, static_cast<std::size_t>(length) + 1);
    if (length < 2 || std::strcmp(text + length - 2, "\r\n") != 0) std::memcpy(*append + length, "\r\n", 3);
    return 0;
}
