/*
 * Replaces save files with restored ones through renames, keeping a journal on disk from which a
 * stopped restore can be undone or finished. The calls go in order: plan() picks the steps and
 * names, begin() settles an older journal and places its own, createStaged() makes the new files,
 * and apply() sets the old ones aside, renames the new ones in, marks the journal done and deletes
 * the old. Until that mark, recovery undoes; after it, recovery finishes. rollBack() works from
 * flags in memory, recovery from what the disk shows. A flock on the open journal tells a running
 * restore from a stopped one.
 */
#include <vel/services/cloudsync/SaveFolderChange.h>

#include <vel/foundation/utilities/Encodings.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cloudsync/LocalState.h>
#include <vel/services/cloudsync/LocalStateBackup.h>
#include <vel/services/logging/Log.h>

#include <QByteArray>
#include <QDataStream>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace vel::services::cloudsync {

namespace {

constexpr quint32 kJournalMagic = 0x52535452;
// Raising this makes journals of the old layout unreadable, and recoverJournal removes an
// unreadable journal without undoing its steps.
constexpr qint32 kJournalVersion = 1;
// The state byte follows the magic: a restore marks its journal done by rewriting it alone.
constexpr off_t kStateOffset = 4;
constexpr char kBegun = 'B';
constexpr char kDone = 'D';

// Closes its descriptor on leaving scope and cannot be copied, so two objects never close the same
// one by copying. begin() keeps its journal open past the scope by taking fd out and leaving -1.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Unknown is kept apart from Absent so that a failed lookup, such as one without permission, is
// not taken for a free name.
enum class Entry { Absent, Regular, Other, Unknown };

Entry entryAt(int folder, const std::string& name) {
    struct stat info {};
    // A symbolic link is not followed and so counts as Other, which plan() refuses as a target.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISREG(info.st_mode) ? Entry::Regular : Entry::Other;
    return errno == ENOENT ? Entry::Absent : Entry::Unknown;
}

// A rename inside one folder that never replaces what stands at the new name.
bool renameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL comes from a file system that lacks the flag, ENOSYS from a kernel that lacks the
    // call. Other errors, such as EEXIST for a taken name, are final.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link fails as well when the name is taken.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
    return ::unlinkat(folder, from.c_str(), 0) == 0 || errno == ENOENT;
}

// A name already gone counts as removed, so an undo or recovery can be repeated. Something other
// than a regular file is left alone, with errno set by hand because callers log it.
bool removeRegular(int folder, const std::string& name) {
    const Entry entry = entryAt(folder, name);
    if (entry == Entry::Absent) return true;
    if (entry != Entry::Regular) {
        errno = EINVAL;
        return false;
    }
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

// A write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at 4096
// with 5904 left.
bool writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and begin() reports errno.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// "/s/a" gives "/s", "/a" gives "/", and a bare "a" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Syncing a file does not cover its name in the folder, so the folder is synced as well. This is
// best effort: a failure is not reported.
void syncFolder(const std::string& path) {
    Descriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd >= 0) (void)::fsync(folder.fd);
}

QByteArray bytesOf(const std::string& text) { return QByteArray(text.data(), static_cast<int>(text.size())); }
std::string textOf(const QByteArray& bytes) {
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The part of a Step that goes to disk. It has no progress flags; recoverStep works out from the
// names present how far a step got.
struct JournalStep {
    std::string path;
    std::string aside;
    std::string staged;
};

struct Journal {
    char state = kBegun;
    std::vector<JournalStep> steps;
};

QByteArray journalBytes(const std::vector<JournalStep>& steps) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The four-byte magic followed by a one-byte state puts the state at kStateOffset. Changing
    // these first two fields would make apply() overwrite the wrong byte.
    out << kJournalMagic << static_cast<quint8>(kBegun) << kJournalVersion << static_cast<quint32>(steps.size());
    for (const JournalStep& step : steps) out << bytesOf(step.path) << bytesOf(step.aside) << bytesOf(step.staged);
    return bytes;
}

