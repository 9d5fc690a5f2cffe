/*
 * Keeps the resume points of one download job: save appends a fixed-size record of offsets, CRC
 * and disk number, and findLatestJournalEntry searches the file's tail for the newest usable one.
 * A compressed job has a second file with the inflater's state, and a record counts only if it
 * fits that state. Both lookups leave the journal positioned at its end, which matters because
 * save writes at the current position. To resume, a caller takes the record from
 * findLatestJournalEntry and, for a compressed job, loads the inflater through
 * restoreStateFromJournal.
 */
#include <vel/services/downloader/StandardJobJournal.h>

#include <vel/archive/ResumableInflater.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/fs/PathStrings.h>

#include <quarn/io/FileOperations.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vel::services::downloader {

namespace {

using Quarn::IO::FileStream;

// Both record versions are readable, but only version 2 is written. They share the layout up to
// byte 26; version 2 adds the disk number. The two tags must keep the same length, kMagicSize.
constexpr std::string_view kMagicV1 = "V3L$01";
constexpr std::string_view kMagicV2 = "V3L$02";
constexpr size_t kMagicSize = 6;
constexpr std::string_view kJournalSuffix = ".quarnjrn";
constexpr std::string_view kStateSuffix = ".quarnzstate";

// Turns a job's relative path into a single file name: "data/a.bin" becomes "data_a_bin". With
// separators and dots gone, the name cannot lead into another folder.
std::string sanitise(std::string name) {
    std::replace_if(
            name.begin(), name.end(), [](char c) { return c == '.' || c == '/' || c == ':' || c == '\\'; }, '_');
    return name;
}

// The suffix is joined with the name, so even an empty name stays inside the folder.
std::string pathOf(const std::string& folder, const std::string& name, std::string_view suffix) {
    return fs::joinPath(folder, sanitise(name) + std::string(suffix));
}

// Copies the bytes instead of casting the pointer, because fields lie at unaligned places such as
// offset 6. Values are in the machine's own byte order, as store writes them.
template <class T>
T load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void store(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Opens an existing file or creates it, so merely opening a journal leaves a file on disk; code
// that must not create one asks exists first.
bool openAlways(FileStream& stream) {
    return stream.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenAlways, 0, FileStream::kUsageHintNoFollow);
}

// The format is checked only at run time and gets two arguments, the stream's state and then the
// job name.
DownloadError fileError(const FileStream& stream, const char* format, const std::string& name) {
    return makeDownloadError(DownloadErrorCode::FileError, fmt::format(fmt::runtime(format), stream.GetState(), name),
                             name, stream.GetState());
}

}  // namespace

// Only sets the paths; the files are opened or created by the first call that needs them.
StandardJobJournal::StandardJobJournal(const Params& params)
    : mName(params.name), mFolder(params.folder), mIsCompressed(params.isCompressed) {
    mJournalFile.SetPath(journalPath(mFolder, mName).c_str());
    if (mIsCompressed) {
        mZStateFile.SetPath(stateFilePath(mFolder, mName).c_str());
    }
}

std::string StandardJobJournal::journalPath(const std::string& folder, const std::string& name) {
    return pathOf(folder, name, kJournalSuffix);
}

std::string StandardJobJournal::stateFilePath(const std::string& folder, const std::string& name) {
    return pathOf(folder, name, kStateSuffix);
}

bool StandardJobJournal::exists(const std::string& folder, const std::string& name) {
    return Quarn::IO::File::Exists(journalPath(folder, name).c_str());
}

bool StandardJobJournal::remove(const std::string& folder, const std::string& name, bool withStateFile) {
    bool removed = Quarn::IO::File::Remove(journalPath(folder, name).c_str());
    // The state file's removal is called before removed is tested, so it is tried even when the
    // journal could not be removed. The result is true only if both went.
    if (withStateFile) {
        removed = Quarn::IO::File::Remove(stateFilePath(folder, name).c_str()) && removed;
    }
    return removed;
}

