// A detached listener never runs again, also from a notify that copied the list before the
// detach; and a listener may detach itself.

#include <vel/foundation/event/ListenerScope.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using vel::foundation::Event;
using vel::foundation::ListenerScope;

TEST(ListenerScope, ANotifyUnderWayDoesNotReachTheDetachedListener) {
    Event<int> event;
    std::promise<void> inFirst;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> firstCalls{0};
    // Holds the notify on thread T after it copied the list.
    event.addListener({[&](int) {
                           if (++firstCalls == 1) {
                               inFirst.set_value();
                               released.wait();
                           }
                       },
                       Event<int>::nextId(), VEL_SOURCE_LOCATION});

    auto target = std::make_unique<std::vector<int>>();
    ListenerScope<int> scope(
            event, [&seen = *target](int value) { seen.push_back(value); }, VEL_SOURCE_LOCATION);

    std::thread notifier([&] { event.notify(1); });
    inFirst.get_future().wait();
    scope.detach();
    target.reset();  // what the listener captured is gone; a call would touch freed memory
    release.set_value();
    notifier.join();

    target = std::make_unique<std::vector<int>>();
    event.notify(2);
    EXPECT_EQ(firstCalls.load(), 2);
    EXPECT_FALSE(scope.attached());
}

TEST(ListenerScope, CallsUntilDetachedAndMayDetachItself) {
    Event<> event;
    int calls = 0;
    ListenerScope<> scope;
    scope = ListenerScope<>(
            event,
            [&] {
                if (++calls == 2) scope.detach();
            },
            VEL_SOURCE_LOCATION);
    event.notify();
    event.notify();
    event.notify();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(event.empty());

    {
        ListenerScope<> scoped(
                event, [&] { ++calls; }, VEL_SOURCE_LOCATION);
        event.notify();
    }
    event.notify();
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(event.empty());
}

}  // namespace
