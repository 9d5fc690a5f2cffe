/*
 * Runs a state machine defined at run time: events, actions, conditions and states are registered
 * first, then joined by transitions, and refer to each other by ids that index tables. Those
 * registrations need a stopped machine, and an event must be registered before the actions,
 * conditions and transitions that name it. Once started, allocEvent() queues events in reusable
 * buffers, dispatchQueued() hands them to dispatchEvent(), and the first transition whose
 * condition holds runs its actions and may call gotoState(). Callbacks may stop or restart the
 * machine midway, so the running code looks table entries up again by index and watches mResets
 * and mRun.
 */
#include <vel/foundation/statemachine/StateMachineBase.h>

#include <vel/ExpandFormatToStr.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <cstdlib>

namespace vel::foundation {

namespace {

constexpr const char* kNotStopped = "state machine may not be modified while running";
constexpr const char* kInvalidName =
        "Argument '{}' contains an invalid name string '{}'. Must match [a-zA-Z][_a-zA-Z0-9]*";

// Resets a flag however the scope is left.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : mFlag(flag) { mFlag = true; }
    // Sets the flag to false rather than to its former value, so scopes on one flag must not nest.
    // dispatchEvent() refuses a nested call before it makes one.
    ~FlagScope() { mFlag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& mFlag;
};

}  // namespace

// The buffers go last, because clearing the queue destroys events that live in them. clearQueue()
// is called in its own right since stop() returns at once on a machine that is not started.
StateMachineBase::~StateMachineBase() {
    stop();
    clearQueue();
    freeEventBuffers();
}

// Reports a failed check; the caller refuses the operation on false.
bool StateMachineBase::check(bool ok, const char* condition, const char* function, const std::string& message) const {
    if (!ok) [[unlikely]] {
        // The line number passed is the same for each check; the condition text and function name
        // tell them apart. If the handler returns, false still reaches the caller, which must then
        // leave the machine unchanged.
        detail::assertFailed(AssertLevel::Fatal, condition, "", __LINE__, function, 0, message);
    }
    return ok;
}

bool StateMachineBase::checkStopped(const char* function) const {
    return check(isStopped(), "isStopped()", function, kNotStopped);
}

// The machine is compared first, because an id means nothing in another machine's tables. A
// nonzero id is not yet proof of a state; callers that need the entry still go through
// findState().
bool StateMachineBase::checkHandle(const void* machine, int32_t id, const char* function) const {
    return check(this == machine, "this == state.machine()", function, "state belongs to different machine") &&
           check(id != 0, "state.valid()", function, "invalid state id");
}

template <class... Args>
void StateMachineBase::trace(int severity, const char* function, const char* format, const Args&... args) const {
    // These early returns come before any text is built, so a silent machine pays no formatting
    // cost.
    if (!mTrace) return;
    ILogger* logger = utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger == nullptr || !logger->isEnabled()) return;
    // Machine name and current state are put before the caller's arguments, which is why each
    // trace format has to begin with "%s[%s]".
    const std::string line = expandFormatToStr(format, mName.c_str(), currentStateName(), args...);
    logger->log(static_cast<LogSeverity>(severity), function, line);
}

// A macro, so that __PRETTY_FUNCTION__ names the method that traces and not trace() itself.
#define VEL_SM_TRACE(severity, ...) trace(static_cast<int>(LogSeverity::severity), __PRETTY_FUNCTION__, __VA_ARGS__)

// Accepts "a" and "run_2"; refuses "", "_run" and "2run". The letters are compared as ASCII
// ranges, so the locale has no influence.
bool StateMachineBase::isValidName(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.empty() || !letter(name[0])) return false;
    for (char c : name.substr(1)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    }
    return true;
}

bool StateMachineBase::currentIsTerminal() const {
    const StateData* state = findState(mCurrentStateId);
    return state != nullptr && state->terminal;
}

// Ids start at 1: id 1 is slot 0, and 0, negative or too large ids give null. The pointer goes
// into a vector, so it must not be kept across a call that may add a state.
const StateMachineBase::StateData* StateMachineBase::findState(StateId id) const {
    return id >= 1 && size_t(id) <= mStates.size() ? &mStates[size_t(id) - 1] : nullptr;
}

const StateMachineBase::ActionData* StateMachineBase::findAction(ActionId id) const {
    return id >= 1 && size_t(id) <= mActions.size() ? &mActions[size_t(id) - 1] : nullptr;
}

// A negative id means the negated form of the same condition, so 3 and -3 both give slot 2; the
// caller applies the negation. The id is widened before its sign is dropped, since the lowest
// value of a narrower signed type has no positive counterpart.
const StateMachineBase::ConditionData* StateMachineBase::findCondition(ConditionId id) const {
    const int64_t index = std::llabs(int64_t(id));
    return index >= 1 && size_t(index) <= mConditions.size() ? &mConditions[size_t(index) - 1] : nullptr;
}

const char* StateMachineBase::currentStateName() const { return stateNameOr(mCurrentStateId, ""); }

