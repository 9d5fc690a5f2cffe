/*
 * Gives the browser-process callbacks their do-nothing defaults and plays the browser's side of
 * the application hooks. Each driving function builds its input, calls the application if there is
 * one, and returns what the application left behind: an edited command line or the recorded
 * schemes. The revocation list paths are separate, a mutex-guarded process-wide list that is
 * appended to, copied and cleared.
 */
#include <cef/CefApp.h>

#include <mutex>
#include <thread>

void CefBrowserProcessHandler::OnRegisterCustomPreferences(cef_preferences_type_t type,
                                                           CefPreferenceRegistrar* registrar) {
    (void)type;
    (void)registrar;
}

void CefBrowserProcessHandler::OnContextInitialized() {}

void CefBrowserProcessHandler::OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine) { (void)commandLine; }

bool CefBrowserProcessHandler::OnAlreadyRunningAppRelaunch(CefRefPtr<CefCommandLine> commandLine,
                                                           const CefString& currentDirectory) {
    (void)commandLine;
    (void)currentDirectory;
    return false;
}

CefRefPtr<CefClient> CefBrowserProcessHandler::GetDefaultClient() { return nullptr; }

CefRefPtr<CefRequestContextHandler> CefBrowserProcessHandler::GetDefaultRequestContextHandler() { return nullptr; }

namespace {

struct CrlState {
    std::mutex mutex;
    std::vector<std::string> files;
};

CrlState& crlState() {
    // Allocated once and never deleted, so calls made while other statics are being destroyed
    // still find a live mutex.
    static CrlState* const s = new CrlState;
    return *s;
}

class RecordingRegistrar : public CefSchemeRegistrar {
public:
    bool AddCustomScheme(const CefString& schemeName, int options) override {
        for (const auto& scheme : schemes) {
            // Names are compared exactly and the first registration wins: adding "app" with
            // options 1 and then "app" with 8 returns false and keeps 1.
            if (scheme.name == schemeName.ToString()) return false;
        }
        schemes.push_back({schemeName.ToString(), options});
        return true;
    }

    std::vector<cefstandin::RegisteredScheme> schemes;
};

CefRefPtr<CefCommandLine> fromArgv(const std::vector<std::string>& argv) {
    std::vector<const char*> pointers;
    pointers.reserve(argv.size());
    // The pointers borrow argv's strings, so argv must stay unchanged until InitFromArgv has
    // returned.
    for (const std::string& item : argv) pointers.push_back(item.c_str());
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    commandLine->InitFromArgv(static_cast<int>(pointers.size()), pointers.data());
    return commandLine;
}

}  // namespace

void CefLoadCRLSetsFile(const CefString& path) {
    CrlState& s = crlState();
    std::lock_guard lock(s.mutex);
    s.files.push_back(path.ToString());
}

namespace cefstandin {

void clearCrlSetsFiles() {
    CrlState& s = crlState();
    std::lock_guard lock(s.mutex);
    s.files.clear();
}

CefRefPtr<CefCommandLine> processCommandLine(CefRefPtr<CefApp> app, const std::vector<std::string>& argv,
                                             const std::string& processType) {
    CefRefPtr<CefCommandLine> commandLine = fromArgv(argv);
    if (app) app->OnBeforeCommandLineProcessing(CefString(processType), commandLine);
    return commandLine;
}

std::vector<RegisteredScheme> registerCustomSchemes(CefRefPtr<CefApp> app) {
    RecordingRegistrar registrar;
    if (app) app->OnRegisterCustomSchemes(&registrar);
    return registrar.schemes;
}

CefRefPtr<CefCommandLine> launchChildProcess(CefRefPtr<CefApp> app, const std::vector<std::string>& argv) {
    CefRefPtr<CefCommandLine> commandLine = fromArgv(argv);
    std::thread launcher([app, commandLine] {
        if (!app) return;
        CefRefPtr<CefBrowserProcessHandler> handler = app->GetBrowserProcessHandler();
        if (handler) handler->OnBeforeChildProcessLaunch(commandLine);
    });
    // Joining first means the handler's edits are finished before the command line is returned; a
    // handler that waits for the calling thread would never return.
    launcher.join();
    return commandLine;
}

std::vector<std::string> crlSetsFiles() {
    CrlState& s = crlState();
    std::lock_guard lock(s.mutex);
    // Copied while the lock is held, so later loads or a clear do not touch the caller's list.
    return s.files;
}

}  // namespace cefstandin
