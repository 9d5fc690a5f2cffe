#include <ambrel/mac/MachPort.h>

#include <quarn/thread/NoDestructor.h>
#include <vel/platform/Folders.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Ambrel::Mac {

namespace {

// Header bits: copy-send of the remote right, and the complex bit for records with a descriptor.
constexpr uint32_t kBitsCopySend = 19;
constexpr uint32_t kBitsComplex = 0x80000000u;
constexpr uint8_t kDispositionCopySend = 19;
constexpr uint8_t kDispositionMoveSend = 17;
// The receive buffer holds the largest record; anything longer is cut and dropped.
constexpr size_t kReceiveBufferSize = 2244;
// Receiving ends one receive right keeps; a peer past it is closed at once.
constexpr size_t kMaxEnds = 1024;
// Asked for on every end we make; the kernel caps it at net.core.wmem_max.
constexpr int kSendBufferBytes = 512 * 4096;
constexpr size_t kMaxSocketPath = kMaxServicePathLength;
static_assert(kMaxSocketPath == sizeof(sockaddr_un::sun_path) - 1);

enum class Kind { Receive, Send, Set };
enum Role : uint32_t { kEnd = 0, kListener = 1, kWatch = 2 };

struct Right {
    Kind kind = Kind::Send;
    int fd = -1;         // Send: the socket; Receive and Set: the epoll
    int selfSend = -1;   // Receive: the send end of the right it inserted itself
    std::set<int> ends;  // Receive: receiving ends
    int listener = -1;   // Receive: a service socket
    std::string listenerPath;
    dev_t listenerDev = 0;
    ino_t listenerIno = 0;
    int watchFd = -1;  // Receive: duplicate of the watched send right
    unsigned watched = 0;
    unsigned set = 0;  // Receive: the set it is in
    int sendRefs = 0;  // Send: references
    int queueLimit = -1;
    // A forked child's right of the parent's: its descriptors are closed, the numbers left in
    // ends are no longer its own.
    bool abandoned = false;
};

// Every right of the process by name. Guarded by gMutex; waits happen without it.
std::mutex gMutex;
std::unordered_map<unsigned, std::shared_ptr<Right>>& rights() {
    static Quarn::Thread::NoDestructor<std::unordered_map<unsigned, std::shared_ptr<Right>>> table;
    return *table;
}
unsigned gNextName = 1;

unsigned insertLocked(std::shared_ptr<Right> right) {
    auto& table = rights();
    while (gNextName == 0 || table.count(gNextName) != 0) ++gNextName;
    const unsigned name = gNextName++;
    table.emplace(name, std::move(right));
    return name;
}

std::shared_ptr<Right> findLocked(unsigned name) {
    auto& table = rights();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

uint64_t epollData(int fd, Role role) { return (uint64_t(role) << 32) | uint32_t(fd); }

bool addToEpoll(int epoll, int fd, uint32_t events, uint64_t data) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = data;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// A new socketpair end joins the receive right; the other end is returned (-1 on failure).
int makeEndLocked(Right& right, int* receivingEnd = nullptr) {
    if (right.ends.size() >= kMaxEnds) return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const int on = 1;
    ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));
    if (!addToEpoll(right.fd, pair[0], EPOLLIN | EPOLLRDHUP, epollData(pair[0], kEnd))) {
        ::close(pair[0]);
        ::close(pair[1]);
        return -1;
    }
    right.ends.insert(pair[0]);
    if (receivingEnd != nullptr) *receivingEnd = pair[0];
    return pair[1];
}

void removeEndLocked(Right& right, int fd) {
    ::epoll_ctl(right.fd, EPOLL_CTL_DEL, fd, nullptr);
    right.ends.erase(fd);
    ::close(fd);
}

void dropWatchLocked(Right& right) {
    if (right.watchFd >= 0) ::epoll_ctl(right.fd, EPOLL_CTL_DEL, right.watchFd, nullptr);
    closeFd(right.watchFd);
    right.watched = 0;
}