// May be called repeatedly; save and the two lookups call it themselves. The open flag is set only
// once every file the job needs is open.
Result<void, DownloadError> StandardJobJournal::open() {
    if (mIsOpen) {
        return makeOk();
    }
    if (!openAlways(mJournalFile)) {
        return makeError(fileError(mJournalFile, "Failed to open download journal file, error={}, job={}", mName));
    }
    if (mIsCompressed && !openAlways(mZStateFile)) {
        return makeError(fileError(mZStateFile, "Failed to open download zstream state file, error={}, job={}", mName));
    }
    mIsOpen = true;
    return makeOk();
}

// The record holds the tag in bytes 0 to 5, the source offset from 6, the write offset from 14,
// the CRC from 22 and the disk number from 26, 30 bytes in all. findLatestJournalEntry reads the
// same positions, so both must change together.
Result<void, DownloadError> StandardJobJournal::save(int64_t sourceOffset, int64_t writeOffset, uint32_t crc,
                                                     int32_t diskNum, archive::ResumableInflater* inflater) {
    if (auto opened = open(); opened.isError()) {
        return opened;
    }
    uint8_t record[kRecordSize];
    std::memcpy(record, kMagicV2.data(), kMagicSize);
    store(record + 6, sourceOffset);
    store(record + 14, writeOffset);
    store(record + 22, crc);
    store(record + 26, diskNum);
    // Not flushed: a lost record only costs progress, and the restore skips a torn one.
    if (!mJournalFile.Write(record, sizeof record)) {
        return makeError(fileError(mJournalFile, "Failed to write to download journal file, error={}, job={}", mName));
    }
    // The record goes out before the state. If the process ends between the two, the newest record
    // is ahead of the state, and findLatestJournalEntry steps back to the one that fits.
    if (mIsCompressed) {
        // A state that did not reach the disk must not pass for a saved one.
        if (inflater == nullptr || !inflater->save(mZStateFile) || !mZStateFile.Flush()) {
            return makeError(fileError(mZStateFile, "Failed to write to zstream state file, error={}, job={}", mName));
        }
    }
    return makeOk();
}

Result<void, DownloadError> StandardJobJournal::restoreStateFromJournal(archive::ResumableInflater* decompressor) {
    // No journal means a fresh start, which is a success. The test must come before open, which
    // would create the file.
    if (!exists(mFolder, mName)) {
        return makeOk();
    }
    if (auto opened = open(); opened.isError()) {
        return opened;
    }
    // Moves to the end so that the next save appends instead of overwriting earlier records.
    mJournalFile.SetPosition(0, Quarn::IO::kPositionEnd);
    if (!mIsCompressed) {
        return makeOk();
    }
    VEL_ASSERT(Fatal, decompressor);
    // Without an inflater there is no state to take: reported as the inflater's own "no state".
    const int32_t code = decompressor != nullptr ? decompressor->load(mZStateFile) : -2;
    if (code != 0) {
        return makeError(makeDownloadError(
                DownloadErrorCode::Decompression,
                fmt::format("Failed to restore zstream state file, error={}, job={}", code, mName), mName, code));
    }
    return makeOk();
}

