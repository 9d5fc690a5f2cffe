#pragma once
// The UPnP port-mapping client. Until it is built no client can be made:
// NetUpnpCreate answers null and the other calls accept a null client.
#include <cstdint>

struct NetUpnpRefT;

constexpr std::int32_t kNetUpnpMapped = 8;  // 'stat' flag: a port mapping is in place

NetUpnpRefT* NetUpnpCreate();
void NetUpnpDestroy(NetUpnpRefT* client);
// 'stat' state flags, 'extp' external port; 0 for a null client.
std::int32_t NetUpnpStatus(NetUpnpRefT* client, std::int32_t selector, void* buffer, std::int32_t length);
// 'port', 'macr', 'abrt'; 0 for a null client.
std::int32_t NetUpnpControl(NetUpnpRefT* client, std::int32_t selector, std::int32_t value, std::int32_t value2,
                            void* pointer);
