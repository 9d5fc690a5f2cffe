/*
 * Runs the client side of the WebSocket protocol (RFC 6455) on top of NetSSL, in small steps that
 * the caller drives. NetWebSocketConnect prepares the upgrade request and starts the connection;
 * repeated NetWebSocketUpdate calls then move the state through an optional proxy tunnel, TLS,
 * request and response until it is open. After that the send functions put one masked frame at a
 * time into the shared output buffer, and Update drains what the transport didn't take. Frames are
 * read only inside the two receive functions, so the application must keep calling one of them to
 * notice pings, pongs and closes; the answers to pings go out from Update.
 */
#include <netsdk/cert/Asn.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmFormat.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/crypt/CryptSha.h>
#include <netsdk/http/HttpText.h>
#include <netsdk/tls/NetSsl.h>
#include <netsdk/websocket/NetWebSocket.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr std::int32_t kMemTag = TolmFourCc("webs");
// Payload bytes in a frame: the lower bound for what NetWebSocketCreate is asked for, and the
// default.
constexpr std::int32_t kMinFrame = 4096;
// One byte is kept for a terminator, so a response header of up to 511 bytes fits. Servers that
// send more need 'ires' before the answer arrives.
constexpr std::int32_t kMinInput = 512;
// The largest client frame header: 2 bytes, 8 of extended length and 4 of mask.
constexpr std::int32_t kMaxHeader = 14;
constexpr std::int32_t kVersion = 13;
constexpr std::int32_t kDefaultTimeoutMs = 150000;
// The fixed GUID of RFC 6455, appended to the key before hashing to obtain the expected
// Sec-WebSocket-Accept.
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

// Update passes through these in order, and a connection without a proxy enters at kConnecting.
// kIdle has to stay 0, since a new object is just zeroed memory.
enum State : std::int32_t {
    kIdle,
    kProxyConnecting,
    kProxyRequest,
    kProxyResponse,
    kConnecting,
    kSendingRequest,
    kReadingResponse,
    kOpen,
    kFailed,
};

// Values as they appear on the wire. Control opcodes start at 8, which the reader tests with >=
// kClose.
enum Opcode : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

}  // namespace

// The state of one connection and its settings. The object owns out, in, extra and ssl and frees
// them in NetWebSocketDestroy. It is cleared with memset, so its members must stay plain data.
struct NetWebSocketRefT {
    // The allocation group current at creation, kept so that later allocations and frees name the
    // same one.
    std::int32_t groupId;
    void* groupData;
    NetSSLRef* ssl;
    NetWebSocketPongCb callback;
    void* callbackData;
    std::int32_t state;
    std::int32_t version;
    std::int32_t frameLimit;

    // Holds the upgrade request first and later one outgoing frame. A nonzero outLength means that
    // it is occupied and must not be overwritten.
    std::uint8_t* out;
    std::int32_t outSize, outLength, outSent;
    // Response text during the handshake, kept zero-terminated; afterwards the bytes that arrived
    // behind the header, starting at inOffset.
    char* in;
    std::int32_t inSize, inLength, inOffset;

    // Ten bytes suffice because incoming frames have no mask. headerNeed starts at 2 and grows to
    // 4 or 10 once the second byte shows the length form.
    std::uint8_t header[10];
    std::int32_t headerHave, headerNeed;
    std::uint32_t remaining;
    // inFrame is set from the end of a header to the last payload byte. frameDone tells whether
    // the latest recvStep finished a data frame; control frames don't set it.
    std::uint8_t opcode, fin, inFrame, frameDone;
    std::int32_t controlLength, controlRead;
    std::int32_t collected;  // bytes of the message collected so far
    std::uint8_t progress;   // input was read since it was cleared

    std::int32_t spam;
    // Tick of the last bytes sent or received. The timeout and the keep-alive both measure from
    // it, so a keep-alive pong that goes out also holds off the timeout.
    std::uint32_t lastActivity;
    // Tick by which a pong must arrive, or 0 for no deadline.
    std::uint32_t pongDeadline;
    std::int32_t timeoutMs;
    std::int32_t keepMs;
    std::int32_t sslFail;
    std::int32_t closeCode;
    char* extra;
    std::int32_t extraSize;
    std::int32_t port;
    std::int32_t connectLength, connectSent;

    std::uint8_t timedOut, secure, pongPending, closePending, closeStarted, messageMode, contPending;

    char host[256];
    char handshake[512];
    char proxy[256];
    char connectRequest[640];
    // The Base64 of 16 bytes has 24 characters and that of the 20-byte digest in accept has 28, so
    // both fit with their terminator.
    char key[32];
    char accept[32];
    std::uint8_t control[256];  // received control payload
    std::int32_t closeLength;   // of the received close frame
    std::uint8_t closeOut[256];
    std::int32_t closeOutLength;
    // Payload of the latest ping. There is one slot, so a second ping that arrives before Update
    // sends the pong replaces the first.
    std::uint8_t pong[256];
    std::int32_t pongLength;
};

