#pragma once

// Pages the stand-in runs. A frame of a stand-in browser that loads an address starting with a
// registered prefix (or a browser that CreateBrowserSync made for such an address) runs that page over the loop work that follows, as the browser reports a
// load: first before-browse (a cancel ends it there), loading, load start; at the next work the
// address, the load's end with the page's status or its error, loading over, the title and one
// paint of the whole view rectangle times the screen's scale in the page's colour; at the work
// after that the page's window.open calls, each through the client's life-span handler
// (OnBeforePopup), and each popup it allows becomes a browser of the client the handler left,
// created at the next work, that then loads the popup's address. Addresses without a page only
// change the main frame's address. A browser that closed meanwhile reports nothing more.

#include <cef/CefBrowser.h>
#include <cef/CefRequestContext.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cefstandin {

struct TestPage {
    int httpStatus = 200;
    // Not 0: the load fails with this error (OnLoadError) instead of ending.
    int errorCode = 0;
    std::string errorText;
    // Empty: no title change.
    std::string title;
    // ARGB; the paint's BGRA bytes hold it as it is.
    uint32_t colour = 0xFFFFFFFF;
    // window.open after the load, in order, with these features.
    std::vector<std::string> popups;
    CefPopupFeatures popupFeatures;
};
// The longest registered prefix of an address chooses its page. UI thread or any.
void setTestPage(const std::string& prefix, TestPage page);
// Forgets every page (also done by reset).
void clearTestPages();

// What became of one window.open of a page.
struct OpenedPopup {
    int opener = 0;  // the opening browser's identifier
    std::string url;
    bool cancelled = false;
    CefWindowInfo windowInfo;       // as the handler left it
    CefRefPtr<CefClient> client;    // as the handler left it
    CefRefPtr<CefBrowser> browser;  // the popup's browser; null when cancelled
};
std::vector<OpenedPopup> openedPopups();

namespace detail {
// The frame's LoadURL: runs the address's page in the browser when there is one.
void runTestPage(CefRefPtr<CefBrowser> browser, const std::string& url);
// A new browser's address from CreateBrowserSync: with a page for it, the main frame goes there
// and the page runs; otherwise nothing changes.
void openFirstAddress(CefRefPtr<CefBrowser> browser, const std::string& url);
}  // namespace detail

}  // namespace cefstandin