vel::Result<Journal, std::string> readJournal(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return vel::makeError(std::string(std::strerror(errno)));
    // Checked before the buffer is allocated. begin() refuses to write a journal above the same
    // limit.
    if (static_cast<uint64_t>(info.st_size) > kMaxRestoreJournalSize) return vel::makeError(std::string("too large"));
    QByteArray bytes(static_cast<int>(info.st_size), '\0');
    size_t done = 0;
    while (done < static_cast<size_t>(bytes.size())) {
        const ssize_t n =
                ::pread(fd, bytes.data() + done, static_cast<size_t>(bytes.size()) - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes here means the file became shorter after its size was taken.
        if (n <= 0) return vel::makeError(std::string("cut short"));
        done += static_cast<size_t>(n);
    }
    QDataStream in(bytes);
    quint32 magic = 0;
    quint8 state = 0;
    qint32 version = 0;
    quint32 count = 0;
    in >> magic >> state >> version >> count;
    if (in.status() != QDataStream::Ok || magic != kJournalMagic || version != kJournalVersion ||
        (state != static_cast<quint8>(kBegun) && state != static_cast<quint8>(kDone))) {
        return vel::makeError(std::string("not a restore journal"));
    }
    Journal journal;
    journal.state = static_cast<char>(state);
    // Grown as the steps are read, never sized by the count the file claims.
    for (quint32 i = 0; i < count; ++i) {
        QByteArray path, aside, staged;
        in >> path >> aside >> staged;
        // Tested after each step, so a count that is too large ends at the first read past the
        // data.
        if (in.status() != QDataStream::Ok) return vel::makeError(std::string("cut short"));
        journal.steps.push_back({textOf(path), textOf(aside), textOf(staged)});
    }
    if (!in.atEnd()) return vel::makeError(std::string("bytes after the last step"));
    return vel::makeOk(std::move(journal));
}

// A name the journal gives is a plain name in the step's folder, of the form plan() makes.
bool isStepName(const std::string& name) {
    // Empty is allowed because a step may lack either name. The slash test matters beside the
    // prefix: ".quarn-restore-x/../save" has the right start but would lead elsewhere.
    return name.empty() || (name.rfind(".quarn-restore-", 0) == 0 && name.find('/') == std::string::npos);
}

// Undoes (journal begun) or finishes (journal done) one step of a stopped restore from what the
// disk shows: a staged file still there was never renamed in; a file set aside is still set aside.
bool recoverStep(const JournalStep& step, const SaveFilePlace& place, char state) {
    std::string leaf;
    Descriptor folder(openSaveFolder(place, leaf));
    if (folder.fd < 0) {
        // A folder that went took the step's files with it.
        if (errno == ENOENT) return true;
        VEL_LOG(ERROR, "[CloudSync] Cannot reach [{}] to put a stopped restore right: {}", step.path,
                std::strerror(errno));
        return false;
    }
    if (state == kDone) {
        // The restored files are in place and stay; just the leftovers under the step's own names
        // go.
        bool ok = true;
        for (const std::string* name : {&step.aside, &step.staged}) {
            if (name->empty() || removeRegular(folder.fd, *name)) continue;
            VEL_LOG(WARN, "[CloudSync] Failed to remove file [{}] [{}]", step.path, errno);
            ok = false;
        }
        return ok;
    }
    bool stagedThere = false;
    if (!step.staged.empty() && entryAt(folder.fd, step.staged) == Entry::Regular) {
        stagedThere = true;
        (void)::unlinkat(folder.fd, step.staged.c_str(), 0);
    }
    // Only "may": the staged file is also missing if the restore stopped before making it. If the
    // old file was not yet set aside either, no file stands at the aside name, both branches below
    // are passed over and the original stays untouched.
    const bool mayBeInstalled = !step.staged.empty() && !stagedThere;
    if (!step.aside.empty() && entryAt(folder.fd, step.aside) == Entry::Regular) {
        // The restored file has to go first, since renameNoReplace refuses a taken name. If the
        // staged file was still there, whatever stands at the path did not come from it, so it is
        // kept and the rename fails.
        if (mayBeInstalled && !removeRegular(folder.fd, leaf)) {
            VEL_LOG(ERROR, "[CloudSync] Could not put back [{}], it stays as [{}]: {}", step.path, step.aside,
                    std::strerror(errno));
            return false;
        }
        if (!renameNoReplace(folder.fd, step.aside, leaf)) {
            VEL_LOG(ERROR, "[CloudSync] Could not put back [{}], it stays as [{}]: {}", step.path, step.aside,
                    std::strerror(errno));
            return false;
        }
        return true;
    }
    // Nothing stood at a path without an aside name, so what stands there now the restore made.
    if (step.aside.empty() && mayBeInstalled && !removeRegular(folder.fd, leaf)) {
        VEL_LOG(WARN, "[CloudSync] Failed to remove file [{}] [{}]", step.path, errno);
        return false;
    }
    return true;
}

// True when no journal stands at the path any more.
bool recoverJournal(const std::string& journalPath, const SaveFileCriteria& criteria) {
    // O_NOFOLLOW refuses a symbolic link at the journal's name, and O_NONBLOCK keeps the open from
    // waiting on a special file that the type test below turns away.
    Descriptor journal(::open(journalPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (journal.fd < 0) {
        if (errno == ENOENT) return true;
        VEL_LOG(WARN, "[CloudSync] Cannot open the restore journal [{}]: {}", journalPath, std::strerror(errno));
        return false;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(journal.fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        VEL_LOG(WARN, "[CloudSync] The restore journal [{}] is not a regular file", journalPath);
        return false;
    }
    // Held by a running restore.
    if (::flock(journal.fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Removed (and maybe made anew) by its restore between the open and the lock.
    if (::lstat(journalPath.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev)
        return errno == ENOENT;
    // Read only once the lock is held and the name is known to still mean this file, so no running
    // restore can be changing the state byte.
    auto read = readJournal(journal.fd);
    if (!read.isOk()) {
        // It is written whole before the first change, so an unreadable one set nothing aside.
        VEL_LOG(WARN, "[CloudSync] Removing the unreadable restore journal [{}]: {}", journalPath,
                read.peekErrorUnchecked());
        return ::unlink(journalPath.c_str()) == 0 || errno == ENOENT;
    }
    const Journal& found = read.peekUnchecked();
    std::vector<SaveFilePlace> places;
    // All steps are checked before the first is touched, so one bad name leaves the save files as
    // they were. places runs parallel to steps.
    for (const JournalStep& step : found.steps) {
        auto place = placeInRoots(criteria, step.path);
        if (!place.isOk() || !isStepName(step.aside) || !isStepName(step.staged)) {
            // Another game's, or not ours at all: nothing outside these save folders is touched.
            VEL_LOG(WARN, "[CloudSync] The restore journal [{}] names [{}] outside the save folders; it is left",
                    journalPath, step.path);
            return false;
        }
        places.push_back(place.unwrapUnchecked());
    }
    VEL_LOG(INFO, "[CloudSync] Putting right a stopped restore [{}]: {}", journalPath,
            found.state == kDone ? "finishing it" : "putting the saves it replaced back");
    // A failed step does not stop the rest, but it keeps the journal on disk for another try.
    bool ok = true;
    for (size_t i = found.steps.size(); i > 0; --i) {
        if (!recoverStep(found.steps[i - 1], places[i - 1], found.state)) ok = false;
    }
    if (!ok) return false;
    return ::unlink(journalPath.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

// One file of the change. Steps below mTargets have a staged name and get a new file; those after
// it only have an old file to remove. The flags record what was really done on disk, and
// rollBack() undoes exactly that.
struct SaveFolderChange::Step {
    std::string path;
    SaveFilePlace place;
    std::string aside;   // empty when nothing stands at the path
    std::string staged;  // empty for a file that only goes
    bool stagedMade = false;
    bool setAside = false;
    bool installed = false;
};

// A target that cannot be placed, opened or replaced fails the whole plan, while a file found by
// the scan that has the same trouble is skipped and stays where it is.
vel::Result<std::unique_ptr<SaveFolderChange>, std::string> SaveFolderChange::plan(
        const SaveFileCriteria& criteria, const std::vector<std::string>& targets) {
    std::unique_ptr<SaveFolderChange> change(new SaveFolderChange());
    std::string token = vel::foundation::generateUuid();
    std::erase(token, '-');
    // The token keeps the names of separate restores apart and the index those within one: the
    // third target gets names ending in "-2.old" and "-2.new".
    const auto name = [&](size_t index, const char* kind) {
        return fmt::format(".quarn-restore-{}-{}.{}", token, index, kind);
    };
    std::unordered_set<std::string> placed;
    for (const std::string& path : targets) {
        auto place = placeInRoots(criteria, path);
        if (!place.isOk()) return vel::makeError(fmt::format("[{}] {}", path, place.peekErrorUnchecked()));
        const SaveFilePlace& at = place.peekUnchecked();
        // Compared by resolved place, not by the path as given. With a duplicate, the second step
        // would find its file already set aside and apply() would fail.
        if (!placed.insert(at.root + at.relative).second) return vel::makeError(fmt::format("[{}] named twice", path));
        std::string leaf;
        Descriptor folder(openSaveFolder(at, leaf));
        if (folder.fd < 0) return vel::makeError(fmt::format("[{}] cannot be written: {}", path, std::strerror(errno)));
        const Entry entry = entryAt(folder.fd, leaf);
        if (entry == Entry::Other || entry == Entry::Unknown)
            return vel::makeError(fmt::format("[{}] is not a regular file", path));
        const size_t index = change->mSteps.size();
        // An empty aside name records that nothing stood at the path, which tells recovery that it
        // may remove what it finds there.
        change->mSteps.push_back(
                Step{path, at, entry == Entry::Regular ? name(index, "old") : std::string(), name(index, "new")});
    }
    change->mTargets = change->mSteps.size();
    // The saves the restore does not name are set aside too, so that no current save is mixed with
    // the restored set. Targets turn up in this scan again and are dropped through placed.
    for (const std::string& path : findFilesToSync(criteria, true)) {
        auto place = placeInRoots(criteria, path);
        if (!place.isOk()) continue;
        const SaveFilePlace& at = place.peekUnchecked();
        if (!placed.insert(at.root + at.relative).second) continue;
        std::string leaf;
        Descriptor folder(openSaveFolder(at, leaf));
        if (folder.fd < 0 || entryAt(folder.fd, leaf) != Entry::Regular) continue;
        const size_t index = change->mSteps.size();
        change->mSteps.push_back(Step{path, at, name(index, "old"), std::string()});
    }
    return vel::makeOk(std::move(change));
}

// Dropping the object before apply() has finished undoes what was done, including staged files
// that were never renamed in.
SaveFolderChange::~SaveFolderChange() {
    if (!mFinished) (void)rollBack();
}

vel::Result<void, std::string> SaveFolderChange::begin(const std::string& journalPath,
                                                       const SaveFileCriteria& criteria) {
    // An older journal has to be settled first, because the link below fails while the name is
    // taken.
    if (!recoverJournal(journalPath, criteria))
        return vel::makeError(fmt::format("the restore journal [{}] is held or could not be put right", journalPath));
    std::vector<JournalStep> steps;
    steps.reserve(mSteps.size());
    for (const Step& step : mSteps) steps.push_back({step.path, step.aside, step.staged});
    const QByteArray bytes = journalBytes(steps);
    // The limit readJournal applies: a larger journal could be written but would later be
    // discarded as unreadable.
    if (static_cast<uint64_t>(bytes.size()) > kMaxRestoreJournalSize)
        return vel::makeError(std::string("too many files for one restore"));
    // Written and locked under a name of its own, then linked in whole: nobody finds it half written.
    std::string temporary = journalPath + ".XXXXXX";
    // mkostemp fills in the X's in place, so temporary then holds the real name. O_CLOEXEC matters
    // for the lock: a copy of the descriptor inherited by a started program would keep it held.
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.fd < 0) return vel::makeError(fmt::format("cannot write [{}]: {}", journalPath, std::strerror(errno)));
    const auto failed = [&](const char* what) {
        // Saved before the unlink, which may change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        return vel::makeError(fmt::format("cannot {} [{}]: {}", what, journalPath, std::strerror(error)));
    };
    // The lock belongs to the open file and not to its name, so the journal is already locked when
    // it appears under journalPath.
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return failed("lock");
    if (!writeAll(file.fd, bytes.constData(), static_cast<size_t>(bytes.size())) || ::fsync(file.fd) != 0)
        return failed("write");
    // Unlike a rename, a link fails if the name exists, so a journal that another restore placed
    // since the recovery above is not overwritten.
    if (::link(temporary.c_str(), journalPath.c_str()) != 0) return failed("place");
    ::unlink(temporary.c_str());
    syncFolder(journalPath);
    mJournalPath = journalPath;
    // The member takes over the descriptor and with it the lock; -1 keeps the local object from
    // closing it.
    mJournal = file.fd;
    file.fd = -1;
    return vel::makeOk();
}

// target is the position in the list given to plan(). The caller gets the descriptor to write to,
// or -1.
int SaveFolderChange::createStaged(size_t target) {
    if (target >= mTargets) {
        errno = EINVAL;
        return -1;
    }
    Step& step = mSteps[target];
    std::string leaf;
    Descriptor folder(openSaveFolder(step.place, leaf));
    if (folder.fd < 0) return -1;
    const int fd = createFileInFolder(folder.fd, step.staged);
    // apply() refuses a target without this flag, and rollBack() uses it to know there is a file
    // to remove.
    if (fd >= 0) step.stagedMade = true;
    return fd;
}

bool SaveFolderChange::apply() {
    if (mJournal < 0) return rollBack();
    const auto stop = [&](const Step& step, const char* what) {
        // Logged before the undo, whose own calls would overwrite errno.
        VEL_LOG(ERROR, "[CloudSync] Could not {} [{}]: {}", what, step.path, std::strerror(errno));
        (void)rollBack();
        return false;
    };
    // All the old files are set aside before the first new one goes in.
    for (Step& step : mSteps) {
        if (step.aside.empty()) continue;
        std::string leaf;
        Descriptor folder(openSaveFolder(step.place, leaf));
        // What was planned must still stand there: a file that went or changed kind is no longer known.
        if (folder.fd < 0 || entryAt(folder.fd, leaf) != Entry::Regular) return stop(step, "set aside");
        if (!renameNoReplace(folder.fd, leaf, step.aside)) return stop(step, "set aside");
        step.setAside = true;
        notifySaveFileStep(SaveFileStep::SetAside, step.path);
    }
    for (size_t i = 0; i < mTargets; ++i) {
        Step& step = mSteps[i];
        std::string leaf;
        Descriptor folder(openSaveFolder(step.place, leaf));
        // The rename also fails if something has appeared at the path since the old file left, and
        // then the whole change is undone.
        if (folder.fd < 0 || !step.stagedMade || !renameNoReplace(folder.fd, step.staged, leaf))
            return stop(step, "put in place");
        // The file has moved from the staged name to the real one, so the flags swap and an undo
        // now removes it there.
        step.stagedMade = false;
        step.installed = true;
        notifySaveFileStep(SaveFileStep::Restored, step.path);
    }
    const char done = kDone;
    // The turning point of the restore: one byte goes from 'B' to 'D'. It must be synced before
    // the first old file is deleted, or a power loss could leave a journal that says undo with
    // nothing left to put back.
    const bool marked = ::pwrite(mJournal, &done, 1, kStateOffset) == 1;
    if (!marked || ::fdatasync(mJournal) != 0) {
        VEL_LOG(ERROR, "[CloudSync] Could not mark the restore journal [{}] done: {}", mJournalPath,
                std::strerror(errno));
        // A journal left behind by the undo must not read as done, or its recovery would finish it.
        const char begun = kBegun;
        if (marked) (void)::pwrite(mJournal, &begun, 1, kStateOffset);
        (void)rollBack();
        return false;
    }
    // Past the mark there is no way back, so a file that cannot be deleted is only logged and the
    // restore still counts as done.
    bool removed = true;
    for (Step& step : mSteps) {
        if (!step.setAside) continue;
        notifySaveFileStep(SaveFileStep::Removing, step.path);
        std::string leaf;
        Descriptor folder(openSaveFolder(step.place, leaf));
        if (folder.fd < 0 || !removeRegular(folder.fd, step.aside)) {
            VEL_LOG(WARN, "[CloudSync] Failed to remove file [{}] [{}]", step.path, errno);
            removed = false;
            continue;
        }
        step.setAside = false;
    }
    mFinished = true;
    // A file set aside that stayed is removed by the next restore or sync, which finds the journal done.
    if (removed) {
        dropJournal();
    } else {
        ::close(mJournal);
        mJournal = -1;
    }
    return true;
}

bool SaveFolderChange::rollBack() {
    // Set first, so the destructor does not start a second undo even if this one fails.
    mFinished = true;
    bool ok = true;
    for (size_t i = mSteps.size(); i > 0; --i) {
        Step& step = mSteps[i - 1];
        // A step with nothing to undo is passed over before its folder is opened, so an
        // unreachable folder counts as a failure only where work is left.
        if (!step.stagedMade && !step.installed && !step.setAside) continue;
        std::string leaf;
        Descriptor folder(openSaveFolder(step.place, leaf));
        if (folder.fd < 0) {
            ok = false;
            continue;
        }
        // Each flag is cleared only when its undo succeeded, so one still set at the end marks a
        // leftover and keeps the journal.
        if (step.stagedMade && removeRegular(folder.fd, step.staged)) step.stagedMade = false;
        if (step.installed && removeRegular(folder.fd, leaf)) step.installed = false;
        if (step.setAside) {
            // The restored file must be gone before the old one can take its name back. If it
            // could not be removed, the old save stays under its aside name.
            if (!step.installed && renameNoReplace(folder.fd, step.aside, leaf)) {
                step.setAside = false;
            } else {
                VEL_LOG(ERROR, "[CloudSync] Could not put back [{}], it stays as [{}]: {}", step.path, step.aside,
                        std::strerror(errno));
            }
        }
        if (step.stagedMade || step.installed || step.setAside) ok = false;
    }
    if (ok) {
        dropJournal();
    } else if (mJournal >= 0) {
        // Left for the next restore or sync to put right.
        ::close(mJournal);
        mJournal = -1;
    }
    return ok;
}

void SaveFolderChange::dropJournal() {
    if (mJournal < 0) return;
    // Removed while still held, so no other restore takes it for a stopped one.
    ::unlink(mJournalPath.c_str());
    ::close(mJournal);
    mJournal = -1;
}

// Best effort: a journal that is held or cannot be put right stays, and begin() on the same path
// refuses while that lasts.
void recoverInterruptedRestore(const std::string& backupPath, const SaveFileCriteria& criteria) {
    (void)recoverJournal(backupPath + kRestoreJournalSuffix, criteria);
}

void recoverInterruptedRestores(const SaveFileCriteria& criteria, const vel::domain::model::cloudsync::CloudId& cloudId,
                                const std::string& folderA, const std::string& folderB) {
    // For the id "abc" the first form must match whole, while the second matches by its ending, as
    // in "u1-abc.uback" plus the suffix. The dash keeps "xabc.uback" out.
    const std::string back = cloudId.get() + ".back" + kRestoreJournalSuffix;
    const std::string uback = "-" + cloudId.get() + ".uback" + kRestoreJournalSuffix;
    for (const std::string* folder : {&folderA, &folderB}) {
        // An empty folder is skipped, and a folder given twice is searched once.
        if (folder->empty() || (folder == &folderB && folderB == folderA)) continue;
        DIR* listing = ::opendir(folder->c_str());
        if (listing == nullptr) continue;
        // Names are collected and the listing closed before any recovery, since recovery removes
        // journals from this same folder.
        std::vector<std::string> journals;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            const bool ofUser =
                    name.size() > uback.size() && name.compare(name.size() - uback.size(), uback.size(), uback) == 0;
            if (name == back || ofUser) journals.push_back(name);
        }
        ::closedir(listing);
        // readdir gives no fixed order; sorting makes the order of recovery repeatable.
        std::sort(journals.begin(), journals.end());
        for (const std::string& name : journals) (void)recoverJournal(vel::fs::joinPath(*folder, name), criteria);
    }
}

}  // namespace vel::services::cloudsync
