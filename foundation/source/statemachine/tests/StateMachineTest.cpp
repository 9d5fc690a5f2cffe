/*
 * Drives StateMachineBase through a small door machine and checks its action calls, trace lines,
 * queue, buffers and assert reports. Door builds the definition, and its actions append to
 * Host::calls, so a test can compare their exact order. The event types carry a Lifetimes member
 * that counts live objects, and the fixture demands a count of zero after each test, once the
 * machines are gone. Events are dispatched either by the test itself through dispatchQueued or by
 * tasks handed to an executor, which one test collects in a vector and another runs on a worker
 * thread.
 */
#include <vel/foundation/statemachine/StateMachineBase.h>

#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::foundation;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

// Counts live event objects, so every event is seen destroyed exactly once.
struct Lifetimes {
    // Atomic because the executor test creates and destroys events on its worker thread, while the
    // fixture reads the count on the test's thread.
    static inline std::atomic<int> live{0};
    static inline std::atomic<int> made{0};
    Lifetimes() { ++live, ++made; }
    // Copies count as well, so the total stays balanced if an event is copied on its way. With
    // this constructor declared there is no implicit move, and a move is counted as a copy.
    Lifetimes(const Lifetimes&) { ++live, ++made; }
    ~Lifetimes() { --live; }
};

struct EvOpen {
    static constexpr const char* kNameShort = "EvOpen";
    Lifetimes life;
};
struct EvClose {
    static constexpr const char* kNameShort = "EvClose";
    Lifetimes life;
};
struct EvLock {
    static constexpr const char* kNameShort = "EvLock";
    // The code decides the guard "codeOk": 7 opens the way to Locked, while other values,
    // including the default 0, are rejected.
    explicit EvLock(int c = 0) : code(c) {}
    int code;
    Lifetimes life;
};
// Larger than the 8-byte default and aligned to 16.
struct alignas(16) EvBig {
    static constexpr const char* kNameShort = "EvBig";
    char bytes[40] = {};
    Lifetimes life;
};

// The object handed to each callback as its void pointer. Actions record themselves in calls, the
// guard "allowed" reads the flag, and hook lets a test run its own code in the middle of a
// dispatch, reaching the machine through the back pointer.
struct Host {
    std::vector<std::string> calls;
    bool allowed = true;
    std::function<void(Host&)> hook;  // run by the "poke" action
    StateMachineBase* machine = nullptr;
};

// The cast is valid only because Door and the tests pass a Host to setHost; a machine with another
// host type must not use these callbacks.
Host& host(void* h) { return *static_cast<Host*>(h); }

void logAction(void* h, const void*) { host(h).calls.push_back("log"); }
void enterOpen(void* h, const void*) { host(h).calls.push_back("enterOpen"); }
void exitClosed(void* h, const void*) { host(h).calls.push_back("exitClosed"); }
void enterClosed(void* h, const void*) { host(h).calls.push_back("enterClosed"); }
void halted(void* h, const void*) { host(h).calls.push_back("halted"); }
// Records itself before running the hook, so the call is in the list even when the hook throws or
// stops the machine.
void poke(void* h, const void*) {
    host(h).calls.push_back("poke");
    if (host(h).hook) host(h).hook(host(h));
}
// Reads the event as an EvLock, so it has to be registered for that event. The code becomes part
// of the entry, for example "lock7", which shows that the action received the event's own data.
void lockAction(void* h, const void* e) {
    host(h).calls.push_back("lock" + std::to_string(static_cast<const EvLock*>(e)->code));
}

// Keeps only the message of each log line, so a test can compare a whole trace with a list of
// strings; function and severity are checked separately.
std::vector<std::string> traceOf(const RecordingServices& services) {
    std::vector<std::string> lines;
    for (const auto& line : services.logger.lines()) lines.push_back(line.message);
    return lines;
}

// Closed (start) --EvOpen [allowed] {log} --> Open; [!allowed] {log} internal.
// Open --EvClose {poke} --> Closed. Closed --EvLock [codeOk] {lock} --> Locked.
// Locked --EvOpen --> Broken (terminal), halt action "halted".
struct Door {
    // Declared before the machine and so destroyed after it, which keeps the host alive while the
    // machine's destructor runs. The machine and the host hold each other's address, so a Door has
    // to stay where it was built.
    Host h;
    StateMachineBase m;
    State closed, open, locked, broken;

