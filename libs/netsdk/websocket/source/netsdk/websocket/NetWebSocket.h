#pragma once
// NetWebSocket: the SDK's polled WebSocket client (RFC 6455) over NetSSL,
// ws or wss, optionally through an HTTP proxy with CONNECT. The owner
// creates it, connects, calls NetWebSocketUpdate regularly and reads
// progress through NetWebSocketStatus ('stat' positive means open).
#include <cstdint>

struct NetWebSocketRefT;

// The platform text of the User-Agent line.
constexpr const char* kNetWebSocketAgentPlatform = "AppleOSX";

enum : std::int32_t {
    kNetWebSocketIdleOrFailed = -2,  // send and receive while idle or failed
    kNetWebSocketMessageFull = -8,   // NetWebSocketRecvMessage: the buffer is full
    kNetWebSocketBadProxy = -11,     // connect: unusable proxy text
    kNetWebSocketBadUrl = -12,       // connect: URL refused
    kNetWebSocketBadFrame = -13,     // receive: a server frame broke the protocol
};

using NetWebSocketPongCb = void (*)(NetWebSocketRefT* ref, const std::uint8_t* payload, std::int32_t length,
                                    void* userData);

// Frame payload limit max(frameSize, 4096); null when memory runs out.
NetWebSocketRefT* NetWebSocketCreate(std::int32_t frameSize);
NetWebSocketRefT* NetWebSocketCreateDefault();
// Sends no close frame.
void NetWebSocketDestroy(NetWebSocketRefT* ref);
void NetWebSocketCallback(NetWebSocketRefT* ref, NetWebSocketPongCb callback, void* userData);

// ws://host[:port]/path or wss://...; the NetSSLConnect result, or a
// negative value with the state failed. A URL holding a control character,
// space or DEL, or a port outside 1..65535, is refused before anything is
// sent (kNetWebSocketBadUrl).
std::int32_t NetWebSocketConnect(NetWebSocketRefT* ref, const char* url);
std::int32_t NetWebSocketDisconnect(NetWebSocketRefT* ref);

// One frame each (FIN set), cut to the frame limit. The payload bytes taken,
// 0 while connecting or while the previous frame drains, -2 idle or failed,
// another negative value when sending failed.
std::int32_t NetWebSocketSend(NetWebSocketRefT* ref, const void* data, std::int32_t length);
std::int32_t NetWebSocketSendText(NetWebSocketRefT* ref, const char* text);
// Message mode: takes at most a frame limit per call; the caller calls
// again with the rest, which goes out as continuation frames.
std::int32_t NetWebSocketSendMessage(NetWebSocketRefT* ref, const void* data, std::int32_t length);
std::int32_t NetWebSocketSendMessageText(NetWebSocketRefT* ref, const char* text);

// Payload bytes of data frames (at most size), 0 when nothing is there or a
// control frame or a header was consumed, -2 idle or failed, or a negative
// value from the connection.
std::int32_t NetWebSocketRecv(NetWebSocketRefT* ref, void* buffer, std::int32_t size);
// Collects one message into the buffer across calls: its length once its
// final frame is read, 0 while incomplete, -8 when the collected bytes fill
// the size (call again with a larger buffer holding them). An empty message
// is consumed and answers 0, like nothing.
std::int32_t NetWebSocketRecvMessage(NetWebSocketRefT* ref, void* buffer, std::int32_t size);

std::int32_t NetWebSocketStatus(NetWebSocketRefT* ref, std::int32_t selector, void* buffer, std::int32_t size);
std::int32_t NetWebSocketControl(NetWebSocketRefT* ref, std::int32_t selector, std::int32_t value, std::int32_t value2,
                                 void* pointer);
void NetWebSocketUpdate(NetWebSocketRefT* ref);
