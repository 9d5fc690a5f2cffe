// A bounded mutation run: recorded header blocks, changed at random, fed to
// the decoder on exactly sized buffers (ASan watches every access), and any
// text fed to the encoder. Seeds are fixed, so a failure repeats.
#include "HpackRecordedBlocks.h"
#include "HpackTestUtil.h"

#include <netsdk/http2/Hpack.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace hpacktest;

namespace {

// Decoded text is whole lines of "name: value\r\n"; a CR or LF anywhere else
// would be a forged line.
::testing::AssertionResult wellFormed(const char* text, std::int32_t length) {
    // Catches a zero byte inside the text, which would make strlen stop short of the returned
    // length.
    if (static_cast<std::int32_t>(std::strlen(text)) != length)
        return ::testing::AssertionFailure() << "length " << length << " but strlen " << std::strlen(text);
    std::int32_t lineStart = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        if (text[i] == '\n') return ::testing::AssertionFailure() << "bare LF at " << i;
        if (text[i] != '\r') continue;
        if (i + 1 >= length || text[i + 1] != '\n') return ::testing::AssertionFailure() << "bare CR at " << i;
        // An empty value still passes, since "name: " holds the separator. A line with no ": " at
        // all does not.
        if (std::string(text + lineStart, static_cast<std::size_t>(i - lineStart)).find(": ") == std::string::npos)
            return ::testing::AssertionFailure() << "line without a separator at " << lineStart;
        lineStart = i + 2;
        // Steps over the LF of a proper pair, which the bare LF check would otherwise reject on
        // the next pass.
        ++i;
    }
    // For "a: b\r\n" the CR is at 4, so lineStart becomes 6, equal to the length. Text after the
    // last pair leaves it short, and empty text passes with 0 on both sides.
    if (lineStart != length) return ::testing::AssertionFailure() << "unterminated last line";
    return ::testing::AssertionSuccess();
}

// Accepts CR and LF only as a pair: "a\r\nb" gives false, while "a\rb", "a\nb" and a CR at the
// very end give true.
bool hasBareCrOrLf(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    }
    return false;
}

// Random edits drawn from one seeded generator. The draws depend on each other in sequence, so
// adding or removing one changes the inputs of all later rounds.
class Mutator {
public:
    explicit Mutator(std::uint32_t seed) : mRng(seed) {}

    // Returns 0 for n == 0 instead of dividing by zero, which lets mutate() work on a block that
    // earlier edits have emptied.
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : mRng() % n; }

    void mutate(std::string& block, const std::string& other) {
        static const unsigned char kEdges[] = {0x00, 0x0f, 0x10, 0x1f, 0x20, 0x3f, 0x40, 0x7f, 0x80, 0xbe, 0xff};
        for (std::uint32_t n = 1 + below(4); n > 0; --n) {
            // May equal the size, which is a valid place to insert or cut but not to overwrite or
            // erase. Those cases test for it and then leave the block as it is.
            const std::uint32_t at = below(static_cast<std::uint32_t>(block.size()) + 1);
            switch (below(8)) {
            case 0:
                if (at < block.size()) block[at] = static_cast<char>(block[at] ^ (1 << below(8)));
                break;
            case 1:
                if (at < block.size()) block[at] = static_cast<char>(mRng());
                break;
            case 2:
                if (at < block.size()) block[at] = static_cast<char>(kEdges[below(sizeof kEdges)]);
                break;
            case 3: block.insert(at, 1, static_cast<char>(mRng())); break;
            case 4:
                if (at < block.size()) block.erase(at, 1 + below(8));
                break;
            // Only ever shortens, as the position is never beyond the end. Position 0 empties the
            // block.
            case 5: block.resize(at); break;
            case 6: {
                const std::uint32_t from = below(static_cast<std::uint32_t>(block.size()));
                // substr makes a copy first, so inserting a block's own bytes into itself is well
                // defined.
                block.insert(at, block.substr(from, below(16)));
                break;
            }
            default: block.insert(at, other.substr(below(static_cast<std::uint32_t>(other.size())), below(32)));
            }
        }
    }

private:
    std::mt19937 mRng;
};

