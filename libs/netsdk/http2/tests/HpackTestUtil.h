// Helpers shared by the HPACK tests: an owning context and encode and decode
// calls on exactly sized heap buffers (so a write past the end trips ASan).
#pragma once

#include <netsdk/http2/Hpack.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hpacktest {

// Owns one HPACK context for a scope. Copying is deleted because two owners would destroy the same
// reference twice.
class Context {
public:
    // The tests pass decoding as 0 for an encoder and 1 for a decoder.
    Context(std::uint32_t tableSize, std::int32_t decoding) : mRef(HpackCreate(tableSize, decoding)) {}
    ~Context() { HpackDestroy(mRef); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    HpackRefT* get() const { return mRef; }
    // Lets a Context be passed straight to the Hpack calls; the pointer is good only while the
    // Context lives.
    operator HpackRefT*() const { return mRef; }

private:
    HpackRefT* mRef;
};

// The block's bytes; "-1" when encoding fails.
inline std::string encodeBytes(HpackRefT* ref, const std::string& text, bool huffman, std::int32_t size = -1) {
    // A negative size asks for the default, twice the text plus 64, so even an empty text gets a
    // buffer. Tests of short buffers pass their own size.
    if (size < 0) size = static_cast<std::int32_t>(text.size()) * 2 + 64;
    auto block = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
    const std::int32_t length = HpackEncode(ref, text.c_str(), block.get(), size, huffman ? 1 : 0);
    if (length < 0) return "-1";
    EXPECT_LE(length, size);
    return std::string(reinterpret_cast<const char*>(block.get()), static_cast<std::size_t>(length));
}

inline std::string encode(HpackRefT* ref, const std::string& text, bool huffman) {
    const std::string bytes = encodeBytes(ref, text, huffman);
    // The failure mark is passed on as it is; in hex it would read like a block.
    return bytes == "-1" ? bytes : Quarn::Test::ToHex(bytes);
}

// The result of HpackDecode and the text, on a text buffer of textSize.
inline std::int32_t decodeInto(HpackRefT* ref, std::string_view block, std::int32_t textSize, std::string* text) {
    // textSize has to be at least 1, as the first byte is read below after a failure.
    auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(textSize));
    const std::int32_t result = HpackDecode(ref, reinterpret_cast<const std::uint8_t*>(block.data()),
                                            static_cast<std::int32_t>(block.size()), buffer.get(), textSize);
    if (text != nullptr) *text = result >= 0 ? std::string(buffer.get(), static_cast<std::size_t>(result)) : "-1";
    if (result >= 0) {
        // Strictly less: the terminating NUL needs a byte that the result does not count.
        EXPECT_LT(result, textSize);
        EXPECT_EQ(buffer[static_cast<std::size_t>(result)], '\0');
    } else {
        EXPECT_EQ(buffer[0], '\0') << "a failed decode leaves no text";
    }
    return result;
}

inline std::string decode(HpackRefT* ref, std::string_view block, std::int32_t textSize = 1 << 16) {
    std::string text;
    decodeInto(ref, block, textSize, &text);
    return text;
}

inline std::int32_t decodeResult(HpackRefT* ref, std::string_view hex, std::int32_t textSize = 4096) {
    // The temporary bytes live until the call returns, so the view of them stays good.
    return decodeInto(ref, Quarn::Test::FromHexString(hex), textSize, nullptr);
}

}  // namespace hpacktest
