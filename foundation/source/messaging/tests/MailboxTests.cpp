/*
 * Tests message routing from broadcast to handler, with the process-wide PostOffice reset around
 * each test. Most tests use a mailbox whose inbox listener runs the handlers at once, so results
 * can be read as soon as broadcast or start returns. Log lines and assertion reports are recorded
 * and compared as text, and a Fatal report does not end the test, so the code after a failed check
 * runs too. The cases cover holding and order, handler exceptions, subscription conflicts,
 * removal, prohibition and both kinds of stop.
 */
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

namespace vel::domain::messages::test {
// The value tells messages apart in the order checks. Other has no fields, as it is needed just
// for a second message id.
struct Note {
    int value = 0;
};
struct Other {};
}  // namespace vel::domain::messages::test

namespace vel::foundation::messaging {
namespace {

using domain::messages::test::Note;
using domain::messages::test::Other;
using NoteMessage = detail::ConcreteMessage<Note>;
constexpr MessageId kNoteId = NoteMessage::kPayloadTypeHash;
constexpr MessageId kOtherId = detail::ConcreteMessage<Other>::kPayloadTypeHash;

MessagePtr note(int value) { return std::make_shared<const NoteMessage>(Note{value}); }

// A mailbox whose inbox runs its handlers at once on the depositing thread.
struct DirectMailbox {
    // The listener captures this, so the object has to stay where it was built; the mailbox
    // member's deleted copy operations rule out copying it.
    explicit DirectMailbox(std::string_view name) : mailbox(name) {
        mailbox.inbox().addListener(
                {[this](const MessagePtr& m) { mailbox.processMessage(m); }, Event<const MessagePtr&>::nextId(), {}});
    }
    // The handler keeps a reference to the vector, which must outlive the last delivery. It reads
    // the payload as a Note, and get() gives null for another type, so it must not run for other
    // messages.
    void record(MessageId id, std::vector<int>& into) {
        mailbox.subscribe(id,
                          MessageHandler([&into](const MessagePtr& m) { into.push_back(m->get<Note>()->value); },
                                         VEL_SOURCE_LOCATION),
                          SubscriptionType::Shared);
    }
    Mailbox mailbox;
};

class MailboxTest : public ::testing::Test {
protected:
    // Reset on both sides, so that a started or finally stopped PostOffice does not carry over
    // between tests. Subscriptions are not part of the reset; each registered mailbox removes its
    // own when it is destroyed.
    void SetUp() override { PostOffice::detail::resetForTests(); }
    void TearDown() override { PostOffice::detail::resetForTests(); }

    // Keeps the order of logging, which lets the tests check warnings by index.
    std::vector<std::string> lines(LogSeverity severity) const {
        std::vector<std::string> out;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity) out.push_back(line.message);
        }
        return out;
    }

    // GoogleTest builds a new fixture for each test, so each one has its own recorders.
    testing::RecordingServices services;
    testing::AssertRecorder asserts;
};

TEST_F(MailboxTest, HeldBroadcastsFromTwoThreadsArriveInHeldOrderBeforeLaterOnes) {
    DirectMailbox box("Alpha Inbox");
    std::vector<int> seen;
    box.record(kNoteId, seen);
    box.mailbox.registerMailbox();

    {
        // The file text lives only as long as this scope.
        std::string file = std::string("sender") + ".cpp";
        Mailbox::broadcast(note(1), file, 10);
    }
    // Joined before the next broadcast, which fixes 2 ahead of 3 in the held order.
    std::thread([] { Mailbox::broadcast(note(2), "other.cpp", 20); }).join();
    Mailbox::broadcast(note(3));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(PostOffice::heldMessageCount(), 3u);

    PostOffice::start();
    // Goes out directly, since start() has already returned with the three held messages
    // delivered.
    Mailbox::broadcast(note(4));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));

    const auto warnings = lines(LogSeverity::WARN);
    // Three, not four: the message sent after the start is not queued and gives no warning.
    ASSERT_EQ(warnings.size(), 3u);
    // The type appears under its mangled name in the Itanium C++ ABI, where each part follows its
    // length, as in 4Note. The expected text therefore depends on a compiler that uses that ABI.
    EXPECT_EQ(warnings[0],
              "[Message] --- PostOffice not started yet, queuing message "
              "[N3vel6domain8messages4test4NoteE][sender.cpp:10]");
    EXPECT_EQ(warnings[1],
              "[Message] --- PostOffice not started yet, queuing message "
              "[N3vel6domain8messages4test4NoteE][other.cpp:20]");
    // The held copy of the file text is what the delivery logs.
    bool deliveryLogged = false;
    for (const auto& line : lines(LogSeverity::VERBOSE)) {
        deliveryLogged |= line ==
                          "[Message] --- Mailbox [Alpha Inbox], added message "
                          "[N3vel6domain8messages4test4NoteE][sender.cpp:10]";
    }
    EXPECT_TRUE(deliveryLogged);
}

