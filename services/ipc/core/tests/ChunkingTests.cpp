/*
 * Exercises the sender's chunking and the receiver's reassembly against each other at their size
 * limits. Messages go through forEachAnyMessageChunk into a Sent, partOf reads the chunks back,
 * and handlePartialMessage collects them in a table local to the test. The sizes sit on or one
 * byte past a limit: one chunk, 64 MiB, and 19 full chunks. Log lines and assert reports are
 * counted as well as results, so an additional or missing report fails a test too.
 */
#include "IpcTestSupport.h"

#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vel::services::ipc::test {
namespace {

using foundation::testing::AssertRecorder;
using foundation::testing::RecordingServices;

// An AnyMessage whose envelope is exactly size bytes (size >= 71).
AnyMessage anyOfEnvelopeSize(std::uint64_t size) {
    // The 71 bytes around the payload are an 8-byte length and the 38-character AnyMessage type
    // name, an 8-byte length and the 9 characters of "test.Blob", and the payload's own 8-byte
    // length. A size below 71 would wrap around in the unsigned subtraction.
    std::string payload(size - 71, '\0');
    // Scattered marks with a running value let a comparison notice chunks joined in the wrong
    // order, which a payload of equal bytes would hide.
    for (size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<char>(i / 4093);
    return AnyMessage{"test.Blob", std::move(payload)};
}

struct Sent {
    std::vector<BinaryMessage> messages;
    int nonceCalls = 0;
};

bool sendAll(const PackedAnyMessage& packed, Sent& sent, std::uint64_t nonce = 42) {
    return forEachAnyMessageChunk(
            packed,
            [&] {
                // Counted so that tests can tell a message sent whole, which needs no nonce, from
                // a split one, which asks for it once.
                ++sent.nonceCalls;
                return nonce;
            },
            [&](BinaryMessage&& message) {
                sent.messages.push_back(std::move(message));
                return true;
            });
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a chunk that does
// not unpack is recorded as a failure and comes back as an empty part.
PartialMessage partOf(const BinaryMessage& message) {
    Envelope envelope;
    EXPECT_TRUE(envelope.parse(std::string(message.messagedata())));
    auto part = envelope.unpack<PartialMessage>();
    EXPECT_TRUE(part.isOk()) << part.peekErrorUnchecked();
    return part.isOk() ? part.unwrapUnchecked() : PartialMessage{};
}

TEST(Chunking, UpToOneChunkGoesWholeAndOneByteMoreInTwoParts) {
    RecordingServices services;
    Sent whole;
    const PackedAnyMessage fits{"t", std::string(kMaxChunkSize, 'a')};
    EXPECT_TRUE(sendAll(fits, whole));
    ASSERT_EQ(whole.messages.size(), 1u);
    EXPECT_EQ(whole.messages[0].messagedata(), fits.packedData);
    EXPECT_EQ(whole.nonceCalls, 0);

    Sent split;
    PackedAnyMessage over{"t", std::string(kMaxChunkSize, 'b') + "c"};
    EXPECT_TRUE(sendAll(over, split, 5));
    EXPECT_EQ(split.nonceCalls, 1);
    ASSERT_EQ(split.messages.size(), 2u);
    const PartialMessage first = partOf(split.messages[0]);
    const PartialMessage second = partOf(split.messages[1]);
    // The limit applies to the chunk's data, not to the envelope around it. The 66 extra bytes are
    // an 8-byte length and the 34-character PartialMessage name, 8 for the nonce, 8 for part index
    // and count together, and 8 for the data's length.
    EXPECT_EQ(split.messages[0].messagedata().size(), 66 + kMaxChunkSize);
    EXPECT_EQ(first, (PartialMessage{5, 0, 2, std::string(kMaxChunkSize, 'b')}));
    EXPECT_EQ(second, (PartialMessage{5, 1, 2, "c"}));
    EXPECT_EQ(countAt(services.logger.lines(), LogSeverity::DEBUG), 2u);
    EXPECT_EQ(countLines(services.logger.lines(), LogSeverity::DEBUG, "Creating Part [1] of [2]"), 1u);

    // Called directly because forEachAnyMessageChunk sends an empty envelope whole and would not
    // get here.
    EXPECT_TRUE(PartialMessageHandler::splitMessage("", 1).empty());
}

TEST(Chunking, SixtyFourMiBGoesAsNineteenPartsThatReassembleInAnyOrder) {
    RecordingServices services;
    AssertRecorder asserts;
    const AnyMessage any = anyOfEnvelopeSize(kDiagnosticMessageSize);
    const std::string envelope = envelopeOf(any);
    ASSERT_EQ(envelope.size(), kDiagnosticMessageSize);

    Sent sent;
    ASSERT_TRUE(sendAll(PackedAnyMessage{any.typeName, envelope}, sent));
    // 18 full chunks carry 66,060,288 bytes, and the 19th carries the remaining 1,048,576.
    ASSERT_EQ(sent.messages.size(), 19u);
    EXPECT_TRUE(asserts.reports().empty());

    std::vector<PartialMessage> parts;
    for (const BinaryMessage& message : sent.messages) parts.push_back(partOf(message));
    // The fixed seed keeps the order the same from run to run, so a failure can be repeated.
    std::shuffle(parts.begin(), parts.end(), std::mt19937(1234));

    PartialMessageTable table;
    std::optional<AnyMessage> whole;
    for (size_t i = 0; i < parts.size(); ++i) {
        whole = PartialMessageHandler::handlePartialMessage(parts[i], "server", table);
        if (i + 1 < parts.size()) {
            ASSERT_FALSE(whole.has_value()) << i;
        }
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(*whole == any);
    // Completing a message must also remove its entry, or it would go on counting against the
    // peer's caps.
    EXPECT_TRUE(table.lock()->empty());
    EXPECT_EQ(countAt(services.logger.lines(), LogSeverity::ERROR), 0u);
}

TEST(Chunking, OneByteOverSixtyFourMiBIsReportedBySenderAndRefusedByReceiver) {
    RecordingServices services;
    AssertRecorder asserts;
    const std::string envelope = envelopeOf(anyOfEnvelopeSize(kDiagnosticMessageSize + 1));

    Sent sent;
    ASSERT_TRUE(sendAll(PackedAnyMessage{"test.Blob", envelope}, sent, 3));
    // Passing the threshold is reported but does not stop the sender: all 19 chunks still go out.
    ASSERT_EQ(sent.messages.size(), 19u);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, foundation::AssertLevel::Error);
    EXPECT_EQ(reports[0].condition, "packedData.size() <= kDiagnosticMessageSize");
    EXPECT_EQ(reports[0].function, "splitMessage");
    EXPECT_EQ(reports[0].message,
              "IPC message exceeds diagnostic size threshold size:[67108865], threshold:[67108864]");

    PartialMessageTable table;
    // Fed in order, the first 18 parts total 66,060,288 bytes and fit. The last one brings
    // 1,048,577 more, which makes 67,108,865 and passes the limit, hence a single ERROR line and
    // an entry that is dropped.
    for (const BinaryMessage& message : sent.messages) {
        EXPECT_FALSE(PartialMessageHandler::handlePartialMessage(partOf(message), "client", table).has_value());
    }
    EXPECT_TRUE(table.lock()->empty());
    const auto lines = services.logger.lines();
    EXPECT_EQ(countAt(lines, LogSeverity::ERROR), 1u);
    EXPECT_EQ(countLines(lines, LogSeverity::ERROR,
                         "Partial message exceeds size limit peer:[client], nonce:[3], threshold:[67108864]"),
              1u);
}

TEST(Chunking, TwentyPartsAreEachRefusedAsInvalid) {
    RecordingServices services;
    AssertRecorder asserts;
    const std::uint64_t size = 19 * kMaxChunkSize + 1;  // 69,730,305
    Sent sent;
    ASSERT_TRUE(sendAll(PackedAnyMessage{"t", std::string(size, 'z')}, sent, 8));
    ASSERT_EQ(sent.messages.size(), 20u);
    // The size is checked once per message, not once per chunk.
    EXPECT_EQ(asserts.reports().size(), 1u);

    PartialMessageTable table;
    for (const BinaryMessage& message : sent.messages) {
        EXPECT_FALSE(PartialMessageHandler::handlePartialMessage(partOf(message), "p", table).has_value());
        // Checked inside the loop because a part count of 20 is above kMaxPartCount, so not even
        // the first chunk may create an entry.
        EXPECT_TRUE(table.lock()->empty());
    }
    const auto lines = services.logger.lines();
    EXPECT_EQ(countAt(lines, LogSeverity::ERROR), 20u);
    EXPECT_EQ(countLines(lines, LogSeverity::ERROR,
                         "Invalid partial message chunk peer:[p], nonce:[8], part:[0], parts:[20], size:[3670016]"),
              1u);
    EXPECT_EQ(countLines(lines, LogSeverity::ERROR,
                         "Invalid partial message chunk peer:[p], nonce:[8], part:[19], parts:[20], size:[1]"),
              1u);
}

TEST(Chunking, AHandlerAnsweringFalseEndsTheWalk) {
    int calls = 0;
    auto refuse = [&](BinaryMessage&&) {
        ++calls;
        return false;
    };
    // Three chunks: two full ones and one of a single byte.
    const PackedAnyMessage large{"t", std::string(2 * kMaxChunkSize + 1, 'q')};
    EXPECT_FALSE(forEachAnyMessageChunk(
            large, [] { return std::uint64_t{0}; }, refuse));
    EXPECT_EQ(calls, 1);

    calls = 0;
    EXPECT_FALSE(forEachAnyMessageChunk(
            PackedAnyMessage{"t", "small"}, [] { return std::uint64_t{0}; }, refuse));
    EXPECT_EQ(calls, 1);

    // Going on after the first chunk only.
    calls = 0;
    // The handler answers true for the first chunk and false for the second, so the third is not
    // handed over.
    EXPECT_FALSE(forEachAnyMessageChunk(
            large, [] { return std::uint64_t{0}; }, [&](BinaryMessage&&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vel::services::ipc::test
