/*
 * Builds resource collections byte by byte. Callers append names and file bodies, whose returned
 * offsets go into the dir and file calls that append tree nodes; the result is taken with a header
 * through whole or as bare sections through info. Nodes are numbered in the order of the dir and
 * file calls, so child ranges have to be planned ahead. Set version before adding nodes, since it
 * decides their size.
 */
#pragma once

// Hand-made collections in the rcc layout, for the shapes rcc itself never writes.

#include <vel/foundation/resources/EmbeddedResources.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rcctest {

// High byte first, as the parser reads: 0x1234 becomes 0x12, 0x34. Higher bits of v are dropped.
inline void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
inline void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v >> 32));
    put32(out, uint32_t(v));
}

inline std::vector<uint8_t> zlibOf(const std::string& text) {
    // compressBound gives the worst case; compress2 then sets size to the bytes written, and the
    // resize drops the rest.
    uLongf size = compressBound(text.size());
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    out.resize(size);
    return out;
}

struct Collection {
    uint32_t version = 1;
    std::vector<uint8_t> tree, names, data;

    uint32_t name(const std::u16string& text) {
        const auto at = uint32_t(names.size());
        // The length counts UTF-16 units, not bytes.
        put16(names, uint32_t(text.size()));
        // The parser steps over this field without using its value, so one constant serves every
        // name.
        put32(names, 0x12345678);
        for (char16_t unit : text) put16(names, unit);
        return at;
    }
    uint32_t name(const std::string& ascii) { return name(std::u16string(ascii.begin(), ascii.end())); }

    uint32_t stored(const std::string& bytes) {
        const auto at = uint32_t(data.size());
        put32(data, uint32_t(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        return at;
    }
    uint32_t compressed(const std::vector<uint8_t>& stream, uint32_t expected) {
        const auto at = uint32_t(data.size());
        // The stored length includes the expected-size field: a 13-byte stream is written with 17.
        put32(data, uint32_t(stream.size() + 4));
        put32(data, expected);
        data.insert(data.end(), stream.begin(), stream.end());
        return at;
    }

    void dir(uint32_t nameOffset, uint32_t count, uint32_t first) {
        put32(tree, nameOffset);
        put16(tree, 2);
        put32(tree, count);
        put32(tree, first);
        if (version >= 2) put64(tree, 0);
    }
    void file(uint32_t nameOffset, uint16_t flags, uint32_t dataOffset) {
        put32(tree, nameOffset);
        put16(tree, flags);
        put16(tree, 0);
        put16(tree, 0);
        put32(tree, dataOffset);
        if (version >= 2) put64(tree, 0);
    }

    // Header, tree, names, data.
    std::vector<uint8_t> whole() const {
        std::vector<uint8_t> out = {'q', 'r', 'e', 's'};
        const uint32_t header = version == 3 ? 24 : 20;
        put32(out, version);
        put32(out, header);
        // The header names data before names, while the body puts names first. In version 1 with
        // 28 bytes of tree and 8 of names, tree is 20, data 56 and names 48.
        put32(out, header + uint32_t(tree.size() + names.size()));
        put32(out, header + uint32_t(tree.size()));
        if (version == 3) put32(out, 0);
        out.insert(out.end(), tree.begin(), tree.end());
        out.insert(out.end(), names.begin(), names.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

    // The sections are views into this object's vectors, so it must outlive the parser and not
    // grow meanwhile.
    vel::foundation::EmbeddedResourceInfo info() const {
        return {int(version), vel::BytesRef(tree), vel::BytesRef(names), vel::BytesRef(data), 0};
    }
};

inline std::string text(vel::BytesRef bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace rcctest
