/*
 * Runs FileStream against the real file system and judges it by what it returns, what GetState
 * holds and what is left on disk. Most tests make a TempDir, prepare files in it with helpers or
 * plain system calls, and then drive one or more streams over them. Where the platform decides the
 * right answer, the same operation is done with open(2) or stdio and the two outcomes are
 * compared. State runs through all of it: -2 on a stream that is not open, 0 after success, and an
 * errno value after a failed system operation.
 */
#include <quarn/io/FileStream.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Quarn::IO;

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

namespace {

// Follows links, so a link whose target is gone counts as missing. Any other stat failure, such as
// a folder without search permission, also reads as missing.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// No Open is called here, so the failures come from the closed state and not from the path. Read
// and the size queries give kSizeError rather than 0, which a caller would take for end of file or
// an empty file.
TEST(FileStream, NewStreamIsClosed) {
    FileStream s("/nonexistent/file");
    EXPECT_EQ(s.GetType(), 0x34722300u);
    EXPECT_EQ(s.GetState(), -2);
    EXPECT_EQ(s.GetAccessFlags(), 0u);
    char buf[4];
    EXPECT_EQ(s.Read(buf, 4), kSizeError);
    EXPECT_FALSE(s.Write("x", 1));
    EXPECT_EQ(s.GetSize(), kSizeError);
    EXPECT_FALSE(s.SetSize(1));
    EXPECT_FALSE(s.SetPosition(0, kPositionBegin));
    // An absolute position is unknown without an open file, hence -1. The distance from the
    // current position to itself is 0 in any state, and ReadSizeAndPosition expects the same 0 on
    // an open stream.
    EXPECT_EQ(s.GetPosition(kPositionBegin), -1);
    EXPECT_EQ(s.GetPosition(kPositionCurrent), 0);
    EXPECT_EQ(s.GetAvailable(), kSizeError);
    EXPECT_EQ(s.GetAsyncExecutor(), nullptr);
    // Closing or flushing a closed stream succeeds, so cleanup code need not check first.
    EXPECT_TRUE(s.Close());
    EXPECT_TRUE(s.Flush());
}

// Every access and disposition, on a missing and on an existing file, against open(2) with the
// flags the disposition stands for.
TEST(FileStream, CreationDispositionsMatchPosix) {
    // Pairs the number passed to Open with the open(2) flags expected to act the same. The access
    // mode is not part of flags; it is added in the loop.
    struct Disposition {
        uint32_t value;
        int flags;
        bool writeDefault;  // 6: open-always when writing, else open-existing
    } dispositions[] = {
            {1, O_CREAT | O_EXCL, false},
            {2, O_CREAT | O_TRUNC, false},
            {3, 0, false},
            {4, O_CREAT, false},
            {5, O_TRUNC, false},
            {6, 0, true},
            {7, 0, false},
    };
    TempDir dir;
    int index = 0;
    // Access is a bit mask: 1 reads, 2 writes, 3 does both. With seven dispositions and two
    // starting conditions this makes 42 combinations.
    for (uint32_t access : {1u, 2u, 3u}) {
        for (const auto& d : dispositions) {
            for (bool existing : {false, true}) {
                SCOPED_TRACE("access " + std::to_string(access) + " disposition " + std::to_string(d.value) +
                             (existing ? " existing" : " missing"));
                // Each combination gets a fresh pair of names, because an earlier one may have
                // created or emptied its files.
                std::string ours = dir / ("ours" + std::to_string(index));
                std::string theirs = dir / ("theirs" + std::to_string(index));
                ++index;
                if (existing) {
                    WriteFile(ours, "content");
                    WriteFile(theirs, "content");
                }
                int flags = access == 3 ? O_RDWR : access == 2 ? O_WRONLY : O_RDONLY;
                // Disposition 6 depends on the access: with access 2 it becomes O_WRONLY |
                // O_CREAT, with access 1 plain O_RDONLY, which fails on a missing file.
                flags |= d.writeDefault ? ((access & 2) ? O_CREAT : 0) : d.flags;
                errno = 0;
                // Disposition 5 with access 1 gives O_RDONLY | O_TRUNC, whose effect POSIX leaves
                // unspecified. Taking the expectation from the running system keeps the comparison
                // valid there too.
                int fd = ::open(theirs.c_str(), flags | O_CLOEXEC, 0644);
                // Copied at once, since later calls may overwrite errno.
                int posixErrno = fd < 0 ? errno : 0;
                if (fd >= 0) ::close(fd);

                FileStream s(ours.c_str());
                bool opened = s.Open(access, d.value, 0, 0);
                EXPECT_EQ(opened, fd >= 0);
                EXPECT_EQ(s.GetState(), fd >= 0 ? 0 : posixErrno);
                EXPECT_EQ(s.GetAccessFlags(), opened ? access : 0u);
                // Side effects must agree even when the open fails. Disposition 1 on an existing
                // file is refused and "content" has to survive, while disposition 2 succeeds and
                // leaves both files empty.
                EXPECT_EQ(Exists(ours), Exists(theirs));
                if (Exists(ours)) {
                    EXPECT_EQ(ReadFile(ours), ReadFile(theirs));
                }
            }
        }
    }
}

TEST(FileStream, OpenRules) {
    TempDir dir;
    std::string file = dir / "f";
    WriteFile(file, "x");
    FileStream exclusive(file.c_str());
    EXPECT_FALSE(exclusive.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateNew));
    EXPECT_EQ(exclusive.GetState(), EEXIST);

