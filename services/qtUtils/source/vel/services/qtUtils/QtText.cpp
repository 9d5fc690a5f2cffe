#include <vel/services/qtUtils/QtText.h>

#include <QByteArray>

#include <atomic>

namespace vel::services::qtUtils {

namespace {
std::atomic<bool> sObjectDumpEnabled{false};
}

std::string toStdString(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

void setObjectDumpEnabled(bool enabled) { sObjectDumpEnabled = enabled; }
bool isObjectDumpEnabled() { return sObjectDumpEnabled; }

}  // namespace vel::services::qtUtils
