/*
 * Turns header text into HPACK blocks and back, keeping in each context a dynamic table that must
 * change in step with the peer's. Encoding splits the text into fields, looks each one up in the
 * static and then the dynamic table, and writes an index or a literal that is also inserted.
 * Decoding reads the same forms, appends a text line per field and inserts the literals marked for
 * indexing. Both directions share insert and evict, so entries get the same indexes and leave at
 * the same moment on either side. Failures return -1 with the output buffer zeroed.
 */
#include <netsdk/core/Tolm.h>
#include <netsdk/http/HttpText.h>
#include <netsdk/http2/Hpack.h>

#include <cstring>

namespace {

constexpr std::int32_t kMemTag = TolmFourCc("hpak");
// Added to the name and value bytes of each entry. Both peers must count with the same figure or
// they would evict at different moments.
constexpr std::uint64_t kEntryOverhead = 32;
constexpr std::int32_t kNameSize = 256;  // names up to 255 characters
// A value that needs a larger buffer than this gets a heap block for the duration of its field.
constexpr std::int32_t kValueOnStack = 8192;
constexpr std::uint32_t kStaticCount = 61;
// Dynamic indexes follow the static ones directly, so the newest entry has index 62.
constexpr std::uint32_t kFirstDynamic = kStaticCount + 1;

struct StaticEntry {
    const char* name;
    const char* value;
};

// An entry's position plus one is its index on the wire: {":method", "GET"} is at position 1 and
// has index 2. Moving, adding or removing a line would change the meaning of blocks exchanged with
// the peer.
constexpr StaticEntry kStatic[kStaticCount] = {
        {":authority", ""},
        {":method", "GET"},
        {":method", "POST"},
        {":path", "/"},
        {":path", "/index.html"},
        {":scheme", "http"},
        {":scheme", "https"},
        {":status", "200"},
        {":status", "204"},
        {":status", "206"},
        {":status", "304"},
        {":status", "400"},
        {":status", "404"},
        {":status", "500"},
        {"accept-charset", ""},
        {"accept-encoding", "gzip, deflate"},
        {"accept-language", ""},
        {"accept-ranges", ""},
        {"accept", ""},
        {"access-control-allow-origin", ""},
        {"age", ""},
        {"allow", ""},
        {"authorization", ""},
        {"cache-control", ""},
        {"content-disposition", ""},
        {"content-encoding", ""},
        {"content-language", ""},
        {"content-length", ""},
        {"content-location", ""},
        {"content-range", ""},
        {"content-type", ""},
        {"cookie", ""},
        {"date", ""},
        {"etag", ""},
        {"expect", ""},
        {"expires", ""},
        {"from", ""},
        {"host", ""},
        {"if-match", ""},
        {"if-modified-since", ""},
        {"if-none-match", ""},
        {"if-range", ""},
        {"if-unmodified-since", ""},
        {"last-modified", ""},
        {"link", ""},
        {"location", ""},
        {"max-forwards", ""},
        {"proxy-authenticate", ""},
        {"proxy-authorization", ""},
        {"range", ""},
        {"referer", ""},
        {"refresh", ""},
        {"retry-after", ""},
        {"server", ""},
        {"set-cookie", ""},
        {"strict-transport-security", ""},
        {"transfer-encoding", ""},
        {"user-agent", ""},
        {"vary", ""},
        {"via", ""},
        {"www-authenticate", ""},
};

// Code length in bits of each byte and of the end-of-string symbol (256).
// The code is canonical: within one length, codes rise with the symbol.
constexpr std::uint8_t kHuffmanBits[257] = {
        13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28,
        28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,
        6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
        7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,
        6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22,
        20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23,
        22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22,
        23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
        19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22,
        25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, 30,
};

struct HuffmanCodes {
    std::uint32_t code[257];
};

// Assigns the codes in order of length, then symbol. Each code is the previous one plus 1, shifted
// left by the growth in length. The ten 5-bit symbols get 0 to 9, so the first 6-bit one, the
// space, gets (9 + 1) << 1 = 20.
constexpr HuffmanCodes makeHuffmanCodes() {
    HuffmanCodes codes{};
    std::uint32_t code = 0;
    std::int32_t previous = 0;
    bool first = true;
    for (std::int32_t bits = 1; bits <= 30; ++bits) {
        for (std::int32_t symbol = 0; symbol < 257; ++symbol) {
            if (kHuffmanBits[symbol] != bits) continue;
            if (!first) code = (code + 1) << (bits - previous);
            first = false;
            previous = bits;
            codes.code[symbol] = code;
        }
    }
    return codes;
}

constexpr HuffmanCodes kHuffman = makeHuffmanCodes();
// These checks tie the generated codes to known values, so a slip in the length table that shifts
// them stops the build.
static_assert(kHuffman.code[256] == 0x3fffffff, "end-of-string is thirty 1-bits");
static_assert(kHuffman.code['0'] == 0 && kHuffman.code['a'] == 3 && kHuffman.code[255] == 0x3ffffee);

// 256 leaves need 255 inner nodes; the end-of-string leaf is left out, so
// its code (and any code through it) is a missing branch.
constexpr std::int32_t kTreeNodes = 512;

// A node of the decoding tree, linked by array index so that the tree is one block. A leaf is a
// node with both children 0, and symbol has a meaning only there.
struct HuffmanNode {
    std::int16_t child[2];  // 0: none (the root is never a child)
    std::uint8_t symbol;
};

// One entry of the dynamic table. The struct, its name and its value share a single allocation,
// with name and value pointing just behind the struct, so one release frees them together.
struct HpackEntry {
    HpackEntry* older;
    HpackEntry* newer;
    char* name;
    char* value;
    std::uint32_t nameLength;
    std::uint32_t valueLength;
};

// A name or value: raw bytes inside the block or Huffman-decoded bytes.
struct Text {
    const char* data;
    std::uint32_t length;
};

}  // namespace

