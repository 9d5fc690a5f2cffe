#include "Unicode.h"

#include <vel/platform/plist/Plist.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace vel::platform::plist {

namespace {

constexpr char kMagic[] = "bplist00";
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;

// Shared references let a small file describe a huge tree. Without shared containers every
// object read costs at least one reference byte of the file, so a few times the file's size is
// room enough for any list a writer makes.
constexpr uint64_t kExpandedObjectsPerByte = 4;
constexpr uint64_t kExtraExpandedObjects = 4096;
constexpr uint64_t kExpandedBytesPerByte = 16;
constexpr uint64_t kExtraExpandedBytes = uint64_t(64) << 20;

uint64_t readBigEndian(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

class BinaryReader {
public:
    BinaryReader(std::span<const uint8_t> bytes, std::string* error) : mBytes(bytes), mError(error) {}

    std::optional<Object> run() {
        if (mBytes.size() < kHeaderSize + kTrailerSize + 1 || std::memcmp(mBytes.data(), kMagic, kHeaderSize) != 0)
            return fail("not a binary property list");
        const uint8_t* trailer = mBytes.data() + mBytes.size() - kTrailerSize;
        mOffsetSize = trailer[6];
        mRefSize = trailer[7];
        mObjectCount = readBigEndian(trailer + 8, 8);
        const uint64_t top = readBigEndian(trailer + 16, 8);
        mTableOffset = readBigEndian(trailer + 24, 8);
        if (mOffsetSize < 1 || mOffsetSize > 8 || mRefSize < 1 || mRefSize > 8) return fail("bad trailer sizes");
        if (mObjectCount == 0 || top >= mObjectCount) return fail("bad object count");
        const uint64_t tableEnd = mBytes.size() - kTrailerSize;
        if (mTableOffset < kHeaderSize + 1 || mTableOffset > tableEnd ||
            mObjectCount > (tableEnd - mTableOffset) / mOffsetSize)
            return fail("offset table outside the data");
        Object result;
        if (!readObject(top, 0, result)) return std::nullopt;
        return result;
    }

private:
    std::optional<Object> fail(const char* why) {
        if (mError && mError->empty()) *mError = why;
        return std::nullopt;
    }
    bool failed(const char* why) {
        fail(why);
        return false;
    }

    // The object's start, checked to lie between the header and the offset table.
    bool objectOffset(uint64_t index, uint64_t& offset) {
        if (index >= mObjectCount) return failed("reference outside the object table");
        offset = readBigEndian(mBytes.data() + mTableOffset + index * mOffsetSize, mOffsetSize);
        if (offset < kHeaderSize || offset >= mTableOffset) return failed("object offset outside the data");
        return true;
    }

    // n bytes at pos, all before the offset table.
    bool have(uint64_t pos, uint64_t n) const { return pos <= mTableOffset && n <= mTableOffset - pos; }

    // The count of a container or string: the marker's low nibble, or an integer object after it.
    bool readCount(uint8_t marker, uint64_t& pos, uint64_t& count) {
        count = marker & 0x0F;
        if (count != 0x0F) return true;
        if (!have(pos, 1)) return failed("truncated length");
        const uint8_t lengthMarker = mBytes[pos++];
        if ((lengthMarker & 0xF0) != 0x10 || (lengthMarker & 0x0F) > 3) return failed("bad length marker");
        const size_t n = size_t(1) << (lengthMarker & 0x0F);
        if (!have(pos, n)) return failed("truncated length");
        count = readBigEndian(mBytes.data() + pos, n);
        pos += n;
        return true;
    }

    bool spend(uint64_t bytes) {
        const uint64_t maxObjects = kExpandedObjectsPerByte * mBytes.size() + kExtraExpandedObjects;
        const uint64_t maxBytes = kExpandedBytesPerByte * mBytes.size() + kExtraExpandedBytes;
        if (++mExpandedObjects > maxObjects || bytes > maxBytes - mExpandedBytes)
            return failed("list expands beyond its limits");
        mExpandedBytes += bytes;
        return true;
    }

    bool readRefs(uint64_t& pos, uint64_t count, std::vector<uint64_t>& refs) {
        if (count > mTableOffset / mRefSize || !have(pos, count * mRefSize))
            return failed("references outside the data");
        refs.clear();
        for (uint64_t i = 0; i < count; ++i, pos += mRefSize)
            refs.push_back(readBigEndian(mBytes.data() + pos, mRefSize));
        return true;
    }

    bool readObject(uint64_t index, int depth, Object& out) {
        if (depth > kMaxDepth) return failed("nested too deeply");
        if (std::find(mPath.begin(), mPath.end(), index) != mPath.end()) return failed("container holds itself");
        uint64_t pos = 0;
        if (!objectOffset(index, pos)) return false;
        const uint8_t marker = mBytes[pos++];
        const uint8_t low = marker & 0x0F;
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08 || marker == 0x09) {
                if (!spend(0)) return false;
                out = Object(marker == 0x09);
                return true;
            }
            return failed("unsupported object");
        case 0x1: {
            if (low > 4) return failed("bad integer size");
            const size_t n = size_t(1) << low;
            if (!have(pos, n) || !spend(0)) return failed("truncated integer");
            const uint8_t* p = mBytes.data() + pos;
            Integer value;
            if (n < 8) {
                value = Integer(readBigEndian(p, n));
            } else if (n == 8) {
                value = Integer(static_cast<int64_t>(readBigEndian(p, 8)));
            } else {
                // 128 bits, signed: only values of the model's range are kept.
                const uint64_t high = readBigEndian(p, 8);
                const uint64_t lowPart = readBigEndian(p + 8, 8);
                if (high == 0) {
                    value = Integer(lowPart);
                } else if (high == ~uint64_t(0) && (lowPart >> 63) != 0) {
                    value = Integer(static_cast<int64_t>(lowPart));
                } else {
                    return failed("integer out of range");
                }
            }
            out = Object(value);
            return true;
        }
        case 0x2: {
            if (low != 2 && low != 3) return failed("bad real size");
            const size_t n = size_t(1) << low;
            if (!have(pos, n) || !spend(0)) return failed("truncated real");
            const uint64_t bits = readBigEndian(mBytes.data() + pos, n);
            out = Object(n == 4 ? double(std::bit_cast<float>(static_cast<uint32_t>(bits)))
                                : std::bit_cast<double>(bits));
            return true;
        }
        case 0x3: {
            if (marker != 0x33 || !have(pos, 8) || !spend(0)) return failed("bad date");
            out = Object(Date{std::bit_cast<double>(readBigEndian(mBytes.data() + pos, 8))});
            return true;
        }
        case 0x4: {
            uint64_t count = 0;
            if (!readCount(marker, pos, count)) return false;
            if (!have(pos, count) || !spend(count)) return failed("data outside the file");
            out = Object(Data(mBytes.begin() + pos, mBytes.begin() + pos + count));
            return true;
        }
        case 0x5:
        case 0x6: {
            std::string text;
            if (!readString(marker, pos, text)) return false;
            out = Object(std::move(text));
            return true;
        }
        case 0x8: {
            const size_t n = size_t(low) + 1;
            if (!have(pos, n) || !spend(0)) return failed("truncated uid");
            const uint8_t* p = mBytes.data() + pos;
            for (size_t i = 0; i + 8 < n; ++i)
                if (p[i] != 0) return failed("uid out of range");
            const size_t keep = std::min<size_t>(n, 8);
            out = Object(Uid{readBigEndian(p + n - keep, keep)});
            return true;
        }
        case 0xA: {
            uint64_t count = 0;
            std::vector<uint64_t> refs;
            if (!readCount(marker, pos, count) || !readRefs(pos, count, refs) || !spend(0)) return false;
            mPath.push_back(index);
            Array array;
            for (uint64_t ref : refs) {
                Object element;
                if (!readObject(ref, depth + 1, element)) return false;
                array.push_back(std::move(element));
            }
            mPath.pop_back();
            out = Object(std::move(array));
            return true;
        }
        case 0xD: {
            uint64_t count = 0;
            std::vector<uint64_t> keys;
            std::vector<uint64_t> values;
            if (!readCount(marker, pos, count) || !readRefs(pos, count, keys) || !readRefs(pos, count, values) ||
                !spend(0))
                return false;
            mPath.push_back(index);
            Dictionary dictionary;
            for (uint64_t i = 0; i < count; ++i) {
                std::string key;
                if (!readKey(keys[i], key)) return false;
                Object value;
                if (!readObject(values[i], depth + 1, value)) return false;
                dictionary.insert_or_assign(std::move(key), std::move(value));
            }
            mPath.pop_back();
            out = Object(std::move(dictionary));
            return true;
        }
        default: return failed("unsupported object");
        }
    }

