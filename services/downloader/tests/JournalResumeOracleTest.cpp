// A compressed entry inflated with saves at random points, its journal and state file then torn
// the ways a crash tears them: the resume point found, with the restored inflater, must give
// back python's original bytes.

#include <vel/archive/ResumableInflater.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/services/downloader/StandardJobJournal.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using archive::ResumableInflater;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// Text-like data with stretches of noise (stored blocks), raw-deflated by zlib.
constexpr const char* kMaker = R"(
import hashlib, random, sys, zlib
folder, size = sys.argv[1], int(sys.argv[2])
rnd = random.Random(20261230)
words = [bytes(rnd.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 12))) for _ in range(4000)]
parts, n = [], 0
while n < size:
    part = rnd.randbytes(rnd.randint(1000, 100000)) if rnd.random() < 0.2 else b' '.join(rnd.choices(words, k=20000))
    parts.append(part)
    n += len(part)
data = b''.join(parts)[:size]
def deflate(raw):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(raw) + z.flush()
open(folder + '/deflated', 'wb').write(deflate(data))
open(folder + '/other', 'wb').write(deflate(data[::-1][:1000000]))
print(hashlib.sha256(data).hexdigest())
)";

constexpr int64_t kBegin = 0x123450000;  // above 4 GiB: only the low 32 bits are compared
const std::string kName = "Data/entry.pak";

struct Snapshot {
    std::string journal, state;
};

class Inflation {
public:
    Inflation(const std::string& input, std::mt19937& random) : mInput(input), mRandom(random) {}

    // Feeds random chunks from `from` until the stream ends; after each chunk, when step says so.
    bool run(ResumableInflater& inflater, uint64_t from, std::string& out, const std::function<bool()>& step) {
        uint64_t at = from;
        std::string buffer;
        while (at < mInput.size()) {
            const uint64_t n = std::min<uint64_t>(mInput.size() - at, pick(1, 100000));
            inflater.start(reinterpret_cast<const uint8_t*>(mInput.data()) + at, n);
            archive::DecompressResult result;
            do {
                buffer.resize(pick(1, 1 << 20));
                result = inflater.decompress(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(), 0);
                if (ResumableInflater::isError(result)) return false;
                out.append(buffer, 0, result.produced);
                // Z_BUF_ERROR with the input used up: nothing more to give without input.
            } while (!(result.remainingInput == 0 && (result.status == 0 || result.status == -5)) &&
                     !ResumableInflater::isFinished(result));
            at += n - result.remainingInput;
            if (ResumableInflater::isFinished(result)) return true;
            if (!step()) return false;
        }
        return false;
    }

    uint64_t pick(uint64_t low, uint64_t high) { return std::uniform_int_distribution<uint64_t>(low, high)(mRandom); }

private:
    const std::string& mInput;
    std::mt19937& mRandom;
};

std::string hexOf(const std::vector<uint8_t>& digest) { return Quarn::Test::ToHex(digest); }

