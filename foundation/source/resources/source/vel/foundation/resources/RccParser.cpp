/*
 * Turns the bytes of one resource collection into a map from path to node number, then serves file
 * bytes by that number. Construction settles the version and the three sections first, because the
 * size of a tree node depends on the version; indexTree then walks the tree through readNode and
 * readNodeName. A failure on the way ends in indexOrLog, which leaves the map empty. After
 * construction only the cache of inflated files changes: getNodeData reads the node afresh and
 * returns a slice of the data section or, through inflateNode, a cached buffer.
 */
#include <vel/foundation/resources/RccParser.h>

#include <vel/archive/ZlibStream.h>
#include <vel/services/logging/Log.h>

#include <quarn/stdc/StringConvert.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

// Every read can fail; the first failure is the operation's answer.
#define VEL_RCC_TRY(name, expression)                                                     \
    auto name##Read = (expression);                                                       \
    if (name##Read.isError()) return ::vel::makeError(name##Read.unwrapErrorUnchecked()); \
    auto name = name##Read.unwrapUnchecked()
// One statement, so it can follow an if. VEL_RCC_TRY cannot be wrapped this way: it has to leave
// its variable declared in the caller's scope.
#define VEL_RCC_CHECK(expression)                                                       \
    do {                                                                                \
        auto checked = (expression);                                                    \
        if (checked.isError()) return ::vel::makeError(checked.unwrapErrorUnchecked()); \
    } while (0)

namespace vel::foundation {

namespace {

// Identifier, version and the offsets of tree, data and names, four bytes each; version 3 adds
// four bytes of flags.
constexpr uint64_t kHeaderSize = 20;
constexpr uint64_t kVersion3HeaderSize = 24;
constexpr uint32_t kFirstUnknownVersion = 4;
// Deflate never expands more than about 1032:1, so an expected size beyond that many times the
// stream cannot be true; reserving it in full would let a few bytes ask for gigabytes.
constexpr uint64_t kMaxInflateRatio = 1032;

// Name offset (4), flags (2) and eight bytes that differ for files and directories make 14; from
// version 2 on, an 8-byte time follows.
uint64_t nodeSize(uint32_t version) { return version >= 2 ? 22 : 14; }

}  // namespace

RccParser::RccParser(const EmbeddedResourceInfo& info)
    : mVersion(static_cast<uint32_t>(info.version)), mTree(info.tree), mData(info.data), mNames(info.names) {
    indexOrLog(indexTree());
}

RccParser::RccParser(BytesRef collection) { indexOrLog(parse(collection)); }

// indexTree fills the map as it walks, so a late failure leaves entries behind; clearing them
// keeps the index all or nothing.
void RccParser::indexOrLog(Result<void, std::string> result) {
    if (result.isOk()) return;
    mPathIndex.clear();
    VEL_LOG(ERROR, "Error parsing resources: {}", result.peekErrorUnchecked());
}

Result<void, std::string> RccParser::parse(BytesRef collection) {
    if (collection.size() < kHeaderSize) return makeError(resourceTooSmallError(collection.size(), kHeaderSize));
    ByteReader reader(collection);
    VEL_RCC_TRY(identifier, reader.readBytes(4));
    if (std::memcmp(identifier.data(), "qres", 4) != 0) return makeError(std::string("File identifier mismatch"));
    VEL_RCC_TRY(version, reader.readU32());
    mVersion = version;
    if (mVersion >= kFirstUnknownVersion) return makeError(fmt::format("Unkown file version {}", mVersion));
    // Each offset is checked against the collection's size, which keeps the subspan calls below in
    // range. An offset equal to the size passes and gives an empty section.
    VEL_RCC_TRY(tree, reader.readOffset(collection.size()));
    VEL_RCC_TRY(data, reader.readOffset(collection.size()));
    VEL_RCC_TRY(names, reader.readOffset(collection.size()));
    if (tree == 0 || data == 0 || names == 0)
        return makeError(fmt::format("Invalid offset tree[{}] data[{}] names[{}]", tree, data, names));
    if (mVersion == 3) {
        if (collection.size() < kVersion3HeaderSize)
            return makeError(resourceTooSmallError(collection.size(), kVersion3HeaderSize));
        VEL_RCC_TRY(flags, reader.readU32());
        mFormatFlags = flags;
    }
    // The header gives starts but no lengths, so each section runs to the end of the collection.
    // With 61 bytes and the tree at 20, mTree is 41 bytes long, whatever follows the nodes.
    mTree = collection.subspan(tree);
    mData = collection.subspan(data);
    mNames = collection.subspan(names);
    return indexTree();
}

Result<RccNode, std::string> RccParser::readNode(uint32_t node) const {
    ByteReader reader(mTree);
    // The product needs 64 bits: at 22 bytes a node, node 195225787 already starts beyond what 32
    // bits hold.
    VEL_RCC_CHECK(reader.seek(uint64_t(node) * nodeSize(mVersion)));
    RccNode result;
    VEL_RCC_TRY(nameOffset, reader.readOffset(mNames.size()));
    VEL_RCC_TRY(flags, reader.readU16());
    result.nameOffset = nameOffset;
    result.flags = flags;
    // Both branches read eight bytes, so the time that follows starts at byte 14 of the node
    // either way.
    if (flags & Directory) {
        VEL_RCC_TRY(childCount, reader.readU32());
        VEL_RCC_TRY(firstChild, reader.readU32());
        result.childCount = childCount;
        result.firstChild = firstChild;
    } else {
        VEL_RCC_TRY(territory, reader.readU16());
        VEL_RCC_TRY(language, reader.readU16());
        VEL_RCC_TRY(dataOffset, reader.readOffset(mData.size()));
        result.territory = territory;
        result.language = language;
        result.dataOffset = dataOffset;
    }
    if (mVersion >= 2) {
        VEL_RCC_TRY(lastModified, reader.readU64());
        result.lastModified = lastModified;
    }
    return makeOk(result);
}

Result<std::string, std::string> RccParser::readNodeName(uint32_t node) const {
    // The root has no name, which makes its path "" and its children's prefix "/".
    if (node == 0) return makeOk(std::string());
    VEL_RCC_TRY(entry, readNode(node));
    ByteReader reader(mNames);
    VEL_RCC_CHECK(reader.seek(entry.nameOffset));
    VEL_RCC_TRY(length, reader.readU16());
    VEL_RCC_CHECK(reader.readU32());  // the name's hash
    std::u16string units(length, u'\0');
    for (char16_t& unit : units) {
        VEL_RCC_TRY(value, reader.readU16());
        unit = static_cast<char16_t>(value);
    }
    // The name ends at its first zero unit; when there is none, find gives npos and min keeps the
    // full length.
    units.resize(std::min(units.size(), units.find(u'\0')));
    // The first call only measures the UTF-8 length, the second writes. "中é.txt" is 6 units but 3
    // + 2 + 4 = 9 bytes.
    const int needed = Quarn::StdC::Strlcpy(static_cast<char*>(nullptr), units.data(), 0, units.size());
    // A broken surrogate pair gives the empty name.
    if (needed <= 0) return makeOk(std::string());
    std::string name(static_cast<size_t>(needed), '\0');
    Quarn::StdC::Strlcpy(name.data(), units.data(), name.size() + 1, units.size());
    return makeOk(std::move(name));
}

// Depth-first in child order, as a recursive walk would go, but on a stack of our own: a
// collection can nest directories deeper than the thread's stack. A node met twice means the
// child ranges loop back, and the tree is refused.
Result<void, std::string> RccParser::indexTree() {
    struct Frame {
        RccNode node;
        std::string path;  // the directory's full path followed by "/"
        uint32_t next = 0;
    };
    std::vector<bool> visited(mTree.size() / nodeSize(mVersion), false);
    std::vector<Frame> stack;
    auto enter = [&](uint32_t index, const std::string& prefix) -> Result<void, std::string> {
        // Has to come before visited[index]: a node that reads in full lies inside the tree, so
        // its index has a slot. On an empty tree this read fails before the empty vector is
        // touched.
        VEL_RCC_TRY(node, readNode(index));
        if (visited[index]) return makeError(fmt::format("Resource tree visits node[{}] twice", index));
        visited[index] = true;
        VEL_RCC_TRY(name, readNodeName(index));
        std::string path = prefix + name;
        if (node.flags & Directory) {
            stack.push_back({node, path + "/", 0});
        } else {
            // On equal paths the later node wins, while the key keeps the spelling that came
            // first.
            mPathIndex[path] = index;
        }
        return makeOk();
    };
    VEL_RCC_CHECK(enter(0, ""));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node.childCount) {
            stack.pop_back();
            continue;
        }
        // Added in 64 bits, so a first child near the 32-bit limit cannot wrap round to a low,
        // valid index.
        const uint64_t child = uint64_t(top.node.firstChild) + top.next++;
        if (child >= visited.size()) return makeError(resourceTooSmallError(mTree.size(), child * nodeSize(mVersion)));
        // enter may push a frame and move the stack's storage, so it gets a copy of the path, and
        // top must not be used after the call.
        const std::string prefix = top.path;
        VEL_RCC_CHECK(enter(static_cast<uint32_t>(child), prefix));
    }
    return makeOk();
}