namespace {

void* allocate(NetWebSocketRefT* ref, std::int32_t size) {
    return vel::foundation::sdkMemAlloc(size, kMemTag, ref->groupId, ref->groupData);
}
void release(NetWebSocketRefT* ref, void* block) {
    if (block != nullptr) vel::foundation::sdkMemFree(block, kMemTag, ref->groupId, ref->groupData);
}

// Subtracts unsigned and compares signed, so the tick may wrap: now 5 and since 0xFFFFFFFB give 10
// ms. A since slightly later than now gives a negative number and counts as not passed, which
// matters in Update, where now is read before the sends.
bool passed(std::uint32_t now, std::uint32_t since, std::int32_t spanMs) {
    return static_cast<std::int32_t>(now - since) > spanMs;
}

void failConnection(NetWebSocketRefT* ref) {
    ref->state = kFailed;
    // Read before the disconnect, so that 'essl' can report the reason of this connection
    // afterwards.
    ref->sslFail = NetSSLStatus(ref->ssl, sel("fail"), nullptr, 0);
    NetSSLDisconnect(ref->ssl);
}

// Clears what belongs to one connection. Settings such as the proxy, the appended header lines,
// the timeouts and the callback stay and apply to the next Connect. in must already be allocated.
void resetFields(NetWebSocketRefT* ref) {
    ref->outLength = ref->outSent = 0;
    ref->inLength = ref->inOffset = 0;
    ref->in[0] = '\0';
    ref->headerHave = 0;
    ref->headerNeed = 2;
    ref->remaining = 0;
    ref->opcode = ref->fin = ref->inFrame = ref->frameDone = 0;
    ref->controlLength = ref->controlRead = 0;
    ref->collected = 0;
    ref->pongDeadline = 0;
    ref->sslFail = 0;
    ref->connectLength = ref->connectSent = 0;
    ref->timedOut = ref->secure = ref->pongPending = ref->closePending = ref->closeStarted = 0;
    ref->contPending = 0;
    ref->pongLength = ref->closeOutLength = 0;
    ref->handshake[0] = '\0';
}

// Sends what is left of the output frame; false on a send error.
bool flush(NetWebSocketRefT* ref, std::int32_t* error) {
    while (ref->outSent < ref->outLength) {
        const std::int32_t sent = NetSSLSend(ref->ssl, ref->out + ref->outSent, ref->outLength - ref->outSent);
        if (sent < 0) {
            if (error != nullptr) *error = sent;
            return false;
        }
        // The transport takes no more for now. outSent keeps the position, and a later flush goes
        // on from there.
        if (sent == 0) break;
        ref->outSent += sent;
        ref->lastActivity = TolmGetTickMs();
    }
    // Setting both to 0 is what marks the buffer as free for the next frame.
    if (ref->outSent >= ref->outLength) ref->outLength = ref->outSent = 0;
    return true;
}

// One masked client frame; the payload bytes taken, 0 while the previous
// frame drains, negative (state failed) on a send error.
std::int32_t sendFrame(NetWebSocketRefT* ref, std::uint8_t opcode, const void* data, std::int32_t length,
                       bool message) {
    if (ref->outLength != 0) return 0;
    if (length < 0) length = 0;
    bool fin = true;
    if (message) {
        // The rest of a message started by an earlier call goes out as a continuation. With a
        // limit of 4096, a message of 10000 bytes takes three calls: 4096 with the real opcode,
        // 4096 and then 1808 as continuations, with FIN just on the last. The caller passes the
        // remaining bytes each time.
        if (ref->contPending) opcode = kCont;
        if (length > ref->frameLimit) {
            fin = false;
            length = ref->frameLimit;
            ref->contPending = 1;
        } else {
            ref->contPending = 0;
        }
    } else if (length > ref->frameLimit) {
        // Outside message mode the frame is still marked final, so what is cut off here starts a
        // new message if the caller sends it.
        length = ref->frameLimit;
    }
    std::uint8_t* p = ref->out;
    *p++ = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
    // Picks the shortest length form; 0x80 is the mask bit. 125 fits in the second byte, while 300
    // is sent as 126 followed by 0x01 0x2C.
    if (length <= 125) {
        *p++ = static_cast<std::uint8_t>(0x80 | length);
    } else if (length <= 65535) {
        *p++ = 0x80 | 126;
        *p++ = static_cast<std::uint8_t>(length >> 8);
        *p++ = static_cast<std::uint8_t>(length);
    } else {
        *p++ = 0x80 | 127;
        // Widened first because shifting a 32-bit value by 56 is undefined.
        const auto wide = static_cast<std::uint64_t>(length);
        for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(wide >> shift);
    }
    std::uint8_t mask[4];
    // Each frame gets a new random mask, as the protocol demands of clients.
    CryptRandGet(mask, 4);
    std::memcpy(p, mask, 4);
    p += 4;
    const auto* src = static_cast<const std::uint8_t*>(data);
    // With length 0 the source isn't touched, so a ping or close without payload may pass null.
    for (std::int32_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(src[i] ^ mask[i & 3]);
    ref->outLength = static_cast<std::int32_t>(p - ref->out) + length;
    ref->outSent = 0;
    std::int32_t error = -1;
    if (!flush(ref, &error)) {
        failConnection(ref);
        return error;
    }
    // Counts the payload copied into the buffer, even if part of it is still waiting there. A
    // frame without payload also gives 0, so the callers in Update test for negative values only.
    return length;
}

// The gate for application sends. Idle or failed is an error, while 0 before the connection is
// open means the same as a full buffer: try again later.
std::int32_t sendData(NetWebSocketRefT* ref, std::uint8_t opcode, const void* data, std::int32_t length, bool message) {
    if (ref == nullptr || ref->state == kIdle || ref->state == kFailed) return kNetWebSocketIdleOrFailed;
    if (ref->state != kOpen) return 0;
    return sendFrame(ref, opcode, data, length, message);
}

// Input bytes: first those left after the handshake, then from NetSSL.
std::int32_t readInput(NetWebSocketRefT* ref, void* buffer, std::int32_t size) {
    if (size <= 0) return 0;
    // The server may send its first frames together with the 101 response. Those bytes lie in the
    // input buffer and must be used up before newer ones are read.
    if (ref->inOffset < ref->inLength) {
        std::int32_t n = ref->inLength - ref->inOffset;
        if (n > size) n = size;
        std::memcpy(buffer, ref->in + ref->inOffset, static_cast<std::size_t>(n));
        ref->inOffset += n;
        // Lets NetWebSocketRecvMessage tell a step that read something from one that found no
        // input, since both can return 0.
        ref->progress = 1;
        if (ref->inOffset >= ref->inLength) ref->inOffset = ref->inLength = 0;
        return n;
    }
    const std::int32_t got = NetSSLRecv(ref->ssl, buffer, size);
    if (got > 0) {
        ref->lastActivity = TolmGetTickMs();
        ref->progress = 1;
    }
    return got;
}

// Runs when a control frame is complete, with its payload of at most 125 bytes in ref->control.
void actOnControl(NetWebSocketRefT* ref) {
    const std::int32_t length = ref->controlLength;
    if (ref->opcode == kClose) {
        // 1005 is the protocol's code for a close frame without a status. Otherwise the first two
        // bytes hold it, high byte first: 0x03 0xE8 is 1000. Codes outside 1000 to 1015 are
        // reported as 1100, so 4000 becomes 1100.
        std::int32_t code = 1005;
        if (length >= 2) code = (ref->control[0] << 8) | ref->control[1];
        ref->closeCode = code >= 1000 && code <= 1015 ? code : 1100;
        ref->closeLength = length;
        // From here on both receive functions return kNetWebSocketIdleOrFailed; the code and
        // reason stay available through 'crsn'.
        ref->state = kIdle;
        NetSSLDisconnect(ref->ssl);
    } else if (ref->opcode == kPing) {
        // Copied because the next control frame may overwrite ref->control before Update gets to
        // send the pong.
        std::memcpy(ref->pong, ref->control, static_cast<std::size_t>(length));
        ref->pongLength = length;
        ref->pongPending = 1;
    } else {
        ref->pongDeadline = 0;
        // The payload pointer leads into ref->control, so its contents last only until the next
        // control frame. The callback runs inside the application's receive call.
        if (ref->callback != nullptr) ref->callback(ref, ref->control, length, ref->callbackData);
    }
}

// One step of the frame reader into the caller's buffer.
std::int32_t recvStep(NetWebSocketRefT* ref, std::uint8_t* buffer, std::int32_t size) {
    // Each call does one stage: the header, a control payload or a piece of data. A return of 0
    // therefore means no data for the caller, not necessarily that nothing was read.
    ref->frameDone = 0;
    if (!ref->inFrame) {
        while (ref->headerHave < ref->headerNeed) {
            const std::int32_t got = readInput(ref, ref->header + ref->headerHave, ref->headerNeed - ref->headerHave);
            // The header bytes read so far stay in ref->header, and the next call goes on from
            // headerHave.
            if (got <= 0) return got;
            ref->headerHave += got;
            if (ref->headerHave == 2) {
                // Servers never mask (RFC 6455 5.1).
                if ((ref->header[1] & 0x80) != 0) {
                    failConnection(ref);
                    return kNetWebSocketBadFrame;
                }
                const std::int32_t code = ref->header[1] & 0x7f;
                // Lengthens the loop that is running: 126 means two more length bytes, 4 in all,
                // and 127 means eight more, 10 in all.
                ref->headerNeed = code == 126 ? 4 : code == 127 ? 10 : 2;
            }
        }
        const std::int32_t code = ref->header[1] & 0x7f;
        std::uint64_t length = static_cast<std::uint64_t>(code);
        if (code == 126) length = (static_cast<std::uint64_t>(ref->header[2]) << 8) | ref->header[3];
        if (code == 127) {
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | ref->header[i];
        }
        ref->fin = (ref->header[0] & 0x80) != 0 ? 1 : 0;
        ref->opcode = ref->header[0] & 0x0f;
        // Prepared for the next frame right away, since the fields of this one have been taken out
        // of the header.
        ref->headerHave = 0;
        ref->headerNeed = 2;
        const bool control = ref->opcode >= kClose;
        // Lengths this client cannot hold, and control frames RFC 6455 forbids.
        if (length >= 0x80000000ull || (control && (length > 125 || !ref->fin))) {
            failConnection(ref);
            return kNetWebSocketBadFrame;
        }
        ref->remaining = static_cast<std::uint32_t>(length);
        ref->inFrame = 1;
        ref->controlLength = static_cast<std::int32_t>(length);
        ref->controlRead = 0;
        // An empty data frame has no payload step that could finish it, so it is finished here. An
        // empty control frame keeps inFrame set and is handled by the next call.
        if (!control && length == 0) {
            ref->inFrame = 0;
            ref->frameDone = 1;
        }
        return 0;
    }
    if (ref->opcode >= kClose) {
        while (ref->remaining > 0) {
            // The header check allows at most 125 bytes here, so the payload fits into
            // ref->control.
            const std::int32_t got =
                    readInput(ref, ref->control + ref->controlRead, static_cast<std::int32_t>(ref->remaining));
            if (got < 0) {
                failConnection(ref);
                return got;
            }
            // The part received stays in ref->control, and the next call carries on with the rest.
            if (got == 0) return 0;
            ref->controlRead += got;
            ref->remaining -= static_cast<std::uint32_t>(got);
        }
        ref->inFrame = 0;
        actOnControl(ref);
        return 0;
    }
    // Takes no more than the buffer holds or the frame has left, so a small buffer gets the frame
    // in pieces and the next frame's header is never read as data.
    std::int32_t want = size;
    if (static_cast<std::uint32_t>(want) > ref->remaining) want = static_cast<std::int32_t>(ref->remaining);
    if (want <= 0) return 0;
    const std::int32_t got = readInput(ref, buffer, want);
    if (got < 0) {
        failConnection(ref);
        return got;
    }
    ref->remaining -= static_cast<std::uint32_t>(got);
    if (ref->remaining == 0) {
        ref->inFrame = 0;
        ref->frameDone = 1;
    }
    return got;
}

// Looks for a token in a comma-separated list without regard to case, so "keep-alive, Upgrade"
// contains "upgrade". The lengths must match too, which rules out "upgrades".
bool hasToken(const char* list, const char* token) {
    const auto tokenLength = static_cast<std::int32_t>(std::strlen(token));
    for (const char* p = list; *p != '\0';) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ',') ++p;
        const char* end = p;
        while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
        if (end - start == tokenLength && TolmStrnicmp(start, token, tokenLength) == 0) return true;
    }
    return false;
}

