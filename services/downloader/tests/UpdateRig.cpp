#include "UpdateRig.h"

#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace vel::services::downloader::test {

using foundation::utils::Singleton;

HttpClientScope::HttpClientScope() {
    if (mSdk.ok()) Singleton<IHttpClient>::createDerived<tolmHttp::TolmHttpClient>(2);
}

HttpClientScope::~HttpClientScope() {
    if (mSdk.ok()) Singleton<IHttpClient>::destroy();
}

MonitorRecord::MonitorRecord(protocol::Monitor& monitor) {
    monitor.onWarning.addListener({[this](const DownloadError& e) {
                                       std::lock_guard lock(mutex);
                                       mWarnings.push_back(e);
                                   },
                                   foundation::Event<const DownloadError&>::nextId(),
                                   {}});
    monitor.onPhaseTimer.addListener({[this](protocol::DownloaderTimer t) {
                                          std::lock_guard lock(mutex);
                                          mTimers.push_back(t);
                                      },
                                      foundation::Event<protocol::DownloaderTimer>::nextId(),
                                      {}});
    monitor.onProgress.addListener({[this](protocol::DownloaderProgress p) {
                                        std::lock_guard lock(mutex);
                                        mProgress.push_back(p);
                                    },
                                    foundation::Event<protocol::DownloaderProgress>::nextId(),
                                    {}});
}

std::vector<DownloadError> MonitorRecord::warnings() const {
    std::lock_guard lock(mutex);
    return mWarnings;
}

std::vector<protocol::DownloaderTimer> MonitorRecord::timers() const {
    std::lock_guard lock(mutex);
    return mTimers;
}

std::vector<protocol::DownloaderProgress> MonitorRecord::progress() const {
    std::lock_guard lock(mutex);
    return mProgress;
}

std::vector<archive::ZipFileInfo> readDirectory(const std::string& path, int64_t& size) {
    size = static_cast<int64_t>(std::filesystem::file_size(path));
    auto buffer =
            archive::getCentralDirectoryBuffer(FileIoUtil::getFileRange, {path, static_cast<uint64_t>(size), 65557});
    EXPECT_TRUE(buffer.isOk()) << path;
    if (buffer.isError()) return {};
    const auto& b = buffer.peekUnchecked();
    auto directory = archive::parseCentralDirectory(b.bytes, b.endOfCentralDir, b.centralDirectoryStart);
    EXPECT_EQ(directory.status, 0);
    return directory.entries;
}

std::map<std::string, std::string> treeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink()) {
            tree[std::filesystem::relative(it->path(), root).string()] = Quarn::Test::ReadFile(it->path().string());
        }
    }
    return tree;
}

std::vector<std::string> entriesOf(const std::string& root) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        std::string name = std::filesystem::relative(it->path(), root).string();
        if (it->is_directory() && !it->is_symlink()) name += "/";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

UpdateJob::UpdateJob() {
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(journals);
    params.installFolder = install;
    params.journalFolder = journals;
}

void UpdateJob::useArchive(const std::string& archive, uint32_t jobKind) {
    int64_t size = 0;
    params.archiveEntries = readDirectory(archive, size);
    params.currentDiskSize = size;
    params.jobKind = jobKind;
    params.archiveFiles.clear();
    for (size_t i = 0; i < params.archiveEntries.size(); ++i) {
        DownloadArchiveFile f;
        f.index = i;
        f.allowPatch = true;
        f.required = true;
        f.downloadCandidate = true;
        params.archiveFiles.push_back(f);
    }
}

bool UpdateJob::journalExists(const std::string& name) const { return ListJournal::exists(journals, name); }

void UpdateJob::write(const std::string& name, const std::string& text) const {
    const std::string path = install + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Quarn::Test::WriteFile(path, text);
}

}  // namespace vel::services::downloader::test
