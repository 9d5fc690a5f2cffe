// The trace server: reporter list, defaults, group levels and message delivery.
#include <quarn/test/TestKit.h>
#include <quarn/trace/Server.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TraceTestSupport.h"

namespace Quarn::Trace {
namespace {

using Quarn::Test::TempDir;
using Test::AlertProbe;
using Test::At;
using Test::TraceStateTest;

// Keeps what it is given.
class RecordingReporter : public LogReporter {
public:
    explicit RecordingReporter(const char* name) : LogReporter(name) {}
    int32_t Report(const LogRecord* record) override {
        mSequence.push_back(record->GetSequenceNumber());
        mTexts.push_back(Format(record));
        // Sends a message from inside delivery. The added 10 tells a nested call that returned 0
        // (giving 10) from no nested call at all, which leaves mnNestedAnswer at -1.
        if (mpNested) mnNestedAnswer = mpNested->Trace("nested") + 10;
        return mnAnswer;
    }
    std::vector<int32_t> mSequence;
    std::vector<std::string> mTexts;
    int32_t mnAnswer = 0;
    // Borrowed, not owned: the test must set it back to null before the call site it points to
    // goes out of scope.
    TraceHelper* mpNested = nullptr;
    int32_t mnNestedAnswer = -1;
};

class ServerTest : public TraceStateTest {
protected:
    // The server lives on the heap; the process-wide tracer holds the only reference.
    Server* Install(bool reportUnderLock = true) {
        auto* server = new Server(nullptr, reportUnderLock);
        SetServer(server);
        return server;
    }
    static ILogReporter* Find(IServer& server, const char* name, int32_t index = 0) {
        ILogReporter* reporter = nullptr;
        // GetReporter hands out a reference, which is given back at once. The returned pointer is
        // therefore borrowed and good only while the server still holds the reporter. The index
        // picks among reporters with the same name.
        if (server.GetReporter(name, &reporter, index)) reporter->Release();  // the server keeps it
        return reporter;
    }
};

TEST_F(ServerTest, NoServerUntilOneIsSetAndBothViewsAnswer) {
    // A tracer exists even before a server is installed, but it does not count as a server.
    EXPECT_NE(GetTracer(), nullptr);
    EXPECT_EQ(GetServer(), nullptr);
    Server* server = Install();
    IServer* view = GetServer();
    ASSERT_EQ(view, static_cast<IServer*>(server));
    ITracer* tracer = view->GetTracer();
    EXPECT_EQ(GetTracer(), tracer);
    // Asked through either view, these ids must give the IServer address. The casts to void
    // pointers compare plain addresses, since the two views of one object may lie at different
    // places in it.
    for (uint32_t id : {kIIDServer, kCIDServer, kIIDUnknown32}) {
        EXPECT_EQ(view->AsInterface(id), static_cast<void*>(view));
        EXPECT_EQ(tracer->AsInterface(id), static_cast<void*>(view));
    }
    EXPECT_EQ(view->AsInterface(kIIDTracer), static_cast<void*>(tracer));
    EXPECT_EQ(view->AsInterface(kIIDLogReporter), nullptr);
    EXPECT_FALSE(tracer->GetAutoFlush());
}

TEST_F(ServerTest, InitMakesDefaultsAndReportersOnlyWhenMissing) {
    Server* server = Install();
    TraceHelper site(TraceHelper::kTypeTrace, "Net", 0, At("s.cpp", 1, "S"));
    EXPECT_FALSE(site.IsTracing());  // no reporters: every call site is inactive
    server->Init();
    ILogReporter* debugger = Find(*server, "appdebugger");
    ILogReporter* dialog = Find(*server, "AppAlertDialog");
    ASSERT_NE(debugger, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(debugger->AsInterface(kCIDLogReporterDebugger), nullptr);
    EXPECT_NE(dialog->AsInterface(kCIDLogReporterDialog), nullptr);
    ASSERT_NE(debugger->GetFormatter(), nullptr);
    EXPECT_NE(debugger->GetFormatter()->AsInterface(kCIDLogFormatterSimple), nullptr);
    EXPECT_STREQ(debugger->GetFilter()->GetName(), "AppDebugger");
    EXPECT_TRUE(site.IsTracing());  // Init refreshed the call sites

    // This server is never installed, so it can live on the stack. An installed one is owned by
    // the process-wide tracer through its reference count.
    Server other(nullptr, true);
    auto* mine = new RecordingReporter("mine");
    other.AddReporter(mine, false);
    // The list already holds a reporter, so Init adds neither the debugger nor the dialog. It
    // still creates the default filter and formatter, which the reporter added later shows.
    other.Init();
    ILogReporter* all[4] = {};
    EXPECT_EQ(other.GetReporters(all, 4), 1);
    EXPECT_EQ(all[0], mine);
    // GetReporters adds a reference to what it puts in the array. Only one entry was filled, so
    // only one is released.
    all[0]->Release();
    EXPECT_EQ(other.GetReporters(nullptr, 4), 0);
    EXPECT_EQ(mine->GetFormatter(), nullptr);  // added before the defaults existed
    auto* late = new RecordingReporter("late");
    other.AddReporter(late, false);
    // Once defaults exist, a reporter that comes without a filter and formatter gets both, and
    // they carry the reporter's own name.
    ASSERT_NE(late->GetFormatter(), nullptr);
    EXPECT_STREQ(late->GetFormatter()->GetName(), "late");
    EXPECT_STREQ(late->GetFilter()->GetName(), "late");
}

TEST_F(ServerTest, SameNameReplacesUnlessKept) {
    Server server(nullptr, true);
    auto* first = new RecordingReporter("log");
    auto* second = new RecordingReporter("LOG");
    auto* third = new RecordingReporter("Log");
    EXPECT_TRUE(server.AddReporter(first, false));
    EXPECT_TRUE(server.AddReporter(first, false));  // already there
    // The names differ only in case and so count as the same: second takes the place of first. The
    // server held the only reference to first, so first must not be used after this.
    EXPECT_TRUE(server.AddReporter(second, false));
    EXPECT_EQ(Find(server, "log"), second);
    EXPECT_EQ(Find(server, "log", 1), nullptr);
    // With true, a reporter of the same name stays and the new one goes in behind it, which is why
    // the two are found at index 0 and 1.
    EXPECT_TRUE(server.AddReporter(third, true));
    EXPECT_EQ(Find(server, "log", 0), second);
    EXPECT_EQ(Find(server, "log", 1), third);
    // Our own reference keeps third alive after its removal. The second RemoveReporter and the
    // final Release both still need the object.
    third->AddRef();
    EXPECT_TRUE(server.RemoveReporter(third));
    EXPECT_FALSE(server.RemoveReporter(third));
    EXPECT_EQ(third->Release(), 0);
    server.RemoveAllReporters();
    EXPECT_EQ(Find(server, "log"), nullptr);
}

TEST_F(ServerTest, GroupLevelsReachTheDefaultAndReporterFilters) {
    Server server(nullptr, true);
    server.Init();
    auto* a = new RecordingReporter("a");
    auto* b = new RecordingReporter("b");
    server.AddReporter(a, false);
    server.AddReporter(b, false);
    // The cast relies on both recorders having received a filter of this type from the server when
    // they were added, so Init must run before AddReporter.
    auto groups = [](ILogReporter* r) { return static_cast<LogFilterGroupLevels*>(r->GetFilter()); };

    // A null reporter name addresses the default filter and the filters of the reporters already
    // in the list. The default counts too: later clones are made from it.
    EXPECT_TRUE(server.SetGroupLevel(nullptr, "Net", 100, 0));
    EXPECT_EQ(groups(a)->GetGroupLevel("net"), 100);
    EXPECT_EQ(groups(b)->GetGroupLevel("net"), 100);
    // Changes only b, which is found although the name is given as "B". The filters of a and b are
    // separate objects, so a stays at 100.
    EXPECT_TRUE(server.SetGroupLevel("B", "Net", 150, 0));
    EXPECT_EQ(groups(a)->GetGroupLevel("net"), 100);
    EXPECT_EQ(groups(b)->GetGroupLevel("net"), 150);
    // Only one reporter is called "b", so index 1 finds nothing and the call reports failure, just
    // as an unknown name does.
    EXPECT_FALSE(server.SetGroupLevel("b", "Net", 150, 1));
    EXPECT_FALSE(server.SetGroupLevel("missing", "Net", 150, 0));

    EXPECT_TRUE(server.SetGroupLevel(nullptr, "Net", 0, 0));  // level 0 removes the group
    std::vector<const char*> names;
    groups(a)->GetGroupNames(names);
    groups(b)->GetGroupNames(names);
    EXPECT_TRUE(names.empty());
    // An empty group name sets the level for groups without an entry of their own. On the filter
    // it is read back with a null group.
    EXPECT_TRUE(server.SetGroupLevel(nullptr, "", 50, 0));  // the default level
    EXPECT_EQ(groups(a)->GetGroupLevel(nullptr), 50);
    // A clone made after the change carries it.
    auto* c = new RecordingReporter("c");
    server.AddReporter(c, false);
    EXPECT_EQ(groups(c)->GetGroupLevel(nullptr), 50);
}

TEST_F(ServerTest, RecordsAreNumberedAndAnswersComeBack) {
    Server* server = Install();
    server->Init();
    auto* recorder = new RecordingReporter("rec");
    server->AddReporter(recorder, false);
    TraceHelper trace(TraceHelper::kTypeTrace, "Net", 0, At("s.cpp", 1, "S"));
    TraceHelper assertion(TraceHelper::kTypeAssert, "Net", 0, At("s.cpp", 2, "Check"));
    EXPECT_EQ(trace.Trace("zero"), 0);
    EXPECT_EQ(trace.TraceFormatted("%s", "one"), 0);
    // A null text, plain or as a format, returns 0 and uses up no sequence number: the next real
    // message is number 2, after "zero" as 0 and "one" as 1.
    EXPECT_EQ(trace.Trace(nullptr), 0);
    EXPECT_EQ(trace.TraceFormatted(nullptr), 0);

    AlertProbe probe;
    probe.mnAnswer = kAlertIgnore;
    probe.Install();
    // Set only now, so the traces above still answer 0. The recorder's break then combines with
    // the ignore that the default dialog gets from the probe.
    recorder->mnAnswer = kAlertBreak;
    EXPECT_EQ(assertion.Trace("two"), kAlertBreak | kAlertIgnore);  // OR of every reporter's answer
    EXPECT_EQ(probe.mTitle, "Error");
    EXPECT_EQ(probe.mMessage, "two\ns.cpp(2): Check\n");
    // An answer that includes ignore switches this call site off.
    EXPECT_FALSE(assertion.GetEnabled());
    EXPECT_EQ(recorder->mSequence, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(recorder->mTexts, (std::vector<std::string>{"zero\n", "one\n", "two\ns.cpp(2): Check\n"}));
}

// Makes GetFormatCapacity callable from the test and takes over the constructors; it behaves like
// Server in all other ways.
class CapacityServer : public Server {
public:
    using Server::GetFormatCapacity;
    using Server::Server;
};

TEST_F(ServerTest, LongFormattedMessagesGrowTheBufferAndArriveWhole) {
    auto* server = new CapacityServer(nullptr, true);
    SetServer(server);
    server->Init();
    auto* recorder = new RecordingReporter("rec");
    server->AddReporter(recorder, false);
    TraceHelper site(TraceHelper::kTypeTrace, "Net", 0, At("s.cpp", 1, "S"));
    EXPECT_EQ(server->GetFormatCapacity(), 4096);
    const std::string medium(300, 'm'), large(5000, 'x');
    site.TraceFormatted("%s", medium.c_str());
    EXPECT_EQ(server->GetFormatCapacity(), 4096);
    // 5000 characters do not fit into 4096, so the buffer grows to 8192. The 300 characters before
    // it fitted and left the size alone.
    site.TraceFormatted("%s", large.c_str());
    EXPECT_EQ(server->GetFormatCapacity(), 8192);
    ASSERT_EQ(recorder->mTexts.size(), 2u);
    EXPECT_EQ(recorder->mTexts[0], medium + "\n");
    EXPECT_EQ(recorder->mTexts[1], large + "\n");
}

TEST_F(ServerTest, NestedMessagesFromAReporterAreTurnedAway) {
    for (bool underLock : {true, false}) {
        Server* server = Install(underLock);
        server->Init();
        auto* recorder = new RecordingReporter("rec");
        server->AddReporter(recorder, false);
        TraceHelper inner(TraceHelper::kTypeTrace, "Net", 0, At("s.cpp", 1, "S"));
        TraceHelper outer(TraceHelper::kTypeTrace, "Net", 0, At("s.cpp", 2, "S"));
        // The recorder calls inner while outer is still being delivered on the same thread. That
        // call must return 0 without making a record, in both locking modes, so only "outer" is
        // kept.
        recorder->mpNested = &inner;
        outer.Trace("outer");
        EXPECT_EQ(recorder->mnNestedAnswer, 10) << underLock;
        EXPECT_EQ(recorder->mTexts, std::vector<std::string>{"outer\n"}) << underLock;
        // inner ends with this pass of the loop, so the recorder must not keep pointing to it.
        recorder->mpNested = nullptr;
        // Drops the server along with its recorder, so the next pass starts with a fresh one. The
        // recorder's results must be read before this.
        SetTracer(nullptr);
    }
}

// Every thread's messages arrive once each, whether reporters run under the server's lock or
// outside it.
TEST_F(ServerTest, ConcurrentMessagesEachArriveOnce) {
    constexpr int kThreads = 8, kMessages = 400;
    for (bool underLock : {true, false}) {
        TempDir dir;
        const std::string path = dir / "threads.log";
        Server* server = Install(underLock);
        server->Init();
        server->AddReporter(new LogReporterFile("file", path.c_str()), false);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // Each thread has a call site of its own, so the threads share only the server and
                // its reporters.
                TraceHelper site(TraceHelper::kTypeTrace, "Net", 0, At("c.cpp", t, "C"));
                // Odd numbers go through the formatting path and even ones through the plain path,
                // so both compete for the server at the same time.
                for (int n = 0; n < kMessages; ++n)
                    if (n % 2) site.TraceFormatted("t%d n%d", t, n);
                    else site.Trace(("t" + std::to_string(t) + " n" + std::to_string(n)).c_str());
            });
        // The threads must be done before the server is dropped below, as they still send through
        // it.
        for (auto& thread : threads) thread.join();
        SetTracer(nullptr);  // the last reference: the file is closed

        std::ifstream in(path);
        // A multiset keeps duplicates. The total of 8 * 400 = 3200 shows that no line was lost,
        // added or split, and the counts below show that each text came once. The order of the
        // lines is not checked.
        std::multiset<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.insert(line);
        EXPECT_EQ(lines.size(), size_t(kThreads * kMessages)) << underLock;
        for (int t = 0; t < kThreads; ++t)
            for (int n = 0; n < kMessages; ++n) {
                std::string line = "t" + std::to_string(t) + " n" + std::to_string(n);
                ASSERT_EQ(lines.count(line), 1u) << line << " under lock " << underLock;
            }
    }
}

TEST_F(ServerTest, CopySharesDefaultsButNotReporters) {
    Server original(nullptr, false);
    original.Init();
    Server copy(original);
    ILogReporter* reporters[2] = {};
    EXPECT_EQ(copy.GetReporters(reporters, 2), 0);
    copy.Init();  // the shared defaults are there; only the reporters are made
    ILogReporter* debugger = Find(copy, "AppDebugger");
    ASSERT_NE(debugger, nullptr);
    // Each server makes its own debugger reporter; only the default filter and formatter are
    // shared.
    EXPECT_NE(Find(original, "AppDebugger"), debugger);
    // Were the reporter list assigned too, the lookup below would find the original's debugger
    // instead of the copy's own.
    copy = original;  // leaves the target as it is
    EXPECT_EQ(Find(copy, "AppDebugger"), debugger);
}

}  // namespace
}  // namespace Quarn::Trace
