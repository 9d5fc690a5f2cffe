/*
 * Chooses what the launch helper runs and ties it to the Qt event loop. onPreInit() clears the
 * per-user cache if asked to, then creates either the recovery flow or the main flow, or with
 * "app.noclient" just starts the background service and keeps no flow. onUpdate() runs on the
 * kernel thread, posts the flow's start() to the Qt main thread once and updates the flow on each
 * call. The main loop enters Qt only if a flow exists, and a result from the main flow ends it.
 */
#include <vel/apps/launchHelper/LaunchHelperComponent.h>

#include <vel/apps/launchHelper/MainFlow.h>
#include <vel/apps/launchHelper/RecoveryFlow.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/flows/IFlow.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qtUtils/ObjectMigrator.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QCoreApplication>
#include <QThread>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;

// Gives the default when no configuration system exists, so the decisions in onPreInit() can still
// be made without one.
bool readFlag(const char* key, bool defaultValue) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue, false) : defaultValue;
}

// A failed lookup counts as absent.
bool pathExists(const std::string& path) {
    auto exists = vel::fs::exists(vel::fs::Path(path));
    return exists.isOk() && exists.peekUnchecked();
}

// Whether no component of path below folder is a link: a kept entry reached through a link would
// keep the link and what it leads to.
bool reachedWithoutLinks(const std::string& folder, const std::string& path) {
    // For folder "/c/web" and path "/c/web/Default/Cookies" the search starts behind "/c/web/", so
    // the one prefix examined is "/c/web/Default". The folder itself and the last component are
    // not examined. A prefix that lstat cannot read counts as a link, and the file is then not
    // kept.
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    for (size_t at = path.find('/', folder.size() + 1); at != std::string::npos; at = path.find('/', at + 1)) {
        struct stat info {};
        if (::lstat(path.substr(0, at).c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
    }
    return true;
}

void keepIfPresent(const std::string& folder, const std::string& path,
                   std::vector<vel::foundation::directory::Entry>& keep) {
    if (pathExists(path) && reachedWithoutLinks(folder, path)) keep.push_back({1, path});
}

}  // namespace

// Empties the browser cache folder except for the files gathered in keep: the cookie files, and
// two settings files from each folder directly inside the profile. Without a resolved folder
// nothing is deleted.
void doClearUserCache() {
    VEL_LOG(INFO, "Clearing per-user cache");
    auto resolved = vel::PlatformUtils::getCefPath();
    if (resolved.isError()) {
        VEL_LOG(WARN, "Skipping browser cache clearing because path resolution failed: {}",
                resolved.peekErrorUnchecked());
        return;
    }
    std::string folder = resolved.unwrapUnchecked();
    // An empty path must not get as far as emptyFolder(). Trailing slashes are then cut off
    // because reachedWithoutLinks() expects the folder's length to end right before a separator.
    if (folder.empty()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Got past browserdir but recieved empty path");
        return;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    VEL_LOG(DEBUG, "Clearing browser cache folder[{}]", folder);

    // Has to be complete before emptyFolder() is called, since it is the only record of what to
    // spare.
    std::vector<vel::foundation::directory::Entry> keep;
    auto cookieFolders = vel::PlatformUtils::getBrowserCookiesPaths();
    if (cookieFolders.isError()) {
        // The clearing still goes ahead in this case, with no cookie files in the keep list.
        VEL_LOG(WARN, "Skipping cookie exclusions because cookie path enumeration failed: {}",
                cookieFolders.peekErrorUnchecked());
    } else {
        for (const std::string& cookies : cookieFolders.peekUnchecked())
            keepIfPresent(folder, vel::fs::joinPath(cookies, "Cookies"), keep);
    }
    const std::string profile = vel::fs::joinPath(folder, vel::PlatformUtils::getCefCacheSubfolderName());
    (void)vel::fs::forEachDirectoryEntry(
            vel::fs::Path(profile),
            [&](const vel::fs::DirectoryEntryView& entry) -> vel::Result<vel::ItrCtrl, std::string> {
                // Takes the error in place of an exception; an entry whose type cannot be read is
                // treated as no folder and adds nothing to keep.
                std::error_code error;
                // A link to a folder is no folder of the profile's.
                if (entry.entry().is_directory(error) && !entry.entry().is_symlink(error)) {
                    keepIfPresent(folder, vel::fs::joinPath(entry.path(), "LocalPrefs.json"), keep);
                    keepIfPresent(folder, vel::fs::joinPath(entry.path(), "Local State"), keep);
                }
                return vel::makeOk(vel::ItrCtrl::Continue);
            });
    vel::foundation::directory::emptyFolder(folder, keep);
}

// Owns the flow and the helper that carries calls to the Qt main thread. Calls posted through the
// helper hold plain pointers to the flow, so the flow must outlive them.
class LaunchHelperComponent::Impl {
public:
    Impl(LaunchHelperComponent& component, const vel::foundation::CommandLineParser& parser)
        : mComponent(component), mParser(parser) {}
    // The helper goes first because its posted calls point to the flow.
    ~Impl() {
        mMainThreadHelper.reset();
        mFlow.reset();
    }

    void onPreInit(vel::foundation::WorkQueueHandle queue) {
        mQueue = queue;
        mMainThreadHelper.reset();
        // Without a Qt application there is no helper; the flow is then neither started nor
        // switched to its view, though onUpdate() still updates it.
        if (QCoreApplication* application = QCoreApplication::instance())
            mMainThreadHelper = std::make_unique<vel::services::qtUtils::ObjectMigrator>(*application->thread());

        Singleton<vel::foundation::ITelemetry>::getMutable().setSessionId(vel::foundation::generateUuid());

        // This flag governs both options. While it is off, "clearUserCache" and "recovery" on the
        // command line have no effect and the main flow is chosen.
        const bool cacheClearing = readFlag("flags.enableAppCacheClearing", false);
        if (cacheClearing && readFlag("flags.enableUserCacheClearing", true) &&
            mParser.isCommandOptionSet("clearUserCache")) {
            doClearUserCache();
        }
        if (cacheClearing && mParser.isCommandOptionSet("recovery")) {
            VEL_LOG(INFO, "LaunchHelper running recovery flow");
            mFlow = std::make_unique<vel::RecoveryFlow>(mParser, mQueue);
            // Leaves before the listeners below are attached, so the recovery flow sets no result
            // code here.
            return;
        }

        auto flow = std::make_unique<vel::MainFlow>(mParser, mQueue, mComponent.mMailbox);
        // mFlow holds only the IFlow interface, so this pointer keeps access to the main flow's
        // own methods. It is valid as long as mFlow is not reset.
        vel::MainFlow* main = flow.get();
        mFlow = std::move(flow);
        // Both listeners are added before initMainFlow(), so an event raised during that call
        // already finds them.
        main->mResultEvent.addListener({[this](vel::MainFlow::Result result) {
                                            QCoreApplication::quit();
                                            mResultCode = result;
                                        },
                                        vel::foundation::Event<vel::MainFlow::Result>::nextId(),
                                        {"", "onPreInit", __LINE__}});
        if (readFlag("flags.enableRTPGameLaunchUI", true)) {
            // The switch is posted to the Qt main thread and not made where the event is raised.
            // With the flag off nobody listens here and the view is not switched.
            main->mSwitchToFlowViewEvent.addListener({[this, main] {
                                                          if (mMainThreadHelper)
                                                              mMainThreadHelper->post(
                                                                      [main](QThread*) { main->switchToFlowView(); });
                                                      },
                                                      vel::foundation::Event<>::nextId(),
                                                      {"", "onPreInit", __LINE__}});
        }
        if (!readFlag("app.noclient", false)) {
            main->initMainFlow();
            return;
        }
        VEL_LOG(INFO, "Launcher skipping main flow, only starting background service");
        if (mParser.isCommandOptionSet("restartBgs")) {
            (void)main->restartBackgroundService();
        } else {
            (void)main->startBackgroundService();
        }
        // With no flow left, onUpdate() returns at once and the main loop gives 0 without entering
        // Qt. The outcome of the service call above is not looked at.
        mFlow.reset();
    }

    void onUpdate() {
        if (!mFlow) return;
        // Posted on the first update that finds a helper, and only then. start() runs on the other
        // thread, so update() below may be called before start() has run.
        if (mMainThreadHelper && !mStarted) {
            mStarted = true;
            vel::foundation::flows::IFlow* flow = mFlow.get();
            mMainThreadHelper->post([flow](QThread*) { flow->start(); });
        }
        mFlow->update();
    }

    void onPostTerm() {
        // A result of 0 ends without a log entry. The value is also 0 when no result arrived.
        if (mResultCode == 0) return;
        char line[4096];
        std::snprintf(line, sizeof line, "Error on termination: error code %d", mResultCode);
        VEL_LOG(ERROR, "{}", line);
    }

    bool hasFlow() const { return mFlow != nullptr; }

private:
    LaunchHelperComponent& mComponent;
    // Held by reference, so the parser must outlive the component.
    const vel::foundation::CommandLineParser& mParser;
    vel::foundation::WorkQueueHandle mQueue;
    // Null until onPreInit() has chosen a flow, and null again after a run that only starts the
    // service.
    std::unique_ptr<vel::foundation::flows::IFlow> mFlow;
    // Posted calls run on the Qt main thread in posting order.
    std::unique_ptr<vel::services::qtUtils::ObjectMigrator> mMainThreadHelper;
    bool mStarted = false;  // kernel thread only
    // Written by the result handler before the event loop returns, read after the kernel joined.
    int mResultCode = 0;
};

LaunchHelperComponent::LaunchHelperComponent(vel::foundation::WorkQueueHandle queue,
                                             const vel::foundation::CommandLineParser& parser)
    : AppComponentBase("LaunchHelperComponent", queue), mImpl(std::make_unique<Impl>(*this, parser)) {}

LaunchHelperComponent::~LaunchHelperComponent() = default;

void LaunchHelperComponent::onPreInit() { mImpl->onPreInit(mWorkQueue); }

void LaunchHelperComponent::onUpdate() { mImpl->onUpdate(); }

void LaunchHelperComponent::onPostTerm() { mImpl->onPostTerm(); }

std::function<int()> LaunchHelperComponent::getMainLoop() {
    // Whether a flow exists is asked when the returned function runs, not when it is handed out,
    // so it may be fetched before onPreInit(). It holds a plain pointer to the Impl and must not
    // be called after the component is destroyed.
    return [impl = mImpl.get()] { return impl->hasFlow() ? QCoreApplication::exec() : 0; };
}

}  // namespace vel::apps
