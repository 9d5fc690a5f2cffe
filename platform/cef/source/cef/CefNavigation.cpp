#include <cef/CefNavigation.h>

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace {

struct History {
    std::vector<std::string> urls;
    int current = 0;
};

struct Navigation {
    std::mutex mutex;
    std::map<int, History> histories;
    std::set<int> noMainFrame;
    std::vector<cefstandin::ScriptRun> scripts;
};

Navigation& navigation() {
    static Navigation* const n = new Navigation;  // threads may still call at exit
    return *n;
}

// N of exactly "window.history.go(N)", N an optionally signed decimal.
std::optional<int> historyGoOffset(std::string_view code) {
    constexpr std::string_view kOpen = "window.history.go(";
    if (code.size() <= kOpen.size() + 1 || code.substr(0, kOpen.size()) != kOpen || code.back() != ')') {
        return std::nullopt;
    }
    const std::string_view digits = code.substr(kOpen.size(), code.size() - kOpen.size() - 1);
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

void CefFrame::ExecuteJavaScript(const CefString& code, const CefString& scriptUrl, int startLine) {
    CefRefPtr<CefBrowser> browser = GetBrowser();
    const int id = browser ? browser->GetIdentifier() : 0;
    const std::string text = code.ToString();
    Navigation& n = navigation();
    std::lock_guard lock(n.mutex);
    n.scripts.push_back({id, text, scriptUrl.ToString(), startLine});
    const std::optional<int> offset = historyGoOffset(text);
    const auto it = n.histories.find(id);
    if (!offset || it == n.histories.end()) return;
    // As a page's history.go: an offset that leaves the list does nothing.
    const int target = it->second.current + *offset;
    if (target >= 0 && target < static_cast<int>(it->second.urls.size())) it->second.current = target;
}

CefRefPtr<CefBrowser> CefFrame::GetBrowser() { return nullptr; }

void CefBrowserHost::GetNavigationEntries(CefRefPtr<CefNavigationEntryVisitor> visitor, bool currentOnly) {
    CefRefPtr<CefBrowser> browser = GetBrowser();
    if (!visitor || !browser) return;
    History history;
    {
        Navigation& n = navigation();
        std::lock_guard lock(n.mutex);
        const auto it = n.histories.find(browser->GetIdentifier());
        if (it == n.histories.end()) return;
        history = it->second;
    }
    const int total = static_cast<int>(history.urls.size());
    for (int i = 0; i < total; ++i) {
        if (currentOnly && i != history.current) continue;
        if (!visitor->Visit(new CefNavigationEntry(history.urls[i]), i == history.current, i, total)) return;
    }
}

namespace cefstandin {

void setNavigationEntries(CefRefPtr<CefBrowser> browser, std::vector<std::string> urls, int current) {
    if (!browser) return;
    Navigation& n = navigation();
    std::lock_guard lock(n.mutex);
    n.histories[browser->GetIdentifier()] = {std::move(urls), current};
}

int currentNavigationIndex(CefRefPtr<CefBrowser> browser) {
    if (!browser) return -1;
    Navigation& n = navigation();
    std::lock_guard lock(n.mutex);
    const auto it = n.histories.find(browser->GetIdentifier());
    return it == n.histories.end() ? -1 : it->second.current;
}

void setNoMainFrame(CefRefPtr<CefBrowser> browser, bool none) {
    if (!browser) return;
    Navigation& n = navigation();
    std::lock_guard lock(n.mutex);
    if (none) {
        n.noMainFrame.insert(browser->GetIdentifier());
    } else {
        n.noMainFrame.erase(browser->GetIdentifier());
    }
}

std::vector<ScriptRun> scriptRuns() {
    Navigation& n = navigation();
    std::lock_guard lock(n.mutex);
    return n.scripts;
}

void clearScriptRuns() {
    Navigation& n = navigation();
    std::lock_guard lock(n.mutex);
    n.scripts.clear();
}

namespace detail {
bool hasNoMainFrame(int browser) {
    Navigation& n = navigation();
    std::lock_guard lock(n.mutex);
    return n.noMainFrame.count(browser) != 0;
}
}  // namespace detail

}  // namespace cefstandin
