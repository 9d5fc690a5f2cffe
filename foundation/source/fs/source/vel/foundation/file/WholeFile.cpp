/*
 * Reads files or byte ranges into vectors, and replaces, appends to or removes files, through
 * vel::fs and, for the replacing write, a Quarn stream used directly. Both readers open the file,
 * take its size, check the limits before allocating and then loop until the buffer is full.
 * writeFile ties the local helpers together: one picks the temporary name, one copies owner and
 * mode, one turns a stream failure into a nonzero code. Error numbers travel through the
 * last-error value, so it is cleared before a step and read before later calls can change it.
 */
#include <vel/foundation/file/WholeFile.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FileOperations.h>
#include <quarn/io/FileStream.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::foundation::file {

namespace {

// Lies above 07777 (4095), so no set of permission bits can be mistaken for it.
constexpr int32_t kUnreadableAttributes = 65535;

int32_t attributesOf(const std::string& path) {
    auto permissions = fs::permissions(path);
    return permissions.isOk() ? static_cast<int32_t>(permissions.unwrapUnchecked()) : kUnreadableAttributes;
}

// The stream's own code when errno holds none (a path it refused, a zero-byte write).
int32_t streamError(const Quarn::IO::FileStream& stream) {
    // The caller must clear the last error before the stream operation, or an older number is
    // returned here. The result is never 0, and writeFile relies on that to recognise a failed
    // write.
    const int32_t error = PlatformUtils::getLastError();
    if (error != 0) return error;
    return stream.GetState() > 0 ? stream.GetState() : EIO;
}

// A name beside the target that no other writer picks: the process, a counter and the clock. It
// is short, so that it fits beside a target name of any legal length.
std::string temporaryName(const std::string& path) {
    // Shared by all threads of the process. Relaxed order is enough, because only the uniqueness
    // of the number matters and fetch_add gives that by itself.
    static std::atomic<uint64_t> counter{0};
    const std::filesystem::path target(path);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The mask keeps the low 24 bits of the clock, at most six hex digits.
    const std::string name =
            fmt::format(".tmp-{}-{}-{:x}", getpid(), counter.fetch_add(1, std::memory_order_relaxed), stamp & 0xffffff);
    // Staying in the target's folder keeps both names on one file system, which an atomic rename
    // needs.
    return (target.parent_path() / name).native();
}

// The replacement takes the owner and group of the file it replaces where this writer may give
// them (root may; an owner may give a group it is in), then its mode, which a change of owner may
// have cut. Through a link these are the named file's: the link itself is replaced.
void keepOwnerAndMode(int descriptor, const std::string& path) {
    // With no regular file at the path there is nothing to copy, and the new file keeps the owner
    // and mode it was created with.
    struct stat old {};
    if (::stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
    if (::fchown(descriptor, old.st_uid, old.st_gid) != 0) {
        // An id of -1 tells fchown to leave the owner as it is, so the group can still be kept
        // when giving away the file is refused.
        const int groupOnly = ::fchown(descriptor, static_cast<uid_t>(-1), old.st_gid);
        (void)groupOnly;
    }
    (void)::fchmod(descriptor, old.st_mode & 07777);
}

}  // namespace

Result<std::vector<uint8_t>, ReadFileError> readFile(const std::string& path, uint64_t maxSize) {
    PlatformUtils::setLastError(0);
    auto opened = fs::openFile(path, fs::Access::Read, fs::CreateDisposition::OpenExisting,
                               fs::Sharing::Read | fs::Sharing::Write | fs::Sharing::Delete);
    if (opened.isError()) {
        const int32_t error = opened.unwrapErrorUnchecked();
        // The open error alone does not decide the type. A path that is there gives CouldNotOpen;
        // one that is missing, or whose existence check itself fails, gives FileDoesNotExist.
        auto exists = fs::exists(path);
        if (exists.isOk() && exists.unwrapUnchecked())
            return makeError(ReadFileError{ReadFileError::CouldNotOpen, error, attributesOf(path)});
        return makeError(ReadFileError{ReadFileError::FileDoesNotExist, error, 0});
    }
    const std::unique_ptr<fs::IFileStream> stream = opened.unwrapUnchecked();
    const uint64_t size = stream->size();
    if (size == 0) return makeError(ReadFileError{ReadFileError::FileIsEmpty, 0, 0});
    // Checked before the buffer is allocated. A file of exactly maxSize bytes is accepted.
    if (size > maxSize) return makeError(ReadFileError{ReadFileError::FileTooLarge, 0, 0});

    std::vector<uint8_t> bytes(size);
    // One read may deliver less than asked: a 10-byte file may come as 6 bytes and then 4. A read
    // of 0 before the size is reached, as when the file shrank meanwhile, ends as IncompleteRead
    // instead of looping forever.
    for (uint64_t got = 0; got < size;) {
        const auto n = stream->read(std::span<uint8_t>(bytes).subspan(got));
        if (!n || *n == 0)
            return makeError(
                    ReadFileError{ReadFileError::IncompleteRead, PlatformUtils::getLastError(), attributesOf(path)});
        got += *n;
    }
    return makeOk(std::move(bytes));
}

Result<void, WriteFileError> writeFile(const std::string& path, const std::string& content) {
    PlatformUtils::setLastError(0);
    std::string temporary;
    Quarn::IO::FileStream stream;
    bool opened = false;
    // Only a name that is already taken is worth another try, with a fresh name, up to eight in
    // all. Other errors would come back the same and end the loop at once.
    for (int attempt = 0; attempt < 8 && !opened; ++attempt) {
        temporary = temporaryName(path);
        stream.SetPath(temporary.c_str());
        // Cleared for each attempt, so that EEXIST from the previous one is not taken for the
        // reason of this failure.
        PlatformUtils::setLastError(0);
        opened = stream.Open(Quarn::IO::FileStream::kAccessFlagWrite, Quarn::IO::FileStream::kCDCreateNew, 0, 0);
        if (!opened && PlatformUtils::getLastError() != EEXIST) break;
    }
    if (!opened) {
        const int32_t error = streamError(stream);
        VEL_LOG(ERROR, "Couldn't open file for writing fileName[{}], error[{}]", path, PlatformUtils::getLastError());
        return makeError(WriteFileError{WriteFileError::OpenFailed, error, attributesOf(path)});
    }

    // Done on the open descriptor before the rename, so the file never appears under the target
    // name with the wrong owner or mode.
    keepOwnerAndMode(stream.GetFileDescriptor(), path);

    PlatformUtils::setLastError(0);
    const bool written = stream.Write(content.data(), content.size()) && stream.Flush();
    // Taken before Close, which may change the last error.
    const int32_t writeError = written ? 0 : streamError(stream);
    stream.Close();
    int32_t error = writeError;
    // The rename is the step that makes the new content visible. After a failed write it is
    // skipped, so the old file stays in place.
    if (written) {
        auto renamed = fs::rename(temporary, path);
        if (renamed.isError()) error = renamed.unwrapErrorUnchecked();
    }
    if (error != 0) {
        // Close and the rename may have changed the last error; it is set again so that the log
        // shows the code that is returned.
        PlatformUtils::setLastError(error);
        VEL_LOG(ERROR, "Couldn't write to fileName[{}], error[{}]", path, PlatformUtils::getLastError());
        (void)fs::remove(temporary);
        return makeError(WriteFileError{WriteFileError::WriteFailed, error, attributesOf(path)});
    }
    return makeOk();
}

// The caller gets no result, so a failure shows only in the log. The seek to the end has to come
// before the write, as it is what keeps the existing content from being overwritten.
void appendFile(const std::string& path, const std::string& content) {
    auto opened = fs::openFile(path, fs::Access::Write, fs::CreateDisposition::OpenAlways, fs::Sharing::Read);
    if (opened.isError()) {
        VEL_LOG(ERROR, "Couldn't open file for writing fileName[{}]", path);
        return;
    }
    const std::unique_ptr<fs::IFileStream> stream = opened.unwrapUnchecked();
    (void)stream->setPosition(0, fs::SeekFrom::End);
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    if (stream->write(std::span<const uint8_t>(bytes, content.size())).isError())
        VEL_LOG(ERROR, "Couldn't write to fileName[{}]", path);
}

io::IoResult removeFile(const std::string& filePath) {
    VEL_ASSERT(Error, !filePath.empty());
    auto removed = fs::remove(filePath);
    if (removed.isOk()) {
        // A successful remove still tells whether there was anything to delete; false becomes
        // NotFound, which is logged only at debug level.
        if (removed.unwrapUnchecked()) return io::IoResult::Success;
        VEL_LOG(DEBUG, "File to remove doesn't exist. file[{}]", filePath);
        return io::IoResult::NotFound;
    }
    const int32_t error = removed.unwrapErrorUnchecked();
    VEL_LOG(WARN, "File couldn't be removed. file[{}], errCode=[{}] error[{}]", filePath, error,
            PlatformUtils::getErrorAsStringEnUs(error));
    return io::IoResult::Failure;
}

// One failure does not stop the rest; removeFile logs it and its result is dropped here.
void removeFiles(const std::set<std::string>& paths) {
    for (const auto& path : paths) (void)removeFile(path);
}

Result<std::vector<uint8_t>, ReadRangeError> readFileRange(const std::string& path, uint64_t first, uint64_t last) {
    if (last < first)
        return makeError(
                ReadRangeError{fmt::format("invalid byte range [{}-{}] for file [{}]", first, last, path), {}});
    // Offsets are signed 64-bit in setPosition, so a start of 2^63 or more would turn negative in
    // the cast below.
    if (first >= (uint64_t{1} << 63))
        return makeError(ReadRangeError{
                fmt::format("range start [{}] cannot be represented as a file offset for [{}]", first, path), {}});
    auto opened = fs::openFile(path, fs::Access::Read, fs::CreateDisposition::OpenExisting, fs::Sharing::Read);
    if (opened.isError()) {
        const int32_t error = opened.unwrapErrorUnchecked();
        return makeError(ReadRangeError{fmt::format("failed to open file [{}], errorCode=[{}]", path, error), error});
    }
    const std::unique_ptr<fs::IFileStream> stream = opened.unwrapUnchecked();
    const uint64_t size = stream->size();
    // For a file of 10 bytes, 2-9 is accepted and 2-10 is not: the range is refused, not
    // shortened. An empty file refuses every range.
    if (first >= size || last >= size)
        return makeError(ReadRangeError{
                fmt::format("byte range [{}-{}] exceeds file [{}] size [{}]", first, last, path, size), {}});
    // Both ends count, so 2-9 gives 8 bytes. The sum cannot overflow, because last is below the
    // file size by now.
    const uint64_t count = last - first + 1;
    if (count > static_cast<uint64_t>(INT64_MAX))
        return makeError(
                ReadRangeError{fmt::format("byte range size [{}] cannot be stored for file [{}]", count, path), {}});
    auto seek = stream->setPosition(static_cast<int64_t>(first), fs::SeekFrom::Begin);
    if (seek.isError()) {
        const int32_t error = seek.unwrapErrorUnchecked();
        return makeError(ReadRangeError{
                fmt::format("failed to seek file [{}] to position [{}], errorCode=[{}]", path, first, error), error});
    }
    std::vector<uint8_t> bytes(count);
    for (uint64_t got = 0; got < count;) {
        const uint64_t missing = count - got;
        const auto n = stream->read(std::span<uint8_t>(bytes).subspan(got));
        // A count above what was missing is refused too, since got would then run past count.
        if (!n || *n == 0 || *n > missing) {
            // The error number stays empty when the stream recorded none, for instance when the
            // file simply ended early.
            const auto recorded = stream->lastReadError();
            std::optional<int32_t> error;
            if (recorded) error = recorded->error;
            return makeError(ReadRangeError{
                    fmt::format("failed to read [{}] bytes from file [{}] at position [{}]", count, path, first + got),
                    error});
        }
        got += *n;
    }
    return makeOk(std::move(bytes));
}

// Both times are attempted even if the first call fails, so an error does not mean that nothing
// changed.
Result<void, int32_t> setFileTimes(const std::string& path, int64_t creationTime, int64_t modificationTime) {
    const bool modified =
            Quarn::IO::File::SetTime(path.c_str(), Quarn::IO::kFileTimeLastModification, modificationTime);
    const bool created = Quarn::IO::File::SetTime(path.c_str(), Quarn::IO::kFileTimeCreation, creationTime);
    if (!modified || !created) return makeError(PlatformUtils::getLastError());
    return makeOk();
}

std::string toString(const ReadFileError& error) {
    switch (error.type) {
    case ReadFileError::None: return "No error";
    case ReadFileError::FileDoesNotExist:
        return fmt::format("File does not exist. errorCode[{}], fileAttributes[{}]", error.errorCode,
                           error.fileAttributes);
    case ReadFileError::CouldNotOpen:
        return fmt::format("Could not open file. errorCode[{}], fileAttributes[{}]", error.errorCode,
                           error.fileAttributes);
    case ReadFileError::FileIsEmpty: return "File is empty";
    case ReadFileError::FileTooLarge: return "File is too large";
    case ReadFileError::IncompleteRead:
        return fmt::format("Incomplete read. errorCode[{}], fileAttributes[{}]", error.errorCode, error.fileAttributes);
    // The type field is a plain int32_t and can hold values outside the enum.
    default: return "Unknown error";
    }
}

// The type is printed as its number, so OpenFailed shows as type=[1].
std::string toString(const WriteFileError& error) {
    return fmt::format("File failed to write, type=[{}] errorCode=[{}] attr=[{}]", error.type, error.errorCode,
                       error.attr);
}

}  // namespace vel::foundation::file
