/*
 * Drives a mocked logind on a private bus by running short Python scripts against its manager
 * object. Every call goes through python(), which puts `obj` and `MANAGER` in front of the body
 * and hands it to the DBusMock.
 */
#include <quarn/test/LogindMock.h>

namespace Quarn::Test {
namespace {

const char* const kPrelude = R"(
obj = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
MANAGER = 'org.freedesktop.login1.Manager'
)";

}  // namespace

LogindMock::LogindMock(const std::string& parameters)
    : mBus({"--system", "--template", "logind", "--parameters", parameters}, "org.freedesktop.login1") {}

CommandResult LogindMock::python(const std::string& body) const { return mBus.python(std::string(kPrelude) + body); }

std::string LogindMock::inhibitors() const {
    return python("for i in obj.ListInhibitors(dbus_interface=MANAGER): print('|'.join(str(x) for x in i[:4]))").out;
}

bool LogindMock::emitPrepareForSleep(bool start) const {
    return python(std::string("obj.EmitSignal(MANAGER, 'PrepareForSleep', 'b', [") + (start ? "True" : "False") +
                  "], dbus_interface='org.freedesktop.DBus.Mock')")
            .ok();
}

bool LogindMock::setProperty(const std::string& name, const std::string& pythonValue) const {
    // The value is pasted in as Python source, so a string must bring its own quotes: "True" sets
    // a boolean, "'True'" a string.
    return python("obj.Set(MANAGER, '" + name + "', " + pythonValue +
                  ", dbus_interface='org.freedesktop.DBus.Properties')")
            .ok();
}

}  // namespace Quarn::Test
