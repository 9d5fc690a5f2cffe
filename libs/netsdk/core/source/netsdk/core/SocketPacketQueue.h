#pragma once
// A socket's packet queue: a fixed ring of packet slots that the receive
// thread fills ahead of the reader, with optional simulated latency, jitter
// and loss. The caller holds the socket's "inet-recv" section.
#include <netinet/in.h>

#include <cstdint>

constexpr std::int32_t kSocketPacketMax = 1264;       // largest packet a slot holds
constexpr std::int32_t kSocketPacketQueueMax = 1024;  // largest capacity
constexpr std::uint32_t kSocketLossFull = 6553600;    // 'plos' 100 % (65536 = 1 %)

struct SocketPacketT {
    std::int32_t length;  // -1 while reserved and being filled
    sockaddr_in source;   // SDK address of the sender (or zeros)
    std::uint32_t tick;   // receive tick
    unsigned char data[kSocketPacketMax];
};

struct SocketPacketQueueT {
    std::int32_t groupId;
    void* groupData;
    std::uint16_t count;
    std::uint16_t capacity;
    std::uint16_t head;      // oldest packet
    std::uint16_t tail;      // next free slot
    std::int32_t latency;    // 'plat' ms
    std::int32_t jitter;     // 'pdev' ms
    std::uint32_t loss;      // 'plos', 16.16 percent
    std::int32_t dropped;    // 'pdrp'
    std::int32_t highWater;  // 'pmax'
    std::uint32_t createTick;
    std::int32_t jitterOffset;
    SocketPacketT* slots;  // capacity slots, allocated with the header
};

SocketPacketQueueT* SocketPacketQueueCreate(std::int32_t capacity, std::int32_t groupId, void* groupData);
void SocketPacketQueueDestroy(SocketPacketQueueT* queue);
// Moves the packets into a queue of the new capacity (clamped to 1-1024);
// the same capacity, or a failed allocation, returns the queue unchanged.
SocketPacketQueueT* SocketPacketQueueResize(SocketPacketQueueT* queue, std::int32_t capacity, std::int32_t groupId,
                                            void* groupData);
// Appends a packet (0 < length <= 1264, else -1); a full queue drops its
// oldest packet. Returns the length.
std::int32_t SocketPacketQueueAdd(SocketPacketQueueT* queue, const void* data, std::int32_t length,
                                  const sockaddr_in* source);
// Reserves the tail slot for direct filling (length -1 until the filler
// sets it).
SocketPacketT* SocketPacketQueueAlloc(SocketPacketQueueT* queue);
void SocketPacketQueueAllocUndo(SocketPacketQueueT* queue);
// Takes the head packet: copies at most size bytes and returns its full
// length, or 0 when nothing is due (empty, pending, held back by the
// simulated latency, or dropped by the simulated loss).
std::int32_t SocketPacketQueueRem(SocketPacketQueueT* queue, void* buffer, std::int32_t size, sockaddr_in* source);
// Reads up to size bytes across packets as a byte stream.
std::int32_t SocketPacketQueueRemStream(SocketPacketQueueT* queue, void* buffer, std::int32_t size);
// The head packet without taking it: its length, or 0 when empty or pending.
std::int32_t SocketPacketQueuePeek(SocketPacketQueueT* queue, const unsigned char** data, std::int32_t* length,
                                   sockaddr_in* source);
// Drops the first n bytes of the head packet: 0, -1 when empty, -2 when the
// head is pending.
std::int32_t SocketPacketQueueTrim(SocketPacketQueueT* queue, std::int32_t n);
// 'plos', 'plat', 'pdev': 0, or -1 for another selector.
std::int32_t SocketPacketQueueControl(SocketPacketQueueT* queue, std::int32_t selector, std::int32_t value);
// 'pdrp', 'pful', 'pmax', 'pnum', 'psiz'; -1 for another selector.
std::int32_t SocketPacketQueueStatus(SocketPacketQueueT* queue, std::int32_t selector);