TEST_F(MailboxTest, RoutesToEveryRegisteredMailboxAndHandlersInSubscriptionOrder) {
    PostOffice::start();
    std::vector<std::string> order;
    Mailbox first("First Inbox");
    Mailbox second("Second Inbox");
    for (Mailbox* box : {&first, &second}) {
        // Each listener notes its mailbox before running the handlers, so the list shows both the
        // order of the mailboxes and that of the handlers within each. The pointer is captured by
        // value because the loop variable ends with each pass.
        box->inbox().addListener({[box, &order](const MessagePtr& m) {
                                      order.push_back(box->getName());
                                      box->processMessage(m);
                                  },
                                  Event<const MessagePtr&>::nextId(),
                                  {}});
    }
    // Subscribed first on purpose: its exception must stop neither the second handler here nor
    // delivery to the second mailbox.
    first.subscribe(kNoteId,
                    MessageHandler([](const MessagePtr&) { throw std::runtime_error("boom"); }, VEL_SOURCE_LOCATION),
                    SubscriptionType::Shared);
    first.subscribe(kNoteId,
                    MessageHandler([&](const MessagePtr&) { order.push_back("first handler 2"); }, VEL_SOURCE_LOCATION),
                    SubscriptionType::Shared);
    second.subscribe(kNoteId,
                     MessageHandler([&](const MessagePtr&) { order.push_back("second handler"); }, VEL_SOURCE_LOCATION),
                     SubscriptionType::Shared);
    // The order of these two calls, not that of the subscriptions, sets which mailbox is reached
    // first.
    first.registerMailbox();
    second.registerMailbox();

    Mailbox::broadcast(note(1));
    EXPECT_EQ(order, (std::vector<std::string>{"First Inbox", "first handler 2", "Second Inbox", "second handler"}));
    EXPECT_EQ(asserts.countContaining("UncaughtException boom: in "), 1u);
    EXPECT_EQ(asserts.reports().at(0).function, "operator()");
    const auto verbose = lines(LogSeverity::VERBOSE);
    // The count of 2 includes the handler that throws, as the line is logged before any of them
    // runs.
    EXPECT_NE(std::find(verbose.begin(), verbose.end(),
                        "[Message] --- Calling all [First Inbox] handlers (2) for message "
                        "[N3vel6domain8messages4test4NoteE]"),
              verbose.end());
}

TEST_F(MailboxTest, HandlerExceptionsAreReportedByKind) {
    // What the handler throws, and the level and opening text expected in the report.
    struct Row {
        std::function<void()> raise;
        AssertLevel level;
        std::string prefix;
    };
    // Running out of memory is reported as a warning, the others as fatal. std::system_error also
    // derives from std::exception, so its row shows that it is told apart from the general case.
    // Its number is built from the enum because the value differs between platforms.
    const std::vector<Row> rows = {
            {[] { throw std::bad_alloc(); }, AssertLevel::Warning, "Bad Alloc in ["},
            {[] { throw std::system_error(std::make_error_code(std::errc::timed_out), "waiting"); }, AssertLevel::Fatal,
             "UncaughtSystemError [" + std::to_string(static_cast<int>(std::errc::timed_out)) + ":"},
            {[] { throw std::logic_error("bad state"); }, AssertLevel::Fatal, "UncaughtException bad state: in "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.prefix);
        // The recorder is shared by all rows; clearing it makes the count of one below apply to
        // this row.
        asserts.clear();
        Mailbox box("Throwing Inbox");
        bool secondRan = false;
        box.subscribe(kNoteId, MessageHandler([&](const MessagePtr&) { row.raise(); }, VEL_SOURCE_LOCATION),
                      SubscriptionType::Shared);
        box.subscribe(kNoteId, MessageHandler([&](const MessagePtr&) { secondRan = true; }, VEL_SOURCE_LOCATION),
                      SubscriptionType::Shared);
        // Called directly, so neither registration nor a started PostOffice is needed. The result
        // is true although the first handler throws.
        EXPECT_TRUE(box.processMessage(note(1)));
        EXPECT_TRUE(secondRan);
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, row.level);
        // rfind from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(reports[0].message.rfind(row.prefix, 0), 0u) << reports[0].message;
        // TestBody is the function GoogleTest generates around the test's code. Finding it shows
        // that the report names the place where the handler was made.
        EXPECT_NE(reports[0].message.find("TestBody"), std::string::npos) << reports[0].message;
    }
}

