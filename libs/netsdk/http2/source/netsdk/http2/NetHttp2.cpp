/*
 * Speaks the client side of HTTP/2 over one NetSSL connection and carries its requests as streams
 * held by value in a fixed array. A request splits its URL, connects or replaces the connection
 * when the endpoint differs, encodes its header text and queues frames in a shared output buffer;
 * body bytes follow under the send windows. NetHttp2Update finishes connecting, flushes output,
 * cuts input into frames, answers the peer and checks timers, so it has to be called regularly.
 * Answers reach the owner through callbacks or wait in the stream for NetHttp2Recv. Errors found
 * in a frame are recorded first and become a GOAWAY at the end of the update.
 */
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/http/HttpText.h>
#include <netsdk/http2/Hpack.h>
#include <netsdk/http2/NetHttp2.h>
#include <netsdk/tls/NetSsl.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::int32_t kMemTag = TolmFourCc("phtp");
constexpr std::int32_t kMinBuffer = 16384;
constexpr std::int32_t kRequestTextSize = 2048;
constexpr std::int32_t kAgentVersion = 0x200;
constexpr std::int32_t kTableSize = 4096;
constexpr std::int32_t kSettingsAckMs = 60000;
// The largest window HTTP/2 allows, 2^31 - 1. It is 64 bits wide, like the windows themselves, so
// that a window plus an increment can be compared with it before anything overflows.
constexpr std::int64_t kMaxWindow = 0x7fffffff;
constexpr std::int32_t kFrameHeader = 9;
// Bounds the receive loop of one update, so that a peer sending without pause cannot keep
// NetHttp2Update, and the lock it holds, busy for good.
constexpr std::int32_t kReadsPerUpdate = 256;

enum : std::uint8_t {
    kData = 0,
    kHeaders = 1,
    kPriority = 2,
    kRstStream = 3,
    kSettings = 4,
    kPushPromise = 5,
    kPing = 6,
    kGoaway = 7,
    kWindowUpdate = 8,
    kContinuation = 9,
};
// kEndStream and kAck share bit 1 because the frame type decides its meaning: the first belongs to
// DATA and HEADERS, the second to SETTINGS and PING.
enum : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriorityFlag = 0x20 };
// Index of each setting (its id minus one).
enum : std::int32_t {
    kTableSizeSetting = 0,
    kEnablePush = 1,
    kMaxConcurrent = 2,
    kInitialWindow = 3,
    kMaxFrame = 4,
    kMaxHeaderList = 5,
    kSettingCount = 6,
};
// The values in force on both sides before a SETTINGS frame is exchanged. HTTP/2 sets no initial
// limit for concurrent streams or header list size; 0x7fffffff stands for that here.
constexpr std::uint32_t kDefaults[kSettingCount] = {4096, 1, 0x7fffffff, 65535, 16384, 0x7fffffff};
// 24 bytes without the terminator; sendPreface copies exactly that many.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Takes an array of five so that a selector which is not four characters plus the terminator fails
// to compile.
constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

// One request and its answer. Records move down in the array when an earlier one is freed and go
// away when the connection is reset, so a Stream pointer must not be used after a callback has
// run; look the id up again.
struct Stream {
    std::int32_t id;
    std::int32_t state;
    // Index into kHttpTextMethods, 0 to 6. readStream treats 0 as the method whose answer has no
    // body.
    std::int32_t type;
    // HTTP status, -1 until a header block has given one. A value below 200 may still be replaced
    // by a later block.
    std::int32_t code;
    std::int32_t rstCode;
    // Decoded text of the stream's header blocks, one after the other: interim answers, the final
    // one and trailers share this buffer and its capacity.
    char* headerText;
    std::int32_t headerLength;
    std::int32_t headerCapacity;
    char requestText[kRequestTextSize];
    // Used just for streams without a write callback; allocated when their first body bytes
    // arrive.
    char* recvBuf;
    std::int32_t recvSize;
    std::int32_t buffered;
    std::int64_t recvWindow;
    // May go below zero: a SETTINGS frame that lowers the initial window takes the difference from
    // streams already open. frameData treats a negative window as an empty one.
    std::int64_t sendWindow;
    NetHttp2WriteCbT write;
    NetHttp2CustomHeaderCbT customHeader;
    NetHttp2ReceiveHeaderCbT receiveHeader;
    void* userData;
    // Size of the request body: 0 for none, above 0 when it is known and ends the stream once
    // sent, below 0 when the caller ends it with an empty NetHttp2Send.
    std::int64_t bodyLength;
    std::int64_t bodySent;
    // Size of the answer's body: content-length once the header is read, -1 when unknown, and the
    // count really delivered after the end has been reached.
    std::int64_t bodySize;
    std::int64_t delivered;
    // How much NetHttp2RecvWhole has placed in the caller's buffer so far; it lets that call go on
    // where the last one stopped.
    std::int64_t wholeTotal;
    std::int64_t date;
    // Set when the stream ended by failure, not when it ended normally. It keeps the failure
    // callback to one call and makes reads return an error.
    std::uint8_t reported;
};

}  // namespace

struct NetHttp2RefT {
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;
    NetSSLRef* ssl;

    std::int32_t state;
    char host[256];
    std::int32_t port;
    std::uint8_t secure;
    char baseHost[256];
    std::int32_t basePort;
    std::uint8_t baseSecure;
    std::uint8_t baseSet;
    std::int32_t sslFail;
    char sslFailText[128];
    std::uint32_t result;
    // Either the error found here or the code of a received GOAWAY; errorPending tells the first
    // kind from the second.
    std::int32_t connError;
    std::uint8_t errorPending;  // connError was found here and goes out in GOAWAY
    std::int32_t lastStreamId;
    std::int32_t lastFrameType;
    std::uint8_t timedOut;
    // Set by a graceful GOAWAY: new requests are refused while the streams the peer still serves
    // run out, then updateConnected closes.
    std::uint8_t closing;
    std::uint8_t adopt;  // after 'impt': the next request names the connection's endpoint

    std::int32_t bufferSize;
    // Bytes from outSent up to outFill are waiting to go out. flush moves them to the front before
    // it returns normally, so new frames are appended at outFill with outSent back at 0.
    std::uint8_t* out;
    std::int32_t outSize;
    std::int32_t outFill;
    std::int32_t outSent;
    std::uint8_t* in;
    std::int32_t inSize;
    std::int32_t inFill;
    std::int64_t discard;      // bytes of an oversized frame still to drop
    std::uint32_t generation;  // counts resets: a callback may start another connection

    // peer holds what the other side announced and limits what we send. wanted holds what we would
    // like, local what the other side has acknowledged; incoming data is judged by local, since
    // the peer may not know the wanted values yet.
    std::uint32_t peer[kSettingCount];
    std::uint32_t wanted[kSettingCount];
    std::uint32_t local[kSettingCount];
    std::int64_t recvWindow;
    std::int64_t sendWindow;

    // A header block waiting for CONTINUATION frames (one per connection:
    // nothing may come between them).
    std::int32_t blockStream;
    std::uint8_t blockEndStream;
    std::uint8_t* block;
    std::int32_t blockLength;
    std::int32_t blockCapacity;

    // Client streams have odd ids: 1, 3, 5 and so on, two more for each request accepted. An
    // incoming frame with an id at or above this one names a stream that was never opened.
    std::int32_t nextId;
    std::int32_t count;
    std::int32_t streamBufferSize;
    Stream streams[kNetHttp2MaxStreams];

    std::int32_t timeoutMs;
    std::uint32_t connectDeadline;
    std::uint32_t settingsDeadline;
    std::uint8_t settingsPending;
    std::uint32_t nextPing;
    std::uint32_t idleDeadline;
    std::uint8_t pingOut;
    // Added to the real clock by tick; moved just by NetHttp2TestAdvanceTicks, so that timers can
    // be made to run out without waiting.
    std::uint32_t tickShift;

    std::uint8_t debug;
    std::uint8_t huffman;
    std::uint8_t keepAlive;
    std::uint8_t idleTimeout;
    std::uint8_t graceful;
    std::uint8_t peerSettingsSeen;

    char* append;
    std::int32_t appendCapacity;
    NetHttp2CustomHeaderCbT customHeader;
    NetHttp2ReceiveHeaderCbT receiveHeader;
    void* userData;

    HpackRefT* encoder;
    HpackRefT* decoder;
    std::uint32_t encoderMax;  // the encoder's table size, at most what the peer allows
};

namespace {

// Holds the critical section for the life of the object, so that early returns release it too.
// Stream callbacks run inside the call that triggered them, while this lock is held.
struct Lock {
    explicit Lock(NetHttp2RefT* ref) : mRef(ref) { TolmCritEnter(&ref->crit); }
    ~Lock() { TolmCritLeave(&mRef->crit); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    NetHttp2RefT* mRef;
};

// Takes a 64-bit size so that computed bounds can be passed without narrowing first; zero,
// negative and sizes above 2^31 - 1 give null instead of a wrapped allocation.
void* allocate(NetHttp2RefT* ref, std::int64_t size) {
    if (size <= 0 || size > 0x7fffffff) return nullptr;
    return vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(size), kMemTag, ref->groupId, ref->groupData);
}
void release(NetHttp2RefT* ref, void* block) {
    if (block != nullptr) vel::foundation::sdkMemFree(block, kMemTag, ref->groupId, ref->groupData);
}

std::uint32_t tick(const NetHttp2RefT* ref) { return TolmGetTickMs() + ref->tickShift; }
// Compares through the signed difference, so it stays right when the millisecond counter wraps:
// now = 5 and when = 0xfffffffb differ by 10, which counts as reached. The two must lie less than
// 2^31 ms, about 24 days, apart.
bool reached(std::uint32_t now, std::uint32_t when) { return static_cast<std::int32_t>(now - when) >= 0; }

// Reads big-endian. Widening each byte to unsigned before the shift keeps a first byte of 0x80 or
// more from shifting into a sign bit.
std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}
// The nine-byte frame header: 24-bit length, type, flags and a 31-bit id whose reserved top bit is
// cleared. A length of 16384 becomes the bytes 00 40 00.
void putHeader(std::uint8_t* p, std::int32_t length, std::uint8_t type, std::uint8_t flags, std::int32_t id) {
    p[0] = static_cast<std::uint8_t>(length >> 16);
    p[1] = static_cast<std::uint8_t>(length >> 8);
    p[2] = static_cast<std::uint8_t>(length);
    p[3] = type;
    p[4] = flags;
    put32(p + 5, static_cast<std::uint32_t>(id) & 0x7fffffffu);
}

// Appends one frame when it fits; false otherwise.
bool writeFrame(NetHttp2RefT* ref, std::uint8_t type, std::uint8_t flags, std::int32_t id, const void* payload,
                std::int32_t length) {
    // Checked for header and payload together, so a frame is queued whole or not at all and the
    // output never ends in half a frame.
    if (ref->outSize - ref->outFill < kFrameHeader + length) return false;
    putHeader(ref->out + ref->outFill, length, type, flags, id);
    if (length > 0) std::memcpy(ref->out + ref->outFill + kFrameHeader, payload, static_cast<std::size_t>(length));
    ref->outFill += kFrameHeader + length;
    return true;
}

// Null means the id was not opened on this connection or its record was freed. The pointer holds
// until a record is freed or the connection is reset.
Stream* findStream(NetHttp2RefT* ref, std::int32_t id) {
    for (std::int32_t i = 0; i < ref->count; ++i)
        if (ref->streams[i].id == id) return &ref->streams[i];
    return nullptr;
}

