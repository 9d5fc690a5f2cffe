/*
 * Exercises a running reactor with its own thread, with both ends of each connection in this one
 * process. Pair opens a listener and a client on the same reactor; their callbacks write events to
 * two Recorders, and the test thread waits for a number of events before it compares them. The
 * remaining tests cover the edges of the reactor's life: calls before start and after stop, stop
 * from inside a callback, signals, commands queued behind a stop, and a failing wait.
 */
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/net/ListenPipe.h>
#include <vel/net/PipeReactorOsx.h>

#include "PipeTestSupport.h"
#include "ReactorTestSupport.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace vel::net {
namespace {

using namespace std::chrono_literals;
using Quarn::Test::TempDir;
using test::errorOf;
using test::Recorder;
using test::startedReactor;
using test::urlOf;

// Everything one connected pair needs: the accepted and the connected end, each recording what
// it receives.
struct Pair {
    // The first entry is accepted, followed by what this end receives.
    Recorder server;
    // The first entry is connected, or connect: with the message when the connect failed.
    Recorder client;
    std::mutex mutex;
    std::shared_ptr<IPipeConnection> accepted;   // guarded by mutex
    std::shared_ptr<IPipeConnection> connected;  // guarded by mutex
    std::shared_ptr<IPipeListener> listener;

    // The callbacks hold r by reference, so r has to outlive the last of them.
    static PipeCallbacks recording(Recorder& r) {
        return PipeCallbacks{[&r](BytesRefMut b) { r.add("data:" + std::string(b.begin(), b.end())); },
                             [&r] { r.add("close"); }, [&r](const Error& e) { r.add("error:" + e.message); }};
    }

