#include <common/ZelFork.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

using AmbrelZel::ForkRank;

// What the handlers did, in order, as "<what><participant> ": written inside fork(), so into a
// fixed buffer.
char sRecord[512];
std::atomic<size_t> sRecorded{0};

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

}  // namespace
