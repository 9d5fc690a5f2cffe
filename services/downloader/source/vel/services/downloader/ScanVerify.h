#pragma once

// CRC-32 proof of the job's files before and after a download: the files to read become jobs of
// the download engine from the install folder into a sink that discards the data, the engine
// records each finished job's CRC in the "crcCalcs" list journal, and the pass compares those
// with the archive's. Beside it, the removal of the paths an update deletes.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader {

class ListJournal;

// Accepts and discards everything; stateless, so one controller serves every worker.
class NullSinkController : public SinkIOController {
public:
    class NullSink : public SinkIO {
    public:
        ~NullSink() override = default;
        bool seek(int64_t) override { return true; }
        Result<void, DownloadError> write(const uint8_t*, size_t) override { return makeOk(); }
    };

    ~NullSinkController() override = default;
    Result<std::unique_ptr<SinkIO>, DownloadError> createSink(const PathOrBuffer&) override {
        return makeOk(std::unique_ptr<SinkIO>(std::make_unique<NullSink>()));
    }
};

// One file to read: its path below the install folder and its key in "crcCalcs".
struct VerificationItem {
    std::string path;
    std::string key;
};

// The selection entries a pass reads, in order.
std::vector<DownloadArchiveFile> selectFilesToVerify(const protocol::Params& params);

// What to read for a file, or nothing: the installed file on an initial scan, else its staged
// copy, else the installed file unless the main list already vouches for it.
std::optional<VerificationItem> chooseVerificationItem(const protocol::Params& params, const archive::ZipFileInfo& file,
                                                       bool initialScan, const std::string& suffix,
                                                       const ListJournal& crcCalcs, const ListJournal& mainList);

// The job reading item, resumed from its job journal; resumed is where it starts.
DownloadJob makeCrcJob(const protocol::Params& params, const archive::ZipFileInfo& file, const VerificationItem& item,
                       int64_t& resumed);

// After a normal attempt of job kind 0: the "download" journal's records in place of reading.
Result<void, std::string> verifyFromJournals(const protocol::Params& params, protocol::Monitor& monitor);

// Each path below the install folder: a folder with its content, a file or a link. A path that
// leaves the folder, or names the folder itself, is skipped with a warning.
void deleteFilesFromDeleteList(const std::string& installFolder, const std::vector<std::string>& deleteList);

}  // namespace vel::services::downloader
