/*
 * Opens URLs and shows files through the desktop's own services. openURL() finds xdg-open, runs it
 * with a copy of this process's environment and blocks until it exits.
 * activateFileViewerSelectingURLs() first asks the file manager over D-Bus and falls back to
 * openURL() with a folder when that fails. The bus address is the one piece of shared state, and
 * it is copied out under its mutex before a connection is made.
 */
#include <vel/platform/WorkspaceOpener.h>

#include <vel/foundation/process/ProcessUtils.h>

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

extern char** environ;

namespace vel::platform::appkit {

namespace {

constexpr int kShowItemsTimeoutMs = 5000;

std::mutex gBusMutex;
std::string gSessionBusAddress;  // guarded by gBusMutex

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset and an empty PATH both fall back to this fixed list.
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // An empty entry is the current folder, which is never searched here.
        if (end > start) {
            const std::string candidate = folders.substr(start, end - start) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

QDBusConnection sessionBus() {
    std::string address;
    {
        std::lock_guard lock(gBusMutex);
        address = gSessionBusAddress;
    }
    if (address.empty()) return QDBusConnection::sessionBus();
    // Qt hands back the existing connection when a name is already in use, so the address is part
    // of the name; otherwise a second address would get the first one's bus.
    return QDBusConnection::connectToBus(QString::fromStdString(address),
                                         QString::fromStdString("quarn-session " + address));
}

bool showItems(const std::vector<std::string>& fileUrls) {
    QDBusConnection connection = sessionBus();
    if (!connection.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    QStringList uris;
    for (const std::string& url : fileUrls) uris << QString::fromStdString(url);
    call << uris << QString();
    // An error reply, such as for a service nobody provides, and a timeout both have another type
    // and so count as failure.
    return connection.call(call, QDBus::Block, kShowItemsTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool openURL(const std::string& text) {
    const std::string opener = findOnPath("xdg-open");
    if (opener.empty()) return false;
    std::vector<std::string> environment;
    // environ is a null-terminated array and may itself be null, hence both tests.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    auto launched = vel::foundation::process::launchProcess(opener, {text}, environment, false, false);
    if (launched.isError()) return false;
    auto status = vel::foundation::process::waitForExitCode(launched.peekUnchecked());
    return status.isOk() && status.peekUnchecked() == 0;
}

std::string fileURLWithPath(const std::string& path) {
    const QString local = QFileInfo(QString::fromStdString(path)).absoluteFilePath();
    return QUrl::fromLocalFile(local).toEncoded().toStdString();
}

void activateFileViewerSelectingURLs(const std::vector<std::string>& fileUrls) {
    if (fileUrls.empty() || showItems(fileUrls)) return;
    const QString local = QUrl::fromEncoded(QByteArray::fromStdString(fileUrls.front())).toLocalFile();
    // A URL that is not a file URL has no local path, so nothing is opened for it.
    if (local.isEmpty()) return;
    // Drops the last component: /home/u/a.txt gives /home/u. Files in other folders are left out
    // of this fallback.
    const QString folder = QFileInfo(local).absolutePath();
    openURL(folder.toStdString());
}

void setSessionBusAddress(const std::string& address) {
    std::lock_guard lock(gBusMutex);
    gSessionBusAddress = address;
}

}  // namespace vel::platform::appkit
