// For a test that needs what only a wrapper program gives (a display from xvfb-run, a mount
// namespace from unshare -m): the test runs itself again, alone, through the wrapper.
//
//     if (!Quarn::Test::InRerun()) {
//         QUARN_RERUN_THROUGH({"xvfb-run", "-a"});
//         return;
//     }
//     ... the body, inside the wrapper ...
#pragma once

#include <quarn/test/TestKit.h>

#include <string>
#include <vector>

namespace Quarn::Test {

// True in the copy that RerunCurrentTest started for the running test.
bool InRerun();

// Runs this test binary again with only the running test, through wrapper (the start of its
// command line), and waits for it.
CommandResult RerunCurrentTest(const std::vector<std::string>& wrapper);

}  // namespace Quarn::Test

// Reruns the current test through the wrapper; fails with the child's output when it fails,
// skips when it skipped.
#define QUARN_RERUN_THROUGH(...)                                                                    \
    do {                                                                                            \
        const ::Quarn::Test::CommandResult rerun_ = ::Quarn::Test::RerunCurrentTest(__VA_ARGS__);   \
        if (rerun_.ok() && rerun_.out.find("[  SKIPPED ] 1 test") != std::string::npos) {           \
            GTEST_SKIP() << "skipped inside the wrapper:\n" << rerun_.out;                          \
        }                                                                                           \
        ASSERT_TRUE(rerun_.ok()) << "status " << rerun_.status << "\n" << rerun_.out << rerun_.err; \
    } while (0)
