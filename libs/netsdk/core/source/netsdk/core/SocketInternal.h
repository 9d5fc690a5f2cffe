#pragma once
// The socket layer's records, shared between its source files (and read by
// its tests).
#include <netsdk/core/Socket.h>
#include <netsdk/core/SocketHostnameCache.h>
#include <netsdk/core/SocketIpv6Map.h>
#include <netsdk/core/SocketPacketQueue.h>
#include <netsdk/core/SocketRateLimit.h>
#include <netsdk/core/SocketSendCallback.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmCritGuard.h>

#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

constexpr std::uint8_t kSocketReadError = 0x80;  // read indicator: error or hang-up seen
constexpr std::uint16_t kSocketNotPolled = 1024;
constexpr std::int32_t kSocketVirtualPorts = 32;
constexpr std::int32_t kSocketPollMax = 1024;

struct SocketT {
    SocketT* next;
    SocketT* nextKilled;
    std::int32_t family;  // AF_INET6 or AF_UNIX
    std::int32_t type;
    std::int32_t protocol;
    std::int8_t state;  // 0 not (yet) connected, 1 connected, -1 closed or failed
    bool imported;
    bool isVirtual;
    std::uint8_t readIndicator;
    bool inCallback;
    bool killed;
    std::uint8_t invalidPolls;
    bool asyncRecv;      // 'arcv'
    bool sendCallbacks;  // 'scbk'
    std::int32_t verbosity;
    std::int32_t fd;
    std::int32_t lastError;
    sockaddr_storage local;
    sockaddr_storage remote;
    std::uint16_t virtualPort;
    std::uint16_t pollIndex;
    std::uint32_t recvIndex;  // place in the receive thread's last poll set
    SocketRateT sendRate;
    SocketRateT recvRate;
    std::int32_t callbackMask;
    std::uint32_t callbackTick;
    std::int32_t callbackPeriod;
    std::int32_t callbackCountdown;
    void* callbackData;
    SocketCallbackT callback;
    void* pushData;
    SocketPushHookT pushHook;
    TolmCritT recvCrit;  // "inet-recv": the queue and the last source
    std::int32_t recvBufferSize;
    std::int32_t sendBufferSize;
    sockaddr_in lastSource;
    SocketPacketQueueT* queue;
    SocketPacketT* fillSlot;
    std::int32_t groupId;
    void* groupData;
};

struct SocketModuleT {
    SocketT* sockets;
    SocketT* killed;
    SocketLookupT* lookups;
    TolmCritT dnsCrit;  // "SocketDns": the lookup list and lookup records
    sigset_t initialMask;
    sigset_t blocked;
    std::uint16_t virtualPorts[kSocketVirtualPorts];
    std::int32_t groupId;
    void* groupData;
    std::int32_t netStatus;
    std::int32_t query;
    std::int32_t maxPacket;
    unsigned char mac[6];
    bool macCached;
    bool singleThreaded;
    std::atomic<std::int32_t> verbosity;  // set by 'spam' while the idle and lookup threads read it
    std::atomic<std::int32_t> ipv6Preference;
    std::atomic<std::int32_t> recvState;  // 0 none or stopped, 1 running, 2 stop requested
    std::int32_t affinity;
    std::int32_t priority;
    TolmCritT mapCrit;  // serialises the address map; taken last, never held across other sections
    SocketAddrMapT addrMap;
    HostnameCacheT* cache;
    SocketSendCallbackTableT sendCallbacks;
    std::atomic<std::int32_t> lookupThreads;  // lookup threads started, for diagnostics
};

namespace socketdetail {

SocketModuleT* module();

// Address-map calls under the map's section.
std::uint32_t mapAdd(const sockaddr* address, std::int32_t length);
// Adds the address only when the map does not know it yet.
std::uint32_t mapNote(const sockaddr* address, std::int32_t length);
const sockaddr* mapTranslate(sockaddr* out, const sockaddr* in, std::int32_t* length);

// An SDK (or other) address as the IPv6 address for a system call; local
// addresses pass unchanged. Returns the address to use and its length.
const sockaddr* toSystem(const SocketT* socket, const sockaddr* address, std::int32_t length, sockaddr_storage& out,
                         socklen_t& outLength);
// A received IPv6 (or IPv4) source as an SDK address; unknown IPv6 hosts are
// registered with the map.
void toSdk(const sockaddr* source, socklen_t length, sockaddr_in& out);

std::uint16_t portOf(const sockaddr_storage& address);
void stampTick(sockaddr_in& address, std::uint32_t tick);

void callDataCallback(SocketT* socket);
std::int32_t connectionState(SocketT* socket);
std::int32_t macAddress(SocketModuleT* module, unsigned char* out);

void startRecvThread(SocketModuleT* module);
void stopRecvThread(SocketModuleT* module);

std::int32_t lookupCount();

}  // namespace socketdetail
