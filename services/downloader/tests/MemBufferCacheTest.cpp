/*
 * Checks that a set of memory buffers survives a trip to disk and back, and that a bad cache file
 * or a failed save loses nothing already stored. Test bodies fill a manager with seeded random
 * bytes, save it into a temporary folder, then restore with a second manager on the same folder,
 * so the file is the sole link between the two. The file is also cross-checked against Python's
 * struct and zlib modules. The helpers at the top give byte-exact access to buffers and files.
 * Except where the configuration has no buffers, a successful restore consumes the file, so a
 * second restore needs a new save first.
 */
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/MemBufferCacheManager.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using foundation::MemBuffer;
using Quarn::Test::TempDir;

// The shift is done in unsigned int, where 1048576 fits, and then widened, so sizes built from it
// are 64-bit.
constexpr uint64_t kMiB = 1u << 20;
// File name, buffer count and buffer size, in that order. Two buffers are the least that can show
// an error in one while the other is intact, and 1 MiB keeps the saves quick.
const MemBufferCacheConfig kSmall{"cache.bin", 2, kMiB};
// Magic, count, size, two CRCs and the trailer's own CRC.
constexpr uint64_t kFileSize = 2 * kMiB + 8 + 8 + 8 + 2 * 4 + 4;

// Throws instead of using ASSERT, which works only in functions returning void. The result object
// dies on return, but the reference comes from the pointer it held, not from the result itself.
MemBuffer& bufferOf(MemBufferCacheManager& manager, uint32_t id) {
    auto found = getMemBuffer(std::ref(manager), MemoryBufferId(id));
    if (found.isError()) throw std::runtime_error(found.peekErrorUnchecked());
    return *found.peekUnchecked();
}

// Takes reservedSize, not readableSize: a restored buffer reports 0 readable bytes although its
// storage is filled. The explicit length also keeps zero bytes inside the string.
std::string contentOf(MemBufferCacheManager& manager, uint32_t id) {
    MemBuffer& buffer = bufferOf(manager, id);
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.reservedSize());
}

// Random bytes in every buffer; their contents in buffer order.
std::vector<std::string> fillRandom(MemBufferCacheManager& manager, uint32_t seed) {
    // A fixed seed gives the same bytes on every run. Calls with different seeds give contents
    // that can be told apart, which the failed-save test relies on.
    std::mt19937 random(seed);
    std::vector<std::string> contents;
    for (uint32_t id = 0; id < manager.bufferCount(); ++id) {
        MemBuffer& buffer = bufferOf(manager, id);
        for (size_t i = 0; i < buffer.reservedSize(); ++i) buffer.data()[i] = static_cast<uint8_t>(random());
        // Read back from the buffer rather than collected while writing, so the returned string is
        // what the buffer holds.
        contents.push_back(contentOf(manager, id));
    }
    return contents;
}

// Also true for a manager with no buffers, so it says something only where the count is known to
// be nonzero.
bool allZero(MemBufferCacheManager& manager) {
    for (uint32_t id = 0; id < manager.bufferCount(); ++id) {
        if (contentOf(manager, id).find_first_not_of('\0') != std::string::npos) return false;
    }
    return true;
}

// No gtest inside a forked child, so the file helpers there are plain.
std::string slurp(const std::string& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
    // care about the difference ask present() as well.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool present(const std::string& path) { return std::filesystem::exists(path); }

// Lists one level, folders included. Directory order is unspecified, hence the sort before callers
// compare with a fixed list.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MemBufferCache, TheInPlaceConfig) {
    EXPECT_EQ(kInPlaceSourceCacheConfig.fileName, "IPSrc_Cache");
    EXPECT_EQ(kInPlaceSourceCacheConfig.bufferCount, 2u);
    // 100 * 1048576 bytes in each buffer, so the pair takes 209715200 bytes.
    EXPECT_EQ(kInPlaceSourceCacheConfig.bufferSize, 104857600u);
    EXPECT_EQ(kNoMemBufferCacheConfig.fileName, "");
    // The product is 0 as soon as either factor is, which is enough to mean that nothing is to be
    // stored.
    EXPECT_EQ(kNoMemBufferCacheConfig.bufferCount * kNoMemBufferCacheConfig.bufferSize, 0u);
}

