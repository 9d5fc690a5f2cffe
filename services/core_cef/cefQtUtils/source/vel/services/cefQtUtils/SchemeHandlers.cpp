#include <vel/services/cefQtUtils/SchemeHandlers.h>

#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qtUtils/ExternalUrls.h>

#include <QFileInfo>

#include <cstdio>
#include <limits>
#include <string>

namespace vel::services::cefQtUtils {

namespace {

constexpr const char16_t kQrcScheme[] = u"qrc";
constexpr const char16_t kQuarnLoginScheme[] = u"quarnlogin";

}  // namespace

void registerCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) {
    if (registrar == nullptr) return;
    registrar->AddCustomScheme(std::u16string(kQrcScheme), kResourceSchemeOptions);
    registrar->AddCustomScheme(std::u16string(kQuarnLoginScheme), kResourceSchemeOptions);
}

void registerSchemeHandlerFactories(CefRefPtr<CefRequestContext> context) {
    if (!context) return;
    context->RegisterSchemeHandlerFactory(std::u16string(kQrcScheme), CefString(std::string()),
                                          new ClientSchemeHandlerFactory);
    context->RegisterSchemeHandlerFactory(std::u16string(kQuarnLoginScheme), CefString(std::string()),
                                          new ClientSchemeHandlerFactory);
}

CefString mimeTypeForPath(const QString& path) {
    const std::string extension = vel::fs::fileExtension(path.toStdString(), true);
    if (extension.empty()) return CefString(std::string());
    return CefGetMimeType(extension);
}

CefRefPtr<CefResourceHandler> ClientSchemeHandlerFactory::Create(CefRefPtr<CefBrowser> browser,
                                                                 CefRefPtr<CefFrame> frame, const CefString& schemeName,
                                                                 CefRefPtr<CefRequest> request) {
    (void)browser;
    (void)frame;
    const std::u16string scheme = schemeName.ToString16();
    if (scheme != kQrcScheme && scheme != kQuarnLoginScheme) {
        VEL_LOG(ERROR, "Unregistered scheme [{}]", schemeName.ToString());
        return nullptr;
    }
    const std::string url = request ? request->GetURL().ToString() : std::string();
    const QString path = vel::services::qtUtils::toResourcePath(url);
    CefRefPtr<QFileReadHandler> reader = new QFileReadHandler(path);
    CefRefPtr<CefStreamReader> stream = CefStreamReader::CreateForHandler(reader.get());
    if (reader->isOpened() && stream) return new CefStreamResourceHandler(mimeTypeForPath(path), stream);
    stream = nullptr;
    reader = nullptr;
    VEL_LOG(WARN, "Failed to create stream reader for qrc resource url[{}]", url);
    return nullptr;
}

QFileReadHandler::QFileReadHandler(const QString& path) : mFile(path) {
    // Qt opens a resource folder (":/" among them) as an empty file; it is no page.
    if (QFileInfo(path).isDir()) {
        VEL_LOG(ERROR, "Could not open file [{}] to read. Error [{}]", path.toStdString(), "Is a directory");
        return;
    }
    mOpened = mFile.open(QIODevice::ReadOnly);
    if (!mOpened) {
        VEL_LOG(ERROR, "Could not open file [{}] to read. Error [{}]", path.toStdString(),
                mFile.errorString().toStdString());
    }
}

size_t QFileReadHandler::Read(void* ptr, size_t size, size_t n) {
    if (ptr == nullptr || size == 0 || n == 0) return 0;
    // Whole items only, and no more than one read can report.
    const size_t maxItems = static_cast<size_t>(std::numeric_limits<qint64>::max()) / size;
    const size_t items = n < maxItems ? n : maxItems;
    const qint64 read = mFile.read(static_cast<char*>(ptr), static_cast<qint64>(items * size));
    if (read < 0) {
        // -1 divided as unsigned would be a huge count, and the browser would read past ptr.
        VEL_LOG(ERROR, "Failed to read file [{}]. Error [{}]", mFile.fileName().toStdString(),
                mFile.errorString().toStdString());
        return 0;
    }
    return static_cast<size_t>(read) / size;
}

int QFileReadHandler::Seek(int64_t offset, int whence) {
    qint64 base = 0;
    if (whence == SEEK_CUR) {
        base = mFile.pos();
    } else if (whence == SEEK_END) {
        base = mFile.size();
    }
    qint64 target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return 1;
    return mFile.seek(target) ? 0 : 1;
}

int64_t QFileReadHandler::Tell() { return mFile.pos(); }

int QFileReadHandler::Eof() { return mFile.atEnd() ? 1 : 0; }

}  // namespace vel::services::cefQtUtils
