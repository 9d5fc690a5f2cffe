#pragma once
// The networking SDK's socket layer: one module per process with its socket
// list, the "SocketRecv" thread that reads ahead into per-socket packet
// queues, an idle function that drives socket callbacks and frees closed
// sockets, and the four-character control and status selectors.
//
// Callers speak of hosts in SDK addresses: the platform's 16-byte IPv4
// socket address (sockaddr_in). An address 0.x.y.z other than 0.0.0.0 is a
// virtual address that stands for an IPv6 host (see SocketIpv6Map.h). Every
// internet socket is an IPv6 socket with IPv6-only off; addresses are
// translated at the system-call boundary. A received packet's source carries
// its receive tick, big-endian, in the first four bytes of sin_zero.
//
// Results are byte counts, 0, or negative codes:
//   -1 closed by the peer      -2 not connected      -5 host unreachable
//   -6 connection refused      -7 other failure      -10 unknown selector
//   -11 no descriptor / killed -13 connection reset  -14 broken pipe / bad descriptor
// A result of 0 from a send or receive means "would block; try again".
#include <netsdk/core/SocketSendCallback.h>

#include <cstdint>

struct SocketT;
struct sockaddr;

constexpr std::int32_t kSocketErrClosed = -1;
constexpr std::int32_t kSocketErrNotConnected = -2;
constexpr std::int32_t kSocketErrUnreachable = -5;
constexpr std::int32_t kSocketErrRefused = -6;
constexpr std::int32_t kSocketErrOther = -7;
constexpr std::int32_t kSocketErrSelector = -10;
constexpr std::int32_t kSocketErrNoSocket = -11;
constexpr std::int32_t kSocketErrReset = -13;
constexpr std::int32_t kSocketErrPipe = -14;

// Socket types (the platform's values): 1 stream, 2 datagram, 3 raw.
// Callback event mask bit: call when data arrives.
constexpr std::int32_t kSocketCallbackOnData = 2;

// A socket's callback, called from the idle pass and when data arrives;
// returns the next countdown in ms (0 or less: the idle period).
using SocketCallbackT = std::int32_t (*)(SocketT* socket, std::int32_t unused, void* userData);
// Offered every pushed packet first; non-zero when it consumed the data.
using SocketPushHookT = std::int32_t (*)(SocketT* socket, const void* data, std::int32_t length, const sockaddr* source,
                                         void* userData);

// ---- Module.
// 0; -1 when a module already runs; -2 when the state cannot be allocated;
// -3 when anything else fails. A negative priority runs the SDK
// single-threaded (no receive or idle thread). Name-lookup threads take
// NetConn's mask ('affn') instead.
std::int32_t SocketModuleCreate(std::int32_t priority, std::int32_t unused, std::int32_t affinity);
// -1 when no module runs, else 0.
std::int32_t SocketModuleDestroy();

// The interface whose link-level address 'ethr' and 'macx' report; null or
// empty (the default) picks the first up, non-loopback interface that has
// one.
void SocketLinkInterface(const char* name);

// ---- Sockets.
SocketT* SocketCreate(std::int32_t family, std::int32_t type, std::int32_t protocol);
SocketT* SocketOpen(std::int32_t descriptor, std::int32_t family, std::int32_t type, std::int32_t protocol,
                    std::int32_t state);
// A non-blocking descriptor (IPv6 with IPv6-only off for internet
// families), or the negative socket() result.
std::int32_t SocketOsOpen(std::int32_t family, std::int32_t type, std::int32_t protocol);
// A record around a descriptor the socket layer does not own.
SocketT* SocketImport(std::int32_t descriptor);
std::int32_t SocketRelease(SocketT* socket);
std::int32_t SocketClose(SocketT* socket);
std::int32_t SocketKill(SocketT* socket);
// how: 1 no more receiving, 2 no more sending, 3 both.
std::int32_t SocketShutdown(SocketT* socket, std::int32_t how);
std::int32_t SocketBind(SocketT* socket, const sockaddr* address, std::int32_t length);
std::int32_t SocketConnect(SocketT* socket, const sockaddr* address, std::int32_t length);
std::int32_t SocketListen(SocketT* socket, std::int32_t backlog);
// The peer is written as a 16-byte SDK address when address is given.
SocketT* SocketAccept(SocketT* socket, sockaddr* address, std::int32_t* length);
std::int32_t SocketSendto(SocketT* socket, const void* data, std::int32_t length, std::int32_t flags,
                          const sockaddr* destination, std::int32_t destinationLength);
std::int32_t SocketRecvfrom(SocketT* socket, void* buffer, std::int32_t length, std::int32_t flags, sockaddr* source,
                            std::int32_t* sourceLength);
std::int32_t SocketRecvRaw(SocketT* socket, void* buffer, std::int32_t length, sockaddr* source,
                           std::int32_t* sourceLength);
void SocketCallback(SocketT* socket, std::int32_t eventMask, std::int32_t periodMs, void* userData,
                    SocketCallbackT function);
void SocketPushHook(SocketT* socket, void* userData, SocketPushHookT function);
// Polls the listed sockets (null-terminated, at most 1024), or every socket
// without a reported error; raises read indicators and calls data
// callbacks. Returns poll()'s result.
std::int32_t SocketPoll(std::uint32_t timeoutNs, SocketT** list);
std::int32_t SocketTranslateError(std::int32_t result, std::int32_t error);
// The idle pass: socket callbacks, freeing closed sockets, cache expiry and
// finished lookups. Returns the wait hint in ms.
std::int32_t SocketIdle(void* unused);

// ---- Selectors. A null socket addresses the module.
std::int32_t SocketControl(SocketT* socket, std::int32_t selector, std::int32_t value, void* pointer1, void* pointer2);
std::int32_t SocketStatus(SocketT* socket, std::int32_t selector, std::int32_t value, void* buffer,
                          std::int32_t length);

// Entry points with nothing behind them: -1; the module's query value.
std::int32_t SocketQueryNone();
std::int32_t SocketQueryTake();
