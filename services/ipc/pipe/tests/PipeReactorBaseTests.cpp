/*
 * Calls the reactor's steps one by one on the test's thread, without its loop, so that each result
 * can be checked directly. IdleReactor builds client connections in a chosen state and collects
 * what their connect callbacks report. Time is passed in as an argument, so deadlines, even one 30
 * days away, are tested without waiting. Tests that care about log output swap in a recording
 * logger first and destroy it at the end.
 */
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/net/ListenPipe.h>
#include <vel/net/PipeReactorOsx.h>

#include "PipeTestSupport.h"

#include <gtest/gtest.h>

namespace vel::net {
namespace {

using namespace std::chrono_literals;
using test::errorOf;
using vel::foundation::testing::RecordingLogger;
using vel::foundation::utils::Singleton;

// A reactor that never starts: every operation runs at once on the test's thread.
struct IdleReactor {
    // The cast checks nothing at run time; it relies on create giving a PipeReactorOsx for this
    // scheme.
    std::shared_ptr<PipeReactorOsx> reactor =
            std::static_pointer_cast<PipeReactorOsx>(PipeReactor::create("pipe:/tmp/none.sock"));
    // One entry for each run of a connect callback: ok or the error's message. An empty list means
    // no callback has run.
    std::vector<std::string> connectResults;

    // The connection is both tracked and entered as pending, as a client is while its connect or
    // handshake is under way. The pending entry matters: onHandshakeComplete refuses a client
    // without one. The callback refers to this object, which must outlive its use.
    std::shared_ptr<OsxPipeConnection> client(PipeState state) {
        auto c = std::make_shared<OsxPipeConnection>(
                reactor->internalRef(), "/tmp/none.sock", reactor->pool(), makeStreamPipeCodec(),
                PipeHandlers{{},
                             [this](PipeResult<std::shared_ptr<IPipeConnection>> r) {
                                 connectResults.push_back(r.isOk() ? "ok" : errorOf(std::move(r)).message);
                             }},
                PipeMode::Stream, 1024);
        c->transitionTo(state);
        reactor->trackConnection(c);
        reactor->trackPendingClientConnection(c);
        return c;
    }
};

TEST(PipeReactorBase, CodecChoiceAndOptionChecks) {
    IdleReactor r;
    struct Case {
        // No value means no key and gives the plain codec, while an empty vector is a key of
        // length 0 and is refused as too short.
        std::optional<std::vector<uint8_t>> key;
        // Held as a number so that a value outside the enum, such as 2, can be passed in.
        uint32_t mode;
        uint32_t max;
        std::string error;  // empty: a codec
    };
    const std::vector<Case> cases = {
            {std::nullopt, 0, 1, ""},
            {std::vector<uint8_t>(16, 1), 1, 1, ""},
            {std::vector<uint8_t>(15, 1), 0, 1, "pre-shared key is too short"},
            {std::vector<uint8_t>{}, 0, 1, "pre-shared key is too short"},
            {std::nullopt, 2, 0, "invalid pipe mode [2]"},  // the mode is looked at first
            {std::nullopt, 0, 0, "max message size must be greater than zero"},
    };
    for (const Case& c : cases) {
        auto codec = r.reactor->makeCodec(c.key, static_cast<PipeMode>(c.mode), c.max);
        if (c.error.empty()) {
            EXPECT_TRUE(codec.isOk());
            continue;
        }
        Error e = errorOf(std::move(codec));
        EXPECT_EQ(e.type, ErrorType::Invalid);
        EXPECT_EQ(e.message, c.error);
    }
    // 16 bytes are the secure codec: its handshake waits for the peer's record.
    test::PipeHarness h;
    // 16 bytes is the shortest key accepted, next to the refused 15 in the table.
    auto secure = h.make(r.reactor->makeCodec(std::vector<uint8_t>(16, 1), PipeMode::Stream, 1).unwrapUnchecked());
    secure->transitionTo(PipeState::Handshaking);
    ASSERT_TRUE(secure->startHandshake(kConnectingRole).isOk());
    EXPECT_FALSE(h.reactor->isHandshaken(secure->id()));
    auto plain = h.make(r.reactor->makeCodec(std::nullopt, PipeMode::Stream, 1).unwrapUnchecked());
    plain->transitionTo(PipeState::Handshaking);
    ASSERT_TRUE(plain->startHandshake(kConnectingRole).isOk());
    // Without a key the handshake is complete as soon as it starts, with no bytes from the peer.
    EXPECT_TRUE(h.reactor->isHandshaken(plain->id()));
}

TEST(PipeReactorBase, NextDeadlineFromAttemptsAndDeadlines) {
    IdleReactor r;
    const auto t0 = std::chrono::steady_clock::now();
    // With nothing to wait for the answer is -1, which keeps it distinct from 0, a deadline that
    // is already due.
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0), -1);
    auto c = r.client(PipeState::Connecting);
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0), -1);  // nothing set
    c->connectDeadline = t0 + 10ms;
    // The earlier of the two times counts: 3.7 ms comes before 10 ms and is given as 3.
    c->nextConnectAttempt = t0 + 3700us;
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0), 3);  // rounded down
    // A default time point means not set, so the connect deadline alone remains.
    c->nextConnectAttempt = {};
    c->connectDeadline = t0 + 900us;
    // 0.9 ms rounds down to 0.
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0), 0);
    // Thirty days are 2592000000 ms, more than the 2147483647 an int32 can hold, so the result is
    // capped and does not wrap to a negative number.
    c->connectDeadline = t0 + 24h * 30;
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0), INT32_MAX);
    // A handshaking connection counts with its handshake deadline only.
    auto h = r.client(PipeState::Handshaking);
    // This earlier time must be ignored, as the connect phase is over for h.
    h->connectDeadline = t0 + 1ms;
    h->handshakeDeadline = t0 + 50ms;
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0), 50);
    // By now the handshake deadline lies 10 ms in the past; the answer is 0 and not -10.
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0 + 60ms), 0);
}

