/*
 * Drives HTTP/1.1 requests over one TLS or plain connection, and hands a request to an HTTP/2
 * client when ALPN picks h2. A request call formats the header, and as much body as fits, into the
 * instance buffer; start() then reuses or opens the connection. Repeated NetHttpUpdate calls move
 * the state through connecting, sending, awaiting, header and body to done or failed. The one
 * buffer holds first the outgoing request and then the response, so much of the code guards its
 * offset and fill. Body bytes are pulled with NetHttpRecv or pushed to a write callback.
 */
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/http/HttpText.h>
#include <netsdk/http/NetHttp.h>
#include <netsdk/http2/NetHttp2.h>
#include <netsdk/tls/NetSsl.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Given to both sdkMemAlloc and sdkMemFree, so a block goes back under the tag it was taken with.
constexpr std::int32_t kMemTag = TolmFourCc("phtp");
constexpr std::int32_t kMinBuffer = 4096;
// While a tunnel is being opened this area stands in for the buffer, so the proxy's whole reply
// header has to fit in it; a longer one is reported as an overflow of 1025.
constexpr std::int32_t kConnectAreaSize = 1024;
// responseText also collects the first response bytes in awaitResponse, so this has to stay above
// kStatusLineMax plus a terminator.
constexpr std::int32_t kTextSize = 1024;
// The first response bytes are read singly up to this count. Outside a chunked upload a longer
// status line is no error: the bytes so far move to the buffer and receiveHeader reads the rest.
constexpr std::int32_t kStatusLineMax = 64;
constexpr std::int32_t kPieceMax = 1024;
constexpr std::int32_t kAgentVersion = 0x104;
// Body bytes kept in the buffer for a hand-over to HTTP/2.
constexpr std::int32_t kHttp2BodyMax = 16384;

// The array reference takes exactly four characters and the terminator, so a selector literal of
// another length does not compile.
constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

// Process-wide proxy, shared by every instance.
char gProxy[256];

// A chunk runs from boundary (size line) to data to line end and back to boundary; a size of 0
// leads to trailers and then finished. Boundary is 0, so a zeroed instance starts there.
enum : std::uint8_t { kChunkBoundary = 0, kChunkData, kChunkLineEnd, kChunkTrailers, kChunkFinished };

}  // namespace

// The memory is taken raw and zeroed, not constructed, so a new field must be valid as zero bytes
// or be set in NetHttpCreate. Blocks the fields own are freed in NetHttpDestroy.
struct NetHttpRefT {
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;
    NetSSLRef* ssl;

    // HTTP/2 hand-over: the instance, the current stream, and whether it
    // runs on this connection now.
    NetHttp2RefT* http2;
    // Above 0 for a stream in use; dropHttp2Stream sets -1 and takes 0 or below as no stream.
    std::int32_t http2Stream;
    // Set once the connection was given to the HTTP/2 client and cleared when start opens a new
    // one, so the next hand-over passes the connection on again.
    std::uint8_t http2Live;
    std::uint8_t http2Reuse;  // the request follows one on HTTP/2 on the kept connection
    std::uint8_t chosen;      // protocol ALPN chose: 1 or 2
    char* url;                // copy of the request URL while 'hvrs' is 2
    std::int32_t urlCapacity;
    std::int32_t http2BodyOffset;  // body bytes for the hand-over, in the buffer
    std::int32_t http2BodyLength;
    // Raised by redirect() inside the HTTP/2 header callback and consumed by updateHttp2 after
    // NetHttp2Update has returned. While it is set, the old stream's header and data are kept from
    // the caller.
    std::uint8_t redirectPending;
    char* redirectUrl;
    std::int32_t redirectType;

    // Connection and endpoints.
    char host[256];
    // host, port and secure describe the peer the socket goes to, which is the proxy when one is
    // set.
    std::int32_t port;
    std::uint8_t secure;
    // The server behind the proxy. An empty string means no proxy, and connectionSecure and
    // redirect test for just that.
    char target[256];
    std::int32_t targetPort;
    std::uint8_t targetSecure;
    char baseHost[256];
    std::int32_t basePort;
    std::uint8_t baseSecure;
    std::uint8_t baseSet;
    char proxy[256];

    // Buffer: valid bytes are [offset, fill).
    char* buf;
    // Capacity of whatever buf points to: kConnectAreaSize while the CONNECT exchange runs, the
    // real buffer's size otherwise.
    std::int32_t size;
    std::int32_t offset;
    std::int32_t fill;
    char connectArea[kConnectAreaSize];
    // The allocated buffer with the finished request, set aside while buf points to connectArea.
    // When this is non-null it is the block to free or resize, because connectArea is part of the
    // instance.
    char* parkedBuf;
    std::int32_t parkedFill;
    std::int32_t parkedSize;

    // Request.
    std::int32_t type;
    // -1 means a chunked upload of unknown length. NetHttpSend sets it to 0 with the last chunk,
    // and awaitResponse does so when a final answer comes early.
    std::int64_t bodyLength;
    char* requestUrl;  // the request's absolute URL, the base of its redirects
    std::int32_t requestUrlCapacity;
    char requestText[kTextSize];
    char* append;
    std::int32_t appendCapacity;
    // The fill right after header and copied body were written; a resend restores fill to it.
    std::int32_t requestLength;
    // 1 while the whole request, body included, is in the buffer and no other request was queued
    // before it.
    std::uint8_t resendable;
    std::int32_t redirects;
    std::int32_t redirectMax;
    std::int32_t timeoutMs;
    // Tick time at which an exchange without progress fails; refresh moves it on whenever bytes
    // flow.
    std::uint32_t deadline;
    // Set once at the first response byte and not moved by later ones, so a header arriving in a
    // slow trickle still ends on time.
    std::uint32_t headerDeadline;
    std::uint8_t headerDeadlineSet;
    // Set when a redirect leads to another host, so the 'apnd' text is not sent there; the
    // caller's next request clears it.
    std::uint8_t skipAppend;

    // Response.
    std::int32_t state;
    std::int32_t code;
    std::int32_t infoCode;
    std::int64_t date;
    std::int32_t headerLength;
    // -1 while the length is unknown; it becomes the real total when the chunks end or the peer
    // closes.
    std::int64_t bodySize;
    // Bytes handed to the reader, while bodyRead counts bytes that arrived. For a body with a
    // known length, bodyRead decides when the transfer is done and this decides when the reader
    // is.
    std::int64_t delivered;
    std::int64_t bodyRead;
    std::int64_t chunkLeft;
    std::uint8_t chunkState;
    char responseText[kTextSize];
    // Bytes of the status line gathered in responseText so far, kept across updates because the
    // line may arrive in parts.
    std::int32_t statusCount;
    std::uint8_t skipInterim;
    // Nonzero when a header did not fit the buffer; read through 'iovr' and cleared by 'ires' or a
    // reset.
    std::int32_t overflow;
    std::uint32_t result;
    std::int32_t sslFail;
    char sslFailText[128];
    // Bytes NetHttpRecvWhole has stored so far. It outlives the call, so the caller has to pass
    // the same buffer until the body is complete.
    std::int64_t wholeTotal;

    // Keep-alive.
    std::int32_t keep;
    // At 0 build adds "Connection: Close" and start sets closeAfter. start counts it up for each
    // real request, and a change of endpoint puts it back to keep.
    std::int32_t useCount;
    std::uint32_t preconnectTime;
    std::int32_t preconnectMaxAge;

    // Flags.
    std::uint8_t timedOut;
    std::uint8_t chunked;
    std::uint8_t head;
    std::uint8_t closeAfter;
    // Makes a second disconnect do nothing. It is separate from connected, which turns 1 only
    // after the connection has been set up.
    std::uint8_t disconnected;
    std::uint8_t connected;
    // The request went out on a kept connection, which is a condition for sending it again when
    // the peer closes without an answer.
    std::uint8_t reused;
    std::uint8_t peerClosed;
    // The connection broke while the body was being read; what is buffered is still the body's.
    std::uint8_t failedInBody;
    std::uint8_t debug;
    std::uint8_t requireHttp;
    std::uint8_t http10;
    std::uint8_t infoPending;
    // Decided in build and acted on in start: the request must not go out on the present
    // connection.
    std::uint8_t newNeeded;
    std::uint8_t pipe;
    std::uint8_t pipeNext;
    // Requests sent behind the current one whose responses are still to come.
    std::int32_t pipeCount;
    // Set when the server announces a close while pipelined requests are unanswered; read with
    // 'plst'.
    std::uint8_t pipeLost;
    std::uint8_t reuseForBodies;
    // build has written a CONNECT text; whether it is sent is decided in start, which drops it
    // when a kept connection already has its tunnel.
    std::uint8_t tunnelRequested;
    std::uint8_t tunnelInProgress;
    std::uint8_t httpVersion;
    // The new request takes over a preconnect that is still under way; set by build and consumed
    // by start.
    std::uint8_t joining;
    std::uint8_t preconnectAlive;

    // Callbacks.
    NetHttpCustomHeaderCbT customHeader;
    NetHttpReceiveHeaderCbT receiveHeader;
    void* userData;
    NetHttpWriteCbT requestWrite;
    // The per-request callbacks win over the instance's and are called with requestUserData. They
    // are cleared around the final write call, so they do not reach into the next request.
    NetHttpCustomHeaderCbT requestCustomHeader;
    NetHttpReceiveHeaderCbT requestReceiveHeader;
    void* requestUserData;
};