bool field(const char* header, const char* name, char (&value)[128]) {
    // A value that fills the array, 127 characters, may have been cut and is treated as absent.
    return HttpTextFieldValue(nullptr, header, name, value, sizeof value, nullptr) == 0 &&
           std::strlen(value) < sizeof value - 1;
}

// Accepts the upgrade if the status is 101, both upgrade fields are as expected and the accept
// value matches the one computed in Connect. A missing field fails like a wrong one.
bool responseValid(NetWebSocketRefT* ref, const char* header) {
    if (HttpTextStatusCode(header) != 101) return false;
    char value[128];
    if (!field(header, "upgrade", value) || TolmStricmp(value, "websocket") != 0) return false;
    if (!field(header, "connection", value) || !hasToken(value, "upgrade")) return false;
    return field(header, "sec-websocket-accept", value) && TolmStricmp(value, ref->accept) == 0;
}

// Reads a response header into the input buffer; the offset after the
// header, 0 while it is incomplete, -1 when it failed (connection failed).
std::int32_t readHeader(NetWebSocketRefT* ref) {
    // One byte stays free for the terminator that strstr relies on.
    const std::int32_t room = ref->inSize - 1 - ref->inLength;
    if (room <= 0) {
        failConnection(ref);
        return -1;
    }
    // Reads from NetSSL directly; readInput would take bytes out of the very buffer that is being
    // filled here.
    const std::int32_t got = NetSSLRecv(ref->ssl, ref->in + ref->inLength, room);
    if (got < 0) {
        failConnection(ref);
        return -1;
    }
    ref->inLength += got;
    ref->in[ref->inLength] = '\0';
    if (got > 0) ref->lastActivity = TolmGetTickMs();
    const char* end = std::strstr(ref->in, "\r\n\r\n");
    if (end == nullptr) {
        // A header that fills the buffer can never complete.
        if (ref->inLength >= ref->inSize - 1) {
            failConnection(ref);
            return -1;
        }
        return 0;
    }
    // What lies beyond this offset is not part of the header. With 129 header bytes and 10 frame
    // bytes the result is 129 while inLength is 139.
    return static_cast<std::int32_t>(end + 4 - ref->in);
}