// The text belongs to the state's entry, so it is valid only while that entry stays in place.
const char* StateMachineBase::stateNameOr(StateId id, const char* none) const {
    const StateData* state = findState(id);
    return state != nullptr ? state->name.c_str() : none;
}

// Definition ---------------------------------------------------------------

void StateMachineBase::setHost(void* host) {
    if (!check(host != nullptr, "host", "setHost", "")) return;
    // The host can be set once and is then handed to every action and condition callback. start()
    // refuses to run without it.
    if (!check(mHost == nullptr, "mHost == nullptr", "setHost", "")) return;
    mHost = host;
}

void StateMachineBase::setName(const std::string& machineName) {
    if (!check(isValidName(machineName), "isValidName(machineName)", "setName",
               expandFormatToStr(kInvalidName, "machineName", machineName)))
        return;
    // An empty name stands for "not set", which works because isValidName() refuses empty names.
    if (!check(mName.empty(), "mName == \"\"", "setName", "name already set")) return;
    mName = machineName;
}

// Without an executor scheduleDispatch() does nothing, and queued events wait until someone calls
// dispatchQueued().
void StateMachineBase::setExecutor(concurrency::Executor executor) { mExecutor = std::move(executor); }

bool StateMachineBase::isEventRegistered(EventId id) const { return mEvents.count(id) != 0; }

// registerEvent() calls this before changing anything, so a refusal leaves the event table and
// buffer size as they were. The checks are chained, so only the first failing one reports.
bool StateMachineBase::checkCanFreeEventBuffers() const {
    // Buffers are freed only with nothing queued and nothing being dispatched:
    // the event in hand lives in one of them.
    return check(isStopped(), "isStopped()", "freeEventBuffers", "The state machine is not stopped") &&
           check(getQueueSize() == 0, "getQueueSize() == 0", "freeEventBuffers",
                 expandFormatToStr("There are still elements on the queue, queue  size: %d", getQueueSize())) &&
           check(!mDispatchInProgress && !mRun.active, "mDispatchInProgress == false", "freeEventBuffers",
                 "event buffers may not be freed during a dispatch");
}

void StateMachineBase::registerEvent(EventId id, size_t size, size_t alignment, EventDestroyFunction destroy,
                                     const char* nameShort) {
    if (!checkStopped("registerEvent")) return;
    if (!check(!isEventRegistered(id), "isEventRegistered(id) == false", "registerEvent",
               "an Event with this id has already been registered"))
        return;
    if (!check(nameShort != nullptr && nameShort[0] != '\0', "nameShort && nameShort[0]", "registerEvent",
               "event short name is empty"))
        return;
    // Registration frees the buffers so they are made afresh at the new size;
    // refused while events still live in them.
    if (!checkCanFreeEventBuffers()) return;
    VEL_SM_TRACE(DEBUG, "%s[%s]: register event: name='%s', id=%u\n", nameShort, id);
    mEvents[id] = EventData{nameShort, destroy, size, alignment, id};
    // All buffers share one size and alignment, the largest of any registered event, so each
    // buffer can hold each event. Events of 24 and 40 bytes lead to buffers of 40.
    if (size > mEventBufferSize) mEventBufferSize = size;
    if (alignment > mEventBufferAlign) mEventBufferAlign = alignment;
    freeEventBuffers();
}

void StateMachineBase::setQueueLimit(size_t limit) {
    if (!checkStopped("setQueueLimit")) return;
    if (!check(!mDispatchInProgress && !mRun.active, "mDispatchInProgress == false", "setQueueLimit",
               "the queue limit may not change during a dispatch"))
        return;
    mQueueLimit = limit;
    // Discards waiting events, and must come first because freeEventBuffers() refuses to work
    // while the queue holds entries.
    clearQueue();
    freeEventBuffers();
}

// With INVALID_EVENT the action is a simple one, usable in state and halt lists and on any
// transition. With an event id it fits only transitions on that event. On refusal the returned
// handle is empty.
Action StateMachineBase::registerAction(const std::string& actionName, EventId eventId, ActionFunction callback) {
    if (!checkStopped("registerAction")) return {};
    if (!check(isValidName(actionName), "isValidName(actionName)", "registerAction",
               expandFormatToStr(kInvalidName, "actionName", actionName)))
        return {};
    if (!check(!isActionRegistered(actionName), "isActionRegistered(actionName) == false", "registerAction",
               expandFormatToStr("an action with this name has already been registered [{}]", actionName)))
        return {};
    if (!check(eventId == INVALID_EVENT || isEventRegistered(eventId),
               "eventId == INVALID_EVENT || isEventRegistered(eventId)", "registerAction",
               expandFormatToStr("unrecognized event for action {}", actionName)))
        return {};
    if (!check(callback != nullptr, "callback", "registerAction", "")) return {};
    mActions.push_back(ActionData{actionName, callback, eventId});
    // The id is the table size after the insertion, so the first action gets 1 and 0 stays free
    // for "none".
    const ActionId id = static_cast<ActionId>(mActions.size());
    mActionIds[actionName] = id;
    VEL_SM_TRACE(DEBUG, "%s[%s]: register %s action: actionId=%d, name='%s', eventId=%u, ptr=%llx\n",
                 eventId != INVALID_EVENT ? "event" : "simple", id, actionName.c_str(), eventId,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(callback)));
    return Action(this, id);
}

