#pragma once

// Elevated game launches. A desktop client asks with RequestElevatedGameLaunch; the coordinator
// checks the request against the user's entitlement and install stores and the override list,
// answers that client alone with a token, and has its state machine ("GameElevationProxyFSM")
// start QuarnGEP, which asks for its launch information with ElevatedLaunchInfoRequest; the
// outcome goes to the requesting client as GepReady. One launch at a time: a request while a
// launch runs is answered at once with token 0 and code 21.
//
// Threads: the handlers run where the owner's mailbox delivers them, and the machine's
// dispatch and timer tasks on the queue given here; the owner keeps both on one thread (the
// component's queue). Nothing locks. Every task the host posts is guarded by its Lifetime, so
// none runs once the coordinator is destroyed.

#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>
#include <vel/domain/model/gls/GameErrorCode.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/ipc/IpcSender.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace vel::services::process {
struct LaunchProcessInfo;
}  // namespace vel::services::process

namespace vel::apps {

namespace gepCodes {
using vel::domain::model::gls::GameErrorCode;
inline constexpr GameErrorCode kNone{0};
inline constexpr GameErrorCode kNotEligibleForElevation{15};
inline constexpr GameErrorCode kEntitlementNotFound{16};
inline constexpr GameErrorCode kInstallInfoNotFound{17};
inline constexpr GameErrorCode kGepProcessCreationFailed{19};
// Also the answer to a request whose game is installed but whose executable cannot be used
// (none named, outside the install folder, not there): no process can be made for it. The token
// answer never carries 19 otherwise, so the client tells it from 17 (nothing installed).
inline constexpr GameErrorCode kNoUsableExecutable = kGepProcessCreationFailed;
inline constexpr GameErrorCode kGepProcessRunFailed{20};
// Also the answer to a request while a launch runs (busy).
inline constexpr GameErrorCode kGepResponseTimeout{21};
inline constexpr GameErrorCode kInvalidCommandParameters{22};
inline constexpr GameErrorCode kInstallStoreUnavailable{23};
}  // namespace gepCodes

// The three events of the machine.
struct RunGameElevationProxy {
    static constexpr const char* kNameShort = "RunGameElevationProxy";
};
struct CheckGepProcessStatus {
    static constexpr const char* kNameShort = "CheckGepProcessStatus";
};
struct GepCommunicationStatus {
    static constexpr const char* kNameShort = "GepCommunicationStatus";
    int32_t status = 0;  // 0: QuarnGEP asked for its launch information; 1: the time-out expired
    uint32_t port = 0;
};

// The QuarnGEP process, as the machine drives it; a test puts its own in place.
class GepProcess {
public:
    virtual ~GepProcess() = default;
    // 0 on success; the process is held until run.
    virtual int32_t create(const vel::services::process::LaunchProcessInfo& info) = 0;
    virtual int32_t run() = 0;
    virtual int32_t pid() const = 0;
};
using GepProcessFactory = std::function<std::unique_ptr<GepProcess>()>;

class GameElevationProxyCoordinator {
public:
    class FsmHost;

    // Subscribes during the owner's construction, while the mailbox accepts subscriptions.
    GameElevationProxyCoordinator(vel::foundation::messaging::Mailbox& mailbox, vel::foundation::WorkQueueHandle queue);
    ~GameElevationProxyCoordinator();
    GameElevationProxyCoordinator(const GameElevationProxyCoordinator&) = delete;
    GameElevationProxyCoordinator& operator=(const GameElevationProxyCoordinator&) = delete;

    // The owner's pre-initialisation: reads the override list.
    void init();
    bool initialised() const { return mInitialised; }
    // "gls.elevatedContentOverrideMasterTitleIds": comma-separated, trimmed, empty parts dropped.
    void loadElevatedContentOverrides();

    // The checks of a request, in order; the token, or the refusal's code. No executable to
    // launch gives 17 (no install folder) or 19 (none usable in it), and QuarnGEP is not started.
    // A request that passes while a launch runs gives 21 and leaves the running launch as it is.
    vel::Result<uint64_t, vel::domain::model::gls::GameErrorCode> handleLaunchElevatedGame(
            const std::string& masterTitleId, const vel::domain::model::content::OfferKey& offerKey,
            const std::string& cmdParams);

    // The handlers; sender: the IPC client the message came from, if any.
    void onRequestElevatedGameLaunch(const vel::foundation::messaging::MessagePtr& message);
    void onElevatedLaunchInfoRequest(const vel::foundation::messaging::MessagePtr& message);
    void onEntitlementDataLoaded(uint64_t entitlementStoreCacheId);
    void onEntitlementDataUnloaded();
    void onInstallStoreAdded(uint64_t installStoreCacheId);

    // Tests: the QuarnGEP path (default <install folder>/QuarnGEP), the process double, the
    // machine's state name, the QuarnGEP folder check.
    void setGepPathForTests(std::string path);
    void setGepProcessFactoryForTests(GepProcessFactory factory);
    std::string stateName() const;
    const std::unordered_set<std::string>& overrideMasterTitleIds() const { return mOverrideMasterTitleIds; }

private:
    friend class FsmHost;

    std::unordered_set<std::string> mOverrideMasterTitleIds;
    vel::domain::model::content::EntitlementStoreConstRef mEntitlementStore;
    std::shared_ptr<const vel::domain::model::content::InstallStore> mInstallStore;
    vel::foundation::messaging::Mailbox& mMailbox;
    std::unique_ptr<FsmHost> mFsmHost;
    bool mInitialised = false;
};

// QuarnGEP may be started from path: absolute, a regular file, and when this process runs as
// root, root's own and writable by nobody else. The reason when not.
vel::Result<void, std::string> checkGepExecutable(const std::string& path);

// A fresh launch token from getrandom(2), never 0.
uint64_t drawLaunchToken();

}  // namespace vel::apps