// The request has been waiting in the output buffer since Connect, so a change of state is enough
// to have it sent.
void startRequest(NetWebSocketRefT* ref) { ref->state = kSendingRequest; }

// Writes the upgrade request into the output buffer, which is free because no frame can be sent
// before the connection is open. Returns -1 if it doesn't fit.
std::int32_t buildRequest(NetWebSocketRefT* ref, const char* path) {
    auto* out = reinterpret_cast<char*>(ref->out);
    std::int32_t length = 0;
    auto add = [&](const char* format, auto... args) {
        const std::int32_t room = ref->outSize - length;
        const int n = std::snprintf(out + length, room > 0 ? static_cast<std::size_t>(room) : 0, format, args...);
        // Adds the full length of the text even if it was cut, so the check at the end notices any
        // overflow without testing each line.
        length += n;
    };
    add("GET %s HTTP/1.1\r\n", path[0] != '\0' ? path : "/");
    add("Upgrade: websocket\r\n");
    add("Connection: upgrade\r\n");
    add("Sec-WebSocket-Key: %s\r\n", ref->key);
    add("Sec-WebSocket-Version: %d\r\n", ref->version);
    const char* extra = ref->extra;
    // Header lines given through 'apnd' replace the defaults for Host and User-Agent; sending both
    // would repeat the field.
    if (extra == nullptr || TolmStristr(extra, "Host:") == nullptr) {
        // The port is left out when it is the scheme's default. Connect has already turned port 80
        // of a wss URL into 443, so 80 here means plain ws. Port 8080 gives "Host: name:8080".
        if ((ref->secure && ref->port == 443) || ref->port == 80) add("Host: %s\r\n", ref->host);
        else add("Host: %s:%d\r\n", ref->host, ref->port);
    }
    if (extra == nullptr || TolmStristr(extra, "User-Agent:") == nullptr)
        add("User-Agent: NetWebSocket %d.%d/TS %d.%d.%d (%s)\r\n", 1, 1, 18, 0, 0, kNetWebSocketAgentPlatform);
    // The appended text ends with a line break, which 'apnd' sees to, so the empty line below
    // closes the header properly.
    if (extra != nullptr) add("%s", extra);
    else add("Accept: */*\r\n");
    add("\r\n");
    if (length >= ref->outSize) return -1;
    ref->outLength = length;
    ref->outSent = 0;
    return 0;
}