// The entries form a doubly linked list: insertion happens at newest and eviction at oldest.
struct HpackRefT {
    HpackEntry* newest;
    HpackEntry* oldest;
    // Sum of entrySize over the list, not the memory really used. It is 64 bits wide because
    // insert adds the new entry before it evicts and may pass maximum for that moment.
    std::uint64_t size;
    // The limit now in force. While decoding, the peer may lower it and raise it again, up to
    // advertised.
    std::uint32_t maximum;
    std::uint32_t advertised;  // decoding: the bound of received size updates
    std::uint32_t count;
    // Encoding only: 1 while the next block has to start with a size update.
    std::int32_t sizeUpdatePending;
    HuffmanNode* tree;  // decoding contexts only
    // The memory group current at creation. Later allocations and frees use it too, whatever group
    // is current by then.
    std::int32_t groupId;
    void* groupData;
};

namespace {

// Refuses sizes that the allocator's signed 32-bit parameter cannot hold, and 0, so null here does
// not always mean exhausted memory.
void* allocate(HpackRefT* ref, std::uint64_t size) {
    if (size == 0 || size > 0x7fffffff) return nullptr;
    return vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(size), kMemTag, ref->groupId, ref->groupData);
}

void release(HpackRefT* ref, void* block) {
    if (block != nullptr) vel::foundation::sdkMemFree(block, kMemTag, ref->groupId, ref->groupData);
}

// Example: ":status" with "302" counts 7 + 3 + 32 = 42 bytes. The 64-bit parameters keep the sum
// of two 32-bit lengths from wrapping.
std::uint64_t entrySize(std::uint64_t nameLength, std::uint64_t valueLength) {
    return nameLength + valueLength + kEntryOverhead;
}

// Needs a non-empty table. When the last entry goes, newest is cleared as well, so both ends are
// null together.
void evictOldest(HpackRefT* ref) {
    HpackEntry* entry = ref->oldest;
    ref->oldest = entry->newer;
    if (ref->oldest != nullptr) ref->oldest->older = nullptr;
    else ref->newest = nullptr;
    ref->size -= entrySize(entry->nameLength, entry->valueLength);
    --ref->count;
    release(ref, entry);
}

void evict(HpackRefT* ref) {
    while (ref->size > ref->maximum && ref->oldest != nullptr) evictOldest(ref);
}