TEST(MemBufferCache, RoundTripDeletesTheFile) {
    // Declared before the managers and alive to the end, because the lines logged by the saves and
    // the restore are examined last.
    foundation::testing::RecordingServices services;
    TempDir dir("quarn-membuf");
    const std::string file = dir / "cache.bin";

    MemBufferCacheManager saved(dir.path(), kSmall);
    ASSERT_EQ(saved.bufferCount(), 2u);
    // New buffers start zeroed. The refusal test depends on this when it takes all-zero buffers as
    // proof that nothing was restored.
    EXPECT_TRUE(allZero(saved));
    const std::vector<std::string> contents = fillRandom(saved, 7);
    ASSERT_TRUE(saved.saveToDisk().isOk());
    const std::string first = slurp(file);
    EXPECT_EQ(first.size(), kFileSize);
    // Saving unchanged buffers again must replace the file with identical bytes, so nothing that
    // varies between saves may enter the format. The folder listing below shows that no temporary
    // file stays behind either.
    ASSERT_TRUE(saved.saveToDisk().isOk());
    EXPECT_EQ(slurp(file), first);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"cache.bin"});

    MemBufferCacheManager restored(dir.path(), kSmall);
    ASSERT_TRUE(restored.restoreFromDisk().isOk());
    for (uint32_t id = 0; id < 2; ++id) {
        // EXPECT_TRUE on a comparison instead of EXPECT_EQ, so that a mismatch does not print
        // megabytes of binary data.
        EXPECT_TRUE(contentOf(restored, id) == contents[id]) << id;
        // A restore fills the storage without marking anything as readable; users must go through
        // data() and reservedSize().
        EXPECT_EQ(bufferOf(restored, id).readableSize(), 0u);
    }
    EXPECT_FALSE(present(file));
    // The first restore deleted the file, so this one fails at the open with errno 2, ENOENT on
    // Linux.
    auto again = restored.restoreFromDisk();
    ASSERT_TRUE(again.isError());
    EXPECT_EQ(again.peekErrorUnchecked(), "unable to open an existing cache file, error code 2");

    // Each save and the restore log every buffer's CRC at debug level, counted from 0.
    std::vector<std::string> writes, reads;
    // Cutting each message at its first space drops the verb, so a line from a save and a line
    // from a restore are equal when buffer index and CRC agree.
    for (const auto& line : services.logger.lines()) {
        EXPECT_EQ(line.severity, LogSeverity::DEBUG) << line.message;
        (line.message.starts_with("write ") ? writes : reads).push_back(line.message.substr(line.message.find(' ')));
    }
    // Two saves of two buffers each.
    ASSERT_EQ(writes.size(), 4u);
    // Whatever does not start with "write " lands in reads, so a count of 2 also shows that the
    // failed second restore logged nothing.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[0].starts_with(" buffer[0] crc ")) << reads[0];
    EXPECT_TRUE(reads[1].starts_with(" buffer[1] crc ")) << reads[1];
    EXPECT_EQ(writes[0], reads[0]);
    EXPECT_EQ(writes[1], reads[1]);
    // Index 2 is buffer 0 of the second save, which must have the same CRC as in the first.
    EXPECT_EQ(writes[2], reads[0]);
}

