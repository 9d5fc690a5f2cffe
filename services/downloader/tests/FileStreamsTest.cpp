// The file sink and the file sources on a real file system: the error vocabulary of failed opens
// and writes, the creation retry, the open-file cache and the source's window rules.

#include "WorkerHarness.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>
#include <vel/services/downloader/MemBufferSink.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace vel::services::downloader {
namespace {

using domain::messages::content::ModifyContentErrorData;
using domain::model::VolumeInfo;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// withVolume decides whether the call also gets a volume whose mount point does not exist. The
// same code can then get another type, as EIO does in the table.
struct DiagnosisRow {
    int code;
    bool withVolume;
    DownloadErrorCode type;
};

TEST(FileSinkErrors, DiagnosisOfEachErrno) {
    // Nothing is mounted there: the volume is gone.
    const VolumeInfo gone("quarn-no-such-id", "quarn-no-such-volume", "/quarn/no/such/mount");
    // EIO stands here twice: without a volume it is a plain FileError, with the vanished volume it
    // becomes DeviceNotFound. ENOSPC stays DiskFull even though its volume is gone, so the missing
    // mount does not override every code. The -2 is no errno at all, since those are positive, and
    // ends as FileError like EBADF.
    const DiagnosisRow rows[] = {
            {EROFS, false, DownloadErrorCode::ReadOnlyFileSystem}, {ENXIO, false, DownloadErrorCode::DeviceNotFound},
            {ENODEV, false, DownloadErrorCode::DeviceNotFound},    {EIO, false, DownloadErrorCode::FileError},
            {EIO, true, DownloadErrorCode::DeviceNotFound},        {ENOSPC, true, DownloadErrorCode::DiskFull},
            {EBADF, false, DownloadErrorCode::FileError},          {-2, false, DownloadErrorCode::FileError},
    };
    for (const DiagnosisRow& row : rows) {
        const FileSinkDiagnosis d =
                diagnoseFileSinkError(row.code, "/x/y", row.withVolume ? std::optional(gone) : std::nullopt);
        EXPECT_EQ(d.type, row.type) << row.code << " " << row.withVolume;
        // These diagnoses carry no text of their own. Only the refused codes in the second loop
        // bring a message.
        EXPECT_FALSE(d.message) << row.code;
        EXPECT_EQ(d.internalError, 0u);
    }
    // No process is ever named here, so a refused file is a permission failure.
    for (int code : {EACCES, EPERM}) {
        // The double slash has to come out of the message unchanged: the path is quoted as given
        // and not normalised.
        const FileSinkDiagnosis d = diagnoseFileSinkError(code, "/x//y", std::nullopt);
        EXPECT_EQ(d.type, DownloadErrorCode::PermissionFailure);
        EXPECT_EQ(d.message, fmt::format("Insufficient privileges to write to file=[/x//y], errorCode=[{}]", code));
        EXPECT_TRUE(std::holds_alternative<ModifyContentErrorData::Invalid>(d.errorData.value));
    }
}

TEST(FileSinkErrors, CreationIsRetriedOnceForALockedFile) {
    foundation::testing::AssertRecorder asserts;
    // Of these eight values only 4 leads to a second attempt. Two of them also raise an assert,
    // which is counted once the loop is over, so a change to this list can change that count.
    for (uint32_t internal : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 9u}) {
        int attempts = 0;
        // The factory fails the same way on each call, so attempts tells how often it was called.
        // For 4 that is twice: the second failure is returned to the caller and not tried again.
        auto result = retryFileSinkCreation([&]() -> Result<std::unique_ptr<SinkIO>, DownloadError> {
            ++attempts;
            DownloadError error = makeDownloadError(DownloadErrorCode::SharingViolation, "locked");
            error.internalError = internal;
            return makeError(std::move(error));
        });
        EXPECT_TRUE(result.isError());
        EXPECT_EQ(attempts, internal == 4 ? 2 : 1) << internal;
    }
    EXPECT_EQ(asserts.count("Unhandled InternalErrorType"), 2u);
    int attempts = 0;
    // The result holds a null sink and still counts as a success: the retry looks at the result
    // and not at the pointer in it, and one attempt is enough.
    auto ok = retryFileSinkCreation([&]() -> Result<std::unique_ptr<SinkIO>, DownloadError> {
        ++attempts;
        return makeOk(std::unique_ptr<SinkIO>());
    });
    EXPECT_TRUE(ok.isOk());
    EXPECT_EQ(attempts, 1);
}

