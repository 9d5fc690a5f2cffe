/*
 * These tests drive the packet queue, the rate limiter and the send callback table directly,
 * without creating the socket module or opening a descriptor. The queue tests go through small
 * wrappers that turn four-character selectors and strings into the C calls, while a smart pointer
 * owns the queue. Queue state is read back through status selectors after adds, removals,
 * reservations and trims, so the order of calls inside a test matters. The limiter and the
 * callback table are plain zero-initialised structs, and their tests also read fields or recorded
 * calls. The latency and rate tests depend on real time and therefore check ranges.
 */
#include <netsdk/core/SocketPacketQueue.h>
#include <netsdk/core/SocketRateLimit.h>
#include <netsdk/core/SocketSendCallback.h>
#include <netsdk/core/Tolm.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

struct QueueDeleter {
    void operator()(SocketPacketQueueT* queue) const { SocketPacketQueueDestroy(queue); }
};
using Queue = std::unique_ptr<SocketPacketQueueT, QueueDeleter>;

Queue makeQueue(int capacity) { return Queue(SocketPacketQueueCreate(capacity, kTolmMemGroupDefault, nullptr)); }

// The array reference accepts only four characters plus the terminator, so a selector literal of
// another length does not compile.
std::int32_t status(const Queue& q, const char (&selector)[5]) {
    return SocketPacketQueueStatus(q.get(), TolmFourCc(selector));
}

std::int32_t control(const Queue& q, const char (&selector)[5], std::int32_t value) {
    return SocketPacketQueueControl(q.get(), TolmFourCc(selector), value);
}

std::int32_t add(const Queue& q, const std::string& text, const sockaddr_in* source = nullptr) {
    return SocketPacketQueueAdd(q.get(), text.data(), static_cast<std::int32_t>(text.size()), source);
}

// An empty string stands for every result of 0 or below: an empty queue, a lost packet, a packet
// still held back or an error. Tests that must tell these apart call SocketPacketQueueRem
// themselves.
std::string rem(const Queue& q) {
    char buffer[kSocketPacketMax];
    const std::int32_t n = SocketPacketQueueRem(q.get(), buffer, sizeof buffer, nullptr);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(SocketPacketQueue, CapacityIsClampedAndCountersFollow) {
    // The asked capacity is clamped to 1..1024: 0 and -5 become 1, 5000 becomes 1024, and values
    // inside the range stay as they are.
    struct Case {
        int asked;
        int capacity;
    } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {8, 8}, {1024, 1024}, {5000, 1024}};
    for (const Case& c : cases) {
        Queue q = makeQueue(c.asked);
        ASSERT_TRUE(q);
        EXPECT_EQ(status(q, "psiz"), c.capacity) << c.asked;
        EXPECT_EQ(status(q, "pnum"), 0);
        EXPECT_EQ(status(q, "pful"), 0);
    }
    Queue q = makeQueue(4);
    EXPECT_EQ(status(q, "what"), -1);
    EXPECT_EQ(control(q, "what", 1), -1);
}

TEST(SocketPacketQueue, AddChecksLengthAndFullQueueDropsOldest) {
    Queue q = makeQueue(1);
    // One byte over the limit, to pair with the add of exactly kSocketPacketMax bytes that must
    // pass.
    const std::string big(kSocketPacketMax + 1, 'x');
    EXPECT_EQ(add(q, ""), -1);
    EXPECT_EQ(add(q, big), -1);
    EXPECT_EQ(add(q, std::string(kSocketPacketMax, 'y')), kSocketPacketMax);
    // The single slot holds the 'y' packet, so this add succeeds by pushing it out. The count
    // stays 1 and one drop is recorded; the two adds refused for their length are not part of that
    // drop count.
    EXPECT_EQ(add(q, "second"), 6);
    EXPECT_EQ(status(q, "pnum"), 1);
    EXPECT_EQ(status(q, "pdrp"), 1);
    EXPECT_EQ(status(q, "pmax"), 1);
    EXPECT_EQ(status(q, "pful"), 1);
    EXPECT_EQ(rem(q), "second");
    EXPECT_EQ(rem(q), "");

    // Order and wrap-around in a larger ring.
    Queue ring = makeQueue(3);
    // Ten packets pass through three slots, so the positions wrap several times. At most two are
    // queued at once, which is why the peak reads 2 and nothing is dropped.
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(add(ring, "a" + std::to_string(round)), 2);
        EXPECT_EQ(add(ring, "b" + std::to_string(round)), 2);
        EXPECT_EQ(rem(ring), "a" + std::to_string(round));
        EXPECT_EQ(rem(ring), "b" + std::to_string(round));
    }
    EXPECT_EQ(status(ring, "pmax"), 2);
    EXPECT_EQ(status(ring, "pdrp"), 0);
}

