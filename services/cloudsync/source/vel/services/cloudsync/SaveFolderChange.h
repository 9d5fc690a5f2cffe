#pragma once

// The change a restore makes to a game's save folders, done so that no save is lost on the way.
// Every file the restore replaces or removes is first set aside: renamed inside its own folder,
// which never crosses a file system and never follows a link. The backup's files are written
// beside their places and renamed in; what was set aside is removed only once every file is in
// place, and put back otherwise. Before the first change a journal beside the backup
// ("<backup>.restore") names every step; the restore holds it locked while it runs, so a journal
// nobody holds belongs to a restore that was stopped (a killed process) and is put right by the
// next one: backwards until the journal was marked done, forwards after.
//
// Synchronous; one change at a time per backup, on the cloud-sync work queues.

#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>
#include <vel/services/cloudsync/SaveFolderFiles.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vel::services::cloudsync {

inline constexpr const char* kRestoreJournalSuffix = ".restore";
// A journal names every save path of one game twice over at most; a larger one is no journal.
inline constexpr size_t kMaxRestoreJournalSize = 16u << 20;

class SaveFolderChange {
public:
    // The places of the backup's paths (full paths, each once) and of every other file the
    // criteria select recursively, which goes. The reason as text when a backup path lies outside
    // the roots, its folder is missing or a link, or something other than a regular file stands
    // at it: then nothing could be put there.
    static vel::Result<std::unique_ptr<SaveFolderChange>, std::string> plan(const SaveFileCriteria& criteria,
                                                                            const std::vector<std::string>& targets);
    ~SaveFolderChange();
    SaveFolderChange(const SaveFolderChange&) = delete;
    SaveFolderChange& operator=(const SaveFolderChange&) = delete;

    // Puts right a stopped restore of the same backup, then writes the journal and holds it.
    vel::Result<void, std::string> begin(const std::string& journalPath, const SaveFileCriteria& criteria);
    // The new, empty file that becomes target i (in the order given to plan), open for reading and
    // writing and owned like its folder; -1 with errno. Nothing in the save folder changes yet.
    int createStaged(size_t target);
    // Sets aside, renames every staged file into place, marks the journal done and removes what
    // was set aside. False after everything was put back (or left for the next restore to put
    // back, with the journal).
    bool apply();

private:
    struct Step;
    SaveFolderChange() = default;
    // Undoes the steps done so far; true when every file is back and the journal could go.
    bool rollBack();
    void dropJournal();

    std::vector<Step> mSteps;
    size_t mTargets = 0;
    std::string mJournalPath;
    int mJournal = -1;
    bool mFinished = false;
};

// Finds the journals of stopped restores of the game's backups ("{cloud}.back" and
// "{user}-{cloud}.uback" in both folders) and puts each right: a journal still held belongs to a
// running restore and is left alone, one whose paths do not all lie in the criteria's roots too.
void recoverInterruptedRestores(const SaveFileCriteria& criteria, const vel::domain::model::cloudsync::CloudId& cloudId,
                                const std::string& folderA, const std::string& folderB);
// The same for the journal of one backup.
void recoverInterruptedRestore(const std::string& backupPath, const SaveFileCriteria& criteria);

}  // namespace vel::services::cloudsync
