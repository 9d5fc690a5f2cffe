/*
 * Decodes deflate streams with ResumableInflater, breaks off and resumes through state files, and
 * compares the result with the plain text. Drive hands over the compressed string in chunks and
 * keeps the input offset, and finish repeats its step until the stream ends or fails. saveAt
 * prepares a stream, its state file and the progress at each save; expectResumesAt loads such a
 * file and decodes the rest. The damage tests edit the state file's bytes in place. After
 * patchTotals or any other edit before the checksum, resealCrc has to run last if the record is to
 * pass its checksum.
 */
#include "InflateFixtures.h"

#include <vel/archive/ResumableInflater.h>
#include <vel/archive/ZlibStream.h>
#include <vel/archive/detail/LittleEndian.h>
#include <vel/foundation/QuarnIOStringStream.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/io/FileStream.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace {

using inflate_test::deflateRaw;
using vel::archive::CompressionFormat;
using vel::archive::DecompressResult;
using vel::archive::ResumableInflater;
using vel::archive::detail::le64;
using vel::foundation::QuarnIOStringStream;
using vel::foundation::testing::AssertRecorder;

constexpr size_t kRecord = ResumableInflater::kRecordSize;
// A record closes with a 12-byte footer: the CRC-32 of the bytes before it, then the low 32 bits
// of total input and of total output. The CRC ends where the footer begins, so it does not cover
// these two copies.
constexpr size_t kCrcAt = kRecord - 12;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Text with repeats far and near, and a random stretch stored as it is.
std::string sampleData(size_t size, uint32_t seed) {
    // Equal size and seed give equal text. Two saveAt calls of the same size therefore work on the
    // same deflate stream, which the torn-record test relies on when it mixes bytes of two state
    // files.
    std::mt19937 random(seed);
    std::string s;
    while (s.size() < size) {
        // By volume the random stretches dominate: ten rounds bring about 3000 random bytes and
        // nine lines of at most 19 bytes each.
        if (random() % 10 == 0) {
            for (int i = 0; i < 3000; ++i) s += static_cast<char>(random());
        } else {
            s += "file " + std::to_string(random() % 3000) + " chunk " + std::to_string(random() % 40) + "\n";
        }
    }
    // The last round can overshoot by up to 2999 bytes, so the text is cut to the exact size.
    s.resize(size);
    return s;
}

// Drives one inflater over a stream from a given input offset, collecting output.
struct Drive {
    explicit Drive(const std::string& in, size_t from = 0) : input(&in), fed(from) {}

    // A pointer and not a reference, so that a Drive can be assigned anew after a restart. The
    // string has to outlive the Drive.
    const std::string* input;
    size_t fed = 0;  // input handed to start so far
    // Input of the last chunk that the inflater has not read yet. fed - remaining is the input
    // really consumed, and so the offset at which a decode can be taken up.
    uint32_t remaining = 0;
    DecompressResult last;

    // One decompress call, first giving input when the last one was used up.
    DecompressResult step(ResumableInflater& inflater, std::string& out, size_t inChunk, size_t outChunk) {
        // A start while input is left would jump over the unread bytes, because fed already counts
        // them. Once fed has reached the end, the calls go on without a start, so that output
        // still held in the inflater can drain.
        if (remaining == 0 && fed < input->size()) {
            const size_t n = std::min(inChunk, input->size() - fed);
            inflater.start(bytes(*input) + fed, n);
            fed += n;
        }
        // The output grows by the full chunk first and is then cut back to what was produced. The
        // pointer is taken after the resize, which can move the buffer. With 100 bytes present, a
        // chunk of 5000 and 1200 produced, the size goes from 100 to 5100 to 1300.
        const size_t at = out.size();
        out.resize(at + outChunk);
        last = inflater.decompress(reinterpret_cast<uint8_t*>(out.data()) + at, outChunk, Z_SYNC_FLUSH);
        out.resize(at + last.produced);
        remaining = last.remainingInput;
        return last;
    }
};

