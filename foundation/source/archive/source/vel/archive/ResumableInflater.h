#pragma once

// A pull-style inflater whose decoding state can be saved to a state file and restored later, so
// that inflating a large zip entry goes on where it stopped. Only raw deflate can be saved; the
// zlib and gzip formats inflate through zlib.
//
// The state file: an 8-byte little-endian header naming the offset of the record written last,
// then two slots of one fixed-size record each (slot A at 8, slot B at 8 + kRecordSize). A save
// writes the header first, then its record into the slot it names; saves alternate between the
// slots, so a torn save leaves the other slot's record. A record, little-endian:
//   14  "rawflate_00001"
//    8  total input consumed, 8 total output produced
//   ..  the decoder's fields (mode, bit buffer and count, block state, code lengths, the pending
//       length and distance, the window position and fill, the 32 KiB window)
//    4  CRC-32 of everything above
//    4  low 32 bits of total input, 4 low 32 bits of total output

#include <vel/archive/ZlibStream.h>
#include <vel/archive/detail/RawInflate.h>

#include <quarn/io/Stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vel::archive {

struct DecompressResult {
    uint32_t remainingInput = 0;
    int32_t status = 0;  // zlib's result of the call; Z_NEED_DICT shows as Z_DATA_ERROR
    uint64_t produced = 0;
};

// One thread at a time feeds, drains, saves or restores an inflater.
class ResumableInflater {
public:
    static constexpr char kRecordText[] = "rawflate_00001";
    static constexpr size_t kRecordTextSize = sizeof(kRecordText) - 1;
    static constexpr size_t kRecordSize = kRecordTextSize + 16 + detail::RawInflate::kStateSize + 12;
    static constexpr uint64_t kSlotA = 8;
    static constexpr uint64_t kSlotB = 8 + kRecordSize;
    static constexpr size_t kMaxFileSize = 8 + 2 * kRecordSize;

    // Raw deflate.
    ResumableInflater();
    // A format other than the three leaves the inflater unusable with status Z_STREAM_ERROR.
    explicit ResumableInflater(CompressionFormat format);
    ~ResumableInflater();
    ResumableInflater(const ResumableInflater&) = delete;
    ResumableInflater& operator=(const ResumableInflater&) = delete;

    // The next input; it must stay valid until consumed. 4 GiB or more asserts and fails the
    // stream with Z_STREAM_ERROR.
    void start(const uint8_t* data, size_t size);
    // Inflates into out with zlib's flush mode. A failure other than Z_BUF_ERROR sticks: every
    // later call returns it without inflating.
    DecompressResult decompress(uint8_t* out, size_t size, int32_t flush);

    static bool needsInput(const DecompressResult& result) { return result.remainingInput == 0 && result.status == 0; }
    static bool isFinished(const DecompressResult& result) { return result.status == 1; }
    static bool isError(const DecompressResult& result) { return result.status < 0 && result.status != -5; }

    // Low 32 bits of total input and of total output.
    std::pair<uint32_t, uint32_t> progress() const;
    // zlib's text for the last fault, or "(null)".
    std::string message() const;

    // Raw deflate only. False when the header or the record could not be written.
    bool save(Quarn::IO::IStream& stream);
    // 0 when a record was restored, or when the file is empty (nothing restored); Z_STREAM_ERROR
    // unless raw deflate; Z_VERSION_ERROR without the record text; -1 for a damaged record. The
    // slot the header names is tried first, then the other one. A failed load changes nothing.
    int32_t load(Quarn::IO::IStream& stream);

private:
    struct Zlib;

    int32_t readRecord(const std::string& file, uint64_t offset);

    std::unique_ptr<Zlib> mZlib;  // zlib and gzip formats
    std::unique_ptr<detail::RawInflate> mRaw;
    int32_t mFormat;
    uint64_t mSlotOffset = kSlotA;
    int32_t mStatus = 0;
    const uint8_t* mNextIn = nullptr;
    uint32_t mAvailIn = 0;
};

}  // namespace vel::archive
