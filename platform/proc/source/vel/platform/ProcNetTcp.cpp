#include <vel/platform/Proc.h>
#include <vel/platform/ProcNetTcp.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vel::platform {
namespace {

bool hexDigit(char c, uint8_t& value) {
    if (c >= '0' && c <= '9') {
        value = static_cast<uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        value = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        value = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

// The kernel prints each 32-bit word of the address in host order ("%08X"),
// so the bytes of every word come reversed on a little-endian machine.
bool parseAddress(std::string_view text, bool ipv6, std::array<uint8_t, 16>& address, uint16_t& port) {
    const size_t words = ipv6 ? 4 : 1;
    if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
    address.fill(0);
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        for (size_t i = 0; i < 8; ++i) {
            uint8_t nibble = 0;
            if (!hexDigit(text[w * 8 + i], nibble)) return false;
            word = (word << 4) | nibble;
        }
        for (size_t b = 0; b < 4; ++b) address[w * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    uint32_t value = 0;
    for (size_t i = words * 8 + 1; i < text.size(); ++i) {
        uint8_t nibble = 0;
        if (!hexDigit(text[i], nibble)) return false;
        value = (value << 4) | nibble;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

template <class T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool TcpSocketEntry::localIsLoopback() const {
    if (!ipv6) return localAddress[0] == 127;
    static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (localAddress == kLoopback6) return true;
    const bool mapped =
            std::all_of(localAddress.begin(), localAddress.begin() + 10, [](uint8_t b) { return b == 0; }) &&
            localAddress[10] == 0xff && localAddress[11] == 0xff;
    return mapped && localAddress[12] == 127;
}

bool TcpSocketEntry::localIsWildcard() const {
    const size_t length = ipv6 ? 16 : 4;
    return std::all_of(localAddress.begin(), localAddress.begin() + static_cast<std::ptrdiff_t>(length),
                       [](uint8_t b) { return b == 0; });
}

std::vector<TcpSocketEntry> parseProcNetTcp(std::string_view text, bool ipv6) {
    std::vector<TcpSocketEntry> entries;
    bool header = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        const std::vector<std::string_view> fields = splitFields(line);
        if (fields.size() < 10) continue;
        TcpSocketEntry entry;
        entry.ipv6 = ipv6;
        uint32_t state = 0;
        if (!parseAddress(fields[1], ipv6, entry.localAddress, entry.localPort) ||
            !parseAddress(fields[2], ipv6, entry.remoteAddress, entry.remotePort) ||
            !parseNumber(fields[3], state, 16) || state > 0xff || !parseNumber(fields[7], entry.uid) ||
            !parseNumber(fields[9], entry.inode)) {
            continue;
        }
        entry.state = static_cast<uint8_t>(state);
        entries.push_back(entry);
    }
    return entries;
}

bool readProcNetTcp(std::vector<TcpSocketEntry>& out) {
    out.clear();
    bool any = false;
    for (const bool ipv6 : {false, true}) {
        std::string text;
        if (!readProcFile(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", text)) continue;
        any = true;
        std::vector<TcpSocketEntry> entries = parseProcNetTcp(text, ipv6);
        out.insert(out.end(), entries.begin(), entries.end());
    }
    return any;
}

std::vector<TcpSocketEntry> loopbackListenersOnPort(const std::vector<TcpSocketEntry>& table, uint16_t port) {
    std::vector<TcpSocketEntry> listeners;
    for (const TcpSocketEntry& entry : table) {
        if (entry.state == TcpSocketEntry::kListen && entry.localPort == port &&
            (entry.localIsLoopback() || entry.localIsWildcard())) {
            listeners.push_back(entry);
        }
    }
    return listeners;
}

const TcpSocketEntry* loopbackConnection(const std::vector<TcpSocketEntry>& table, uint16_t localPort,
                                         uint16_t remotePort) {
    for (const TcpSocketEntry& entry : table) {
        if (entry.state == TcpSocketEntry::kEstablished && entry.localPort == localPort &&
            entry.remotePort == remotePort && entry.localIsLoopback()) {
            return &entry;
        }
    }
    return nullptr;
}

namespace {

// One family's established sockets whose ports match, filtered in the kernel so the answer
// is a handful of rows. False when the dump failed.
bool dumpConnections(int family, uint16_t localPort, uint16_t remotePort, std::vector<TcpSocketEntry>& out) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    // Source port equal, then destination port equal: the end of the code accepts, four bytes
    // past it rejects.
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 request;
        nlattr attribute;
        inet_diag_bc_op code[4];
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << TCP_ESTABLISHED;
    message.attribute.nla_len = sizeof message.attribute + sizeof message.code;
    message.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    message.code[0] = {INET_DIAG_BC_S_EQ, 8, 20};
    message.code[1] = {0, 0, localPort};
    message.code[2] = {INET_DIAG_BC_D_EQ, 8, 12};
    message.code[3] = {0, 0, remotePort};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        ::close(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[16384];
    bool done = false, ok = true;
    while (!done && ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(n);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, left);
             reply = NLMSG_NEXT(reply, left)) {
            if (reply->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (reply->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                break;
            }
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            TcpSocketEntry entry;
            entry.ipv6 = row->idiag_family == AF_INET6;
            const size_t length = entry.ipv6 ? 16 : 4;
            std::memcpy(entry.localAddress.data(), row->id.idiag_src, length);
            std::memcpy(entry.remoteAddress.data(), row->id.idiag_dst, length);
            entry.localPort = ntohs(row->id.idiag_sport);
            entry.remotePort = ntohs(row->id.idiag_dport);
            entry.state = row->idiag_state;
            entry.uid = row->idiag_uid;
            entry.inode = row->idiag_inode;
            out.push_back(entry);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool lookupLoopbackConnection(uint16_t localPort, uint16_t remotePort, TcpSocketEntry& entry, bool& found) {
    found = false;
    std::vector<TcpSocketEntry> rows;
    bool any = false;
    for (const int family : {AF_INET, AF_INET6}) any = dumpConnections(family, localPort, remotePort, rows) || any;
    if (!any) return false;
    if (const TcpSocketEntry* match = loopbackConnection(rows, localPort, remotePort)) {
        entry = *match;
        found = true;
    }
    return true;
}

namespace {

// The processes holding the socket inode open, in /proc's order; with firstOnly, the first.
std::vector<int32_t> socketHolders(uint64_t inode, bool firstOnly) {
    std::vector<int32_t> holders;
    if (inode == 0) return holders;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    while (!(firstOnly && !holders.empty())) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fdFolder + "/" + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
            if (n > 0 && static_cast<size_t>(n) == wanted.size() && wanted.compare(0, wanted.size(), target, n) == 0) {
                holders.push_back(static_cast<int32_t>(pid));
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holders;
}

}  // namespace

int32_t processHoldingSocket(uint64_t inode) {
    const std::vector<int32_t> holders = socketHolders(inode, true);
    return holders.empty() ? 0 : holders.front();
}

std::vector<int32_t> processesHoldingSocket(uint64_t inode) { return socketHolders(inode, false); }

}  // namespace vel::platform
