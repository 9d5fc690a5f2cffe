/*
 * A fixed-capacity ring of packets in one memory block, with settings that simulate latency,
 * jitter and loss on the way out. Packets enter at tail and leave at head, and count tells a full
 * ring from an empty one when the two indexes meet. A slot's length carries its state: above 0 a
 * packet, -1 a slot reserved by SocketPacketQueueAlloc and not filled yet, 0 empty. Readers stop
 * at a reserved head, so packets behind it wait and order is kept. Nothing here takes a lock.
 */
#include <netsdk/core/SocketPacketQueue.h>

#include <netsdk/core/SocketInternal.h>
#include <netsdk/core/Tolm.h>

#include <algorithm>
#include <cstring>

namespace {

// At least 1, since the index arithmetic divides by the capacity; a request for 0 or less gives a
// queue of one packet.
std::int32_t clampCapacity(std::int32_t capacity) { return std::clamp(capacity, 1, kSocketPacketQueueMax); }

void advance(const SocketPacketQueueT* queue, std::uint16_t& index) {
    // With capacity 4, index 3 is followed by 0.
    index = static_cast<std::uint16_t>((index + 1) % queue->capacity);
}

void dropHead(SocketPacketQueueT* queue) {
    queue->slots[queue->head].length = 0;
    advance(queue, queue->head);
    --queue->count;
}

// Makes room at the tail: a full queue loses its oldest packet.
void makeRoom(SocketPacketQueueT* queue, bool countPendingDrop) {
    if (queue->count < queue->capacity) return;
    // Read before dropHead(), which sets the length to 0 and so wipes the reserved mark. Losing a
    // reserved slot counts as a drop when a packet is added, but not when another slot is
    // reserved.
    const bool pending = queue->slots[queue->head].length < 0;
    dropHead(queue);
    if (!pending || countPendingDrop) ++queue->dropped;
}

void takeSlot(SocketPacketQueueT* queue) {
    ++queue->count;
    queue->highWater = std::max<std::int32_t>(queue->highWater, queue->count);
    advance(queue, queue->tail);
}

// A draw over the whole loss range [0, 6553600). One TolmRandom call cannot
// give it (its values stay below 2796203), so two draws of 2560 are joined.
std::uint32_t lossDraw() { return TolmRandom(2560) * 2560 + TolmRandom(2560); }

}  // namespace

// Header and slots share one allocation, so the slots begin right after the header and a single
// free releases both. The zeroed memory gives an empty ring with the simulation off.
SocketPacketQueueT* SocketPacketQueueCreate(std::int32_t capacity, std::int32_t groupId, void* groupData) {
    capacity = clampCapacity(capacity);
    const std::size_t size = sizeof(SocketPacketQueueT) + static_cast<std::size_t>(capacity) * sizeof(SocketPacketT);
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(size), kTolmMemSocket, groupId, groupData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, size);
    auto* queue = static_cast<SocketPacketQueueT*>(memory);
    queue->groupId = groupId;
    queue->groupData = groupData;
    queue->capacity = static_cast<std::uint16_t>(capacity);
    queue->createTick = TolmGetTickMs();
    queue->slots = reinterpret_cast<SocketPacketT*>(queue + 1);
    return queue;
}

void SocketPacketQueueDestroy(SocketPacketQueueT* queue) {
    if (queue == nullptr) return;
    vel::foundation::sdkMemFree(queue, kTolmMemSocket, queue->groupId, queue->groupData);
}

