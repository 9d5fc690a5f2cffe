/*
 * Exercises BasePipe on its own, with no socket: the table of state changes, id numbering, the
 * close path and the calls into user handlers. Pipes are driven through their public methods, with
 * either an empty weak reference or a RecordingReactor where a running reactor would be.
 * AssertRecorder collects the Fatal reports, so a test can carry on after a bad transition and
 * compare both the report and the state that was left behind.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/net/BasePipe.h>

#include "PipeTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace vel::net {
namespace {

using test::RecordingReactor;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;

class TestPipe : public BasePipe {
public:
    explicit TestPipe(std::weak_ptr<PipeReactorInternal> reactor)
        : BasePipe(PipeKind::Listener, "/tmp/l.sock", std::move(reactor), PipeHandlers{}) {}
};

using S = PipeState;

// Two kinds of bad step differ here. A wrong step between open states is reported but still taken:
// Connected to Handshaking ends in Handshaking. A step out of Closing to anything but Closed is
// dropped without a report.
TEST(PipeStates, TransitionRules) {
    struct Case {
        // Applied in order to a new pipe, whose starting state appears as [0] in the reports.
        std::vector<S> steps;
        S final;
        const char* report;  // the Fatal message, or null
    };
    const Case cases[] = {
            {{S::Connecting, S::Handshaking, S::Connected, S::Closing, S::Closed}, S::Closed, nullptr},
            {{S::Handshaking, S::Connected}, S::Connected, nullptr},
            {{S::Opening, S::Listening, S::Handshaking}, S::Handshaking, nullptr},
            {{S::Listening, S::Listening}, S::Listening, nullptr},
            {{S::Connecting, S::Closed}, S::Closed, nullptr},
            {{S::Handshaking, S::Connected, S::Handshaking},
             S::Handshaking,
             "Invalid pipe state transition [5] -> [4]"},
            {{S::Connected}, S::Connected, "Invalid pipe state transition [0] -> [5]"},
            {{S::Listening, S::Connected}, S::Connected, "Invalid pipe state transition [2] -> [5]"},
            {{S::Connecting, S::Listening}, S::Listening, "Invalid pipe state transition [3] -> [2]"},
            {{S::Closing, S::Connected}, S::Closing, nullptr},  // Closing takes nothing but Closed
            {{S::Closing, S::Closed}, S::Closed, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.final));
        // One recorder per case, so the count below covers this case alone.
        AssertRecorder recorder;
        TestPipe pipe({});
        for (S step : c.steps) pipe.transitionTo(step);
        EXPECT_EQ(pipe.state(), c.final);
        const auto reports = recorder.reports();
        if (c.report) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
            EXPECT_EQ(reports[0].condition, "isValidStateTransition(currentState, newState)");
            EXPECT_EQ(reports[0].message, c.report);
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

// Ids are compared with each other because pipes built by earlier tests in the process may already
// have used some.
TEST(PipeStates, IdsFollowEachOther) {
    TestPipe first({});
    TestPipe second({});
    EXPECT_GE(first.id(), 1u);
    EXPECT_EQ(second.id(), first.id() + 1);
}

// The second close succeeds too but must not reach the reactor again, hence a count of one.
TEST(PipeClose, OnceThroughTheReactorAndNothingReopens) {
    AssertRecorder recorder;
    auto reactor = std::make_shared<RecordingReactor>();
    TestPipe pipe(reactor);
    pipe.setHandshaking();
    EXPECT_TRUE(pipe.close().isOk());
    EXPECT_TRUE(pipe.close().isOk());
    EXPECT_EQ(reactor->closeCalls, 1);
    EXPECT_EQ(pipe.state(), S::Closed);
    // A late handshake completion cannot reopen the pipe.
    pipe.setConnected();
    EXPECT_EQ(pipe.state(), S::Closed);
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(PipeClose, WithoutReactorMarksItClosed) {
    auto reactor = std::make_shared<RecordingReactor>();
    TestPipe pipe(reactor);
    pipe.setConnecting();
    pipe.setHandshaking();
    // Drops the last strong reference, so the pipe's weak one has expired and close has to set the
    // state itself.
    reactor.reset();
    EXPECT_TRUE(pipe.close().isOk());
    EXPECT_EQ(pipe.state(), S::Closed);
    // The closing check also holds once the pipe is Closed.
    EXPECT_TRUE(pipe.isClosing());
}

TEST(PipeHandlers, InvokedWhenPresent) {
    std::vector<std::string> seen;
    class HandlerPipe : public BasePipe {
    public:
        explicit HandlerPipe(PipeHandlers h) : BasePipe(PipeKind::Connection, "/p", {}, std::move(h)) {}
    };
    HandlerPipe withHandlers(PipeHandlers{[&](std::shared_ptr<IPipeConnection>) { seen.push_back("accept"); },
                                          [&](PipeResult<std::shared_ptr<IPipeConnection>> r) {
                                              seen.push_back(r.isError() ? r.peekErrorUnchecked().message : "ok");
                                          }});
    withHandlers.invokeAcceptHandler(nullptr);
    withHandlers.invokeConnectHandler(pipeError(ErrorType::System, "connect timeout"));
    // With no handlers set both calls must do nothing, so the list keeps just the two earlier
    // entries.
    HandlerPipe without(PipeHandlers{});
    without.invokeAcceptHandler(nullptr);
    without.invokeConnectHandler(pipeError(ErrorType::System, "connect timeout"));
    EXPECT_EQ(seen, (std::vector<std::string>{"accept", "connect timeout"}));
}

}  // namespace
}  // namespace vel::net
