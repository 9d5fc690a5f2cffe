/*
 * Carries out file operations on the real disk and routes the process-wide calls to whichever
 * instance is installed. The free functions at the end go through gCurrent, which starts at
 * gBuiltIn and is swapped by setFilesystem, so callers need not hold an instance. The Filesystem
 * methods mostly use the error_code forms of std::filesystem and pass value and code to outcome or
 * statusOutcome, which build the Result. Opening and sizing files go through Quarn::IO instead and
 * take error numbers from the platform's last error, which is why those two clear it first. Both
 * kinds of directory walk share one loop, walk.
 */
#include <vel/fs/Filesystem.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>

#include <quarn/io/FileOperations.h>
#include <quarn/io/FileStream.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>

namespace vel::fs {

namespace stdfs = std::filesystem;

namespace {

Filesystem gBuiltIn;
// A plain pointer with no lock or atomic access, so a swap must not overlap with calls on other
// threads. It is not null at any time: it starts at the built-in instance and setFilesystem
// replaces null.
IFilesystem* gCurrent = &gBuiltIn;

// Keeps only the number; the error category is dropped, so callers compare against errno values
// such as ENOENT.
int32_t code(const std::error_code& error) { return static_cast<int32_t>(error.value()); }

// The standard call's value, or its error code.
template <class T>
Result<T, int32_t> outcome(T value, const std::error_code& error) {
    // The error is tested before the value is used, because the standard calls return a filler
    // value on failure, such as false or an empty path, that must not pass for an answer.
    if (error) return makeError(code(error));
    return makeOk(std::move(value));
}

// For calls that yield nothing but success or failure.
Result<void, int32_t> outcome(const std::error_code& error) {
    if (error) return makeError(code(error));
    return makeOk();
}

// Both casts rely on FileType having the same numbers as the standard library's file_type, and on
// the permissions being plain mode bits. Renumbering FileType would silently mislabel files.
FileStatus toStatus(const stdfs::file_status& status) {
    return FileStatus{static_cast<FileType>(status.type()), static_cast<uint32_t>(status.permissions())};
}

// The type decides, not the error code: for a missing path the standard library can set the code
// and still report not_found. That case must come out as a successful NotFound, which fileType and
// isDirectory build on. Only none and unknown become errors.
Result<FileStatus, int32_t> statusOutcome(const stdfs::file_status& status, const std::error_code& error) {
    if (status.type() != stdfs::file_type::none && status.type() != stdfs::file_type::unknown)
        return makeOk(toStatus(status));
    return makeError(code(error));
}

// Access uses the same numbers as the stream's flags, so 0 to 3 pass through unchanged, for
// example ReadWrite as 3. A larger number, possible only through a cast, raises the assertion and
// then falls back to read and write.
uint32_t toQuarnIOAccess(Access access) {
    const auto value = static_cast<uint32_t>(access);
    if (value > 3) {
        VEL_ASSERT_UNCONDITIONAL(Error, "FS to QuarnIO access map not found for {}", value);
        return Quarn::IO::FileStream::kAccessFlagReadWrite;
    }
    return value;
}

// The valid numbers run from 1 to 6 and pass through unchanged; 0 or 7 raises the assertion and
// falls back to the default disposition.
uint32_t toQuarnIOCreateDisposition(CreateDisposition disposition) {
    const auto value = static_cast<uint32_t>(disposition);
    if (value < 1 || value > 6) {
        VEL_ASSERT_UNCONDITIONAL(Error, "FS to QuarnIO cd map not found for {}", value);
        return Quarn::IO::FileStream::kCDDefault;
    }
    return value;
}

// Works for the flat and the recursive iterator alike, since both are at their end when default
// constructed. The callback sees a folder before a recursive walk goes down into it. Its error
// ends the walk and is passed on as it is, while Stop ends the walk as a success.
Result<void, std::string> walk(auto iterator, const DirectoryCallback& callback) {
    std::error_code error;
    for (const decltype(iterator) end; iterator != end;) {
        // The view refers to the entry held by the iterator, which the increment below replaces,
        // so a callback must copy whatever it wants to keep.
        const DirectoryEntryView view(*iterator);
        auto answer = callback(view);
        if (answer.isError()) return makeError(answer.unwrapErrorUnchecked());
        if (answer.unwrapUnchecked() == ItrCtrl::Stop) return makeOk();
        // The error_code form is needed to avoid an exception. A failed increment also turns the
        // iterator into the end iterator, so without the check right after it a broken walk would
        // look like a complete one.
        iterator.increment(error);
        if (error) return makeError(error.message());
    }
    return makeOk();
}

}  // namespace

// The bare tick count of the file clock, widened to 128 bits, so no value is lost in this
// direction.
FileTime toFileTime(stdfs::file_time_type time) { return static_cast<FileTime>(time.time_since_epoch().count()); }

stdfs::file_time_type fromFileTime(FileTime time) {
    // The count goes back to the clock's own representation, which may be narrower than 128 bits;
    // the time has to lie within its range.
    return stdfs::file_time_type(stdfs::file_time_type::duration(static_cast<stdfs::file_time_type::rep>(time)));
}

const std::string& DirectoryEntryView::path() const {
    // Filled in on the first call and returned by reference afterwards. The write happens in a
    // const method without a lock, so one view must not be shared between threads.
    if (!mPath) mPath = mEntry.path().native();
    return *mPath;
}

// Goes through the installed instance rather than the size the directory entry may have cached, so
// a replacement file system is asked too. The fs:: prefix is needed because the plain name would
// find this method itself.
Result<uint64_t, int32_t> DirectoryEntryView::fileSize() const { return fs::fileSize(path()); }

Result<std::unique_ptr<IFileStream>, int32_t> Filesystem::openFile(const Path& path, Access access,
                                                                   CreateDisposition disposition, Sharing sharing) {
    // Cleared first so that a number left by an earlier call cannot be reported as the reason for
    // this failure.
    PlatformUtils::setLastError(0);
    auto stream = std::make_unique<Quarn::IO::FileStream>(path.c_str());
    const uint32_t quarnAccess = toQuarnIOAccess(access);
    const uint32_t quarnDisposition = toQuarnIOCreateDisposition(disposition);
    // Keeps the three sharing bits Read, Write and Delete (1 + 2 + 4 = 7) and drops others: 9
    // becomes 1.
    const uint32_t quarnSharing = static_cast<uint32_t>(sharing) & 7u;
    if (stream->Open(quarnAccess, quarnDisposition, quarnSharing, 1)) {
        // Ownership passes to the wrapper, which closes the stream when the caller destroys it.
        return makeOk(std::unique_ptr<IFileStream>(std::make_unique<DefaultFileStream>(std::move(stream))));
    }
    // A path the stream cannot hold is refused with its code in the stream's state, not in errno.
    int32_t error = PlatformUtils::getLastError();
    // The stream's state is only a fallback and is taken only when positive. If neither source has
    // a number, the result is still an error, carrying 0, so callers must test for the error and
    // not for a nonzero number.
    if (error == 0 && stream->GetState() > 0) error = stream->GetState();
    return makeError(error);
}

Result<bool, int32_t> Filesystem::exists(const Path& path) {
    std::error_code error;
    // Links are followed, so a link whose target is missing gives false. Only a status that could
    // not be obtained at all, for example below a folder that may not be searched, is an error; an
    // unknown type counts as existing.
    const stdfs::file_status status = stdfs::status(path, error);
    if (status.type() != stdfs::file_type::none) return makeOk(status.type() != stdfs::file_type::not_found);
    return makeError(code(error));
}

Result<bool, int32_t> Filesystem::equivalent(const Path& a, const Path& b) {
    std::error_code error;
    // Compares the files themselves, not the path text: two spellings, or a link and its target,
    // are the same. It is an error when neither path exists.
    const bool same = stdfs::equivalent(a, b, error);
    return outcome(same, error);
}

Result<bool, int32_t> Filesystem::createDirectories(const Path& path) {
    std::error_code error;
    // False without an error means that the folder was already there; missing parents are created
    // on the way.
    const bool created = stdfs::create_directories(path, error);
    return outcome(created, error);
}

Result<uint64_t, int32_t> Filesystem::fileSize(const Path& path) {
    PlatformUtils::setLastError(0);
    const uint64_t size = Quarn::IO::File::GetSize(path.c_str());
    // All bits set is the failure mark, so a size of 0 is a valid answer for an empty file.
    if (size == ~uint64_t(0)) return makeError(PlatformUtils::getLastError());
    return makeOk(size);
}

Result<FileStatus, int32_t> Filesystem::status(const Path& path) {
    std::error_code error;
    const stdfs::file_status status = stdfs::status(path, error);
    return statusOutcome(status, error);
}

Result<FileStatus, int32_t> Filesystem::symlinkStatus(const Path& path) {
    std::error_code error;
    const stdfs::file_status status = stdfs::symlink_status(path, error);
    return statusOutcome(status, error);
}

Result<bool, int32_t> Filesystem::remove(const Path& path) {
    std::error_code error;
    // A missing path gives false and no error. A link is removed itself, and a folder must be
    // empty.
    const bool removed = stdfs::remove(path, error);
    return outcome(removed, error);
}

Result<bool, int32_t> Filesystem::removeAll(const Path& path, bool recursive) {
    // Uses the single removal, so without recursive a folder that still has entries is an error.
    if (!recursive) return remove(path);
    // remove_all removes links, never what they point to.
    std::error_code error;
    const std::uintmax_t count = stdfs::remove_all(path, error);
    // The count is reduced to whether anything was removed: 0 for a missing path gives false. On
    // failure remove_all returns the largest count, which would read as true without the error
    // test.
    return outcome(!error && count > 0, error);
}

Result<void, int32_t> Filesystem::resizeFile(const Path& path, uint64_t size) {
    std::error_code error;
    // Shrinking cuts off the tail; growing adds bytes that read as zero.
    stdfs::resize_file(path, size, error);
    return outcome(error);
}

Result<void, int32_t> Filesystem::rename(const Path& from, const Path& to) {
    std::error_code error;
    // An existing target file is replaced. A move between two file systems fails with EXDEV, as
    // nothing is copied here.
    stdfs::rename(from, to, error);
    return outcome(error);
}

Result<void, int32_t> IFilesystem::exchange(const Path& a, const Path& b) {
    // AT_FDCWD makes relative paths start at the working directory, as in the other calls. errno
    // is read directly after the failed call, before anything can overwrite it.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return makeOk();
    return makeError(static_cast<int32_t>(errno));
}

Result<bool, int32_t> Filesystem::isEmpty(const Path& path) {
    std::error_code error;
    // For a folder this means no entries, for a file a size of 0.
    const bool empty = stdfs::is_empty(path, error);
    return outcome(empty, error);
}

Result<FileTime, int32_t> Filesystem::lastWriteTime(const Path& path) {
    std::error_code error;
    const stdfs::file_time_type time = stdfs::last_write_time(path, error);
    // The conversion runs even after a failure, on the clock's minimum value; outcome then
    // discards it in favour of the error.
    return outcome(toFileTime(time), error);
}

Result<void, int32_t> Filesystem::setLastWriteTime(const Path& path, FileTime time) {
    std::error_code error;
    stdfs::last_write_time(path, fromFileTime(time), error);
    return outcome(error);
}

Result<Path, int32_t> Filesystem::tempDirectoryPath() {
    std::error_code error;
    // Chosen from the environment, such as TMPDIR, and an error when the result is not a folder.
    Path path = stdfs::temp_directory_path(error);
    return outcome(std::move(path), error);
}

Result<Path, int32_t> Filesystem::executablePath() { return makeOk(Path(fs::getExecutablePath())); }

Result<Path, int32_t> Filesystem::absolute(const Path& path) {
    std::error_code error;
    // Only puts the working directory in front of a relative path; links stay unresolved and the
    // file need not exist.
    Path result = stdfs::absolute(path, error);
    return outcome(std::move(result), error);
}

Result<Path, int32_t> Filesystem::canonical(const Path& path) {
    std::error_code error;
    // Resolves links and dots, so the whole path must exist.
    Path result = stdfs::canonical(path, error);
    return outcome(std::move(result), error);
}

Result<Path, int32_t> Filesystem::weaklyCanonical(const Path& path) {
    std::error_code error;
    // Resolves the leading part that exists and only tidies the rest: with /a present and /a/x
    // missing, /a/x/../y gives /a/y.
    Path result = stdfs::weakly_canonical(path, error);
    return outcome(std::move(result), error);
}

Result<void, int32_t> Filesystem::createSymlink(const Path& target, const Path& link) {
    std::error_code error;
    // The target text is stored as given and need not exist; a relative one is later read from the
    // link's folder, not from the working directory.
    stdfs::create_symlink(target, link, error);
    return outcome(error);
}

Result<void, int32_t> Filesystem::createDirectorySymlink(const Path& target, const Path& link) {
    std::error_code error;
    stdfs::create_directory_symlink(target, link, error);
    return outcome(error);
}

Result<Path, int32_t> Filesystem::readSymlink(const Path& path) {
    std::error_code error;
    Path target = stdfs::read_symlink(path, error);
    return outcome(std::move(target), error);
}

Result<bool, int32_t> Filesystem::copyFile(const Path& from, const Path& to, CopyOptions options,
                                           CopyOptions moreOptions) {
    std::error_code error;
    // The two option sets are merged and cast, which works because CopyOptions has the standard
    // bit values. False without an error means an existing target was kept, as with SkipExisting.
    const bool copied = stdfs::copy_file(from, to, static_cast<stdfs::copy_options>(options | moreOptions), error);
    return outcome(copied, error);
}

Result<void, int32_t> Filesystem::copyDirectory(const Path& from, const Path& to, CopyOptions options,
                                                CopyOptions moreOptions, CopyOptions evenMoreOptions) {
    auto source = status(from);
    if (source.isError()) return makeError(source.unwrapErrorUnchecked());
    const FileType type = source.unwrapUnchecked().type;
    // std::filesystem::copy would also accept a single file, so other types are refused here. A
    // missing source is let through, and the copy below reports it.
    if (type != FileType::Directory && type != FileType::NotFound) {
        // The platform's last error is set too, so code that reads it sees the same number as the
        // result.
        PlatformUtils::setLastError(ENOTDIR);
        return makeError(static_cast<int32_t>(ENOTDIR));
    }
    // Recursive alone is 8 with neither link bit (16 or 32), so it becomes 24; Recursive with
    // SkipSymlinks is 40 and stays.
    CopyOptions all = options | moreOptions | evenMoreOptions;
    // Links inside the tree are copied as links unless the caller chose otherwise: the copy
    // never follows one out of the tree.
    if ((all & (CopyOptions::CopySymlinks | CopyOptions::SkipSymlinks)) == CopyOptions::None)
        all = all | CopyOptions::CopySymlinks;
    std::error_code error;
    stdfs::copy(from, to, static_cast<stdfs::copy_options>(all), error);
    return outcome(error);
}

Result<void, int32_t> Filesystem::copySymlink(const Path& from, const Path& to) {
    std::error_code error;
    // Creates a new link with the same stored text, so a relative link copied to another folder
    // may lead elsewhere.
    stdfs::copy_symlink(from, to, error);
    return outcome(error);
}

Result<void, std::string> Filesystem::forEachDirectoryEntry(const Path& path, const DirectoryCallback& callback,
                                                            DirectoryOptions options) {
    std::error_code error;
    // The path is tidied as text first, so walking a/./b gives entries starting with a/b. With
    // SkipPermissionDenied, a folder that may not be read is an empty walk and not an error.
    stdfs::directory_iterator iterator(path.lexically_normal(), static_cast<stdfs::directory_options>(options), error);
    if (error) return makeError(error.message());
    return walk(std::move(iterator), callback);
}

Result<void, std::string> Filesystem::forEachDirectoryEntryRecursive(const Path& path,
                                                                     const DirectoryCallback& callback,
                                                                     DirectoryOptions options) {
    std::error_code error;
    // Links to folders are reported but entered only with FollowDirectorySymlink.
    stdfs::recursive_directory_iterator iterator(path.lexically_normal(),
                                                 static_cast<stdfs::directory_options>(options), error);
    if (error) return makeError(error.message());
    return walk(std::move(iterator), callback);
}

// The null case keeps gCurrent usable, as the functions below dereference it without a check.
void setFilesystem(IFilesystem* filesystem) { gCurrent = filesystem != nullptr ? filesystem : &gBuiltIn; }

Result<std::unique_ptr<IFileStream>, int32_t> openFile(const Path& path, Access access, CreateDisposition disposition,
                                                       Sharing sharing) {
    return gCurrent->openFile(path, access, disposition, sharing);
}
Result<bool, int32_t> exists(const Path& path) { return gCurrent->exists(path); }
Result<bool, int32_t> equivalent(const Path& a, const Path& b) { return gCurrent->equivalent(a, b); }
Result<bool, int32_t> createDirectories(const Path& path) { return gCurrent->createDirectories(path); }
Result<uint64_t, int32_t> fileSize(const Path& path) { return gCurrent->fileSize(path); }
Result<FileStatus, int32_t> status(const Path& path) { return gCurrent->status(path); }
Result<FileStatus, int32_t> symlinkStatus(const Path& path) { return gCurrent->symlinkStatus(path); }
Result<bool, int32_t> remove(const Path& path) { return gCurrent->remove(path); }
Result<bool, int32_t> removeAll(const Path& path, bool recursive) { return gCurrent->removeAll(path, recursive); }
Result<void, int32_t> resizeFile(const Path& path, uint64_t size) { return gCurrent->resizeFile(path, size); }
Result<void, int32_t> rename(const Path& from, const Path& to) { return gCurrent->rename(from, to); }
Result<void, int32_t> exchange(const Path& a, const Path& b) { return gCurrent->exchange(a, b); }
Result<bool, int32_t> isEmpty(const Path& path) { return gCurrent->isEmpty(path); }
Result<FileTime, int32_t> lastWriteTime(const Path& path) { return gCurrent->lastWriteTime(path); }
Result<void, int32_t> setLastWriteTime(const Path& path, FileTime time) {
    return gCurrent->setLastWriteTime(path, time);
}
Result<Path, int32_t> tempDirectoryPath() { return gCurrent->tempDirectoryPath(); }
Result<Path, int32_t> executablePath() { return gCurrent->executablePath(); }
Result<Path, int32_t> absolute(const Path& path) { return gCurrent->absolute(path); }
Result<Path, int32_t> canonical(const Path& path) { return gCurrent->canonical(path); }
Result<Path, int32_t> weaklyCanonical(const Path& path) { return gCurrent->weaklyCanonical(path); }
Result<void, int32_t> createSymlink(const Path& target, const Path& link) {
    return gCurrent->createSymlink(target, link);
}
Result<void, int32_t> createDirectorySymlink(const Path& target, const Path& link) {
    return gCurrent->createDirectorySymlink(target, link);
}
Result<Path, int32_t> readSymlink(const Path& path) { return gCurrent->readSymlink(path); }
Result<bool, int32_t> copyFile(const Path& from, const Path& to, CopyOptions options, CopyOptions moreOptions) {
    return gCurrent->copyFile(from, to, options, moreOptions);
}
Result<void, int32_t> copyDirectory(const Path& from, const Path& to, CopyOptions options, CopyOptions moreOptions,
                                    CopyOptions evenMoreOptions) {
    return gCurrent->copyDirectory(from, to, options, moreOptions, evenMoreOptions);
}
Result<void, int32_t> copySymlink(const Path& from, const Path& to) { return gCurrent->copySymlink(from, to); }
Result<void, std::string> forEachDirectoryEntry(const Path& path, const DirectoryCallback& callback,
                                                DirectoryOptions options) {
    return gCurrent->forEachDirectoryEntry(path, callback, options);
}
Result<void, std::string> forEachDirectoryEntryRecursive(const Path& path, const DirectoryCallback& callback,
                                                         DirectoryOptions options) {
    return gCurrent->forEachDirectoryEntryRecursive(path, callback, options);
}

Result<FileType, int32_t> fileType(const Path& path) {
    auto status = gCurrent->status(path);
    if (status.isError()) return makeError(status.unwrapErrorUnchecked());
    return makeOk(status.unwrapUnchecked().type);
}

// A missing path succeeds with 0xFFFF, in which every mode bit is set, so test for that value
// before testing single bits.
Result<uint32_t, int32_t> permissions(const Path& path) {
    auto status = gCurrent->status(path);
    if (status.isError()) return makeError(status.unwrapErrorUnchecked());
    return makeOk(status.unwrapUnchecked().permissions);
}

Result<bool, int32_t> isDirectory(const Path& path) {
    auto status = gCurrent->status(path);
    if (status.isError()) return makeError(status.unwrapErrorUnchecked());
    // Status follows links, so a link to a folder counts as a folder.
    return makeOk(status.unwrapUnchecked().type == FileType::Directory);
}

Result<bool, int32_t> isRegularFile(const Path& path) {
    auto status = gCurrent->status(path);
    if (status.isError()) return makeError(status.unwrapErrorUnchecked());
    return makeOk(status.unwrapUnchecked().type == FileType::Regular);
}

Result<bool, int32_t> isSymlink(const Path& path) {
    // Must not use status, which follows the link and reports the type of its target.
    auto status = gCurrent->symlinkStatus(path);
    if (status.isError()) return makeError(status.unwrapErrorUnchecked());
    return makeOk(status.unwrapUnchecked().type == FileType::Symlink);
}

Result<SymlinkTarget, int32_t> resolveSymlinkTarget(const Path& link) {
    auto target = gCurrent->readSymlink(link);
    if (target.isError()) return makeError(target.unwrapErrorUnchecked());
    SymlinkTarget result;
    result.target = target.unwrapUnchecked();
    // Link /a/b/l holding ../c gives /a/b/../c and then /a/c. An absolute target replaces the
    // folder entirely. This is text work for one link only: the target need not exist, and further
    // links are not followed.
    result.resolved = (link.parent_path() / result.target).lexically_normal();
    return makeOk(std::move(result));
}

}  // namespace vel::fs