Result<BytesRef, std::string> RccParser::getNodeData(uint32_t index) const {
    VEL_RCC_TRY(node, readNode(index));
    if (node.flags & Directory) return makeError(fmt::format("Requested node[{}] is a directory", index));
    ByteReader reader(mData);
    VEL_RCC_CHECK(reader.seek(node.dataOffset));
    VEL_RCC_TRY(length, reader.readU32());
    // Tested before the Zstd flag, so a node with both flags (5) is inflated as zlib.
    if (node.flags & Compressed) return inflateNode(index, reader, length);
    if (node.flags & CompressedZstd) return makeError(std::string("Zstd compression not supported"));
    return reader.readBytes(length);
}

Result<BytesRef, std::string> RccParser::inflateNode(uint32_t index, ByteReader& reader, uint32_t length) const {
    {
        auto cache = mDecompressed.lock();
        if (const auto found = cache->find(index); found != cache->end())
            return makeOk(BytesRef(found->second.data(), found->second.size()));
    }
    // The length counts the 4-byte expected size as well. Without this check a length of 3 would
    // make length - 4 wrap to 4294967295.
    if (length < 4) return makeError(resourceTooSmallError(mData.size(), reader.position() + 4));
    VEL_RCC_TRY(expected, reader.readU32());
    VEL_RCC_TRY(stream, reader.readBytes(length - 4));
    std::vector<uint8_t> bytes;
    // The expected size only guides the reservation and is not compared with the result. For a
    // 13-byte stream at most 1032 * 13 = 13416 bytes are reserved, whatever the field claims.
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(expected, kMaxInflateRatio * stream.size())));
    {
        archive::ZlibStream inflater(
                archive::CompressionFormat::Zlib,
                [&](std::span<const uint8_t> chunk) -> Result<void, std::string> {
                    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                    return makeOk();
                },
                false);
        VEL_RCC_CHECK(inflater.write(stream.data(), stream.size()));
        VEL_RCC_CHECK(inflater.finish());
    }
    auto cache = mDecompressed.lock();
    // If another thread stored this node meanwhile, try_emplace keeps that entry, so the view must
    // come from the map and not from bytes. It outlives the lock because map elements stay put
    // when the map grows.
    const auto stored = cache->try_emplace(index, std::move(bytes)).first;
    return makeOk(BytesRef(stored->second.data(), stored->second.size()));
}

}  // namespace vel::foundation