// Python's zlib reads what we write, and we restore what it writes.
TEST(MemBufferCacheOracle, PythonReadsAndWritesTheFile) {
    TempDir dir("quarn-membuf");
    const std::string file = dir / "cache.bin";
    MemBufferCacheManager saved(dir.path(), kSmall);
    const std::vector<std::string> contents = fillRandom(saved, 11);
    ASSERT_TRUE(saved.saveToDisk().isOk());
    // The expected contents travel in files of their own, so the script can compare them without
    // relying on the format under test.
    Quarn::Test::WriteFile(dir / "expect0", contents[0]);
    Quarn::Test::WriteFile(dir / "expect1", contents[1]);

    // Pins the layout byte by byte: buffers first, then a little-endian trailer with the magic at
    // 0, count and size as 64-bit values at 8 and 16, one CRC-32 per buffer from 24, and last a
    // CRC-32 of the trailer bytes before it. With two buffers the trailer is 36 bytes long and its
    // own CRC covers the first 32.
    const std::string reader = R"(
import struct, sys, zlib
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, 'rb').read()
assert len(data) == count * size + 24 + 4 * count + 4, len(data)
for i in range(count):
    assert data[i * size:(i + 1) * size] == open(sys.argv[4 + i], 'rb').read(), i
t = data[count * size:]
assert t[:8] == b'QMBCACHE'
assert struct.unpack_from('<QQ', t, 8) == (count, size)
crcs = struct.unpack_from('<%dI' % count, t, 24)
for i in range(count):
    assert crcs[i] == zlib.crc32(data[i * size:(i + 1) * size]), i
assert struct.unpack_from('<I', t, len(t) - 4)[0] == zlib.crc32(t[:-4])
print('ok')
)";
    // The scripts take path, count and size as arguments 1 to 3 and find the file for buffer i at
    // argument 4 + i, so the order here matters.
    auto read = Quarn::Test::RunPython(reader, {file, "2", std::to_string(kMiB), dir / "expect0", dir / "expect1"});
    ASSERT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(read.out, "ok\n");

    // Builds the file from fresh random buffers and overwrites both the saved file and the expect
    // files. Contents left over from the first half therefore cannot satisfy the checks after the
    // restore.
    const std::string writer = R"(
import os, struct, sys, zlib
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
bufs = [os.urandom(size) for _ in range(count)]
t = b'QMBCACHE' + struct.pack('<QQ', count, size) + b''.join(struct.pack('<I', zlib.crc32(b)) for b in bufs)
t += struct.pack('<I', zlib.crc32(t))
open(path, 'wb').write(b''.join(bufs) + t)
for i, b in enumerate(bufs):
    open(sys.argv[4 + i], 'wb').write(b)
)";
    auto wrote = Quarn::Test::RunPython(writer, {file, "2", std::to_string(kMiB), dir / "expect0", dir / "expect1"});
    ASSERT_TRUE(wrote.ok()) << wrote.err;
    // A new manager starts from zeroed buffers, so matching contents can only have come from
    // Python's file.
    MemBufferCacheManager restored(dir.path(), kSmall);
    auto restore = restored.restoreFromDisk();
    ASSERT_TRUE(restore.isOk()) << restore.peekErrorUnchecked();
    EXPECT_TRUE(contentOf(restored, 0) == slurp(dir / "expect0"));
    EXPECT_TRUE(contentOf(restored, 1) == slurp(dir / "expect1"));
    EXPECT_FALSE(present(file));
}