TEST(JournalResumeOracle, TornJournalsResumeToTheOriginalBytes) {
    TempDir dir("quarn-journal");
    constexpr uint64_t kSize = 20u << 20;
    auto made = Quarn::Test::RunPython(kMaker, {dir.path(), std::to_string(kSize)});
    ASSERT_TRUE(made.ok()) << made.err;
    const std::string originalSha = made.out.substr(0, 64);
    const std::string deflated = ReadFile(dir / "deflated");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Inflation inflation(deflated, random);

    const std::string folder = dir / "journals";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string journalPath = StandardJobJournal::journalPath(folder, kName);
    const std::string statePath = StandardJobJournal::stateFilePath(folder, kName);
    auto snapshot = [&] { return Snapshot{ReadFile(journalPath), ReadFile(statePath)}; };

    // The first run: saves after random chunks, with the files kept around the save that
    // passes a random point late in the input.
    std::string output;
    std::vector<JournalEntry> saved;
    std::optional<Snapshot> before, after;
    const uint64_t tearAt = inflation.pick(deflated.size() * 75 / 100, deflated.size() * 90 / 100);
    {
        StandardJobJournal journal({folder, kName, true});
        ResumableInflater inflater;
        ASSERT_TRUE(journal.restoreStateFromJournal(&inflater).isOk());
        uint32_t crc = 0;
        size_t crcDone = 0;
        bool ok = true;
        const bool finished = inflation.run(inflater, 0, output, [&] {
            if (inflation.pick(0, 1) != 0) return true;
            crc = foundation::crc32(crc, output.data() + crcDone, output.size() - crcDone);
            crcDone = output.size();
            const JournalEntry entry{kBegin + inflater.progress().first, static_cast<int64_t>(output.size()), crc, 0};
            const bool tear = !before && saved.size() >= 2 && uint64_t(inflater.progress().first) >= tearAt;
            if (tear) before = snapshot();
            ok = journal.save(entry.sourceOffset, entry.writeOffset, entry.crc, entry.diskNum, &inflater).isOk();
            saved.push_back(entry);
            if (tear) after = snapshot();
            return ok;
        });
        ASSERT_TRUE(ok && finished);
    }
    ASSERT_EQ(hexOf(foundation::sha256(output)), originalSha);
    ASSERT_TRUE(before && after) << saved.size() << " saves";
    const size_t torn =
            std::find_if(saved.begin(), saved.end(),
                         [&](const JournalEntry& e) { return uint64_t(e.sourceOffset - kBegin) >= tearAt; }) -
            saved.begin();
    ASSERT_EQ(after->journal.size(), (torn + 1) * StandardJobJournal::kRecordSize);

    // The slot the last save wrote, torn after k bytes; the header went first.
    uint64_t slot = 0;
    std::memcpy(&slot, after->state.data(), sizeof slot);
    auto tornState = [&](size_t k) {
        std::string state = after->state.substr(0, slot + k);
        if (before->state.size() > state.size()) state += before->state.substr(state.size());
        return state;
    };

    struct Case {
        std::string name;
        std::string journal, state;
        std::optional<JournalEntry> entry;  // none: no resume point
    };
    std::vector<Case> cases;
    cases.push_back({"untouched", after->journal, after->state, saved[torn]});
    cases.push_back({"killed between record and state", after->journal, before->state, saved[torn - 1]});
    for (size_t k = 1; k < StandardJobJournal::kRecordSize; ++k) {
        cases.push_back({"record torn after " + std::to_string(k),
                         after->journal.substr(0, after->journal.size() - 30 + k), before->state, saved[torn - 1]});
    }
    // The header went first and names the slot being written, which held the state two saves
    // back. Where the bytes not yet written happen to equal the new ones the slot is whole
    // (the new state); where the written ones equal the old (the header, the record text) it
    // is the old state; else its check fails and the other slot's state is taken.
    auto sameSlot = [&](const std::string& state, const std::string& other) {
        return state.compare(slot, ResumableInflater::kRecordSize, other, slot, ResumableInflater::kRecordSize) == 0;
    };
    for (size_t k : {size_t(0), size_t(1), size_t(14), size_t(30), size_t(5000), ResumableInflater::kRecordSize / 2,
                     ResumableInflater::kRecordSize - 1}) {
        const std::string state = tornState(k);
        const JournalEntry& expected = sameSlot(state, after->state)    ? saved[torn]
                                       : sameSlot(state, before->state) ? saved[torn - 2]
                                                                        : saved[torn - 1];
        cases.push_back({"state torn after " + std::to_string(k), after->journal, state, expected});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(journalPath, c.journal);
        WriteFile(statePath, c.state);
        StandardJobJournal journal({folder, kName, true});
        auto found = journal.findLatestJournalEntry(kBegin);
        ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked().errorDetails;
        const JournalEntry entry = found.peekUnchecked();
        ASSERT_EQ(entry, *c.entry);

        ResumableInflater inflater;
        ASSERT_TRUE(journal.restoreStateFromJournal(&inflater).isOk());
        EXPECT_EQ(inflater.progress().second, static_cast<uint32_t>(entry.writeOffset));
        std::string resumed = output.substr(0, static_cast<size_t>(entry.writeOffset));
        EXPECT_EQ(foundation::crc32(0, resumed.data(), resumed.size()), entry.crc);
        ASSERT_TRUE(inflation.run(inflater, static_cast<uint64_t>(entry.sourceOffset - kBegin), resumed,
                                  [] { return true; }));
        EXPECT_EQ(hexOf(foundation::sha256(resumed)), originalSha);
    }

    // A state saved by another stream matches none of these records; -1 takes the newest anyway.
    {
        const std::string other = ReadFile(dir / "other");
        StandardJobJournal otherJournal({folder, "other", true});
        ResumableInflater inflater;
        std::string sink;
        bool first = true;
        Inflation(other, random).run(inflater, 0, sink, [&] {
            if (!first) return false;
            first = false;
            return otherJournal.save(kBegin, 0, 0, 0, &inflater).isOk();
        });
        const uint32_t otherIn = inflater.progress().first;
        const bool collides = std::any_of(saved.begin(), saved.end(), [&](const JournalEntry& e) {
            return static_cast<uint32_t>(e.sourceOffset - kBegin) == otherIn;
        });
        ASSERT_FALSE(collides);
        WriteFile(journalPath, after->journal);
        WriteFile(statePath, ReadFile(StandardJobJournal::stateFilePath(folder, "other")));
        StandardJobJournal journal({folder, kName, true});
        auto found = journal.findLatestJournalEntry(kBegin);
        ASSERT_TRUE(found.isError());
        EXPECT_EQ(found.peekErrorUnchecked(),
                  makeDownloadError(DownloadErrorCode::JournalRestoreFailure,
                                    "Failed to find the correct offset and CRC position to restore from job=" + kName,
                                    kName));
        auto any = journal.findLatestJournalEntry(int64_t{-1});
        ASSERT_TRUE(any.isOk());
        EXPECT_EQ(any.peekUnchecked(), saved[torn]);
    }
}

}  // namespace
}  // namespace vel::services::downloader
