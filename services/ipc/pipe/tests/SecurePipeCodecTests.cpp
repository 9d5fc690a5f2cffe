/*
 * Two secure pipe connections are joined by hand here: the test takes the bytes that one end has
 * queued with pump and passes them to the other with feed. SecurePair queues both handshake
 * records, handshake() swaps them, and from then on sendFromA yields frames alone. Since the bytes
 * between the ends stay in the test's hands, it can cut, alter, repeat or reorder them and then
 * check what the receiver delivers or which error it returns. The last test works on the frame
 * functions directly, with two ciphers and no connections.
 */
#include <vel/net/SecurePipeCodec.h>

#include "PipeTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace vel::net {
namespace {

using test::errorOf;
using test::feed;
using test::patternBytes;
using test::PipeHarness;
using test::pump;
using test::Received;

const std::vector<uint8_t> kKey = patternBytes(32, 99);

// A connecting end A and an accepting end B, each with its handshake record queued.
struct SecurePair {
    Received gotA;
    Received gotB;
    // Members go in reverse order: the pair lets go of both connections first, then of the
    // harness, and last of the Received objects whose callbacks the connections were given.
    PipeHarness h;
    std::shared_ptr<PipeConnection> a;
    std::shared_ptr<PipeConnection> b;

    // Only B's key can be replaced, so another keyB makes the two ends disagree. The default
    // maximum of 67108864 bytes is 64 MiB.
    explicit SecurePair(PipeMode mode = PipeMode::Stream, std::vector<uint8_t> keyB = kKey, uint32_t max = 67108864) {
        a = h.makeSecure(kKey, mode, max);
        b = h.makeSecure(std::move(keyB), mode, max);
        // Both ends enter the handshaking state and get their callbacks before startHandshake, so
        // nothing can be delivered without a receiver.
        for (auto* c : {a.get(), b.get()}) c->setHandshaking();
        EXPECT_TRUE(a->setCallbacks(gotA.callbacks()).isOk());
        EXPECT_TRUE(b->setCallbacks(gotB.callbacks()).isOk());
        EXPECT_TRUE(a->startHandshake(kConnectingRole).isOk());
        EXPECT_TRUE(b->startHandshake(kAcceptingRole).isOk());
    }

    // Takes whatever A has queued, which is the handshake record only as long as nothing else was
    // sent. Taking it empties the queue, so a test that alters the record must feed this copy and
    // cannot call handshake() afterwards.
    std::vector<uint8_t> recordOfA() { return pump(*h.reactor, *a); }
    std::vector<uint8_t> recordOfB() { return pump(*h.reactor, *b); }

    // Both records exchanged: both ends connected.
    void handshake() {
        // A failed ASSERT returns from this helper only; the calling test runs on and reports its
        // own failures after it.
        ASSERT_TRUE(feed(*b, recordOfA()).isOk());
        ASSERT_TRUE(feed(*a, recordOfB()).isOk());
        ASSERT_EQ(a->state(), PipeState::Connected);
        ASSERT_EQ(b->state(), PipeState::Connected);
    }

