/*
 * Checks the pipe records against bytes built by a Python script, and then how received datagrams
 * are decoded, rejected and logged. Records are packed with packed and handed to the parsers
 * through bytesOf, which gives a view of the string instead of a copy. The last test covers how
 * subscription lists are compared.
 */
#include "IpcTestSupport.h"

#include <vel/services/ipc/PipeEnvelope.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vel::services::ipc::test {
namespace {

using Quarn::Test::FromHexString;
using Quarn::Test::RunPython;

// Accepts any record type that Envelope::pack takes. A failure is recorded and gives an empty
// string.
std::string packed(const auto& record) {
    auto envelope = Envelope::pack(record);
    EXPECT_TRUE(envelope.isOk()) << envelope.peekErrorUnchecked();
    return envelope.isOk() ? envelope.unwrapUnchecked().data : std::string();
}

// The span points into the caller's string, which must outlive it and keep its size meanwhile. The
// non-const reference also stops a temporary from being passed.
std::span<std::uint8_t> bytesOf(std::string& text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

TEST(PipeEnvelopePython, TheThreeRecordsAreTheStructPackersBytes) {
    auto run = RunPython(R"(
import struct
def s(b): return struct.pack('<Q', len(b)) + b
def names(xs): return struct.pack('<Q', len(xs)) + b''.join(s(x) for x in xs)
print((s(b'vel::services::ipc::PipeEnvelope') + struct.pack('<BQ', 3, 0xfedcba9876543210) + s(b'')).hex())
print((s(b'vel::services::ipc::PipeEnvelope') + struct.pack('<BQ', 2, 7) + s(b'p\x00q')).hex())
print((s(b'vel::services::ipc::PipeRegisterClient') + s(b'QuarnBackgroundService') + names([])).hex())
print((s(b'vel::services::ipc::PipeRegisterClient') + s(b'c') + names([b'vel::a::One', b'b'])).hex())
print((s(b'vel::services::ipc::PipeRegisterClientResponse') + names([b'x', b''])).hex())
)");
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> py;
    for (std::string line; std::getline(lines, line);) py.push_back(FromHexString(line));
    // Fatal, because the indexes 0 to 4 are read below.
    ASSERT_EQ(py.size(), 5u);

    const PipeEnvelope response{3, 0xfedcba9876543210ull, ""};
    EXPECT_EQ(packed(response), py[0]);
    // 57 = 8 + 32 for the type name, 1 for the type byte, 8 for the number after it and 8 for the
    // empty payload's length. No padding follows the type byte.
    EXPECT_EQ(py[0].size(), 57u);
    const PipeEnvelope request{2, 7, std::string("p\0q", 3)};
    EXPECT_EQ(packed(request), py[1]);
    const PipeRegisterClient bare{"QuarnBackgroundService", {}};
    EXPECT_EQ(packed(bare), py[2]);
    // 62 = 8 + 38 for the type name, 8 for the length of clientName and 8 for the count of the
    // empty list.
    EXPECT_EQ(py[2].size(), 62u + bare.clientName.size());
    const PipeRegisterClient named{"c", {"vel::a::One", "b"}};
    EXPECT_EQ(packed(named), py[3]);
    const PipeRegisterClientResponse answer{{"x", ""}};
    EXPECT_EQ(packed(answer), py[4]);

    // And back.
    EXPECT_EQ(parseEnvelopeOrLog(bytesOf(py[0])), response);
    EXPECT_EQ(parseEnvelopeOrLog(bytesOf(py[1])), request);
    // These two records go through envelopeOfBytes and unpack, since parseEnvelopeOrLog yields
    // only a PipeEnvelope.
    EXPECT_EQ(envelopeOfBytes(bytesOf(py[3])).unpack<PipeRegisterClient>().unwrapUnchecked(), named);
    EXPECT_EQ(envelopeOfBytes(bytesOf(py[4])).unpack<PipeRegisterClientResponse>().unwrapUnchecked(), answer);
}

TEST(PipeEnvelope, AnyTypeByteDecodes) {
    // Decoding passes the type byte on without judging it, so whoever reads the envelope must
    // handle values it does not know.
    for (std::uint8_t type : {0, 1, 4, 5, 255}) {
        std::string bytes = packed(PipeEnvelope{type, 0, "x"});
        const auto envelope = parseEnvelopeOrLog(bytesOf(bytes));
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(envelope->type, type);
    }
}

TEST(PipeEnvelope, BadDatagramsAreLoggedAndDropped) {
    foundation::testing::RecordingServices services;
    // A complete envelope, but of another record type.
    std::string registration = packed(PipeRegisterClient{"c", {}});
    // Four bytes, too few even for the 8-byte length of the type name.
    std::string shortOne("\x20\0\0\0", 4);
    std::string whole = packed(PipeEnvelope{2, 1, std::string(100, 'z')});
    // The payload still declares 100 bytes while 99 are left.
    std::string truncated = whole.substr(0, whole.size() - 1);
    // Bytes 0 to 48 hold the type name, type byte and number, so this replaces the payload length
    // with 2^63 - 1 and leaves nothing after it.
    std::string huge = whole.substr(0, 49) + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
    struct Case {
        std::string* bytes;
        // An empty error means that only the start of the unpack failure, given by head, is
        // checked.
        std::string error;
    };
    const std::string head = "Failed to unpack as vel::services::ipc::PipeEnvelope: [";
    const Case cases[] = {
            {&registration, "Cannot unpack vel::services::ipc::PipeRegisterClient as vel::services::ipc::PipeEnvelope"},
            {&shortOne, "Cannot unpack invalid serialized data as vel::services::ipc::PipeEnvelope"},
            {&truncated, ""},
            {&huge, ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that exactly one line must come from the parse that follows.
        services.logger.clear();
        EXPECT_FALSE(parseEnvelopeOrLog(bytesOf(*c.bytes)).has_value());
        const auto lines = services.logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, LogSeverity::ERROR);
        const std::string prefix =
                "Failed to parse pipe IPC envelope, size:[" + std::to_string(c.bytes->size()) + "], error:[";
        // A match at position 0 means the message starts with the prefix, which includes the
        // datagram's size.
        EXPECT_EQ(lines[0].message.rfind(prefix, 0), 0u) << lines[0].message;
        if (!c.error.empty()) {
            EXPECT_EQ(lines[0].message, prefix + c.error + "]");
        } else {
            EXPECT_NE(lines[0].message.find(head), std::string::npos) << lines[0].message;
        }
    }
}

TEST(PipeEnvelope, RegistrationAnswersMatchAsSets) {
    const std::vector<std::string> mine{"a", "b"};
    // Order and repeats do not matter, but a missing or an additional name makes the lists differ.
    EXPECT_TRUE(sameSubscriptions(mine, {"b", "a"}));
    EXPECT_TRUE(sameSubscriptions(mine, {"a", "b", "a"}));
    EXPECT_FALSE(sameSubscriptions(mine, {"a"}));
    EXPECT_FALSE(sameSubscriptions(mine, {"a", "b", "c"}));
}

}  // namespace
}  // namespace vel::services::ipc::test