void dropListenerLocked(Right& right) {
    if (right.listener < 0) return;
    ::epoll_ctl(right.fd, EPOLL_CTL_DEL, right.listener, nullptr);
    closeFd(right.listener);
    // The name is given up only while the socket file is still the one we bound.
    struct stat info {};
    if (::lstat(right.listenerPath.c_str(), &info) == 0 && info.st_dev == right.listenerDev &&
        info.st_ino == right.listenerIno)
        ::unlink(right.listenerPath.c_str());
    right.listenerPath.clear();
}

void removeFromSetLocked(Right& member) {
    if (member.set == 0) return;
    if (auto set = findLocked(member.set)) ::epoll_ctl(set->fd, EPOLL_CTL_DEL, member.fd, nullptr);
    member.set = 0;
}

void destroyLocked(unsigned name, Right& right) {
    if (right.abandoned) {
        rights().erase(name);
        return;
    }
    switch (right.kind) {
    case Kind::Send: closeFd(right.fd); break;
    case Kind::Receive:
        removeFromSetLocked(right);
        dropWatchLocked(right);
        dropListenerLocked(right);
        for (int end : right.ends) ::close(end);
        right.ends.clear();
        closeFd(right.selfSend);
        closeFd(right.fd);
        break;
    case Kind::Set:
        for (auto& [other, member] : rights())
            if (member->kind == Kind::Receive && member->set == name) member->set = 0;
        closeFd(right.fd);
        break;
    }
    rights().erase(name);
}

std::shared_ptr<Right> newReceiveLocked(int queueLimit) {
    auto right = std::make_shared<Right>();
    right->kind = Kind::Receive;
    right->queueLimit = queueLimit;
    right->fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (right->fd < 0) return nullptr;
    right->selfSend = makeEndLocked(*right);
    if (right->selfSend < 0) {
        for (int end : right->ends) ::close(end);
        closeFd(right->fd);
        return nullptr;
    }
    return right;
}

unsigned newSendLocked(int fd) {
    auto right = std::make_shared<Right>();
    right->kind = Kind::Send;
    right->fd = fd;
    right->sendRefs = 1;
    return insertLocked(std::move(right));
}

// The descriptor a send to this name goes into; -1 when it has none.
int sendFdLocked(unsigned name) {
    auto right = findLocked(name);
    if (!right) return -1;
    if (right->kind == Kind::Send) return right->fd;
    if (right->kind == Kind::Receive) return right->selfSend;
    return -1;
}

void putU32(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

uint32_t getU32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

void putHeader(uint8_t* record, uint32_t bits, uint32_t size, uint32_t id) {
    std::memset(record, 0, 24);
    putU32(record, bits);
    putU32(record + 4, size);
    putU32(record + 20, id);
}

int64_t nowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds left of a time-out that began at start; -1 waits without limit.
int remaining(int timeoutMs, int64_t start) {
    if (timeoutMs < 0) return -1;
    const int64_t left = int64_t(timeoutMs) - (nowMs() - start);
    return left > 0 ? int(left) : 0;
}

// One whole record, with at most one descriptor; waits for room up to the time-out.
int sendRecord(int fd, const uint8_t* record, size_t size, int passFd, int timeoutMs) {
    if (fd < 0) return kMPFailure;
    iovec io{const_cast<uint8_t*>(record), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (passFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
    }
    const int64_t start = nowMs();
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == ssize_t(size)) return kMPSuccess;
        if (sent >= 0) return kMPFailure;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return MPHandleCommResult(errno);
        const int wait = remaining(timeoutMs, start);
        if (wait == 0) return kMPFailure;
        pollfd room{fd, POLLOUT, 0};
        const int ready = ::poll(&room, 1, wait);
        if (ready < 0 && errno != EINTR) return kMPFailure;
        if (ready > 0 && (room.revents & (POLLHUP | POLLERR)) != 0 && (room.revents & POLLOUT) == 0) return kMPPeerGone;
    }
}