// Copies name and value into a new newest entry, then evicts. An entry
// larger than the maximum only empties the table. false when memory runs out.
bool insert(HpackRefT* ref, Text name, Text value) {
    const std::uint64_t size = entrySize(name.length, value.length);
    // An entry that can never fit is no error: the table ends up empty and the result is true, as
    // the peer's decoder does on the same field.
    if (size > ref->maximum) {
        while (ref->oldest != nullptr) evictOldest(ref);
        return true;
    }
    // The 2 extra bytes are the terminators behind the name and the value.
    auto* entry = static_cast<HpackEntry*>(allocate(ref, sizeof(HpackEntry) + name.length + value.length + 2));
    if (entry == nullptr) return false;
    entry->name = reinterpret_cast<char*>(entry + 1);
    entry->value = entry->name + name.length + 1;
    std::memcpy(entry->name, name.data, name.length);
    entry->name[name.length] = '\0';
    std::memcpy(entry->value, value.data, value.length);
    entry->value[value.length] = '\0';
    entry->nameLength = name.length;
    entry->valueLength = value.length;
    entry->older = ref->newest;
    entry->newer = nullptr;
    if (ref->newest != nullptr) ref->newest->newer = entry;
    else ref->oldest = entry;
    ref->newest = entry;
    ref->size += size;
    ++ref->count;
    // Eviction has to follow the copying: when a decoded field names an entry by index, name
    // points into that entry, and it may be the one evicted now.
    evict(ref);
    return true;
}

bool same(Text a, const char* b, std::uint32_t bLength) {
    return a.length == bLength && std::memcmp(a.data, b, bLength) == 0;
}

// The field at an index (1..61 static, 62 the newest); false past the table.
bool lookup(const HpackRefT* ref, std::uint32_t index, Text* name, Text* value) {
    if (index == 0) return false;
    if (index <= kStaticCount) {
        const StaticEntry& entry = kStatic[index - 1];
        *name = {entry.name, static_cast<std::uint32_t>(std::strlen(entry.name))};
        *value = {entry.value, static_cast<std::uint32_t>(std::strlen(entry.value))};
        return true;
    }
    // The index is at least 62 here, so the subtraction cannot wrap. With two entries 62 and 63
    // are valid and 64 is refused.
    if (index - kFirstDynamic >= ref->count) return false;
    const HpackEntry* entry = ref->newest;
    // Each step goes one entry older: index 64 is two steps from the newest.
    for (std::uint32_t i = kFirstDynamic; i < index; ++i) entry = entry->older;
    *name = {entry->name, entry->nameLength};
    *value = {entry->value, entry->valueLength};
    return true;
}

// ---- Encoding

struct Writer {
    std::uint8_t* data;
    std::int32_t size;
    std::int32_t length;
    bool overflow;

    // Once the block is full, bytes are dropped and overflow stays set, so callers can write
    // several bytes and test it once.
    void byte(std::uint32_t value) {
        if (length >= size) {
            overflow = true;
            return;
        }
        data[length++] = static_cast<std::uint8_t>(value);
    }
};

// RFC 7541 prefix integer; pattern holds the bits above the prefix.
void writeInteger(Writer& out, std::uint32_t pattern, std::int32_t prefixBits, std::uint32_t value) {
    // A value below the limit fits into the first byte. With 7 prefix bits, 300 becomes 0x7f, then
    // the remaining 173 as 0xad 0x01, low seven bits first.
    const std::uint32_t limit = (1u << prefixBits) - 1;
    // A value equal to the limit needs a second byte: 127 with 7 prefix bits is 0x7f 0x00, since a
    // full prefix tells the reader to go on.
    if (value < limit) {
        out.byte(pattern | value);
        return;
    }
    out.byte(pattern | limit);
    value -= limit;
    while (value >= 0x80) {
        out.byte((value & 0x7f) | 0x80);
        value >>= 7;
    }
    out.byte(value);
}

