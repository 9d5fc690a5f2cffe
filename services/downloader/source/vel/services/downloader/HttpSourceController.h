#pragma once

// The source controller of an HTTP archive: one range stream per job, paced by the controller's
// throttler, each worker reading through an HTTP client of its own (one thread) so that workers
// never wait for one another's connection.

#include <vel/services/downloader/StreamInterfaces.h>
#include <vel/services/downloader/StreamThrottler.h>
#include <vel/services/http/IHttpClient.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vel::services::downloader {

class HttpSourceController : public SourceIOController {
public:
    explicit HttpSourceController(std::string url);
    // The streams it made are gone by then: they use its clients and its throttler.
    ~HttpSourceController() override;
    HttpSourceController(const HttpSourceController&) = delete;
    HttpSourceController& operator=(const HttpSourceController&) = delete;

    // An HttpSourceStream over the job's source ranges; the worker's client is made on its first
    // request. Never an error.
    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int workerIndex, const DownloadJob& job) override;
    // Leaves the throttler's share to the other workers and ends the worker's client.
    void release(int workerIndex) override;
    void setMaxSourceRateBps(int64_t bytesPerSecond) override;

private:
    const std::string mUrl;
    StreamThrottler mThrottler;
    std::unordered_map<int32_t, std::unique_ptr<IHttpClient>> mClients;  // guarded by mClientsMutex
    std::mutex mClientsMutex;
};

}  // namespace vel::services::downloader