    bool readKey(uint64_t index, std::string& key) {
        uint64_t pos = 0;
        if (!objectOffset(index, pos)) return false;
        const uint8_t marker = mBytes[pos++];
        if ((marker >> 4) != 0x5 && (marker >> 4) != 0x6) return failed("dictionary key is not a string");
        return readString(marker, pos, key);
    }

    bool readString(uint8_t marker, uint64_t pos, std::string& text) {
        uint64_t count = 0;
        if (!readCount(marker, pos, count)) return false;
        if ((marker >> 4) == 0x5) {
            if (!have(pos, count) || !spend(count)) return failed("string outside the data");
            text.assign(reinterpret_cast<const char*>(mBytes.data() + pos), count);
            if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                return failed("ASCII string with other bytes");
            return true;
        }
        if (count > mTableOffset / 2 || !have(pos, count * 2) || !spend(count * 3))
            return failed("string outside the data");
        if (!utf16BeToUtf8(mBytes.data() + pos, count, text)) return failed("bad UTF-16 string");
        return true;
    }

    std::span<const uint8_t> mBytes;
    std::string* mError;
    uint8_t mOffsetSize = 0;
    uint8_t mRefSize = 0;
    uint64_t mObjectCount = 0;
    uint64_t mTableOffset = 0;
    uint64_t mExpandedObjects = 0;
    uint64_t mExpandedBytes = 0;
    std::vector<uint64_t> mPath;  // the containers being read, outermost first
};