// For errors found before a connection is started, so there is nothing to disconnect. Passes the
// result through for use in a return statement.
std::int32_t fail(NetWebSocketRefT* ref, std::int32_t result) {
    ref->state = kFailed;
    return result;
}

}  // namespace

NetWebSocketRefT* NetWebSocketCreate(std::int32_t frameSize) {
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    auto* ref = static_cast<NetWebSocketRefT*>(
            vel::foundation::sdkMemAlloc(sizeof(NetWebSocketRefT), kMemTag, groupId, groupData));
    if (ref == nullptr) return nullptr;
    // Zeroing gives the idle state and null pointers, which NetWebSocketDestroy needs if one of
    // the allocations below fails.
    std::memset(static_cast<void*>(ref), 0, sizeof(NetWebSocketRefT));
    ref->groupId = groupId;
    ref->groupData = groupData;
    // Requests below 4096 are raised to it. The buffer gets 14 more bytes, so the largest frame
    // fits with its header.
    ref->frameLimit = frameSize > kMinFrame ? frameSize : kMinFrame;
    ref->outSize = ref->frameLimit + kMaxHeader;
    ref->inSize = kMinInput;
    ref->out = static_cast<std::uint8_t*>(allocate(ref, ref->outSize));
    ref->in = static_cast<char*>(allocate(ref, ref->inSize));
    ref->ssl = NetSSLCreate();
    if (ref->out == nullptr || ref->in == nullptr || ref->ssl == nullptr) {
        NetWebSocketDestroy(ref);
        return nullptr;
    }
    ref->in[0] = '\0';
    ref->version = kVersion;
    ref->timeoutMs = kDefaultTimeoutMs;
    ref->spam = 1;
    ref->headerNeed = 2;
    return ref;
}

NetWebSocketRefT* NetWebSocketCreateDefault() { return NetWebSocketCreate(kMinFrame); }

// Also cleans up after a failed Create, so each part may still be null.
void NetWebSocketDestroy(NetWebSocketRefT* ref) {
    if (ref == nullptr) return;
    release(ref, ref->extra);
    release(ref, ref->in);
    release(ref, ref->out);
    if (ref->ssl != nullptr) NetSSLDestroy(ref->ssl);
    const std::int32_t groupId = ref->groupId;
    void* groupData = ref->groupData;
    vel::foundation::sdkMemFree(ref, kMemTag, groupId, groupData);
}

void NetWebSocketCallback(NetWebSocketRefT* ref, NetWebSocketPongCb callback, void* userData) {
    ref->callback = callback;
    ref->callbackData = userData;
}

// Starts a connection and returns without waiting for it; Update does the rest. An active
// connection is dropped first, so it may be called in any state. A negative result leaves the
// state failed.
std::int32_t NetWebSocketConnect(NetWebSocketRefT* ref, const char* url) {
    if (ref->state != kIdle && ref->state != kFailed) {
        ref->state = kIdle;
        NetSSLDisconnect(ref->ssl);
    }
    resetFields(ref);
    // Checked first, since the URL's path and host are copied into the text of the requests.
    if (url == nullptr || HttpTextUrlUnsafe(url) != 0) return fail(ref, kNetWebSocketBadUrl);

    char scheme[16];
    std::int32_t port = 0, secure = 0;
    const char* path = HttpTextSplitUrlShort(url, scheme, sizeof scheme, ref->host, sizeof ref->host, &port, &secure);
    ref->secure = TolmStricmp(scheme, "wss") == 0 ? 1 : 0;
    // Port 80 from the split is replaced by the TLS default for wss.
    if (ref->secure && port == 80) port = 443;
    ref->port = port;

    // A new key for each connection, and with it the answer the server must give: the Base64 of
    // the SHA-1 over the key's 24 characters and the 36 of the GUID.
    std::uint8_t nonce[16];
    CryptRandGet(nonce, sizeof nonce);
    Base64Encode(nonce, sizeof nonce, ref->key, sizeof ref->key);
    CryptSha1T sha;
    CryptSha1Init(&sha);
    CryptSha1Update(&sha, ref->key, static_cast<std::uint32_t>(std::strlen(ref->key)));
    CryptSha1Update(&sha, kGuid, static_cast<std::uint32_t>(std::strlen(kGuid)));
    std::uint8_t digest[20];
    CryptSha1Final(&sha, digest, sizeof digest);
    Base64Encode(digest, sizeof digest, ref->accept, sizeof ref->accept);

    // Built before connecting, so a request that is too long fails without network traffic. It
    // also means that 'apnd' affects the next Connect and not the current one.
    if (buildRequest(ref, path != nullptr ? path : "") != 0) return fail(ref, -8);

    std::int32_t result = 0;
    if (ref->proxy[0] != '\0') {
        char text[300];
        std::snprintf(text, sizeof text, "%s%s", std::strstr(ref->proxy, "://") != nullptr ? "" : "http://",
                      ref->proxy);
        char proxyScheme[16], proxyHost[256];
        std::int32_t proxyPort = 0, proxySecure = 0;
        HttpTextSplitUrlShort(text, proxyScheme, sizeof proxyScheme, proxyHost, sizeof proxyHost, &proxyPort,
                              &proxySecure);
        if (proxyHost[0] == '\0' || proxyPort < 1 || proxySecure != 0 || TolmStricmp(proxyScheme, "http") != 0)
            return fail(ref, kNetWebSocketBadProxy);
        // Has a buffer of its own because the output buffer already holds the upgrade request,
        // which follows once the tunnel is open.
        const int n = std::snprintf(ref->connectRequest, sizeof ref->connectRequest,
                                    "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", ref->host, ref->port, ref->host,
                                    ref->port);
        if (n < 0 || n >= static_cast<int>(sizeof ref->connectRequest)) return fail(ref, -8);
        ref->connectLength = n;
        // Always a plain connection to the proxy; for wss, TLS begins inside the tunnel after the
        // proxy has agreed.
        result = NetSSLConnect(ref->ssl, 0, proxyHost, 0, proxyPort);
        ref->state = result < 0 ? kFailed : kProxyConnecting;
    } else {
        result = NetSSLConnect(ref->ssl, ref->secure, ref->host, 0, ref->port);
        ref->state = result < 0 ? kFailed : kConnecting;
    }
    // The timeout counts from here, so it also covers connecting and the handshake.
    ref->lastActivity = TolmGetTickMs();
    return result;
}

