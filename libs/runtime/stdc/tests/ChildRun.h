// Child runs of this test binary under another zone or a faked clock. A child test exists only
// in the child (QUARN_STDC_CHILD set), so a normal run lists none of them.
#pragma once

#include <quarn/test/TestKit.h>

#include <string>
#include <vector>

namespace QuarnStdcTest {

struct ChildTestRegistration {
    ChildTestRegistration(const char* name, void (*body)());
};

#define QUARN_STDC_CHILD_TEST(name)                                                                     \
    static void QuarnChildTest_##name();                                                                \
    static ::QuarnStdcTest::ChildTestRegistration sQuarnChildTest_##name(#name, QuarnChildTest_##name); \
    static void QuarnChildTest_##name()

// Runs child test `name` with the extra environment entries ("TZ=..."), under faketime at
// `fakeTime` when it is not empty.
Quarn::Test::CommandResult RunChildTest(const std::string& name, const std::vector<std::string>& environment,
                                        const std::string& fakeTime = "");

// Checks that the child ran its one test and passed, with its output in the message.
void ExpectChildPassed(const Quarn::Test::CommandResult& result);

}  // namespace QuarnStdcTest
