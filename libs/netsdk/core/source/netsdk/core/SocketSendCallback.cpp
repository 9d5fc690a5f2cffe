#include <netsdk/core/SocketSendCallback.h>

std::int32_t SocketSendCallbackAdd(SocketSendCallbackTableT* table, SocketSendCallbackT function, void* userData) {
    if (table == nullptr || function == nullptr) return -1;
    for (SocketSendCallbackEntryT& entry : table->entries) {
        if (entry.function == nullptr) {
            entry = {function, userData};
            return 0;
        }
    }
    return -1;
}

std::int32_t SocketSendCallbackDel(SocketSendCallbackTableT* table, SocketSendCallbackT function, void* userData) {
    if (table == nullptr || function == nullptr) return -1;
    for (SocketSendCallbackEntryT& entry : table->entries) {
        if (entry.function == function && entry.userData == userData) {
            entry = {nullptr, nullptr};
            return 0;
        }
    }
    return -1;
}

std::int32_t SocketSendCallbackCall(SocketSendCallbackTableT* table, SocketT* socket, std::int32_t socketType,
                                    const void* data, std::int32_t length, const sockaddr* destination) {
    if (table == nullptr) return 0;
    std::int32_t answer = 0;
    for (const SocketSendCallbackEntryT& entry : table->entries) {
        if (entry.function == nullptr) continue;
        const std::int32_t r = entry.function(socket, socketType, data, length, destination, entry.userData);
        if (answer == 0) answer = r;
    }
    return answer;
}