// Drops the connection without a close frame; 'clse' is the way to send one first.
std::int32_t NetWebSocketDisconnect(NetWebSocketRefT* ref) {
    ref->state = kIdle;
    return NetSSLDisconnect(ref->ssl);
}

// Each call makes a complete message of its own. Data beyond the frame limit isn't sent, and the
// return value says how much was taken.
std::int32_t NetWebSocketSend(NetWebSocketRefT* ref, const void* data, std::int32_t length) {
    return sendData(ref, kBinary, data, length, false);
}
std::int32_t NetWebSocketSendText(NetWebSocketRefT* ref, const char* text) {
    return sendData(ref, kText, text, static_cast<std::int32_t>(std::strlen(text)), false);
}
// For messages longer than a frame. The caller repeats the call with the bytes not yet taken until
// all are gone, and may not start another message in between, because the next message-mode call
// would continue this one.
std::int32_t NetWebSocketSendMessage(NetWebSocketRefT* ref, const void* data, std::int32_t length) {
    return sendData(ref, kBinary, data, length, true);
}
std::int32_t NetWebSocketSendMessageText(NetWebSocketRefT* ref, const char* text) {
    return sendData(ref, kText, text, static_cast<std::int32_t>(std::strlen(text)), true);
}

// Delivers payload without message boundaries.
std::int32_t NetWebSocketRecv(NetWebSocketRefT* ref, void* buffer, std::int32_t size) {
    if (ref->state == kIdle || ref->state == kFailed) return kNetWebSocketIdleOrFailed;
    if (ref->state != kOpen) return 0;
    return recvStep(ref, static_cast<std::uint8_t*>(buffer), size);
}

// Collects the frames of one message in the caller's buffer. The count is kept in ref but the
// bytes are not, so each call until the message is complete must pass a buffer with the bytes
// collected so far.
std::int32_t NetWebSocketRecvMessage(NetWebSocketRefT* ref, void* buffer, std::int32_t size) {
    if (ref->state == kIdle || ref->state == kFailed) return kNetWebSocketIdleOrFailed;
    if (ref->state != kOpen) return 0;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (;;) {
        // Only data needs room. With a full buffer the loop still reads headers and control
        // frames, so a final empty frame can complete the message.
        const bool dataPayload = ref->inFrame && ref->opcode < kClose && ref->remaining > 0;
        // Nothing has been taken from the frame yet, so the caller can go on with a larger buffer
        // that holds the same beginning.
        if (dataPayload && ref->collected >= size) return kNetWebSocketMessageFull;
        ref->progress = 0;
        const std::int32_t got = recvStep(ref, bytes + ref->collected, size - ref->collected);
        if (got < 0) return got;
        ref->collected += got;
        if (ref->frameDone && ref->fin) {
            const std::int32_t length = ref->collected;
            ref->collected = 0;
            return length;
        }
        // Ends when a close or an error has changed the state, or when the last step found no
        // input; otherwise the 0 just meant a header or a control frame.
        if (ref->state != kOpen || !ref->progress) return 0;
    }
}