// A file that is not exactly what a save wrote restores nothing and stays for a look.
TEST(MemBufferCache, RefusedFilesStayAndRestoreNothing) {
    TempDir dir("quarn-membuf");
    const std::string file = dir / "cache.bin";
    const std::string damaged = "the cache file [" + file + "] is damaged: ";
    // Offsets follow the layout: 4321 lies in buffer 0, kMiB + 12345 in buffer 1, 2 * kMiB is the
    // first magic byte, 8 further on is the low byte of the count, and 24 further on the CRC of
    // buffer 0. Changing that stored CRC is reported as a trailer mismatch, not as a bad buffer,
    // because the trailer's own CRC covers it.
    const struct {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the rows capture nothing.
        void (*change)(std::string&);
        std::string error;  // a whole text, or the start of one ending in "crc "
    } rows[] = {
            {"one byte short", [](std::string& b) { b.pop_back(); },
             "unexpected cache file size, expect 2097188, actual 2097187"},
            {"one byte long", [](std::string& b) { b.push_back('\0'); },
             "unexpected cache file size, expect 2097188, actual 2097189"},
            {"empty", [](std::string& b) { b.clear(); }, "unexpected cache file size, expect 2097188, actual 0"},
            {"a flipped byte in buffer 0", [](std::string& b) { b[4321] ^= 0x01; }, damaged + "buffer[0] crc "},
            {"a flipped byte in buffer 1", [](std::string& b) { b[kMiB + 12345] ^= 0x80; }, damaged + "buffer[1] crc "},
            {"another magic", [](std::string& b) { b[2 * kMiB] = 'X'; }, damaged + "its trailer does not match"},
            {"another count", [](std::string& b) { b[2 * kMiB + 8] = 3; }, damaged + "its trailer does not match"},
            {"a changed buffer crc", [](std::string& b) { b[2 * kMiB + 24] ^= 0x01; },
             damaged + "its trailer does not match"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row saves again, which replaces the refused file the row before left in place.
        MemBufferCacheManager saved(dir.path(), kSmall);
        fillRandom(saved, 3);
        ASSERT_TRUE(saved.saveToDisk().isOk());
        std::string bytes = slurp(file);
        row.change(bytes);
        Quarn::Test::WriteFile(file, bytes);

        MemBufferCacheManager restored(dir.path(), kSmall);
        auto restore = restored.restoreFromDisk();
        ASSERT_TRUE(restore.isError());
        const std::string& error = restore.peekErrorUnchecked();
        // CRC rows compare only the fixed parts of the text, as the two CRC values in it depend on
        // the random contents.
        if (row.error.ends_with("crc ")) {
            EXPECT_TRUE(error.starts_with(row.error)) << error;
            EXPECT_NE(error.find(" differs from the saved crc "), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, row.error);
        }
        EXPECT_TRUE(slurp(file) == bytes);
        // Matters most for the flip in buffer 1: buffer 0 is intact in that file, yet its bytes
        // must not remain in memory after the refusal.
        EXPECT_TRUE(allZero(restored));
    }
}

// The folder is a tmpfs in a mount namespace of the child's own; the second save cannot fit.
TEST(MemBufferCache, FailedSaveKeepsThePreviousFile) {
    // Both unshare with CLONE_NEWNS and mount need privileges that an ordinary user lacks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    TempDir dir("quarn-membuf");
    const std::string small = dir / "small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    // The child's return value becomes its exit status. Each step has its own number, so a failure
    // such as 14 leads straight to the check that gave it, here a second save that unexpectedly
    // succeeded.
    const int status = Quarn::Test::RunInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        // A new namespace may still share mount events with its parent. Making the whole tree
        // private first keeps the tmpfs below from appearing outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        // 3 MiB holds one cache file of 2097188 bytes but not two. What is left beside the first
        // is less than 1 MiB, too little for even one more buffer.
        if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=3m") != 0) return 12;
        const std::string file = small + "/cache.bin";
        MemBufferCacheManager manager(small, kSmall);
        const std::vector<std::string> first = fillRandom(manager, 1);
        if (manager.saveToDisk().isError()) return 13;
        const std::string before = slurp(file);

        // Another seed, so any new byte that reached the old file would show in the comparison
        // with before.
        fillRandom(manager, 2);
        auto save = manager.saveToDisk();
        if (save.isOk()) return 14;
        // Stops before the buffer index, leaving open which buffer runs out of space.
        const std::string expected = "unable to write to the cache file [" + file + "] for buffer [";
        if (!save.peekErrorUnchecked().starts_with(expected)) {
            std::fprintf(stderr, "%s\n", save.peekErrorUnchecked().c_str());
            return 15;
        }
        if (slurp(file) != before) return 16;
        // The failed save must also clear away its own partial file.
        if (namesIn(small) != std::vector<std::string>{"cache.bin"}) return 17;

        // Equal bytes alone do not show that the file is still usable, so it is restored as well
        // and compared with the contents of seed 1.
        MemBufferCacheManager restored(small, kSmall);
        if (restored.restoreFromDisk().isError()) return 18;
        if (contentOf(restored, 0) != first[0] || contentOf(restored, 1) != first[1]) return 19;
        return 0;
    });
    // Separates a child ended by a signal from one that returned a step number; WEXITSTATUS means
    // something only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MemBufferCache, ConfigsWithoutBuffersTouchNoFile) {
    TempDir dir("quarn-membuf");
    // Non-blocking, so that the read at the end returns at once when no event is queued instead of
    // waiting forever.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Placed before any manager exists, so even an open or a lookup by a constructor that touches
    // an entry in the folder would be recorded.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_ALL_EVENTS), 0);

    for (const MemBufferCacheConfig& config :
         {kNoMemBufferCacheConfig, MemBufferCacheConfig{"x", 3, 0}, MemBufferCacheConfig{"x", 0, 10}}) {
        MemBufferCacheManager manager(dir.path(), config);
        // Holds for a count of 3 with size 0 too: buffers of no size are not counted.
        EXPECT_EQ(manager.bufferCount(), 0u);
        EXPECT_TRUE(manager.saveToDisk().isOk());
        // Without buffers a missing file is no error, unlike with kSmall, where the open fails
        // with code 2.
        EXPECT_TRUE(manager.restoreFromDisk().isOk());
        manager.removeCacheFile();
        auto found = getMemBuffer(std::ref(manager), MemoryBufferId(0u));
        ASSERT_TRUE(found.isError());
        EXPECT_EQ(found.peekErrorUnchecked(), "Memory buffer index out of bounds, size [0], requesting [0]");
    }
    // Joined with an empty name the path would be the (empty) folder itself.
    removeMemBufferCacheFile(dir.path(), kNoMemBufferCacheConfig);

    char events[4096];
    // No data and EAGAIN together mean an empty event queue: nothing in the folder was opened,
    // created or deleted meanwhile.
    EXPECT_EQ(::read(watch, events, sizeof events), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(watch);
    EXPECT_TRUE(present(dir.path()));
}