    explicit Door(bool trace = false) {
        h.machine = &m;
        // Set before anything is defined, so that the registrations below are traced too. The name
        // follows before the first event, because every trace line starts with it.
        m.setTrace(trace);
        m.setHost(&h);
        m.setName("Door");
        // Events come first: registering an action for an event the machine does not know is
        // refused, and "lock" below names EvLock.
        m.registerEvent<EvOpen>();
        m.registerEvent<EvClose>();
        m.registerEvent<EvLock>();
        Action log = m.registerAction("log", INVALID_EVENT, &logAction);
        Action enterO = m.registerAction("enterOpen", INVALID_EVENT, &enterOpen);
        Action exitC = m.registerAction("exitClosed", INVALID_EVENT, &exitClosed);
        Action enterC = m.registerAction("enterClosed", INVALID_EVENT, &enterClosed);
        Action halt = m.registerAction("halted", INVALID_EVENT, &halted);
        Action pokeA = m.registerAction("poke", INVALID_EVENT, &poke);
        // Bound to EvLock, unlike the actions above. That permits the cast in lockAction, but also
        // bars it from enter, exit and similar lists, which take only simple actions. It is the
        // seventh action registered and gets id 7.
        Action lock = m.registerAction("lock", eventIdOf<EvLock>(), &lockAction);
        m.registerCondition("allowed", INVALID_EVENT, [](void* hp, const void*) { return host(hp).allowed; });
        m.registerCondition("codeOk", eventIdOf<EvLock>(),
                            [](void*, const void* e) { return static_cast<const EvLock*>(e)->code == 7; });
        closed = m.addState("Closed");
        open = m.addState("Open");
        locked = m.addState("Locked");
        broken = m.addState("Broken");
        m.setStart(closed);
        m.setTerminal(broken.id());
        m.setOnEnter(open, &enterO, 1);
        m.setOnEnter(closed, &enterC, 1);
        m.setOnExit(closed, &exitC, 1);
        m.setOnHalt(&halt, 1);
        // The two EvOpen transitions are tried in the order they were added. With allowed set the
        // first is taken and leads to Open; otherwise the negated one is. That one names its own
        // state as target, which makes it internal: it runs "log" but neither exits nor enters
        // Closed.
        m.addStateTransition(closed, eventIdOf<EvOpen>(), m.getCondition("allowed"), &log, 1, open);
        m.addStateTransition(closed, eventIdOf<EvOpen>(), m.getCondition("!allowed"), &log, 1, closed);
        m.addStateTransition(open, eventIdOf<EvClose>(), Condition(), &pokeA, 1, closed);
        m.addStateTransition(closed, eventIdOf<EvLock>(), m.getCondition("codeOk"), &lock, 1, locked);
        // No guard and no action is accepted here because there is a target state.
        m.addStateTransition(locked, eventIdOf<EvOpen>(), Condition(), nullptr, 0, broken);
    }
};

class StateMachine : public ::testing::Test {
protected:
    // The counter is static and outlives a test, so it is reset here to keep a failed test from
    // disturbing the next one.
    void SetUp() override { Lifetimes::live = 0; }
    // Runs after the test body, when its local machines are destroyed, so events still queued at
    // the end must have been destroyed by the machine's destructor.
    void TearDown() override { EXPECT_EQ(Lifetimes::live.load(), 0) << "an event was not destroyed exactly once"; }

    RecordingServices services;
    AssertRecorder asserts;
};