namespace {

// Holds the instance's critical section for a scope. Copying is off, since a copy would leave the
// section twice.
struct Lock {
    explicit Lock(NetHttpRefT* ref) : mRef(ref) { TolmCritEnter(&ref->crit); }
    ~Lock() { TolmCritLeave(&mRef->crit); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    NetHttpRefT* mRef;
};

// Uses the memory group recorded at creation, so blocks from here must go back through release
// with the same instance.
void* allocate(NetHttpRefT* ref, std::int32_t size) {
    return vel::foundation::sdkMemAlloc(size, kMemTag, ref->groupId, ref->groupData);
}
void release(NetHttpRefT* ref, void* block) {
    if (block != nullptr) vel::foundation::sdkMemFree(block, kMemTag, ref->groupId, ref->groupData);
}

// Error code 0 under the HTTP facility, the marker for "no outcome yet"; start compares with it to
// see whether the TLS layer gave a reason.
std::uint32_t noResult() { return TolmErrMake(kNetHttpFacility, 0, 1); }
// The signed difference survives the wrap of the tick counter: now 5 and when 0xFFFFFFF0 differ by
// 21, so the time is reached. It holds for spans below 2^31 ms, about 24 days.
bool reached(std::uint32_t now, std::uint32_t when) { return static_cast<std::int32_t>(now - when) >= 0; }
// These types announce even an empty body with "Content-Length: 0" and by default do not go out on
// a kept connection.
bool bodyType(std::int32_t type) { return type == kNetHttpPost || type == kNetHttpPut || type == kNetHttpPatch; }
// Safe to send again after a lost connection.
bool idempotent(std::int32_t type) {
    // POST and PATCH are left out because running them twice could repeat their effect.
    return type == kNetHttpHead || type == kNetHttpGet || type == kNetHttpPut || type == kNetHttpDelete ||
           type == kNetHttpOptions;
}

// Called on progress, which makes the time-out a limit on silence and not on the whole transfer.
void refresh(NetHttpRefT* ref) { ref->deadline = TolmGetTickMs() + static_cast<std::uint32_t>(ref->timeoutMs); }

// Leaves state and buffer alone, so a finished response can still be read after its connection is
// gone.
void disconnect(NetHttpRefT* ref) {
    if (ref->disconnected) return;
    NetSSLDisconnect(ref->ssl);
    // The wish to close belonged to the connection that just ended; left set, it would close the
    // next one too.
    ref->closeAfter = 0;
    ref->disconnected = 1;
    ref->connected = 0;
}

// Sets state and result but does not touch the connection; updateLocked disconnects when it finds
// the failed state.
void failWith(NetHttpRefT* ref, std::int32_t code) {
    ref->state = kNetHttpFailed;
    ref->result = TolmErrMake(kNetHttpFacility, code, 1);
}

// Copies the reason out of the TLS layer at once, so 'essl' and 'hres' can report it after the
// disconnect. Several callers then check the result and put in an HTTP error when it names no
// reason.
void failSsl(NetHttpRefT* ref) {
    ref->state = kNetHttpFailed;
    ref->sslFail = NetSSLStatus(ref->ssl, sel("fail"), ref->sslFailText, sizeof ref->sslFailText);
    ref->result = static_cast<std::uint32_t>(NetSSLStatus(ref->ssl, sel("hres"), nullptr, 0));
}

// Forgets the last response and goes back to idle. It also empties the buffer indices, so a caller
// that still needs buffered bytes must save fill and restore it afterwards, as parseHeader does
// after a tunnel opens.
void resetResponse(NetHttpRefT* ref) {
    ref->requestText[0] = '\0';
    ref->responseText[0] = '\0';
    ref->sslFailText[0] = '\0';
    ref->sslFail = 0;
    ref->code = 0;
    ref->infoCode = 0;
    ref->infoPending = 0;
    ref->date = 0;
    ref->headerLength = 0;
    ref->offset = 0;
    ref->fill = 0;
    ref->overflow = 0;
    ref->bodySize = 0;
    ref->delivered = 0;
    ref->bodyRead = 0;
    ref->chunkLeft = 0;
    ref->chunkState = kChunkBoundary;
    ref->chunked = 0;
    ref->statusCount = 0;
    ref->skipInterim = 0;
    ref->peerClosed = 0;
    ref->failedInBody = 0;
    ref->headerDeadlineSet = 0;
    ref->wholeTotal = 0;
    ref->timedOut = 0;
    ref->head = 0;
    ref->pipeNext = 0;
    ref->pipeLost = 0;
    ref->result = noResult();
    ref->state = kNetHttpIdle;
}

void clearRequestCallbacks(NetHttpRefT* ref) {
    ref->requestWrite = nullptr;
    ref->requestCustomHeader = nullptr;
    ref->requestReceiveHeader = nullptr;
    ref->requestUserData = nullptr;
}

// Makes the set-aside request the active buffer again, ready to send from its first byte; whatever
// connectArea held is dropped.
void unpark(NetHttpRefT* ref) {
    if (ref->parkedBuf == nullptr) return;
    ref->buf = ref->parkedBuf;
    ref->fill = ref->parkedFill;
    ref->size = ref->parkedSize;
    ref->offset = 0;
    ref->parkedBuf = nullptr;
}

// Gives up a tunnel. The real buffer has to come back first, and then the request waiting in it is
// discarded.
void cancelTunnel(NetHttpRefT* ref) {
    if (ref->parkedBuf != nullptr) {
        unpark(ref);
        ref->offset = ref->fill = 0;
    }
    ref->tunnelRequested = 0;
    ref->tunnelInProgress = 0;
}

bool unsafeUrl(const char* url) { return HttpTextUrlUnsafe(url) != 0; }

// rest points into the URL text that was split, so an Endpoint is usable only while that text
// exists.
struct Endpoint {
    char scheme[32];
    char host[256];
    std::int32_t port;
    std::int32_t secure;
    std::int32_t portGiven;
    const char* rest;
};

// Splits a URL and fills what it lacks from NetHttpSetBase. With a secure base on port 443, "/a"
// has no host, port or scheme: it takes the base host, then port 443, then secure 1, and rest
// stays "/a".
void splitEndpoint(NetHttpRefT* ref, const char* url, Endpoint* out) {
    out->rest = HttpTextSplitUrl(url, out->scheme, sizeof out->scheme, out->host, sizeof out->host, &out->port,
                                 &out->secure, &out->portGiven);
    if (out->host[0] == '\0') TolmStrCopy(out->host, ref->baseHost, sizeof out->host);
    if (!out->portGiven && ref->baseSet) out->port = ref->basePort;
    // Without a scheme the base decides about TLS, and a default port of the other kind is
    // switched to match: port 80 with a secure base becomes 443.
    if (out->scheme[0] == '\0') {
        out->secure = ref->baseSecure;
        if (out->port == 80 && out->secure) out->port = 443;
        else if (out->port == 443 && !out->secure) out->port = 80;
    }
}

// Leaves the HTTP/2 stream of the previous request: reset unless finished,
// freed, and no longer this instance's.
void dropHttp2Stream(NetHttpRefT* ref) {
    const std::int32_t previous = ref->http2Stream;
    // Cleared before the calls below, so a callback for the old stream no longer matches
    // http2Stream.
    ref->http2Stream = -1;
    if (ref->http2 == nullptr || previous <= 0) return;
    NetHttp2ResetStream(ref->http2, previous);
    NetHttp2FreeStream(ref->http2, previous);
}

// Keeps "scheme://authority/path?query" of the request for its redirects.
bool keepRequestUrl(NetHttpRefT* ref, const Endpoint& target, std::int32_t restLength) {
    const auto needed = static_cast<std::int32_t>(std::strlen(target.host)) + restLength + 32;
    if (ref->requestUrl == nullptr || ref->requestUrlCapacity < needed) {
        auto* grown = static_cast<char*>(allocate(ref, needed));
        if (grown == nullptr) return false;
        // The old block goes only after the new one exists, so a failed allocation leaves the
        // previous base URL usable.
        release(ref, ref->requestUrl);
        ref->requestUrl = grown;
        ref->requestUrlCapacity = needed;
    }
    HttpTextWriter url{ref->requestUrl, ref->requestUrlCapacity};
    const char* scheme = target.secure ? "https" : "http";
    if (target.port == 80 || (target.port == 443 && target.secure)) url.add("%s://%s", scheme, target.host);
    else url.add("%s://%s:%d", scheme, target.host, target.port);
    // An empty rest or one such as "?a=1" gets a leading slash, the same as in the request line,
    // so both name the same resource.
    url.add("%s%.*s", target.rest[0] == '/' ? "" : "/", restLength, target.rest);
    return true;
}

// Ends a preconnect whose joining request could not be built. build kept the preconnect's state,
// so without this the updates would carry on with no request to send.
void abandonJoin(NetHttpRefT* ref) {
    ref->joining = 0;
    ref->preconnectAlive = 0;
    disconnect(ref);
    cancelTunnel(ref);
    ref->state = kNetHttpFailed;
}

// Decides whether the present connection can serve the request and writes header and body into the
// buffer; start does the network part. Returns the body bytes copied, which may be fewer than
// length, or a negative code. The order matters: connection choice, then reset of the old
// response, then formatting into the emptied buffer.
std::int32_t build(NetHttpRefT* ref, std::int32_t type, const char* url, const char* data, std::int64_t length) {
    // Refused before any field changes, since a line break in the URL would become a line break in
    // the request.
    if (url == nullptr || unsafeUrl(url)) return -1;
    // Saved now because type is overwritten just below and the reset changes state, while the
    // later decisions need the old values.
    const std::int32_t previous = ref->state;
    const std::int32_t previousType = ref->type;
    bool fresh = false;
    if (ref->preconnectAlive && previousType == kNetHttpConnect && previous == kNetHttpDone &&
        ref->preconnectMaxAge > 0) {
        // Milliseconds since the preconnect finished. With 'pcag' at 5000 an age of 1200 counts as
        // fresh, and a fresh connection may carry a body even without 'rput'.
        const auto age = static_cast<std::int32_t>(TolmGetTickMs() - ref->preconnectTime);
        fresh = age >= 0 && age <= ref->preconnectMaxAge;
    }
    // A preconnect that is still running can take this request along. The range test relies on the
    // state values lying in order from connecting to receiving header.
    const bool joinable = previousType == kNetHttpConnect && previous >= kNetHttpConnecting &&
                          previous <= kNetHttpReceivingHeader && type != kNetHttpConnect;
    ref->type = type;
    if (ref->httpVersion == 2) {
        // ALPN answers only in a later update, when the caller's string may be gone, so the URL is
        // copied for the hand-over.
        const auto length = static_cast<std::int32_t>(std::strlen(url)) + 1;
        if (ref->url == nullptr || ref->urlCapacity < length) {
            auto* grown = static_cast<char*>(allocate(ref, length));
            if (grown == nullptr) return -1;
            release(ref, ref->url);
            ref->url = grown;
            ref->urlCapacity = length;
        }
        std::memcpy(ref->url, url, static_cast<std::size_t>(length));
    }
    // Idle with bytes in the buffer means earlier pipelined requests are queued and not started;
    // their need for a new connection must outlast this call.
    if (!(previous == kNetHttpIdle && ref->fill > 0)) ref->newNeeded = 0;

    // The process-wide proxy goes before the instance's own.
    const char* proxy = gProxy[0] != '\0' ? gProxy : ref->proxy;
    Endpoint endpoint;
    splitEndpoint(ref, proxy[0] != '\0' ? proxy : url, &endpoint);
    if (endpoint.port < 1 || endpoint.port > 65535) return -1;
    bool joining = false;
    // A different host, port or TLS setting rules out reuse. useCount starts again from keep
    // because it counts requests per endpoint.
    if (endpoint.secure != ref->secure || TolmStricmp(endpoint.host, ref->host) != 0 || endpoint.port != ref->port) {
        ref->newNeeded = 1;
        ref->useCount = ref->keep;
        TolmStrCopy(ref->host, endpoint.host, sizeof ref->host);
        ref->port = endpoint.port;
        ref->secure = static_cast<std::uint8_t>(endpoint.secure);
    } else if (ref->newNeeded) {
    } else if (NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0) < 0) {
        // The TLS layer reports the connection as broken, so it can't carry another request.
        ref->newNeeded = 1;
    } else if (joinable) {
        joining = true;
    } else if (previous == kNetHttpIdle || previous == kNetHttpDone) {
        // closeAfter: the last response ended the connection; no update may have closed it yet.
        if (ref->closeAfter || (bodyType(type) && !ref->reuseForBodies && !fresh)) ref->newNeeded = 1;
    } else if (previous != kNetHttpHttp2) {
        // The previous exchange failed or is unfinished. Its remaining bytes could be taken for
        // the answer to this request, so the connection is given up.
        ref->newNeeded = 1;
    }

    Endpoint target = endpoint;
    // With a proxy the first split described the proxy, and the URL itself is the target. A tunnel
    // leads to one server, so a changed target needs a new connection and can't join a running
    // preconnect.
    if (proxy[0] != '\0') {
        splitEndpoint(ref, url, &target);
        if (target.port < 1 || target.port > 65535) return -1;
        if (TolmStricmp(target.host, ref->target) != 0 || target.port != ref->targetPort ||
            target.secure != ref->targetSecure) {
            ref->newNeeded = 1;
            joining = false;
        }
        TolmStrCopy(ref->target, target.host, sizeof ref->target);
        ref->targetPort = target.port;
        ref->targetSecure = static_cast<std::uint8_t>(target.secure);
    } else {
        ref->target[0] = '\0';
        ref->targetPort = 0;
        ref->targetSecure = 0;
    }
    // The request line never carries a fragment.
    const auto restLength = static_cast<std::int32_t>(std::strcspn(target.rest, "#"));
    // A preconnect sends no request, so it has no redirects that would need a base.
    if (type != kNetHttpConnect && !keepRequestUrl(ref, target, restLength)) return -1;
    ref->joining = joining ? 1 : 0;
    // Tells start that HTTP/2 frames may be waiting on the kept connection, so it asks for the
    // status and does not read a byte.
    ref->http2Reuse = previous == kNetHttpHttp2 && !ref->newNeeded ? 1 : 0;

    if (previous == kNetHttpHttp2) dropHttp2Stream(ref);
    // In the idle state the buffer may hold queued pipelined requests, and the reset would wipe
    // them by setting fill to 0.
    if (previous != kNetHttpIdle) {
        const std::int32_t keepState = ref->state;
        resetResponse(ref);
        // A join must go on in the phase the preconnect has reached, so the state is put back
        // after the reset.
        if (joining) ref->state = keepState;
    }
    ref->wholeTotal = 0;
    // While the preconnect's CONNECT is in connectArea, the request has to go to the set-aside
    // buffer, where unpark finds it once the tunnel is open.
    const bool intoParked = joining && ref->parkedBuf != nullptr;
    char* buffer = intoParked ? ref->parkedBuf : ref->buf;
    std::int32_t bufferSize = intoParked ? ref->parkedSize : ref->size;
    // A reference, so the additions below land in whichever fill belongs to the chosen buffer.
    std::int32_t& bufferFill = intoParked ? ref->parkedFill : ref->fill;

