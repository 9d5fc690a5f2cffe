#include <vel/qtStartup/QtStartup.h>
#include <vel/qtStartup/VelApplication.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qtUtils/GraphicsResources.h>
#include <vel/services/qtUtils/ProxyAutoConfig.h>
#include <vel/vesper/QmlRegistration.h>

#include <QAccessible>
#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <string>

namespace vel {

namespace {

// Qt never sees the process's command line: no arguments, and a vector that lives as long as the
// process, as the application object keeps both.
int sArgc = 0;
char sEmptyArgument[] = "";
char* sArgv[] = {sEmptyArgument, nullptr};

void setEnvironment(const char* name, const std::string& value) { qputenv(name, QByteArray::fromStdString(value)); }

}  // namespace

void qtInit(const config::ConfigSystem* config, const QtInitParams& /*params*/) {
    const config::ConfigSystem empty;
    const config::ConfigSystem& settings = config != nullptr ? *config : empty;

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);

    // QML's own logging stays only for a developer who asked for it; otherwise the inherited
    // rules give way.
    if (!gDeveloperMode.load() || !settings.get<bool>("qt.qmlDebugEnabled", true)) {
        qputenv("QT_LOGGING_RULES", "qml=false");
    }

    // Qt takes no name from the empty argument vector on Linux, where macOS reads the bundle's:
    // the executable's name stands in for an empty setting.
    std::string name = settings.get("app.applicationName", "");
    if (name.empty()) name = foundation::getExecutableName();
    if (!name.empty()) QCoreApplication::setApplicationName(QString::fromStdString(name));
    const std::string version = settings.get("app.applicationVersion", "");
    if (!version.empty()) QCoreApplication::setApplicationVersion(QString::fromStdString(version));

    qputenv("QT_DEBUG_PLUGIN", "1");
    setEnvironment("QT_PLUGIN_PATH", PlatformUtils::getPlugInsPath());
    setEnvironment("QTOUTERBUNDLE_PATH", PlatformUtils::getMainBundlePath());

    if (services::qtUtils::isProxyEnabled(settings)) {
        const std::string path = services::qtUtils::getPacFilePath();
        if (!services::qtUtils::createPacFile(settings, path)) VEL_LOG(ERROR, "Unable to create PAC file: {}.", path);
    }

    VEL_ASSERT(Error, vesper_qt::init());

    services::qtUtils::setDefaultSurfaceFormat();

    foundation::utils::Singleton<VelApplication>::createDerived<VelApplication>(sArgc, sArgv);

    QAccessible::installActivationObserver(&accessibilityActivationObserver());
}

void qtShutdown() {
    const std::string path = services::qtUtils::getPacFilePath();
    auto present = fs::exists(fs::Path(path));
    if (present.isOk() && present.peekUnchecked()) (void)foundation::file::removeFile(path);

    QAccessible::removeActivationObserver(&accessibilityActivationObserver());
    foundation::utils::Singleton<VelApplication>::destroy();
    vesper_qt::deinit();
}

}  // namespace vel
