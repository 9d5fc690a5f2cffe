#include <vel/services/downloader/PreparePatchPlan.h>

#include <kvp/patchplan/InPlaceConverter.h>
#include <kvp/patchplan/PatchPlanFile.h>
#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/FileOperations.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <utility>

namespace vel::services::downloader {
namespace {

using domain::messages::content::ModifyContentErrorData;

constexpr uint64_t kBaseRequirement = 209715200;   // 200 MiB for either method
constexpr uint64_t kKppDownloadSpace = 230686720;  // 220 MiB
constexpr int kContentMd5Requests = 3;
constexpr std::chrono::milliseconds kContentMd5Timeout{2000};
constexpr int32_t kKppFeatureArea = 4;
constexpr const char* kKppFileName = "installerdata.kpp";
constexpr const char* kInPlaceKppFileName = "inplaceinstallerdata.kpp";

uint64_t addSaturated(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t freeBytes(const foundation::file::DiskSpace& space) {
    if (space.blockSize != 0 && space.availableBlocks > std::numeric_limits<uint64_t>::max() / space.blockSize) {
        return std::numeric_limits<uint64_t>::max();
    }
    return space.availableBlocks * space.blockSize;
}

DownloadError kvpError(DownloadErrorCode type, std::string details, bool inPlace, uint32_t internalError) {
    DownloadError error;
    error.errorDetails = std::move(details);
    error.type = type;
    error.isRunningKvp = true;
    error.isInPlaceUpdate = inPlace;
    error.internalError = internalError;
    return error;
}

DownloadError diskFullError(std::string details, uint64_t required, uint64_t available, bool inPlace,
                            const std::string& folder) {
    DownloadError error = kvpError(DownloadErrorCode::DiskFull, std::move(details), inPlace, 0);
    error.errorData.value = ModifyContentErrorData::DiskFull{required, available, 0, inPlace, folder};
    return error;
}

std::string relativePlanPath(const char* fileName) { return fs::joinPath(names::kKvpInfoFolder, fileName); }

std::string systemError(int code) { return std::strerror(code); }

void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Written to a temporary file beside the destination, synced and renamed over it: a plan file
// that exists is always whole, as its presence alone decides the method of every later load.
// Writer exceptions keep their text.
Result<void, std::string> writePlanFile(const kvp::patchplan::PatchPlan& plan, const std::string& folder,
                                        const std::string& path) {
    std::string temporary = fs::joinPath(folder, std::string(kInPlaceKppFileName) + ".XXXXXX");
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return makeError(fmt::format("failed to create a temporary file in [{}]: {}", folder, systemError(errno)));
    }
    const auto fail = [&](std::string text) -> Result<void, std::string> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return makeError(std::move(text));
    };
    (void)::fchmod(fd, 0644);
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return fail(fmt::format("failed to open [{}] for writing", temporary));
        kvp::patchplan::writePatchPlan(plan, out);
        out.flush();
        if (!out) return fail(fmt::format("failed to write [{}]", temporary));
        out.close();
        if (out.fail()) return fail(fmt::format("failed to close [{}]", temporary));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (::fsync(fd) != 0) return fail(fmt::format("failed to sync [{}]: {}", temporary, systemError(errno)));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(fmt::format("failed to rename [{}] to [{}]: {}", temporary, path, systemError(errno)));
    }
    ::close(fd);
    syncFolder(folder);
    return makeOk();
}

}  // namespace

const char* toString(DecidedUpdateMethod method) {
    return method == DecidedUpdateMethod::InPlace ? "InPlace" : "Normal";
}

const char* toChoiceText(DecidedUpdateMethod method) {
    return method == DecidedUpdateMethod::InPlace ? "inplace" : "normal";
}