std::int32_t NetWebSocketStatus(NetWebSocketRefT* ref, std::int32_t selector, void* buffer, std::int32_t size) {
    // Without a buffer it returns the full length, which lets a caller ask for the size. The
    // terminator is added only if there is room behind the data.
    auto copy = [&](const void* data, std::int32_t length) {
        if (buffer == nullptr || size <= 0) return length;
        std::int32_t n = length < size ? length : size;
        std::memcpy(buffer, data, static_cast<std::size_t>(n));
        if (n < size) static_cast<char*>(buffer)[n] = '\0';
        return n;
    };
    auto text = [&](const char* value) {
        if (buffer == nullptr || size <= 0) return static_cast<std::int32_t>(std::strlen(value));
        TolmStrCopy(static_cast<char*>(buffer), value, size);
        return static_cast<std::int32_t>(std::strlen(static_cast<char*>(buffer)));
    };
    if (selector == sel("crsn")) {
        // The buffer receives the raw close payload, so the reason text starts after the two code
        // bytes.
        copy(ref->control, ref->closeLength);
        return ref->closeCode;
    }
    if (selector == sel("essl")) return ref->sslFail;
    if (selector == sel("host")) return text(ref->host);
    if (selector == sel("hshd")) return text(ref->handshake);
    if (selector == sel("port")) return ref->port;
    if (selector == sel("prxy")) {
        if (buffer == nullptr || size < 1) return -1;
        return text(ref->proxy);
    }
    if (selector == sel("stat")) {
        if (ref->state == kIdle || ref->state == kFailed) return -1;
        if (ref->state != kOpen) return 0;
        // An open WebSocket reports whatever NetSSL says about the connection; 0 before that means
        // the handshake is still going on.
        return NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0);
    }
    if (selector == sel("time")) return ref->timedOut;
    return NetSSLStatus(ref->ssl, selector, buffer, size);
}

std::int32_t NetWebSocketControl(NetWebSocketRefT* ref, std::int32_t selector, std::int32_t value, std::int32_t value2,
                                 void* pointer) {
    const auto* text = static_cast<const char*>(pointer);
    if (selector == sel("apnd")) {
        if (text != nullptr && ref->extra != nullptr && std::strcmp(text, ref->extra) == 0) return 0;
        release(ref, ref->extra);
        ref->extra = nullptr;
        ref->extraSize = 0;
        if (text == nullptr || text[0] == '\0') return 0;
        const auto length = static_cast<std::int32_t>(std::strlen(text));
        const bool ended = length >= 2 && std::strcmp(text + length - 2, "\r\n") == 0;
        // Room for the terminator and for a missing line break: "X: 1" needs 4 + 3 = 7 bytes, and
        // with its line break 6 + 1, also 7.
        const std::int32_t size = length + (ended ? 1 : 3);
        ref->extra = static_cast<char*>(allocate(ref, size));
        if (ref->extra == nullptr) return -1;
        ref->extraSize = size;
        std::snprintf(ref->extra, static_cast<std::size_t>(size), "%s%s", text, ended ? "" : "\r\n");
        return 0;
    }
    if (selector == sel("clse")) {
        // One close for each connection; the flag is cleared by the next Connect.
        if (ref->closeStarted) return 0;
        ref->closeStarted = 1;
        std::int32_t length = 0;
        // The code goes first, high byte first, so 1000 becomes 0x03 0xE8. A reason without a code
        // is not sent, because the payload has to begin with the code.
        if (value != 0) {
            ref->closeOut[0] = static_cast<std::uint8_t>(value >> 8);
            ref->closeOut[1] = static_cast<std::uint8_t>(value);
            length = 2;
            if (text != nullptr) {
                std::int32_t reason = static_cast<std::int32_t>(TolmStrnlen(text, 253));
                if (reason > 123) reason = 123;  // a control payload holds 125 bytes
                std::memcpy(ref->closeOut + 2, text, static_cast<std::size_t>(reason));
                length += reason;
            }
        }
        ref->closeOutLength = length;
        if (ref->state == kOpen && ref->outLength == 0) {
            const std::int32_t sent = sendFrame(ref, kClose, ref->closeOut, length, false);
            return sent < 0 ? sent : length;
        }
        // Not open yet or a frame is still draining: the payload waits in closeOut until Update
        // can send it.
        ref->closePending = 1;
        return 0;
    }
    if (selector == sel("ires")) {
        const std::int32_t size = value > kMinInput ? value : kMinInput;
        // The new buffer must hold the bytes already received and their terminator, which the copy
        // below includes.
        if (size <= ref->inLength) return -1;
        auto* grown = static_cast<char*>(allocate(ref, size));
        if (grown == nullptr) return -1;
        std::memcpy(grown, ref->in, static_cast<std::size_t>(ref->inLength) + 1);
        release(ref, ref->in);
        ref->in = grown;
        ref->inSize = size;
        return 0;
    }
    if (selector == sel("keep")) {
        // Given in seconds; 0 or less turns the keep-alive off.
        ref->keepMs = value > 0 ? value * 1000 : 0;
        return 0;
    }
    if (selector == sel("ping") || selector == sel("pong")) {
        const std::int32_t length = text != nullptr ? static_cast<std::int32_t>(TolmStrnlen(text, 125)) : 0;
        const std::int32_t sent = sendData(ref, selector == sel("ping") ? kPing : kPong, text, length, false);
        // For a ping, value is the number of milliseconds to wait for the pong. Update ends the
        // connection when the deadline passes, and the pong is seen only while the application
        // keeps receiving.
        if (selector == sel("ping") && value > 0 && sent >= 0 && ref->state == kOpen) {
            ref->pongDeadline = TolmGetTickMs() + static_cast<std::uint32_t>(value);
            // 0 means no deadline, so one that falls on tick 0 is moved by a millisecond.
            if (ref->pongDeadline == 0) ref->pongDeadline = 1;
        }
        return sent;
    }
    if (selector == sel("prxy")) {
        if (text == nullptr) {
            ref->proxy[0] = '\0';
            return 0;
        }
        if (std::strlen(text) > 255) return -1;
        TolmStrCopy(ref->proxy, text, sizeof ref->proxy);
        return 0;
    }
    if (selector == sel("spam")) {
        ref->spam = value;
        return 0;
    }
    if (selector == sel("time")) {
        // Given in seconds: 60 becomes 60000 ms without traffic.
        ref->timeoutMs = value * 1000;
        return 0;
    }
    return NetSSLControl(ref->ssl, selector, value, value2, pointer);
}

