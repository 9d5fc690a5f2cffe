#pragma once

// A table-driven state machine built at run time from names: events, actions,
// conditions, states and transitions, then started and driven by queued events.
//
// Threads: nothing here locks. Every call on one machine, queueEvent and the
// dispatch tasks included, comes from one thread at a time; the executor must
// run its tasks where the owner makes its other calls. A dispatch task holds a
// plain pointer to the machine, so the owner keeps the machine alive until
// every task it handed over has run or been dropped.
//
// Misuse is reported through assertFailed (Fatal) with the check's condition
// text, its message and the operation's name; the operation is then refused
// and the machine left as it was, unless stated otherwise.

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/foundation/utils/TypeName.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel::foundation {

using EventId = uint32_t;
using StateId = int32_t;
using ActionId = int32_t;
// Negative: the negation of the condition with the positive id.
using ConditionId = int32_t;

constexpr EventId INVALID_EVENT = 0;
constexpr StateId INVALID_STATE = 0;
constexpr ActionId INVALID_ACTION = 0;
constexpr ConditionId INVALID_CONDITION = 0;

// The event pointer is null for enter, update, exit and halt actions.
using ActionFunction = void (*)(void* host, const void* event);
using ConditionFunction = std::function<bool(void* host, const void* event)>;
using EventDestroyFunction = void (*)(void* buffer);

class StateMachineBase;

// 64-bit FNV-1a of the type's qualified name, its halves XORed.
constexpr EventId makeEventId(std::string_view qualifiedName) {
    const uint64_t h = utils::fnv1a64(qualifiedName);
    return static_cast<EventId>(h >> 32) ^ static_cast<EventId>(h);
}

// An event type E names itself with `static constexpr const char* kNameShort`.
template <class E>
constexpr EventId eventIdOf() {
    constexpr EventId id = makeEventId(utils::qualifiedTypeName<E>());
    static_assert(id != INVALID_EVENT);
    return id;
}

namespace detail {
// A handle: the machine that issued it, an id (0: none) and a kind.
template <int32_t Kind>
class StateMachineHandle {
public:
    static constexpr int32_t kKind = Kind;

    StateMachineHandle() = default;
    StateMachineHandle(StateMachineBase* machine, int32_t id) : mMachine(machine), mId(id) {}

    StateMachineBase* machine() const { return mMachine; }
    int32_t id() const { return mId; }
    int32_t kind() const { return kKind; }
    bool valid() const { return mId != 0; }

private:
    StateMachineBase* mMachine = nullptr;
    int32_t mId = 0;
};
}  // namespace detail

using Action = detail::StateMachineHandle<1>;
using Condition = detail::StateMachineHandle<2>;
using State = detail::StateMachineHandle<3>;

class StateMachineBase {
public:
    struct EventData {
        const char* nameShort = nullptr;  // not copied: owners pass literals
        EventDestroyFunction destroy = nullptr;
        size_t size = 0;
        size_t alignment = 0;
        EventId id = INVALID_EVENT;
    };
    struct ActionData {
        std::string name;
        ActionFunction callback = nullptr;
        EventId eventId = INVALID_EVENT;  // INVALID_EVENT: a simple action
    };
    struct ConditionData {
        std::string name;
        ConditionFunction callback;
        EventId eventId = INVALID_EVENT;
    };
    struct Transition {
        std::string description;
        std::vector<ActionId> actions;
        ConditionId conditionId = INVALID_CONDITION;
        EventId eventId = INVALID_EVENT;
        StateId targetId = INVALID_STATE;  // INVALID_STATE: internal
    };
    struct StateData {
        std::string name;
        std::unordered_map<EventId, std::vector<Transition>> transitions;
        std::vector<ActionId> onEnter;
        std::vector<ActionId> onUpdate;
        std::vector<ActionId> onExit;
        bool terminal = false;
    };
    struct QueuedEvent {
        uint32_t eventId;
        uint32_t bufferIndex;
    };

    StateMachineBase() = default;
    ~StateMachineBase();
    StateMachineBase(const StateMachineBase&) = delete;
    StateMachineBase& operator=(const StateMachineBase&) = delete;

    // Definition, allowed while stopped.
    void setHost(void* host);
    void setName(const std::string& machineName);
    void setExecutor(concurrency::Executor executor);
    void setTrace(bool trace) { mTrace = trace; }
    void registerEvent(EventId id, size_t size, size_t alignment, EventDestroyFunction destroy, const char* nameShort);
    template <class E>
    void registerEvent();
    void setQueueLimit(size_t limit);
    Action registerAction(const std::string& actionName, EventId eventId, ActionFunction callback);
    Condition registerCondition(const std::string& conditionName, EventId eventId, const ConditionFunction& callback);
    State addState(const std::string& stateName);
    void setStart(State state);
    void setTerminal(StateId id);
    void setOnEnter(State state, const Action* actions, size_t count);
    void setOnUpdate(State state, const Action* actions, size_t count);
    void setOnExit(State state, const Action* actions, size_t count);
    void setOnHalt(const Action* actions, size_t count);
    void addStateTransition(State state, EventId eventId, Condition condition, const Action* actions,
                            size_t actionCount, State target);

    // Lookups by name. An unknown name gives id 0, reported for conditions and
    // states, and addStateTransition refuses such a handle.
    Action getAction(const std::string& actionName);
    Condition getCondition(const std::string& conditionName);
    State getState(const std::string& stateName);
    bool isEventRegistered(EventId id) const;
    bool isActionRegistered(const std::string& actionName) const;
    bool isConditionRegistered(const std::string& conditionName) const;
    bool isStateValid(const std::string& stateName) const;
    const StateData& getStateData(StateId id) const;
    const ActionData& getActionData(ActionId id) const;
    const ConditionData& getConditionData(ConditionId id) const;
    bool isTerminal(StateId id) const;

    // The definition as Graphviz dot text; writeGraphviz writes it to a file
    // (created or truncated), and writes nothing when the file cannot be opened.
    std::string toGraphviz() const;
    void writeGraphviz(const std::string& path) const;

    static bool isValidName(std::string_view name);
    static std::string describeTransition(const StateMachineBase& machine, const Transition& transition);

    // Execution.
    void start();
    void stop();
    void restart();
    void update();
    void pause();
    void resume();
    void* allocEvent(EventId id);
    // Queues an E made from the arguments and hands the executor one dispatch
    // task; returns the number of queued events.
    template <class E, class... Args>
    int32_t queueEvent(Args&&... args);
    int32_t dispatchQueued(int32_t maximum);
    void dispatchEvent(EventId id, const void* event);
    void clearQueue();
    void freeEventBuffers();

    bool isStarted() const { return mCurrentStateId != INVALID_STATE; }
    bool isStopped() const { return !isStarted() || currentIsTerminal(); }
    bool isRunning() const { return isStarted() && !currentIsTerminal(); }
    bool isPaused() const { return mPaused; }
    int32_t getQueueSize() const { return static_cast<int32_t>(mQueue.size()); }
    StateId getCurrentStateId() const { return mCurrentStateId; }
    const std::string& getName() const { return mName; }
    size_t getEventBufferSize() const { return mEventBufferSize; }
    size_t getEventBufferAlign() const { return mEventBufferAlign; }
    size_t getQueueLimit() const { return mQueueLimit; }
    size_t getEventBufferCount() const { return mEventBuffers.size(); }
    size_t getFreeBufferCount() const { return mFreeBuffers.size(); }

private:
    struct Buffer {
        void* data;
        size_t alignment;
    };
    // The dispatchQueued run under way: the entry in hand and whether the
    // queue was cleared under it.
    struct QueueRun {
        bool active = false;
        size_t inHand = 0;
        bool cleared = false;
    };

    bool check(bool ok, const char* condition, const char* function, const std::string& message) const;
    bool checkStopped(const char* function) const;
    bool checkHandle(const void* machine, int32_t id, const char* function) const;
    bool checkCanFreeEventBuffers() const;
    bool currentIsTerminal() const;
    const StateData* findState(StateId id) const;
    const ActionData* findAction(ActionId id) const;
    const ConditionData* findCondition(ConditionId id) const;
    StateData* findState(StateId id) {
        return const_cast<StateData*>(static_cast<const StateMachineBase*>(this)->findState(id));
    }
    std::string describeActions(ConditionId conditionId, const std::vector<ActionId>& actions) const;
    const char* currentStateName() const;
    const char* stateNameOr(StateId id, const char* none) const;
    void setActions(std::vector<ActionId>& list, const Action* actions, size_t count, EventId eventId);
    void setStateActions(State state, const Action* actions, size_t count, std::vector<ActionId> StateData::*list,
                         const char* function);
    void runStateActions(StateId id, std::vector<ActionId> StateData::*list);
    void gotoState(StateId target, bool runExitActions);
    void destroyEntry(const QueuedEvent& entry);
    void undoLastAlloc();
    void scheduleDispatch();

    template <class... Args>
    void trace(int severity, const char* function, const char* format, const Args&... args) const;

    void* mHost = nullptr;
    std::string mName;
    std::unordered_map<EventId, EventData> mEvents;
    size_t mEventBufferSize = 8;
    size_t mEventBufferAlign = 8;
    size_t mQueueLimit = 32;
    std::vector<ActionData> mActions;
    std::unordered_map<std::string, ActionId> mActionIds;
    std::vector<ConditionData> mConditions;
    std::unordered_map<std::string, ConditionId> mConditionIds;
    std::vector<StateData> mStates;
    std::unordered_map<std::string, StateId> mStateIds;
    std::vector<ActionId> mHaltActions;
    StateId mStartStateId = INVALID_STATE;
    std::vector<QueuedEvent> mQueue;
    std::vector<Buffer> mEventBuffers;
    std::vector<uint32_t> mFreeBuffers;
    concurrency::Executor mExecutor;
    StateId mCurrentStateId = INVALID_STATE;
    bool mPaused = false;
    bool mDispatchInProgress = false;
    bool mTrace = false;
    QueueRun mRun;
    uint64_t mResets = 0;  // stops and restarts so far
};

namespace detail {
template <class E>
void destroyEvent(void* buffer) {
    static_cast<E*>(buffer)->~E();
}
}  // namespace detail

template <class E>
void StateMachineBase::registerEvent() {
    if (!checkStopped("registerEvent")) return;
    registerEvent(eventIdOf<E>(), sizeof(E), alignof(E),
                  std::is_trivially_destructible_v<E> ? nullptr : &detail::destroyEvent<E>, E::kNameShort);
}

template <class E, class... Args>
int32_t StateMachineBase::queueEvent(Args&&... args) {
    if (!isRunning()) return getQueueSize();
    void* buffer = allocEvent(eventIdOf<E>());
    if (buffer == nullptr) return getQueueSize();
    try {
        ::new (buffer) E(std::forward<Args>(args)...);
    } catch (...) {
        undoLastAlloc();
        throw;
    }
    scheduleDispatch();
    return getQueueSize();
}

}  // namespace vel::foundation
