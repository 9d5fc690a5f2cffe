/*
 * Checks the buffering behind pipe writes, from the inside out: the two heads of a single
 * PipeBuffer, the PipeWriteQueue that chains buffers, and the PipeBufferPool that recycles them.
 * Bytes enter at the write head and leave at the read head, and the tests read those heads and the
 * queue's deque-like member directly to see where data landed. Misuse is expected to leave the
 * state as it was and produce a Fatal report, which AssertRecorder collects. A last test pins the
 * text form of an error.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/net/PipeBuffer.h>

#include <gtest/gtest.h>

#include <vector>

namespace vel::net {
namespace {

using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;

// The fill value lets a test tell which append wrote a byte.
std::vector<uint8_t> bytes(size_t n, uint8_t value = 0xab) { return std::vector<uint8_t>(n, value); }

// Unsent bytes lie between the read head and the write head. When the heads meet, both return to
// 0: from 40 and 100, consuming 60 empties the buffer, while consuming 61 would pass the write
// head and changes nothing.
TEST(PipeBufferHeads, MeetingHeadsResetAndMisuseIsRefused) {
    struct Case {
        const char* name;
        void (*act)(PipeBuffer&);
        uint64_t readHead;
        uint64_t writeHead;
        const char* assertion;  // Fatal condition, or null
    };
    // Each case starts from 100 bytes written and 40 of them sent.
    const Case cases[] = {
            {"consume all unsent", [](PipeBuffer& b) { b.consume(60); }, 0, 0, nullptr},
            {"consume some", [](PipeBuffer& b) { b.consume(10); }, 50, 100, nullptr},
            {"consume past the write head", [](PipeBuffer& b) { b.consume(61); }, 40, 100,
             "mReadHead + size <= mWriteHead"},
            {"truncate to the read head", [](PipeBuffer& b) { b.truncate(40); }, 0, 0, nullptr},
            {"truncate between the heads", [](PipeBuffer& b) { b.truncate(70); }, 40, 70, nullptr},
            {"truncate below the read head", [](PipeBuffer& b) { b.truncate(39); }, 40, 100,
             "(mReadHead <= writeHead) && (writeHead <= mWriteHead)"},
            {"truncate above the write head", [](PipeBuffer& b) { b.truncate(101); }, 40, 100,
             "(mReadHead <= writeHead) && (writeHead <= mWriteHead)"},
            {"commit to the end", [](PipeBuffer& b) { b.commit(kPipeBufferSize - 100); }, 40, kPipeBufferSize, nullptr},
            {"commit past the end", [](PipeBuffer& b) { b.commit(kPipeBufferSize - 99); }, 40, 100,
             "mWriteHead + size <= mBuffer.size()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssertRecorder recorder;
        auto buffer = std::make_unique<PipeBuffer>();
        const auto data = bytes(100);
        ASSERT_EQ(buffer->append(data.data(), data.size()), 100u);
        // Gives the common start of read head 40 and write head 100.
        buffer->consume(40);
        c.act(*buffer);
        EXPECT_EQ(buffer->mReadHead, c.readHead);
        EXPECT_EQ(buffer->mWriteHead, c.writeHead);
        const auto reports = recorder.reports();
        if (c.assertion) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
            // The condition is compared as source text, so renaming a variable inside the asserted
            // expression breaks this check.
            EXPECT_EQ(reports[0].condition, c.assertion);
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

TEST(PipeBufferHeads, EmptiedBufferFillsFromItsStart) {
    auto buffer = std::make_unique<PipeBuffer>();
    const auto first = bytes(kPipeBufferSize - 10, 1);
    ASSERT_EQ(buffer->append(first.data(), first.size()), first.size());
    buffer->consume(first.size());
    const auto second = bytes(20, 2);
    // Only 10 bytes lie past the old write head, so all 20 fit only because consuming everything
    // moved both heads back to 0.
    EXPECT_EQ(buffer->append(second.data(), second.size()), 20u);
    EXPECT_EQ(buffer->mReadHead, 0u);
    EXPECT_EQ(buffer->mWriteHead, 20u);
    EXPECT_EQ(buffer->mBuffer[0], 2);
    // A full buffer takes only what fits.
    const auto big = bytes(kPipeBufferSize);
    // Append reports how many bytes it took, here fewer than offered, and the caller has to place
    // the rest.
    EXPECT_EQ(buffer->append(big.data(), big.size()), kPipeBufferSize - 20);
    EXPECT_TRUE(buffer->full());
}

TEST(PipeWriteQueue, ReserveFreeSpaceAndCommit) {
    PipeBufferPool pool;
    PipeWriteQueue queue(&pool);
    // An empty queue reports a whole buffer, the most that one reservation can get.
    EXPECT_EQ(queue.freeSpace(), kPipeBufferSize);

    {
        AssertRecorder recorder;
        auto tooLarge = queue.reserve(kPipeBufferSize + 1);
        ASSERT_TRUE(tooLarge.isError());
        EXPECT_EQ(tooLarge.peekErrorUnchecked().type, ErrorType::Invalid);
        EXPECT_EQ(tooLarge.peekErrorUnchecked().message, "pipe write reservation is too large");
        // The oversized request is turned down before any buffer joins the queue.
        EXPECT_TRUE(queue.mQueue.empty());

        queue.commit(1);
        // A count of one also shows that the oversized reservation returned its error without a
        // Fatal report.
        ASSERT_EQ(recorder.reports().size(), 1u);
        EXPECT_EQ(recorder.reports()[0].condition, "not mQueue.empty()");
        EXPECT_TRUE(queue.mQueue.empty());
    }

    auto whole = queue.reserve(kPipeBufferSize);
    ASSERT_TRUE(whole.isOk());
    ASSERT_EQ(queue.mQueue.size(), 1u);
    EXPECT_EQ(whole.peekUnchecked().data(), queue.mQueue.back()->mBuffer.data());
    EXPECT_EQ(whole.peekUnchecked().size(), kPipeBufferSize);
    EXPECT_EQ(queue.mQueue.back()->mWriteHead, 0u);  // reserving does not move the head
    queue.commit(kPipeBufferSize);
    EXPECT_EQ(queue.freeSpace(), kPipeBufferSize);  // back buffer full

    // A reservation that fits goes to the back buffer's head; one that does not starts a new
    // buffer and leaves the old one's free bytes unused.
    auto small = queue.reserve(100);
    ASSERT_EQ(queue.mQueue.size(), 2u);
    queue.commit(100);
    EXPECT_EQ(queue.freeSpace(), kPipeBufferSize - 100);
    // Exactly fills the back buffer: 100 committed plus the remainder. It is never committed, so
    // the write head stays at 100.
    auto fits = queue.reserve(kPipeBufferSize - 100);
    ASSERT_TRUE(fits.isOk());
    EXPECT_EQ(queue.mQueue.size(), 2u);
    EXPECT_EQ(fits.peekUnchecked().data(), queue.mQueue.back()->mBuffer.data() + 100);
    // One byte more than the back buffer has left, so a third buffer is started.
    auto spills = queue.reserve(kPipeBufferSize - 99);
    ASSERT_TRUE(spills.isOk());
    EXPECT_EQ(queue.mQueue.size(), 3u);
    EXPECT_EQ(queue.mQueue[1]->mWriteHead, 100u);
    EXPECT_EQ(spills.peekUnchecked().data(), queue.mQueue.back()->mBuffer.data());
}

// Unlike a reservation, which needs one contiguous range, append splits data across buffers. The
// 1000 and 200000 bytes make 201000: the first buffer is filled to its end and the second takes
// the remainder. The expected two buffers depend on kPipeBufferSize being at least 100500 and less
// than 201000.
TEST(PipeWriteQueue, AppendSpillsOverBuffers) {
    PipeBufferPool pool;
    PipeWriteQueue queue(&pool);
    const auto data = bytes(200000);
    ASSERT_TRUE(queue.append(data.data(), 1000).isOk());
    ASSERT_TRUE(queue.append(data.data(), data.size()).isOk());
    ASSERT_EQ(queue.mQueue.size(), 2u);
    EXPECT_EQ(queue.mQueue[0]->mWriteHead, kPipeBufferSize);
    EXPECT_EQ(queue.mQueue[1]->mWriteHead, 201000 - kPipeBufferSize);
}

TEST(PipeBufferPool, LastReleasedComesBackFirstAndAtMostEightyStay) {
    PipeBufferPool pool;
    auto a = pool.acquire();
    auto b = pool.acquire();
    PipeBuffer* bAddress = b.get();
    const auto data = bytes(10);
    b->append(data.data(), data.size());
    // Leaves the heads at 3 and 10, so the zeros checked after the next acquire prove that a
    // recycled buffer comes back reset.
    b->consume(3);
    pool.release(a);
    pool.release(b);
    // Release takes the caller's pointer by reference and empties it when the pool keeps the
    // buffer.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), bAddress);
    EXPECT_EQ(again->mReadHead, 0u);
    EXPECT_EQ(again->mWriteHead, 0u);
    pool.release(again);

    PipeBufferPool fresh;
    std::vector<std::unique_ptr<PipeBuffer>> buffers;
    // One buffer more than the pool keeps, made outside it so that its idle list starts empty.
    for (int i = 0; i < 81; ++i) buffers.push_back(std::make_unique<PipeBuffer>());
    for (auto& buffer : buffers) fresh.release(buffer);
    EXPECT_EQ(fresh.idleCount(), PipeBufferPool::kMaxIdleBuffers);
    for (int i = 0; i < 80; ++i) EXPECT_EQ(buffers[i], nullptr);
    // The 81st stays with the caller, who frees it.
    EXPECT_NE(buffers[80], nullptr);
}

// The error type prints as its enum number, so reordering ErrorType would change this text.
TEST(PipeErrorText, TypeAndStatusAsNumbers) {
    EXPECT_EQ(toString(Error{ErrorType::System, -1, "Decryption error"}),
              "type[3] sysError[-1] message[Decryption error]");
}

}  // namespace
}  // namespace vel::net
