#pragma once

// The append-only list of the files a download finished, with their CRC-32, so that a resumed
// download or update skips or verifies them.
//
// The file is a run of records, no header, little-endian:
//    6  "V3L$01"
//    4  u32 CRC-32 of the file
//    1  1 when the file's job was compressed, else 0
//    2  u16 name length n (modulo 65536: a longer name is stored cut short)
//    n  the name

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>

#include <quarn/io/FileStream.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::services::downloader {

// The file of the list or map journal of that name in the folder; the main list of a download
// has the empty name.
std::string journalFilePath(const std::string& folder, const std::string& name);

// add() may be called from any thread. The other operations take no lock: one caller at a time,
// and never beside a save.
class ListJournal {
public:
    struct Entry {
        std::string name;  // the job's journal key: the file's relative path
        uint32_t crc = 0;
        bool isCompressed = false;  // its job journal has a state file too

        // The flag plays no part.
        bool operator==(const Entry& other) const { return name == other.name && crc == other.crc; }
    };

    // Opens (or creates) the file for reading and writing; a failure shows at the next save.
    ListJournal(const std::string& folder, const std::string& name);
    ListJournal(const ListJournal&) = delete;
    ListJournal& operator=(const ListJournal&) = delete;

    // Reads the file from its start into the committed entries, keeping only those whose name
    // and CRC are one of the expected files'; an empty list keeps every entry.
    void readEntries(const std::vector<archive::ZipFileInfo>& expected);
    void add(const std::string& name, uint32_t crc, bool isCompressed);
    // Writes every pending entry with one write and one fsync, then removes their job journals.
    // A failed save leaves the file as it was and the entries pending for the next one.
    Result<void, DownloadError> save();
    bool contains(const std::string& name, uint32_t crc) const;
    bool containsName(const std::string& name) const;
    size_t size() const;
    // "actual crc {...}" at debug level: each committed name with its CRC.
    void debugPrintCrc() const;
    void close();

    // The list of that name in folder (the main list by default), name to CRC, a later record
    // winning.
    static Result<void, std::string> loadCrcMap(const std::string& folder, std::map<std::string, uint32_t>& out,
                                                const std::string& name = "");
    static bool exists(const std::string& folder, const std::string& name);
    // unlink's result: 0 when the file went.
    static int remove(const std::string& folder, const std::string& name);

private:
    void commit(std::vector<Entry>&& entries);

    Quarn::IO::FileStream mFile;
    std::string mFolder;  // also the folder of the job journals a save removes
    foundation::LockedValue<std::vector<Entry>> mPending;
    std::vector<Entry> mCommitted;  // in file order
    // Name to the CRCs it was committed with: a look-up per file stays constant however many
    // files the list holds.
    std::unordered_multimap<std::string, uint32_t> mIndex;
};

}  // namespace vel::services::downloader