void writeString(Writer& out, Text text, bool huffman) {
    if (!huffman) {
        writeInteger(out, 0, 7, text.length);
        if (out.overflow || text.length > static_cast<std::uint32_t>(out.size - out.length)) {
            out.overflow = true;
            return;
        }
        std::memcpy(out.data + out.length, text.data, text.length);
        out.length += static_cast<std::int32_t>(text.length);
        return;
    }
    // The coded length comes before the data, so the code bits are summed first. "a" has 5 bits,
    // which round up to (5 + 7) / 8 = 1 byte.
    std::uint64_t bits = 0;
    for (std::uint32_t i = 0; i < text.length; ++i) bits += kHuffmanBits[static_cast<unsigned char>(text.data[i])];
    const std::uint64_t bytes = (bits + 7) / 8;
    if (bytes > 0xffffffffu) {
        out.overflow = true;
        return;
    }
    writeInteger(out, 0x80, 7, static_cast<std::uint32_t>(bytes));
    if (out.overflow || bytes > static_cast<std::uint64_t>(out.size - out.length)) {
        out.overflow = true;
        return;
    }
    // Codes collect at the low end and leave from the top in whole bytes. At most 7 bits wait when
    // a code of up to 30 arrives, so 64 bits suffice; bits already written stay above and are
    // masked off. For "a", code 3 with 5 bits is padded to 3 << 3 | 7 = 0x1f.
    std::uint64_t pending = 0;
    std::int32_t pendingBits = 0;
    for (std::uint32_t i = 0; i < text.length; ++i) {
        const auto symbol = static_cast<unsigned char>(text.data[i]);
        pending = pending << kHuffmanBits[symbol] | kHuffman.code[symbol];
        pendingBits += kHuffmanBits[symbol];
        while (pendingBits >= 8) {
            pendingBits -= 8;
            out.byte(static_cast<std::uint32_t>(pending >> pendingBits) & 0xff);
        }
    }
    // Padding: the leading 1-bits of the end-of-string code.
    if (pendingBits > 0)
        out.byte(static_cast<std::uint32_t>(pending << (8 - pendingBits) | (0xffu >> pendingBits)) & 0xff);
}

// Prefers a full match, static before dynamic, and writes just its index: ":method" with "GET" is
// the byte 0x82. Otherwise the field goes out as a literal and enters the table. ":status" with
// "302" starts with 0x48, as its name is static index 8; sent again right after, it is 0xbe, index
// 62.
void encodeField(HpackRefT* ref, Writer& out, Text name, Text value, bool huffman, bool* inserted, bool* failed) {
    std::uint32_t nameIndex = 0;
    for (std::uint32_t i = 0; i < kStaticCount; ++i) {
        const StaticEntry& entry = kStatic[i];
        if (!same(name, entry.name, static_cast<std::uint32_t>(std::strlen(entry.name)))) continue;
        if (same(value, entry.value, static_cast<std::uint32_t>(std::strlen(entry.value)))) {
            writeInteger(out, 0x80, 7, i + 1);
            return;
        }
        // Keeps the first index with this name but goes on, since names such as ":status" occur
        // several times and a later entry may match the value too.
        if (nameIndex == 0) nameIndex = i + 1;
    }
    std::uint32_t dynamicName = 0;
    std::uint32_t index = kFirstDynamic;
    for (const HpackEntry* entry = ref->newest; entry != nullptr; entry = entry->older, ++index) {
        if (!same(name, entry->name, entry->nameLength)) continue;
        if (same(value, entry->value, entry->valueLength)) {
            writeInteger(out, 0x80, 7, index);
            return;
        }
        if (dynamicName == 0) dynamicName = index;
    }
    if (nameIndex == 0) nameIndex = dynamicName;
    // The index refers to the table before this field is inserted, which is also how the decoder
    // resolves it. Index 0 says that the name follows as a string.
    writeInteger(out, 0x40, 6, nameIndex);
    if (nameIndex == 0) writeString(out, name, huffman);
    writeString(out, value, huffman);
    // A field that did not fit leaves the table untouched, though earlier fields of the block may
    // already be in it.
    if (out.overflow) return;
    *inserted = true;
    if (!insert(ref, name, value)) *failed = true;
}

// True when nothing but an optional CR LF and the end (or a blank line) is left.
bool atEnd(const char* p) {
    if (p[0] == '\r' && p[1] == '\n') p += 2;
    return *p == '\0' || *p == '\r';
}

// ---- Decoding

struct Reader {
    const std::uint8_t* at;
    const std::uint8_t* end;
};

