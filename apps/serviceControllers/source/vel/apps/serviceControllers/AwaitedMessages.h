#pragma once

// Messages whose catalogue is on its way: only what the service's subscriptions use of them.

#include <cstdint>

namespace vel::domain::messages::content {
struct InstallStoreAdded {
    uint64_t installStoreCacheId = 0;
};
}  // namespace vel::domain::messages::content

namespace vel::domain::messages::download {
struct DownloadStateUpdate {};
}  // namespace vel::domain::messages::download
