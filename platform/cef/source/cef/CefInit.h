#pragma once

// Bringing the browser up and down: the main arguments, the settings it starts with,
// CefInitialize and CefShutdown. Nothing starts here: CefInitialize records what it was given,
// lets the application adjust the browser's command line and register its schemes, and queues
// the context's initialisation for the next loop work. cefstandin reads the records.

#include <cef/Cef.h>
#include <cef/CefApp.h>
#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>

#include <functional>
#include <string>
#include <vector>

struct CefMainArgs {
    CefMainArgs() = default;
    CefMainArgs(int argc, char** argv) : argc(argc), argv(argv) {}
    int argc = 0;
    char** argv = nullptr;
};

// The settings the integration fills; everything else keeps the browser's defaults.
struct CefSettings {
    int no_sandbox = 0;
    int external_message_pump = 0;
    int windowless_rendering_enabled = 0;
    int remote_debugging_port = 0;
    CefString user_agent_product;
    cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
    CefString log_file;
    CefString root_cache_path;
    CefString cache_path;
    CefString browser_subprocess_path;
    CefString main_bundle_path;
    CefString framework_dir_path;
    CefString resources_dir_path;
    CefString locales_dir_path;
};

// True when the browser started. windowsSandboxInfo is unused off Windows.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windowsSandboxInfo);
// UI thread, once every browser has closed.
void CefShutdown();

namespace cefstandin {

struct InitializeCall {
    CefSettings settings;
    int argc = 0;
    char** argv = nullptr;
    // The browser process's command line after OnBeforeCommandLineProcessing("").
    std::vector<std::string> commandLine;
    std::vector<RegisteredScheme> schemes;
};
// CefInitialize's answer from now on (true at start and after resetRuntime).
void setInitializeResult(bool result);
// Every CefInitialize call since the last resetRuntime, in order.
std::vector<InitializeCall> initializeCalls();

struct ShutdownCall {
    // Browsers made and not yet closed when CefShutdown was called.
    int openBrowsers = 0;
};
std::vector<ShutdownCall> shutdownCalls();
// Run inside every CefShutdown, before it returns. Null: nothing.
void setShutdownObserver(std::function<void()> observer);

// Forgets the calls, the observer and the queued results of both CefInitialize and
// CefBrowserHost::CreateBrowserSync.
void resetRuntime();

// The next CreateBrowserSync calls return these, one each, in order; once they are used up a
// call makes a browser as createBrowser does, and the client's life-span handler gets
// OnAfterCreated at the next loop work, after which the browser runs the address's test page
// (cef/CefTestPages.h) when there is one. A windowed one (a parent view, no windowless rendering)
// also gets its native view (cef/CefWindowHandle.h) at the window's bounds and the settings'
// background colour.
void queueCreateBrowserResult(CefRefPtr<CefBrowser> browser);
struct CreateBrowserCall {
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> client;
    std::string url;
    CefBrowserSettings settings;
    CefRefPtr<CefDictionaryValue> extraInfo;
    CefRefPtr<CefRequestContext> context;
    // The native view made for a windowed browser; 0 otherwise.
    cef_window_handle_t windowHandle = 0;
};
std::vector<CreateBrowserCall> createBrowserCalls();

}  // namespace cefstandin
