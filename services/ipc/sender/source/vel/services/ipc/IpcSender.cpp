/*
 * A process-wide registry under one mutex ties message addresses to their senders and server ids
 * to the writers that reach their connections. SenderMark enters and removes the first, addServer
 * and removeServer the second. A reply goes from senderOf, which copies the sender out, to
 * sendToConnection, which finds that sender's server and calls its writer with the mutex released.
 */
#include <vel/services/ipc/IpcSender.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vel::services::ipc {
namespace {

struct Registry {
    std::mutex mutex;
    uint64_t nextServer = 1;  // guarded by mutex, as the maps
    // Shared, so a call already under way keeps its writer alive after removeServer has erased the
    // entry.
    std::unordered_map<uint64_t, std::shared_ptr<const senders::ConnectionWriter>> servers;
    // Keyed by address, not content, and without keeping the message alive.
    std::unordered_map<const foundation::messaging::Message*, IpcSender> marks;
};

// Never destroyed: servers and messages may go during static destruction.
Registry& registry() {
    static auto* instance = new Registry();
    return *instance;
}

std::atomic<uint64_t> gNextConnection{1};

}  // namespace

std::optional<IpcSender> senderOf(const foundation::messaging::MessagePtr& message) {
    if (!message) return std::nullopt;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.marks.find(message.get());
    if (it == r.marks.end()) return std::nullopt;
    return it->second;
}

bool sendToConnection(const IpcSender& sender, const foundation::messaging::MessagePtr& message) {
    // Ids start at 1, so 0 means a sender that names no server.
    if (!message || sender.server == 0) return false;
    std::shared_ptr<const senders::ConnectionWriter> writer;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.servers.find(sender.server);
        if (it == r.servers.end()) return false;
        writer = it->second;
    }
    // Outside the lock: the writer takes the server's locks, and a handler of the server may
    // look a sender up meanwhile.
    try {
        return (*writer)(sender.connection, message);
    } catch (...) {
        return false;
    }
}

namespace senders {

uint64_t addServer(ConnectionWriter writer) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const uint64_t id = r.nextServer++;
    r.servers.emplace(id, std::make_shared<const ConnectionWriter>(std::move(writer)));
    return id;
}

void removeServer(uint64_t server) {
    std::shared_ptr<const ConnectionWriter> gone;  // released outside the lock
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.servers.find(server);
    if (it == r.servers.end()) return;
    // gone is declared before lock and so destroyed after it: the writer's destructor never runs
    // with the mutex held.
    gone = std::move(it->second);
    r.servers.erase(it);
}

// Relaxed order is enough, as only the number's uniqueness matters.
uint64_t nextConnectionNumber() { return gNextConnection.fetch_add(1, std::memory_order_relaxed); }

SenderMark::SenderMark(const foundation::messaging::Message* message, IpcSender sender) : mMessage(message) {
    if (mMessage == nullptr) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A second mark on the same message replaces the sender of the first.
    r.marks.insert_or_assign(mMessage, std::move(sender));
}

SenderMark::~SenderMark() {
    if (mMessage == nullptr) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.marks.erase(mMessage);
}

std::size_t markCount() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.marks.size();
}

}  // namespace senders

}  // namespace vel::services::ipc