// false for an integer cut off by the block's end or beyond 32 bits.
bool readInteger(Reader& in, std::int32_t prefixBits, std::uint32_t* value) {
    const std::uint32_t limit = (1u << prefixBits) - 1;
    // Reads the first byte without a check, so the caller must have made sure that one is left.
    // Bits above the prefix are masked away.
    std::uint64_t result = *in.at++ & limit;
    if (result == limit) {
        for (std::int32_t shift = 0;; shift += 7) {
            // Allows five continuation bytes, with shifts 0 to 28; a sixth is refused even if it
            // would add nothing. The bytes 0x7f 0xad 0x01 give 127 + 45 + 128 = 300.
            if (in.at == in.end || shift > 28) return false;
            const std::uint8_t byte = *in.at++;
            result += static_cast<std::uint64_t>(byte & 0x7f) << shift;
            // The last byte can push the sum past 32 bits, but never past the 64 of result, so
            // testing after the addition is enough.
            if (result > 0xffffffffu) return false;
            if ((byte & 0x80) == 0) break;
        }
    }
    *value = static_cast<std::uint32_t>(result);
    return true;
}

// Holds the Huffman-decoded bytes of one string across the fields of a block.
struct Scratch {
    char* data = nullptr;
    std::uint64_t capacity = 0;
};

bool huffmanDecode(HpackRefT* ref, const std::uint8_t* data, std::uint32_t length, Scratch& scratch, Text* text) {
    // The shortest code has 5 bits.
    const std::uint64_t most = static_cast<std::uint64_t>(length) * 8 / 5 + 1;
    // The bound is the most characters the input can hold: 5 bytes are 40 bits, so 8 characters,
    // plus 1. The extra 1 also keeps the size above 0 for an empty string, which allocate would
    // refuse.
    if (most > scratch.capacity) {
        // The old contents are not needed, so the buffer is replaced rather than grown. If the
        // allocation fails, data is null and the release in HpackDecode does nothing.
        release(ref, scratch.data);
        scratch.capacity = 0;
        scratch.data = static_cast<char*>(allocate(ref, most));
        if (scratch.data == nullptr) return false;
        scratch.capacity = most;
    }
    const HuffmanNode* tree = ref->tree;
    std::int32_t node = 0;
    std::uint32_t written = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        for (std::int32_t bit = 7; bit >= 0; --bit) {
            // Takes one bit per step, highest first. The byte 0x1f walks 0, 0, 0, 1, 1 to the leaf
            // of 'a'; the three 1-bits after it reach no leaf and add nothing.
            node = tree[node].child[(data[i] >> bit) & 1];
            if (node == 0) return false;
            if (tree[node].child[0] == 0 && tree[node].child[1] == 0) {
                scratch.data[written++] = static_cast<char>(tree[node].symbol);
                node = 0;
            }
        }
    }
    *text = {scratch.data, written};
    return true;
}

// A plain string is returned as a pointer into the block and a Huffman string as a pointer into
// scratch, so the result lasts only until the block goes or scratch is used again.
bool readString(HpackRefT* ref, Reader& in, Scratch& scratch, Text* text) {
    if (in.at == in.end) return false;
    const bool huffman = (*in.at & 0x80) != 0;
    std::uint32_t length = 0;
    if (!readInteger(in, 7, &length)) return false;
    // Compares with the bytes that remain instead of adding length to the pointer first, which
    // could run far past the block.
    if (length > static_cast<std::uint64_t>(in.end - in.at)) return false;
    const std::uint8_t* data = in.at;
    in.at += length;
    if (huffman) return huffmanDecode(ref, data, length, scratch, text);
    *text = {reinterpret_cast<const char*>(data), length};
    return true;
}

