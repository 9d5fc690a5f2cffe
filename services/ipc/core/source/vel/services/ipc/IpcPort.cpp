#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/ipc/IpcPort.h>

namespace vel::services::ipc {

namespace {

template <class Number>
uint16_t checkedPort(Number portNumber) {
    VEL_ASSERT(Fatal, isPortInRange(portNumber), "Port[{}] is out of range", portNumber);
    return static_cast<uint16_t>(portNumber);
}

// The setting store as the port reads it.
struct ConfigView {
    const config::ConfigSystem* store = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    bool exists(const std::string& key) const { return store != nullptr && store->hasKey(key); }
};

}  // namespace

IpcPort::IpcPort(int port) : mValue(checkedPort(port)) {}
IpcPort::IpcPort(unsigned int port) : mValue(checkedPort(port)) {}
IpcPort::IpcPort(long port) : mValue(checkedPort(port)) {}
IpcPort::IpcPort(unsigned long port) : mValue(checkedPort(port)) {}

IpcPort IpcPort::fromConfig(const std::string& configFlag) {
    const ConfigView cfg;
    VEL_ASSERT(Fatal, cfg.exists(configFlag), "IPC port config setting does not exist, flag[{}]", configFlag);
    if (!cfg.exists(configFlag)) return IpcPort();
    return IpcPort(cfg.store->get<int>(configFlag, 0));
}

std::string toString(IpcPort port) { return std::to_string(port.value()); }

std::function<IpcPort()> fixedIpcPort(IpcPort port) {
    return [port] { return port; };
}

}  // namespace vel::services::ipc
