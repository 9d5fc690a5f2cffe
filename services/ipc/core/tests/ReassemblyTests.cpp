/*
 * Feeds message parts to PartialMessageHandler and checks when they become a whole AnyMessage and
 * when they are dropped. Parts are collected in a table keyed by peer and nonce, and the call that
 * supplies the last missing part returns the message. The fixture owns that table, a clock the
 * tests move by hand, and the recorded log. Expiry and the limits per peer are applied while a
 * part is being handled, so the tests feed another part to see their effect. The last test shares
 * one table between threads.
 */
#include "IpcTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::ipc::test {
namespace {

using foundation::testing::RecordingServices;
using namespace std::chrono_literals;

class Reassembly : public ::testing::Test {
protected:
    // Gives a value only when this part completes a message that unpacks. Waiting, refusal and
    // failure all give nullopt, so tests tell them apart through pending and errors.
    std::optional<AnyMessage> feed(const std::string& peer, std::uint64_t nonce, std::uint32_t part,
                                   std::uint32_t parts, std::string data) {
        return PartialMessageHandler::handlePartialMessage(PartialMessage{nonce, part, parts, std::move(data)}, peer,
                                                           table);
    }

    // Looks without changing anything: old entries are not swept by it. The lock lasts only for
    // this expression.
    bool pending(const std::string& peer, std::uint64_t nonce) { return table.lock()->count({peer, nonce}) == 1; }
    size_t pendingCount() { return table.lock()->size(); }

    // Two chunks that make the AnyMessage envelope of text.
    static std::vector<std::string> halves(const std::string& text) {
        // The type name ends at byte 46, so the cut at 50 falls inside the next length field.
        // Neither half holds the full record.
        const std::string envelope = envelopeOf(AnyMessage{"test.Text", text});
        return {envelope.substr(0, 50), envelope.substr(50)};
    }

    std::vector<LogLine> errors() {
        std::vector<LogLine> out;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == LogSeverity::ERROR) out.push_back(line);
        }
        return out;
    }

    RecordingServices services;
    // Moves only when a test assigns to it, so ages are exact to the nanosecond.
    std::chrono::steady_clock::time_point now{1h};
    // The lambda reads the fixture's now at each call, so a change to it takes effect at once.
    PartialMessageTable table{[this] { return now; }};
};

TEST_F(Reassembly, InvalidPartsAreRefusedAndEraseTheirEntry) {
    struct Case {
        std::uint32_t part, parts;
        std::uint64_t size;
        const char* text;
    };
    // A part is valid when the count is 1 to 19, its zero-based index is below the count, and its
    // chunk has at most kMaxChunkSize bytes, which is 3,670,016. The last case would complete its
    // message but for the one byte too many.
    const Case cases[] = {
            {0, 0, 1, "Invalid partial message chunk peer:[a], nonce:[4], part:[0], parts:[0], size:[1]"},
            {0, 20, 1, "Invalid partial message chunk peer:[a], nonce:[4], part:[0], parts:[20], size:[1]"},
            {2, 2, 1, "Invalid partial message chunk peer:[a], nonce:[4], part:[2], parts:[2], size:[1]"},
            {1, 2, kMaxChunkSize + 1,
             "Invalid partial message chunk peer:[a], nonce:[4], part:[1], parts:[2], size:[3670017]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        services.logger.clear();
        // The entry of peer b survives each round, so without this the next round would feed it a
        // duplicate and log a second error.
        table.lock()->clear();
        // Both peers get an entry under the same nonce, to show that the refusal erases the
        // sender's entry alone.
        EXPECT_FALSE(feed("a", 4, 0, 2, "x").has_value());
        EXPECT_FALSE(feed("b", 4, 0, 2, "x").has_value());
        ASSERT_TRUE(pending("a", 4));
        EXPECT_FALSE(feed("a", 4, c.part, c.parts, std::string(c.size, 'y')).has_value());
        EXPECT_FALSE(pending("a", 4));
        EXPECT_TRUE(pending("b", 4));
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].message, c.text);
    }
    // The largest valid chunk and part count are accepted.
    EXPECT_FALSE(feed("a", 5, 18, 19, std::string(kMaxChunkSize, 'm')).has_value());
    // Accepted but still waiting, as 18 other parts are missing.
    EXPECT_TRUE(pending("a", 5));
}

