#pragma once
// NetHttp2: the SDK's polled HTTP/2 client. One instance owns one TLS
// connection (its own NetSSL record offering "h2", or one taken over from
// NetHttp with 'impt') and up to 100 streams on it. The owner drives it with
// NetHttp2Update and reads each stream with NetHttp2Recv or through the
// stream's write callback. Request types are NetHttp's; unknown selectors go
// down to NetSSL. Callbacks run on the updating thread with the instance's
// lock held.
#include <cstdint>

struct NetHttp2RefT;
struct NetSSLRef;

constexpr std::int32_t kNetHttp2MaxStreams = 100;
constexpr std::int32_t kNetHttp2Reserve = 84;  // output bytes kept for control frames

// Stream states.
enum : std::int32_t {
    kNetHttp2StreamIdle = 0,
    kNetHttp2StreamOpen = 1,
    kNetHttp2StreamHalfClosedLocal = 2,
    kNetHttp2StreamHalfClosedRemote = 3,
    kNetHttp2StreamClosed = 4,
};

// Connection states.
enum : std::int32_t {
    kNetHttp2Idle = 0,
    kNetHttp2Connecting = 1,
    kNetHttp2Connected = 2,
    kNetHttp2Closed = 3,
};

// Error codes of RST_STREAM and GOAWAY.
enum : std::int32_t {
    kNetHttp2NoError = 0,
    kNetHttp2ProtocolError = 1,
    kNetHttp2InternalError = 2,
    kNetHttp2FlowControlError = 3,
    kNetHttp2SettingsTimeout = 4,
    kNetHttp2StreamClosedError = 5,
    kNetHttp2FrameSizeError = 6,
    kNetHttp2RefusedStream = 7,
    kNetHttp2Cancel = 8,
    kNetHttp2CompressionError = 9,
};

// Results of the stream readers and of NetHttp2Request.
enum : std::int32_t {
    kNetHttp2Complete = -1,
    kNetHttp2Failed = -2,
    kNetHttp2NotYet = -3,  // idle stream; NetHttp2RecvWhole: not complete, room left
    kNetHttp2HeadOnly = -4,
    kNetHttp2BufferFull = -5,
    kNetHttp2NoRoom = -6,
    kNetHttp2TimedOut = -7,
    kNetHttp2Draining = -8,
};

// info of the write callback. error: the stream's RST_STREAM code when the
// frame processed last was RST_STREAM, else the connection error code.
struct NetHttp2WriteCbInfoT {
    std::int32_t type;
    std::int32_t code;
    std::int32_t error;
    std::int32_t frameType;
    std::int32_t streamId;
};
// Each DATA payload as it arrives, then length -1 at the end, -2 at
// failure or -7 after a time-out.
using NetHttp2WriteCbT = std::int32_t (*)(NetHttp2RefT* ref, const NetHttp2WriteCbInfoT* info, const char* data,
                                          std::int32_t length, void* userData);
// As NetHttp's: may edit the request header text in place. Negative fails
// the request, 0 takes the text's length, a positive value is the new length.
using NetHttp2CustomHeaderCbT = std::int32_t (*)(NetHttp2RefT* ref, char* header, std::uint32_t space, void* userData);
// Once per decoded header block, with that block's text.
using NetHttp2ReceiveHeaderCbT = std::int32_t (*)(NetHttp2RefT* ref, std::int32_t streamId, const char* header,
                                                  std::uint32_t length, void* userData);

// Null when out of memory; sizes below 16385 become 16384.
NetHttp2RefT* NetHttp2Create(std::int32_t bufferSize);
// Closes an open connection with GOAWAY first.
void NetHttp2Destroy(NetHttp2RefT* ref);
void NetHttp2SetCallbacks(NetHttp2RefT* ref, NetHttp2CustomHeaderCbT customHeader,
                          NetHttp2ReceiveHeaderCbT receiveHeader, void* userData);
std::int32_t NetHttp2SetBase(NetHttp2RefT* ref, const char* url);