// Call it regularly. The states are separate tests and not an else chain, so one call can pass
// through several stages if the transport is ready.
void NetWebSocketUpdate(NetWebSocketRefT* ref) {
    NetSSLUpdate(ref->ssl);
    if (ref->state == kIdle || ref->state == kFailed) return;
    const std::uint32_t now = TolmGetTickMs();
    // Either a silence longer than the timeout or an overdue pong ends the connection. The
    // deadline is compared through a signed difference, so it works across the tick's wrap.
    if (passed(now, ref->lastActivity, ref->timeoutMs) ||
        (ref->pongDeadline != 0 && static_cast<std::int32_t>(now - ref->pongDeadline) > 0)) {
        ref->state = kFailed;
        ref->timedOut = 1;
        return;
    }
    if (ref->state == kProxyConnecting) {
        const std::int32_t stat = NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0);
        if (stat > 0) ref->state = kProxyRequest;
        else if (stat < 0) failConnection(ref);
    }
    if (ref->state == kProxyRequest) {
        while (ref->connectSent < ref->connectLength) {
            const std::int32_t sent =
                    NetSSLSend(ref->ssl, ref->connectRequest + ref->connectSent, ref->connectLength - ref->connectSent);
            if (sent < 0) {
                failConnection(ref);
                return;
            }
            if (sent == 0) break;
            ref->connectSent += sent;
        }
        if (ref->connectSent >= ref->connectLength) ref->state = kProxyResponse;
    }
    if (ref->state == kProxyResponse) {
        const std::int32_t end = readHeader(ref);
        if (end < 0) return;
        if (end > 0) {
            // The status is read before the buffer is emptied; the server's own response is
            // collected in the same buffer next.
            const std::int32_t code = HttpTextStatusCode(ref->in);
            ref->inLength = ref->inOffset = 0;
            ref->in[0] = '\0';
            if (code < 200 || code > 299) {
                failConnection(ref);
                return;
            }
            if (!ref->secure) {
                startRequest(ref);
            } else {
                // The connection was opened to the proxy, so NetSSL is told the real server's name
                // before TLS starts. The state then returns to kConnecting to wait for TLS to
                // finish.
                NetSSLControl(ref->ssl, sel("host"), 0, 0, ref->host);
                if (NetSSLControl(ref->ssl, sel("secu"), 0, 0, nullptr) < 0) {
                    failConnection(ref);
                    return;
                }
                ref->state = kConnecting;
            }
        }
    }
    if (ref->state == kConnecting) {
        const std::int32_t stat = NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0);
        if (stat > 0) startRequest(ref);
        else if (stat < 0) failConnection(ref);
    }
    if (ref->state == kSendingRequest) {
        std::int32_t error = 0;
        if (!flush(ref, &error)) {
            failConnection(ref);
            return;
        }
        // An empty buffer means that the whole request is out; otherwise the next Update sends
        // more.
        if (ref->outLength == 0) ref->state = kReadingResponse;
    }
    if (ref->state == kReadingResponse) {
        const std::int32_t end = readHeader(ref);
        if (end <= 0) return;
        // Up to 511 bytes are kept for 'hshd'. The copy comes before the check, so a refused
        // response can be looked at too.
        const std::int32_t copied = end < static_cast<std::int32_t>(sizeof ref->handshake) - 1
                                            ? end
                                            : static_cast<std::int32_t>(sizeof ref->handshake) - 1;
        std::memcpy(ref->handshake, ref->in, static_cast<std::size_t>(copied));
        ref->handshake[copied] = '\0';
        if (!responseValid(ref, ref->in)) {
            failConnection(ref);
            return;
        }
        // Bytes behind the header are the first frames and stay in the buffer for readInput.
        ref->inOffset = end;
        if (ref->inOffset >= ref->inLength) ref->inOffset = ref->inLength = 0;
        ref->state = kOpen;
        return;
    }
    if (ref->state == kOpen) {
        // After keepMs without traffic an empty pong is queued, which needs no answer. Sending it
        // renews lastActivity, so the interval starts again.
        if (ref->keepMs > 0 && passed(now, ref->lastActivity, ref->keepMs) && !ref->pongPending) {
            ref->pongPending = 1;
            ref->pongLength = 0;
        }
        // A pong goes before a waiting close. If it doesn't drain at once, the buffer stays
        // occupied and the close waits for a later Update.
        if (ref->pongPending && ref->outLength == 0) {
            ref->pongPending = 0;
            if (sendFrame(ref, kPong, ref->pong, ref->pongLength, false) < 0) return;
        }
        if (ref->closePending && ref->outLength == 0) {
            ref->closePending = 0;
            if (sendFrame(ref, kClose, ref->closeOut, ref->closeOutLength, false) < 0) return;
        }
        // Sends the rest of a frame that the transport took in part, whether it came from the
        // application or from the lines above.
        if (ref->outLength != 0) {
            std::int32_t error = 0;
            if (!flush(ref, &error)) failConnection(ref);
        }
    }
}