// Pointers and sizes are cleared as well, so that a second call on the same record frees nothing
// twice.
void freeStreamBuffers(NetHttp2RefT* ref, Stream* s) {
    release(ref, s->headerText);
    release(ref, s->recvBuf);
    s->headerText = nullptr;
    s->recvBuf = nullptr;
    s->headerCapacity = 0;
    s->recvSize = 0;
    s->buffered = 0;
}

// The states in which the peer may still send on the stream: its side has not ended, whether or
// not ours has.
bool receiving(const Stream* s) {
    return s->state == kNetHttp2StreamOpen || s->state == kNetHttp2StreamHalfClosedLocal;
}

// The error code follows the last frame handled: after RST_STREAM it is the stream's own code,
// otherwise the connection's.
NetHttp2WriteCbInfoT infoOf(const NetHttp2RefT* ref, const Stream* s) {
    return {s->type, s->code, ref->lastFrameType == kRstStream ? s->rstCode : ref->connError, ref->lastFrameType,
            s->id};
}

// Closes a stream that did not end normally and tells its write callback.
void report(NetHttp2RefT* ref, Stream* s) {
    // Makes the callback run once at most. State and flag are set before the call, so a callback
    // that asks for the stream's status already sees it closed and failed.
    if (s->reported) return;
    s->state = kNetHttp2StreamClosed;
    s->reported = 1;
    if (s->write != nullptr) {
        const NetHttp2WriteCbInfoT info = infoOf(ref, s);
        s->write(ref, &info, "", ref->timedOut ? kNetHttp2TimedOut : kNetHttp2Failed, s->userData);
    }
}

// Reads the count again on each pass because a callback may free records. Closed streams are
// skipped: they ended normally or were reported before. A stream whose answer is whole but whose
// request body is still being sent is reported.
void reportAll(NetHttp2RefT* ref) {
    for (std::int32_t i = 0; i < ref->count; ++i) {
        Stream* s = &ref->streams[i];
        if (s->state != kNetHttp2StreamClosed) report(ref, s);
    }
}

void resetStream(NetHttp2RefT* ref, Stream* s, std::int32_t code) {
    std::uint8_t payload[4];
    put32(payload, static_cast<std::uint32_t>(code));
    writeFrame(ref, kRstStream, 0, s->id, payload, 4);
    // Set before report so that a callback reading the stream's error finds the code.
    s->rstCode = code;
    report(ref, s);
}

void connectionError(NetHttp2RefT* ref, std::int32_t code) {
    // The first error wins, since later ones may just follow from it. Nothing is closed here:
    // callers are in the middle of a frame and still use the streams and the input;
    // updateConnected closes once they have returned.
    if (ref->errorPending) return;
    ref->connError = code;
    ref->errorPending = 1;
}

// Keeps the TLS failure for NetHttp2Status. Where a connection is dropped for it, this runs before
// dropConnection, which disconnects the NetSSL these values come from.
void failSsl(NetHttp2RefT* ref) {
    ref->sslFail = NetSSLStatus(ref->ssl, sel("fail"), ref->sslFailText, sizeof ref->sslFailText);
    ref->result = static_cast<std::uint32_t>(NetSSLStatus(ref->ssl, sel("hres"), nullptr, 0));
}

// Writes what the output holds; false on a send error.
bool flush(NetHttp2RefT* ref) {
    while (ref->outSent < ref->outFill) {
        const std::int32_t sent = NetSSLSend(ref->ssl, ref->out + ref->outSent, ref->outFill - ref->outSent);
        if (sent < 0) return false;
        // Zero means the connection takes no more now; the rest stays queued for the next flush.
        if (sent == 0) break;
        ref->outSent += sent;
        // Traffic of our own makes a ping needless, so each send puts the next one off by half the
        // time-out.
        ref->nextPing = tick(ref) + static_cast<std::uint32_t>(ref->timeoutMs / 2);
    }
    if (ref->outSent >= ref->outFill) {
        ref->outFill = ref->outSent = 0;
    } else if (ref->outSent > 0) {
        // Moves the unsent rest to the front to win back room. With outFill 100 and outSent 60, 40
        // bytes move down and the counters become 40 and 0.
        std::memmove(ref->out, ref->out + ref->outSent, static_cast<std::size_t>(ref->outFill - ref->outSent));
        ref->outFill -= ref->outSent;
        ref->outSent = 0;
    }
    return true;
}

// The Closing steps: GOAWAY at the start of the output, sent at once, every
// open stream reported, NetSSL disconnected.
void closeConnection(NetHttp2RefT* ref, std::int32_t code) {
    // GOAWAY makes sense just on an established connection; while connecting or after a failure
    // this part is skipped.
    if (NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0) > 0) {
        std::uint8_t payload[8];
        put32(payload, static_cast<std::uint32_t>(ref->nextId > 2 ? ref->nextId - 2 : 0));
        put32(payload + 4, static_cast<std::uint32_t>(code));
        // Drops whatever was still queued, so that GOAWAY has room and leaves first. Requests in
        // that output are not sent; their streams are reported below.
        ref->outFill = ref->outSent = 0;
        writeFrame(ref, kGoaway, 0, 0, payload, 8);
        // The connection may take the frame in pieces, so NetSSL is updated between tries; fifty
        // tries keep a stuck peer from blocking the close.
        for (int attempt = 0; attempt < 50 && ref->outFill > 0; ++attempt) {
            if (!flush(ref)) break;
            if (ref->outFill > 0) NetSSLUpdate(ref->ssl);
        }
    }
    ref->outFill = ref->outSent = 0;
    reportAll(ref);
    NetSSLDisconnect(ref->ssl);
    ref->state = kNetHttp2Closed;
    ref->closing = 0;
}

// Closed by a failure (TLS, time-out) with nothing more sent.
void dropConnection(NetHttp2RefT* ref) {
    // The streams are reported while their records still exist; the records stay, so the owner can
    // ask for their status until they are freed or the next connection starts.
    reportAll(ref);
    NetSSLDisconnect(ref->ssl);
    ref->state = kNetHttp2Closed;
    ref->closing = 0;
}

// Puts everything that belongs to one connection back to its start. Stream records go too, so ids
// handed out earlier are unknown afterwards. The wanted window and header list size are left alone
// because the owner can set them; they are announced again in the next preface.
void resetConnection(NetHttp2RefT* ref) {
    // Code that ran a callback compares this number with the one it saved and stops touching its
    // streams and input when they differ.
    ++ref->generation;
    for (std::int32_t i = 0; i < ref->count; ++i) freeStreamBuffers(ref, &ref->streams[i]);
    ref->count = 0;
    ref->nextId = 1;
    for (std::int32_t i = 0; i < kSettingCount; ++i) ref->peer[i] = ref->local[i] = kDefaults[i];
    ref->wanted[kTableSizeSetting] = kDefaults[kTableSizeSetting];
    // Server push is turned off, which is why processFrame treats PUSH_PROMISE as an error.
    ref->wanted[kEnablePush] = 0;
    ref->wanted[kMaxConcurrent] = kDefaults[kMaxConcurrent];
    ref->wanted[kMaxFrame] = kDefaults[kMaxFrame];
    ref->recvWindow = ref->sendWindow = 65535;
    // HPACK tables are built up by the blocks of one connection, so both directions must start
    // empty along with the peer's.
    HpackClear(ref->encoder);
    HpackClear(ref->decoder);
    HpackResize(ref->encoder, kTableSize, 0);
    HpackResize(ref->decoder, kTableSize, 0);
    ref->encoderMax = kTableSize;
    ref->blockStream = 0;
    ref->blockLength = 0;
    ref->connError = 0;
    ref->errorPending = 0;
    ref->lastStreamId = 0;
    ref->lastFrameType = 0;
    ref->timedOut = 0;
    ref->closing = 0;
    ref->settingsPending = 0;
    ref->pingOut = 0;
    ref->peerSettingsSeen = 0;
    ref->inFill = 0;
    ref->outFill = ref->outSent = 0;
    ref->discard = 0;
    ref->sslFail = 0;
    ref->sslFailText[0] = '\0';
}

// One SETTINGS frame with every wanted value that differs from the one in
// force; nothing when none differs or room is short.
void writeSettings(NetHttp2RefT* ref) {
    // Six bytes for each of six settings, 36 in the largest case. With the frame header that makes
    // 45, the room asked for below.
    std::uint8_t payload[6 * kSettingCount];
    std::int32_t length = 0;
    for (std::int32_t i = 0; i < kSettingCount; ++i) {
        if (ref->wanted[i] == ref->local[i]) continue;
        payload[length] = 0;
        payload[length + 1] = static_cast<std::uint8_t>(i + 1);
        put32(payload + length + 2, ref->wanted[i]);
        length += 6;
    }
    // Short room is no loss: wanted still differs from local, so updateConnected tries again.
    if (length == 0 || ref->outSize - ref->outFill < 45) return;
    writeFrame(ref, kSettings, 0, 0, payload, length);
    // While this is set updateConnected sends no further SETTINGS, and it fails the connection
    // when the acknowledgement has not come by the deadline.
    ref->settingsPending = 1;
    ref->settingsDeadline = tick(ref) + kSettingsAckMs;
}

// The frame takes 13 bytes, 9 of header and 4 of payload, which is the room updateConnected looks
// for before it calls this.
void writeWindowUpdate(NetHttp2RefT* ref, std::int32_t id, std::uint32_t increment) {
    std::uint8_t payload[4];
    put32(payload, increment & 0x7fffffffu);
    writeFrame(ref, kWindowUpdate, 0, id, payload, 4);
}

// The preface, our SETTINGS and the connection window raised to the
// maximum, put before anything requests queued while connecting.
void sendPreface(NetHttp2RefT* ref) {
    // Requests made while connecting are already framed in the output, but the peer must see the
    // preface first, so they are set aside and put back behind it.
    const std::int32_t queued = ref->outFill;
    std::uint8_t* saved = nullptr;
    if (queued > 0) {
        saved = static_cast<std::uint8_t*>(allocate(ref, queued));
        if (saved == nullptr) {
            connectionError(ref, kNetHttp2InternalError);
            return;
        }
        std::memcpy(saved, ref->out, static_cast<std::size_t>(queued));
    }
    ref->outFill = ref->outSent = 0;
    std::memcpy(ref->out, kPreface, 24);
    ref->outFill = 24;
    writeSettings(ref);
    if (ref->recvWindow < kMaxWindow) {
        // The connection window starts at 65535 and cannot be changed by SETTINGS, just by
        // WINDOW_UPDATE. The increment is 2147483647 - 65535 = 2147418112.
        writeWindowUpdate(ref, 0, static_cast<std::uint32_t>(kMaxWindow - ref->recvWindow));
        ref->recvWindow = kMaxWindow;
    }
    if (saved != nullptr) {
        // What goes first takes at most 24 + 45 + 13 = 82 bytes; requests framed while connecting
        // leave kNetHttp2Reserve bytes free for it.
        const std::int32_t fits = ref->outSize - ref->outFill < queued ? ref->outSize - ref->outFill : queued;
        std::memcpy(ref->out + ref->outFill, saved, static_cast<std::size_t>(fits));
        ref->outFill += fits;
        release(ref, saved);
    }
}

