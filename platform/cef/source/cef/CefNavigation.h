#pragma once

// A browser's navigation entries and the visitor that reads them, with the scripts run in its
// frames. Tests set the entries and read the scripts.

#include <cef/Cef.h>
#include <cef/CefBrowser.h>

#include <string>
#include <vector>

class CefNavigationEntry : public virtual CefBaseRefCounted {
public:
    explicit CefNavigationEntry(std::string url) : mUrl(std::move(url)) {}
    CefString GetURL() { return mUrl; }

private:
    const std::string mUrl;
    IMPLEMENT_REFCOUNTING(CefNavigationEntry);
};

class CefNavigationEntryVisitor : public virtual CefBaseRefCounted {
public:
    // False stops the visit.
    virtual bool Visit(CefRefPtr<CefNavigationEntry> entry, bool current, int index, int total) = 0;
};

namespace cefstandin {

// The browser's entries, oldest first, and the index of the current one.
void setNavigationEntries(CefRefPtr<CefBrowser> browser, std::vector<std::string> urls, int current);
int currentNavigationIndex(CefRefPtr<CefBrowser> browser);
// The browser has no main frame while set (GetMainFrame gives null).
void setNoMainFrame(CefRefPtr<CefBrowser> browser, bool none);

struct ScriptRun {
    int browser = 0;  // 0: a frame of no browser
    std::string code;
    std::string scriptUrl;
    int startLine = 0;
};
std::vector<ScriptRun> scriptRuns();
void clearScriptRuns();

namespace detail {
bool hasNoMainFrame(int browser);
}  // namespace detail

}  // namespace cefstandin