// Inflates to the end (or a failure) from the inflater's current totals, with a cap on the output.
DecompressResult finish(ResumableInflater& inflater, const std::string& input, uint64_t fromIn, std::string& out,
                        size_t cap) {
    // The first step calls start at this offset, so fromIn has to be what the inflater has
    // consumed, not what it was given.
    Drive drive(input, static_cast<size_t>(fromIn));
    for (;;) {
        const auto r = drive.step(inflater, out, 40000, 30000);
        // Stream end, a data error or a buffer error after the last input ends the loop. The cap
        // bounds it for a damaged state that would go on producing; output can pass the cap by up
        // to one chunk of 30000 bytes.
        if (r.status != Z_OK || out.size() > cap) return r;
    }
}

// Writes both totals into the record at slot, twice: as 64-bit values behind the 14-byte record
// text, and as their low halves in the footer. The CRC is stale afterwards.
void patchTotals(std::string& file, size_t slot, uint64_t totalIn, uint64_t totalOut) {
    auto put = [&](size_t at, uint64_t v, int n) {
        // Little-endian: v = 0x0102 is stored as 02, 01 and then zeros. With n = 4 the upper half
        // of a 64-bit total is dropped.
        for (int i = 0; i < n; ++i) file[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(slot + 14, totalIn, 8);
    put(slot + 22, totalOut, 8);
    put(slot + kCrcAt + 4, totalIn, 4);
    put(slot + kCrcAt + 8, totalOut, 4);
}

// Recomputes the CRC from the slot's start up to the CRC field, so that an earlier edit in that
// range no longer shows in the checksum. The footer's copies of the totals are not touched.
void resealCrc(std::string& file, size_t slot) {
    const auto crc = static_cast<uint32_t>(crc32(0, bytes(file) + slot, static_cast<uInt>(kCrcAt)));
    for (int i = 0; i < 4; ++i) file[slot + kCrcAt + i] = static_cast<char>(crc >> (8 * i));
}

TEST(ResumableInflaters, ResumeAZip9EntryAfterRestartsOracle) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("unzip");
    const auto& entry = inflate_test::zip9Entry();
    ASSERT_EQ(entry.unzipped.size(), 20u << 20);
    Quarn::Test::TempDir dir;
    const std::string path = dir / "zstream.state";
    Quarn::IO::FileStream file(path.c_str());
    ASSERT_TRUE(file.Open(Quarn::IO::FileStream::kAccessFlagReadWrite, Quarn::IO::FileStream::kCDCreateAlways));

    std::mt19937 random(21);
    auto inflater = std::make_unique<ResumableInflater>();
    Drive drive(entry.deflated);
    std::string out;
    int saves = 0;
    int restarts = 0;
    for (;;) {
        const auto r = drive.step(*inflater, out, 1 + random() % 150000, 1 + random() % 120000);
        ASSERT_FALSE(ResumableInflater::isError(r)) << inflater->message();
        if (ResumableInflater::isFinished(r)) break;
        // Saves and restarts are drawn separately, so a restart can lose the work of several steps
        // done since the last save.
        if (random() % 3 == 0) {
            ASSERT_TRUE(inflater->save(file));
            ++saves;
        }
        // Before the first save the file is empty and holds no record to resume from.
        if (saves != 0 && random() % 12 == 0) {
            // What a restarted service does: a new inflater, the state file, and the input again
            // from the record's total input; output past the record's total is written again.
            inflater = std::make_unique<ResumableInflater>();
            ASSERT_EQ(inflater->load(file), 0);
            const auto [in, produced] = inflater->progress();
            ASSERT_LE(produced, out.size());
            // The new inflater produces the output past the saved total once more; without the cut
            // that stretch would appear twice.
            out.resize(produced);
            drive = Drive(entry.deflated, in);
            ++restarts;
        }
    }
    // A step yields at most 120000 bytes, so 20971520 bytes take at least 175 steps. The average
    // is 60000 or less, which makes some 350 steps, and one in twelve of them gives about 29
    // restarts.
    EXPECT_GE(restarts, 20);
    // After two saves both slots exist, and later saves overwrite one of them in place, so the
    // file does not grow however many saves there are.
    EXPECT_EQ(file.GetSize(), ResumableInflater::kMaxFileSize);
    EXPECT_EQ(out.size(), entry.unzipped.size());
    EXPECT_TRUE(out == entry.unzipped);
}

// One prepared decode: input is the deflate stream of plain, and file is the state file as the
// last save left it. The file has room for the two newest saves, while points lists the progress
// of each one in order.
struct Saved {
    std::string input;
    std::string plain;
    std::string file;
    std::vector<std::pair<uint32_t, uint32_t>> points;  // progress at each save
};

// Saves into one string-backed state file at the given fractions of the input.
Saved saveAt(std::initializer_list<double> fractions, size_t size = 200000) {
    Saved s;
    s.plain = sampleData(size, 5);
    s.input = deflateRaw(s.plain);
    QuarnIOStringStream stream(&s.file);
    ResumableInflater inflater;
    Drive drive(s.input);
    std::string out;
    for (double f : fractions) {
        while (drive.fed < s.input.size() * f) drive.step(inflater, out, 977, 5000);
        // The loop above stops when the input handed over reaches the fraction, less than 977
        // bytes late, and part of the last chunk may still be unread. The point therefore comes
        // from progress() and is not worked out from the fraction.
        EXPECT_TRUE(inflater.save(stream));
        s.points.push_back(inflater.progress());
    }
    return s;
}

// Checks that a load of file resumes at point, then decodes the rest. The plain text up to the
// point takes the place of output written before the restart, so the whole text can be compared at
// the end.
void expectResumesAt(const Saved& s, const std::string& file, std::pair<uint32_t, uint32_t> point) {
    // The stream needs a string it may write to, so the const file is copied first.
    std::string copy = file;
    QuarnIOStringStream stream(&copy);
    ResumableInflater inflater;
    ASSERT_EQ(inflater.load(stream), 0);
    ASSERT_EQ(inflater.progress(), point);
    std::string out = s.plain.substr(0, point.second);
    EXPECT_EQ(finish(inflater, s.input, point.first, out, 2 * s.plain.size()).status, Z_STREAM_END);
    EXPECT_TRUE(out == s.plain);
}

TEST(ResumableInflaters, SlotsAlternateAndATornRecordFallsBack) {
    const Saved s = saveAt({0.3, 0.5, 0.7});
    ASSERT_EQ(s.file.size(), ResumableInflater::kMaxFileSize);
    // Third save: the header names slot A again, slot B holds the second save.
    EXPECT_EQ(le64(bytes(s.file)), ResumableInflater::kSlotA);
    // The record holds 64-bit totals at offsets 14 and 22, while progress() gives 32 bits, hence
    // the casts.
    EXPECT_EQ(static_cast<uint32_t>(le64(bytes(s.file) + ResumableInflater::kSlotB + 14)), s.points[1].first);
    EXPECT_EQ(static_cast<uint32_t>(le64(bytes(s.file) + ResumableInflater::kSlotB + 22)), s.points[1].second);
    expectResumesAt(s, s.file, s.points[2]);

    // The second save's file, cut inside its newest record (slot B): the first save loads.
    const Saved two = saveAt({0.3, 0.5});
    EXPECT_EQ(le64(bytes(two.file)), ResumableInflater::kSlotB);
    // The header still names slot B, but the record there is incomplete. In the second cut just
    // the last footer byte is missing, and that is enough to send the load back to slot A.
    expectResumesAt(two, two.file.substr(0, ResumableInflater::kSlotB + kRecord / 2), two.points[0]);
    expectResumesAt(two, two.file.substr(0, ResumableInflater::kSlotB + kRecord - 1), two.points[0]);

    // A torn write over slot A (new bytes up to some point, old ones after): slot B loads.
    std::string torn = s.file;
    const Saved other = saveAt({0.9});
    // The record text stays intact and both parts come from real saves of the same stream. It is
    // the mixture that must be noticed, by the checksum or the footer.
    torn.replace(ResumableInflater::kSlotA, kRecord / 3, other.file.substr(ResumableInflater::kSlotA, kRecord / 3));
    expectResumesAt(s, torn, s.points[1]);

    // A header naming no slot: slot A is tried.
    std::string header = s.file;
    // Byte 3 of the little-endian header has the weight 2^24, so 0x40 makes the value at least
    // 0x40000000, far past both slots.
    header[3] = 0x40;
    expectResumesAt(s, header, s.points[2]);

    // Neither slot starts with the record text.
    std::string text = s.file;
    // One bit is wrong in the first text byte of slot A and in the 14th, the last before the
    // totals, of slot B. With no slot left the load reports a version error, unlike the -1 for a
    // record whose text fits but whose contents do not.
    text[ResumableInflater::kSlotA] ^= 1;
    text[ResumableInflater::kSlotB + 13] ^= 1;
    QuarnIOStringStream stream(&text);
    ResumableInflater inflater;
    EXPECT_EQ(inflater.load(stream), Z_VERSION_ERROR);
}

TEST(ResumableInflaters, TotalsAbove4GiBSurvive) {
    const Saved s = saveAt({0.6});
    // The same state as if 4 GiB more had gone in and 8 GiB more come out (the window position
    // does not move); the footer holds the low 32 bits.
    const uint64_t totalIn = (uint64_t{1} << 32) + s.points[0].first;
    const uint64_t totalOut = (uint64_t{2} << 32) + s.points[0].second;
    std::string file = s.file;
    patchTotals(file, ResumableInflater::kSlotA, totalIn, totalOut);
    resealCrc(file, ResumableInflater::kSlotA);

    QuarnIOStringStream stream(&file);
    ResumableInflater inflater;
    ASSERT_EQ(inflater.load(stream), 0);
    EXPECT_EQ(inflater.progress(), s.points[0]);
    std::string out;
    // The input offset comes from the 32-bit point, since the real stream is far shorter than the
    // patched total claims.
    Drive drive(s.input, s.points[0].first);
    drive.step(inflater, out, 1000, 1000);
    ASSERT_EQ(drive.last.status, Z_OK);
    ASSERT_TRUE(inflater.save(stream));
    // The record was loaded from slot A, and the first save after that load goes to slot A again.
    // Its total is the patched one plus the input consumed since the point.
    EXPECT_EQ(le64(bytes(file) + ResumableInflater::kSlotA + 14),
              totalIn + (drive.fed - drive.remaining) - s.points[0].first);
    EXPECT_EQ(le64(bytes(file) + ResumableInflater::kSlotA + 22), totalOut + out.size());
    // finish hands the input over anew, so it gets the consumed offset. With drive.fed alone, an
    // unread rest of the 1000-byte chunk would be skipped.
    EXPECT_EQ(finish(inflater, s.input, drive.fed - drive.remaining, out, s.plain.size()).status, Z_STREAM_END);
    EXPECT_TRUE(s.plain.substr(s.points[0].second) == out);

    // A footer that does not match the totals is a damaged record, checksum or not.
    std::string footer = saveAt({0.3, 0.6}).file;
    // Both slots are damaged so that no fallback can hide the refusal. The flipped bit is in the
    // footer's copy of total input, outside the CRC's range, so the checksum matches and the
    // comparison with the totals has to reject the record.
    for (size_t slot : {ResumableInflater::kSlotA, ResumableInflater::kSlotB}) {
        patchTotals(footer, slot, totalIn, totalOut);
        footer[slot + kCrcAt + 4] ^= 1;
        resealCrc(footer, slot);
    }
    QuarnIOStringStream damaged(&footer);
    ResumableInflater other;
    EXPECT_EQ(other.load(damaged), -1);
}

// Byte flips, cuts and extensions of a real state file: each load fails, or the inflater goes on
// from the record it loaded and the output is right.
TEST(ResumableInflaters, DamagedStateFilesNeverMisleadALoad) {
    // With two records a load may fall back to the older save; with one there is nothing to fall
    // back to.
    const Saved two = saveAt({0.75, 0.9});
    const Saved one = saveAt({0.8});
    std::mt19937 random(31);
    for (int trial = 0; trial < 2000; ++trial) {
        // The remainders by 4 and by 3 run through twelve combinations together, so each of the
        // two files meets each kind of damage.
        const Saved& s = trial % 4 == 3 ? one : two;
        std::string file = s.file;
        switch (trial % 3) {
        case 0:
            for (uint32_t k = 0, n = 1 + random() % 4; k < n; ++k) {
                // Half of the flips go to the fields before the window.
                const size_t at = random() % 2 == 0 ? random() % file.size()
                                                    : (random() % 2 == 0 ? ResumableInflater::kSlotA
                                                                         : ResumableInflater::kSlotB) +
                                                              random() % 400;
                // XOR with a value from 1 to 255 is sure to change the byte. Offsets past the end,
                // such as slot B in a file with one record, are clamped to the last byte.
                file[std::min(at, file.size() - 1)] ^= static_cast<char>(1 + random() % 255);
            }
            break;
        case 1: file.resize(random() % file.size()); break;
        default:
            for (uint32_t k = 0, n = 1 + random() % 40000; k < n; ++k) file += static_cast<char>(random());
        }
        SCOPED_TRACE(trial);
        QuarnIOStringStream stream(&file);
        ResumableInflater inflater;
        const int32_t loaded = inflater.load(stream);
        // A refusal is a good outcome here. What must not happen is a load that succeeds with a
        // wrong state.
        if (loaded < 0) continue;
        ASSERT_EQ(loaded, 0);
        const auto point = inflater.progress();
        // A file cut to nothing loads as a fresh start at 0, 0. Any other progress has to be that
        // of a real save.
        if (point != std::pair<uint32_t, uint32_t>{0, 0}) {
            ASSERT_TRUE(std::find(s.points.begin(), s.points.end(), point) != s.points.end());
        }
        std::string out = s.plain.substr(0, point.second);
        ASSERT_EQ(finish(inflater, s.input, point.first, out, 2 * s.plain.size()).status, Z_STREAM_END);
        ASSERT_TRUE(out == s.plain);
    }
}

// A crafted file with a valid checksum can hold anything in the decoder's fields: a load either
// refuses it or gives a decoder that stays inside its buffers whatever it then reads.
TEST(ResumableInflaters, CraftedRecordsStayInBounds) {
    const Saved s = saveAt({0.5});
    std::mt19937 random(37);
    int accepted = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        std::string file = s.file;
        for (uint32_t k = 0, n = 1 + random() % 3; k < n; ++k) {
            // Offsets 30 to 402 of the record lie behind the totals. These stay as saved, so
            // finish still begins at a valid input offset.
            const size_t at = ResumableInflater::kSlotA + 30 + random() % 373;
            // One value in three is from 0 to 3, which hits the low end of a field's range more
            // often than random bytes would.
            file[at] = static_cast<char>(random() % 3 == 0 ? random() % 4 : random());
        }
        // With a stale CRC the load would refuse the record at the checksum, and the changed
        // fields would not reach the decoder.
        resealCrc(file, ResumableInflater::kSlotA);
        QuarnIOStringStream stream(&file);
        ResumableInflater inflater;
        if (inflater.load(stream) != 0) continue;
        ++accepted;
        std::string out;
        const auto r = finish(inflater, s.input, inflater.progress().first, out, 2 * s.plain.size());
        // The text is not compared, because a changed state may decode to something else. The
        // decode just has to stop in a known way: stream end, a data error, no more input, or
        // output past the cap.
        EXPECT_TRUE(r.status == Z_STREAM_END || r.status == Z_DATA_ERROR || r.status == Z_BUF_ERROR ||
                    out.size() > 2 * s.plain.size());
    }
    // If each load were refused, the loop would say nothing about decoding.
    EXPECT_GT(accepted, 0);
}

