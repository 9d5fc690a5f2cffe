/*
 * Makes and reads the folder names that carry the time of a client update. Both makers take the
 * time from nowMicros, so an installed clock governs staging and outdated names alike. Parsing
 * undoes makeStagingFolderName, while the outdated check looks at the prefix only and accepts
 * whatever follows it. No state is kept between calls.
 */
#include <vel/domain/model/installJobs/ClientFolderNames.h>

#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/stdc/String.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace vel::domain::model {
namespace {

constexpr const char* kOutdatedClientPrefix = "outdatedQuarnDesktop";

int64_t nowMicros() {
    if (const IClock* clock = foundation::utils::Singleton<IClock>::getMutableUnchecked()) {
        // The count is returned without conversion, so the clock's time point must tick in
        // microseconds; only the fallback below converts.
        return clock->now().time_since_epoch().count();
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

}  // namespace

std::string makeStagingFolderName(const foundation::file::VersionInfo& version) {
    // Whole seconds, rounded down: 5'999'999 microseconds give 5. Two names for one version within
    // the same second are therefore equal.
    const int64_t seconds = nowMicros() / 1'000'000;
    const std::string versionText =
            fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
    return fmt::format("{}-{}", versionText, seconds);
}

Result<StagingFolderName, std::string> parseStagingFolderName(const std::string& name) {
    const size_t dash = name.find('-');
    auto version = foundation::file::VersionInfo::parse(name.substr(0, dash));
    if (version.isError()) {
        return makeError(version.unwrapErrorUnchecked());
    }
    StagingFolderName parsed{version.unwrapUnchecked(), 0};
    if (dash == std::string::npos) {
        return makeOk(parsed);
    }

    const char* text = name.c_str() + dash + 1;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older ERANGE would look like a
    // failure here.
    errno = 0;
    const long long seconds = std::strtoll(text, &end, 10);
    if (end == text) {
        return makeError(fmt::format("Could not parse timestamp from folder name[{}], error[invalid argument]", name));
    }
    if (errno == ERANGE) {
        return makeError(fmt::format("Could not parse timestamp from folder name[{}], error[out of range]", name));
    }
    parsed.timestamp = seconds;
    return makeOk(parsed);
}

fs::Path makeOutdatedClientPath(const fs::Path& clientPath) {
    const fs::Path parent = fs::truncateComponents(clientPath, -1);
    return fs::join(parent, fmt::format("{}-{}", kOutdatedClientPrefix, nowMicros()));
}

bool isOutdatedClientFolderName(const std::string& name) {
    return Quarn::StdC::StartsWithNoCase(name.c_str(), kOutdatedClientPrefix);
}

}  // namespace vel::domain::model