    std::string missing = dir / "missing";
    FileStream reader(missing.c_str());
    // The default disposition follows the access: reading alone needs an existing file, and adding
    // write access creates it. Both halves use the same missing path, so the reader has to come
    // first.
    EXPECT_FALSE(reader.Open(FileStream::kAccessFlagRead, FileStream::kCDDefault));
    EXPECT_EQ(reader.GetState(), ENOENT);
    EXPECT_FALSE(Exists(missing));
    FileStream both(missing.c_str());
    EXPECT_TRUE(both.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDDefault));
    EXPECT_TRUE(Exists(missing));

    // A folder, a folder with a trailing slash and an empty path are turned down with state -2,
    // the value of a stream that was never opened, and not with an errno such as EISDIR.
    for (std::string path : {dir.path(), dir.path() + "/", std::string()}) {
        FileStream s(path.c_str());
        EXPECT_FALSE(s.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenAlways));
        EXPECT_EQ(s.GetState(), -2);
    }

    FileStream twice(file.c_str());
    EXPECT_TRUE(twice.Open(FileStream::kAccessFlagRead));
    // Open on an open stream reports success but ignores its arguments: the access stays 1 instead
    // of becoming 3, and create-always does not empty the file.
    EXPECT_TRUE(twice.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDCreateAlways));
    EXPECT_EQ(twice.GetAccessFlags(), 1u);
    EXPECT_EQ(ReadFile(file), "x");  // not reopened with truncation
    EXPECT_TRUE(twice.Open(0));      // tells that the stream is open
    EXPECT_TRUE(twice.Close());
    EXPECT_EQ(twice.GetState(), -2);
    EXPECT_TRUE(twice.Close());
    // The same call with access 0 now returns false, so its result depends only on whether the
    // stream is open.
    EXPECT_FALSE(twice.Open(0));
}

TEST(FileStream, CreatedFilesAre0644UnderUmask022) {
    TempDir dir;
    std::string file = dir / "mode";
    // The umask belongs to the whole process. It is put back before the first ASSERT, because a
    // failing ASSERT leaves the test at once and would leak 022 into later tests.
    mode_t old = ::umask(022);
    FileStream s(file.c_str());
    bool opened = s.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways);
    ::umask(old);
    ASSERT_TRUE(opened);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// With the no-follow hint a link is refused and the file it names is left as it was; without it
// the link is followed.
TEST(FileStream, NoFollowHintRefusesLinks) {
    TempDir dir;
    const std::string target = dir / "target", link = dir / "link";
    WriteFile(target, "precious");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    FileStream refused(link.c_str());
    // Create-always would empty the target if the link were followed, so the surviving text proves
    // that the refusal comes before any truncation.
    EXPECT_FALSE(
            refused.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways, 0, FileStream::kUsageHintNoFollow));
    EXPECT_EQ(ReadFile(target), "precious");
    FileStream followed(link.c_str());
    EXPECT_TRUE(followed.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways));
    followed.Close();
    EXPECT_EQ(ReadFile(target), "");
    // The hint does not get in the way of a path that is not a link.
    FileStream plain(target.c_str());
    EXPECT_TRUE(
            plain.Open(FileStream::kAccessFlagWrite, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintNoFollow));
}