TEST_F(Reassembly, ADuplicatePartDropsTheMessageAndWhatFollowsStartsAfresh) {
    const auto chunks = halves("duplicate");
    EXPECT_FALSE(feed("a", 1, 0, 3, chunks[0]).has_value());
    // Even an identical copy counts as a duplicate, and the part stored earlier is lost with the
    // entry.
    EXPECT_FALSE(feed("a", 1, 0, 3, chunks[0]).has_value());
    EXPECT_FALSE(pending("a", 1));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message, "Duplicate partial message part peer:[a], nonce:[1], part:[0]");

    // The rest makes a new entry that cannot complete, and expires.
    EXPECT_FALSE(feed("a", 1, 1, 3, chunks[1]).has_value());
    // Parts 1 and 2 of 3 are now present, but part 0 went with the dropped entry and nothing sends
    // it again.
    EXPECT_FALSE(feed("a", 1, 2, 3, "").has_value());
    EXPECT_TRUE(pending("a", 1));
    now += kPartialMessageTimeout + 1ns;
    // An unrelated peer's part is enough to sweep the expired entry.
    EXPECT_FALSE(feed("z", 0, 0, 2, "").has_value());
    EXPECT_FALSE(pending("a", 1));
}

TEST_F(Reassembly, AMismatchedPartCountDropsTheMessage) {
    EXPECT_FALSE(feed("a", 1, 0, 3, "x").has_value());
    // The first part to arrive fixes the count at 3. A later part that says 4 drops the entry,
    // although its index would fit either count.
    EXPECT_FALSE(feed("a", 1, 1, 4, "y").has_value());
    EXPECT_FALSE(pending("a", 1));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message, "Inconsistent partial message count peer:[a], nonce:[1], expected:[3], actual:[4]");
}

TEST_F(Reassembly, PeersSharingANonceDoNotCollide) {
    const auto first = halves("from a");
    const auto second = halves("from b");
    // Peer a starts with its second half, so this also shows that parts may arrive in any order.
    EXPECT_FALSE(feed("a", 0, 1, 2, first[1]).has_value());
    EXPECT_FALSE(feed("b", 0, 0, 2, second[0]).has_value());
    // Completes b while a is still waiting under the same nonce; a key without the peer would mix
    // the two.
    auto fromB = feed("b", 0, 1, 2, second[1]);
    auto fromA = feed("a", 0, 0, 2, first[0]);
    ASSERT_TRUE(fromA && fromB);
    EXPECT_EQ(fromA->payload, "from a");
    EXPECT_EQ(fromB->payload, "from b");
    EXPECT_EQ(pendingCount(), 0u);
    EXPECT_TRUE(errors().empty());

    // A single part completes at once.
    auto single = feed("a", 9, 0, 1, envelopeOf(AnyMessage{"one", "part"}));
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->payload, "part");
}