// Size of a buffer for decoded header text, terminator included. It uses the smaller of the
// acknowledged and the wanted limit, capped at 16 MiB: with 0x7fffffff acknowledged and 2048
// wanted the result is 2049. The cap also keeps the + 1 from overflowing.
std::int32_t textCapacity(const NetHttp2RefT* ref) {
    const std::uint32_t limit = ref->local[kMaxHeaderList] < ref->wanted[kMaxHeaderList] ? ref->local[kMaxHeaderList]
                                                                                         : ref->wanted[kMaxHeaderList];
    return static_cast<std::int32_t>(limit > 0x1000000 ? 0x1000000 : limit) + 1;
}

// Runs when DATA carries END_STREAM. The state changes before the callback, so the callback sees
// the stream as ended. Without a callback the body size is left to readStream, because buffered
// bytes are not delivered until they are read.
void endOfBody(NetHttp2RefT* ref, Stream* s) {
    if (s->state == kNetHttp2StreamOpen) s->state = kNetHttp2StreamHalfClosedRemote;
    else if (s->state == kNetHttp2StreamHalfClosedLocal) s->state = kNetHttp2StreamClosed;
    if (s->write != nullptr) {
        s->bodySize = s->delivered;
        const NetHttp2WriteCbInfoT info = infoOf(ref, s);
        s->write(ref, &info, "", kNetHttp2Complete, s->userData);
    }
}

// Decodes one whole header block for the stream (null: a stream no longer
// here, decoded only to keep the table in step). A block that does not
// decode, or whose text does not fit, fails the connection: the shared
// table would be out of step for every later block.
void decodeBlock(NetHttp2RefT* ref, std::int32_t id, const std::uint8_t* block, std::int32_t length, bool endStream,
                 bool discard) {
    Stream* s = discard ? nullptr : findStream(ref, id);
    char* scratch = nullptr;
    char* target;
    std::int32_t space;
    if (s != nullptr) {
        // The first block of a stream allocates the text buffer. Later blocks are appended after
        // it and must fit in what is left of the same capacity.
        if (s->headerText == nullptr) {
            s->headerCapacity = textCapacity(ref);
            s->headerText = static_cast<char*>(allocate(ref, s->headerCapacity));
            if (s->headerText == nullptr) {
                connectionError(ref, kNetHttp2InternalError);
                return;
            }
            s->headerText[0] = '\0';
            s->headerLength = 0;
        }
        target = s->headerText + s->headerLength;
        space = s->headerCapacity - s->headerLength;
    } else {
        space = textCapacity(ref);
        scratch = static_cast<char*>(allocate(ref, space));
        if (scratch == nullptr) {
            connectionError(ref, kNetHttp2InternalError);
            return;
        }
        target = scratch;
    }
    // A space of 1 holds nothing but the terminator, so it is treated like a failed decode.
    const std::int32_t decoded = space > 1 ? HpackDecode(ref->decoder, block, length, target, space) : -1;
    release(ref, scratch);
    if (decoded < 0 || decoded >= space) {
        connectionError(ref, kNetHttp2CompressionError);
        return;
    }
    if (s == nullptr) return;
    target[decoded] = '\0';
    // Lets the final status follow an interim one: after 100 a block with 200 is read, while
    // trailers after 200 leave status, size and date as they are.
    if (s->code < 200) {
        const std::int32_t status = HttpTextStatusCode(target);
        if (status > 0) {
            s->code = status;
            char value[64];
            s->bodySize = -1;
            if (HttpTextFieldValue(nullptr, target, "content-length", value, sizeof value, nullptr) == 0) {
                std::int64_t size = 0;
                bool digits = value[0] != '\0';
                for (const char* p = value; *p != '\0'; ++p) {
                    // The limit is tested before multiplying: up to (INT64_MAX - 9) / 10 the next
                    // size * 10 + digit still fits. "1234" grows as 1, 12, 123, 1234; "12a" or an
                    // empty value leaves the size at -1.
                    if (*p < '0' || *p > '9' || size > (INT64_MAX - 9) / 10) {
                        digits = false;
                        break;
                    }
                    size = size * 10 + (*p - '0');
                }
                if (digits) s->bodySize = size;
            }
            if (HttpTextFieldValue(nullptr, target, "last-modified", value, sizeof value, nullptr) == 0)
                s->date = TolmParseDate(value);
        }
    }
    s->headerLength += decoded;
    // Callback and user pointer are chosen as a pair: the stream's own callback gets the stream's
    // pointer, the connection's callback the connection's.
    NetHttp2ReceiveHeaderCbT callback = s->receiveHeader != nullptr ? s->receiveHeader : ref->receiveHeader;
    void* user = s->receiveHeader != nullptr ? s->userData : ref->userData;
    const bool ended = endStream;
    if (ended) {
        if (s->state == kNetHttp2StreamOpen) s->state = kNetHttp2StreamHalfClosedRemote;
        else if (s->state == kNetHttp2StreamHalfClosedLocal) s->state = kNetHttp2StreamClosed;
    }
    // Copied because the callback may free this stream or shift the array, after which s points at
    // another record or none.
    const std::int32_t streamId = s->id;
    const std::uint32_t generation = ref->generation;
    if (callback != nullptr) callback(ref, streamId, target, static_cast<std::uint32_t>(decoded), user);
    // The completion comes after the header callback, and just if the connection is still the same
    // and the stream still exists and has not been reported as failed meanwhile.
    if (ended && ref->generation == generation) {
        s = findStream(ref, streamId);
        if (s != nullptr && s->write != nullptr && !s->reported) {
            s->bodySize = s->delivered;
            const NetHttp2WriteCbInfoT info = infoOf(ref, s);
            s->write(ref, &info, "", kNetHttp2Complete, s->userData);
        }
    }
}

// Starts or extends the stored fragment of a header block.
bool storeFragment(NetHttp2RefT* ref, const std::uint8_t* data, std::int32_t length) {
    // The buffer is kept for later blocks and replaced when the header limit has grown.
    if (ref->block == nullptr || ref->blockCapacity < textCapacity(ref)) {
        release(ref, ref->block);
        ref->blockCapacity = textCapacity(ref);
        ref->block = static_cast<std::uint8_t*>(allocate(ref, ref->blockCapacity));
        ref->blockLength = 0;
        if (ref->block == nullptr) {
            ref->blockCapacity = 0;
            connectionError(ref, kNetHttp2InternalError);
            return false;
        }
    }
    // The encoded block is held to the same limit as its decoded text, so a peer that sends
    // CONTINUATION without end cannot make it grow further.
    if (length > ref->blockCapacity - ref->blockLength) {
        connectionError(ref, kNetHttp2CompressionError);
        return false;
    }
    std::memcpy(ref->block + ref->blockLength, data, static_cast<std::size_t>(length));
    ref->blockLength += length;
    return true;
}

void receiveGoaway(NetHttp2RefT* ref, std::int32_t last, std::int32_t code) {
    ref->lastStreamId = last;
    ref->connError = code;
    bool remain = false;
    // With graceful closing on and no error given, streams above the last id were not taken up by
    // the peer and end as refused; the others go on. With streams 1, 3 and 5 and a last id of 3,
    // stream 5 is reported while 1 and 3 continue.
    if (ref->graceful && code == kNetHttp2NoError) {
        for (std::int32_t i = 0; i < ref->count; ++i) {
            Stream* s = &ref->streams[i];
            if (s->state == kNetHttp2StreamClosed) continue;
            if (s->id > last) {
                s->rstCode = kNetHttp2RefusedStream;
                report(ref, s);
            } else {
                remain = true;
            }
        }
    }
    if (remain) {
        ref->closing = 1;
        return;
    }
    // Nothing is left to wait for, or the close is not a graceful one: the remaining streams fail
    // now and the connection is closed without an answer.
    reportAll(ref);
    ref->state = kNetHttp2Closed;
    NetSSLDisconnect(ref->ssl);
}

void applySettings(NetHttp2RefT* ref, const std::uint8_t* p, std::int32_t length) {
    std::uint32_t next[kSettingCount];
    // Values are collected in a copy, so a bad entry further on leaves the settings in force
    // untouched. When an id occurs twice the last value counts.
    std::memcpy(next, ref->peer, sizeof next);
    for (std::int32_t at = 0; at + 6 <= length; at += 6) {
        const std::uint32_t id = static_cast<std::uint32_t>(p[at]) << 8 | p[at + 1];
        const std::uint32_t value = read32(p + at + 2);
        // HTTP/2 requires unknown settings to be ignored.
        if (id < 1 || id > kSettingCount) continue;
        if (id == 2 && value > 1) return connectionError(ref, kNetHttp2ProtocolError);
        if (id == 5 && (value < 16384 || value > 16777215)) return connectionError(ref, kNetHttp2ProtocolError);
        if (id == 4 && value > kMaxWindow) return connectionError(ref, kNetHttp2FlowControlError);
        next[id - 1] = value;
    }
    // A new initial window also applies to streams already open, by its difference. Going from
    // 65535 to 1000 is a change of -64535; a stream with 60000 left then stands at -4535 and waits
    // for updates. The connection window is not affected.
    const std::int64_t change =
            static_cast<std::int64_t>(next[kInitialWindow]) - static_cast<std::int64_t>(ref->peer[kInitialWindow]);
    // A first pass checks the streams before the second changes one, so an overflow leaves no
    // window half adjusted.
    for (std::int32_t i = 0; i < ref->count; ++i) {
        const Stream* s = &ref->streams[i];
        if ((s->state == kNetHttp2StreamOpen || s->state == kNetHttp2StreamHalfClosedRemote) &&
            s->sendWindow + change > kMaxWindow)
            return connectionError(ref, kNetHttp2FlowControlError);
    }
    for (std::int32_t i = 0; i < ref->count; ++i) {
        Stream* s = &ref->streams[i];
        if (s->state == kNetHttp2StreamOpen || s->state == kNetHttp2StreamHalfClosedRemote) s->sendWindow += change;
    }
    std::memcpy(ref->peer, next, sizeof next);
    if (ref->outSize - ref->outFill >= 45) writeFrame(ref, kSettings, kAck, 0, nullptr, 0);
    // A smaller table than the peer allows is always safe; a change is
    // announced in the next block.
    const std::uint32_t table = ref->peer[kTableSizeSetting] < kTableSize ? ref->peer[kTableSizeSetting] : kTableSize;
    if (table != ref->encoderMax) {
        HpackResize(ref->encoder, table, 1);
        ref->encoderMax = table;
    }
    ref->peerSettingsSeen = 1;
}

// Our settings come into force here, when the peer has confirmed them. Streams opened earlier
// started with the old window: going from 65535 to 0x7fffffff adds 2147418112 to each one that can
// still receive.
void settingsAcknowledged(NetHttp2RefT* ref) {
    const std::int64_t change = static_cast<std::int64_t>(ref->wanted[kInitialWindow]) -
                                static_cast<std::int64_t>(ref->local[kInitialWindow]);
    std::memcpy(ref->local, ref->wanted, sizeof ref->local);
    ref->settingsPending = 0;
    for (std::int32_t i = 0; i < ref->count; ++i) {
        Stream* s = &ref->streams[i];
        if (receiving(s)) s->recvWindow += change;
    }
}

