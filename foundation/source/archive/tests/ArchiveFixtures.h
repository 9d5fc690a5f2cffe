#pragma once

// Small zip archives built byte by byte, for the cases no tool writes, and a range reader that
// counts its calls.

#include <vel/archive/ZipCentralDirectory.h>

#include <quarn/test/TestKit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace archive_test {

inline void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void put64(std::string& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

struct StoredEntry {
    std::string name;
    std::string data;
};

struct BuiltZip {
    std::string bytes;
    uint64_t directoryOffset = 0;
    uint64_t directorySize = 0;
};

inline std::string endRecord(uint64_t entries, uint64_t size, uint64_t offset, const std::string& comment) {
    std::string out;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries));
    put16(out, static_cast<uint32_t>(entries));
    put32(out, static_cast<uint32_t>(size));
    put32(out, static_cast<uint32_t>(offset));
    put16(out, static_cast<uint32_t>(comment.size()));
    return out + comment;
}

inline std::string zip64EndRecord(uint64_t entries, uint64_t size, uint64_t offset) {
    std::string out;
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries);
    put64(out, entries);
    put64(out, size);
    put64(out, offset);
    return out;
}

// Stored entries without data descriptors; CRCs are left 0 (nothing here checks them).
inline BuiltZip buildStoredZip(const std::vector<StoredEntry>& entries, const std::string& comment = {}) {
    BuiltZip zip;
    std::vector<uint64_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(zip.bytes.size());
        put32(zip.bytes, 0x04034b50);
        put16(zip.bytes, 10);
        put16(zip.bytes, 0);
        put16(zip.bytes, 0);
        put32(zip.bytes, 0);
        put32(zip.bytes, 0);
        put32(zip.bytes, static_cast<uint32_t>(e.data.size()));
        put32(zip.bytes, static_cast<uint32_t>(e.data.size()));
        put16(zip.bytes, static_cast<uint32_t>(e.name.size()));
        put16(zip.bytes, 0);
        zip.bytes += e.name + e.data;
    }
    zip.directoryOffset = zip.bytes.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string& out = zip.bytes;
        put32(out, 0x02014b50);
        put16(out, 0x031e);
        put16(out, 10);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, 0);
        put32(out, static_cast<uint32_t>(entries[i].data.size()));
        put32(out, static_cast<uint32_t>(entries[i].data.size()));
        put16(out, static_cast<uint32_t>(entries[i].name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, static_cast<uint32_t>(offsets[i]));
        out += entries[i].name;
    }
    zip.directorySize = zip.bytes.size() - zip.directoryOffset;
    zip.bytes += endRecord(entries.size(), zip.directorySize, zip.directoryOffset, comment);
    return zip;
}

// Serves ranges of a byte string and records every call.
struct CountingReader {
    std::string file;
    std::vector<vel::archive::FileOffsets> calls;

    vel::archive::IORangeFn fn() {
        return [this](const std::string&, vel::archive::FileOffsets range)
                       -> vel::Result<vel::archive::ByteVec, vel::archive::FileRangeError> {
            calls.push_back(range);
            if (range.last < range.first || range.last >= file.size())
                return vel::makeError(vel::archive::FileRangeError{1, "out of range", {}});
            return vel::makeOk(vel::archive::ByteVec(file.begin() + static_cast<ptrdiff_t>(range.first),
                                                     file.begin() + static_cast<ptrdiff_t>(range.last + 1)));
        };
    }
};

// Signs everything before the end record's comment length with openssl and writes the archive
// again with the comment "zs/1\n", the Base64 signature and the given tail. Arguments: source,
// destination, private key (PEM), tail.
inline constexpr const char* kEmbeddedSignScript = R"(
import base64, subprocess, sys
src, dst, key, tail = sys.argv[1:5]
d = open(src, 'rb').read()
i = d.rfind(b'PK\x05\x06')
signed = d[:i + 20]
sig = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key, '-sigopt', 'rsa_padding_mode:pss',
                      '-sigopt', 'rsa_pss_saltlen:32'], input=signed, capture_output=True, check=True).stdout
c = b'zs/1\n' + base64.b64encode(sig) + tail.encode().decode('unicode_escape').encode('latin-1')
open(dst, 'wb').write(signed + len(c).to_bytes(2, 'little') + c)
)";

inline vel::archive::ByteVec bytesOf(const std::string& s) { return vel::archive::ByteVec(s.begin(), s.end()); }

}  // namespace archive_test
