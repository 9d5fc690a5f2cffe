/*
 * Takes report bytes in one of three ways: copied into a caller's buffer, added to a running
 * count, or turned into base64 text for another writer. They share one Write contract, so the same
 * generator code can size a report and then fill it. The encoder holds back up to two bytes
 * between calls and its destructor still writes, so the target has to outlive it.
 */
#include <quarn/mirelock/ReportWriter.h>

#include <cstring>
#include <limits>

namespace Quarn::Mirelock {

ReportMemoryWriter::ReportMemoryWriter(void* buffer, int32_t capacity)
    : mpBuffer(static_cast<uint8_t*>(buffer)), mCapacity(buffer && capacity > 0 ? capacity : 0) {}

bool ReportMemoryWriter::Write(const void* data, int32_t length) {
    if (data == nullptr || length <= 0) return false;
    if (length > mCapacity - mUsed) return false;
    std::memcpy(mpBuffer + mUsed, data, static_cast<size_t>(length));
    mUsed += length;
    return true;
}

bool ReportMemoryStatsWriter::Write(const void*, int32_t length) {
    if (length <= 0) return false;
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // Comparing with the room left avoids signed overflow: at 10 below the limit, adding 20 pins
    // the total there.
    mTotal = length > kMax - mTotal ? kMax : mTotal + length;
    return true;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

Base64EncoderWriter::~Base64EncoderWriter() { Flush(); }

bool Base64EncoderWriter::WriteGroup(const uint8_t* group) {
    const char out[4] = {
            kAlphabet[group[0] >> 2],
            kAlphabet[((group[0] & 3) << 4) | (group[1] >> 4)],
            kAlphabet[((group[1] & 15) << 2) | (group[2] >> 6)],
            kAlphabet[group[2] & 63],
    };
    return mpTarget != nullptr && mpTarget->Write(out, 4);
}

bool Base64EncoderWriter::Write(const void* data, int32_t length) {
    if (data == nullptr || length <= 0) return false;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    int32_t left = length;
    if (mPendingCount > 0) {
        while (mPendingCount < 3 && left > 0) {
            mPending[mPendingCount++] = *in++;
            --left;
        }
        // The input ran out before the group was full: the bytes wait for the next call or for
        // Flush.
        if (mPendingCount < 3) return true;
        // Cleared before the write, so that a refused group is not sent again by the destructor.
        mPendingCount = 0;
        if (!WriteGroup(mPending)) return false;
    }
    for (; left >= 3; in += 3, left -= 3)
        if (!WriteGroup(in)) return false;
    for (int32_t i = 0; i < left; ++i) mPending[i] = in[i];
    mPendingCount = left;
    return true;
}

void Base64EncoderWriter::Flush() {
    if (mPendingCount == 0) return;
    // A single pending byte 0x4D goes out as "TQAA", the zero bits encoding as "A".
    for (int32_t i = mPendingCount; i < 3; ++i) mPending[i] = 0;
    mPendingCount = 0;
    WriteGroup(mPending);  // the destructor has no one to tell
}

}  // namespace Quarn::Mirelock