    ref->bodyLength = length;
    ref->head = type == kNetHttpHead ? 1 : 0;
    std::int32_t copied = 0;
    if (type != kNetHttpConnect) {
        // Bytes already there belong to an earlier request, so this one is pipelined behind it.
        if (bufferFill > 0) ++ref->pipeCount;
        char* start = buffer + bufferFill;
        const std::int32_t space = bufferSize - bufferFill;
        // The writer notes an overflow and goes on, so one check after the last field covers all
        // the additions.
        HttpTextWriter header{start, space};
        header.add("%s %s%.*s HTTP/1.1\r\n", kHttpTextMethods[type], target.rest[0] == '/' ? "" : "/", restLength,
                   target.rest);
        if (target.port == 80 || (target.port == 443 && target.secure)) header.add("Host: %s\r\n", target.host);
        else header.add("Host: %s:%d\r\n", target.host, target.port);
        // -1 announces chunks, which NetHttpSend frames later. With length 0 a GET gets no length
        // field, while a POST gets "Content-Length: 0" so the server does not wait for a body.
        if (length == -1) header.add("Transfer-Encoding: chunked\r\n");
        else if (length > 0 || (length == 0 && bodyType(type)))
            header.add("Content-Length: %lld\r\n", static_cast<long long>(length));
        // The same test in start sets closeAfter, so both ends agree that this connection ends
        // with the response.
        if (ref->useCount == 0) header.add("Connection: Close\r\n");
        const char* append = ref->skipAppend || ref->append == nullptr ? "" : ref->append;
        // A user-agent in the appended text replaces the built-in one, so the field is not sent
        // twice.
        if (TolmStristr(append, "user-agent:") == nullptr) {
            char agent[48];
            header.add("User-Agent: %s\r\n", HttpTextAgent(agent, sizeof agent, kAgentVersion));
        }
        // The appended text ends in CR LF, so the next field can follow directly. It stands in
        // place of the default Accept field.
        if (append[0] != '\0') header.add("%s", append);
        else header.add("Accept: */*\r\n");
        NetHttpCustomHeaderCbT custom =
                ref->requestCustomHeader != nullptr ? ref->requestCustomHeader : ref->customHeader;
        if (custom != nullptr && !header.overflow) {
            // The user pointer must come from the same set as the callback that was picked.
            void* user = ref->requestCustomHeader != nullptr ? ref->requestUserData : ref->userData;
            // The callback may edit or extend the header in place. 0 means "measure the text", a
            // positive result is the new length of the whole header, and a negative one ends the
            // build.
            const std::int32_t got = custom(ref, start, static_cast<std::uint32_t>(space - header.length), user);
            if (got < 0) return got;
            header.length = got == 0 ? static_cast<std::int32_t>(TolmStrnlen(start, space)) : got;
            if (header.length >= space) header.overflow = true;
        }
        header.add("\r\n");
        if (header.overflow) {
            // While this is nonzero readBody answers kNetHttpHeaderTooLarge, unless the state is
            // failed.
            ref->overflow = bufferFill + header.length + 1;
            if (joining) abandonJoin(ref);
            return kNetHttpHeaderTooLarge;
        }
        TolmStrSubCopy(ref->requestText, sizeof ref->requestText, start, header.length);
        bufferFill += header.length;
        // Records where the body copy begins, because a hand-over to HTTP/2 sends only the body
        // and leaves the HTTP/1.1 header text behind.
        ref->http2BodyOffset = bufferFill;
        ref->http2BodyLength = 0;
        if (data != nullptr && length > 0) {
            // What does not fit is left to the caller. With 4096 bytes of buffer, a 200-byte
            // header and a 5000-byte body, 3896 bytes are copied and returned, and 1104 remain for
            // NetHttpSend.
            std::int64_t room = bufferSize - bufferFill;
            if (ref->httpVersion == 2 && room > kHttp2BodyMax) room = kHttp2BodyMax;
            copied = static_cast<std::int32_t>(length < room ? length : room);
            ref->http2BodyLength = copied;
            std::memcpy(buffer + bufferFill, data, static_cast<std::size_t>(copied));
            bufferFill += copied;
        }
        ref->requestLength = bufferFill;
        // A chunked body (-1), a partly copied body or a pipelined request can't be rebuilt from
        // the buffer, so these are not sent again.
        ref->resendable = (length == 0 || (length > 0 && copied == length)) && ref->pipeCount == 0 ? 1 : 0;
    }

    // A TLS target behind a proxy needs a tunnel first. The finished request is set aside and the
    // CONNECT text becomes the outgoing data; start undoes this when the tunnel already exists.
    if (!intoParked && proxy[0] != '\0' && target.secure) {
        ref->parkedBuf = ref->buf;
        ref->parkedFill = ref->fill;
        ref->parkedSize = ref->size;
        ref->buf = ref->connectArea;
        ref->size = kConnectAreaSize;
        ref->offset = 0;
        HttpTextWriter connect{ref->connectArea, kConnectAreaSize};
        connect.add("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", target.host, target.port, target.host,
                    target.port);
        // The writer's length may go past the area after an overflow, so fill is held to what the
        // area can contain.
        ref->fill = connect.length < kConnectAreaSize ? connect.length : kConnectAreaSize - 1;
        ref->tunnelRequested = 1;
    } else if (!intoParked) {
        // Skipped when joining into the set-aside buffer, because the running tunnel still needs
        // these flags.
        ref->tunnelRequested = 0;
        ref->tunnelInProgress = 0;
    }
    return copied;
}

void updateLocked(NetHttpRefT* ref);

// Sends what build prepared, on the kept connection or a new one. redirect passes runUpdate false
// because it already runs inside an update with the lock held; the next update goes on from the
// state set here.
void start(NetHttpRefT* ref, bool runUpdate) {
    const bool joining = ref->joining != 0;
    ref->joining = 0;
    // A real request uses up the preconnect, so its age no longer counts for later requests.
    if (ref->type != kNetHttpConnect) ref->preconnectAlive = 0;
    refresh(ref);
    if (joining) {
        // The preconnect already has its tunnel, so the CONNECT text is dropped and the request
        // itself becomes the outgoing data.
        if (ref->tunnelRequested && !ref->tunnelInProgress) unpark(ref);
    } else {
        bool fresh = ref->newNeeded == 0 && ref->connected != 0;
        if (fresh && ref->http2Reuse && ref->http2Live) {
            // HTTP/2 owns the bytes on this connection: no probe read.
            fresh = NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0) > 0;
        } else if (fresh) {
            char probe[2];
            // On an idle connection nothing should be waiting, so 0 is the one good answer. A byte
            // would belong to no request, and a negative value means the connection has ended.
            if (NetSSLRecv(ref->ssl, probe, 1) != 0) fresh = false;
        }
        // The CONNECT is sent only on a new connection; a kept one to the same target already has
        // its tunnel.
        if (ref->tunnelRequested) {
            if (!fresh) {
                ref->tunnelInProgress = 1;
            } else {
                unpark(ref);
                ref->tunnelInProgress = 0;
            }
        }
        ref->reused = fresh ? 1 : 0;
        if (!fresh) {
            ref->preconnectAlive = 0;
            // A new connection has not been given to the HTTP/2 client yet.
            ref->http2Live = 0;
            disconnect(ref);
            char alpn[] = "http/1.1";
            char alpnBoth[] = "http/1.1,h2";
            // The protocol list has to be in place before the connect call, since ALPN is settled
            // during the TLS handshake. h2 is offered only when 'hvrs' is 2.
            NetSSLControl(ref->ssl, sel("alpn"), 0, 0, ref->httpVersion == 2 ? alpnBoth : alpn);
            const std::int32_t secure = ref->secure;
            if (NetSSLConnect(ref->ssl, secure, ref->host, 0, ref->port) != 0) {
                failSsl(ref);
                // If the TLS layer left no result with the failure bit set, the caller still gets
                // an error through the general HTTP code.
                if (ref->result == noResult() || (ref->result & 0x80000000u) == 0)
                    ref->result = TolmErrMake(kNetHttpFacility, kNetHttpError, 1);
            } else {
                ref->state = kNetHttpConnecting;
            }
            // Cleared after a failed connect too, so that the next disconnect still reaches the
            // TLS layer.
            ref->disconnected = 0;
        } else {
            ref->state = kNetHttpSendingHeader;
        }
    }
    if (ref->type != kNetHttpConnect) {
        // Tested before the count goes up, so it sees the same value build used for "Connection:
        // Close".
        if (ref->useCount == 0) ref->closeAfter = 1;
        ++ref->useCount;
    }
    if (runUpdate) NetHttpUpdate(ref);
}

// Common path of the request calls. Returns the body bytes taken or a negative code. A null URL
// adds no request and starts whatever is in the buffer.
std::int32_t buildAndStart(NetHttpRefT* ref, std::int32_t type, const char* url, const char* data,
                           std::int64_t length) {
    if (ref == nullptr) return -1;
    if (ref->pipe && url == nullptr) {
        if (ref->fill > 0) start(ref, true);
        return 0;
    }
    if (url == nullptr) {
        if (ref->fill > 0) start(ref, true);
        return 0;
    }
    // A redirect of the previous request may have set this; the caller's own request gets the
    // appended text again.
    ref->skipAppend = 0;
    const std::int32_t built = build(ref, type, url, data, length);
    if (built < 0) return built;
    // With 'pipe' on the request stays in the buffer, so several can be queued and then sent
    // together by a call with a null URL.
    if (!ref->pipe) start(ref, true);
    return built;
}

// Moves the unread bytes to the front to gain room at the end. Pointers into the buffer are stale
// afterwards, and offset is 0.
void compact(NetHttpRefT* ref) {
    if (ref->offset > 0) {
        std::memmove(ref->buf, ref->buf + ref->offset, static_cast<std::size_t>(ref->fill - ref->offset));
        ref->fill -= ref->offset;
        ref->offset = 0;
    }
}

// Alert description 0 is close_notify, the TLS way to say the sender has finished. Without it a
// body that ends by closing may have been cut short.
bool closeNotified(NetHttpRefT* ref) {
    char alert[16] = {};
    if (NetSSLStatus(ref->ssl, sel("alrt"), alert, sizeof alert) != 1) return false;
    std::int32_t description = -1;
    std::memcpy(&description, alert, 4);
    return description == 0;
}

// Behind a proxy the TLS setting of the target counts, not that of the hop to the proxy.
bool connectionSecure(NetHttpRefT* ref) { return ref->target[0] != '\0' ? ref->targetSecure : ref->secure; }

// Bytes after the end of a response that no pipelined request asked for
// belong to no response: the connection is out of step and must close.
void closeOnSurplus(NetHttpRefT* ref, bool surplus) {
    if (surplus && ref->pipeCount == 0) ref->closeAfter = 1;
}

// Reads more of the body into the buffer; true on progress.
bool fillStep(NetHttpRefT* ref) {
    // Everything was taken, so reading starts at the front again and has the whole buffer.
    if (ref->offset >= ref->fill) ref->offset = ref->fill = 0;
    if (ref->fill >= ref->size || ref->peerClosed) return false;
    const std::int32_t got = NetSSLRecv(ref->ssl, ref->buf + ref->fill, ref->size - ref->fill);
    if (got > 0) {
        refresh(ref);
        ref->fill += got;
        ref->bodyRead += got;
        // With a bodySize of 100 and 120 bytes received the body is done, and the other 20 are
        // surplus that marks the connection for closing unless a pipelined response is due.
        if (!ref->chunked && ref->bodySize >= 0 && ref->bodyRead >= ref->bodySize) {
            ref->state = kNetHttpDone;
            closeOnSurplus(ref, ref->bodyRead > ref->bodySize);
        }
        return true;
    }
    // 0 means nothing has arrived yet. Below, -1 is taken as the peer's end of the connection and
    // lower values as errors.
    if (got == 0) return false;
    if (got == -1 && ref->chunked) {
        // The end of the chunks may already be buffered; the reader decides.
        ref->peerClosed = 1;
        ref->closeAfter = 1;
        return false;
    }
    if (got == -1 && (ref->bodySize < 0 || ref->bodyRead >= ref->bodySize)) {
        // A close-delimited body is whole only when TLS says the peer ended it.
        if (ref->bodySize < 0 && connectionSecure(ref) && !closeNotified(ref)) {
            failSsl(ref);
            // A result whose low 16 bits are 0 names no reason, so the general HTTP error takes
            // its place.
            if ((ref->result & 0xffffu) == 0) ref->result = TolmErrMake(kNetHttpFacility, kNetHttpError, 1);
            return false;
        }
        // The close fixes the length of a body that had none, and from here readers finish by
        // comparing delivered with it.
        ref->bodySize = ref->bodyRead;
        ref->closeAfter = 1;
        ref->state = kNetHttpDone;
        return false;
    }
    failSsl(ref);
    if ((ref->result & 0xffffu) == 0) ref->result = TolmErrMake(kNetHttpFacility, kNetHttpError, 1);
    // Lets readBody hand out the bytes that are already buffered before it reports the error.
    ref->failedInBody = 1;
    return false;
}

// A chunk-size line: hex digits (no overflow), then blanks or an extension.
bool chunkSize(const char* line, const char* end, std::int64_t* size) {
    // "1A;x=1" gives 1, then 1 << 4 | 10 = 26, and stops at the semicolon. "5 x" is refused
    // because after the blanks only an extension may follow.
    std::int64_t value = 0;
    const char* p = line;
    for (; p < end; ++p) {
        const char c = *p;
        std::int32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        // A value above this would lose its top bits or turn negative in the shift.
        if (value > (INT64_MAX >> 4)) return false;
        value = value << 4 | digit;
    }
    // A line without a hex digit is no size; letting it pass as 0 would end the body early.
    if (p == line) return false;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p != ';') return false;
    *size = value;
    return true;
}