bool isSeqpacketSocket(int fd) {
    int domain = 0, type = 0;
    socklen_t length = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
    length = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

constexpr int kNothing = -1;  // a wait that ended without a message

struct Delivery {
    void* buffer;
    unsigned long size;
    unsigned long* length;
    MachPort* sendRight;
    void** outOfLine;
    unsigned long* outOfLineSize;
    audit_token_t* token;
    unsigned* deadName;
};

void closeAll(const int* fds, int count) {
    for (int i = 0; i < count; ++i) ::close(fds[i]);
}

// Reads one record from a receiving end. kNothing when the end had none (and was closed when
// its peer is gone).
int readEnd(Right& right, int fd, const Delivery& out) {
    alignas(uint64_t) uint8_t record[kReceiveBufferSize + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    iovec io{record, sizeof(record)};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothing;
    if (got <= 0) {
        std::lock_guard lock(gMutex);
        removeEndLocked(right, fd);
        return kNothing;
    }
    int fds[8];
    int fdCount = 0;
    const ucred* credentials = nullptr;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) continue;
        if (header->cmsg_type == SCM_RIGHTS) {
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count && fdCount < 8; ++i)
                std::memcpy(&fds[fdCount++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        } else if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            credentials = reinterpret_cast<const ucred*>(CMSG_DATA(header));
        }
    }
    const auto refuse = [&] {
        closeAll(fds, fdCount);
        return kMPFailure;
    };
    if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 || credentials == nullptr || got < 24) return refuse();
    const uint32_t size = getU32(record + 4);
    const uint32_t id = getU32(record + 20);
    uint32_t expected = 0, lengthAt = 0, descriptorType = 0;
    switch (id) {
    case kMsgIdData: expected = kMsgSizeData, lengthAt = 24; break;
    case kMsgIdPortRight: expected = kMsgSizePortRight, lengthAt = 40, descriptorType = 0; break;
    case kMsgIdOutOfLine: expected = kMsgSizeOutOfLine, lengthAt = 44, descriptorType = 1; break;
    default: return refuse();
    }
    if (size_t(got) != expected || size != expected) return refuse();
    const uint32_t n = out.buffer != nullptr ? getU32(record + lengthAt) : 0;
    if (n > kMaxInlineData || n > out.size || lengthAt + 4 + n > expected) return refuse();
    if (id == kMsgIdData ? fdCount != 0 : fdCount != 1) return refuse();
    if (id != kMsgIdData) {
        if (getU32(record + 24) != 1 || record[39] != descriptorType) return refuse();
    }
    if (id == kMsgIdPortRight) {
        const uint8_t disposition = record[38];
        if ((disposition != kDispositionCopySend && disposition != kDispositionMoveSend) || !isSeqpacketSocket(fds[0]))
            return refuse();
    }
    void* block = nullptr;
    uint32_t blockSize = 0;
    if (id == kMsgIdOutOfLine) {
        blockSize = getU32(record + 40);
        struct stat info {};
        const int seals = ::fcntl(fds[0], F_GET_SEALS);
        constexpr int kNeeded = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_SEAL;
        if (blockSize == 0 || seals < 0 || (seals & kNeeded) != kNeeded || ::fstat(fds[0], &info) != 0 ||
            uint64_t(info.st_size) < blockSize)
            return refuse();
        if (out.outOfLine != nullptr) {
            block = ::mmap(nullptr, blockSize, PROT_READ, MAP_SHARED, fds[0], 0);
            if (block == MAP_FAILED) return refuse();
        }
        closeAll(fds, fdCount);
        fdCount = 0;
    }
    if (n > 0) std::memcpy(out.buffer, record + lengthAt + 4, n);
    if (out.length != nullptr) *out.length = n;
    if (out.token != nullptr) *out.token = *credentials;
    if (out.outOfLine != nullptr) *out.outOfLine = block;
    if (out.outOfLineSize != nullptr) *out.outOfLineSize = block != nullptr ? blockSize : 0;
    if (id == kMsgIdPortRight) {
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));
        unsigned name;
        {
            std::lock_guard lock(gMutex);
            name = newSendLocked(fds[0]);
        }
        if (out.sendRight != nullptr) {
            *out.sendRight = MachPort(name, true, false);
        } else {
            MachPort drop(name, true, false);
        }
    }
    return kMPSuccess;
}