Condition StateMachineBase::registerCondition(const std::string& conditionName, EventId eventId,
                                              const ConditionFunction& callback) {
    if (!checkStopped("registerCondition")) return {};
    if (!check(isValidName(conditionName), "isValidName(conditionName)", "registerCondition",
               expandFormatToStr(kInvalidName, "conditionName", conditionName)))
        return {};
    if (!check(!isConditionRegistered(conditionName), "isConditionRegistered(conditionName) == false",
               "registerCondition",
               expandFormatToStr("condition named [%s] has already been registered", conditionName.c_str())))
        return {};
    if (!check(eventId == INVALID_EVENT || isEventRegistered(eventId),
               "eventId == INVALID_EVENT || isEventRegistered(eventId)", "registerCondition", "unrecognized event id"))
        return {};
    if (!check(static_cast<bool>(callback), "callback", "registerCondition", "")) return {};
    mConditions.push_back(ConditionData{conditionName, callback, eventId});
    // Ids are positive here, which leaves the negative of each one free to mean the negated
    // condition.
    const ConditionId id = static_cast<ConditionId>(mConditions.size());
    mConditionIds[conditionName] = id;
    VEL_SM_TRACE(DEBUG, "%s[%s]: register %s condition: conditionId=%d, name='%s', eventId=%u\n",
                 eventId != INVALID_EVENT ? "event" : "simple", id, conditionName.c_str(), eventId);
    return Condition(this, id);
}

State StateMachineBase::addState(const std::string& stateName) {
    if (!checkStopped("addState")) return {};
    if (!check(isValidName(stateName), "isValidName(stateName)", "addState",
               expandFormatToStr(kInvalidName, "stateName", stateName)))
        return {};
    if (!check(!isStateValid(stateName), "isStateValid(stateName) == false", "addState", "state names must be unique"))
        return {};
    StateData state;
    state.name = stateName;
    mStates.push_back(std::move(state));
    // The handle carries this id instead of a pointer, so it survives later growth of the table.
    const StateId id = static_cast<StateId>(mStates.size());
    mStateIds[stateName] = id;
    return State(this, id);
}

void StateMachineBase::setStart(State state) {
    if (!checkStopped("setStart")) return;
    if (!checkHandle(state.machine(), state.id(), "setStart")) return;
    // The start state can be chosen only once; a second call is refused even for the same state.
    if (!check(mStartStateId == INVALID_STATE, "mStartStateId == INVALID_STATE", "setStart", "start state already set"))
        return;
    mStartStateId = state.id();
}

void StateMachineBase::setTerminal(StateId id) {
    if (!checkStopped("setTerminal")) return;
    // A bare id carries no machine to compare, so the range check in findState() is the only test
    // it gets.
    StateData* state = findState(id);
    if (!check(state != nullptr, "isStateValid(id)", "getStateData", "invalid state id")) return;
    state->terminal = true;
}

// A bad entry is reported and skipped, and the others are kept in the given order. With
// INVALID_EVENT only simple actions are accepted; with event 5, simple actions and those
// registered for 5 are, while one for 7 is a mismatch. A list that already has actions is left as
// it is.
void StateMachineBase::setActions(std::vector<ActionId>& list, const Action* actions, size_t count, EventId eventId) {
    if (!check(list.empty(), "list.size() == 0", "setActions", "actions already set")) return;
    list.clear();
    list.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const Action& action = actions[i];
        if (!check(action.machine() == this, "action.machine() == this", "setActions",
                   "handle does not belong to this machine"))
            continue;
        const ActionData* data = findAction(action.id());
        if (data == nullptr) {
            check(false, "kUnconditionalAssert", "setActions", "invalid action id");
            continue;
        }
        if (eventId != INVALID_EVENT) {
            if (check(data->eventId == INVALID_EVENT || data->eventId == eventId,
                      "getActionData(id).eventId == INVALID_EVENT || getActionData(id).eventId == eventId",
                      "setActions", "event type mismatch"))
                list.push_back(action.id());
        } else if (data->eventId != INVALID_EVENT) {
            check(false, "kUnconditionalAssert", "setActions", "only simple actions may be attached");
        } else {
            list.push_back(action.id());
        }
    }
}

void StateMachineBase::setStateActions(State state, const Action* actions, size_t count,
                                       std::vector<ActionId> StateData::*list, const char* function) {
    if (!checkStopped(function)) return;
    if (!checkHandle(state.machine(), state.id(), function)) return;
    StateData* data = findState(state.id());
    if (!check(data != nullptr, "isStateValid(id)", "getStateData", "invalid state id")) return;
    // State actions are called without an event, so actions that expect one are kept out by
    // passing INVALID_EVENT.
    setActions(data->*list, actions, count, INVALID_EVENT);
}