// CR, LF or NUL would forge or cut lines of the decoded text.
bool clean(Text text) {
    for (std::uint32_t i = 0; i < text.length; ++i) {
        const char c = text.data[i];
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool appendLine(char* text, std::int32_t size, std::int32_t* length, Text name, Text value) {
    // The 4 stands for ": " and CR LF. ":status" with "200" makes a line of 14 bytes and needs 15
    // free, because a terminator follows. length leaves the terminator out, so the next line
    // overwrites it.
    const std::uint64_t line = static_cast<std::uint64_t>(name.length) + value.length + 4;
    if (line + 1 > static_cast<std::uint64_t>(size - *length)) return false;
    char* p = text + *length;
    std::memcpy(p, name.data, name.length);
    p += name.length;
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data, value.length);
    p += value.length;
    *p++ = '\r';
    *p++ = '\n';
    *p = '\0';
    *length += static_cast<std::int32_t>(line);
    return true;
}

// The leading bits of the first byte choose the form: 1 an indexed field, 001 a size update, 01 a
// literal to insert, and the rest a literal that stays out of the table. It needs at least one
// byte left, which the loop in HpackDecode checks.
bool decodeField(HpackRefT* ref, Reader& in, char* text, std::int32_t size, std::int32_t* length, Scratch* scratch) {
    const std::uint8_t first = *in.at;
    std::uint32_t index = 0;
    Text name{};
    Text value{};
    // Strings are not tested for CR, LF and NUL here, as literals pass that test before they are
    // inserted.
    if (first & 0x80) {
        return readInteger(in, 7, &index) && lookup(ref, index, &name, &value) &&
               appendLine(text, size, length, name, value);
    }
    if ((first & 0xe0) == 0x20) {
        // Measured against advertised, not the current maximum, so a peer that shrank the table
        // may grow it again.
        if (!readInteger(in, 5, &index) || index > ref->advertised) return false;
        ref->maximum = index;
        evict(ref);
        return true;
    }
    const bool indexing = (first & 0x40) != 0;
    if (!readInteger(in, indexing ? 6 : 4, &index)) return false;
    if (index == 0) {
        if (!readString(ref, in, scratch[0], &name) || !clean(name)) return false;
    } else if (!lookup(ref, index, &name, &value)) {
        return false;
    }
    // Replaces the value that lookup filled in along with an indexed name. It has a scratch buffer
    // of its own because the name may still sit in the first one.
    if (!readString(ref, in, scratch[1], &value) || !clean(value)) return false;
    if (!appendLine(text, size, length, name, value)) return false;
    // Comes last, so a field whose line does not fit the text is not inserted.
    return !indexing || insert(ref, name, value);
}

// Lays each code as a path from the root, node 0, creating nodes as needed. Since node 0 is never
// a child, the zeroed memory already means that no branch exists.
bool buildTree(HpackRefT* ref) {
    ref->tree = static_cast<HuffmanNode*>(allocate(ref, sizeof(HuffmanNode) * kTreeNodes));
    if (ref->tree == nullptr) return false;
    std::memset(static_cast<void*>(ref->tree), 0, sizeof(HuffmanNode) * kTreeNodes);
    std::int16_t used = 1;
    for (std::int32_t symbol = 0; symbol < 256; ++symbol) {
        std::int32_t node = 0;
        for (std::int32_t bit = kHuffmanBits[symbol] - 1; bit >= 0; --bit) {
            const std::uint32_t branch = (kHuffman.code[symbol] >> bit) & 1;
            if (ref->tree[node].child[branch] == 0) ref->tree[node].child[branch] = used++;
            node = ref->tree[node].child[branch];
        }
        ref->tree[node].symbol = static_cast<std::uint8_t>(symbol);
    }
    return true;
}

}  // namespace

HpackRefT* HpackCreate(std::uint32_t maxTableSize, std::int32_t decoding) {
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    auto* ref = static_cast<HpackRefT*>(vel::foundation::sdkMemAlloc(sizeof(HpackRefT), kMemTag, groupId, groupData));
    if (ref == nullptr) return nullptr;
    std::memset(static_cast<void*>(ref), 0, sizeof(HpackRefT));
    // The group has to be set before buildTree, which allocates through the context.
    ref->groupId = groupId;
    ref->groupData = groupData;
    ref->maximum = maxTableSize;
    ref->advertised = maxTableSize;
    if (decoding != 0 && !buildTree(ref)) {
        // Works on the half-made context because it was zeroed: the table is empty and the tree
        // pointer is null, which release ignores.
        HpackDestroy(ref);
        return nullptr;
    }
    return ref;
}

void HpackDestroy(HpackRefT* ref) {
    if (ref == nullptr) return;
    HpackClear(ref);
    release(ref, ref->tree);
    const std::int32_t groupId = ref->groupId;
    void* groupData = ref->groupData;
    vel::foundation::sdkMemFree(ref, kMemTag, groupId, groupData);
}

void HpackClear(HpackRefT* ref) {
    if (ref == nullptr) return;
    while (ref->oldest != nullptr) evictOldest(ref);
}

