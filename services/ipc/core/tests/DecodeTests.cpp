/*
 * Feeds serialized envelopes to decodeIncomingAnyMessage and checks the resulting kind together
 * with the logged text. The fixture holds one registry, one chunk table and the recorded log,
 * which the calls within a test share, so chunks from one call are still pending in the next.
 * Cases run from whole and chunked messages, through unreadable or unregistered ones, to envelopes
 * cut short or given false lengths. Error texts are compared word for word, so rewording a log
 * line or renaming a type means updating them here.
 */
#include "IpcTestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vel::services::ipc::test {
namespace {

using foundation::messaging::MessageRegistryBinary;
using foundation::testing::RecordingServices;
using Kind = IncomingAnyMessageResult::Kind;

// Ping is the one message type registered, so a name such as "x" serves as an unregistered type.
// The constructor body may use registry although it is declared further down, since members are
// constructed before the body runs.
class Decode : public ::testing::Test {
protected:
    Decode() { foundation::messaging::registerBinaryMessage<Ping>(registry); }

    IncomingAnyMessageResult decode(const std::string& bytes, const std::string& peer = "p") {
        return decodeIncomingAnyMessage(bytes, peer, table, registry);
    }

    // Keeps the order of logging, which lets a test compare the whole list against its sequence of
    // calls.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == LogSeverity::ERROR) out.push_back(line.message);
        }
        return out;
    }

    static std::string packed(const MessagePtr& message) {
        auto result = packAnyMessage(message);
        EXPECT_TRUE(result.isOk());
        return result.isOk() ? result.unwrapUnchecked().packedData : std::string();
    }

    RecordingServices services;
    MessageRegistryBinary registry;
    PartialMessageTable table;
};

TEST_F(Decode, AnAnyMessageDecodesWithPythonsTypeId) {
    auto result = decode(packed(makePing("hi", 9)));
    ASSERT_EQ(result.kind, Kind::Decoded);
    ASSERT_TRUE(result.message.has_value());
    const MessagePtr& message = *result.message;
    ASSERT_NE(message->get<Ping>(), nullptr);
    EXPECT_EQ(message->get<Ping>()->text, "hi");
    EXPECT_EQ(message->get<Ping>()->count, 9u);

    // Recomputes the id as a 64-bit FNV-1a hash of the type name. Python integers do not overflow,
    // so the mask does the wrapping that std::uint64_t does by itself. The newline added in the
    // comparison is the one print writes.
    auto fnv = Quarn::Test::RunPython(R"(
import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode():
    h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print(h)
)",
                                      {kPingName});
    ASSERT_TRUE(fnv.ok()) << fnv.err;
    EXPECT_EQ(std::to_string(message->getMessageId()) + "\n", fnv.out);
    EXPECT_TRUE(services.logger.lines().empty());
}

TEST_F(Decode, AChunkedMessageDecodesWhenItsLastPartArrives) {
    // The text alone fills a chunk, so the envelope's other bytes push it into a second part.
    const std::string envelope = packed(makePing(std::string(kMaxChunkSize, 'x'), 2));
    std::vector<std::string> parts;
    ASSERT_TRUE(forEachAnyMessageChunk(
            PackedAnyMessage{kPingName, envelope}, [] { return std::uint64_t{77}; },
            [&](BinaryMessage&& message) {
                parts.push_back(message.messagedata());
                return true;
            }));
    ASSERT_EQ(parts.size(), 2u);
    // The last part goes first to show that arrival order does not matter. Both calls must name
    // the same peer, because chunks are kept per peer and nonce; the default "p" in one of them
    // would leave two unfinished messages.
    EXPECT_EQ(decode(parts[1], "server").kind, Kind::Pending);
    auto result = decode(parts[0], "server");
    ASSERT_EQ(result.kind, Kind::Decoded);
    EXPECT_EQ((*result.message)->get<Ping>()->text.size(), kMaxChunkSize);
    EXPECT_TRUE(errors().empty());
}

