// The sweeper drops a reassembly at its expiry (kPartialMessageTimeout) with no further chunk
// sent: the expiry runs by a timer, not only when the next chunk arrives.

#include "IpcTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vel::services::ipc::test {
namespace {

using namespace std::chrono_literals;

TEST(PartialMessageSweeper, DropsAPartAtItsExpiryWithNoFurtherChunk) {
    foundation::testing::RecordingServices services;
    // The table's clock reads this value on the sweeper's side while the test thread changes it,
    // hence the atomic. Time stands still for the table until the test adds to it.
    std::atomic<std::chrono::steady_clock::rep> ticks{std::chrono::steady_clock::duration(1h).count()};
    PartialMessageTable table{
            [&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); }};
    EXPECT_FALSE(PartialMessageHandler::handlePartialMessage(PartialMessage{1, 0, 2, "half"}, "a", table));
    PartialMessageSweeper sweeper(table, 5ms);
    // Real time passes here, ten times the sweeper's 5ms, but the table's clock has not moved, so
    // the part must survive.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(table.lock()->size(), 1u);  // not yet expired
    ticks += std::chrono::steady_clock::duration(kPartialMessageTimeout + 1ms).count();
    // Polls until the table is empty and gives up after 400 rounds of 5ms, about two seconds.
    for (int i = 0; i < 400 && !table.lock()->empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(table.lock()->empty());
}

TEST(PartialMessageSweeper, CountsTheCapsOfAGroupOverItsPeers) {
    foundation::testing::RecordingServices services;
    PartialMessageTable table;
    const IncomingOptions uid{"uid-1000", true};
    // The peers differ in name but share one set of options, so the size check below holds only if
    // the cap is counted over the group.
    for (uint64_t peer = 0; peer < 6; ++peer) {
        bool refused = false;
        EXPECT_FALSE(PartialMessageHandler::handlePartialMessage(PartialMessage{1, 0, 2, "half"},
                                                                 "pipe-" + std::to_string(peer), table, uid, &refused));
        EXPECT_FALSE(refused);
    }
    EXPECT_EQ(table.lock()->size(), kMaxPendingMessagesPerPeer);
    bool refused = false;
    std::string why;
    // An unfinished message and a refused one both return false; only the refused flag and the
    // text tell them apart.
    EXPECT_FALSE(PartialMessageHandler::handlePartialMessage(PartialMessage{2, 0, 0, "x"}, "pipe-9", table, uid,
                                                             &refused, &why));
    EXPECT_TRUE(refused);
    EXPECT_NE(why.find("Invalid partial message chunk"), std::string::npos);
}

}  // namespace
}  // namespace vel::services::ipc::test
