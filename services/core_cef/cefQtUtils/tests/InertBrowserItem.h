/*
 * Gives tests a concrete CefBrowserItem to hand to code that needs one. The constructor fixes the
 * window kind and the popup description, and after that toggleBrowserVisibility is the only
 * override that changes state.
 */
#pragma once

// A browser item whose members do nothing but keep its visibility and answer with the popup it
// was given: the browser's pump and life-span handler read only those and the window kind.

#include <vel/services/cefQtUtils/CefBrowserItem.h>

#include <string>
#include <utility>

namespace vel::services::cefQtUtils::test {

class InertBrowserItem : public CefBrowserItem {
public:
    // mIsWindowed is inherited, so it is assigned in the body; a member initializer list can name
    // only the class's own members. Without a popup argument the stored description is a default
    // one.
    explicit InertBrowserItem(bool windowed, PopupCreationInfo popup = {}) : mPopup(std::move(popup)) {
        mIsWindowed = windowed;
    }
    NativeEventFilter* nativeEventFilter() override { return nullptr; }
    void requestClose() override {}
    void triggerWebAction(int) override {}
    void reload() override {}
    void goBack() override {}
    void goForward() override {}
    void resetBrowser() override {}
    void requestFocus() override {}
    void startCollectCefQtTelemetry() override {}
    QString url() const override { return {}; }
    void setUrl(const std::string&) override {}
    void setUrl(const QString&) override {}
    QString language() const override { return {}; }
    void setLanguage(const std::string&) override {}
    void setLanguage(const QString&) override {}
    // 1.0 means no zoom.
    double zoomFactor() const override { return 1.0; }
    void setZoomFactor(double) override {}
    bool canGoBack() const override { return false; }
    bool canGoForward() const override { return false; }
    QWebChannel* webChannel() const override { return nullptr; }
    void setWebChannel(QWebChannel*) override {}
    bool isInBrowserOwnedPopup() const override { return false; }
    void setIsInBrowserOwnedPopup(bool) override {}
    // Returned by value, so a caller may alter its copy and the next call still gives the
    // description from the constructor.
    PopupCreationInfo popupCreationInfo() override { return mPopup; }
    // Writes the inherited flag directly and emits no signal.
    void toggleBrowserVisibility(bool show) override { mBrowserVisible = show; }
    void updateScreenInfo() override {}
    void onWindowChanged(QQuickWindow*) override {}

private:
    PopupCreationInfo mPopup;
};

}  // namespace vel::services::cefQtUtils::test
