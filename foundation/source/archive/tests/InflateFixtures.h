#pragma once

// Feeding loops for the resumable inflater and for zlib's inflate that take the same random input
// and output chunk sizes, and a 20 MiB entry written by zip -9 (shared by the tests of a binary).

#include <vel/archive/ResumableInflater.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>

namespace inflate_test {

struct Inflated {
    std::string out;
    int32_t status = 0;
    std::string message;
    uint64_t consumed = 0;  // input bytes taken from the stream
};

// Chunk sizes from 1 to the given maximum, drawn from one seed, so both decoders see the same.
struct Chunks {
    std::mt19937 random;
    size_t maxIn;
    size_t maxOut;
    size_t in() { return 1 + random() % maxIn; }
    size_t out() { return 1 + random() % maxOut; }
};

// Raw deflate of data by zlib.
inline std::string deflateRaw(const std::string& data, int level = 9, int strategy = Z_DEFAULT_STRATEGY,
                              int memLevel = 9) {
    z_stream strm{};
    deflateInit2(&strm, level, Z_DEFLATED, -15, memLevel, strategy);
    std::string out(deflateBound(&strm, data.size()), '\0');
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    strm.avail_in = static_cast<uInt>(data.size());
    strm.next_out = reinterpret_cast<Bytef*>(out.data());
    strm.avail_out = static_cast<uInt>(out.size());
    deflate(&strm, Z_FINISH);
    out.resize(strm.total_out);
    deflateEnd(&strm);
    return out;
}

// Until the stream ends, fails, or a call makes no progress with all input given.
inline Inflated inflateOurs(const std::string& data, Chunks chunks) {
    Inflated r;
    vel::archive::ResumableInflater inflater;
    std::string buffer(chunks.maxOut, '\0');
    size_t fed = 0;
    uint32_t remaining = 0;
    for (;;) {
        if (remaining == 0 && fed < data.size()) {
            const size_t n = std::min(chunks.in(), data.size() - fed);
            inflater.start(reinterpret_cast<const uint8_t*>(data.data()) + fed, n);
            fed += n;
        }
        const auto d = inflater.decompress(reinterpret_cast<uint8_t*>(buffer.data()), chunks.out(), Z_SYNC_FLUSH);
        r.out.append(buffer.data(), d.produced);
        remaining = d.remainingInput;
        r.status = d.status;
        if (d.status != Z_OK && !(d.status == Z_BUF_ERROR && fed < data.size())) break;
    }
    r.message = inflater.message();
    r.consumed = fed - remaining;
    return r;
}

inline Inflated inflateZlib(const std::string& data, Chunks chunks) {
    Inflated r;
    z_stream strm{};
    inflateInit2(&strm, -15);
    std::string buffer(chunks.maxOut, '\0');
    size_t fed = 0;
    for (;;) {
        if (strm.avail_in == 0 && fed < data.size()) {
            const size_t n = std::min(chunks.in(), data.size() - fed);
            strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data())) + fed;
            strm.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        const size_t room = chunks.out();
        strm.next_out = reinterpret_cast<Bytef*>(buffer.data());
        strm.avail_out = static_cast<uInt>(room);
        r.status = inflate(&strm, Z_SYNC_FLUSH);
        r.out.append(buffer.data(), room - strm.avail_out);
        if (r.status != Z_OK && !(r.status == Z_BUF_ERROR && fed < data.size())) break;
    }
    r.message = strm.msg != nullptr ? strm.msg : "(null)";
    r.consumed = fed - strm.avail_in;
    inflateEnd(&strm);
    return r;
}

struct ZipEntry {
    std::string plain;     // the file given to zip
    std::string deflated;  // the entry's raw deflate data
    std::string unzipped;  // unzip -p of the archive
};

// Mixed content: text with drifting vocabulary, runs of zeros and random stretches, so that the
// entry holds dynamic, stored and long-distance blocks.
inline const ZipEntry& zip9Entry() {
    static std::unique_ptr<ZipEntry> entry;
    static std::unique_ptr<Quarn::Test::TempDir> dir;
    if (entry) return *entry;
    dir = std::make_unique<Quarn::Test::TempDir>();
    const auto made = Quarn::Test::RunPython(R"(
import random, sys, zipfile
out = sys.argv[1]
rnd = random.Random(47)
parts = []
size = 0
words = [bytes('w%dx' % i, 'ascii') * (1 + i % 3) for i in range(4000)]
while size < 20 * 1024 * 1024:
    kind = rnd.random()
    if kind < 0.7:
        base = rnd.randrange(3900)
        p = b' '.join(rnd.choice(words[base:base + 100]) for _ in range(rnd.randrange(100, 4000))) + b'\n'
    elif kind < 0.85:
        p = bytes(rnd.randrange(1, 70000))
    else:
        p = rnd.randbytes(rnd.randrange(1, 200000))
    parts.append(p)
    size += len(p)
data = b''.join(parts)[:20 * 1024 * 1024]
open(out + '/entry.bin', 'wb').write(data)
)",
                                             {dir->path()});
    EXPECT_TRUE(made.ok()) << made.err;
    const auto zipped = Quarn::Test::RunShell("cd '" + dir->path() + "' && zip -q -9 entry.zip entry.bin");
    EXPECT_TRUE(zipped.ok()) << zipped.err;
    const auto raw = Quarn::Test::RunPython(R"(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1] + '/entry.zip')
info = z.getinfo('entry.bin')
assert info.compress_type == 8
f = open(sys.argv[1] + '/entry.zip', 'rb')
f.seek(info.header_offset)
head = f.read(30)
n, m = struct.unpack('<HH', head[26:30])
f.seek(info.header_offset + 30 + n + m)
open(sys.argv[1] + '/entry.deflate', 'wb').write(f.read(info.compress_size))
)",
                                            {dir->path()});
    EXPECT_TRUE(raw.ok()) << raw.err;
    const auto unzipped = Quarn::Test::RunCommand({"unzip", "-p", dir->path() + "/entry.zip", "entry.bin"});
    EXPECT_TRUE(unzipped.ok()) << unzipped.err;
    entry = std::make_unique<ZipEntry>(ZipEntry{Quarn::Test::ReadFile(dir->path() + "/entry.bin"),
                                                Quarn::Test::ReadFile(dir->path() + "/entry.deflate"), unzipped.out});
    return *entry;
}

}  // namespace inflate_test