TEST_F(MailboxTest, LateSubscriptionsAndSecondRegistrationStayLocal) {
    PostOffice::start();
    DirectMailbox box("Late Inbox");
    std::vector<int> seen;
    box.record(kNoteId, seen);
    box.mailbox.registerMailbox();
    // Returns early. Otherwise the mailbox would be listed twice and the 5 below recorded twice.
    box.mailbox.registerMailbox();
    box.record(kOtherId, seen);
    EXPECT_EQ(asserts.count("Mailbox is not accepting subscriptions. name[Late Inbox]"), 1u);

    // Registration had already copied the mailbox's ids to the PostOffice, so this id has no entry
    // there and the message reaches nobody.
    Mailbox::broadcast(std::make_shared<const detail::ConcreteMessage<Other>>(Other{}));
    Mailbox::broadcast(note(5));
    // Registered once: one delivery; the late id never reaches the mailbox.
    EXPECT_EQ(seen, (std::vector<int>{5}));
}

TEST_F(MailboxTest, HandlerSubscribingLateDuringDispatchIsReportedAndDispatchGoesOn) {
    PostOffice::start();
    DirectMailbox box("Growing Inbox");
    std::vector<int> seen;
    int subscribed = 0;
    box.mailbox.subscribe(kNoteId,
                          MessageHandler(
                                  [&](const MessagePtr&) {
                                      // Enough late handlers to move the handler list.
                                      for (int i = 0; i < 64; ++i, ++subscribed) box.record(kNoteId, seen);
                                  },
                                  VEL_SOURCE_LOCATION),
                          SubscriptionType::Shared);
    // Second in the list, so it is reached after the first handler has made the list grow.
    box.record(kNoteId, seen);
    box.mailbox.registerMailbox();

    Mailbox::broadcast(note(1));
    // The handlers of the dispatch's start ran; the late ones wait for the next message.
    EXPECT_EQ(seen, (std::vector<int>{1}));
    // One report for each late attempt. The handlers are appended all the same, taking the list
    // from 2 to 66, but the loop took its count of 2 beforehand and stops after index 1, which
    // leaves a single 1 in seen.
    EXPECT_EQ(asserts.count("Mailbox is not accepting subscriptions. name[Growing Inbox]"), 64u);
    EXPECT_EQ(subscribed, 64);
}

TEST_F(MailboxTest, SubscriptionTypeConflictsAreReported) {
    Mailbox a("A Inbox");
    Mailbox b("B Inbox");
    Mailbox c("C Inbox");
    a.subscribe(kNoteId, MessageHandler([](const MessagePtr&) {}, VEL_SOURCE_LOCATION), SubscriptionType::Exclusive);
    // Conflicts inside one mailbox: the id keeps its first type, Exclusive, and that is what
    // registration announces.
    a.subscribe(kNoteId, MessageHandler([](const MessagePtr&) {}, VEL_SOURCE_LOCATION), SubscriptionType::Shared);
    b.subscribe(kNoteId, MessageHandler([](const MessagePtr&) {}, VEL_SOURCE_LOCATION), SubscriptionType::Exclusive);
    c.subscribe(kNoteId, MessageHandler([](const MessagePtr&) {}, VEL_SOURCE_LOCATION), SubscriptionType::Shared);
    a.registerMailbox();
    // The type equals the existing one, so only the check for a second exclusive subscriber
    // reports.
    b.registerMailbox();
    // Here only the type check reports, since the exclusive check does not apply to a Shared
    // subscription. In the expected text, 1 is Exclusive and 0 is Shared.
    c.registerMailbox();
    const std::string id = std::to_string(kNoteId);
    EXPECT_EQ(asserts.count("MessageId [" + id +
                            "] already subscribed with a different subscription type in mailbox [A Inbox]"),
              1u);
    EXPECT_EQ(asserts.count("Cannot add exclusive subscription for MessageId [" + id +
                            "]. An exclusive subscriber already exists. New subscriber: [B Inbox]"),
              1u);
    EXPECT_EQ(asserts.count("Cannot add subscription for MessageId [" + id +
                            "]. Existing subscription type differs. Existing type: [1] New type: [0] New subscriber: "
                            "[C Inbox]"),
              1u);
}

