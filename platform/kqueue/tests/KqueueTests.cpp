#include <vel/platform/kqueue/Kqueue.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace vel::platform {
namespace {

struct Queue {
    int fd = kqueue();
    ~Queue() { closeKqueue(fd); }
};

struct kevent change(int fd, int16_t filter, bool enabled, void* udata) {
    struct kevent k {};
    k.ident = static_cast<uintptr_t>(fd);
    k.filter = filter;
    k.flags = EV_ADD | (enabled ? EV_ENABLE : EV_DISABLE);
    k.udata = udata;
    return k;
}

// One call with the changes and a zero time-out; the events as "<fd>:<r|w>[eof][error]" texts.
std::vector<std::string> poll(int kq, const std::vector<struct kevent>& changes,
                              std::vector<struct kevent>* out = nullptr) {
    std::vector<struct kevent> events(changes.size() + 2);
    const timespec zero{0, 0};
    const int n = kevent(kq, changes.data(), int(changes.size()), events.data(), int(events.size()), &zero);
    EXPECT_GE(n, 0) << errno;
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
        const struct kevent& e = events[i];
        std::string t = std::to_string(e.ident) + ":" + (e.filter == EVFILT_READ ? "r" : "w");
        if (e.flags & EV_EOF) t += "eof";
        if (e.flags & EV_ERROR) t += "error" + std::to_string(e.data);
        texts.push_back(t);
        if (out) out->push_back(e);
    }
    return texts;
}

