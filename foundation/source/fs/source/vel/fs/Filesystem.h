/*
 * Declares the types and calls through which code opens, inspects, changes and walks files, with
 * an implementation that can be replaced at run time. IFilesystem is the contract, Filesystem the
 * disk version, and the free functions forward to the instance set by setFilesystem. A new
 * operation therefore needs a virtual method, an override and a forwarder. Failures come back in a
 * Result, which has to be checked before its value is used. Several enums are cast directly to the
 * numbers of the standard library or the stream library, so their values are part of the contract.
 */
#pragma once

// The process file system: one door through which the foundation's file code reaches the disk.
// Errors are system error numbers; directory walks answer with an error text.

#include <vel/ItrCtrl.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/FileStream.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vel::fs {

// The numbers match the standard library's file_type, as the conversion is a plain cast. The
// signed base type is needed for NotFound.
enum class FileType : int8_t {
    // No status was obtained. The built-in file system returns an error instead of this.
    None = 0,
    // A normal answer for a missing path, not a failure, so code that needs the file must test for
    // it.
    NotFound = -1,
    Regular = 1,
    Directory = 2,
    Symlink = 3,
    Block = 4,
    Character = 5,
    Fifo = 6,
    Socket = 7,
    // The path exists but its type could not be determined. The built-in status calls turn this
    // into an error, while its exists answers true.
    Unknown = 8,
};

// The defaults describe a status not yet filled in; a permissions value of 0 there does not mean
// that access is denied.
struct FileStatus {
    FileType type = FileType::None;
    uint32_t permissions = 0;  // POSIX mode bits; 0xFFFF when unknown (a missing path)
};

// Nanoseconds on the platform's file clock (not the Unix epoch: convert through the clock).
using FileTime = __int128;
FileTime toFileTime(std::filesystem::file_time_type time);
// Undoes toFileTime; a value that came from there returns unchanged.
std::filesystem::file_time_type fromFileTime(FileTime time);

// Bits with the values of std::filesystem::copy_options, to which they are cast. They combine with
// the operator below: Recursive and OverwriteExisting give 8 + 2 = 10. The standard library allows
// at most one bit from each of three groups, marked below.
enum class CopyOptions : uint32_t {
    None = 0,
    // First group, for a target file that already exists: 1, 2 or 4. With none of them, such a
    // target is an error.
    SkipExisting = 1,
    OverwriteExisting = 2,
    // Replaces the target only when the source is newer.
    UpdateExisting = 4,
    Recursive = 8,
    // Second group, for links in the source: 16 or 32. copyDirectory adds CopySymlinks when
    // neither is given.
    CopySymlinks = 16,
    SkipSymlinks = 32,
    // Third group, for what is made in place of file copies: 64, 128 or 256.
    DirectoriesOnly = 64,
    CreateSymlinks = 128,
    CreateHardLinks = 256,
};

// Cast to std::filesystem::directory_options, so the values must stay equal to the standard ones.
// By default links to folders are not entered and a folder that may not be read is an error.
enum class DirectoryOptions : uint32_t { None = 0, FollowDirectorySymlink = 1, SkipPermissionDenied = 2 };

// Read and Write are bits, and ReadWrite is their sum, 3. The numbers go to the stream library
// unchanged, and anything above 3 is refused by an assertion.
enum class Access : uint32_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

// What to do depending on whether the file exists. Counting starts at 1, so a zero-initialized
// value is not valid and triggers an assertion in openFile.
enum class CreateDisposition : uint32_t {
    CreateNew = 1,     // fail when it exists
    CreateAlways = 2,  // create or truncate
    OpenExisting = 3,
    OpenAlways = 4,  // create when missing, keep contents
    TruncateExisting = 5,
    Default = 6,  // OpenAlways when writing, OpenExisting when only reading
};

// What other openers may do while the file is open. The values are bits that can be combined, such
// as Read with Write for 3; openFile ignores bits outside these three.
enum class Sharing : uint32_t { None = 0, Read = 1, Write = 2, Delete = 4 };

