// The console user a machine without a seat names for itself.

#include <vel/platform/Folders.h>
#include <vel/platform/Login.h>

#include <gtest/gtest.h>

namespace {

using vel::platform::ConsoleSession;

TEST(ConsoleFallback, NamesTheUserOnlyWhereLogindNamesNone) {
    ASSERT_TRUE(vel::platform::setConsoleUserFallback(std::nullopt));
    const ConsoleSession logind = vel::platform::consoleSession();
    // A uid the password database does not know is refused and sets nothing.
    EXPECT_FALSE(vel::platform::setConsoleUserFallback(4000000000u));
    EXPECT_EQ(vel::platform::consoleSession().state, logind.state);

    ASSERT_TRUE(vel::platform::setConsoleUserFallback(65534u));
    const ConsoleSession session = vel::platform::consoleSession();
    EXPECT_EQ(session.state, ConsoleSession::State::User);
    if (logind.state == ConsoleSession::State::User) {
        EXPECT_EQ(session.uid, logind.uid);  // logind's user stays
    } else {
        EXPECT_EQ(session.uid, 65534u);
        EXPECT_EQ(session.name, vel::platform::userNameOf(65534));
        EXPECT_EQ(static_cast<long>(session.gid), vel::platform::groupOf(65534));
    }
    ASSERT_TRUE(vel::platform::setConsoleUserFallback(std::nullopt));
    EXPECT_EQ(vel::platform::consoleSession().state, logind.state);
}

}  // namespace
