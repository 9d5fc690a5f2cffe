#pragma once

// The calls the platform layers make to logind (org.freedesktop.login1) over the system bus.
// Blocking calls may come from any thread and wait at most two seconds for logind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vel::platform::logind {

namespace detail {
class SleepReceiver;
}

// The bus logind is reached on: this address once set (tests point it at a private bus), else
// the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the standard socket). Empty restores the default.
void setSystemBusAddress(const std::string& address);

// Takes an inhibitor lock (Manager.Inhibit): a descriptor of ours that holds it until closed,
// or -1 when there is no bus, no logind or no lock.
int inhibit(const char* what, const char* who, const char* why, const char* mode);

// Manager properties; nullopt when they cannot be read.
std::optional<bool> idleHint();
std::optional<uint64_t> idleSinceHintMonotonicUs();

// Delivers logind's PrepareForSleep signal (true before sleep, false after resume) to the
// callback, on the thread that created the object; that thread must run a Qt event loop.
// Destroy it on the same thread.
class SleepSignal {
public:
    explicit SleepSignal(std::function<void(bool start)> callback);
    ~SleepSignal();
    SleepSignal(const SleepSignal&) = delete;
    SleepSignal& operator=(const SleepSignal&) = delete;

    // False when the bus could not be reached: no signal will come.
    bool connected() const;

private:
    std::unique_ptr<detail::SleepReceiver> mReceiver;
};

}  // namespace vel::platform::logind