// Seven events are queued up front and dispatched by hand. Transition actions run before the exit
// list of the old state and the enter list of the new one, which gives "log", "exitClosed",
// "enterOpen" for the move to Open.
TEST_F(StateMachine, ManualRoadRunsActionsInOrderAndTracesEveryStep) {
    {
        Door door(true);
        // Drops the definition lines, so the expected trace can begin with start().
        services.logger.clear();
        Host& h = door.h;
        StateMachineBase& m = door.m;
        m.start();
        m.queueEvent<EvOpen>();  // internal while not allowed: log only
        m.queueEvent<EvOpen>();  // to Open
        m.queueEvent<EvClose>();
        m.queueEvent<EvLock>(3);  // codeOk rejects
        m.queueEvent<EvLock>(7);
        m.queueEvent<EvOpen>();   // to Broken: halts
        m.queueEvent<EvClose>();  // stays queued
        h.allowed = false;
        // Exactly one event is dispatched while the guard is false, so the first EvOpen takes the
        // internal transition and the next one, with the flag back on, opens the door.
        EXPECT_EQ(m.dispatchQueued(1), 1);
        h.allowed = true;
        // The owner's loop: dispatch until the machine halts.
        int rounds = 0;
        // Six events are left and each round takes two, so the machine halts in the third round.
        // The limit of 20 ends the loop if it never halts.
        while (m.isRunning() && rounds++ < 20) {
            m.update();
            m.dispatchQueued(2);
        }
        EXPECT_TRUE(m.isStopped());
        // The EvClose behind the halting event was not consumed: dispatching ended when the
        // terminal state was reached.
        EXPECT_EQ(m.getQueueSize(), 1);
        EXPECT_EQ(h.calls, (std::vector<std::string>{"enterClosed", "log", "log", "exitClosed", "enterOpen", "poke",
                                                     "enterClosed", "lock7", "exitClosed", "halted"}));
        EXPECT_TRUE(asserts.reports().empty());
        // In a halted machine a leftover entry is reported, destroyed and freed per call.
        EXPECT_EQ(m.dispatchQueued(5), 1);
        EXPECT_EQ(m.getQueueSize(), 0);
        EXPECT_EQ(asserts.count("dispatching event with id " + std::to_string(eventIdOf<EvClose>()) +
                                " to a terminated machine"),
                  1u);
        // Every buffer is back on the free list once the leftover has been dispatched.
        EXPECT_EQ(m.getFreeBufferCount(), m.getEventBufferCount());
    }
    // The text before the colon is the state at the time of writing, so the exit line still names
    // the old state and the enter line the new one. The last three lines come from the destructor,
    // which stops the machine when the block above ends; that is why the comparison stands outside
    // the block.
    const std::vector<std::string> expected = {
            "Door[]: started",
            "Door[]: state changed: (invalid) -> Closed",
            "Door[Closed]:   entering state Closed",
            "Door[Closed]: enqueue event 'EvOpen'",
            "Door[Closed]: enqueue event 'EvOpen'",
            "Door[Closed]: enqueue event 'EvClose'",
            "Door[Closed]: enqueue event 'EvLock'",
            "Door[Closed]: enqueue event 'EvLock'",
            "Door[Closed]: enqueue event 'EvOpen'",
            "Door[Closed]: enqueue event 'EvClose'",
            "Door[Closed]: dequeue event 'EvOpen'",
            "Door[Closed]: dispatch event 'EvOpen'",
            "Door[Closed]:   transition candidate: [allowed] {log()} -> Open",
            "Door[Closed]:     rejected (allowed == false)",
            "Door[Closed]:   transition candidate: [!allowed] {log()} -> (self)",
            "Door[Closed]:     accepted (allowed == true)",
            "Door[Closed]: dequeue event 'EvOpen'",
            "Door[Closed]: dispatch event 'EvOpen'",
            "Door[Closed]:   transition candidate: [allowed] {log()} -> Open",
            "Door[Closed]:     accepted (allowed == true)",
            "Door[Closed]: state changed: Closed -> Open",
            "Door[Closed]:   exiting state Closed",
            "Door[Open]:   entering state Open",
            "Door[Open]: dequeue event 'EvClose'",
            "Door[Open]: dispatch event 'EvClose'",
            "Door[Open]:   transition candidate: {poke()} -> Closed",
            "Door[Open]:     accepted (unconditional)",
            "Door[Open]: state changed: Open -> Closed",
            "Door[Open]:   exiting state Open",
            "Door[Closed]:   entering state Closed",
            "Door[Closed]: dequeue event 'EvLock'",
            "Door[Closed]: dispatch event 'EvLock'",
            "Door[Closed]:   transition candidate: [codeOk] {lock(EvLock const &)} -> Locked",
            "Door[Closed]:     rejected (codeOk == false)",
            "Door[Closed]: dequeue event 'EvLock'",
            "Door[Closed]: dispatch event 'EvLock'",
            "Door[Closed]:   transition candidate: [codeOk] {lock(EvLock const &)} -> Locked",
            "Door[Closed]:     accepted (codeOk == true)",
            "Door[Closed]: state changed: Closed -> Locked",
            "Door[Closed]:   exiting state Closed",
            "Door[Locked]:   entering state Locked",
            "Door[Locked]: dequeue event 'EvOpen'",
            "Door[Locked]: dispatch event 'EvOpen'",
            "Door[Locked]:   transition candidate: {} -> Broken",
            "Door[Locked]:     accepted (unconditional)",
            "Door[Locked]: state changed: Locked -> Broken",
            "Door[Locked]:   exiting state Locked",
            "Door[Broken]:   entering state Broken",
            "Door[Broken]:   halted in terminal state. executing 1 actions",
            "Door[Broken]: dequeue event 'EvClose'",
            "Door[Broken]: stopping",
            "Door[Broken]: state changed: Broken -> (invalid)",
            "Door[Broken]:   exiting state Broken",
    };
    EXPECT_EQ(traceOf(services), expected);
    // The qualified signature is the function text.
    EXPECT_EQ(services.logger.lines().front().function, "void vel::foundation::StateMachineBase::start()");
}

// Reads the lines written while Door was being built. The transition line shows the full form:
// guard in brackets, then the actions, with the event type given for an action that takes one.
TEST_F(StateMachine, DefinitionLinesAndDescriptions) {
    Door door(true);
    const auto lines = traceOf(services);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Door[]: register event: name='EvOpen', id=" + std::to_string(eventIdOf<EvOpen>()));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Door[]: add transition to Closed on EvLock: [codeOk] {lock(EvLock const &)} -> Locked"),
              lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               // A match at position 0 means that the line starts with this text.
                               // The event id and the pointer are not compared, since the pointer
                               // is an address and can differ between runs.
                               return l.rfind("Door[]: register event action: actionId=7, name='lock', eventId=", 0) ==
                                              0 &&
                                      l.find(", ptr=") != std::string::npos;
                           }),
              lines.end());
    for (const auto& line : services.logger.lines()) EXPECT_EQ(line.severity, vel::LogSeverity::DEBUG);
    // The id is the 64-bit hash of the name folded to 32 bits: the upper half XOR the lower half.
    EXPECT_EQ(makeEventId("vel::StartClient"),
              uint32_t(utils::fnv1a64("vel::StartClient") >> 32) ^ uint32_t(utils::fnv1a64("vel::StartClient")));
}

// The same calls as in a traced run, but with the switch off no line may be written, neither
// during definition nor during execution.
TEST_F(StateMachine, NoTraceWithoutTheSwitch) {
    Door door(false);
    door.m.start();
    door.m.queueEvent<EvOpen>();
    door.m.dispatchQueued(1);
    EXPECT_TRUE(services.logger.lines().empty());
}

