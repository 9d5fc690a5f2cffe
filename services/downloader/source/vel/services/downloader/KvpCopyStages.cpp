// The copy stages of a patch-plan attempt: the local source stage, the remote stream copy and the
// local target stage, each turning the plan's operations into download jobs that skip what an
// earlier attempt finished.

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messages/content/ContentMessageTexts.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/BufferedControllers.h>
#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/MemBufferCacheManager.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/stat.h>

namespace vel::services::downloader {

namespace {

using kvp::patchplan::CopyOperation;

constexpr int kOpenFilesPerController = 10;

// A session journal's own report: a file error with the patch-plan flags.
DownloadError stageReport(std::string details, bool inPlace) {
    DownloadError error = makeDownloadError(DownloadErrorCode::FileError, std::move(details));
    error.isRunningKvp = true;
    error.isInPlaceUpdate = inPlace;
    return error;
}

bool regularFileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each span must start where the one before it ended.
bool hasGaps(const std::vector<DownloadJob>& jobs) {
    for (const DownloadJob& job : jobs) {
        for (size_t i = 1; i < job.spans.size(); ++i) {
            if (job.spans[i].src.start != job.spans[i - 1].src.end) return true;
        }
    }
    return false;
}

std::string pathText(const PathOrBuffer& path) {
    if (const auto* text = std::get_if<std::string>(&path)) return *text;
    return toString(std::get<MemoryBufferId>(path));
}

DownloadJob copyJob(const PathOrBuffer& input, const PathOrBuffer& output, const Span& span) {
    DownloadJob job;
    job.spans.push_back(span);
    job.source = input;
    job.destination = output;
    job.isCompressed = false;
    job.finishesFile = true;
    return job;
}

Span copySpan(int64_t start, int64_t end, int64_t targetOffset) {
    Span span;
    span.src = Range{start, end};
    span.dest_offset = targetOffset;
    return span;
}

template <CopyContext Context>
constexpr const char* namePrefix() {
    if constexpr (Context == CopyContext::LocalCopy) {
        return "Src";
    } else if constexpr (Context == CopyContext::RemoteCopy) {
        return "RC";
    } else {
        static_assert(Context == CopyContext::RemoteLocaleCopy, "no unordered jobs in this context");
        return "RL";
    }
}

// The positions an interrupted job of a name had reached, from its download journal. The last
// name asked for is remembered with its answer: the operations of one pair usually follow each
// other.
class ResumePositions {
public:
    struct Positions {
        int64_t source = 0;
        int64_t target = 0;
    };

    explicit ResumePositions(const std::string& folder) : mFolder(folder) {}

