#pragma once
// The TLS module's process-wide state. NetConn starts it after the socket
// module and stops it before the socket module goes.
#include <cstdint>

// Makes the global state (section "NetSSL Global State", the memory group
// current now) and starts the random generator. 0, or -1 when the state
// exists already or cannot be made.
std::int32_t NetSSLStartup();
// Frees the global state and stops the random generator; nothing without
// a state.
void NetSSLShutdown();
// 1 while the global state exists.
std::int32_t NetSSLStarted();
