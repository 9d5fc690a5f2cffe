import QtQuick 2.0
import CefQmlItem 1.0

// A web view root that lacks the title relay.
Item {
    property QtObject webEngineView: item

    signal pageLoadingStatusChanged(url pageUrl, int status, int code)
    signal urlChanged(url newUrl, bool isMainFrame)
    signal beforeBrowse(string newUrl, bool isMainFrame)
    signal pageRequestedClose()

    CefQmlItem {
        id: item
        url: urlStr
    }
}
