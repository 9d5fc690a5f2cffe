/*
 * Yields the set of paths that the install manifest lists, by one of two routes. Before the
 * download, Run tries the cache file and returns its set on a hit; on a miss it reads the manifest
 * and stores the set for the next load. After the install, it deletes the cache and reads the
 * manifest without storing anything. readCache and writeCache meet in the file named by cachePath
 * and in the format of packCache and unpackCache, so a change to one side needs the other. A cache
 * that cannot be read is just a miss, while a cache that cannot be written fails the load.
 */
#include <vel/components/contentInstall/steps/LoadInstallManifest.h>

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/content/ContentManifest.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/Path.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/ipc/BasicAny.h>

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string_view>
#include <utility>

// A path travels as its text, '/'-separated as stored. Only this unit writes paths, so the
// overloads stay in it.
namespace cereal {
static void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const std::filesystem::path& path) { ar(path.string()); }
// Mirrors the save above, one string for each path; a change to either side makes existing cache
// files unreadable or misread.
static void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::filesystem::path& path) {
    std::string text;
    ar(text);
    path = std::move(text);
}
}  // namespace cereal

namespace vel::components::contentInstall {

namespace LoadInstallManifest {

constexpr auto wireFields(std::type_identity<InstallManifestCache>) {
    return vel::serialization::fieldList(vel::serialization::field("key", &InstallManifestCache::key),
                                         vel::serialization::field("files", &InstallManifestCache::files));
}

namespace {

using vel::domain::model::download::ModifyContentFlowStep;
using Envelope = vel::serialization::BasicAny<cereal::BinaryInputArchive>;

// Keeps the argument's text out of the message. "valid" means no more than not empty.
std::string_view label(const std::string& argument) { return argument.empty() ? "empty" : "valid"; }

// The same failure counts as Finalize after the install and as Prepare before it. The code stays 0
// unless the caller has a specific one, as the cache write does.
ModifyContentFlowError stepError(const Params& params, std::string message, uint32_t code = 0) {
    ModifyContentFlowError error;
    error.message = std::move(message);
    error.category = params.isPostInstall != 0 ? InstallFlowErrorCategory::Finalize : InstallFlowErrorCategory::Prepare;
    error.errorCode = code;
    return error;
}

std::string cachePath(const Params& params) {
    return vel::fs::join(vel::fs::Path(params.cacheDirectory), vel::fs::Path(kCacheFileName)).string();
}

// The set a readable cache of this key holds; nothing for any other cache or none.
std::optional<FileSet> readCache(const Params& params) {
    // A file that is missing, cannot be read or does not unpack gives nothing, and Run then falls
    // back to the manifest.
    auto stream = vel::fs::openFile(vel::fs::Path(cachePath(params)), vel::fs::Access::Read,
                                    vel::fs::CreateDisposition::OpenExisting, vel::fs::Sharing::Read);
    if (stream.isError()) return std::nullopt;
    auto bytes = stream.peekUnchecked()->readAll();
    if (bytes.isError()) return std::nullopt;
    const auto& data = bytes.peekUnchecked();
    auto cache = unpackCache(std::string(data.begin(), data.end()));
    // A cache with another key is ignored rather than deleted; the write after the manifest is
    // read replaces it.
    if (cache.isError() || cache.peekUnchecked().key != params.cacheKey) return std::nullopt;
    return std::move(cache.peekUnchecked().files);
}

// In one write, over whatever cache was there. The open's or the write's errno goes with the error.
vel::Result<void, ModifyContentFlowError> writeCache(const Params& params, const FileSet& files) {
    // Packed before the file is opened, because CreateAlways empties an existing file: when
    // packing fails, the old cache is still whole.
    auto bytes = packCache({params.cacheKey, files});
    if (bytes.isError()) return makeError(stepError(params, bytes.unwrapErrorUnchecked()));
    const auto failed = [&](int32_t error) {
        ModifyContentFlowError e =
                stepError(params, "Failed to write cache", static_cast<uint32_t>(PrepareErrorCode::IOFailure));
        e.externalCode = error;
        e.isExternal = true;
        return makeError(std::move(e));
    };
    auto stream = vel::fs::openFile(vel::fs::Path(cachePath(params)), vel::fs::Access::Write,
                                    vel::fs::CreateDisposition::CreateAlways, vel::fs::Sharing::Read);
    if (stream.isError()) return failed(stream.unwrapErrorUnchecked());
    const std::string& data = bytes.peekUnchecked();
    auto written = stream.peekUnchecked()->write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (written.isError()) return failed(written.unwrapErrorUnchecked());
    return makeOk();
}

}  // namespace

vel::Result<std::string, std::string> packCache(const InstallManifestCache& cache) {
    auto any = Envelope::pack(cache);
    if (any.isError()) return makeError(any.unwrapErrorUnchecked());
    return makeOk(std::move(any.peekUnchecked().data));
}

vel::Result<InstallManifestCache, std::string> unpackCache(std::string bytes) {
    Envelope any;
    // Nothing is checked at this point; bytes that do not hold the record show up as the error of
    // unpack.
    any.parse(std::move(bytes));
    return any.unpack<InstallManifestCache>();
}

Results Run(const Params& params, ModifyContentMonitor& monitor) {
    monitor.setProgress({ModifyContentFlowStep::LoadInstallManifest, 0, 1});
    // Checked before anything on disk is touched. The cache directory is needed after the install
    // too, since the old cache is deleted from it. An empty cacheKey is not refused.
    if (params.installFolder.empty() || params.installManifestPath.empty() || params.cacheDirectory.empty()) {
        return makeError(stepError(params, fmt::format("Missing arguments: installFolder[{}] installManifestPath[{}] "
                                                       "cacheDirectory[{}]",
                                                       label(params.installFolder), label(params.installManifestPath),
                                                       label(params.cacheDirectory))));
    }

    // The cached set was taken before the install and must not answer for the files that are there
    // now. The removal's result is ignored because having no cache is a normal case.
    if (params.isPostInstall != 0) {
        (void)vel::fs::remove(vel::fs::Path(cachePath(params)));
    } else if (auto cached = readCache(params)) {
        return makeOk(std::move(*cached));
    }

    // The manifest's path comes from the content manifest: it must name a file inside the install
    // folder, not one that a link or ".." takes elsewhere.
    std::string_view relative = params.installManifestPath;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // With the leading slashes gone, "//data/files.txt" is looked up as "data/files.txt" below the
    // install folder instead of as an absolute path.
    auto manifest = vel::fs::resolveInside(params.installFolder, relative);
    if (manifest.isError()) {
        return makeError(stepError(params, fmt::format("Install manifest path leaves the install folder: [{}]",
                                                       params.installManifestPath)));
    }
    auto lines = vel::domain::model::content::readInstallManifestFiles(manifest.peekUnchecked());
    if (lines.isError()) return makeError(stepError(params, lines.unwrapErrorUnchecked()));
    // A path that the manifest lists twice ends up in the set once, and the order of the lines is
    // lost.
    FileSet files;
    for (std::string& line : lines.peekUnchecked()) files.emplace(std::move(line));

    // A failed write ends the load although the set is already known, so success on this route
    // means that a cache was written for the next load.
    if (params.isPostInstall == 0) {
        auto written = writeCache(params, files);
        if (written.isError()) return makeError(written.unwrapErrorUnchecked());
    }
    monitor.setProgress({ModifyContentFlowStep::LoadInstallManifest, 1, 1});
    return makeOk(std::move(files));
}

}  // namespace LoadInstallManifest

}  // namespace vel::components::contentInstall