void StateMachineBase::setOnEnter(State state, const Action* actions, size_t count) {
    setStateActions(state, actions, count, &StateData::onEnter, "setOnEnter");
}

void StateMachineBase::setOnUpdate(State state, const Action* actions, size_t count) {
    setStateActions(state, actions, count, &StateData::onUpdate, "setOnUpdate");
}

void StateMachineBase::setOnExit(State state, const Action* actions, size_t count) {
    setStateActions(state, actions, count, &StateData::onExit, "setOnExit");
}

void StateMachineBase::setOnHalt(const Action* actions, size_t count) {
    // Halt actions are called with a null event too, so only simple ones may be attached.
    setActions(mHaltActions, actions, count, INVALID_EVENT);
}

// Everything is checked before the transition is stored. An empty condition handle means "no
// guard" and an empty target handle means "stay in this state".
void StateMachineBase::addStateTransition(State state, EventId eventId, Condition condition, const Action* actions,
                                          size_t actionCount, State target) {
    const char* fn = "addStateTransition";
    if (!checkStopped(fn)) return;
    if (!checkHandle(state.machine(), state.id(), fn)) return;
    StateData* source = findState(state.id());
    if (!check(source != nullptr, "isStateValid(id)", "getStateData", "invalid state id")) return;
    if (!check(isEventRegistered(eventId), "isEventRegistered(eventId)", fn,
               expandFormatToStr("unrecognized event id in transition from {} to {}", source->name,
                                 std::string(stateNameOr(target.id(), "(invalid)")))))
        return;
    // A handle of this machine with id 0 came from a failed lookup: taking it
    // as "none" would drop a guard or a state change.
    if (!check(condition.valid() || condition.machine() == nullptr, "condition.valid() || !condition.machine()", fn,
               "condition from a failed lookup"))
        return;
    if (!check(target.valid() || target.machine() == nullptr, "target.valid() || !target.machine()", fn,
               "target state from a failed lookup"))
        return;
    const ConditionId conditionId = condition.id();
    if (condition.valid()) {
        if (!check(this == condition.machine(), "!condition.valid() || this == condition.machine()", fn,
                   "condition belongs to different machine"))
            return;
        if (!check(findCondition(conditionId) != nullptr, "!condition.valid() || isConditionRegistered(conditionId)",
                   fn, "unrecognized condition id"))
            return;
    }
    if (!check(!target.valid() || this == target.machine(), "!target.valid() || this == target.machine()", fn,
               "state belongs to different machine"))
        return;
    // A transition to its own state is stored as one without a target. Taking it runs the
    // transition's actions, but not the state's exit and enter actions.
    const StateId targetId = !target.valid() || target.id() == state.id() ? INVALID_STATE : target.id();
    // A condition alone is enough: when it holds, the event is used up and later transitions are
    // not tried.
    if (!check(conditionId != INVALID_CONDITION || 0 < actionCount || targetId != INVALID_STATE,
               "conditionId != INVALID_CONDITION || 0 < actionCount || targetId != INVALID_STATE", fn,
               "transition has no condition, action, or target state"))
        return;
    if (!check(targetId == INVALID_STATE || findState(targetId) != nullptr,
               "targetId == INVALID_STATE || isStateValid(targetId)", fn, "invalid next state"))
        return;
    std::vector<Transition>& transitions = source->transitions[eventId];
    // The order of adding is the order of trying, so an unconditional transition ends the list for
    // its event. Looking at the last entry suffices, because each earlier addition passed the same
    // check.
    if (!check(transitions.empty() || transitions.back().conditionId != INVALID_CONDITION,
               "transitions.size() == 0 || transitions.back().conditionId != INVALID_CONDITION", fn,
               "new transitions may not follow unconditional transitions of the same event type (unreachable)."))
        return;
    Transition transition;
    setActions(transition.actions, actions, actionCount, eventId);
    transition.conditionId = conditionId;
    transition.eventId = eventId;
    transition.targetId = targetId;
    // Built once the other fields are filled in, since it reads them, and kept for the trace of
    // each later dispatch.
    transition.description = describeTransition(*this, transition);
    transitions.push_back(std::move(transition));
    // Reads the stored copy, because the local transition has just been moved from.
    VEL_SM_TRACE(DEBUG, "%s[%s]: add transition to %s on %s: %s\n", source->name.c_str(), mEvents[eventId].nameShort,
                 transitions.back().description.c_str());
}

