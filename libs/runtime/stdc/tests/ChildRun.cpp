/*
 * Runs single tests of this binary in a child process whose environment is set before it starts.
 * Static registrations look for the marker variable and add their test only when it is set;
 * RunChildTest sets it, builds the command and filters for one name, and ExpectChildPassed judges
 * the output.
 */
#include "ChildRun.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace QuarnStdcTest {
namespace {

constexpr const char* kChildVariable = "QUARN_STDC_CHILD";

class ChildTest : public ::testing::Test {
public:
    explicit ChildTest(void (*body)()) : mBody(body) {}
    void TestBody() override { mBody(); }

private:
    void (*mBody)();
};

std::string SelfPath() {
    // readlink writes no terminator, so the returned count sets the length.
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

ChildTestRegistration::ChildTestRegistration(const char* name, void (*body)()) {
    if (!std::getenv(kChildVariable)) return;
    ::testing::RegisterTest("Child", name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new ChildTest(body); });
}

Quarn::Test::CommandResult RunChildTest(const std::string& name, const std::vector<std::string>& environment,
                                        const std::string& fakeTime) {
    // The order matters: env takes NAME=value words up to the first other word, which it runs as
    // the command.
    std::vector<std::string> argv = {"env", std::string(kChildVariable) + "=1"};
    for (const std::string& e : environment) argv.push_back(e);
    if (!fakeTime.empty()) {
        // faketime preloads its library ahead of the sanitizer runtimes.
        const char* asan = std::getenv("ASAN_OPTIONS");
        argv.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0");
        argv.push_back(Quarn::Test::FindTool("faketime"));
        argv.push_back(fakeTime);
    }
    argv.push_back(SelfPath());
    argv.push_back("--gtest_filter=Child." + name);
    return Quarn::Test::RunCommand(argv);
}

void ExpectChildPassed(const Quarn::Test::CommandResult& result) {
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Status 0 is not enough: a filter that matches no test can also exit with 0.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out << result.err;
}

}  // namespace QuarnStdcTest
