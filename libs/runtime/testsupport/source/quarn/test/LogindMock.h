// A stand-in logind for tests: python3-dbusmock's logind template on a private dbus-daemon,
// both stopped (by their process ids) with the object.
#pragma once

#include <quarn/test/DBusMock.h>

#include <string>

namespace Quarn::Test {

class LogindMock {
public:
    // parameters: the template's JSON parameters ("IdleHint", "IdleSinceHintMonotonic", ...).
    explicit LogindMock(const std::string& parameters = "{}");
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    // Empty when both run; otherwise why not, for GTEST_SKIP.
    const std::string& unavailable() const { return mBus.unavailable(); }
    // The bus address, for DBUS_SYSTEM_BUS_ADDRESS or the code's own setter.
    const std::string& address() const { return mBus.address(); }

    // The held inhibitor locks, one "what|who|why|mode" line each.
    std::string inhibitors() const;
    // Emits Manager.PrepareForSleep(start).
    bool emitPrepareForSleep(bool start) const;
    // Sets a Manager property to a python expression ("dbus.UInt64(5)", "True").
    bool setProperty(const std::string& name, const std::string& pythonValue) const;

private:
    CommandResult python(const std::string& body) const;

    DBusMock mBus;
};

}  // namespace Quarn::Test