void acceptLocked(Right& right) {
    for (;;) {
        const int fd = ::accept4(right.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
        if (right.ends.size() >= kMaxEnds || !addToEpoll(right.fd, fd, EPOLLIN | EPOLLRDHUP, epollData(fd, kEnd))) {
            ::close(fd);
            continue;
        }
        right.ends.insert(fd);
    }
}

// One step of a receive on a receive right: kNothing when the wait ended without a message.
int receiveOn(unsigned name, int timeoutMs, const Delivery& out) {
    std::shared_ptr<Right> right;
    {
        std::lock_guard lock(gMutex);
        right = findLocked(name);
    }
    if (!right || right->kind != Kind::Receive) return kMPFailure;
    const int64_t start = nowMs();
    for (;;) {
        epoll_event event{};
        const int ready = ::epoll_wait(right->fd, &event, 1, remaining(timeoutMs, start));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return kMPFailure;
        if (ready == 0) return kNothing;
        const int fd = int(uint32_t(event.data.u64));
        const Role role = Role(event.data.u64 >> 32);
        if (role == kListener) {
            std::lock_guard lock(gMutex);
            if (fd == right->listener) acceptLocked(*right);
            continue;
        }
        if (role == kWatch) {
            unsigned dead;
            {
                std::lock_guard lock(gMutex);
                if (fd != right->watchFd) continue;
                dead = right->watched;
                dropWatchLocked(*right);
            }
            if (out.deadName != nullptr) *out.deadName = dead;
            if (out.length != nullptr) *out.length = 0;
            if (out.token != nullptr) *out.token = ucred{::getpid(), ::geteuid(), ::getegid()};
            return kMPDeadName;
        }
        {
            std::lock_guard lock(gMutex);
            if (right->ends.count(fd) == 0) continue;
        }
        const int result = readEnd(*right, fd, out);
        if (result != kNothing) return result;
    }
}

bool validServiceName(const char* name) {
    if (name == nullptr) return false;
    const size_t length = ::strnlen(name, kMaxServiceNameLength);
    if (length == 0 || length >= kMaxServiceNameLength) return false;
    const std::string_view text(name, length);
    return text != "." && text != ".." && text.find('/') == std::string_view::npos;
}

bool servicePath(const char* name, std::string& path) {
    if (!validServiceName(name)) return false;
    char folder[4096];
    if (*MPServiceFolder(folder, sizeof(folder)) == 0) return false;
    path = std::string(folder) + "/" + name;
    return path.size() <= kMaxSocketPath;
}

bool toAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() > kMaxSocketPath) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A listening socket bound at path; a stale socket of ours there is replaced, a live one is not.
int bindService(const std::string& path, dev_t& dev, ino_t& ino) {
    sockaddr_un address;
    if (!toAddress(path, address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (!bound && errno == EADDRINUSE) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid()) {
            const int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const bool live =
                    probe >= 0 && (::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ||
                                   errno == EAGAIN || errno == EINPROGRESS);
            if (probe >= 0) ::close(probe);
            if (!live && ::unlink(path.c_str()) == 0)
                bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }
    }
    struct stat info {};
    if (!bound || ::listen(fd, 128) != 0 || ::lstat(path.c_str(), &info) != 0) {
        ::close(fd);
        return -1;
    }
    dev = info.st_dev;
    ino = info.st_ino;
    return fd;
}

bool isDeclared(const char* name) {
    const char* declared = std::getenv("QUARN_MACH_SERVICES");
    if (declared == nullptr) return false;
    const std::string_view list(declared), wanted(name);
    size_t at = 0;
    while (at < list.size()) {
        const size_t start = list.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const size_t stop = std::min(list.find(' ', start), list.size());
        if (list.substr(start, stop - start) == wanted) return true;
        at = stop;
    }
    return false;
}

