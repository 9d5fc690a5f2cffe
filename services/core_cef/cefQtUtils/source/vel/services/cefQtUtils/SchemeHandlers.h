#pragma once

// The "qrc" and "quarnlogin" schemes of the embedded browser, answered from the Qt resources
// built into the application, so their pages never touch the network. A "qrc" URL names the
// resource path itself; a host is the first folder ("quarnlogin://login/app.js" is
// ":/login/app.js"). Registration runs on the Qt main thread at start-up; the factory and the
// read handlers run on the browser's IO thread, each request with a QFile of its own.

#include <cef/CefApp.h>
#include <cef/CefRequestContext.h>
#include <cef/CefResource.h>
#include <cef/CefStream.h>

#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace vel::services::cefQtUtils {

// CEF_SCHEME_OPTION_SECURE | CEF_SCHEME_OPTION_CORS_ENABLED | CEF_SCHEME_OPTION_FETCH_ENABLED:
// neither standard nor local.
inline constexpr int kResourceSchemeOptions = 0x58;

// "qrc", then "quarnlogin".
void registerCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar);
// A new factory for "qrc", then for "quarnlogin", each serving every host of its scheme.
void registerSchemeHandlerFactories(CefRefPtr<CefRequestContext> context);

// The browser's MIME type of the path's extension; empty without an extension or for one the
// browser does not know.
CefString mimeTypeForPath(const QString& path);

class ClientSchemeHandlerFactory : public CefSchemeHandlerFactory {
public:
    // A stream of the resource the URL names; null (the request fails) for another scheme or a
    // resource that cannot be opened, with a log line.
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                         const CefString& schemeName, CefRefPtr<CefRequest> request) override;

private:
    IMPLEMENT_REFCOUNTING(ClientSchemeHandlerFactory);
};

// Reads one file, opened read-only by the constructor (an ERROR line when it cannot be).
class QFileReadHandler : public CefReadHandler {
public:
    explicit QFileReadHandler(const QString& path);

    // Whole items read; 0 with an ERROR line when the file cannot be read.
    size_t Read(void* ptr, size_t size, size_t n) override;
    // From the start (SEEK_SET and anything else), the position (SEEK_CUR) or the size
    // (SEEK_END); 0 on success, 1 on failure.
    int Seek(int64_t offset, int whence) override;
    int64_t Tell() override;
    int Eof() override;
    bool MayBlock() override { return true; }

    bool isOpened() const { return mOpened; }

private:
    QFile mFile;
    bool mOpened = false;
    IMPLEMENT_REFCOUNTING(QFileReadHandler);
};

}  // namespace vel::services::cefQtUtils
