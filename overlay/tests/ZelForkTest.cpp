#include <common/ZelFork.h>

#include <vel/platform/x11/X11Display.h>

#include <quarn/test/TestKit.h>

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

using AmbrelZel::ForkRank;

// What the handlers did, in order, as "<what><participant> ": written inside fork(), so into a
// fixed buffer.
char sRecord[512];
std::atomic<size_t> sRecorded{0};
pid_t sParentPid = 0;

void note(char what, int participant) {
    const size_t at = sRecorded.fetch_add(3);
    if (at + 3 > sizeof sRecord) return;
    sRecord[at] = what;
    sRecord[at + 1] = char('a' + participant);
    sRecord[at + 2] = ' ';
}

std::string recorded() { return std::string(sRecord, std::min(sRecorded.load(), sizeof sRecord)); }

template <int N>
void prepareOf() {
    note('P', N);
}
template <int N>
void parentOf() {
    note('A', N);
}
template <int N>
void childOf() {
    note('C', N);
}

template <int N>
bool registerOne(ForkRank rank) {
    return AmbrelZel::RegisterForkHandlers(rank, {&prepareOf<N>, &parentOf<N>, &childOf<N>});
}

// Twelve participants of the test's beside the library's own, more than a table of eight holds:
// each takes part, outer ranks first before the fork, those of a rank in their order, and after
// it the parent and the child give back in the reverse order.
TEST(ZelFork, EveryParticipantTakesPartInRankOrder) {
    constexpr ForkRank I = ForkRank::Installation, L = ForkRank::Logger, T = ForkRank::Telemetry, F = ForkRank::Leaf;
    static const bool registered = registerOne<0>(F) & registerOne<1>(I) & registerOne<2>(T) & registerOne<3>(F) &
                                   registerOne<4>(L) & registerOne<5>(I) & registerOne<6>(F) & registerOne<7>(T) &
                                   registerOne<8>(L) & registerOne<9>(F) & registerOne<10>(I) & registerOne<11>(F);
    ASSERT_TRUE(registered);

    int report[2] = {-1, -1};
    ASSERT_EQ(::pipe(report), 0);
    sRecorded = 0;
    const int status = Quarn::Test::RunInChild([&] {
        ::close(report[0]);
        const std::string line = recorded() + "\n";
        return ::write(report[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1;
    });
    ::close(report[1]);
    const std::string inParent = recorded();
    const auto inChild = Quarn::Test::ReadLine(report[0]);
    ::close(report[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(inChild.has_value()) << "the child's record";

    const std::string prepared = "Pb Pf Pk Pe Pi Pc Ph Pa Pd Pg Pj Pl ";
    EXPECT_EQ(inParent, prepared + "Al Aj Ag Ad Aa Ah Ac Ai Ae Ak Af Ab ");
    EXPECT_EQ(*inChild, prepared + "Cl Cj Cg Cd Ca Ch Cc Ci Ce Ck Cf Cb ");

    // A second fork runs them all again.
    sRecorded = 0;
    const int again = Quarn::Test::RunInChild([] { return 0; });
    ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    EXPECT_EQ(recorded(), prepared + "Al Aj Ag Ad Aa Ah Ac Ai Ae Ak Af Ab ");
}

// Two participants whose locks may wait on the game: the first, at the frame's rank, finds its
// lock held by another thread that never lets it go during the fork; the second's is free.
std::mutex sLocks[2];
timespec sDeadlines[2];

template <int N>
bool tryPrepareOf(const timespec& deadline) {
    sDeadlines[N - 12] = deadline;
    note('T', N);
    return AmbrelZel::TakeBeforeForkDeadline(deadline, [] { return sLocks[N - 12].try_lock(); });
}
template <int N>
void unlockOf() {
    sLocks[N - 12].unlock();
    note(::getpid() == sParentPid ? 'A' : 'C', N);
}
template <int N>
void remakeOf() {
    new (&sLocks[N - 12]) std::mutex;
    note('W', N);
}

template <int N>
bool registerTrying(ForkRank rank) {
    AmbrelZel::ForkHandlers handlers{nullptr, &unlockOf<N>, &unlockOf<N>};
    handlers.tryPrepare = &tryPrepareOf<N>;
    handlers.childWithout = &remakeOf<N>;
    return AmbrelZel::RegisterForkHandlers(rank, handlers);
}

// The record's entries of the two, "m" and "n".
std::string ofTrying(const std::string& record) {
    std::string kept;
    for (size_t at = 0; at + 3 <= record.size(); at += 3)
        if (record[at + 1] == 'm' || record[at + 1] == 'n') kept += record.substr(at, 3);
    return kept;
}

// A fork goes on without a lock its holder keeps past the deadline, which the whole prepare
// shares; the parent gives back only what was taken, and the child, told it was forked without
// state, makes the missing lock anew. With nothing held, both are taken and the child is whole.
TEST(ZelFork, ALockHeldPastTheSharedDeadlineIsLeftOutAndMadeAnewInTheChild) {
    static const bool registered = registerTrying<12>(ForkRank::Frame) & registerTrying<13>(ForkRank::Cursor);
    ASSERT_TRUE(registered);
    sParentPid = ::getpid();
    const auto fork = [](std::string& inChild) {
        int report[2] = {-1, -1};
        if (::pipe(report) != 0) return -1;
        sRecorded = 0;
        const int status = Quarn::Test::RunInChild([&] {
            ::close(report[0]);
            const bool remade = sLocks[0].try_lock();
            const std::string line = ofTrying(recorded()) + (AmbrelZel::ForkedWithoutState() ? "without" : "whole") +
                                     (remade ? " free" : " held") + "\n";
            return ::write(report[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1;
        });
        ::close(report[1]);
        inChild = Quarn::Test::ReadLine(report[0]).value_or("no line");
        ::close(report[0]);
        return status;
    };

    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard lock(sLocks[0]);
        held = true;
        // Past the deadline, bounded: a fork that waited for it would show in the record.
        Quarn::Test::WaitUntil([&] { return release.load(); }, std::chrono::seconds(5));
    });
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return held.load(); }));
    timespec before{};
    ::clock_gettime(CLOCK_MONOTONIC, &before);
    std::string inChild;
    const int status = fork(inChild);
    const std::string inParent = ofTrying(recorded());
    release = true;
    holder.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(inParent, "Tm Tn An ");
    EXPECT_EQ(inChild, "Tm Tn Cn Wm without free");
    EXPECT_FALSE(AmbrelZel::ForkedWithoutState());
    const auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    EXPECT_EQ(ns(sDeadlines[0]), ns(sDeadlines[1]));
    EXPECT_GE(ns(sDeadlines[0]) - ns(before), AmbrelZel::kForkPrepareWaitNs);

    const int again = fork(inChild);
    ASSERT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    EXPECT_EQ(ofTrying(recorded()), "Tm Tn An Am ");
    EXPECT_EQ(inChild, "Tm Tn Cn Cm whole free");
}

// libX11's global lock, reached through libX11's own record of it: held here, another thread's
// XSetErrorHandler (which takes it) waits until it is given back.
TEST(ZelFork, LibX11sGlobalLockIsTheOneItsCallsTake) {
    ASSERT_NE(XInitThreads(), 0);
    pthread_mutex_t* lock = vel::platform::x11::xlibGlobalLock();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(::pthread_mutex_lock(lock), 0);
    std::atomic<bool> set{false};
    std::thread setter([&] {
        XSetErrorHandler(XSetErrorHandler(nullptr));
        set = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool setWhileHeld = set.load();
    ::pthread_mutex_unlock(lock);
    const bool setAfter = Quarn::Test::WaitUntil([&] { return set.load(); });
    setter.join();
    EXPECT_FALSE(setWhileHeld);
    EXPECT_TRUE(setAfter);
}

// libX11's global lock held by a game thread (its own XOpenDisplay inside a grab) as the fork
// starts: not waited for, the fork goes on whole and leaves it as the game alone would (held in
// the child); the parent's is free once its holder gives it up.
TEST(ZelFork, LibX11sGlobalLockHeldByAGameThreadIsLeftToIt) {
    ASSERT_NE(XInitThreads(), 0);
    pthread_mutex_t* lock = vel::platform::x11::xlibGlobalLock();
    ASSERT_NE(lock, nullptr);
    std::atomic<bool> held{false}, forked{false};
    std::thread holder([&] {
        ::pthread_mutex_lock(lock);
        held = true;
        Quarn::Test::WaitUntil([&] { return forked.load(); }, std::chrono::seconds(5));
        ::pthread_mutex_unlock(lock);
    });
    ASSERT_TRUE(Quarn::Test::WaitUntil([&] { return held.load(); }));
    int report[2] = {-1, -1};
    ASSERT_EQ(::pipe(report), 0);
    const int status = Quarn::Test::RunInChild([&] {
        ::close(report[0]);
        const bool free = ::pthread_mutex_trylock(lock) == 0;
        const std::string line =
                std::string(AmbrelZel::ForkedWithoutState() ? "without" : "whole") + (free ? " free" : " held") + "\n";
        return ::write(report[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 1;
    });
    forked = true;
    ::close(report[1]);
    const std::string inChild = Quarn::Test::ReadLine(report[0]).value_or("no line");
    ::close(report[0]);
    holder.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(inChild, "whole held");
    const bool freeInParent = ::pthread_mutex_trylock(lock) == 0;
    EXPECT_TRUE(freeInParent);
    if (freeInParent) ::pthread_mutex_unlock(lock);
}

}  // namespace
