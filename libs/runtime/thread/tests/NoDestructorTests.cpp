#include <quarn/thread/NoDestructor.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <type_traits>

using Quarn::Thread::NoDestructor;

namespace {

static_assert(std::is_trivially_destructible_v<NoDestructor<std::string>>);

// Writes "<name> destroyed" to the descriptor when it is destroyed.
int gTold = -1;
struct Told {
    explicit Told(const char* name) : name(name) {}
    ~Told() {
        const std::string line = name + " destroyed\n";
        if (::write(gTold, line.data(), line.size()) < 0) std::abort();
    }
    std::string name;
};

// A child that ends with exit() runs the destructors of its plain statics, never a held one's; the
// held object is built from the arguments given.
TEST(NoDestructor, AHeldStaticIsNeverDestroyedAtExitAPlainOneIs) {
    int told[2] = {-1, -1};
    ASSERT_EQ(::pipe(told), 0);
    const int status = Quarn::Test::RunInChild([&] {
        ::close(told[0]);
        gTold = told[1];
        static NoDestructor<Told> held("held");
        static Told plain("plain");
        if (held->name != "held" || (*held).name != "held" || held.get()->name != "held") return 3;
        std::exit(0);
    });
    ::close(told[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = ::read(told[0], chunk, sizeof chunk)) > 0;) said.append(chunk, size_t(got));
    ::close(told[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "plain destroyed\n");
}

}  // namespace