    std::optional<Positions> resumePositionsFor(const std::string& name) {
        if (mName && *mName == name) return mAnswer;
        mName = name;
        mAnswer.reset();
        if (StandardJobJournal::exists(mFolder, name)) {
            StandardJobJournal journal({mFolder, name, false});
            auto latest = journal.findLatestJournalEntry(std::nullopt);
            if (latest.isOk()) {
                mAnswer = Positions{latest.peekUnchecked().sourceOffset, latest.peekUnchecked().writeOffset};
            }
        }
        return mAnswer;
    }

private:
    const std::string& mFolder;
    std::optional<std::string> mName;
    std::optional<Positions> mAnswer;
};

}  // namespace

template <CopyContext Context>
std::vector<DownloadJob> UpdateController::prepareUnorderedKvpCopyJobs(const KvpInfo& kvpInfo, int64_t& done,
                                                                       int64_t& total, ListJournal& journal,
                                                                       KvpFileManagement& files) const {
    constexpr bool kLocal = Context == CopyContext::LocalCopy;
    const std::vector<CopyOperation>& operations =
            kLocal ? kvpInfo.plan.localCopyOperations : kvpInfo.plan.streamCopyOperations;
    ObjectPathResolver resolver(Context, kvpInfo.plan, mParams.installFolder, &files);
    ResumePositions resume(mParams.journalFolder);

    std::vector<DownloadJob> jobs;
    jobs.reserve(operations.size());
    // The job of each (input, output) pair; both are paths here.
    std::map<std::pair<std::string, std::string>, size_t> jobOfPair;
    for (const CopyOperation& operation : operations) {
        auto paths = resolveCopyOperation(resolver, operation);
        if (!paths) continue;
        const auto size = static_cast<int64_t>(operation.size);
        total += size;

        const auto* input = std::get_if<std::string>(&paths->input);
        const auto* output = std::get_if<std::string>(&paths->output);
        if (input == nullptr || output == nullptr) {
            if constexpr (kLocal) {
                VEL_ASSERT_UNCONDITIONAL(Fatal,
                                         "inputFileName and outputFileName must be string path for normal kvp copy");
            } else {
                VEL_ASSERT_UNCONDITIONAL(Error,
                                         "inputFileName and outputFileName must be string path for normal kvp copy");
            }
            continue;
        }

        const std::string name =
                fmt::format("{}_{}_{}", namePrefix<Context>(), operation.source.index, operation.target.index) +
                std::string(names::kLocalSuffix);
        if (journal.contains(name, 0)) {
            done += size;
            continue;
        }

        auto start = static_cast<int64_t>(operation.sourceOffset);
        const int64_t end = start + size;
        auto targetOffset = static_cast<int64_t>(operation.targetOffset);
        if constexpr (!kLocal) {
            if (const auto positions = resume.resumePositionsFor(name)) {
                if (positions->source >= end) {
                    done += size;
                    continue;
                }
                if (start < positions->source) {
                    targetOffset = positions->target;
                    done += positions->source - start;
                    start = positions->source;
                }
            }
        }

        const Span span = copySpan(start, end, targetOffset);
        const auto [found, inserted] = jobOfPair.try_emplace({*input, *output}, jobs.size());
        if (!inserted) {
            jobs[found->second].spans.push_back(span);
            continue;
        }
        jobs.push_back(copyJob(paths->input, paths->output, span));
        jobs.back().journalKey = name;
    }
    return jobs;
}

template <KvpCopyStage Stage>
std::vector<DownloadJob> UpdateController::prepareOrderedKvpCopyJobs(const KvpInfo& kvpInfo, int64_t& done,
                                                                     int64_t& total, MapJournal& stageJournal,
                                                                     KvpFileManagement& files) const {
    constexpr bool kSource = Stage == KvpCopyStage::Source;
    const std::vector<CopyOperation>& operations =
            kSource ? kvpInfo.plan.localCopyOperations : kvpInfo.plan.targetCopyOperations;
    constexpr CopyContext kContext = kSource ? CopyContext::InPlaceSource : CopyContext::InPlaceTarget;
    constexpr MapJournalName kJobJournal = kSource ? MapJournalName::IPSrcCpyJ : MapJournalName::TgtCpyJ;

    const int64_t prev = stageJournal.get(std::string(names::kSrcCpyProgress)).value_or(-1);
    VEL_LOG(DEBUG, "about to prepare kvp in-place copy tasks, prev progress: {}, total ops: {}", prev,
            operations.size());

    ObjectPathResolver resolver(kContext, kvpInfo.plan, mParams.installFolder, &files);
    std::vector<DownloadJob> jobs;
    jobs.reserve(operations.size());
    for (size_t i = 0; i < operations.size(); ++i) {
        const CopyOperation& operation = operations[i];
        const auto size = static_cast<int64_t>(operation.size);
        total += size;
        if (static_cast<int64_t>(i) <= prev) {
            done += size;
            continue;
        }
        auto paths = resolveCopyOperation(resolver, operation);
        if (!paths) continue;
        const auto start = static_cast<int64_t>(operation.sourceOffset);
        jobs.push_back(copyJob(paths->input, paths->output,
                               copySpan(start, start + size, static_cast<int64_t>(operation.targetOffset))));
        jobs.back().journalKey = MapJournalKey{static_cast<uint32_t>(kJobJournal), static_cast<int64_t>(i)};
    }
    return jobs;
}

template <KvpCopyStage Stage>
Result<int64_t, IndexedError> UpdateController::applyKvpLocalCopy(const KvpInfo& kvpInfo, KvpFileManagement& files,
                                                                  DownloadStep step) {
    constexpr bool kSource = Stage == KvpCopyStage::Source;
    const int32_t stageNumber = static_cast<int32_t>(Stage);
    const bool inPlaceSource = kSource && mIsInPlaceUpdate;
    const auto report = [this](std::string details) {
        mMonitor.onWarning.notify(stageReport(std::move(details), mIsInPlaceUpdate));
    };

    int64_t done = 0;
    int64_t total = 0;
    std::optional<MapJournal> mapJournal;
    std::optional<ListJournal> listJournal;
    std::vector<DownloadJob> jobs;
    if (kSource && !mIsInPlaceUpdate) {
        listJournal.emplace(mParams.journalFolder, std::string(names::kLocalKvpPatch));
        listJournal->readEntries({});
        jobs = prepareUnorderedKvpCopyJobs<CopyContext::LocalCopy>(kvpInfo, done, total, *listJournal, files);
    } else {
        mapJournal.emplace(MapJournal::Params{kSource ? MapJournalName::IPSrcCpyS : MapJournalName::TgtCpyS,
                                              mParams.journalFolder});
        if (auto loaded = mapJournal->load(); loaded.isError()) {
            if constexpr (kSource) {
                report(fmt::format("Failed to load in-place source copy journal, error={}",
                                   loaded.peekErrorUnchecked()));
            } else {
                report(loaded.peekErrorUnchecked());
            }
        }
        jobs = prepareOrderedKvpCopyJobs<Stage>(kvpInfo, done, total, *mapJournal, files);
    }
    const SessionJournalRef sessionJournal =
            listJournal ? SessionJournalRef(std::ref(*listJournal)) : SessionJournalRef(std::ref(*mapJournal));

    if (mControl.command.load() != protocol::Control::kRun) {
        return makeOk(done);
    }
    VEL_LOG(DEBUG, "starting stage [{}] copy [{}] jobs", stageNumber, jobs.size());

    if (jobs.empty()) {
        mMonitor.onProgress.notify(protocol::DownloaderProgress{done, total, step});
    } else {
        const MemBufferCacheConfig& config = inPlaceSource ? kInPlaceSourceCacheConfig : kNoMemBufferCacheConfig;
        MemBufferCacheManager cache(mParams.journalFolder, config);
        // Only a cache file that is there is restored: a missing one is a fresh start, no failure.
        if (cache.bufferCount() > 0 && regularFileExists(fs::joinPath(mParams.journalFolder, config.fileName))) {
            if (auto restored = cache.restoreFromDisk(); restored.isError()) {
                report(fmt::format("failed to restore memory buffer, error={}", restored.peekErrorUnchecked()));
            }
        }

        std::optional<BufferedSourceController<DirectorySourceController>> source;
        if (cache.bufferCount() > 0) {
            source.emplace(cache, cache, mParams.installFolder, kOpenFilesPerController);
        } else {
            source.emplace(cache, mParams.installFolder, kOpenFilesPerController);
        }
        BufferedSinkController<FileSinkController> sink(cache, mParams.installFolder, std::string(),
                                                        kOpenFilesPerController, mParams.volumeInfo);

        std::atomic<uint32_t> errorCount{0};
        const char* stageText = kSource ? "source copy" : "target copy";
        const CanContinueOnError canContinue = [&, stageText](const IndexedError& failed) {
            IndexedError copy = failed;
            DownloadError& error = copy.error;
            const DownloadJob* job = copy.jobIndex >= 0 && static_cast<size_t>(copy.jobIndex) < jobs.size()
                                             ? &jobs[static_cast<size_t>(copy.jobIndex)]
                                             : nullptr;
            struct Side {
                int64_t index = -1;
                std::string path;
                int64_t size = -1;
            };
            const auto describe = [&](const PathOrBuffer* path, bool staged) {
                Side side;
                if (path == nullptr) return side;
                side.path = pathText(*path);
                if (auto summary = getFileSummaryFromPath(files, kvpInfo, *path, staged)) {
                    side.index = summary->fileNumber;
                    side.size = summary->size;
                }
                return side;
            };
            const Side from = describe(job ? &job->source : nullptr, false);
            const Side to = describe(job ? &job->destination : nullptr, true);
            error.extraContext = fmt::format(
                    "{}. KVP {} error: ([index:{}][path:{}][expectedSize:{}]) to "
                    "([index:{}][path:{}][expectedSize:{}])",
                    error.extraContext, stageText, from.index, from.path, from.size, to.index, to.path, to.size);
            error.isRunningKvp = true;
            error.isInPlaceUpdate = mIsInPlaceUpdate;
            if (errorCount.fetch_add(1) <= 9) {
                mMonitor.onWarning.notify(error);
            } else {
                VEL_LOG(WARN,
                        "Too many errors occurred during KVP local copy [extraContext: {}, errorDetails: {}, "
                        "externalCode: {}, type: {}, errorData: {}, zipFileInfo: {}, isRunningKvp: {}, "
                        "isInPlaceUpdate: {}, internalError: {}]",
                        error.extraContext, error.errorDetails, error.externalCode.value_or(-1),
                        static_cast<int32_t>(error.type), domain::messages::content::toString(error.errorData),
                        error.zipFileInfo, error.isRunningKvp, error.isInPlaceUpdate, error.internalError);
            }
            return true;
        };

        auto copied = download(&*source, &sink, jobs, Range{done, total}, sessionJournal, step, canContinue, 1, false);
        if (copied.isError()) {
            VEL_ASSERT_UNCONDITIONAL(Fatal,
                                     "unexpected kvp local copy error [{}]; errors should be treated as warnings",
                                     copied.peekErrorUnchecked().error.errorDetails);
        } else {
            done = copied.unwrapUnchecked();
        }

        // Only a pause keeps the buffers: a cancel cleans the session up, and a finished stage
        // has moved everything out of them.
        if (cache.bufferCount() > 0 && mControl.command.load() == protocol::Control::kPause) {
            if (auto saved = cache.saveToDisk(); saved.isError()) {
                report(fmt::format("Failed to save cache buffers to disk, error={}", saved.peekErrorUnchecked()));
            }
        }
    }
    VEL_LOG(DEBUG, "stage [{}] copy finished", stageNumber);
    return makeOk(done);
}

Result<int64_t, IndexedError> UpdateController::applyKvpRemoteCopy(const KvpInfo& kvpInfo, KvpFileManagement& files) {
    struct RemoteStream {
        ListJournal journal;
        std::vector<DownloadJob> jobs;
        const std::string& url;

        RemoteStream(const std::string& folder, std::string_view name, const std::string& streamUrl)
            : journal(folder, std::string(name)), url(streamUrl) {
            journal.readEntries({});
        }
    };

    int64_t done = 0;
    int64_t total = 0;
    RemoteStream main(mParams.journalFolder, names::kLocalKvpStreamPatch, kvpInfo.kpsUrl);
    main.jobs = prepareUnorderedKvpCopyJobs<CopyContext::RemoteCopy>(kvpInfo, done, total, main.journal, files);
    if (hasGaps(main.jobs)) {
        VEL_ASSERT_UNCONDITIONAL(Error, "there are gaps in source ranges of kvp stream jobs");
    }
    if (mControl.command.load() != protocol::Control::kRun) {
        return makeOk(int64_t{0});
    }

    RemoteStream locale(mParams.journalFolder, names::kLocalKvpLocaleStreamPatch, kvpInfo.kpsLocaleUrl);
    locale.jobs =
            prepareUnorderedKvpCopyJobs<CopyContext::RemoteLocaleCopy>(kvpInfo, done, total, locale.journal, files);
    if (hasGaps(locale.jobs)) {
        VEL_ASSERT_UNCONDITIONAL(Error, "there are gaps in source ranges of kvp locale stream jobs");
    }

    int64_t downloaded = 0;
    for (RemoteStream* stream : {&main, &locale}) {
        if (mControl.command.load() != protocol::Control::kRun) {
            return makeOk(downloaded);
        }
        if (stream->jobs.empty()) {
            mMonitor.onProgress.notify(protocol::DownloaderProgress{done, total, DownloadStep::Downloading});
            continue;
        }
        bool unordered = true;
        if (const auto* config = foundation::utils::Singleton<::vel::config::ConfigSystem>::getMutableUnchecked()) {
            unordered = config->get<bool>("flags.installUnorderedJobs", true, false);
        }
        auto result = download(stream->jobs, Range{done, total}, SessionJournalRef(std::ref(stream->journal)),
                               stream->url, DownloadStep::Downloading, unordered, kStopOnAnyError);
        if (result.isError()) {
            IndexedError error = std::move(result).unwrapErrorUnchecked();
            error.error.isRunningKvp = true;
            error.error.isInPlaceUpdate = mIsInPlaceUpdate;
            error.error.internalError = static_cast<uint32_t>(InternalErrorType::KpsDownload);
            return makeError(std::move(error));
        }
        const int64_t reached = result.unwrapUnchecked();
        downloaded += reached - done;
        done = reached;
    }
    return makeOk(std::min(total, downloaded));
}

template Result<int64_t, IndexedError> UpdateController::applyKvpLocalCopy<KvpCopyStage::Source>(const KvpInfo&,
                                                                                                 KvpFileManagement&,
                                                                                                 DownloadStep);
template Result<int64_t, IndexedError> UpdateController::applyKvpLocalCopy<KvpCopyStage::Target>(const KvpInfo&,
                                                                                                 KvpFileManagement&,
                                                                                                 DownloadStep);
template std::vector<DownloadJob> UpdateController::prepareOrderedKvpCopyJobs<KvpCopyStage::Source>(
        const KvpInfo&, int64_t&, int64_t&, MapJournal&, KvpFileManagement&) const;
template std::vector<DownloadJob> UpdateController::prepareOrderedKvpCopyJobs<KvpCopyStage::Target>(
        const KvpInfo&, int64_t&, int64_t&, MapJournal&, KvpFileManagement&) const;
template std::vector<DownloadJob> UpdateController::prepareUnorderedKvpCopyJobs<CopyContext::LocalCopy>(
        const KvpInfo&, int64_t&, int64_t&, ListJournal&, KvpFileManagement&) const;
template std::vector<DownloadJob> UpdateController::prepareUnorderedKvpCopyJobs<CopyContext::RemoteCopy>(
        const KvpInfo&, int64_t&, int64_t&, ListJournal&, KvpFileManagement&) const;
template std::vector<DownloadJob> UpdateController::prepareUnorderedKvpCopyJobs<CopyContext::RemoteLocaleCopy>(
        const KvpInfo&, int64_t&, int64_t&, ListJournal&, KvpFileManagement&) const;

}  // namespace vel::services::downloader