// The caller must go on with the returned pointer: the old queue is freed on success, and is
// itself returned when the capacity already fits or memory runs out. When shrinking, the adds push
// out the oldest packets, so the newest remain, and those losses count in the new queue.
SocketPacketQueueT* SocketPacketQueueResize(SocketPacketQueueT* queue, std::int32_t capacity, std::int32_t groupId,
                                            void* groupData) {
    capacity = clampCapacity(capacity);
    if (queue != nullptr && queue->capacity == capacity) return queue;
    SocketPacketQueueT* resized = SocketPacketQueueCreate(capacity, groupId, groupData);
    if (resized == nullptr) return queue;
    if (queue != nullptr) {
        // Plain moves, oldest first, keeping each packet's receive tick; the
        // simulation settings start over at 0.
        while (queue->count > 0 && queue->slots[queue->head].length >= 0) {
            const SocketPacketT& slot = queue->slots[queue->head];
            SocketPacketQueueAdd(resized, slot.data, slot.length, &slot.source);
            // SocketPacketQueueAdd stamps the current time, so the old tick is put back in the
            // slot just written, the one before tail: with tail 0 and capacity 8 that is slot 7.
            resized->slots[(resized->tail + resized->capacity - 1) % resized->capacity].tick = slot.tick;
            dropHead(queue);
        }
        SocketPacketQueueDestroy(queue);
    }
    return resized;
}

std::int32_t SocketPacketQueueAdd(SocketPacketQueueT* queue, const void* data, std::int32_t length,
                                  const sockaddr_in* source) {
    if (queue == nullptr || data == nullptr || length <= 0 || length > kSocketPacketMax) return -1;
    makeRoom(queue, true);
    SocketPacketT& slot = queue->slots[queue->tail];
    slot.length = length;
    std::memcpy(slot.data, data, static_cast<std::size_t>(length));
    if (source != nullptr) std::memcpy(&slot.source, source, sizeof slot.source);
    else std::memset(&slot.source, 0, sizeof slot.source);
    slot.tick = TolmGetTickMs();
    takeSlot(queue);
    return length;
}

// Reserves the slot at the tail for the caller to fill in place. Its data, source and tick still
// hold whatever was there before, and readers treat it as not ready until its length is no longer
// negative.
SocketPacketT* SocketPacketQueueAlloc(SocketPacketQueueT* queue) {
    if (queue == nullptr) return nullptr;
    makeRoom(queue, false);
    SocketPacketT& slot = queue->slots[queue->tail];
    slot.length = -1;
    takeSlot(queue);
    return &slot;
}

// Takes back the newest slot, so it has to run before another one is added. A packet pushed out to
// make room does not come back, and the high-water mark stays.
void SocketPacketQueueAllocUndo(SocketPacketQueueT* queue) {
    if (queue == nullptr || queue->count == 0) return;
    --queue->count;
    queue->tail = static_cast<std::uint16_t>((queue->tail + queue->capacity - 1) % queue->capacity);
    queue->slots[queue->tail].length = 0;
}

// Returns the packet's full length even if the buffer is smaller: a 300-byte packet read into 100
// bytes gives 300, and the other 200 are gone. 0 stands for an empty queue, a reserved head, a
// packet still held back or a simulated loss.
std::int32_t SocketPacketQueueRem(SocketPacketQueueT* queue, void* buffer, std::int32_t size, sockaddr_in* source) {
    if (queue == nullptr || queue->count == 0) return 0;
    SocketPacketT& slot = queue->slots[queue->head];
    if (slot.length < 0) return 0;
    if (queue->latency != 0) {
        const std::uint32_t now = TolmGetTickMs();
        // With latency 100 and jitter 20 a packet is held between 80 and 119 ms, because the
        // offset drawn below lies in -20 to 19.
        if (static_cast<std::int32_t>(now - slot.tick) < queue->latency + queue->jitterOffset) return 0;
        socketdetail::stampTick(slot.source, now);
        // Drawn when a packet leaves, for the next one, so the delay of a waiting head stays the
        // same however often it is polled. The first packet has offset 0.
        queue->jitterOffset =
                queue->jitter > 0
                        ? static_cast<std::int32_t>(TolmRandom(2 * static_cast<std::uint32_t>(queue->jitter))) -
                                  queue->jitter
                        : 0;
    }
    const std::int32_t length = slot.length;
    if (buffer != nullptr && size > 0) std::memcpy(buffer, slot.data, static_cast<std::size_t>(std::min(size, length)));
    if (source != nullptr) std::memcpy(source, &slot.source, sizeof *source);
    dropHead(queue);
    // The draw comes after removal, so a lost packet is gone although the caller gets 0, and
    // buffer and source have been written by then. It does not count as dropped. The draw runs
    // from 0 to 6553599, so a loss of 655360 loses about one in ten.
    if (queue->loss != 0 && lossDraw() < queue->loss) return 0;
    return length;
}

