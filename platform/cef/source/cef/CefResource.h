#pragma once

// Requests, responses and the handlers that answer requests of a custom scheme, with the
// browser's table of MIME types.

#include <cef/Cef.h>
#include <cef/CefBrowser.h>
#include <cef/CefStream.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// How a navigation came about: a source in the low byte, qualifier flags above
// (TT_FORWARD_BACK_FLAG in cef/Cef.h).
enum cef_transition_type_t : uint32_t { TT_LINK = 0, TT_EXPLICIT = 1, TT_RELOAD = 8 };

class CefRequest;
namespace cefstandin {
// The transition the browser gives the request; TT_EXPLICIT until set.
void setTransitionType(CefRefPtr<CefRequest> request, cef_transition_type_t type);
}  // namespace cefstandin

class CefRequest : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefRequest> Create();

    CefString GetURL();
    void SetURL(const CefString& url);
    CefString GetMethod();
    void SetMethod(const CefString& method);

    // Headers in name order, several values per name kept; names compared ignoring case.
    using HeaderMap = std::multimap<CefString, CefString>;
    void GetHeaderMap(HeaderMap& headers);
    void SetHeaderMap(const HeaderMap& headers);
    // The first value of the name; empty when absent.
    CefString GetHeaderByName(const CefString& name);
    // overwrite replaces every value of the name; otherwise an existing name is left alone.
    void SetHeaderByName(const CefString& name, const CefString& value, bool overwrite);
    cef_transition_type_t GetTransitionType();

private:
    std::mutex mMutex;
    std::string mUrl;
    std::string mMethod = "GET";
    std::vector<std::pair<std::string, std::string>> mHeaders;  // guarded by mMutex
    cef_transition_type_t mTransitionType = TT_EXPLICIT;        // guarded by mMutex
    friend void cefstandin::setTransitionType(CefRefPtr<CefRequest>, cef_transition_type_t);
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

    // The response's headers in the map's order (by name, byte-wise), names as sent.
    using HeaderMap = std::multimap<CefString, CefString>;
    void GetHeaderMap(HeaderMap& headers);
    void SetHeaderMap(const HeaderMap& headers);
    cef_errorcode_t GetError();
    void SetError(cef_errorcode_t error);

private:
    std::mutex mMutex;
    HeaderMap mHeaders;                 // guarded by mMutex
    cef_errorcode_t mError = ERR_NONE;  // guarded by mMutex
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