// Body bytes framed with the request (0 or more) or negative: -1 100 streams
// in the array, as many streams not closed as the peer allows, a header
// list above the peer's limit or a bad URL; -2 no
// stream id place; -3 an initial whole body above the peer's frame size; -6
// no room; -8 a graceful GOAWAY is draining; a negative custom-header
// result as it is. *streamId gets the stream id, -1 on failure. bodyLength
// -1 sends a body of unknown length that NetHttp2Send ends with length 0.
std::int32_t NetHttp2Request(NetHttp2RefT* ref, const char* url, const char* data, std::int32_t initialLength,
                             std::int64_t bodyLength, std::int32_t type, std::int32_t* streamId, NetHttp2WriteCbT write,
                             NetHttp2CustomHeaderCbT customHeader, NetHttp2ReceiveHeaderCbT receiveHeader,
                             void* userData);
// The shorter forms: the body length serves as both lengths.
std::int32_t NetHttp2RequestPlain(NetHttp2RefT* ref, const char* url, const char* data, std::int64_t length,
                                  std::int32_t type, std::int32_t* streamId);
std::int32_t NetHttp2RequestWithCallbacks(NetHttp2RefT* ref, const char* url, const char* data, std::int64_t length,
                                          std::int32_t type, std::int32_t* streamId, NetHttp2WriteCbT write,
                                          NetHttp2CustomHeaderCbT customHeader, NetHttp2ReceiveHeaderCbT receiveHeader,
                                          void* userData);
std::int32_t NetHttp2RequestWithWrite(NetHttp2RefT* ref, const char* url, const char* data, std::int64_t length,
                                      std::int32_t type, std::int32_t* streamId, NetHttp2WriteCbT write,
                                      void* userData);

// Bytes framed; 0 for an idle stream or when flow control or room does not
// allow the piece now; -1 for an unknown stream or one that cannot send.
// Length 0 ends the body.
std::int32_t NetHttp2Send(NetHttp2RefT* ref, std::int32_t streamId, const char* data, std::int32_t length);
// Bytes copied, -1 when the body is complete, or a negative code (-2 unknown
// or failed stream, -3 idle, -4 HEAD, -7 timed out).
std::int32_t NetHttp2Recv(NetHttp2RefT* ref, std::int32_t streamId, char* buffer, std::int32_t minimum,
                          std::int32_t maximum);
// The body's length once complete (zero-terminated), -3 while more comes,
// -5 when the buffer is full, or a code of NetHttp2Recv.
std::int32_t NetHttp2RecvWhole(NetHttp2RefT* ref, std::int32_t streamId, char* buffer, std::int32_t size);
void NetHttp2Update(NetHttp2RefT* ref);
// GOAWAY NO_ERROR when connecting or connected.
void NetHttp2Abort(NetHttp2RefT* ref);
// RST_STREAM CANCEL for an open or half-closed stream; it is closed and reported.
std::int32_t NetHttp2ResetStream(NetHttp2RefT* ref, std::int32_t streamId);
// Frees the stream and removes it from the array; the new count.
std::int32_t NetHttp2FreeStream(NetHttp2RefT* ref, std::int32_t streamId);
// As NetHttpResolveLocation, resolved against the root of the connection's
// authority.
std::int32_t NetHttp2ResolveLocation(NetHttp2RefT* ref, const char* header, char* buffer, std::int32_t size,
                                     char** end);
std::int32_t NetHttp2Control(NetHttp2RefT* ref, std::int32_t streamId, std::int32_t selector, std::int32_t value,
                             std::int32_t value2, void* pointer);
// streamId -1 for the connection.
std::int32_t NetHttp2Status(NetHttp2RefT* ref, std::int32_t streamId, std::int32_t selector, void* buffer,
                            std::int32_t size);

// Tests only: moves the instance's tick clock forward.
void NetHttp2TestAdvanceTicks(NetHttp2RefT* ref, std::uint32_t milliseconds);
// Tests only: runs server bytes through the frame reader with no network.
// The first call marks the connection up with streams 1 and 3 (GET, sent)
// and 5 (a body still to send); output is dropped and every stream's
// buffered body taken as read. 0 while the connection stands, the
// connection error it ended with, or -1 once closed otherwise.
std::int32_t NetHttp2TestFeed(NetHttp2RefT* ref, const void* data, std::int32_t length);