// A folder of ours only: made 0700 when missing, refused when it is a link, another user's or
// open to others.
bool ensurePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

bool ensureFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

int MPHandleCommResult(int error) {
    switch (error) {
    case 0: return kMPSuccess;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED: return kMPPeerGone;
    default: return kMPFailure;
    }
}

const char* MPServiceFolder(char* buffer, unsigned long size) {
    if (buffer == nullptr || size == 0) return "";
    buffer[0] = 0;
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && runtime[0] == '/' && ::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700) {
        folder = std::string(runtime) + "/quarn";
        if (!ensurePrivateFolder(folder)) return buffer;
    } else {
        const std::string data = vel::platform::xdgDataHome(vel::platform::homeFolder());
        if (data.empty() || !ensureFolders(data + "/quarn")) return buffer;
        folder = data + "/quarn/sockets";
        if (!ensurePrivateFolder(folder)) return buffer;
    }
    if (folder.size() + 1 > size) return buffer;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return buffer;
}

namespace {
const Quarn::Thread::NoDestructor<MachPort> kNullPort(0u, false, false);
}  // namespace

const MachPort& MachPort::_nullPort = *kNullPort;

void MPForkPrepare() { gMutex.lock(); }

void MPForkParent() { gMutex.unlock(); }

void MPForkChild() {
    for (auto& [name, right] : rights()) {
        if (right->abandoned) continue;
        right->abandoned = true;
        closeFd(right->fd);
        closeFd(right->selfSend);
        closeFd(right->watchFd);
        // Closed without the unlink of dropListenerLocked: the name is the parent's service.
        closeFd(right->listener);
        for (int end : right->ends) ::close(end);
    }
    gMutex.unlock();
}

MachPort::MachPort(unsigned int name, bool valid, bool dead)
    : mName(name), mValid(valid), mDead(dead), mSendOnly(valid), mQueueLimit(-1) {}

MachPort::MachPort(int queueLimit) : mQueueLimit(queueLimit) {
    std::lock_guard lock(gMutex);
    auto right = newReceiveLocked(queueLimit > 0 ? queueLimit : -1);
    if (!right) return;
    mName = insertLocked(std::move(right));
    mValid = true;
}

MachPort::MachPort(const char* serviceName) {
    std::string path;
    if (!servicePath(serviceName, path)) return;
    sockaddr_un address;
    if (!toAddress(path, address)) return;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof(kSendBufferBytes));
    std::lock_guard lock(gMutex);
    mName = newSendLocked(fd);
    mValid = true;
    mSendOnly = true;
}

MachPort::MachPort(const MachPort& other)
    : mName(other.mName),
      mValid(other.mValid),
      mDead(other.mDead),
      mSendOnly(other.mSendOnly),
      mQueueLimit(other.mQueueLimit) {
    other.disown();
}

MachPort& MachPort::operator=(const MachPort& other) {
    if (this == &other) return *this;
    Release();
    mName = other.mName;
    mValid = other.mValid;
    mDead = other.mDead;
    mSendOnly = other.mSendOnly;
    mQueueLimit = other.mQueueLimit;
    other.disown();
    return *this;
}

MachPort::~MachPort() { Release(); }

void MachPort::disown() const {
    // A source that owns nothing (_nullPort above all, copied by every thread) is not written.
    if (!mValid && !mSendOnly) return;
    mValid = false;
    mSendOnly = false;
}

void MachPort::Release() {
    if (!mValid) return;
    mValid = false;
    std::lock_guard lock(gMutex);
    auto right = findLocked(mName);
    if (!right) return;
    if (right->kind == Kind::Send && --right->sendRefs > 0) return;
    destroyLocked(mName, *right);
}

bool MachPort::operator==(const MachPort& other) const {
    return mName == other.mName && mValid == other.mValid && mDead == other.mDead && mSendOnly == other.mSendOnly &&
           mQueueLimit == other.mQueueLimit;
}

