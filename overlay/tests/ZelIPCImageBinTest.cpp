/*
 * Checks a ring of images kept in POSIX shared memory: first the mapping and its lock, then the
 * ring's bookkeeping, and last two separate programs sharing one object. The single-process ring
 * tests drive the bin through its calls and mostly read the result back through a second mapping,
 * so they pin the byte layout as well as the return values. Each test takes a fresh object name,
 * so it does not meet the leftovers of another. The process tests join the two programs with a
 * pair of pipes and judge them by exit status and by the counts found in their standard error.
 */
#include <ZelIPC.h>
#include <ZelIPCConnection.h>
#include <ZelIPCImageBin.h>
#include <ZelIPCMessage.h>

#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn below, so the child programs run with this process's environment.
extern char** environ;

namespace {

// The process id keeps test runs going on at the same time apart, and the counter keeps names
// within one run apart, for example zeltest_812_0 and then zeltest_812_1.
std::string uniqueName() {
    static std::atomic<int> counter{0};
    return "zeltest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Linux shows shared memory objects as files in /dev/shm, so stat can look for a name without
// opening or mapping the object. A named semaphore appears there too, with "sem." before its name.
bool shmExists(const std::string& name) {
    struct stat info;
    return ::stat(("/dev/shm/" + name).c_str(), &info) == 0;
}

// The game's view of a bin: the shared header's four positions.
struct Header {
    // The order is the layout: the struct is copied raw from offset 0, so the fields lie at bytes
    // 0, 8, 16 and 24, the same places the tests scribble on with put64.
    int64_t prevWritePos, readPos, writePos, dataStart;
    bool operator==(const Header&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Header& h) {
    return out << "{prev " << h.prevWritePos << ", read " << h.readPos << ", write " << h.writePos << ", start "
               << h.dataStart << "}";
}

// A second mapping of a bin's object, for looking at or damaging its raw bytes behind the bin's
// back. It opens and never creates, so its end leaves the name in place. It takes no lock, which
// is enough while the test makes its bin calls from the same thread.
class View {
public:
    explicit View(const std::string& name, int64_t size = 4096)
        : mBuffer(name.c_str(), size, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock) {}
    bool valid() const { return mBuffer.IsValid(); }
    int64_t size() const { return mBuffer.GetSize(); }
    uint8_t* base() const { return static_cast<uint8_t*>(mBuffer.GetBaseAddr()); }
    // Returns a copy, so a header taken before a call can be compared with the one after it. The
    // view must be valid, as a buffer that failed to open has a null base.
    Header header() const {
        Header h;
        std::memcpy(&h, base(), sizeof h);
        return h;
    }
    // The offset counts from the start of the mapping, header included, and is not checked against
    // the size. memcpy lets it be any byte position, aligned or not.
    void put64(int64_t at, int64_t value) { std::memcpy(base() + at, &value, 8); }
    void put32(int64_t at, int32_t value) { std::memcpy(base() + at, &value, 4); }

private:
    ZelIPCBuffer mBuffer;
};

// Two different seeds give different bytes at every position, so a stale or misplaced image shows
// up in memcmp. The values wrap at 256: seed 1 gives 1, 8, 15 and so on.
std::vector<uint8_t> bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(seed + i * 7);
    return data;
}

TEST(ZelIPCBuffer, OpenOptions) {
    const std::string name = uniqueName();
    {
        // Opening a name that does not exist must leave an object whose calls all fail quietly,
        // since callers may still try to lock it.
        ZelIPCBuffer missing(name.c_str(), 4096, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
        EXPECT_FALSE(missing.IsValid());
        EXPECT_EQ(missing.GetBaseAddr(), nullptr);
        EXPECT_FALSE(missing.Lock());
        EXPECT_FALSE(missing.Unlock());
        EXPECT_FALSE(missing.TryLock(10));
    }
    ZelIPCBuffer created(name.c_str(), 5000, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(created.IsValid());
    EXPECT_TRUE(created.WasCreated());
    // 5000 bytes need two pages. The check of the file size below expects 8192, so it counts on
    // pages of 4096 bytes.
    EXPECT_EQ(created.GetSize(), 2 * ::sysconf(_SC_PAGESIZE)) << "aligned up to whole pages";
    const auto mode = Quarn::Test::RunCommand({"stat", "-c", "%a %s", "/dev/shm/" + name});
    EXPECT_EQ(mode.out, "600 8192\n");

    // The name is taken, so CreateNew must fail. The failed temporary must not remove the name
    // when it ends, as the next block opens it again.
    EXPECT_FALSE(ZelIPCBuffer(name.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock).IsValid());
    {
        // The same object with the "/" a POSIX name has, opened by CreateOrOpen: not created.
        ZelIPCBuffer again(("/" + name).c_str(), 8192, ZelIPCBuffer::CreateOrOpen, ZelIPCBuffer::LocalLock);
        ASSERT_TRUE(again.IsValid());
        EXPECT_FALSE(again.WasCreated());
        static_cast<char*>(created.GetBaseAddr())[100] = 'z';
        EXPECT_EQ(static_cast<char*>(again.GetBaseAddr())[100], 'z');
    }
    EXPECT_TRUE(shmExists(name)) << "only the creator removes the name";

    // CreateOrOpen would accept a free name as well as a taken one, so a refusal here comes from
    // the argument itself. The last two rows pair a good name with a size that is not positive.
    for (const auto& [bad, size] : {std::pair<const char*, int64_t>{nullptr, 4096},
                                    {"", 4096},
                                    {"/", 4096},
                                    {"a/b", 4096},
                                    {name.c_str(), 0},
                                    {name.c_str(), -1}}) {
        EXPECT_FALSE(ZelIPCBuffer(bad, size, ZelIPCBuffer::CreateOrOpen, ZelIPCBuffer::LocalLock).IsValid())
                << (bad ? bad : "null") << " " << size;
    }
    // Linux limits a file name to 255 bytes, so 300 characters cannot become an object.
    EXPECT_FALSE(ZelIPCBuffer(std::string(300, 'n').c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock)
                         .IsValid());
}

TEST(ZelIPCBuffer, TheCreatorRemovesTheNames) {
    const std::string name = uniqueName();
    {
        ZelIPCBuffer created(name.c_str(), 4096, ZelIPCBuffer::CreateNew, 0);
        ASSERT_TRUE(created.IsValid());
        // Without LocalLock a named semaphore serves as the lock.
        EXPECT_TRUE(shmExists("sem." + name + "@LOCK"));
        EXPECT_TRUE(created.Lock());
        EXPECT_TRUE(created.Unlock());
        // A wait of 0 still takes a lock that is free. It also shows that the Unlock before it
        // really gave the lock back.
        EXPECT_TRUE(created.TryLock(0));
        EXPECT_TRUE(created.Unlock());
    }
    EXPECT_FALSE(shmExists(name));
    EXPECT_FALSE(shmExists("sem." + name + "@LOCK"));
}

// The lock is not recursive: a second try fails in the thread that already holds it, just as it
// does in another thread.
TEST(ZelIPCBuffer, TheLocalLockTimesOut) {
    const std::string name = uniqueName();
    ZelIPCBuffer buffer(name.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(buffer.Lock());
    EXPECT_FALSE(buffer.TryLock(20));
    // The join comes before the Unlock, so the lock is held for the whole of the other thread's
    // try.
    std::thread([&] { EXPECT_FALSE(buffer.TryLock(20)); }).join();
    ASSERT_TRUE(buffer.Unlock());
    EXPECT_TRUE(buffer.TryLock(20));
    EXPECT_TRUE(buffer.Unlock());
}

TEST(ZelIPCBuffer, AnExistingObjectIsMappedAtMostAtItsLength) {
    const std::string name = uniqueName();
    ZelIPCBuffer game(name.c_str(), 1 << 20, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(game.IsValid());
    // Asks for 100 MiB of a 1 MiB object. Mapping the full request would leave pages behind the
    // object's end, and touching those raises SIGBUS.
    ZelIPCBuffer host(name.c_str(), 100 << 20, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(host.IsValid());
    EXPECT_EQ(host.GetSize(), 1 << 20);
    // Smaller requests map what they ask for.
    EXPECT_EQ(ZelIPCBuffer(name.c_str(), 4096, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock).GetSize(), 4096);

    // An object the game left empty holds nothing to map.
    const std::string empty = uniqueName();
    // A new object has length 0 until somebody sets it, and nothing here does.
    const int fd = ::shm_open(("/" + empty).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ZelIPCBuffer(empty.c_str(), 4096, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock).IsValid());
    ::close(fd);
    ::shm_unlink(("/" + empty).c_str());
}

class ZelIPCImageBinTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each TEST_F, so every test gets its own object name.
    std::string mName = uniqueName();
};

TEST_F(ZelIPCImageBinTest, EntrySizesAndANewBin) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(bin.IsValid());
    View view(mName);
    ASSERT_TRUE(view.valid());
    // The first 64 bytes belong to the header, so entries start at 64. Equal read and write
    // positions mean an empty ring.
    EXPECT_EQ(view.header(), (Header{64, 64, 64, 64}));
    for (int i = 32; i < 64; ++i) EXPECT_EQ(view.base()[i], 0) << i;

    // 1, 64 and 65 bytes take 128, 128 and 192.
    int64_t offsets[3] = {};
    // An entry takes a 64 byte header plus its data, rounded up to a multiple of 64: 1 + 64 = 65
    // becomes 128, 64 + 64 stays 128, and 65 + 64 = 129 becomes 192.
    const size_t sizes[3] = {1, 64, 65};
    for (int i = 0; i < 3; ++i) {
        const auto data = bytes(sizes[i], uint8_t(i));
        ASSERT_TRUE(bin.Add(i + 1, data.data(), int64_t(sizes[i]), &offsets[i]));
    }
    EXPECT_EQ(std::vector<int64_t>(offsets, offsets + 3), (std::vector<int64_t>{64, 192, 320}));
    // The first position is the write position from before the last Add, here 320, where the third
    // entry starts. That entry takes 192 bytes, so writing goes on at 512. Nothing was released,
    // so reading stays at 64.
    EXPECT_EQ(view.header(), (Header{320, 64, 512, 64}));
    // Each entry: size, next offset, id, then the bytes.
    int64_t size = 0, next = 0;
    int32_t id = 0;
    // The third entry starts at 320: its size is at +0, the next offset at +8, the id at +16 and
    // the image at +64, which is 384.
    std::memcpy(&size, view.base() + 320, 8);
    std::memcpy(&next, view.base() + 328, 8);
    std::memcpy(&id, view.base() + 336, 4);
    EXPECT_EQ(std::tie(size, next, id), std::make_tuple(int64_t(65), int64_t(512), 3));
    EXPECT_EQ(std::memcmp(view.base() + 384, bytes(65, 2).data(), 65), 0);
    EXPECT_EQ(AlignData(65, 64), 128u);
    EXPECT_EQ(AlignData(128, 64), 128u);
}

TEST_F(ZelIPCImageBinTest, TheRingWrapsOnlyPastTheReadPosition) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    // Four entries of 896 bytes (832 + 64) fill 64 to 3648; 448 bytes stay free at the end.
    const auto image = bytes(832, 1);
    int64_t offset[4] = {};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(bin.Add(i, image.data(), 832, &offset[i]));
    EXPECT_EQ(view.header().writePos, 3648);
    int64_t failed = -1;
    // The entry needs 896 bytes and the end has 448, while the read position still at 64 leaves
    // nothing free at the front. A failed Add sets the offset to 0, so no old value can be taken
    // for an entry.
    EXPECT_FALSE(bin.Add(9, image.data(), 832, &failed)) << "no room at the end, nothing released";
    EXPECT_EQ(failed, 0);

    // readPos - 64 equal to the entry's size is not enough: the ring never fills up completely.
    bin.Release(0, offset[0], 832);
    EXPECT_EQ(view.header().readPos, 960);
    // Filling the 896 free bytes at the front would bring the write position to 960, equal to the
    // read position, and a full ring would look like an empty one.
    EXPECT_FALSE(bin.Add(9, image.data(), 832, &failed));
    // 767 bytes plus the 64 byte header are 831, rounded up to 832, which is below the 896 free at
    // the front.
    const auto smaller = bytes(831 - 64, 2);
    int64_t wrapped = 0;
    ASSERT_TRUE(bin.Add(9, smaller.data(), int64_t(smaller.size()), &wrapped));
    EXPECT_EQ(wrapped, 64);
    // After a wrap the first position is not the new entry's offset: it stays at 3648, where the
    // ring broke off, while the entry itself lies at 64 and writing goes on at 64 + 832 = 896.
    EXPECT_EQ(view.header(), (Header{3648, 960, 896, 64}));
    // Wrapped: the next entry needs readPos - writePos above its size.
    EXPECT_FALSE(bin.Add(10, "x", 1, &failed));
    bin.Release(1, offset[1], 832);
    int64_t more = 0;
    EXPECT_TRUE(bin.Add(10, "x", 1, &more));
    EXPECT_EQ(more, 896);
}

TEST_F(ZelIPCImageBinTest, ReplaceInPlaceOrSkipTheOldEntry) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    const auto first = bytes(100, 1);
    int64_t before = 0, offset = 0;
    ASSERT_TRUE(bin.Add(6, first.data(), 100, &before));  // 64
    ASSERT_TRUE(bin.Add(5, first.data(), 100, &offset));  // 256

    const auto second = bytes(100, 2);
    // Replace reads the old offset through the pointer and writes the new one back there, so each
    // call gets a copy and the original stays usable.
    int64_t same = offset;
    ASSERT_TRUE(bin.Replace(5, second.data(), 100, &same));
    EXPECT_EQ(same, offset) << "same size: in place";
    EXPECT_EQ(std::memcmp(view.base() + offset + 64, second.data(), 100), 0);
    EXPECT_EQ(view.header().writePos, 64 + 2 * 192);

    int64_t wrongId = offset;
    EXPECT_FALSE(bin.Replace(6, second.data(), 100, &wrongId));
    EXPECT_FALSE(bin.Replace(5, second.data(), 100, nullptr));
    // Not a multiple of 64, and an entry of 164 bytes from there would end past 4096.
    int64_t outside = 4000;
    EXPECT_FALSE(bin.Replace(5, second.data(), 100, &outside));
    const auto third = bytes(300, 3);
    int64_t moved = offset;
    // The first two entries take 192 bytes each, so the new one goes to the write position, 64 +
    // 384 = 448. The old one at 256 stays in the ring as skipped.
    ASSERT_TRUE(bin.Replace(5, third.data(), 300, &moved));
    EXPECT_EQ(moved, 64 + 2 * 192) << "another size: a new entry";

    // The old entry is never released; once readPos reaches it, it is passed over.
    bin.Release(6, before, 100);
    // Releasing the entry at 64 frees up to 256, and the skipped entry there is passed in the same
    // step, up to 448.
    EXPECT_EQ(view.header().readPos, moved);
    bin.Release(5, moved, 300);
    EXPECT_EQ(view.header().readPos, view.header().writePos);
}

TEST_F(ZelIPCImageBinTest, SkippedEntriesArePassedInOrder) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    const auto image = bytes(64, 1);
    int64_t a = 0, b = 0;
    ASSERT_TRUE(bin.Add(1, image.data(), 64, &a));  // 64
    ASSERT_TRUE(bin.Add(2, image.data(), 64, &b));  // 192
    int64_t replaced = b;
    // The byte count decides, not the space taken: 32 and 64 bytes both take 128 with their
    // headers, yet the change of size moves the entry.
    ASSERT_TRUE(bin.Replace(2, image.data(), 32, &replaced));  // 320; 192 skipped
    EXPECT_EQ(replaced, 320);
    bin.Release(1, a, 64);
    EXPECT_EQ(view.header().readPos, 320) << "past the skipped entry at 192";
    bin.Release(2, replaced, 32);
    EXPECT_EQ(view.header().readPos, view.header().writePos);
}

TEST_F(ZelIPCImageBinTest, SkippedEntriesArePassedWhateverTheOrderOfTheSkips) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    const auto image = bytes(64, 1);
    int64_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(bin.Add(1, image.data(), 64, &a));  // 64
    ASSERT_TRUE(bin.Add(2, image.data(), 64, &b));  // 192
    ASSERT_TRUE(bin.Add(3, image.data(), 64, &c));  // 320
    ASSERT_TRUE(bin.Add(4, image.data(), 64, &d));  // 448
    EXPECT_EQ(bin.OutstandingEntries(), 4);
    // Skipping the newest entry first leaves two skipped ones that are not neighbours, so the ring
    // has to remember each by itself and not just a single range.
    bin.Skip(4, d, 64);
    bin.Skip(2, b, 64);
    EXPECT_EQ(view.header().readPos, 64) << "the oldest is still out";
    bin.Skip(2, b, 63);
    bin.Skip(9, c, 64);
    // The count also still holds the two entries skipped above, because they wait behind the
    // oldest one. An entry leaves the count when the read position passes it.
    EXPECT_EQ(bin.OutstandingEntries(), 4) << "a skip must name the entry";
    bin.Release(1, a, 64);
    EXPECT_EQ(view.header().readPos, c) << "past b";
    bin.Release(3, c, 64);
    EXPECT_EQ(view.header().readPos, view.header().writePos) << "past d";
    EXPECT_EQ(bin.OutstandingEntries(), 0);
    // The ring goes on from there; a skip of the only entry passes it at once.
    int64_t e = 0;
    ASSERT_TRUE(bin.Add(5, image.data(), 64, &e));
    bin.Skip(5, e, 64);
    EXPECT_EQ(view.header().readPos, view.header().writePos);
}

TEST_F(ZelIPCImageBinTest, SkipsNeverReachTheEntriesOfALaterLap) {
    // Entries replaced before the game saw them, lap after lap over the same offsets: each
    // release moves the read position exactly past its own entry.
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    const auto small = bytes(64, 1), large = bytes(129, 2);
    // Each lap places 128 + 128 + 256 + 256 = 768 bytes, so 40 laps place 30720 in a ring with
    // 4032 behind its header. A skip remembered too long would therefore meet a later entry at the
    // same offset.
    for (int lap = 0; lap < 40; ++lap) {
        SCOPED_TRACE(lap);
        int64_t a = 0, b = 0;
        ASSERT_TRUE(bin.Add(1, small.data(), 64, &a));
        ASSERT_TRUE(bin.Add(2, small.data(), 64, &b));
        int64_t newA = a, newB = b;
        ASSERT_TRUE(bin.Replace(1, large.data(), 129, &newA));
        ASSERT_TRUE(bin.Replace(2, large.data(), 129, &newB));
        // Each replaced entry was the oldest at that moment, so it was passed at once and just the
        // two new ones count.
        EXPECT_EQ(bin.OutstandingEntries(), 2);
        bin.Release(1, newA, 129);
        EXPECT_EQ(bin.OutstandingEntries(), 1);
        EXPECT_EQ(view.header().readPos, newB);
        bin.Release(2, newB, 129);
        EXPECT_EQ(view.header().readPos, view.header().writePos);
    }
}

TEST_F(ZelIPCImageBinTest, AHandleKeepsItsMappingPastTheBin) {
    auto bin = std::make_unique<ZelIPCImageBin>(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    const auto image = bytes(100, 4);
    int64_t offset = 0;
    ASSERT_TRUE(bin->Add(1, image.data(), 100, &offset));
    ZelIPCImageBin::AutoReleaseContent content = bin->Get(1, offset, 100);
    // Destroying the bin must not unmap the memory under the handle, so the handle holds the
    // mapping itself. Its release then runs at the end of the test, when the bin is long gone.
    bin.reset();
    ASSERT_NE(content.Get(), nullptr);
    EXPECT_EQ(std::memcmp(content.Get(), image.data(), 100), 0);
}

TEST_F(ZelIPCImageBinTest, TheHostRemovesTheNameOnlyOfItsOwnObject) {
    ZelIPCImageBin game(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    ZelIPCImageBin host(mName.c_str(), 4096, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(host.IsValid());
    // The host did not create the object, so its destructor would leave the name. This call
    // removes it early, and a second call finds nothing to remove.
    EXPECT_TRUE(host.RemoveName());
    EXPECT_FALSE(shmExists(mName));
    EXPECT_FALSE(host.RemoveName());
    // Both still share the memory.
    int64_t offset = 0;
    ASSERT_TRUE(host.Add(1, "abcd", 4, &offset));
    ZelIPCImageBin::AutoReleaseContent seen = game.Get(1, offset, 4);
    ASSERT_NE(seen.Get(), nullptr);
    EXPECT_EQ(std::memcmp(seen.Get(), "abcd", 4), 0);

    // A new object under the name is another one's: it stays.
    ZelIPCBuffer other(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(other.IsValid());
    // The name exists again but leads to a different object, so the host has to compare the object
    // and not just the name.
    EXPECT_FALSE(host.RemoveName());
    EXPECT_TRUE(shmExists(mName));
}

TEST_F(ZelIPCImageBinTest, MismatchedReleasesChangeNothing) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    int64_t offset = 0;
    ASSERT_TRUE(bin.Add(3, "abcd", 4, &offset));
    const Header before = view.header();
    bin.Release(4, offset, 4);
    // The size must match exactly, even though 4 and 5 bytes take the same 128 in the ring.
    bin.Release(3, offset, 5);
    // Positions in the header, between entries, at the end, below zero, and one so large that
    // adding an entry's size to it would overflow.
    for (const int64_t bad : {int64_t(0), int64_t(63), int64_t(100), int64_t(4096), int64_t(-64), INT64_MAX}) {
        bin.Release(3, bad, 4);
    }
    EXPECT_EQ(view.header(), before);
    bin.Release(3, offset, 4);
    EXPECT_EQ(view.header().readPos, 192);
}

TEST_F(ZelIPCImageBinTest, HandlesGetTheirEntryAndReleaseIt) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    const auto image = bytes(200, 9);
    int64_t offset = 0;
    ASSERT_TRUE(bin.Add(7, image.data(), 200, &offset));
    {
        ZelIPCImageBin::AutoReleaseContent content = bin.Get(7, offset, 200);
        EXPECT_FALSE(content.IsEmpty());
        ASSERT_NE(content.Get(), nullptr);
        EXPECT_EQ(std::memcmp(content.Get(), image.data(), 200), 0);
        // This handle has the wrong id and ends at once. The read position checked below shows
        // that it released nothing.
        EXPECT_EQ(bin.Get(8, offset, 200).Get(), nullptr) << "another id";
        // The move has to empty its source, or both handles would release the same entry when the
        // block ends.
        ZelIPCImageBin::AutoReleaseContent moved = std::move(content);
        EXPECT_TRUE(content.IsEmpty());
        EXPECT_EQ(view.header().readPos, 64);
    }
    // 200 + 64 = 264 is rounded up to 320.
    EXPECT_EQ(view.header().readPos, offset + 320) << "released once, by the handle";

    // Bound to a connection the handle sends its release there instead.
    ASSERT_TRUE(bin.Add(7, image.data(), 200, &offset));
    const Header before = view.header();
    {
        // Declared before the handle, so it is destroyed after it and still exists when the handle
        // sends its release. With no peer nobody acts on that release, and the ring stays as it
        // was.
        ZelIPCConnection connection("quarn.test", 4096);
        ZelIPCImageBin::AutoReleaseContent content = bin.Get(&connection, 7, offset, 200);
        EXPECT_NE(content.Get(), nullptr);
    }
    EXPECT_EQ(view.header(), before);
}

TEST_F(ZelIPCImageBinTest, GetIsNullForEntriesThatCannotBe) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    View view(mName);
    int64_t offset = 0;
    ASSERT_TRUE(bin.Add(1, "abcd", 4, &offset));
    // What a garbage entry header at 128 claims.
    view.put64(128, 64);
    view.put32(128 + 16, 1);
    const struct {
        // The near misses: at 4032 the header fits but no data does, 3968 + 64 + 65 = 4097 is one
        // byte too far, and adding a header to INT64_MAX - 63 would overflow. The last row asks
        // for 5 bytes of an entry that has 4.
        int64_t offset, size;
    } cases[] = {{0, 4},           {63, 4},     {100, 4},     {4096, 4},  {4096 - 64, 4}, {-64, 4}, {INT64_MAX - 63, 4},
                 {4096 - 128, 65}, {offset, 0}, {offset, -4}, {offset, 5}};
    for (const auto& c : cases) EXPECT_EQ(bin.Get(1, c.offset, c.size).Get(), nullptr) << c.offset << " " << c.size;
    EXPECT_NE(bin.Get(1, offset, 4).Get(), nullptr);
    // Get goes by the header found in the memory and by the bounds, and does not ask whether Add
    // made the entry. Release is stricter and needs a recorded one.
    EXPECT_NE(bin.Get(1, 128, 64).Get(), nullptr) << "a header that claims an entry inside the mapping is read";

    // Size 0: empty, nothing to get, nothing released.
    const Header before = view.header();
    {
        ZelIPCImageBin::AutoReleaseContent empty = bin.Get(1, offset, 0);
        EXPECT_TRUE(empty.IsEmpty());
        EXPECT_EQ(empty.Get(), nullptr);
        EXPECT_TRUE(bin.Get(1, 0, 4).IsEmpty());
        EXPECT_TRUE(ZelIPCImageBin::AutoReleaseContent().IsEmpty());
    }
    EXPECT_EQ(view.header(), before);
}

TEST_F(ZelIPCImageBinTest, AHostNeverTrustsTheSharedHeader) {
    ZelIPCImageBin game(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    ZelIPCImageBin host(mName.c_str(), 4096, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    ASSERT_TRUE(host.IsValid());
    View view(mName);
    int64_t first = 0;
    ASSERT_TRUE(host.Add(1, "abcd", 4, &first));
    // The game scribbles positions that point outside the mapping.
    view.put64(0, -1);
    view.put64(8, 1 << 30);
    view.put64(16, 4096 * 1024);
    view.put64(24, 7);
    int64_t second = 0;
    ASSERT_TRUE(host.Add(2, "efgh", 4, &second));
    // The first entry took 128 bytes from 64. Had the host read the scribbled write position, this
    // entry would land far outside the mapping.
    EXPECT_EQ(second, 192) << "the host's own positions";
    EXPECT_EQ(view.header(), (Header{192, 64, 320, 64})) << "and written back as they are";
    // Releases follow the host's own record of the entries: a next offset or an id scribbled
    // into an entry changes nothing.
    view.put64(first + 8, 1 << 30);
    view.put32(first + 16, 9);
    // Id 9 now matches the shared memory but not the host's record, so nothing moves. The true id
    // 1 still works below.
    host.Release(9, first, 4);
    EXPECT_EQ(view.header().readPos, 64);
    host.Release(1, first, 4);
    EXPECT_EQ(view.header().readPos, 192);
    host.Release(1, first, 4);
    EXPECT_EQ(view.header().readPos, 192) << "an entry already back is not released again";
}

TEST_F(ZelIPCImageBinTest, AFullBinRefusesAndAnInvalidOneToo) {
    ZelIPCImageBin bin(mName.c_str(), 4096, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    int64_t offset = 1;
    EXPECT_FALSE(bin.Add(1, nullptr, 10, &offset));
    EXPECT_EQ(offset, 0);
    EXPECT_FALSE(bin.Add(1, "x", -1, &offset));
    // Adding the header or rounding up would overflow this size, so it has to be refused before
    // that arithmetic.
    EXPECT_FALSE(bin.Add(1, "x", INT64_MAX, &offset));
    EXPECT_FALSE(bin.Add(1, std::vector<uint8_t>(4096).data(), 4096 - 64, &offset)) << "never the whole ring";
    // 3968 + 64 = 4032 is exactly the room behind the header. The entry ends at 4096, which still
    // differs from the read position 64, so the ring does not look empty.
    EXPECT_TRUE(bin.Add(1, std::vector<uint8_t>(4096).data(), 4096 - 128, &offset));

    ZelIPCImageBin missing(uniqueName().c_str(), 4096, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock);
    EXPECT_FALSE(missing.IsValid());
    offset = 1;
    EXPECT_FALSE(missing.Add(1, "x", 1, &offset));
    EXPECT_EQ(offset, 0);
    EXPECT_FALSE(missing.Replace(1, "x", 1, &offset));
    // A release on a bin that never opened must simply return, as there is no memory behind it.
    missing.Release(1, 64, 1);
    EXPECT_TRUE(missing.Get(1, 64, 1).IsEmpty());
}

// A child process with its standard streams on the given descriptors; killed when it outlives
// the test.
class Child {
public:
    // The pipe ends are opened close-on-exec, but dup2 gives copies without that flag. The child
    // thus keeps its standard streams and loses the other ends when it starts.
    Child(const std::vector<std::string>& argv, int in, int out, const std::string& errFile) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument must be a path to the program.
        // On failure the id stays -1, which the destructor passes over: kill with -1 would signal
        // every process it may reach.
        if (posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (mPid > 0 && !mDone) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
    }
    // The exit status, -1 when it had not ended within the bound (then killed).
    int wait(std::chrono::seconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (::waitpid(mPid, &status, WNOHANG) == 0) {
            // Leaves mDone unset, so the destructor still kills the child and collects it.
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        mDone = true;
        // A child ended by a signal gives 128 plus its number, as in a shell: 139 for signal 11.
        // It therefore cannot pass for a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t mPid = -1;
    bool mDone = false;
};

struct PairRun {
    int hostStatus = -1, gameStatus = -1;
    std::string host, game;
};

// The game program creates the bin and the host program fills it; each one's output is the
// other one's input.
PairRun runPair(const std::string& name, int64_t gameSize, int64_t hostSize, long images, size_t imageBytes,
                const std::vector<std::string>& gameExtra, const std::vector<std::string>& hostExtra) {
    Quarn::Test::TempDir dir;
    int toGame[2], toHost[2];
    EXPECT_EQ(::pipe2(toGame, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(toHost, O_CLOEXEC), 0);
    std::vector<std::string> gameArgs = {ZEL_BIN_GAME, name, std::to_string(gameSize)};
    gameArgs.insert(gameArgs.end(), gameExtra.begin(), gameExtra.end());
    std::vector<std::string> hostArgs = {ZEL_BIN_HOST, name, std::to_string(hostSize), std::to_string(images),
                                         std::to_string(imageBytes)};
    hostArgs.insert(hostArgs.end(), hostExtra.begin(), hostExtra.end());
    PairRun run;
    {
        // The pipes cross over: the game reads toGame and writes toHost, the host the other way
        // round. Both children end with this block, so a killed one has stopped writing before its
        // error file is read.
        Child game(gameArgs, toGame[0], toHost[1], dir / "game.err");
        Child host(hostArgs, toHost[0], toGame[1], dir / "host.err");
        // The parent has to drop its copies once both children have theirs. With a write end still
        // open here, a program whose partner has exited would wait for input forever instead of
        // seeing its end.
        for (const int fd : {toGame[0], toGame[1], toHost[0], toHost[1]}) ::close(fd);
        run.hostStatus = host.wait(std::chrono::seconds(600));
        run.gameStatus = game.wait(std::chrono::seconds(60));
    }
    run.host = Quarn::Test::ReadFile(dir / "host.err");
    run.game = Quarn::Test::ReadFile(dir / "game.err");
    return run;
}

// Takes the first match, so "added=15" gives 15 for the key "added". A missing key gives -1, which
// fails the equality and greater-than checks below. The key goes into the pattern as it is and
// also matches the tail of a longer word.
long counted(const std::string& text, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(key + "=(-?\\d+)"))) return -1;
    return std::stol(m[1]);
}

constexpr size_t kImageBytes = 256 * 256 * 4;

TEST(ZelIPCImageBinProcesses, TenThousandImagesForThreeWindows) {
    const std::string name = uniqueName();
    // Each image takes 262208 bytes with its header, so 399 fit in 100 MiB at once. 10000 of them
    // pass only when the game's releases keep freeing room.
    const PairRun run = runPair(name, 104857600, 104857600, 10000, kImageBytes, {}, {});
    ASSERT_EQ(run.hostStatus, 0) << run.host;
    ASSERT_EQ(run.gameStatus, 0) << run.game;
    EXPECT_EQ(counted(run.host, "added"), 10000) << run.host;
    EXPECT_EQ(counted(run.host, "full"), 0) << run.host;
    EXPECT_EQ(counted(run.host, "inflight"), 0) << run.host;
    EXPECT_EQ(counted(run.game, "ok"), 10000) << run.game;
    EXPECT_EQ(counted(run.game, "bad"), 0) << run.game;
    EXPECT_EQ(counted(run.game, "null"), 0) << run.game;
    EXPECT_NE(run.game.find("probe 5/5 null"), std::string::npos) << run.game;
    // Every entry came back: the read position caught up with the write position.
    EXPECT_GT(counted(run.host, "read"), 0) << run.host;
    EXPECT_EQ(counted(run.host, "read"), counted(run.host, "write")) << run.host;
    EXPECT_FALSE(shmExists(name)) << "the game, as creator, removed the name";
}

TEST(ZelIPCImageBinProcesses, TheHostSurvivesAGameWritingGarbage) {
    const std::string name = uniqueName();
    const PairRun run = runPair(name, 4 << 20, 4 << 20, 3000, kImageBytes, {"--garbage"}, {});
    ASSERT_EQ(run.hostStatus, 0) << run.host;
    ASSERT_EQ(run.gameStatus, 0) << run.game;
    EXPECT_EQ(counted(run.host, "inflight"), 0) << run.host;
    // A 4 MiB ring holds 15 such images, so some may find it full. Each image must still be
    // counted once, as added or as refused.
    EXPECT_EQ(counted(run.host, "added") + counted(run.host, "full"), 3000) << run.host;
    EXPECT_GT(counted(run.host, "junk"), 0) << run.host;
    EXPECT_NE(run.game.find("probe 5/5 null"), std::string::npos) << run.game;
}

TEST(ZelIPCImageBinProcesses, AHostAsking100MiBOfA1MiBObjectStaysWithinIt) {
    const std::string name = uniqueName();
    // 64 KiB images take 65600 bytes each: 15 of them fit behind the header of 1 MiB.
    const PairRun run = runPair(name, 1 << 20, 104857600, 100, 65536, {}, {"--fill"});
    ASSERT_EQ(run.hostStatus, 0) << run.host;
    ASSERT_EQ(run.gameStatus, 0) << run.game;
    EXPECT_NE(run.host.find("mapped 1048576"), std::string::npos) << run.host;
    // 15 entries end at 984064, and a sixteenth would end at 1049664, past the 1048576 bytes of
    // the object. A host that went by its own request of 100 MiB would have added all 100.
    EXPECT_EQ(counted(run.host, "added"), 15) << run.host;
    EXPECT_EQ(counted(run.host, "write"), 64 + 15 * 65600) << run.host;
}

}  // namespace