// A scoped enum has no bit operators of its own, so this defines | and & by way of uint32_t. They
// are constexpr, so combined options can be used in constants.
#define VEL_FS_BIT_SET(Type)                                                           \
    constexpr Type operator|(Type a, Type b) {                                         \
        return static_cast<Type>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b)); \
    }                                                                                  \
    constexpr Type operator&(Type a, Type b) {                                         \
        return static_cast<Type>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b)); \
    }
// Only the enums meant to be combined get the operators. FileType, Access and CreateDisposition
// are left out, so joining two of their values with | does not compile.
VEL_FS_BIT_SET(CopyOptions)
VEL_FS_BIT_SET(DirectoryOptions)
VEL_FS_BIT_SET(Sharing)
#undef VEL_FS_BIT_SET

struct SymlinkTarget {
    Path target;    // as stored in the link
    Path resolved;  // the target below the link's folder, lexically normal
};

// The entry a walk hands its callback; its path text is built on first use and kept.
class DirectoryEntryView {
public:
    // Borrows the entry without copying it, so the view must not outlive it. In a walk, that means
    // until the callback returns.
    explicit DirectoryEntryView(const std::filesystem::directory_entry& entry) : mEntry(entry) {}

    const std::filesystem::directory_entry& entry() const { return mEntry; }
    // The reference stays valid as long as the view does; copy the string to keep it longer.
    const std::string& path() const;
    // Asks the installed file system anew on each call, so the answer can differ from what the
    // entry had cached and can fail if the file has gone since.
    Result<uint64_t, int32_t> fileSize() const;

private:
    const std::filesystem::directory_entry& mEntry;
    // Mutable because path() is const yet fills it; empty until the first call.
    mutable std::optional<std::string> mPath;
};

using DirectoryCallback = std::function<Result<ItrCtrl, std::string>(const DirectoryEntryView&)>;

// Implement this to stand in for the disk. Apart from exchange, the operations are pure, so a new
// implementation has to supply them. The parameters have no defaults here; those are on the free
// functions, because a default on a virtual method follows the static type and not the object.
class IFilesystem {
public:
    virtual ~IFilesystem() = default;

    // On success the caller owns the stream.
    virtual Result<std::unique_ptr<IFileStream>, int32_t> openFile(const Path& path, Access access,
                                                                   CreateDisposition disposition, Sharing sharing) = 0;
    virtual Result<bool, int32_t> exists(const Path& path) = 0;
    virtual Result<bool, int32_t> equivalent(const Path& a, const Path& b) = 0;
    virtual Result<bool, int32_t> createDirectories(const Path& path) = 0;
    virtual Result<uint64_t, int32_t> fileSize(const Path& path) = 0;
    // Follows links and so describes the target, while symlinkStatus describes the link itself.
    virtual Result<FileStatus, int32_t> status(const Path& path) = 0;
    virtual Result<FileStatus, int32_t> symlinkStatus(const Path& path) = 0;
    virtual Result<bool, int32_t> remove(const Path& path) = 0;
    // With recursive false this behaves like remove. The flag has no default, so each caller has
    // to choose.
    virtual Result<bool, int32_t> removeAll(const Path& path, bool recursive) = 0;
    virtual Result<void, int32_t> resizeFile(const Path& path, uint64_t size) = 0;
    // Replaces an existing target file, unlike exchange, which keeps both.
    virtual Result<void, int32_t> rename(const Path& from, const Path& to) = 0;
    virtual Result<bool, int32_t> isEmpty(const Path& path) = 0;
    virtual Result<FileTime, int32_t> lastWriteTime(const Path& path) = 0;
    virtual Result<void, int32_t> setLastWriteTime(const Path& path, FileTime time) = 0;
    virtual Result<Path, int32_t> tempDirectoryPath() = 0;
    virtual Result<Path, int32_t> executablePath() = 0;
    virtual Result<Path, int32_t> absolute(const Path& path) = 0;
    virtual Result<Path, int32_t> canonical(const Path& path) = 0;
    // Unlike canonical, accepts a path whose last parts do not exist yet, such as a file about to
    // be created.
    virtual Result<Path, int32_t> weaklyCanonical(const Path& path) = 0;
    virtual Result<void, int32_t> createSymlink(const Path& target, const Path& link) = 0;
    virtual Result<void, int32_t> createDirectorySymlink(const Path& target, const Path& link) = 0;
    virtual Result<Path, int32_t> readSymlink(const Path& path) = 0;
    // The two option sets are joined with | and have no separate meaning. The answer tells whether
    // a copy was made.
    virtual Result<bool, int32_t> copyFile(const Path& from, const Path& to, CopyOptions options,
                                           CopyOptions moreOptions) = 0;
    virtual Result<void, int32_t> copyDirectory(const Path& from, const Path& to, CopyOptions options,
                                                CopyOptions moreOptions, CopyOptions evenMoreOptions) = 0;
    virtual Result<void, int32_t> copySymlink(const Path& from, const Path& to) = 0;
    // The callback decides after each entry whether to go on. Ending early through Stop is a
    // success; an error text from the callback becomes the result of the walk.
    virtual Result<void, std::string> forEachDirectoryEntry(const Path& path, const DirectoryCallback& callback,
                                                            DirectoryOptions options) = 0;
    virtual Result<void, std::string> forEachDirectoryEntryRecursive(const Path& path,
                                                                     const DirectoryCallback& callback,
                                                                     DirectoryOptions options) = 0;
    // Swaps the two existing paths in one step (renameat2 with RENAME_EXCHANGE); EINVAL where the
    // file system cannot. Not pure: an instance that does not replace it reaches the disk.
    virtual Result<void, int32_t> exchange(const Path& a, const Path& b);
};

