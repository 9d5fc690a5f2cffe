#pragma once

// The application's hooks into the browser process: its command line, its custom schemes and
// its process handler, the revocation list, and the controls tests drive them with.

#include <cef/Cef.h>
#include <cef/CefCommandLine.h>

#include <string>
#include <vector>

template <class T>
using CefRawPtr = T*;

// Handed to CefApp::OnRegisterCustomSchemes; lives only for that call.
class CefSchemeRegistrar {
public:
    virtual ~CefSchemeRegistrar() = default;
    // options: cef_scheme_options_t bits. False when the scheme was added already.
    virtual bool AddCustomScheme(const CefString& schemeName, int options) = 0;
};

class CefResourceBundleHandler : public virtual CefBaseRefCounted {};
class CefRenderProcessHandler : public virtual CefBaseRefCounted {};
class CefRequestContext;
class CefRequestContextHandler : public virtual CefBaseRefCounted {
public:
    // On the UI thread, once the context can be used. Defined with the request context.
    virtual void OnRequestContextInitialized(CefRefPtr<CefRequestContext> requestContext);
};
class CefPreferenceRegistrar {
public:
    virtual ~CefPreferenceRegistrar() = default;
};

class CefApp : public virtual CefBaseRefCounted {
public:
    // processType is empty for the browser process itself.
    virtual void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) {
        (void)processType;
        (void)commandLine;
    }
    virtual void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) { (void)registrar; }
    virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// Asks the browser to load the certificate revocation list from the file; nothing is reported.
void CefLoadCRLSetsFile(const CefString& path);

namespace cefstandin {

// A command line from argv as the browser builds it for a process of processType, after the
// application's OnBeforeCommandLineProcessing. On the calling thread.
CefRefPtr<CefCommandLine> processCommandLine(CefRefPtr<CefApp> app, const std::vector<std::string>& argv,
                                             const std::string& processType);

struct RegisteredScheme {
    std::string name;
    int options = 0;
    friend bool operator==(const RegisteredScheme&, const RegisteredScheme&) = default;
};
// The schemes the application added through OnRegisterCustomSchemes, in order.
std::vector<RegisteredScheme> registerCustomSchemes(CefRefPtr<CefApp> app);

// The browser starts a child process from argv: on a launcher thread of its own it hands the
// command line to the application's browser-process handler (when it has one), and returns the
// command line the process would start with once that thread has ended. Nothing is started.
CefRefPtr<CefCommandLine> launchChildProcess(CefRefPtr<CefApp> app, const std::vector<std::string>& argv);

// The paths handed to CefLoadCRLSetsFile since the last clear, in order.
std::vector<std::string> crlSetsFiles();
void clearCrlSetsFiles();

}  // namespace cefstandin