std::string ev(int fd, const char* what) { return std::to_string(fd) + ":" + what; }

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() { closeAll(); }
    void closeAll() {
        for (int& fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
};

TEST(Kqueue, ReadAndWriteFiltersCarryTheirUserData) {
    Queue q;
    ASSERT_GE(q.fd, 0);
    EXPECT_TRUE(fcntl(q.fd, F_GETFD) & FD_CLOEXEC);
    Pipe p;
    int readTag = 0, writeTag = 0;
    EXPECT_TRUE(poll(q.fd, {change(p.r(), EVFILT_READ, true, &readTag)}).empty());
    ASSERT_EQ(write(p.w(), "x", 1), 1);
    std::vector<struct kevent> events;
    EXPECT_EQ(poll(q.fd, {change(p.r(), EVFILT_READ, true, &readTag), change(p.w(), EVFILT_WRITE, true, &writeTag)},
                   &events),
              (std::vector<std::string>{ev(p.r(), "r"), ev(p.w(), "w")}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].udata, &readTag);
    EXPECT_EQ(events[1].udata, &writeTag);
    // Level-triggered: still readable on the next call.
    EXPECT_EQ(poll(q.fd, {change(p.r(), EVFILT_READ, true, &readTag)}), (std::vector<std::string>{ev(p.r(), "r")}));
}

TEST(Kqueue, ReEnablingAFilter) {
    Queue q;
    Pipe p;
    ASSERT_EQ(write(p.w(), "x", 1), 1);
    const auto on = change(p.r(), EVFILT_READ, true, nullptr);
    const auto off = change(p.r(), EVFILT_READ, false, nullptr);
    const auto noWrite = change(p.r(), EVFILT_WRITE, false, nullptr);
    EXPECT_EQ(poll(q.fd, {on, noWrite}), (std::vector<std::string>{ev(p.r(), "r")}));
    EXPECT_TRUE(poll(q.fd, {off, noWrite}).empty());
    EXPECT_EQ(poll(q.fd, {on, noWrite}), (std::vector<std::string>{ev(p.r(), "r")}));
    EXPECT_TRUE(poll(q.fd, {}).empty());  // left out: dropped
    EXPECT_EQ(poll(q.fd, {on}), (std::vector<std::string>{ev(p.r(), "r")}));
}

TEST(Kqueue, CloseWhileRegistered) {
    Queue q;
    Pipe p;
    ASSERT_EQ(write(p.w(), "x", 1), 1);
    const int fd = p.r();
    EXPECT_EQ(poll(q.fd, {change(fd, EVFILT_READ, true, nullptr)}).size(), 1u);
    p.closeAll();
    // Left out after its close: nothing to report, no error.
    EXPECT_TRUE(poll(q.fd, {}).empty());
    // Still listed after its close: the change is refused.
    EXPECT_EQ(poll(q.fd, {change(fd, EVFILT_READ, true, nullptr)}),
              (std::vector<std::string>{ev(fd, "r") + "error" + std::to_string(EBADF)}));
}

TEST(Kqueue, DescriptorNumberReusedWithinAnIteration) {
    Queue q;
    auto old = std::make_unique<Pipe>();
    const int number = old->r();
    int oldTag = 0, newTag = 0;
    EXPECT_TRUE(poll(q.fd, {change(number, EVFILT_READ, true, &oldTag)}).empty());
    // A copy keeps the old file (and its epoll registration) alive, as a forked child would.
    const int keeper = dup(number);
    ASSERT_EQ(write(old->w(), "x", 1), 1);
    ::close(old->fds[0]);
    old->fds[0] = -1;

    Pipe fresh;
    ASSERT_EQ(fresh.r(), number);  // the lowest free number comes back
    // Same number, same interest: the new file is registered, the old one's events are not its.
    EXPECT_TRUE(poll(q.fd, {change(number, EVFILT_READ, true, &newTag)}).empty());
    ASSERT_EQ(write(fresh.w(), "y", 1), 1);
    std::vector<struct kevent> events;
    EXPECT_EQ(poll(q.fd, {change(number, EVFILT_READ, true, &newTag)}, &events),
              (std::vector<std::string>{ev(number, "r")}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].udata, &newTag);
    ::close(keeper);
}

TEST(Kqueue, HangUpWithoutInterestIsNotReported) {
    Queue q;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    const auto noRead = change(sv[0], EVFILT_READ, false, nullptr);
    const auto noWrite = change(sv[0], EVFILT_WRITE, false, nullptr);
    EXPECT_TRUE(poll(q.fd, {noRead, noWrite}).empty());
    EXPECT_TRUE(poll(q.fd, {noRead, noWrite}).empty());
    // With interest the hang-up is the end-of-file flag.
    EXPECT_EQ(poll(q.fd, {change(sv[0], EVFILT_READ, true, nullptr), noWrite}),
              (std::vector<std::string>{ev(sv[0], "reof")}));
    ::close(sv[0]);
}

TEST(Kqueue, ErrorsOfTheCallItself) {
    struct kevent out {};
    EXPECT_EQ(kevent(-1, nullptr, 0, &out, 1, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    Queue q;
    // An unknown filter and a descriptor that is not open are refused, at once.
    struct kevent bad = change(0, 7, true, nullptr);
    struct kevent events[2];
    ASSERT_EQ(kevent(q.fd, &bad, 1, events, 2, nullptr), 1);
    EXPECT_EQ(events[0].flags, EV_ERROR);
    EXPECT_EQ(events[0].data, EINVAL);
    // Without room for the error event the call fails with it.
    struct kevent closed = change(1000, EVFILT_READ, true, nullptr);
    EXPECT_EQ(kevent(q.fd, &closed, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    // An epoll descriptor that was not made by kqueue is no queue.
    const timespec zero{0, 0};
    EXPECT_EQ(kevent(q.fd + 1000, nullptr, 0, events, 2, &zero), -1);
}

TEST(Kqueue, TimeoutReturnsNoEvents) {
    Queue q;
    Pipe p;
    struct kevent c = change(p.r(), EVFILT_READ, true, nullptr);
    struct kevent e {};
    const timespec tenMs{0, 10000000};
    EXPECT_EQ(kevent(q.fd, &c, 1, &e, 1, &tenMs), 0);
}

}  // namespace
}  // namespace vel::platform

namespace vel::platform {
namespace {

TEST(Kqueue, ClosingADescriptorDropsItsRegistrationEvenWhileACopyLives) {
    Queue q;
    Pipe p;
    const int number = p.r();
    EXPECT_TRUE(poll(q.fd, {change(number, EVFILT_READ, true, nullptr)}).empty());
    const int keeper = dup(number);  // as a forked child would hold it
    ASSERT_EQ(write(p.w(), "x", 1), 1);
    ASSERT_EQ(closeDescriptor(number), 0);
    p.fds[0] = -1;
    // Nothing is left in the set: the queue does not wake for the copy's data.
    pollfd ready{q.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0);
    // A plain close would leave the copy's registration behind.
    Pipe other;
    const int copied = dup(other.r());
    EXPECT_TRUE(poll(q.fd, {change(other.r(), EVFILT_READ, true, nullptr)}).empty());
    ASSERT_EQ(write(other.w(), "x", 1), 1);
    ::close(other.fds[0]);
    other.fds[0] = -1;
    EXPECT_EQ(::poll(&ready, 1, 0), 1);
    ::close(copied);
    ::close(keeper);
}

}  // namespace
}  // namespace vel::platform