TEST(SocketPacketQueue, RemoveKeepsSourceAndReportsFullLength) {
    Queue q = makeQueue(2);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(4242);
    source.sin_addr.s_addr = htonl(0x7F000001);
    add(q, "0123456789", &source);
    char small[4];
    sockaddr_in got{};
    // The result is the packet's full length, 10, although only 4 bytes fit. A caller has to
    // compare it with its buffer size to notice the cut; the packet leaves the queue all the same,
    // and the rest of it is gone.
    EXPECT_EQ(SocketPacketQueueRem(q.get(), small, sizeof small, &got), 10);
    EXPECT_EQ(std::string(small, 4), "0123");
    EXPECT_EQ(got.sin_port, htons(4242));
    EXPECT_EQ(got.sin_addr.s_addr, htonl(0x7F000001));
    EXPECT_EQ(status(q, "pnum"), 0);
}

TEST(SocketPacketQueue, StreamReadsAcrossPacketsAndKeepsTheTail) {
    Queue q = makeQueue(4);
    add(q, std::string(25, 'a'));
    char buffer[64];
    // A stream read may stop inside a packet: 10 of 25 bytes go out and the other 15 stay as the
    // head packet, still counted as one.
    EXPECT_EQ(SocketPacketQueueRemStream(q.get(), buffer, 10), 10);
    const unsigned char* data = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(SocketPacketQueuePeek(q.get(), &data, &length, nullptr), 15);
    EXPECT_EQ(length, 15);
    EXPECT_EQ(status(q, "pnum"), 1);

    add(q, "hello");
    add(q, "world");
    // 22 bytes are the 15 left over, the 5 of "hello" and 2 of "world". The remaining "rld" is
    // what the next read returns, even though its buffer has room for more.
    EXPECT_EQ(SocketPacketQueueRemStream(q.get(), buffer, 22), 22);
    EXPECT_EQ(std::string(buffer, 22), std::string(15, 'a') + "hellowo");
    EXPECT_EQ(SocketPacketQueueRemStream(q.get(), buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "rld");
    EXPECT_EQ(SocketPacketQueueRemStream(q.get(), buffer, sizeof buffer), 0);
}

TEST(SocketPacketQueue, ReservedSlotsBlockReadersAndCanBeUndone) {
    Queue q = makeQueue(2);
    add(q, "first");
    // A reservation takes a slot at once and counts in 'pnum', but its length of -1 marks it as
    // not filled yet. Readers must stop at it instead of skipping ahead, which keeps the order of
    // packets.
    SocketPacketT* slot = SocketPacketQueueAlloc(q.get());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->length, -1);
    EXPECT_EQ(status(q, "pnum"), 2);
    EXPECT_EQ(rem(q), "first");
    // The head is now the pending slot.
    EXPECT_EQ(SocketPacketQueuePeek(q.get(), nullptr, nullptr, nullptr), 0);
    // Trim separates the two cases without a readable head: -2 for a pending slot, and -1 further
    // down once the undo has emptied the queue.
    EXPECT_EQ(SocketPacketQueueTrim(q.get(), 1), -2);
    char buffer[8];
    EXPECT_EQ(SocketPacketQueueRemStream(q.get(), buffer, sizeof buffer), 0);
    SocketPacketQueueAllocUndo(q.get());
    EXPECT_EQ(status(q, "pnum"), 0);
    EXPECT_EQ(SocketPacketQueueTrim(q.get(), 1), -1);

    // A full queue gives up its oldest packet for a reservation; a dropped
    // reservation is not counted.
    Queue one = makeQueue(1);
    // The second reservation pushes out the first, which held no data, so the drop count stays 0.
    // After the undo, "x" fills the slot and the third reservation costs a real packet, giving a
    // count of 1.
    SocketPacketQueueAlloc(one.get());
    SocketPacketQueueAlloc(one.get());
    EXPECT_EQ(status(one, "pdrp"), 0);
    SocketPacketQueueAllocUndo(one.get());
    add(one, "x");
    SocketPacketQueueAlloc(one.get());
    EXPECT_EQ(status(one, "pdrp"), 1);
}