// Searches by range because the buffer is not zero-terminated. A CR as the last byte is no match
// yet, since its LF may still be on the way.
const char* findLineEnd(const char* from, const char* end) {
    for (const char* p = from; p + 1 < end; ++p)
        if (p[0] == '\r' && p[1] == '\n') return p;
    return nullptr;
}

// The done state says the bytes have arrived; this also asks whether the reader has taken them.
bool bodyComplete(const NetHttpRefT* ref) {
    if (ref->state != kNetHttpDone) return false;
    if (ref->chunked) return ref->chunkState == kChunkFinished;
    return ref->bodySize < 0 || ref->delivered >= ref->bodySize;
}

// One step of the chunked reader: bytes copied, 0 for "need more", -1 at
// the end, -2 on a framing fault.
std::int32_t readChunked(NetHttpRefT* ref, char* out, std::int32_t maximum) {
    // For "5", "hello", "0" and an empty line, each ended by CR LF, the first call reads size 5
    // and returns the five bytes. The second skips the CR LF after them, reads size 0, passes to
    // the trailers, meets the empty line and returns -1.
    for (;;) {
        const char* at = ref->buf + ref->offset;
        const char* end = ref->buf + ref->fill;
        switch (ref->chunkState) {
        case kChunkFinished: return -1;
        case kChunkBoundary:
        case kChunkTrailers: {
            const char* line = findLineEnd(at, end);
            // Nothing is consumed while the line is incomplete, so the next call reads it again
            // from its start.
            if (line == nullptr) return 0;
            if (ref->chunkState == kChunkTrailers) {
                ref->offset = static_cast<std::int32_t>(line + 2 - ref->buf);
                // Trailer fields are skipped unread; the empty line ends the body.
                if (line == at) {
                    ref->chunkState = kChunkFinished;
                    // The length of a chunked body is known only now, so 'body' answers the total
                    // from here on.
                    ref->bodySize = ref->delivered;
                    ref->state = kNetHttpDone;
                    closeOnSurplus(ref, ref->offset < ref->fill);
                    return -1;
                }
                continue;
            }
            std::int64_t size = 0;
            if (!chunkSize(at, line, &size)) return -2;
            ref->offset = static_cast<std::int32_t>(line + 2 - ref->buf);
            ref->chunkLeft = size;
            ref->chunkState = size == 0 ? kChunkTrailers : kChunkData;
            continue;
        }
        case kChunkData: {
            std::int64_t n = end - at;
            // A step is limited by what is buffered, what the caller takes and what is left of the
            // chunk, so one call does not cross a chunk end.
            if (n > maximum) n = maximum;
            if (n > ref->chunkLeft) n = ref->chunkLeft;
            if (n <= 0) return 0;
            // With no output buffer the bytes are counted and dropped.
            if (out != nullptr) std::memcpy(out, at, static_cast<std::size_t>(n));
            ref->offset += static_cast<std::int32_t>(n);
            ref->delivered += n;
            ref->chunkLeft -= n;
            if (ref->chunkLeft == 0) ref->chunkState = kChunkLineEnd;
            return static_cast<std::int32_t>(n);
        }
        case kChunkLineEnd:
            // Waits for both bytes; judging a lone CR would turn a split arrival into a framing
            // error.
            if (end - at < 2) return 0;
            if (at[0] != '\r' || at[1] != '\n') return -2;
            ref->offset += 2;
            ref->chunkState = kChunkBoundary;
            continue;
        default: return -2;
        }
    }
}

// Serves the reader from the buffer and reads the network at most once per call. Returns a byte
// count, 0 for "try later", or a negative code. minimum applies to bodies that are not chunked; a
// chunked body yields whatever piece is ready.
std::int32_t readBody(NetHttpRefT* ref, char* out, std::int32_t minimum, std::int32_t maximum) {
    if (ref->state == kNetHttpFailed) {
        // Body bytes that arrived before the break go to the reader before the error does.
        if (ref->failedInBody && !ref->chunked && out != nullptr && maximum > 0) {
            std::int64_t unread = ref->fill - ref->offset;
            // Bytes beyond the announced length are not part of this body and are not handed out.
            if (ref->bodySize >= 0 && unread > ref->bodySize - ref->delivered) unread = ref->bodySize - ref->delivered;
            if (unread > 0) {
                const auto n = static_cast<std::int32_t>(unread < maximum ? unread : maximum);
                std::memcpy(out, ref->buf + ref->offset, static_cast<std::size_t>(n));
                ref->offset += n;
                ref->delivered += n;
                return n;
            }
        }
        // redirect counts before it compares, so with a limit of 3 the fourth redirect leaves the
        // count at 4, which is told apart here from other failures.
        if (ref->redirectMax > 0 && ref->redirects > ref->redirectMax) return kNetHttpTooManyRedirects;
        return ref->timedOut ? kNetHttpTimedOut : kNetHttpError;
    }
    if (ref->overflow > 0) return kNetHttpHeaderTooLarge;
    if (ref->state != kNetHttpReceivingBody && ref->state != kNetHttpDone) return kNetHttpNotYet;
    if (ref->head) return kNetHttpHeadOnly;
    // A maximum of 0 is a plain question whether the body is complete; NetHttpRecvWhole uses it
    // when its buffer is full.
    if (maximum == 0) return bodyComplete(ref) ? kNetHttpComplete : 0;
    if (maximum < 0) return 0;
    if (minimum < 1) minimum = 1;
    if (maximum < minimum) maximum = minimum;
    // The buffer can't gather more than its size, so a larger minimum could not be met before the
    // body ends.
    if (minimum > ref->size) minimum = ref->size;
    if (maximum > ref->size) maximum = ref->size;
    // The first round serves what is buffered. If that is not enough, one network read follows and
    // the second round tries again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::int32_t n;
        if (ref->chunked) {
            n = readChunked(ref, out, maximum);
            if (n == -2) {
                failWith(ref, kNetHttpBadFraming);
                return kNetHttpError;
            }
            if (n != 0) return n;
        } else {
            std::int64_t unread = ref->fill - ref->offset;
            if (ref->bodySize >= 0 && unread > ref->bodySize - ref->delivered) unread = ref->bodySize - ref->delivered;
            n = static_cast<std::int32_t>(unread < maximum ? unread : maximum);
            const bool allRead = ref->state == kNetHttpDone;
            // Fewer bytes than the minimum are held back until the body has fully arrived; then
            // the rest goes out whatever its size.
            if (n > 0 && (n >= minimum || allRead)) {
                if (out != nullptr) std::memcpy(out, ref->buf + ref->offset, static_cast<std::size_t>(n));
                ref->offset += n;
                ref->delivered += n;
                return n;
            }
            if (n == 0 && bodyComplete(ref)) return kNetHttpComplete;
        }
        if (ref->state != kNetHttpReceivingBody || attempt == 1) break;
        // Without this the taken bytes at the front would keep fillStep from using the whole
        // buffer.
        compact(ref);
        const bool progress = fillStep(ref);
        if (ref->state == kNetHttpFailed) return ref->timedOut ? kNetHttpTimedOut : kNetHttpError;
        if (!progress && ref->chunked && ref->peerClosed) {
            // Closed before the chunks ended: what is buffered is all there is.
            const std::int32_t last = readChunked(ref, out, maximum);
            if (last != 0 && last != -2) return last;
            failWith(ref, kNetHttpError);
            return kNetHttpError;
        }
        if (!progress) break;
    }
    if (ref->chunked && ref->offset == 0 && ref->fill >= ref->size && ref->chunkState != kChunkData) {
        // A chunk line longer than the whole buffer.
        failWith(ref, kNetHttpBadFraming);
        return kNetHttpError;
    }
    return 0;
}

// CR and LF count as blanks here so that trimming a folded value removes the folds at its ends.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls visit(name, name length, value, value end) for each field line after
// the status line; the value runs to the CR LF ending the field, folds
// included.
template <class Visit>
void eachField(const char* header, Visit visit) {
    // Starts at the first CR LF, which skips the status line. The text has to be zero-terminated.
    const char* line = std::strstr(header, "\r\n");
    while (line != nullptr && line[2] != '\0') {
        const char* start = line + 2;
        const char* end = start;
        for (;;) {
            end = std::strstr(end, "\r\n");
            // A CR LF followed by a space or tab continues the field. For "A: 1", a continuation
            // line " 2" and then "B: 3", the first visit gets a value that spans both of its
            // lines.
            if (end == nullptr || (end[2] != ' ' && end[2] != '\t')) break;
            end += 2;
        }
        if (end == nullptr) end = start + std::strlen(start);
        const char* colon = static_cast<const char*>(std::memchr(start, ':', static_cast<std::size_t>(end - start)));
        // A line without a colon is passed over without a visit.
        if (colon != nullptr) visit(start, static_cast<std::int32_t>(colon - start), colon + 1, end);
        line = *end != '\0' ? end : nullptr;
    }
}

// Calls token(start, length) for each element of a comma-separated list,
// with blanks and folds trimmed; empty elements are skipped.
template <class Token>
void eachToken(const char* from, const char* to, Token token) {
    // " gzip , ,chunked" calls token for "gzip" and for "chunked"; the blank element between the
    // commas is dropped.
    const char* p = from;
    while (p < to) {
        while (p < to && isBlank(*p)) ++p;
        const char* start = p;
        while (p < to && *p != ',') ++p;
        const char* end = p;
        while (end > start && isBlank(end[-1])) --end;
        if (end > start) token(start, static_cast<std::int32_t>(end - start));
        if (p < to) ++p;
    }
}

bool named(const char* name, std::int32_t length, const char* expected) {
    // The lengths are compared as well, so "content" does not pass for "content-length".
    return length == static_cast<std::int32_t>(std::strlen(expected)) && TolmStrnicmp(name, expected, length) == 0;
}

// What the header says about the body and the connection.
struct Framing {
    std::int64_t length = -1;  // -1: no Content-Length
    bool chunked = false;
    bool close = false;
    bool keepAlive = false;
    std::int32_t error = 0;  // the reason the body can't be framed
};

