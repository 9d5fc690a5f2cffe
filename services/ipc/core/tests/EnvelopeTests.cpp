/*
 * Checks the byte layout of envelopes and how damaged or mismatched input is reported. An envelope
 * is a length-prefixed type name followed by the record's fields, and its lengths are 8-byte
 * little-endian numbers. The EnvelopePython tests take their bytes from a Python script, so
 * packing and unpacking are not merely tested against each other; the Envelope tests stay within
 * C++. Bytes become records through unpacked, which parses and then unpacks, while envelopeOf from
 * the support header goes the other way.
 */
#include "IpcTestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vel::services::ipc::test {
namespace {

using Quarn::Test::FromHexString;
using Quarn::Test::RunPython;

// The envelopes built independently with python's struct module, one hex line each.
constexpr const char* kPacker = R"(
import struct
def s(b): return struct.pack('<Q', len(b)) + b
def any_(t, p): return s(b'vel::foundation::messaging::AnyMessage') + s(t) + s(p)
def partial(n, i, c, d): return s(b'vel::services::ipc::PartialMessage') + struct.pack('<QII', n, i, c) + s(d)
def names(head, xs): return s(head) + struct.pack('<Q', len(xs)) + b''.join(s(x) for x in xs)
print(any_(b'test.Ping', b'xyz').hex())
print(partial(0x0102030405060708, 1, 2, b'').hex())
print(names(b'vel::services::ipc::SubscriptionRequest', [b'vel::a::One', b'b']).hex())
print(names(b'vel::services::ipc::SubscriptionsResponse', [b'vel::a::One', b'', b'c']).hex())
print(partial(9, 0, 1, b'chunk\x00bytes').hex())
print(any_(b'', b'').hex())
)";

// Holds decoded bytes, not hex. pythonEnvelopes fills the members by position, so their order must
// stay that of the script's print lines.
struct PythonEnvelopes {
    std::string any, partial, request, response, partialWithData, emptyAny;
};

// Starts Python on every call and decodes one envelope from each output line.
PythonEnvelopes pythonEnvelopes() {
    auto run = RunPython(kPacker);
    EXPECT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> hex;
    for (std::string line; std::getline(lines, line);) hex.push_back(FromHexString(line));
    EXPECT_EQ(hex.size(), 6u);
    // Keeps the indexing below in bounds when the script printed too few lines: the missing
    // envelopes become empty strings, and the expectation above has already failed the test.
    hex.resize(6);
    return {hex[0], hex[1], hex[2], hex[3], hex[4], hex[5]};
}

// Returns a value, so it can use only the non-fatal EXPECT macros. After a failure the caller gets
// T{}, which a comparison with a default record would accept; the expectations in here are what
// fail the test then.
template <class T>
T unpacked(std::string bytes) {
    Envelope envelope;
    EXPECT_TRUE(envelope.parse(std::move(bytes)));
    auto record = envelope.unpack<T>();
    EXPECT_TRUE(record.isOk()) << record.peekErrorUnchecked();
    return record.isOk() ? record.unwrapUnchecked() : T{};
}

TEST(EnvelopePython, OurEnvelopesAreTheStructPackersBytes) {
    const PythonEnvelopes py = pythonEnvelopes();

    const std::string any = envelopeOf(AnyMessage{"test.Ping", "xyz"});
    // 74 = 8 + 38 for the type name, 8 + 9 for "test.Ping" and 8 + 3 for "xyz".
    EXPECT_EQ(any.size(), 74u);
    EXPECT_EQ(any, py.any);

    const std::string partial = envelopeOf(PartialMessage{0x0102030405060708, 1, 2, ""});
    // 66 = 8 + 34 for the type name, 8 for the nonce, 4 + 4 for part and count, and 8 for the
    // length of the empty chunk.
    EXPECT_EQ(partial.size(), 66u);
    EXPECT_EQ(partial, py.partial);

    auto request = Envelope::pack(SubscriptionRequest{{"vel::a::One", "b"}});
    ASSERT_TRUE(request.isOk());
    // The packed data carries the type name as well as the fields, so it can be compared with the
    // whole Python envelope.
    EXPECT_EQ(request.peekUnchecked().data, py.request);
    EXPECT_EQ(request.peekUnchecked().typeName, "vel::services::ipc::SubscriptionRequest");
    EXPECT_TRUE(request.peekUnchecked().valid);

    // The explicit length 11 keeps the zero byte and what follows it; built from the bare literal,
    // the string would end after "chunk".
    EXPECT_EQ(envelopeOf(PartialMessage{9, 0, 1, std::string("chunk\0bytes", 11)}), py.partialWithData);
    EXPECT_EQ(envelopeOf(AnyMessage{}), py.emptyAny);
}