// Objects are written in pre-order, one per node: no sharing, so references are plain indices.
class BinaryWriter {
public:
    std::optional<std::vector<uint8_t>> run(const Object& root) {
        uint64_t count = 0;
        if (!countObjects(root, 0, count)) return std::nullopt;
        mRefSize = bytesFor(count - 1);
        mOffsets.assign(count, 0);
        mOut.assign(kMagic, kMagic + kHeaderSize);
        uint64_t next = 0;
        if (!writeObject(root, next)) return std::nullopt;
        const uint64_t tableOffset = mOut.size();
        const uint8_t offsetSize = bytesFor(tableOffset);
        for (uint64_t offset : mOffsets) putBigEndian(offset, offsetSize);
        uint8_t trailer[kTrailerSize] = {};
        trailer[6] = offsetSize;
        trailer[7] = mRefSize;
        storeBigEndian(trailer + 8, count);
        storeBigEndian(trailer + 16, 0);
        storeBigEndian(trailer + 24, tableOffset);
        mOut.insert(mOut.end(), trailer, trailer + kTrailerSize);
        return std::move(mOut);
    }

private:
    static uint8_t bytesFor(uint64_t v) {
        if (v <= 0xFF) return 1;
        if (v <= 0xFFFF) return 2;
        if (v <= 0xFFFFFFFF) return 4;
        return 8;
    }
    static void storeBigEndian(uint8_t* p, uint64_t v) {
        for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
    }
    void putBigEndian(uint64_t v, size_t n) {
        for (size_t i = n; i-- > 0;) mOut.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }

    bool countObjects(const Object& object, int depth, uint64_t& count) {
        if (depth > kMaxDepth) return false;
        ++count;
        if (const auto* array = object.get<Array>()) {
            for (const Object& element : *array)
                if (!countObjects(element, depth + 1, count)) return false;
        } else if (const auto* dictionary = object.get<Dictionary>()) {
            for (const auto& [key, value] : *dictionary) {
                ++count;
                if (!isValidUtf8(key)) return false;
                if (!countObjects(value, depth + 1, count)) return false;
            }
        } else if (const auto* text = object.get<std::string>()) {
            if (!isValidUtf8(*text)) return false;
        }
        return true;
    }

    void putMarker(uint8_t kind, uint64_t count) {
        if (count < 0x0F) {
            mOut.push_back(static_cast<uint8_t>(kind | count));
            return;
        }
        mOut.push_back(static_cast<uint8_t>(kind | 0x0F));
        const uint8_t n = bytesFor(count);
        mOut.push_back(static_cast<uint8_t>(0x10 | std::countr_zero(n)));
        putBigEndian(count, n);
    }