TEST(SocketPacketQueue, TrimShortensTheHeadPacket) {
    Queue q = makeQueue(2);
    add(q, "abcdefgh");
    EXPECT_EQ(SocketPacketQueueTrim(q.get(), 3), 0);
    EXPECT_EQ(rem(q), "defgh");
    add(q, "abc");
    // Trimming by the whole length removes the packet, so no empty packet remains for a reader to
    // mistake for an empty queue.
    EXPECT_EQ(SocketPacketQueueTrim(q.get(), 3), 0);
    EXPECT_EQ(status(q, "pnum"), 0);
}

TEST(SocketPacketQueue, ResizeMovesPacketsAndResetsSimulation) {
    // A raw pointer is used because the resize may return a different queue. Ownership goes to a
    // smart pointer only for the final result, and the old pointer is not used after that.
    SocketPacketQueueT* q = SocketPacketQueueCreate(4, kTolmMemGroupDefault, nullptr);
    ASSERT_NE(q, nullptr);
    for (const char* text : {"one", "two", "three"})
        SocketPacketQueueAdd(q, text, static_cast<std::int32_t>(std::strlen(text)), nullptr);
    SocketPacketQueueControl(q, TolmFourCc("plat"), 10000);
    // Asking for the current capacity returns the same queue, with its packets and settings left
    // alone.
    EXPECT_EQ(SocketPacketQueueResize(q, 4, kTolmMemGroupDefault, nullptr), q);
    Queue resized(SocketPacketQueueResize(q, 2, kTolmMemGroupDefault, nullptr));
    ASSERT_TRUE(resized);
    EXPECT_EQ(status(resized, "psiz"), 2);
    EXPECT_EQ(status(resized, "pnum"), 2);
    // No latency in the new queue; the oldest packet made way.
    EXPECT_EQ(rem(resized), "two");
    EXPECT_EQ(rem(resized), "three");
}

TEST(SocketPacketQueue, LossSettingsZeroAndFull) {
    Queue q = makeQueue(8);
    EXPECT_EQ(control(q, "plos", static_cast<std::int32_t>(kSocketLossFull)), 0);
    // At full loss the add itself is not checked; what counts is that no packet can be read and
    // that none is left behind in the count.
    for (int i = 0; i < 50; ++i) {
        add(q, "x");
        EXPECT_EQ(rem(q), "");
    }
    EXPECT_EQ(status(q, "pnum"), 0);
    control(q, "plos", 0);
    for (int i = 0; i < 50; ++i) {
        add(q, "y");
        EXPECT_EQ(rem(q), "y");
    }
}

