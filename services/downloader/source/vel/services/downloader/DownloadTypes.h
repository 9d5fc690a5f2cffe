#pragma once

// The records that travel between the download engine's controller, workers, sources and sinks:
// byte ranges, spans, jobs and the progress a worker reports. Plain values; the few operations
// on them are text forms and the choice of a job's sink.

#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/utils/NamedStrongType.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vel::services::downloader {

// The install flow's step, passed on to progress listeners untouched.
using DownloadStep = domain::model::download::ModifyContentFlowStep;

// A half-open byte range [start, end).
struct Range {
    // An end of kUnlimited reads to the end of the resource (an open-ended HTTP range).
    static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

    int64_t start = 0;
    int64_t end = 0;

    bool operator==(const Range&) const = default;
};

// One contiguous stretch of a job: src bytes of the source land at dest_offset.
struct Span {
    Range src;
    int64_t dest_offset = 0;
    uint32_t crcSeed = 0;     // CRC-32 of the destination bytes written before this span
    uint32_t entryCrc32 = 0;  // non-zero: the worker keeps the running CRC-32 of what it writes
    int32_t diskNum = 0;

    bool operator==(const Span&) const = default;
};

struct MemoryBufferIdTag {};
// Index of a buffer of the memory-buffer cache, counted from 0.
using MemoryBufferId =
        foundation::NamedStrongType<uint32_t, MemoryBufferIdTag, foundation::Hashable, foundation::Comparable>;

// A file's relative path, or one of the memory buffers; equal when both hold the same
// alternative with equal contents.
using PathOrBuffer = std::variant<std::string, MemoryBufferId>;

// Selects a map journal, and the "srcCpyProgress" value recorded there when the job finishes.
struct MapJournalKey {
    uint32_t mapJournalId = 0;
    int64_t progressMarker = 0;

    bool operator==(const MapJournalKey&) const = default;
};

struct DownloadJob {
    std::vector<Span> spans;  // in destination order; exactly one when compressed
    PathOrBuffer source;
    // The job's own journal (and its key in a list journal), or a map journal.
    std::variant<std::string, MapJournalKey> journalKey;
    bool isCompressed = false;  // raw deflate, inflated on the way
    bool finishesFile = false;  // the last span ends where the file's data ends
    PathOrBuffer destination;   // an empty path: the same relative path as source
    // Shared by every job of one group: the group's combined source bytes.
    std::optional<Range> groupSourceRange;
    // The size the archive declares for the destination: a write past it fails the job. Below 0
    // no bound.
    int64_t declaredSize = -1;

    bool operator==(const DownloadJob&) const = default;
};

// What the sink of a job is made for: its destination, or its source when the destination is
// an empty path. A buffer destination wins even over a source path.
const PathOrBuffer& sinkDestination(const DownloadJob& job);

// What a worker reports after each step of a job.
struct DownloadProgress {
    int64_t jobIndex = 0;  // in the download's working job list
    int64_t bytes = 0;     // source bytes of this step, not a running total
    uint32_t crc = 0;      // running CRC-32 of the job's destination bytes
    bool jobFinished = false;

    bool operator==(const DownloadProgress&) const = default;
};

class ListJournal;
class MapJournal;
// The journal of the whole download session, into which finished jobs are recorded.
using SessionJournalRef = std::variant<std::reference_wrapper<ListJournal>, std::reference_wrapper<MapJournal>>;

// "MemoryBufferId(3)".
std::string toString(MemoryBufferId id);
// "Span{src:[0, 10], dest_offset:5}"; an unlimited end prints as "unlimited" in double quotes.
std::string toString(const Span& span);
// "{<span>, <span>}"; past the 257th span only " ... <other elements>" follows.
std::string toString(const std::vector<Span>& spans);

// Longer than "http://" or "https://" and beginning with it; the scheme is case-sensitive.
bool isHttpUrl(const std::string& url);

}  // namespace vel::services::downloader

template <>
struct fmt::formatter<vel::services::downloader::MemoryBufferId> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const vel::services::downloader::MemoryBufferId& id, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string>::format(vel::services::downloader::toString(id), ctx);
    }
};

template <>
struct fmt::formatter<vel::services::downloader::Span> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const vel::services::downloader::Span& span, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string>::format(vel::services::downloader::toString(span), ctx);
    }
};