TEST(EnvelopePython, PythonEnvelopesUnpackToEqualRecordsAlsoWithBytesAppended) {
    const PythonEnvelopes py = pythonEnvelopes();
    // Bytes after the last field must be ignored, whether there are none, a few, or more than the
    // record itself needs.
    for (const std::string& tail : {std::string(), std::string("\x01\x02\x03"), std::string(100, '\xff')}) {
        SCOPED_TRACE(tail.size());
        EXPECT_EQ(unpacked<AnyMessage>(py.any + tail), (AnyMessage{"test.Ping", "xyz"}));
        EXPECT_EQ(unpacked<AnyMessage>(py.emptyAny + tail), AnyMessage{});
        EXPECT_EQ(unpacked<PartialMessage>(py.partial + tail), (PartialMessage{0x0102030405060708, 1, 2, ""}));
        EXPECT_EQ(unpacked<PartialMessage>(py.partialWithData + tail),
                  (PartialMessage{9, 0, 1, std::string("chunk\0bytes", 11)}));
        EXPECT_EQ(unpacked<SubscriptionsResponse>(py.response + tail),
                  (SubscriptionsResponse{{"vel::a::One", "", "c"}}));
    }
}

TEST(EnvelopePython, AChunkLongerThanItsInputGivesTheNestedText) {
    // A PartialMessage of 66 bytes declaring a 1000-byte chunk.
    std::string bytes = pythonEnvelopes().partial;
    // Offset 58 is where the chunk length starts: 42 bytes of type name with its prefix, 8 of
    // nonce and 4 + 4 of part and count.
    bytes.replace(58, 8, le64(1000));
    Envelope envelope;
    ASSERT_TRUE(envelope.parse(std::move(bytes)));
    auto part = envelope.unpack<PartialMessage>();
    ASSERT_TRUE(part.isError());
    // 1000 is also more than the input has left, yet the element limit is what gets reported, so
    // that check comes first.
    EXPECT_EQ(part.peekErrorUnchecked(),
              "Failed to unpack as vel::services::ipc::PartialMessage: [[][Binary input declares too many container "
              "elements]\nWhile processing <vel::services::ipc::PartialMessage> in "
              "<vel::serialization::BasicAny<cereal::BinaryInputArchive>::DeserializationHelper<vel::services::ipc::"
              "PartialMessage>()>]");

    // Within the element budget but past the bytes left.
    std::string shorter = envelopeOf(PartialMessage{1, 0, 1, ""});
    // A declared 20 passes the element limit and reaches the check of remaining bytes. The chunk
    // is empty, so nothing follows its length and the text says 0.
    shorter.replace(58, 8, le64(20));
    ASSERT_TRUE(envelope.parse(std::move(shorter)));
    EXPECT_EQ(envelope.unpack<PartialMessage>().peekErrorUnchecked(),
              "Failed to unpack as vel::services::ipc::PartialMessage: [[][Binary input declares 20 bytes with only 0 "
              "bytes remaining]\nWhile processing <vel::services::ipc::PartialMessage> in "
              "<vel::serialization::BasicAny<cereal::BinaryInputArchive>::DeserializationHelper<vel::services::ipc::"
              "PartialMessage>()>]");
}

TEST(Envelope, TypeNamesMustMatchExactly) {
    // Same length as the AnyMessage name, one byte apart.
    std::string bytes = envelopeOf(AnyMessage{"a", "b"});
    // The name occupies bytes 8 to 45, so this turns its final 'e' into 'f' and leaves its length
    // valid. Parsing still succeeds; only unpack compares the name with the requested type.
    bytes[45] = 'f';
    Envelope envelope;
    ASSERT_TRUE(envelope.parse(std::move(bytes)));
    EXPECT_EQ(envelope.typeName, "vel::foundation::messaging::AnyMessagf");
    EXPECT_EQ(envelope.unpack<AnyMessage>().peekErrorUnchecked(),
              "Cannot unpack vel::foundation::messaging::AnyMessagf as vel::foundation::messaging::AnyMessage");

    Envelope partial;
    ASSERT_TRUE(partial.parse(envelopeOf(PartialMessage{1, 0, 1, "x"})));
    EXPECT_EQ(partial.unpack<SubscriptionsResponse>().peekErrorUnchecked(),
              "Cannot unpack vel::services::ipc::PartialMessage as vel::services::ipc::SubscriptionsResponse");
    EXPECT_EQ(partial.unpack<AnyMessage>().peekErrorUnchecked(),
              "Cannot unpack vel::services::ipc::PartialMessage as vel::foundation::messaging::AnyMessage");
}