TEST(PipeReactorBase, ConnectDeadlineReachesTheConnectCallbackOnce) {
    IdleReactor r;
    const auto t0 = std::chrono::steady_clock::now();
    auto c = r.client(PipeState::Connecting);
    c->connectDeadline = t0 + 10ms;
    // One millisecond early nothing may happen.
    r.reactor->checkTimeouts(t0 + 9ms);
    EXPECT_TRUE(r.connectResults.empty());
    EXPECT_EQ(r.reactor->nextDeadlineMs(t0 + 10ms), 0);
    // The deadline itself already counts as expired, in agreement with the wait of 0 just above.
    r.reactor->checkTimeouts(t0 + 10ms);
    EXPECT_EQ(r.connectResults, std::vector<std::string>{"connect timeout"});
    EXPECT_EQ(c->state(), PipeState::Closed);
    // The reactor has forgotten the connection, so no later pass over its table can reach it.
    EXPECT_EQ(r.reactor->findTrackedPipe(c->id()), nullptr);
    r.reactor->checkTimeouts(t0 + 1h);
    // Neither a much later check nor a new error on the closed connection may run the callback a
    // second time.
    r.reactor->handleError(c, Error{ErrorType::System, 1, "again"});
    EXPECT_EQ(r.connectResults.size(), 1u);
}

TEST(PipeReactorBase, EndOfAHandedOverConnectionIsReportedOnceAndLogged) {
    auto& logger = Singleton<vel::ILogger>::createDerived<RecordingLogger>();
    IdleReactor r;
    auto c = r.client(PipeState::Handshaking);
    // Hands the connection over: the connect callback gets it, and from here on its end goes to
    // the callbacks set below.
    ASSERT_TRUE(r.reactor->onHandshakeComplete(*c).isOk());
    EXPECT_EQ(r.connectResults, std::vector<std::string>{"ok"});
    test::Received received;
    ASSERT_TRUE(c->setCallbacks(received.callbacks()).isOk());
    r.reactor->handleError(c, Error{ErrorType::Closed, 0, "pipe closed"});
    // The first call has already ended the connection, so this error reaches no callback but is
    // still logged.
    r.reactor->handleError(c, Error{ErrorType::System, 5, "read error"});
    EXPECT_EQ(received.events, std::vector<std::string>{"close"});
    // The connect callback ran at the hand-over and is not used again for the end.
    EXPECT_EQ(r.connectResults.size(), 1u);
    const auto lines = logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    // An orderly close is logged at DEBUG, a system error at ERROR.
    EXPECT_EQ(lines[0].severity, LogSeverity::DEBUG);
    EXPECT_EQ(lines[0].message,
              "Connection[" + std::to_string(c->id()) + "] closed: type[1] sysError[0] message[pipe closed]");
    EXPECT_EQ(lines[1].severity, LogSeverity::ERROR);
    EXPECT_EQ(lines[1].message,
              "Connection[" + std::to_string(c->id()) + "] error: type[3] sysError[5] message[read error]");
    Singleton<vel::ILogger>::destroy();
}