void HpackResize(HpackRefT* ref, std::uint32_t maxTableSize, std::int32_t announce) {
    if (ref == nullptr) return;
    // The peer's decoder only grows its table on a size update: growing
    // ours unannounced would evict at different points on the two sides.
    ref->sizeUpdatePending = announce != 0 || maxTableSize > ref->maximum ? 1 : 0;
    // Assigned only after the line above has compared the new size with the old maximum; evict
    // then works with the new one.
    ref->maximum = maxTableSize;
    ref->advertised = maxTableSize;
    evict(ref);
}

std::int32_t HpackEncode(HpackRefT* ref, const char* header, std::uint8_t* block, std::int32_t blockSize,
                         std::int32_t huffman) {
    if (ref == nullptr || block == nullptr || blockSize <= 0) return -1;
    std::memset(block, 0, static_cast<std::size_t>(blockSize));
    Writer out{block, blockSize, 0, false};
    const std::int32_t pendingBefore = ref->sizeUpdatePending;
    if (ref->sizeUpdatePending != 0) {
        // The update has to come before the block's first field, so that the peer changes its
        // limit before it inserts anything from this block.
        writeInteger(out, 0x20, 5, ref->maximum);
        ref->sizeUpdatePending = 0;
    }
    bool inserted = false;
    bool failed = false;
    char onStack[kValueOnStack];
    for (const char* p = header != nullptr ? header : ""; !failed && !out.overflow;) {
        char name[kNameSize];
        const char* next = nullptr;
        // This first call passes no value buffer and yields the size to provide; the second call
        // reads the value into it. A result of 0 or less ends the loop, and atEnd then tells the
        // end of the text from a malformed line.
        const std::int32_t valueSize = HttpTextNextField(nullptr, p, name, kNameSize, nullptr, 0, &next);
        if (valueSize <= 0) {
            failed = !atEnd(p);
            break;
        }
        char* value = valueSize <= kValueOnStack ? onStack : static_cast<char*>(allocate(ref, valueSize));
        if (value == nullptr || HttpTextNextField(nullptr, p, name, kNameSize, value, valueSize, &next) != 0) {
            if (value != onStack) release(ref, value);
            failed = true;
            break;
        }
        auto nameLength = static_cast<std::uint32_t>(std::strlen(name));
        // HTTP/2 wants field names in lower case, and the table comparison is byte for byte, so
        // "Content-Type" would otherwise miss its static entry.
        for (std::uint32_t i = 0; i < nameLength; ++i) {
            if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
        }
        encodeField(ref, out, {name, nameLength}, {value, static_cast<std::uint32_t>(std::strlen(value))}, huffman != 0,
                    &inserted, &failed);
        // Can be freed at once, since insert keeps copies and the block has its own bytes.
        if (value != onStack) release(ref, value);
        p = next;
    }
    if (!failed && !out.overflow) return out.length;
    // The block is never sent: forget what it added (the peer's table then
    // holds more than ours, which stays consistent) and keep the update due.
    if (inserted) HpackClear(ref);
    ref->sizeUpdatePending = pendingBefore;
    std::memset(block, 0, static_cast<std::size_t>(blockSize));
    return -1;
}

std::int32_t HpackDecode(HpackRefT* ref, const std::uint8_t* block, std::int32_t length, char* text,
                         std::int32_t textSize) {
    if (ref == nullptr || ref->tree == nullptr || text == nullptr || textSize <= 0) return -1;
    std::memset(text, 0, static_cast<std::size_t>(textSize));
    if (length < 0 || (block == nullptr && length > 0)) return -1;
    Reader in{block, block + length};
    // One buffer for names and one for values, kept across the block's fields so that they are
    // reallocated only when a longer string comes.
    Scratch scratch[2];
    std::int32_t written = 0;
    bool ok = true;
    while (ok && in.at < in.end) ok = decodeField(ref, in, text, textSize, &written, scratch);
    release(ref, scratch[0].data);
    release(ref, scratch[1].data);
    if (ok) return written;
    // A failure wipes the text but not the context: entries inserted and a maximum set by earlier
    // fields of the block remain.
    std::memset(text, 0, static_cast<std::size_t>(textSize));
    return -1;
}