TEST(Envelope, AFailedParseLeavesTheBytesWithTheCaller) {
    // Three ways to fail: no bytes at all, a name length of 5 with only 3 bytes behind it, and a
    // length of 2^63 with nothing behind it.
    for (const std::string& input : {std::string(), std::string("\x05\0\0\0\0\0\0\0abc", 11), le64(1ull << 63)}) {
        Envelope envelope;
        // Filled in beforehand so that the checks below prove a failed parse resets the envelope,
        // rather than finding it still in its initial state.
        envelope.typeName = "stale";
        envelope.data = "stale";
        envelope.valid = true;
        std::string bytes = input;
        EXPECT_FALSE(envelope.parse(std::move(bytes)));
        // std::move is only a cast, so the string keeps its content unless parse takes it. A
        // caller can therefore still use the bytes after a failure.
        EXPECT_EQ(bytes, input);
        EXPECT_FALSE(envelope.valid);
        EXPECT_TRUE(envelope.typeName.empty());
        EXPECT_TRUE(envelope.data.empty());
        EXPECT_EQ(envelope.unpack<AnyMessage>().peekErrorUnchecked(),
                  "Cannot unpack invalid serialized data as vel::foundation::messaging::AnyMessage");
        EXPECT_EQ(envelope.unpack<PartialMessage>().peekErrorUnchecked(),
                  "Cannot unpack invalid serialized data as vel::services::ipc::PartialMessage");
    }
}

TEST(Envelope, PackThenUnpackGivesTheRecordBack) {
    // Zero and non-text bytes must survive in any string field, type names included.
    const std::string binary("\0\x01\xfe\xff", 4);
    for (const AnyMessage& any :
         {AnyMessage{}, AnyMessage{kPingName, binary}, AnyMessage{binary, std::string(5000, 'p')}}) {
        EXPECT_EQ(unpacked<AnyMessage>(envelopeOf(any)), any);
    }
    // Packing does not check that part lies below the part count: 0xffffffff of 0xffffffff goes
    // through unchanged. That rule is enforced during reassembly.
    for (const PartialMessage& part :
         {PartialMessage{}, PartialMessage{~0ull, 18, 19, binary}, PartialMessage{3, 0xffffffff, 0xffffffff, ""}}) {
        EXPECT_EQ(unpacked<PartialMessage>(envelopeOf(part)), part);
    }
}

TEST(Envelope, PackAnyMessageWrapsTheBinaryForm) {
    auto packed = packAnyMessage(makePing("hello", 3));
    ASSERT_TRUE(packed.isOk()) << packed.peekErrorUnchecked();
    EXPECT_EQ(packed.peekUnchecked().typeName, kPingName);
    // The message is wrapped twice: packedData is itself an envelope, whose record is an
    // AnyMessage holding the Ping bytes as its payload.
    const AnyMessage any = unpacked<AnyMessage>(packed.peekUnchecked().packedData);
    EXPECT_EQ(any.typeName, kPingName);
    // The 17 payload bytes are the text length in 8, "hello" in 5 and the count 3 in 4, with no
    // type name before them.
    EXPECT_EQ(any.payload, le64(5) + "hello" + std::string("\x03\0\0\0", 4));
}

// A message without a wire form: its serialisation's error comes back unchanged.
struct LocalOnly {
    // There is no wireFields friend here, unlike in Ping, and that is what makes serialize fail.
    int value = 0;
};

TEST(Envelope, PackAnyMessageReturnsTheMessagesErrorUnchanged) {
    const MessagePtr message =
            std::make_shared<const foundation::messaging::detail::ConcreteMessage<LocalOnly>>(LocalOnly{});
    // The expected text is taken from the message itself, so this test checks that the error is
    // passed on and does not depend on its wording.
    auto expected = message->serialize(0);
    ASSERT_TRUE(expected.isError());
    auto packed = packAnyMessage(message);
    ASSERT_TRUE(packed.isError());
    EXPECT_EQ(packed.peekErrorUnchecked(), expected.peekErrorUnchecked());
}

}  // namespace
}  // namespace vel::services::ipc::test