TEST_F(Decode, FailuresAreLoggedWithTheirTexts) {
    EXPECT_EQ(decode(envelopeOf(AnyMessage{"x", ""})).kind, Kind::Failed);
    // These 8 bytes are used up as the length of the type name, and no name follows.
    EXPECT_EQ(decode("garbage!", "peer-1").kind, Kind::Failed);
    // A name that the registry holds but a payload that is not its message.
    EXPECT_EQ(decode(envelopeOf(AnyMessage{kPingName, "abc"})).kind, Kind::Failed);
    // Envelopes cut short after their type name.
    std::string any = envelopeOf(AnyMessage{"x", "y"});
    // The AnyMessage type name ends at byte 46, so 4 of the 8 bytes of the next length remain, as
    // the expected text says.
    EXPECT_EQ(decode(any.substr(0, 50)).kind, Kind::Failed);
    std::string partial = envelopeOf(PartialMessage{1, 0, 1, "y"});
    // The payload's length starts at byte 58 of a PartialMessage envelope, so 2 of its 8 bytes
    // remain.
    EXPECT_EQ(decode(partial.substr(0, 60)).kind, Kind::Failed);

    const std::vector<std::string> expected = {
            "Failed to convert AnyMessage to Message, type:[x], error:[No registered unpacker for requested type, did "
            "you add it in gIpcMessageRegistry*?]",
            "Failed to parse serialized IPC message peer:[peer-1], size:[8]",
            "Failed to convert AnyMessage to Message, type:[vel::domain::messages::test::Ping], error:[[][Binary input "
            "declares 8 bytes with only 3 bytes remaining]\nWhile processing <vel::domain::messages::test::Ping>]",
            "Failed to deserialize IPC AnyMessage peer:[p], error:[Failed to unpack as "
            "vel::foundation::messaging::AnyMessage: [[][Binary input declares 8 bytes with only 4 bytes "
            "remaining]\nWhile processing <vel::foundation::messaging::AnyMessage> in "
            "<vel::serialization::BasicAny<cereal::BinaryInputArchive>::DeserializationHelper<vel::foundation::"
            "messaging::AnyMessage>()>]]",
            "Failed to deserialize partial IPC message peer:[p], error:[Failed to unpack as "
            "vel::services::ipc::PartialMessage: [[][Binary input declares 8 bytes with only 2 bytes "
            "remaining]\nWhile processing <vel::services::ipc::PartialMessage> in "
            "<vel::serialization::BasicAny<cereal::BinaryInputArchive>::DeserializationHelper<vel::services::ipc::"
            "PartialMessage>()>]]",
    };
    // Comparing the full list also proves that each failure logs exactly one line.
    EXPECT_EQ(errors(), expected);
}

TEST_F(Decode, AReassembledMessageThatDoesNotConvertIsLoggedAsReconstructed) {
    const std::string inner = envelopeOf(AnyMessage{"x", "payload"});
    // Part 0 of 1 completes its message at once, so the result is Failed and not Pending. The
    // inner envelope reads well; it fails because "x" is not registered, and the text differs from
    // the one for an AnyMessage that arrived whole.
    auto result = decode(envelopeOf(PartialMessage{4, 0, 1, inner}));
    EXPECT_EQ(result.kind, Kind::Failed);
    EXPECT_FALSE(result.message.has_value());
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to convert reconstructed AnyMessage to Message, error:[No "
                                                 "registered unpacker for requested type, did you add it in "
                                                 "gIpcMessageRegistry*?]"});
}

TEST_F(Decode, OtherEnvelopesAreUnsupportedWithNothingLogged) {
    auto response = Envelope::pack(SubscriptionRequest{{"a"}});
    ASSERT_TRUE(response.isOk());
    EXPECT_EQ(decode(response.peekUnchecked().data).kind, Kind::Unsupported);

    // A response made as the server makes it: name, count, names.
    const std::string name = "vel::services::ipc::SubscriptionsResponse";
    // The bytes are the name with its length, a count of 1, and one entry of length 1 holding "a".
    EXPECT_EQ(decode(le64(name.size()) + name + le64(1) + le64(1) + "a").kind, Kind::Unsupported);
    EXPECT_TRUE(services.logger.lines().empty());
    EXPECT_TRUE(table.lock()->empty());
}

// Every prefix of real envelopes, and their length fields set past the
// input, must be refused cleanly: the sanitizers watch for the rest.
TEST_F(Decode, CutAndInflatedEnvelopesFailCleanly) {
    const std::string any = packed(makePing("hello world", 5));
    // This is the second of two parts, so it could at most stay pending. It shares nonce 3 with
    // the single-part envelope below, and thus the same table key.
    const std::string partial = envelopeOf(PartialMessage{3, 1, 2, any});
    const std::string single = envelopeOf(PartialMessage{3, 0, 1, any});
    const std::uint64_t t = std::string(kPingName).size();

    auto acceptable = [](Kind kind) { return kind == Kind::Failed || kind == Kind::Pending; };
    for (const std::string* envelope : {&any, &partial, &single}) {
        // Stops one byte short of the full envelope, because the complete one would be accepted.
        // Length 0 covers empty input.
        for (size_t length = 0; length < envelope->size(); ++length) {
            EXPECT_TRUE(acceptable(decode(envelope->substr(0, length)).kind)) << length;
        }
    }

    struct Field {
        const std::string* envelope;
        size_t offset;
    };
    // Each offset is the start of an 8-byte length: 0 for the envelope's type name, 46 for the
    // AnyMessage's own type name, 54 + t for its payload after a name of t characters, and 58 for
    // a chunk's payload.
    const Field fields[] = {{&any, 0}, {&any, 46}, {&any, 54 + t}, {&partial, 0}, {&partial, 58}, {&single, 58}};
    for (const Field& field : fields) {
        // Two huge values, one of them with just the top bit set, and one barely too large: size +
        // 1 is more than the input holds from any offset.
        for (const std::uint64_t value :
             {std::uint64_t{1} << 40, std::uint64_t{1} << 63, std::uint64_t{field.envelope->size() + 1}}) {
            std::string bytes = *field.envelope;
            bytes.replace(field.offset, 8, le64(value));
            EXPECT_TRUE(acceptable(decode(bytes).kind)) << field.offset << " " << value;
        }
    }
    // The chunks here all come from peer "p" under nonce 3, so there is one key they could be
    // stored under.
    EXPECT_TRUE(table.lock()->size() <= 1u);
}

}  // namespace
}  // namespace vel::services::ipc::test