// Handles one whole frame; false asks the reader to stop until the owner
// reads a stream.
bool processFrame(NetHttp2RefT* ref, std::uint8_t type, std::uint8_t flags, std::int32_t id,
                  const std::uint8_t* payload, std::int32_t length) {
    // Between HEADERS without END_HEADERS and its last CONTINUATION no other frame may come, since
    // the block is one unit for the shared table.
    if (ref->blockStream != 0 && (type != kContinuation || id != ref->blockStream)) {
        connectionError(ref, kNetHttp2ProtocolError);
        return true;
    }
    Stream* s = id != 0 ? findStream(ref, id) : nullptr;
    // A frame for a stream we no longer hold: header blocks are still
    // decoded so the table stays in step, DATA still counts against the
    // connection window.
    const bool gone = id != 0 && s == nullptr;

    const std::uint8_t* data = payload;
    std::int32_t size = length;
    if ((flags & kPadded) != 0 && (type == kData || type == kHeaders || type == kPushPromise)) {
        if (length < 1) {
            connectionError(ref, kNetHttp2FrameSizeError);
            return true;
        }
        // The first payload byte counts the padding at the end. Length 10 with padding 3 leaves 10
        // - 1 - 3 = 6 bytes of data. Padding of length - 1 is allowed and leaves none.
        const std::int32_t pad = payload[0];
        if (pad >= length) {
            connectionError(ref, kNetHttp2ProtocolError);
            return true;
        }
        data = payload + 1;
        size = length - 1 - pad;
    }

    switch (type) {
    case kData: {
        if (id == 0) {
            connectionError(ref, kNetHttp2ProtocolError);
            return true;
        }
        // Flow control counts the whole payload, padding included, so both windows use length here
        // and not size.
        if (length > ref->recvWindow) {
            connectionError(ref, kNetHttp2FlowControlError);
            return true;
        }
        // Taken before the stream is looked at: DATA for a freed or closed stream was charged by
        // the peer as well, and skipping it would let the two counts drift apart.
        ref->recvWindow -= length;
        if (gone || s->state == kNetHttp2StreamClosed) return true;
        if (!receiving(s)) {
            resetStream(ref, s, kNetHttp2StreamClosedError);
            return true;
        }
        if (length > s->recvWindow) {
            resetStream(ref, s, kNetHttp2FlowControlError);
            return true;
        }
        s->recvWindow -= length;
        const bool end = (flags & kEndStream) != 0;
        if (s->write != nullptr) {
            if (size > 0) {
                s->delivered += size;
                const NetHttp2WriteCbInfoT info = infoOf(ref, s);
                // The write callback may free this stream or start another connection. The
                // generation is compared first, then the stream is found again before END_STREAM
                // is handled.
                const std::uint32_t generation = ref->generation;
                s->write(ref, &info, reinterpret_cast<const char*>(data), size, s->userData);
                if (ref->generation != generation) return true;
                s = findStream(ref, id);
                if (s == nullptr || s->reported) return true;
            }
            if (end) endOfBody(ref, s);
            return true;
        }
        if (size > 0) {
            if (s->recvBuf == nullptr) {
                s->recvSize = ref->streamBufferSize;
                s->recvBuf = static_cast<char*>(allocate(ref, s->recvSize));
                if (s->recvBuf == nullptr) {
                    s->recvSize = 0;
                    resetStream(ref, s, kNetHttp2InternalError);
                    return true;
                }
            }
            // processInput holds a frame back while older bytes fill the buffer, so what fails
            // here is a frame larger than the whole empty buffer.
            if (size > s->recvSize - s->buffered) {
                resetStream(ref, s, kNetHttp2FlowControlError);
                return true;
            }
            std::memcpy(s->recvBuf + s->buffered, data, static_cast<std::size_t>(size));
            s->buffered += size;
        }
        if (end) endOfBody(ref, s);
        return true;
    }
    case kHeaders: {
        if (id == 0) {
            connectionError(ref, kNetHttp2ProtocolError);
            return true;
        }
        if ((flags & kPriorityFlag) != 0) {
            if (size < 5) {
                connectionError(ref, kNetHttp2FrameSizeError);
                return true;
            }
            // Skips the stream dependency (4 bytes) and weight (1 byte); priorities are not used
            // here.
            data += 5;
            size -= 5;
        }
        // Blocks on streams that cannot take them are decoded all the same.
        const bool unwanted = gone || !receiving(s);
        if ((flags & kEndHeaders) != 0) {
            const std::uint32_t generation = ref->generation;
            decodeBlock(ref, id, data, size, (flags & kEndStream) != 0, unwanted);
            if (ref->errorPending || ref->generation != generation) return true;
        } else {
            // The block goes on in CONTINUATION frames. END_STREAM is kept because just the
            // HEADERS frame carries it, and it takes effect when the block is complete.
            ref->blockLength = 0;
            if (!storeFragment(ref, data, size)) return true;
            ref->blockStream = id;
            ref->blockEndStream = (flags & kEndStream) != 0 ? 1 : 0;
            return true;
        }
        // Header callbacks may have moved or freed the record, so it is looked up again. A live
        // stream whose remote side had already ended is then reset for sending more headers.
        s = findStream(ref, id);
        if (s != nullptr && !gone && unwanted && s->state != kNetHttp2StreamClosed)
            resetStream(ref, s, kNetHttp2StreamClosedError);
        return true;
    }
    case kContinuation: {
        // The check at the top lets CONTINUATION through when no block is open; here it is
        // refused, as blockStream is then 0.
        if (id == 0 || ref->blockStream != id) {
            connectionError(ref, kNetHttp2ProtocolError);
            return true;
        }
        if (!storeFragment(ref, payload, length)) return true;
        if ((flags & kEndHeaders) == 0) return true;
        // Cleared before decoding, so that the next frame is accepted as the start of something
        // new.
        ref->blockStream = 0;
        const bool unwanted = gone || !receiving(s);
        const std::uint32_t generation = ref->generation;
        decodeBlock(ref, id, ref->block, ref->blockLength, ref->blockEndStream != 0, unwanted);
        ref->blockLength = 0;
        if (ref->errorPending || ref->generation != generation) return true;
        s = findStream(ref, id);
        if (s != nullptr && !gone && unwanted && s->state != kNetHttp2StreamClosed)
            resetStream(ref, s, kNetHttp2StreamClosedError);
        return true;
    }
    case kPriority:
        if (id == 0) {
            connectionError(ref, kNetHttp2ProtocolError);
        } else if (length != 5) {
            // A wrong length harms no shared state, so just the stream is reset, not the
            // connection.
            if (s != nullptr && s->state != kNetHttp2StreamClosed) resetStream(ref, s, kNetHttp2FrameSizeError);
        }
        return true;
    case kRstStream:
        if (id == 0) {
            connectionError(ref, kNetHttp2ProtocolError);
            return true;
        }
        if (length != 4) {
            connectionError(ref, kNetHttp2FrameSizeError);
            return true;
        }
        if (gone) return true;
        // Stored before report, because infoOf hands this code to the callback when the last frame
        // was RST_STREAM.
        s->rstCode = static_cast<std::int32_t>(read32(payload));
        // After END_STREAM the response is whole and stays; the reset only
        // ends what we still send.
        if (s->state == kNetHttp2StreamHalfClosedRemote) s->state = kNetHttp2StreamClosed;
        else if (s->state != kNetHttp2StreamClosed) report(ref, s);
        return true;
    case kSettings:
        if (id != 0) {
            connectionError(ref, kNetHttp2ProtocolError);
        } else if (length % 6 != 0 || ((flags & kAck) != 0 && length != 0)) {
            connectionError(ref, kNetHttp2FrameSizeError);
        } else if ((flags & kAck) != 0) {
            // An acknowledgement nobody is waiting for is ignored; otherwise it would bring wanted
            // values into force that were not announced.
            if (ref->settingsPending) settingsAcknowledged(ref);
        } else {
            applySettings(ref, payload, length);
        }
        return true;
    case kPushPromise: connectionError(ref, kNetHttp2ProtocolError); return true;
    // A request is answered with the same eight bytes, 17 with the frame header, when there is
    // room; an answer to our own ping allows the next one.
    case kPing:
        if (id != 0) {
            connectionError(ref, kNetHttp2ProtocolError);
        } else if (length != 8) {
            connectionError(ref, kNetHttp2FrameSizeError);
        } else if ((flags & kAck) != 0) {
            ref->pingOut = 0;
        } else if (ref->outSize - ref->outFill >= 17) {
            writeFrame(ref, kPing, kAck, 0, payload, 8);
        }
        return true;
    case kGoaway:
        if (id != 0) {
            connectionError(ref, kNetHttp2ProtocolError);
        } else if (length < 8) {
            connectionError(ref, kNetHttp2FrameSizeError);
        } else {
            // Eight bytes are the last stream id and the error code; debug data after them is not
            // used.
            receiveGoaway(ref, static_cast<std::int32_t>(read32(payload) & 0x7fffffffu),
                          static_cast<std::int32_t>(read32(payload + 4)));
        }
        return true;
    case kWindowUpdate: {
        if (length != 4) {
            connectionError(ref, kNetHttp2FrameSizeError);
            return true;
        }
        const std::int64_t increment = read32(payload) & 0x7fffffffu;
        if (id == 0) {
            // A zero increment is an error in HTTP/2. On stream 0 it, or a window beyond 2^31 - 1,
            // fails the connection; on a single stream the same cases just reset that stream.
            if (increment == 0 || ref->sendWindow + increment > kMaxWindow)
                connectionError(ref, increment == 0 ? kNetHttp2ProtocolError : kNetHttp2FlowControlError);
            else ref->sendWindow += increment;
            return true;
        }
        if (gone || s->state == kNetHttp2StreamClosed) return true;
        if (increment == 0) resetStream(ref, s, kNetHttp2ProtocolError);
        else if (s->sendWindow + increment > kMaxWindow) resetStream(ref, s, kNetHttp2FlowControlError);
        else s->sendWindow += increment;
        return true;
    }
    // Unknown frame types must be ignored, so that extensions do not break the connection.
    default: return true;
    }
}

