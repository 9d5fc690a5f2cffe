#pragma once

// A small persistent map from text keys to 64-bit integers, kept as one compact JSON document
// with its keys sorted: {"data":{"readOffset":1024},"version":"V3L$01M"}.

#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vel::services::downloader {

// The journal's name, which is also its file's name.
enum class MapJournalName : uint32_t {
    IPSrcCpyS = 0,
    IPSrcCpyJ = 1,
    UMD = 2,
    TgtCpyS = 3,
    TgtCpyJ = 4,
};

// "IPSrcCpyS" and the others; any other value asserts and gives "Unknown".
const char* toString(MapJournalName name);

// getLocked, setLocked, eraseLocked and the copy and replacement steps of save and load hold the mutex; get
// and update do not and are for a journal one thread uses. Two loads or saves of one journal
// must not overlap.
class MapJournal {
public:
    struct Params {
        MapJournalName name;
        const std::string& folder;
    };

    explicit MapJournal(const Params& params);
    MapJournal(const MapJournal&) = delete;
    MapJournal& operator=(const MapJournal&) = delete;

    // Replaces the contents by the file's, which is created empty when missing; an empty file
    // leaves them as they are. Read by path each time, as a save puts a new file in place.
    Result<void, std::string> load();
    // Writes the document to a temporary file beside the journal, fsyncs it and renames it
    // over the journal, then fsyncs the folder: a crash leaves the old document or the new one.
    Result<void, DownloadError> save();

    std::optional<int64_t> getLocked(const std::string& key) const;
    std::optional<int64_t> get(const std::string& key) const;
    void setLocked(const std::string& key, int64_t value);
    void eraseLocked(const std::string& key);
    // In order: a value sets the key, none erases it.
    void update(std::initializer_list<std::pair<std::string, std::optional<int64_t>>> changes);

    const std::string& path() const { return mPath; }

private:
    std::string mPath;
    std::string mFolder;
    mutable std::mutex mMutex;
    std::unordered_map<std::string, int64_t> mData;  // guarded by mMutex where the journal is shared
    MapJournalName mName;
};

}  // namespace vel::services::downloader
