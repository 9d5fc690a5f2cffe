#pragma once

// The background service's bridge from the connectivity service to its components: every change
// is broadcast as a NetworkStateChanged, going offline is reported as "boot.sess.ofln" and coming
// back as "boot.sess.rcvr".

#include <vel/domain/model/Connectivity.h>

#include <atomic>
#include <cstdint>

namespace vel::apps {

class ConnectivityMessageAdapter {
public:
    ConnectivityMessageAdapter() = default;
    // Removes the registration, when there is one.
    ~ConnectivityMessageAdapter();
    ConnectivityMessageAdapter(const ConnectivityMessageAdapter&) = delete;
    ConnectivityMessageAdapter& operator=(const ConnectivityMessageAdapter&) = delete;

    // Registers with the connectivity service, then reports the current state once as a change
    // from connected and default.
    void init();
    // On the thread that changed the state; the connectivity service may report from several.
    void onConnectivityChanged(const vel::domain::model::Connectivity& newState,
                               const vel::domain::model::Connectivity& oldState);

    int32_t offlineCount() const { return mOfflineCount.load(); }
    int32_t callbackId() const { return mCallbackId; }

private:
    int32_t mCallbackId = 0;
    // Outages seen this run, the one at start-up included.
    std::atomic<int32_t> mOfflineCount{0};
};

// An adapter of its own registered with the connectivity service, reporting the current state
// once; its registration's handle in `handle`, which untrackNetworkState takes back (the owner
// calls it when the handle is not 0).
void trackNetworkState(int& handle);
void untrackNetworkState(int handle);

// Online: the system connected or unstable and the user side default. Out-of-range values count
// as offline.
bool isOnline(const vel::domain::model::Connectivity& state);
// "disconnected", "manual_offline", "forced_offline" or "unknown".
const char* describeOffline(const vel::domain::model::Connectivity& state);

}  // namespace vel::apps