// Handles the whole frames at the start of the input; false when a stream's
// receive buffer must be read first.
bool processInput(NetHttp2RefT* ref) {
    // Offset of the first byte not yet handled. Frames are consumed by moving it; the rest is
    // moved to the front once, after the loop.
    std::int32_t at = 0;
    bool more = true;
    const std::uint32_t generation = ref->generation;
    while (ref->state == kNetHttp2Connected && !ref->errorPending) {
        if (ref->discard > 0) {
            // Drops as much of an oversized frame as has arrived. With 20000 to drop and 16000
            // present, 4000 remain for later calls and parsing resumes right after them.
            const std::int64_t drop = ref->discard < ref->inFill - at ? ref->discard : ref->inFill - at;
            at += static_cast<std::int32_t>(drop);
            ref->discard -= drop;
            if (ref->discard > 0) break;
            continue;
        }
        if (ref->inFill - at < kFrameHeader) break;
        const std::uint8_t* p = ref->in + at;
        const std::int32_t length = static_cast<std::int32_t>(p[0]) << 16 | static_cast<std::int32_t>(p[1]) << 8 | p[2];
        const std::uint8_t type = p[3];
        const std::uint8_t flags = p[4];
        const auto id = static_cast<std::int32_t>(read32(p + 5) & 0x7fffffffu);
        // Set before the frame is handled, since infoOf and NetHttp2Status choose the error code
        // by it.
        ref->lastFrameType = type;
        Stream* s = id != 0 ? findStream(ref, id) : nullptr;
        const bool knownType = type <= kContinuation && type != kPriority;
        // An id we have not reached yet is an idle stream, where known frames are a protocol
        // error. PRIORITY is allowed there, and unknown types are ignored.
        if (id != 0 && s == nullptr && id >= ref->nextId && knownType) {
            connectionError(ref, kNetHttp2ProtocolError);
            break;
        }
        if (static_cast<std::uint32_t>(length) > ref->local[kMaxFrame]) {
            // These frames change state shared by the whole connection, such as the header table,
            // so dropping one unread would leave both sides out of step. Others cost just their
            // stream.
            if (type == kHeaders || type == kPushPromise || type == kContinuation || id == 0 || ref->blockStream != 0) {
                connectionError(ref, kNetHttp2FrameSizeError);
                break;
            }
            // Too long for the input buffer: the stream is reset and the
            // frame's bytes are dropped as they arrive.
            if (type == kData) ref->recvWindow -= length;
            if (s != nullptr && s->state != kNetHttp2StreamClosed) resetStream(ref, s, kNetHttp2FrameSizeError);
            at += kFrameHeader;
            ref->discard = length;
            continue;
        }
        // A frame is handled once it is complete; a partial one stays until more input arrives.
        if (ref->inFill - at < kFrameHeader + length) break;
        if (type == kData && s != nullptr && s->write == nullptr && receiving(s) && ref->blockStream == 0) {
            const std::int32_t payload = length;
            // Holds the frame back until the owner has read enough, which also stops the other
            // streams behind it. With a 16384-byte buffer holding 10000, a frame of 8192 waits
            // because 6384 are free. An empty buffer is let through: waiting could not make more
            // room.
            if (s->buffered > 0 && payload > s->recvSize - s->buffered) {
                more = false;
                break;
            }
        }
        at += kFrameHeader + length;
        processFrame(ref, type, flags, id, p + kFrameHeader, length);
        // A callback reset the connection: this input is gone with it.
        if (ref->generation != generation) return false;
    }
    if (at > 0) {
        std::memmove(ref->in, ref->in + at, static_cast<std::size_t>(ref->inFill - at));
        ref->inFill -= at;
    }
    return more;
}

// A closed stream with unread bytes still counts, so a graceful close waits for its owner to read
// them.
bool streamActive(const Stream* s) { return s->state != kNetHttp2StreamClosed || s->buffered > 0; }

void startConnect(NetHttp2RefT* ref) {
    // A NetSSL taken over may still offer HTTP/1.1 as well.
    char alpn[] = "h2";
    NetSSLControl(ref->ssl, sel("alpn"), 0, 0, alpn);
    // Host, port and secure must be set before this call. A connect that fails at once leaves the
    // state closed, which is how startRequest notices it.
    ref->state = kNetHttp2Connecting;
    ref->connectDeadline = tick(ref) + static_cast<std::uint32_t>(ref->timeoutMs);
    if (NetSSLConnect(ref->ssl, ref->secure, ref->host, 0, ref->port) != 0) {
        failSsl(ref);
        ref->state = kNetHttp2Closed;
    }
}

void updateConnecting(NetHttp2RefT* ref) {
    // Below zero the connection failed, zero means it is still being made, above zero it is up.
    const std::int32_t stat = NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0);
    if (stat < 0) {
        failSsl(ref);
        dropConnection(ref);
    } else if (stat == 0) {
        if (reached(tick(ref), ref->connectDeadline)) {
            ref->timedOut = 1;
            dropConnection(ref);
        }
    } else {
        // Comes before the state change, so that the preface is at the front of the output when
        // updateConnected, which runs in the same NetHttp2Update, flushes it.
        sendPreface(ref);
        ref->state = kNetHttp2Connected;
        const std::uint32_t now = tick(ref);
        ref->idleDeadline = now + static_cast<std::uint32_t>(ref->timeoutMs);
        ref->nextPing = now + static_cast<std::uint32_t>(ref->timeoutMs / 2);
    }
}

// One round on a live connection: send, take input, then timers, windows, closing and a last send.
// Steps that can end the connection return or are followed by a state check, since later steps
// rely on it being open.
void updateConnected(NetHttp2RefT* ref) {
    if (!flush(ref)) {
        failSsl(ref);
        dropConnection(ref);
        return;
    }
    // Input left from the last round goes first: a frame held back for a full stream buffer may
    // fit now. If it does not, nothing more is read, which lets the peer's sending back up.
    bool more = processInput(ref);
    for (std::int32_t reads = 0;
         more && reads < kReadsPerUpdate && ref->state == kNetHttp2Connected && !ref->errorPending && ref->discard >= 0;
         ++reads) {
        // No free input room: reading would ask for zero bytes, so the rest waits for a later
        // round.
        if (ref->inFill >= ref->inSize) break;
        const std::int32_t got = NetSSLRecv(ref->ssl, ref->in + ref->inFill, ref->inSize - ref->inFill);
        if (got == 0) break;
        if (got < 0) {
            failSsl(ref);
            dropConnection(ref);
            return;
        }
        ref->inFill += got;
        // Any byte received proves the peer is alive and starts the idle time again.
        ref->idleDeadline = tick(ref) + static_cast<std::uint32_t>(ref->timeoutMs);
        more = processInput(ref);
    }
    // A GOAWAY or a callback may have closed or replaced the connection while input was handled.
    if (ref->state != kNetHttp2Connected) return;

    const std::uint32_t now = tick(ref);
    if (!ref->errorPending) {
        if (ref->settingsPending) {
            if (reached(now, ref->settingsDeadline)) connectionError(ref, kNetHttp2SettingsTimeout);
        } else if (std::memcmp(ref->wanted, ref->local, sizeof ref->local) != 0) {
            writeSettings(ref);
        }
    }
    if (!ref->errorPending) {
        // The connection window is refilled once it is used up. It may stand below zero after an
        // oversized DATA frame, so the increment is added rather than assigned.
        if (ref->recvWindow <= 0 && ref->outSize - ref->outFill >= 13) {
            writeWindowUpdate(ref, 0, static_cast<std::uint32_t>(kMaxWindow));
            ref->recvWindow += kMaxWindow;
        }
        for (std::int32_t i = 0; i < ref->count; ++i) {
            Stream* s = &ref->streams[i];
            // A stream gets a new window when the old one is spent and its buffered bytes have
            // been read, so a slow reader slows down just its own sender.
            if (!receiving(s) || s->recvWindow > 0 || s->buffered > 0) continue;
            if (ref->outSize - ref->outFill < 13) break;
            writeWindowUpdate(ref, s->id, ref->local[kInitialWindow]);
            s->recvWindow += ref->local[kInitialWindow];
        }
        // One ping at a time, sent after half the time-out without output of ours. Its answer
        // counts as input and moves the idle deadline: with 60000 ms a quiet connection is pinged
        // after 30000 and dropped at 60000 if nothing comes back.
        if (ref->keepAlive && !ref->pingOut && reached(now, ref->nextPing) && ref->outSize - ref->outFill >= 17) {
            const std::uint8_t zeros[8] = {};
            writeFrame(ref, kPing, 0, 0, zeros, 8);
            ref->pingOut = 1;
            ref->nextPing = now + static_cast<std::uint32_t>(ref->timeoutMs / 2);
        }
        if (ref->idleTimeout && reached(now, ref->idleDeadline)) {
            ref->timedOut = 1;
            dropConnection(ref);
            return;
        }
    }
    // Errors recorded anywhere in this round end here in a GOAWAY with their code.
    if (ref->errorPending) {
        closeConnection(ref, ref->connError);
        return;
    }
    if (ref->closing) {
        bool active = false;
        for (std::int32_t i = 0; i < ref->count && !active; ++i) active = streamActive(&ref->streams[i]);
        if (!active) {
            closeConnection(ref, kNetHttp2NoError);
            return;
        }
    }
    if (!flush(ref)) {
        failSsl(ref);
        dropConnection(ref);
    }
}

// One DATA frame of the stream's body. ending: the caller ends the body
// with this piece. The count framed, 0 when windows or room allow nothing
// now, -6 without room.
std::int32_t frameData(NetHttp2RefT* ref, Stream* s, const char* data, std::int32_t length, bool ending) {
    // Whether this piece could be the last. Such a piece may use the reserve on a connected
    // stream, so that the end of a body is not held up by it.
    const bool final = ending || (s->bodyLength > 0 && s->bodySent + length >= s->bodyLength);
    // While connecting the reserve is kept for the preface that goes first.
    const bool reserve = !final || ref->state != kNetHttp2Connected;
    const std::int32_t room = ref->outSize - ref->outFill - (reserve ? kNetHttp2Reserve : 0);
    // Ten bytes are a frame header and at least one byte of data.
    if (room < 10) return kNetHttp2NoRoom;
    std::int64_t piece = room - kFrameHeader;
    if (piece > ref->peer[kMaxFrame]) piece = ref->peer[kMaxFrame];
    if (piece > length) piece = length;
    // Never beyond either send window: a smaller piece goes now.
    if (piece > ref->sendWindow) piece = ref->sendWindow > 0 ? ref->sendWindow : 0;
    if (piece > s->sendWindow) piece = s->sendWindow > 0 ? s->sendWindow : 0;
    // An empty body end (length 0) passes here and goes out as a DATA frame without payload but
    // with END_STREAM.
    if (length > 0 && piece == 0) return 0;
    // Marks the end just when the cut piece still reaches it. A body of 20000 with frames of 16384
    // goes out as 16384 without the flag and, on the next call, 3616 with it, if the windows
    // allow.
    const bool end = (ending && piece == length) || (s->bodyLength > 0 && s->bodySent + piece >= s->bodyLength);
    writeFrame(ref, kData, end ? kEndStream : 0, s->id, data, static_cast<std::int32_t>(piece));
    // Just the payload is charged to the windows; frame headers are free in HTTP/2.
    ref->sendWindow -= piece;
    s->sendWindow -= piece;
    s->bodySent += piece;
    if (end) {
        if (s->state == kNetHttp2StreamOpen) s->state = kNetHttp2StreamHalfClosedLocal;
        else if (s->state == kNetHttp2StreamHalfClosedRemote) s->state = kNetHttp2StreamClosed;
    }
    return static_cast<std::int32_t>(piece);
}

