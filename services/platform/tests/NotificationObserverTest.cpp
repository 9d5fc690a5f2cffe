/*
 * Checks that an observer attached to a notification center passes on the posts that match its
 * name and, if one was given, its sender, until it is destroyed. The counters are read straight
 * after post(), with no waiting, and the log lines kept by Environment show each subscribe and
 * unsubscribe.
 */
#include <vel/services/platform/NotificationObserver.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

using vel::platform::appkit::NotificationCenter;
using vel::services::platform::NotificationObserver;
using Notification = vel::foundation::Event<>;

int listen(NotificationObserver& observer, int& count) {
    return static_cast<int>(observer.notification().addListener(
            Notification::Listener{[&count] { ++count; }, Notification::nextId(), VEL_SOURCE_LOCATION}));
}

TEST(NotificationObserver, FiresForItsNameAndSender) {
    platformtest::Environment env;
    NotificationCenter center;
    // Senders are compared by address, so two separate objects are needed; their equal values play
    // no part.
    const int sender = 0, other = 0;
    int anySender = 0, fromSender = 0;
    {
        NotificationObserver all(&center, "Did");
        NotificationObserver one(&center, &sender, "Did");
        listen(all, anySender);
        listen(one, fromSender);

        // Of the three posts, the observer without a sender counts the first two and the one bound
        // to sender counts the first.
        center.post("Did", &sender);
        center.post("Did", &other);
        center.post("Other", &sender);
        EXPECT_EQ(anySender, 2);
        EXPECT_EQ(fromSender, 1);
        EXPECT_EQ(env.logCount("Notification center, subscribe: [Did]"), 2u);
        EXPECT_EQ(env.logCount("Notification center, unsubscribe: [Did]"), 0u);
    }
    EXPECT_EQ(env.logCount("Notification center, unsubscribe: [Did]"), 2u);
    center.post("Did", &sender);
    EXPECT_EQ(anySender, 2);
    EXPECT_TRUE(env.asserts.reports().empty());
}

TEST(NotificationObserver, ANullCentreIsReportedAndNothingIsUnsubscribed) {
    platformtest::Environment env;
    {
        NotificationObserver observer(nullptr, "Did");
        const auto reports = env.asserts.reports();
        // Stops here on a wrong size, since reports[0] is read next.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, "notificationCenter");
        EXPECT_EQ(reports[0].function, "NotificationObserver");
    }
    EXPECT_EQ(env.logCount("Notification center, unsubscribe: [Did]"), 0u);
}

}  // namespace