    // The handshake record must have been pumped before, or it would stand in front of the frames
    // in the result. If buffers is given, it receives the size of each write buffer that was
    // pumped.
    std::vector<uint8_t> sendFromA(const std::vector<uint8_t>& data, std::vector<size_t>* buffers = nullptr) {
        EXPECT_TRUE(a->send(data.data(), data.size()).isOk());
        return pump(*h.reactor, *a, buffers);
    }
};

// The plaintext lengths of the frames in a byte stream.
std::vector<size_t> frameLengths(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> lengths;
    // Fewer than 4 bytes at the end cannot hold a length and are ignored. The loop does not check
    // that a frame's payload is really there, so callers compare the whole list of lengths.
    for (size_t at = 0; at + 4 <= bytes.size();) {
        // The length is little-endian, and << binds tighter than |, so the bytes need no
        // parentheses. The bytes ed ff 01 00 give 237 + 65280 + 65536 = 131053.
        const size_t n = size_t(bytes[at]) | size_t(bytes[at + 1]) << 8 | size_t(bytes[at + 2]) << 16 |
                         size_t(bytes[at + 3]) << 24;
        lengths.push_back(n);
        // Each frame carries 20 bytes besides its payload, a 4-byte length and a 16-byte tag, so a
        // 1-byte payload moves the position by 21.
        at += n + kFrameOverhead;
    }
    return lengths;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SecurePipeCodec, DatagramsTravelBothWays) {
    SecurePair p(PipeMode::Datagram);
    p.handshake();
    EXPECT_EQ(p.h.reactor->handshaken.size(), 2u);
    // The length frame takes 4 + 20 = 24 bytes of the first 131072-byte buffer. That leaves
    // 131048, or 131028 of payload after the next frame's overhead. A full frame of 131052
    // follows, and 300000 - 131028 - 131052 = 37920 is left for the last.
    const auto big = patternBytes(300000, 1);
    const auto wire = p.sendFromA(big);
    // The length alone in one frame, then the payload's frames.
    EXPECT_EQ(frameLengths(wire), (std::vector<size_t>{4, 131028, 131052, 37920}));
    // A first piece of 7 bytes ends 3 bytes into the first frame's tag, so the receiver has to
    // keep a partial header between calls.
    ASSERT_TRUE(feed(*p.b, wire, {7, 131072}).isOk());
    ASSERT_EQ(p.gotB.chunks.size(), 1u);
    EXPECT_EQ(p.gotB.chunks[0], big);

    // An empty datagram may come with a null pointer. It still costs one frame, the 4-byte length,
    // and still reaches the receiver as an event of size 0.
    EXPECT_TRUE(p.b->send(nullptr, 0).isOk());
    const auto back = pump(*p.h.reactor, *p.b);
    EXPECT_EQ(frameLengths(back), (std::vector<size_t>{4}));
    ASSERT_TRUE(feed(*p.a, back).isOk());
    EXPECT_EQ(p.gotA.events, (std::vector<std::string>{"data:0"}));
}

TEST(SecurePipeCodec, RecordSplitTenAndThirtyFourWithAFrameBehind) {
    SecurePair p;
    // B gets A's record first and may therefore send at once, while its own record is still
    // queued. That puts the record and a frame into one run of bytes.
    ASSERT_TRUE(feed(*p.b, p.recordOfA()).isOk());
    const auto data = patternBytes(100, 2);
    ASSERT_TRUE(p.b->send(data.data(), data.size()).isOk());
    const auto wire = pump(*p.h.reactor, *p.b);  // B's record, then its frame
    ASSERT_EQ(wire.size(), kHandshakeRecordSize + 120);
    // The record holds version, mode and maximum size in 4 bytes each and then the 32-byte public
    // key, 44 bytes in all. Ten bytes stop inside the maximum size, so A must wait without
    // failing.
    std::vector<uint8_t> first(wire.begin(), wire.begin() + 10);
    ASSERT_TRUE(feed(*p.a, first).isOk());
    EXPECT_EQ(p.a->state(), PipeState::Handshaking);
    // These are the record's last 34 bytes and the 120-byte frame behind them. A has to finish the
    // handshake and then open the frame with the new keys, without losing the bytes after the
    // record.
    std::vector<uint8_t> rest(wire.begin() + 10, wire.end());
    ASSERT_TRUE(feed(*p.a, rest).isOk());
    EXPECT_EQ(p.a->state(), PipeState::Connected);
    ASSERT_EQ(p.gotA.chunks.size(), 1u);
    EXPECT_EQ(p.gotA.chunks[0], data);
}

TEST(SecurePipeCodec, FrameSizesFollowTheBackBuffer) {
    struct Case {
        std::vector<size_t> sends;  // sent before one pump
        std::vector<size_t> frames;
        std::vector<size_t> buffers;
    };
    // In the first case 131052 + 20 fills a buffer of 131072 exactly. One byte more does not fit,
    // so the second case needs another frame of 1 + 20 = 21 bytes in a new buffer.
    const Case cases[] = {
            {{131052}, {131052}, {131072}},
            {{131053}, {131052, 1}, {131072, 21}},
            // 130972 bytes leave 100 free: the next frame takes 80 and fills the buffer.
            {{130952, 1000}, {130952, 80, 920}, {131072, 940}},
            {{131049, 10}, {131049, 10}, {131069, 30}},  // 3 bytes free: too few for a frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sends.back());
        SecurePair p;
        p.handshake();
        std::vector<uint8_t> sent;
        // The sends are queued without pumping in between, so a later send can still use the free
        // end of the buffer that the earlier one began.
        for (size_t n : c.sends) {
            const auto data = patternBytes(n, uint32_t(n));
            ASSERT_TRUE(p.a->send(data.data(), data.size()).isOk());
            sent.insert(sent.end(), data.begin(), data.end());
        }
        std::vector<size_t> buffers;
        const auto wire = pump(*p.h.reactor, *p.a, &buffers);
        EXPECT_EQ(frameLengths(wire), c.frames);
        EXPECT_EQ(buffers, c.buffers);
        ASSERT_TRUE(feed(*p.b, wire).isOk());
        // A stream keeps no message boundaries, so the joined bytes are compared and not the
        // separate chunks.
        EXPECT_EQ(p.gotB.joined(), sent);
    }
}

TEST(SecurePipeCodec, Refusals) {
    struct Case {
        const char* name;
        // Runs the step that must fail; `span` may name bytes that must be zero afterwards.
        std::function<PipeResult<void>(SecurePair&, std::vector<uint8_t>& span)> run;
        ErrorType type;
        const char* message;
    };
    // Overwrites part of A's genuine record and gives it to B. The value must fit behind offset,
    // since std::copy checks no bounds.
    auto recordWith = [](SecurePair& p, size_t offset, std::vector<uint8_t> value) {
        auto record = p.recordOfA();
        std::copy(value.begin(), value.end(), record.begin() + offset);
        return feed(*p.b, record);
    };
    // Offset 4 is the first byte of the tag, and offset 30 is byte 10 of the ciphertext, which
    // starts at 20. The inner lambda copies flip, because the parameter is gone by the time the
    // case runs.
    auto openTampered = [](size_t flip) {
        return [flip](SecurePair& p, std::vector<uint8_t>& span) {
            p.handshake();
            span = p.sendFromA(patternBytes(64, 3));
            span[flip] ^= 0x01;
            // The buffer goes in directly, not through feed, so that span is the very memory the
            // receiver decrypts in and shows what a failure leaves there.
            PipeResult<void> r = p.b->receiveBytes(span.data(), span.size());
            span.erase(span.begin(), span.begin() + kFrameOverhead);  // the ciphertext, opened in place
            return r;
        };
    };
    const std::vector<Case> cases = {
            {"version 1",
             [&](SecurePair& p, auto&) {
                 return recordWith(p, 0, {1, 0, 0, 0});
             },
             ErrorType::Invalid, "Invalid protocol version! expected[2] received[1]"},
            {"peer mode 2",
             [&](SecurePair& p, auto&) {
                 return recordWith(p, 4, {2, 0, 0, 0});
             },
             ErrorType::Invalid, "invalid peer pipe mode [2]"},
            {"peer key of zeros", [&](SecurePair& p, auto&) { return recordWith(p, 12, std::vector<uint8_t>(32, 0)); },
             ErrorType::System, "Failed to get secret"},
            {"frame too large",
             [](SecurePair& p, auto&) {
                 p.handshake();
                 // Only the length is sent. It is one above the largest payload of 131052, and the
                 // refusal has to come without waiting for a tag or a body.
                 return feed(*p.b, {0xed, 0xff, 0x01, 0x00});  // 131053
             },
             ErrorType::Invalid, "Frame too large"},
            {"frame too large after a staged header byte",
             [](SecurePair& p, auto&) {
                 p.handshake();
                 // The first byte arrives alone, so the length is put together from two calls
                 // before it can be checked.
                 return feed(*p.b, {0xed, 0xff, 0x01, 0x00}, {1});
             },
             ErrorType::Invalid, "Frame too large"},
            {"flipped tag bit", openTampered(4), ErrorType::System, "Decryption error"},
            {"flipped ciphertext bit", openTampered(30), ErrorType::System, "Decryption error"},
            {"replayed frame",
             [](SecurePair& p, std::vector<uint8_t>& span) {
                 p.handshake();
                 const auto frame = p.sendFromA(patternBytes(10, 4));
                 EXPECT_TRUE(feed(*p.b, frame).isOk());
                 // span is a fresh copy of the sealed bytes. The first delivery has moved B's
                 // frame counter on, so the same bytes no longer authenticate.
                 span = frame;
                 PipeResult<void> r = p.b->receiveBytes(span.data(), span.size());
                 span.erase(span.begin(), span.begin() + kFrameOverhead);
                 return r;
             },
             ErrorType::System, "Decryption error"},
            {"swapped frames",
             [](SecurePair& p, auto&) {
                 p.handshake();
                 const auto first = p.sendFromA(patternBytes(10, 5));
                 const auto second = p.sendFromA(patternBytes(10, 6));
                 // The second frame was sealed with counter 1, but B still expects 0. It fails
                 // right away, so neither frame is delivered.
                 return feed(*p.b, concat(second, first));
             },
             ErrorType::System, "Decryption error"},
            {"send before the handshake",
             [](SecurePair& p, auto&) {
                 // A's own record is queued, but B's has not arrived, so A has no keys yet. Here
                 // the error comes from send, not from receiving.
                 const uint8_t byte = 1;
                 return p.a->send(&byte, 1);
             },
             ErrorType::Invalid, "secure pipe handshake is not complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecurePair p;
        std::vector<uint8_t> span;
        Error e = errorOf(c.run(p, span));
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.message, c.message);
        if (c.type == ErrorType::System) {
            EXPECT_LT(e.sysError, 0);
        }
        // Cases that leave span empty compare two empty vectors and pass; the check bites only
        // where a case has stored ciphertext.
        EXPECT_EQ(span, std::vector<uint8_t>(span.size(), 0)) << "plaintext left behind";
        // Only the replay case delivered a frame, the one before the failure.
        EXPECT_EQ(p.gotB.chunks.size(), std::string(c.name) == "replayed frame" ? 1u : 0u);
    }
}

TEST(SecurePipeCodec, LargestFrameIsAccepted) {
    SecurePair p;
    p.handshake();
    const auto data = patternBytes(kMaxFramePayload, 7);
    // The payload of 131052 and its 20 bytes of overhead fill one pipe buffer of 131072. This is
    // the accepted side of the limit that Refusals exceeds by one.
    const auto wire = p.sendFromA(data);
    ASSERT_EQ(wire.size(), kPipeBufferSize);
    ASSERT_TRUE(feed(*p.b, wire, {3, 4, 5000}).isOk());
    ASSERT_EQ(p.gotB.chunks.size(), 1u);
    EXPECT_EQ(p.gotB.chunks[0], data);
}

TEST(SecurePipeCodec, DifferentKeysCompleteTheHandshakeButNotTheFirstFrame) {
    SecurePair p(PipeMode::Stream, patternBytes(16, 100));
    // The record carries no proof of the shared key, so both ends reach Connected. The differing
    // keys show only when the first frame fails to authenticate.
    p.handshake();
    Error e = errorOf(feed(*p.b, p.sendFromA(patternBytes(10, 8))));
    EXPECT_EQ(e.type, ErrorType::System);
    EXPECT_EQ(e.message, "Decryption error");
    EXPECT_TRUE(p.gotB.chunks.empty());
}

TEST(SecurePipeCodec, DirectionsUseTheirOwnKeys) {
    // A frame that A sealed does not open as if B had sealed it: A's own receive side refuses it.
    SecurePair p;
    p.handshake();
    // The frame was sealed with counter 0, and A, having received nothing, also expects 0. The
    // counters agree, so only the separate key of each direction can make this fail.
    Error e = errorOf(feed(*p.a, p.sendFromA(patternBytes(10, 9))));
    EXPECT_EQ(e.message, "Decryption error");
}

TEST(SecureFrames, SealAndOpenChecks) {
    FrameCipher seal;
    FrameCipher open;
    const auto key = patternBytes(32, 10);
    ASSERT_EQ(CryptChaChaInit(&seal.cipher, key.data(), 32), 0);
    ASSERT_EQ(CryptChaChaInit(&open.cipher, key.data(), 32), 0);
    const auto text = patternBytes(50, 11);
    std::vector<uint8_t> frame(70);
    // 50 bytes of text need exactly 70 of output. A refused seal must leave the counter alone, or
    // the two sides would stop agreeing on the next frame's number.
    EXPECT_EQ(errorOf(sealFrame(seal, text.data(), 50, kDataFrameType, BytesRefMut(frame.data(), 69))).message,
              "secure frame output span has invalid size");
    EXPECT_EQ(seal.counter, 0u);
    ASSERT_TRUE(sealFrame(seal, text.data(), 50, kDataFrameType, BytesRefMut(frame)).isOk());
    EXPECT_EQ(seal.counter, 1u);
    EXPECT_EQ(errorOf(openFrame(open, BytesRef(frame.data() + 4, 15), frame.data() + 20, 50, 0)).message,
              "Invalid tag size");
    // The frame type is authenticated.
    std::vector<uint8_t> copy = frame;
    // The wrong type is tried on a copy, because opening works in place and the untouched frame is
    // needed for the successful call below.
    EXPECT_EQ(errorOf(openFrame(open, BytesRef(copy.data() + 4, 16), copy.data() + 20, 50, 1)).message,
              "Decryption error");
    auto opened = openFrame(open, BytesRef(frame.data() + 4, 16), frame.data() + 20, 50, kDataFrameType);
    ASSERT_TRUE(opened.isOk());
    EXPECT_EQ(std::vector<uint8_t>(opened.peekUnchecked().begin(), opened.peekUnchecked().end()), text);
    // The count is 1 after three calls: the short tag and the wrong type did not advance it, which
    // is why the genuine frame, sealed with counter 0, still opened.
    EXPECT_EQ(open.counter, 1u);
}

}  // namespace
}  // namespace vel::net