// Returns how many body bytes were framed, or a negative code. The stream record is filled in the
// first free slot but counted at the very end, so a return before that leaves no stream behind,
// though the connection may already have been replaced.
std::int32_t startRequest(NetHttp2RefT* ref, const char* url, const char* data, std::int32_t initialLength,
                          std::int64_t bodyLength, std::int32_t type, std::int32_t* streamId, NetHttp2WriteCbT write,
                          NetHttp2CustomHeaderCbT customHeader, NetHttp2ReceiveHeaderCbT receiveHeader,
                          void* userData) {
    if (streamId == nullptr) return -2;
    *streamId = -1;
    // Closed streams occupy their slots too, until NetHttp2FreeStream takes them out.
    if (ref->count >= kNetHttp2MaxStreams) return -1;
    if (ref->closing) return kNetHttp2Draining;
    if (url == nullptr || HttpTextUrlUnsafe(url) != 0 || type < 0 || type >= 7) return -1;
    if (data == nullptr || initialLength < 0) initialLength = 0;
    if (bodyLength >= 0 && initialLength > bodyLength) initialLength = static_cast<std::int32_t>(bodyLength);

    char scheme[32];
    char host[256];
    std::int32_t port = 0, secure = 0, given = 0;
    const char* rest = HttpTextSplitUrl(url, scheme, sizeof scheme, host, sizeof host, &port, &secure, &given);
    if (host[0] == '\0') TolmStrCopy(host, ref->baseHost, sizeof host);
    if (!given && ref->baseSet) port = ref->basePort;
    // A URL without a scheme takes the base's, and a default port is moved to match it: 80 becomes
    // 443 when the base is secure, 443 becomes 80 when it is not.
    if (scheme[0] == '\0') {
        secure = ref->baseSecure;
        if (port == 80 && secure) port = 443;
        else if (port == 443 && !secure) port = 80;
    }
    if (host[0] == '\0' || port < 1 || port > 65535) return -1;

    // A connection taken over through NetHttp2Control has no name yet, so this request's endpoint
    // is noted as its own and no new connect is made.
    if (ref->adopt && ref->state == kNetHttp2Connecting) {
        TolmStrCopy(ref->host, host, sizeof ref->host);
        ref->port = port;
        ref->secure = static_cast<std::uint8_t>(secure);
        ref->adopt = 0;
    } else if ((ref->state != kNetHttp2Connecting && ref->state != kNetHttp2Connected) || secure != ref->secure ||
               TolmStricmp(host, ref->host) != 0 || port != ref->port || ref->nextId > 0x7ffffffd) {
        // There is one connection, so a request for another endpoint closes it and its open
        // streams fail. The same happens when ids run out: nextId may be 0x7ffffffd at most, so
        // that adding 2 still fits a signed 32-bit value.
        if (ref->state == kNetHttp2Connecting || ref->state == kNetHttp2Connected)
            closeConnection(ref, kNetHttp2NoError);
        ref->adopt = 0;
        TolmStrCopy(ref->host, host, sizeof ref->host);
        ref->port = port;
        ref->secure = static_cast<std::uint8_t>(secure);
        // Comes before startConnect because it clears the state the new connection builds up. It
        // also raises the generation, which stops frame handling that reached this point through a
        // callback.
        resetConnection(ref);
        startConnect(ref);
        if (ref->state != kNetHttp2Connecting) return -1;
    }

    // Streams not closed count against the peer's limit.
    std::uint32_t active = 0;
    for (std::int32_t i = 0; i < ref->count; ++i) active += ref->streams[i].state != kNetHttp2StreamClosed ? 1 : 0;
    // Before the peer's SETTINGS arrive the limit is the default 0x7fffffff, so early requests
    // pass.
    if (active >= ref->peer[kMaxConcurrent]) return -1;

    const bool whole = bodyLength >= 0 && initialLength == bodyLength;
    if (initialLength > static_cast<std::int64_t>(ref->peer[kMaxFrame])) {
        // A body handed over in full must fit one frame: 20000 bytes against a limit of 16384 give
        // -3. A body declared longer than the first piece is cut to the limit instead, and the
        // caller sends the rest after seeing the returned count.
        if (whole) return -3;
        initialLength = static_cast<std::int32_t>(ref->peer[kMaxFrame]);
    }

    Stream* s = &ref->streams[ref->count];
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->id = ref->nextId;
    s->code = -1;
    s->type = type;
    s->write = write;
    s->customHeader = customHeader;
    s->receiveHeader = receiveHeader;
    s->userData = userData;
    s->recvWindow = ref->local[kInitialWindow];
    s->sendWindow = ref->peer[kInitialWindow];
    s->bodyLength = bodyLength;
    s->bodySize = -1;

    // Nothing goes out ahead of the connection preface.
    if (ref->state == kNetHttp2Connected) flush(ref);
    // The free part of the output serves as scratch space for the header text. Frames are later
    // written over the same bytes, which is why the text is copied away before encoding.
    char* text = reinterpret_cast<char*>(ref->out + ref->outFill);
    const std::int32_t space = ref->outSize - ref->outFill - kNetHttp2Reserve;
    if (space <= 3) return kNetHttp2NoRoom;
    HttpTextWriter header{text, space - 3};
    header.add(":method: %s\r\n", kHttpTextMethods[type]);
    header.add(":path: %s%s\r\n", rest[0] == '/' ? "" : "/", rest);
    header.add(":scheme: %s\r\n", ref->secure ? "https" : "http");
    // The port is left out for 443 on a secure connection and for 80; any other is spelled out.
    if ((ref->port == 443 && ref->secure) || ref->port == 80) header.add(":authority: %s\r\n", ref->host);
    else header.add(":authority: %s:%d\r\n", ref->host, ref->port);
    if (bodyLength > 0) header.add("content-length: %lld\r\n", static_cast<long long>(bodyLength));
    const char* append = ref->append != nullptr ? ref->append : "";
    // Appended headers take the place of defaults: a user-agent among them suppresses ours, and
    // any appended text suppresses the accept line.
    if (TolmStristr(append, "user-agent:") == nullptr) {
        char agent[48];
        header.add("user-agent: %s\r\n", HttpTextAgent(agent, sizeof agent, kAgentVersion));
    }
    if (append[0] != '\0') header.add("%s", append);
    else header.add("accept: */*\r\n");
    if (header.overflow) return kNetHttp2NoRoom;
    NetHttp2CustomHeaderCbT custom = customHeader != nullptr ? customHeader : ref->customHeader;
    if (custom != nullptr) {
        void* user = customHeader != nullptr ? userData : ref->userData;
        // The callback edits the text in place. A negative result abandons the request and is
        // passed on, zero means the text has to be measured, a positive result is the new length.
        const std::int32_t got = custom(ref, text, static_cast<std::uint32_t>(space - 3 - header.length), user);
        if (got < 0) return got;
        header.length = got == 0 ? static_cast<std::int32_t>(TolmStrnlen(text, space)) : got;
        if (header.length >= space - 3) return kNetHttp2NoRoom;
        text[header.length] = '\0';
    }
    const std::int32_t textLength = header.length;
    if (static_cast<std::uint32_t>(textLength) > ref->peer[kMaxHeaderList]) return -1;
    TolmStrSubCopy(s->requestText, sizeof s->requestText, text, textLength);

    // Room for the block in its largest form, split into frames, and the
    // initial body, checked before encoding: a block encoded but never
    // sent would leave the peer's table behind ours.
    std::int32_t lines = 0;
    for (std::int32_t i = 0; i + 1 < textLength; ++i)
        if (text[i] == '\r' && text[i + 1] == '\n') ++lines;
    // Four bytes for each character and 16 for each line cover the encoding in its worst case. A
    // text of 300 characters in 8 lines gives 1200 + 128 + 16 = 1344, one frame, so 1353 bytes are
    // needed before the body.
    const std::int64_t bound = 4LL * textLength + 16LL * lines + 16;
    const std::int64_t frames = (bound + ref->peer[kMaxFrame] - 1) / ref->peer[kMaxFrame];
    const std::int64_t needed = bound + frames * kFrameHeader + (initialLength > 0 ? kFrameHeader + initialLength : 0);
    if (needed > ref->outSize - ref->outFill - kNetHttp2Reserve) return kNetHttp2NoRoom;
    auto* encoded = static_cast<std::uint8_t*>(allocate(ref, bound));
    char* copy = static_cast<char*>(allocate(ref, textLength + 1));
    if (encoded == nullptr || copy == nullptr) {
        release(ref, encoded);
        release(ref, copy);
        return kNetHttp2NoRoom;
    }
    std::memcpy(copy, text, static_cast<std::size_t>(textLength));
    copy[textLength] = '\0';
    const std::int32_t blockLength =
            HpackEncode(ref->encoder, copy, encoded, static_cast<std::int32_t>(bound), ref->huffman);
    release(ref, copy);
    if (blockLength < 0) {
        release(ref, encoded);
        return -1;
    }
    const std::int32_t frameSize = static_cast<std::int32_t>(ref->peer[kMaxFrame]);
    std::int32_t done = 0;
    bool first = true;
    // Splits the block at the peer's frame limit: 20000 bytes at 16384 become HEADERS with 16384
    // and CONTINUATION with 3616. END_HEADERS goes on the last piece, END_STREAM on the first, as
    // just HEADERS can carry it. The pieces are queued in one go, so no other frame comes between
    // them.
    do {
        const std::int32_t piece = blockLength - done < frameSize ? blockLength - done : frameSize;
        const bool last = done + piece >= blockLength;
        std::uint8_t flags = last ? kEndHeaders : 0;
        if (first && bodyLength == 0) flags |= kEndStream;
        writeFrame(ref, first ? kHeaders : kContinuation, flags, s->id, encoded + done, piece);
        done += piece;
        first = false;
    } while (done < blockLength);
    release(ref, encoded);
    s->state = bodyLength == 0 ? kNetHttp2StreamHalfClosedLocal : kNetHttp2StreamOpen;

    std::int32_t framed = 0;
    if (initialLength > 0) {
        framed = frameData(ref, s, data, initialLength, whole);
        // The request itself is queued by now, so lack of room for body bytes is no failure; the
        // caller sees 0 and sends them later.
        if (framed < 0) framed = 0;
    }
    // From here on the stream can be found by its id, and the record is part of the connection.
    ++ref->count;
    ref->nextId += 2;
    *streamId = s->id;
    if (ref->state == kNetHttp2Connected) flush(ref);
    return framed;
}

std::int32_t readStream(NetHttp2RefT* ref, Stream* s, char* buffer, std::int32_t minimum, std::int32_t maximum) {
    // After a failure buffered bytes are no longer handed out; the reader gets the error at once.
    if (s->reported) return ref->timedOut ? kNetHttp2TimedOut : kNetHttp2Failed;
    if (s->type == 0 && s->code >= 0) return kNetHttp2HeadOnly;
    if (s->state == kNetHttp2StreamIdle) return kNetHttp2NotYet;
    const bool ended = s->state == kNetHttp2StreamHalfClosedRemote || s->state == kNetHttp2StreamClosed;
    // A maximum of 0 just asks whether the body has ended and been read completely.
    if (maximum == 0) return ended && s->buffered == 0 ? kNetHttp2Complete : 0;
    if (maximum < 0) return 0;
    if (minimum < 1) minimum = 1;
    // minimum wins over a smaller maximum, so the caller's buffer must have room for at least
    // minimum bytes.
    if (maximum < minimum) maximum = minimum;
    if (s->buffered == 0) {
        if (ended) {
            s->bodySize = s->delivered;
            return kNetHttp2Complete;
        }
        return 0;
    }
    if (maximum > s->buffered) maximum = s->buffered;
    // Capped at the buffer's size, since a larger minimum could never be reached. With a minimum
    // of 1000 and 600 buffered the result is 0 while the peer may send more, and 600 once the body
    // has ended.
    const std::int32_t wanted = minimum < s->recvSize ? minimum : s->recvSize;
    if (s->buffered < wanted && !ended) return 0;
    const std::int32_t n = maximum;
    // A null buffer drops the bytes but still counts them as delivered.
    if (buffer != nullptr) std::memcpy(buffer, s->recvBuf, static_cast<std::size_t>(n));
    s->delivered += n;
    s->buffered -= n;
    if (s->buffered > 0) std::memmove(s->recvBuf, s->recvBuf + n, static_cast<std::size_t>(s->buffered));
    return n;
}

