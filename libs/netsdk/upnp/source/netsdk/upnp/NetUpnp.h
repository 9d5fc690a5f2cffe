#pragma once
// NetUpnp: the SDK's client for an Internet gateway device. It finds the
// router by SSDP (an M-SEARCH every 15 s to 239.255.255.250:1900), reads its
// device description, and calls the WAN connection service over SOAP to
// learn the external address and to add, check or delete one UDP port
// mapping. One reference-counted module per process, driven by
// NetUpnpUpdate from NetConn's idle table.
//
// Answers are trusted only from the router that answered the search: its
// Location, URLBase and absolute control and SCPD URLs must name the address
// the answer came from. An existing mapping is deleted before adding ours
// only when it points at our own address.
#include <cstdint>

struct NetUpnpRefT;

// 'stat' bits.
constexpr std::int32_t kNetUpnpHeard = 1;        // a datagram arrived during discovery
constexpr std::int32_t kNetUpnpServices = 2;     // the description listed a connection service
constexpr std::int32_t kNetUpnpExternal = 4;     // the external address is known
constexpr std::int32_t kNetUpnpMapped = 8;       // the port mapping was added
constexpr std::int32_t kNetUpnpDeleted = 16;     // the port mapping was deleted
constexpr std::int32_t kNetUpnpEntryFound = 32;  // GetSpecificPortMappingEntry answered

// 'ctrl' command indexes.
enum : std::int32_t {
    kNetUpnpIdle = 0,
    kNetUpnpDiscover = 1,
    kNetUpnpDescription = 2,
    kNetUpnpScpd = 3,
    kNetUpnpQueryVariable = 4,
    kNetUpnpExternalAddress = 5,
    kNetUpnpGetMapping = 6,
    kNetUpnpDeleteMapping = 7,
    kNetUpnpAddMapping = 8,
};

constexpr std::int32_t kNetUpnpDefaultPort = 3658;
constexpr std::int32_t kNetUpnpDefaultLease = 14400;
constexpr std::uint32_t kNetUpnpSearchPeriodMs = 15000;
constexpr const char kNetUpnpMappingName[] = "Quarn Tunnel";

// The module (the existing one with its count raised), or null when memory,
// the discovery socket or the HTTP client cannot be had. Needs the socket
// module and NetSSL to be running.
NetUpnpRefT* NetUpnpCreate();
// Lowers the count; the last reference releases everything.
void NetUpnpDestroy(NetUpnpRefT* module);
// 0, or -1 when refused (a command runs, or its condition is not met).
// Parameters: 'abrt', 'extp', 'host', 'intp', 'ldur', 'port', 'spam'.
// Commands (idle only): 'disc', 'macr' (value 'addp', 'dscg', 'dscp', 'test'
// or 'upnp'), 'desc', 'sdsc', 'gvar' (pointer: variable name), 'gadr',
// 'gprt', 'ggpt' (value: index), 'dprt', 'aprt'. 0 for a null module.
std::int32_t NetUpnpControl(NetUpnpRefT* module, std::int32_t selector, std::int32_t value, std::int32_t value2,
                            void* pointer);
// 'body', 'ctrl', 'disc', 'dnam', 'done', 'durn', 'extn', 'extp', 'idle',
// 'intp', 'lerr', 'macr', 'rbdy', 'stat'; others go to NetHttp's status. 0
// for a null module.
std::int32_t NetUpnpStatus(NetUpnpRefT* module, std::int32_t selector, void* buffer, std::int32_t size);
void NetUpnpUpdate(NetUpnpRefT* module);

// Test seams: the millisecond tick the module reads (null: TolmGetTickMs),
// and where the M-SEARCH goes (host-order address and port).
using NetUpnpClockT = std::uint32_t (*)();
void NetUpnpSetClock(NetUpnpClockT clock);
void NetUpnpSetSearchTarget(NetUpnpRefT* module, std::uint32_t address, std::uint16_t port);