// Over the standard file-system calls; stateless, usable from any thread.
class Filesystem : public IFilesystem {
public:
    // exchange is not among these overrides, so this class uses the version in IFilesystem.
    Result<std::unique_ptr<IFileStream>, int32_t> openFile(const Path& path, Access access,
                                                           CreateDisposition disposition, Sharing sharing) override;
    Result<bool, int32_t> exists(const Path& path) override;
    Result<bool, int32_t> equivalent(const Path& a, const Path& b) override;
    Result<bool, int32_t> createDirectories(const Path& path) override;
    Result<uint64_t, int32_t> fileSize(const Path& path) override;
    Result<FileStatus, int32_t> status(const Path& path) override;
    Result<FileStatus, int32_t> symlinkStatus(const Path& path) override;
    Result<bool, int32_t> remove(const Path& path) override;
    Result<bool, int32_t> removeAll(const Path& path, bool recursive) override;
    Result<void, int32_t> resizeFile(const Path& path, uint64_t size) override;
    Result<void, int32_t> rename(const Path& from, const Path& to) override;
    Result<bool, int32_t> isEmpty(const Path& path) override;
    Result<FileTime, int32_t> lastWriteTime(const Path& path) override;
    Result<void, int32_t> setLastWriteTime(const Path& path, FileTime time) override;
    Result<Path, int32_t> tempDirectoryPath() override;
    Result<Path, int32_t> executablePath() override;
    Result<Path, int32_t> absolute(const Path& path) override;
    Result<Path, int32_t> canonical(const Path& path) override;
    Result<Path, int32_t> weaklyCanonical(const Path& path) override;
    Result<void, int32_t> createSymlink(const Path& target, const Path& link) override;
    Result<void, int32_t> createDirectorySymlink(const Path& target, const Path& link) override;
    Result<Path, int32_t> readSymlink(const Path& path) override;
    Result<bool, int32_t> copyFile(const Path& from, const Path& to, CopyOptions options,
                                   CopyOptions moreOptions) override;
    Result<void, int32_t> copyDirectory(const Path& from, const Path& to, CopyOptions options, CopyOptions moreOptions,
                                        CopyOptions evenMoreOptions) override;
    Result<void, int32_t> copySymlink(const Path& from, const Path& to) override;
    Result<void, std::string> forEachDirectoryEntry(const Path& path, const DirectoryCallback& callback,
                                                    DirectoryOptions options) override;
    Result<void, std::string> forEachDirectoryEntryRecursive(const Path& path, const DirectoryCallback& callback,
                                                             DirectoryOptions options) override;
};

