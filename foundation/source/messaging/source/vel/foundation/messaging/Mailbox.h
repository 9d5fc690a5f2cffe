#pragma once

// A component's mailbox: its subscriptions and handlers, and the static
// broadcast through the process-wide PostOffice.

#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/messaging/Message.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vel::foundation::messaging {

enum class SubscriptionType : uint32_t { Shared = 0, Exclusive = 1 };

using MessageHandler = WrappedTask<void(const MessagePtr&)>;

class Mailbox {
public:
    explicit Mailbox(std::string_view name);
    // Unregisters the mailbox from the PostOffice.
    virtual ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Announces the recorded subscriptions to the PostOffice and closes the
    // mailbox to further subscriptions. A second call does nothing.
    virtual void registerMailbox();
    // Records a handler for id; made before registerMailbox.
    virtual void subscribe(MessageId id, MessageHandler&& handler, SubscriptionType type);
    // Called by the PostOffice on the broadcasting thread: fires the inbox.
    virtual void depositMessage(const MessagePtr& message, std::string_view file, int32_t line);
    // Runs the message's handlers; false when it has none here.
    virtual bool processMessage(const MessagePtr& message);

    bool dispatchToHandler(MessageId id, const MessagePtr& message);

    // Hands a message to the PostOffice from any thread. file and line name
    // the broadcasting site for the logs (or "" and 0).
    static void broadcast(const MessagePtr& message, std::string_view file = {}, int32_t line = 0);

    Event<const MessagePtr&>& inbox() { return mInbox; }
    const std::string& getName() const { return mName; }

private:
    Event<const MessagePtr&> mInbox;
    std::string mName;
    std::unordered_map<MessageId, SubscriptionType> mSubscriptions;
    std::unordered_map<MessageId, std::vector<MessageHandler>> mHandlers;
    bool mAcceptingSubscriptions = true;
};

// Forbids broadcasting on the calling thread while it lives (component
// termination).
class ScopedBroadcastProhibition {
public:
    ScopedBroadcastProhibition();
    ~ScopedBroadcastProhibition();
    ScopedBroadcastProhibition(const ScopedBroadcastProhibition&) = delete;
    ScopedBroadcastProhibition& operator=(const ScopedBroadcastProhibition&) = delete;

    // True while a prohibition lives on the calling thread.
    static bool active();
};

// The process-wide router. Until it is started, broadcasts are held and then
// delivered in arrival order.
namespace PostOffice {
// Marks it started and delivers every held message, oldest first.
void start();
// Later broadcasts are held until the next start.
void stop();
// Stops for good: later broadcasts are dropped, each with a warning, and
// start has no effect any more.
void stopForGood();

bool isStarted();
size_t heldMessageCount();

namespace detail {
// Back to the state of process start, held messages dropped. For tests that
// run several controllers in one process.
void resetForTests();
}  // namespace detail
}  // namespace PostOffice

}  // namespace vel::foundation::messaging
