#pragma once
// Small helpers of the socket-layer tests: SDK addresses, selector calls,
// waiting with a deadline.
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <vector>
#include <string>
#include <thread>

namespace netsdk::test {

// Puts this thread, and the threads and processes it starts, into a network
// namespace of its own with no route anywhere, so that what the resolver asks
// its name servers never leaves the machine. Needs root; without it the
// lookups use the machine's network.
class IsolatedNetwork {
public:
    IsolatedNetwork() : mSaved(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        mIsolated = mSaved >= 0 && unshare(CLONE_NEWNET) == 0;
    }
    bool isolated() const { return mIsolated; }
    ~IsolatedNetwork() {
        if (mIsolated) setns(mSaved, CLONE_NEWNET);
        if (mSaved >= 0) close(mSaved);
    }

private:
    int mSaved;
    bool mIsolated = false;
};

inline sockaddr_in sdkAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// A four-character code from a text of four characters.
inline std::int32_t fourCc(const char* code) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])));
}

inline const sockaddr* sa(const void* p) { return static_cast<const sockaddr*>(p); }
inline sockaddr* sa(void* p) { return static_cast<sockaddr*>(p); }

inline std::int32_t control(SocketT* s, const char (&selector)[5], std::int32_t value, void* p1 = nullptr,
                            void* p2 = nullptr) {
    return SocketControl(s, TolmFourCc(selector), value, p1, p2);
}

inline std::int32_t status(SocketT* s, const char (&selector)[5], std::int32_t value = 0, void* buffer = nullptr,
                           std::int32_t length = 0) {
    return SocketStatus(s, TolmFourCc(selector), value, buffer, length);
}

// The local port of a socket ('bind' status).
inline std::uint16_t localPort(SocketT* s) {
    sockaddr_in local{};
    if (status(s, "bind", 0, &local, sizeof local) != 0) return 0;
    return ntohs(local.sin_port);
}

// A datagram or stream socket bound to an SDK address.
inline SocketT* boundSocket(int type, std::uint32_t address = 0x7F000001, std::uint16_t port = 0) {
    SocketT* s = SocketCreate(AF_INET, type, 0);
    if (s == nullptr) return nullptr;
    const sockaddr_in local = sdkAddress(address, port);
    if (SocketBind(s, sa(&local), sizeof local) != 0) return nullptr;
    return s;
}

// Ids of this process's threads with the given system name.
inline std::vector<std::string> threadsNamed(const std::string& name) {
    std::vector<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ids.push_back(entry->d_name);
    }
    closedir(dir);
    return ids;
}

template <class Predicate>
bool waitFor(Predicate predicate, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Receives one datagram within the time-out; empty when none came.
inline std::string receive(SocketT* s, sockaddr_in* source = nullptr, int timeoutMs = 5000) {
    char buffer[2048];
    std::int32_t n = 0;
    waitFor(
            [&] {
                std::int32_t length = sizeof(sockaddr_in);
                n = SocketRecvfrom(s, buffer, sizeof buffer, 0, source ? sa(source) : nullptr, &length);
                return n != 0;
            },
            timeoutMs);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

inline std::string ipv6Text(const sockaddr_in6& a) {
    char buffer[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &a.sin6_addr, buffer, sizeof buffer);
}

}  // namespace netsdk::test
