#include <cef/CefBrowser.h>
#include <cef/CefInit.h>
#include <cef/CefTestPages.h>
#include <cef/CefWindowHandle.h>

#include <deque>
#include <mutex>
#include <utility>

namespace {

struct RuntimeState {
    std::mutex mutex;
    bool initializeResult = true;
    std::vector<cefstandin::InitializeCall> initializeCalls;
    std::vector<cefstandin::ShutdownCall> shutdownCalls;
    std::function<void()> shutdownObserver;
    std::deque<CefRefPtr<CefBrowser>> browserResults;
    std::vector<cefstandin::CreateBrowserCall> createBrowserCalls;
};

RuntimeState& runtime() {
    static RuntimeState s;
    return s;
}

}  // namespace

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application, void*) {
    cefstandin::InitializeCall call;
    call.settings = settings;
    call.argc = args.argc;
    call.argv = args.argv;
    std::vector<std::string> argv;
    for (int i = 0; args.argv != nullptr && i < args.argc; ++i) {
        if (args.argv[i] != nullptr) argv.emplace_back(args.argv[i]);
    }
    if (argv.empty()) argv.emplace_back("browser");
    call.commandLine = cefstandin::argvOf(cefstandin::processCommandLine(application, argv, ""));
    call.schemes = cefstandin::registerCustomSchemes(application);
    RuntimeState& s = runtime();
    bool result = true;
    {
        std::lock_guard lock(s.mutex);
        s.initializeCalls.push_back(std::move(call));
        result = s.initializeResult;
    }
    if (result && application) {
        CefRefPtr<CefApp> app = application;
        cefstandin::postUiTask([app] {
            if (CefRefPtr<CefBrowserProcessHandler> handler = app->GetBrowserProcessHandler()) {
                handler->OnContextInitialized();
            }
        });
    }
    return result;
}

void CefShutdown() {
    RuntimeState& s = runtime();
    std::function<void()> observer;
    {
        std::lock_guard lock(s.mutex);
        s.shutdownCalls.push_back({cefstandin::openBrowserCount()});
        observer = s.shutdownObserver;
    }
    if (observer) observer();
}

CefRefPtr<CefBrowser> CefBrowserHost::CreateBrowserSync(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
                                                        const CefString& url, const CefBrowserSettings& settings,
                                                        CefRefPtr<CefDictionaryValue> extraInfo,
                                                        CefRefPtr<CefRequestContext> requestContext) {
    RuntimeState& s = runtime();
    CefRefPtr<CefBrowser> queued;
    bool fromQueue = false;
    {
        std::lock_guard lock(s.mutex);
        s.createBrowserCalls.push_back({windowInfo, client, url.ToString(), settings, extraInfo, requestContext});
        if (!s.browserResults.empty()) {
            queued = std::move(s.browserResults.front());
            s.browserResults.pop_front();
            fromQueue = true;
        }
    }
    if (fromQueue) return queued;
    CefRefPtr<CefBrowser> browser = cefstandin::createBrowser(client, std::move(requestContext));
    if (windowInfo.windowless_rendering_enabled == 0 && windowInfo.parent_view != 0) {
        const cef_window_handle_t view = cefstandin::detail::createNativeView(windowInfo.parent_view, windowInfo.bounds,
                                                                              settings.background_color);
        cefstandin::detail::setWindowHandle(browser, view);
        std::lock_guard lock(s.mutex);
        s.createBrowserCalls.back().windowHandle = view;
    }
    // As the browser does once its view exists: the life-span handler hears of it at the next loop work,
    // and then the browser goes to its first address.
    if (CefRefPtr<CefLifeSpanHandler> handler = client ? client->GetLifeSpanHandler() : nullptr) {
        cefstandin::postUiTask([handler, browser, first = url.ToString()] {
            handler->OnAfterCreated(browser);
            cefstandin::detail::openFirstAddress(browser, first);
        });
    }
    return browser;
}

namespace cefstandin {

void setInitializeResult(bool result) {
    RuntimeState& s = runtime();
    std::lock_guard lock(s.mutex);
    s.initializeResult = result;
}

std::vector<InitializeCall> initializeCalls() {
    RuntimeState& s = runtime();
    std::lock_guard lock(s.mutex);
    return s.initializeCalls;
}

std::vector<ShutdownCall> shutdownCalls() {
    RuntimeState& s = runtime();
    std::lock_guard lock(s.mutex);
    return s.shutdownCalls;
}

void setShutdownObserver(std::function<void()> observer) {
    RuntimeState& s = runtime();
    std::lock_guard lock(s.mutex);
    s.shutdownObserver = std::move(observer);
}

void resetRuntime() {
    RuntimeState& s = runtime();
    std::deque<CefRefPtr<CefBrowser>> dropped;
    std::vector<CreateBrowserCall> calls;
    std::function<void()> observer;
    {
        std::lock_guard lock(s.mutex);
        s.initializeResult = true;
        s.initializeCalls.clear();
        s.shutdownCalls.clear();
        observer.swap(s.shutdownObserver);
        dropped.swap(s.browserResults);
        calls.swap(s.createBrowserCalls);
    }
}

void queueCreateBrowserResult(CefRefPtr<CefBrowser> browser) {
    RuntimeState& s = runtime();
    std::lock_guard lock(s.mutex);
    s.browserResults.push_back(std::move(browser));
}

std::vector<CreateBrowserCall> createBrowserCalls() {
    RuntimeState& s = runtime();
    std::lock_guard lock(s.mutex);
    return s.createBrowserCalls;
}

}  // namespace cefstandin
