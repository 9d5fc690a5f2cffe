#pragma once

// Resource collections compiled into the executable image. Static initialisers register them
// (see cmake/QuarnEmbedQrc.cmake) before main and before any thread starts; the lists are not
// locked and only grow until the process ends.

#include <vel/foundation/resources/ByteReader.h>

#include <cstdint>
#include <deque>

namespace vel::foundation {

struct EmbeddedResourceInfo {
    int version = 0;
    BytesRef tree;
    BytesRef names;
    BytesRef data;
    uint64_t key = 0;  // 0: not scrambled
};

// Appends a record. With key 0 the record borrows the caller's blocks (static data of the
// image); otherwise it points at descrambled copies kept until exit: byte i of a block is XORed
// with byte (i mod 8) of the key, byte 0 being the key's least significant. Always true.
bool registerResourceData(int version, const unsigned char* tree, uint64_t treeSize, const unsigned char* names,
                          uint64_t namesSize, const unsigned char* data, uint64_t dataSize, uint64_t key);
// The exit-time counterpart: records stay until the process ends. Always true.
bool unregisterResourceData(int version, const unsigned char* tree, uint64_t treeSize, const unsigned char* names,
                            uint64_t namesSize, const unsigned char* data);
// In registration order; elements never move.
const std::deque<EmbeddedResourceInfo>& getEmbeddedResources();

}  // namespace vel::foundation