// The begin offset is where the archive entry's data starts, and is given for compressed jobs
// only. The value -1 skips the comparison with the state file and takes the newest readable
// record.
Result<JournalEntry, DownloadError> StandardJobJournal::findLatestJournalEntry(
        std::optional<int64_t> archiveEntryBeginOffset) {
    if (auto opened = open(); opened.isError()) {
        return makeError(opened.unwrapErrorUnchecked());
    }
    VEL_ASSERT(Fatal, mIsCompressed == archiveEntryBeginOffset.has_value(),
               "if the job is compressed then you must provide the begin offset, otherwise you must not provide it");

    const auto size = static_cast<int64_t>(mJournalFile.GetSize());
    if (size < static_cast<int64_t>(kRecordSizeV1)) {
        return makeError(makeDownloadError(
                DownloadErrorCode::JournalRestoreFailure,
                fmt::format("the journal file is too small to restore progress, job={}", mName), mName));
    }

    std::optional<uint32_t> expectedSource;
    if (mIsCompressed && !(archiveEntryBeginOffset && *archiveEntryBeginOffset == -1)) {
        // This inflater is loaded only to learn how far the state had got; the caller's own is
        // filled by restoreStateFromJournal.
        archive::ResumableInflater state;
        const int32_t code = state.load(mZStateFile);
        if (code != 0) {
            // -1 is the damaged-record code, 255 as a byte.
            return makeError(makeDownloadError(
                    code == -1 ? DownloadErrorCode::DataExpectation : DownloadErrorCode::Decompression,
                    fmt::format("Failed to restore zstream state file, error={}, job={}", code, mName), mName, code));
        }
        if (archiveEntryBeginOffset) {
            // For an entry that begins at 5000 and a state that had consumed 1200 bytes, only a
            // record with source offset 6200 is accepted, even if a later one says 7000. The sum
            // is cut to 32 bits, so the record's offset must be cut the same way when compared.
            expectedSource =
                    static_cast<uint32_t>(static_cast<uint64_t>(*archiveEntryBeginOffset) + state.progress().first);
        }
    }

    // Only the tail of the file is read, which bounds the buffer however long the journal has
    // grown; a file shorter than the window is read whole.
    const int64_t from = std::max<int64_t>(0, size - static_cast<int64_t>(kRestoreWindow));
    uint8_t window[kRestoreWindow];
    int64_t got = 0;
    if (mJournalFile.SetPosition(from)) {
        // A read may return less than asked, so it is repeated; when it ends early, the search
        // works with what arrived.
        while (got < size - from) {
            const uint64_t n = mJournalFile.Read(window + got, static_cast<uint64_t>(size - from - got));
            if (n == 0 || n == Quarn::IO::kSizeError) {
                break;
            }
            got += static_cast<int64_t>(n);
        }
    }
    // Later records go at the end whatever was read.
    mJournalFile.SetPosition(0, Quarn::IO::kPositionEnd);
    if (got == 0) {
        return makeError(
                makeDownloadError(DownloadErrorCode::FileError,
                                  fmt::format("Failed to read the journal for resume recovery error=[{}], job=[{}]",
                                              mJournalFile.GetState(), mName),
                                  mName, mJournalFile.GetState()));
    }

    // Backwards, byte by byte until a magic: the window may start inside a record and the file
    // may end in a torn one.
    for (int64_t p = got - static_cast<int64_t>(kRecordSizeV1); p >= 0;) {
        // The search starts at the last place where a version-1 record of 6+8+8+4 = 26 bytes would
        // fit. With a single 30-byte record p runs from 4 down to 0 and matches there.
        const std::string_view magic(reinterpret_cast<const char*>(window + p), kMagicSize);
        const bool v1 = magic == kMagicV1;
        // A version-2 magic without its 30 bytes is a torn record.
        const bool v2 = magic == kMagicV2 && p + static_cast<int64_t>(kRecordSize) <= got;
        if (!v1 && !v2) {
            --p;
            continue;
        }
        JournalEntry entry;
        entry.sourceOffset = load<int64_t>(window + p + 6);
        entry.writeOffset = load<int64_t>(window + p + 14);
        entry.crc = load<uint32_t>(window + p + 22);
        // Version 1 has no disk number, so its records count as disk 0.
        entry.diskNum = v2 ? load<int32_t>(window + p + 26) : 0;
        if (expectedSource && static_cast<uint32_t>(entry.sourceOffset) != *expectedSource) {
            // The record before this one is at least a version-1 record long, so that distance can
            // be skipped. From 60 the search goes to 34 and then steps down to a 30-byte record at
            // 30.
            p -= static_cast<int64_t>(kRecordSizeV1);
            continue;
        }
        return makeOk(entry);
    }
    return makeError(makeDownloadError(
            DownloadErrorCode::JournalRestoreFailure,
            fmt::format("Failed to find the correct offset and CRC position to restore from job={}", mName), mName));
}

}  // namespace vel::services::downloader