// Reads across packet borders as from a byte stream, without the simulated delay or loss. With
// packets of 10 and 20 bytes and a size of 15 it takes the first whole and 5 bytes of the second,
// leaving 15. A null buffer discards the bytes but still counts them.
std::int32_t SocketPacketQueueRemStream(SocketPacketQueueT* queue, void* buffer, std::int32_t size) {
    if (queue == nullptr) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::int32_t done = 0;
    while (done < size && queue->count > 0) {
        SocketPacketT& slot = queue->slots[queue->head];
        if (slot.length < 0) break;
        const std::int32_t n = std::min(size - done, slot.length);
        if (out != nullptr) std::memcpy(out + done, slot.data, static_cast<std::size_t>(n));
        done += n;
        if (n == slot.length) {
            dropHead(queue);
        } else {
            // Source and target overlap within the slot, which memmove allows and memcpy does not.
            std::memmove(slot.data, slot.data + n, static_cast<std::size_t>(slot.length - n));
            slot.length -= n;
        }
    }
    return done;
}

std::int32_t SocketPacketQueuePeek(SocketPacketQueueT* queue, const unsigned char** data, std::int32_t* length,
                                   sockaddr_in* source) {
    if (queue == nullptr || queue->count == 0) return 0;
    const SocketPacketT& slot = queue->slots[queue->head];
    if (slot.length < 0) return 0;
    // Points into the queue's own slot, so the bytes are good only until the head is removed,
    // trimmed or overwritten. The latency setting is not applied here.
    if (data != nullptr) *data = slot.data;
    if (length != nullptr) *length = slot.length;
    if (source != nullptr) std::memcpy(source, &slot.source, sizeof *source);
    return slot.length;
}

// Cuts n bytes off the front of the oldest packet: 20 off 50 leaves 30. Returns -1 for an empty
// queue and -2 when the head is only reserved; n of 0 or less changes nothing.
std::int32_t SocketPacketQueueTrim(SocketPacketQueueT* queue, std::int32_t n) {
    if (queue == nullptr || queue->count == 0) return -1;
    SocketPacketT& slot = queue->slots[queue->head];
    if (slot.length < 0) return -2;
    if (n <= 0) return 0;
    if (n >= slot.length) {
        // Nothing would be left of it: a packet of no bytes is no packet.
        dropHead(queue);
        return 0;
    }
    std::memmove(slot.data, slot.data + n, static_cast<std::size_t>(slot.length - n));
    slot.length -= n;
    return 0;
}

// Values are stored as given and act from the next removal on. Jitter has an effect only while
// latency is not 0, since SocketPacketQueueRem reads it in that branch alone.
std::int32_t SocketPacketQueueControl(SocketPacketQueueT* queue, std::int32_t selector, std::int32_t value) {
    if (queue == nullptr) return -1;
    if (selector == TolmFourCc("plos")) {
        queue->loss = static_cast<std::uint32_t>(value);
    } else if (selector == TolmFourCc("plat")) {
        queue->latency = value;
    } else if (selector == TolmFourCc("pdev")) {
        queue->jitter = value;
    } else {
        return -1;
    }
    return 0;
}

std::int32_t SocketPacketQueueStatus(SocketPacketQueueT* queue, std::int32_t selector) {
    if (queue == nullptr) return -1;
    if (selector == TolmFourCc("pdrp")) return queue->dropped;
    if (selector == TolmFourCc("pful")) return queue->count >= queue->capacity ? 1 : 0;
    // The most slots ever in use at once, reserved ones included; it does not fall when packets
    // leave.
    if (selector == TolmFourCc("pmax")) return queue->highWater;
    if (selector == TolmFourCc("pnum")) return queue->count;
    if (selector == TolmFourCc("psiz")) return queue->capacity;
    return -1;
}