uint64_t SpaceRequirement::get(DecidedUpdateMethod method) const {
    switch (method) {
    case DecidedUpdateMethod::Normal: return normal;
    case DecidedUpdateMethod::InPlace: return inPlace;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown update method [{}]", static_cast<int32_t>(method));
    return normal;
}

KppPaths::KppPaths(const std::string& installFolder)
    : kvpInfoDir(fs::joinPath(installFolder, names::kKvpInfoFolder)),
      kppPath(fs::joinPath(kvpInfoDir, kKppFileName)),
      inPlaceKppPath(fs::joinPath(kvpInfoDir, kInPlaceKppFileName)) {}

SpaceRequirement computeSpaceRequirement(const KvpInfo& info, const foundation::file::DiskSpace& space) {
    const uint64_t block = space.blockSize == 0 ? 1 : space.blockSize;
    const auto rounded = [block](uint64_t size) {
        const uint64_t rest = size % block;
        return rest == 0 ? size : addSaturated(size, block - rest);
    };
    const uint64_t cache =
            static_cast<uint64_t>(names::kInPlaceSourceCacheBuffers) * names::kInPlaceSourceCacheBufferSize;
    SpaceRequirement requirement{kBaseRequirement, kBaseRequirement + cache};
    const auto& plan = info.plan;
    for (const auto& [source, target] : kvp::patchplan::getModifiedFilePairs(plan, false)) {
        const uint64_t sourceSize = rounded(kvp::patchplan::getFile(plan, source).size);
        const uint64_t targetSize = rounded(kvp::patchplan::getFile(plan, target).size);
        requirement.normal = addSaturated(requirement.normal, targetSize);
        if (targetSize >= sourceSize) requirement.inPlace = addSaturated(requirement.inPlace, targetSize - sourceSize);
    }
    for (const auto& target : kvp::patchplan::getAddedFiles(plan)) {
        const uint64_t size = rounded(kvp::patchplan::getFile(plan, target).size);
        requirement.normal = addSaturated(requirement.normal, size);
        requirement.inPlace = addSaturated(requirement.inPlace, size);
    }
    return requirement;
}

PreparePatchPlan::PreparePatchPlan(const protocol::Params& params, protocol::Monitor& monitor,
                                   const protocol::UrlInfo& urlInfo, protocol::Control& control,
                                   Quarn::StdC::Stopwatch& stopwatch, DownloaderSignature&& downloaderSignature)
    : mParams(params),
      mKppJournal(params.journalFolder, std::string(names::kKpp)),
      mPaths(params.installFolder),
      mUrlInfo(urlInfo),
      mMonitor(monitor),
      mStopwatch(stopwatch),
      mControl(control),
      mDecisionJournal(MapJournal::Params{MapJournalName::UMD, params.journalFolder}),
      mDownloaderSignature(std::move(downloaderSignature)) {
    (void)Quarn::IO::Directory::Create(mPaths.kvpInfoDir.c_str());
    mKppJournal.readEntries({});
    auto loaded = mDecisionJournal.load();
    if (loaded.isError()) {
        VEL_LOG(ERROR, "Failed to load update method decision journal: {}", loaded.unwrapErrorUnchecked());
    }
}

PreparePatchPlan::Outcome PreparePatchPlan::run(const protocol::Params& params, protocol::Monitor& monitor,
                                                const protocol::UrlInfo& urlInfo, protocol::Control& control,
                                                Quarn::StdC::Stopwatch& stopwatch,
                                                DownloaderSignature&& downloaderSignature) {
    PreparePatchPlan step(params, monitor, urlInfo, control, stopwatch, std::move(downloaderSignature));
    return step.runImpl();
}

bool PreparePatchPlan::stopped() const { return mControl.command.load() != protocol::Control::kRun; }

PreparePatchPlan::Outcome PreparePatchPlan::runImpl() {
    auto loaded = loadKvpInfo();
    if (!loaded) return std::nullopt;
    if (loaded->isError()) return makeError(std::move(*loaded).unwrapErrorUnchecked());
    LoadedKvpInfo info = std::move(*loaded).unwrapUnchecked();

    auto space = FileIoUtil::checkFreeSpace(mParams.installFolder);
    if (space.isError()) return makeError(std::move(space).unwrapErrorUnchecked());
    const uint64_t freeSpace = freeBytes(space.peekUnchecked());
    const SpaceRequirement requirement = computeSpaceRequirement(info.kvpInfo, space.peekUnchecked());

    if (stopped()) return std::nullopt;

    DecidedUpdateMethod method = DecidedUpdateMethod::Normal;
    std::optional<DownloadError> failure;
    if (const auto* decided = std::get_if<DecidedUpdateMethod>(&info.updateMethod)) {
        method = *decided;
    } else {
        auto chosen = chooseUpdateMethod(requirement, freeSpace, std::get<UndecidedUpdateMethod>(info.updateMethod));
        if (chosen.isError()) {
            failure = std::move(chosen).unwrapErrorUnchecked();
        } else {
            method = chosen.unwrapUnchecked();
            if (method == DecidedUpdateMethod::InPlace) {
                auto converted = convertToInPlace(info.kvpInfo);
                if (converted.isError()) failure = std::move(converted).unwrapErrorUnchecked();
            }
            // Also after a failed conversion: with no in-place file the next load decides Normal.
            markUpdateMethodDecided(method);
        }
    }

    mKppJournal.close();
    if (failure) return makeError(std::move(*failure));
    mMonitor.onUpdateMethodDecided.notify(method);
    VEL_LOG(DEBUG, "Decided update method [{}]", toString(method));
    return makeOk(PreparePatchPlanResult{std::move(info.kvpInfo), method, requirement.get(method)});
}

Result<DecidedUpdateMethod, DownloadError> PreparePatchPlan::chooseUpdateMethod(
        const SpaceRequirement& requirement, uint64_t freeSpace, UndecidedUpdateMethod preference) const {
    const bool inPlace = preference == UndecidedUpdateMethod::InPlace ||
                         (preference == UndecidedUpdateMethod::ChooseBySpace && freeSpace < requirement.normal);
    const DecidedUpdateMethod method = inPlace ? DecidedUpdateMethod::InPlace : DecidedUpdateMethod::Normal;
    const uint64_t required = requirement.get(method);
    if (required > freeSpace) {
        return makeError(
                diskFullError(fmt::format("Not enough space for [{}] update; Free[{}] Normal[{}] InPlace[{}]",
                                          toChoiceText(method), freeSpace, requirement.normal, requirement.inPlace),
                              required, freeSpace, inPlace, mParams.installFolder));
    }
    VEL_LOG(INFO, "Decided to use update method [{}]; normal [{}] in-place[{}]", toChoiceText(method),
            requirement.normal, requirement.inPlace);
    return makeOk(method);
}

void PreparePatchPlan::markUpdateMethodDecided(DecidedUpdateMethod method) {
    int64_t value = 1;
    switch (method) {
    case DecidedUpdateMethod::Normal: value = 1; break;
    case DecidedUpdateMethod::InPlace: value = 2; break;
    default:
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected update method decision: {}", static_cast<int32_t>(method));
        break;
    }
    mDecisionJournal.setLocked(std::string(names::kUpdateMethodDecided), value);
    auto saved = mDecisionJournal.save();
    if (saved.isError()) {
        VEL_LOG(ERROR, "Failed to write update method decision journal: {}", saved.peekErrorUnchecked().errorDetails);
        mMonitor.onWarning.notify(saved.peekErrorUnchecked());
    }
}

void PreparePatchPlan::revertUpdateMethodDecision(const protocol::Params& params, protocol::Monitor& monitor) {
    MapJournal journal(MapJournal::Params{MapJournalName::UMD, params.journalFolder});
    auto loaded = journal.load();
    if (loaded.isError()) {
        VEL_LOG(ERROR, "Failed to load update method decision journal: {}", loaded.unwrapErrorUnchecked());
    }
    VEL_LOG(DEBUG, "Attempting to revert update decision");
    journal.eraseLocked(std::string(names::kUpdateMethodDecided));
    auto saved = journal.save();
    if (saved.isError()) {
        VEL_LOG(ERROR, "Failed to write update method decision journal: {}", saved.peekErrorUnchecked().errorDetails);
        monitor.onWarning.notify(saved.peekErrorUnchecked());
    }
}

bool PreparePatchPlan::normalKvpDownloadSessionExists(const protocol::Params& params) {
    for (const std::string_view name : names::kPatchPlanSessionJournals) {
        if (ListJournal::exists(params.journalFolder, std::string(name))) {
            VEL_LOG(DEBUG, "found existing download session [{}]", name);
            return true;
        }
    }
    return false;
}

bool PreparePatchPlan::isUpdateMethodUndecided(const protocol::Params& params) {
    if (params.updateMethodPreference != static_cast<int32_t>(UndecidedUpdateMethod::ChooseBySpace)) return false;
    const KppPaths paths(params.installFolder);
    return !normalKvpDownloadSessionExists(params) && !Quarn::IO::File::Exists(paths.inPlaceKppPath.c_str());
}

std::optional<Result<LoadedKvpInfo, DownloadError>> PreparePatchPlan::loadKvpInfo() {
    KvpInfo info;
    info.kpsUrl = mUrlInfo.kpsUrl;
    info.kpsLocaleUrl = mUrlInfo.kpsLocaleUrl;
    info.kpsFileSize = mParams.kpsFileSize;
    info.kpsLocaleFileSize = mParams.kpsLocaleFileSize;

    const bool inPlaceFileExists = Quarn::IO::File::Exists(mPaths.inPlaceKppPath.c_str());
    const bool decided = mDecisionJournal.getLocked(std::string(names::kUpdateMethodDecided)).has_value() ||
                         normalKvpDownloadSessionExists(mParams) || inPlaceFileExists;
    const bool inPlace = decided && inPlaceFileExists;
    UpdateMethod method = static_cast<UndecidedUpdateMethod>(mParams.updateMethodPreference);
    if (decided) method = inPlace ? DecidedUpdateMethod::InPlace : DecidedUpdateMethod::Normal;

    if (!(mKppJournal.contains(std::string(names::kKpp), 0) && Quarn::IO::File::Exists(mPaths.kppPath.c_str()))) {
        auto downloaded = downloadKppFile();
        if (downloaded.isError()) {
            DownloadError error = std::move(downloaded).unwrapErrorUnchecked();
            error.isInPlaceUpdate = inPlace;
            return makeError(std::move(error));
        }
        if (stopped()) return std::nullopt;
    }

    auto verified = verifyKppFile();
    if (!verified) return std::nullopt;
    if (verified->isError()) {
        DownloadError error = std::move(*verified).unwrapErrorUnchecked();
        error.isInPlaceUpdate = inPlace;
        return makeError(std::move(error));
    }

    mMonitor.onPhaseTimer.notify(protocol::DownloaderTimer{mStopwatch.GetElapsedTimeFloat(), mParams.kppFileSize,
                                                           DownloadStep::DownloadingDiffs, true, inPlace});

    const std::string planFile = relativePlanPath(inPlace ? kInPlaceKppFileName : kKppFileName);
    const int32_t methodValue = std::visit([](auto m) { return static_cast<int32_t>(m); }, method);
    VEL_LOG(DEBUG, "Loading KVP patch plan from [{}], deciding update method [{}], val [{}]", planFile,
            decided ? "Decided" : "Undecide", methodValue);
    auto prepared = prepareKvpPatch(info, planFile, mParams, inPlace, mMonitor);
    if (prepared.isError()) {
        DownloadError error = std::move(prepared).unwrapErrorUnchecked();
        error.isRunningKvp = true;
        error.isInPlaceUpdate = inPlace;
        return makeError(std::move(error));
    }
    return makeOk(LoadedKvpInfo{std::move(info), method});
}

Result<void, DownloadError> PreparePatchPlan::checkKppDownloadSpace() {
    auto space = foundation::file::getDiskSpace(mPaths.kvpInfoDir);
    if (space.isError()) return makeOk();
    const uint64_t available = freeBytes(space.peekUnchecked());
    if (available >= kKppDownloadSpace) return makeOk();
    return makeError(
            diskFullError("Not enough space for KPP download", kKppDownloadSpace, available, false, mPaths.kvpInfoDir));
}

Result<void, DownloadError> PreparePatchPlan::downloadKppFile() {
    auto space = checkKppDownloadSpace();
    if (space.isError()) return space;

    DownloadJob job;
    const int64_t length = isHttpUrl(mUrlInfo.kppUrl) ? Range::kUnlimited : mParams.kppFileSize;
    job.spans = {Span{Range{0, length}}};
    job.destination = relativePlanPath(kKppFileName);
    job.journalKey = std::string(names::kKpp);
    job.isCompressed = false;
    job.finishesFile = true;

    auto downloaded = mDownloaderSignature({job}, Range{0, mParams.kppFileSize}, mKppJournal, mUrlInfo.kppUrl,
                                           DownloadStep::DownloadingDiffs);
    if (downloaded.isError()) {
        DownloadError error = std::move(downloaded).unwrapErrorUnchecked().error;
        error.internalError = static_cast<uint32_t>(InternalErrorType::KppDownload);
        return makeError(std::move(error));
    }
    return makeOk();
}

std::optional<Result<std::string, DownloadError>> PreparePatchPlan::fetchKppContentMd5() const {
    if (stopped()) return std::nullopt;
    std::optional<HttpResponse> response;
    for (int sent = 0; sent < kContentMd5Requests && !response; ++sent) {
        if (sent != 0 && stopped()) return std::nullopt;
        HttpRequest request;
        request.url = mUrlInfo.kppUrl;
        request.method = HttpRequestMethod::HEAD;
        request.timeout = kContentMd5Timeout;
        request.featureArea = domain::model::FeatureArea{kKppFeatureArea};
        try {
            HttpResultPair result = httpUtils::executeAsFuture(std::move(request));
            // Only a status line makes an answer; the URL is filled in from the request.
            if (result.response.statusCode != 0) response = std::move(result.response);
        } catch (const std::exception& e) {
            VEL_LOG(WARN, "kpp HEAD request failed: {}", e.what());
        }
    }
    if (!response) {
        if (stopped()) return std::nullopt;
        return makeError(kvpError(DownloadErrorCode::Network, "failed to get kpp response", false,
                                  static_cast<uint32_t>(InternalErrorType::KppDownload)));
    }
    // An error page's header says nothing about the file.
    const bool success = response->statusCode >= 200 && response->statusCode < 300;
    if (const auto found = response->headers.find("Content-MD5"); success && found != response->headers.end()) {
        return makeOk(found->second);
    }
    return makeError(kvpError(DownloadErrorCode::VerificationFailure,
                              "failed to find Content-MD5 from kpp response header", false, 0));
}

std::optional<Result<void, DownloadError>> PreparePatchPlan::verifyKppFile() const {
    if (!isHttpUrl(mUrlInfo.kppUrl)) {
        VEL_LOG(DEBUG, "skip verifying kpp for local kpp file override");
        return makeOk();
    }
    auto expected = fetchKppContentMd5();
    if (!expected) return std::nullopt;
    if (expected->isError()) return makeError(std::move(*expected).unwrapErrorUnchecked());
    const std::string digest = foundation::md5File(mPaths.kppPath);
    // An unreadable file has no digest and never matches.
    const std::string actual = digest.empty() ? std::string() : foundation::base64Encode(digest, 0);
    if (!digest.empty() && expected->peekUnchecked() == actual) return makeOk();
    return makeError(kvpError(
            DownloadErrorCode::VerificationFailure,
            fmt::format("downloaded KPP checksum mismatch, expect {} actual {}", expected->peekUnchecked(), actual),
            false, static_cast<uint32_t>(InternalErrorType::KppMismatch)));
}

Result<void, DownloadError> PreparePatchPlan::convertToInPlace(KvpInfo& kvpInfo) const {
    VEL_LOG(DEBUG, "Converting patch plan to in-place");
    mStopwatch.Restart();
    try {
        if (!kvp::patchplan::convertPlanToInPlace(kvpInfo.plan,
                                                  static_cast<uint64_t>(names::kInPlaceSourceCacheBufferSize))) {
            return makeError(kvpError(DownloadErrorCode::VerificationFailure,
                                      "Could not convert to in-place patch plan", true, 0));
        }
        mMonitor.onPhaseTimer.notify(protocol::DownloaderTimer{mStopwatch.GetElapsedTimeFloat(), 0,
                                                               DownloadStep::ConvertingPatchPlan, true, true});
    } catch (const std::exception& e) {
        return makeError(kvpError(DownloadErrorCode::VerificationFailure,
                                  fmt::format("Failed to convert to inplace: {}", e.what()), true, 0));
    }

    VEL_LOG(DEBUG, "Saving in-place patch plan to [{}]", mPaths.inPlaceKppPath);
    auto written = writePlanFile(kvpInfo.plan, mPaths.kvpInfoDir, mPaths.inPlaceKppPath);
    if (written.isError()) {
        return makeError(kvpError(DownloadErrorCode::FileError, std::move(written).unwrapErrorUnchecked(), true, 0));
    }
    return makeOk();
}

}  // namespace vel::services::downloader