// For a negated guard, a simple action and an event action the text looks like "[!ready] {log(),
// store(Ping const &)} -> Idle". Without a guard the brackets are left out, and without a target
// the end reads "(self)".
std::string StateMachineBase::describeTransition(const StateMachineBase& machine, const Transition& transition) {
    std::string text;
    text.reserve(128);
    if (transition.conditionId != INVALID_CONDITION) {
        text += '[';
        if (transition.conditionId < 0) text += '!';
        const ConditionData* condition = machine.findCondition(transition.conditionId);
        text += condition != nullptr ? condition->name : std::string();
        text += "] ";
    }
    text += '{';
    for (size_t i = 0; i < transition.actions.size(); ++i) {
        if (i != 0) text += ", ";
        const ActionData* action = machine.findAction(transition.actions[i]);
        if (action == nullptr) continue;
        text += action->name;
        text += '(';
        if (action->eventId == transition.eventId) {
            auto event = machine.mEvents.find(transition.eventId);
            if (event != machine.mEvents.end()) text += event->second.nameShort;
            text += " const &";
        }
        text += ')';
    }
    text += '}';
    text += " -> ";
    text += transition.targetId != INVALID_STATE ? machine.stateNameOr(transition.targetId, "") : "(self)";
    return text;
}

// An unknown name gives a handle with id 0 and no report here, unlike conditions and states. The
// report comes when the handle is passed to setActions().
Action StateMachineBase::getAction(const std::string& actionName) {
    auto it = mActionIds.find(actionName);
    return Action(this, it != mActionIds.end() ? it->second : 0);
}

// Each leading "!" flips the sense: with "ready" as condition 3, "!ready" gives -3 and "!!ready"
// gives 3 again. A failed lookup still returns a handle tied to this machine, with id 0, so that
// addStateTransition() can tell it from a condition left out on purpose.
Condition StateMachineBase::getCondition(const std::string& conditionName) {
    std::string_view name = conditionName;
    bool negate = false;
    while (!name.empty() && name.front() == '!') {
        name.remove_prefix(1);
        negate = !negate;
    }
    if (!check(isValidName(name), "isValidName(conditionName)", "getCondition",
               expandFormatToStr(kInvalidName, "conditionName", std::string(name))))
        return Condition(this, 0);
    auto it = mConditionIds.find(std::string(name));
    if (!check(it != mConditionIds.end(), "isConditionRegistered(conditionName)", "getCondition",
               expandFormatToStr("unknown condition name '{}'", std::string(name))))
        return Condition(this, 0);
    return Condition(this, negate ? -it->second : it->second);
}

State StateMachineBase::getState(const std::string& stateName) {
    auto it = mStateIds.find(stateName);
    // As with conditions, the failed handle names this machine, so addStateTransition() refuses it
    // as a target instead of reading it as "stay".
    if (!check(it != mStateIds.end(), "isStateValid(stateName)", "getState",
               expandFormatToStr("unknown state name '{}'", stateName)))
        return State(this, 0);
    return State(this, it->second);
}

bool StateMachineBase::isActionRegistered(const std::string& actionName) const {
    return mActionIds.count(actionName) != 0;
}

bool StateMachineBase::isConditionRegistered(const std::string& conditionName) const {
    return mConditionIds.count(conditionName) != 0;
}

bool StateMachineBase::isStateValid(const std::string& stateName) const { return mStateIds.count(stateName) != 0; }

const StateMachineBase::StateData& StateMachineBase::getStateData(StateId id) const {
    // A bad id is reported and answered with this shared default entry, so the returned reference
    // always refers to an object.
    static const StateData kNone;
    const StateData* state = findState(id);
    return check(state != nullptr, "isStateValid(id)", "getStateData", "invalid state id") ? *state : kNone;
}

const StateMachineBase::ActionData& StateMachineBase::getActionData(ActionId id) const {
    static const ActionData kNone;
    const ActionData* action = findAction(id);
    return check(action != nullptr, "isActionRegistered(id)", "getActionData", "invalid action id") ? *action : kNone;
}

const StateMachineBase::ConditionData& StateMachineBase::getConditionData(ConditionId id) const {
    static const ConditionData kNone;
    const ConditionData* condition = findCondition(id);
    return check(condition != nullptr, "isConditionRegistered(id)", "getConditionData", "invalid condition id")
                   ? *condition
                   : kNone;
}

bool StateMachineBase::isTerminal(StateId id) const { return getStateData(id).terminal; }

// Execution ----------------------------------------------------------------

// Lists are read by index on every step: an action may stop the machine and
// then change its definition, which moves the tables.
void StateMachineBase::runStateActions(StateId id, std::vector<ActionId> StateData::*list) {
    for (size_t i = 0;; ++i) {
        const StateData* state = findState(id);
        // The length is read again on each round, so a list that shrank or vanished under an
        // action simply ends the loop. The state is fixed by id: its list is run to the end even
        // if an action changes the current state.
        if (state == nullptr || i >= (state->*list).size()) return;
        if (const ActionData* action = findAction((state->*list)[i])) action->callback(mHost, nullptr);
    }
}