// With the regular-only hint nothing but a regular file is opened, and a FIFO without a writer is
// refused at once; the descriptor of a regular file blocks as usual.
TEST(FileStream, RegularOnlyHintRefusesOtherFiles) {
    TempDir dir;
    const std::string fifo = dir / "fifo", file = dir / "file";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(file, "x");
    // Opening a FIFO for reading normally waits until a writer appears, so an open that ignored
    // the hint would hang here instead of failing.
    for (const std::string& path : {fifo, std::string("/dev/null"), dir.path()}) {
        for (uint32_t access : {FileStream::kAccessFlagRead, FileStream::kAccessFlagReadWrite}) {
            FileStream refused(path.c_str());
            EXPECT_FALSE(refused.Open(access, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintRegularOnly))
                    << path;
        }
    }
    FileStream other(fifo.c_str());
    EXPECT_FALSE(
            other.Open(FileStream::kAccessFlagRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintRegularOnly));
    // A file of the wrong kind is reported as EINVAL, although the system's own open might have
    // accepted it.
    EXPECT_EQ(other.GetState(), EINVAL);
    FileStream regular(file.c_str());
    ASSERT_TRUE(regular.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenExisting, 0,
                             FileStream::kUsageHintRegularOnly));
    // F_GETFL reads the flags of the open descriptor. A non-blocking mode used to get past a FIFO
    // must not remain on the descriptor that callers receive.
    EXPECT_EQ(::fcntl(regular.GetFileDescriptor(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(FileStream, DescriptorIsNotInherited) {
    TempDir dir;
    std::string file = dir / "cloexec";
    FileStream s(file.c_str());
    ASSERT_TRUE(s.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways));
    // The shell looks up the number in its own table: $$ is its process id, so the probe needs a
    // mounted /proc.
    auto childSees = [](int fd) { return Quarn::Test::RunShell("test -e /proc/$$/fd/" + std::to_string(fd)).ok(); };
    EXPECT_FALSE(childSees(s.GetFileDescriptor()));
    // Serves as a control: it shows that the probe can find an inherited descriptor, so the
    // negative result above means something. F_DUPFD picks the lowest free number from 100 up,
    // away from the low ones a shell may use itself.
    int inherited = ::fcntl(s.GetFileDescriptor(), F_DUPFD, 100);  // no close-on-exec: the child sees it
    ASSERT_GE(inherited, 0);
    EXPECT_TRUE(childSees(inherited));
    ::close(inherited);
}

TEST(FileStream, LongPathFailsAndTouchesNothing) {
    TempDir dir;
    // Folders that bring the path near 1023 bytes, then a file whose name ends exactly at byte 1023:
    // the file a cut path would name.
    std::string folder = dir.path();
    // Each pass adds 101 bytes, so the folder ends between 800 and 900 bytes long. The file name
    // then takes 122 to 222 bytes, which keeps it under the usual limit of 255 for one name.
    while (folder.size() < 800) {
        folder += "/" + std::string(100, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    std::string prefix = folder + "/" + std::string(1023 - folder.size() - 1, 'f');
    ASSERT_EQ(prefix.size(), 1023u);
    WriteFile(prefix, "keep");
    // The first 1023 bytes equal prefix. If the path were cut there, create-always would empty
    // that file and "keep" would be gone.
    std::string longPath = prefix + std::string(2000 - prefix.size(), 'x');

    FileStream s(longPath.c_str());
    EXPECT_FALSE(s.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways));
    EXPECT_EQ(s.GetState(), ENAMETOOLONG);
    EXPECT_EQ(ReadFile(prefix), "keep");
    char back[8];
    // The failed path is not kept, not even in part: the stream reports an empty one.
    EXPECT_EQ(s.GetPath(back, sizeof back), 0);

    // Copying byte by byte gives correct UTF-16 only while the path is plain ASCII.
    std::u16string wide(longPath.begin(), longPath.end());
    FileStream w(wide.c_str());
    EXPECT_FALSE(w.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways));
    EXPECT_EQ(w.GetState(), ENAMETOOLONG);
    EXPECT_EQ(ReadFile(prefix), "keep");

    // A path that does not convert to UTF-8 fails the same way.
    const char16_t broken[] = {u'/', u't', 0xD800, 0};
    // 0xD800 is a high surrogate with no low surrogate after it. The constructor cannot return an
    // error, so the failure shows at Open, as EILSEQ.
    FileStream b(broken);
    EXPECT_FALSE(b.Open(FileStream::kAccessFlagRead));
    EXPECT_EQ(b.GetState(), EILSEQ);

    // A path that fits works again after a failed one.
    EXPECT_EQ(s.SetPath((dir / "short").c_str()), (dir / "short").size());
    EXPECT_TRUE(s.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways));
}

TEST(FileStream, LargeWriteInRandomChunksMatchesReference) {
    TempDir dir;
    // The fixed seed gives the same bytes and chunk sizes on every run, so a failure can be
    // repeated.
    std::mt19937 rng(2026);
    std::string data(10 * 1024 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string reference = dir / "reference";
    FILE* f = std::fopen(reference.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);

    std::string file = dir / "chunks";
    FileStream s(file.c_str());
    ASSERT_TRUE(s.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDCreateAlways));
    size_t off = 0;
    while (off < data.size()) {
        // A chunk holds 0 to 199999 bytes, and the minimum trims the last one to what is left. A
        // zero-length write may turn up and has to succeed without moving the position.
        size_t n = std::min<size_t>(data.size() - off, rng() % 200000);
        ASSERT_TRUE(s.Write(data.data() + off, n));
        off += n;
    }
    EXPECT_TRUE(s.Write(data.data(), 0));
    EXPECT_EQ(s.GetState(), 0);
    EXPECT_EQ(s.GetSize(), data.size());
    EXPECT_EQ(s.GetPosition(kPositionBegin), int64_t(data.size()));
    s.Close();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10 MiB.
    EXPECT_TRUE(ReadFile(file) == ReadFile(reference));
}

TEST(FileStream, ReadSizeAndPosition) {
    TempDir dir;
    std::string file = dir / "data";
    WriteFile(file, "0123456789");
    FileStream s(file.c_str());
    ASSERT_TRUE(s.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenExisting));
    EXPECT_EQ(s.GetSize(), 10u);
    // From the end of 10 bytes, -4 lands on 6. The three queries then describe that one place: 6
    // from the beginning, 0 from here, 6 - 10 = -4 from the end, with 10 - 6 = 4 bytes left.
    EXPECT_TRUE(s.SetPosition(-4, kPositionEnd));
    EXPECT_EQ(s.GetPosition(kPositionBegin), 6);
    EXPECT_EQ(s.GetPosition(kPositionCurrent), 0);
    EXPECT_EQ(s.GetPosition(kPositionEnd), -4);
    EXPECT_EQ(s.GetAvailable(), 4u);
    char buf[10];
    // Asking for more than is left gives a short read, not an error. The next read returns 0 for
    // end of file, which differs from kSizeError.
    EXPECT_EQ(s.Read(buf, 10), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(s.Read(buf, 10), 0u);
    EXPECT_EQ(s.GetPosition(kPositionBegin), 10);  // the size query restores the position

    EXPECT_TRUE(s.SetPosition(-1, kPositionEnd));
    EXPECT_EQ(s.GetAvailable(), 1u);

    // Where no position can be had (a pipe), nothing is known to be available.
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FileStream pipe(fifo.c_str());
    // On Linux, opening a FIFO for both reading and writing does not wait for another process.
    ASSERT_TRUE(pipe.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenExisting));
    EXPECT_EQ(pipe.GetPosition(kPositionBegin), -1);
    EXPECT_EQ(pipe.GetAvailable(), kSizeError);

    EXPECT_TRUE(s.SetPosition(2, kPositionBegin));
    // Relative moves add to the current place: 2 + 1 = 3, so the next two bytes are "34".
    EXPECT_TRUE(s.SetPosition(1, kPositionCurrent));
    EXPECT_EQ(s.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "34");
    // A target before the start of the file is refused, and the system's EINVAL is kept in the
    // state.
    EXPECT_FALSE(s.SetPosition(-100, kPositionBegin));
    EXPECT_EQ(s.GetState(), EINVAL);

    EXPECT_TRUE(s.SetSize(3));
    EXPECT_EQ(s.GetSize(), 3u);
    EXPECT_TRUE(s.SetSize(20));
    EXPECT_EQ(s.GetSize(), 20u);
    EXPECT_TRUE(s.Flush());

    // A write error is kept in the state; a later good write clears it.
    FileStream ro(file.c_str());
    ASSERT_TRUE(ro.Open(FileStream::kAccessFlagRead));
    // The stream passes the write on to a read-only descriptor, for which write(2) reports EBADF.
    EXPECT_FALSE(ro.Write("x", 1));
    EXPECT_EQ(ro.GetState(), EBADF);
    EXPECT_TRUE(s.Write("ok", 2));
    EXPECT_EQ(s.GetState(), 0);
}

