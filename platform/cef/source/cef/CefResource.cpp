/*
 * Holds the basic fields of requests and responses, serves a stream as the body of a successful
 * response, and maps file extensions to MIME types. A read handler is wrapped as a stream reader,
 * and that reader feeds CefStreamResourceHandler, which is opened, asked for its headers and then
 * read until it reports no more bytes. Request and response fields are read and written under each
 * object's own mutex, so they can be used from several threads.
 */
#include <cef/CefResource.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace {

// Forwards each call to the read handler unchanged and keeps a reference to it, so the handler
// lives at least as long as the reader.
class HandlerReader : public CefStreamReader {
public:
    explicit HandlerReader(CefRefPtr<CefReadHandler> handler) : mHandler(std::move(handler)) {}

    size_t Read(void* ptr, size_t size, size_t n) override { return mHandler->Read(ptr, size, n); }
    int Seek(int64_t offset, int whence) override { return mHandler->Seek(offset, whence); }
    int64_t Tell() override { return mHandler->Tell(); }
    int Eof() override { return mHandler->Eof(); }
    bool MayBlock() override { return mHandler->MayBlock(); }

private:
    const CefRefPtr<CefReadHandler> mHandler;
    IMPLEMENT_REFCOUNTING(HandlerReader);
};

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

// Searched from the top by exact match. Extensions must be entered in lower case and without a
// dot, since the lookup lower-cases only its argument.
constexpr std::array kMimeTypes = {
        MimeEntry{"htm", "text/html"},
        MimeEntry{"html", "text/html"},
        MimeEntry{"shtml", "text/html"},
        MimeEntry{"xht", "application/xhtml+xml"},
        MimeEntry{"xhtml", "application/xhtml+xml"},
        MimeEntry{"css", "text/css"},
        MimeEntry{"js", "text/javascript"},
        MimeEntry{"mjs", "text/javascript"},
        MimeEntry{"json", "application/json"},
        MimeEntry{"map", "application/json"},
        MimeEntry{"txt", "text/plain"},
        MimeEntry{"xml", "text/xml"},
        MimeEntry{"svg", "image/svg+xml"},
        MimeEntry{"svgz", "image/svg+xml"},
        MimeEntry{"png", "image/png"},
        MimeEntry{"jpg", "image/jpeg"},
        MimeEntry{"jpeg", "image/jpeg"},
        MimeEntry{"gif", "image/gif"},
        MimeEntry{"webp", "image/webp"},
        MimeEntry{"ico", "image/x-icon"},
        MimeEntry{"bmp", "image/bmp"},
        MimeEntry{"avif", "image/avif"},
        MimeEntry{"woff", "font/woff"},
        MimeEntry{"woff2", "font/woff2"},
        MimeEntry{"ttf", "font/ttf"},
        MimeEntry{"otf", "font/otf"},
        MimeEntry{"wasm", "application/wasm"},
        MimeEntry{"pdf", "application/pdf"},
        MimeEntry{"mp3", "audio/mpeg"},
        MimeEntry{"ogg", "audio/ogg"},
        MimeEntry{"wav", "audio/wav"},
        MimeEntry{"mp4", "video/mp4"},
        MimeEntry{"webm", "video/webm"},
};

// Changes only A to Z and leaves other bytes alone, so the result doesn't depend on the locale.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A null handler gives a null reader, which CefStreamResourceHandler::Open then turns down.
CefRefPtr<CefStreamReader> CefStreamReader::CreateForHandler(CefRefPtr<CefReadHandler> handler) {
    if (!handler) return nullptr;
    return new HandlerReader(std::move(handler));
}

CefRefPtr<CefRequest> CefRequest::Create() { return new CefRequest; }

CefString CefRequest::GetURL() {
    std::lock_guard lock(mMutex);
    return mUrl;
}

void CefRequest::SetURL(const CefString& url) {
    std::lock_guard lock(mMutex);
    mUrl = url.ToString();
}

CefString CefRequest::GetMethod() {
    std::lock_guard lock(mMutex);
    return mMethod;
}

void CefRequest::SetMethod(const CefString& method) {
    std::lock_guard lock(mMutex);
    mMethod = method.ToString();
}

CefRefPtr<CefResponse> CefResponse::Create() { return new CefResponse; }

int CefResponse::GetStatus() {
    std::lock_guard lock(mMutex);
    return mStatus;
}

void CefResponse::SetStatus(int status) {
    std::lock_guard lock(mMutex);
    mStatus = status;
}

CefString CefResponse::GetStatusText() {
    std::lock_guard lock(mMutex);
    return mStatusText;
}

void CefResponse::SetStatusText(const CefString& text) {
    std::lock_guard lock(mMutex);
    mStatusText = text.ToString();
}

CefString CefResponse::GetMimeType() {
    std::lock_guard lock(mMutex);
    return mMimeType;
}

void CefResponse::SetMimeType(const CefString& mimeType) {
    std::lock_guard lock(mMutex);
    mMimeType = mimeType.ToString();
}

// The stream may be null; that shows only when Open returns false.
CefStreamResourceHandler::CefStreamResourceHandler(const CefString& mimeType, CefRefPtr<CefStreamReader> stream)
    : mMimeType(mimeType.ToString()), mStream(std::move(stream)) {}

bool CefStreamResourceHandler::Open(CefRefPtr<CefRequest> request, bool& handleRequest) {
    (void)request;
    // Tells the browser that the answer is given right now, not later through a callback. Together
    // with a false return this cancels the request.
    handleRequest = true;
    return mStream != nullptr;
}

void CefStreamResourceHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength,
                                                  CefString& redirectUrl) {
    (void)redirectUrl;
    response->SetStatus(200);
    response->SetStatusText("OK");
    response->SetMimeType(mMimeType);
    // A length of -1 means unknown, so the browser keeps reading until Read returns false.
    responseLength = -1;
}

bool CefStreamResourceHandler::Read(void* dataOut, int bytesToRead, int& bytesRead) {
    bytesRead = 0;
    // The size must be positive before the cast below: a negative int would become a huge size_t.
    if (!mStream || bytesToRead <= 0) return false;
    // With an element size of 1, the count returned is a number of bytes.
    const size_t read = mStream->Read(dataOut, 1, static_cast<size_t>(bytesToRead));
    // A reader that claims more than was asked is not believed.
    bytesRead = static_cast<int>(std::min(read, static_cast<size_t>(bytesToRead)));
    // Zero bytes ends the body; a short read doesn't, so 10 bytes out of 4096 asked still returns
    // true.
    return bytesRead > 0;
}

// Takes the extension without its dot, in any case: "JS" gives "text/javascript", while ".js"
// matches nothing. An unknown or empty extension gives an empty string, leaving the choice of a
// fallback to the caller.
CefString CefGetMimeType(const CefString& extension) {
    std::string key = extension.ToString();
    std::transform(key.begin(), key.end(), key.begin(), asciiLower);
    for (const MimeEntry& entry : kMimeTypes) {
        if (entry.extension == key) return std::string(entry.type);
    }
    return CefString(std::string());
}