TEST(FileSinkErrors, FolderAtTheFilePathAndBufferDestinations) {
    foundation::testing::AssertRecorder asserts;
    TempDir dir("quarn-sink");
    // A folder takes the name the sink is about to open, which makes the open fail although the
    // path exists.
    ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0755), 0);
    FileSinkController sinks(dir.path(), "", 0, std::nullopt);
    auto folder = sinks.createSink(std::string("taken"));
    ASSERT_TRUE(folder.isError());
    const DownloadError& error = folder.peekErrorUnchecked();
    EXPECT_EQ(error.type, DownloadErrorCode::FileError);
    // This case is told by -2 and not by an errno, so code that reads externalCode must not take
    // it for a system error number. The text and the context both name the full path, although the
    // sink was asked for by its relative name.
    EXPECT_EQ(error.externalCode, -2);
    EXPECT_EQ(error.errorDetails,
              fmt::format("There was an error opening the file=[{}], errorCode=[-2]", dir / "taken"));
    EXPECT_EQ(error.extraContext, dir / "taken");

    // A memory buffer as destination is a mistake of the caller: it is returned as an error of
    // type None and also reported as an assert, which the recorder counts.
    auto buffer = sinks.createSink(MemoryBufferId(0));
    ASSERT_TRUE(buffer.isError());
    EXPECT_EQ(buffer.peekErrorUnchecked().type, DownloadErrorCode::None);
    EXPECT_EQ(buffer.peekErrorUnchecked().errorDetails, "Memory buffer is not a file sink");
    EXPECT_EQ(asserts.count("Memory buffer is not a file sink"), 1u);
}

TEST(FileSinkErrors, SinkWritesAtItsPositionWithTheSuffixAndRefusesANegativeSeek) {
    TempDir dir("quarn-sink");
    // The file exists beforehand under its suffixed name, while the sink is asked for plain f. The
    // test passes only if the controller appends the suffix and opens the file with its content
    // kept.
    WriteFile(dir / "f_DiP_Staged", "0123456789");
    FileSinkController sinks(dir.path(), "_DiP_Staged", 0, std::nullopt);
    auto sink = sinks.createSink(std::string("f")).unwrapUnchecked();
    ASSERT_TRUE(sink->seek(4));
    // The refused seek must leave the position at 4. The two bytes then replace the digits 4 and
    // 5, and everything around them stays.
    EXPECT_FALSE(sink->seek(-1));
    ASSERT_TRUE(sink->write(reinterpret_cast<const uint8_t*>("ab"), 2).isOk());
    EXPECT_EQ(ReadFile(dir / "f_DiP_Staged"), "0123ab6789");  // never truncated
}