bool MachPort::IsDead() const {
    if (!mValid || mName == 0) return false;
    int fd;
    {
        std::lock_guard lock(gMutex);
        auto right = findLocked(mName);
        if (!right || right->kind != Kind::Send) return false;
        if (right->abandoned) return true;
        fd = right->fd;
    }
    pollfd state{fd, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void MachPort::ToString(char* buffer, unsigned long size) const {
    if (buffer == nullptr || size == 0) return;
    std::shared_ptr<Right> right;
    if (mValid) {
        std::lock_guard lock(gMutex);
        right = findLocked(mName);
    }
    if (!right) {
        std::snprintf(buffer, size, "invalid");
        return;
    }
    if (right->kind == Kind::Send) {
        const bool dead = IsDead();
        std::snprintf(buffer, size, "id=%d, send only - refs send:%d, recv:%d, sendOnce:%d, portset:%d, dead:%d",
                      int(mName), dead ? 0 : right->sendRefs, 0, 0, 0, dead ? 1 : 0);
        return;
    }
    std::lock_guard lock(gMutex);
    std::snprintf(buffer, size, "id=%d, send/receive - refs send:%d, recv:%d, sendOnce:%d, portset:%d, dead:%d",
                  int(mName), int(right->ends.size()), 1, right->watchFd >= 0 ? 1 : 0, right->set != 0 ? 1 : 0, 0);
}

bool MachPort::RegisterService(const char* serviceName) {
    if (!mValid || mSendOnly) return false;
    std::string path;
    if (!servicePath(serviceName, path)) return false;
    dev_t dev = 0;
    ino_t ino = 0;
    const int listener = bindService(path, dev, ino);
    if (listener < 0) return false;
    std::lock_guard lock(gMutex);
    auto right = findLocked(mName);
    if (!right || right->kind != Kind::Receive ||
        !addToEpoll(right->fd, listener, EPOLLIN, epollData(listener, kListener))) {
        ::close(listener);
        ::unlink(path.c_str());
        return false;
    }
    dropListenerLocked(*right);
    right->listener = listener;
    right->listenerPath = path;
    right->listenerDev = dev;
    right->listenerIno = ino;
    return true;
}

bool MachPort::CheckInService(const char* serviceName) {
    if (!validServiceName(serviceName) || !isDeclared(serviceName)) return false;
    std::string path;
    if (!servicePath(serviceName, path)) return false;
    dev_t dev = 0;
    ino_t ino = 0;
    const int listener = bindService(path, dev, ino);
    if (listener < 0) return false;
    Release();
    mName = 0;
    mDead = false;
    mSendOnly = false;
    std::lock_guard lock(gMutex);
    auto right = newReceiveLocked(mQueueLimit > 0 ? mQueueLimit : -1);
    if (!right || !addToEpoll(right->fd, listener, EPOLLIN, epollData(listener, kListener))) {
        if (right) {
            for (int end : right->ends) ::close(end);
            closeFd(right->selfSend);
            closeFd(right->fd);
        }
        ::close(listener);
        ::unlink(path.c_str());
        return false;
    }
    right->listener = listener;
    right->listenerPath = path;
    right->listenerDev = dev;
    right->listenerIno = ino;
    mName = insertLocked(std::move(right));
    mValid = true;
    return true;
}

bool MachPort::Watch(const MachPort& other) {
    if (!mValid || mSendOnly || !other.mValid) return false;
    std::lock_guard lock(gMutex);
    auto right = findLocked(mName);
    auto watched = findLocked(other.mName);
    if (!right || right->kind != Kind::Receive || !watched || watched->kind != Kind::Send) return false;
    const int copy = ::fcntl(watched->fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    if (!addToEpoll(right->fd, copy, EPOLLRDHUP | EPOLLHUP, epollData(copy, kWatch))) {
        ::close(copy);
        return false;
    }
    dropWatchLocked(*right);
    right->watchFd = copy;
    right->watched = other.mName;
    return true;
}

MachPort MachPort::AddSendRights() {
    if (!mValid) return _nullPort;
    std::lock_guard lock(gMutex);
    auto right = findLocked(mName);
    if (!right) return _nullPort;
    if (right->kind == Kind::Send) {
        ++right->sendRefs;
        return MachPort(mName, true, false);
    }
    if (right->kind != Kind::Receive) return _nullPort;
    const int end = makeEndLocked(*right);
    if (end < 0) return _nullPort;
    return MachPort(newSendLocked(end), true, false);
}

int MachPort::ForwardSendRights(const MachPort& destination, void* data, unsigned long length, int timeoutMs) const {
    if (!mValid || !destination.mValid || length > kMaxInlineData) return kMPFailure;
    uint8_t record[kMsgSizePortRight] = {};
    putHeader(record, kBitsComplex | kBitsCopySend, kMsgSizePortRight, kMsgIdPortRight);
    putU32(record + 24, 1);
    putU32(record + 28, mName);
    record[38] = kDispositionCopySend;
    record[39] = 0;
    if (data == nullptr) length = 0;
    putU32(record + 40, uint32_t(length));
    if (length > 0) std::memcpy(record + 44, data, length);

    int target, passFd, receivingEnd = -1;
    std::shared_ptr<Right> right;
    {
        std::lock_guard lock(gMutex);
        right = findLocked(mName);
        target = sendFdLocked(destination.mName);
        if (!right || target < 0) return kMPFailure;
        if (right->kind == Kind::Send) passFd = right->fd;
        else if (right->kind == Kind::Receive) passFd = makeEndLocked(*right, &receivingEnd);
        else return kMPFailure;
        if (passFd < 0) return kMPFailure;
    }
    const int result = sendRecord(target, record, sizeof(record), passFd, timeoutMs);
    if (receivingEnd >= 0) {
        // Our copy of the sent end goes; a record that did not go takes its receiving end along.
        ::close(passFd);
        std::lock_guard lock(gMutex);
        if (result != kMPSuccess && right->ends.count(receivingEnd) != 0) removeEndLocked(*right, receivingEnd);
    }
    return result;
}

int MachPort::Send(const void* data, unsigned long length, int timeoutMs, void* outOfLine,
                   unsigned long outOfLineSize) const {
    if (!mValid || length > kMaxInlineData || (length > 0 && data == nullptr)) return kMPFailure;
    int target;
    {
        std::lock_guard lock(gMutex);
        target = sendFdLocked(mName);
    }
    if (target < 0) return kMPFailure;
    if (outOfLine == nullptr) {
        uint8_t record[kMsgSizeData] = {};
        putHeader(record, kBitsCopySend, kMsgSizeData, kMsgIdData);
        putU32(record + 24, uint32_t(length));
        if (length > 0) std::memcpy(record + 28, data, length);
        return sendRecord(target, record, sizeof(record), -1, timeoutMs);
    }
    if (outOfLineSize == 0 || outOfLineSize > UINT32_MAX) return kMPFailure;
    const int block = ::memfd_create("ambrel-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (block < 0) return kMPFailure;
    const auto* bytes = static_cast<const uint8_t*>(outOfLine);
    size_t written = 0;
    while (written < outOfLineSize) {
        const ssize_t n = ::write(block, bytes + written, outOfLineSize - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(block);
            return kMPFailure;
        }
        written += size_t(n);
    }
    if (::fcntl(block, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(block);
        return kMPFailure;
    }
    uint8_t record[kMsgSizeOutOfLine] = {};
    putHeader(record, kBitsComplex | kBitsCopySend, kMsgSizeOutOfLine, kMsgIdOutOfLine);
    putU32(record + 24, 1);
    record[37] = 1;  // virtual copy
    record[39] = 1;  // out-of-line descriptor
    putU32(record + 40, uint32_t(outOfLineSize));
    putU32(record + 44, uint32_t(length));
    if (length > 0) std::memcpy(record + 48, data, length);
    const int result = sendRecord(target, record, sizeof(record), block, timeoutMs);
    ::close(block);
    return result;
}

int MachPort::Recv(void* buffer, unsigned long size, int timeoutMs, unsigned long* length, MachPort* sendRight,
                   void** outOfLine, unsigned long* outOfLineSize, audit_token_t* token) const {
    if (!mValid || mSendOnly) return kMPFailure;
    return MPRecvMsg(mName, buffer, size, timeoutMs, length, sendRight, outOfLine, outOfLineSize, token, nullptr);
}

int MPRecvMsg(unsigned int name, void* buffer, unsigned long size, int timeoutMs, unsigned long* length,
              MachPort* sendRight, void** outOfLine, unsigned long* outOfLineSize, audit_token_t* token,
              unsigned int* deadName) {
    if (sendRight != nullptr) *sendRight = MachPort::_nullPort;
    if (length != nullptr) *length = 0;
    if (outOfLine != nullptr) *outOfLine = nullptr;
    if (outOfLineSize != nullptr) *outOfLineSize = 0;
    const Delivery out{buffer,  buffer != nullptr ? size : 0, length, sendRight, outOfLine, outOfLineSize, token,
                       deadName};
    const int result = receiveOn(name, timeoutMs, out);
    return result == kNothing ? kMPFailure : result;
}

MachPortSet::MachPortSet() {
    auto right = std::make_shared<Right>();
    right->kind = Kind::Set;
    right->fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (right->fd < 0) return;
    std::lock_guard lock(gMutex);
    mName = insertLocked(std::move(right));
}

MachPortSet::~MachPortSet() {
    if (mName == 0) return;
    std::lock_guard lock(gMutex);
    if (auto right = findLocked(mName)) destroyLocked(mName, *right);
}

bool MachPortSet::Add(MachPort* port) {
    if (mName == 0 || port == nullptr || !port->IsValid()) return false;
    std::lock_guard lock(gMutex);
    auto set = findLocked(mName);
    auto member = findLocked(port->Name());
    if (!set || !member || member->kind != Kind::Receive) return false;
    if (member->set == mName) return true;
    removeFromSetLocked(*member);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = port->Name();
    if (::epoll_ctl(set->fd, EPOLL_CTL_ADD, member->fd, &event) != 0) return false;
    member->set = mName;
    return true;
}

bool MachPortSet::Remove(MachPort* port) {
    if (port == nullptr || !port->IsValid()) return false;
    std::lock_guard lock(gMutex);
    auto member = findLocked(port->Name());
    if (!member || member->kind != Kind::Receive || member->set == 0) return false;
    removeFromSetLocked(*member);
    return true;
}

void MachPortSet::ToString(char* buffer, unsigned long size) const {
    if (buffer == nullptr || size == 0) return;
    if (mName == 0) std::snprintf(buffer, size, "Invalid portset");
    else std::snprintf(buffer, size, "id=%d", int(mName));
}

MachPort MachPortSet::Listen(void* buffer, unsigned long size, int timeoutMs, unsigned long* length,
                             MachPort* sendRight, audit_token_t* token) {
    if (sendRight != nullptr) *sendRight = MachPort::_nullPort;
    if (length != nullptr) *length = 0;
    int fd;
    {
        std::lock_guard lock(gMutex);
        auto set = findLocked(mName);
        if (!set) return MachPort::_nullPort;
        fd = set->fd;
    }
    const int64_t start = nowMs();
    for (;;) {
        epoll_event event{};
        const int ready = ::epoll_wait(fd, &event, 1, remaining(timeoutMs, start));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return MachPort::_nullPort;
        const unsigned member = event.data.u32;
        // Out-of-line blocks are not taken here: the receive drops them.
        const Delivery out{buffer, buffer != nullptr ? size : 0, length, sendRight, nullptr, nullptr, token, nullptr};
        const int result = receiveOn(member, 0, out);
        if (result == kNothing) continue;
        if (result == kMPSuccess) return MachPort(member, false, false);
        if (result == kMPDeadName) return MachPort(member, false, true);
        return MachPort::_nullPort;
    }
}

}  // namespace Ambrel::Mac
