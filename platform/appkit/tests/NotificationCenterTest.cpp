/*
 * Checks which observers a posting reaches and that a block may change the observer list during a
 * posting. Each test uses a centre of its own, so nothing leaks into the process-wide one.
 */
#include <vel/platform/NotificationCenter.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vel::platform::appkit::Notification;
using vel::platform::appkit::NotificationCenter;

TEST(NotificationCenter, PostingsReachTheObserversOfTheirNameAndSender) {
    NotificationCenter center;
    // The senders differ by address; their equal values play no part.
    const int senderA = 0, senderB = 0;
    std::vector<std::string> calls;
    center.addObserver("n", nullptr, [&](const Notification& n) { calls.push_back("any:" + n.name); });
    center.addObserver("n", &senderA, [&](const Notification& n) {
        EXPECT_EQ(n.object, &senderA);
        calls.push_back("a");
    });
    const auto other = center.addObserver("m", nullptr, [&](const Notification&) { calls.push_back("m"); });

    center.post("n", &senderA);
    center.post("n", &senderB);
    center.post("n", nullptr);
    // The first posting reaches both observers of "n" in the order they were added; the other two
    // match only the one without a sender.
    EXPECT_EQ(calls, (std::vector<std::string>{"any:n", "a", "any:n", "any:n"}));

    calls.clear();
    center.removeObserver(other);
    center.removeObserver(other);  // unknown now: ignored
    center.post("m", nullptr);
    EXPECT_TRUE(calls.empty());
}

TEST(NotificationCenter, ABlockMayRemoveObserversWhilePosting) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::Token self = 0;
    self = center.addObserver("n", nullptr, [&](const Notification&) {
        ++calls;
        // self is captured by reference because the token is known only after addObserver()
        // returns, which is before any posting. If post() held its lock here, this call would
        // deadlock.
        center.removeObserver(self);
    });
    EXPECT_NE(self, 0u);
    center.post("n", nullptr);
    center.post("n", nullptr);
    EXPECT_EQ(calls, 1);
}

}  // namespace