TEST(MemBufferCache, BufferLookUpAndRemoval) {
    TempDir dir("quarn-membuf");
    // The manager argument is optional, and its absence has a message of its own, distinct from a
    // bad index.
    auto none = getMemBuffer(std::nullopt, MemoryBufferId(0u));
    ASSERT_TRUE(none.isError());
    EXPECT_EQ(none.peekErrorUnchecked(), "no memory buffer is available");

    MemBufferCacheManager manager(dir.path(), kSmall);
    // Id 2 is the first one past the end and 4294967295 the largest there is, which would slip
    // through a check that adds 1 in 32 bits and wraps to 0. A null error marks a lookup that must
    // succeed.
    const struct {
        uint32_t id;
        const char* error;
    } rows[] = {{2, "Memory buffer index out of bounds, size [2], requesting [2]"},
                {4294967295u, "Memory buffer index out of bounds, size [2], requesting [4294967295]"},
                {0, nullptr},
                {1, nullptr}};
    for (const auto& row : rows) {
        auto found = getMemBuffer(std::ref(manager), MemoryBufferId(row.id));
        ASSERT_EQ(found.isError(), row.error != nullptr) << row.id;
        if (row.error) {
            EXPECT_EQ(found.peekErrorUnchecked(), row.error);
        } else {
            EXPECT_EQ(found.peekUnchecked()->reservedSize(), kMiB);
        }
    }
    // The rows above would also pass if every valid id led to the same buffer.
    EXPECT_NE(&bufferOf(manager, 0), &bufferOf(manager, 1));

    // Both removals take the file and what a save interrupted by a crash left beside it.
    for (int round = 0; round < 2; ++round) {
        Quarn::Test::WriteFile(dir / "cache.bin", "c");
        Quarn::Test::WriteFile(dir / "cache.bin.tmp", "t");
        Quarn::Test::WriteFile(dir / "other", "o");
        if (round == 0) {
            manager.removeCacheFile();
        } else {
            removeMemBufferCacheFile(dir.path(), kSmall);
        }
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"other"});
    }
}

}  // namespace
}  // namespace vel::services::downloader