TEST_F(StateMachine, DefinitionMisuseIsReportedAndChangesNothing) {
    // One wrong call and the single report it must cause. The condition is compared as the text of
    // the asserted expression, so rewording an assert means changing its row here.
    struct Case {
        const char* name;
        std::function<void(Door&)> misuse;
        const char* condition;
        std::string message;
        const char* function;
    };
    StateMachineBase other;
    // As the first state of its machine it has the same id as Closed in Door, so the id cannot
    // tell them apart; the machine it belongs to must be compared.
    State foreign = other.addState("Foreign");
    const std::vector<Case> cases = {
            {"bad machine name", [](Door& d) { d.m.setName("9lives"); }, "isValidName(machineName)",
             "Argument 'machineName' contains an invalid name string '9lives'. Must match [a-zA-Z][_a-zA-Z0-9]*",
             "setName"},
            {"second name", [](Door& d) { d.m.setName("Again"); }, "mName == \"\"", "name already set", "setName"},
            {"second host", [](Door& d) { d.m.setHost(&d); }, "mHost == nullptr", "", "setHost"},
            {"duplicate event", [](Door& d) { d.m.registerEvent<EvOpen>(); }, "isEventRegistered(id) == false",
             "an Event with this id has already been registered", "registerEvent"},
            {"empty short name", [](Door& d) { d.m.registerEvent(99, 1, 1, nullptr, ""); }, "nameShort && nameShort[0]",
             "event short name is empty", "registerEvent"},
            {"action name with hyphen", [](Door& d) { d.m.registerAction("a-b", INVALID_EVENT, &logAction); },
             "isValidName(actionName)",
             "Argument 'actionName' contains an invalid name string 'a-b'. Must match [a-zA-Z][_a-zA-Z0-9]*",
             "registerAction"},
            {"duplicate action", [](Door& d) { d.m.registerAction("log", INVALID_EVENT, &logAction); },
             "isActionRegistered(actionName) == false", "an action with this name has already been registered [log]",
             "registerAction"},
            {"action of unknown event", [](Door& d) { d.m.registerAction("x", 12345, &logAction); },
             "eventId == INVALID_EVENT || isEventRegistered(eventId)", "unrecognized event for action x",
             "registerAction"},
            {"null action", [](Door& d) { d.m.registerAction("x", INVALID_EVENT, nullptr); }, "callback", "",
             "registerAction"},
            {"duplicate condition",
             [](Door& d) { d.m.registerCondition("allowed", INVALID_EVENT, [](void*, const void*) { return true; }); },
             "isConditionRegistered(conditionName) == false", "condition named [allowed] has already been registered",
             "registerCondition"},
            {"duplicate state", [](Door& d) { d.m.addState("Open"); }, "isStateValid(stateName) == false",
             "state names must be unique", "addState"},
            {"state name with underscore first", [](Door& d) { d.m.addState("_x"); }, "isValidName(stateName)",
             "Argument 'stateName' contains an invalid name string '_x'. Must match [a-zA-Z][_a-zA-Z0-9]*", "addState"},
            {"second start", [](Door& d) { d.m.setStart(d.open); }, "mStartStateId == INVALID_STATE",
             "start state already set", "setStart"},
            {"foreign state",
             [&](Door& d) { d.m.addStateTransition(foreign, eventIdOf<EvOpen>(), Condition(), nullptr, 0, d.open); },
             "this == state.machine()", "state belongs to different machine", "addStateTransition"},
            {"unreachable transition",
             [](Door& d) {
                 // Open already has an unconditional EvClose transition. As transitions are tried
                 // in order, one added behind it could never be reached.
                 Action log = d.m.getAction("log");
                 d.m.addStateTransition(d.open, eventIdOf<EvClose>(), Condition(), &log, 1, d.broken);
             },
             "transitions.size() == 0 || transitions.back().conditionId != INVALID_CONDITION",
             "new transitions may not follow unconditional transitions of the same event type (unreachable).",
             "addStateTransition"},
            {"empty internal transition",
             [](Door& d) { d.m.addStateTransition(d.open, eventIdOf<EvLock>(), Condition(), nullptr, 0, d.open); },
             "conditionId != INVALID_CONDITION || 0 < actionCount || targetId != INVALID_STATE",
             "transition has no condition, action, or target state", "addStateTransition"},
            {"unknown condition name", [](Door& d) { d.m.getCondition("!nope"); },
             "isConditionRegistered(conditionName)", "unknown condition name 'nope'", "getCondition"},
            {"unknown state name", [](Door& d) { d.m.getState("Nowhere"); }, "isStateValid(stateName)",
             "unknown state name 'Nowhere'", "getState"},
            {"simple list takes no event action",
             [](Door& d) {
                 // The list would run the action without an EvLock, whose code lockAction reads,
                 // so the attachment is refused.
                 Action lock = d.m.getAction("lock");
                 d.m.setOnExit(d.open, &lock, 1);
             },
             "kUnconditionalAssert", "only simple actions may be attached", "setActions"},
            {"change while running",
             [](Door& d) {
                 d.m.start();
                 // Removes the "enterClosed" recorded by start(), although the loop below clears
                 // the list again before its own run.
                 d.h.calls.clear();
                 d.m.addState("Later");
             },
             "isStopped()", "state machine may not be modified while running", "addState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row, so that no misuse affects the next one; the reports are
        // cleared as well, to count only those of this row.
        Door door;
        asserts.clear();
        c.misuse(door);
        const auto reports = asserts.reports();
        // Stops the test here if the count is wrong, because the lines below index into the list.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, c.condition);
        EXPECT_EQ(reports[0].message, c.message);
        EXPECT_EQ(reports[0].function, c.function);
        // The machine behaves as it did before the call.
        if (!door.m.isStarted()) door.m.start();
        // Entering the start state has just recorded "enterClosed", or did so in the row that
        // starts the machine itself. Clearing makes the expected list the same for every row.
        door.h.calls.clear();
        door.m.queueEvent<EvOpen>();
        door.m.queueEvent<EvClose>();
        door.m.queueEvent<EvLock>(7);
        door.m.queueEvent<EvOpen>();
        // The four events lead from Closed to Open, back to Closed, on to Locked and into Broken.
        // A refused call that had still altered a state, guard or transition on this road would
        // show in the calls.
        EXPECT_EQ(door.m.dispatchQueued(10), 4);
        EXPECT_EQ(door.h.calls, (std::vector<std::string>{"log", "exitClosed", "enterOpen", "poke", "enterClosed",
                                                          "lock7", "exitClosed", "halted"}));
        // Still the one report from the misuse: the normal run must add none.
        EXPECT_EQ(asserts.reports().size(), 1u);
    }
}

// A default State means "no target" and a default Condition means "unconditional". The result of a
// failed lookup must be distinguishable from both, or a misspelt name would quietly define a
// different transition.
TEST_F(StateMachine, AFailedLookupNeverTurnsIntoNone) {
    Door door;
    const State nowhere = door.m.getState("Nowhere");
    const Condition nope = door.m.getCondition("nope");
    EXPECT_FALSE(nowhere.valid());
    EXPECT_EQ(asserts.count("unknown state name 'Nowhere'"), 1u);
    EXPECT_EQ(asserts.count("unknown condition name 'nope'"), 1u);
    Action log = door.m.getAction("log");
    // Without the refusal these would be an internal transition and an
    // unconditional one.
    door.m.addStateTransition(door.open, eventIdOf<EvLock>(), Condition(), &log, 1, nowhere);
    // The guard failed to resolve, but the target is valid, so only the condition can cause this
    // refusal.
    door.m.addStateTransition(door.open, eventIdOf<EvLock>(), nope, &log, 1, door.closed);
    EXPECT_EQ(asserts.count("target state from a failed lookup"), 1u);
    EXPECT_EQ(asserts.count("condition from a failed lookup"), 1u);
    // Either no entry for EvLock or an empty list is accepted, since both mean that nothing was
    // added.
    EXPECT_TRUE(door.m.getStateData(door.open.id()).transitions.count(eventIdOf<EvLock>()) == 0 ||
                door.m.getStateData(door.open.id()).transitions.at(eventIdOf<EvLock>()).empty());
}

TEST_F(StateMachine, NamesAndConditionNegation) {
    // A name starts with an ASCII letter and goes on with letters, digits or underscores. The
    // empty string, a leading digit or underscore, a hyphen, a space and non-ASCII bytes are all
    // refused.
    for (const char* good : {"a", "Z", "a_1", "abc_DEF_09"}) EXPECT_TRUE(StateMachineBase::isValidName(good)) << good;
    for (const char* bad : {"", "1a", "_a", "a-b", "a b", "\xc3\xa9t\xc3\xa9"})
        EXPECT_FALSE(StateMachineBase::isValidName(bad)) << bad;
    Door door;
    const int32_t id = door.m.getCondition("allowed").id();
    // Negation is the sign of the id, so a real id has to be positive: zero would equal its own
    // negation. Each leading '!' flips the sign, and "!!allowed" is back at the plain id.
    EXPECT_GT(id, 0);
    EXPECT_EQ(door.m.getCondition("!allowed").id(), -id);
    EXPECT_EQ(door.m.getCondition("!!allowed").id(), id);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(StateMachine, BuffersFollowTheLargestEventAndTheQueueLimit) {
    Door door;
    // The events Door registers fit into the default buffer, so it has not grown.
    EXPECT_EQ(door.m.getEventBufferSize(), 8u);
    door.m.registerEvent<EvBig>();
    // 40 bytes plus one for the empty Lifetimes member make 41, which the alignment of 16 rounds
    // up to 48. Size and alignment of the buffers both follow this event.
    EXPECT_EQ(door.m.getEventBufferSize(), sizeof(EvBig));
    EXPECT_EQ(door.m.getEventBufferAlign(), 16u);
    // A smaller event registered later must not shrink the buffers, or EvBig would no longer fit.
    door.m.registerEvent(77, 2, 2, nullptr, "Small");
    EXPECT_EQ(door.m.getEventBufferSize(), sizeof(EvBig));
    door.m.start();
    // queueEvent returns the queue length after the call, so it counts up from 1 to the default
    // limit of 32.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(door.m.queueEvent<EvBig>(), i + 1);
    // The queue is full: the event is discarded, the length stays 32 and one report names the
    // machine and the event.
    EXPECT_EQ(door.m.queueEvent<EvBig>(), 32);
    EXPECT_EQ(asserts.count("state machine (Door) event queue limit exceeded.  Event (EvBig) discarded."), 1u);
    // Asking for a buffer directly meets the same limit and yields null, and no 33rd buffer is
    // created.
    void* first = door.m.allocEvent(eventIdOf<EvBig>());
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(door.m.getEventBufferCount(), 32u);
    // Nothing handles EvBig: each is consumed and its buffer reused.
    EXPECT_EQ(door.m.dispatchQueued(0), 0);
    EXPECT_EQ(door.m.dispatchQueued(-1), 0);
    // An event that no transition handles still counts as dispatched, so 100 is cut down only by
    // the 32 entries present.
    EXPECT_EQ(door.m.dispatchQueued(100), 32);
    EXPECT_EQ(door.m.getFreeBufferCount(), 32u);
    // Two free buffers are taken again, and the total therefore stays at 32.
    door.m.queueEvent<EvBig>();
    door.m.queueEvent<EvOpen>();
    EXPECT_EQ(door.m.getEventBufferCount(), 32u);
    // The destructor ends what is still queued (checked on tear-down).
}

TEST_F(StateMachine, PauseDefersAndResumeSchedulesOneTask) {
    Door door(true);
    std::vector<UniqueFunction<void()>> tasks;
    // Tasks are only collected, never run at once, so the test decides when a dispatch takes
    // place.
    door.m.setExecutor([&](UniqueFunction<void()>&& task) { tasks.push_back(std::move(task)); });
    door.m.start();
    door.m.pause();
    // Queuing is allowed while paused, and each event still hands the executor its own task, which
    // makes two.
    door.m.queueEvent<EvOpen>();
    door.m.queueEvent<EvClose>();
    ASSERT_EQ(tasks.size(), 2u);
    services.logger.clear();
    // Run during the pause, the tasks leave both events in the queue and write one line each.
    // These tasks are now used up, so resume has to schedule a new one or the events would stay
    // there.
    for (auto& t : tasks) t();
    EXPECT_EQ(traceOf(services), (std::vector<std::string>{"Door[Closed]: deferring dispatch due to pause",
                                                           "Door[Closed]: deferring dispatch due to pause"}));
    EXPECT_EQ(door.m.getQueueSize(), 2);
    tasks.clear();
    door.m.resume();
    ASSERT_EQ(tasks.size(), 1u);
    // This single task dispatches everything that waited, not just one event.
    tasks[0]();
    EXPECT_EQ(door.m.getQueueSize(), 0);
    EXPECT_EQ(door.h.calls,
              (std::vector<std::string>{"enterClosed", "log", "exitClosed", "enterOpen", "poke", "enterClosed"}));
    // The machine is running again, so a second resume is misuse and is reported.
    door.m.resume();
    EXPECT_EQ(asserts.count("machine must be paused"), 1u);
}

// A dispatch covers only the events present when it begins. Otherwise an action that queues an
// event each time could keep a single call busy without end.
TEST_F(StateMachine, EventsQueuedByAnActionWaitForTheNextCall) {
    Door door;
    door.m.start();
    door.h.hook = [](Host& h) { h.machine->queueEvent<EvOpen>(); };
    door.m.queueEvent<EvOpen>();
    door.m.queueEvent<EvClose>();  // poke queues EvOpen
    // The limit of 10 leaves room for the third event, but it was queued during the call and so
    // waits for the next one.
    EXPECT_EQ(door.m.dispatchQueued(10), 2);
    EXPECT_EQ(door.m.getQueueSize(), 1);
    EXPECT_EQ(door.m.dispatchQueued(10), 1);
    EXPECT_EQ(door.m.getCurrentStateId(), door.open.id());
}

TEST_F(StateMachine, RestartAndStopSkipTheActionsTheyShould) {
    Door door(true);
    door.m.start();
    services.logger.clear();
    // The machine is already in its start state, so nothing is left or entered and no action runs.
    door.m.restart();
    EXPECT_EQ(traceOf(services),
              (std::vector<std::string>{"Door[Closed]: restarting", "Door[Closed]: state change to self ignored"}));
    door.m.queueEvent<EvOpen>();
    door.m.dispatchQueued(1);
    door.h.calls.clear();
    door.m.restart();  // from Open: no exit of Open, enter of Closed
    EXPECT_EQ(door.h.calls, (std::vector<std::string>{"enterClosed"}));
    services.logger.clear();
    door.h.calls.clear();
    // The trace reports the exit from Closed, but the exit list is not run: stopping is not a
    // transition.
    door.m.stop();
    EXPECT_EQ(traceOf(services),
              (std::vector<std::string>{"Door[Closed]: stopping", "Door[Closed]: state changed: Closed -> (invalid)",
                                        "Door[Closed]:   exiting state Closed"}));
    EXPECT_TRUE(door.h.calls.empty());
    // Stopping a stopped machine must do no harm, and start() has to work afterwards.
    door.m.stop();
    EXPECT_FALSE(door.m.isStarted());
    door.m.start();  // a stopped machine starts again
    EXPECT_TRUE(door.m.isRunning());
}

TEST_F(StateMachine, ExecutionMisuseIsReported) {
    Door door;
    // Before start() there is no current state to work on, so update and restart are both
    // reported.
    door.m.update();
    EXPECT_EQ(asserts.count("machine must have been started"), 1u);
    door.m.restart();
    EXPECT_EQ(asserts.count("machine must have been started"), 2u);
    // A direct request for a buffer is reported, whereas queueEvent on the next lines gives up
    // earlier and returns 0.
    EXPECT_EQ(door.m.allocEvent(eventIdOf<EvOpen>()), nullptr);
    EXPECT_EQ(asserts.count("machine must be started before queuing events"), 1u);
    EXPECT_EQ(door.m.queueEvent<EvOpen>(), 0);  // not running: silently dropped
    door.m.start();
    door.m.start();
    EXPECT_EQ(asserts.count("machine already started"), 1u);
    door.m.pause();
    door.m.pause();
    EXPECT_EQ(asserts.count("machine cannot be paused"), 1u);
    // Lives on the test's stack and bypasses the queue, because the ban on dispatching while
    // paused must hold for direct calls too.
    EvOpen e;
    door.m.dispatchEvent(eventIdOf<EvOpen>(), &e);
    EXPECT_EQ(asserts.count("machine must not dispatch while paused"), 1u);
    door.m.resume();
    // Runs inside the dispatch of EvClose. Both calls would re-enter the machine in the middle of
    // a transition, so each must be refused with its own report.
    door.h.hook = [](Host& h) {
        EvOpen inner;
        h.machine->dispatchEvent(eventIdOf<EvOpen>(), &inner);
        h.machine->update();
    };
    door.m.queueEvent<EvOpen>();
    door.m.queueEvent<EvClose>();
    door.m.dispatchQueued(2);
    EXPECT_EQ(asserts.count("recursive dispatch not supported"), 1u);
    EXPECT_EQ(asserts.count("update during dispatch not supported"), 1u);
    // Has no host, which start() requires because every callback is given that pointer.
    StateMachineBase bare;
    bare.start();
    EXPECT_EQ(asserts.reports().back().condition, "mHost");
}

// The exception must reach the caller, but the machine may not be left marked as dispatching, or
// the next dispatch would be refused as recursive.
TEST_F(StateMachine, AThrowingActionLeavesTheMachineUsable) {
    Door door;
    door.m.start();
    door.m.queueEvent<EvOpen>();
    door.m.queueEvent<EvClose>();
    door.m.queueEvent<EvOpen>();
    door.h.hook = [](Host&) { throw std::runtime_error("boom"); };
    // Takes only the first EvOpen, so that the door is open and the next event runs "poke", which
    // throws.
    door.m.dispatchQueued(1);
    EXPECT_THROW(door.m.dispatchQueued(5), std::runtime_error);
    EXPECT_EQ(door.m.getQueueSize(), 1);  // the later event stays queued
    // The event whose action threw is destroyed already; the one still alive is the EvOpen in the
    // queue.
    EXPECT_EQ(Lifetimes::live.load(), 1);
    door.h.hook = nullptr;
    EXPECT_EQ(door.m.dispatchQueued(5), 1);
    EXPECT_TRUE(asserts.reports().empty());
}

// Each hook changes the machine while the event that triggered it is still in use. That event must
// be destroyed once: neither by the stop and again by the dispatch, nor by neither of them.
TEST_F(StateMachine, StopRestartAndBufferChangesFromAnActionNeverDestroyTwice) {
    const std::vector<std::pair<const char*, std::function<void(Host&)>>> hooks = {
            {"stop", [](Host& h) { h.machine->stop(); }},
            {"restart", [](Host& h) { h.machine->restart(); }},
            {"restart then queue",
             [](Host& h) {
                 h.machine->restart();
                 h.machine->queueEvent<EvLock>(7);
             }},
            {"stop, restart, stop",
             [](Host& h) {
                 h.machine->stop();
                 h.machine->start();
                 h.machine->queueEvent<EvOpen>();
                 h.machine->stop();
             }},
    };
    for (const auto& [name, hook] : hooks) {
        SCOPED_TRACE(name);
        Door door;
        door.m.start();
        door.m.queueEvent<EvOpen>();
        door.m.queueEvent<EvClose>();  // poke runs the hook
        door.m.queueEvent<EvOpen>();
        door.m.queueEvent<EvLock>(3);
        door.h.hook = hook;
        // EvOpen and EvClose are counted, the second being the one whose action ran the hook.
        // Later entries must not be dispatched by this call, although the limit of 10 would allow
        // it.
        const int32_t dispatched = door.m.dispatchQueued(10);
        EXPECT_EQ(dispatched, 2) << "the run stops after the entry whose action stopped or restarted";
        if (door.m.isStarted()) {
            EXPECT_EQ(door.m.getCurrentStateId(), door.closed.id()) << "the transition's target does not override";
        }
        // Every buffer is either free or holds a queued event. A buffer released twice or lost
        // would break the sum.
        EXPECT_EQ(door.m.getFreeBufferCount() + size_t(door.m.getQueueSize()), door.m.getEventBufferCount());
        // Likewise, the live events are exactly the queued ones.
        EXPECT_EQ(Lifetimes::live.load(), door.m.getQueueSize());
        // Without the hook, the second dispatch and the destructor deal with whatever is left in
        // an ordinary way.
        door.h.hook = nullptr;
        door.m.dispatchQueued(10);
    }
}

// The halt list runs while the event that led to the terminal state still occupies its buffer.
// Registering a larger event or changing the queue limit would affect the buffers at that moment,
// so both calls must be refused.
TEST_F(StateMachine, HaltActionCannotFreeBuffersUnderTheDispatch) {
    Host h;
    StateMachineBase m;
    h.machine = &m;
    m.setHost(&h);
    m.setName("Halter");
    m.registerEvent<EvOpen>();
    m.registerEvent<EvClose>();
    // Finds the machine through the host pointer. EvBig is larger than the current buffers, so
    // accepting it would mean replacing them.
    Action reg = m.registerAction("reg", INVALID_EVENT, [](void* hp, const void*) {
        host(hp).machine->registerEvent<EvBig>();
        host(hp).machine->setQueueLimit(4);
    });
    State a = m.addState("A");
    State end = m.addState("End");
    m.setStart(a);
    m.setTerminal(end.id());
    m.setOnHalt(&reg, 1);
    m.addStateTransition(a, eventIdOf<EvOpen>(), Condition(), nullptr, 0, end);
    m.start();
    m.queueEvent<EvOpen>();
    m.queueEvent<EvClose>();
    // Only EvOpen is dispatched; the machine halts on it and EvClose stays queued.
    EXPECT_EQ(m.dispatchQueued(5), 1);
    // The size is 2 because the event being dispatched still counts as queued, next to the waiting
    // EvClose.
    EXPECT_EQ(asserts.count("There are still elements on the queue, queue  size: 2"), 1u);
    EXPECT_EQ(asserts.count("the queue limit may not change during a dispatch"), 1u);
    EXPECT_FALSE(m.isEventRegistered(eventIdOf<EvBig>()));
    EXPECT_EQ(m.getQueueLimit(), 32u);
    EXPECT_EQ(m.getQueueSize(), 1);
    EXPECT_EQ(Lifetimes::live.load(), 1);
}

// The executor road: the owner's queue is served by another thread, which
// makes every call on the machine.
TEST_F(StateMachine, ExecutorRoadOnAOneThreadQueue) {
    // The queue system has to be up before the handle is used, and is shut down only after the
    // worker has been joined.
    ASSERT_TRUE(initWorkQueueSystem({WorkQueueParams{"sm-owner", nullptr}}));
    WorkQueueHandle queue("sm-owner");
    std::atomic<bool> running{true};
    std::thread worker([&] {
        setCurrentThreadQueue(queue);
        while (running.load()) {
            WorkItem item;
            // Waits at most 20 ms, so the loop looks at the running flag again even when no more
            // work arrives.
            if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
        }
    });
    // Carries the recorded calls from the worker to the test's thread, which therefore never reads
    // the host while the worker may be changing it.
    std::promise<std::vector<std::string>> done;
    {
        Door door;
        door.m.setExecutor(concurrency::WorkQueueExecutor(queue));
        door.h.hook = [&](Host&) {};
        // Pushes a function onto the owner's queue, so that every call on the machine is made by
        // the worker.
        auto run = [&](std::function<void()> f) { queue.push(WrappedTask<void()>(std::move(f), SourceLocation{})); };
        // Each queued event hands the queue one dispatch task, behind the tasks
        // already there, so each round is queued behind the last one's
        // dispatches, and the outcome is read behind all of them.
        std::function<void(int)> round = [&](int k) {
            // Rounds 0 to 49 each open and close the door, which gives 50 pokes. Round 50 locks it
            // and moves on to Broken, so the last recorded call is "halted".
            if (k == 50) {
                door.m.queueEvent<EvLock>(7);
                door.m.queueEvent<EvOpen>();
                run([&] { done.set_value(door.h.calls); });
                return;
            }
            door.m.queueEvent<EvOpen>();
            door.m.queueEvent<EvClose>();
            // Queued behind the two dispatch tasks of this round, so at most two events wait at a
            // time. All 102 events queued at once would exceed the limit of 32.
            run([&round, k] { round(k + 1); });
        };
        run([&] {
            door.m.start();
            round(0);
        });
        // Blocks until the final task has run, and so until all rounds are over.
        auto calls = done.get_future().get();
        EXPECT_EQ(calls.empty() ? "" : calls.back(), "halted");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "poke"), 50);
        std::promise<void> stopped;
        // Stopping is a call on the machine too, so it is made by the worker. The promise ensures
        // it has happened before the running flag is cleared.
        run([&] {
            door.m.stop();
            stopped.set_value();
        });
        stopped.get_future().get();
        running = false;
        // Must come before the end of the block: the worker's tasks refer to door and round, which
        // are destroyed there.
        worker.join();
    }
    termWorkQueueSystem();
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