TEST_F(Reassembly, AReassembledEnvelopeThatIsNoAnyMessageIsLogged) {
    // The parts join into a valid envelope of the wrong type. It is logged, nothing is returned,
    // and the entry is not kept.
    EXPECT_FALSE(feed("a", 2, 0, 1, envelopeOf(PartialMessage{})).has_value());
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message,
              "Failed to parse AnyMessage from partial message data: [Cannot unpack vel::services::ipc::PartialMessage "
              "as vel::foundation::messaging::AnyMessage]");
    EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(Reassembly, EntriesExpireOnlyPastThirtySecondsAndOnlyWhenAPartArrives) {
    EXPECT_FALSE(feed("a", 1, 0, 2, "x").has_value());
    const auto created = now;

    now = created + kPartialMessageTimeout;
    // This arrival triggers a sweep at exactly the timeout; an entry must be older than that to
    // go.
    EXPECT_FALSE(feed("b", 1, 0, 2, "x").has_value());
    EXPECT_TRUE(pending("a", 1));

    // Nothing sweeps while no part arrives, however old the entry.
    now = created + 1h;
    EXPECT_TRUE(pending("a", 1));
    // Steps back to one nanosecond past the timeout, so that the next sweep tests the boundary
    // rather than an hour-old entry.
    now = created + kPartialMessageTimeout + 1ns;
    EXPECT_TRUE(pending("a", 1));
    EXPECT_EQ(countAt(services.logger.lines(), LogSeverity::WARN), 0u);

    EXPECT_FALSE(feed("b", 2, 0, 2, "x").has_value());
    EXPECT_FALSE(pending("a", 1));
    // Created at the timeout, this entry is only one nanosecond old when the sweep runs.
    EXPECT_TRUE(pending("b", 1));
    const auto lines = services.logger.lines();
    EXPECT_EQ(countAt(lines, LogSeverity::WARN), 1u);
    EXPECT_EQ(countLines(lines, LogSeverity::WARN, "Removing expired partial message peer:[a], nonce:[1]"), 1u);

    // A later part of the swept message starts a fresh entry.
    EXPECT_FALSE(feed("a", 1, 1, 2, "y").has_value());
    // The table remembers nothing about swept messages, so this part waits for a first half that
    // has already been discarded.
    EXPECT_TRUE(pending("a", 1));
}

// One peer may hold kMaxPendingMessagesPerPeer (4) entries and
// kMaxPendingBytesPerPeer (128 MiB) pending; past either its oldest other entry goes.
TEST_F(Reassembly, APeerPastTheCountCapLosesItsOldestEntryOnly) {
    ASSERT_EQ(kMaxPendingMessagesPerPeer, 4u);
    // Fills peer b to its limit first. Peer a then fills up too without a warning, which shows
    // that the limit counts each peer separately.
    for (std::uint64_t nonce = 0; nonce < kMaxPendingMessagesPerPeer; ++nonce) {
        EXPECT_FALSE(feed("b", nonce, 0, 2, "b").has_value());
    }
    for (std::uint64_t nonce = 0; nonce < kMaxPendingMessagesPerPeer; ++nonce) {
        // Gives each entry its own age, so that which one is oldest is not in doubt.
        now += 1ms;
        EXPECT_FALSE(feed("a", 10 + nonce, 0, 2, "a").has_value());
    }
    EXPECT_EQ(countAt(services.logger.lines(), LogSeverity::WARN), 0u);

    now += 1ms;
    // A fifth entry exceeds the limit of four, so nonce 10 goes and the new one stays.
    EXPECT_FALSE(feed("a", 20, 0, 2, "a").has_value());
    EXPECT_FALSE(pending("a", 10));
    for (std::uint64_t nonce : {11, 12, 13, 20}) EXPECT_TRUE(pending("a", nonce)) << nonce;
    for (std::uint64_t nonce = 0; nonce < kMaxPendingMessagesPerPeer; ++nonce) EXPECT_TRUE(pending("b", nonce));
    const auto lines = services.logger.lines();
    EXPECT_EQ(countAt(lines, LogSeverity::WARN), 1u);
    EXPECT_EQ(countLines(lines, LogSeverity::WARN,
                         "Dropping oldest partial message peer:[a], nonce:[10]: pending limit reached"),
              1u);

    // Its next message still completes.
    const auto chunks = halves("still works");
    // The peer again holds four entries, 11, 12, 13 and 20, so this first part pushes out nonce
    // 11, as checked below.
    EXPECT_FALSE(feed("a", 30, 0, 2, chunks[0]).has_value());
    auto whole = feed("a", 30, 1, 2, chunks[1]);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->payload, "still works");
    EXPECT_FALSE(pending("a", 11));
    EXPECT_TRUE(errors().empty());
}

