#pragma once

// The first step of a patch-plan attempt: the plan file downloaded (unless a complete copy is
// there), checked against the server's Content-MD5 and loaded; the update method chosen by free
// space, the plan converted for an in-place update, and the choice recorded in the session
// control journal so that a resumed or retried attempt keeps it. Runs on the attempt's thread.

#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/KvpInfo.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/Protocol.h>

#include <quarn/stdc/Stopwatch.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vel::services::downloader {

using domain::model::download::DecidedUpdateMethod;

// The caller's preference while no method is decided (protocol::Params::updateMethodPreference).
enum class UndecidedUpdateMethod : int32_t { ChooseBySpace = 0, Normal = 1, InPlace = 2 };

// How the method stands for a job: open (with the preference) or decided.
using UpdateMethod = std::variant<UndecidedUpdateMethod, DecidedUpdateMethod>;

// "Normal" / "InPlace" for the final log line, "normal" / "inplace" for the choice's.
const char* toString(DecidedUpdateMethod method);
const char* toChoiceText(DecidedUpdateMethod method);

// The free space each method needs, in bytes.
struct SpaceRequirement {
    uint64_t normal = 0;
    uint64_t inPlace = 0;

    // An unknown method asserts and gives normal.
    uint64_t get(DecidedUpdateMethod method) const;
    bool operator==(const SpaceRequirement&) const = default;
};

struct PreparePatchPlanResult {
    KvpInfo kvpInfo;  // in in-place form for InPlace
    DecidedUpdateMethod updateMethod = DecidedUpdateMethod::Normal;
    uint64_t requiredSpace = 0;
};

struct LoadedKvpInfo {
    KvpInfo kvpInfo;
    UpdateMethod updateMethod;
};

// The plan files of a job, below its install folder.
struct KppPaths {
    explicit KppPaths(const std::string& installFolder);

    std::string kvpInfoDir;      // "kvp_info/"
    std::string kppPath;         // the plan as served
    std::string inPlaceKppPath;  // its in-place form; its presence decides InPlace
};

// The controller's download of a job list from a URL (or a local file) into the install folder.
using DownloaderSignature = std::function<Result<int64_t, IndexedError>(
        const std::vector<DownloadJob>&, const Range&, ListJournal&, const std::string&, DownloadStep)>;

// File sizes rounded up to whole blocks (a block size of 0 counts as 1); only the block size of
// the free space is read.
SpaceRequirement computeSpaceRequirement(const KvpInfo& info, const foundation::file::DiskSpace& space);

class PreparePatchPlan {
public:
    // Empty: the job was stopped while the step ran.
    using Outcome = std::optional<Result<PreparePatchPlanResult, DownloadError>>;

    // The first five outlive the object. A decision journal that cannot be loaded is logged.
    PreparePatchPlan(const protocol::Params& params, protocol::Monitor& monitor, const protocol::UrlInfo& urlInfo,
                     protocol::Control& control, Quarn::StdC::Stopwatch& stopwatch,
                     DownloaderSignature&& downloaderSignature);
    PreparePatchPlan(const PreparePatchPlan&) = delete;
    PreparePatchPlan& operator=(const PreparePatchPlan&) = delete;

    static Outcome run(const protocol::Params& params, protocol::Monitor& monitor, const protocol::UrlInfo& urlInfo,
                       protocol::Control& control, Quarn::StdC::Stopwatch& stopwatch,
                       DownloaderSignature&& downloaderSignature);
    Outcome runImpl();

    // InPlace for preference 2, or for 0 when the normal requirement does not fit; fails with a
    // disk-full error when the chosen method's requirement does not fit.
    Result<DecidedUpdateMethod, DownloadError> chooseUpdateMethod(const SpaceRequirement& requirement,
                                                                  uint64_t freeSpace,
                                                                  UndecidedUpdateMethod preference) const;
    // Saves "updateMethodDecided"; a failed save goes to the monitor.
    void markUpdateMethodDecided(DecidedUpdateMethod method);

    // Erases "updateMethodDecided" and keeps the journal's other keys.
    static void revertUpdateMethodDecision(const protocol::Params& params, protocol::Monitor& monitor);
    static bool normalKvpDownloadSessionExists(const protocol::Params& params);
    // Preference 0, no normal patch-plan session and no in-place plan file.
    static bool isUpdateMethodUndecided(const protocol::Params& params);

    std::optional<Result<LoadedKvpInfo, DownloadError>> loadKvpInfo();
    Result<void, DownloadError> downloadKppFile();
    Result<void, DownloadError> checkKppDownloadSpace();
    // The header's value as sent; empty when stopped.
    std::optional<Result<std::string, DownloadError>> fetchKppContentMd5() const;
    std::optional<Result<void, DownloadError>> verifyKppFile() const;
    // On success the plan is in in-place form and saved at the in-place path.
    Result<void, DownloadError> convertToInPlace(KvpInfo& kvpInfo) const;

    const KppPaths& paths() const { return mPaths; }

private:
    bool stopped() const;

    const protocol::Params& mParams;
    ListJournal mKppJournal;
    KppPaths mPaths;
    const protocol::UrlInfo& mUrlInfo;
    protocol::Monitor& mMonitor;
    Quarn::StdC::Stopwatch& mStopwatch;
    protocol::Control& mControl;  // its command is read without a lock; others set it
    MapJournal mDecisionJournal;
    DownloaderSignature mDownloaderSignature;
};

}  // namespace vel::services::downloader