    void writeString(const std::string& text) {
        if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            putMarker(0x50, text.size());
            mOut.insert(mOut.end(), text.begin(), text.end());
            return;
        }
        std::vector<uint16_t> units;
        utf8ToUtf16(text, units);
        putMarker(0x60, units.size());
        for (uint16_t unit : units) putBigEndian(unit, 2);
    }

    bool writeObject(const Object& object, uint64_t& next) {
        mOffsets[next++] = mOut.size();
        const Object::Value& value = object.value();
        if (const auto* b = std::get_if<bool>(&value)) {
            mOut.push_back(*b ? 0x09 : 0x08);
        } else if (const auto* i = std::get_if<Integer>(&value)) {
            if (*i < 0 || *i > std::numeric_limits<uint64_t>::max()) {
                if (*i < std::numeric_limits<int64_t>::min()) return false;
                mOut.push_back(0x13);
                putBigEndian(static_cast<uint64_t>(static_cast<int64_t>(*i)), 8);
            } else if (*i > std::numeric_limits<int64_t>::max()) {
                mOut.push_back(0x14);
                putBigEndian(0, 8);
                putBigEndian(static_cast<uint64_t>(*i), 8);
            } else {
                const uint64_t v = static_cast<uint64_t>(*i);
                const uint8_t n = v <= 0xFFFFFFFF ? bytesFor(v) : 8;
                mOut.push_back(static_cast<uint8_t>(0x10 | std::countr_zero(n)));
                putBigEndian(v, n);
            }
        } else if (const auto* d = std::get_if<double>(&value)) {
            mOut.push_back(0x23);
            putBigEndian(std::bit_cast<uint64_t>(*d), 8);
        } else if (const auto* date = std::get_if<Date>(&value)) {
            mOut.push_back(0x33);
            putBigEndian(std::bit_cast<uint64_t>(date->seconds), 8);
        } else if (const auto* data = std::get_if<Data>(&value)) {
            putMarker(0x40, data->size());
            mOut.insert(mOut.end(), data->begin(), data->end());
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            writeString(*text);
        } else if (const auto* uid = std::get_if<Uid>(&value)) {
            const uint8_t n = bytesFor(uid->value);
            mOut.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
            putBigEndian(uid->value, n);
        } else if (const auto* array = std::get_if<Array>(&value)) {
            putMarker(0xA0, array->size());
            // References first, then the elements they point at, numbered in the same order.
            const size_t refsAt = mOut.size();
            mOut.resize(mOut.size() + array->size() * mRefSize);
            std::vector<uint64_t> refs;
            for (const Object& element : *array) {
                refs.push_back(next);
                if (!writeObject(element, next)) return false;
            }
            patchRefs(refsAt, refs);
        } else if (const auto* dictionary = std::get_if<Dictionary>(&value)) {
            putMarker(0xD0, dictionary->size());
            const size_t refsAt = mOut.size();
            mOut.resize(mOut.size() + 2 * dictionary->size() * mRefSize);
            std::vector<uint64_t> keyRefs;
            std::vector<uint64_t> valueRefs;
            for (const auto& [key, element] : *dictionary) {
                keyRefs.push_back(next);
                if (!writeObject(Object(key), next)) return false;
                valueRefs.push_back(next);
                if (!writeObject(element, next)) return false;
            }
            keyRefs.insert(keyRefs.end(), valueRefs.begin(), valueRefs.end());
            patchRefs(refsAt, keyRefs);
        }
        return true;
    }

    void patchRefs(size_t at, const std::vector<uint64_t>& refs) {
        for (uint64_t ref : refs)
            for (size_t i = mRefSize; i-- > 0;) mOut[at++] = static_cast<uint8_t>(ref >> (8 * i));
    }

    std::vector<uint8_t> mOut;
    std::vector<uint64_t> mOffsets;
    uint8_t mRefSize = 1;
};

}  // namespace

std::optional<Object> parseBinary(std::span<const uint8_t> bytes, std::string* error) {
    return BinaryReader(bytes, error).run();
}

std::optional<std::vector<uint8_t>> writeBinary(const Object& root) { return BinaryWriter().run(root); }

std::optional<Object> parse(std::span<const uint8_t> bytes, std::string* error) {
    if (bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), kMagic, kHeaderSize) == 0)
        return parseBinary(bytes, error);
    return parseXml(bytes, error);
}

}  // namespace vel::platform::plist
