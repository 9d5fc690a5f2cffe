/*
 * Translates between the file indices of a patch plan and the paths that copy jobs use. On the way
 * in, resolveCopyOperation asks prepareObjectPathFor for an input and an output, which picks the
 * installed or the staged name by what the registry says is present and records the index under
 * the plan path. On the way back, getFileSummaryFromPath strips the suffix from a job's path and
 * finds the plan file through those links. It can therefore only answer for paths that were
 * prepared earlier with the same registry.
 */
#include <vel/services/downloader/ObjectPathResolver.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/logging/Log.h>

#include <string_view>

namespace vel::services::downloader {

namespace {

using kvp::patchplan::FileIndex;
using kvp::patchplan::FileKind;

// Changes the text only when the suffix matches, so a false result leaves it whole for the next
// suffix to be tried.
bool cutSuffix(std::string& text, std::string_view suffix) {
    if (text.size() < suffix.size() || std::string_view(text).substr(text.size() - suffix.size()) != suffix) {
        return false;
    }
    text.resize(text.size() - suffix.size());
    return true;
}

}  // namespace

ObjectPath ObjectPathResolver::prepareObjectPathFor(RequestFileType type, FileIndex index, uint64_t localeIndex) {
    const int32_t contextNumber = static_cast<int32_t>(context);
    switch (index.fileKind()) {
    case FileKind::MemoryBuffer: return PathOrBuffer(MemoryBufferId(index.index));
    case FileKind::Stream:
        // Stream 0 is the main one and the locale streams follow it, so a targetLocaleIndex of 2
        // reads stream 3. A stream that does not belong to the current context gives nothing, and
        // its operation is left out.
        if (context == CopyContext::RemoteLocaleCopy && index.index == plan.targetLocaleIndex + 1) {
            return PathOrBuffer(std::string());
        }
        if (context == CopyContext::RemoteCopy && index.index == 0) {
            return PathOrBuffer(std::string());
        }
        return std::nullopt;
    case FileKind::SourceFile:
    case FileKind::TargetFile: break;
    }

    const kvp::patchplan::FileEntry& entry = kvp::patchplan::getFile(plan, index);
    // Tested before the registry is touched, so a file excluded for this locale gets neither an
    // item nor a link.
    if (!kvp::patchplan::isFileIncluded(plan, entry, localeIndex)) {
        return std::nullopt;
    }
    KvpFileItem& item = files->item(entry.path);
    // Linked before the presence checks, so the index is recorded even when the call then returns
    // nothing.
    linkPathWithKvpFileIndex(*files, entry.path, index);

    // Output goes only to a staged file that is already present; nothing is created here.
    if (type == RequestFileType::Output) {
        if (item.stagedPresent) return PathOrBuffer(item.stagedName);
        VEL_LOG(DEBUG, "[{}]couldn't find staged {} to output", contextNumber, item.stagedName);
        return std::nullopt;
    }
    if (type != RequestFileType::Input) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Invalid RequestFileType");
        return std::nullopt;
    }
    switch (context) {
    case CopyContext::LocalCopy:
        if (item.sourcePresent) return PathOrBuffer(item.name);
        VEL_LOG(DEBUG, "[{}]couldn't find source {} to input", contextNumber, item.name);
        return std::nullopt;
    // The installed file is preferred and the staged one is the fallback, whereas LocalCopy
    // accepts only the installed file and InPlaceTarget only the staged one.
    case CopyContext::InPlaceSource:
        if (item.sourcePresent) return PathOrBuffer(item.name);
        if (item.stagedPresent) return PathOrBuffer(item.stagedName);
        VEL_LOG(DEBUG, "[{}]couldn't find source/target {} to input", contextNumber, item.name);
        return std::nullopt;
    case CopyContext::InPlaceTarget:
        if (item.stagedPresent) return PathOrBuffer(item.stagedName);
        VEL_LOG(DEBUG, "[{}]couldn't find source {} to input", contextNumber, item.stagedName);
        return std::nullopt;
    // Remote contexts take their input from a stream or a memory buffer, both answered above, so a
    // plan file as input is unexpected here.
    case CopyContext::RemoteCopy:
    case CopyContext::RemoteLocaleCopy:
        VEL_ASSERT_UNCONDITIONAL(Error, "we should have handled remote copy cases");
        return std::nullopt;
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "unimplemented");
    return std::nullopt;
}

// The input is resolved first, and when it is missing the output is not asked for, so the target
// path gets no link from this operation.
std::optional<ResolvedCopyPaths> resolveCopyOperation(ObjectPathResolver& resolver,
                                                      const kvp::patchplan::CopyOperation& operation) {
    using Type = ObjectPathResolver::RequestFileType;
    ObjectPath input = resolver.prepareObjectPathFor(Type::Input, operation.source, resolver.plan.sourceLocaleIndex);
    if (!input) return std::nullopt;
    ObjectPath output = resolver.prepareObjectPathFor(Type::Output, operation.target, resolver.plan.targetLocaleIndex);
    if (!output) return std::nullopt;
    return ResolvedCopyPaths{std::move(*input), std::move(*output)};
}

KvpFileLink& linkPathWithKvpFileIndex(KvpFileManagement& files, const std::filesystem::path& planPath,
                                      FileIndex index) {
    KvpFileLink& link = files.links[planPath];
    switch (index.fileKind()) {
    case FileKind::TargetFile:
        // Several operations can name the same path: after target index 5, a later target index 9
        // changes nothing. The source side is kept separately, so one path can have both.
        if (!link.hasTarget) {
            link.targetIndex = index;
            link.hasTarget = true;
        }
        break;
    case FileKind::SourceFile:
        if (!link.hasSource) {
            link.sourceIndex = index;
            link.hasSource = true;
        }
        break;
    case FileKind::Stream:
    case FileKind::MemoryBuffer: VEL_ASSERT_UNCONDITIONAL(Error, "unsupported file type"); break;
    }
    return link;
}

std::optional<FileSummary> getFileSummaryFromPath(KvpFileManagement& files, const KvpInfo& kvpInfo,
                                                  const PathOrBuffer& path, bool isStagedFile) {
    const auto* text = std::get_if<std::string>(&path);
    if (text == nullptr) return std::nullopt;

    std::string planPath = *text;
    bool staged = isStagedFile;
    // The staged suffix decides for the target whatever isStagedFile says. A conflict suffix is
    // only cut off, and the side then still depends on the flag.
    if (cutSuffix(planPath, names::kStagedSuffix)) {
        staged = true;
    } else {
        cutSuffix(planPath, FileIoUtil::kConflictSrcSuffix);
    }
    const auto found = files.links.find(std::filesystem::path(planPath));
    if (found == files.links.end()) return std::nullopt;

    const KvpFileLink& link = found->second;
    if (staged && link.hasTarget) {
        // The low two bits of the value hold the file kind, so a value of 22 gives file number 5.
        return FileSummary{static_cast<int64_t>(kvp::patchplan::getFile(kvpInfo.plan, link.targetIndex).size),
                           link.targetIndex.value() >> 2};
    }
    if (!staged && link.hasSource) {
        return FileSummary{static_cast<int64_t>(kvp::patchplan::getFile(kvpInfo.plan, link.sourceIndex).size),
                           link.sourceIndex.value() >> 2};
    }
    // The path is known but not for the side asked for, such as a staged name whose plan path was
    // linked only as a source.
    VEL_ASSERT_UNCONDITIONAL(Error, "unexpected: copy from / write to unknown path [{}], isStagedFile[{}]", *text,
                             isStagedFile);
    return std::nullopt;
}

}  // namespace vel::services::downloader