    // Listens on path and connects to it, both ends with the given key and mode.
    bool open(PipeReactorOsx& reactor, const std::string& path, std::optional<std::vector<uint8_t>> key = {},
              PipeMode mode = PipeMode::Stream) {
        ListenOptions l;
        l.preSharedKey = key;
        l.mode = mode;
        // The callbacks are set before the event is recorded, so once a test has seen accepted,
        // data sent to this end is recorded too.
        l.onAccept = [this](std::shared_ptr<IPipeConnection> c) {
            (void)c->setCallbacks(recording(server));
            std::lock_guard lock(mutex);
            accepted = std::move(c);
            // Comes after the pointer is stored; a thread woken by this event finds accepted
            // filled in.
            server.add("accepted");
        };
        auto listened = reactor.listen(urlOf(path), l);
        if (listened.isError()) return false;
        listener = listened.unwrapUnchecked();
        ConnectOptions o;
        o.preSharedKey = key;
        o.mode = mode;
        o.onConnect = [this](PipeResult<std::shared_ptr<IPipeConnection>> r) {
            if (r.isError()) {
                client.add("connect:" + errorOf(std::move(r)).message);
                return;
            }
            auto c = r.unwrapUnchecked();
            (void)c->setCallbacks(recording(client));
            std::lock_guard lock(mutex);
            connected = std::move(c);
            client.add("connected");
        };
        if (reactor.connect(urlOf(path), o).isError()) return false;
        // Either end may finish first, so both are awaited. A failed connect adds an event to
        // client as well, and the null check on connected then turns the result into false.
        return server.waitFor(1) && client.waitFor(1) && connected && accepted;
    }
    // Returns a copy taken under the lock, which keeps the connection alive for the caller
    // whatever happens to the member.
    std::shared_ptr<IPipeConnection> acceptedEnd() {
        std::lock_guard lock(mutex);
        return accepted;
    }
    std::shared_ptr<IPipeConnection> connectedEnd() {
        std::lock_guard lock(mutex);
        return connected;
    }
};

// Tells whether the send was accepted, not whether the peer has received it. An empty text sends
// an empty message.
bool send(const std::shared_ptr<IPipeConnection>& c, const std::string& text) {
    return c->send(reinterpret_cast<const uint8_t*>(text.data()), text.size()).isOk();
}

// The system thread ids of this process's threads named name.
std::vector<pid_t> threadsNamedNow(const std::string& name) {
    std::vector<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        // Needed for more than tidiness: std::stoi throws on a name such as . that holds no
        // number.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) tids.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    if (dir) closedir(dir);
    return tids;
}

// A new thread names itself: waits until count threads carry the name.
std::vector<pid_t> threadsNamed(const std::string& name, size_t count = 1) {
    const auto until = std::chrono::steady_clock::now() + test::kWaitLimit;
    std::vector<pid_t> tids = threadsNamedNow(name);
    // Waits while there are too many threads as well as too few. At the time limit it returns
    // whatever is there, so callers check the size themselves.
    while (tids.size() != count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        tids = threadsNamedNow(name);
    }
    return tids;
}

TEST(PipeReactor, OperationsBeforeStartAndAfterStop) {
    // Created but not started, so the calls below must return an error instead of waiting for a
    // loop that does not run.
    auto reactor = std::static_pointer_cast<PipeReactorOsx>(PipeReactor::create("pipe:"));
    TempDir dir("qp");
    EXPECT_EQ(errorOf(reactor->listen(urlOf(dir / "a.sock"), {})).message, "pipe reactor is stopped");
    EXPECT_EQ(errorOf(reactor->connect(urlOf(dir / "a.sock"), {})).message, "pipe reactor is stopped");
    reactor->start();
    reactor->start();  // the first loop is stopped and joined first
    EXPECT_EQ(threadsNamed("PipeReactor").size(), 1u);
    reactor->stop();
    // No polling here: stop has joined the thread by the time it returns.
    EXPECT_TRUE(threadsNamedNow("PipeReactor").empty());
    Error e = errorOf(reactor->connect(urlOf(dir / "a.sock"), {}));
    EXPECT_EQ(e.type, ErrorType::Closed);
    EXPECT_EQ(e.message, "pipe reactor is stopped");
    // Stopping a stopped reactor must return and not wait for a thread that has gone.
    reactor->stop();
}

TEST(PipeReactor, SecureDatagramsBothWaysWithPeerCredentials) {
    TempDir dir("qp");
    auto reactor = startedReactor();
    Pair pair;
    ASSERT_TRUE(pair.open(*reactor, dir / "s.sock", std::vector<uint8_t>(32, 7), PipeMode::Datagram));
    ASSERT_TRUE(send(pair.connectedEnd(), "ping"));
    // An empty datagram is a message of its own and arrives as the bare entry data: in the list.
    ASSERT_TRUE(send(pair.connectedEnd(), ""));
    ASSERT_TRUE(send(pair.acceptedEnd(), "pong"));
    // Three events: the accept and two datagrams. The client side expects two, its connect and one
    // datagram.
    ASSERT_TRUE(pair.server.waitFor(3));
    ASSERT_TRUE(pair.client.waitFor(2));
    EXPECT_EQ(pair.server.events(), (std::vector<std::string>{"accepted", "data:ping", "data:"}));
    EXPECT_EQ(pair.client.events(), (std::vector<std::string>{"connected", "data:pong"}));
    // Both ends live in this process, so each must report our own uid, gid and pid.
    for (const auto& end : {pair.acceptedEnd(), pair.connectedEnd()}) {
        auto credentials = end->peerCredentials();
        ASSERT_TRUE(credentials.has_value());
        EXPECT_EQ(credentials->uid, getuid());
        EXPECT_EQ(credentials->gid, getgid());
        EXPECT_EQ(credentials->pid, getpid());
    }
    reactor->stop();
}

TEST(PipeReactor, CloseFromAnOwnerThreadReturnsWithTheSocketClosed) {
    TempDir dir("qp");
    auto reactor = startedReactor();
    Pair pair;
    ASSERT_TRUE(pair.open(*reactor, dir / "c.sock"));
    // The test needs the socket field, which the interface does not show.
    auto client = std::dynamic_pointer_cast<OsxPipeConnection>(pair.connectedEnd());
    ASSERT_TRUE(client);
    // Remembered now, because close sets the field to -1 and the number is needed to ask the
    // system about it.
    const int fd = client->socket;
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(client->close().isOk());
    EXPECT_EQ(client->socket, -1);
    // F_GETFD fails on a descriptor that is not open, which proves that the system call was made
    // before close returned.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Closing twice is allowed and reports success.
    EXPECT_TRUE(client->close().isOk());
    // The peer sees the end; the closing side is not told.
    ASSERT_TRUE(pair.server.waitFor(2));
    EXPECT_EQ(pair.server.events()[1], "close");
    EXPECT_EQ(pair.client.events(), std::vector<std::string>{"connected"});
    Error e = errorOf(client->send(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(e.type, ErrorType::Closed);
    reactor->stop();
}

TEST(PipeReactor, StopInACallbackReturnsAtOnceAndTheReactorOutlivesIt) {
    TempDir dir("qp");
    // A shared slot that holds the owner's reference. The test and the callback share the slot, so
    // the callback can empty it and let go of the reactor for both.
    auto owner = std::make_shared<std::shared_ptr<PipeReactorOsx>>(startedReactor());
    // Watches the reactor without keeping it alive.
    std::weak_ptr<PipeReactorOsx> weak = *owner;
    Recorder events;
    auto listener = (*owner)->listen(urlOf(dir / "x.sock"), {});
    ASSERT_TRUE(listener.isOk());
    ConnectOptions o;
    o.onConnect = [owner, &events](PipeResult<std::shared_ptr<IPipeConnection>> r) {
        events.add(r.isOk() ? "connected" : "failed:" + r.peekErrorUnchecked().message);
        (*owner)->stop();
        events.add("stop returned");
        // Runs on the reactor's own thread, inside one of its callbacks, so the reactor has to
        // live on until that callback has returned.
        owner->reset();  // the owner lets go inside its callback
        events.add("dropped");
    };
    {
        // The callback drops the owner's reference while this call may still run.
        const auto caller = *owner;
        ASSERT_TRUE(caller->connect(urlOf(dir / "x.sock"), o).isOk());
    }
    o.onConnect = nullptr;
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.events(), (std::vector<std::string>{"connected", "stop returned", "dropped"}));
    // The last event is recorded while the callback is still running, so the release may come a
    // little later and is polled for.
    const auto until = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(std::filesystem::exists(dir / "x.sock"));  // its pipes were closed
}

// An empty handler differs from SIG_IGN: an ignored signal does not interrupt a system call, while
// one with a handler makes the wait return with EINTR.
void ignoreSignal(int) {}

TEST(PipeReactor, InterruptedWaitsLeaveTheLoopRunning) {
    TempDir dir("qp");
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: every signal interrupts the wait
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    auto reactor = startedReactor();
    // The signals must hit the thread that waits, so its id is needed; a signal sent to the
    // process could be taken by another thread.
    const auto tids = threadsNamed("PipeReactor");
    ASSERT_EQ(tids.size(), 1u);
    // Signals of one kind that are still pending merge into one, so the loop may see fewer than
    // 1000 interruptions, but it sees them in a dense burst.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(syscall(SYS_tgkill, getpid(), tids[0], SIGUSR1), 0);
    Pair pair;
    ASSERT_TRUE(pair.open(*reactor, dir / "i.sock"));
    ASSERT_TRUE(send(pair.connectedEnd(), "still here"));
    ASSERT_TRUE(pair.server.waitFor(2));
    EXPECT_EQ(pair.server.events()[1], "data:still here");
    reactor->stop();
    // Puts the old handler back after the reactor's thread has ended, so later tests run with the
    // process's former setting.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(PipeReactor, RegisterBehindStopIsAnsweredStopped) {
    TempDir dir("qp");
    auto reactor = startedReactor();
    // Lets the test decide when the loop goes on: the accept callback blocks on the shared future
    // until release is fulfilled.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Recorder events;
    ListenOptions l;
    l.onAccept = [&](std::shared_ptr<IPipeConnection>) {
        events.add("accept");
        released.wait();  // holds the loop while commands queue up
    };
    auto listener = reactor->listen(urlOf(dir / "a.sock"), l);
    ASSERT_TRUE(listener.isOk());
    ASSERT_TRUE(reactor->connect(urlOf(dir / "a.sock"), {}).isOk());
    ASSERT_TRUE(events.waitFor(1));
    // Posted without waiting for an answer, while the loop is held, so this Stop goes into the
    // queue ahead of the two requests below.
    reactor->postSignal(ReactorCommandType::Stop);
    // Both requests wait for an answer from the loop, so they need threads of their own; made
    // here, the first would block before the release could happen.
    auto late = std::async(std::launch::async, [&] { return reactor->listen(urlOf(dir / "b.sock"), {}); });
    auto direct = std::async(std::launch::async, [&] {
        auto pipe = std::make_shared<ListenPipe>(reactor->internalRef(), dir / "c.sock", ListenOptions{});
        // Goes straight to the command queue, past the listen call, so the queue's own answer is
        // tested too.
        return reactor->postCommandAndWait(ReactorCommandType::Register, pipe);
    });
    // Whether the two requests are queued before or after this moment, the expected answer is the
    // same.
    release.set_value();
    Error e = errorOf(late.get());
    EXPECT_EQ(e.type, ErrorType::Closed);
    EXPECT_EQ(e.message, "pipe reactor is stopped");
    EXPECT_EQ(errorOf(direct.get()).message, "pipe reactor is stopped");
    // A refused listen must leave no socket file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "b.sock"));
    reactor->stop();
    // A write is refused as well once the reactor has stopped, even on a connection it has never
    // tracked.
    EXPECT_EQ(errorOf(reactor->startWrite(*std::make_shared<OsxPipeConnection>(reactor->internalRef(), "/x",
                                                                               reactor->pool(), makeStreamPipeCodec(),
                                                                               PipeHandlers{}, PipeMode::Stream, 1),
                                          *std::make_unique<PipeBuffer>()))
                      .message,
              "pipe reactor is stopped");
}

TEST(PipeReactor, AFailedWaitTellsEachOwnerOnce) {
    auto& logger =
            vel::foundation::utils::Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    TempDir dir("qp");
    // Set by the test thread and read on the reactor's thread at each wait, hence atomic.
    std::atomic<bool> fail{false};
    // The constructor takes the wait function, so the test can pass calls through to the real
    // kevent until fail is set and then report EIO.
    auto reactor =
            std::make_shared<PipeReactorOsx>(std::make_unique<UnixSocketTransport>(),
                                             [&fail](int kq, const struct vel::platform::kevent* c, int nc,
                                                     struct vel::platform::kevent* e, int ne, const timespec* t) {
                                                 if (fail.load()) {
                                                     errno = EIO;
                                                     return -1;
                                                 }
                                                 return vel::platform::kevent(kq, c, nc, e, ne, t);
                                             });
    reactor->start();
    Pair pair;
    ASSERT_TRUE(pair.open(*reactor, dir / "f.sock"));
    Recorder pending;
    ConnectOptions o;
    // Ten minutes, far longer than the test runs, so the time-out cannot be what ends this
    // connect.
    o.timeout = 600000;
    o.onConnect = [&](PipeResult<std::shared_ptr<IPipeConnection>> r) {
        pending.add(r.isOk() ? "ok" : errorOf(std::move(r)).message);
    };
    ASSERT_TRUE(reactor->connect(urlOf(dir / "nobody.sock"), o).isOk());
    fail = true;
    // An idle loop may be asleep in the real kevent. Setting fail first and waking it second makes
    // sure that the next wait sees the flag.
    reactor->wake();
    ASSERT_TRUE(pending.waitFor(1));
    ASSERT_TRUE(pair.server.waitFor(2));
    ASSERT_TRUE(pair.client.waitFor(2));
    reactor->stop();  // the loop has ended: joins at once
    // Exactly one entry each for the pending connect and for both ends of the pair: a failing wait
    // ends them all and repeats nothing.
    EXPECT_EQ(pending.events(), std::vector<std::string>{"pipe reactor is stopped"});
    EXPECT_EQ(pair.server.events(), (std::vector<std::string>{"accepted", "error:pipe reactor is stopped"}));
    EXPECT_EQ(pair.client.events(), (std::vector<std::string>{"connected", "error:pipe reactor is stopped"}));
    EXPECT_EQ(errorOf(reactor->connect(urlOf(dir / "f.sock"), {})).message, "pipe reactor is stopped");
    bool logged = false;
    // The number in the message is EIO, 5, the errno that the replaced wait function set.
    for (const auto& line : logger.lines()) logged |= line.message == "Pipe reactor kevent failed: 5";
    EXPECT_TRUE(logged);
    // The listener was closed along with the connections, and its socket file went with it.
    EXPECT_FALSE(std::filesystem::exists(dir / "f.sock"));
    vel::foundation::utils::Singleton<vel::ILogger>::destroy();
}

}  // namespace
}  // namespace vel::net
