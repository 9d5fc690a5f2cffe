#pragma once
// NetHttp: the SDK's polled HTTP/1.1 client. One instance owns one
// connection at a time (plain or TLS through a NetSSL record), one buffer
// that carries the request and then the response, and the state of one
// exchange. It keeps connections alive per host, port and scheme, can
// pre-connect, pipeline, tunnel through a proxy with CONNECT, follow
// redirects, send bodies whole, streamed or chunked and read chunked,
// close-delimited and known-length bodies. The owner drives it with
// NetHttpUpdate and reads it with NetHttpRecv and NetHttpStatus; unknown
// selectors go down to NetSSL. With 'hvrs' 2 a server that picks h2 by ALPN
// gets the request as a NetHttp2 stream (state kNetHttpHttp2), and every
// later call on the instance is forwarded to it with that stream's id.
#include <cstdint>

struct NetHttpRefT;

// Request types; the index also names the method.
enum : std::int32_t {
    kNetHttpHead = 0,
    kNetHttpGet = 1,
    kNetHttpPost = 2,
    kNetHttpPut = 3,
    kNetHttpDelete = 4,
    kNetHttpOptions = 5,
    kNetHttpPatch = 6,
    kNetHttpConnect = 7,  // pre-connect: the connection is opened, nothing is sent
};

enum : std::int32_t {
    kNetHttpIdle = 0,
    kNetHttpConnecting = 1,
    kNetHttpHttp2 = 2,
    kNetHttpSendingHeader = 3,
    kNetHttpAwaitingResponse = 4,
    kNetHttpReceivingHeader = 5,
    kNetHttpReceivingBody = 6,
    kNetHttpDone = 7,
    kNetHttpFailed = 8,
};

// Result codes (also the 16-bit code of 'hres', facility 129).
enum : std::int32_t {
    kNetHttpComplete = -1,
    kNetHttpError = -2,
    kNetHttpNotYet = -3,
    kNetHttpHeadOnly = -4,
    kNetHttpBufferFull = -5,
    kNetHttpTooManyRedirects = -6,
    kNetHttpHeaderTooLarge = -16,
    kNetHttpTimedOut = -17,
    kNetHttpNoResponseLine = -19,
    kNetHttpNotHttp = -20,
    kNetHttpHeaderReadError = -21,
    kNetHttpTunnelTls = -22,
    kNetHttpBadLocation = -23,
    kNetHttpRedirectLimit = -24,
    kNetHttpRedirectBuild = -25,
    // The response's framing can't be trusted: two lengths, a length beside
    // Transfer-Encoding, a bad length or chunk size, chunked twice, or
    // Transfer-Encoding on an HTTP/1.0 response.
    kNetHttpBadFraming = -26,
    // The status line has no three-digit code from 100 to 599.
    kNetHttpBadStatusLine = -27,
    // A NUL, a lone CR or LF in the header, or a blank line start after the
    // status line.
    kNetHttpBadHeaderField = -28,
    // A transfer coding other than one final chunked: the client asks for none.
    kNetHttpTransferCoding = -29,
};
constexpr std::int32_t kNetHttpFacility = 129;

// info of the write callback: request type and status code.
struct NetHttpWriteCbInfoT {
    std::int32_t type;
    std::int32_t code;
};
// Called before the final empty line of a request header; may edit the
// text in place. Negative fails the request, 0 takes the text's length, a
// positive value is the new header length.
using NetHttpCustomHeaderCbT = std::int32_t (*)(NetHttpRefT* ref, char* header, std::uint32_t space, void* userData);
// Once per response header (1xx ones too).
using NetHttpReceiveHeaderCbT = std::int32_t (*)(NetHttpRefT* ref, const char* header, std::uint32_t length,
                                                 void* userData);
// Each piece of body (at most 1024 bytes), then once with length -1 (1 for
// HEAD) at completion, -2 at failure or -17 after a time-out.
using NetHttpWriteCbT = std::int32_t (*)(NetHttpRefT* ref, const NetHttpWriteCbInfoT* info, const char* data,
                                         std::int32_t length, void* userData);

// Null when out of memory; sizes below 4097 become 4096.
NetHttpRefT* NetHttpCreate(std::int32_t bufferSize);
void NetHttpDestroy(NetHttpRefT* ref);
void NetHttpSetCallbacks(NetHttpRefT* ref, NetHttpCustomHeaderCbT customHeader, NetHttpReceiveHeaderCbT receiveHeader,
                         void* userData);
std::int32_t NetHttpPreconnect(NetHttpRefT* ref, const char* url);
// url null: starts the queued (pipelined) requests.
std::int32_t NetHttpGet(NetHttpRefT* ref, const char* url, std::int32_t headOnly);
// Body bytes copied into the buffer, or negative. Length -1: chunked with
// NetHttpSend; a length above what was copied is completed with it.
std::int32_t NetHttpPost(NetHttpRefT* ref, const char* url, const char* data, std::int64_t length, std::int32_t put);
std::int32_t NetHttpPatch(NetHttpRefT* ref, const char* url, const char* data, std::int64_t length);
std::int32_t NetHttpDelete(NetHttpRefT* ref, const char* url);
std::int32_t NetHttpOptions(NetHttpRefT* ref, const char* url);
std::int32_t NetHttpRequestWithCallbacks(NetHttpRefT* ref, const char* url, const char* data, std::int64_t length,
                                         std::int32_t type, NetHttpWriteCbT write, NetHttpCustomHeaderCbT customHeader,
                                         NetHttpReceiveHeaderCbT receiveHeader, void* userData);
// Body bytes accepted; 0 while the header is not yet out; -1 later; for a
// chunked body length 0 ends it.
std::int32_t NetHttpSend(NetHttpRefT* ref, const char* data, std::int32_t length);
// Body bytes copied (buffer null: skipped), -1 at the end, or a code.
std::int32_t NetHttpRecv(NetHttpRefT* ref, char* buffer, std::int32_t minimum, std::int32_t maximum);
// The body's length once complete (zero-terminated), -3 while more comes,
// -5 when the buffer is full, or a code of NetHttpRecv.
std::int32_t NetHttpRecvWhole(NetHttpRefT* ref, char* buffer, std::int32_t size);
void NetHttpUpdate(NetHttpRefT* ref);
void NetHttpAbort(NetHttpRefT* ref);
void NetHttpAbortPlain(NetHttpRefT* ref);
std::int32_t NetHttpControl(NetHttpRefT* ref, std::int32_t selector, std::int32_t value, std::int32_t value2,
                            void* pointer);
std::int32_t NetHttpStatus(NetHttpRefT* ref, std::int32_t selector, void* buffer, std::int32_t size);
std::int32_t NetHttpSetBase(NetHttpRefT* ref, const char* url);
std::int32_t NetHttpResolveLocation(NetHttpRefT* ref, const char* header, char* buffer, std::int32_t size, char** end);
std::int32_t NetHttpCanReuse(NetHttpRefT* ref, const char* url);

std::int32_t NetHttpAddCACerts(NetHttpRefT* ref, const void* data, std::int32_t length);
std::int32_t NetHttpAddCACertsUnverified(NetHttpRefT* ref, const void* data, std::int32_t length);
std::int32_t NetHttpCheckAddedCACerts(NetHttpRefT* ref);
void NetHttpClearAddedCACerts(NetHttpRefT* ref);