// Hostile peers can make connections fail as fast as they connect: a burst of 100 failures
// writes one ERROR line (kErrorLogInterval, 1 s); the next line after it carries the count.
TEST(PipeReactorBase, ABurstOfConnectionErrorsWritesOneLine) {
    auto& logger = Singleton<vel::ILogger>::createDerived<RecordingLogger>();
    IdleReactor r;
    for (int i = 0; i < 100; ++i) {
        // Each failure comes from a connection of its own, so the limit is shown to hold across
        // connections and not merely for repeats on one.
        auto c = r.client(PipeState::Handshaking);
        r.reactor->handleError(c, Error{ErrorType::Invalid, 0, "Decryption error"});
    }
    size_t errors = 0;
    for (const auto& line : logger.lines()) errors += line.severity == LogSeverity::ERROR;
    // This relies on the loop taking less than the one-second interval.
    EXPECT_EQ(errors, 1u);
    Singleton<vel::ILogger>::destroy();
}

TEST(PipeReactorBase, PendingEntriesCancelAndRegistrationFailure) {
    IdleReactor r;
    auto c = r.client(PipeState::Connecting);
    // Cancelling closes the connection and removes its pending entry, which is why the second call
    // finds nothing.
    EXPECT_TRUE(r.reactor->cancelPendingConnection(c->id()).isOk());
    EXPECT_EQ(c->state(), PipeState::Closed);
    Error again = errorOf(r.reactor->cancelPendingConnection(c->id()));
    EXPECT_EQ(again.type, ErrorType::Closed);
    EXPECT_EQ(again.message, "pending connection not found");
    EXPECT_TRUE(r.connectResults.empty());  // a cancelled connect never reaches its callback

    // A refused registration takes back the pending entry and nothing else.
    auto d = std::make_shared<OsxPipeConnection>(r.reactor->internalRef(), "/tmp/none.sock", r.reactor->pool(),
                                                 makeStreamPipeCodec(), PipeHandlers{}, PipeMode::Stream, 1024);
    r.reactor->trackConnection(d);
    // The lambda takes the place of the real registration step and refuses, and its error comes
    // back to the caller unchanged.
    Error refused = errorOf(r.reactor->registerPendingClientConnection(
            d, [](const BasePipeRef&) -> PipeResult<void> { return pipeError(ErrorType::Closed, "no"); }));
    EXPECT_EQ(refused.message, "no");
    EXPECT_FALSE(r.reactor->isClientPending(d->id()));
    // The tracking entry was made before the call, so undoing the failed registration must leave
    // it alone.
    EXPECT_EQ(r.reactor->findTrackedPipe(d->id()), d);
    // A completed handshake with no pending entry is refused.
    d->transitionTo(PipeState::Handshaking);
    EXPECT_EQ(errorOf(r.reactor->onHandshakeComplete(*d)).message, "client pipe missing pending registration");
}

TEST(PipeReactorBase, CreateChecksTheScheme) {
    auto& logger = Singleton<vel::ILogger>::createDerived<RecordingLogger>();
    EXPECT_EQ(PipeReactor::create("http://x"), nullptr);
    ASSERT_EQ(logger.lines().size(), 1u);
    EXPECT_EQ(logger.lines()[0].message,
              "Cannot create pipe reactor for url:[http://x], error:[type[2] sysError[0] message[unsupported scheme]]");
    // The scheme alone decides; the path may be empty here.
    EXPECT_NE(PipeReactor::create("pipe:"), nullptr);
    Singleton<vel::ILogger>::destroy();
}

}  // namespace
}  // namespace vel::net