// No gtest inside the forked child.
std::string slurp(const std::string& path) {
    // A file that cannot be opened gives an empty string and no failure, so the caller has to
    // check what it got.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSinkErrors, FullTmpfsIsDiskFull) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    TempDir dir("quarn-sink");
    const std::string small = dir / "small";
    const std::string report = dir / "report";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    // Each step that can fail returns its own code from 10 to 14, so the exit status tells where
    // the child stopped. Zero means that a write failed as wanted and its error was written to the
    // report.
    const int status = Quarn::Test::RunInChild([&] {
        // The mount is made in a namespace of the child's own, so it goes away with the child and
        // needs no unmount.
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        // A new namespace starts with the propagation of the old one, which is shared on many
        // systems. Without making the whole tree private first, the tmpfs would also turn up in
        // the mounts of the parent.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount("quarn-test", small.c_str(), "tmpfs", 0, "size=1m") != 0) return 12;
        FileSinkController sinks(small, "", 0, std::nullopt);
        auto sink = sinks.createSink(std::string("big"));
        if (sink.isError()) return 13;
        // Four blocks of 256 KiB already make up the 1 MiB of the tmpfs, so 16 of them cannot all
        // fit. Getting through the whole loop means that a full disk went unnoticed, which is code
        // 14.
        const std::vector<uint8_t> block(256 * 1024, 7);
        for (int i = 0; i < 16; ++i) {
            auto written = sink.peekUnchecked()->write(block.data(), block.size());
            if (written.isError()) {
                const DownloadError& e = written.peekErrorUnchecked();
                // The report lies beside the small folder and not in it: the tmpfs is full by now,
                // and the parent could not see a file in a mount that only the child has.
                std::FILE* out = std::fopen(report.c_str(), "w");
                // The parent reads these back by line number, so the order of type, code, details
                // and context has to match the checks at the end of the test.
                std::fprintf(out, "%d\n%d\n%s\n%s\n", static_cast<int>(e.type), e.externalCode.value_or(0),
                             e.errorDetails.c_str(), e.extraContext.c_str());
                std::fclose(out);
                return 0;
            }
        }
        return 14;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto lines = Quarn::Test::Lines(slurp(report));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::to_string(static_cast<int>(DownloadErrorCode::DiskFull)));
    // 28 is ENOSPC on Linux.
    EXPECT_EQ(lines[1], "28");
    EXPECT_TRUE(lines[2].starts_with("There was an error writing the file, errorCode=[28], position=[")) << lines[2];
    // The size is that of the refused write, 256 * 1024 = 262144. The position is not compared,
    // only the text before it.
    EXPECT_TRUE(lines[2].ends_with(", size=[262144], attr=[3]")) << lines[2];
    EXPECT_EQ(lines[3], small + "/big");
}

// Run by the test below as uid 65534.
TEST(FileSinkErrorsChild, DISABLED_WriteIntoAReadOnlyFolder) {
    // The folder comes through the environment because this test runs in a process of its own.
    // Started without the variable, it stops here, before a null pointer reaches the controller.
    const char* root = std::getenv("QUARN_TEST_SINK_ROOT");
    ASSERT_NE(root, nullptr);
    FileSinkController sinks(root, "", 0, std::nullopt);
    // Creating a file needs write permission on its folder, which mode 0555 gives to nobody. The
    // open fails with EACCES, which is 13.
    auto sink = sinks.createSink(std::string("new"));
    ASSERT_TRUE(sink.isError());
    EXPECT_EQ(sink.peekErrorUnchecked().type, DownloadErrorCode::PermissionFailure);
    EXPECT_EQ(sink.peekErrorUnchecked().externalCode, 13);
    // The parent test searches the output of this process for this line, so its wording must not
    // change on one side only.
    std::printf("details: %s\n", sink.peekErrorUnchecked().errorDetails.c_str());
}

// Root is not held back by permission bits, so the refusal can be seen only from a process with
// another uid. The test prepares the folder and then starts its own program again as that user,
// for the one disabled test above.
TEST(FileSinkErrors, ReadOnlyFolderAsAnotherUser) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    TempDir dir("quarn-sink");
    // The other user needs search permission on the temporary folder to get to the one below it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string root = dir / "ro";
    ASSERT_EQ(::mkdir(root.c_str(), 0555), 0);
    // The mode given to mkdir is reduced by the umask. Setting it again makes it exactly 0555.
    ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
    // The filter alone is not enough: gtest leaves out a test with the DISABLED_ prefix unless the
    // other flag is given too.
    auto r = user.Run({"env", "QUARN_TEST_SINK_ROOT=" + root, user.program(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=FileSinkErrorsChild.DISABLED_WriteIntoAReadOnlyFolder"});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    // A filter that matches no test can also end with success. Finding the printed line shows that
    // the child test ran and got as far as its last statement.
    EXPECT_NE(r.out.find("details: Insufficient privileges to write to file=[" + root + "/new], errorCode=[13]"),
              std::string::npos)
            << r.out;
}

// Counts the entries of /proc/self/fd without the two dot entries. The descriptor of the folder
// being read is counted as well, but in each call alike, so the difference between two calls is
// exact while a single value is one too high.
int openDescriptors() {
    int n = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(fds)) n += entry->d_name[0] != '.';
    ::closedir(fds);
    return n;
}

TEST(OpenFileCache, KeepsTheTenMostRecentlyUsedOpen) {
    TempDir dir("quarn-cache");
    std::vector<std::string> paths;
    for (int i = 0; i < 11; ++i) {
        paths.push_back(dir / ("f" + std::to_string(i)));
        WriteFile(paths.back(), "x");
    }
    // What the process already has open is taken as the base, so the checks below see only what
    // the cache opens and closes.
    const int before = openDescriptors();
    OpenFileCache cache(10);
    // The cache keeps the streams; these pointers serve for comparison. Getting the same pointer
    // again shows that the stream was kept open and not opened a second time.
    std::vector<Quarn::IO::FileStream*> streams;
    for (int i = 0; i < 10; ++i) streams.push_back(cache.getOrOpen(paths[i]).unwrapUnchecked());
    EXPECT_EQ(openDescriptors() - before, 10);
    // f0 used again, so f1 is the one to go.
    EXPECT_EQ(cache.getOrOpen(paths[0]).unwrapUnchecked(), streams[0]);
    EXPECT_EQ(openDescriptors() - before, 10);
    // The eleventh path goes over the limit of ten: f1 is closed, f10 is opened, and the count of
    // descriptors stays where it was.
    ASSERT_TRUE(cache.getOrOpen(paths[10]).isOk());
    EXPECT_EQ(openDescriptors() - before, 10);
    EXPECT_EQ(cache.size(), 10u);
    for (int i : {0, 2, 9}) EXPECT_EQ(cache.getOrOpen(paths[i]).unwrapUnchecked(), streams[i]) << i;
    EXPECT_EQ(openDescriptors() - before, 10);

    // A missing file is its errno; its entry stays without a stream.
    auto missing = cache.getOrOpen(dir / "missing");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked(), ENOENT);
    // The failed open took a slot: one stream was closed to make room and none was opened, so ten
    // became nine.
    EXPECT_EQ(openDescriptors() - before, 9);

    // Never through a link at the last component.
    ASSERT_EQ(::symlink(paths[0].c_str(), (dir / "link").c_str()), 0);
    auto link = cache.getOrOpen(dir / "link");
    ASSERT_TRUE(link.isError());
    // ELOOP is what open gives for a symbolic link at the end of the path when told not to follow
    // it. The target exists and opens well under its own name, so only the link can be the reason.
    EXPECT_EQ(link.peekErrorUnchecked(), ELOOP);
}

std::string randomBytes(size_t n, unsigned seed) {
    // The same seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
    // the low eight bits of each number.
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

TEST(FileIOSource, WindowAndReadRules) {
    foundation::testing::AssertRecorder asserts;
    TempDir dir("quarn-source");
    WriteFile(dir / "f", "0123456789");
    Quarn::IO::FileStream stream((dir / "f").c_str());
    ASSERT_TRUE(stream.Open());
    // The window is smaller than the file of ten bytes, so the limit of the window and the end of
    // the file can be told apart.
    std::vector<uint8_t> window(8);
    FileIOSource source(&stream, window, false);

    // Without a seek there is no place to read to. The call gives no value, and the reason is to
    // be had from getLastError.
    EXPECT_FALSE(source.getFrontBuffer(4));
    EXPECT_EQ(source.getLastError()->errorDetails, "Attempted to write memory buffer before setting the position");

    // The window has the offsets 0 to 7, so 8, its very end, is already refused.
    auto past = source.seek(6, 8);
    ASSERT_TRUE(past.isError());
    EXPECT_EQ(past.peekErrorUnchecked().type, DownloadErrorCode::OutOfBounds);
    EXPECT_EQ(past.peekErrorUnchecked().errorDetails, "Attempted to seek memory buffer (write) past the end");
    EXPECT_EQ(stream.GetPosition(), 6);  // moved all the same

    // This leaves 8 - 2 = 6 bytes of room in the window and 10 - 6 = 4 bytes in the file.
    ASSERT_TRUE(source.seek(6, 2).isOk());
    // Asking for nothing is no error: the view is empty, but it already points to the place of the
    // next read.
    auto none = source.getFrontBuffer(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(none->data(), window.data() + 2);
    // The 100 bytes asked for come down to the 6 of the window, and the file then ends after 4.
    auto data = source.getFrontBuffer(100);  // the window's room bounds the read
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->size()), "6789");
    // The read above took the stream to position 10, the file size, without any call to consume.
    // Asking for more there is an error and not an empty view.
    auto end = source.getFrontBuffer(3);
    EXPECT_FALSE(end);
    const DownloadError error = *source.getLastError();
    EXPECT_EQ(error.type, DownloadErrorCode::OutOfBounds);
    EXPECT_EQ(error.errorDetails, "Attempted to read file past the file size");
    EXPECT_EQ(error.extraContext, fmt::format("path=[{}] requestSize=[3] position=[10] expectedPosition=[10] "
                                              "totalSize=[10] code=[0]",
                                              dir / "f"));

    // 22 is EINVAL, the answer of the system to a negative file position.
    auto bad = source.seek(-1, 0);
    ASSERT_TRUE(bad.isError());
    EXPECT_EQ(bad.peekErrorUnchecked().errorDetails,
              "There was an error scanning file source to position position=-1, code=22");
}

// A stream that gives at most 4096 bytes per read, as a pipe or a network file system may.
class ShortReadStream : public Quarn::IO::FileStream {
public:
    using FileStream::FileStream;
    // A caller that takes a short count for the end of the file would lose the rest. The explicit
    // template argument is needed because the literal 4096 is an int and std::min wants two
    // operands of one type.
    Quarn::IO::size_type Read(void* buffer, Quarn::IO::size_type size) override {
        return FileStream::Read(buffer, std::min<Quarn::IO::size_type>(size, 4096));
    }
};

// Reading straight into the destination buffer: every read lands at the span's offset, so the
// first one must bring the whole span.
TEST(FileIOSource, ShortReadsStillFillADestinationBufferWhole) {
    TempDir dir("quarn-source");
    // At 4096 bytes a read this takes 25 reads, 24 full ones and a last one of 1696 bytes. A
    // source that stopped after the first would leave most of the span unwritten.
    const std::string data = randomBytes(100000, 7);
    WriteFile(dir / "f", data);
    // Larger than the 7000 + 100000 bytes that are used, so the data fits behind its offset with
    // room to spare.
    foundation::MemBuffer buffer(120000);
    test::FactorySourceController sources([&](int, const DownloadJob&) {
        auto stream = std::make_unique<ShortReadStream>((dir / "f").c_str());
        EXPECT_TRUE(stream->Open());
        // The pointer is taken before the stream is moved. Were get() called among the arguments
        // of the same call, it could run after the move and yield null, because the order in which
        // arguments are evaluated is not fixed.
        auto* raw = stream.get();
        return std::make_unique<FileIOSource>(raw, buffer.writableView(), true, std::move(stream));
    });
    // Gives each caller a sink on the one shared buffer and ignores the destination it is asked
    // for. It holds a reference, so the buffer must outlive it.
    class BufferSinks : public SinkIOController {
    public:
        explicit BufferSinks(foundation::MemBuffer& b) : mBuffer(b) {}
        Result<std::unique_ptr<SinkIO>, DownloadError> createSink(const PathOrBuffer&) override {
            return makeOk(std::unique_ptr<SinkIO>(std::make_unique<MemBufferSink>(&mBuffer)));
        }
        foundation::MemBuffer& mBuffer;
    } sinks(buffer);
    DownloadJob job = test::plainJob("f", static_cast<int64_t>(data.size()));
    // An offset other than zero shows that source and sink both put the data where the span says,
    // and not at the start of the buffer.
    job.spans[0].dest_offset = 7000;
    job.destination = MemoryBufferId(0);
    JobQueue queue({job});
    test::Recorder recorder;
    test::runToEnd(1, sources, sinks, queue, dir / "journals", recorder);
    EXPECT_TRUE(recorder.errors().empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 random bytes.
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(buffer.data()) + 7000, data.size()) == data);
}