TEST_F(Reassembly, APeerPastTheByteCapLosesItsOldestEntryOnly) {
    ASSERT_EQ(kMaxPendingBytesPerPeer, 134'217'728u);
    const std::string chunk(kMaxChunkSize, 'c');
    // A real message of 19 parts whose last is short.
    const std::string envelope = envelopeOf(AnyMessage{"t", std::string(18 * kMaxChunkSize + 100, 'm')});
    // The envelope is 18 full chunks plus 163 bytes: 100 of payload and 63 of names and lengths,
    // hence 19 parts. They are sent under nonce 2.
    const auto parts = PartialMessageHandler::splitMessage(envelope, 2);
    ASSERT_EQ(parts.size(), 19u);

    // One chunk from another peer, which must neither count towards a's bytes nor be evicted for
    // them.
    EXPECT_FALSE(feed("b", 0, 0, 19, chunk).has_value());
    // 2 x 18 chunks: 132,120,576 bytes, within the cap.
    now += 1ms;
    // Nonce 1 gets 18 of its 19 parts, so it stays pending and is the older of a's two messages.
    for (std::uint32_t part = 0; part < 18; ++part) EXPECT_FALSE(feed("a", 1, part, 19, chunk).has_value());
    now += 1ms;
    for (std::uint32_t part = 0; part < 18; ++part) {
        EXPECT_FALSE(PartialMessageHandler::handlePartialMessage(parts[part], "a", table).has_value());
    }
    EXPECT_EQ(countAt(services.logger.lines(), LogSeverity::WARN), 0u);

    now += 1ms;
    // The 37th chunk would bring peer a to 135,790,592 bytes, above the limit of 134,217,728.
    // Dropping nonce 1 frees 18 chunks at once, so one eviction is enough.
    EXPECT_FALSE(feed("a", 3, 0, 19, chunk).has_value());
    EXPECT_FALSE(pending("a", 1));
    EXPECT_TRUE(pending("a", 2));
    EXPECT_TRUE(pending("a", 3));
    EXPECT_TRUE(pending("b", 0));
    EXPECT_EQ(countAt(services.logger.lines(), LogSeverity::WARN), 1u);
    EXPECT_EQ(countLines(services.logger.lines(), LogSeverity::WARN,
                         "Dropping oldest partial message peer:[a], nonce:[1]: pending limit reached"),
              1u);

    // The message in flight still completes.
    auto whole = PartialMessageHandler::handlePartialMessage(parts[18], "a", table);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->payload.size(), 18 * kMaxChunkSize + 100);
    // Still the single warning from before: the completing part fits without another eviction.
    EXPECT_EQ(countAt(services.logger.lines(), LogSeverity::WARN), 1u);
    EXPECT_TRUE(errors().empty());
}

// gRPC delivers requests on several threads at once; each peer's messages
// still come out whole.
TEST(ReassemblyThreads, PeersFeedingOneTableConcurrentlyGetTheirOwnMessages) {
    PartialMessageTable table;
    constexpr int kPeers = 4;
    constexpr int kMessages = 20;
    // Each thread writes only its own element, and the vector is read after the joins, so it needs
    // no lock.
    std::vector<int> completed(kPeers, 0);
    std::vector<std::thread> threads;
    for (int peer = 0; peer < kPeers; ++peer) {
        // peer is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, peer] {
            const std::string name = "peer-" + std::to_string(peer);
            for (int n = 0; n < kMessages; ++n) {
                const std::string text = name + "/" + std::to_string(n);
                const std::string envelope = envelopeOf(AnyMessage{"t", text});
                // Every thread uses the nonces 0 to 19, so only the peer name keeps the messages
                // apart.
                const std::uint64_t nonce = static_cast<std::uint64_t>(n);
                // The second part goes first, so the entry is opened by index 1 and completed by
                // index 0. Each peer has one message pending at a time, well below its limit.
                const PartialMessage parts[] = {{nonce, 1, 2, envelope.substr(30)},
                                                {nonce, 0, 2, envelope.substr(0, 30)}};
                PartialMessageHandler::handlePartialMessage(parts[0], name, table);
                auto whole = PartialMessageHandler::handlePartialMessage(parts[1], name, table);
                if (whole && whole->payload == text) ++completed[static_cast<size_t>(peer)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(completed, std::vector<int>(kPeers, kMessages));
    EXPECT_TRUE(table.lock()->empty());
}

}  // namespace
}  // namespace vel::services::ipc::test