// Installs the process instance; null puts the built-in one back. The object is borrowed and
// must stay alive while installed. Meant for start-up, before other threads use the file system.
void setFilesystem(IFilesystem* filesystem);

// Each calls the current instance.
Result<std::unique_ptr<IFileStream>, int32_t> openFile(const Path& path, Access access, CreateDisposition disposition,
                                                       Sharing sharing);
Result<bool, int32_t> exists(const Path& path);
Result<bool, int32_t> equivalent(const Path& a, const Path& b);
Result<bool, int32_t> createDirectories(const Path& path);
Result<uint64_t, int32_t> fileSize(const Path& path);
Result<FileStatus, int32_t> status(const Path& path);
Result<FileStatus, int32_t> symlinkStatus(const Path& path);
Result<bool, int32_t> remove(const Path& path);
Result<bool, int32_t> removeAll(const Path& path, bool recursive);
Result<void, int32_t> resizeFile(const Path& path, uint64_t size);
Result<void, int32_t> rename(const Path& from, const Path& to);
// The only forwarder whose method has a body in the interface; for both paths to be swapped, both
// must exist.
Result<void, int32_t> exchange(const Path& a, const Path& b);
Result<bool, int32_t> isEmpty(const Path& path);
Result<FileTime, int32_t> lastWriteTime(const Path& path);
Result<void, int32_t> setLastWriteTime(const Path& path, FileTime time);
Result<Path, int32_t> tempDirectoryPath();
Result<Path, int32_t> executablePath();
Result<Path, int32_t> absolute(const Path& path);
Result<Path, int32_t> canonical(const Path& path);
Result<Path, int32_t> weaklyCanonical(const Path& path);
Result<void, int32_t> createSymlink(const Path& target, const Path& link);
Result<void, int32_t> createDirectorySymlink(const Path& target, const Path& link);
Result<Path, int32_t> readSymlink(const Path& path);
// The extra option argument lets callers list flags separately instead of joining them; None adds
// no bits.
Result<bool, int32_t> copyFile(const Path& from, const Path& to, CopyOptions options,
                               CopyOptions moreOptions = CopyOptions::None);
Result<void, int32_t> copyDirectory(const Path& from, const Path& to, CopyOptions options,
                                    CopyOptions moreOptions = CopyOptions::None,
                                    CopyOptions evenMoreOptions = CopyOptions::None);
Result<void, int32_t> copySymlink(const Path& from, const Path& to);
// Entries directly in the folder only, in no guaranteed order.
Result<void, std::string> forEachDirectoryEntry(const Path& path, const DirectoryCallback& callback,
                                                DirectoryOptions options = DirectoryOptions::None);
// The same contract as the flat walk, applied to the whole tree, with a folder reported before its
// contents.
Result<void, std::string> forEachDirectoryEntryRecursive(const Path& path, const DirectoryCallback& callback,
                                                         DirectoryOptions options = DirectoryOptions::None);

// Built on status (symlinkStatus for isSymlink); a missing path is NotFound or false.
Result<FileType, int32_t> fileType(const Path& path);
// For a missing path this succeeds with 0xFFFF instead of giving an error.
Result<uint32_t, int32_t> permissions(const Path& path);
// False covers a missing path as well as another type; an error means that the status could not be
// read.
Result<bool, int32_t> isDirectory(const Path& path);
Result<bool, int32_t> isRegularFile(const Path& path);
Result<bool, int32_t> isSymlink(const Path& path);

// The text stored in the link and that text taken below the link's folder.
Result<SymlinkTarget, int32_t> resolveSymlinkTarget(const Path& link);

}  // namespace vel::fs