// The loss draw covers its whole range: 50 % loses about half the packets
// and 90 % about nine in ten (a draw limited to the generator's modulus
// would lose every packet at 50 % and above).
TEST(SocketPacketQueue, LossDrawsUniformlyOverItsRange) {
    for (const int percent : {10, 50, 90}) {
        Queue q = makeQueue(1);
        // The setting is a percentage with 16 fraction bits, so 50 % is passed as 50 * 65536 =
        // 3276800.
        control(q, "plos", percent * 65536);
        int kept = 0;
        constexpr int kPackets = 4000;
        for (int i = 0; i < kPackets; ++i) {
            add(q, "p");
            if (!rem(q).empty()) ++kept;
        }
        const double lost = 100.0 * (kPackets - kept) / kPackets;
        // With 4000 draws the standard deviation at 50 % is about 0.8 points, so a tolerance of 6
        // points leaves random failures very unlikely while still catching a skewed draw.
        EXPECT_NEAR(lost, percent, 6.0) << percent << "% asked";
    }
}

TEST(SocketPacketQueue, LatencyHoldsPacketsBackAndStampsTheRelease) {
    Queue q = makeQueue(2);
    control(q, "plat", 100);
    control(q, "pdev", 0);
    const auto start = std::chrono::steady_clock::now();
    // Ticks are whole milliseconds: the hold is judged on them, as the
    // queue judges it, not on a finer clock.
    const std::uint32_t added = TolmGetTickMs();
    add(q, "late");
    char buffer[16];
    sockaddr_in source{};
    std::int32_t n = 0;
    // While the packet is held back the call returns 0, just as for an empty queue. The time limit
    // turns a packet that never comes out into a failure instead of an endless loop.
    while ((n = SocketPacketQueueRem(q.get(), buffer, sizeof buffer, &source)) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::uint32_t now = TolmGetTickMs();
    // Subtracting unsigned ticks and then reading the result as signed stays right when the tick
    // counter wraps between the two readings.
    EXPECT_GE(static_cast<std::int32_t>(now - added), 100);
    EXPECT_EQ(n, 4);
    unsigned char stamp[4];
    std::memcpy(stamp, source.sin_zero, 4);
    // The release tick travels in the first four bytes of sin_zero, high byte first. It may not
    // lie in the future, nor more than 50 ms before the read, which the 5 ms polling leaves room
    // for.
    const std::uint32_t released = static_cast<std::uint32_t>(stamp[0]) << 24 |
                                   static_cast<std::uint32_t>(stamp[1]) << 16 |
                                   static_cast<std::uint32_t>(stamp[2]) << 8 | stamp[3];
    EXPECT_LE(static_cast<std::int32_t>(now - released), 50);
    EXPECT_GE(static_cast<std::int32_t>(now - released), 0);
}

TEST(SocketRateLimit, ThrottleTable) {
    // Throttling may rewrite the limit, so the table also checks the stored value. A stream limit
    // of 1000 becomes one segment, 1460. A limit of 5000 allows three whole segments, 3 * 1460 =
    // 4380, and is stored unchanged, while an ask of 100 passes without rounding.
    struct Case {
        const char* what;
        std::uint32_t limit;
        std::int32_t type;
        std::int32_t wanted;
        std::int32_t allowed;
        std::uint32_t storedLimit;
    } cases[] = {
            {"no limit", 0, SOCK_STREAM, 4000, 4000, 0},
            {"datagrams are not limited", 1000, SOCK_DGRAM, 4000, 4000, 1000},
            {"small limit raised to one segment", 1000, SOCK_STREAM, 4000, 1460, 1460},
            {"cut to whole segments", 5000, SOCK_STREAM, 10000, 4380, 5000},
            {"small ask passes", 5000, SOCK_STREAM, 100, 100, 5000},
    };
    for (const Case& c : cases) {
        SocketRateT limiter{};
        limiter.limit = c.limit;
        EXPECT_EQ(SocketRateThrottle(&limiter, c.type, c.wanted, "send"), c.allowed) << c.what;
        EXPECT_EQ(limiter.limit, c.storedLimit) << c.what;
    }
}

// Once the estimated rate has reached the limit nothing more may go, not
// the whole ask.
TEST(SocketRateLimit, NothingPassesAtTheLimit) {
    SocketRateT limiter{};
    // The limit is ten segments of 1460, so rounding takes nothing away and the first ask is cut
    // to exactly 14600. Booking those bytes brings the estimate up to the limit.
    limiter.limit = 14600;
    const std::int32_t first = SocketRateThrottle(&limiter, SOCK_STREAM, 100000, "send");
    EXPECT_EQ(first, 14600);
    SocketRateUpdate(&limiter, first, "send");
    EXPECT_GE(limiter.estimate, limiter.limit);
    EXPECT_EQ(SocketRateThrottle(&limiter, SOCK_STREAM, 4000, "send"), 0);
}

TEST(SocketRateLimit, UpdateMeasuresTheRateOverTheWindow) {
    SocketRateT limiter{};
    SocketRateUpdate(&limiter, -1, "recv");  // starts the limiter only
    EXPECT_NE(limiter.lastUpdate, 0u);
    EXPECT_EQ(limiter.slotBytes[0], 0u);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        SocketRateUpdate(&limiter, 1000, "recv");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An update with 0 bytes adds no traffic but brings the rate up to date with the time passed
    // since the last real one.
    SocketRateUpdate(&limiter, 0, "recv");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 30,000 bytes over the measured span; the window started with the first slot.
    EXPECT_GT(limiter.rate, 30000 / (seconds + 0.1) * 0.8);
    // The bounds are wide because sleeps overrun. For a span of 0.3 s they are 30000 / 0.4 * 0.8 =
    // 60000 and 30000 / 0.3 * 1.5 + 1000 = 151000.
    EXPECT_LT(limiter.rate, 30000 / seconds * 1.5 + 1000);
    EXPECT_LE(limiter.estimate, limiter.rate);
    EXPECT_GT(limiter.slot, 0);  // slots change every 100 ms
}

struct Calls {
    std::string order;
};

// Each pair of arguments yields its own function, so the table can tell the entries apart by
// address while they share one Calls record through the user data.
template <char Name, std::int32_t Answer>
std::int32_t recordCall(SocketT*, std::int32_t, const void*, std::int32_t, const sockaddr*, void* userData) {
    static_cast<Calls*>(userData)->order += Name;
    return Answer;
}

TEST(SocketSendCallback, TableAddsDeletesAndCallsAll) {
    SocketSendCallbackTableT table{};
    Calls calls;
    EXPECT_EQ(SocketSendCallbackCall(&table, nullptr, SOCK_STREAM, "x", 1, nullptr), 0);
    ASSERT_EQ(SocketSendCallbackAdd(&table, recordCall<'a', 0>, &calls), 0);
    ASSERT_EQ(SocketSendCallbackAdd(&table, recordCall<'b', 7>, &calls), 0);
    ASSERT_EQ(SocketSendCallbackAdd(&table, recordCall<'c', -3>, &calls), 0);
    // All three entries run although 'b' already answered 7; the result is the first answer that
    // is not 0. With 'b' removed, the -3 of 'c' comes through in the same way.
    EXPECT_EQ(SocketSendCallbackCall(&table, nullptr, SOCK_STREAM, "x", 1, nullptr), 7);
    EXPECT_EQ(calls.order, "abc");

    EXPECT_EQ(SocketSendCallbackDel(&table, recordCall<'b', 7>, &calls), 0);
    EXPECT_EQ(SocketSendCallbackDel(&table, recordCall<'b', 7>, &calls), -1);
    EXPECT_EQ(SocketSendCallbackDel(&table, recordCall<'a', 0>, nullptr), -1);  // user data must match too
    calls.order.clear();
    EXPECT_EQ(SocketSendCallbackCall(&table, nullptr, SOCK_STREAM, "x", 1, nullptr), -3);
    EXPECT_EQ(calls.order, "ac");

    // Two entries remain, so six more fill the table's eight places. Identical pairs of function
    // and user data are accepted more than once.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(SocketSendCallbackAdd(&table, recordCall<'z', 0>, &calls), 0) << i;
    EXPECT_EQ(SocketSendCallbackAdd(&table, recordCall<'z', 0>, &calls), -1);  // the ninth
}

}  // namespace
