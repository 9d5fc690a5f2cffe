/*
 * Loads a patch plan from disk into the caller's KvpInfo and compares it with the job before the
 * plan is used. Control runs through one function: a read loop that retries, then the version
 * checks, the locale choice and the comparison of stream names, the later steps relying on the
 * plan that the read filled. Failures are built by one helper, so they share a type and the
 * patch-plan flag and differ in text and internal error number.
 */
#include <vel/services/downloader/KvpInfo.h>

#include <kvp/patchplan/PatchPlanFile.h>
#include <quarn/io/PathString.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <array>
#include <exception>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

namespace vel::services::downloader {
namespace {

// internalError tells two kinds of failure apart here: 0 for a plan that could not be read, 3 for
// a plan or stream URL that does not fit the job.
DownloadError kvpError(std::string details, bool inPlace, uint32_t internalError) {
    DownloadError error;
    error.errorDetails = std::move(details);
    error.type = DownloadErrorCode::VerificationFailure;
    error.isRunningKvp = true;
    error.isInPlaceUpdate = inPlace;
    error.internalError = internalError;
    return error;
}

// The first 32 bytes of the file, zero-padded, in base64.
std::string sampleOf(std::ifstream& file) {
    try {
        // The failed read may have left the fail bit set, and a seek on a failed stream does
        // nothing, so the state is cleared first. A file of 5 bytes still gives 32: those 5 and 27
        // zeros.
        file.clear();
        file.seekg(0);
        std::array<char, 32> bytes{};
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return foundation::base64Encode(std::string_view(bytes.data(), bytes.size()), 0);
    } catch (const std::exception& e) {
        // The sample only goes into an error text, so trouble here becomes part of that text and
        // does not hide the failure being reported.
        return fmt::format("err: {}", e.what());
    }
}

// After the last '/', up to the first '?'.
std::string streamFileName(const std::string& url) {
    const char* name = Quarn::IO::Path::GetFileName(url.c_str(), url.c_str() + url.size());
    const std::string_view part(name, static_cast<size_t>(url.c_str() + url.size() - name));
    // Without a '?' find gives npos and substr keeps the whole name; "plans/main.kps?v=2" gives
    // "main.kps".
    return std::string(part.substr(0, part.find('?')));
}

}  // namespace

Result<void, DownloadError> prepareKvpPatch(KvpInfo& info, const std::string& relativePath,
                                            const protocol::Params& params, bool inPlace, protocol::Monitor& monitor) {
    VEL_LOG(DEBUG, "KVP Patching preparation");
    auto& plan = info.plan;

    const std::string path = fs::joinPaths({params.installFolder.c_str(), relativePath.c_str()});
    std::optional<std::string> md5;  // computed at the first failure, for all of them
    for (int attempt = 1;; ++attempt) {
        // Opened anew on each attempt, so a retry starts at offset 0 with a clean stream state.
        std::ifstream file(path, std::ios::binary);
        try {
            kvp::patchplan::readPatchPlan(file, plan);
            break;
        } catch (const std::exception& e) {
            if (!md5) md5 = foundation::base64Encode(foundation::md5File(path), 0);
            DownloadError error =
                    kvpError(fmt::format("failed to load kpp due to runtime error [{}] sample:[{}] md5:[{}]", e.what(),
                                         sampleOf(file), *md5),
                             inPlace, 0);
            if (attempt == 3) return makeError(std::move(error));
            monitor.onWarning.notify(error);
        }
    }

    const auto versionError = [&] {
        return kvpError(fmt::format("unexpected KPP version: actual ({}->{}), expected ({}->{})", plan.fromVersion,
                                    plan.toVersion, params.expectedFromVersion, params.expectedToVersion),
                        inPlace, 3);
    };
    if (plan.fromVersion != params.expectedFromVersion) return makeError(versionError());
    if (plan.toVersion != params.expectedToVersion) {
        monitor.onKppVersionMismatch.notify();
        monitor.onWarning.notify(versionError());
    }

    (void)kvp::patchplan::selectLocale(plan, params.locale);
    if (plan.streamFiles.empty()) return makeOk();

    std::string localeStream;
    // The first stream whose name contains the locale wins. Without one the name stays empty, and
    // the locale URL must then yield an empty file name as well.
    for (const auto& stream : plan.streamFiles) {
        if (stream.name.find(params.locale) != std::string::npos) {
            localeStream = stream.name;
            break;
        }
    }

    const std::string& mainStream = plan.streamFiles.front().name;
    if (streamFileName(info.kpsUrl) != mainStream) {
        std::string text = fmt::format("KPS file not provided or incorrect. Value provided: [{}]. Expected [{}].",
                                       info.kpsUrl, mainStream);
        VEL_LOG(WARN, "{}", text);
        return makeError(kvpError(std::move(text), inPlace, 3));
    }
    if (streamFileName(info.kpsLocaleUrl) != localeStream) {
        std::string text =
                fmt::format("KPS locale file not provided or incorrect. Value provided: [{}]. Expected [{}].",
                            info.kpsLocaleUrl, localeStream);
        VEL_LOG(WARN, "{}", text);
        return makeError(kvpError(std::move(text), inPlace, 3));
    }
    return makeOk();
}

}  // namespace vel::services::downloader