// Exit actions run while the old state is still current, and enter actions run once the new one
// is. A target that findState() does not know, such as INVALID_STATE from stop(), leaves the
// machine with no state at all.
void StateMachineBase::gotoState(StateId target, bool runExitActions) {
    if (target == mCurrentStateId) {
        VEL_SM_TRACE(INFO, "%s[%s]: state change to self ignored\n");
        return;
    }
    VEL_SM_TRACE(INFO, "%s[%s]: state changed: %s -> %s\n", stateNameOr(mCurrentStateId, "(invalid)"),
                 stateNameOr(target, "(invalid)"));
    const StateId previous = mCurrentStateId;
    if (const StateData* current = findState(previous)) {
        VEL_SM_TRACE(INFO, "%s[%s]:   exiting state %s\n", current->name.c_str());
        if (runExitActions) runStateActions(previous, &StateData::onExit);
    }
    if (findState(target) == nullptr) {
        mCurrentStateId = INVALID_STATE;
        return;
    }
    mCurrentStateId = target;
    VEL_SM_TRACE(INFO, "%s[%s]:   entering state %s\n", currentStateName());
    runStateActions(target, &StateData::onEnter);
    // An enter action may already have stopped or moved the machine, so the halt actions run only
    // if it is still in the state just entered.
    if (mCurrentStateId == target && currentIsTerminal()) {
        VEL_SM_TRACE(INFO, "%s[%s]:   halted in terminal state. executing %d actions\n",
                     static_cast<int>(mHaltActions.size()));
        for (size_t i = 0; i < mHaltActions.size(); ++i) {
            if (const ActionData* action = findAction(mHaltActions[i])) action->callback(mHost, nullptr);
        }
    }
}

void StateMachineBase::start() {
    if (!check(mHost != nullptr, "mHost", "start", "")) return;
    if (!check(mStartStateId != INVALID_STATE, "mStartStateId != INVALID_STATE", "start",
               "machine must have a start state"))
        return;
    if (!check(mCurrentStateId == INVALID_STATE, "mCurrentStateId == INVALID_STATE", "start",
               "machine already started"))
        return;
    if (!check(!mName.empty(), "!mName.empty()", "start", "machine name not set")) return;
    VEL_SM_TRACE(INFO, "%s[%s]: started\n");
    // Room for the full queue is set aside before the first state is entered, since its enter
    // actions may already queue events.
    mQueue.reserve(mQueueLimit);
    mEventBuffers.reserve(mQueueLimit);
    mFreeBuffers.reserve(mQueueLimit);
    // There is no state to leave yet, so no exit actions run even though they are asked for.
    gotoState(mStartStateId, true);
}

void StateMachineBase::stop() {
    if (!isStarted()) return;
    VEL_SM_TRACE(INFO, "%s[%s]: stopping\n");
    // Counted up before the state changes, so that a dispatch from which this was called knows not
    // to enter its own target afterwards.
    ++mResets;
    // The current state is left without running its exit actions.
    gotoState(INVALID_STATE, false);
    clearQueue();
    // Cleared so that the next start does not begin paused.
    mPaused = false;
}

void StateMachineBase::restart() {
    if (!check(isStarted(), "isStarted()", "restart", "machine must have been started")) return;
    VEL_SM_TRACE(INFO, "%s[%s]: restarting\n");
    ++mResets;
    // Exit actions are skipped as in stop(). If the machine is already in its start state,
    // gotoState() treats this as a change to self and the enter actions do not run again.
    gotoState(mStartStateId, false);
    clearQueue();
    mPaused = false;
}

void StateMachineBase::update() {
    if (!check(isStarted(), "isStarted()", "update", "machine must have been started")) return;
    // A paused machine skips the update silently, while a terminated one is reported as misuse.
    if (mPaused) return;
    if (!check(!currentIsTerminal(), "getStateData(mCurrentStateId).terminal == false", "update",
               "updating a terminated machine"))
        return;
    if (!check(!mDispatchInProgress, "mDispatchInProgress == false", "update", "update during dispatch not supported"))
        return;
    runStateActions(mCurrentStateId, &StateData::onUpdate);
}

void StateMachineBase::pause() {
    if (!check(isRunning(), "isRunning()", "pause", "machine must be running")) return;
    if (!check(!isPaused(), "!isPaused()", "pause", "machine cannot be paused")) return;
    mPaused = true;
}

void StateMachineBase::resume() {
    if (!check(isRunning(), "isRunning()", "resume", "machine must be running")) return;
    if (!check(isPaused(), "isPaused()", "resume", "machine must be paused")) return;
    mPaused = false;
    // Dispatches that came up during the pause did nothing and left their events queued, so a new
    // one is needed for them.
    if (!mQueue.empty()) scheduleDispatch();
}

void StateMachineBase::scheduleDispatch() {
    if (!mExecutor) return;
    // The queue length is read when the task runs, so it covers events added since it was
    // scheduled, and a task that finds the queue empty does nothing. The task holds a plain
    // pointer to the machine, which must still exist by then.
    mExecutor([this] { dispatchQueued(getQueueSize()); });
}

