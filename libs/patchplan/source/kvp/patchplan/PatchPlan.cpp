/*
 * Compares the source and target lists of a plan to tell which files and folders were added,
 * removed, changed or kept, and totals the bytes its copy operations move. The file and byte
 * queries filter through isFileIncluded, which reads the two locale indices stored in the plan, so
 * selectLocale has to run before them when one locale is wanted. Results are positions in the
 * plan's own vectors and lose their meaning once those lists are reordered or replaced.
 */
#include "kvp/patchplan/PatchPlan.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kvp::patchplan {
namespace {

// Folds A to Z only, so the result does not depend on the C locale, and bytes outside ASCII must
// match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool sameContent(const FileEntry& a, const FileEntry& b) {
    if (a.size != b.size || a.hashLength != b.hashLength) return false;
    // The clamp keeps memcmp inside the 32-byte array when an entry carries a larger hashLength.
    // With two zero lengths the sizes alone decide.
    const size_t n = std::min<uint64_t>(a.hashLength, a.hash.size());
    return std::memcmp(a.hash.data(), b.hash.data(), n) == 0;
}

std::unordered_set<std::string> includedPaths(const PatchPlan& plan, const std::vector<FileEntry>& files,
                                              uint64_t localeIndex) {
    std::unordered_set<std::string> paths;
    for (const auto& f : files) {
        if (isFileIncluded(plan, f, localeIndex)) paths.insert(f.path);
    }
    return paths;
}

// Included files of `files` whose path no included file of `other` has.
std::vector<FileIndex> filesMissingFrom(const PatchPlan& plan, const std::vector<FileEntry>& files,
                                        uint64_t localeIndex, FileKind kind, const std::vector<FileEntry>& other,
                                        uint64_t otherLocaleIndex) {
    // The other list is filtered by its own locale index, so a path that exists there but is
    // excluded for that locale still counts as missing.
    const auto otherPaths = includedPaths(plan, other, otherLocaleIndex);
    std::vector<FileIndex> result;
    for (size_t i = 0; i < files.size(); ++i) {
        if (isFileIncluded(plan, files[i], localeIndex) && !otherPaths.count(files[i].path)) {
            result.emplace_back(kind, static_cast<uint32_t>(i));
        }
    }
    return result;
}

// Same-path (source, target) pairs of included files: the first source of a path, the
// last target of it.
template <typename Keep>
std::vector<FilePair> samePathPairs(const PatchPlan& plan, Keep keep) {
    // Maps a path to its source position and, once one is found, its target position; an empty
    // optional marks a source without a partner.
    std::unordered_map<std::string, std::pair<uint32_t, std::optional<uint32_t>>> byPath;
    for (size_t s = 0; s < plan.sourceFiles.size(); ++s) {
        const auto& f = plan.sourceFiles[s];
        if (isFileIncluded(plan, f, plan.sourceLocaleIndex)) byPath.try_emplace(f.path, uint32_t(s), std::nullopt);
    }
    for (size_t t = 0; t < plan.targetFiles.size(); ++t) {
        const auto& f = plan.targetFiles[t];
        if (!isFileIncluded(plan, f, plan.targetLocaleIndex)) continue;
        const auto found = byPath.find(f.path);
        if (found != byPath.end()) found->second.second = uint32_t(t);
    }
    std::vector<FilePair> pairs;
    for (const auto& [path, entry] : byPath) {
        if (!entry.second) continue;
        if (keep(plan.sourceFiles[entry.first], plan.targetFiles[*entry.second])) {
            pairs.emplace_back(FileIndex(FileKind::SourceFile, entry.first),
                               FileIndex(FileKind::TargetFile, *entry.second));
        }
    }
    return pairs;
}

// Positions of `folders` whose path, compared element by element, no folder of `other` has.
std::vector<uint32_t> foldersMissingFrom(const std::vector<std::filesystem::path>& folders,
                                         const std::vector<std::filesystem::path>& other) {
    // "a//b" and "a/b" are the same key here, though their strings differ.
    const std::set<std::filesystem::path> otherPaths(other.begin(), other.end());
    std::vector<uint32_t> result;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (!otherPaths.count(folders[i])) result.push_back(static_cast<uint32_t>(i));
    }
    return result;
}

// Whether the file a copy operation names is an included file of the plan; memory
// buffers and streams are not files.
bool includedFile(const PatchPlan& plan, FileIndex index) {
    const std::vector<FileEntry>* files = nullptr;
    uint64_t locale = 0;
    if (index.fileKind() == FileKind::SourceFile) files = &plan.sourceFiles, locale = plan.sourceLocaleIndex;
    else if (index.fileKind() == FileKind::TargetFile) files = &plan.targetFiles, locale = plan.targetLocaleIndex;
    // An index past the list counts as not included, where getFile would throw.
    if (!files || index.index >= files->size()) return false;
    return isFileIncluded(plan, (*files)[index.index], locale);
}

}  // namespace