TEST(FileStream, PathsInEveryWidth) {
    TempDir dir;
    std::string path8 = dir / "caf\xC3\xA9";
    std::u32string path32(U"");
    // The cast goes through unsigned char so that a byte above 0x7F in the folder name is not
    // sign-extended into a huge code point.
    for (char c : dir.path() + "/caf") path32.push_back(static_cast<unsigned char>(c));
    path32 += U"\u00e9";
    // One code point becomes one unit here and in path16, which holds because the characters lie
    // below U+10000.
    std::wstring pathw(path32.begin(), path32.end());
    std::u16string path16(path32.begin(), path32.end());

    FileStream s;
    // SetPath returns the length in UTF-8 bytes whatever the input width. The last letter takes
    // two bytes there, so the result is one more than path32.size().
    EXPECT_EQ(s.SetPath(path32.c_str()), int(path8.size()));
    char out8[1024];
    EXPECT_EQ(s.GetPath(out8, sizeof out8), int(path8.size()));
    EXPECT_EQ(std::string(out8), path8);
    EXPECT_EQ(s.SetPath(pathw.c_str()), int(path8.size()));
    char16_t out16[1024];
    // GetPath counts in units of the output type instead, so the same path is one shorter here
    // than in UTF-8.
    EXPECT_EQ(s.GetPath(out16, 1024), int(path16.size()));
    EXPECT_EQ(std::u16string(out16), path16);
    wchar_t outw[1024];
    EXPECT_EQ(s.GetPath(outw, 1024), int(pathw.size()));
    EXPECT_EQ(std::wstring(outw), pathw);
    char32_t small[4];
    EXPECT_EQ(s.GetPath(small, 4), int(path32.size()));  // cut output tells the needed size

    ASSERT_TRUE(s.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways));
    EXPECT_TRUE(Exists(path8));
    EXPECT_EQ(s.SetPath(u"/elsewhere"), 0);  // refused while open
    // A null path also returns 0, and the check below shows that neither call disturbed the stored
    // path.
    EXPECT_EQ(s.SetPath(static_cast<const wchar_t*>(nullptr)), 0);
    EXPECT_EQ(s.GetPath(out8, sizeof out8), int(path8.size()));
}

TEST(FileStream, ReleaseFreesThroughItsAllocator) {
    Quarn::Test::TestAllocator allocator;
    // The object sits in a block from the test allocator, so the last Release must run the
    // destructor and hand the block back there. A plain delete would give it to the wrong heap.
    void* memory = allocator.Alloc(sizeof(FileStream), "QuarnIO/FileStream", 0, alignof(FileStream));
    auto* s = ::new (memory) FileStream("/tmp");
    s->SetAllocator(&allocator);
    // The count starts at 0, so the creator must call AddRef before the first Release.
    EXPECT_EQ(s->AddRef(), 1);
    EXPECT_EQ(s->AddRef(), 2);
    EXPECT_EQ(s->Release(), 1);
    // The object is gone once this returns 0; s must not be used after it.
    EXPECT_EQ(s->Release(), 0);
    EXPECT_EQ(allocator.Outstanding(), 0);

    auto* heap = new FileStream("/tmp");
    heap->AddRef();
    EXPECT_EQ(heap->Release(), 0);  // deleted with the global delete
}