// Appends a queue entry and returns raw storage in which the caller must construct the event. The
// entry is queued before the event exists, so nothing may dispatch in between; if construction
// throws, undoLastAlloc() has to take the entry back. Null means the event was refused and nothing
// was queued.
void* StateMachineBase::allocEvent(EventId id) {
    if (!check(isStarted(), "isStarted()", "allocEvent", "machine must be started before queuing events"))
        return nullptr;
    auto event = mEvents.find(id);
    if (!check(event != mEvents.end(), "isEventRegistered(id)", "allocEvent", "unrecognized event id")) return nullptr;
    // Buffers are made on demand and reused, never more than the queue limit. With a limit of 2
    // and two events waiting, a third finds no free buffer and may not make one, so it is
    // discarded below. An event being dispatched from the queue still occupies its buffer.
    if (mFreeBuffers.empty() && mEventBuffers.size() < mQueueLimit) {
        void* data = ::operator new(mEventBufferSize, std::align_val_t(mEventBufferAlign), std::nothrow);
        if (!check(data != nullptr, "buffer", "allocEvent", "")) return nullptr;
        mEventBuffers.push_back(Buffer{data, mEventBufferAlign});
        mFreeBuffers.push_back(static_cast<uint32_t>(mEventBuffers.size() - 1));
    }
    if (mFreeBuffers.empty()) {
        check(false, "kUnconditionalAssert", "allocEvent",
              expandFormatToStr("state machine (%s) event queue limit exceeded.  Event (%s) discarded.", mName.c_str(),
                                event->second.nameShort));
        return nullptr;
    }
    const uint32_t index = mFreeBuffers.back();
    mFreeBuffers.pop_back();
    mQueue.push_back(QueuedEvent{id, index});
    VEL_SM_TRACE(INFO, "%s[%s]: enqueue event '%s'\n", event->second.nameShort);
    return mEventBuffers[index].data;
}

// The event's constructor threw: the entry allocEvent just made goes.
void StateMachineBase::undoLastAlloc() {
    // No destroy function is called, as no event was constructed. This takes the newest entry, so
    // it is correct only directly after the allocEvent() call it reverses.
    mFreeBuffers.push_back(mQueue.back().bufferIndex);
    mQueue.pop_back();
}

// Ends the event and frees its buffer for reuse, but leaves the queue entry itself for the caller
// to remove. An event registered without a destroy function only gives its buffer back.
void StateMachineBase::destroyEntry(const QueuedEvent& entry) {
    auto event = mEvents.find(entry.eventId);
    if (event != mEvents.end() && event->second.destroy != nullptr) {
        event->second.destroy(mEventBuffers[entry.bufferIndex].data);
    }
    mFreeBuffers.push_back(entry.bufferIndex);
}

// Offers the event to the current state's transitions in the order they were added and takes the
// first one that is accepted; if none is, nothing happens. The event stays the caller's to
// destroy.
void StateMachineBase::dispatchEvent(EventId id, const void* event) {
    if (!check(isStarted(), "isStarted()", "dispatchEvent", "machine must be started before dispatching events"))
        return;
    if (!check(!currentIsTerminal(), "getStateData(mCurrentStateId).terminal == false", "dispatchEvent",
               expandFormatToStr("dispatching event with id {} to a terminated machine", id)))
        return;
    auto registered = mEvents.find(id);
    if (!check(registered != mEvents.end(), "isEventRegistered(id)", "dispatchEvent", "unrecognized event id")) return;
    if (!check(!isPaused(), "!isPaused()", "dispatchEvent", "machine must not dispatch while paused")) return;
    if (!check(!mDispatchInProgress, "mDispatchInProgress == false", "dispatchEvent",
               "recursive dispatch not supported"))
        return;
    VEL_SM_TRACE(INFO, "%s[%s]: dispatch event '%s'\n", registered->second.nameShort);

    // Held until after the state change, so exit and enter actions cannot dispatch another event
    // directly; they may queue one. The scope object also clears the flag if a callback throws.
    FlagScope dispatching(mDispatchInProgress);
    const StateId stateId = mCurrentStateId;
    // Remembered so that a stop or restart made by an action can be noticed, even when it ends in
    // the same state as before.
    const uint64_t resets = mResets;
    // Transitions are read by index: an action may stop the machine and then
    // change its definition.
    auto transitionAt = [&](size_t i) -> const Transition* {
        StateData* state = findState(stateId);
        if (state == nullptr) return nullptr;
        std::vector<Transition>& list = state->transitions[id];
        return i < list.size() ? &list[i] : nullptr;
    };
    for (size_t i = 0; const Transition* transition = transitionAt(i); ++i) {
        VEL_SM_TRACE(DEBUG, "%s[%s]:   transition candidate: %s\n", transition->description.c_str());
        if (transition->conditionId == INVALID_CONDITION) {
            VEL_SM_TRACE(INFO, "%s[%s]:     accepted (unconditional)\n");
        } else {
            const ConditionId conditionId = transition->conditionId;
            bool holds = findCondition(conditionId)->callback(mHost, event);
            // The callback answers for the plain condition, and a negative id turns the answer
            // round.
            if (conditionId < 0) holds = !holds;
            VEL_SM_TRACE(INFO, "%s[%s]:     %s (%s == %s)\n", holds ? "accepted" : "rejected",
                         findCondition(conditionId)->name.c_str(), holds ? "true" : "false");
            if (!holds) continue;
        }
        // Copied now, because the pointer may no longer be good once the first action has run.
        const EventId transitionEvent = transition->eventId;
        for (size_t a = 0;; ++a) {
            const Transition* taken = transitionAt(i);
            if (taken == nullptr || a >= taken->actions.size()) break;
            const ActionData* action = findAction(taken->actions[a]);
            if (action == nullptr) continue;
            if (!check(action->eventId == INVALID_EVENT || action->eventId == transitionEvent,
                       "action.eventId == INVALID_EVENT || action.eventId == transition.eventId", "dispatchEvent",
                       expandFormatToStr("The action eventId (%d) is not the eventId(%d)", int(action->eventId),
                                         int(transitionEvent))))
                continue;
            action->callback(mHost, event);
        }
        // A stop or restart made by an action stands.
        const Transition* taken = transitionAt(i);
        // If mResets was 4 on entry and an action called stop(), it is 5 now and the target is not
        // entered.
        if (taken != nullptr && taken->targetId != INVALID_STATE && resets == mResets) gotoState(taken->targetId, true);
        // One accepted transition uses up the event, even if it had no target.
        return;
    }
}