// A Content-Length value: digits only (blanks and folds around them), no
// overflow; -1 otherwise.
std::int64_t contentLength(const char* from, const char* to) {
    while (from < to && isBlank(*from)) ++from;
    while (to > from && isBlank(to[-1])) --to;
    // A field without digits is an error and not a length of 0.
    if (from == to) return -1;
    std::int64_t value = 0;
    for (const char* p = from; p < to; ++p) {
        // The bound leaves room for one more digit. A list such as "12, 12" fails at the comma.
        if (*p < '0' || *p > '9' || value > (INT64_MAX - 9) / 10) return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

// Every Content-Length, Transfer-Encoding and Connection line is read, as
// lists where they are lists, so no second line or list element goes unseen.
Framing framing(const char* header, bool http10) {
    // Gathers all the fields first and judges the transfer codings after the walk, because their
    // verdict depends on what stands last and on whether a length was seen too.
    Framing out;
    bool haveLength = false;
    bool transfer = false;
    std::int32_t chunkedCount = 0;
    bool otherCoding = false;
    bool chunkedLast = false;
    eachField(header, [&](const char* name, std::int32_t length, const char* value, const char* end) {
        if (named(name, length, "content-length")) {
            const std::int64_t parsed = contentLength(value, end);
            // A repeated length passes when it is the same: 10 and 10 are accepted, while 10 and
            // 12 would leave the end of the body open.
            if (parsed < 0 || (haveLength && parsed != out.length)) out.error = kNetHttpBadFraming;
            haveLength = true;
            out.length = parsed;
        } else if (named(name, length, "transfer-encoding")) {
            transfer = true;
            eachToken(value, end, [&](const char* token, std::int32_t size) {
                // Overwritten for each element, also across several lines, so after the walk it
                // tells whether chunked was the last coding.
                chunkedLast = named(token, size, "chunked");
                if (chunkedLast) ++chunkedCount;
                else otherCoding = true;
            });
        } else if (named(name, length, "connection")) {
            eachToken(value, end, [&](const char* token, std::int32_t size) {
                if (named(token, size, "close")) out.close = true;
                else if (named(token, size, "keep-alive")) out.keepAlive = true;
            });
        }
    });
    if (out.error != 0) return out;
    // chunked is accepted once, as the last coding, without a Content-Length and not on HTTP/1.0.
    // In other combinations two readers could disagree on where the body ends.
    if (transfer) {
        // Checked first: bytes in a coding the client can't undo must never pass as the body.
        if (otherCoding) out.error = kNetHttpTransferCoding;
        else if (chunkedCount != 1 || !chunkedLast || haveLength || http10) out.error = kNetHttpBadFraming;
        else out.chunked = true;
        if (out.error != 0) return out;
        out.length = -1;
    }
    return out;
}

// A NUL, a CR or LF outside a CR LF pair, or a field line start with a blank
// right after the status line: the fields the caller reads and the framing
// read here could disagree.
bool headerClean(const char* text, std::int32_t length) {
    for (std::int32_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\0') return false;
        if (c == '\r' && (i + 1 >= length || text[i + 1] != '\n')) return false;
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    // Bounded: the text is not terminated yet.
    const std::string_view lines(text, static_cast<std::size_t>(length));
    const std::size_t first = lines.find("\r\n");
    // Only a status line is present, so there is no field line to look at.
    if (first == std::string_view::npos || first + 2 >= lines.size()) return true;
    return lines[first + 2] != ' ' && lines[first + 2] != '\t';
}

void redirect(NetHttpRefT* ref, const char* header);

// Expects the complete header at the start of the buffer; headerLength includes the final empty
// line. It checks and frames the header, informs the callback, sets the next state, and last opens
// the tunnel or follows a redirect, because those two may clear all of this again.
void parseHeader(NetHttpRefT* ref, std::int32_t headerLength) {
    char* header = ref->buf;
    if (ref->requireHttp && std::strncmp(header, "HTTP", 4) != 0) {
        failWith(ref, kNetHttpNotHttp);
        return;
    }
    // The lines with their CR LF, without the final empty line.
    if (!headerClean(header, headerLength - 2)) {
        failWith(ref, kNetHttpBadHeaderField);
        return;
    }
    // Zeros over the last CR LF end the text for the string functions. "HTTP/1.1 200 OK" with its
    // two line ends is 19 bytes: bytes 17 and 18 become zero, and the body still starts at 19.
    header[headerLength - 2] = '\0';
    header[headerLength - 1] = '\0';
    ref->headerLength = headerLength;
    ref->http10 = std::strncmp(header, "HTTP/1.0", 8) == 0 ? 1 : 0;
    ref->code = HttpTextStatusCode(header);
    if (ref->code == 0) {
        failWith(ref, kNetHttpBadStatusLine);
        return;
    }
    const bool interim = ref->code >= 100 && ref->code < 200;
    // These end at the empty line whatever their fields say.
    const bool noBody =
            ref->head || interim || ref->code == 204 || ref->code == 304 || (ref->tunnelInProgress && ref->code < 300);
    const Framing frame = framing(header, ref->http10 != 0);
    // A framing fault matters only when a body follows, so a 204 or 304 with odd fields is still
    // accepted.
    if (frame.error != 0 && !noBody) {
        failWith(ref, frame.error);
        return;
    }
    ref->chunked = 0;
    // A HEAD response keeps the announced length for 'body', although no bytes follow.
    if (noBody) ref->bodySize = ref->head && frame.error == 0 ? frame.length : 0;
    else {
        ref->bodySize = frame.length;
        ref->chunked = frame.chunked ? 1 : 0;
    }
    char value[64];
    if (HttpTextFieldValue(nullptr, header, "last-modified", value, sizeof value, nullptr) == 0)
        ref->date = TolmParseDate(value);
    else ref->date = 0;
    ref->chunkState = kChunkBoundary;
    // The proxy's reply to CONNECT does not decide how long the connection is kept.
    if (!ref->closeAfter && !ref->tunnelInProgress) {
        // HTTP/1.0 keeps the connection only when it says keep-alive.
        if (frame.close || (ref->http10 && !frame.keepAlive)) {
            ref->closeAfter = 1;
            // Responses still owed to pipelined requests can't come any more; the flag tells the
            // caller to send those again.
            if (ref->pipeCount > 0) ref->pipeLost = 1;
            ref->pipeCount = 0;
        }
    }
    if (interim && !ref->tunnelInProgress) {
        ref->infoPending = 1;
        ref->infoCode = ref->code;
    }
    TolmStrCopy(ref->responseText, header, sizeof ref->responseText);
    // A proxy's consent to a tunnel is not shown to the caller, but a refusal is.
    if (!(ref->tunnelInProgress && ref->code < 300)) {
        NetHttpReceiveHeaderCbT callback =
                ref->requestReceiveHeader != nullptr ? ref->requestReceiveHeader : ref->receiveHeader;
        void* user = ref->requestReceiveHeader != nullptr ? ref->requestUserData : ref->userData;
        if (callback != nullptr) callback(ref, header, static_cast<std::uint32_t>(std::strlen(header)), user);
    }
    ref->offset = headerLength;
    // The network read may have brought body bytes along with the header; they count as received.
    ref->bodyRead = ref->fill - headerLength;
    // An interim response such as 100 has no body, and the real response follows it. Its text is
    // dropped, the bytes behind it move to the front, and the header state begins again.
    if (interim) {
        compact(ref);
        ref->headerLength = 0;
        ref->bodyRead = 0;
        ref->state = kNetHttpReceivingHeader;
        return;
    }
    if (noBody) {
        ref->state = kNetHttpDone;
        closeOnSurplus(ref, ref->bodyRead > 0 && !ref->tunnelInProgress);
    } else if (ref->chunked || ref->bodySize < 0 || ref->bodySize > ref->bodyRead) {
        ref->state = kNetHttpReceivingBody;
    } else {
        // The whole body came along with the header.
        ref->state = kNetHttpDone;
        closeOnSurplus(ref, ref->bodyRead > ref->bodySize);
    }

    if (ref->tunnelInProgress) {
        if (ref->code >= 200 && ref->code < 300) {
            // The proxy has agreed, so TLS is now started on the same connection, this time with
            // the target.
            if (NetSSLControl(ref->ssl, sel("secu"), 0, 0, nullptr) < 0) {
                failWith(ref, kNetHttpTunnelTls);
                return;
            }
            NetSSLControl(ref->ssl, sel("host"), 0, 0, ref->target);
            unpark(ref);
            // The set-aside request is active again, and the reset would set its fill to 0 and
            // lose it.
            const std::int32_t keepFill = ref->fill;
            resetResponse(ref);
            ref->fill = keepFill;
            ref->tunnelInProgress = 0;
            ref->tunnelRequested = 0;
            if (ref->type != kNetHttpConnect) ++ref->useCount;
            // Back to connecting, so the updates wait for the target's handshake before the
            // request itself is sent.
            ref->state = kNetHttpConnecting;
        } else {
            failWith(ref, kNetHttpError);
            // Set after failWith, which would overwrite it. The caller sees the proxy's own
            // status, such as 407.
            ref->result = TolmErrMake(kNetHttpFacility, ref->code, 1);
        }
        return;
    }
    if (ref->code >= 300 && ref->code < 400) redirect(ref, header);
}

// An http or https URL names a host: "//" and a host after the scheme.
bool namesHost(const char* url) {
    const char* colon = std::strchr(url, ':');
    return colon != nullptr && colon[1] == '/' && colon[2] == '/' && colon[3] != '\0' && colon[3] != '/' &&
           colon[3] != '?' && colon[3] != ':';
}

// Follows a 3xx by building the next request at once. A plain return leaves the response as the
// final answer for the caller, while a location that can't be used or a passed limit fails the
// request.
void redirect(NetHttpRefT* ref, const char* header) {
    if (ref->type == kNetHttpConnect || ref->code == 300 || ref->code == 304) return;
    const bool plainType = ref->type == kNetHttpHead || ref->type == kNetHttpGet;
    // GET and HEAD follow the other codes as well. The remaining methods follow only 302 and 303,
    // as a GET without a body, so a 307 to a POST goes back to the caller.
    if (!plainType && ref->code != 302 && ref->code != 303) return;
    if (ref->redirectMax == 0) return;
    // Without a location the 3xx is the final answer.
    const char* location = HttpTextFindField(header, "location");
    // The length query counts the terminator, so 1 or less means an empty value.
    if (location == nullptr || HttpTextCopyValue(location, nullptr, 0, nullptr) <= 1) return;
    // The first call asks for the size and the second writes the text.
    const std::int32_t needed = NetHttpResolveLocation(ref, header, nullptr, 0, nullptr);
    if (needed <= 0) {
        failWith(ref, kNetHttpBadLocation);
        return;
    }
    auto* url = static_cast<char*>(allocate(ref, needed));
    if (url == nullptr || NetHttpResolveLocation(ref, header, url, needed, nullptr) != 0) {
        release(ref, url);
        failWith(ref, kNetHttpBadLocation);
        return;
    }
    Endpoint next;
    next.rest = HttpTextSplitUrl(url, next.scheme, sizeof next.scheme, next.host, sizeof next.host, &next.port,
                                 &next.secure, &next.portGiven);
    // A location with another scheme can't be fetched here, so the 3xx is left to the caller.
    if (TolmStricmp(next.scheme, "http") != 0 && TolmStricmp(next.scheme, "https") != 0) {
        release(ref, url);
        return;
    }
    if (!namesHost(url)) {
        release(ref, url);
        failWith(ref, kNetHttpBadLocation);
        return;
    }
    // With a limit of 3, before is 0, 1 and 2 for the redirects that are followed and 3 for the
    // one that fails.
    const std::int32_t before = ref->redirects++;
    if (before >= ref->redirectMax) {
        release(ref, url);
        failWith(ref, kNetHttpRedirectLimit);
        return;
    }
    // Never from TLS down to plain text.
    if (connectionSecure(ref) && !next.secure) {
        release(ref, url);
        failWith(ref, kNetHttpRedirectBuild);
        return;
    }
    // Behind a proxy, host names the proxy, so the comparison has to use the target.
    const char* currentHost = ref->target[0] != '\0' ? ref->target : ref->host;
    if (TolmStricmp(next.host, currentHost) != 0) ref->skipAppend = 1;
    const std::int32_t type = plainType ? ref->type : kNetHttpGet;
    if (ref->chosen == 2) {
        // Started on the HTTP/2 connection by the next update.
        release(ref, ref->redirectUrl);
        // The block now belongs to the instance; updateHttp2 takes it over as the new request URL.
        ref->redirectUrl = url;
        ref->redirectType = type;
        ref->redirectPending = 1;
        return;
    }
    // Done before build: disconnect clears closeAfter and connected, so start opens a new
    // connection for the next request.
    if (ref->closeAfter) disconnect(ref);
    ref->pipeCount = 0;
    ref->pipeLost = 0;
    const std::int32_t built = build(ref, type, url, nullptr, 0);
    // build has copied what it needs from the URL by now, so the block can go whatever the
    // outcome.
    release(ref, url);
    if (built < 0) {
        failWith(ref, kNetHttpRedirectBuild);
        return;
    }
    start(ref, false);
}

// Sends as much as the connection takes and keeps the rest for the next update. Once all is out,
// fill is 0, which updateLocked reads as "header sent".
void sendBuffered(NetHttpRefT* ref) {
    if (ref->fill <= ref->offset) return;
    const std::int32_t sent = NetSSLSend(ref->ssl, ref->buf + ref->offset, ref->fill - ref->offset);
    if (sent > 0) {
        ref->offset += sent;
        refresh(ref);
        if (ref->offset >= ref->fill) ref->offset = ref->fill = 0;
    } else if (sent < 0) {
        failSsl(ref);
        // The rest is dropped, since the connection that should have carried it has failed.
        ref->offset = ref->fill = 0;
    }
}

// Reads the status line byte by byte into responseText and not into the buffer, because during a
// chunked upload the buffer still holds outgoing chunks.
void awaitResponse(NetHttpRefT* ref) {
    sendBuffered(ref);
    // A send error above has already failed the request.
    if (ref->state != kNetHttpAwaitingResponse) return;
    bool line = false;
    while (ref->statusCount < kStatusLineMax) {
        char c;
        const std::int32_t got = NetSSLRecv(ref->ssl, &c, 1);
        if (got == 0) return;
        if (got < 0) {
            // A server may close an idle kept connection just as the request goes out. Sending
            // resets the indices but leaves the bytes in place, so the request can go out once
            // more on a new connection. reused is cleared below, so a second close is reported as
            // an error.
            if (ref->reused && idempotent(ref->type) && ref->resendable) {
                disconnect(ref);
                ref->fill = ref->requestLength;
                ref->offset = 0;
                ref->useCount = 1;
                ref->newNeeded = 1;
                ref->reused = 0;
                ref->statusCount = 0;
                ref->skipInterim = 0;
                if (NetSSLConnect(ref->ssl, ref->secure, ref->host, 0, ref->port) != 0) {
                    failSsl(ref);
                    return;
                }
                ref->disconnected = 0;
                ref->state = kNetHttpConnecting;
                return;
            }
            ref->offset = ref->fill = 0;
            failWith(ref, kNetHttpNoResponseLine);
            return;
        }
        refresh(ref);
        // The time for the header runs from its first byte, so a slow server may think for as long
        // as the general deadline allows.
        if (!ref->headerDeadlineSet) {
            ref->headerDeadlineSet = 1;
            ref->headerDeadline = TolmGetTickMs() + static_cast<std::uint32_t>(ref->timeoutMs);
        }
        ref->responseText[ref->statusCount++] = c;
        if (ref->statusCount >= 2 && ref->responseText[ref->statusCount - 2] == '\r' && c == '\n') {
            line = true;
            break;
        }
    }
    // The chunked body is not finished yet, so an interim answer must not end the exchange.
    const bool uploading = ref->bodyLength == -1 && !ref->tunnelInProgress;
    if (!line && uploading) return;
    if (uploading) {
        ref->responseText[ref->statusCount] = '\0';
        if (ref->skipInterim) {
            // The rest of an interim header: drop lines up to its empty line.
            if (ref->statusCount == 2) ref->skipInterim = 0;
            ref->statusCount = 0;
            return;
        }
        const std::int32_t status = HttpTextStatusCode(ref->responseText);
        if (status >= 100 && status < 200) {
            // A 1xx during an upload is dropped here line by line, without reaching parseHeader or
            // the callback.
            ref->skipInterim = 1;
            ref->statusCount = 0;
            return;
        }
        ref->bodyLength = 0;  // a final answer ends the upload
    }
    // From here the buffer belongs to the response; receiveHeader appends the rest of the header
    // behind these bytes.
    std::memcpy(ref->buf, ref->responseText, static_cast<std::size_t>(ref->statusCount));
    ref->offset = 0;
    ref->fill = ref->statusCount;
    ref->statusCount = 0;
    ref->state = kNetHttpReceivingHeader;
}

// Appends to the buffer and looks for the empty line from the front each time, so an end that
// arrives in parts is still found.
void receiveHeader(NetHttpRefT* ref) {
    std::int32_t got = 0;
    if (ref->fill < ref->size) {
        got = NetSSLRecv(ref->ssl, ref->buf + ref->fill, ref->size - ref->fill);
        if (got > 0) {
            ref->fill += got;
            refresh(ref);
            if (!ref->headerDeadlineSet) {
                ref->headerDeadlineSet = 1;
                ref->headerDeadline = TolmGetTickMs() + static_cast<std::uint32_t>(ref->timeoutMs);
            }
        }
        // After a close with more than four bytes the search below still runs, because the whole
        // header may have arrived before it.
        if (got < -1 || (got == -1 && ref->fill <= 4)) {
            failSsl(ref);
            if ((ref->result & 0xffffu) == 0) ref->result = TolmErrMake(kNetHttpFacility, kNetHttpHeaderReadError, 1);
            return;
        }
    }
    if (ref->fill <= 4) return;
    for (std::int32_t i = 0; i + 3 < ref->fill; ++i) {
        if (std::memcmp(ref->buf + i, "\r\n\r\n", 4) == 0) {
            parseHeader(ref, i + 4);
            return;
        }
    }
    // A close without the empty line is a failure. A full buffer is not: the overflow asks the
    // caller for a larger one, and after 'ires' the reading goes on.
    if (got == -1) failWith(ref, kNetHttpHeaderReadError);
    else if (ref->fill >= ref->size) ref->overflow = ref->size + 1;
}

// Pushes body pieces to the per-request write callback. A last call without data reports the
// outcome as its length: 1 for HEAD, -1 for complete, or the error code. Without that callback the
// caller pulls the body itself.
void deliverToCallback(NetHttpRefT* ref) {
    if (ref->requestWrite == nullptr) return;
    const NetHttpWriteCbInfoT info{ref->type, ref->code};
    char piece[kPieceMax];
    // Goes on in the done state too, since bytes may still be buffered when the transfer ends.
    while (ref->state == kNetHttpReceivingBody || (ref->state == kNetHttpDone && !ref->head && !bodyComplete(ref))) {
        const std::int32_t n = readBody(ref, piece, 1, kPieceMax);
        if (n <= 0) break;
        ref->requestWrite(ref, &info, piece, n, ref->requestUserData);
    }
    if (ref->state == kNetHttpDone && (ref->head || bodyComplete(ref))) {
        ref->requestWrite(ref, &info, "", ref->head ? 1 : -1, ref->requestUserData);
        // Cleared after the final call, so later updates of the same finished request do not
        // report it again.
        clearRequestCallbacks(ref);
    } else if (ref->state == kNetHttpFailed) {
        ref->requestWrite(ref, &info, "", ref->timedOut ? kNetHttpTimedOut : kNetHttpError, ref->requestUserData);
        clearRequestCallbacks(ref);
    }
}

// Adapters between the HTTP/2 client's callbacks and this instance's.
std::int32_t http2Write(NetHttp2RefT*, const NetHttp2WriteCbInfoT* info, const char* data, std::int32_t length,
                        void* userData) {
    auto* ref = static_cast<NetHttpRefT*>(userData);
    // Data of a response that is being redirected, or of a stream already left, is swallowed.
    if (ref->redirectPending || ref->requestWrite == nullptr || info->streamId != ref->http2Stream) return 0;
    const NetHttpWriteCbInfoT mine{info->type, info->code};
    // Copied first, because a negative length is the last call and the callbacks are cleared
    // before it is made.
    NetHttpWriteCbT write = ref->requestWrite;
    void* user = ref->requestUserData;
    if (length < 0) clearRequestCallbacks(ref);
    // This client's own final values: 1 ends a HEAD, -17 is a time-out.
    if (length == kNetHttp2Complete && info->type == kNetHttpHead) length = 1;
    else if (length == kNetHttp2TimedOut) length = kNetHttpTimedOut;
    return write(ref, &mine, data, length, user);
}

std::int32_t http2CustomHeader(NetHttp2RefT*, char* header, std::uint32_t space, void* userData) {
    auto* ref = static_cast<NetHttpRefT*>(userData);
    // http2Request installs this adapter only when customHeader is set, so there is no null test
    // here.
    return ref->customHeader(ref, header, space, ref->userData);
}

std::int32_t http2ReceiveHeader(NetHttp2RefT* http2, std::int32_t streamId, const char* header, std::uint32_t length,
                                void* userData) {
    auto* ref = static_cast<NetHttpRefT*>(userData);
    if (streamId != ref->http2Stream) return 0;
    // Fetched before redirect, which decides by ref->code.
    ref->code = NetHttp2Status(http2, streamId, sel("code"), nullptr, 0);
    if (ref->code >= 300 && ref->code < 400) {
        TolmStrCopy(ref->responseText, header, sizeof ref->responseText);
        redirect(ref, header);
    }
    // The header of a redirect that is being followed is kept from the caller.
    if (!ref->redirectPending && ref->receiveHeader != nullptr) ref->receiveHeader(ref, header, length, ref->userData);
    return 0;
}

std::int32_t http2Request(NetHttpRefT* ref, const char* url, const char* data, std::int32_t initial,
                          std::int64_t length, std::int32_t type) {
    // Set again for each request, because a redirect to another host may have turned the appended
    // text off.
    NetHttp2Control(ref->http2, -1, sel("apnd"), 0, 0, ref->skipAppend ? nullptr : ref->append);
    return NetHttp2Request(ref->http2, url, data, initial, length, type, &ref->http2Stream,
                           ref->requestWrite != nullptr ? http2Write : nullptr,
                           ref->customHeader != nullptr ? http2CustomHeader : nullptr, http2ReceiveHeader, ref);
}

// ALPN chose h2: the request goes on as a stream of the HTTP/2 client.
void handOver(NetHttpRefT* ref) {
    // Created at the first hand-over and then kept, so an instance that stays on HTTP/1.1 has no
    // HTTP/2 client.
    if (ref->http2 == nullptr) ref->http2 = NetHttp2Create(ref->size);
    if (ref->http2 == nullptr || ref->url == nullptr) {
        failWith(ref, kNetHttpError);
        return;
    }
    NetHttp2Control(ref->http2, -1, sel("spam"), ref->debug, 0, nullptr);
    // Taken over first, so the request starts no connection of its own.
    if (!ref->http2Live) {
        NetHttp2Control(ref->http2, -1, sel("impt"), 0, 0, ref->ssl);
        ref->http2Live = 1;
    }
    const std::int32_t framed = http2Request(ref, ref->url, ref->buf + ref->http2BodyOffset, ref->http2BodyLength,
                                             ref->bodyLength, ref->type);
    if (framed < 0) {
        failWith(ref, kNetHttpError);
        return;
    }
    // What flow control held back goes out with later updates.
    ref->http2BodyOffset += framed;
    ref->http2BodyLength -= framed;
    ref->offset = 0;
    // From this state on, sending, receiving, abort, most controls and most status queries go to
    // the HTTP/2 client.
    ref->state = kNetHttpHttp2;
}

// The rest of a body given with the request.
void sendHttp2Body(NetHttpRefT* ref) {
    if (ref->http2BodyLength <= 0) return;
    const std::int32_t sent =
            NetHttp2Send(ref->http2, ref->http2Stream, ref->buf + ref->http2BodyOffset, ref->http2BodyLength);
    if (sent > 0) {
        ref->http2BodyOffset += sent;
        ref->http2BodyLength -= sent;
    } else if (sent < 0) {
        // Given up after an error, since NetHttpSend would otherwise hold back the caller's data
        // for good.
        ref->http2BodyLength = 0;
    }
}

void updateHttp2(NetHttpRefT* ref) {
    NetHttp2Update(ref->http2);
    // A redirect found by this update starts now, so the 3xx never shows.
    if (ref->redirectPending) {
        // The old stream goes first. The pending flag is cleared before the new request, so its
        // callbacks are let through again.
        dropHttp2Stream(ref);
        ref->redirectPending = 0;
        ref->type = ref->redirectType;
        // A followed redirect carries no body, so what was left of the first one must not go to
        // the new stream.
        ref->bodyLength = 0;
        ref->http2BodyLength = 0;
        const std::int32_t built = http2Request(ref, ref->redirectUrl, nullptr, 0, 0, ref->type);
        // The redirected URL is the base of the next redirect.
        release(ref, ref->requestUrl);
        // Ownership moves from redirectUrl, which is nulled below so the block is not freed twice.
        ref->requestUrl = ref->redirectUrl;
        ref->requestUrlCapacity = static_cast<std::int32_t>(std::strlen(ref->redirectUrl)) + 1;
        ref->redirectUrl = nullptr;
        if (built < 0) failWith(ref, kNetHttpRedirectBuild);
        return;
    }
    sendHttp2Body(ref);
}

// The steps run in state order and each tests the state afresh, so one update can pass through
// several of them. The caller holds the lock.
void updateLocked(NetHttpRefT* ref) {
    const std::uint32_t now = TolmGetTickMs();
    if (ref->state != kNetHttpIdle && ref->state != kNetHttpDone && ref->state != kNetHttpFailed &&
        ref->state != kNetHttpHttp2) {
        // The general deadline moves with each arriving byte, while this one does not and so
        // bounds the whole header.
        const bool headerLate = ref->headerDeadlineSet &&
                                (ref->state == kNetHttpAwaitingResponse || ref->state == kNetHttpReceivingHeader) &&
                                reached(now, ref->headerDeadline);
        if (reached(now, ref->deadline) || headerLate) {
            ref->timedOut = 1;
            failWith(ref, kNetHttpTimedOut);
        }
    }
    if (ref->state == kNetHttpConnecting) {
        const std::int32_t stat = NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0);
        if (stat > 0) {
            refresh(ref);
            ref->connected = 1;
            ref->state = kNetHttpSendingHeader;
            if (ref->type == kNetHttpConnect && !ref->tunnelInProgress) {
                // The age of a preconnect runs from the finished connection, not from the call
                // that asked for it.
                ref->preconnectTime = TolmGetTickMs();
                ref->preconnectAlive = 1;
            }
        } else if (stat < 0) {
            failSsl(ref);
        }
    }
    if (ref->state == kNetHttpSendingHeader) {
        // A preconnect without a tunnel to open is finished as soon as the connection stands;
        // nothing is sent.
        if (ref->type == kNetHttpConnect && !ref->tunnelInProgress) {
            resetResponse(ref);
            ref->state = kNetHttpDone;
        } else {
            ref->chosen = 1;
            char alpn[32] = "";
            // Not asked during the CONNECT exchange, which runs in HTTP/1.1 with the proxy.
            if (ref->httpVersion == 2 && !ref->tunnelInProgress &&
                NetSSLStatus(ref->ssl, sel("alpn"), alpn, sizeof alpn) == 0 && std::strcmp(alpn, "h2") == 0) {
                ref->chosen = 2;
                handOver(ref);
                return;
            }
            sendBuffered(ref);
            // With bytes still unsent the state stays, and the next update continues.
            if (ref->state == kNetHttpSendingHeader && ref->fill == 0) {
                ref->statusCount = 0;
                ref->state = kNetHttpAwaitingResponse;
            }
        }
    }
    if (ref->state == kNetHttpAwaitingResponse) awaitResponse(ref);
    const std::int32_t typeBefore = ref->type;
    // redirect raises the count when it starts a new request. Comparing shows that the fields now
    // belong to that request and must not be treated as a response below.
    const std::int32_t redirectsBefore = ref->redirects;
    if (ref->state == kNetHttpReceivingHeader) receiveHeader(ref);
    if (ref->redirects != redirectsBefore && ref->state != kNetHttpFailed) return;  // a redirect has started
    (void)typeBefore;
    // Reads on until nothing more is waiting, the buffer is full or the body is done.
    while (ref->state == kNetHttpReceivingBody && !ref->chunked && fillStep(ref)) {}
    // One read per update is enough: the end of a chunked body is found by readChunked as the
    // reader takes the data, not by fillStep.
    if (ref->state == kNetHttpReceivingBody && ref->chunked) fillStep(ref);
    deliverToCallback(ref);
    if (ref->state == kNetHttpFailed) {
        ref->preconnectAlive = 0;
        // Runs after the callback has been told of the failure; disconnect leaves the state as it
        // is.
        disconnect(ref);
    }
    if (ref->state == kNetHttpDone) {
        // The next pipelined response starts only when the caller has asked with 'pnxt' and has
        // taken this body. Its first bytes may already be in the buffer, so they are moved and not
        // cleared.
        if (ref->pipe && ref->pipeCount > 0 && ref->pipeNext && bodyComplete(ref)) {
            compact(ref);
            ref->state = kNetHttpReceivingHeader;
            ref->headerLength = 0;
            ref->bodySize = 0;
            ref->bodyRead = 0;
            ref->delivered = 0;
            ref->chunked = 0;
            ref->chunkState = kChunkBoundary;
            ref->headerDeadlineSet = 0;
            ref->wholeTotal = 0;
            --ref->pipeCount;
            ref->pipeNext = 0;
            refresh(ref);
        } else if (ref->closeAfter) {
            ref->preconnectAlive = 0;
            disconnect(ref);
        }
        // Notices a peer that closed the connection after the response, so the next request opens
        // a new one.
        if (ref->connected && NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0) <= 0) disconnect(ref);
    }
}

// The reset comes last: cancelTunnel has to bring back the real buffer first, and the reset then
// leaves the instance idle.
void abortPlain(NetHttpRefT* ref) {
    const Lock hold(ref);
    ref->preconnectAlive = 0;
    ref->joining = 0;
    disconnect(ref);
    cancelTunnel(ref);
    resetResponse(ref);
}

}  // namespace

