#pragma once

// TCP sockets from /proc/net/tcp and /proc/net/tcp6: who owns a listener or
// a connection on this machine, as the kernel reports it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::platform {

struct TcpSocketEntry {
    bool ipv6 = false;
    // Network byte order; an IPv4 address fills the first four bytes.
    std::array<uint8_t, 16> localAddress{};
    uint16_t localPort = 0;
    std::array<uint8_t, 16> remoteAddress{};
    uint16_t remotePort = 0;
    uint8_t state = 0;  // the kernel's TCP state: 0x0A listening, 0x01 established
    uint32_t uid = 0;   // the socket's owner
    uint64_t inode = 0;

    static constexpr uint8_t kListen = 0x0A;
    static constexpr uint8_t kEstablished = 0x01;

    // 127.0.0.0/8, ::1 or an IPv4-mapped 127.x address.
    bool localIsLoopback() const;
    // 0.0.0.0 or ::.
    bool localIsWildcard() const;
};

// The rows of one table's text (the header line is skipped); a row that does
// not read is left out.
std::vector<TcpSocketEntry> parseProcNetTcp(std::string_view text, bool ipv6);

// Both tables; a table that cannot be read (no IPv6) adds nothing. False when
// neither could be read.
bool readProcNetTcp(std::vector<TcpSocketEntry>& out);

// The sockets listening on port on a loopback or wildcard address: those a
// connection to 127.0.0.1 or ::1 can reach.
std::vector<TcpSocketEntry> loopbackListenersOnPort(const std::vector<TcpSocketEntry>& table, uint16_t port);

// The established socket of a loopback connection from localPort to remotePort,
// as its connecting end sees it: the first match, or nothing.
const TcpSocketEntry* loopbackConnection(const std::vector<TcpSocketEntry>& table, uint16_t localPort,
                                         uint16_t remotePort);

// The same connection asked of the kernel by its two ports (sock_diag): one answer, where a
// read of the tables can skip rows while other sockets come and go. False when the kernel
// could not be asked; otherwise found says whether the connection is there.
bool lookupLoopbackConnection(uint16_t localPort, uint16_t remotePort, TcpSocketEntry& entry, bool& found);

// The process that holds the socket inode open, found through /proc/<pid>/fd; 0 when none
// can be seen (also when the holder's fd folder is not readable by this process).
int32_t processHoldingSocket(uint64_t inode);
// Every process that holds it open, in /proc's order (the same visibility).
std::vector<int32_t> processesHoldingSocket(uint64_t inode);

}  // namespace vel::platform
