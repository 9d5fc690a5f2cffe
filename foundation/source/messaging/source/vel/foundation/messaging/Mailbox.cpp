/*
 * Routes broadcast messages to the mailboxes registered for the message's id, through one
 * process-wide state behind a shared mutex. A mailbox first collects handlers, then registers,
 * which closes it to subscriptions and puts it in the routing lists. Delivery fires each mailbox's
 * inbox with the lock held; a listener there can call processMessage to run the handlers. Before
 * the start, or after a stop that is not final, messages are held until start hands them over. A
 * per-thread counter can forbid broadcasting altogether.
 */
#include <vel/foundation/messaging/Mailbox.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <shared_mutex>

namespace vel::foundation::messaging {

namespace {

struct SubscriptionEntry {
    SubscriptionType type = SubscriptionType::Shared;
    std::vector<Mailbox*> mailboxes;
};

struct HeldMessage {
    MessagePtr message;
    // Owned: the broadcaster's text need not outlive the held message.
    std::string file;
    int32_t line = 0;
};

// Guarded as a whole by the lock in postOffice(). The two flags together decide whether a
// broadcast is delivered, dropped or held.
struct PostOfficeState {
    bool started = false;
    bool stoppedForGood = false;
    std::unordered_map<MessageId, SubscriptionEntry> subscriptions;
    std::vector<HeldMessage> heldMessages;
};

using PostOfficeValue = LockedValue<PostOfficeState, std::shared_mutex>;

// Built on the first call, which C++ makes once-only across threads, so static initialisers
// elsewhere can use it too.
PostOfficeValue& postOffice() {
    static PostOfficeValue value;
    return value;
}

// A depth rather than a flag, so that the end of an inner scope leaves the outer one in force.
thread_local uint32_t tBroadcastProhibitionDepth = 0;

// The caller holds the lock, shared or exclusive, and passes the state in, so none is taken here.
// Mailboxes are reached in registration order; an id without subscribers is passed over without a
// log line.
void deliver(const PostOfficeState& state, const MessagePtr& message, std::string_view file, int32_t line) {
    const auto it = state.subscriptions.find(message->getMessageId());
    if (it == state.subscriptions.end()) {
        return;
    }
    for (Mailbox* mailbox : it->second.mailboxes) {
        mailbox->depositMessage(message, file, line);
    }
}

}  // namespace

Mailbox::Mailbox(std::string_view name) : mName(name) {}

Mailbox::~Mailbox() {
    // Only registerMailbox puts this pointer in the routing lists, so a mailbox that never
    // registered has nothing to take out and skips the lock.
    if (!mAcceptingSubscriptions) {
        auto state = postOffice().lock();
        for (const auto& [id, type] : mSubscriptions) {
            const auto it = state->subscriptions.find(id);
            if (it == state->subscriptions.end()) {
                continue;
            }
            auto& mailboxes = it->second.mailboxes;
            mailboxes.erase(std::remove(mailboxes.begin(), mailboxes.end(), this), mailboxes.end());
            if (mailboxes.empty()) {
                // Dropping the empty entry also forgets its subscription type, so the id can later
                // be registered with the other type.
                state->subscriptions.erase(it);
            }
        }
    }
}

void Mailbox::subscribe(MessageId id, MessageHandler&& handler, SubscriptionType type) {
    VEL_ASSERT(Fatal, mAcceptingSubscriptions, "Mailbox is not accepting subscriptions. name[{}]", mName);
    // emplace keeps the type first recorded for the id. A second subscribe of the same type
    // therefore passes the check and just adds a handler.
    const auto subscriptionResult = mSubscriptions.emplace(id, type);
    VEL_ASSERT(Fatal, subscriptionResult.first->second == type,
               "MessageId [{}] already subscribed with a different subscription type in mailbox [{}]", id, mName);
    mHandlers[id].push_back(std::move(handler));
}

void Mailbox::registerMailbox() {
    if (!mAcceptingSubscriptions) {
        return;
    }
    // The destructor reads this flag too: once it is false, the mailbox has entries to remove.
    mAcceptingSubscriptions = false;
    auto state = postOffice().lock();
    for (const auto& [id, type] : mSubscriptions) {
        // try_emplace leaves an existing entry as it is, so entry.type is the type of the mailbox
        // that created the entry, and the checks below compare against that.
        SubscriptionEntry& entry = state->subscriptions.try_emplace(id, SubscriptionEntry{type, {}}).first->second;
        VEL_ASSERT(Fatal, entry.type == type,
                   "Cannot add subscription for MessageId [{}]. Existing subscription type differs. Existing type: "
                   "[{}] New type: [{}] New subscriber: [{}]",
                   id, static_cast<uint32_t>(entry.type), static_cast<uint32_t>(type), mName);
        VEL_ASSERT(Fatal, type != SubscriptionType::Exclusive || entry.mailboxes.empty(),
                   "Cannot add exclusive subscription for MessageId [{}]. An exclusive subscriber already exists. "
                   "New subscriber: [{}]",
                   id, mName);
        entry.mailboxes.push_back(this);
    }
}

// Runs with the PostOffice lock held by the caller of deliver(). For held messages that is the
// thread in start(), not the one that broadcast.
void Mailbox::depositMessage(const MessagePtr& message, std::string_view file, int32_t line) {
    VEL_LOG(VERBOSE, "[Message] --- Mailbox [{}], added message [{}][{}:{}]", mName, message->getTypeNameView(), file,
            line);
    mInbox.notify(message);
}

bool Mailbox::processMessage(const MessagePtr& message) { return dispatchToHandler(message->getMessageId(), message); }

bool Mailbox::dispatchToHandler(MessageId id, const MessagePtr& message) {
    const auto it = mHandlers.find(id);
    if (it == mHandlers.end()) {
        VEL_LOG(ERROR, "[Message] --- Failed to find a handler for message [{}]", message->getTypeName());
        return false;
    }
    VEL_LOG(VERBOSE, "[Message] --- Calling all [{}] handlers ({}) for message [{}]", mName, it->second.size(),
            message->getTypeNameView());
    // By index over the handlers there were at the start: a handler that
    // subscribes (a reported misuse) may move the list.
    std::vector<MessageHandler>& handlers = it->second;
    const size_t count = handlers.size();
    for (size_t i = 0; i < count; ++i) {
        // Read before the call, because the list may have moved by the time the guard reports an
        // exception.
        const SourceLocation location = handlers[i].location();
        // Reported as a queued task's exception; the next handler still runs.
        ::vel::foundation::concurrency::runWithExceptionGuard([&] { handlers[i](message); }, location);
    }
    // True means that handlers were found, not that they succeeded.
    return true;
}

void Mailbox::broadcast(const MessagePtr& message, std::string_view file, int32_t line) {
    if (!VEL_VERIFY(Fatal, tBroadcastProhibitionDepth == 0,
                    "Messages may not be broadcast during component termination or post-termination; publish shutdown "
                    "messages from onPreTerm() instead")) {
        return;
    }
    if (!VEL_VERIFY(Fatal, message != nullptr, "null message broadcast")) {
        return;
    }
    {
        // The usual path once started: a shared lock lets several threads deliver at the same
        // time, while registration and removal wait.
        const auto state = postOffice().lockShared();
        if (state->started) {
            deliver(*state, message, file, line);
            return;
        }
    }
    // The shared lock is gone by now and start() may have run in between, so started is read
    // again. Without that, a message could be held after the held ones had gone out and wait for
    // another start.
    auto state = postOffice().lock();
    if (state->started) {
        deliver(*state, message, file, line);
        return;
    }
    if (state->stoppedForGood) {
        VEL_LOG(WARN, "[Message] --- PostOffice stopped, dropping message [{}][{}:{}]", message->getTypeNameView(),
                file, line);
        return;
    }
    VEL_LOG(WARN, "[Message] --- PostOffice not started yet, queuing message [{}][{}:{}]", message->getTypeNameView(),
            file, line);
    // Appended under the exclusive lock, which gives broadcasts from different threads one order
    // for start() to keep.
    state->heldMessages.push_back(HeldMessage{message, std::string(file), line});
}

ScopedBroadcastProhibition::ScopedBroadcastProhibition() { ++tBroadcastProhibitionDepth; }

bool ScopedBroadcastProhibition::active() { return tBroadcastProhibitionDepth > 0; }

ScopedBroadcastProhibition::~ScopedBroadcastProhibition() {
    VEL_ASSERT(Fatal, tBroadcastProhibitionDepth > 0, "Unbalanced message broadcast prohibition scope");
    // Lowered by one in any case; an unbalanced scope wraps round.
    --tBroadcastProhibitionDepth;
}

namespace PostOffice {

void start() {
    // Kept until the held messages are out, so a broadcast from another thread cannot overtake
    // them.
    auto state = postOffice().lock();
    if (state->stoppedForGood) {
        return;
    }
    state->started = true;
    for (const HeldMessage& held : state->heldMessages) {
        deliver(*state, held.message, held.file, held.line);
    }
    // Swapping with an empty vector gives back the storage as well, which clear() need not do.
    std::vector<HeldMessage>().swap(state->heldMessages);
}

void stop() {
    auto state = postOffice().lock();
    state->started = false;
}

void stopForGood() {
    auto state = postOffice().lock();
    state->started = false;
    state->stoppedForGood = true;
}

bool isStarted() { return postOffice().lockShared()->started; }

size_t heldMessageCount() { return postOffice().lockShared()->heldMessages.size(); }

namespace detail {
void resetForTests() {
    // Declared before the lock and so destroyed after it: the held messages are released once the
    // lock is free.
    std::vector<HeldMessage> dropped;
    auto state = postOffice().lock();
    state->started = false;
    state->stoppedForGood = false;
    dropped.swap(state->heldMessages);
}
}  // namespace detail

}  // namespace PostOffice

}  // namespace vel::foundation::messaging