// Returns null when memory, the TLS instance or the critical section can't be had, after giving
// back what was already taken.
NetHttpRefT* NetHttpCreate(std::int32_t bufferSize) {
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    // The memory group current at this call is recorded and used for the instance's later
    // allocations as well.
    TolmMemGroupGet(&groupId, &groupData);
    auto* ref =
            static_cast<NetHttpRefT*>(vel::foundation::sdkMemAlloc(sizeof(NetHttpRefT), kMemTag, groupId, groupData));
    if (ref == nullptr) return nullptr;
    std::memset(static_cast<void*>(ref), 0, sizeof(NetHttpRefT));
    ref->groupId = groupId;
    ref->groupData = groupData;
    // 4096 and below give 4096, larger sizes are taken as they are.
    ref->size = bufferSize < kMinBuffer + 1 ? kMinBuffer : bufferSize;
    ref->buf = static_cast<char*>(allocate(ref, ref->size));
    ref->ssl = ref->buf != nullptr ? NetSSLCreate() : nullptr;
    if (ref->ssl == nullptr || TolmCritInit(&ref->crit, "NetHttp") != 0) {
        if (ref->ssl != nullptr) NetSSLDestroy(ref->ssl);
        release(ref, ref->buf);
        vel::foundation::sdkMemFree(ref, kMemTag, groupId, groupData);
        return nullptr;
    }
    // Defaults until changed by 'rmax', 'time', 'spam', 'hver' and 'hvrs': three redirects and a
    // time-out of 30 seconds.
    ref->redirectMax = 3;
    ref->timeoutMs = 30000;
    ref->debug = 1;
    ref->requireHttp = 1;
    ref->httpVersion = 1;
    // There is no connection yet, so a first disconnect has nothing to do.
    ref->disconnected = 1;
    ref->result = noResult();
    return ref;
}