TEST(FileSources, OpenFailuresAndMemoryBufferWindows) {
    foundation::testing::AssertRecorder asserts;
    TempDir dir("quarn-source");
    // Constructing the controller on a missing archive reports nothing. The failure comes with the
    // first request, with code 2, ENOENT.
    FileSourceController archive(dir / "missing.zip");
    DownloadJob job = test::plainJob("a", 5);
    auto missing = archive.makeRequest(0, job);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.peekErrorUnchecked().errorDetails, "There was an error opening the source file source code=2");
    EXPECT_EQ(missing.peekErrorUnchecked().type, DownloadErrorCode::FileError);
    // A worker whose request failed can still be released.
    archive.release(0);
    archive.release(7);  // nothing kept for it

    WriteFile(dir / "a", "hello");
    // Two buffers of 64 bytes each: id 1 is valid, id 5 is out of bounds, and a seek to offset 60
    // leaves room for 4 bytes.
    MemBufferCacheManager buffers(dir.path(), MemBufferCacheConfig{"", 2, 64});
    DirectorySourceController folder(buffers, dir.path(), 0);
    job.destination = MemoryBufferId(1);
    auto source = folder.makeRequest(0, job).unwrapUnchecked();
    ASSERT_TRUE(source->seek(0, 60).isOk());
    auto front = source->getFrontBuffer(5);
    ASSERT_TRUE(front);
    // The view points into the destination buffer itself, so the source has read the file straight
    // to its final place.
    EXPECT_EQ(front->data(), getMemBuffer(buffers, MemoryBufferId(1)).unwrapUnchecked()->data() + 60);
    EXPECT_EQ(front->size(), 4u);  // the buffer's end bounds it

    job.destination = MemoryBufferId(5);
    auto unknown = folder.makeRequest(0, job);
    ASSERT_TRUE(unknown.isError());
    EXPECT_EQ(unknown.peekErrorUnchecked().type, DownloadErrorCode::OutOfBounds);

    // The destination is a path again, so the buffer id refused above can no longer be the reason,
    // and the missing source file decides the outcome.
    job.destination = std::string();
    job.source = std::string("nothing");
    auto absent = folder.makeRequest(0, job);
    ASSERT_TRUE(absent.isError());
    // Unlike the message of the archive controller, this one names the file, since here it differs
    // from job to job.
    EXPECT_EQ(absent.peekErrorUnchecked().errorDetails,
              fmt::format("There was an error opening the source file source [{}] code=2", dir / "nothing"));

    // A buffer id is not accepted as the source either. As with the sinks, such a misuse has the
    // type None.
    job.source = MemoryBufferId(0);
    auto fromBuffer = folder.makeRequest(0, job);
    ASSERT_TRUE(fromBuffer.isError());
    EXPECT_EQ(fromBuffer.peekErrorUnchecked().errorDetails, "Memory buffer is not a directory source");
    EXPECT_EQ(fromBuffer.peekErrorUnchecked().type, DownloadErrorCode::None);
}

}  // namespace
}  // namespace vel::services::downloader
