#pragma once

// The language filter step: the locale to install, chosen from the manifest's locales with
// fallbacks, and the downloader's entry list with each archive file marked by the manifest's
// patterns. No entry is removed; the step only marks. Runs on the flow's thread, no I/O.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/domain/model/content/ContentManifest.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/Protocol.h>

#include <string>
#include <vector>

namespace vel::components::contentInstall {

namespace FilterArchiveFiles {

using LocaleMap = vel::domain::model::content::LocaleFilterMap;

struct Params {
    vel::archive::ZipDirectoryResult archive;
    vel::domain::model::content::ContentManifest manifest;
    std::string locale;  // as asked for, such as en_US
    bool isUpdate = false;
    bool enableDifferentialUpdate = true;
};

struct Filtered {
    std::string language;
    std::vector<vel::services::downloader::DownloadArchiveFile> files;  // in archive order
};

using Results = vel::Result<Filtered, ModifyContentFlowError>;

// The exact locale, the hk/tw group, the same language, then any English; end() when none.
LocaleMap::const_iterator getLanguage(const std::string& locale, const LocaleMap& locales);

Results Run(const Params& params, ModifyContentMonitor& monitor);

}  // namespace FilterArchiveFiles

}  // namespace vel::components::contentInstall
