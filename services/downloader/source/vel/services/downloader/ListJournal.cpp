/*
 * Keeps a download's finished files in memory and on disk, moving each entry from pending to
 * committed. add() queues under a lock; save() takes the queue, appends it to the file as one
 * block and commits it once flushed; readEntries() commits what an earlier run wrote. Look-ups see
 * committed entries only, through an index that commit() keeps in step with the list. One reader
 * serves both the open journal and the static loader, and gets past damage by scanning for record
 * markers.
 */
#include <vel/services/downloader/ListJournal.h>

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FileOperations.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <unistd.h>

namespace vel::services::downloader {

namespace {

using Quarn::IO::FileStream;

constexpr std::string_view kMagic = "V3L$01";
constexpr size_t kHeaderSize = 13;  // magic, CRC, flag, name length

// The caller must make sure that at + bytes lies within data. The cast to uint8_t keeps a byte of
// 0x80 or more from being sign-extended over the higher bytes; the bytes 34 12 read as 0x1234.
uint32_t getLe(const std::string& data, size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= uint32_t(static_cast<uint8_t>(data[at + i])) << (8 * i);
    }
    return value;
}

void putLe(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

// The whole file, or what could be read of it.
std::string readAll(FileStream& stream) {
    std::string data;
    const uint64_t size = stream.GetSize();
    if (size == 0 || size == Quarn::IO::kSizeError || !stream.SetPosition(0)) {
        return data;
    }
    data.resize(static_cast<size_t>(size));
    size_t got = 0;
    // One Read may return fewer bytes than asked for, so it repeats until the buffer is full, the
    // data ends or an error comes.
    while (got < data.size()) {
        const uint64_t n = stream.Read(data.data() + got, data.size() - got);
        if (n == 0 || n == Quarn::IO::kSizeError) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    return data;
}

// Appends the records that keep accepts. A bad marker right after a record distrusts that
// record too, and the scan goes on one byte at a time from just after its start until the next
// marker. A record cut off by the end of the file is a torn append: dropped.
void readRecords(FileStream& stream, const std::function<bool(const ListJournal::Entry&)>& keep,
                 std::vector<ListJournal::Entry>& out) {
    const std::string data = readAll(stream);
    size_t pos = 0;
    size_t lastStart = 0;
    bool resynchronising = false;
    bool lastKept = false;  // the record before the damage is the one to distrust, not an older one
    while (pos < data.size()) {
        const size_t start = pos;
        if (data.size() - start >= kMagic.size() && data.compare(start, kMagic.size(), kMagic) == 0) {
            if (data.size() - start < kHeaderSize) {
                break;
            }
            const size_t length = getLe(data, start + 11, 2);
            if (data.size() - start - kHeaderSize < length) {
                break;
            }
            ListJournal::Entry entry{data.substr(start + kHeaderSize, length), getLe(data, start + 6, 4),
                                     data[start + 10] != 0};
            lastKept = keep(entry);
            if (lastKept) {
                out.push_back(std::move(entry));
            }
            pos = start + kHeaderSize + length;
            lastStart = start;
            resynchronising = false;
        } else if (resynchronising) {
            pos = start + 1;
        } else {
            if (lastKept) {
                out.pop_back();
            }
            lastKept = false;
            // Restarting inside the distrusted record saves one that it swallowed. Say a torn
            // record at 100 promises a 20-byte name but holds 5 bytes of it, and a good record was
            // appended at 118: the parse jumps to 133, finds no marker there, and the scan from
            // 101 meets the good one at 118.
            pos = lastStart + 1;
            resynchronising = true;
        }
    }
}

DownloadError journalError(const char* text, int error) {
    return makeDownloadError(DownloadErrorCode::JournalError, text, {}, error);
}

}  // namespace

// The name goes straight before the suffix with no separator, so "x" gives "xmap.quarncrc" in the
// folder.
std::string journalFilePath(const std::string& folder, const std::string& name) {
    return fs::normalizePath(fmt::format("{}/{}{}", folder, name, "map.quarncrc"), false);
}

ListJournal::ListJournal(const std::string& folder, const std::string& name) : mFolder(folder) {
    mFile.SetPath(journalFilePath(folder, name).c_str());
    mFile.Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenAlways, 0, FileStream::kUsageHintNoFollow);
}

void ListJournal::readEntries(const std::vector<archive::ZipFileInfo>& expected) {
    // A multimap, because the same name may be expected with several CRCs. The keys are views of
    // the names in expected, valid only while that vector stays unchanged.
    std::unordered_multimap<std::string_view, uint32_t> files;
    for (const archive::ZipFileInfo& file : expected) {
        files.emplace(file.fileName, file.crc32);
    }
    std::vector<Entry> read;
    readRecords(
            mFile,
            [&](const Entry& entry) {
                if (files.empty()) {
                    return true;
                }
                auto [first, last] = files.equal_range(entry.name);
                return std::any_of(first, last, [&](const auto& file) { return file.second == entry.crc; });
            },
            read);
    // This adds to the committed entries and does not replace them, so a second call would list
    // the file's records twice.
    commit(std::move(read));
}

void ListJournal::commit(std::vector<Entry>&& entries) {
    mIndex.reserve(mIndex.size() + entries.size());
    // Indexed before the move below, which leaves the names in entries unspecified.
    for (const Entry& entry : entries) {
        mIndex.emplace(entry.name, entry.crc);
    }
    mCommitted.insert(mCommitted.end(), std::make_move_iterator(entries.begin()),
                      std::make_move_iterator(entries.end()));
}

void ListJournal::add(const std::string& name, uint32_t crc, bool isCompressed) {
    mPending.lock()->push_back(Entry{name, crc, isCompressed});
}

Result<void, DownloadError> ListJournal::save() {
    std::vector<Entry> taken;
    // Swapped out under the lock and written without it, so add() in other threads need not wait
    // for the disk.
    mPending.lock()->swap(taken);

    // Entries added meanwhile came after these.
    auto fail = [&](const char* text, int error) -> Result<void, DownloadError> {
        auto pending = mPending.lock();
        pending->insert(pending->begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
        return makeError(journalError(text, error));
    };
    // The file goes back to its length before the write, so no torn record costs the one
    // before it; a file that cannot be cut back is given up (closed).
    auto cutBack = [&](int64_t size) {
        if (!mFile.SetSize(static_cast<uint64_t>(size))) {
            mFile.Close();
        }
    };

    if (mFile.GetFileDescriptor() < 0) {
        return fail("Journal file stream not opened", errno);
    }
    // Reading may have left the position elsewhere, and appending must start at the end. The
    // position there is also the file's length, kept for cutBack.
    if (!mFile.SetPosition(0, Quarn::IO::kPositionEnd)) {
        return fail("Journal file stream SetPosition error", errno);
    }
    const int64_t before = mFile.GetPosition();
    if (before < 0) {
        return fail("Journal file stream SetPosition error", errno);
    }

    std::string records;
    for (const Entry& entry : taken) {
        records.append(kMagic);
        putLe(records, entry.crc, 4);
        records.push_back(entry.isCompressed ? 1 : 0);
        // The cast keeps the length modulo 65536 and the append below takes the same count, so the
        // record stays parseable: a name of 65540 bytes is stored as length 4 with its first 4
        // bytes.
        const auto length = static_cast<uint16_t>(entry.name.size());
        putLe(records, length, 2);
        records.append(entry.name, 0, length);
    }
    if (!mFile.Write(records.data(), records.size())) {
        // Saved at once, since cutting the file back may overwrite errno.
        const int error = errno;
        cutBack(before);
        return fail("Journal file stream write error", error);
    }
    if (!mFile.Flush()) {
        const int error = errno;
        cutBack(before);
        return fail("Journal file stream flush error", error);
    }

    // Only after the flush: a crash before it must still find the job journals, as the list might
    // not hold these files yet. A removal that fails does not fail the save. The loop comes before
    // commit(), which moves the names away.
    for (const Entry& entry : taken) {
        (void)StandardJobJournal::remove(mFolder, entry.name, entry.isCompressed);
    }
    commit(std::move(taken));
    return makeOk();
}

bool ListJournal::contains(const std::string& name, uint32_t crc) const {
    auto [first, last] = mIndex.equal_range(name);
    return std::any_of(first, last, [&](const auto& entry) { return entry.second == crc; });
}

bool ListJournal::containsName(const std::string& name) const { return mIndex.count(name) != 0; }

// Counts records, so a name committed twice counts twice.
size_t ListJournal::size() const { return mCommitted.size(); }

void ListJournal::debugPrintCrc() const {
    nlohmann::json crcs = nlohmann::json::object();
    for (const Entry& entry : mCommitted) {
        crcs[entry.name] = entry.crc;
    }
    // The replace handler swaps bytes that are not valid UTF-8 for a substitute character; the
    // default handler would throw on such a name.
    VEL_LOG(DEBUG, "actual crc {}", crcs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ListJournal::close() { mFile.Close(); }

Result<void, std::string> ListJournal::loadCrcMap(const std::string& folder, std::map<std::string, uint32_t>& out,
                                                  const std::string& name) {
    const std::string path = journalFilePath(folder, name);
    if (!Quarn::IO::File::Exists(path.c_str())) {
        return makeError(fmt::format("File not found: [{}]", path));
    }
    FileStream stream(path.c_str());
    if (!stream.Open(FileStream::kAccessFlagRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintNoFollow)) {
        return makeError(fmt::format("Could not open file: [{}]", path));
    }
    std::vector<Entry> entries;
    readRecords(
            stream, [](const Entry&) { return true; }, entries);
    stream.Close();
    // Added to whatever out holds already, overwriting the CRC of a name present there.
    for (Entry& entry : entries) {
        out[std::move(entry.name)] = entry.crc;
    }
    return makeOk();
}

bool ListJournal::exists(const std::string& folder, const std::string& name) {
    return Quarn::IO::File::Exists(journalFilePath(folder, name).c_str());
}

int ListJournal::remove(const std::string& folder, const std::string& name) {
    return ::unlink(journalFilePath(folder, name).c_str());
}

}  // namespace vel::services::downloader
