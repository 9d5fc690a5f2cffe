#include <vel/services/platform/WorkspaceServices.h>

#include <vel/foundation/event/Event.h>
#include <vel/platform/MountTableWatcher.h>
#include <vel/platform/WorkspaceOpener.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NotificationObserver.h>

namespace vel::services::platform {

namespace {

namespace appkit = vel::platform::appkit;
using Notification = vel::foundation::Event<>;

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Null when the text may go to the system's opener, else why not.
const char* refusalOf(const std::string& url) {
    size_t colon = 0;
    while (colon < url.size() && url[colon] != ':') {
        const char c = url[colon];
        const bool allowed =
                isAsciiAlpha(c) || (colon > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!allowed) return "not an absolute URL";
        ++colon;
    }
    // A leading '-' fails the scheme's first letter, so no text reaches xdg-open as an option.
    if (colon == 0 || colon == url.size()) return "not an absolute URL";
    for (const char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control character";
    }
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c | 0x20);
    if (scheme == "file") return "file URL";
    return nullptr;
}

// Both for any sender; each made on first use. The centre is made before each observer, so it
// outlives them at exit.
NotificationObserver& mountObserver() {
    static NotificationObserver observer(&appkit::startMountNotifications(), appkit::kNSWorkspaceDidMountNotification);
    return observer;
}

NotificationObserver& unmountObserver() {
    static NotificationObserver observer(&appkit::startMountNotifications(),
                                         appkit::kNSWorkspaceDidUnmountNotification);
    return observer;
}

uint32_t addCallback(NotificationObserver& observer, std::function<void()> callback, const char* function) {
    if (!appkit::mountNotificationsWatching()) {
        VEL_LOG(WARN, "The mount table cannot be watched: no mount or unmount will be reported");
    }
    return observer.notification().addListener(
            Notification::Listener{std::move(callback), Notification::nextId(), {"", function, __LINE__}});
}

}  // namespace

bool openUrlInSystem(const std::string& url) {
    if (const char* reason = refusalOf(url)) {
        // The URL itself stays out of the log: it may carry a token.
        VEL_LOG(WARN, "Refused to open a URL in the system: {}", reason);
        return false;
    }
    return appkit::openURL(url);
}

void selectFileInFileViewer(const char* path) {
    if (path == nullptr) return;
    appkit::activateFileViewerSelectingURLs({appkit::fileURLWithPath(path)});
}

uint32_t addDeviceMountCb(std::function<void()> callback) {
    return addCallback(mountObserver(), std::move(callback), "addDeviceMountCb");
}

bool removeDeviceMountCb(uint32_t id) { return mountObserver().notification().remove(id); }

uint32_t addDeviceUnmountCb(std::function<void()> callback) {
    return addCallback(unmountObserver(), std::move(callback), "addDeviceUnmountCb");
}

bool removeDeviceUnmountCb(uint32_t id) { return unmountObserver().notification().remove(id); }

}  // namespace vel::services::platform