// The value excludes the reserve, which is added here; the first test keeps that sum within 32
// bits. A size too small for the bytes held, or a failed allocation, leaves the old buffer in use.
bool resizeBuffer(NetHttp2RefT* ref, std::uint8_t*& buffer, std::int32_t& size, std::int32_t fill, std::int32_t value) {
    if (value < 0 || value > 0x7fffffff - kNetHttp2Reserve) return false;
    const std::int32_t wanted = value + kNetHttp2Reserve;
    if (wanted < fill) return false;
    auto* grown = static_cast<std::uint8_t*>(allocate(ref, wanted));
    if (grown == nullptr) return false;
    if (fill > 0) std::memcpy(grown, buffer, static_cast<std::size_t>(fill));
    release(ref, buffer);
    buffer = grown;
    size = wanted;
    return true;
}

}  // namespace

NetHttp2RefT* NetHttp2Create(std::int32_t bufferSize) {
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    auto* ref =
            static_cast<NetHttp2RefT*>(vel::foundation::sdkMemAlloc(sizeof(NetHttp2RefT), kMemTag, groupId, groupData));
    if (ref == nullptr) return nullptr;
    std::memset(static_cast<void*>(ref), 0, sizeof(NetHttp2RefT));
    ref->groupId = groupId;
    ref->groupData = groupData;
    // Sizes up to the minimum are raised to it: a frame is handled once whole, so the input has to
    // hold one of the default 16384-byte frames.
    ref->bufferSize = bufferSize < kMinBuffer + 1 ? kMinBuffer : bufferSize;
    ref->outSize = ref->inSize = ref->bufferSize + kNetHttp2Reserve;
    ref->out = static_cast<std::uint8_t*>(allocate(ref, ref->outSize));
    ref->in = static_cast<std::uint8_t*>(allocate(ref, ref->inSize));
    ref->encoder = HpackCreate(kTableSize, 0);
    ref->decoder = HpackCreate(kTableSize, 1);
    ref->ssl = NetSSLCreate();
    const bool made = ref->out != nullptr && ref->in != nullptr && ref->encoder != nullptr && ref->decoder != nullptr &&
                      ref->ssl != nullptr;
    // The critical section is set up last, so the clean-up below does not have to undo it. The
    // cleared memory makes the null tests valid for parts that were not created.
    if (!made || TolmCritInit(&ref->crit, "NetHttp2") != 0) {
        if (ref->ssl != nullptr) NetSSLDestroy(ref->ssl);
        if (ref->encoder != nullptr) HpackDestroy(ref->encoder);
        if (ref->decoder != nullptr) HpackDestroy(ref->decoder);
        release(ref, ref->out);
        release(ref, ref->in);
        vel::foundation::sdkMemFree(ref, kMemTag, groupId, groupData);
        return nullptr;
    }
    // These two are set once here, because resetConnection leaves them to the owner.
    ref->wanted[kInitialWindow] = 0x7fffffff;
    ref->wanted[kMaxHeaderList] = 2048;
    resetConnection(ref);
    ref->streamBufferSize = ref->bufferSize;
    ref->timeoutMs = 60000;
    ref->debug = 1;
    ref->huffman = 1;
    ref->keepAlive = 1;
    ref->idleTimeout = 1;
    ref->result = TolmErrMake(129, 0, 1);
    char alpn[] = "h2";
    NetSSLControl(ref->ssl, sel("alpn"), 0, 0, alpn);
    NetSSLControl(ref->ssl, sel("snod"), 1, 0, nullptr);
    return ref;
}

// Open streams are reported on the way, so write callbacks can still run in here. The lock is
// given back before its critical section is killed; no other call may use the object by then.
void NetHttp2Destroy(NetHttp2RefT* ref) {
    if (ref == nullptr) return;
    TolmCritEnter(&ref->crit);
    if (ref->state == kNetHttp2Connecting || ref->state == kNetHttp2Connected) closeConnection(ref, kNetHttp2NoError);
    for (std::int32_t i = 0; i < ref->count; ++i) freeStreamBuffers(ref, &ref->streams[i]);
    TolmCritLeave(&ref->crit);
    NetSSLDestroy(ref->ssl);
    HpackDestroy(ref->encoder);
    HpackDestroy(ref->decoder);
    release(ref, ref->out);
    release(ref, ref->in);
    release(ref, ref->block);
    release(ref, ref->append);
    TolmCritKill(&ref->crit);
    vel::foundation::sdkMemFree(ref, kMemTag, ref->groupId, ref->groupData);
}

// Defaults for streams that bring none of their own. They are looked up at the time of use, so a
// new receiveHeader also applies to streams already open.
void NetHttp2SetCallbacks(NetHttp2RefT* ref, NetHttp2CustomHeaderCbT customHeader,
                          NetHttp2ReceiveHeaderCbT receiveHeader, void* userData) {
    if (ref == nullptr) return;
    ref->customHeader = customHeader;
    ref->receiveHeader = receiveHeader;
    ref->userData = userData;
}

// Supplies host, port and scheme to later request URLs that leave them out; a connection already
// open is not changed.
std::int32_t NetHttp2SetBase(NetHttp2RefT* ref, const char* url) {
    if (ref == nullptr || url == nullptr) return -1;
    std::int32_t port = 0, secure = 0;
    HttpTextSplitUrlShort(url, nullptr, 0, ref->baseHost, sizeof ref->baseHost, &port, &secure);
    ref->basePort = port;
    ref->baseSecure = static_cast<std::uint8_t>(secure);
    ref->baseSet = 1;
    return 0;
}

std::int32_t NetHttp2Request(NetHttp2RefT* ref, const char* url, const char* data, std::int32_t initialLength,
                             std::int64_t bodyLength, std::int32_t type, std::int32_t* streamId, NetHttp2WriteCbT write,
                             NetHttp2CustomHeaderCbT customHeader, NetHttp2ReceiveHeaderCbT receiveHeader,
                             void* userData) {
    if (ref == nullptr) return -1;
    const Lock hold(ref);
    // A stream record gets buffers only once answers arrive: a refused
    // request has nothing to free.
    return startRequest(ref, url, data, initialLength, bodyLength, type, streamId, write, customHeader, receiveHeader,
                        userData);
}

// With no write callback the answer is buffered and read with NetHttp2Recv. The whole body is
// offered at once, so one above the peer's frame limit is refused with -3.
std::int32_t NetHttp2RequestPlain(NetHttp2RefT* ref, const char* url, const char* data, std::int64_t length,
                                  std::int32_t type, std::int32_t* streamId) {
    return NetHttp2Request(ref, url, data, static_cast<std::int32_t>(length > 0x7fffffff ? 0x7fffffff : length), length,
                           type, streamId, nullptr, nullptr, nullptr, nullptr);
}

std::int32_t NetHttp2RequestWithCallbacks(NetHttp2RefT* ref, const char* url, const char* data, std::int64_t length,
                                          std::int32_t type, std::int32_t* streamId, NetHttp2WriteCbT write,
                                          NetHttp2CustomHeaderCbT customHeader, NetHttp2ReceiveHeaderCbT receiveHeader,
                                          void* userData) {
    return NetHttp2Request(ref, url, data, static_cast<std::int32_t>(length > 0x7fffffff ? 0x7fffffff : length), length,
                           type, streamId, write, customHeader, receiveHeader, userData);
}

std::int32_t NetHttp2RequestWithWrite(NetHttp2RefT* ref, const char* url, const char* data, std::int64_t length,
                                      std::int32_t type, std::int32_t* streamId, NetHttp2WriteCbT write,
                                      void* userData) {
    return NetHttp2Request(ref, url, data, static_cast<std::int32_t>(length > 0x7fffffff ? 0x7fffffff : length), length,
                           type, streamId, write, nullptr, nullptr, userData);
}

// Returns how many bytes were taken, which may be fewer than length; 0 means try again later. A
// length of 0 ends the body. Once the declared body length has been sent the stream is closed for
// sending and further calls give -1.
std::int32_t NetHttp2Send(NetHttp2RefT* ref, std::int32_t streamId, const char* data, std::int32_t length) {
    if (ref == nullptr) return -1;
    const Lock hold(ref);
    Stream* s = findStream(ref, streamId);
    if (s == nullptr) return -1;
    if (s->state == kNetHttp2StreamIdle) return 0;
    if (s->state != kNetHttp2StreamOpen && s->state != kNetHttp2StreamHalfClosedRemote) return -1;
    if (length < 0 || (length > 0 && data == nullptr)) return -1;
    const std::int32_t framed = frameData(ref, s, data, length, length == 0);
    // No room yet is "not now" for the caller, as flow control is.
    const std::int32_t result = framed == kNetHttp2NoRoom ? 0 : framed;
    if (ref->state == kNetHttp2Connected && !flush(ref)) {
        failSsl(ref);
        dropConnection(ref);
        return -1;
    }
    return result;
}

std::int32_t NetHttp2Recv(NetHttp2RefT* ref, std::int32_t streamId, char* buffer, std::int32_t minimum,
                          std::int32_t maximum) {
    if (ref == nullptr) return kNetHttp2Failed;
    const Lock hold(ref);
    Stream* s = findStream(ref, streamId);
    if (s == nullptr) return kNetHttp2Failed;
    return readStream(ref, s, buffer, minimum, maximum);
}

// Collects a body over several calls and returns its length at the end. The same buffer must be
// passed each time, as bytes placed earlier are not written again.
std::int32_t NetHttp2RecvWhole(NetHttp2RefT* ref, std::int32_t streamId, char* buffer, std::int32_t size) {
    if (ref == nullptr || buffer == nullptr || size <= 0) return kNetHttp2Failed;
    const Lock hold(ref);
    Stream* s = findStream(ref, streamId);
    if (s == nullptr) return kNetHttp2Failed;
    for (;;) {
        // One byte is kept for the terminator. With size 101 a body of 100 fits: room falls to 0,
        // and the query with maximum 0 reports completion if the end has arrived, otherwise the
        // buffer counts as full.
        const std::int64_t room = size - 1 - s->wholeTotal;
        const std::int32_t got =
                readStream(ref, s, buffer + s->wholeTotal, 1, room > 0 ? static_cast<std::int32_t>(room) : 0);
        if (got > 0) {
            s->wholeTotal += got;
            continue;
        }
        if (got == kNetHttp2Complete) {
            buffer[s->wholeTotal] = '\0';
            return static_cast<std::int32_t>(s->wholeTotal);
        }
        if (got == 0) return room > 0 ? kNetHttp2NotYet : kNetHttp2BufferFull;
        return got;
    }
}

void NetHttp2Update(NetHttp2RefT* ref) {
    if (ref == nullptr) return;
    NetSSLUpdate(ref->ssl);
    const Lock hold(ref);
    if (ref->state == kNetHttp2Connecting) updateConnecting(ref);
    // Not an else: a connection that came up in the line above is served in the same call.
    if (ref->state == kNetHttp2Connected) updateConnected(ref);
}

// Open streams are reported as failed; their records stay until freed or until another connection
// starts.
void NetHttp2Abort(NetHttp2RefT* ref) {
    if (ref == nullptr) return;
    const Lock hold(ref);
    if (ref->state == kNetHttp2Connecting || ref->state == kNetHttp2Connected) closeConnection(ref, kNetHttp2NoError);
}

