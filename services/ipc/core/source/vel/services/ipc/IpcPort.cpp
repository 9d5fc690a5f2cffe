/*
 * Range-checks ports on construction: 65535 is kept, while -1 or 65536 is reported and leaves
 * mValue at 0, meaning no port.
 */
#include <vel/foundation/assert/Assert.h>
#include <vel/services/ipc/IpcPort.h>

namespace vel::services::ipc {

IpcPort::IpcPort(int64_t port) {
    if (!VEL_VERIFY(Error, port >= 0 && port <= 65535, "Port[{}] is out of range", port)) return;
    mValue = static_cast<uint16_t>(port);
}

std::string toString(IpcPort port) { return std::to_string(port.value()); }

std::function<IpcPort()> fixedIpcPort(IpcPort port) {
    return [port] { return port; };
}

}  // namespace vel::services::ipc