TEST_F(MailboxTest, MissingHandlerIsAnError) {
    Mailbox box("Empty Inbox");
    // Nothing was subscribed, so the handler lookup fails and the call returns false after logging
    // an error.
    EXPECT_FALSE(box.processMessage(note(1)));
    const auto errors = lines(LogSeverity::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[Message] --- Failed to find a handler for message [N3vel6domain8messages4test4NoteE]");
}

TEST_F(MailboxTest, DestroyedMailboxLeavesThePostOffice) {
    PostOffice::start();
    std::vector<int> seen;
    {
        // The inner scope destroys the mailbox while the PostOffice is still started, and its
        // destructor takes it out of the routing.
        DirectMailbox box("Gone Inbox");
        box.record(kNoteId, seen);
        box.mailbox.registerMailbox();
        Mailbox::broadcast(note(1));
    }
    // Taken after the mailbox is gone. With its last subscriber the id's entry went too, so the
    // next broadcast finds nothing and logs nothing, and the count stays the same.
    const size_t logLines = services.logger.lines().size();
    Mailbox::broadcast(note(2));
    EXPECT_EQ(seen, (std::vector<int>{1}));
    EXPECT_EQ(services.logger.lines().size(), logLines);
}

TEST_F(MailboxTest, ProhibitedBroadcastIsRefusedAndDropped) {
    PostOffice::start();
    DirectMailbox box("Term Inbox");
    std::vector<int> seen;
    box.record(kNoteId, seen);
    box.mailbox.registerMailbox();
    EXPECT_FALSE(ScopedBroadcastProhibition::active());
    {
        ScopedBroadcastProhibition outer;
        {
            // Raises the depth to 2; when this scope ends it falls to 1, and broadcasting is still
            // forbidden.
            ScopedBroadcastProhibition inner;
            Mailbox::broadcast(note(1));
        }
        EXPECT_TRUE(ScopedBroadcastProhibition::active());
        // The prohibition is the calling thread's own.
        std::thread([] { EXPECT_FALSE(ScopedBroadcastProhibition::active()); }).join();
    }
    EXPECT_FALSE(ScopedBroadcastProhibition::active());
    // Only 2 arrives, which shows that the refused message was dropped rather than held for later.
    Mailbox::broadcast(note(2));
    EXPECT_EQ(seen, (std::vector<int>{2}));
    // The recorder sees the one refusal; the balanced scopes add no report of their own.
    ASSERT_EQ(asserts.reports().size(), 1u);
    EXPECT_EQ(asserts.reports()[0].condition, "tBroadcastProhibitionDepth == 0");
    EXPECT_EQ(asserts.reports()[0].message,
              "Messages may not be broadcast during component termination or post-termination; publish shutdown "
              "messages from onPreTerm() instead");
}

TEST_F(MailboxTest, StoppedAndRestartedHoldsThenDelivers) {
    DirectMailbox box("Pause Inbox");
    std::vector<int> seen;
    box.record(kNoteId, seen);
    box.mailbox.registerMailbox();
    PostOffice::start();
    Mailbox::broadcast(note(1));
    PostOffice::stop();
    // Held as before the first start, because stop() clears only the started flag.
    Mailbox::broadcast(note(2));
    EXPECT_EQ(seen, (std::vector<int>{1}));
    PostOffice::start();
    // The second start delivers just the held 2; the 1 went out directly and was never in the held
    // list.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST_F(MailboxTest, AfterTheFinalStopBroadcastsAreDroppedWithOneWarning) {
    DirectMailbox box("Final Inbox");
    std::vector<int> seen;
    box.record(kNoteId, seen);
    box.mailbox.registerMailbox();
    PostOffice::start();
    PostOffice::stopForGood();
    // Both flags are checked in turn: the PostOffice is not started and is stopped for good, so
    // the message is dropped with a warning and never enters the held list.
    Mailbox::broadcast(note(1), "late.cpp", 3);
    EXPECT_EQ(PostOffice::heldMessageCount(), 0u);
    // Returns at once after a final stop, leaving the PostOffice not started.
    PostOffice::start();
    EXPECT_EQ(PostOffice::heldMessageCount(), 0u);
    EXPECT_TRUE(seen.empty());
    const auto warnings = lines(LogSeverity::WARN);
    // The single warning comes from the dropped broadcast; the start that has no effect logs none.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "[Message] --- PostOffice stopped, dropping message [N3vel6domain8messages4test4NoteE][late.cpp:3]");
}

}  // namespace
}  // namespace vel::foundation::messaging