// The exact match is tried first, so a locale really named "all" is found by position. With the
// list en, de: "de" gives 1, "ALL" gives kAllLocales and "fr" gives 2, which is no entry's
// position.
uint64_t findLocaleIndex(const std::vector<std::string>& locales, const std::string& name) {
    for (size_t i = 0; i < locales.size(); ++i) {
        if (locales[i] == name) return static_cast<uint32_t>(i);
    }
    if (equalsIgnoringAsciiCase(name, "all")) return kAllLocales;
    return locales.size();
}

// Both indices are overwritten even when the result is false. A locale absent from the source
// alone is no failure: the source index then becomes the list's count, which is no locale's
// position.
bool selectLocale(PatchPlan& plan, const std::string& locale) {
    plan.sourceLocaleIndex = findLocaleIndex(plan.sourceLocales, locale);
    plan.targetLocaleIndex = findLocaleIndex(plan.targetLocales, locale);
    return plan.targetLocaleIndex == kAllLocales || plan.targetLocaleIndex < plan.targetLocales.size();
}

bool isFileIncluded(const PatchPlan& plan, const FileEntry& file, uint64_t localeIndex) {
    if (file.localeIndices.empty()) return true;
    // Both selections must be kAllLocales for this shortcut, whichever index was passed. With just
    // one of them set to it, the file's own list is searched for localeIndex.
    if (plan.sourceLocaleIndex == kAllLocales && plan.targetLocaleIndex == kAllLocales) return true;
    return std::find(file.localeIndices.begin(), file.localeIndices.end(), localeIndex) != file.localeIndices.end();
}

// The reference points into the plan, so a change that reallocates the list invalidates it. The
// locale selection plays no part here.
const FileEntry& getFile(const PatchPlan& plan, FileIndex index) {
    const std::vector<FileEntry>* files = nullptr;
    switch (index.fileKind()) {
    case FileKind::SourceFile: files = &plan.sourceFiles; break;
    case FileKind::TargetFile: files = &plan.targetFiles; break;
    default:
        throw std::runtime_error("This function should only be used with fileindices that point to files on disk.");
    }
    if (index.index >= files->size()) {
        throw std::runtime_error("File index " + std::to_string(index.index) + " is outside the plan's " +
                                 std::to_string(files->size()) + " files.");
    }
    return (*files)[index.index];
}

std::vector<FileIndex> getAddedFiles(const PatchPlan& plan) {
    return filesMissingFrom(plan, plan.targetFiles, plan.targetLocaleIndex, FileKind::TargetFile, plan.sourceFiles,
                            plan.sourceLocaleIndex);
}

std::vector<FileIndex> getRemovedFiles(const PatchPlan& plan) {
    return filesMissingFrom(plan, plan.sourceFiles, plan.sourceLocaleIndex, FileKind::SourceFile, plan.targetFiles,
                            plan.targetLocaleIndex);
}

std::vector<FilePair> getModifiedFilePairs(const PatchPlan& plan, bool onlyTimestampChanged) {
    return samePathPairs(plan, [onlyTimestampChanged](const FileEntry& s, const FileEntry& t) {
        const bool same = sameContent(s, t);
        // The two modes never return the same pair: differing content belongs to the false mode
        // alone, whatever the time stamps say.
        return onlyTimestampChanged ? same && s.timestamp != t.timestamp : !same;
    });
}

// Time stamps are ignored, so a pair that getModifiedFilePairs returns for onlyTimestampChanged
// appears here too.
std::vector<FilePair> getUnchangedFilePairs(const PatchPlan& plan) {
    return samePathPairs(plan, [](const FileEntry& s, const FileEntry& t) { return sameContent(s, t); });
}

std::vector<FileIndex> getUnchangedFiles(const PatchPlan& plan) {
    std::vector<FileIndex> files;
    for (const auto& pair : getUnchangedFilePairs(plan)) files.push_back(pair.first);
    return files;
}

// Folders carry no locale list, so the selected locale does not change the folder queries.
std::vector<uint32_t> getRemovedFolders(const PatchPlan& plan) {
    return foldersMissingFrom(plan.sourceFolders, plan.targetFolders);
}

std::vector<uint32_t> getAddedFolders(const PatchPlan& plan) {
    return foldersMissingFrom(plan.targetFolders, plan.sourceFolders);
}

uint64_t getStreamCopyBytes(const PatchPlan& plan) {
    uint64_t bytes = 0;
    for (const auto& op : plan.streamCopyOperations) {
        // Stream 0 serves every locale and stream n + 1 serves target locale n. With locale 1
        // selected, operations that read streams 0 and 2 count and those that read stream 1 do
        // not.
        const bool streamWanted = plan.targetLocaleIndex == kAllLocales || op.source.index == 0 ||
                                  op.source.index == plan.targetLocaleIndex + 1;
        if (streamWanted && includedFile(plan, op.target)) bytes += op.size;
    }
    return bytes;
}

// An operation counts when both its ends are included files, so a copy into or out of a memory
// buffer adds nothing.
uint64_t getLocalCopyBytes(const PatchPlan& plan) {
    uint64_t bytes = 0;
    for (const auto* ops : {&plan.localCopyOperations, &plan.targetCopyOperations}) {
        for (const auto& op : *ops) {
            if (includedFile(plan, op.source) && includedFile(plan, op.target)) bytes += op.size;
        }
    }
    return bytes;
}

}  // namespace kvp::patchplan
