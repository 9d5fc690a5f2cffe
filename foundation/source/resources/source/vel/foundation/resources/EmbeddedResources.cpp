#include <vel/foundation/resources/EmbeddedResources.h>

#include <vector>

namespace vel::foundation {

namespace {

std::deque<EmbeddedResourceInfo>& records() {
    static std::deque<EmbeddedResourceInfo> list;
    return list;
}

std::deque<std::vector<uint8_t>>& descrambledCopies() {
    static std::deque<std::vector<uint8_t>> list;
    return list;
}

BytesRef descramble(const unsigned char* block, uint64_t size, uint64_t key) {
    if (size == 0) return {};
    std::vector<uint8_t>& copy = descrambledCopies().emplace_back(static_cast<size_t>(size));
    for (uint64_t i = 0; i < size; ++i) copy[i] = block[i] ^ static_cast<uint8_t>(key >> (8 * (i % 8)));
    return BytesRef(copy.data(), copy.size());
}

BytesRef borrowed(const unsigned char* block, uint64_t size) {
    return size == 0 ? BytesRef() : BytesRef(block, static_cast<size_t>(size));
}

}  // namespace

bool registerResourceData(int version, const unsigned char* tree, uint64_t treeSize, const unsigned char* names,
                          uint64_t namesSize, const unsigned char* data, uint64_t dataSize, uint64_t key) {
    EmbeddedResourceInfo info;
    info.version = version;
    info.key = key;
    if (key != 0) {
        info.tree = descramble(tree, treeSize, key);
        info.names = descramble(names, namesSize, key);
        info.data = descramble(data, dataSize, key);
    } else {
        info.tree = borrowed(tree, treeSize);
        info.names = borrowed(names, namesSize);
        info.data = borrowed(data, dataSize);
    }
    records().push_back(info);
    return true;
}

bool unregisterResourceData(int, const unsigned char*, uint64_t, const unsigned char*, uint64_t, const unsigned char*) {
    return true;
}

const std::deque<EmbeddedResourceInfo>& getEmbeddedResources() { return records(); }

}  // namespace vel::foundation
