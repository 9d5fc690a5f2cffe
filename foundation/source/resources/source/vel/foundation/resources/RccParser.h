#pragma once

// The reader of one resource collection in the layout of Qt's rcc (versions 0 to 3): the tree
// indexed once by full path ("/config/features.json", ASCII case ignored), file bytes handed out
// as views. The parser borrows the collection's bytes; whoever builds it keeps them alive for the
// parser's lifetime. Compressed files are inflated on first request and kept.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/resources/ByteReader.h>
#include <vel/foundation/resources/EmbeddedResources.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::foundation {

struct RccNode {
    uint32_t nameOffset = 0;
    uint16_t flags = 0;
    uint64_t lastModified = 0;  // 0 before version 2
    uint16_t territory = 0;     // files only
    uint16_t language = 0;      // files only
    uint32_t dataOffset = 0;    // files only
    uint32_t childCount = 0;    // directories only
    uint32_t firstChild = 0;    // directories only
};

class RccParser {
public:
    enum NodeFlags : uint16_t { Compressed = 1, Directory = 2, CompressedZstd = 4 };

    using PathIndex = std::unordered_map<std::string, uint32_t, CaseInsensitiveHash, CaseInsensitiveEqual>;

    // The sections of a registered collection, without a header; format flags 0.
    explicit RccParser(const EmbeddedResourceInfo& info);
    // A whole collection, header first.
    explicit RccParser(BytesRef collection);
    RccParser(const RccParser&) = delete;
    RccParser& operator=(const RccParser&) = delete;

    // The file's bytes: a view into the collection, or for a Compressed file into the cache.
    // Any thread; two first requests may both inflate, the first to store wins.
    Result<BytesRef, std::string> getNodeData(uint32_t node) const;
    // Complete, or empty when anything in the collection was damaged. Never changes.
    const PathIndex& getPathIndex() const { return mPathIndex; }

    uint32_t version() const { return mVersion; }
    uint32_t formatFlags() const { return mFormatFlags; }

private:
    Result<void, std::string> parse(BytesRef collection);
    Result<void, std::string> indexTree();
    Result<RccNode, std::string> readNode(uint32_t node) const;
    Result<std::string, std::string> readNodeName(uint32_t node) const;
    Result<BytesRef, std::string> inflateNode(uint32_t node, ByteReader& reader, uint32_t length) const;
    void indexOrLog(Result<void, std::string> result);

    uint32_t mVersion = 0;
    BytesRef mTree;
    BytesRef mData;
    BytesRef mNames;
    uint32_t mFormatFlags = 0;
    PathIndex mPathIndex;
    // Inflated files by node; only grows. Never held while inflating.
    mutable LockedValue<std::unordered_map<uint32_t, std::vector<uint8_t>>> mDecompressed;
};

}  // namespace vel::foundation
