#include <netsdk/upnp/NetUpnp.h>

NetUpnpRefT* NetUpnpCreate() { return nullptr; }

void NetUpnpDestroy(NetUpnpRefT*) {}

std::int32_t NetUpnpStatus(NetUpnpRefT* client, std::int32_t, void*, std::int32_t) {
    return client == nullptr ? 0 : -1;
}

std::int32_t NetUpnpControl(NetUpnpRefT* client, std::int32_t, std::int32_t, std::int32_t, void*) {
    return client == nullptr ? 0 : -1;
}
