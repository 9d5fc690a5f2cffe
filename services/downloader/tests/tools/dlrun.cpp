// dlrun <archive URL or path> <install folder> <journal folder> [merged]
//
// QUARN_DLRUN_CA names a PEM file of CA certificates to trust, for the https server of a test;
// QUARN_DLRUN_RATE a bandwidth limit in bytes per second.
// Downloads a whole zip archive into the install folder through the download controller, as the
// update controller will: the central directory read by ranges, each entry allocated and planned
// as a resumable job, the entries the list journal holds with their CRC skipped. Exits 0 when
// every entry arrived, 1 when one failed, 2 on a usage error.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/DownloadController.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/http/HttpRanges.h>
#include <vel/services/http/TlsTrust.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace vel::services::downloader;
using vel::foundation::utils::Singleton;

namespace {

// The networking SDK's modules and the process's HTTP client, for the range reads.
class Network {
public:
    Network() {
        mOk = SocketModuleCreate(10, 0, -1) == 0 && NetSSLStartup() == 0 && TolmCertCreate() == 0 &&
              TolmCertControl(TolmFourCc("snam"), 0, 0, "dlrun") == 0;
        if (!mOk) return;
        Singleton<vel::foundation::ResourceManager>::create();
        if (const char* ca = std::getenv("QUARN_DLRUN_CA")) {
            std::ifstream in(ca, std::ios::binary);
            std::vector<uint8_t> pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            Singleton<vel::foundation::ResourceManager>::getMutable().addResource("/CACertificates/dlrun.pem",
                                                                                  std::move(pem));
        }
        vel::services::httpUtils::installTlsTrust({});
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(2);
    }
    ~Network() {
        if (mOk) {
            Singleton<vel::services::IHttpClient>::destroy();
            Singleton<vel::foundation::ResourceManager>::destroy();
        }
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }
    bool ok() const { return mOk; }

private:
    bool mOk = false;
};

// The archive's size: the total of a one-byte range's Content-Range, or the file's size.
int64_t archiveSize(const std::string& url) {
    if (!isHttpUrl(url)) {
        struct stat st {};
        return ::stat(FileIoUtil::stripFileScheme(url).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    vel::services::HttpRequest request;
    request.url = url;
    request.headers["Range"] = "bytes=0-0";
    request.maxResponseSize = 1;
    const auto result = vel::services::httpUtils::executeAsFuture(std::move(request));
    if (result.response.statusCode != 206) return -1;
    auto range = vel::services::parseContentRange(result.response.headers.get("Content-Range"));
    if (range.isError() || !range.peekUnchecked().completeLength) return -1;
    return static_cast<int64_t>(*range.peekUnchecked().completeLength);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: dlrun <archive URL or path> <install folder> <journal folder> [merged]\n");
        return 2;
    }
    const std::string url = argv[1];
    const bool merged = argc == 5 && std::string(argv[4]) == "merged";
    Network network;
    if (!network.ok()) {
        std::fprintf(stderr, "dlrun: the networking modules did not start\n");
        return 1;
    }

    const int64_t size = archiveSize(url);
    if (size <= 0) {
        std::fprintf(stderr, "dlrun: cannot learn the size of %s\n", url.c_str());
        return 1;
    }
    auto buffer = vel::archive::getCentralDirectoryBuffer(FileIoUtil::getFileRange,
                                                          {url, static_cast<uint64_t>(size), 65557});
    if (buffer.isError()) {
        std::fprintf(stderr, "dlrun: no central directory: %s\n", buffer.peekErrorUnchecked().message.c_str());
        return 1;
    }
    const auto& b = buffer.peekUnchecked();
    auto directory = vel::archive::parseCentralDirectory(b.bytes, b.endOfCentralDir, b.centralDirectoryStart);
    if (directory.status != 0) {
        std::fprintf(stderr, "dlrun: the central directory does not parse (%d)\n", directory.status);
        return 1;
    }

    protocol::Params params;
    params.archiveEntries = std::move(directory.entries);
    params.installFolder = argv[2];
    params.journalFolder = argv[3];
    params.currentDiskSize = size;
    params.maxDiskNum = static_cast<int8_t>(directory.maxDiskNumber);
    protocol::Control control;
    protocol::Monitor monitor;
    monitor.onWarning.addListener({[](const DownloadError& e) {
                                       std::fprintf(stderr, "warning: %s %s\n", e.errorDetails.c_str(),
                                                    e.extraContext.c_str());
                                   },
                                   vel::foundation::Event<const DownloadError&>::nextId(),
                                   {}});
    if (const char* rate = std::getenv("QUARN_DLRUN_RATE")) {
        control.maxSourceRateBps.store(std::atoll(rate));
    }
    auto controller = createUpdateController(params, control, monitor);

    ListJournal list(params.journalFolder, "");
    list.readEntries(params.archiveEntries);

    bool failed = false;
    std::vector<DownloadJob> jobs;
    std::vector<std::string> names;
    int64_t done = 0;
    int64_t total = 0;
    for (auto it = params.archiveEntries.cbegin(); it != params.archiveEntries.cend(); ++it) {
        const std::string& name = it->fileName;
        total += static_cast<int64_t>(it->compressedSize);
        if (vel::archive::isDirectory(*it)) {
            auto folder = vel::fs::resolveInside(params.installFolder, name);
            std::error_code error;
            if (folder.isError() || (std::filesystem::create_directories(folder.peekUnchecked(), error), error)) {
                std::fprintf(stderr, "dlrun: folder %s refused\n", name.c_str());
                failed = true;
            }
            continue;
        }
        if (list.contains(name, it->crc32)) {
            done += static_cast<int64_t>(it->compressedSize);
            continue;
        }
        int64_t resumed = 0;
        auto job = transformArchiveToJob(resumed, it, name, name, params, monitor, url);
        if (job.isError()) {
            std::fprintf(stderr, "dlrun: %s not planned: %s\n", name.c_str(),
                         job.peekErrorUnchecked().errorDetails.c_str());
            failed = true;
            continue;
        }
        // A name the allocation refuses is still handed on: the sink refuses it as well.
        auto allocated =
                FileIoUtil::allocateFile(params.installFolder, name, static_cast<int64_t>(it->uncompressedSize),
                                         FileIoUtil::CleanupParentPaths::Remove, std::nullopt);
        if (allocated.isError()) {
            std::fprintf(stderr, "dlrun: %s not allocated: %s\n", name.c_str(),
                         allocated.peekErrorUnchecked().message.c_str());
            failed = true;
        }
        done += resumed;
        jobs.push_back(job.unwrapUnchecked());
        names.push_back(name);
    }

    std::mutex mutex;
    auto result = controller->download(
            jobs, {done, total}, std::ref(list), url, DownloadStep::Downloading, merged, [&](const IndexedError& e) {
                std::lock_guard lock(mutex);
                const std::string name = e.jobIndex >= 0 ? names[static_cast<size_t>(e.jobIndex)] : "-";
                std::fprintf(stderr, "dlrun: %s failed: %s %s\n", name.c_str(), e.error.errorDetails.c_str(),
                             e.error.extraContext.c_str());
                failed = true;
                return true;
            });
    if (result.isError()) {
        std::fprintf(stderr, "dlrun: download failed: %s\n", result.peekErrorUnchecked().error.errorDetails.c_str());
        return 1;
    }
    std::printf("dlrun: %lld bytes\n", static_cast<long long>(result.peekUnchecked()));
    return failed ? 1 : 0;
}
