#pragma once
// NetConn, the SDK's front door: start-up and shut-down of the socket
// module, the TLS module, the UPnP client and the CA-certificate client from
// one argument text; a small connection state machine; an idle table of its
// own; per-user identifier slots; and the control and status selectors,
// forwarding those it does not handle to the socket layer.
//
// Argument text: "-servicename=<name>" (up to a blank), "-affinity=<hex>",
// "-singlethreaded", "-noupnp".
//
// Codes: -3 not started, -12 selector handled by nobody, -15 wrong size for
// 'acid'/'peid', -16 user index outside 0-3, -17 missing buffer, pointer or
// length. Start-up: -10 allocation, -8 idle table, -4 socket module, -6 TLS
// module, -5 CA-certificate client.
#include <cstdint>

// Connection states.
constexpr std::int32_t kNetConnIdle = 0;
constexpr std::int32_t kNetConnConnecting = 1;
constexpr std::int32_t kNetConnOnline = 2;
constexpr std::int32_t kNetConnDisconnecting = 3;

constexpr std::int32_t kNetConnVersion = 1800000000;
constexpr std::int32_t kNetConnIdleMax = 64;
constexpr std::int32_t kNetConnDefaultPeerPort = 3659;

// Shut-down flag: retry every 20 ms, running NetConnIdle, until done.
constexpr std::int32_t kNetConnShutdownWait = 1;

// A cleanup callback ('recu'): 0 when done, non-zero to be called again on
// the next pass.
using NetConnCleanupFuncT = std::int32_t (*)(void* userData);
using NetConnIdleFuncT = void (*)(void* userData, std::uint32_t tick);

// 0 (also when already started: one more reference), or a start-up code.
// A null text counts as empty.
std::int32_t NetConnStartup(const char* arguments);
// Drops one reference; the last one dismantles everything. 0; -2 while
// cleanup callbacks still run (call again later); -3 when not started,
// answered as 0 without kNetConnShutdownWait.
std::int32_t NetConnShutdown(std::uint32_t flags);

std::int32_t NetConnConnect(const void* ignored, const char* text);
std::int32_t NetConnDisconnect();

std::int32_t NetConnControl(std::int32_t selector, std::int32_t value, std::int32_t value2, void* pointer,
                            void* pointer2);
std::int32_t NetConnStatus(std::int32_t selector, std::int32_t value, void* buffer, std::int32_t length);

// Runs NetConn's idle table once while it is open.
void NetConnIdle();
// 0; -1 when the pair is present already; -2 when the table is full.
std::int32_t NetConnIdleAdd(NetConnIdleFuncT function, void* userData);
// 0; -1 when the pair is absent.
std::int32_t NetConnIdleDel(NetConnIdleFuncT function, void* userData);
void NetConnIdleShutdown();

// Copies what follows key in the text up to a blank or the end (at most
// size - 1 characters) and returns the count; without the key copies the
// default and returns its length.
std::int32_t NetConnArgValue(char* out, std::int32_t size, const char* key, const char* text, const char* defaultText);
// "$" and 12 lower-case hex digits of the link-level address; empty when it
// cannot be read. Kept after the first success.
const char* NetConnMacText();
const char* NetConnEnvironmentName();
// Class of an interface type number (IANA ifType).
std::int32_t NetConnInterfaceClass(std::int32_t type);
void NetConnSetStatus(std::int32_t state, std::int32_t status);
