// A private dbus-daemon with python3-dbusmock serving on it, both stopped (by their process ids)
// with the object.
#pragma once

#include <quarn/test/TestKit.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace Quarn::Test {

class DBusMock {
public:
    // mockArguments follow "python3 -m dbusmock" ("--system", "--template", "logind", ... or
    // "--session", a bus name, an object path, an interface); busName is the name the mock
    // owns once it serves. The mock sees the daemon as its system and its session bus.
    DBusMock(const std::vector<std::string>& mockArguments, const std::string& busName);
    ~DBusMock();
    DBusMock(const DBusMock&) = delete;
    DBusMock& operator=(const DBusMock&) = delete;

    // Empty when both run; otherwise why not, for GTEST_SKIP.
    const std::string& unavailable() const { return mUnavailable; }
    // The bus address, for the code's own setter or the bus variables.
    const std::string& address() const { return mAddress; }

    // Runs a python program with `dbus`, `sys` and `bus` (connected to the daemon) at hand.
    CommandResult python(const std::string& body) const;

private:
    TempDir mDir{"quarn-dbus"};
    std::string mAddress;
    std::string mUnavailable;
    pid_t mDaemon = -1;
    pid_t mMock = -1;
};

}  // namespace Quarn::Test