int32_t StateMachineBase::dispatchQueued(int32_t maximum) {
    if (mPaused) {
        VEL_SM_TRACE(INFO, "%s[%s]: deferring dispatch due to pause\n");
        return 0;
    }
    // Fixed before the first event is handled, so events queued by callbacks wait for a later run.
    // With 3 waiting and a maximum of 5 this gives 3; a maximum of 0 or less dispatches nothing.
    const int32_t n = maximum < getQueueSize() ? maximum : getQueueSize();
    if (n <= 0) return 0;
    if (!check(!mRun.active, "mDispatchInProgress == false", "dispatchQueued", "recursive dispatch not supported"))
        return 0;

    mRun = QueueRun{true, 0, false};
    int32_t dispatched = 0;
    // Ends the entry in hand once, however dispatch left: its event is
    // destroyed, its buffer freed, and the dispatched entries are removed
    // unless the queue was cleared under the run.
    auto finishEntry = [&](const QueuedEvent& entry) {
        destroyEntry(entry);
        ++dispatched;
    };
    auto endRun = [&] {
        // Finished entries stay at the front until the run ends, so that index i keeps its meaning
        // meanwhile. After a clear they are gone already, and whatever the queue holds now is
        // newer and must stay.
        if (!mRun.cleared) mQueue.erase(mQueue.begin(), mQueue.begin() + dispatched);
        mRun = QueueRun{};
    };
    QueuedEvent entry{};
    try {
        for (int32_t i = 0; i < n; ++i) {
            // Taken as a copy, since callbacks may add to the queue or clear it while this event
            // is in use.
            entry = mQueue[size_t(i)];
            // Tells clearQueue() which entry belongs to the run, so that it does not destroy the
            // event being handled.
            mRun.inHand = size_t(i);
            auto event = mEvents.find(entry.eventId);
            VEL_SM_TRACE(INFO, "%s[%s]: dequeue event '%s'\n", event != mEvents.end() ? event->second.nameShort : "");
            dispatchEvent(entry.eventId, mEventBuffers[entry.bufferIndex].data);
            finishEntry(entry);
            // After a clear the remaining indexes no longer match the queue. On reaching a
            // terminal state the rest is left queued, as dispatchEvent() would refuse it.
            if (mRun.cleared || !isStarted() || currentIsTerminal()) break;
        }
    } catch (...) {
        // An event whose callback threw counts as dispatched and is removed like the others. The
        // run is closed before rethrowing, or each later run would be refused as recursive.
        finishEntry(entry);
        endRun();
        throw;
    }
    endRun();
    return dispatched;
}

void StateMachineBase::clearQueue() {
    size_t first = 0;
    // With five entries and index 2 in hand, only entries 3 and 4 are destroyed here. A second
    // clear in the same run starts at 0, because by then the queue holds only entries added after
    // the first one.
    if (mRun.active && !mRun.cleared) {
        // Entries before the one in hand are already done, and the one in
        // hand is ended by the run itself.
        first = mRun.inHand + 1;
        mRun.cleared = true;
    }
    for (size_t i = first; i < mQueue.size(); ++i) destroyEntry(mQueue[i]);
    mQueue.clear();
}

void StateMachineBase::freeEventBuffers() {
    if (!checkCanFreeEventBuffers()) return;
    // The free list holds indexes into mEventBuffers, so the two must be emptied together.
    mFreeBuffers.clear();
    // Aligned delete needs the alignment the buffer was allocated with, so each buffer records its
    // own. registerEvent() may already have raised mEventBufferAlign, say from 8 to 64, when the
    // old buffers are released here.
    for (const Buffer& buffer : mEventBuffers) ::operator delete(buffer.data, std::align_val_t(buffer.alignment));
    mEventBuffers.clear();
}

}  // namespace vel::foundation
