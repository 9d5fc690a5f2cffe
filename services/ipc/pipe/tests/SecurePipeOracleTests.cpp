// The secure codec against an independent peer: python3-cryptography's X25519, HKDF-SHA-256 and
// ChaCha20-Poly1305 on the other end of a socket pair that the test pumps.

#include <vel/net/PipeUrl.h>
#include <vel/net/SecurePipeCodec.h>

#include "PipeTestSupport.h"

#include <quarn/test/TestKit.h>

#include <netsdk/crypt/CryptHash.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

namespace vel::net {
namespace {

using test::PipeHarness;

// argv: fd, role, key, label 1, label 2 (hex), sizes to send, datagrams to receive, seed.
// Sends its datagrams in frames of random sizes, checks that each received datagram is one
// 4-byte frame and then its payload's frames, and prints the SHA-256 of the datagrams it sent
// and of those it received.
constexpr const char* kPeer = R"PY(
import hashlib, random, socket, struct, sys, threading
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

fd, role = int(sys.argv[1]), int(sys.argv[2])
psk, label1, label2 = (bytes.fromhex(a) for a in sys.argv[3:6])
sizes = [int(s) for s in sys.argv[6].split(',') if s]
recv_count, seed = int(sys.argv[7]), int(sys.argv[8])
MAX_FRAME = 131052
sock = socket.socket(fileno=fd)
sock.setblocking(True)

def recv_exact(n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            raise RuntimeError('peer closed')
        buf += chunk
    return bytes(buf)

def params(counter, length):
    return struct.pack('<Q', counter) + bytes(4), b'\0' + struct.pack('<QI', counter, length)

private = X25519PrivateKey.generate()
public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
sock.sendall(struct.pack('<III', 2, 1, 1 << 26) + public)
record = recv_exact(44)
version, mode, max_size = struct.unpack('<III', record[:12])
if (version, mode, max_size) != (2, 1, 1 << 26):
    raise RuntimeError('bad record %r' % ((version, mode, max_size),))
shared = private.exchange(X25519PublicKey.from_public_bytes(record[12:]))
k1, k2 = (HKDF(hashes.SHA256(), 32, psk, label).derive(shared) for label in (label1, label2))
send_key, recv_key = (k1, k2) if role == 0 else (k2, k1)
result, failures = {}, []

def sender():
    aead, counter, digest, rng, out = ChaCha20Poly1305(send_key), 0, hashlib.sha256(), random.Random(seed), bytearray()
    for size in sizes:
        payload = rng.randbytes(size)
        digest.update(struct.pack('<I', size) + payload)
        pieces, pos = [struct.pack('<I', size)], 0
        while pos < size:
            n = min(rng.randint(1, MAX_FRAME), size - pos)
            pieces.append(payload[pos:pos + n])
            pos += n
        for piece in pieces:
            nonce, aad = params(counter, len(piece))
            sealed = aead.encrypt(nonce, piece, aad)
            counter += 1
            out += struct.pack('<I', len(piece)) + sealed[-16:] + sealed[:-16]
        if len(out) > 1 << 20:
            sock.sendall(out)
            out.clear()
    sock.sendall(out)
    result['sent'] = digest.hexdigest()

def receiver():
    aead, counter, digest = ChaCha20Poly1305(recv_key), 0, hashlib.sha256()
    def frame():
        nonlocal counter
        length = struct.unpack('<I', recv_exact(4))[0]
        if length > MAX_FRAME:
            raise RuntimeError('frame of %d bytes' % length)
        tag = recv_exact(16)
        body = recv_exact(length)
        nonce, aad = params(counter, length)
        counter += 1
        return aead.decrypt(nonce, body + tag, aad)
    for _ in range(recv_count):
        header = frame()
        if len(header) != 4:
            raise RuntimeError('datagram length not in a frame of its own')
        size = struct.unpack('<I', header)[0]
        payload = bytearray()
        while len(payload) < size:
            payload += frame()
        if len(payload) != size:
            raise RuntimeError('a frame runs past its datagram')
        digest.update(header + payload)
    result['recv'] = digest.hexdigest()

def run(body):
    try:
        body()
    except Exception as e:
        failures.append(repr(e))

threads = [threading.Thread(target=run, args=(f,)) for f in (sender, receiver)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    sys.exit('; '.join(failures))
print(result['sent'], result['recv'])
)PY";

class Sha256 {
public:
    Sha256() { CryptHashInit(&mCtx, CRYPT_HASH_SHA256); }
    // The length is cast to int, so one call must stay below 2 GiB; the largest piece hashed here
    // is 300000 bytes.
    void update(const void* data, size_t n) { CryptHashUpdate(&mCtx, data, static_cast<int>(n)); }
    // Finishes the hash, so it may be called once and nothing can be added afterwards.
    std::string hex() {
        CryptHashFinal(&mCtx);
        return Quarn::Test::ToHex(mCtx.digest, 32);
    }

private:
    CryptHashCtxT mCtx{};
};

// Keys and labels travel as command line arguments, which cannot hold arbitrary bytes; the peer
// turns the hex back with bytes.fromhex.
std::string hexOf(BytesRef bytes) { return Quarn::Test::ToHex(bytes.data(), bytes.size()); }

// Runs one full exchange with this side in the given role, which must be 0 or 1 because the peer
// gets 1 - role. The codec and the socket are pumped on this thread, while a second thread waits
// for the Python process. Each side hashes what it sent and what it received, and the digests are
// compared crosswise at the end.
void exchangeWithPython(uint32_t role) {
    // A fixed seed per role makes the datagram sizes the same on each run, while the two roles get
    // different ones.
    std::mt19937 rng(1234 + role);
    auto sizes = [&](size_t count) {
        // The three edge sizes are put in first: an empty datagram, one that needs several frames,
        // and one as long as the largest frame payload. Random sizes fill up to count, so
        // sizes(12) adds nine, and the shuffle moves the edges to varying places.
        std::vector<size_t> out = {0, 300000, kMaxFramePayload};
        std::uniform_int_distribution<size_t> size(0, 300000);
        while (out.size() < count) out.push_back(size(rng));
        std::shuffle(out.begin(), out.end(), rng);
        return out;
    };
    const std::vector<size_t> ours = sizes(12);
    const std::vector<size_t> theirs = sizes(10);
    std::string theirList;
    // The list ends in a comma, as in "0,300000,". Splitting it gives an empty last item, which
    // the peer's "if s" drops.
    for (size_t n : theirs) theirList += std::to_string(n) + ",";
    const std::vector<uint8_t> key = test::patternBytes(32, 77);

    int fds[2];
    // Both ends start as close-on-exec. The flag is cleared below for peerFd alone, so the child
    // does not inherit this side's end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int mine = fds[0];
    const int peerFd = fds[1];
    // Ends the peer however the test leaves: a shut-down socket makes its reads and writes fail.
    struct PeerRun {
        int mine;
        int peerFd;
        std::thread runner;
        std::atomic<bool> done{false};
        Quarn::Test::CommandResult result;
        // The shutdown has to come before the join, since the peer may be blocked in a read or
        // write that would otherwise never end. The descriptors are closed only after the join, so
        // their numbers cannot be reused while the peer is running. joinable() is false if an
        // early ASSERT left before the thread began, or if the test has already joined it.
        ~PeerRun() {
            shutdown(mine, SHUT_RDWR);
            if (runner.joinable()) runner.join();
            close(mine);
            close(peerFd);
        }
    } peer{mine, peerFd, {}, {}, {}};
    ASSERT_EQ(fcntl(peerFd, F_SETFD, 0), 0);  // the python peer inherits it
    // One thread serves both directions, so it must not block in a write while the peer waits for
    // its own data to be read.
    ASSERT_EQ(setNonBlocking(mine), 0);
    // The lambda reads locals by reference. They are declared before peer, so its destructor joins
    // this thread before they go. The result is written before done is set.
    peer.runner = std::thread([&] {
        peer.result = Quarn::Test::RunPython(
                kPeer, {std::to_string(peerFd), std::to_string(1 - role), hexOf(key), hexOf(kConnectionKeyLabels[0]),
                        hexOf(kConnectionKeyLabels[1]), theirList, std::to_string(ours.size()), "42"});
        peer.done = true;
    });

    PipeHarness h;
    // Mode and maximum must match the peer's constants, for it raises an error unless the record
    // says version 2, mode 1 and 1 << 26.
    auto conn = h.makeSecure(key, PipeMode::Datagram, 1u << 26);
    Sha256 receivedDigest;
    size_t received = 0;
    ASSERT_TRUE(conn->setCallbacks(PipeCallbacks{[&](BytesRefMut bytes) {
                                                     const uint32_t n = static_cast<uint32_t>(bytes.size());
                                                     // The length is hashed in front of the payload, as
                                                     // the peer does, so a shifted datagram boundary
                                                     // changes the digest even if the bytes are the same.
                                                     // 300000 is 0x493e0 and gives e0 93 04 00.
                                                     const uint8_t header[4] = {uint8_t(n), uint8_t(n >> 8),
                                                                                uint8_t(n >> 16), uint8_t(n >> 24)};
                                                     receivedDigest.update(header, 4);
                                                     receivedDigest.update(bytes.data(), bytes.size());
                                                     ++received;
                                                 },
                                                 {},
                                                 {}})
                        .isOk());
    conn->setHandshaking();
    ASSERT_TRUE(conn->startHandshake(role).isOk());

    Sha256 sentDigest;
    bool sentAll = false;
    // A buffer taken from the reactor that the socket has not accepted yet. It is kept across
    // passes, so a stalled write is tried again before another buffer is taken.
    PipeBuffer* writing = nullptr;
    std::vector<uint8_t> readBuffer(1 << 18);
    // Each read asks for between 1 and 262144 bytes, so records and frames are cut at arbitrary
    // places.
    std::uniform_int_distribution<size_t> readSize(1, readBuffer.size());
    bool failed = false;
    for (;;) {
        bool progress = false;
        // Sending is refused until the handshake is complete. After that all datagrams are queued
        // in a single pass, and sentAll keeps them from being queued again.
        if (!sentAll && conn->state() == PipeState::Connected) {
            for (size_t i = 0; i < ours.size(); ++i) {
                const auto payload = test::patternBytes(ours[i], uint32_t(i + 1));
                const uint32_t n = static_cast<uint32_t>(payload.size());
                const uint8_t header[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
                sentDigest.update(header, 4);
                sentDigest.update(payload.data(), payload.size());
                ASSERT_TRUE(conn->send(payload.data(), payload.size()).isOk());
            }
            sentAll = true;
        }
        for (;;) {
            if (!writing) writing = h.reactor->takePending(conn->id());
            if (!writing) break;
            const BytesRef unsent = writing->unsent();
            // MSG_NOSIGNAL turns a write to a closed peer into an error that the check below
            // reports, where a SIGPIPE would end the test process.
            const ssize_t n = ::send(mine, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                // A full socket is the only accepted reason to stop. writing stays set, which
                // makes the poll below wait for room.
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
                break;
            }
            progress = true;
            // Cleared even after a short write: the loop relies on takePending to hand out
            // whatever remains once the connection knows that n bytes went out.
            writing = nullptr;
            ASSERT_TRUE(conn->onWriteCompleted(*h.reactor, size_t(n)).isOk());
        }
        for (;;) {
            const ssize_t n = ::recv(mine, readBuffer.data(), readSize(rng), MSG_DONTWAIT);
            // Both an empty socket and a closed one end the reading here; a peer that has gone is
            // noticed further down through done.
            if (n <= 0) break;
            progress = true;
            auto r = conn->receiveBytes(readBuffer.data(), size_t(n));
            ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().message;
        }
        // All four conditions are needed. Counting received datagrams alone could leave the loop
        // while this side still had queued bytes that the peer is waiting for.
        if (sentAll && !writing && !h.reactor->hasPending(conn->id()) && received == theirs.size()) break;
        // done by itself is not enough, because bytes written before the peer exited may still be
        // in the socket. The loop gives up only after a pass that moved nothing.
        if (!progress && peer.done.load()) {
            failed = true;  // the peer has gone and nothing more will come
            break;
        }
        // POLLOUT is asked for only while a write is stalled; an idle socket is nearly always
        // writable and would make the loop spin. The 50 ms limit lets done be looked at even when
        // no event comes.
        pollfd wait = {mine, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        poll(&wait, 1, 50);
    }
    // The result belongs to the runner thread until this join. It also gives the peer time to read
    // and hash what is still in the socket.
    peer.runner.join();
    // Checked before failed, so that the peer's own error text is shown when it has one.
    ASSERT_TRUE(peer.result.ok()) << peer.result.err;
    ASSERT_FALSE(failed) << "received " << received << " of " << theirs.size();
    std::istringstream digests(peer.result.out);
    std::string peerSent, peerReceived;
    digests >> peerSent >> peerReceived;
    EXPECT_EQ(peerReceived, sentDigest.hex());
    EXPECT_EQ(peerSent, receivedDigest.hex());
}

// The peer takes the accepting role here, so each of the two keys is used in the opposite
// direction by the other test.
TEST(SecurePipeOracle, ConnectingSideAgainstPython) { exchangeWithPython(kConnectingRole); }

TEST(SecurePipeOracle, AcceptingSideAgainstPython) { exchangeWithPython(kAcceptingRole); }

}  // namespace
}  // namespace vel::net
