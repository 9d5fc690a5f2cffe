/*
 * Maps node bounds from view pixels to global logical rectangles and decides whether the
 * configured shift applies. The constructor takes that decision once and stores it; mapToScreen
 * only tests the stored flag, but looks up the offsets and the window's pixel ratio afresh on each
 * call. Configuration and logger are process singletons that may be absent: defaults then hold and
 * log lines are dropped.
 */
#include <vel/services/cefQtUtils/AxRectMapper.h>

#include <vel/ExpandFormatToStr.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <QPointF>
#include <QQuickWindow>
#include <QtGlobal>

namespace vel::services::cefQtUtils {

namespace {

constexpr char kForceKey[] = "cef.steamDeckVkWorkaround.force";
constexpr char kSteamDeckKey[] = "machine.isSteamDeck";
constexpr char kDisabledKey[] = "cef.steamDeckVkWorkaround.disabled";
constexpr char kOffsetXKey[] = "cef.steamDeckVkWorkaround.offsetX";
constexpr char kOffsetYKey[] = "cef.steamDeckVkWorkaround.offsetY";
constexpr char kDisabledVariable[] = "QUARN_APP_SD_CEF_VK_WORKAROUND_DISABLED";
constexpr uint32_t kMaxVariableLength = 8;
// The log lines carry this name whatever the compiler calls the function.
constexpr char kGetEnvVarFunction[] = "bool getEnvVar(const std::string &, const bool)";

template <class T>
T configValue(const char* key, T defaultValue) {
    const auto* config = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr ? defaultValue : config->get<T>(key, defaultValue, false);
}

void logGetEnvVar(LogSeverity severity, const std::string& message) {
    ILogger* logger = foundation::utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled()) logger->log(severity, kGetEnvVarFunction, message);
}

// The order sets the precedence: the force key wins on any machine, then a machine without the
// handheld mark gets no shift, then the configuration key or the variable can switch it off. The
// variable is read last, so it cannot log once a key has settled the matter.
bool decideWorkaround() {
    if (configValue<bool>(kForceKey, false)) return true;
    if (!configValue<bool>(kSteamDeckKey, false)) return false;
    if (configValue<bool>(kDisabledKey, false)) return false;
    return !getEnvVar(kDisabledVariable, false);
}

}  // namespace

bool getEnvVar(const std::string& name, const bool defaultValue) {
    auto read = foundation::getEnvironmentVariable(name, kMaxVariableLength);
    if (read.isError()) {
        logGetEnvVar(LogSeverity::ERROR, read.peekErrorUnchecked());
        return defaultValue;
    }
    const std::optional<std::string>& value = read.peekUnchecked();
    if (!value) return defaultValue;
    if (*value == "1") return true;
    if (*value == "0") return false;
    logGetEnvVar(LogSeverity::WARN,
                 expandFormatToStr("Unrecognized value for environment variable[{}], expected '0' or '1' but "
                                   "received [{}]",
                                   name, *value));
    return defaultValue;
}

AxRectMapper::AxRectMapper(QObject* item)
    : mItem(qobject_cast<QQuickItem*>(item)), mWorkaroundEnabled(decideWorkaround()) {}

QRect AxRectMapper::mapToScreen(double x, double y, double width, double height) const {
    // Null after the item's destruction, and also when the constructor was given an object that is
    // no QQuickItem.
    if (mItem == nullptr) return QRect();
    QQuickWindow* window = mItem->window();
    if (window == nullptr) return QRect();
    const double ratio = window->devicePixelRatio();
    QPointF topLeft(x / ratio, y / ratio);
    const QPointF size((x + width) / ratio - x / ratio, (y + height) / ratio - y / ratio);
    if (mWorkaroundEnabled) {
        // Added after the division, so the offsets are logical pixels. Only the corner moves, by
        // default 40 up; the size stays.
        topLeft += QPointF(configValue<double>(kOffsetXKey, 0.0), configValue<double>(kOffsetYKey, -40.0));
    }
    const QPointF globalTopLeft = mItem->mapToGlobal(topLeft);
    const QPointF globalBottomRight = mItem->mapToGlobal(topLeft + size);
    // QRect's second corner is inclusive, hence the - 1: edges at 50 and 75 give right 74 and
    // width 25. Rounding edges, not widths, lets neighbouring nodes meet without a gap.
    return QRect(QPoint(qRound(globalTopLeft.x()), qRound(globalTopLeft.y())),
                 QPoint(qRound(globalBottomRight.x()) - 1, qRound(globalBottomRight.y()) - 1));
}

}  // namespace vel::services::cefQtUtils