void NetHttpDestroy(NetHttpRefT* ref) {
    if (ref == nullptr) return;
    // The HTTP/2 client may have been given this TLS instance, so it is destroyed before it.
    NetHttp2Destroy(ref->http2);
    NetSSLDestroy(ref->ssl);
    // While a tunnel is being opened buf points into the instance itself, and the allocated block
    // is parkedBuf.
    release(ref, ref->parkedBuf != nullptr ? ref->parkedBuf : ref->buf);
    release(ref, ref->append);
    release(ref, ref->url);
    release(ref, ref->requestUrl);
    release(ref, ref->redirectUrl);
    TolmCritKill(&ref->crit);
    vel::foundation::sdkMemFree(ref, kMemTag, ref->groupId, ref->groupData);
}

// These stay for later requests; callbacks given with a single request take precedence.
void NetHttpSetCallbacks(NetHttpRefT* ref, NetHttpCustomHeaderCbT customHeader, NetHttpReceiveHeaderCbT receiveHeader,
                         void* userData) {
    if (ref == nullptr) return;
    ref->customHeader = customHeader;
    ref->receiveHeader = receiveHeader;
    ref->userData = userData;
}

// Opens the connection, and the proxy tunnel if needed, ahead of a request. It is refused for
// HTTP/2, while pipelining, or while an exchange is running.
std::int32_t NetHttpPreconnect(NetHttpRefT* ref, const char* url) {
    if (ref == nullptr || url == nullptr || ref->httpVersion != 1 || ref->pipe) return -1;
    if (ref->state != kNetHttpIdle && ref->state != kNetHttpDone && ref->state != kNetHttpFailed) return -1;
    if (std::strpbrk(url, "\r\n") != nullptr) return -1;
    char scheme[32];
    char host[256];
    std::int32_t port = 0, secure = 0, given = 0;
    HttpTextSplitUrl(url, scheme, sizeof scheme, host, sizeof host, &port, &secure, &given);
    if (TolmStricmp(scheme, "http") != 0 && TolmStricmp(scheme, "https") != 0) return -1;
    // Asks for a full URL with a host, since nothing is to be taken from the base here, and
    // refuses a host part that contains '@'.
    if (host[0] == '\0' || std::strchr(host, '@') != nullptr || port < 1 || port > 65535) return -1;
    ref->redirects = 0;
    clearRequestCallbacks(ref);
    return buildAndStart(ref, kNetHttpConnect, url, nullptr, 0);
}

std::int32_t NetHttpGet(NetHttpRefT* ref, const char* url, std::int32_t headOnly) {
    if (ref == nullptr) return -1;
    ref->redirects = 0;
    return buildAndStart(ref, headOnly ? kNetHttpHead : kNetHttpGet, url, nullptr, 0);
}

// Returns how many body bytes were taken; the caller sends the rest with NetHttpSend. A length of
// -1 starts a chunked upload.
std::int32_t NetHttpPost(NetHttpRefT* ref, const char* url, const char* data, std::int64_t length, std::int32_t put) {
    if (ref == nullptr) return -1;
    // With data given, 0 or a negative length other than -1 means zero-terminated text: "a=1" with
    // 0 becomes 3.
    if (data != nullptr && length <= 0 && length != -1) length = static_cast<std::int64_t>(std::strlen(data));
    return buildAndStart(ref, put ? kNetHttpPut : kNetHttpPost, url, data, length);
}

// Takes length and returns a count the same way as NetHttpPost.
std::int32_t NetHttpPatch(NetHttpRefT* ref, const char* url, const char* data, std::int64_t length) {
    if (ref == nullptr) return -1;
    if (data != nullptr && length <= 0 && length != -1) length = static_cast<std::int64_t>(std::strlen(data));
    return buildAndStart(ref, kNetHttpPatch, url, data, length);
}

std::int32_t NetHttpDelete(NetHttpRefT* ref, const char* url) {
    if (ref == nullptr) return -1;
    ref->redirects = 0;
    return buildAndStart(ref, kNetHttpDelete, url, nullptr, 0);
}

std::int32_t NetHttpOptions(NetHttpRefT* ref, const char* url) {
    if (ref == nullptr) return -1;
    ref->redirects = 0;
    return buildAndStart(ref, kNetHttpOptions, url, nullptr, 0);
}

// The callbacks are stored before the request is made, because starting it runs an update that may
// already call them. The range test relies on the type values running from HEAD to PATCH.
std::int32_t NetHttpRequestWithCallbacks(NetHttpRefT* ref, const char* url, const char* data, std::int64_t length,
                                         std::int32_t type, NetHttpWriteCbT write, NetHttpCustomHeaderCbT customHeader,
                                         NetHttpReceiveHeaderCbT receiveHeader, void* userData) {
    if (ref == nullptr || type < kNetHttpHead || type > kNetHttpPatch) return -1;
    ref->requestWrite = write;
    ref->requestCustomHeader = customHeader;
    ref->requestReceiveHeader = receiveHeader;
    ref->requestUserData = userData;
    switch (type) {
    case kNetHttpHead:
    case kNetHttpGet: return NetHttpGet(ref, url, type == kNetHttpHead);
    case kNetHttpPost:
    case kNetHttpPut: return NetHttpPost(ref, url, data, length, type == kNetHttpPut);
    case kNetHttpPatch: return NetHttpPatch(ref, url, data, length);
    case kNetHttpDelete: return NetHttpDelete(ref, url);
    default: return NetHttpOptions(ref, url);
    }
}

// Returns the bytes taken, which may be fewer than length; 0 means try again later. In a chunked
// upload a length of 0 sends the last chunk.
std::int32_t NetHttpSend(NetHttpRefT* ref, const char* data, std::int32_t length) {
    if (ref == nullptr) return -1;
    const Lock hold(ref);
    if (ref->state == kNetHttpHttp2) {
        // The body given with the request goes first.
        sendHttp2Body(ref);
        // New data would overtake the rest of the first body, so the caller has to wait until that
        // is out.
        if (ref->http2BodyLength > 0) return 0;
        return NetHttp2Send(ref->http2, ref->http2Stream, data, length);
    }
    // The request header, or the tunnel before it, has not gone out yet, so body bytes have to
    // wait.
    if (ref->state < kNetHttpAwaitingResponse || ref->parkedBuf != nullptr || ref->tunnelInProgress) {
        return ref->state == kNetHttpIdle ? -1 : 0;
    }
    if (ref->state != kNetHttpAwaitingResponse || length < 0) return -1;
    if (length > ref->size) length = ref->size;
    if (ref->bodyLength != -1) {
        if (length == 0) return 0;
        const std::int32_t sent = NetSSLSend(ref->ssl, data, length);
        if (sent > 0) refresh(ref);
        else if (sent < 0) failSsl(ref);
        return sent;
    }
    // The chunks overwrite the request in the buffer, so it can't be sent again after this.
    ref->resendable = 0;
    std::int32_t framed = 0;
    const std::int32_t space = ref->size - ref->fill;
    if (length > 0) {
        // 15 bytes are kept for the framing: up to eight hex digits, two CR LF pairs and the
        // terminator snprintf writes. With 100 bytes free and 200 given, n is 85 and the chunk
        // takes 4 + 85 + 2 = 91 bytes.
        const std::int32_t n = space - 15 < length ? space - 15 : length;
        if (n > 0) {
            ref->fill += std::snprintf(ref->buf + ref->fill, 16, "%x\r\n", static_cast<unsigned>(n));
            std::memcpy(ref->buf + ref->fill, data, static_cast<std::size_t>(n));
            ref->fill += n;
            ref->buf[ref->fill++] = '\r';
            ref->buf[ref->fill++] = '\n';
            framed = n;
        }
    } else if (space >= 5) {
        // Marks the upload as finished, so awaitResponse treats what comes next as an ordinary
        // response.
        ref->bodyLength = 0;
        std::memcpy(ref->buf + ref->fill, "0\r\n\r\n", 5);
        ref->fill += 5;
    }
    sendBuffered(ref);
    return framed;
}

std::int32_t NetHttpRecv(NetHttpRefT* ref, char* buffer, std::int32_t minimum, std::int32_t maximum) {
    if (ref == nullptr) return kNetHttpError;
    const Lock hold(ref);
    if (ref->state == kNetHttpHttp2) return NetHttp2Recv(ref->http2, ref->http2Stream, buffer, minimum, maximum);
    return readBody(ref, buffer, minimum, maximum);
}

