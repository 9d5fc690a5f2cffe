import QtQuick 2.0
import CefQmlItem 1.0
import CefQmlWindow 1.0

// The browser item the view's "CefOnscreenRendered" asks for, bound to "urlStr" and
// "languageStr", with its signals relayed as the root's own.
Item {
    id: root
    width: 64
    height: 48

    property QtObject webEngineView: loader.item

    signal pageLoadingStatusChanged(url pageUrl, int status, int code)
    signal urlChanged(url newUrl, bool isMainFrame)
    signal beforeBrowse(string newUrl, bool isMainFrame)
    signal titleChanged(string title)
    signal pageRequestedClose()

    Component {
        id: onscreen
        CefQmlWindow {
            url: urlStr
            language: languageStr
        }
    }
    Component {
        id: offscreen
        CefQmlItem {
            url: urlStr
            language: languageStr
        }
    }
    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: CefOnscreenRendered ? onscreen : offscreen
    }
    Connections {
        target: loader.item
        function onLoadingStatusChanged(status, code) { root.pageLoadingStatusChanged(loader.item.url, status, code) }
        function onUrlChanged(newUrl, isMainFrame) { root.urlChanged(newUrl, isMainFrame) }
        function onBeforeBrowse(newUrl, isMainFrame) { root.beforeBrowse(newUrl, isMainFrame) }
        function onTitleChanged(title) { root.titleChanged(title) }
        function onPageRequestedClose() { root.pageRequestedClose() }
    }
}
