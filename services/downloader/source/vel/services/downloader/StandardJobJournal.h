#pragma once

// The per-file journal of one download job: fixed-size progress records appended to
// "<name>.quarnjrn" and, for a compressed job, the inflater's saved state in
// "<name>.quarnzstate", so that a stopped job resumes where its destination really is.
//
// Record, version 2 (the one written), 30 bytes, platform byte order:
//    6  "V3L$02"
//    8  i64 source offset reached
//    8  i64 write offset reached
//    4  u32 running CRC-32 of the destination bytes
//    4  i32 disk number of the span being copied
// Version 1 ("V3L$01", 26 bytes) has no disk number; it is still read.

#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>

#include <quarn/io/FileStream.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::archive {
class ResumableInflater;
}

namespace vel::services::downloader {

struct JournalEntry {
    int64_t sourceOffset = 0;
    int64_t writeOffset = 0;
    uint32_t crc = 0;
    int32_t diskNum = 0;  // 0 for a version-1 record

    bool operator==(const JournalEntry&) const = default;
};

// Used by one thread at a time; no lock is taken.
class StandardJobJournal {
public:
    struct Params {
        const std::string& folder;
        const std::string& name;  // sanitised for the file names, kept as it is for messages
        bool isCompressed = false;
    };

    static constexpr size_t kRecordSize = 30;
    static constexpr size_t kRecordSizeV1 = 26;
    // The restore looks only at this many bytes from the end: six version-1 records.
    static constexpr size_t kRestoreWindow = 156;

    // Opens nothing: the first operation that needs the files opens them.
    explicit StandardJobJournal(const Params& params);
    StandardJobJournal(const StandardJobJournal&) = delete;
    StandardJobJournal& operator=(const StandardJobJournal&) = delete;

    // The paths the journal of (folder, name) uses.
    static std::string journalPath(const std::string& folder, const std::string& name);
    static std::string stateFilePath(const std::string& folder, const std::string& name);

    // The journal file is an existing regular file.
    static bool exists(const std::string& folder, const std::string& name);
    // Deletes the journal and, with withStateFile, the state file; true when every requested
    // deletion succeeded. Both are tried.
    static bool remove(const std::string& folder, const std::string& name, bool withStateFile);

    // Appends a record without flushing it, then (compressed) saves the inflater's state and
    // fsyncs it. Record first: a crash between the two leaves a state that matches the older
    // record, which the restore then picks.
    Result<void, DownloadError> save(int64_t sourceOffset, int64_t writeOffset, uint32_t crc, int32_t diskNum,
                                     archive::ResumableInflater* inflater);
    // Without a journal file: nothing to do. Otherwise later records go after the existing ones
    // and, compressed, the inflater takes the saved state.
    Result<void, DownloadError> restoreStateFromJournal(archive::ResumableInflater* decompressor);
    // The newest record in the last bytes of the journal that matches the saved inflater state:
    // its source offset's low 32 bits equal those of the begin offset plus the state's input
    // total. Without a begin offset, or with -1, any record matches.
    Result<JournalEntry, DownloadError> findLatestJournalEntry(std::optional<int64_t> archiveEntryBeginOffset);

private:
    Result<void, DownloadError> open();

    Quarn::IO::FileStream mZStateFile;  // path set only when compressed
    Quarn::IO::FileStream mJournalFile;
    std::string mName;
    std::string mFolder;
    bool mIsCompressed;
    bool mIsOpen = false;
};

}  // namespace vel::services::downloader