// Collects the body over repeated calls and zero-terminates it. Returns its length when complete,
// or a negative code for not yet, buffer full or failure.
std::int32_t NetHttpRecvWhole(NetHttpRefT* ref, char* buffer, std::int32_t size) {
    if (ref == nullptr || buffer == nullptr || size <= 0) return kNetHttpError;
    for (;;) {
        const Lock hold(ref);
        if (ref->state == kNetHttpHttp2) return NetHttp2RecvWhole(ref->http2, ref->http2Stream, buffer, size);
        // One byte is kept for the terminator. With size 5 a 4-byte body fits: the first pass
        // stores 4, the second has no room, learns that the body is complete and returns 4. A
        // 5-byte body ends in kNetHttpBufferFull.
        const std::int64_t room = size - 1 - ref->wholeTotal;
        const std::int32_t got =
                readBody(ref, buffer + ref->wholeTotal, 1, room > 0 ? static_cast<std::int32_t>(room) : 0);
        if (got > 0) {
            ref->wholeTotal += got;
            continue;
        }
        if (got == kNetHttpComplete) {
            buffer[ref->wholeTotal] = '\0';
            return static_cast<std::int32_t>(ref->wholeTotal);
        }
        if (got == 0) return room > 0 ? kNetHttpNotYet : kNetHttpBufferFull;
        return got;
    }
}

// Has to be called repeatedly, since a request moves forward mainly here.
void NetHttpUpdate(NetHttpRefT* ref) {
    if (ref == nullptr) return;
    {
        const Lock hold(ref);
        if (ref->state == kNetHttpHttp2) {
            updateHttp2(ref);
            return;
        }
    }
    // Runs with the lock released; the lock is taken again for the state machine. On HTTP/2 this
    // point is not reached, because that client is updated in its place.
    NetSSLUpdate(ref->ssl);
    const Lock hold(ref);
    updateLocked(ref);
}

// On HTTP/2 the abort goes to that client; otherwise the connection is closed and the instance
// goes back to idle.
void NetHttpAbort(NetHttpRefT* ref) {
    if (ref == nullptr) return;
    const Lock hold(ref);
    if (ref->state == kNetHttpHttp2) NetHttp2Abort(ref->http2);
    else abortPlain(ref);
}

// Closes the connection and resets this instance whatever the state, without asking the HTTP/2
// client.
void NetHttpAbortPlain(NetHttpRefT* ref) {
    if (ref != nullptr) abortPlain(ref);
}

// Selectors not handled here go to the TLS layer, whose answer is returned.
std::int32_t NetHttpControl(NetHttpRefT* ref, std::int32_t selector, std::int32_t value, std::int32_t value2,
                            void* pointer) {
    if (ref == nullptr) return -1;
    const char* text = static_cast<const char*>(pointer);
    // Handled before the forwarding below, so the version for the next request can be changed
    // while a stream is running.
    if (selector == sel("hvrs")) {
        if (value != 1 && value != 2) return -1;
        ref->httpVersion = static_cast<std::uint8_t>(value);
        return 0;
    }
    if (ref->state == kNetHttpHttp2)
        return NetHttp2Control(ref->http2, ref->http2Stream, selector, value, value2, pointer);
    if (selector == sel("apnd")) {
        return HttpTextSetAppend(
                &ref->append, &ref->appendCapacity, text, [ref](std::int32_t size) { return allocate(ref, size); },
                [ref](void* block) { release(ref, block); });
    }
    // Closes the connection but keeps a response already received. A tunnel that is half open
    // can't go on, so its request fails.
    if (selector == sel("disc")) {
        ref->preconnectAlive = 0;
        ref->joining = 0;
        disconnect(ref);
        if (ref->tunnelInProgress) {
            cancelTunnel(ref);
            ref->state = kNetHttpFailed;
        }
        return 0;
    }
    // Changes the proxy for all instances from their next request on; a null text clears it.
    if (selector == sel("gpxy")) {
        TolmStrCopy(gProxy, text != nullptr ? text : "", sizeof gProxy);
        return 0;
    }
    if (selector == sel("hver")) {
        ref->requireHttp = value != 0 ? 1 : 0;
        NetSSLControl(ref->ssl, selector, value, value2, pointer);
        return 0;
    }
    if (selector == sel("ires")) {
        if (value < 1) return -1;
        const Lock hold(ref);
        auto* grown = static_cast<char*>(allocate(ref, value));
        if (grown == nullptr) return -1;
        // buf points to connectArea now, so the set-aside buffer is the one to replace; the
        // CONNECT exchange goes on undisturbed.
        if (ref->parkedBuf != nullptr) {
            const std::int32_t keep = ref->parkedFill < value ? ref->parkedFill : value;
            std::memcpy(grown, ref->parkedBuf, static_cast<std::size_t>(keep));
            release(ref, ref->parkedBuf);
            ref->parkedBuf = grown;
            ref->parkedFill = keep;
            ref->parkedSize = value;
        } else {
            // Only unread bytes move, to the front of the new buffer; if it is smaller than they
            // are, the tail is cut off.
            std::int32_t keep = ref->fill - ref->offset;
            if (keep > value) keep = value;
            std::memcpy(grown, ref->buf + ref->offset, static_cast<std::size_t>(keep));
            release(ref, ref->buf);
            ref->buf = grown;
            ref->size = value;
            ref->offset = 0;
            ref->fill = keep;
        }
        // With this at 0 readBody no longer reports a header that is too large, and receiveHeader
        // has room to go on.
        ref->overflow = 0;
        return 0;
    }
    if (selector == sel("keep")) {
        ref->keep = value;
        // Applies to the present endpoint at once; build uses keep again when the endpoint
        // changes.
        ref->useCount = value;
        return 0;
    }
    if (selector == sel("pcag")) {
        if (value < 0) return -1;
        // Milliseconds; 0, the starting value, means a preconnect gives a request with a body no
        // right to the kept connection.
        ref->preconnectMaxAge = value;
        return 0;
    }
    if (selector == sel("pipe")) {
        ref->pipe = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == sel("pnxt")) {
        // Good for one response: updateLocked clears it when it moves on to the next.
        ref->pipeNext = 1;
        return 0;
    }
    if (selector == sel("prxy")) {
        TolmStrCopy(ref->proxy, text != nullptr ? text : "", sizeof ref->proxy);
        return 0;
    }
    if (selector == sel("rmax")) {
        // 0 turns following off, and a 3xx is then the final answer.
        ref->redirectMax = value;
        return 0;
    }
    if (selector == sel("rput")) {
        ref->reuseForBodies = value != 0 ? 1 : 0;
        return 0;
    }
    if (selector == sel("spam")) {
        ref->debug = static_cast<std::uint8_t>(value);
        NetSSLControl(ref->ssl, selector, value, value2, pointer);
        return 0;
    }
    if (selector == sel("time")) {
        // Milliseconds. A running deadline keeps its old value until the next progress.
        ref->timeoutMs = value;
        return 0;
    }
    return NetSSLControl(ref->ssl, selector, value, value2, pointer);
}

// Many answers follow one rule: the value once the header has been read, -2 before that and -1
// after a failure. Unknown selectors go to the TLS layer.
std::int32_t NetHttpStatus(NetHttpRefT* ref, std::int32_t selector, void* buffer, std::int32_t size) {
    if (ref == nullptr) return -1;
    const bool have = ref->state == kNetHttpReceivingBody || ref->state == kNetHttpDone;
    const bool failed = ref->state == kNetHttpFailed;
    char* out = static_cast<char*>(buffer);
    if (selector == sel("hvrs")) return ref->state == kNetHttpHttp2 ? 2 : 1;
    if (ref->state == kNetHttpHttp2) return NetHttp2Status(ref->http2, ref->http2Stream, selector, buffer, size);
    if (selector == sel("body")) {
        if (have) {
            // The return value is cut to 32 bits, so a body of 2 GB or more needs the 8-byte
            // buffer for its length.
            if (buffer != nullptr && size == 8) std::memcpy(buffer, &ref->bodySize, 8);
            return static_cast<std::int32_t>(ref->bodySize);
        }
        return failed ? -1 : -2;
    }
    if (selector == sel("code")) return ref->code;
    if (selector == sel("data")) return have ? ref->fill : failed ? -1 : 0;
    if (selector == sel("date")) return have ? static_cast<std::int32_t>(ref->date) : failed ? -1 : -2;
    if (selector == sel("done")) return failed ? -1 : ref->state == kNetHttpDone ? 1 : 0;
    if (selector == sel("essl")) {
        if (out != nullptr && size > 0) TolmStrCopy(out, ref->sslFailText, size);
        return ref->sslFail;
    }
    if (selector == sel("head")) return have ? ref->headerLength : failed ? -1 : -2;
    if (selector == sel("host")) {
        if (out != nullptr && size > 0) TolmStrCopy(out, ref->host, size);
        return 0;
    }
    if (selector == sel("hres")) {
        // A failure keeps its own code even after a status line was read.
        if (ref->code > 0 && !failed)
            return static_cast<std::int32_t>(TolmErrMake(kNetHttpFacility, ref->code, ref->code >= 400 ? 1 : 0));
        // Covers failures and the time before a status line. Otherwise the status code itself is
        // the result, marked as an error from 400 on.
        return static_cast<std::int32_t>(ref->result);
    }
    if (selector == sel("htxt")) {
        if (!have) return failed ? -1 : -2;
        if (out != nullptr && size > 0) TolmStrCopy(out, ref->responseText, size);
        return 0;
    }
    // The real buffer's size, also while connectArea stands in for it.
    if (selector == sel("imax")) return ref->parkedBuf != nullptr ? ref->parkedSize : ref->size;
    if (selector == sel("info")) {
        if (!ref->infoPending) return 0;
        if (out != nullptr && size > 0) TolmStrCopy(out, ref->responseText, size);
        // An interim response is reported once; the next query answers 0 until another one
        // arrives.
        ref->infoPending = 0;
        return ref->infoCode;
    }
    if (selector == sel("iovr")) return ref->overflow;
    if (selector == sel("plst")) return ref->pipeLost;
    if (selector == sel("port")) return ref->port;
    if (selector == sel("rmax")) return ref->redirectMax;
    if (selector == sel("rtxt")) {
        if (out != nullptr && size > 0) TolmStrCopy(out, ref->requestText, size);
        return 0;
    }
    if (selector == sel("time")) return ref->timedOut;
    return NetSSLStatus(ref->ssl, selector, buffer, size);
}

// Sets the host, port and TLS setting that splitEndpoint uses for URLs lacking them, so later
// requests may pass just a path.
std::int32_t NetHttpSetBase(NetHttpRefT* ref, const char* url) {
    if (ref == nullptr || url == nullptr) return -1;
    std::int32_t port = 0, secure = 0;
    HttpTextSplitUrlShort(url, nullptr, 0, ref->baseHost, sizeof ref->baseHost, &port, &secure);
    ref->basePort = port;
    ref->baseSecure = static_cast<std::uint8_t>(secure);
    ref->baseSet = 1;
    return 0;
}

// Resolves against the URL of the current request, which follows the redirects, so a relative
// location is read from the page that sent it.
std::int32_t NetHttpResolveLocation(NetHttpRefT* ref, const char* header, char* buffer, std::int32_t size, char** end) {
    if (ref == nullptr) return -1;
    if (ref->requestUrl != nullptr) return HttpTextResolveLocation(header, ref->requestUrl, buffer, size, end);
    // No request yet: the root of the connection's endpoint.
    char root[300];
    if (ref->port == 80 || (ref->port == 443 && ref->secure))
        std::snprintf(root, sizeof root, "%s://%s/", ref->secure ? "https" : "http", ref->host);
    else std::snprintf(root, sizeof root, "%s://%s:%d/", ref->secure ? "https" : "http", ref->host, ref->port);
    return HttpTextResolveLocation(header, root, buffer, size, end);
}

// Tells whether a request to this URL could use the open connection. The comparison is with the
// peer connected to, which behind a proxy is the proxy.
std::int32_t NetHttpCanReuse(NetHttpRefT* ref, const char* url) {
    if (ref == nullptr || url == nullptr) return 0;
    if (!ref->connected) return 0;
    if (NetSSLStatus(ref->ssl, sel("stat"), nullptr, 0) <= 0) {
        ref->connected = 0;
        return 0;
    }
    // With a count of 0 the next request would ask the server to close.
    if (ref->useCount <= 0) return 0;
    char host[256];
    std::int32_t port = 0, secure = 0;
    HttpTextSplitUrlShort(url, nullptr, 0, host, sizeof host, &port, &secure);
    return port == ref->port && secure == ref->secure && TolmStricmp(host, ref->host) == 0 ? 1 : 0;
}

// The instance plays no part here or in the three functions below: the TLS layer is called without
// it.
std::int32_t NetHttpAddCACerts(NetHttpRefT*, const void* data, std::int32_t length) {
    return NetSSLAddCACerts(data, length);
}
std::int32_t NetHttpAddCACertsUnverified(NetHttpRefT*, const void* data, std::int32_t length) {
    return NetSSLAddCACertsUnverified(data, length);
}
std::int32_t NetHttpCheckAddedCACerts(NetHttpRefT*) { return NetSSLCheckAddedCACerts(); }
void NetHttpClearAddedCACerts(NetHttpRefT*) { NetSSLClearAddedCACerts(); }
