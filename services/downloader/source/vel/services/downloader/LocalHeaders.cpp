/*
 * Finds where an archive entry's data begins by reading and checking its local header, and lets
 * jobs be served from the bytes read ahead for that purpose. prefetch() joins neighbouring headers
 * into larger reads, kept by start offset; readDataStart() and the held-bytes source take what
 * they need from them. The header check falls back to a read of its own when the bytes are not
 * held, while a job is refused unless all its spans are. Prefetching is thus optional for the
 * check but must come before job requests.
 */
#include <vel/services/downloader/LocalHeaders.h>

#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace vel::services::downloader {

namespace {

// Far enough below the top that a header's offset plus its fixed part, name and extra field
// cannot overflow.
constexpr uint64_t kHighestHeader = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 0x20000;

// The fixed part and the name: what the check of a header needs.
uint64_t headerSpan(const archive::ZipFileInfo& entry) { return archive::kLocalFileHeaderSize + entry.fileName.size(); }

Result<archive::ByteVec, DownloadError> unreadable(const std::string& archiveUrl) {
    VEL_LOG(ERROR, "getFileRange() returned 0 bytes.");
    return makeError(makeDownloadError(DownloadErrorCode::DataExpectation,
                                       "Could not obtain local file offsets in multi disk cross disk ranges",
                                       archiveUrl));
}

// size bytes from offset: out of the prefetched reads when they hold them, else read now.
Result<archive::ByteVec, DownloadError> bytesAt(uint64_t offset, uint64_t size, const std::string& archiveUrl,
                                                const LocalHeaders* headers) {
    if (headers != nullptr) {
        if (const uint8_t* held = headers->find(offset, size)) {
            return makeOk(archive::ByteVec(held, held + size));
        }
    }
    // The range end is inclusive: 40 bytes from 100 are 100 to 139. A size of 0 would break this,
    // so callers must ask for at least one byte.
    auto read = FileIoUtil::getFileRange(archiveUrl, {offset, offset + size - 1});
    if (read.isError() || read.peekUnchecked().size() != size) {
        return unreadable(archiveUrl);
    }
    return makeOk(std::move(read).unwrapUnchecked());
}

DownloadError refused(const archive::ZipFileInfo& entry, const std::string& why, const std::string& archiveUrl) {
    return makeDownloadError(
            DownloadErrorCode::DataExpectation,
            fmt::format("Refused the archive entry [{}]: its local header does not match its central directory "
                        "record: {}",
                        entry.fileName, why),
            archiveUrl);
}

}  // namespace

void LocalHeaders::prefetch(const std::vector<const archive::ZipFileInfo*>& entries, const std::string& archiveUrl) {
    std::vector<const archive::ZipFileInfo*> sorted;
    sorted.reserve(entries.size());
    for (const archive::ZipFileInfo* entry : entries) {
        // Left out without an error; readDataStart() refuses such an entry when it is asked for
        // it.
        if (entry->offsetOfLocalHeader <= kHighestHeader) sorted.push_back(entry);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->offsetOfLocalHeader < b->offsetOfLocalHeader; });

    // A read of a single header gains nothing over the entry's own read later.
    const auto read = [&](uint64_t first, uint64_t end, size_t headers) {
        // The limit counts the bytes held from earlier groups and calls too.
        if (headers < 2 || end - first > kMaxHeld - mHeld) return;
        auto bytes = FileIoUtil::getFileRange(archiveUrl, {first, end - 1});
        // A failed or short read is dropped without an error, since readDataStart() reads a header
        // that is not held by itself.
        if (bytes.isOk() && bytes.peekUnchecked().size() == end - first) {
            mHeld += end - first;
            mReads.emplace(first, std::move(bytes).unwrapUnchecked());
        }
    };
    uint64_t first = 0;
    uint64_t end = 0;
    size_t headers = 0;
    for (const archive::ZipFileInfo* entry : sorted) {
        const uint64_t at = entry->offsetOfLocalHeader;
        const uint64_t to = at + headerSpan(*entry);
        // Overlapping or repeated headers give a gap of 0, not a wrapped difference. With 40-byte
        // spans at 0 and 1000 the gap is 960; if the limits allow it, one read of 0 to 1039 serves
        // both.
        const uint64_t gap = at > end ? at - end : 0;
        if (headers > 0 && gap <= kMaxGap && to - first <= kMaxRead) {
            end = std::max(end, to);
            ++headers;
            continue;
        }
        // Before the first group headers is 0, so this reads nothing.
        read(first, end, headers);
        first = at;
        end = to;
        headers = 1;
    }
    read(first, end, headers);
}

const uint8_t* LocalHeaders::find(uint64_t offset, uint64_t size) const {
    // upper_bound gives the first read starting beyond offset, so the one before it has the
    // nearest start at or below offset and is the only read tried. With a read of 1040 bytes at 0,
    // offset 1000 can supply 40 bytes but not 41.
    auto after = mReads.upper_bound(offset);
    if (after == mReads.begin()) return nullptr;
    const auto& [first, bytes] = *std::prev(after);
    const uint64_t skip = offset - first;
    if (skip > bytes.size() || bytes.size() - skip < size) return nullptr;
    return bytes.data() + skip;
}

