// The in-memory patch plan: the folders and files of two content versions, the patch
// streams and the copy operations that build the new files, with the locale selection
// and the read-only queries over it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvp::patchplan {

enum class FileKind : uint32_t { SourceFile = 0, Stream = 1, TargetFile = 2, MemoryBuffer = 3 };

// One file-like object of a plan: bits 0-1 the kind, bits 2-31 the index.
struct FileIndex {
    uint32_t kind : 2;
    uint32_t index : 30;

    constexpr FileIndex() : kind(0), index(0) {}
    constexpr FileIndex(FileKind k, uint32_t i) : kind(static_cast<uint32_t>(k)), index(i) {}
    static constexpr FileIndex fromValue(uint32_t value) { return FileIndex(FileKind(value & 3u), value >> 2); }

    constexpr uint32_t value() const { return static_cast<uint32_t>(index) << 2 | kind; }
    constexpr FileKind fileKind() const { return static_cast<FileKind>(kind); }
    friend constexpr bool operator==(FileIndex a, FileIndex b) { return a.value() == b.value(); }
};

struct CopyOperation {
    FileIndex source = FileIndex::fromValue(3);
    uint64_t sourceOffset = 0;
    uint64_t size = 0;
    FileIndex target = FileIndex::fromValue(3);
    uint64_t targetOffset = 0;

    friend bool operator==(const CopyOperation&, const CopyOperation&) = default;
};

struct FileEntry {
    std::string path;
    uint64_t size = 0;
    // The stored value times 1000.
    int64_t timestamp = 0;
    uint64_t hashLength = 0;
    std::array<uint8_t, 32> hash{};
    // Empty: every locale needs the file.
    std::vector<uint32_t> localeIndices;
};

struct StreamFile {
    std::string name;
    uint64_t value = 0;
};

inline constexpr uint16_t kInPlaceFlag = 0x0002;
inline constexpr uint64_t kAllLocales = 0xFFFFFFFF;

struct PatchPlan {
    std::array<char, 4> signature{'K', 'P', 'P', '2'};
    uint16_t version = 1;
    uint16_t flags = 0;
    std::string fromVersion;
    std::string toVersion;
    uint8_t sourceHashKind = 0;
    uint8_t targetHashKind = 0;
    std::vector<std::string> sourceLocales;
    std::vector<std::filesystem::path> sourceFolders;
    std::vector<std::string> targetLocales;
    std::vector<std::filesystem::path> targetFolders;
    std::vector<StreamFile> streamFiles;
    std::vector<CopyOperation> localCopyOperations;
    std::vector<CopyOperation> streamCopyOperations;
    std::vector<CopyOperation> targetCopyOperations;
    // Runtime only, never stored: the selected locale of each version.
    uint64_t sourceLocaleIndex = kAllLocales;
    uint64_t targetLocaleIndex = kAllLocales;
    std::vector<FileEntry> sourceFiles;
    std::vector<FileEntry> targetFiles;
};

// Selects the locale in both versions; false when the target version lacks it.
bool selectLocale(PatchPlan& plan, const std::string& locale);
// The first equal entry, else kAllLocales for "all" in any case, else the list's count.
uint64_t findLocaleIndex(const std::vector<std::string>& locales, const std::string& name);
bool isFileIncluded(const PatchPlan& plan, const FileEntry& file, uint64_t localeIndex);

// The entry a SourceFile or TargetFile index names; throws for other kinds and for an
// index past its list.
const FileEntry& getFile(const PatchPlan& plan, FileIndex index);

using FilePair = std::pair<FileIndex, FileIndex>;

std::vector<FileIndex> getAddedFiles(const PatchPlan& plan);
std::vector<FileIndex> getRemovedFiles(const PatchPlan& plan);
// Same-path pairs whose content differs, or, with onlyTimestampChanged, whose content is
// the same but whose time stamps differ. In no particular order.
std::vector<FilePair> getModifiedFilePairs(const PatchPlan& plan, bool onlyTimestampChanged);
std::vector<uint32_t> getRemovedFolders(const PatchPlan& plan);

std::vector<uint32_t> getAddedFolders(const PatchPlan& plan);
std::vector<FilePair> getUnchangedFilePairs(const PatchPlan& plan);
std::vector<FileIndex> getUnchangedFiles(const PatchPlan& plan);
uint64_t getStreamCopyBytes(const PatchPlan& plan);
uint64_t getLocalCopyBytes(const PatchPlan& plan);

}  // namespace kvp::patchplan

template <>
struct std::hash<kvp::patchplan::FileIndex> {
    size_t operator()(kvp::patchplan::FileIndex i) const noexcept { return std::hash<uint32_t>()(i.value()); }
};
