#pragma once

// Requests, responses and the handlers that answer requests of a custom scheme, with the
// browser's table of MIME types.

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefStream.h>

#include <cstdint>
#include <mutex>
#include <string>

class CefRequest : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefRequest> Create();

    CefString GetURL();
    void SetURL(const CefString& url);
    CefString GetMethod();
    void SetMethod(const CefString& method);

private:
    std::mutex mMutex;
    std::string mUrl;
    std::string mMethod = "GET";
    IMPLEMENT_REFCOUNTING(CefRequest);
};

class CefResponse : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefResponse> Create();

    int GetStatus();
    void SetStatus(int status);
    CefString GetStatusText();
    void SetStatusText(const CefString& text);
    CefString GetMimeType();
    void SetMimeType(const CefString& mimeType);

private:
    std::mutex mMutex;
    int mStatus = 0;
    std::string mStatusText;
    std::string mMimeType;
    IMPLEMENT_REFCOUNTING(CefResponse);
};

// Answers one request, on the IO thread: Open, then GetResponseHeaders, then Read until it
// returns false; Cancel when the browser gives up early.
class CefResourceHandler : public virtual CefBaseRefCounted {
public:
    // False refuses the request; handleRequest true means the response is ready at once.
    virtual bool Open(CefRefPtr<CefRequest> request, bool& handleRequest) = 0;
    // responseLength -1 when the length is not known in advance.
    virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength,
                                    CefString& redirectUrl) = 0;
    // False with bytesRead 0 at the end of the response.
    virtual bool Read(void* dataOut, int bytesToRead, int& bytesRead) = 0;
    virtual void Cancel() = 0;
};

// Answers with status 200, the MIME type and the stream read to its end.
class CefStreamResourceHandler : public CefResourceHandler {
public:
    CefStreamResourceHandler(const CefString& mimeType, CefRefPtr<CefStreamReader> stream);

    bool Open(CefRefPtr<CefRequest> request, bool& handleRequest) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString& redirectUrl) override;
    bool Read(void* dataOut, int bytesToRead, int& bytesRead) override;
    void Cancel() override {}

private:
    const std::string mMimeType;
    const CefRefPtr<CefStreamReader> mStream;
    IMPLEMENT_REFCOUNTING(CefStreamResourceHandler);
};

// Makes the handler of each request of the schemes it was registered for, on the IO thread.
class CefSchemeHandlerFactory : public virtual CefBaseRefCounted {
public:
    // Null makes the request fail. browser and frame are null for requests outside a browser.
    virtual CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                 const CefString& schemeName, CefRefPtr<CefRequest> request) = 0;
};

// The MIME type of a file extension without its dot, from a table of the common web types (case
// ignored); empty for an extension the table lacks.
CefString CefGetMimeType(const CefString& extension);