TEST(ResumableInflaters, EdgeCases) {
    const std::string plain = sampleData(100000, 9);
    const std::string raw = deflateRaw(plain);
    // Each case is a named closure over plain and raw. An ASSERT inside one leaves just that
    // closure, so the cases after it still run.
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
            {"format 3 fails and refuses save and load",
             [&] {
                 // The constructor takes the unknown format; the errors come from the calls that
                 // follow, and save refuses before it writes a byte.
                 ResumableInflater inflater(static_cast<CompressionFormat>(3));
                 uint8_t out[16];
                 inflater.start(bytes(raw), raw.size());
                 EXPECT_EQ(inflater.decompress(out, sizeof out, Z_SYNC_FLUSH).status, Z_STREAM_ERROR);
                 std::string file;
                 QuarnIOStringStream stream(&file);
                 EXPECT_FALSE(inflater.save(stream));
                 EXPECT_EQ(inflater.load(stream), Z_STREAM_ERROR);
                 EXPECT_TRUE(file.empty());
             }},
            {"zlib and gzip inflate through zlib and are never saved",
             [&] {
                 // In zlib's window-bits argument 15 selects the zlib wrapper and 31, which is 15
                 // + 16, the gzip one.
                 for (const auto& [format, wbits] :
                      {std::pair{CompressionFormat::Zlib, 15}, std::pair{CompressionFormat::Gzip, 31}}) {
                     z_stream strm{};
                     deflateInit2(&strm, 6, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY);
                     // deflateBound leaves room for the whole result, so a single deflate call
                     // with Z_FINISH completes it. total_out then gives the length to cut to.
                     std::string packed(deflateBound(&strm, plain.size()), '\0');
                     strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
                     strm.avail_in = static_cast<uInt>(plain.size());
                     strm.next_out = reinterpret_cast<Bytef*>(packed.data());
                     strm.avail_out = static_cast<uInt>(packed.size());
                     deflate(&strm, Z_FINISH);
                     packed.resize(strm.total_out);
                     deflateEnd(&strm);
                     ResumableInflater inflater(format);
                     std::string out;
                     EXPECT_EQ(finish(inflater, packed, 0, out, 2 * plain.size()).status, Z_STREAM_END);
                     EXPECT_TRUE(out == plain);
                     // Total input counts the wrapper's header and trailer too, so it equals the
                     // whole packed size.
                     EXPECT_EQ(inflater.progress(), (std::pair<uint32_t, uint32_t>(packed.size(), plain.size())));
                     std::string file;
                     QuarnIOStringStream stream(&file);
                     EXPECT_FALSE(inflater.save(stream));
                     EXPECT_EQ(inflater.load(stream), Z_STREAM_ERROR);
                 }
             }},
            {"a preset dictionary counts as a data error",
             [&] {
                 // The length is given because the data contains zero bytes; without it the string
                 // would end at the first one. zlib's own answer to such a stream is Z_NEED_DICT,
                 // a positive code, but callers here must see an error.
                 const std::string needsDictionary("\x78\xbb\x00\x00\x00\x01\x03\x00", 8);
                 ResumableInflater inflater(CompressionFormat::Zlib);
                 std::string out;
                 const auto r = finish(inflater, needsDictionary, 0, out, 100);
                 EXPECT_EQ(r.status, Z_DATA_ERROR);
                 EXPECT_TRUE(ResumableInflater::isError(r));
             }},
            {"an empty output buffer gives a buffer error, then a real one works",
             [&] {
                 ResumableInflater inflater;
                 inflater.start(bytes(raw), raw.size());
                 uint8_t none = 0;
                 // isError does not count Z_BUF_ERROR as a failure. The decode below hands over
                 // the input from offset 0 again, so this call must leave the decoder's state as
                 // it was.
                 const auto empty = inflater.decompress(&none, 0, Z_SYNC_FLUSH);
                 EXPECT_EQ(empty.status, Z_BUF_ERROR);
                 EXPECT_EQ(empty.produced, 0u);
                 EXPECT_FALSE(ResumableInflater::isError(empty));
                 std::string out;
                 EXPECT_EQ(finish(inflater, raw, 0, out, 2 * plain.size()).status, Z_STREAM_END);
                 EXPECT_TRUE(out == plain);
             }},
            {"after a failure every call gives the same status",
             [&] {
                 ResumableInflater inflater;
                 const std::string bad("\x07", 1);
                 inflater.start(bytes(bad), bad.size());
                 uint8_t out[64];
                 const auto first = inflater.decompress(out, sizeof out, Z_SYNC_FLUSH);
                 ASSERT_TRUE(ResumableInflater::isError(first));
                 EXPECT_EQ(inflater.message(), "invalid block type");
                 // Good input after the failure does not revive the inflater: the first status
                 // stays, and nothing is produced.
                 inflater.start(bytes(raw), raw.size());
                 for (int i = 0; i < 3; ++i) {
                     const auto again = inflater.decompress(out, sizeof out, Z_SYNC_FLUSH);
                     EXPECT_EQ(again.status, first.status);
                     EXPECT_EQ(again.produced, 0u);
                 }
             }},
            {"an empty state file loads nothing and returns 0",
             [&] {
                 std::string file;
                 QuarnIOStringStream stream(&file);
                 ResumableInflater inflater;
                 // A loaded record returns 0 as well; progress() at 0, 0 shows that the decode
                 // begins afresh.
                 EXPECT_EQ(inflater.load(stream), 0);
                 EXPECT_EQ(inflater.progress(), (std::pair<uint32_t, uint32_t>(0, 0)));
                 std::string out;
                 EXPECT_EQ(finish(inflater, raw, 0, out, 2 * plain.size()).status, Z_STREAM_END);
                 EXPECT_TRUE(out == plain);
             }},
            {"a save before any progress asserts and still writes",
             [&] {
                 // Has to exist before the save. It records the report, and the fatal assert does
                 // not keep save from going on to write.
                 AssertRecorder asserts;
                 std::string file;
                 QuarnIOStringStream stream(&file);
                 ResumableInflater inflater;
                 EXPECT_TRUE(inflater.save(stream));
                 ASSERT_EQ(asserts.reports().size(), 1u);
                 EXPECT_EQ(asserts.reports()[0].level, vel::foundation::AssertLevel::Fatal);
                 EXPECT_EQ(asserts.reports()[0].message, "Serialized a zstream state without progress");
                 EXPECT_EQ(asserts.reports()[0].condition, "mZStream.total_in > 0");
                 EXPECT_EQ(asserts.reports()[0].function, "writeoutSerialize");
                 // The eight header bytes and a single record, as slot B is not written yet.
                 EXPECT_EQ(file.size(), 8 + kRecord);
                 ResumableInflater loaded;
                 EXPECT_EQ(loaded.load(stream), 0);
             }},
            {"a failed write of the header or the record fails the save",
             [&] {
                 // Lets the first `allowed` writes through.
                 struct FailingStream : QuarnIOStringStream {
                     using QuarnIOStringStream::QuarnIOStringStream;
                     int allowed = 0;
                     bool Write(const void* data, Quarn::IO::size_type size) override {
                         // allowed = 0 refuses the first write, and allowed = 1 lets that one pass
                         // and refuses the second. The count is tested first, so a refused write
                         // leaves the string untouched.
                         return allowed-- > 0 && QuarnIOStringStream::Write(data, size);
                     }
                 };
                 ResumableInflater inflater;
                 inflater.start(bytes(raw), raw.size());
                 uint8_t out[1000];
                 inflater.decompress(out, sizeof out, Z_SYNC_FLUSH);
                 for (int allowed : {0, 1}) {
                     std::string file;
                     FailingStream stream(&file);
                     stream.allowed = allowed;
                     EXPECT_FALSE(inflater.save(stream));
                 }
                 // The failed saves leave the inflater usable: the next save succeeds and names
                 // slot A.
                 std::string file;
                 QuarnIOStringStream stream(&file);
                 EXPECT_TRUE(inflater.save(stream));
                 EXPECT_EQ(le64(bytes(file)), ResumableInflater::kSlotA);
             }},
            {"4 GiB of input or output asserts and fails the stream",
             [&] {
                 AssertRecorder asserts;
                 ResumableInflater input;
                 // Never read: only the size is looked at.
                 input.start(bytes(raw), size_t{0xFFFFFFFF});
                 EXPECT_EQ(asserts.count("zlib cannot read buffers greater than 4gb at a time."), 1u);
                 uint8_t out[64];
                 EXPECT_EQ(input.decompress(out, sizeof out, Z_SYNC_FLUSH).status, Z_STREAM_ERROR);

                 ResumableInflater output;
                 output.start(bytes(raw), raw.size());
                 // 0xFFFFFFFF is 4294967295, one short of 4 GiB. The asserted condition is a
                 // strict less-than, so this is the smallest size refused. out has just 64 bytes,
                 // so the refusal must come before the first write.
                 const auto r = output.decompress(out, size_t{0xFFFFFFFF}, Z_SYNC_FLUSH);
                 EXPECT_EQ(r.status, Z_STREAM_ERROR);
                 EXPECT_EQ(r.produced, 0u);
                 EXPECT_EQ(asserts.count("zlib cannot write to buffers greater than 4gb at a time."), 1u);
                 EXPECT_EQ(asserts.reports().back().condition, "outputBuffer.size() < std::numeric_limits<u32>::max()");
             }},
            {"finish mode turns a stall into a buffer error, as zlib's does",
             [&] {
                 ResumableInflater inflater;
                 // With half of the stream and room for twice the text, it is the input that runs
                 // out. Z_FINISH then gives Z_BUF_ERROR even though the call consumed its input
                 // and produced output.
                 inflater.start(bytes(raw), raw.size() / 2);
                 std::string out(2 * plain.size(), '\0');
                 const auto r = inflater.decompress(reinterpret_cast<uint8_t*>(out.data()), out.size(), Z_FINISH);
                 EXPECT_EQ(r.status, Z_BUF_ERROR);
                 EXPECT_GT(r.produced, 0u);
                 EXPECT_EQ(r.remainingInput, 0u);
             }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

}  // namespace