std::span<const uint8_t> LocalHeaders::heldFrom(uint64_t offset) const {
    auto after = mReads.upper_bound(offset);
    if (after == mReads.begin()) return {};
    const auto& [first, bytes] = *std::prev(after);
    const uint64_t skip = offset - first;
    if (skip >= bytes.size()) return {};
    return {bytes.data() + skip, bytes.size() - skip};
}

bool LocalHeaders::holds(const DownloadJob& job) const {
    if (job.spans.empty()) return false;
    // Each span must lie within a single read; two adjoining reads do not count together. The end
    // is exclusive, so 100 to 140 is 40 bytes, and an unlimited end has no size to check.
    for (const Span& span : job.spans) {
        if (span.src.start < 0 || span.src.end < span.src.start || span.src.end == Range::kUnlimited) return false;
        const auto size = static_cast<uint64_t>(span.src.end - span.src.start);
        if (find(static_cast<uint64_t>(span.src.start), size) == nullptr) return false;
    }
    return true;
}

namespace {

// The bytes of one job out of the held reads: a seek moves to a source offset, the front buffer
// runs to the end of the read that holds it.
class HeldBytesSource : public SourceIO {
public:
    explicit HeldBytesSource(const LocalHeaders& held) : mHeld(held) {}

    void consume(int64_t bytes) override {
        const auto taken = static_cast<size_t>(std::max<int64_t>(bytes, 0));
        // Consuming more than is left empties the buffer, and a negative count is taken as 0.
        mFront = mFront.size() > taken ? mFront.subspan(taken) : std::span<const uint8_t>();
    }
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override {
        // Empty both before the first seek and once the read is used up; getLastError() then
        // supplies the reason.
        if (mFront.empty()) return std::nullopt;
        return BytesRef(mFront.data(), std::min(maxSize, mFront.size()));
    }
    void cancel() override {}
    std::optional<DownloadError> getLastError() override {
        return makeDownloadError(DownloadErrorCode::OutOfBounds, "The held bytes end before the job's span");
    }
    Result<void, DownloadError> seek(int64_t sourceOffset, int64_t) override {
        // Cleared first so that a failed seek cannot leave bytes of the previous position to be
        // read.
        mFront = {};
        if (sourceOffset < 0) {
            return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds, "A seek before the archive's start"));
        }
        mFront = mHeld.heldFrom(static_cast<uint64_t>(sourceOffset));
        if (mFront.empty()) {
            return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds,
                                               fmt::format("No held bytes at offset {}", sourceOffset)));
        }
        return makeOk();
    }

private:
    // Borrowed: the held reads must outlive the source, as mFront points into them.
    const LocalHeaders& mHeld;
    std::span<const uint8_t> mFront;
};

}  // namespace

Result<std::unique_ptr<SourceIO>, DownloadError> HeldBytesSourceController::makeRequest(int, const DownloadJob& job) {
    if (!mHeld->holds(job)) {
        return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds, "The job's bytes are not held"));
    }
    return makeOk(std::unique_ptr<SourceIO>(std::make_unique<HeldBytesSource>(*mHeld)));
}

Result<int64_t, DownloadError> readDataStart(const archive::ZipFileInfo& entry, const std::string& archiveUrl,
                                             const LocalHeaders* headers) {
    const uint64_t at = entry.offsetOfLocalHeader;
    if (at > kHighestHeader) {
        return makeError(unreadable(archiveUrl).unwrapErrorUnchecked());
    }
    // The name length comes from the central directory record, since the local one is not known
    // yet.
    auto fixed = bytesAt(at, headerSpan(entry), archiveUrl, headers);
    if (fixed.isError()) {
        return makeError(fixed.unwrapErrorUnchecked());
    }
    archive::ByteVec bytes = std::move(fixed).unwrapUnchecked();
    auto parsed = archive::parseLocalFileHeader(bytes.data(), bytes.size());
    if (parsed.isError()) {
        return makeError(refused(entry, parsed.unwrapErrorUnchecked(), archiveUrl));
    }
    archive::LocalFileHeader local = std::move(parsed).unwrapUnchecked();
    // Zip64 sizes live in the extra field, which only they make worth reading.
    if (!local.sizesKnown && local.extraLength > 0 && local.nameLength == entry.fileName.size()) {
        // This offset is the start of the extra field only because the name lengths agree: the
        // bytes read so far then end right after the local name. With differing lengths the extra
        // field is not read and the header goes to the mismatch check as it is.
        auto extra = bytesAt(at + bytes.size(), local.extraLength, archiveUrl, headers);
        if (extra.isError()) {
            return makeError(extra.unwrapErrorUnchecked());
        }
        bytes.insert(bytes.end(), extra.peekUnchecked().begin(), extra.peekUnchecked().end());
        local = archive::parseLocalFileHeader(bytes.data(), bytes.size()).unwrapUnchecked();
    }
    if (auto mismatch = archive::localHeaderMismatch(local, entry)) {
        return makeError(refused(entry, *mismatch, archiveUrl));
    }
    // Uses the local header's own lengths, as its extra field may differ in length from the
    // central directory's. A header at 1000 with a 10-byte name and 20 bytes of extra field gives
    // 1000 + 30 + 10 + 20 = 1060.
    return makeOk(static_cast<int64_t>(at + archive::kLocalFileHeaderSize + local.nameLength + local.extraLength));
}

}  // namespace vel::services::downloader
