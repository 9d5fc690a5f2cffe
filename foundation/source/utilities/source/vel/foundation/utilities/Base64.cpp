/*
 * Turns bytes into Base64 text and back, in the standard or URL-safe alphabet. The encoding
 * overloads all end in one loop over the SDK encoder, while decoding is done here, six bits per
 * character, and reports a foreign character as an error result instead of throwing.
 */
#include <vel/foundation/utilities/Base64.h>

#include <netsdk/cert/Asn.h>

#include <fmt/format.h>

#include <algorithm>

namespace vel::foundation {

namespace {

// The SDK encoder counts in 32 bits: longer inputs go through it in whole groups of three.
constexpr size_t kEncodeChunk = size_t(3) << 24;

std::string encode(const uint8_t* data, size_t size, uint32_t options) {
    const char* alphabet = (options & kBase64UrlSafe) != 0 ? kBase64Url : kBase64Standard;
    const int32_t pad = (options & kBase64NoPad) != 0 ? 0 : 1;
    if (size == 0) return {};
    std::string out(base64EncodedLength(size) + 1, '\0');
    size_t written = 0;
    for (size_t done = 0; done < size;) {
        // Whole groups of three leave no remainder, so padding can appear only after the last
        // chunk and the pieces join into one text. A full chunk of 50331648 bytes gives 67108864
        // characters, well within int32_t.
        const size_t take = std::min(kEncodeChunk, size - done);
        const int32_t n = Base64EncodeAlphabet(data + done, static_cast<int32_t>(take), out.data() + written,
                                               static_cast<int32_t>(std::min<size_t>(out.size() - written, INT32_MAX)),
                                               alphabet, pad);
        if (n < 0) return {};  // cannot happen: the buffer holds the whole text
        written += static_cast<size_t>(n);
        done += take;
    }
    out.resize(written);
    return out;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes, uint32_t options) {
    return encode(bytes.data(), bytes.size(), options);
}

std::string base64Encode(std::string_view bytes, uint32_t options) {
    return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), options);
}

std::string base64UrlEncode(std::span<const uint8_t> bytes) {
    return base64Encode(bytes, kBase64UrlSafe | kBase64NoPad);
}

std::string base64UrlEncode(std::string_view bytes) { return base64Encode(bytes, kBase64UrlSafe | kBase64NoPad); }

int32_t base64CharValue(char c, bool urlSafe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (urlSafe ? '-' : '+')) return 62;
    if (c == (urlSafe ? '_' : '/')) return 63;
    return -1;
}

Result<std::string, std::string> base64Decode(std::string_view text, uint32_t options) {
    const bool urlSafe = (options & kBase64UrlSafe) != 0;
    const size_t n = text.size();
    const size_t padding = (4 - n % 4) % 4;
    // For text made only of '=', find_last_not_of gives npos, and adding 1 wraps to 0, so trailing
    // equals n.
    const size_t trailing = n - std::min(n, text.find_last_not_of('=') + 1);
    // '=' or '====' alone would make the length negative.
    const size_t full = (n + padding) / 4 * 3;
    // "TQ==" has padding 0, trailing 2 and full 3, so length 1; "TWE" has padding 1 and trailing
    // 0, so length 2.
    const size_t length = full > padding + trailing ? full - padding - trailing : 0;

    std::string out(length, '\0');
    size_t position = 0;
    uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int32_t value = base64CharValue(c, urlSafe);
        if (value < 0) return makeError(fmt::format("Invalid base64 character found: [{}]", c));
        // A byte after the 2nd, 3rd and 4th character of each group of four.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        held += 6;
        if (held < 8) continue;
        held -= 8;
        // In "TWE", T (19) and W (22) make 1238 in 12 bits; shifting by 4 gives 77, 'M', and the
        // low 4 bits stay for the next character. Surplus '=' can make length smaller than the
        // number of bytes decoded, so the check keeps the write inside out.
        if (position < length) out[position] = static_cast<char>(bits >> held);
        ++position;
        bits &= (1u << held) - 1;
    }
    return makeOk(std::move(out));
}

Result<std::string, std::string> base64UrlDecode(std::string_view text) {
    return base64Decode(text, kBase64UrlSafe | kBase64NoPad);
}

}  // namespace vel::foundation