TEST(HpackMutation, DecoderStaysInsideItsBuffers) {
    std::vector<std::vector<std::string>> connections;
    for (const auto& recorded : kRecordedConnections) {
        connections.emplace_back();
        for (const char* hex : recorded) connections.back().push_back(Quarn::Test::FromHexString(hex));
    }
    // The unmutated recording decodes whole.
    for (const auto& blocks : connections) {
        // One context per connection, used for its blocks in order: later blocks may refer to
        // table entries that earlier ones added.
        Context decoder(4096, 1);
        for (const std::string& block : blocks) {
            std::string text;
            ASSERT_GT(decodeInto(decoder, block, 4096, &text), 0);
        }
    }
    Mutator mutator(0x37a);
    std::int32_t decoded = 0;
    std::int32_t refused = 0;
    for (int round = 0; round < 4000; ++round) {
        const auto& blocks = connections[mutator.below(static_cast<std::uint32_t>(connections.size()))];
        // A new decoder each round keeps one round's damaged table out of the next. Within the
        // round it is kept even after a refusal, so later blocks also meet a table left by broken
        // input.
        Context decoder(4096, 1);
        ASSERT_NE(decoder.get(), nullptr);
        for (const std::string& original : blocks) {
            std::string block = original;
            // About a third of the blocks stay as recorded, so intact input also runs on a table
            // that a changed block may have altered.
            if (mutator.below(3) != 0) {
                mutator.mutate(block, blocks[mutator.below(static_cast<std::uint32_t>(blocks.size()))]);
            }
            // Half the draws stay within 600 bytes to make running out of room common. The
            // smallest size, 1, holds just the terminator.
            const auto textSize = static_cast<std::int32_t>(1 + mutator.below(mutator.below(2) ? 600 : 4096));
            // Exact sizes: the block without slack, the text as asked.
            auto input = std::make_unique<std::uint8_t[]>(block.size());
            std::memcpy(input.get(), block.data(), block.size());
            auto text = std::make_unique<char[]>(static_cast<std::size_t>(textSize));
            const std::int32_t result = HpackDecode(decoder, block.empty() ? nullptr : input.get(),
                                                    static_cast<std::int32_t>(block.size()), text.get(), textSize);
            if (result < 0) {
                ASSERT_EQ(result, -1);
                // A refusal must also leave an empty string, even when the buffer is a single
                // byte.
                ASSERT_EQ(text[0], '\0');
                ++refused;
                continue;
            }
            ++decoded;
            // Strictly less, because the terminator needs a byte that the result does not count.
            ASSERT_LT(result, textSize);
            ASSERT_TRUE(wellFormed(text.get(), result)) << Quarn::Test::ToHex(block);
        }
    }
    // Both outcomes were reached, so the run exercised more than the refusals.
    EXPECT_GT(decoded, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(HpackMutation, EncoderTakesAnyText) {
    Mutator mutator(0x37b);
    const std::string seed =
            ":method: GET\r\n:path: /a\r\n:scheme: https\r\n:authority: example.com\r\n"
            "user-agent: NetHttp 2.0/TS 18.0.0 (AppleOSX)\r\nx-folded: one\r\n two\r\naccept: */*\r\n";
    // Both contexts last for the whole run, so the two tables have to stay in step from round to
    // round.
    Context encoder(4096, 0);
    Context decoder(4096, 1);
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        mutator.mutate(text, seed);
        // The encoder gets a C string and stops at the first zero byte. Cutting the text there
        // keeps the later CR and LF check on the same characters the encoder saw.
        text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
        // Ranges from 1 to eight more than the text length, so blocks that do not fit come up as
        // well.
        const auto size = static_cast<std::int32_t>(1 + mutator.below(static_cast<std::uint32_t>(text.size()) + 8));
        auto block = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
        const std::int32_t length = HpackEncode(encoder, text.c_str(), block.get(), size, mutator.below(2));
        ASSERT_GE(length, -1);
        ASSERT_LE(length, size);
        // Goes on without clearing either side, so an encode that failed must not have put its
        // table out of step with the decoder's.
        if (length < 0) continue;
        // What the encoder wrote decodes on the peer's table (refused only
        // for a CR or LF the field walk let through).
        std::string decoded;
        // The text room of 65536 bytes is far more than these inputs need, so a refusal here
        // points to the content and not to a small buffer.
        const std::int32_t result = decodeInto(
                decoder, std::string_view(reinterpret_cast<const char*>(block.get()), static_cast<std::size_t>(length)),
                1 << 16, &decoded);
        if (result < 0) {
            ASSERT_TRUE(hasBareCrOrLf(text)) << text;
            // The decoder stopped midway: start both sides afresh.
            HpackClear(encoder);
            HpackClear(decoder);
        }
    }
}

}  // namespace