// Cancels a live stream: the peer gets RST_STREAM and the write callback a failure. The record
// remains for status queries and still has to be freed.
std::int32_t NetHttp2ResetStream(NetHttp2RefT* ref, std::int32_t streamId) {
    if (ref == nullptr) return -1;
    const Lock hold(ref);
    Stream* s = findStream(ref, streamId);
    if (s == nullptr) return -1;
    if (s->state != kNetHttp2StreamOpen && s->state != kNetHttp2StreamHalfClosedLocal &&
        s->state != kNetHttp2StreamHalfClosedRemote)
        return -1;
    resetStream(ref, s, kNetHttp2Cancel);
    if (ref->state == kNetHttp2Connected) flush(ref);
    return 0;
}

// Returns the number of records left, also when the id is unknown. It sends nothing to the peer;
// later frames for the id are handled as those of a stream no longer held.
std::int32_t NetHttp2FreeStream(NetHttp2RefT* ref, std::int32_t streamId) {
    if (ref == nullptr) return -1;
    const Lock hold(ref);
    for (std::int32_t i = 0; i < ref->count; ++i) {
        if (ref->streams[i].id != streamId) continue;
        freeStreamBuffers(ref, &ref->streams[i]);
        // Closes the gap: with streams 1, 3 and 5, freeing 3 puts 5 in the second slot. Pointers
        // to later records are wrong from here on.
        std::memmove(static_cast<void*>(&ref->streams[i]), &ref->streams[i + 1],
                     sizeof(Stream) * static_cast<std::size_t>(ref->count - i - 1));
        --ref->count;
        // The vacated record must not keep the moved stream's buffers.
        std::memset(static_cast<void*>(&ref->streams[ref->count]), 0, sizeof(Stream));
        break;
    }
    return ref->count;
}

std::int32_t NetHttp2ResolveLocation(NetHttp2RefT* ref, const char* header, char* buffer, std::int32_t size,
                                     char** end) {
    if (ref == nullptr) return -1;
    // The connection's authority is the base; the stream's path is not kept.
    char base[300];
    const char* scheme = ref->secure ? "https" : "http";
    if (ref->port == 80 || (ref->port == 443 && ref->secure))
        std::snprintf(base, sizeof base, "%s://%s/", scheme, ref->host);
    else std::snprintf(base, sizeof base, "%s://%s:%d/", scheme, ref->host, ref->port);
    return HttpTextResolveLocation(header, base, buffer, size, end);
}

// Selectors not handled here go on to NetSSL with their arguments unchanged.
std::int32_t NetHttp2Control(NetHttp2RefT* ref, std::int32_t streamId, std::int32_t selector, std::int32_t value,
                             std::int32_t value2, void* pointer) {
    (void)streamId;
    if (ref == nullptr) return -1;
    const char* text = static_cast<const char*>(pointer);
    if (selector == sel("apnd")) {
        return HttpTextSetAppend(
                &ref->append, &ref->appendCapacity, text, [ref](std::int32_t size) { return allocate(ref, size); },
                [ref](void* block) { release(ref, block); });
    }
    if (selector == sel("gcls")) {
        ref->graceful = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == sel("huff")) {
        ref->huffman = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == sel("ibuf") || selector == sel("obuf")) {
        const Lock hold(ref);
        const bool input = selector == sel("ibuf");
        // Flushed output first, so only what is still unsent must fit.
        if (!input && ref->state == kNetHttp2Connected) flush(ref);
        const bool done = input ? resizeBuffer(ref, ref->in, ref->inSize, ref->inFill, value)
                                : resizeBuffer(ref, ref->out, ref->outSize, ref->outFill, value);
        return done ? 0 : -1;
    }
    // Takes ownership of the given NetSSL; the old one is destroyed. Streams are reported before
    // the reset frees their records. No connect is started: updateConnecting asks the new NetSSL
    // for its state and sends the preface once it is up.
    if (selector == sel("impt")) {
        auto* taken = static_cast<NetSSLRef*>(pointer);
        if (taken == nullptr) return -1;
        const Lock hold(ref);
        reportAll(ref);
        if (taken != ref->ssl) {
            NetSSLDestroy(ref->ssl);
            ref->ssl = taken;
            NetSSLControl(ref->ssl, sel("refc"), 0, 0, nullptr);
        }
        resetConnection(ref);
        ref->state = kNetHttp2Connecting;
        ref->adopt = 1;
        ref->connectDeadline = tick(ref) + static_cast<std::uint32_t>(ref->timeoutMs);
        return 0;
    }
    if (selector == sel("ires")) {
        if (value < 1) return -1;
        // Affects streams that have not received body bytes yet; buffers already allocated keep
        // their size.
        ref->streamBufferSize = value;
        return 0;
    }
    if (selector == sel("maxh")) {
        if (value < 0) return -1;
        // Takes effect in steps: updateConnected notices the difference from local, announces it,
        // and the peer's acknowledgement brings it into force. The same goes for the window below.
        ref->wanted[kMaxHeaderList] = static_cast<std::uint32_t>(value);
        return 0;
    }
    if (selector == sel("ping")) {
        ref->keepAlive = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == sel("rtim")) {
        ref->idleTimeout = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == sel("spam")) {
        ref->debug = static_cast<std::uint8_t>(value);
        NetSSLControl(ref->ssl, selector, value, value2, pointer);
        return 0;
    }
    if (selector == sel("time")) {
        ref->timeoutMs = value;
        return 0;
    }
    if (selector == sel("wind")) {
        // The window can be raised above the default of 65535 but not lowered under it.
        if (value < 65535) return -1;
        ref->wanted[kInitialWindow] = static_cast<std::uint32_t>(value);
        return 0;
    }
    return NetSSLControl(ref->ssl, selector, value, value2, pointer);
}

std::int32_t NetHttp2Status(NetHttp2RefT* ref, std::int32_t streamId, std::int32_t selector, void* buffer,
                            std::int32_t size) {
    if (ref == nullptr) return -1;
    char* out = static_cast<char*>(buffer);
    if (selector == sel("host")) {
        if (out != nullptr && size > 0) TolmStrCopy(out, ref->host, size);
        return 0;
    }
    if (selector == sel("essl")) {
        if (out != nullptr && size > 0) TolmStrCopy(out, ref->sslFailText, size);
        return ref->sslFail;
    }
    if (selector == sel("imax")) return ref->inSize;
    if (selector == sel("lstm")) return ref->lastStreamId;
    if (selector == sel("nstm")) return ref->count;
    if (selector == sel("pcls")) return ref->closing;
    if (selector == sel("port")) return ref->port;
    if (selector == sel("time")) return ref->timedOut;
    const Lock hold(ref);
    Stream* s = streamId >= 0 ? findStream(ref, streamId) : nullptr;
    if (selector == sel("ehtp")) {
        if (s != nullptr && ref->lastFrameType == kRstStream) return s->rstCode;
        // Without a stream, or when the last frame was not RST_STREAM, the connection's code is
        // the answer.
        return ref->connError;
    }
    if (selector == sel("hres")) {
        if (s != nullptr && s->code > 0)
            return static_cast<std::int32_t>(TolmErrMake(129, s->code, s->code >= 400 ? 1 : 0));
        return static_cast<std::int32_t>(ref->result);
    }
    const bool streamSelector = selector == sel("code") || selector == sel("date") || selector == sel("done") ||
                                selector == sel("rtxt") || selector == sel("rtyp") || selector == sel("strm") ||
                                selector == sel("htxt") || selector == sel("head") || selector == sel("body");
    if (streamSelector && s == nullptr) return -1;
    if (selector == sel("code")) return s->code;
    if (selector == sel("date")) return static_cast<std::int32_t>(s->date);
    // The failure flag is tested first because a failed stream is closed too: -1 failed, 1 ended
    // normally, 0 still going.
    if (selector == sel("done")) return s->reported ? -1 : s->state == kNetHttp2StreamClosed ? 1 : 0;
    if (selector == sel("rtxt")) {
        if (out != nullptr && size > 0) TolmStrCopy(out, s->requestText, size);
        return 0;
    }
    if (selector == sel("rtyp")) return s->type;
    if (selector == sel("strm")) return s->state;
    if (selector == sel("htxt") || selector == sel("head") || selector == sel("body")) {
        // For header and body queries -1 means the stream failed and -2 that no status has arrived
        // yet.
        if (s->reported) return -1;
        if (s->code < 0) return -2;
        if (selector == sel("htxt")) {
            if (out != nullptr && size > 0) TolmStrCopy(out, s->headerText != nullptr ? s->headerText : "", size);
            return 0;
        }
        if (selector == sel("head")) return s->headerLength;
        // An 8-byte buffer receives the full size. The return value is cut to 32 bits, so for
        // bodies of 2 GiB and more the buffer has to be used.
        if (buffer != nullptr && size == 8) std::memcpy(buffer, &s->bodySize, 8);
        return static_cast<std::int32_t>(s->bodySize);
    }
    return NetSSLStatus(ref->ssl, selector, buffer, size);
}

void NetHttp2TestAdvanceTicks(NetHttp2RefT* ref, std::uint32_t milliseconds) {
    if (ref == nullptr) return;
    const Lock hold(ref);
    ref->tickShift += milliseconds;
}

// Runs bytes through the real frame handling without a network. Returns 0 when they were accepted,
// the connection error when one was recorded, and -1 when the connection closed.
std::int32_t NetHttp2TestFeed(NetHttp2RefT* ref, const void* data, std::int32_t length) {
    if (ref == nullptr || (data == nullptr && length > 0)) return -1;
    const Lock hold(ref);
    if (ref->state != kNetHttp2Connected) {
        resetConnection(ref);
        ref->state = kNetHttp2Connected;
        // Gives the input streams to refer to: 1 and 3 as requests already sent without a body, 5
        // as one whose body of unknown length is still open. None has callbacks, so their data is
        // buffered.
        for (std::int32_t i = 0; i < 3; ++i) {
            Stream* s = &ref->streams[ref->count++];
            std::memset(static_cast<void*>(s), 0, sizeof *s);
            s->id = ref->nextId;
            ref->nextId += 2;
            s->state = i < 2 ? kNetHttp2StreamHalfClosedLocal : kNetHttp2StreamOpen;
            s->type = i < 2 ? 1 : 2;
            s->code = -1;
            s->bodyLength = i < 2 ? 0 : -1;
            s->bodySize = -1;
            s->recvWindow = ref->local[kInitialWindow];
            s->sendWindow = ref->peer[kInitialWindow];
        }
    }
    const auto* at = static_cast<const std::uint8_t*>(data);
    // The round limit ends the loop even when a round takes in no new bytes.
    for (std::int32_t rounds = 0; length > 0 && rounds < 1000000; ++rounds) {
        if (ref->state != kNetHttp2Connected || ref->errorPending) break;
        const std::int32_t n = length < ref->inSize - ref->inFill ? length : ref->inSize - ref->inFill;
        std::memcpy(ref->in + ref->inFill, at, static_cast<std::size_t>(n));
        ref->inFill += n;
        at += n;
        length -= n;
        processInput(ref);
        // Answers have nowhere to go, so they are thrown away before they fill the output.
        ref->outFill = ref->outSent = 0;
        // Stands in for an owner that reads everything; the second processInput then takes a frame
        // that was held back for a full buffer.
        for (std::int32_t i = 0; i < ref->count; ++i) ref->streams[i].buffered = 0;
        processInput(ref);
        ref->outFill = ref->outSent = 0;
    }
    if (ref->errorPending) return ref->connError;
    return ref->state == kNetHttp2Connected ? 0 : -1;
}
