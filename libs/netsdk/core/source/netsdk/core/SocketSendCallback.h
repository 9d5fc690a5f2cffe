#pragma once
// The socket module's table of up to 8 send callbacks, each of which may
// take over any send.
#include <cstdint>

struct SocketT;
struct sockaddr;

// Returns 0 to let the send go ahead, a positive count when it took the data
// itself, or a negative value for failure.
using SocketSendCallbackT = std::int32_t (*)(SocketT* socket, std::int32_t socketType, const void* data,
                                             std::int32_t length, const sockaddr* destination, void* userData);

constexpr std::int32_t kSocketSendCallbackMax = 8;

struct SocketSendCallbackEntryT {
    SocketSendCallbackT function;  // null: free entry
    void* userData;
};

struct SocketSendCallbackTableT {
    SocketSendCallbackEntryT entries[kSocketSendCallbackMax];
};

// Takes the first free entry; -1 when all 8 are used or the function is null.
std::int32_t SocketSendCallbackAdd(SocketSendCallbackTableT* table, SocketSendCallbackT function, void* userData);
// Frees the entry holding both; -1 when absent.
std::int32_t SocketSendCallbackDel(SocketSendCallbackTableT* table, SocketSendCallbackT function, void* userData);
// Calls every registered callback in entry order and returns the first
// non-zero answer, else 0.
std::int32_t SocketSendCallbackCall(SocketSendCallbackTableT* table, SocketT* socket, std::int32_t socketType,
                                    const void* data, std::int32_t length, const sockaddr* destination);
